// The 2-second step that copies the node's figures and the signing outcomes set since the last one
// into SharedState, and the step between two of them that records the results finished meanwhile.
//
// Every result is counted at most once: a result seen again (or reported again by the handler) is
// only rewritten, never recounted. Only complete signatures count as signings and only the
// request's coordinator pays the fee for one, so a committee pays once per signature; a failed
// request is recorded as failed and costs nothing, and a completion that follows its failure
// replaces it and is counted and charged then. The wallet list starts empty, so the first sync
// after start-up adds the wallets loaded from storage to the key-generation count.
//
// The bookkeeping stays bounded without losing anything a client still waits for: pending entries
// of the results map are never pruned but fail once nothing can finish them any more (past the
// signing deadline with no session of theirs held); finished ones go oldest first (those whose
// callback was delivered before those still waiting, whose callback entry goes with them), and none
// younger than ten minutes unless the map would otherwise hold more than its hard bound.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "src/api/rest/shared_state.h"
#include "src/node/agent_node.h"

namespace tallowmar::node {

inline constexpr std::size_t kMaxCountedResults = 5000;   // cut to kKeptCountedResults beyond this
inline constexpr std::size_t kKeptCountedResults = 2500;
inline constexpr std::size_t kMaxSigningResults = 1000;   // cut to kKeptSigningResults beyond this
inline constexpr std::size_t kKeptSigningResults = 500;
// A finished result stays readable this long after it arrived, while the map holds no more than
// kHardMaxSigningResults; beyond that the oldest go whatever their age.
inline constexpr std::chrono::minutes kResultMinLifetime{10};
inline constexpr std::size_t kHardMaxSigningResults = 10'000;
// A pending entry with no session of its own held this long after it was written fails: its
// session would have timed out by then (the signing deadline), so nothing will finish it.
inline constexpr std::chrono::seconds kPendingDeadline{15};
inline constexpr std::string_view kPendingExpiredText = "FAILED:no signing result by the signing deadline";
inline constexpr std::size_t kMaxChainEntries = 5000;     // cut to kKeptChainEntries beyond this
inline constexpr std::size_t kKeptChainEntries = 2500;

// What the loop remembers between syncs (the SharedState maps have no order of their own).
struct SyncBook {
  using Time = std::chrono::steady_clock::time_point;
  std::deque<std::string> counted_order;  // ids in SharedState::counted_results, oldest first
  // Ids with when their latest outcome arrived, oldest first; an id whose outcome changed since
  // appears again further back, and only the place matching result_at counts.
  std::deque<std::pair<std::string, Time>> result_order;
  std::unordered_map<std::string, Time> result_at;
  std::uint64_t synced_outcomes = 0;  // the handler's last_signing_outcome at the last sync
};

// A fee the coordinator owes for one completed signature.
struct FeeDue {
  std::string request_id;
  std::string wallet_id;
  std::vector<std::string> committee;  // from the wallet's record; empty when there is none
};

// Runs under the SharedState lock (the caller holds it); does no I/O. The statistics are saved by
// the caller after releasing the lock. `now` is on the clock the API stamps pending entries with.
std::vector<FeeDue> sync_shared_state(AgentNode& node, api::rest::SharedState& state, SyncBook& book,
                                      SyncBook::Time now = std::chrono::steady_clock::now());

// The wallets this agent holds (wallet_ids, wallet_schemes) and their records (wallets), as the
// signing routes and the owner checks read them; part of every sync, and run between syncs when the
// set changed. Under the SharedState lock.
void sync_held_wallets(AgentNode& node, api::rest::SharedState& state);

// The results that have just finished, recorded the same way between two syncs so that clients see
// them at once. Nothing is pruned here: the sync, which sees every result still held, does that
// (pruning a counted id the handler still reports would count it again).
std::vector<FeeDue> sync_new_results(AgentNode& node, api::rest::SharedState& state, SyncBook& book,
                                     std::vector<protocol::SigningResult> results,
                                     SyncBook::Time now = std::chrono::steady_clock::now());

}  // namespace tallowmar::node
