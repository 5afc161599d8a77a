// ethers 6 makes the owner proofs that the end-to-end tests send: EIP-712 `TallowmarAuth` typed
// data signed with `signTypedData`.
// Usage: node proofs.mjs <a package.json whose folder has ethers installed> <cases.json>
//   case {key, walletId, action, timestamp, chainId?, verifyingContract?} -> {address, signature}
import fs from "node:fs";
import { createRequire } from "node:module";

const require = createRequire(process.argv[2]);
const { ethers } = require("ethers");

const types = { TallowmarAuth: [
  { name: "walletId", type: "string" }, { name: "action", type: "string" }, { name: "timestamp", type: "uint256" }] };
const cases = JSON.parse(fs.readFileSync(process.argv[3], "utf8"));
const out = [];
for (const c of cases) {
  const wallet = new ethers.Wallet(c.key);
  const domain = { name: "Tallowmar", version: "1", chainId: c.chainId ?? 800800,
                   verifyingContract: c.verifyingContract ?? "0x9fe46736679d2d9a65f0992f2272de9f3c7fa6e0" };
  const signature = await wallet.signTypedData(domain, types,
                                               { walletId: c.walletId, action: c.action, timestamp: c.timestamp });
  out.push({ address: wallet.address.toLowerCase(), signature });
}
process.stdout.write(JSON.stringify(out));
