/*
 * Keeps exchanges and attestation sessions in memory and answers queries about them. An exchange
 * registers first and gets an id; that id is then needed to request an attestation, which opens a
 * session whose own id leads to its status. Both requests check their input before they change a
 * map, so a refusal leaves the engine as it was. At the cap, a new exchange is refused, while a
 * new session pushes out the oldest ones in the order kept by session_order_.
 */
#include "src/solvency/solvency.h"

#include <spdlog/spdlog.h>

#include "libs/base/hex.h"

namespace tallowmar::solvency {

std::string AttestationStatus::text() const {
  switch (kind) {
    case Kind::Pending: return "pending";
    case Kind::Verifying: return "verifying (" + std::to_string(done) + "/" + std::to_string(total) + ")";
    case Kind::Complete: return "complete";
    case Kind::Failed: return "failed: " + reason;
  }
  return "pending";
}

std::optional<std::array<std::uint8_t, 32>> parse_liabilities_root(std::string_view text) {
  while (text.starts_with("0x")) text.remove_prefix(2);
  std::array<std::uint8_t, 32> root{};
  // The length is tested first, so exactly 32 bytes are decoded: 64 digits at two per byte.
  if (text.size() != 64 || !base::from_hex_into(text, root)) return std::nullopt;
  return root;
}

SolvencyEngine::SolvencyEngine(engines::Clock clock, std::size_t max_exchanges, std::size_t max_sessions)
    : clock_(std::move(clock)), max_exchanges_(max_exchanges), max_sessions_(max_sessions) {
  spdlog::info("Solvency engine initialized (QUAVEL: Verifiable Solvency Protocol)");
}

base::Result<std::string> SolvencyEngine::register_exchange(const std::string& name, const std::string& owner_address,
                                                            std::vector<std::string> chains) {
  if (name.empty()) return base::Error{"Exchange name cannot be empty"};
  if (owner_address.empty()) return base::Error{"Owner address cannot be empty"};
  if (chains.empty()) return base::Error{"Exchange must operate on at least one chain"};
  if (exchanges_.size() >= max_exchanges_)
    return base::Error{"Too many exchanges registered (max " + std::to_string(max_exchanges_) + ")"};
  const std::uint64_t now = engines::unix_seconds(clock_);
  // The seed joins name, owner and second but not the chains, so registering the same exchange
  // twice in one second starts from the same seed; the callback lets a taken id be detected.
  const std::string id = engines::fresh_engine_id("ex-", name + owner_address + std::to_string(now),
                                                  [this](const std::string& i) { return exchanges_.contains(i); });
  spdlog::info("Exchange registered: id={}, name={}, chains={}", id, engines::log_safe(name), chains.size());
  exchanges_[id] = Exchange{id, name, owner_address, std::move(chains), now, 0, 0, true};
  return id;
}

base::Result<std::string> SolvencyEngine::request_attestation(const AttestationRequest& request) {
  auto it = exchanges_.find(request.exchange_id);
  if (it == exchanges_.end()) return base::Error{"Exchange " + request.exchange_id + " not found"};
  const Exchange& ex = it->second;
  if (!ex.is_active) return base::Error{"Exchange " + request.exchange_id + " is deactivated"};
  if (request.addresses.empty()) return base::Error{"Attestation request must include at least one chain address"};
  const std::uint64_t now = engines::unix_seconds(clock_);
  if (ex.last_attestation_at != 0) {
    // A clock that has stepped back counts as no time elapsed, where plain unsigned subtraction
    // would wrap. With the last attestation at 1000 and now at 1100, 300 - 100 = 200 seconds
    // remain.
    const std::uint64_t elapsed = now > ex.last_attestation_at ? now - ex.last_attestation_at : 0;
    if (attestation_interval_ > elapsed)
      return base::Error{"Attestation interval not elapsed — " + std::to_string(attestation_interval_ - elapsed) +
                         " seconds remaining"};
  }
  const std::string id = engines::fresh_engine_id("att-", request.exchange_id + std::to_string(now),
                                                  [this](const std::string& i) { return sessions_.contains(i); });
  // Makes room by dropping from the front, the oldest. Map and queue must change together, or an
  // id would stay behind in one of them. The empty check ends the loop even with a cap of 0.
  while (sessions_.size() >= max_sessions_ && !session_order_.empty()) {
    sessions_.erase(session_order_.front());
    session_order_.pop_front();
  }
  // Counts map entries, so a chain listed without addresses counts too.
  const auto chain_count = static_cast<std::uint32_t>(request.addresses.size());
  sessions_[id] = AttestationSession{id, request.exchange_id, {}, now, chain_count};
  session_order_.push_back(id);
  spdlog::info("Attestation requested: id={}, exchange={}, chains={}", id, request.exchange_id, chain_count);
  return id;
}

// An id that was never issued and one whose session has been dropped look the same here: none.
std::optional<AttestationStatus> SolvencyEngine::get_attestation_status(const std::string& attestation_id) const {
  auto it = sessions_.find(attestation_id);
  if (it == sessions_.end()) return std::nullopt;
  return it->second.status;
}

// Gives the first `limit` records from the front of the stored order, while latest_attestation
// reads the back. The pointers lead into history_ and hold only until that exchange's vector
// changes.
std::vector<const SolvencyAttestation*> SolvencyEngine::get_attestation_history(const std::string& exchange_id,
                                                                                std::size_t limit) const {
  std::vector<const SolvencyAttestation*> out;
  auto it = history_.find(exchange_id);
  if (it == history_.end()) return out;
  for (const auto& a : it->second) {
    if (out.size() >= limit) break;
    out.push_back(&a);
  }
  return out;
}

const SolvencyAttestation* SolvencyEngine::latest_attestation(const std::string& exchange_id) const {
  auto it = history_.find(exchange_id);
  return it == history_.end() || it->second.empty() ? nullptr : &it->second.back();
}

const Exchange* SolvencyEngine::exchange(const std::string& exchange_id) const {
  auto it = exchanges_.find(exchange_id);
  return it == exchanges_.end() ? nullptr : &it->second;
}

}  // namespace tallowmar::solvency
