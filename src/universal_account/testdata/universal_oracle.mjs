// Independent answers for the universal-account identifiers and ids, from node:crypto alone:
// `node universal_oracle.mjs > universal_oracle.json`. Keys are fresh curve points each run; the
// checked-in file is what the unit test compares against.
import { createHash, createECDH, generateKeyPairSync } from "node:crypto";

const chains = ["ethereum", "polygon", "arbitrum", "optimism", "base", "avalanche", "bnb", "fantom", "gnosis", "celo",
  "linea", "scroll", "zksync", "mantle", "blast", "mode", "manta", "metis", "moonbeam", "moonriver", "aurora", "boba",
  "canto", "cronos", "evmos", "filecoin", "fuse", "harmony", "iotex", "kava", "klaytn", "okx", "palm", "rootstock",
  "telos", "thundercore", "velas", "wemix", "xdai", "zeta", "core-dao", "pulse", "redstone", "sei", "taiko",
  "world-chain", "bitcoin", "dogecoin", "litecoin", "bitcoin-cash", "bitcoin-sv", "cosmos", "osmosis", "injective",
  "sei-cosmos", "tron", "ripple", "hedera", "kaspa", "solana", "sui", "aptos", "near", "stellar", "ton", "algorand",
  "tezos", "cardano", "polkadot", "multiversx", "icp"];
const ed = new Set(chains.slice(-12));

const fnv = (text) => {
  let h = 0xcbf29ce484222325n;
  for (const b of Buffer.from(text, "utf8")) h = ((h ^ BigInt(b)) * 0x100000001b3n) & 0xffffffffffffffffn;
  return h.toString(16);
};
const derive = (secp, edk) => Object.fromEntries(chains.map((c) => {
  const key = Buffer.from(ed.has(c) ? edk : secp, "hex");
  const d = createHash("sha256").update(Buffer.concat([key, Buffer.from(c)])).digest("hex");
  return [c, ed.has(c) ? d : "0x" + d.slice(0, 40)];
}));
const entry = (owner, secp, edk, t) => ({ owner, secp, ed: edk, created_at: t,
  account_id: "ua-" + fnv(owner + secp + edk + String(t)), addresses: derive(secp, edk) });

const cases = [entry("0x" + "1".repeat(40),
  "0279be667ef9dcbbac55a06295ce870b07029bfcdb2dce28d959f2815b16f81798",
  "5866666666666666666666666666666666666666666666666666666666666666", 1700000000)];
for (let i = 0; i < 20; i++) {
  const ecdh = createECDH("secp256k1");
  const secp = ecdh.generateKeys("hex", "compressed");
  const jwk = generateKeyPairSync("ed25519").publicKey.export({ format: "jwk" });
  const edk = Buffer.from(jwk.x, "base64url").toString("hex");
  cases.push(entry("0x" + createHash("sha256").update(String(i)).digest("hex").slice(0, 40), secp, edk,
                   1700000000 + i * 7919));
}
console.log(JSON.stringify(cases));
