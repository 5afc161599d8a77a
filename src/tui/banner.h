// The lines an interactive agent shows once it is up, just before the dashboard takes the screen.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace tallowmar::tui {

struct BannerInfo {
  std::uint64_t chain_id = 0;
  std::string wallet_address;
  std::optional<std::string> balance;  // none: the query failed
  std::uint16_t p2p_port = 0;
  std::uint16_t api_port = 0;
  std::string socket_path;
};

// Writes the banner; the caller pauses afterwards so it can be read.
void print_start_banner(const BannerInfo& info);

}  // namespace tallowmar::tui
