// Routing and sends of universal accounts: the choice of the chain to pay from, and the record of a
// routed send. Nothing here executes a send; a recorded one stays in `Routing`.
#include <spdlog/spdlog.h>

#include <algorithm>

#include "src/universal_account/universal_account.h"

namespace tallowmar::universal_account {

using engines::log_safe;

const char* send_status_text(SendStatus s) {
  switch (s) {
    case SendStatus::Pending: return "Pending";
    case SendStatus::Routing: return "Routing";
    case SendStatus::Signing: return "Signing";
    case SendStatus::Broadcasting: return "Broadcasting";
    case SendStatus::Confirmed: return "Confirmed";
    case SendStatus::Failed: return "Failed";
  }
  // A value outside the enumerators reads as Pending.
  return "Pending";
}

namespace {

// Null stands both for a chain the account has no address on and for an address that is switched
// off, so callers need just one test. The pointer refers into the account's own map.
const ChainAddress* active_address(const UniversalAccount& a, const std::string& chain) {
  auto it = a.addresses.find(chain);
  return it != a.addresses.end() && it->second.is_active ? &it->second : nullptr;
}

RoutingDecision decide(const UniversalRouteRequest& r, const std::string& source, const ChainAddress& from,
                       const std::string& destination, std::string fee, std::string reason) {
  // Filled by position, so the order here must follow the fields of `RoutingDecision`.
  return {source, from.address, destination, r.to, r.amount, r.token, std::move(fee), std::move(reason)};
}

}  // namespace

// Tries three sources in turn: the preferred chain, the recipient's chain, then any chain that can
// pay. It only reads; no balance is reserved or reduced by a decision.
base::Result<RoutingDecision> UniversalAccountEngine::route_send(const UniversalRouteRequest& r) const {
  const UniversalAccount* account = this->account(r.account_id);
  if (!account) return base::Error{"Account " + r.account_id + " not found"};
  if (!account->is_active) return base::Error{"Account " + r.account_id + " is deactivated"};
  // May be null. The balance check then answers false and the candidate loop is skipped, so the
  // call ends in the "No chain has sufficient" error.
  const UnifiedBalance* record = balance(r.account_id);
  const auto amount = engines::parse_u128(r.amount);
  if (!amount) return base::Error{"Invalid amount: " + r.amount};
  if (*amount == 0) return base::Error{"Send amount must be greater than zero"};

  // The preference is a wish, not a demand: without an active address or enough balance there, the
  // search goes on below.
  if (r.preferred_chain)
    if (const ChainAddress* from = active_address(*account, *r.preferred_chain)) {
      if (chain_has_sufficient_balance(record, *r.preferred_chain, r.token, *amount))
        return decide(r, *r.preferred_chain, *from, *r.preferred_chain, "0",
                      "User preferred chain with sufficient balance");
      spdlog::debug("Preferred chain {} has insufficient balance for account {}, falling through",
                    log_safe(*r.preferred_chain), r.account_id);
    }

  // Stays empty when nothing tells which chain the recipient is on. That differs from a recipient
  // known to be on ethereum, although both give the same `destination`: only a known chain may
  // take the same-chain shortcut.
  std::optional<std::string> found;
  if (const UniversalAccount* recipient = get_account_by_address(r.to))
    for (const auto& [chain, a] : recipient->addresses)
      if (a.address == r.to) {
        found = chain;
        break;
      }
  // Tests just the shape, "0x" plus 40 more characters, and does not check that they are hex
  // digits.
  if (!found && r.to.size() == 42 && r.to.starts_with("0x")) found = "ethereum";
  const std::string destination = found.value_or("ethereum");
  if (found)
    if (const ChainAddress* from = active_address(*account, destination);
        from && chain_has_sufficient_balance(record, destination, r.token, *amount))
      return decide(r, destination, *from, destination, "0", "Same chain as recipient — no cross-chain needed");

  // Borrows pointers into the balance record and the account instead of copying; both outlive the
  // list, which is local to this call.
  struct Candidate {
    const std::string* chain;
    const ChainAddress* from;
    unsigned fee;
  };
  std::vector<Candidate> candidates;
  if (record)
    for (const auto& c : record->chains) {
      const ChainAddress* from = active_address(*account, c.chain);
      // A chain that does not hold the token reports 0, and since the amount is at least 1 it
      // drops out here.
      if (!from || available_balance(c, r.token) < *amount) continue;
      candidates.push_back({&c.chain, from, c.chain == destination ? 0u : 1u});
    }
  if (candidates.empty())
    return base::Error{"No chain has sufficient " + r.token + " balance to send " + r.amount + " for account " +
                       r.account_id};
  // The fee decides first, then the chain name, so equal candidates give the same answer whatever
  // their stored order. The size of a balance plays no part once it covers the amount: with
  // ethereum as an unfunded destination and both base and polygon able to pay, base wins by name.
  std::stable_sort(candidates.begin(), candidates.end(), [](const Candidate& a, const Candidate& b) {
    return a.fee != b.fee ? a.fee < b.fee : *a.chain < *b.chain;
  });
  const Candidate& best = candidates.front();
  std::string reason = *best.chain == destination
                           ? std::string("Same chain as destination — lowest fee")
                           : "Best available balance on " + *best.chain + " (cross-chain to " + destination + ")";
  return decide(r, *best.chain, *best.from, destination, std::to_string(best.fee), std::move(reason));
}

base::Result<SendResult> UniversalAccountEngine::initiate_send(UniversalRouteRequest r) {
  // The limit is on the whole map, so recorded sends count whatever their status.
  if (sends_.size() >= kMaxSends)
    return base::Error{"Too many active send operations (10000 max) — cleanup required"};
  // Routing comes before the id and the record, so a refused request leaves nothing behind.
  auto decision = route_send(r);
  if (!decision) return base::Error{decision.error()};
  const std::uint64_t now = engines::unix_seconds(clock_);
  const std::string seed = r.account_id + r.to + r.amount + std::to_string(now);
  SendResult send;
  // An identical request within the same second has the same seed, so the callback lets the
  // generator ask whether an id is already taken.
  send.request_id = engines::fresh_engine_id("send-", seed, [this](const std::string& id) { return sends_.contains(id); });
  send.routing = std::move(decision).value();
  send.status = SendStatus::Routing;
  spdlog::info("Send initiated: id={}, account={}, route={}->{}({}), amount={} {}", send.request_id, r.account_id,
               log_safe(send.routing.source_chain), log_safe(send.routing.destination_chain), log_safe(r.to),
               log_safe(r.amount), log_safe(r.token));
  // The map keeps its own copy; later changes to the stored send do not reach the one returned.
  sends_[send.request_id] = send;
  return send;
}

}  // namespace tallowmar::universal_account
