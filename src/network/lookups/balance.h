// The node wallet's balance as the `wallet` subcommand, the start banner and the dashboard show it.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

namespace tallowmar::network::lookups {

inline constexpr std::chrono::seconds kBalanceTimeout{5};

// eth_getBalance(address, "latest") at `rpc_url`: "1.5000 ETH", or none when the request, the JSON
// or the number fails in any way. Blocks for at most kBalanceTimeout.
std::optional<std::string> fetch_balance_rpc(std::string_view rpc_url, std::string_view address);

// "0x"-prefixed (or bare) hex wei as "<ether, 4 decimals> ETH"; none for anything not a u128.
std::optional<std::string> format_wei_hex(std::string_view result);

}  // namespace tallowmar::network::lookups
