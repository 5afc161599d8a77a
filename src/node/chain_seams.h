// The on-chain client behind the protocol handler's seams.
//
// The handler runs on the command loop and must never wait for the chain, so a wallet registration
// is handed to the blocking-call pool here and its outcome is only logged by the client.
#pragma once

#include <boost/asio/any_io_executor.hpp>

#include "src/protocol/types.h"

namespace tallowmar::node {

class ChainWalletRegistrar final : public protocol::WalletRegistrar {
 public:
  // `blocking` is the pool for calls that may block (never an I/O thread's executor).
  explicit ChainWalletRegistrar(boost::asio::any_io_executor blocking) : blocking_(std::move(blocking)) {}
  void register_wallet(protocol::WalletRegistration registration) override;

 private:
  boost::asio::any_io_executor blocking_;
};

}  // namespace tallowmar::node
