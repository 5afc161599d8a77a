// What a submission whose fate is unknown does to the process's nonces and to a fee payment's
// retry, against a scripted stand-in node: dry runs pass, the pending count is the node's own, and
// each raw transaction is answered, refused or left hanging as the case says.
#include <gtest/gtest.h>

#include <mutex>

#include "libs/base/hex.h"
#include "src/network/registry/fees.h"
#include "src/network/registry/rpc.h"
#include "src/network/registry/settings.h"
#include "src/network/registry/transaction.h"
#include "tests/chain/harness.h"
#include "tests/process/harness.h"

namespace reg = tallowmar::network::registry;
using nlohmann::json;
using namespace std::chrono_literals;

namespace {

// The nonce of a raw legacy transaction: the first item of its RLP list.
std::uint64_t nonce_of(const std::string& raw_hex) {
  auto raw = base::from_hex(raw_hex, /*allow_prefix=*/true).value();
  std::size_t at = raw.at(0) <= 0xf7 ? 1 : 1 + (raw.at(0) - 0xf7);
  const std::uint8_t head = raw.at(at);
  if (head < 0x80) return head;
  std::uint64_t n = 0;
  for (std::size_t i = 0; i < std::size_t(head - 0x80); ++i) n = n << 8 | raw.at(at + 1 + i);
  return n;
}

enum class Fate { kMined, kRefused, kHangsButTaken, kHangsUnseen };

class Node {
 public:
  explicit Node(std::uint64_t count) : count_(count) {}
  void next_submissions(std::vector<Fate> fates) {
    std::lock_guard lock(mu_);
    fates_ = std::move(fates);
  }
  std::vector<std::uint64_t> submitted() const {
    std::lock_guard lock(mu_);
    return submitted_;
  }
  std::string url() const { return http_.url("/"); }

 private:
  harness::HttpFixture::Reply answer(const harness::HttpFixture::Seen& seen) {
    auto req = json::parse(seen.body, nullptr, false);
    const std::string method = req.value("method", "");
    auto result = [](const json& r) { return harness::HttpFixture::Reply{200, json{{"jsonrpc", "2.0"}, {"id", 1}, {"result", r}}.dump()}; };
    std::lock_guard lock(mu_);
    if (method == "eth_getTransactionCount") return result("0x" + base::to_hex(std::vector<std::uint8_t>{std::uint8_t(count_)}));
    if (method == "eth_getBalance") return result("0xde0b6b3a7640000");
    if (method == "eth_call") return result("0x" + std::string(62, '0') + "10");  // dry runs and the fee: 16 wei
    if (method != "eth_sendRawTransaction") return result(nullptr);
    submitted_.push_back(nonce_of(req["params"][0].get<std::string>()));
    Fate fate = fates_.empty() ? Fate::kMined : fates_.front();
    if (!fates_.empty()) fates_.erase(fates_.begin());
    switch (fate) {
      case Fate::kMined: ++count_; return result("0x" + std::string(64, 'a'));
      case Fate::kRefused:
        return {200, R"({"jsonrpc":"2.0","id":1,"error":{"code":-32000,"message":"insufficient funds"}})"};
      case Fate::kHangsButTaken: ++count_; return {200, "", /*hold=*/true};
      case Fate::kHangsUnseen: return {200, "", /*hold=*/true};
    }
    return result(nullptr);
  }

  mutable std::mutex mu_;
  std::uint64_t count_;
  std::vector<Fate> fates_;
  std::vector<std::uint64_t> submitted_;
  harness::HttpFixture http_{[this](const harness::HttpFixture::Seen& seen) { return answer(seen); }};
};

class UncertainSubmission : public ::testing::Test {
 protected:
  void SetUp() override {
    reg::testing::reset_settings();
    reg::testing::reset_nonces();
    reg::testing::set_request_timeout(300ms);
    reg::set_wallet(std::make_shared<chain_test::KeySigner>(chain_test::kDevKeys[0]));
  }
  void TearDown() override {
    reg::testing::set_request_timeout(reg::kRequestTimeout);
    reg::testing::reset_nonces();
    reg::testing::reset_settings();
  }
  const std::string collector = "0x" + std::string(39, '0') + "2";
  const std::vector<std::string> recipients = {"0x" + std::string(40, 'b')};
};

TEST_F(UncertainSubmission, AFeeIsPaidAtMostOnceAndTheNextSendFollowsTheChain) {
  struct Case {
    const char* what;
    Fate first;
    std::vector<std::uint64_t> fee_nonces;  // what the fee payment submitted
    std::uint64_t next_nonce;               // what the send after it takes
  } cases[] = {
      // Sending again would put a second payment beside the first under the following nonce.
      {"a time-out the node took", Fate::kHangsButTaken, {5}, 6},
      // The gap it would leave is filled: the chain's count has not moved.
      {"a time-out the node never saw", Fate::kHangsUnseen, {5}, 5},
      // Certainly refused: the retry reuses the nonce, and so does whatever comes next.
      {"a refusal", Fate::kRefused, {5, 5}, 5},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    reg::testing::reset_nonces();
    Node node(5);
    node.next_submissions({c.first, c.first == Fate::kRefused ? Fate::kRefused : Fate::kMined});
    auto paid = reg::collect_fee(node.url(), collector, "wallet-1", recipients);
    EXPECT_FALSE(paid);
    EXPECT_EQ(node.submitted(), c.fee_nonces);
    node.next_submissions({});
    auto next = reg::send_tx(node.url(), collector, "0x3ccfd60b");
    ASSERT_TRUE(next) << next.error();
    ASSERT_EQ(node.submitted().size(), c.fee_nonces.size() + 1);
    EXPECT_EQ(node.submitted().back(), c.next_nonce);
  }
}

}  // namespace
