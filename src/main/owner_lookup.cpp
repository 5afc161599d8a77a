/*
 * Answers who owns a wallet from the shared cache or, on a miss, through a chain exchange on the
 * blocking executor. One form blocks its caller until the answer or the timeout; the other takes a
 * callback, which a timer and the exchange compete to answer. Two helpers build closures that tie
 * the owner cache to the shared state, one to read recorded owners and one to report conflicts.
 */
#include "src/main/owner_lookup.h"

#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>

#include <fmt/format.h>

#include <exception>
#include <future>
#include <utility>

namespace tallowmar::main {

base::Result<std::string> ChainOwnerLookup::wallet_owner(const std::string& wallet_id,
                                                         std::chrono::milliseconds timeout) {
  if (auto owner = cache_->cached(wallet_id)) return *owner;
  // The promise is shared with the posted task, so after a timeout the late answer still has
  // somewhere to land; it is then dropped, not cached.
  auto answer = std::make_shared<std::promise<base::Result<std::string>>>();
  auto ready = answer->get_future();
  boost::asio::post(blocking_, [answer, rpc = rpc_url_, factory = wallet_factory_, id = wallet_id] {
    answer->set_value(api::rest::get_wallet_owner(rpc, factory, id));
  });
  if (ready.wait_for(timeout) != std::future_status::ready) return base::Error{"owner lookup timed out"};
  auto owner = ready.get();
  if (owner) cache_->store(wallet_id, *owner);
  return owner;
}

// `done` may run before this returns: without a loop, on a cache hit and on a refusal. Otherwise
// it runs later, on the loop.
void ChainOwnerLookup::wallet_owner_then(const std::string& wallet_id, std::chrono::milliseconds timeout,
                                         OwnerDone done) {
  if (!loop_) {
    done(wallet_owner(wallet_id, timeout));
    return;
  }
  if (auto owner = cache_->cached(wallet_id)) {
    done(std::move(*owner));
    return;
  }
  // Counted before the exchange is posted and until it ends, so a hung endpoint's calls hold their
  // places after their callers have been told of the timeout.
  const std::size_t running = in_flight_->fetch_add(1);
  // `running` leaves out this call: at 63 it goes ahead as the 64th, at 64 it is refused and the
  // place just taken is given back.
  if (running >= kMaxLookupsInFlight) {
    in_flight_->fetch_sub(1);
    done(base::Error{fmt::format("too many owner lookups in progress ({} of {})", running, kMaxLookupsInFlight)});
    return;
  }
  // Both ends run on the loop's strand: whichever comes first answers, and the other finds nothing left.
  struct Pending {
    OwnerDone done;
    boost::asio::steady_timer timer;
  };
  auto pending = std::make_shared<Pending>(Pending{std::move(done), boost::asio::steady_timer(loop_, timeout)});
  pending->timer.async_wait([pending](const boost::system::error_code& ec) {
    // A timer that had already expired when it was cancelled still arrives without an error, so
    // the emptied `done` has to be checked too.
    if (ec || !pending->done) return;  // cancelled: the answer came first
    auto answer = std::exchange(pending->done, nullptr);
    answer(base::Error{"owner lookup timed out"});
  });
  boost::asio::post(blocking_, [pending, loop = loop_, cache = cache_, in_flight = in_flight_, rpc = rpc_url_,
                                factory = wallet_factory_, id = wallet_id]() mutable {
    base::Result<std::string> owner = base::Error{"owner lookup failed"};
    // A throw becomes an error result, so the place is still released and the caller still gets an
    // answer.
    try {
      owner = api::rest::get_wallet_owner(rpc, factory, id);
    } catch (const std::exception& e) {
      owner = base::Error{e.what()};
    }
    // Stored even when the caller has already been told of a timeout, so its next request can find
    // the owner in the cache.
    if (owner) cache->store(id, *owner);
    in_flight->fetch_sub(1);
    boost::asio::post(loop, [pending = std::move(pending), owner = std::move(owner)]() mutable {
      if (!pending->done) return;  // timed out already
      pending->timer.cancel();
      auto answer = std::exchange(pending->done, nullptr);
      answer(std::move(owner));
    });
  });
}

api::rest::WalletOwnerCache::RecordedOwnerSource held_wallet_owners(api::rest::SharedStateHandle shared) {
  return [shared = std::move(shared)](const std::string& wallet_id) {
    return api::rest::read_state(*shared, [&](const api::rest::SharedState& s) -> std::optional<std::string> {
      auto scheme = s.wallet_schemes.find(wallet_id);
      if (scheme == s.wallet_schemes.end()) return std::nullopt;  // not held here
      // Stays null when the wallet has a scheme but no record, and recorded_owner is then called
      // with null.
      const storage::WalletRecord* record = nullptr;
      for (const auto& w : s.wallets)
        if (w.wallet_id == wallet_id) {
          record = &w;
          break;
        }
      return storage::recorded_owner(record, scheme->second == "ecdsa");
    });
  };
}

api::rest::WalletOwnerCache::ConflictSink owner_conflict_sink(api::rest::SharedStateHandle shared) {
  return [shared = std::move(shared)](const std::string& wallet_id, const std::string& factory_owner,
                                      const std::string& why) {
    api::rest::report_owner_conflict(*shared, api::rest::OwnerConflict{wallet_id, factory_owner, why});
  };
}

}  // namespace tallowmar::main
