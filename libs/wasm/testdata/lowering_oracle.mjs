// Runs the calls in a JSON file ([[export, a, b], ...], arguments as decimal strings; exports named
// w_* take i64) on Node's WebAssembly; prints [{"value": "<unsigned decimal>"} | {"trap": "<message>"}, ...].
import { readFileSync } from "node:fs";

const [wasmPath, callsPath] = process.argv.slice(2);
const { exports } = new WebAssembly.Instance(new WebAssembly.Module(readFileSync(wasmPath)), {});
const out = [];
for (const [name, a, b] of JSON.parse(readFileSync(callsPath, "utf8"))) {
  const wide = name.startsWith("w_");  // i64 parameters
  const arg = (s) => (wide ? BigInt.asIntN(64, BigInt(s)) : Number(BigInt.asIntN(32, BigInt(s))));
  try {
    const r = exports[name](arg(a), arg(b));
    out.push({ value: (typeof r === "bigint" ? BigInt.asUintN(64, r) : BigInt(r >>> 0)).toString() });
  } catch (e) {
    out.push({ trap: String(e.message) });
  }
}
console.log(JSON.stringify(out));
