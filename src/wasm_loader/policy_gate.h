// The agent's signing policy: delegation grants and the wallets' policy programs, behind the
// protocol handler's SigningPolicy seam.
//
// Everything here denies on doubt. A delegated request is refused without an engine, with a broken
// engine, or when the grant does not cover it. A wallet's programs refuse on a rejection and on any
// error ("Policy error: ..."); an agent that has a program registry and has never once synced to
// the chain's head refuses every request of every wallet ("Policy programs not synchronised yet"),
// since until then it cannot know which wallets have programs. What a sync found is kept under the
// data directory, so after a restart the kept set is enforced at once while the sync catches up.
//
// A block the endpoint refuses even alone stops the sync there: it is tried again after
// kStuckRetryAfter, twice as long after each further refusal up to kStuckRetryAtMost, and reported
// (the block, the endpoint's error, the attempts) until a sync gets past it.
//
// Threads: evaluate(), evaluate_then() and sync_tick() are called on the command loop. sync_tick()
// starts the chain reads and compilation on a thread of their own and applies what the previous one
// found, so the loop never waits on the chain. evaluate_then() runs a wallet's programs on the
// policy pool, once the loop's post function is set, and hands the verdict back through it.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <variant>

#include "src/crypto/used_proofs.h"
#include "src/delegation/delegation.h"
#include "src/protocol/seams.h"
#include "src/wasm_loader/policy_pool.h"
#include "src/wasm_loader/wasm_loader.h"

namespace tallowmar::wasm_loader {

inline constexpr std::uint64_t kPolicyFuel = 10'000'000;
inline constexpr std::uint32_t kPolicyMaxPages = 16;
inline constexpr std::chrono::seconds kStuckRetryAfter{120};
inline constexpr std::chrono::seconds kStuckRetryAtMost{3600};

// A sync stopped at a block it cannot read, as the gate reports it.
struct SyncStall {
  std::uint64_t block = 0;
  std::string error;
  std::uint32_t failed_attempts = 0;
  std::chrono::seconds retry_after{0};  // from the last attempt
  bool operator==(const SyncStall&) const = default;
};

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

  // Where a first sync starts: the registry's deployment block (nothing of it can be older).
  void set_first_block(std::uint64_t block) { programs_.start_at(block); }
  // Keeps what the syncs find under `dir`, and enforces what an earlier run kept there at once.
  void keep_under(const std::filesystem::path& dir);
  // How the loop takes work back: a function that runs its argument on the loop, later. Without
  // one, evaluate_then() runs the programs on the caller's thread.
  using LoopPost = std::function<void(std::function<void()>)>;
  void set_loop_post(LoopPost post, PoolLimits limits = PoolLimits::for_this_machine());
  // Told "policy sync at block N of M" after every window read (from the sync's thread).
  void set_progress_sink(std::function<void(const std::string&)> sink) { progress_sink_ = std::move(sink); }
  // Told of a stall when it starts or is tried again, and nothing once a sync gets past it (on the loop).
  using StallSink = std::function<void(const std::optional<SyncStall>&)>;
  void set_stall_sink(StallSink sink) { stall_sink_ = std::move(sink); }
  // Which wallets this agent holds (asked on the loop; `all` lists them, for each fetch to compile
  // the programs it sees attached to them): from then on only their programs are compiled and
  // kept. Call before keep_under, so that a restart compiles only those.
  void set_held_wallets(std::function<bool(const std::string&)> held,
                        std::function<std::set<std::string>()> all = {});
  using Clock = std::chrono::steady_clock;
  void set_clock(std::function<Clock::time_point()> clock) { clock_ = std::move(clock); }  // tests
  const std::optional<SyncStall>& stall() const { return stall_; }
  // Whether a fetch is running.
  bool fetching() const;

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
  void evaluate_then(const std::string& wallet_id, std::span<const std::uint8_t> message, PolicyDone done) override;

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
  // What a request's programs see, and the list to run, or why the request is decided already
  // (refused, or approved: nothing to run).
  struct Pending {
    wasm_runtime::PreparedList list;
    wasm_runtime::SigningContext context;
  };
  std::variant<std::optional<std::string>, Pending> prepare(const std::string& wallet_id,
                                                            std::span<const std::uint8_t> message);
  static std::optional<std::string> judge(const std::string& wallet_id, const Pending& pending);
  // Starts a fetch unless one is running.
  void start_fetch();
  void note_stall(const SyncOutcome& outcome);
  Clock::time_point now() const { return clock_ ? clock_() : Clock::now(); }

  std::shared_ptr<delegation::DelegationEngine> engine_;
  std::shared_ptr<const WasmLoader> loader_;
  std::shared_ptr<Flight> flight_ = std::make_shared<Flight>();
  std::optional<std::string> check_grant(const std::string& delegation_id, const std::string& wallet_id,
                                         const std::string& delegate_address);

  PolicyPrograms programs_;
  RangeWindow window_;
  std::shared_ptr<const PolicyStore> store_;
  std::function<void(const std::string&)> progress_sink_;
  StallSink stall_sink_;
  std::function<Clock::time_point()> clock_;
  std::function<std::set<std::string>()> held_list_;
  std::optional<SyncStall> stall_;
  Clock::time_point stall_retry_at_{};
  LoopPost loop_post_;
  struct Posting {
    std::mutex mutex;
    bool open = true;  // false once the gate has gone
  };
  std::shared_ptr<Posting> posting_ = std::make_shared<Posting>();
  std::unique_ptr<PolicyPool> pool_;
  WalletInfoFn wallet_info_;
  std::function<std::uint64_t()> unix_clock_;
  // Delegate proofs that authorised a request here, until their windows close; bounded like the
  // agent's record of owner proofs. Its own record: the signing protocol spends the same proof in
  // the agent's record once the request is admitted.
  std::unique_ptr<crypto::UsedProofs> used_proofs_;
};

}  // namespace tallowmar::wasm_loader
