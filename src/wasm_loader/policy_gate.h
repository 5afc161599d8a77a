// The agent's signing policy: delegation grants and the wallets' policy programs, behind the
// protocol handler's SigningPolicy seam.
//
// Everything here denies on doubt. A delegated request is refused without an engine, with a broken
// engine, or when the grant does not cover it. A wallet's programs refuse on a rejection and on any
// error ("Policy error: ..."); an agent that has a program registry refuses every request of every
// wallet until its first sync has reached the chain's head ("Policy programs not synchronised
// yet"), since until then it cannot know which wallets have programs.
//
// Threads: evaluate() and sync_tick() run on the command loop; sync_tick() starts the chain reads
// and compilation on a thread of their own and applies what the previous one found, so the loop
// never waits on the chain.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "src/delegation/delegation.h"
#include "src/protocol/seams.h"
#include "src/wasm_loader/wasm_loader.h"

namespace tallowmar::wasm_loader {

inline constexpr std::uint64_t kPolicyFuel = 10'000'000;
inline constexpr std::uint32_t kPolicyMaxPages = 16;

class PolicyGate : public protocol::SigningPolicy {
 public:
  // What the context tells a program of a wallet: the stored record's chain and address.
  struct WalletInfo {
    std::string chain;
    std::string signer;
  };
  using WalletInfoFn = std::function<WalletInfo(const std::string& wallet_id)>;

  // `engine` may be null (every delegated request is then refused); `loader` null: no registry.
  PolicyGate(std::shared_ptr<delegation::DelegationEngine> engine, std::shared_ptr<const WasmLoader> loader);
  ~PolicyGate() override;

  void set_wallet_info(WalletInfoFn fn) { wallet_info_ = std::move(fn); }
  bool has_registry() const { return loader_ != nullptr; }

  bool has_delegation_engine() const override { return engine_ != nullptr; }
  // Without the delegate's proof nothing is admitted.
  std::optional<std::string> verify_delegation(const std::string& delegation_id, const std::string& wallet_id,
                                               const std::string& delegate_address) override;
  // The delegate's proof must recover to the named delegate, inside its 300 s window, and is
  // accepted once; then the grant must cover the request (which counts one use of it).
  std::optional<std::string> verify_delegated_request(const std::string& delegation_id, const std::string& wallet_id,
                                                      const std::string& delegate_address,
                                                      const DelegateProof& proof) override;
  void set_unix_clock(std::function<std::uint64_t()> clock) { unix_clock_ = std::move(clock); }  // tests
  std::optional<std::string> evaluate(const std::string& wallet_id, std::span<const std::uint8_t> message) override;

  // The sync step of the command loop: applies a finished fetch and starts the next one.
  void sync_tick();
  // Applies a finished fetch, if any (the loop calls it through evaluate and sync_tick).
  void apply_finished();

  PolicyPrograms& programs() { return programs_; }

 private:
  struct Flight {
    std::mutex mutex;
    std::optional<SyncOutcome> done;
    bool running = false;
  };

  std::shared_ptr<delegation::DelegationEngine> engine_;
  std::shared_ptr<const WasmLoader> loader_;
  std::shared_ptr<Flight> flight_ = std::make_shared<Flight>();
  std::optional<std::string> check_grant(const std::string& delegation_id, const std::string& wallet_id,
                                         const std::string& delegate_address);

  PolicyPrograms programs_;
  WalletInfoFn wallet_info_;
  std::function<std::uint64_t()> unix_clock_;
  std::map<std::string, std::uint64_t> used_proofs_;  // r||s hex -> last second its window allows
};

}  // namespace tallowmar::wasm_loader
