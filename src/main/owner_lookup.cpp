#include "src/main/owner_lookup.h"

#include <boost/asio/post.hpp>

#include <future>

namespace tallowmar::main {

base::Result<std::string> ChainOwnerLookup::wallet_owner(const std::string& wallet_id,
                                                         std::chrono::milliseconds timeout) {
  if (auto owner = cache_->cached(wallet_id)) return *owner;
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

api::rest::WalletOwnerCache::CreatorSource held_wallet_creators(api::rest::SharedStateHandle shared) {
  return [shared = std::move(shared)](const std::string& wallet_id) {
    return api::rest::read_state(*shared, [&](const api::rest::SharedState& s) -> std::optional<std::string> {
      for (const auto& w : s.wallets)
        if (w.wallet_id == wallet_id) return w.creator;
      return std::nullopt;
    });
  };
}

}  // namespace tallowmar::main
