#include "src/node/chain_seams.h"

#include <boost/asio/post.hpp>

#include "src/network/registry/wallet_factory.h"

namespace tallowmar::node {

void ChainWalletRegistrar::register_wallet(protocol::WalletRegistration r) {
  network::registry::WalletRegistration reg{
      .rpc_url = std::move(r.rpc_url),
      .factory = std::move(r.wallet_factory),
      .wallet_id = std::move(r.wallet_id),
      .public_key = {r.public_key.begin(), r.public_key.end()},
      .committee = std::move(r.committee),
      .threshold = r.threshold,
      .creator = std::move(r.creator),
  };
  boost::asio::post(blocking_, [reg = std::move(reg)] { network::registry::register_wallet(reg); });
}

}  // namespace tallowmar::node
