// Legacy (pre-EIP-2718) transactions with EIP-155 replay protection, signed by the node's account.
//
// Every state-changing contract call of the agent goes through send_tx / send_tx_with_value: a
// nine-item RLP list with a fixed gas price of 1 gwei and a fixed gas limit of 1,048,576, signed
// over Keccak-256 of the list that ends (chain id, 0, 0) and sent with v = chain id × 2 + 35 + recid.
//
// Nonces: the chain's pending count is combined with a process-wide counter, chosen and advanced in
// one atomic step, so sends in quick succession (fee tasks, heartbeats, registrations) never take
// the same nonce. A send that the node certainly did not take (it answered with an error, or was
// never reached) gives its nonce back, so one refused transaction never leaves a gap that strands
// every later one behind it. After a submission whose fate is unknown (a time-out, a cut
// connection) the nonce may be taken on chain: it is not given back, and the next send takes the
// chain's pending count alone, which either counts that transaction or fills its gap.
//
// Before anything is signed the call is run as a dry run against the pending state: a call that
// would revert comes back with its reason ("Already registered", "No earnings", ...) on any node,
// costs no nonce and no gas.
#pragma once

#include <chrono>
#include <cstdint>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "libs/base/result.h"
#include "src/network/registry/settings.h"

namespace tallowmar::network::registry {

using Bytes = std::vector<std::uint8_t>;

// --- RLP (Ethereum's recursive length prefix) ---
Bytes rlp_encode_bytes(std::span<const std::uint8_t> bytes);
Bytes rlp_encode_u64(std::uint64_t n);
// Takes the already-encoded items in order.
Bytes rlp_encode_list(std::span<const Bytes> items);

// The data part of an ABI dynamic value: lower-case hex, zero-padded to a multiple of 32 bytes.
std::string hex_padded(std::span<const std::uint8_t> bytes);

// An amount in wei written as a hex quantity ("0x16345785D8A0000", "0x0"), as minimal big-endian
// bytes (zero is empty). Anything that is not at most 64 hex digits is an error: a typo must never
// turn into a transaction that quietly sends nothing, or something else.
base::Result<Bytes> parse_hex_u256(std::string_view text);

inline constexpr std::uint64_t kGasPriceWei = 1'000'000'000;
inline constexpr std::uint64_t kGasLimit = 1'048'576;

struct LegacyTransaction {
  std::uint64_t nonce = 0;
  std::uint64_t gas_price = kGasPriceWei;
  std::uint64_t gas_limit = kGasLimit;
  Bytes to;
  Bytes value;  // minimal big-endian
  Bytes data;
  std::uint64_t chain_id = kDefaultChainId;
};

// The RLP list whose Keccak-256 is signed (EIP-155: chain id, 0, 0 in place of v, r, s).
Bytes signing_payload(const LegacyTransaction& tx);
// Signs and returns the raw transaction bytes; v = chain id × 2 + 35 + recovery id.
base::Result<Bytes> sign_legacy_transaction(const LegacyTransaction& tx, const TxSigner& signer);

// The process-wide nonce counter. One instance serves the whole process (nonce_state()); tests
// build their own.
class NonceState {
 public:
  // The chain's pending count on the first choice or after a give-back that could not be undone in
  // place; otherwise the larger of the chain's count and the local counter. Advances the counter.
  std::uint64_t choose(std::uint64_t chain_count);
  // Returns a nonce that no transaction used, so the next send does not leave a gap.
  void give_back(std::uint64_t nonce);
  // After a submission that may or may not have reached the chain: the next choice takes the
  // chain's pending count alone.
  void resync();
  void reset();

 private:
  std::mutex mu_;
  std::uint64_t local_ = 0;
  bool initialized_ = false;
};
NonceState& nonce_state();

// eth_getTransactionCount(address, "pending") as a number; "Parse nonce: {}" when it is not one.
base::Result<std::uint64_t> get_nonce(std::string_view rpc_url, std::string_view address);

// Dry run, nonce, sign, submit. The transaction hash, or the first failure's text. On a failure,
// `may_have_landed` (when given) is set when the node may have taken the transaction all the same
// (the submission timed out or its answer was lost), so sending it again may pay twice.
base::Result<std::string> send_raw_tx(std::string_view rpc_url, const TxSigner& wallet, std::string_view to,
                                      std::string_view data, std::string_view value, bool* may_have_landed = nullptr);
// send_raw_tx with the installed node wallet.
base::Result<std::string> send_tx_with_value(std::string_view rpc_url, std::string_view to,
                                             std::string_view data, std::string_view value,
                                             bool* may_have_landed = nullptr);
base::Result<std::string> send_tx(std::string_view rpc_url, std::string_view to, std::string_view data);

// Waits 0.5, 1, 2 and 4 s, asking for the receipt after each wait: true when it was mined and
// succeeded (status "0x1"), false when mined and failed, "TX not mined after all retries" otherwise.
base::Result<bool> poll_receipt(std::string_view rpc_url, std::string_view tx_hash);

namespace testing {
// Forgets the process-wide nonce counter, as a restart would.
void reset_nonces();
void set_receipt_delays(std::vector<std::chrono::milliseconds> delays);
}  // namespace testing

}  // namespace tallowmar::network::registry
