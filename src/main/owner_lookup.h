// The protocol handler's view of who owns a wallet: the WalletFactory on chain, through the same
// cache the API's owner checks use. The handler itself puts a wallet's recorded creator in place of
// the factory's zero answer; this lookup gives the factory's answer as it is.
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

// The creators the API's owner cache stands in for the factory's zero answer with: those of the
// wallets this agent holds, as the command loop last copied them into the shared state.
api::rest::WalletOwnerCache::CreatorSource held_wallet_creators(api::rest::SharedStateHandle shared);

}  // namespace tallowmar::main
