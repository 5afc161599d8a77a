// Call data for the network's contracts, written by hand in the contract ABI's head/tail layout.
//
// The agent carries no interface description: each call it makes has a fixed shape (one or two
// strings; a string and an address[]; the wallet-factory record), so each has its own small
// encoder that produces exactly one text. Encoders never fail: odd input (a malformed address, a
// selector of the wrong length) becomes call data the node or contract refuses, and that refusal
// reaches the caller as the send's or call's error. Addresses keep the case they were given in.
//
// The dynamic results read, the registry's (string[], string[]) page of agents and the wallet
// factory's record of a wallet, have decoders of their own that read the last 8 bytes of each word.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "libs/base/result.h"

namespace tallowmar::network::registry {

// One active agent as the registry lists it.
struct DiscoveredPeer {
  std::string peer_id;   // libp2p peer id, base58, as stored
  std::string multiaddr;
  bool operator==(const DiscoveredPeer&) const = default;
};

// 64 lower-case hex digits holding n.
std::string number_word(std::uint64_t n);
// Every leading "0x" removed, then '0'-filled on the left to 64 characters; case kept, unchecked.
std::string address_word(std::string_view address);

std::string encode_one_string(std::string_view selector, std::string_view s);
std::string encode_two_strings(std::string_view selector, std::string_view a, std::string_view b);
// collectFee(string walletId, address[] recipients), selector ddd9c849.
std::string encode_collect_fee(std::string_view wallet_id, std::span<const std::string> recipients);
// registerWallet(string walletId, bytes publicKey, string[] committee, uint16 threshold, address creator).
std::string encode_register_wallet(std::string_view selector, std::span<const std::uint8_t> wallet_id,
                                   std::span<const std::uint8_t> public_key,
                                   std::span<const std::string> committee, std::uint16_t threshold,
                                   std::string_view creator);

// What the wallet factory's getWallet(string) (selector a4e2df66) gives back: (bytes publicKey,
// string[] committee, uint16 threshold). Not every network's factory has that call; the owner
// query (2bf82765) is the one they all answer.
struct FactoryWallet {
  std::vector<std::uint8_t> public_key;
  std::vector<std::string> committee;
  std::uint16_t threshold = 0;
  bool operator==(const FactoryWallet&) const = default;
};
// Unlike the registry page's reader, this one refuses any answer that does not hold the whole
// record ("Truncated wallet record"), so a short answer is never read as a different record.
base::Result<FactoryWallet> decode_factory_wallet(std::span<const std::uint8_t> bytes);

// The (string[] peer ids, string[] multiaddrs) result of the registry's page query, paired by
// position. Errors: "Invalid hex: {}", "Invalid UTF-8: {}", "Array length mismatch: {} vs {}".
base::Result<std::vector<DiscoveredPeer>> decode_string_arrays(std::string_view result);
// One string[] whose count word starts at byte `base` of the return data.
base::Result<std::vector<std::string>> decode_string_array(std::span<const std::uint8_t> bytes,
                                                           std::uint64_t base);

}  // namespace tallowmar::network::registry
