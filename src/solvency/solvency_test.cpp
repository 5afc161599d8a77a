/*
 * Checks the solvency engine's registration and request rules, its two caps, the liabilities-root
 * parser and the status texts. Refusals are compared by their exact text. The id tests hold the
 * clock still, so repeated calls fall in the same second and their ids would collide if nothing
 * varied them.
 */
#include "src/solvency/solvency.h"

#include <gtest/gtest.h>

namespace tallowmar::solvency {
namespace {

TEST(Solvency, RegistrationChecksAndSameSecondIds) {
  std::int64_t now = 1760000000;
  SolvencyEngine e([&] { return now; });
  // Each call corrects one more field than the last, which pins the order of the checks: name,
  // owner, chains.
  EXPECT_EQ(e.register_exchange("", "", {}).error(), "Exchange name cannot be empty");
  EXPECT_EQ(e.register_exchange("x", "", {}).error(), "Owner address cannot be empty");
  EXPECT_EQ(e.register_exchange("x", "0xo", {}).error(), "Exchange must operate on at least one chain");
  auto a = e.register_exchange("Kestrel Exchange", "0x2c7536e3605d9c16a7a3d7b1898e529396a65c23", {"ethereum"});
  ASSERT_TRUE(a);
  EXPECT_EQ(*a, "ex-7662b780a5c7504e");  // FNV-1a computed in BigInt by the route tests' generator
  // Same name, owner and second give the same id seed; the chains differ but are not part of it.
  auto b = e.register_exchange("Kestrel Exchange", "0x2c7536e3605d9c16a7a3d7b1898e529396a65c23", {"bitcoin"});
  ASSERT_TRUE(b);
  EXPECT_NE(*a, *b);  // not a silent replacement
  EXPECT_EQ(e.exchanges().size(), 2u);
  EXPECT_EQ(e.exchange(*a)->chains, std::vector<std::string>{"ethereum"});
}

TEST(Solvency, AttestationChecksAndSessions) {
  std::int64_t now = 1760000000;
  SolvencyEngine e([&] { return now; }, 10, 2);
  const std::string ex = e.register_exchange("k", "0xo", {"ethereum"}).value();
  EXPECT_EQ(e.request_attestation({"ex-0", {{"ethereum", {"0x1"}}}, {}}).error(), "Exchange ex-0 not found");
  EXPECT_EQ(e.request_attestation({ex, {}, {}}).error(), "Attestation request must include at least one chain address");
  auto first = e.request_attestation({ex, {{"ethereum", {}}}, {}});  // a chain with no addresses counts
  ASSERT_TRUE(first);
  // Nothing refuses this second request in the same second: a pending request does not set
  // last_attestation_at, which the interval is measured from.
  auto second = e.request_attestation({ex, {{"ethereum", {}}, {"bitcoin", {"bc1"}}}, {}});
  ASSERT_TRUE(second);
  EXPECT_NE(*first, *second);
  EXPECT_EQ(e.get_attestation_status(*first)->text(), "pending");
  EXPECT_TRUE(e.request_attestation({ex, {{"ethereum", {}}}, {}}));  // the cap of 2 drops the oldest
  EXPECT_FALSE(e.get_attestation_status(*first));
  EXPECT_TRUE(e.get_attestation_history(ex, 50).empty());
  EXPECT_EQ(e.latest_attestation(ex), nullptr);
}

TEST(Solvency, ExchangeCap) {
  // The second registration is valid in itself, so only the cap of 1 can refuse it.
  SolvencyEngine e(engines::system_clock(), 1);
  ASSERT_TRUE(e.register_exchange("a", "0xo", {"x"}));
  EXPECT_EQ(e.register_exchange("b", "0xo", {"x"}).error(), "Too many exchanges registered (max 1)");
}

TEST(Solvency, LiabilitiesRootMustBe32BytesOfHex) {
  const std::string hex64(64, 'a');
  for (const std::string& ok : {hex64, "0x" + hex64, "0x0x" + hex64, std::string(64, 'F')})
    EXPECT_TRUE(parse_liabilities_root(ok)) << ok;
  // 62 and 66 digits are 31 and 33 bytes. A capital "0X" is not stripped, so that text is 66
  // characters long.
  for (const std::string& bad : {std::string(62, 'a'), std::string(66, 'a'), "0X" + hex64, std::string(64, 'g'),
                                 std::string()})
    EXPECT_FALSE(parse_liabilities_root(bad)) << bad;
}

TEST(Solvency, StatusTexts) {
  EXPECT_EQ((AttestationStatus{AttestationStatus::Kind::Verifying, 2, 5, ""}).text(), "verifying (2/5)");
  EXPECT_EQ((AttestationStatus{AttestationStatus::Kind::Failed, 0, 0, "short"}).text(), "failed: short");
}

}  // namespace
}  // namespace tallowmar::solvency
