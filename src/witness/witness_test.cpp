/*
 * Exercises the witness session store in memory: names are mapped to chain types, requests are
 * submitted and looked up again, and statuses are rendered as text. The two tests that submit
 * requests each build their own engine, so no session carries over from one to the other.
 */
#include "src/witness/witness.h"

#include <gtest/gtest.h>

namespace tallowmar::witness {
namespace {

// Matching ignores case, and a name that matches nothing, the empty one included, falls back to
// Evm. So does "solana-devnet", although "Bitcoin-Testnet" is known as Utxo.
TEST(Witness, ChainTypeTable) {
  struct Case {
    const char* name;
    ChainType type;
  } cases[] = {
      {"bitcoin", ChainType::Utxo},      {"BTC", ChainType::Utxo},          {"Bitcoin-Testnet", ChainType::Utxo},
      {"dogecoin", ChainType::Utxo},     {"LITECOIN", ChainType::Utxo},     {"sol", ChainType::Solana},
      {"Solana", ChainType::Solana},     {"solana-devnet", ChainType::Evm}, {"cosmoshub", ChainType::Cosmos},
      {"Osmosis", ChainType::Cosmos},    {"ATOM", ChainType::Cosmos},       {"ethereum", ChainType::Evm},
      {"polygon", ChainType::Evm},       {"", ChainType::Evm},
  };
  for (const auto& c : cases) EXPECT_EQ(chain_type_from_name(c.name), c.type) << c.name;
}

WitnessRequest req(std::string id, std::string chain = "ethereum", std::string tx = "0xabc", std::string who = "10.0.0.1") {
  return {std::move(id), chain, chain_type_from_name(chain), std::move(tx), std::move(who), 1, 0};
}

// The first two requests break several rules at once, so the error returned shows which check runs
// first: id, then transaction hash, then source chain.
TEST(Witness, ChecksInOrderAndDuplicates) {
  WitnessEngine e(16, [] { return std::int64_t{1700000000}; });
  EXPECT_EQ(e.submit_request(req("", "", "")).error(), "Request ID cannot be empty");
  EXPECT_EQ(e.submit_request(req("r1", "", "")).error(), "Transaction hash cannot be empty");
  EXPECT_EQ(e.submit_request(req("r1", "", "0x1")).error(), "Source chain cannot be empty");
  EXPECT_EQ(e.submit_request(req("r1", "ethereum", "0x1", "")).error(), "Requester address cannot be empty");
  ASSERT_TRUE(e.submit_request(req("r1")));
  EXPECT_EQ(e.submit_request(req("r1", "bitcoin")).error(), "Witness request r1 already exists");
  auto s = e.get_session("r1");
  ASSERT_TRUE(s);
  EXPECT_EQ(s->request.source_chain, "ethereum");  // the first stays
  EXPECT_EQ(s->status.text(), "pending");
  EXPECT_EQ(s->started_at, 1700000000u);
  EXPECT_FALSE(e.get_status("r2"));
  EXPECT_FALSE(e.get_attestation("anything"));
}

TEST(Witness, OldestSessionLeavesAtTheCap) {
  // With a cap of two, submitting a, b and c succeeds each time; c pushes out a, which leaves b
  // and c.
  WitnessEngine e(16, engines::system_clock(), 2);
  for (const char* id : {"a", "b", "c"}) ASSERT_TRUE(e.submit_request(req(id)));
  EXPECT_EQ(e.session_count(), 2u);
  EXPECT_FALSE(e.get_status("a"));
  EXPECT_TRUE(e.get_status("c"));
}

TEST(Witness, StatusTexts) {
  EXPECT_EQ((WitnessStatus{WitnessStatus::Kind::Gathering, 3, 16, ""}).text(), "gathering (3/16)");
  EXPECT_EQ((WitnessStatus{WitnessStatus::Kind::Failed, 0, 0, "no quorum"}).text(), "failed: no quorum");
  EXPECT_EQ((WitnessStatus{WitnessStatus::Kind::Expired, 0, 0, ""}).text(), "expired");
}

}  // namespace
}  // namespace tallowmar::witness
