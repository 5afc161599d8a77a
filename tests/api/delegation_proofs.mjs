// ethers 6 makes the proofs the delegation route tests send:
// `node delegation_proofs.mjs > testdata/delegation_proofs.json`. Keys are "signer:wallet:action:offset",
// the offset being seconds after the base timestamp (each proof is accepted once).
import { Wallet, keccak256, concat, toUtf8Bytes, toBeHex, zeroPadValue } from "ethers";

const types = { TallowmarAuth: [
  { name: "walletId", type: "string" }, { name: "action", type: "string" }, { name: "timestamp", type: "uint256" }] };
const domain = { name: "Tallowmar", version: "1", chainId: 800800,
                 verifyingContract: "0x9fe46736679d2d9a65f0992f2272de9f3c7fa6e0" };
const keys = {
  owner: new Wallet("0x4c0883a69102937d6231471b5dbb6204fe5129617082792ae468d01a3f362318"),
  other: new Wallet("0x0000000000000000000000000000000000000000000000000000000000000001"),
  d1: new Wallet("0x0000000000000000000000000000000000000000000000000000000000000002"),
  d2: new Wallet("0x0000000000000000000000000000000000000000000000000000000000000003"),
};
const T = 1760000000;
const proofs = {};
const add = async (who, walletId, action, offset) => {
  proofs[`${who}:${walletId}:${action}:${offset}`] =
    await keys[who].signTypedData(domain, types, { walletId, action, timestamp: T + offset });
};
// Delegates' proofs over sign actions ("0x" + hex of the message), for delegated /sign requests.
for (let k = 0; k < 8; k++) await add("d1", "w-owned", "0x68656c6c6f", k);
await add("d2", "w-owned", "0x68656c6c6f", 0);
for (let k = 0; k < 2; k++) await add("d1", "w-owned", "0x776f726c64", k);
// A legacy-form proof of the owner's root grant to d1 on the default terms (the grant proofs the
// tests make at run time, with ethers too, name grant ids only the run knows).
const addr = (k) => keys[k].address.toLowerCase();
const grant = `delegation:delegator=${addr("owner")};delegate=${addr("d1")};start=0;end=0;ttl=0;sub=true;max_ops=0`;
const legacy = keys.owner.signingKey.sign(keccak256(concat([toUtf8Bytes("w-owned"), toUtf8Bytes(grant),
                                                           zeroPadValue(toBeHex(BigInt(T + 20)), 8)]))).serialized;
proofs["owner:w-owned:delegation-legacy:20"] = legacy;
const addresses = Object.fromEntries(Object.entries(keys).map(([k, w]) => [k, w.address.toLowerCase()]));
console.log(JSON.stringify({ timestamp: T, addresses, proofs }, null, 1));
