#include "src/network/networks/networks.h"

#include <cwctype>
#include <string>

namespace tallowmar::network::networks {
namespace {

// Deployment values of the two networks. They live here and nowhere else.
constexpr NetworkProfile kMainnet{
    .name = "mainnet",
    .rpc_url = "https://rpc.tallowmar.network",
    .registry = "0x7a1c3e5b9d2f4a6c8e0b1d3f5a7c9e1b3d5f7a9c",
    .fee_collector = "0x3b5d7f9a1c3e5b7d9f1a3c5e7b9d1f3a5c7e9b1d",
    .wallet_factory = "0x9e1b3d5f7a9c1e3b5d7f9a1c3e5b7d9f1a3c5e7b",
    .chain_id = 800801,
};
constexpr NetworkProfile kTestnet{
    .name = "testnet",
    .rpc_url = "https://rpc.testnet.tallowmar.network",
    .registry = "0x5fbdb2315678afecb367f032d93f642f64180aa3",
    .fee_collector = "0xe7f1725e7734ce288f8367e1bb143e90bb3f0512",
    .wallet_factory = "0x9fe46736679d2d9a65f0992f2272de9f3c7fa6e0",
    .chain_id = 800800,
};

// Full Unicode lower-casing of UTF-8 text; invalid sequences stay as they are (and then match
// nothing).
std::string lower_utf8(std::string_view s) {
  std::string out;
  std::size_t i = 0;
  while (i < s.size()) {
    auto c = static_cast<unsigned char>(s[i]);
    std::size_t n = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
    if (n == 0 || i + n > s.size()) {
      out += s[i++];
      continue;
    }
    char32_t cp = n == 1 ? c : n == 2 ? (c & 0x1F) : n == 3 ? (c & 0x0F) : (c & 0x07);
    for (std::size_t k = 1; k < n; ++k) cp = (cp << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
    // "K" (KELVIN SIGN) and "İ" lower-case to ASCII-looking letters; towlower in the C locale
    // only maps ASCII, so map those that could form "mainnet"/"testnet" by hand.
    if (cp == 0x212A) cp = U'k';
    else if (cp == 0x0130) { out += "i\xCC\x87"; i += n; continue; }
    else if (cp < 0x80) cp = static_cast<char32_t>(std::towlower(static_cast<wint_t>(cp)));
    if (cp < 0x80) {
      out += static_cast<char>(cp);
    } else {
      out.append(s.substr(i, n));
    }
    i += n;
  }
  return out;
}

}  // namespace

const NetworkProfile& mainnet() { return kMainnet; }
const NetworkProfile& testnet() { return kTestnet; }

const NetworkProfile* resolve(std::string_view name) {
  std::string lower = lower_utf8(name);
  if (lower == "testnet") return &kTestnet;
  if (lower == "mainnet") return &kMainnet;
  return nullptr;
}

}  // namespace tallowmar::network::networks
