// Times run() of a module on Node's WebAssembly (V8): warm-up, then the median of timed runs, in ms.
import { readFileSync } from "node:fs";
const [path, runs = "7"] = process.argv.slice(2);
const { instance } = await WebAssembly.instantiate(readFileSync(path), {});
for (let i = 0; i < 3; i++) instance.exports.run();
const times = [];
let result;
for (let i = 0; i < Number(runs); i++) {
  const t0 = process.hrtime.bigint();
  result = instance.exports.run();
  times.push(Number(process.hrtime.bigint() - t0) / 1e6);
}
times.sort((a, b) => a - b);
console.log(JSON.stringify({ median_ms: times[times.length >> 1], result: result >>> 0 }));
