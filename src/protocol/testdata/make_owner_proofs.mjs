// Regenerates owner_proofs.json: owner proofs for sign requests made by ethers' signTypedData, the
// way a wallet owner's SDK makes them. Run from the repository root after `npm ci` in
// tests/keystore-oracle:  node src/protocol/testdata/make_owner_proofs.mjs > src/protocol/testdata/owner_proofs.json
import { createRequire } from "node:module";
import { fileURLToPath } from "node:url";
import path from "node:path";

const here = path.dirname(fileURLToPath(import.meta.url));
const require = createRequire(path.join(here, "../../../tests/keystore-oracle/package.json"));
const { Wallet, hexlify, toUtf8Bytes } = require("ethers");

const chainId = 800800;                                          // the testnet profile
const factory = "0x9fe46736679d2d9a65f0992f2272de9f3c7fa6e0";    // its wallet factory
const domain = { name: "Tallowmar", version: "1", chainId, verifyingContract: factory };
const types = { TallowmarAuth: [
  { name: "walletId", type: "string" }, { name: "action", type: "string" }, { name: "timestamp", type: "uint256" }] };

const owner = new Wallet("0x4c0883a69102937d6231471b5dbb6204fe5129617082792ae468d01a3f362318");
const stranger = new Wallet("0x8da4ef21b864d2cc526dbdb2a120bd2874c36c9d0a1fb7f8c63d7f7a8b41de8f");
const walletId = "wallet-1";
const message = "pay";
const timestamp = 1800000000;
const action = hexlify(toUtf8Bytes(message));  // "0x" + lower-case hex of the message bytes

const proof = async (signer, act) =>
  signer.signTypedData(domain, types, { walletId, action: act, timestamp });

console.log(JSON.stringify({
  chain_id: chainId, factory, wallet_id: walletId, message, timestamp,
  owner: owner.address.toLowerCase(), stranger: stranger.address.toLowerCase(),
  by_owner: await proof(owner, action),
  by_stranger: await proof(stranger, action),
  other_action: await proof(owner, "dkg"),
}, null, 1));
