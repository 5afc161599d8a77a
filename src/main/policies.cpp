/*
 * Builds the delegation engine and the policy gate around it, then ties the gate to the held
 * wallets and the data directory. make_policy_services comes first; keep_policies works on its
 * result and does nothing without a program registry.
 */
#include "src/main/policies.h"

#include <spdlog/spdlog.h>

#include "src/main/settings.h"

namespace tallowmar::main {

PolicyServices make_policy_services(const std::string& rpc_url, const std::string& program_registry,
                                    const std::string& wallet_factory, const std::string& delegation_registry,
                                    std::uint64_t first_block, wasm_loader::RecordedOwner recorded) {
  PolicyServices out;
  out.engine = std::make_shared<delegation::DelegationEngine>(
      delegation_registry.empty() ? std::nullopt : std::optional<std::string>(delegation_registry));
  // Stays null without a program registry; the gate is still built, so callers have one in either
  // case.
  std::shared_ptr<const wasm_loader::WasmLoader> loader;
  if (!program_registry.empty())
    loader = std::make_shared<const wasm_loader::WasmLoader>(rpc_url, program_registry, wallet_factory,
                                                             std::move(recorded));
  out.gate = std::make_shared<wasm_loader::PolicyGate>(out.engine, std::move(loader));
  if (out.gate->has_registry()) out.gate->set_first_block(first_block);
  return out;
}

void keep_policies(const PolicyServices& services, const std::filesystem::path& data_dir,
                   std::function<bool(const std::string&)> held, std::function<std::set<std::string>()> all) {
  if (!services.gate->has_registry()) return;
  // The wallet callbacks are set before keep_under, so they are in place when programs kept by an
  // earlier run are taken up.
  services.gate->set_held_wallets(std::move(held), std::move(all));
  if (!data_dir.empty()) services.gate->keep_under(data_dir / "policy_programs");
}

// Empty when no period is set, which leaves the choice to the caller. The 60 s in both texts is a
// literal and does not follow that choice.
std::optional<std::chrono::seconds> policy_sync_period() {
  auto secs = settings::seconds_from_env("TALLOWMAR_POLICY_SYNC_SECS", 3600, "60 s");
  if (secs)
    spdlog::warn("TALLOWMAR_POLICY_SYNC_SECS is set: policy programs sync every {} s instead of 60 s (for tests)",
                 secs->count());
  return secs;
}

}  // namespace tallowmar::main
