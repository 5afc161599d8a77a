/*
 * Names the address behind a 65-byte secp256k1 signature over a wallet id, an action and a
 * timestamp. A proof first passes the clock window, hex decoding and a length check; then a digest
 * is built per format and given to recover_signer, which looks in a process-wide table before
 * recover_low_s does the curve work. Success only names a signer: a changed message normally
 * recovers to some other address, so callers must compare through AuthRecovery::resolve to learn
 * whether the owner signed. That table is the mutable state shared between threads, and its own
 * mutex guards it.
 */
#include "src/crypto/auth.h"

#include <secp256k1_recovery.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstring>
#include <mutex>

#include <spdlog/spdlog.h>

#include "libs/ec/keccak.h"
#include "src/network/registry/settings.h"
#include "src/crypto/hex_text.h"
#include "src/crypto/secp.h"
#include "src/crypto/wallet.h"

namespace tallowmar::crypto {

// Reads r from bytes 0 to 31, s from 32 to 63 and v from byte 64. Use `out` only after a true
// result: a zero r or s is refused after it has been written.
bool parse_proof_signature(std::span<const std::uint8_t> signature, secp256k1_ecdsa_recoverable_signature& out) {
  if (signature.size() != 65) return false;
  int recid;
  // v 0 and 27 both mean recovery id 0, 1 and 28 mean id 1. The library also knows ids 2 and 3,
  // for an R whose x was not below n, but v = 2 or 29 ends here.
  switch (signature[64]) {
    case 0:
    case 27: recid = 0; break;
    case 1:
    case 28: recid = 1; break;
    default: return false;
  }
  // Refuses r or s not below n.
  if (secp256k1_ecdsa_recoverable_signature_parse_compact(secp_context(), &out, signature.data(), recid) != 1)
    return false;
  // The compact parser refuses overflow but lets zero through, so both halves are scanned here. A
  // flag stays true only if all 32 of its bytes are zero.
  bool zero_r = true, zero_s = true;
  for (int i = 0; i < 32; ++i) {
    zero_r &= signature[i] == 0;
    zero_s &= signature[32 + i] == 0;
  }
  return !zero_r && !zero_s;
}

}  // namespace tallowmar::crypto

namespace tallowmar::crypto::auth {
namespace {

// Writes an ABI uint256: big-endian, right-aligned in 32 bytes that the caller must own. 800801 is
// 0x0c3821, so the word is 29 zero bytes followed by 0c 38 21.
void put_u64_word(std::uint8_t* word, std::uint64_t v) {
  std::memset(word, 0, 32);
  for (int i = 0; i < 8; ++i) word[31 - i] = static_cast<std::uint8_t>(v >> (8 * i));
}

// Signers recovered lately, by digest and signature. A coordinator's API checks a request's owner
// proof and its own member path checks the very same proof a moment later; the second is answered
// here. Every input is part of the key and compared whole, so anything else (another digest, any
// changed byte of the signature, the malleated twin) is recovered and verified in full; refusals are
// not kept. Direct-mapped on the digest, a keccak output, so slots fill evenly.
class RecoveredSigners {
 public:
  using Signature = std::span<const std::uint8_t, 65>;
  // Returns a copy made under the lock, so a later keep() on the same slot cannot change what the
  // caller holds.
  std::optional<std::string> find(const Hash32& digest, Signature signature) {
    std::lock_guard lk(m_);
    const Slot& s = slots_[slot_of(digest)];
    if (!s.used || s.digest != digest || !std::equal(signature.begin(), signature.end(), s.signature.begin()))
      return std::nullopt;
    return s.signer;
  }
  // Overwrites whatever the slot held, so the table never grows. Entries need no expiry, because
  // the signer depends on nothing but the digest and the signature.
  void keep(const Hash32& digest, Signature signature, const std::string& signer) {
    std::lock_guard lk(m_);
    Slot& s = slots_[slot_of(digest)];
    s.used = true;
    s.digest = digest;
    std::copy(signature.begin(), signature.end(), s.signature.begin());
    s.signer = signer;
  }

 private:
  static constexpr std::size_t kSlots = 1024;
  struct Slot {
    bool used = false;
    Hash32 digest{};
    std::array<std::uint8_t, 65> signature{};
    std::string signer;
  };
  // The low ten bits of the first two bytes pick the slot: 0x12, 0x34 gives 0x1234 % 1024 = 564.
  // Distinct digests can share a slot, which is why find() compares the whole digest.
  static std::size_t slot_of(const Hash32& digest) {
    return (static_cast<std::size_t>(digest[0]) << 8 | digest[1]) % kSlots;
  }
  // Held for a compare or a copy, not during recovery, so two threads that miss together may both
  // recover and store the same answer.
  std::mutex m_;
  std::array<Slot, kSlots> slots_;
};

RecoveredSigners& recovered_signers() {
  static RecoveredSigners memo;
  return memo;
}

}  // namespace

const Hash32& eip712_domain_typehash() {
  static const Hash32 h =
      ec::keccak256("EIP712Domain(string name,string version,uint256 chainId,address verifyingContract)");
  return h;
}

const Hash32& tallowmar_auth_typehash() {
  static const Hash32 h = ec::keccak256("TallowmarAuth(string walletId,string action,uint256 timestamp)");
  return h;
}

// Hashes five 32-byte words: type hash, name hash, version hash, chain id, contract. Their order
// must follow the type string, or signatures made by other EIP-712 tools recover to a different
// address.
Hash32 compute_domain_separator(std::uint64_t chain_id, std::string_view verifying_contract) {
  static const Hash32 name = ec::keccak256("Tallowmar");
  static const Hash32 version = ec::keccak256("1");
  std::uint8_t buf[160];
  std::memcpy(buf, eip712_domain_typehash().data(), 32);
  std::memcpy(buf + 32, name.data(), 32);
  std::memcpy(buf + 64, version.data(), 32);
  put_u64_word(buf + 96, chain_id);
  // Clears the last word, since `buf` starts uninitialised. A 20-byte address then lands at offset
  // 140, leaving 12 zero bytes before it.
  std::memset(buf + 128, 0, 32);
  // Text that is not hex, or too long for the word, leaves it zero: the signer's domain then
  // differs and recovery yields an unrelated address.
  if (auto bytes = decode_hex(strip_0x(verifying_contract)); bytes && bytes->size() <= 32)
    std::memcpy(buf + 160 - bytes->size(), bytes->data(), bytes->size());
  return ec::keccak256(std::span<const std::uint8_t>{buf, sizeof buf});
}

// Both texts enter as their hashes, which gives fixed-width words: wallet "ab" with action "c"
// differs from "a" with "bc".
Hash32 compute_struct_hash(std::string_view wallet_id, std::string_view action, std::uint64_t timestamp) {
  std::uint8_t buf[128];
  std::memcpy(buf, tallowmar_auth_typehash().data(), 32);
  const auto id = ec::keccak256(wallet_id);
  const auto act = ec::keccak256(action);
  std::memcpy(buf + 32, id.data(), 32);
  std::memcpy(buf + 64, act.data(), 32);
  put_u64_word(buf + 96, timestamp);
  return ec::keccak256(std::span<const std::uint8_t>{buf, sizeof buf});
}

// The EIP-712 prefix 0x19 0x01 fills bytes 0 and 1, the domain starts at 2 and the struct hash at
// 34, 66 bytes in all.
Hash32 typed_data_digest(std::uint64_t chain_id, std::string_view verifying_contract, std::string_view wallet_id,
                         std::string_view action, std::uint64_t timestamp) {
  std::uint8_t buf[66] = {0x19, 0x01};
  const auto domain = compute_domain_separator(chain_id, verifying_contract);
  const auto st = compute_struct_hash(wallet_id, action, timestamp);
  std::memcpy(buf + 2, domain.data(), 32);
  std::memcpy(buf + 34, st.data(), 32);
  return ec::keccak256(std::span<const std::uint8_t>{buf, sizeof buf});
}

// Raw text bytes followed by the timestamp as eight big-endian bytes, not a 32-byte word;
// timestamp 1 is seven zero bytes and 01.
Hash32 legacy_digest(std::string_view wallet_id, std::string_view action, std::uint64_t timestamp) {
  std::uint8_t ts[8];
  for (int i = 0; i < 8; ++i) ts[i] = static_cast<std::uint8_t>(timestamp >> (8 * (7 - i)));
  ec::Keccak256 h;
  h.update(wallet_id).update(action).update(std::span<const std::uint8_t>{ts, 8});
  return h.finish();
}

std::optional<std::string> recover_signer(const Hash32& digest, std::span<const std::uint8_t> signature) {
  // Must come before first<65>(), which is undefined on a shorter span.
  if (signature.size() != 65) return std::nullopt;
  const auto whole = signature.first<65>();
  // A hit skips the parse and the low-s test as well. That holds because only signatures that
  // passed both are ever kept.
  if (auto known = recovered_signers().find(digest, whole)) return known;
  auto signer = recover_low_s(digest, signature);
  if (signer) recovered_signers().keep(digest, whole, *signer);
  return signer;
}

std::optional<std::string> recover_low_s(const Hash32& digest, std::span<const std::uint8_t> signature) {
  secp256k1_ecdsa_recoverable_signature rsig;
  if (!parse_proof_signature(signature, rsig)) return std::nullopt;
  const auto* ctx = secp_context();
  // Recovery takes an upper-half s; refusing it closes the malleated twin. This is all that a
  // verification with the recovered key would add: Q = r^-1 (sR - eG) gives back R, whose x is r, so
  // a key recovered from (r, s) always verifies (r, s) when s is in the lower half.
  secp256k1_ecdsa_signature sig;
  if (secp256k1_ecdsa_recoverable_signature_convert(ctx, &sig, &rsig) != 1) return std::nullopt;
  // With a null output, normalize only reports whether s was in the upper half. s = (n - 1) / 2
  // passes and the next value up is refused.
  if (secp256k1_ecdsa_signature_normalize(ctx, nullptr, &sig) != 0) return std::nullopt;
  secp256k1_pubkey pub;
  // Fails when r is not the x of a curve point, so a well-formed signature can still have no
  // signer.
  if (secp256k1_ecdsa_recover(ctx, &pub, &rsig, digest.data()) != 1) return std::nullopt;
  return derive_evm_address(pub);
}

// Returns the recovered spelling, not the caller's, so a mixed-case owner comes back in lower
// case. No value means that neither format was signed by that owner.
std::optional<std::string> AuthRecovery::resolve(std::string_view expected_owner, std::string_view wallet_id,
                                                 std::string_view action) const {
  if (eip712 && same_address(*eip712, expected_owner)) return eip712;
  if (legacy && same_address(*legacy, expected_owner)) {
    spdlog::warn(
        "Legacy auth format used for wallet '{}' action '{}' by {}. Please upgrade to EIP-712 typed data signing "
        "(SDK v1.1.0+). Legacy format will be removed in a future release.",
        wallet_id, action, *legacy);
    return legacy;
  }
  return std::nullopt;
}

// Not an ownership test: a legacy proof usually recovers to an unrelated address as typed data
// too, and that address is returned first.
std::optional<std::string> AuthRecovery::any_address() const { return eip712 ? eip712 : legacy; }

base::Result<AuthRecovery> recover_owner_both_formats_at(std::string_view wallet_id, std::string_view action,
                                                         std::string_view owner_signature, std::uint64_t timestamp,
                                                         std::uint64_t now, std::uint64_t chain_id,
                                                         std::string_view verifying_contract,
                                                         std::string_view expected_owner) {
  // Subtracts the smaller from the larger so the unsigned difference cannot wrap. A timestamp 300
  // s off in either direction is accepted, 301 s is not.
  const std::uint64_t diff = now > timestamp ? now - timestamp : timestamp - now;
  if (diff > kMaxClockSkewSecs)
    return base::Error{"Timestamp too old or too far in the future (diff=" + std::to_string(diff) +
                       "s, max=300s)"};
  auto sig = decode_hex(strip_0x(owner_signature));
  if (!sig) return base::Error{"Invalid hex in owner_signature: " + sig.error()};
  if (sig->size() != 65)
    return base::Error{"owner_signature must be 65 bytes (got " + std::to_string(sig->size()) + ")"};
  AuthRecovery out;
  out.eip712 = recover_signer(typed_data_digest(chain_id, verifying_contract, wallet_id, action, timestamp), *sig);
  // A typed-data address alone does not prove that format was used, so the legacy digest is tried
  // unless the address is already the expected one. Without an expected owner both are recovered.
  if (!(out.eip712 && !expected_owner.empty() && same_address(*out.eip712, expected_owner)))
    out.legacy = recover_signer(legacy_digest(wallet_id, action, timestamp), *sig);
  if (!out.eip712 && !out.legacy)
    return base::Error{"Signature verification failed for both EIP-712 and legacy formats"};
  return out;
}

// Reads the settings and the clock on each call and names no expected owner, so both formats are
// recovered every time.
base::Result<AuthRecovery> recover_owner_both_formats(std::string_view wallet_id, std::string_view action,
                                                      std::string_view owner_signature, std::uint64_t timestamp) {
  return recover_owner_both_formats_at(wallet_id, action, owner_signature, timestamp, unix_now(), network::registry::chain_id(),
                                       network::registry::wallet_factory());
}

std::uint64_t unix_now() {
  const auto secs =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  // A clock set before 1970 gives a negative count, which the cast would turn into a huge time; it
  // becomes 0 instead.
  return secs < 0 ? 0 : static_cast<std::uint64_t>(secs);
}

// Applies the same decoding and 32-byte bound as compute_domain_separator, so text accepted here
// is copied into the word there instead of leaving it zero.
base::Result<void> check_verifying_contract(std::string_view address) {
  auto bytes = decode_hex(strip_0x(address));
  if (!bytes) return base::Error{"Invalid wallet-factory address: " + bytes.error()};
  if (bytes->size() > 32)
    return base::Error{"Invalid wallet-factory address: " + std::to_string(bytes->size()) +
                       " bytes do not fit the 32-byte address word"};
  return {};
}

// Lengths are compared first, so an address without its "0x" never equals one that has it.
bool same_address(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

}  // namespace tallowmar::crypto::auth
