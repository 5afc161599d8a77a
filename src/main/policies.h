// Start-up of the signing policies: the one delegation engine, shared by the delegation endpoints
// and the protocol handler, and the policy gate with its program-registry reader.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "src/delegation/delegation.h"
#include "src/wasm_loader/policy_gate.h"

namespace tallowmar::main {

struct PolicyServices {
  std::shared_ptr<delegation::DelegationEngine> engine;
  std::shared_ptr<wasm_loader::PolicyGate> gate;
};

// The delegation-registry address is only named in the engine's start-up line. Without a program
// registry the gate has no reader and no wallet has programs.
PolicyServices make_policy_services(const std::string& rpc_url, const std::string& program_registry,
                                    const std::string& wallet_factory, const std::string& delegation_registry);

// TALLOWMAR_POLICY_SYNC_SECS: a shorter policy-program sync period, for tests (announced at WARN).
std::optional<std::chrono::seconds> policy_sync_period();

}  // namespace tallowmar::main
