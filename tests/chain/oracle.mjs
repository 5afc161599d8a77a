// ethers 6 as the reference for RLP, ABI and signed legacy transactions.
// Input: a JSON file holding an array of cases; output: a JSON array of answers, same order.
//   {"kind":"rlp","value":<hex string or nested arrays of hex strings>}   -> "0x..."
//   {"kind":"abi","selector":"3ffbd47f","types":[...],"values":[...]}     -> "0x<selector><args>"
//   {"kind":"tx","key":"<hex>","tx":{nonce,gasPrice,gasLimit,to,value,data,chainId}} -> raw "0x..."
//   {"kind":"tx_hash","tx":{...}}                    -> the legacy transaction's signing hash "0x..."
//   {"kind":"tx_assemble","tx":{...},"signature":"0x<r s v>"} -> {"raw":"0x...","from":"0x<EIP-55>"}
//   {"kind":"recover","digest":"0x<32 bytes>","signature":"0x<r s v>"} -> "0x<EIP-55 address>"
//   {"kind":"keccak","data":"0x..."}                 -> "0x<32 bytes>"
import fs from "node:fs";
import { createRequire } from "node:module";
const require = createRequire(import.meta.url);
const { ethers } = require("ethers");

const cases = JSON.parse(fs.readFileSync(process.argv[2], "utf8"));
const out = [];
for (const c of cases) {
  if (c.kind === "rlp") out.push(ethers.encodeRlp(c.value));
  else if (c.kind === "abi")
    out.push("0x" + c.selector + ethers.AbiCoder.defaultAbiCoder().encode(c.types, c.values).slice(2));
  else if (c.kind === "tx") {
    const wallet = new ethers.Wallet("0x" + c.key);
    out.push(await wallet.signTransaction({ type: 0, ...c.tx }));
  } else if (c.kind === "tx_hash") out.push(ethers.Transaction.from({ type: 0, ...c.tx }).unsignedHash);
  else if (c.kind === "tx_assemble") {
    const tx = ethers.Transaction.from({ type: 0, ...c.tx });
    tx.signature = ethers.Signature.from(c.signature);
    out.push({ raw: tx.serialized, from: tx.from });
  } else if (c.kind === "recover") out.push(ethers.recoverAddress(c.digest, c.signature));
  else if (c.kind === "keccak") out.push(ethers.keccak256(c.data));
  else throw new Error("unknown case " + c.kind);
}
process.stdout.write(JSON.stringify(out));
