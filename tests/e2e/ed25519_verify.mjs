// node:crypto checks Ed25519 signatures for the end-to-end tests, apart from the agent's own code.
// Usage: node ed25519_verify.mjs <cases.json>
//   case {publicKey, message, signature} (hex, no prefix needed) -> true when the signature verifies
import crypto from "node:crypto";
import fs from "node:fs";

const unhex = (h) => Buffer.from(h.startsWith("0x") ? h.slice(2) : h, "hex");
const cases = JSON.parse(fs.readFileSync(process.argv[2], "utf8"));
const out = cases.map((c) => {
  const raw = unhex(c.publicKey);
  if (raw.length !== 32) return false;
  const key = crypto.createPublicKey({ key: { kty: "OKP", crv: "Ed25519", x: raw.toString("base64url") }, format: "jwk" });
  return crypto.verify(null, unhex(c.message), key, unhex(c.signature));
});
process.stdout.write(JSON.stringify(out));
