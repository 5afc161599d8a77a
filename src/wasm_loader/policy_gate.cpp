/*
 * Answers each signing request with an empty optional for approval or a text for refusal. A
 * delegated request goes through proof recovery, the grant check and the used-proof record, in
 * that order. For the policy programs, prepare() takes a snapshot on the loop and judge() runs it,
 * either on the caller's thread or on a pool worker. Chain reads run on a detached thread that
 * leaves its outcome in the shared flight record, and the loop later applies it to the programs,
 * updates the stall report and saves the state. Fetch threads and pool workers hold shared
 * references and never touch the gate itself.
 */
#include "src/wasm_loader/policy_gate.h"

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <thread>

#include "libs/base/hex.h"
#include "libs/base/log_target.h"
#include "src/crypto/auth.h"
#include "src/network/registry/settings.h"

namespace tallowmar::wasm_loader {
namespace {

spdlog::logger* log() { return base::log_target<"tallowmar_agent::wasm_loader">(); }

constexpr const char* kNoDelegateProof =
    "Delegated request without the delegate's proof (owner_signature and auth_timestamp)";

// A clock set before 1970 gives 0, since casting a negative count to unsigned would give a huge
// time.
std::uint64_t unix_seconds() {
  auto s = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  return s < 0 ? 0 : static_cast<std::uint64_t>(s);
}

}  // namespace

PolicyGate::PolicyGate(std::shared_ptr<delegation::DelegationEngine> engine, std::shared_ptr<const WasmLoader> loader)
    : engine_(std::move(engine)),
      loader_(std::move(loader)),
      used_proofs_(std::make_unique<crypto::UsedProofs>(crypto::kMaxUsedProofs)) {}

// A fetch still running keeps its own references and ends on its own; nothing waits for it here.
// Evaluations still running finish on the pool's threads, but hand nothing back: the loop they
// would post to may be gone.
PolicyGate::~PolicyGate() {
  // Taking the mutex waits for a worker that is in the middle of posting. Once the flag is down, a
  // worker that finishes later sees it and drops its verdict.
  std::lock_guard lock(posting_->mutex);
  posting_->open = false;
}

std::optional<std::string> PolicyGate::verify_delegation(const std::string&, const std::string&, const std::string&) {
  return std::string(kNoDelegateProof);
}

std::optional<std::string> PolicyGate::verify_delegated_request(const std::string& delegation_id,
                                                                const std::string& wallet_id,
                                                                const std::string& delegate_address,
                                                                const DelegateProof& proof) {
  if (!engine_) return std::string(kNoDelegationEngine);
  if (!proof.signature || !proof.timestamp) return std::string(kNoDelegateProof);
  const std::uint64_t now = unix_clock_ ? unix_clock_() : unix_seconds();
  // The signed action is the message in hex, so the bytes 01 02 become "0x0102" and the proof is
  // bound to this one message.
  const std::string action = "0x" + base::to_hex(proof.message);
  auto recovered = crypto::auth::recover_owner_both_formats_at(wallet_id, action, *proof.signature, *proof.timestamp,
                                                               now, network::registry::chain_id(),
                                                               network::registry::wallet_factory());
  if (!recovered) return "Delegate proof refused: " + recovered.error();
  if (!recovered->resolve(delegate_address, wallet_id, action))
    return "Delegate proof was not signed by the delegate " + delegate_address;
  // Recorded only once the grant admits it: a proof for a grant that does not exist, which anyone
  // can sign, must not take a place in the record.
  if (auto refused = check_grant(delegation_id, wallet_id, delegate_address)) return refused;
  // A proof travels openly on gossip: it may authorise one request, not every copy of it.
  switch (used_proofs_->consume(*proof.signature, *proof.timestamp, now)) {
    case crypto::UsedProofs::Outcome::Fresh: return std::nullopt;
    case crypto::UsedProofs::Outcome::AlreadyUsed: return std::string("Delegate proof already used");
    case crypto::UsedProofs::Outcome::Full: return std::string("Too many recent delegate proofs; try again later");
  }
  // Reached only if the outcome is none of the listed values; it refuses, so an unexpected result
  // cannot admit the request.
  return std::string("Too many recent delegate proofs; try again later");
}

std::optional<std::string> PolicyGate::check_grant(const std::string& delegation_id, const std::string& wallet_id,
                                                   const std::string& delegate_address) {
  // The guard lives inside the try block, so unwinding has already released the engine when the
  // handler builds its text.
  try {
    auto guard = engine_->lock();
    if (!guard) return "Delegation engine unavailable: " + guard.error();
    auto v = (*guard)->verify_delegation(delegation_id, wallet_id, delegate_address);
    if (v.valid) return std::nullopt;
    return v.reason.value_or("Unknown");
  } catch (const std::exception& e) {
    // The guard has marked the engine broken; this request and every later delegated one is refused.
    return std::string("Delegation engine failed: ") + e.what();
  }
}

void PolicyGate::keep_under(const std::filesystem::path& dir) {
  if (!loader_) return;
  // Set before the load, so that even when the old state is unreadable or belongs to another
  // registry, later syncs are still saved here.
  store_ = std::make_shared<const PolicyStore>(dir);
  auto kept = store_->load_state();
  if (!kept) {
    log()->warn("Stored policy programs not read ({}); syncing them from the chain", kept.error());
    return;
  }
  if (!kept.value()) return;
  const StoredPolicies& state = *kept.value();
  auto lower = [](std::string t) {
    for (char& c : t) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return t;
  };
  // Compared without regard to letter case, because the same hex address can be written in
  // different cases.
  if (lower(state.registry) != lower(loader_->registry())) {
    log()->warn("Stored policy programs are of registry {}, not {}: syncing from the chain", state.registry,
                loader_->registry());
    return;
  }
  programs_.restore(state, *store_);
}

void PolicyGate::set_loop_post(LoopPost post, PoolLimits limits) {
  if (!loader_) return;  // no programs, nothing to run
  loop_post_ = std::move(post);
  // An empty post function leaves no pool, and evaluate_then() then judges on the caller's thread.
  pool_ = loop_post_ ? std::make_unique<PolicyPool>(limits) : nullptr;
}

void PolicyGate::set_held_wallets(std::function<bool(const std::string&)> held,
                                  std::function<std::set<std::string>()> all) {
  if (!loader_) return;
  held_list_ = std::move(all);
  programs_.keep_only_for(std::move(held));
  programs_.keep_what_is_used();
}

void PolicyGate::note_stall(const SyncOutcome& outcome) {
  if (outcome.stuck) {
    // The count carries on only while the same block is refused; a stall at a different block
    // starts again at 1.
    const std::uint32_t attempts =
        stall_ && stall_->block == outcome.stuck->block ? stall_->failed_attempts + 1 : std::uint32_t{1};
    // The wait doubles once per earlier refusal: 120 s for the first, 240 s for the second, 1920 s
    // for the fifth. The sixth would reach 3840 s and is cut to 3600 s. The loop stops at the cap,
    // so a long stall cannot overflow the value.
    auto wait = kStuckRetryAfter;
    for (std::uint32_t i = 1; i < attempts && wait < kStuckRetryAtMost; ++i) wait *= 2;
    wait = std::min(wait, kStuckRetryAtMost);
    stall_ = SyncStall{outcome.stuck->block, outcome.stuck->error, attempts, wait};
    stall_retry_at_ = now() + wait;
    log()->warn("Policy sync stuck at block {}: {} (refused {} time(s) even alone); next attempt in {} s",
                stall_->block, stall_->error, attempts, wait.count());
    if (stall_sink_) stall_sink_(stall_);
    return;
  }
  // An outcome that reports no stuck block does not end the stall by itself; the next block to
  // read must lie beyond the stalled one. This relies on the outcome having been applied before
  // this call.
  if (stall_ && programs_.next_block() > stall_->block) {
    log()->info("Policy sync got past block {} after {} refusal(s)", stall_->block, stall_->failed_attempts);
    stall_.reset();
    if (stall_sink_) stall_sink_(std::nullopt);
  }
}

void PolicyGate::apply_finished() {
  std::optional<SyncOutcome> outcome;
  {
    // The swap empties the slot, so an outcome is applied once. The lock is dropped before the
    // work below because start_fetch() takes the same mutex, which is not recursive.
    std::lock_guard lock(flight_->mutex);
    outcome.swap(flight_->done);
  }
  if (!outcome) return;
  // Taken before apply() changes the programs, to tell afterwards whether there is anything new to
  // store.
  const std::uint64_t before = programs_.next_block();
  const bool was_synchronised = programs_.synchronised();
  const std::size_t missing_before = programs_.missing().size();
  const std::size_t wanted = programs_.apply(*outcome);
  // The next fetch starts with the window this one ended with.
  window_ = outcome->window;
  note_stall(*outcome);
  // Programs a held wallet now uses are compiled by the next fetch: start it now, not a period later.
  if (wanted > 0) start_fetch();
  if (!store_) return;
  // With no progress and nothing recovered, the stored file would say the same, so the write is
  // skipped.
  if (programs_.next_block() == before && programs_.synchronised() == was_synchronised &&
      programs_.missing().size() == missing_before && outcome->recovered.empty())
    return;
  if (auto saved = store_->save_state(programs_.stored(loader_->registry())); !saved)
    log()->error("Policy sync state not stored: {}", saved.error());
}

void PolicyGate::sync_tick() {
  if (!loader_) return;
  apply_finished();
  // Wallets that came to be held since the last tick get their programs compiled.
  const std::size_t wanted = programs_.keep_what_is_used();
  // Newly wanted programs override the wait, so a wallet that has just come to be held need not
  // sit out a back-off of up to an hour.
  if (stall_ && now() < stall_retry_at_ && wanted == 0) return;  // backing off a block the endpoint refuses
  start_fetch();
}

bool PolicyGate::fetching() const {
  std::lock_guard lock(flight_->mutex);
  return flight_->running;
}

void PolicyGate::start_fetch() {
  {
    std::lock_guard lock(flight_->mutex);
    if (flight_->running) return;  // the last fetch is still reading: one at a time
    // Set under the same lock as the test, before the thread exists, so a second call cannot start
    // another fetch in between.
    flight_->running = true;
  }
  // The plan is filled here on the loop, so the thread works from copies of the window, the
  // missing programs and the held wallets. Its store pointer is raw; the thread's own captured
  // reference keeps the store alive.
  FetchPlan plan{window_, programs_.missing(), store_.get(), {}};
  plan.compile_deployments = !programs_.filtered();
  if (!plan.compile_deployments && held_list_)
    plan.held = std::make_shared<const std::set<std::string>>(held_list_());
  if (progress_sink_)
    plan.progress = [sink = progress_sink_](std::uint64_t at, std::uint64_t head) {
      sink(fmt::format("policy sync at block {} of {}", at, head));
    };
  std::thread([flight = flight_, loader = loader_, store = store_, from = programs_.next_block(),
               plan = std::move(plan)]() mutable {
    SyncOutcome outcome = loader->fetch(from, std::move(plan));
    std::lock_guard lock(flight->mutex);
    // The outcome and the cleared flag change under one lock, so whoever sees the fetch ended also
    // finds its result.
    flight->done = std::move(outcome);
    flight->running = false;
  }).detach();
}

// Returns a decision when no program needs to run: an empty one approves (no registry, or no list
// for the wallet), a text refuses. Otherwise it returns a Pending that owns all the run needs. It
// reads the programs and may start a fetch, so it belongs on the loop.
std::variant<std::optional<std::string>, PolicyGate::Pending> PolicyGate::prepare(
    const std::string& wallet_id, std::span<const std::uint8_t> message) {
  using Decided = std::optional<std::string>;
  if (!loader_) return Decided{};
  apply_finished();
  if (!programs_.synchronised()) return Decided{"Policy programs not synchronised yet"};
  const std::vector<ProgramId>* list = programs_.programs_of(wallet_id);
  if (!list) return Decided{};
  Pending p{programs_.runtime().prepare(*list), {}};
  // A program not compiled yet refuses the request (as evaluation says); a held wallet's is fetched.
  if (std::find(p.list.programs.begin(), p.list.programs.end(), nullptr) != p.list.programs.end() &&
      programs_.want_programs_of(wallet_id) > 0)
    start_fetch();
  p.context.wallet_id = wallet_id;
  if (wallet_info_) {
    WalletInfo info = wallet_info_(wallet_id);
    p.context.chain = std::move(info.chain);
    p.context.signer = std::move(info.signer);
  }
  // Copied because the caller's span may be gone by the time a pool worker runs the programs.
  p.context.message.assign(message.begin(), message.end());
  p.context.message_hex = base::to_hex(message);
  p.context.timestamp = unix_seconds();
  return p;
}

// Static, so it can run on a pool worker even after the gate has been destroyed.
std::optional<std::string> PolicyGate::judge(const std::string& wallet_id, const Pending& pending) {
  auto verdict =
      wasm_runtime::WasmRuntime::evaluate_prepared(pending.list, pending.context, kPolicyFuel, kPolicyMaxPages);
  switch (verdict.kind) {
    case wasm_runtime::PolicyVerdict::Kind::Approved:
      log()->info("WASM policy approved signing for wallet {} ({} programs)", wallet_id, pending.list.ids.size());
      return std::nullopt;
    case wasm_runtime::PolicyVerdict::Kind::Rejected: return verdict.text;
    case wasm_runtime::PolicyVerdict::Kind::Error:
      log()->error("WASM policy error for wallet {}: {}", wallet_id, verdict.text);
      return "Policy error: " + verdict.text;
  }
  return "Policy error: unknown verdict";
}

std::optional<std::string> PolicyGate::evaluate(const std::string& wallet_id, std::span<const std::uint8_t> message) {
  auto prepared = prepare(wallet_id, message);
  if (auto* decided = std::get_if<std::optional<std::string>>(&prepared)) return *decided;
  return judge(wallet_id, std::get<Pending>(prepared));
}

void PolicyGate::evaluate_then(const std::string& wallet_id, std::span<const std::uint8_t> message, PolicyDone done) {
  auto prepared = prepare(wallet_id, message);
  // A request decided here calls `done` before this function returns, so callers must be ready for
  // the answer at once as well as later.
  if (auto* decided = std::get_if<std::optional<std::string>>(&prepared)) return done(*decided);
  if (!pool_) return done(judge(wallet_id, std::get<Pending>(prepared)));
  auto pending = std::make_shared<Pending>(std::move(std::get<Pending>(prepared)));
  auto refused = pool_->submit(wallet_id, [pending, wallet_id, done, post = loop_post_, posting = posting_] {
    auto refusal = judge(wallet_id, *pending);
    // Held across the post, so the gate cannot finish its destruction between the test and the
    // call.
    std::lock_guard lock(posting->mutex);
    if (posting->open) post([done, refusal] { done(refusal); });
  });
  if (refused) {
    log()->warn("WASM policy for wallet {} not run: {}", wallet_id, *refused);
    // The job captured a copy of `done`, so this one is still usable after the pool turned the job
    // down.
    done("Policy error: " + *refused);
  }
}

}  // namespace tallowmar::wasm_loader
