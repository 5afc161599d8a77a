// The wallet factory: recording a new FROST wallet with its creator as owner, and reading a
// wallet's owner, or its whole record, back.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "libs/base/result.h"
#include "src/network/registry/abi.h"

namespace tallowmar::network::registry {

struct WalletRegistration {
  std::string rpc_url;
  std::string factory;
  std::string wallet_id;
  std::vector<std::uint8_t> public_key;  // the group verifying key, serialised
  std::vector<std::string> committee;    // in the key generation's own order
  std::uint16_t threshold = 0;
  std::string creator;                   // "0x" and 40 hex digits
};

// Sends the registration (no value, no receipt wait) and logs the outcome; "Wallet exists" is the
// normal answer for every committee member but the first. The transaction hash, or the refusal.
base::Result<std::string> register_wallet(const WalletRegistration& reg);

// What the factory holds for a wallet id, as of one block. Every network's factory answers the owner
// query; only some also give the rest of the record (getWallet), and where one does not, the owner is
// all there is to judge by.
struct FactoryRecord {
  std::string owner;  // "0x" and 40 lower-case hex digits; the zero address for an unknown wallet
  std::optional<FactoryWallet> wallet;  // nothing where the factory does not answer getWallet
  std::uint64_t block = 0;              // the block both were read at
};
// eth_blockNumber, then the owner and the record at that block, so a registration mined while they
// are read is seen by both or by neither. A getWallet that reverts, or answers nothing, leaves
// `wallet` empty; any other failure is the lookup's. Three exchanges over one client, blocking (at
// most the client's 10 s limit each).
base::Result<FactoryRecord> get_wallet_record(std::string_view rpc_url, std::string_view factory,
                                              std::string_view wallet_id);

// "0x" and 40 lower-case hex digits; the zero address for a wallet the factory does not know.
// Blocks for one eth_call (at most its 10 s limit), so synchronous callers may call it directly
// from a thread that is allowed to block.
base::Result<std::string> get_wallet_owner(std::string_view rpc_url, std::string_view factory,
                                           std::string_view wallet_id);

}  // namespace tallowmar::network::registry
