/*
 * Builds, signs and sends legacy transactions and waits for their receipts. send_tx() and
 * send_tx_with_value() lead to send_raw_tx(), which decodes the inputs, runs a dry run, takes a
 * nonce, signs and submits, in that order, so early failures use up no nonce. The RLP helpers
 * encode both the payload that is hashed and the final signed bytes. Nonces come from one shared
 * NonceState, which has to be told when a send fails. poll_receipt() is a separate step that takes
 * the returned hash.
 */
#include "src/network/registry/transaction.h"

#include <atomic>
#include <charconv>
#include <thread>

#include "libs/ec/keccak.h"
#include "src/network/registry/hex_text.h"
#include "src/network/registry/rpc.h"

namespace tallowmar::network::registry {

namespace {

// Leading zero bytes are skipped and later ones kept: 1024 gives 04 00, and 0 gives no bytes at
// all, which RLP then encodes as 0x80.
Bytes minimal_be(std::uint64_t n) {
  Bytes out;
  for (int shift = 56; shift >= 0; shift -= 8) {
    auto b = static_cast<std::uint8_t>(n >> shift);
    if (!out.empty() || b != 0) out.push_back(b);
  }
  return out;
}

Bytes strip_leading_zeros(std::span<const std::uint8_t> b) {
  std::size_t i = 0;
  while (i < b.size() && b[i] == 0) ++i;
  return Bytes(b.begin() + static_cast<std::ptrdiff_t>(i), b.end());
}

// Lengths up to 55 fit in the prefix byte; longer ones add their own big-endian bytes. For a byte
// string, 55 gives b7, 56 gives b8 38 and 1024 gives b9 04 00.
void append_length_prefix(Bytes& out, std::size_t len, std::uint8_t short_base, std::uint8_t long_base) {
  if (len < 56) {
    out.push_back(static_cast<std::uint8_t>(short_base + len));
  } else {
    Bytes len_bytes = minimal_be(len);
    out.push_back(static_cast<std::uint8_t>(long_base + len_bytes.size()));
    out.insert(out.end(), len_bytes.begin(), len_bytes.end());
  }
}

std::mutex g_delay_mu;
// Waits before each of the four attempts, 7.5 s in total.
std::vector<std::chrono::milliseconds> g_receipt_delays{std::chrono::milliseconds{500},
                                                        std::chrono::milliseconds{1000},
                                                        std::chrono::milliseconds{2000},
                                                        std::chrono::milliseconds{4000}};

// The signing payload and the signed transaction must share these six fields in this order. If
// they differed, the signature would no longer match the transaction that is sent.
void unsigned_fields(const LegacyTransaction& tx, std::vector<Bytes>& items) {
  items.push_back(rlp_encode_u64(tx.nonce));
  items.push_back(rlp_encode_u64(tx.gas_price));
  items.push_back(rlp_encode_u64(tx.gas_limit));
  items.push_back(rlp_encode_bytes(tx.to));
  items.push_back(rlp_encode_bytes(strip_leading_zeros(tx.value)));
  items.push_back(rlp_encode_bytes(tx.data));
}

// A JSON-RPC quantity: "0x" and the digits without leading zeros, "0x0" for zero.
std::string quantity_hex(std::span<const std::uint8_t> minimal) {
  std::string h = encode_hex(minimal);
  std::size_t z = h.find_first_not_of('0');
  return "0x" + (z == std::string::npos ? std::string("0") : h.substr(z));
}

}  // namespace

Bytes rlp_encode_bytes(std::span<const std::uint8_t> bytes) {
  // A single byte below 0x80 is its own encoding, so a data byte 00 stays 00, while the number
  // zero arrives here empty and becomes 80.
  if (bytes.size() == 1 && bytes[0] < 0x80) return Bytes{bytes[0]};
  Bytes out;
  // The prefix takes at most nine bytes: one marker and up to eight of length.
  out.reserve(bytes.size() + 9);
  append_length_prefix(out, bytes.size(), 0x80, 0xb7);
  out.insert(out.end(), bytes.begin(), bytes.end());
  return out;
}

Bytes rlp_encode_u64(std::uint64_t n) { return rlp_encode_bytes(minimal_be(n)); }

// Items must be encoded already; they are joined as they are behind a prefix for their total size.
Bytes rlp_encode_list(std::span<const Bytes> items) {
  std::size_t payload = 0;
  for (const auto& item : items) payload += item.size();
  Bytes out;
  out.reserve(payload + 9);
  append_length_prefix(out, payload, 0xc0, 0xf7);
  for (const auto& item : items) out.insert(out.end(), item.begin(), item.end());
  return out;
}

std::string hex_padded(std::span<const std::uint8_t> bytes) {
  std::string out = encode_hex(bytes);
  std::size_t rem = bytes.size() % 32;
  // Pads on the right to a multiple of 32 bytes, two digits per byte: 18 bytes give 36 digits plus
  // 28 zeros. Empty input stays empty.
  if (rem != 0) out.append((32 - rem) * 2, '0');
  return out;
}

base::Result<Bytes> parse_hex_u256(std::string_view text) {
  std::string_view digits = strip_0x(text);
  if (digits.empty() || digits == "0") return Bytes{};
  // Quantities may have an odd number of digits but the decoder works on whole bytes, so "0x400"
  // is read as "0400".
  std::string even = digits.size() % 2 ? "0" + std::string(digits) : std::string(digits);
  auto bytes = decode_hex(even);
  if (!bytes) return base::Error{"Invalid value '" + std::string(text) + "': " + bytes.error()};
  Bytes minimal = strip_leading_zeros(bytes.value());
  // Measured after stripping, so extra leading zeros do not count towards the 256 bits.
  if (minimal.size() > 32)
    return base::Error{"Invalid value '" + std::string(text) + "': more than 256 bits"};
  return minimal;
}

Bytes signing_payload(const LegacyTransaction& tx) {
  std::vector<Bytes> items;
  unsigned_fields(tx, items);
  // As in EIP-155, the chain id and two zeros stand where v, r and s will go, which ties the
  // signature to one chain.
  items.push_back(rlp_encode_u64(tx.chain_id));
  items.push_back(rlp_encode_u64(0));
  items.push_back(rlp_encode_u64(0));
  return rlp_encode_list(items);
}

base::Result<Bytes> sign_legacy_transaction(const LegacyTransaction& tx, const TxSigner& signer) {
  ec::Hash32 hash = ec::keccak256(signing_payload(tx));
  auto sig = signer.sign_hash(hash);
  if (!sig) return std::move(sig).take_error();
  const RecoverableSignature& rs = sig.value();
  std::uint8_t recid = rs[64];
  // Maps 27 to 0 and 28 to 1.
  if (recid >= 27) recid -= 27;  // tolerate signers that hand out Ethereum's v form
  if (recid > 1) return base::Error{"Signing failed: recovery id out of range"};
  // v = chain id × 2 + 35 + recid; a chain id near 2^63 would overflow and is no real chain.
  if (tx.chain_id > (UINT64_MAX - 36) / 2) return base::Error{"Signing failed: chain id too large"};
  std::vector<Bytes> items;
  unsigned_fields(tx, items);
  // Chain id 800800 gives 1601635 or 1601636, depending on the recovery id.
  items.push_back(rlp_encode_u64(tx.chain_id * 2 + 35 + recid));
  // RLP integers carry no leading zeros, so an r or s that starts with a zero byte is encoded
  // shorter than 32 bytes.
  items.push_back(rlp_encode_bytes(strip_leading_zeros(std::span(rs.data(), 32))));
  items.push_back(rlp_encode_bytes(strip_leading_zeros(std::span(rs.data() + 32, 32))));
  return rlp_encode_list(items);
}

std::uint64_t NonceState::choose(std::uint64_t chain_count) {
  std::lock_guard lock(mu_);
  // The local count wins while the node's pending count lags. Two threads that both read 5 from
  // the chain get 5 and 6, because choosing and advancing happen under one lock.
  std::uint64_t nonce = initialized_ ? std::max(chain_count, local_) : chain_count;
  initialized_ = true;
  local_ = nonce + 1;
  return nonce;
}

void NonceState::give_back(std::uint64_t nonce) {
  std::lock_guard lock(mu_);
  // True when this nonce was the last one handed out: with 7 given back and the counter at 8, the
  // next choice can use 7 again.
  if (local_ == nonce + 1) {
    local_ = nonce;
  } else {
    // Later nonces are out already; the next choice takes the chain's pending count alone, which
    // stops at the first nonce the node never got and so fills the gap.
    initialized_ = false;
  }
}

// For a send whose outcome is unknown: the local count can no longer be relied on, so the next
// choice starts from the chain's count.
void NonceState::resync() {
  std::lock_guard lock(mu_);
  initialized_ = false;
}

void NonceState::reset() {
  std::lock_guard lock(mu_);
  local_ = 0;
  initialized_ = false;
}

NonceState& nonce_state() {
  static NonceState state;
  return state;
}

base::Result<std::uint64_t> get_nonce(std::string_view rpc_url, std::string_view address) {
  auto text = fetch_pending_nonce(rpc_url, address);
  if (!text) return std::move(text).take_error();
  std::string_view digits = strip_0x(text.value());
  if (digits.starts_with('+')) digits.remove_prefix(1);
  if (digits.empty()) return base::Error{"Parse nonce: cannot parse integer from empty string"};
  std::uint64_t n = 0;
  // from_chars accepts neither "0x" nor a plus sign, so both are removed first. "0x1a" gives 26,
  // and the check on end rejects trailing characters.
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), n, 16);
  if (ec == std::errc::result_out_of_range) return base::Error{"Parse nonce: number too large to fit in u64"};
  if (ec != std::errc() || end != digits.data() + digits.size())
    return base::Error{"Parse nonce: invalid digit found in string"};
  return n;
}

base::Result<std::string> send_raw_tx(std::string_view rpc_url, const TxSigner& wallet, std::string_view to,
                                      std::string_view data, std::string_view value, bool* may_have_landed) {
  if (may_have_landed) *may_have_landed = false;
  LegacyTransaction tx;
  tx.chain_id = chain_id();
  // Inputs are checked before a nonce is taken: a malformed call must not cost one.
  auto to_bytes = decode_hex(strip_0x(to));
  if (!to_bytes) return base::Error{"Invalid 'to' address: " + to_bytes.error()};
  auto data_bytes = decode_hex(strip_0x(data));
  if (!data_bytes) return base::Error{"Invalid data: " + data_bytes.error()};
  auto value_bytes = parse_hex_u256(value);
  if (!value_bytes) return std::move(value_bytes).take_error();
  tx.to = std::move(to_bytes).value();
  tx.data = std::move(data_bytes).value();
  tx.value = std::move(value_bytes).value();

  const std::string from = wallet.address();
  auto dry_run = simulate_transaction(rpc_url, from, to, data, quantity_hex(tx.value), tx.gas_limit, tx.gas_price);
  if (!dry_run) return std::move(dry_run).take_error();

  auto chain_count = get_nonce(rpc_url, from);
  if (!chain_count) return std::move(chain_count).take_error();
  NonceState& nonces = nonce_state();
  tx.nonce = nonces.choose(chain_count.value());

  auto raw = sign_legacy_transaction(tx, wallet);
  if (!raw) {
    // Nothing was sent, so the nonce can be used again; keeping it would leave a gap that holds up
    // later transactions.
    nonces.give_back(tx.nonce);
    return std::move(raw).take_error();
  }
  bool refused = false;
  auto hash = submit_raw_transaction(rpc_url, "0x" + encode_hex(raw.value()), &refused);
  if (!hash) {
    if (refused) {
      nonces.give_back(tx.nonce);
    } else {
      // The node may hold the transaction, so its nonce is not given back, and the caller learns
      // that a retry could send the call twice.
      nonces.resync();
      if (may_have_landed) *may_have_landed = true;
    }
  }
  return hash;
}

base::Result<std::string> send_tx_with_value(std::string_view rpc_url, std::string_view to,
                                             std::string_view data, std::string_view value, bool* may_have_landed) {
  // Cleared here as well, because a missing signer returns before send_raw_tx() can do it.
  if (may_have_landed) *may_have_landed = false;
  auto signer = wallet();
  if (!signer) return base::Error{"Node wallet not installed"};
  return send_raw_tx(rpc_url, *signer, to, data, value, may_have_landed);
}

base::Result<std::string> send_tx(std::string_view rpc_url, std::string_view to, std::string_view data) {
  return send_tx_with_value(rpc_url, to, data, "0x0");
}

// Returns true for a successful transaction, false for a receipt that does not show success, and
// an error when no receipt came. It blocks the thread: with the default limits, 7.5 s of waiting
// plus up to 10 s per request, 47.5 s at worst.
base::Result<bool> poll_receipt(std::string_view rpc_url, std::string_view tx_hash) {
  auto client = build_client();
  if (!client) return std::move(client).take_error();
  std::vector<std::chrono::milliseconds> delays;
  {
    // The delays are copied so that the lock is not held while sleeping.
    std::lock_guard lock(g_delay_mu);
    delays = g_receipt_delays;
  }
  for (auto delay : delays) {
    std::this_thread::sleep_for(delay);
    auto receipt = fetch_receipt(client.value(), rpc_url, tx_hash);
    if (!receipt) continue;
    if (!receipt->is_object()) return false;
    auto it = receipt->find("status");
    return it != receipt->end() && it->is_string() && it->get<std::string>() == "0x1";
  }
  return base::Error{"TX not mined after all retries"};
}

namespace testing {
void reset_nonces() { nonce_state().reset(); }

// With an empty list, poll_receipt() reports "not mined" without asking the node.
void set_receipt_delays(std::vector<std::chrono::milliseconds> delays) {
  std::lock_guard lock(g_delay_mu);
  g_receipt_delays = std::move(delays);
}
}  // namespace testing

}  // namespace tallowmar::network::registry
