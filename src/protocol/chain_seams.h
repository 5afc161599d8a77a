// The signing seam (seams.h) served by the chain: the wallet factory's owner record.
//
// The owner lookup runs on the command loop's thread and blocks it, so it has its own HTTP handle
// with the caller's time limit (5 s from the signing path) covering connect, send and the whole
// answer; a chain endpoint that accepts and never answers costs one refused request, not a frozen
// agent. The handle is reused, so the connection to the node stays open between lookups. It speaks
// only http and https, follows no redirect and reads at most 64 KiB of answer.
#pragma once

#include <chrono>
#include <string>

#include "src/protocol/seams.h"

namespace tallowmar::protocol {

class ChainOwnerLookup final : public OwnerLookup {
 public:
  ChainOwnerLookup(std::string rpc_url, std::string wallet_factory);
  ~ChainOwnerLookup() override;
  ChainOwnerLookup(const ChainOwnerLookup&) = delete;
  ChainOwnerLookup& operator=(const ChainOwnerLookup&) = delete;

  // "0x" + 40 lower-case hex digits; the zero address for a wallet the factory does not know.
  // Errors: "RPC request failed: {}", "Invalid JSON in RPC response", "RPC error: {}",
  // "Invalid hex in RPC result: {}", "Unexpected response length: {} bytes (expected 32)".
  base::Result<std::string> wallet_owner(const std::string& wallet_id, std::chrono::milliseconds timeout) override;

 private:
  std::string rpc_url_;
  std::string factory_;
  void* curl_;  // CURL*, kept out of this header
};

}  // namespace tallowmar::protocol
