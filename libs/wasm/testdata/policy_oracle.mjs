// Runs a policy module on Node's WebAssembly with the same host functions as the engine test:
// prints {"result": r, "logs": [...]} for each context given on the command line.
import { readFileSync } from "node:fs";

const [wasmPath, ...contexts] = process.argv.slice(2);
const module = new WebAssembly.Module(readFileSync(wasmPath));
const out = [];
for (const ctx of contexts) {
  const logs = [];
  let memory;
  const env = {
    host_log(p, n) {
      if (p < 0 || n < 0 || p + n > memory.buffer.byteLength) return;
      logs.push(Buffer.from(memory.buffer, p, n).toString("utf8"));
    },
    // A stand-in digest, the same in both engines: the test is about the engine, not Keccak.
    host_keccak256(p, n, o) {
      const b = new Uint8Array(memory.buffer);
      let h = 0x811c9dc5;
      for (let i = 0; i < n; i++) h = Math.imul(h ^ b[p + i], 0x01000193) >>> 0;
      for (let i = 0; i < 32; i++) b[o + i] = (h >>> ((i % 4) * 8)) & 0xff;
    },
    host_get_time() { return 1700000000n; },
  };
  const instance = new WebAssembly.Instance(module, { env });
  memory = instance.exports.memory;
  const bytes = Buffer.from(ctx, "utf8");
  const at = instance.exports.alloc(bytes.length);
  new Uint8Array(memory.buffer).set(bytes, at);
  const result = instance.exports.evaluate(at, bytes.length);
  out.push({ result, logs });
}
console.log(JSON.stringify(out));
