// Deploys the test contracts (AgentRegistry, WalletFactory, FeeCollector, ProgramRegistry) to a fresh
// anvil from its unlocked development account 0 and prints their addresses as KEY=value lines, and
// the ProgramRegistry's deployment block (where the agents' policy sync starts).
// Usage: node localnet-deploy.mjs <rpc url> <compiled contracts json>
import fs from "node:fs";

const [rpcUrl, contractsFile] = process.argv.slice(2);
if (!rpcUrl || !contractsFile) {
  console.error("usage: node localnet-deploy.mjs <rpc url> <contracts.json>");
  process.exit(2);
}
const contracts = JSON.parse(fs.readFileSync(contractsFile, "utf8"));

let nextId = 1;
async function rpc(method, params) {
  const res = await fetch(rpcUrl, {
    method: "POST",
    headers: { "Content-Type": "application/json" },
    body: JSON.stringify({ jsonrpc: "2.0", id: nextId++, method, params }),
  });
  const doc = await res.json();
  if (doc.error) throw new Error(`${method}: ${doc.error.message}`);
  return doc.result;
}

const [deployer] = await rpc("eth_accounts", []);

// The deployment's receipt.
async function deployed(name, ctorArgsHex = "") {
  const contract = contracts[name];
  if (!contract) throw new Error(`${name} is not in ${contractsFile}`);
  const hash = await rpc("eth_sendTransaction", [
    { from: deployer, data: contract.bytecode + ctorArgsHex, gas: "0x1000000" },
  ]);
  for (let i = 0; i < 500; i++) {
    const receipt = await rpc("eth_getTransactionReceipt", [hash]);
    if (receipt) {
      if (receipt.status !== "0x1") throw new Error(`deployment of ${name} reverted`);
      return receipt;
    }
    await new Promise((r) => setTimeout(r, 20));
  }
  throw new Error(`no receipt for the deployment of ${name}`);
}
const deploy = async (name, ctorArgsHex = "") => (await deployed(name, ctorArgsHex)).contractAddress;

try {
  const registry = await deploy("AgentRegistry");
  const factory = await deploy("WalletFactory");
  // A signature fee of zero: development signing costs nothing beyond gas.
  const feeCollector = await deploy("FeeCollector", "0".repeat(64));
  console.log(`AGENT_REGISTRY=${registry}`);
  console.log(`WALLET_FACTORY=${factory}`);
  console.log(`FEE_COLLECTOR=${feeCollector}`);
  const programs = await deployed("ProgramRegistry", factory.slice(2).toLowerCase().padStart(64, "0"));
  console.log(`PROGRAM_REGISTRY=${programs.contractAddress}`);
  console.log(`PROGRAM_REGISTRY_BLOCK=${parseInt(programs.blockNumber, 16)}`);
} catch (e) {
  console.error(`deploy: ${e.message}`);
  process.exit(1);
}
