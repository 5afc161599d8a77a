// Compiles the test contracts with solc-js and writes {Name: {abi, bytecode, selectors}} as JSON.
// Usage: node compile.mjs <contracts dir> <output file>
import fs from "node:fs";
import path from "node:path";
import { createRequire } from "node:module";
const require = createRequire(import.meta.url);
const solc = require("solc");

const [dir, out] = process.argv.slice(2);
const sources = {};
for (const f of fs.readdirSync(dir).filter((f) => f.endsWith(".sol")))
  sources[f] = { content: fs.readFileSync(path.join(dir, f), "utf8") };
const input = {
  language: "Solidity",
  sources,
  settings: {
    optimizer: { enabled: true, runs: 200 },
    evmVersion: "paris",
    outputSelection: { "*": { "*": ["abi", "evm.bytecode.object", "evm.methodIdentifiers"] } },
  },
};
const output = JSON.parse(solc.compile(JSON.stringify(input), { import: (p) => ({ contents: fs.readFileSync(path.join(dir, p), "utf8") }) }));
const errors = (output.errors || []).filter((e) => e.severity === "error");
if (errors.length) {
  for (const e of errors) console.error(e.formattedMessage);
  process.exit(1);
}
const result = {};
for (const [file, contracts] of Object.entries(output.contracts))
  for (const [name, c] of Object.entries(contracts))
    result[name] = { abi: c.abi, bytecode: "0x" + c.evm.bytecode.object, selectors: c.evm.methodIdentifiers };
fs.writeFileSync(out, JSON.stringify(result));
