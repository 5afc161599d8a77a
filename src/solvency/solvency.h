// Solvency: exchanges register, then ask for attestations of their addresses per chain against a
// 32-byte liabilities root.
//
// Bookkeeping only: registrations and attestation requests are recorded, and every attestation
// stays "pending" — no balance is checked, no history record is written, no counter moves. Ids
// are "ex-"/"att-" + FNV-1a of their inputs and the second; a same-second repeat gets a varied
// seed instead of replacing the stored record. Exchanges are capped (refused past the cap),
// attestation sessions too (the oldest goes).
//
// Not thread-safe; the API holds `mutex()` for each operation.
#pragma once

#include <array>
#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "libs/base/result.h"
#include "src/engine_common/engine_common.h"

namespace tallowmar::solvency {

struct Exchange {
  std::string exchange_id, name, owner_address;
  std::vector<std::string> chains;
  std::uint64_t registered_at = 0, total_attestations = 0, last_attestation_at = 0;
  bool is_active = true;
};

struct AttestationRequest {
  std::string exchange_id;
  std::map<std::string, std::vector<std::string>> addresses;
  std::array<std::uint8_t, 32> liabilities_root{};
};

struct AttestationStatus {
  enum class Kind { Pending, Verifying, Complete, Failed } kind = Kind::Pending;
  std::uint32_t done = 0, total = 0;  // Verifying
  std::string reason;                 // Failed
  std::string text() const;
};

struct AttestationSession {
  std::string attestation_id, exchange_id;
  AttestationStatus status;
  std::uint64_t requested_at = 0;
  std::uint32_t chain_count = 0;
};

struct SolvencyAttestation {
  std::string exchange_id;
  std::array<std::uint8_t, 32> assets_hash{}, liabilities_hash{};
  std::uint64_t timestamp = 0;
  std::uint32_t total_chains = 0;
  bool is_solvent = false;
};

// Every leading "0x" removed, then exactly 64 hex digits; none otherwise.
std::optional<std::array<std::uint8_t, 32>> parse_liabilities_root(std::string_view text);

inline constexpr std::size_t kDefaultMaxExchanges = 10'000;
inline constexpr std::size_t kDefaultMaxSessions = 10'000;

class SolvencyEngine {
 public:
  explicit SolvencyEngine(engines::Clock clock = engines::system_clock(),
                          std::size_t max_exchanges = kDefaultMaxExchanges,
                          std::size_t max_sessions = kDefaultMaxSessions);

  base::Result<std::string> register_exchange(const std::string& name, const std::string& owner_address,
                                              std::vector<std::string> chains);
  base::Result<std::string> request_attestation(const AttestationRequest& request);
  std::optional<AttestationStatus> get_attestation_status(const std::string& attestation_id) const;
  std::vector<const SolvencyAttestation*> get_attestation_history(const std::string& exchange_id,
                                                                  std::size_t limit) const;
  const SolvencyAttestation* latest_attestation(const std::string& exchange_id) const;
  const Exchange* exchange(const std::string& exchange_id) const;
  const std::unordered_map<std::string, Exchange>& exchanges() const { return exchanges_; }

  std::mutex& mutex() const { return mutex_; }

 private:
  engines::Clock clock_;
  std::size_t max_exchanges_, max_sessions_;
  std::unordered_map<std::string, Exchange> exchanges_;
  std::unordered_map<std::string, AttestationSession> sessions_;
  std::deque<std::string> session_order_;
  std::unordered_map<std::string, std::vector<SolvencyAttestation>> history_;
  std::uint64_t attestation_interval_ = 300;
  mutable std::mutex mutex_;
};

}  // namespace tallowmar::solvency
