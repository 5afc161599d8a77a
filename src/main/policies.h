// Start-up of the signing policies: the one delegation engine, shared by the delegation endpoints
// and the protocol handler, and the policy gate with its program-registry reader.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>

#include "src/delegation/delegation.h"
#include "src/wasm_loader/policy_gate.h"

namespace tallowmar::main {

struct PolicyServices {
  std::shared_ptr<delegation::DelegationEngine> engine;
  std::shared_ptr<wasm_loader::PolicyGate> gate;
};

// The delegation-registry address is only named in the engine's start-up line. Without a program
// registry the gate has no reader and no wallet has programs. With one, its sync starts at
// `first_block`. `recorded` gives the owners of the wallets this agent holds, which the reader
// takes in place of the wallet factory's (an attach counts only when the owner sent it).
PolicyServices make_policy_services(const std::string& rpc_url, const std::string& program_registry,
                                    const std::string& wallet_factory, const std::string& delegation_registry,
                                    std::uint64_t first_block = 0, wasm_loader::RecordedOwner recorded = {});

// Once the wallets this agent holds are loaded: `held` tells which they are (asked on the command
// loop, and here), and only their programs are compiled and kept; the sync keeps what it finds
// under the data directory, and what an earlier run kept there is enforced at once.
void keep_policies(const PolicyServices& services, const std::filesystem::path& data_dir,
                   std::function<bool(const std::string&)> held, std::function<std::set<std::string>()> all);

// TALLOWMAR_POLICY_SYNC_SECS: a shorter policy-program sync period, for tests (announced at WARN).
std::optional<std::chrono::seconds> policy_sync_period();

}  // namespace tallowmar::main
