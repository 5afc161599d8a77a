/*
 * Asks up to three contracts over eth_call for pending proposals and for their pause flag, and
 * returns a proposal when it first appears. poll() has check_contract() produce one Found per
 * check, then compares them with active_, keyed by address and kind of proposal: new keys are
 * logged and returned, known ones refreshed, and keys no longer seen are dropped. A failed read
 * counts as unknown and keeps the earlier state, so a network fault neither raises nor clears an
 * alert. None of these methods takes a lock, so callers must keep poll() from overlapping the
 * others.
 */
#include "src/upgrade_monitor/upgrade_monitor.h"

#include <spdlog/spdlog.h>

#include <algorithm>
#include <cctype>
#include <ctime>

#include "libs/base/log_target.h"
#include "src/network/registry/rpc.h"

namespace tallowmar::upgrade_monitor {

namespace {

spdlog::logger* logger() { return base::log_target<"upgrade_monitor">(); }

// Removes repeated prefixes as well, so "0x0x12" gives "12"; an upper-case "0X" stays. The result
// points into the argument, which must outlive it.
std::string_view strip_0x(std::string_view t) {
  while (t.starts_with("0x")) t.remove_prefix(2);
  return t;
}

bool is_ascii(std::string_view t) {
  return std::all_of(t.begin(), t.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

// True for empty text, so callers check the length first. The cast matters because isxdigit() is
// undefined for negative char values.
bool is_hex(std::string_view t) {
  return std::all_of(t.begin(), t.end(), [](char c) { return std::isxdigit(static_cast<unsigned char>(c)); });
}

// A system clock set before 1970 reads as 0 and doesn't wrap to a huge unsigned time.
std::uint64_t now_seconds() {
  auto t = std::chrono::system_clock::now().time_since_epoch();
  auto s = std::chrono::duration_cast<std::chrono::seconds>(t).count();
  return s < 0 ? 0 : static_cast<std::uint64_t>(s);
}

// Stops at the maximum, so an absurdly late proposal time can't wrap round and look executable
// already. Comparing with UINT64_MAX - b keeps the test itself from overflowing.
std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) { return a > UINT64_MAX - b ? UINT64_MAX : a + b; }

}  // namespace

// What one check learnt: a pending proposal, nothing pending, or nothing known (a read failed).
struct UpgradeMonitor::Found {
  enum Kind { kPending, kNone, kUnknown } kind;
  // Filled in only for kPending; for the other two kinds it holds defaults and must not be used.
  ProposalAlert alert;
};

std::string_view display_text(ProposalType type) {
  switch (type) {
    case ProposalType::ImplementationUpgrade: return "IMPLEMENTATION UPGRADE";
    case ProposalType::RegistrationFeeChange: return "REGISTRATION FEE CHANGE";
    case ProposalType::SignatureFeeChange: return "SIGNATURE FEE CHANGE";
    case ProposalType::TreasuryChange: return "TREASURY ADDRESS CHANGE";
    case ProposalType::ReserveChange: return "RESERVE ADDRESS CHANGE";
  }
  return "UNKNOWN";
}

std::string_view variant_name(ProposalType type) {
  switch (type) {
    case ProposalType::ImplementationUpgrade: return "ImplementationUpgrade";
    case ProposalType::RegistrationFeeChange: return "RegistrationFeeChange";
    case ProposalType::SignatureFeeChange: return "SignatureFeeChange";
    case ProposalType::TreasuryChange: return "TreasuryChange";
    case ProposalType::ReserveChange: return "ReserveChange";
  }
  return "Unknown";
}

// Forms the second half of the keys in active_, so every type needs its own suffix: two that
// shared one would overwrite each other on the same contract.
static std::string_view key_suffix(ProposalType type) {
  switch (type) {
    case ProposalType::ImplementationUpgrade: return "upgrade";
    case ProposalType::RegistrationFeeChange: return "reg_fee";
    case ProposalType::SignatureFeeChange: return "sig_fee";
    case ProposalType::TreasuryChange: return "treasury";
    case ProposalType::ReserveChange: return "reserve";
  }
  return "unknown";
}

// ordered_json writes the fields in the order they are assigned here.
nlohmann::ordered_json to_json(const ProposalAlert& a) {
  nlohmann::ordered_json j;
  j["contract_name"] = a.contract_name;
  j["contract_address"] = a.contract_address;
  j["proposal_type"] = variant_name(a.proposal_type);
  j["proposed_at"] = a.proposed_at;
  j["executable_at"] = a.executable_at;
  j["details"] = a.details;
  return j;
}

std::string fee_details(const U256& wei) {
  // ether with six decimals, rounded half up, from integers so no amount loses digits
  U256 micro = (wei + U256(500'000'000'000ull)) / U256(1'000'000'000'000ull);
  // The remainder has one to six digits, so the padding length can't go below zero. For
  // 1,500,000,000,000 wei, micro is 2 and frac becomes "000002", giving 0.000002 ETH.
  std::string frac = (micro % 1'000'000).str();
  frac.insert(0, 6 - frac.size(), '0');
  return "new fee: " + wei.str() + " wei (" + (micro / 1'000'000).str() + "." + frac + " ETH)";
}

base::Result<std::string> eth_call(std::string_view rpc_url, std::string_view to, std::string_view data) {
  return network::registry::eth_call(rpc_url, to, data);
}

// The names are more than labels: check_contract() compares them to choose its checks, and they
// key paused_. An empty address makes poll() skip that contract.
UpgradeMonitor::UpgradeMonitor(std::string rpc_url, std::string registry, std::string fee_collector,
                               std::string wallet_factory)
    : rpc_url_(std::move(rpc_url)),
      contracts_{{"AgentRegistry", std::move(registry)},
                 {"FeeCollector", std::move(fee_collector)},
                 {"WalletFactory", std::move(wallet_factory)}} {}

std::optional<std::string> UpgradeMonitor::read_address(std::string_view contract, std::string_view selector) const {
  auto r = eth_call(rpc_url_, contract, "0x" + std::string(selector));
  if (!r || !is_ascii(r.value())) return std::nullopt;
  std::string_view digits = strip_0x(r.value());
  // An address comes back as a 32-byte word, 64 hex digits, padded on the left: 24 digits of
  // padding, then the 40 that are returned. A bare "0x" is too short and becomes unknown, not a
  // zero address.
  if (digits.size() < 64 || !is_hex(digits.substr(0, 64))) return std::nullopt;
  return "0x" + std::string(digits.substr(24, 40));
}

std::optional<U256> UpgradeMonitor::read_uint256(std::string_view contract, std::string_view selector) const {
  auto r = eth_call(rpc_url_, contract, "0x" + std::string(selector));
  if (!r || !is_ascii(r.value())) return std::nullopt;
  std::string_view digits = strip_0x(r.value());
  if (digits.size() < 64) return std::nullopt;
  // Takes the last word of the answer, where read_address() takes the first; for an answer of one
  // word they are the same.
  std::string_view last = digits.substr(digits.size() - 64);
  if (!is_hex(last)) return std::nullopt;
  return U256("0x" + std::string(last));
}

// Appends one entry per check whatever its outcome, so found.size() is the number of checks made,
// which poll() uses in its warning.
void UpgradeMonitor::check_contract(const MonitoredContract& c, std::vector<std::pair<std::string, Found>>& found) {
  auto alert = [&](ProposalType type, std::uint64_t at, std::string details) {
    return Found{Found::kPending,
                 ProposalAlert{c.name, c.address, type, at, saturating_add(at, kTimelockSeconds), std::move(details)}};
  };
  auto key = [&](ProposalType type) { return c.address + ":" + std::string(key_suffix(type)); };
  // The proposal time first: zero means nothing pending whatever the value reads.
  auto read_time = [&](std::string_view selector) -> std::optional<std::optional<std::uint64_t>> {
    // The outer optional says whether the time could be read. The inner one is filled whenever the
    // outer is, so callers test the outer and may then use **at.
    auto t = read_uint256(c.address, selector);
    if (!t) return std::nullopt;                            // unknown
    if (*t > U256(UINT64_MAX)) return std::nullopt;         // not a time: unreadable
    return std::optional<std::uint64_t>(t->convert_to<std::uint64_t>());
  };

  // Implementation upgrade: the pending implementation, then its time.
  {
    Found f{Found::kNone, {}};
    auto impl = read_address(c.address, "bb057c5e");
    if (!impl) {
      f.kind = Found::kUnknown;
    } else if (strip_0x(*impl).find_first_not_of('0') != std::string_view::npos) {
      // Reached only for a non-zero implementation; if its time is zero, the check still ends as
      // nothing pending.
      auto at = read_time("08ee7ed8");
      if (!at) f.kind = Found::kUnknown;
      else if (**at != 0) f = alert(ProposalType::ImplementationUpgrade, **at, "new implementation: " + *impl);
    }
    found.emplace_back(key(ProposalType::ImplementationUpgrade), std::move(f));
  }

  // A time read, then (when a proposal is pending) the value read that gives its details.
  auto timed_check = [&](ProposalType type, std::string_view time_sel, auto read_details) {
    Found f{Found::kNone, {}};
    auto at = read_time(time_sel);
    if (!at) {
      f.kind = Found::kUnknown;
    } else if (**at != 0) {
      std::optional<std::string> details = read_details();
      // A known time with an unreadable value is unknown as a whole, so no alert goes out without
      // its details; the next poll tries again.
      if (!details) f.kind = Found::kUnknown;
      else f = alert(type, **at, std::move(*details));
    }
    found.emplace_back(key(type), std::move(f));
  };
  // A proposed fee of zero is a proposal; a zero address is reported as it reads.
  auto fee_check = [&](ProposalType type, std::string_view time_sel, std::string_view value_sel) {
    // Capturing by reference is fine because timed_check() calls the lambda before it returns.
    timed_check(type, time_sel, [&]() -> std::optional<std::string> {
      auto fee = read_uint256(c.address, value_sel);
      if (!fee) return std::nullopt;
      return fee_details(*fee);
    });
  };
  auto address_check = [&](ProposalType type, std::string_view time_sel, std::string_view addr_sel,
                           std::string_view label) {
    timed_check(type, time_sel, [&]() -> std::optional<std::string> {
      auto addr = read_address(c.address, addr_sel);
      if (!addr) return std::nullopt;
      return std::string(label) + *addr;
    });
  };

  // Together with the upgrade check this makes two checks for AgentRegistry, four for FeeCollector
  // and one for WalletFactory.
  if (c.name == "AgentRegistry") fee_check(ProposalType::RegistrationFeeChange, "43fce28b", "3067a089");
  if (c.name == "FeeCollector") {
    fee_check(ProposalType::SignatureFeeChange, "e7a3c81b", "92069194");
    address_check(ProposalType::TreasuryChange, "e8305a63", "6d1f016e", "new treasury: ");
    address_check(ProposalType::ReserveChange, "58b8d917", "9aee2097", "new reserve: ");
  }
}

void UpgradeMonitor::check_paused(const MonitoredContract& c) {
  auto flag = read_uint256(c.address, "5c975abb");
  if (!flag) return;  // unknown: the pause state stays as it was
  bool paused = *flag != 0;
  auto it = paused_.find(c.name);
  // A contract with no entry counts as not paused, so one found paused on the first poll is warned
  // about, while one found running is passed over in silence.
  bool previous = it != paused_.end() && it->second;
  if (paused && !previous)
    logger()->warn("=== CONTRACT PAUSED === {} ({}) — operations may be restricted", c.name, c.address);
  else if (!paused && previous)
    logger()->info("Contract unpaused: {} ({})", c.name, c.address);
  paused_[c.name] = paused;
}

std::vector<ProposalAlert> UpgradeMonitor::poll() {
  // Taken before the reads, so it marks the start of a poll, even one in which every read fails.
  last_poll_ = std::chrono::steady_clock::now();
  std::vector<ProposalAlert> fresh;
  std::vector<std::string> seen;
  const auto contracts = contracts_;
  for (const auto& c : contracts) {
    if (c.address.empty()) continue;
    std::vector<std::pair<std::string, Found>> found;
    check_contract(c, found);
    std::size_t unknown = 0;
    for (auto& [key, f] : found) {
      if (f.kind == Found::kUnknown) {
        ++unknown;
        // Only a key that was already active is kept; an unknown result never creates an alert.
        if (active_.count(key)) seen.push_back(key);  // keep what we knew
        continue;
      }
      // Leaving the key out of `seen` is what lets the loop at the end remove a proposal that was
      // executed or withdrawn.
      if (f.kind == Found::kNone) continue;
      seen.push_back(key);
      if (!active_.count(key)) {
        const ProposalAlert& a = f.alert;
        std::uint64_t now = now_seconds();
        // The subtraction is unsigned, so a time already past has to be caught first and shown as
        // 0. With 90,000 seconds to go the log says 25.0h.
        double hours = a.executable_at > now ? static_cast<double>(a.executable_at - now) / 3600.0 : 0.0;
        if (a.proposal_type == ProposalType::ImplementationUpgrade)
          logger()->warn("=== UPGRADE PROPOSED === {} ({}) -> new impl: {} | executable at: {} (in {:.1f}h)",
                         a.contract_name, a.contract_address, a.details, a.executable_at, hours);
        else
          logger()->warn("=== {} === {} ({}) | executable at: {} (in {:.1f}h) | {}", display_text(a.proposal_type),
                         a.contract_name, a.contract_address, a.executable_at, hours, a.details);
        // `a` refers to f.alert, so this copy has to be made before the move below empties it.
        fresh.push_back(a);
      }
      // Known proposals are overwritten too: a changed time or value shows up in active_alerts(),
      // but isn't returned as new because the key is the same.
      active_[key] = std::move(f.alert);
    }
    if (unknown > 0)
      logger()->warn("⚠️ Upgrade monitor could not read {} of {} proposal check(s) on {} ({})", unknown,
                     found.size(), c.name, c.address);
    check_paused(c);
  }
  // Runs after all contracts have been read; inside the loop above it would drop the proposals of
  // contracts whose turn had not come yet.
  for (auto it = active_.begin(); it != active_.end();) {
    if (std::find(seen.begin(), seen.end(), it->first) != seen.end()) {
      ++it;
      continue;
    }
    logger()->info("Proposal resolved: {} on {} ({})", display_text(it->second.proposal_type),
                   it->second.contract_name, it->second.contract_address);
    it = active_.erase(it);
  }
  return fresh;
}

// Gives the state left by the last poll without any network call, including alerts kept through
// failed reads.
std::vector<ProposalAlert> UpgradeMonitor::active_alerts() const {
  std::vector<ProposalAlert> out;
  for (const auto& [k, a] : active_) out.push_back(a);
  return out;
}

// Walks the contracts and not the map, so the names come in the constructor's order. A contract
// whose flag has never been read is left out.
std::vector<std::string> UpgradeMonitor::paused_contracts() const {
  std::vector<std::string> out;
  for (const auto& c : contracts_) {
    auto it = paused_.find(c.name);
    if (it != paused_.end() && it->second) out.push_back(c.name);
  }
  return out;
}

}  // namespace tallowmar::upgrade_monitor
