// Universal accounts: one identity (a committee's secp256k1 and Ed25519 group keys) with an
// identifier on each of 71 chains, and the routing of sends between those chains.
//
// Bookkeeping only, in memory: accounts, their indexes, per-owner quotas, balance records and the
// sends routed from them are computed and recorded here; nothing is signed, broadcast or queried
// on any chain. The per-chain identifiers are SHA-256(group key || chain name) ("0x" + 20 bytes
// on secp256k1 chains, 32 bytes of hex on Ed25519 chains): account identifiers, not addresses that
// any key controls on a real chain. Balance records are created empty and nothing fills them, so
// as the system stands every routing request ends with "No chain has sufficient ...".
//
// The engine is not thread-safe; its owner (the API) holds `mutex()` for each operation.
#pragma once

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

namespace tallowmar::universal_account {

using engines::u128;

enum class CurveType { Secp256k1, Ed25519 };
const char* curve_text(CurveType c);  // "Secp256k1" / "Ed25519"

CurveType chain_curve_type(std::string_view chain);
const std::vector<std::string>& all_supported_chains();  // 71 names, derivation order

struct ChainAddress {
  std::string chain;
  std::string address;
  CurveType curve_type = CurveType::Secp256k1;
  bool is_active = true;
};

struct UniversalAccount {
  std::string account_id;
  std::string owner_address;
  std::vector<std::uint8_t> secp256k1_group_key;
  std::vector<std::uint8_t> ed25519_group_key;
  std::map<std::string, ChainAddress> addresses;  // by chain name
  std::uint16_t threshold = 0;
  std::uint16_t committee_size = 0;
  std::uint64_t created_at = 0;
  bool is_active = true;
};

struct TokenBalance {
  std::string symbol;
  std::optional<std::string> contract_address;
  std::string balance;
  std::uint8_t decimals = 0;
};

struct ChainBalance {
  std::string chain;
  std::string address;
  std::string native_balance;
  std::string native_symbol;
  std::vector<TokenBalance> tokens;
  std::uint64_t last_updated = 0;
};

struct UnifiedBalance {
  std::string account_id;
  std::vector<ChainBalance> chains;
  std::uint64_t total_chains = 0;
  std::uint64_t last_aggregated = 0;
};

struct UniversalStats {
  std::uint64_t total_accounts = 0, active_accounts = 0, total_addresses = 0;
  std::uint64_t active_sends = 0, confirmed_sends = 0, failed_sends = 0;
};

// --- routing and sends ---

struct UniversalRouteRequest {
  std::string account_id;
  std::string to;
  std::string amount;
  std::string token;
  std::optional<std::string> preferred_chain;
};

struct RoutingDecision {
  std::string source_chain, source_address, destination_chain, destination_address, amount, token, estimated_fee,
      reason;
};

enum class SendStatus { Pending, Routing, Signing, Broadcasting, Confirmed, Failed };
const char* send_status_text(SendStatus s);

struct SendResult {
  std::string request_id;
  RoutingDecision routing;
  std::optional<std::string> tx_hash;
  SendStatus status = SendStatus::Routing;
};

inline constexpr std::size_t kMaxAccountsPerOwner = 100;
inline constexpr std::size_t kMaxSends = 10'000;
inline constexpr std::size_t kDefaultMaxAccounts = 100'000;

u128 available_balance(const ChainBalance& balance, std::string_view token);
bool chain_has_sufficient_balance(const UnifiedBalance* balance, std::string_view chain, std::string_view token,
                                  u128 amount);

class UniversalAccountEngine {
 public:
  explicit UniversalAccountEngine(engines::Clock clock = engines::system_clock(),
                                  std::size_t max_accounts = kDefaultMaxAccounts);

  base::Result<UniversalAccount> create_account(const std::string& owner_address, std::vector<std::uint8_t> secp_key,
                                                std::vector<std::uint8_t> ed_key, std::uint16_t threshold,
                                                std::uint16_t committee_size);
  base::Result<void> deactivate_account(const std::string& account_id, const std::string& owner_address);
  std::vector<const UniversalAccount*> get_owner_accounts(const std::string& owner_address) const;
  const UniversalAccount* get_account_by_address(const std::string& address) const;
  const UniversalAccount* account(const std::string& account_id) const;
  const UnifiedBalance* balance(const std::string& account_id) const;
  const SendResult* send(const std::string& request_id) const;
  UniversalStats stats() const;

  base::Result<RoutingDecision> route_send(const UniversalRouteRequest& request) const;
  base::Result<SendResult> initiate_send(UniversalRouteRequest request);

  // The one way balance records change; the system itself never calls it (tests do).
  UnifiedBalance* mutable_balance(const std::string& account_id);

  std::mutex& mutex() const { return mutex_; }

 private:
  engines::Clock clock_;
  std::size_t max_accounts_;
  std::unordered_map<std::string, UniversalAccount> accounts_;
  std::unordered_map<std::string, std::string> address_index_;
  std::unordered_map<std::string, std::vector<std::string>> owner_index_;
  std::unordered_map<std::string, UnifiedBalance> balances_;
  std::unordered_map<std::string, SendResult> sends_;
  std::uint64_t total_accounts_ = 0;
  mutable std::mutex mutex_;
};

}  // namespace tallowmar::universal_account
