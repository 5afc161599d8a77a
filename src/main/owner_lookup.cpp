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

api::rest::WalletOwnerCache::RecordedOwnerSource held_wallet_owners(api::rest::SharedStateHandle shared) {
  return [shared = std::move(shared)](const std::string& wallet_id) {
    return api::rest::read_state(*shared, [&](const api::rest::SharedState& s) -> std::optional<std::string> {
      auto scheme = s.wallet_schemes.find(wallet_id);
      if (scheme == s.wallet_schemes.end()) return std::nullopt;  // not held here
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
