// Witness requests: a client names a transaction on another chain to be attested.
//
// Bookkeeping only: requests are checked and opened as sessions in "pending"; no witness votes are
// gathered and no attestation is issued, so every attestation lookup finds nothing. Sessions are
// bounded: past the cap the oldest goes (none ever finishes).
//
// Thread-safe: the two maps each have their own lock, held only for one lookup or insertion.
#pragma once

#include <array>
#include <cstdint>
#include <deque>
#include <optional>
#include <shared_mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "libs/base/result.h"
#include "src/engine_common/engine_common.h"

namespace tallowmar::witness {

enum class ChainType { Evm, Utxo, Solana, Cosmos };
ChainType chain_type_from_name(std::string_view name);

struct WitnessRequest {
  std::string request_id;
  std::string source_chain;
  ChainType chain_type = ChainType::Evm;
  std::string tx_hash;
  std::string requester;
  std::uint32_t min_confirmations = 1;
  std::uint64_t created_at = 0;
};

struct WitnessStatus {
  enum class Kind { Pending, Gathering, Attested, Failed, Expired } kind = Kind::Pending;
  std::uint8_t have = 0, need = 0;  // Gathering
  std::string reason;               // Failed
  std::string text() const;
};

struct WitnessVote {
  std::string witness;
  std::array<std::uint8_t, 32> result_hash{};
};

struct WitnessSession {
  std::string request_id;
  WitnessRequest request;
  std::vector<WitnessVote> votes;
  WitnessStatus status;
  std::uint64_t started_at = 0;
};

enum class WitnessResultType { Transfer, ContractCall, StateRead, EventEmission };
const char* result_type_text(WitnessResultType t);

struct WitnessAttestation {
  std::string attestation_id, source_chain, tx_hash;
  std::uint64_t block_number = 0;
  std::array<std::uint8_t, 32> block_hash{};
  std::uint32_t confirmations = 0;
  WitnessResultType result_type = WitnessResultType::Transfer;
  std::array<std::uint8_t, 32> result_hash{};
  std::vector<std::uint8_t> result_data;
  std::uint64_t timestamp = 0, epoch = 0;
  std::uint8_t witness_count = 0;
  std::vector<std::uint8_t> signature;
};

inline constexpr std::size_t kDefaultMaxSessions = 10'000;

class WitnessEngine {
 public:
  explicit WitnessEngine(std::uint8_t threshold, engines::Clock clock = engines::system_clock(),
                         std::size_t max_sessions = kDefaultMaxSessions);

  base::Result<void> submit_request(WitnessRequest request);
  std::optional<WitnessStatus> get_status(const std::string& request_id) const;
  std::optional<WitnessSession> get_session(const std::string& request_id) const;
  std::optional<WitnessAttestation> get_attestation(const std::string& attestation_id) const;
  std::size_t session_count() const;

 private:
  engines::Clock clock_;
  std::uint8_t threshold_;
  std::size_t max_sessions_;
  mutable std::shared_mutex sessions_mutex_;
  std::unordered_map<std::string, WitnessSession> sessions_;
  std::deque<std::string> order_;  // arrival order, for eviction
  mutable std::shared_mutex attestations_mutex_;
  std::unordered_map<std::string, WitnessAttestation> attestations_;
};

}  // namespace tallowmar::witness
