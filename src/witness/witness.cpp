/*
 * Keeps witness requests in memory as sessions and answers look-ups by id, with helpers that sort
 * chain names into families and turn enum values into text. A submitted request is checked, makes
 * room by evicting the oldest sessions when the store is full, and is then stored. sessions_ and
 * the submission queue order_ share sessions_mutex_ and must change together, while attestations_
 * has its own mutex. Look-ups take shared locks and return copies, so a result stays usable after
 * its session is evicted.
 */
#include "src/witness/witness.h"

#include <spdlog/spdlog.h>

#include <mutex>

namespace tallowmar::witness {

// Long names match anywhere in the text, but btc, sol and solana must match whole: "wbtc" is not
// Utxo. Unrecognised names, the empty one included, end up as Evm.
ChainType chain_type_from_name(std::string_view name) {
  const std::string n = engines::lower_name(name);
  auto has = [&](std::string_view part) { return n.find(part) != std::string::npos; };
  if (has("bitcoin") || n == "btc" || has("dogecoin") || has("litecoin")) return ChainType::Utxo;
  if (n == "sol" || n == "solana") return ChainType::Solana;
  if (has("cosmos") || has("osmosis") || has("atom")) return ChainType::Cosmos;
  return ChainType::Evm;
}

std::string WitnessStatus::text() const {
  switch (kind) {
    case Kind::Pending: return "pending";
    case Kind::Gathering: return "gathering (" + std::to_string(have) + "/" + std::to_string(need) + ")";
    case Kind::Attested: return "attested";
    case Kind::Failed: return "failed: " + reason;
    case Kind::Expired: return "expired";
  }
  // Reached only by a value outside the enum. Leaving out a default case lets the compiler warn
  // when a new kind is not handled.
  return "pending";
}

const char* result_type_text(WitnessResultType t) {
  switch (t) {
    case WitnessResultType::Transfer: return "transfer";
    case WitnessResultType::ContractCall: return "contract_call";
    case WitnessResultType::StateRead: return "state_read";
    case WitnessResultType::EventEmission: return "event_emission";
  }
  return "transfer";
}

WitnessEngine::WitnessEngine(std::uint8_t threshold, engines::Clock clock, std::size_t max_sessions)
    : clock_(std::move(clock)), threshold_(threshold), max_sessions_(max_sessions) {
  spdlog::info("Witness engine initialized (WITNESS — Decentralized Cryptographic Witness Network) — threshold={}",
               threshold_);
}

base::Result<void> WitnessEngine::submit_request(WitnessRequest request) {
  if (request.request_id.empty()) return base::Error{"Request ID cannot be empty"};
  if (request.tx_hash.empty()) return base::Error{"Transaction hash cannot be empty"};
  if (request.source_chain.empty()) return base::Error{"Source chain cannot be empty"};
  if (request.requester.empty()) return base::Error{"Requester address cannot be empty"};
  // Held from the duplicate check through the insertion, so two threads can't both store the same
  // id.
  std::unique_lock lock(sessions_mutex_);
  if (sessions_.contains(request.request_id))
    return base::Error{"Witness request " + request.request_id + " already exists"};
  // Runs after the duplicate check, so a refused duplicate evicts nothing. Age alone decides,
  // whatever the session's status. With a limit of 0 the empty-queue test ends the loop, and the
  // new session is still stored.
  while (sessions_.size() >= max_sessions_ && !order_.empty()) {
    sessions_.erase(order_.front());
    order_.pop_front();
  }
  spdlog::info("Witness request submitted: id={}, chain={}, tx={}", request.request_id,
               engines::log_safe(request.source_chain), engines::log_safe(request.tx_hash));
  // Braced initialisers are evaluated left to right, so the id is copied before the request is
  // moved away. From here on only the session may be read.
  WitnessSession session{request.request_id, std::move(request), {}, {}, engines::unix_seconds(clock_)};
  order_.push_back(session.request_id);
  // A separate copy, so the map key is not read from a session that is being moved in the same
  // call.
  const std::string id = session.request_id;
  sessions_.emplace(id, std::move(session));
  return {};
}

std::optional<WitnessStatus> WitnessEngine::get_status(const std::string& request_id) const {
  std::shared_lock lock(sessions_mutex_);
  auto it = sessions_.find(request_id);
  // An evicted session looks the same to the caller as one that was never submitted.
  if (it == sessions_.end()) return std::nullopt;
  return it->second.status;
}

std::optional<WitnessSession> WitnessEngine::get_session(const std::string& request_id) const {
  std::shared_lock lock(sessions_mutex_);
  auto it = sessions_.find(request_id);
  if (it == sessions_.end()) return std::nullopt;
  return it->second;
}

std::optional<WitnessAttestation> WitnessEngine::get_attestation(const std::string& attestation_id) const {
  std::shared_lock lock(attestations_mutex_);
  auto it = attestations_.find(attestation_id);
  if (it == attestations_.end()) return std::nullopt;
  return it->second;
}

std::size_t WitnessEngine::session_count() const {
  std::shared_lock lock(sessions_mutex_);
  return sessions_.size();
}

}  // namespace tallowmar::witness
