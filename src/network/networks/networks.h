// The two built-in network profiles, "mainnet" and "testnet".
//
// A profile supplies the chain id and the defaults for the JSON-RPC URL and the three core contract
// addresses; the command line and the configuration file override them. Profiles are immutable
// statics, so references to them may be shared freely.
#pragma once

#include <cstdint>
#include <string_view>

namespace tallowmar::network::networks {

struct NetworkProfile {
  std::string_view name;
  std::string_view rpc_url;
  std::string_view registry;
  std::string_view fee_collector;
  std::string_view wallet_factory;
  std::uint64_t chain_id;
};

const NetworkProfile& mainnet();
const NetworkProfile& testnet();

// The profile named `name` after Unicode lower-casing ("MAINNET" and "TestNet" are accepted);
// nullptr for any other text. Nothing is trimmed: " mainnet" names no profile.
const NetworkProfile* resolve(std::string_view name);

}  // namespace tallowmar::network::networks
