// Owner proofs: turning a signature over (wallet id, action, timestamp) back into the signer.
//
// Two formats are accepted side by side: the EIP-712 typed data `TallowmarAuth` under the domain
// {"Tallowmar", "1", chain id, wallet factory}, and the older plain Keccak-256 of the three values
// joined, kept with a warning for SDKs that have not moved. Both are always tried. Recovery alone
// accepts high-s signatures, so an upper-half s is refused: a malleated proof does not pass.
// Addresses are "0x" + 40 lower-case hex digits; comparisons ignore case.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "libs/base/result.h"

namespace tallowmar::crypto::auth {

using Hash32 = std::array<std::uint8_t, 32>;

inline constexpr std::uint64_t kMaxClockSkewSecs = 300;

const Hash32& eip712_domain_typehash();
const Hash32& tallowmar_auth_typehash();

Hash32 compute_domain_separator(std::uint64_t chain_id, std::string_view verifying_contract);
Hash32 compute_struct_hash(std::string_view wallet_id, std::string_view action, std::uint64_t timestamp);
Hash32 typed_data_digest(std::uint64_t chain_id, std::string_view verifying_contract, std::string_view wallet_id,
                         std::string_view action, std::uint64_t timestamp);
Hash32 legacy_digest(std::string_view wallet_id, std::string_view action, std::uint64_t timestamp);

// The signer of a 65-byte r || s || v signature (v in {0, 1, 27, 28}, low s), or none.
std::optional<std::string> recover_signer(const Hash32& digest, std::span<const std::uint8_t> signature);
// The same without the process's memo of recent recoveries, for tests and benchmarks.
std::optional<std::string> recover_low_s(const Hash32& digest, std::span<const std::uint8_t> signature);

struct AuthRecovery {
  std::optional<std::string> eip712;
  std::optional<std::string> legacy;

  // The address of the two that equals the expected owner, typed data first; a legacy-only match
  // is logged as a warning.
  std::optional<std::string> resolve(std::string_view expected_owner, std::string_view wallet_id,
                                     std::string_view action) const;
  // For logging and for callers that compare against a trusted address themselves.
  std::optional<std::string> any_address() const;
};

// Domain from the process-wide chain settings, clock from the system.
base::Result<AuthRecovery> recover_owner_both_formats(std::string_view wallet_id, std::string_view action,
                                                      std::string_view owner_signature, std::uint64_t timestamp);
// The same with the domain and the clock given, for tests and for callers that pin them. With an
// `expected_owner`, a typed-data signer equal to it leaves the legacy form unrecovered: resolve()
// takes the typed-data match first, so the second recovery could not change its answer.
base::Result<AuthRecovery> recover_owner_both_formats_at(std::string_view wallet_id, std::string_view action,
                                                         std::string_view owner_signature, std::uint64_t timestamp,
                                                         std::uint64_t now, std::uint64_t chain_id,
                                                         std::string_view verifying_contract,
                                                         std::string_view expected_owner = {});

std::uint64_t unix_now();

// Refuses a verifying-contract text that cannot sit in the domain's 32-byte address word, so that a
// bad configured wallet-factory address is reported at start-up instead of signing for a zero word.
base::Result<void> check_verifying_contract(std::string_view address);

// Lower-cases ASCII and compares; Ethereum addresses are ASCII, so this is the full comparison.
bool same_address(std::string_view a, std::string_view b);

}  // namespace tallowmar::crypto::auth
