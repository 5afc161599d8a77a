// ethers 6 as the outside oracle for owner proofs and node-wallet signatures.
//   node oracle.mjs vectors          -> JSON fixtures: keys, addresses, EIP-712 and legacy proofs
//   node oracle.mjs verify <file>    -> checks C++-made proofs and addresses; prints {"ok":true} or errors
import { Wallet, TypedDataEncoder, verifyTypedData, keccak256, concat, toUtf8Bytes, toBeHex, zeroPadValue,
         computeAddress, Signature, getBytes } from "ethers";
import { readFileSync } from "node:fs";

const types = { TallowmarAuth: [
  { name: "walletId", type: "string" }, { name: "action", type: "string" }, { name: "timestamp", type: "uint256" }] };
const domainOf = (chainId, verifyingContract) => ({ name: "Tallowmar", version: "1", chainId, verifyingContract });
const legacyDigest = (walletId, action, ts) =>
  keccak256(concat([toUtf8Bytes(walletId), toUtf8Bytes(action), zeroPadValue(toBeHex(BigInt(ts)), 8)]));

const [cmd, file] = process.argv.slice(2);
if (cmd === "vectors") {
  const keys = ["0x4c0883a69102937d6231471b5dbb6204fe5129617082792ae468d01a3f362318",
                "0x0000000000000000000000000000000000000000000000000000000000000001"];
  const factory = "0x5e17a3f0c2b8d94e61a7c03b9f28d4e7a1c6b0f3";
  const cases = [["wallet-1", "dkg", 1700000000], ["w", "0x68656c6c6f", 1800000000], ["ünïcode", "refresh", 1]];
  const out = { factory, proofs: [] };
  for (const key of keys) {
    const w = new Wallet(key);
    for (const [walletId, action, ts] of cases) {
      for (const chainId of [800800, 800801]) {
        const value = { walletId, action, timestamp: ts };
        const digest = TypedDataEncoder.hash(domainOf(chainId, factory), types, value);
        const sig = await w.signTypedData(domainOf(chainId, factory), types, value);
        out.proofs.push({ key, address: w.address.toLowerCase(), walletId, action, timestamp: ts, chainId,
                          format: "eip712", digest, signature: sig });
      }
      const ld = legacyDigest(walletId, action, ts);
      out.proofs.push({ key, address: w.address.toLowerCase(), walletId, action, timestamp: ts, chainId: 0,
                        format: "legacy", digest: ld, signature: w.signingKey.sign(ld).serialized });
    }
  }
  console.log(JSON.stringify(out, null, 1));
} else if (cmd === "verify") {
  const input = JSON.parse(readFileSync(file, "utf8"));
  const errors = [];
  for (const p of input.proofs ?? []) {
    const got = verifyTypedData(domainOf(p.chainId, p.factory), types,
                                { walletId: p.walletId, action: p.action, timestamp: p.timestamp }, p.signature);
    if (got.toLowerCase() !== p.address) errors.push(`proof for ${p.walletId}/${p.action}: ethers recovers ${got}`);
  }
  for (const k of input.keys ?? []) {
    const a = computeAddress("0x" + k.private_key).toLowerCase();
    if (a !== k.address) errors.push(`address of key: ethers ${a}, ours ${k.address}`);
  }
  for (const s of input.hash_signatures ?? []) {
    const w = new Wallet("0x" + s.private_key);
    const theirs = w.signingKey.sign(s.hash);
    const ours = "0x" + s.r + s.s;
    if (theirs.r + theirs.s.slice(2) !== ours || theirs.yParity !== s.recovery_id)
      errors.push(`sign_hash differs from ethers for ${s.hash}`);
  }
  console.log(JSON.stringify(errors.length ? { ok: false, errors } : { ok: true }));
} else {
  console.error("usage: oracle.mjs vectors | verify <file>");
  process.exit(2);
}
