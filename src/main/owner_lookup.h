// The protocol handler's view of the WalletFactory's owner of a wallet, through the same cache the
// API's owner checks use. The handler asks it only for a wallet whose record leaves the owner to the
// factory (storage::resolve_owner); this lookup gives the factory's answer as it is.
//
// The handler calls it on the command loop's thread and waits for the answer (its own limit); the
// chain exchange itself runs on the blocking pool, so a hung endpoint costs the loop at most that
// limit and never an I/O thread. A fresh cache entry answers at once; a fetched owner is stored for
// the next request of the same wallet.
#pragma once

#include <boost/asio/any_io_executor.hpp>

#include <memory>
#include <string>

#include "src/api/rest/owner_cache.h"
#include "src/api/rest/shared_state.h"
#include "src/protocol/signing.h"

namespace tallowmar::main {

class ChainOwnerLookup final : public protocol::OwnerLookup {
 public:
  ChainOwnerLookup(std::string rpc_url, std::string wallet_factory, std::shared_ptr<api::rest::WalletOwnerCache> cache,
                   boost::asio::any_io_executor blocking)
      : rpc_url_(std::move(rpc_url)),
        wallet_factory_(std::move(wallet_factory)),
        cache_(std::move(cache)),
        blocking_(std::move(blocking)) {}

  base::Result<std::string> wallet_owner(const std::string& wallet_id, std::chrono::milliseconds timeout) override;

 private:
  std::string rpc_url_;
  std::string wallet_factory_;
  std::shared_ptr<api::rest::WalletOwnerCache> cache_;
  boost::asio::any_io_executor blocking_;
};

// The owners the records of the wallets this agent holds give them (storage::recorded_owner), as
// the command loop last copied the records into the shared state: the API's owner cache gives these
// whatever the factory says.
api::rest::WalletOwnerCache::RecordedOwnerSource held_wallet_owners(api::rest::SharedStateHandle shared);

// Where the cache reports a factory record that names someone else: the shared state's list
// (/status) and one ERROR line.
api::rest::WalletOwnerCache::ConflictSink owner_conflict_sink(api::rest::SharedStateHandle shared);

}  // namespace tallowmar::main
