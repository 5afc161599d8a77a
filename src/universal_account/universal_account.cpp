/*
 * Keeps universal accounts in memory, together with the identifiers derived for them on each
 * supported chain. `create_account` validates its input, hashes a group key with each chain name,
 * and only then writes the account, its owner and identifier indexes and an empty balance record,
 * tied together by the account id. Lookups by owner or identifier go through an index to the id
 * and from there to the account. Deactivating an account flips a flag and leaves the indexes as
 * they are. The balance helpers at file level are what routing uses to judge whether a chain can
 * pay.
 */
#include "src/universal_account/universal_account.h"

#include <spdlog/spdlog.h>

#include <algorithm>

#include "libs/base/hex.h"
#include "libs/ec/ed25519.h"
#include "libs/ec/hash.h"
#include "libs/ec/secp256k1.h"

namespace tallowmar::universal_account {

using engines::log_safe;

const char* curve_text(CurveType c) { return c == CurveType::Ed25519 ? "Ed25519" : "Secp256k1"; }

CurveType chain_curve_type(std::string_view chain) {
  static constexpr std::string_view kEd[] = {"sui",     "ton",      "icp",      "near",    "aptos",    "tezos",
                                             "solana",  "stellar",  "cardano",  "algorand", "polkadot", "multiversx"};
  // Lowercased first, so "Solana" and "solana" agree. A name not in the list, unknown ones
  // included, counts as Secp256k1, so a new Ed25519 chain has to be added here as well as to
  // `all_supported_chains`.
  const std::string lower = engines::lower_name(chain);
  return std::find(std::begin(kEd), std::end(kEd), lower) != std::end(kEd) ? CurveType::Ed25519
                                                                           : CurveType::Secp256k1;
}

// Built on the first call and kept until the program ends, so the reference stays valid. The names
// are hash input in `derive_identifier`: changing the spelling of one changes the identifier that
// new accounts get for that chain.
const std::vector<std::string>& all_supported_chains() {
  static const std::vector<std::string> chains = {
      "ethereum", "polygon",   "arbitrum",    "optimism",     "base",       "avalanche", "bnb",        "fantom",
      "gnosis",   "celo",      "linea",       "scroll",       "zksync",     "mantle",    "blast",      "mode",
      "manta",    "metis",     "moonbeam",    "moonriver",    "aurora",     "boba",      "canto",      "cronos",
      "evmos",    "filecoin",  "fuse",        "harmony",      "iotex",      "kava",      "klaytn",     "okx",
      "palm",     "rootstock", "telos",       "thundercore",  "velas",      "wemix",     "xdai",       "zeta",
      "core-dao", "pulse",     "redstone",    "sei",          "taiko",      "world-chain", "bitcoin",  "dogecoin",
      "litecoin", "bitcoin-cash", "bitcoin-sv", "cosmos",     "osmosis",    "injective", "sei-cosmos", "tron",
      "ripple",   "hedera",    "kaspa",       "solana",       "sui",        "aptos",     "near",       "stellar",
      "ton",      "algorand",  "tezos",       "cardano",      "polkadot",   "multiversx", "icp"};
  return chains;
}

namespace {

// Hashes the key bytes followed by the chain name, so one key yields a different identifier per
// chain. Ed25519 chains use the full digest, 64 hex digits. The others use its first 20 bytes,
// "0x" plus 40 digits, which makes the 42 characters that `route_send` looks for.
std::string derive_identifier(const std::vector<std::uint8_t>& key, const std::string& chain, CurveType curve) {
  const auto digest = ec::sha256({key, ec::as_bytes(chain)});
  if (curve == CurveType::Ed25519) return base::to_hex(digest);
  return "0x" + base::to_hex(std::span<const std::uint8_t>(digest.data(), 20));
}

bool ascii_iequal(std::string_view a, std::string_view b) {
  // The sizes must be compared first, because `std::equal` reads `b` for as many characters as `a`
  // has. Only A to Z are folded, whatever the locale; other bytes must match exactly.
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           auto low = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
           return low(x) == low(y);
         });
}

}  // namespace

// The native symbol is tried before the token list, so it wins over a token of the same name, and
// among tokens the first match counts. An unknown symbol and a balance that does not parse both
// give 0, so callers cannot tell them from an empty balance.
u128 available_balance(const ChainBalance& balance, std::string_view token) {
  if (ascii_iequal(token, balance.native_symbol)) return engines::parse_u128(balance.native_balance).value_or(0);
  for (const auto& t : balance.tokens)
    if (ascii_iequal(token, t.symbol)) return engines::parse_u128(t.balance).value_or(0);
  return 0;
}

// Without a record, or without an entry for the chain, the answer is false even for an amount of
// 0. Unlike the token symbol, the chain name must match in case, and the first entry with that
// name decides.
bool chain_has_sufficient_balance(const UnifiedBalance* balance, std::string_view chain, std::string_view token,
                                  u128 amount) {
  if (!balance) return false;
  for (const auto& c : balance->chains)
    if (c.chain == chain) return available_balance(c, token) >= amount;
  return false;
}

UniversalAccountEngine::UniversalAccountEngine(engines::Clock clock, std::size_t max_accounts)
    : clock_(std::move(clock)), max_accounts_(max_accounts) {
  spdlog::info("Universal account engine initialized (BRIMLOCK: Universal Account — One Identity Across 81 Chains)");
}

// Every check that can refuse the request runs before the first map is changed, so a refusal
// leaves the engine as it was. A new check belongs above the index writes.
base::Result<UniversalAccount> UniversalAccountEngine::create_account(const std::string& owner_address,
                                                                      std::vector<std::uint8_t> secp_key,
                                                                      std::vector<std::uint8_t> ed_key,
                                                                      std::uint16_t threshold,
                                                                      std::uint16_t committee_size) {
  if (owner_address.empty()) return base::Error{"Owner address cannot be empty"};
  // A compressed point is one prefix byte plus 32 bytes of x coordinate. Checking the length ahead
  // of the parse lets the error name the size received.
  if (secp_key.size() != 33)
    return base::Error{"secp256k1 group key must be 33 bytes (compressed), got " + std::to_string(secp_key.size())};
  if (ed_key.size() != 32)
    return base::Error{"ed25519 group key must be 32 bytes, got " + std::to_string(ed_key.size())};
  // A group key is a committee's public key: bytes that are no point name no committee.
  if (!ec::secp256k1::Point::from_bytes(secp_key))
    return base::Error{"secp256k1 group key is not a valid compressed curve point"};
  if (!ec::ed25519::Point::from_bytes(ed_key)) return base::Error{"ed25519 group key is not a valid curve point"};
  // Together these three tests enforce 1 <= threshold <= committee size: 3 of 5 passes, while 0 of
  // 5 and 6 of 5 are refused.
  if (threshold == 0) return base::Error{"Threshold must be greater than zero"};
  if (committee_size == 0) return base::Error{"Committee size must be greater than zero"};
  if (threshold > committee_size)
    return base::Error{"Threshold (" + std::to_string(threshold) + ") cannot exceed committee size (" +
                       std::to_string(committee_size) + ")"};
  auto owned = owner_index_.find(owner_address);
  // `deactivate_account` does not take an account out of this index, so deactivated ones still
  // count towards the owner's limit.
  if (owned != owner_index_.end() && owned->second.size() >= kMaxAccountsPerOwner)
    return base::Error{"Owner " + owner_address + " has reached the maximum of 100 accounts"};
  if (accounts_.size() >= max_accounts_)
    return base::Error{"Too many universal accounts (max " + std::to_string(max_accounts_) + ")"};

  UniversalAccount account;
  account.owner_address = owner_address;
  account.threshold = threshold;
  account.committee_size = committee_size;
  account.created_at = engines::unix_seconds(clock_);
  // Everything derived here goes into the local `account`, so the early return inside the loop has
  // nothing to undo.
  for (const auto& chain : all_supported_chains()) {
    const CurveType curve = chain_curve_type(chain);
    ChainAddress a{chain, derive_identifier(curve == CurveType::Ed25519 ? ed_key : secp_key, chain, curve), curve,
                   true};
    // The same keys give the same identifiers: a second account over them would take over the
    // first one's lookups, so it is refused.
    if (auto it = address_index_.find(a.address); it != address_index_.end())
      return base::Error{"Derived identifier " + a.address + " for " + chain + " already belongs to account " +
                         it->second};
    account.addresses.emplace(chain, std::move(a));
  }
  // Both keys are read here, so this must come before they are moved into the account below.
  const std::string seed =
      owner_address + base::to_hex(secp_key) + base::to_hex(ed_key) + std::to_string(account.created_at);
  account.account_id =
      engines::fresh_engine_id("ua-", seed, [this](const std::string& id) { return accounts_.contains(id); });
  account.secp256k1_group_key = std::move(secp_key);
  account.ed25519_group_key = std::move(ed_key);
  account.is_active = true;

  // From here on the maps change together. Each entry uses `account_id`, which therefore has to be
  // set by now.
  for (const auto& [chain, a] : account.addresses) address_index_[a.address] = account.account_id;
  owner_index_[owner_address].push_back(account.account_id);
  // The record starts without any chain balances, so `route_send` finds no chain to pay from until
  // some are filled in.
  balances_[account.account_id] = UnifiedBalance{account.account_id, {}, 0, account.created_at};
  ++total_accounts_;
  spdlog::info("Universal account created: id={}, owner={}, chains={}, threshold={}/{}", account.account_id,
               log_safe(owner_address), account.addresses.size(), threshold, committee_size);
  auto& stored = accounts_[account.account_id];
  // The move empties the local account, so the log line and the map key above must use it first.
  // The caller gets a copy of the stored account, not a reference to it.
  stored = std::move(account);
  return stored;
}

// Ownership is tested before the active flag, so anyone but the owner gets the ownership error
// whatever state the account is in.
base::Result<void> UniversalAccountEngine::deactivate_account(const std::string& account_id,
                                                              const std::string& owner_address) {
  auto it = accounts_.find(account_id);
  if (it == accounts_.end()) return base::Error{"Account " + account_id + " not found"};
  if (it->second.owner_address != owner_address)
    return base::Error{"Address " + owner_address + " is not the owner of account " + account_id};
  if (!it->second.is_active) return base::Error{"Account " + account_id + " is already deactivated"};
  // The identifiers stay in `address_index_`: the account can still be found by address, and
  // `create_account` goes on refusing the same keys. `route_send` rejects it as a source from now
  // on.
  it->second.is_active = false;
  spdlog::info("Universal account deactivated: id={}, owner={}", account_id, log_safe(owner_address));
  return {};
}

// Accounts come in order of creation, deactivated ones included, and an unknown owner gives an
// empty list. The pointers refer to the engine's stored accounts, not to copies.
std::vector<const UniversalAccount*> UniversalAccountEngine::get_owner_accounts(const std::string& owner) const {
  std::vector<const UniversalAccount*> out;
  auto it = owner_index_.find(owner);
  if (it == owner_index_.end()) return out;
  for (const auto& id : it->second)
    if (auto a = accounts_.find(id); a != accounts_.end()) out.push_back(&a->second);
  return out;
}

// The match is exact, with no case folding, and a deactivated account is returned too, so callers
// who care must check `is_active`.
const UniversalAccount* UniversalAccountEngine::get_account_by_address(const std::string& address) const {
  auto it = address_index_.find(address);
  return it == address_index_.end() ? nullptr : account(it->second);
}

const UniversalAccount* UniversalAccountEngine::account(const std::string& id) const {
  auto it = accounts_.find(id);
  return it == accounts_.end() ? nullptr : &it->second;
}

const UnifiedBalance* UniversalAccountEngine::balance(const std::string& id) const {
  auto it = balances_.find(id);
  return it == balances_.end() ? nullptr : &it->second;
}

// Writes through this pointer change the stored record, and the next `route_send` for the account
// sees them. Null means that no account with this id was created.
UnifiedBalance* UniversalAccountEngine::mutable_balance(const std::string& id) {
  auto it = balances_.find(id);
  return it == balances_.end() ? nullptr : &it->second;
}

const SendResult* UniversalAccountEngine::send(const std::string& id) const {
  auto it = sends_.find(id);
  return it == sends_.end() ? nullptr : &it->second;
}

// Active accounts and send states are counted afresh on each call, so the cost grows with both
// maps. The address total includes identifiers of deactivated accounts.
UniversalStats UniversalAccountEngine::stats() const {
  UniversalStats s;
  s.total_accounts = total_accounts_;
  for (const auto& [id, a] : accounts_) s.active_accounts += a.is_active ? 1 : 0;
  s.total_addresses = address_index_.size();
  for (const auto& [id, send] : sends_) {
    switch (send.status) {
      case SendStatus::Confirmed: ++s.confirmed_sends; break;
      case SendStatus::Failed: ++s.failed_sends; break;
      // Whatever is neither confirmed nor failed counts as active, including the Routing state in
      // which `initiate_send` records a send.
      default: ++s.active_sends; break;
    }
  }
  return s;
}

}  // namespace tallowmar::universal_account
