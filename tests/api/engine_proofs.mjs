// ethers 6 makes the owner proofs of the engine route tests: `node engine_proofs.mjs > testdata/engine_proofs.json`.
// The ids the proofs name (a universal account, an exchange) are computed here too, independently
// of the engines (FNV-1a in BigInt), from the creation second the tests pin. The intent hashes are
// ethers' Keccak-256 of the intent strings.
import { Wallet, keccak256, toUtf8Bytes } from "ethers";

const types = { TallowmarAuth: [
  { name: "walletId", type: "string" }, { name: "action", type: "string" }, { name: "timestamp", type: "uint256" }] };
const domain = { name: "Tallowmar", version: "1", chainId: 800800,
                 verifyingContract: "0x9fe46736679d2d9a65f0992f2272de9f3c7fa6e0" };
const owner = new Wallet("0x4c0883a69102937d6231471b5dbb6204fe5129617082792ae468d01a3f362318");
const other = new Wallet("0x0000000000000000000000000000000000000000000000000000000000000001");
const T = 1760000000;
const fnv = (text) => {
  let h = 0xcbf29ce484222325n;
  for (const b of Buffer.from(text, "utf8")) h = ((h ^ BigInt(b)) * 0x100000001b3n) & 0xffffffffffffffffn;
  return h.toString(16);
};
const ownerAddr = owner.address.toLowerCase();
const G = "0279be667ef9dcbbac55a06295ce870b07029bfcdb2dce28d959f2815b16f81798";
const B = "5866666666666666666666666666666666666666666666666666666666666666";
const account = "ua-" + fnv(ownerAddr + G + B + String(T));
const exchange = "ex-" + fnv("Kestrel Exchange" + ownerAddr + String(T));
const sign = (w, id, action, t = T) => w.signTypedData(domain, types, { walletId: id, action, timestamp: t });

const proofs = {
  create: await sign(owner, ownerAddr, "universal_create"),
  create_other: await sign(other, ownerAddr, "universal_create"),
  send: await sign(owner, account, "universal_send"),
  send_other: await sign(other, account, "universal_send"),
  deactivate: await sign(owner, account, "universal_deactivate"),
  deactivate_again: await sign(owner, account, "universal_deactivate", T + 1),
  deactivate_other: await sign(other, account, "universal_deactivate"),
  settlement: await sign(owner, "w-owned", "settlement"),
  settlement_2: await sign(owner, "w-owned", "settlement", T + 2),
  settlement_other: await sign(other, "w-owned", "settlement"),
  settlement_zero: await sign(other, "w-zero", "settlement"),
  register: await sign(owner, "Kestrel Exchange", "solvency_register"),
  register_other: await sign(other, "Kestrel Exchange", "solvency_register"),
  attest: await sign(owner, exchange, "solvency_attest"),
  attest_other: await sign(other, exchange, "solvency_attest"),
};
const intent = (s) => keccak256(toUtf8Bytes(s)).slice(2);
console.log(JSON.stringify({ owner: ownerAddr, other: other.address.toLowerCase(), timestamp: T, account, exchange,
  intents: { plain: intent(`w-owned:w-payee:ethereum:5::${T}`), token: intent(`w-owned:w-payee:ethereum:5:USDC:${T}`) },
  proofs }, null, 1));
