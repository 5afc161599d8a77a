// The process-wide on-chain settings that owner proofs and the node wallet's own proofs read: the
// chain id and the wallet-factory address of the typed-data domain. Start-up sets each once; the
// first value wins, and readers see the testnet values while nothing was set. The on-chain client
// (registry) installs them through these functions so that both sides read the same cells.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "libs/base/result.h"

namespace tallowmar::crypto::chain {

inline constexpr std::uint64_t kDefaultChainId = 800800;  // testnet
// The testnet profile's wallet factory; the network profiles name the same constant.
inline constexpr std::string_view kTestnetWalletFactory = "0x5e17a3f0c2b8d94e61a7c03b9f28d4e7a1c6b0f3";

// true when this call set the cell; false when it was already set (the new value is dropped).
bool set_chain_id(std::uint64_t id);
bool set_wallet_factory(std::string address);

std::uint64_t chain_id();
std::string wallet_factory();

// Refuses a verifying-contract text that cannot sit in the domain's 32-byte address word, so that a
// bad configured value is reported at start-up instead of silently signing for a zero word.
base::Result<void> check_verifying_contract(std::string_view address);

}  // namespace tallowmar::crypto::chain
