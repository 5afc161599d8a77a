// The command loop's chain jobs against anvil: a discovery round, a mined heartbeat, an upgrade
// poll and a fee payment, each started without waiting and reported back on the loop's channel.
#include <gtest/gtest.h>

#include <map>
#include <regex>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "src/network/registry/abi.h"
#include "src/network/registry/registry.h"
#include "src/network/registry/settings.h"
#include "src/network/registry/transaction.h"
#include "src/node/chain_ticks/chain_ticks.h"
#include "tests/chain/harness.h"

namespace ct = tallowmar::node::chain_ticks;
namespace reg = tallowmar::network::registry;
namespace asio = boost::asio;
using chain_test::kDevAddresses;
using namespace std::chrono_literals;

namespace {

// Runs the chain jobs end to end against a local chain: it deploys three contracts, registers
// three peers from three accounts, starts four jobs at once and reads their reports from one
// channel while the test itself turns the io_context. Transaction hashes come from the captured
// log, and receipts and earnings are then asked of the chain. The steps build on each other: the
// withdrawal needs the first fee's earnings, and the closing check counts on account 2 still
// holding its share of that fee.
constexpr const char* kFeeWord = "00000000000000000000000000000000000000000000000000001b48eb57e000";  // 3e13 wei
constexpr const char* kRegistrationValue = "0x16345785D8A0000";

// 8 + 44 = 52 characters, one repeated letter per party. maddr() ends in the same id, so an
// entry's address and id agree.
std::string peer_id(char c) { return "12D3KooW" + std::string(44, c); }
std::string maddr(const std::string& ip, char c) { return "/ip4/" + ip + "/tcp/9000/p2p/" + peer_id(c); }

// Gives the first hash on the first line that holds both the marker and 64 lower-case hex digits;
// a marked line without a hash is passed over. An empty string means none was found, so callers
// assert on that before they ask for a receipt.
std::string hash_after(const chain_test::LogCapture& log, std::string_view marker) {
  std::regex re("0x[0-9a-f]{64}");
  std::smatch m;
  for (const auto& l : log.lines())
    if (l.find(marker) != std::string::npos && std::regex_search(l, m, re)) return m.str();
  return "";
}

TEST(ChainJobsOnAnvil, DiscoveryHeartbeatUpgradePollFeeAndWithdrawal) {
  reg::testing::reset_settings();
  reg::testing::reset_nonces();
  reg::set_chain_id(800800);
  chain_test::Anvil node;
  std::string registry = node.deploy("AgentRegistry");
  // The fee word fixes the later figures: 30000000000000 wei paid, 15000000000000 for each of two
  // accounts.
  std::string fees = node.deploy("FeeCollector", kFeeWord);
  std::string factory = node.deploy("WalletFactory");
  auto signer = std::make_shared<chain_test::KeySigner>(chain_test::kDevKeys[1]);
  reg::set_wallet(signer);

  // Us (account 1) on a public address; a public peer (account 2); a peer listing a loopback
  // address (account 3), which a public node must not be steered into dialling.
  reg::register_self(node.url(), registry, peer_id('A'), maddr("203.0.113.1", 'A'));
  node.send_from(kDevAddresses[2], registry, reg::encode_two_strings("3ffbd47f", peer_id('B'), maddr("203.0.113.2", 'B')),
                 kRegistrationValue);
  node.send_from(kDevAddresses[3], registry, reg::encode_two_strings("3ffbd47f", peer_id('C'), maddr("127.0.0.1", 'C')),
                 kRegistrationValue);
  // A pending registration-fee change for the upgrade poll to find.
  node.send_from(kDevAddresses[0], registry, "0x8a79ca11" + reg::number_word(1) + reg::number_word(1'700'000'000));

  chain_test::LogCapture log;
  asio::io_context io;
  auto [tx, rx] = async::unbounded_channel<ct::ChainReport>();
  ct::ChainJobs jobs(ct::ChainSettings{.rpc_url = node.url(), .registry = registry, .fee_collector = fees,
                                       .wallet_factory = factory, .own_address = signer->address(),
                                       .own_peer_id = peer_id('A'), .own_multiaddr = maddr("203.0.113.1", 'A')},
                     io.get_executor(), tx);

  ASSERT_TRUE(jobs.start_discovery());
  ASSERT_TRUE(jobs.start_heartbeat());
  ASSERT_TRUE(jobs.start_upgrade_poll());
  ASSERT_TRUE(jobs.spawn_fee_collection("wallet-9", {peer_id('A'), peer_id('B')}));

  std::vector<ct::ChainReport> got;
  // The coroutine needs someone to run the io_context, so the helper spawns it and then runs the
  // context on this thread. On a time-out `got` holds fewer than n reports, which is why its size
  // is asserted after each call.
  auto collect = [&](std::size_t n) {
    asio::co_spawn(io, [&, n]() -> asio::awaitable<void> {
      for (std::size_t i = 0; i < n; ++i) got.push_back(*co_await rx.recv());
    }, asio::detached);
    // A context that ran out of work stays stopped; without the restart the second collect() would
    // return at once with nothing received.
    io.restart();
    io.run_for(60s);
  };
  collect(4);
  ASSERT_EQ(got.size(), 4u) << log.dump();

  std::map<std::size_t, ct::ChainReport> by_type;
  // The jobs finish in no fixed order, so reports are sorted by variant index. emplace keeps the
  // first of each index: four reports filling 0, 1, 2 and 4 means exactly one of each.
  for (auto& r : got) by_type.emplace(r.index(), r);
  ASSERT_TRUE(by_type.contains(0) && by_type.contains(1) && by_type.contains(2) && by_type.contains(4)) << log.dump();
  const auto& discovered = std::get<ct::Discovered>(by_type.at(0));
  EXPECT_EQ(discovered.dial, (std::vector<ct::DiscoveredPeer>{{peer_id('B'), maddr("203.0.113.2", 'B')}}));
  EXPECT_TRUE(log.contains("   📡 " + peer_id('C') + " → " + maddr("127.0.0.1", 'C')));  // listed, not dialled
  EXPECT_TRUE(log.contains("Not dialling registry entry " + peer_id('C'))) << log.dump();

  const auto& polled = std::get<ct::UpgradePolled>(by_type.at(1));
  ASSERT_EQ(polled.raised.size(), 1u);
  EXPECT_EQ(polled.raised[0].contract_name, "AgentRegistry");
  EXPECT_EQ(polled.active, polled.raised);

  EXPECT_EQ(std::get<ct::JobFinished>(by_type.at(2)).kind, ct::JobKind::Heartbeat);
  std::string heartbeat = hash_after(log, "💓 Heartbeat sent — TX: ");
  ASSERT_FALSE(heartbeat.empty()) << log.dump();
  auto mined = reg::poll_receipt(node.url(), heartbeat);
  ASSERT_TRUE(mined) << mined.error();
  EXPECT_TRUE(mined.value());

  // The fee worker pays once; the committee's two accounts share it.
  auto deadline = std::chrono::steady_clock::now() + 60s;
  while (jobs.fees_pending() > 0 && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(20ms);
  ASSERT_EQ(jobs.fees_pending(), 0u);
  std::string paid = hash_after(log, "💰 Fee collected for wallet wallet-9 — TX: ");
  ASSERT_FALSE(paid.empty()) << log.dump();
  // The loop hears of the payment: the hash that went out and the amount in decimal wei.
  const auto& fee_report = std::get<ct::FeePaid>(by_type.at(4));
  EXPECT_EQ(fee_report.wallet_id, "wallet-9");
  EXPECT_EQ(fee_report.tx_hash, paid);
  EXPECT_EQ(fee_report.fee_wei, "30000000000000");
  ASSERT_TRUE(reg::poll_receipt(node.url(), paid));
  // Reads the account's earnings from the contract as decimal text, so the expectations can be
  // written in wei.
  auto earned = [&](const std::string& who) {
    return chain_test::quantity_to_decimal(node.call(fees, "0x543fd313" + reg::address_word(who)));
  };
  EXPECT_EQ(earned(kDevAddresses[2]), "15000000000000");
  EXPECT_EQ(earned(signer->address()), "15000000000000");

  ASSERT_TRUE(jobs.start_withdraw());
  // Emptied so that got[0] is the withdrawal's report and not one of the first four.
  got.clear();
  collect(1);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(std::get<ct::JobFinished>(got[0]).kind, ct::JobKind::Withdraw);
  std::string withdrawn = hash_after(log, "💸 Earnings withdrawn — TX: ");
  ASSERT_FALSE(withdrawn.empty()) << log.dump();
  ASSERT_TRUE(reg::poll_receipt(node.url(), withdrawn));
  EXPECT_EQ(earned(signer->address()), "0");
  EXPECT_FALSE(log.contains("⚠️ Heartbeat failed")) << log.dump();

  // A fee owed when the loop ends is still paid: shutdown lets the fee workers finish the queue.
  {
    ct::ChainJobs last(jobs.settings(), io.get_executor(), tx);
    ASSERT_TRUE(last.spawn_fee_collection("wallet-10", {peer_id('A'), peer_id('B')}));
  }
  // Read without any wait: the destructor at the end of the block above has to return only once
  // the queued fee was sent.
  std::string final_fee = hash_after(log, "💰 Fee collected for wallet wallet-10 — TX: ");
  ASSERT_FALSE(final_fee.empty()) << log.dump();
  ASSERT_TRUE(reg::poll_receipt(node.url(), final_fee));
  // Account 2 did not withdraw, so it holds both shares: 15000000000000 + 15000000000000.
  EXPECT_EQ(earned(kDevAddresses[2]), "30000000000000");
  EXPECT_FALSE(log.contains("not sent before shutdown")) << log.dump();
  reg::testing::reset_settings();
}

}  // namespace
