#include "src/node/shared_sync.h"

#include <chrono>

#include "src/node/log.h"

namespace tallowmar::node {

namespace {

constexpr std::string_view kFailedPrefix = "FAILED:";

bool is_failed(std::string_view value) { return value.substr(0, kFailedPrefix.size()) == kFailedPrefix; }

// Oldest counted ids go first, but never one whose session the handler still holds: it could be
// reported again, and it must not be counted twice. The handler lets sessions go in about the order
// they finished, the order they were counted in, so the cut stops at the first id still held rather
// than walking the many thousands behind it on every tick under sustained load; one it stops short
// of goes on a later tick.
void prune_counted(api::rest::SharedState& state, SyncBook& book, const sessions::SessionManager& held) {
  if (state.counted_results.size() <= kMaxCountedResults) return;
  while (state.counted_results.size() > kKeptCountedResults && !book.counted_order.empty()) {
    const std::string& id = book.counted_order.front();
    if (held.get_signing(id)) break;
    state.counted_results.erase(id);
    book.counted_order.pop_front();
  }
}

// Finished entries only, oldest first, and none younger than kResultMinLifetime while the map
// stays within kHardMaxSigningResults; delivered ones (no callback waiting) before undelivered
// ones, whose callback entry goes with them. Pending entries are what clients are waiting for.
void prune_results(api::rest::SharedState& state, SyncBook& book, SyncBook::Time now) {
  if (state.signing_results.size() <= kMaxSigningResults) return;
  // A place counts while it is its entry's latest outcome; older places of an id are left behind.
  auto current = [&](const std::pair<std::string, SyncBook::Time>& place) {
    auto at = book.result_at.find(place.first);
    if (at == book.result_at.end() || at->second != place.second) return false;
    auto it = state.signing_results.find(place.first);
    return it != state.signing_results.end() && !it->second.second.empty();
  };
  auto& order = book.result_order;
  for (const bool over_hard_bound : {false, true}) {
    const std::size_t target = over_hard_bound ? kHardMaxSigningResults : kKeptSigningResults;
    for (const bool undelivered_too : {false, true}) {
      std::deque<std::pair<std::string, SyncBook::Time>> kept;
      while (state.signing_results.size() > target && !order.empty()) {
        if (!over_hard_bound && now - order.front().second < kResultMinLifetime) break;
        auto place = std::move(order.front());
        order.pop_front();
        if (!current(place)) continue;
        if (!undelivered_too && state.callback_urls.contains(place.first)) {
          kept.push_back(std::move(place));
          continue;
        }
        state.callback_urls.erase(place.first);
        state.signing_results.erase(place.first);
        book.result_at.erase(place.first);
      }
      for (auto it = kept.rbegin(); it != kept.rend(); ++it) order.push_front(std::move(*it));
    }
  }
}

// Stores a finished outcome in the map; its age counts from when its text last changed.
void store_outcome(api::rest::SharedState& state, SyncBook& book, const std::string& request_id, std::string wallet_id,
                   std::string text, SyncBook::Time now) {
  auto& entry = state.signing_results[request_id];
  if (entry.second != text) {
    book.result_order.emplace_back(request_id, now);
    book.result_at.insert_or_assign(request_id, now);
  }
  entry = {std::move(wallet_id), std::move(text)};
  state.admission.ended(request_id, entry.first, entry.second, std::chrono::steady_clock::now());
}

// Pending entries written at least kPendingDeadline ago: one whose session is still held is left
// to that session (looked at again a deadline later); one with none held will never be finished by
// anything, so it fails with a text saying so instead of staying pending for ever.
void fail_overdue_pending(api::rest::SharedState& state, SyncBook& book, const sessions::SessionManager& held,
                          SyncBook::Time now) {
  auto& order = state.pending_order;
  while (!order.empty() && now - order.front().first >= kPendingDeadline) {
    std::string id = std::move(order.front().second);
    order.pop_front();
    auto it = state.signing_results.find(id);
    if (it == state.signing_results.end() || !it->second.second.empty()) continue;  // finished meanwhile
    if (held.get_signing(id)) {
      order.emplace_back(now, std::move(id));
      continue;
    }
    log()->warn("Sign request {} for wallet {} has no result by the signing deadline — recorded as failed", safe(id),
                safe(it->second.first));
    store_outcome(state, book, id, it->second.first, std::string(kPendingExpiredText), now);
  }
}

void prune_chain_map(api::rest::SharedState& state) {
  if (state.chain_by_request.size() <= kMaxChainEntries) return;
  std::size_t drop = state.chain_by_request.size() - kKeptChainEntries;
  for (auto it = state.chain_by_request.begin(); drop > 0 && it != state.chain_by_request.end(); --drop)
    it = state.chain_by_request.erase(it);
}

// One finished request into the shared state: counted and charged once, rewritten when seen again.
void record_result(AgentNode& node, api::rest::SharedState& state, SyncBook& book, protocol::SigningResult result,
                   std::vector<FeeDue>& fees, SyncBook::Time now) {
  auto& protocol = node.protocol();
  // A failure is not final: an ECDSA member that failed (no presignature of its own) still
  // completes when the others' partials arrive. So a failure is recorded but neither counted
  // nor charged, and its request keeps its chain and coordinator marks for that completion.
  const bool failed = result.status == "failed" || is_failed(*result.signature);
  if (!failed && state.counted_results.insert(result.request_id).second) {
    book.counted_order.push_back(result.request_id);
    ++state.total_signings;
    ++state.wallet_counts[result.wallet_id];
    if (auto chain = state.chain_by_request.find(result.request_id); chain != state.chain_by_request.end()) {
      ++state.chain_counts[chain->second];
      state.chain_by_request.erase(chain);
    }
    if (node.is_coordinator(result.request_id)) {
      FeeDue fee{result.request_id, result.wallet_id, {}};
      if (auto meta = protocol.wallet_metadata().find(result.wallet_id); meta != protocol.wallet_metadata().end())
        fee.committee = meta->second.committee;
      fees.push_back(std::move(fee));
    }
    node.forget_request(result.request_id);
  }
  store_outcome(state, book, result.request_id, result.wallet_id, std::move(*result.signature), now);
}

}  // namespace

void sync_held_wallets(AgentNode& node, api::rest::SharedState& state) {
  state.wallet_ids.clear();
  state.wallet_schemes.clear();
  for (const auto& [id, keys] : node.protocol().wallets()) {
    state.wallet_ids.push_back(id);
    state.wallet_schemes.insert_or_assign(id, keys.use_ecdsa ? "ecdsa" : "frost_schnorr");
  }
  // The records go with them: an owner check of a wallet just made or joined here must find the
  // creator this agent recorded, not fall back to the factory for it.
  // The list starts empty, so the first sync after a start adds the wallets loaded from storage.
  const std::size_t before = state.wallets.size();
  state.wallets.clear();
  for (const auto& [id, record] : node.protocol().wallet_metadata()) state.wallets.push_back(record);
  if (state.wallets.size() > before) state.total_dkg += state.wallets.size() - before;
}

std::vector<FeeDue> sync_shared_state(AgentNode& node, api::rest::SharedState& state, SyncBook& book,
                                      SyncBook::Time now) {
  auto& protocol = node.protocol();
  auto& sessions = protocol.session_manager();

  const auto active = sessions.active_counts();
  state.active_signing_sessions = active.signing;
  state.active_dkg_sessions = active.dkg;
  state.connected_peers = node.connected_peers().size();
  state.connected_peer_ids.clear();
  for (const auto& peer : node.connected_peers()) state.connected_peer_ids.push_back(peer.to_base58());

  sync_held_wallets(node, state);

  // Only the outcomes set since the last sync: every other one the handler still reports was
  // recorded then, counted at most once, and writing it again would change nothing but bring back
  // an entry pruned since, as if it had just arrived (ahead of the newer ones in the pruning
  // order). That also keeps the copying and recording linear in the results of one period; of the
  // thousands of finished sessions the handler holds under sustained load, each costs only the
  // comparison of its sequence figure.
  std::vector<FeeDue> fees;
  const std::uint64_t reported_up_to = protocol.last_signing_outcome();
  for (auto& result : protocol.signing_results_changed_after(book.synced_outcomes)) {
    if (!result.signature || result.signature->empty()) continue;
    record_result(node, state, book, std::move(result), fees, now);
  }
  book.synced_outcomes = reported_up_to;

  fail_overdue_pending(state, book, sessions, now);
  prune_counted(state, book, sessions);
  prune_results(state, book, now);
  prune_chain_map(state);
  return fees;
}

std::vector<FeeDue> sync_new_results(AgentNode& node, api::rest::SharedState& state, SyncBook& book,
                                     std::vector<protocol::SigningResult> results, SyncBook::Time now) {
  std::vector<FeeDue> fees;
  for (auto& result : results) {
    if (!result.signature || result.signature->empty()) continue;
    record_result(node, state, book, std::move(result), fees, now);
  }
  return fees;
}

}  // namespace tallowmar::node
