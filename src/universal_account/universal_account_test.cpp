/*
 * Drives the account engine through its public calls and checks what it returns, what it stores
 * and which refusal comes first. Fixture pairs an engine with a clock that moves only when a test
 * changes `now`, so times in the results are exact. Routed adds two funded-on-demand accounts to
 * it, since a route needs a balance record with money in it and only mutable_balance() can supply
 * one. Error texts are compared whole, and many inputs break several rules at once, so the message
 * that comes back fixes the order of the checks.
 */
#include "src/universal_account/universal_account.h"

#include <gtest/gtest.h>

#include <fstream>
#include <nlohmann/json.hpp>

#include "libs/base/hex.h"
#include "libs/ec/ed25519.h"
#include "libs/ec/secp256k1.h"

namespace tallowmar::universal_account {
namespace {

// The base points G and B serve as the first committee's keys: 33 and 32 bytes once decoded, the
// lengths that create_account demands, and both real curve points.
const std::string kG = "0279be667ef9dcbbac55a06295ce870b07029bfcdb2dce28d959f2815b16f81798";
const std::string kEdBase = "5866666666666666666666666666666666666666666666666666666666666666";
// 2G and the Ed25519 point 2B, for a second committee.
const std::string kG2 = "02c6047f9441ed7d6d3045406e95c07cd85c778e4b8cef3ca7abac09b95c709ee5";
const std::string kEd2 = "c9a3f86aae465f0e56513864510f3997561fa2c9e85ea21dc2292309f3cd6022";
const std::string kOwner = "0x" + std::string(40, '1');

// value() takes well-formed hex for granted, so a test key may be wrong in length or content but
// not in its digits.
std::vector<std::uint8_t> hex(const std::string& s) { return base::from_hex(s).value(); }

// The engine's clock captures `this`, so it reads whatever `now` holds at the time of the call.
// The mutex inside the engine makes the fixture impossible to copy or move, which keeps that
// pointer valid.
struct Fixture {
  std::int64_t now = 1700000000;
  UniversalAccountEngine engine{[this] { return now; }};
};

// Each case gets its own engine with the clock stopped at the recorded creation time. Keys or
// owners repeated between cases therefore can't run into the duplicate or quota checks.
TEST(UniversalAccount, IdentifiersAndIdsMatchNodeCrypto) {
  std::ifstream in(std::string(TALLOWMAR_UA_TEST_DIR) + "/testdata/universal_oracle.json");
  const auto cases = nlohmann::json::parse(in);
  // Without the count, an empty list would pass by looping over nothing. The literal id below is a
  // second anchor outside the data file.
  ASSERT_EQ(cases.size(), 21u);
  EXPECT_EQ(cases[0]["account_id"], "ua-6581a8b92509539");
  for (const auto& c : cases) {
    std::int64_t t = c["created_at"];
    UniversalAccountEngine engine([t] { return t; });
    auto a = engine.create_account(c["owner"], hex(c["secp"]), hex(c["ed"]), 2, 3);
    ASSERT_TRUE(a) << a.error();
    EXPECT_EQ(a->account_id, c["account_id"].get<std::string>());
    ASSERT_EQ(a->addresses.size(), 71u);
    // The loop walks the expected names and at() throws on one the account lacks; names the
    // account has beyond those are caught by the count of 71 above.
    for (const auto& [chain, want] : c["addresses"].items()) {
      const auto& got = a->addresses.at(chain);
      EXPECT_EQ(got.address, want.get<std::string>()) << chain;
      EXPECT_EQ(got.curve_type, chain_curve_type(chain));
      EXPECT_TRUE(got.is_active);
    }
  }
}

TEST(UniversalAccount, ChainTableAndCurves) {
  const auto& chains = all_supported_chains();
  ASSERT_EQ(chains.size(), 71u);
  // The curve follows from the position in the table: indexes 0 to 58 are secp256k1 and 59 to 70
  // are Ed25519, 59 + 12 = 71. A chain inserted in the first part moves the boundary tested here.
  for (std::size_t i = 0; i < chains.size(); ++i)
    EXPECT_EQ(chain_curve_type(chains[i]), i >= 59 ? CurveType::Ed25519 : CurveType::Secp256k1) << chains[i];
  EXPECT_EQ(chain_curve_type("SOLANA"), CurveType::Ed25519);
  // The literal is in two pieces because a hex escape swallows every hex digit after it: unsplit,
  // \xAA would run on into the "ad" of "adot".
  EXPECT_EQ(chain_curve_type("pol\xE2\x84\xAA" "adot"), CurveType::Ed25519);  // KELVIN SIGN lower-cases to k
  // The whole name has to match; a name that merely begins with an Ed25519 chain's name gets
  // secp256k1.
  EXPECT_EQ(chain_curve_type("solana-devnet"), CurveType::Secp256k1);
}

// Several rows break later rules too: the empty owner comes with empty keys and a zero threshold,
// and the zero threshold with a zero committee. Moving a check in create_account changes which
// message such a row gets.
TEST(UniversalAccount, CreateChecksInOrder) {
  struct Case {
    const char* why;
    std::string owner, secp, ed;
    std::uint16_t t, n;
    std::string error;
  } cases[] = {
      {"empty owner first", "", "", "", 0, 0, "Owner address cannot be empty"},
      {"secp length", kOwner, "02", "", 0, 0, "secp256k1 group key must be 33 bytes (compressed), got 1"},
      {"ed length", kOwner, kG, kEdBase + "00", 0, 0, "ed25519 group key must be 32 bytes, got 33"},
      {"secp bytes that are no point", kOwner, "05" + kG.substr(2), kEdBase, 1, 1,
       "secp256k1 group key is not a valid compressed curve point"},
      {"ed bytes that are no point", kOwner, kG, "02" + kEdBase.substr(2), 1, 1,
       "ed25519 group key is not a valid curve point"},
      {"zero threshold", kOwner, kG, kEdBase, 0, 0, "Threshold must be greater than zero"},
      {"zero committee", kOwner, kG, kEdBase, 1, 0, "Committee size must be greater than zero"},
      {"threshold above committee", kOwner, kG, kEdBase, 4, 3, "Threshold (4) cannot exceed committee size (3)"},
  };
  for (const auto& c : cases) {
    // A new engine for each row, so the count of zero below speaks for that row's refusal alone.
    Fixture f;
    auto r = f.engine.create_account(c.owner, hex(c.secp), hex(c.ed), c.t, c.n);
    ASSERT_FALSE(r) << c.why;
    EXPECT_EQ(r.error(), c.error) << c.why;
    EXPECT_EQ(f.engine.stats().total_accounts, 0u);
  }
  Fixture f;
  ASSERT_TRUE(f.engine.create_account(kOwner, hex(kG), hex(kEdBase), 3, 3));  // equal values pass
}

// Identifiers depend on the group keys and not on the owner, so a second account with the same
// keys would claim index entries that already point to the first.
TEST(UniversalAccount, SameKeysCannotTakeOverAnotherAccountsLookups) {
  Fixture f;
  auto first = f.engine.create_account(kOwner, hex(kG), hex(kEdBase), 2, 3);
  ASSERT_TRUE(first);
  // The first pass adds 0 and the second 5, giving 1700000000 and 1700000005: a different time,
  // and so possibly a different account id, doesn't get the keys accepted.
  for (std::int64_t later : {0, 5}) {  // same second and later
    f.now += later;
    auto again = f.engine.create_account("0xattacker", hex(kG), hex(kEdBase), 1, 1);
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error(), "Derived identifier " + first->addresses.at("ethereum").address +
                                 " for ethereum already belongs to account " + first->account_id);
  }
  // The refusal must leave no trace: the lookup still leads to the first account, the count stays
  // at 1 and the second owner has no entry.
  EXPECT_EQ(f.engine.get_account_by_address(first->addresses.at("solana").address)->account_id, first->account_id);
  EXPECT_EQ(f.engine.stats().total_accounts, 1u);
  EXPECT_TRUE(f.engine.get_owner_accounts("0xattacker").empty());
}

// The keys of committee k: k·G and k·B.
std::pair<std::vector<std::uint8_t>, std::vector<std::uint8_t>> committee(unsigned k) {
  // Different small k give different keys, which is what lets a test create many accounts without
  // the duplicate check stopping it. k must not be 0, because the secp256k1 point at infinity has
  // no 33-byte compressed form.
  auto s = ec::secp256k1::Point::mul_base(ec::secp256k1::Scalar::from_u64(k)).to_bytes().value();
  auto e = ec::ed25519::Point::mul_base(ec::ed25519::Scalar::from_u64(k)).to_bytes().value();
  return {{s.begin(), s.end()}, {e.begin(), e.end()}};
}

TEST(UniversalAccount, OwnerQuotaCountsDeactivatedAccounts) {
  Fixture f;
  std::string first;
  // Fills the quota exactly: accounts 1 to 100 must all pass, so the limit is reached and not
  // exceeded.
  for (unsigned k = 1; k <= 100; ++k) {
    auto [s, e] = committee(k);
    auto a = f.engine.create_account(kOwner, s, e, 1, 1);
    ASSERT_TRUE(a) << k << ": " << a.error();
    if (k == 1) first = a->account_id;
  }
  ASSERT_TRUE(f.engine.deactivate_account(first, kOwner));
  // Deactivating the first account gave no slot back, so the 101st is refused with 99 still
  // active. The same keys then succeed for another owner, which shows that the refused attempt had
  // not claimed their identifiers.
  auto [s, e] = committee(101);
  auto refused = f.engine.create_account(kOwner, s, e, 1, 1);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "Owner " + kOwner + " has reached the maximum of 100 accounts");
  EXPECT_TRUE(f.engine.create_account("0x" + std::string(40, '2'), s, e, 1, 1));  // another owner
  // 100 + 1 accounts were created and one was deactivated, hence 101 in total and 100 active. The
  // identifier count covers the inactive one as well.
  const auto stats = f.engine.stats();
  EXPECT_EQ(stats.total_accounts, 101u);
  EXPECT_EQ(stats.active_accounts, 100u);
  EXPECT_EQ(stats.total_addresses, 101u * 71u);
  EXPECT_EQ(f.engine.get_owner_accounts(kOwner).size(), 100u);
  EXPECT_EQ(f.engine.get_owner_accounts(kOwner).front()->account_id, first);  // creation order
}

TEST(UniversalAccount, EngineWideAccountCap) {
  std::int64_t now = 1700000000;
  // The second argument lowers the engine-wide limit to 2. The owner has used only 2 of 100 slots
  // by then, so the third refusal can come from this limit alone.
  UniversalAccountEngine engine([&] { return now; }, 2);
  for (unsigned k = 1; k <= 2; ++k) ASSERT_TRUE(engine.create_account(kOwner, committee(k).first, committee(k).second, 1, 1));
  auto refused = engine.create_account(kOwner, committee(3).first, committee(3).second, 1, 1);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "Too many universal accounts (max 2)");
}

TEST(UniversalAccount, DeactivationChecksInOrder) {
  Fixture f;
  // `a` is a copy taken at creation, so its is_active stays true; the state after deactivation has
  // to be read back through the engine.
  auto a = f.engine.create_account(kOwner, hex(kG), hex(kEdBase), 2, 3).value();
  EXPECT_EQ(f.engine.deactivate_account("ua-0", kOwner).error(), "Account ua-0 not found");
  // Owners are compared as exact text: an upper-case X in the prefix is enough to make it another
  // owner.
  const std::string upper = "0X" + std::string(40, '1');
  EXPECT_EQ(f.engine.deactivate_account(a.account_id, upper).error(),
            "Address " + upper + " is not the owner of account " + a.account_id);
  ASSERT_TRUE(f.engine.deactivate_account(a.account_id, kOwner));
  // A second deactivation is an error and not a silent success.
  EXPECT_EQ(f.engine.deactivate_account(a.account_id, kOwner).error(),
            "Account " + a.account_id + " is already deactivated");
  // Still stored, indexed and counted.
  EXPECT_FALSE(f.engine.account(a.account_id)->is_active);
  // Deactivation clears the account's own flag and leaves the flag on its identifiers set, so the
  // two must be read separately.
  EXPECT_TRUE(f.engine.account(a.account_id)->addresses.at("bitcoin").is_active);
  EXPECT_EQ(f.engine.get_account_by_address(a.addresses.at("bitcoin").address)->account_id, a.account_id);
  EXPECT_EQ(f.engine.stats().total_addresses, 71u);
  EXPECT_EQ(f.engine.balance(a.account_id)->last_aggregated, 1700000000u);
}

TEST(UniversalAccount, BalancesReadAsUnsignedDecimals) {
  // Symbols match whatever their case, and a leading plus sign is accepted, so "+5" reads as 5.
  ChainBalance c{"ethereum", "", "+5", "ETH", {{"USDC", std::nullopt, "7", 6}, {"usdc", std::nullopt, "9", 6}}, 0};
  EXPECT_TRUE(available_balance(c, "eth") == 5);
  EXPECT_TRUE(available_balance(c, "Usdc") == 7);  // the first matching token only
  EXPECT_TRUE(available_balance(c, "dai") == 0);
  // An unreadable balance counts as 0 and raises no error. The last value is 2^128, one more than
  // a u128 can hold.
  for (const char* bad : {"1.5", "-1", "", "+", "340282366920938463463374607431768211456"}) {
    c.native_balance = bad;
    EXPECT_TRUE(available_balance(c, "ETH") == 0) << bad;
  }
}

// --- routing ---

struct Routed {
  Fixture f;
  UniversalAccount sender, other;
  Routed() {
    sender = f.engine.create_account(kOwner, hex(kG), hex(kEdBase), 2, 3).value();
    other = f.engine.create_account(kOwner, hex(kG2), hex(kEd2), 2, 3).value();
  }
  // Adds to what is already held. The funds are native ETH on every chain, matching the "eth" that
  // req() asks for, and the address can stay empty because the route takes its source address from
  // the account.
  void hold(std::initializer_list<std::pair<const char*, const char*>> chains) {
    auto* b = f.engine.mutable_balance(sender.account_id);
    for (auto [chain, amount] : chains) b->chains.push_back({chain, "", amount, "ETH", {}, 0});
  }
  UniversalRouteRequest req(std::string to, std::string amount = "10", std::optional<std::string> pref = {}) {
    return {sender.account_id, std::move(to), std::move(amount), "eth", std::move(pref)};
  }
};

TEST(UniversalRouting, RefusalsInOrder) {
  Routed r;
  // The unknown account is reported despite its unreadable amount, so the account is looked up
  // first. Forty nines exceed 128 bits, whose largest value has 39 digits, and count as invalid.
  // Messages quote the amount as given, "007" and not 7.
  struct Case {
    UniversalRouteRequest req;
    std::string error;
  } cases[] = {
      {{"ua-missing", "x", "abc", "ETH", {}}, "Account ua-missing not found"},
      {r.req("x", "abc"), "Invalid amount: abc"},
      {r.req("x", "1.5"), "Invalid amount: 1.5"},
      {r.req("x", "-3"), "Invalid amount: -3"},
      {r.req("x", ""), "Invalid amount: "},
      {r.req("x", std::string(40, '9')), "Invalid amount: " + std::string(40, '9')},
      {r.req("x", "0"), "Send amount must be greater than zero"},
      {r.req("x", "+0"), "Send amount must be greater than zero"},
      {r.req("x", "+7"), "No chain has sufficient eth balance to send +7 for account " + r.sender.account_id},
      {r.req("x", "007", "solana"), "No chain has sufficient eth balance to send 007 for account " + r.sender.account_id},
  };
  for (const auto& c : cases) {
    auto got = r.f.engine.route_send(c.req);
    ASSERT_FALSE(got) << c.error;
    EXPECT_EQ(got.error(), c.error);
  }
  ASSERT_TRUE(r.f.engine.deactivate_account(r.sender.account_id, kOwner));
  // The amount is unreadable here too, so this places the check for a deactivated account before
  // the amount is parsed.
  EXPECT_EQ(r.f.engine.route_send(r.req("x", "abc")).error(), "Account " + r.sender.account_id + " is deactivated");
}

// The rows follow the order of choice: a preferred chain with funds, then the recipient's chain,
// then the remaining funded chains by name. A preferred chain also becomes the destination, which
// is why the first row ends on polygon although the recipient is known on base.
TEST(UniversalRouting, ChoiceTable) {
  const std::string evm_to = "0x" + std::string(40, 'a');
  struct Case {
    const char* why;
    std::initializer_list<std::pair<const char*, const char*>> held;
    std::string to;  // "@chain": the other account's identifier there
    std::optional<std::string> preferred;
    std::string source, destination, fee, reason;
  } cases[] = {
      {"preferred wins even when the recipient's chain holds enough", {{"polygon", "50"}, {"base", "50"}},
       "@base", "polygon", "polygon", "polygon", "0", "User preferred chain with sufficient balance"},
      {"preferred that the account has no identifier for is ignored", {{"base", "50"}}, "@base", "nochain", "base",
       "base", "0", "Same chain as recipient — no cross-chain needed"},
      {"preferred short of funds falls through", {{"polygon", "5"}, {"base", "50"}}, "@base", "polygon", "base",
       "base", "0", "Same chain as recipient — no cross-chain needed"},
      {"another account's identifier names its chain", {{"solana", "50"}}, "@solana", {}, "solana", "solana", "0",
       "Same chain as recipient — no cross-chain needed"},
      {"0x + 40 means ethereum", {{"ethereum", "10"}}, evm_to, {}, "ethereum", "ethereum", "0",
       "Same chain as recipient — no cross-chain needed"},
      {"any other recipient: ethereum as destination, found by the candidate rule", {{"ethereum", "10"}}, "bc1qxyz",
       {}, "ethereum", "ethereum", "0", "Same chain as destination — lowest fee"},
      {"others by name: arbitrum before base before polygon", {{"polygon", "90"}, {"base", "90"}, {"arbitrum", "90"}},
       evm_to, {}, "arbitrum", "ethereum", "1", "Best available balance on arbitrum (cross-chain to ethereum)"},
      {"a chain short of funds is no candidate", {{"arbitrum", "9"}, {"polygon", "10"}}, "@solana", {}, "polygon",
       "solana", "1", "Best available balance on polygon (cross-chain to solana)"},
      {"0X is not the ethereum prefix", {{"base", "10"}}, "0X" + std::string(40, 'a'), {}, "base", "ethereum", "1",
       "Best available balance on base (cross-chain to ethereum)"},
  };
  for (const auto& c : cases) {
    // A new pair of accounts for each row, since hold() only adds and one row's funds would
    // otherwise count in the next. The keys are the same, so the identifiers are too.
    Routed r;
    r.hold(c.held);
    std::string to = c.to.starts_with("@") ? r.other.addresses.at(c.to.substr(1)).address : c.to;
    // Rows holding exactly "10" show that a balance equal to the amount is enough, while the 9 on
    // arbitrum is not.
    auto got = r.f.engine.route_send(r.req(to, "+10", c.preferred));
    ASSERT_TRUE(got) << c.why << ": " << got.error();
    EXPECT_EQ(got->source_chain, c.source) << c.why;
    EXPECT_EQ(got->source_address, r.sender.addresses.at(c.source).address) << c.why;
    EXPECT_EQ(got->destination_chain, c.destination) << c.why;
    EXPECT_EQ(got->destination_address, to) << c.why;
    EXPECT_EQ(got->amount, "+10") << c.why;  // as sent
    EXPECT_EQ(got->token, "eth") << c.why;
    EXPECT_EQ(got->estimated_fee, c.fee) << c.why;
    EXPECT_EQ(got->reason, c.reason) << c.why;
  }
}

TEST(UniversalRouting, SendsAreRecordedOnceEachAndCapped) {
  Routed r;
  r.hold({{"ethereum", "100"}});
  auto req = r.req("0x" + std::string(40, 'b'));
  auto a = r.f.engine.initiate_send(req);
  ASSERT_TRUE(a) << a.error();
  req.token = "ETH";  // same account, recipient, amount and second: the id must still be new
  auto b = r.f.engine.initiate_send(req);
  ASSERT_TRUE(b) << b.error();
  EXPECT_NE(a->request_id, b->request_id);
  EXPECT_TRUE(a->request_id.starts_with("send-"));
  // The first record still carries the token it was sent with, so the second send didn't overwrite
  // it.
  EXPECT_EQ(r.f.engine.send(a->request_id)->routing.token, "eth");
  EXPECT_EQ(r.f.engine.send(a->request_id)->status, SendStatus::Routing);
  EXPECT_FALSE(r.f.engine.send(a->request_id)->tx_hash);
  EXPECT_EQ(r.f.engine.stats().active_sends, 2u);
  // A refused route records nothing.
  EXPECT_FALSE(r.f.engine.initiate_send(r.req("x", "1000")));
  EXPECT_EQ(r.f.engine.stats().active_sends, 2u);
  // The cap comes before routing.
  for (std::size_t i = 2; i < kMaxSends; ++i) {
    // Two sends are stored already, so counting from 2 adds 9,998 and reaches 10,000. Sends leave
    // the balance record unchanged, which is why 100 is enough for every one of these sends of 10.
    r.f.now += 1;
    ASSERT_TRUE(r.f.engine.initiate_send(req));
  }
  // With routing first, this amount would give "Invalid amount: abc".
  auto full = r.f.engine.initiate_send(r.req("x", "abc"));
  ASSERT_FALSE(full);
  EXPECT_EQ(full.error(), "Too many active send operations (10000 max) — cleanup required");
}

}  // namespace
}  // namespace tallowmar::universal_account
