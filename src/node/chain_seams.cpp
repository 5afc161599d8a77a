/*
 * Gets wallets recorded by the on-chain wallet factory and keeps trying until the record is there
 * or contradicts the wallet. A registration becomes a job in `jobs_` and is posted to the strand,
 * where `run` makes an attempt, by default `attempt_registration`, which reads the factory's
 * record, has `judge_record` weigh it, and sends a transaction only when the id is still unknown.
 * `run` then erases the job, on success or conflict, or arms a timer that leads back to `run`.
 * `mutex_` guards the jobs and the status sink, and is not held during the attempt itself.
 */
#include "src/node/chain_seams.h"

#include <boost/asio/post.hpp>

#include <algorithm>

#include "src/network/registry/settings.h"
#include "src/network/registry/transaction.h"
#include "src/node/log.h"
#include "src/storage/wallets.h"

namespace tallowmar::node {

namespace registry = network::registry;

// With 8 failures the loop would double seven times, 5 s to 640 s, and the final min cuts that to
// 600 s. Doubling stops once the ceiling is reached, so a huge count neither loops long nor
// overflows.
std::chrono::seconds registration_retry_delay(std::size_t failures) {
  std::chrono::seconds delay = kFirstRegistrationRetry;
  for (std::size_t i = 1; i < failures && delay < kMaxRegistrationRetry; ++i) delay *= 2;
  return std::min(delay, kMaxRegistrationRetry);
}

namespace {

// A wallet made without a creator: the factory's record of it names no owner.
bool ownerless(const registry::WalletRegistration& reg) {
  return storage::address_text(reg.creator) == storage::kNoOwner;
}

}  // namespace

RegistrationAttempt judge_record(const registry::FactoryRecord& found, const registry::WalletRegistration& reg) {
  const bool owned = found.owner != storage::kNoOwner;
  // The presence of `wallet` alone proves nothing: one with an empty key and an empty committee
  // counts as blank, whatever its threshold.
  const bool described = found.wallet && (!found.wallet->public_key.empty() || !found.wallet->committee.empty());
  // A zero owner is an unknown id wherever the factory tells no more; a factory that gives the
  // record can show an id taken under no owner.
  if (!owned && !described) return {false, "the wallet factory holds no record of the wallet yet", /*waiting=*/true};
  // Both `done` and `waiting` stay false here. The bare reason goes into the conflict, the
  // prefixed one into the log detail.
  auto conflict = [&](std::string why) {
    return RegistrationAttempt{false, "the wallet factory's record does not count: " + why, false,
                               api::rest::OwnerConflict{reg.wallet_id, found.owner, why}};
  };
  const std::optional<std::string> creator =
      ownerless(reg) ? std::optional<std::string>(storage::kNoOwner) : std::optional<std::string>(reg.creator);
  if (auto owner = storage::resolve_owner(creator, found.owner); owner && owner->conflict)
    return conflict(*owner->conflict);
  // A record can carry the right key and committee and still have a zero owner; for a wallet with
  // a creator that is a conflict, not an unknown id.
  if (!owned && !ownerless(reg))
    return conflict("it names no owner; the wallet answers to its creator " + reg.creator);
  // Without further details the id can only get this far if an owner is named, and that owner has
  // just passed the check above.
  if (!found.wallet)
    return {true, "the wallet factory records the wallet with owner " + found.owner + " (its only record of it)"};
  if (found.wallet->public_key != reg.public_key) return conflict("its group key is not the wallet's");
  // Order counts: peer-b, peer-a, peer-c does not match the same three peers sorted.
  if (found.wallet->committee != reg.committee) return conflict("its committee is not the wallet's");
  if (found.wallet->threshold != reg.threshold) return conflict("its threshold is not the wallet's");
  return {true, "the wallet factory records the wallet with owner " + found.owner};
}

RegistrationAttempt attempt_registration(const registry::WalletRegistration& reg) {
  auto found = registry::get_wallet_record(reg.rpc_url, reg.factory, reg.wallet_id);
  // A failed lookup ends the attempt before anything is sent, as it cannot tell whether the wallet
  // is already recorded.
  if (!found) return {false, "record lookup failed: " + found.error()};
  auto judged = judge_record(*found, reg);
  if (!judged.waiting) return judged;
  auto sent = registry::register_wallet(reg);
  // A transaction sent, or one (ours or another member's) already waiting to be mined, is not the
  // end: only the factory's record is. On a chain that mines at once it is there already; else the
  // next attempt finds it, or sends again if the transaction was dropped.
  const bool exists = !sent && sent.error().find("Wallet exists") != std::string::npos;
  if (sent || exists) {
    // If this second lookup fails, the attempt is not an error: it falls through to the waiting
    // result below.
    auto now = registry::get_wallet_record(reg.rpc_url, reg.factory, reg.wallet_id);
    if (now) {
      judged = judge_record(*now, reg);
      if (!judged.waiting) return judged;
    }
    // Where the factory keeps no more than the owner, a wallet without one looks the same
    // registered or not: its own transaction's outcome decides, and an id already taken under no
    // owner is all such a wallet needs.
    if (ownerless(reg) && now && !now->wallet) {
      if (exists) return {true, "the wallet factory holds the wallet id under no owner"};
      // An empty receipt decides nothing and falls through to waiting; only a receipt that holds
      // true or false settles the attempt.
      auto receipt = registry::poll_receipt(reg.rpc_url, *sent);
      if (receipt && *receipt) return {true, "transaction " + *sent + " succeeded"};
      if (receipt) return {false, "transaction " + *sent + " failed on chain"};
    }
    // `waiting` only softens the log level in `run`; the attempt is still counted and the next one
    // scheduled.
    return {false, sent ? "transaction " + *sent + " sent, not mined yet"
                        : std::string("a registration is waiting to be mined (Wallet exists)"),
            /*waiting=*/true};
  }
  // Every path through the block above returns, so `sent` holds an error here and `sent.error()`
  // may be read.
  if (sent.error().find("Not authorized registrar") != std::string::npos) {
    const auto signer = registry::wallet();
    const std::string agent = signer ? signer->address() : std::string("this agent's node wallet");
    return {false, "Not authorized registrar: the WalletFactory's owner must call setRegistrar(" + agent +
                       ", true) on " + reg.factory + " to let this agent register wallets"};
  }
  return {false, sent.error()};
}

ChainWalletRegistrar::ChainWalletRegistrar(boost::asio::any_io_executor blocking, Attempt attempt, RetryDelay delay)
    : strand_(boost::asio::make_strand(std::move(blocking))), attempt_(std::move(attempt)), delay_(std::move(delay)) {}

// Pending handlers hold only weak references, so they don't keep the registrar alive; a handler
// that is running holds a shared one, so destruction cannot begin in the middle of `run`.
ChainWalletRegistrar::~ChainWalletRegistrar() {
  std::lock_guard lock(mutex_);
  for (auto& [id, job] : jobs_)
    if (job.timer) job.timer->cancel();
}

void ChainWalletRegistrar::register_wallet(protocol::WalletRegistration r) {
  // Copied before `r` is moved from, since the map key, the status and the posted handler all need
  // the id.
  const std::string wallet_id = r.wallet_id;
  {
    std::lock_guard lock(mutex_);
    // Only the id is compared, so a repeat with other details is dropped too. Once the job is
    // erased, the same id is accepted again.
    if (jobs_.contains(wallet_id)) return;
    Job job;
    job.registration = registry::WalletRegistration{
        .rpc_url = std::move(r.rpc_url),
        .factory = std::move(r.wallet_factory),
        .wallet_id = std::move(r.wallet_id),
        .public_key = {r.public_key.begin(), r.public_key.end()},
        .committee = std::move(r.committee),
        .threshold = r.threshold,
        .creator = std::move(r.creator),
    };
    job.status.wallet_id = wallet_id;
    jobs_.emplace(wallet_id, std::move(job));
  }
  boost::asio::post(strand_, [weak = weak_from_this(), wallet_id] {
    if (auto self = weak.lock()) self->run(wallet_id);
  });
}

void ChainWalletRegistrar::run(const std::string& wallet_id) {
  registry::WalletRegistration reg;
  {
    std::lock_guard lock(mutex_);
    auto it = jobs_.find(wallet_id);
    if (it == jobs_.end()) return;
    // Working on a copy lets the attempt block on the chain while `register_wallet` and `pending`
    // can still take the lock.
    reg = it->second.registration;
  }
  RegistrationAttempt outcome;
  try {
    outcome = attempt_(reg);
  } catch (const std::exception& e) {
    // An exception becomes an ordinary failed attempt; if it escaped, the job would stay in the
    // map with no timer to retry it.
    outcome = {false, e.what()};
  }
  std::lock_guard lock(mutex_);
  auto it = jobs_.find(wallet_id);
  if (it == jobs_.end()) return;
  Job& job = it->second;
  if (outcome.conflict) {
    if (sink_) {
      api::rest::report_owner_conflict(*sink_, *outcome.conflict);
    } else {
      log()->error("🚨 Wallet {}: the wallet factory's record names {} as its owner and does not count ({})",
                   safe(wallet_id), safe(outcome.conflict->factory_owner), safe(outcome.conflict->detail));
    }
    // `job` dangles after this, hence the return. `wallet_id` stays valid because it belongs to
    // the calling handler, not to the job.
    jobs_.erase(it);
    publish_locked();
    return;
  }
  if (outcome.done) {
    if (job.status.failed_attempts > 0)
      log()->info("✅ Wallet {} is registered on-chain after {} attempt(s) that did not go through: {}", safe(wallet_id),
                  job.status.failed_attempts, outcome.detail);
    jobs_.erase(it);
    publish_locked();
    return;
  }
  // Raised before `delay_` is asked, so the first failure passes 1.
  ++job.status.failed_attempts;
  const auto delay = delay_(job.status.failed_attempts);
  // Truncated to whole seconds: a 200 ms delay is shown as 0.
  const auto delay_secs = std::chrono::duration_cast<std::chrono::seconds>(delay).count();
  job.status.last_error = outcome.detail;
  job.status.next_attempt_in_secs = static_cast<std::uint64_t>(delay_secs);
  log()->log(outcome.waiting ? spdlog::level::info : spdlog::level::warn,
             "{} Wallet {} is not registered on-chain yet (attempt {}): {} — its creator {} is its owner "
             "all the same; next attempt in {}s",
             outcome.waiting ? "⏳" : "⚠️", safe(wallet_id), job.status.failed_attempts, outcome.detail,
             safe(reg.creator), delay_secs);
  // The job owns the timer because destroying a timer cancels its wait. The one replaced here has
  // already fired.
  job.timer = std::make_unique<boost::asio::steady_timer>(strand_, delay);
  job.timer->async_wait([weak = weak_from_this(), wallet_id](const boost::system::error_code& ec) {
    // A cancelled wait arrives with an error code and must not start another attempt.
    if (ec) return;
    if (auto self = weak.lock()) self->run(wallet_id);
  });
  publish_locked();
}

void ChainWalletRegistrar::set_status_sink(api::rest::SharedStateHandle shared) {
  std::lock_guard lock(mutex_);
  sink_ = std::move(shared);
  publish_locked();
}

std::vector<api::rest::PendingRegistration> ChainWalletRegistrar::pending() const {
  std::lock_guard lock(mutex_);
  return listed_locked();
}

// Only registrations that failed at least once: one whose first attempt is under way is not late.
std::vector<api::rest::PendingRegistration> ChainWalletRegistrar::listed_locked() const {
  std::vector<api::rest::PendingRegistration> out;
  for (const auto& [id, job] : jobs_)
    if (job.status.failed_attempts > 0) out.push_back(job.status);
  return out;
}

// The caller holds `mutex_`, which is not recursive, so nothing called from here may use `pending`
// or another locking method. The whole list is replaced, which is how an erased job disappears
// from it.
void ChainWalletRegistrar::publish_locked() {
  if (!sink_) return;
  auto list = listed_locked();
  api::rest::with_state(*sink_, [&](api::rest::SharedState& s) { s.pending_registrations = std::move(list); });
}

}  // namespace tallowmar::node
