// The protocol handler's view of the WalletFactory's owner of a wallet, through the same cache the
// API's owner checks use. The handler asks it only for a wallet whose record leaves the owner to the
// factory (storage::resolve_owner); this lookup gives the factory's answer as it is.
//
// The handler runs on the command loop, which must never wait: a fresh cache entry answers at once
// (owner_at_hand), and a miss runs the chain exchange on the blocking pool and hands the answer, or
// "owner lookup timed out" once the caller's limit passes, back on the loop's strand. At most
// kMaxLookupsInFlight exchanges run at once (a hung endpoint holds each for the JSON-RPC client's
// own limit); a further miss is refused at once with the figures. A fetched owner is stored for the
// next request of the same wallet. The waiting form stays for the periodic maintenance, which may
// wait; it keeps its own limit the same way.
#pragma once

#include <boost/asio/any_io_executor.hpp>

#include <atomic>
#include <cstddef>
#include <memory>
#include <string>

#include "src/api/rest/owner_cache.h"
#include "src/api/rest/shared_state.h"
#include "src/protocol/signing.h"

namespace tallowmar::main {

class ChainOwnerLookup final : public protocol::OwnerLookup {
 public:
  static constexpr std::size_t kMaxLookupsInFlight = 64;

  // `loop`: the command loop's strand, where the answers of wallet_owner_then are handed back;
  // without one that form waits, as wallet_owner does.
  ChainOwnerLookup(std::string rpc_url, std::string wallet_factory, std::shared_ptr<api::rest::WalletOwnerCache> cache,
                   boost::asio::any_io_executor blocking, boost::asio::any_io_executor loop = {})
      : rpc_url_(std::move(rpc_url)),
        wallet_factory_(std::move(wallet_factory)),
        cache_(std::move(cache)),
        blocking_(std::move(blocking)),
        loop_(std::move(loop)) {}

  base::Result<std::string> wallet_owner(const std::string& wallet_id, std::chrono::milliseconds timeout) override;
  std::optional<std::string> owner_at_hand(const std::string& wallet_id) override { return cache_->cached(wallet_id); }
  void wallet_owner_then(const std::string& wallet_id, std::chrono::milliseconds timeout, OwnerDone done) override;
  // Chain exchanges of wallet_owner_then still running (a timed-out one counts until it ends).
  std::size_t lookups_in_flight() const { return in_flight_->load(); }

 private:
  std::string rpc_url_;
  std::string wallet_factory_;
  std::shared_ptr<api::rest::WalletOwnerCache> cache_;
  boost::asio::any_io_executor blocking_;
  boost::asio::any_io_executor loop_;
  // Shared with the exchanges, which may outlive this lookup on the pool.
  std::shared_ptr<std::atomic<std::size_t>> in_flight_ = std::make_shared<std::atomic<std::size_t>>(0);
};

// The owners the records of the wallets this agent holds give them (storage::recorded_owner), as
// the command loop last copied the records into the shared state: the API's owner cache gives these
// whatever the factory says.
api::rest::WalletOwnerCache::RecordedOwnerSource held_wallet_owners(api::rest::SharedStateHandle shared);

// Where the cache reports a factory record that names someone else: the shared state's list
// (/status) and one ERROR line.
api::rest::WalletOwnerCache::ConflictSink owner_conflict_sink(api::rest::SharedStateHandle shared);

}  // namespace tallowmar::main
