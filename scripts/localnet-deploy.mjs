// Deploys the test contracts (AgentRegistry, WalletFactory, FeeCollector, ProgramRegistry) to a fresh
// anvil from its unlocked development account 0, lets the given agent addresses register wallets on
// the WalletFactory (setRegistrar(address, true): without it no wallet made for a creator is ever
// recorded, and it stays owned by its creator alone), and prints the contract addresses as
// KEY=value lines, and the ProgramRegistry's deployment block (where the agents' policy sync starts).
// Usage: node localnet-deploy.mjs <rpc url> <compiled contracts json> [registrar address...]
import fs from "node:fs";

const [rpcUrl, contractsFile, ...registrars] = process.argv.slice(2);
if (!rpcUrl || !contractsFile) {
  console.error("usage: node localnet-deploy.mjs <rpc url> <contracts.json> [registrar address...]");
  process.exit(2);
}
for (const a of registrars) {
  if (!/^0x[0-9a-fA-F]{40}$/.test(a)) {
    console.error(`deploy: registrar ${a} is not an address`);
    process.exit(2);
  }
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

// Sends a transaction from the deployer and waits for its receipt; `what` names it in errors.
async function transact(tx, what) {
  const hash = await rpc("eth_sendTransaction", [{ from: deployer, gas: "0x1000000", ...tx }]);
  for (let i = 0; i < 500; i++) {
    const receipt = await rpc("eth_getTransactionReceipt", [hash]);
    if (receipt) {
      if (receipt.status !== "0x1") throw new Error(`${what} reverted`);
      return receipt;
    }
    await new Promise((r) => setTimeout(r, 20));
  }
  throw new Error(`no receipt for ${what}`);
}

// The deployment's receipt.
async function deployed(name, ctorArgsHex = "") {
  const contract = contracts[name];
  if (!contract) throw new Error(`${name} is not in ${contractsFile}`);
  return transact({ data: contract.bytecode + ctorArgsHex }, `the deployment of ${name}`);
}
const deploy = async (name, ctorArgsHex = "") => (await deployed(name, ctorArgsHex)).contractAddress;

// setRegistrar(address registrar, bool allowed) with allowed = true.
const word = (hex) => hex.replace(/^0x/, "").toLowerCase().padStart(64, "0");
async function allowRegistrar(factory, address) {
  await transact({ to: factory, data: "0xc1bf1dcf" + word(address) + word("1") }, `setRegistrar(${address}, true)`);
}

try {
  const registry = await deploy("AgentRegistry");
  const factory = await deploy("WalletFactory");
  // A signature fee of zero: development signing costs nothing beyond gas.
  const feeCollector = await deploy("FeeCollector", "0".repeat(64));
  for (const a of registrars) await allowRegistrar(factory, a);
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
