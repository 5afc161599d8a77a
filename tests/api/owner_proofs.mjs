// ethers 6 makes the owner proofs the API tests send: `node owner_proofs.mjs > testdata/owner_proofs.json`.
// Signatures are deterministic (RFC 6979), so a test regenerates them and compares with the
// checked-in file.
import { Wallet, TypedDataEncoder, keccak256, concat, toUtf8Bytes, toBeHex, zeroPadValue, Signature } from "ethers";

const types = { TallowmarAuth: [
  { name: "walletId", type: "string" }, { name: "action", type: "string" }, { name: "timestamp", type: "uint256" }] };
// The testnet profile's chain id and wallet factory: the process-wide defaults when nothing is set.
const domain = { name: "Tallowmar", version: "1", chainId: 800800,
                 verifyingContract: "0x9fe46736679d2d9a65f0992f2272de9f3c7fa6e0" };
const owner = new Wallet("0x4c0883a69102937d6231471b5dbb6204fe5129617082792ae468d01a3f362318");
const other = new Wallet("0x0000000000000000000000000000000000000000000000000000000000000001");
const T = 1760000000;
const N = 0xfffffffffffffffffffffffffffffffebaaedce6af48a03bbfd25e8cd0364141n;

const typed = async (w, walletId, action, timestamp = T) =>
  w.signTypedData(domain, types, { walletId, action, timestamp });
const legacy = (w, walletId, action, timestamp = T) =>
  w.signingKey.sign(keccak256(concat([toUtf8Bytes(walletId), toUtf8Bytes(action),
                                      zeroPadValue(toBeHex(BigInt(timestamp)), 8)]))).serialized;
// The malleated twin: same r, s replaced by n - s, v flipped. Recovers a key but must not verify.
const highS = (sig) => {
  const s = Signature.from(sig);
  const hs = N - BigInt(s.s);
  return s.r + hs.toString(16).padStart(64, "0") + (s.v === 27 ? "1c" : "1b");
};

const proofs = {
  sign_hello: await typed(owner, "w-owned", "0x68656c6c6f"),
  sign_hello_legacy: legacy(owner, "w-owned", "0x68656c6c6f"),
  sign_hello_other: await typed(other, "w-owned", "0x68656c6c6f"),
  sign_abcd_as_sent: await typed(owner, "w-owned", "0xABCD"),
  sign_abcd: await typed(owner, "w-owned", "0xabcd"),
  sign_zero_owner: await typed(other, "w-zero", "0x68656c6c6f"),
  dkg_new: await typed(owner, "w-new", "dkg"),
  refresh: await typed(owner, "w-owned", "refresh"),
  refresh_other: await typed(other, "w-owned", "refresh"),
  refresh_zero: await typed(other, "w-zero", "refresh"),
  reshare: await typed(owner, "w-owned", "reshare"),
  recover: await typed(owner, "w-owned", "recover"),
  atomic: await typed(owner, "w-owned", "sign_atomic"),
  atomic_other: await typed(other, "w-owned", "sign_atomic"),
  sign_two_hello: await typed(other, "w-two", "0x68656c6c6f"),
};
proofs.sign_hello_high_s = highS(proofs.sign_hello);
console.log(JSON.stringify({ owner: owner.address.toLowerCase(), other: other.address.toLowerCase(), timestamp: T,
                             proofs }, null, 1));
