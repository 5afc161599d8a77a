// Watches the network's governed contracts for pending changes the operator should know about.
//
// AgentRegistry, FeeCollector and WalletFactory are upgradeable and parameterised behind a time
// lock, and can be paused. Each poll reads their public proposal state with plain eth_calls, raises
// one alert per pending proposal (announced once, at warn), clears an alert when its proposal is no
// longer pending, and tracks each contract's pause flag. The monitor is pull-style: it owns no timer;
// the command loop calls poll() and copies active_alerts() and paused_contracts() out afterwards.
//
// A read that fails (endpoint down, time-out, malformed answer) is "unknown", never "nothing
// pending": an alert whose proposal could not be read stays active, so a flaky endpoint does not
// produce false "resolved" lines followed by repeated announcements. Amounts are read as full
// 256-bit words and shown exactly.
#pragma once

#include <boost/multiprecision/cpp_int.hpp>
#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "libs/base/result.h"
#include "src/upgrade_monitor/proposal_alert.h"

namespace tallowmar::upgrade_monitor {

using U256 = boost::multiprecision::uint256_t;

// Members in the order contract_name, contract_address, proposal_type, proposed_at, executable_at, details.
nlohmann::ordered_json to_json(const ProposalAlert& alert);

struct MonitoredContract {
  std::string name;
  std::string address;
};

// "new fee: {} wei ({:.6} ETH)" with the exact decimal amount.
std::string fee_details(const U256& wei);

class UpgradeMonitor {
 public:
  UpgradeMonitor(std::string rpc_url, std::string registry, std::string fee_collector, std::string wallet_factory);

  // One pass over all contracts; the alerts raised for the first time, in contract then check order.
  std::vector<ProposalAlert> poll();

  std::vector<ProposalAlert> active_alerts() const;  // in key order
  std::vector<std::string> paused_contracts() const;

  // One contract read each; nothing when the read failed or its answer is not a word of the kind.
  std::optional<std::string> read_address(std::string_view contract, std::string_view selector) const;
  std::optional<U256> read_uint256(std::string_view contract, std::string_view selector) const;

  const std::vector<MonitoredContract>& contracts() const { return contracts_; }

 private:
  struct Found;
  void check_contract(const MonitoredContract& c, std::vector<std::pair<std::string, Found>>& found);
  void check_paused(const MonitoredContract& c);

  std::string rpc_url_;
  std::vector<MonitoredContract> contracts_;
  std::chrono::seconds poll_interval_{300};  // the caller's timer sets the pace
  std::optional<std::chrono::steady_clock::time_point> last_poll_;
  std::map<std::string, ProposalAlert> active_;
  std::map<std::string, bool> paused_;
};

// The monitor's contract read: the registry client's eth_call, same texts and time limit.
base::Result<std::string> eth_call(std::string_view rpc_url, std::string_view to, std::string_view data);

}  // namespace tallowmar::upgrade_monitor
