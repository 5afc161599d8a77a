// Chain jobs off the command loop: which registry entries are dialled, what a hung endpoint does to
// the caller (nothing) and to the job (a timeout report, the late answer dropped), and how an upgrade
// poll lands in the shared state and on the event bus.
#include "src/node/chain_ticks/chain_ticks.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>

#include "libs/base/test_log.h"
#include "src/network/registry/rpc.h"
#include "src/network/registry/settings.h"

namespace ct = tallowmar::node::chain_ticks;
namespace rest = tallowmar::api::rest;
namespace um = tallowmar::upgrade_monitor;
namespace asio = boost::asio;
using namespace std::chrono_literals;

namespace {

const std::string kOwn = "12D3KooW" + std::string(44, 'Z');

std::string pid(char c) { return "12D3KooW" + std::string(44, c); }
std::string addr(const std::string& host, const std::string& peer, const char* proto = "ip4") {
  return std::string("/") + proto + "/" + host + "/tcp/9000/p2p/" + peer;
}

// ---- which entries are dialled --------------------------------------------------------------

struct DialCase {
  ct::DiscoveredPeer entry;
  bool dial_from_public;   // own address public
  bool dial_from_private;  // own address private (or unknown)
  const char* reason;      // part of the refusal text, when refused from a public node
};

TEST(DialTargets, EntriesAreCheckedBeforeTheyAreDialled) {
  const std::vector<DialCase> kCases = {
      {{pid('A'), addr("203.0.113.1", pid('A'))}, true, true, ""},
      {{pid('B'), addr("example.org", pid('B'), "dns4")}, true, true, ""},
      {{pid('C'), addr("2001:db8::1", pid('C'), "ip6")}, true, true, ""},
      {{kOwn, addr("203.0.113.2", kOwn)}, false, false, nullptr},  // this agent: dropped silently
      {{pid('D'), "/ip4/203.0.113.3/tcp/9000"}, false, false, "p2p"},                      // no peer id
      {{pid('E'), addr("203.0.113.4", pid('F'))}, false, false, "another peer id"},        // someone else's
      {{pid('G'), "/ip4/999.1.1.1/tcp/9000/p2p/" + pid('G')}, false, false, "ip4"},         // bad host
      {{pid('H'), "/ip4/203.0.113.5/udp/9000/p2p/" + pid('H')}, false, false, "tcp"},       // no tcp port
      {{"not-a-peer-id\n", addr("203.0.113.6", "x")}, false, false, "base58"},
      {{pid('A'), addr("203.0.113.7", pid('A'))}, false, false, "more than once"},         // listed twice
      {{pid('P'), addr("127.0.0.1", pid('P'))}, false, true, "private or loopback"},
      {{pid('J'), addr("10.1.2.3", pid('J'))}, false, true, "private or loopback"},
      {{pid('K'), addr("192.168.1.9", pid('K'))}, false, true, "private or loopback"},
      {{pid('L'), addr("169.254.169.254", pid('L'))}, false, true, "private or loopback"},
      {{pid('M'), addr("::1", pid('M'), "ip6")}, false, true, "private or loopback"},
      {{pid('N'), addr("::ffff:10.0.0.1", pid('N'), "ip6")}, false, true, "private or loopback"},
      {{pid('Q'), addr("localhost", pid('Q'), "dns")}, false, true, "private or loopback"},
  };
  std::vector<ct::DiscoveredPeer> entries;
  for (const auto& c : kCases) entries.push_back(c.entry);

  for (bool own_public : {true, false}) {
    SCOPED_TRACE(own_public ? "public node" : "private node");
    std::string own_addr = own_public ? addr("198.51.100.20", kOwn) : addr("192.168.0.20", kOwn);
    auto t = ct::select_dial_targets(entries, kOwn, own_addr);
    std::vector<ct::DiscoveredPeer> want;
    for (const auto& c : kCases)
      if (own_public ? c.dial_from_public : c.dial_from_private) want.push_back(c.entry);
    EXPECT_EQ(t.dial, want);
    for (const auto& c : kCases) {
      if (!c.reason || !*c.reason || (!own_public && c.dial_from_private)) continue;
      auto it = std::find_if(t.refused.begin(), t.refused.end(), [&](const ct::RefusedEntry& r) {
        return r.peer == c.entry && r.reason.find(c.reason) != std::string::npos;
      });
      EXPECT_NE(it, t.refused.end()) << c.entry.multiaddr << " not refused for '" << c.reason << "'";
    }
  }
  // A node that does not know its address (nothing registered yet) treats itself as private.
  EXPECT_EQ(ct::select_dial_targets(entries, kOwn, "").dial.size(), 10u);
}

TEST(DialTargets, OneRoundDialsABoundedNumber) {
  std::vector<ct::DiscoveredPeer> entries;
  for (char c : std::string("ABCDEFGH")) entries.push_back({pid(c), addr("203.0.113.9", pid(c))});
  auto t = ct::select_dial_targets(entries, kOwn, "", /*max_dials=*/3);
  ASSERT_EQ(t.dial.size(), 3u);
  EXPECT_EQ(t.dial[0].peer_id, pid('A'));  // registry order kept
  EXPECT_EQ(t.dial[2].peer_id, pid('C'));
}

// ---- jobs against a hung endpoint -------------------------------------------------------------

// Accepts connections and never answers: a chain endpoint that hangs.
class BlackHole {
 public:
  BlackHole() {
    fd_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    url_ = "http://127.0.0.1:" + std::to_string(ntohs(a.sin_port));
    listen(fd_, 64);
    thread_ = std::thread([this] {
      while (!stop_) {
        pollfd p{fd_, POLLIN, 0};
        if (poll(&p, 1, 20) <= 0) continue;
        int c = accept(fd_, nullptr, nullptr);
        if (c >= 0) {
          held_.push_back(c);
          ++accepted_;
        }
      }
    });
  }
  ~BlackHole() {
    stop_ = true;
    thread_.join();
    for (int c : held_) close(c);
    close(fd_);
  }
  const std::string& url() const { return url_; }
  std::size_t accepted() const { return accepted_; }

 private:
  int fd_ = -1;
  std::string url_;
  std::atomic<bool> stop_{false};
  std::atomic<std::size_t> accepted_{0};
  std::vector<int> held_;
  std::thread thread_;
};

ct::ChainSettings settings_for(const std::string& rpc_url) {
  return ct::ChainSettings{.rpc_url = rpc_url,
                           .registry = "0x" + std::string(39, '0') + "1",
                           .fee_collector = "0x" + std::string(39, '0') + "2",
                           .wallet_factory = "0x" + std::string(39, '0') + "3",
                           .own_address = "0x" + std::string(40, 'a'),
                           .own_peer_id = kOwn,
                           .own_multiaddr = addr("198.51.100.20", kOwn)};
}

// An account that never gets to sign: every transaction hangs in its dry run first.
class SilentSigner final : public tallowmar::network::registry::TxSigner {
 public:
  std::string address() const override { return "0x" + std::string(40, 'a'); }
  base::Result<tallowmar::network::registry::RecoverableSignature> sign_hash(const ec::Hash32&) const override {
    return base::Error{"not used"};
  }
};

template <class Pred>
bool eventually(Pred p, std::chrono::milliseconds limit = 30s) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (p()) return true;
    std::this_thread::sleep_for(10ms);
  }
  return p();
}

TEST(ChainJobs, AHungEndpointTimesOutWithoutHoldingTheCaller) {
  BlackHole hole;
  tallowmar::network::registry::testing::set_request_timeout(600ms);
  tallowmar::network::registry::testing::reset_settings();
  tallowmar::network::registry::set_wallet(std::make_shared<SilentSigner>());
  asio::io_context io;
  auto [tx, rx] = async::unbounded_channel<ct::ChainReport>();
  const ct::JobLimits limits{.discovery = 150ms, .heartbeat = 150ms, .withdraw = 150ms, .upgrade_poll = 150ms};
  ct::ChainJobs jobs(settings_for(hole.url()), io.get_executor(), tx, limits);

  EXPECT_TRUE(jobs.start_discovery());
  EXPECT_TRUE(jobs.start_heartbeat());
  EXPECT_TRUE(jobs.start_withdraw());
  EXPECT_FALSE(jobs.start_discovery());  // one of each kind in flight
  EXPECT_FALSE(jobs.start_heartbeat());

  // The thread that started the jobs keeps serving its io_context: a ticker runs while they wait.
  std::size_t ticks = 0;
  asio::steady_timer ticker(io);
  std::function<void()> tick = [&] {
    ticker.expires_after(5ms);
    ticker.async_wait([&](boost::system::error_code ec) {
      if (ec) return;
      ++ticks;
      tick();
    });
  };
  tick();
  std::vector<ct::ChainReport> got;
  asio::co_spawn(io, [&]() -> asio::awaitable<void> {
    for (int i = 0; i < 3; ++i) got.push_back(*co_await rx.recv());
    ticker.cancel();
  }, asio::detached);
  io.run_for(20s);

  ASSERT_EQ(got.size(), 3u);
  std::set<ct::JobKind> kinds;
  for (const auto& r : got) {
    ASSERT_TRUE(std::holds_alternative<ct::TimedOut>(r)) << r.index();
    EXPECT_EQ(std::get<ct::TimedOut>(r).limit, 150ms);
    kinds.insert(std::get<ct::TimedOut>(r).kind);
  }
  EXPECT_EQ(kinds, (std::set<ct::JobKind>{ct::JobKind::Discovery, ct::JobKind::Heartbeat, ct::JobKind::Withdraw}));
  EXPECT_GT(ticks, 0u);
  EXPECT_GE(hole.accepted(), 3u);

  // Timed out but still waiting on the chain: no second job of the kind is started meanwhile.
  // When the blocking calls give up, their answers are dropped and the kind is free again.
  ASSERT_TRUE(eventually([&] {
    return !jobs.running(ct::JobKind::Discovery) && !jobs.running(ct::JobKind::Heartbeat) &&
           !jobs.running(ct::JobKind::Withdraw);
  }));
  std::this_thread::sleep_for(50ms);
  EXPECT_FALSE(rx.try_recv().has_value());
  EXPECT_TRUE(jobs.start_discovery());
  EXPECT_TRUE(eventually([&] { return !jobs.running(ct::JobKind::Discovery); }));
  tallowmar::network::registry::testing::set_request_timeout(tallowmar::network::registry::kRequestTimeout);
  tallowmar::network::registry::testing::reset_settings();
}

TEST(ChainJobs, JobsStillWaitingWhenTheLoopAndItsContextAreGone) {
  BlackHole hole;
  base::testing::LogCapture log("network::registry");
  tallowmar::network::registry::testing::set_request_timeout(600ms);
  {
    asio::io_context io;
    auto [tx, rx] = async::unbounded_channel<ct::ChainReport>();
    ct::ChainJobs jobs(settings_for(hole.url()), io.get_executor(), tx, ct::JobLimits{.shutdown_grace = 20ms});
    ASSERT_TRUE(jobs.start_discovery());
    ASSERT_TRUE(eventually([&] { return hole.accepted() >= 1; }));
  }  // the jobs, then the io_context, go while the discovery still waits on the chain
  // The call gives up after its request limit and must find nothing of the loop to touch.
  EXPECT_TRUE(eventually([&] { return log.contains("Registry discovery failed"); })) << log.dump();
  std::this_thread::sleep_for(200ms);  // the thread's last steps after that line
  tallowmar::network::registry::testing::set_request_timeout(tallowmar::network::registry::kRequestTimeout);
}

TEST(ChainJobs, WithdrawalIsNotStartedWithFeesOff) {
  asio::io_context io;
  auto [tx, rx] = async::unbounded_channel<ct::ChainReport>();
  for (std::string fee_collector : {std::string(), std::string("0x0000000000000000000000000000000000000000")}) {
    auto s = settings_for("http://127.0.0.1:9");
    s.fee_collector = fee_collector;
    ct::ChainJobs jobs(s, io.get_executor(), tx);
    EXPECT_FALSE(jobs.start_withdraw()) << fee_collector;
    EXPECT_FALSE(jobs.running(ct::JobKind::Withdraw));
  }
  io.run_for(20ms);
  EXPECT_FALSE(rx.try_recv().has_value());
}

TEST(ChainJobs, AFeeThatCannotBePaidIsReportedAndFeesOffReportNothing) {
  asio::io_context io;
  auto [tx, rx] = async::unbounded_channel<ct::ChainReport>();
  {
    // Nothing listens on port 1: the fee cannot even be read.
    ct::ChainJobs jobs(settings_for("http://127.0.0.1:1"), io.get_executor(), tx);
    ASSERT_TRUE(jobs.spawn_fee_collection("wallet-f", {pid('A')}));
    ASSERT_TRUE(eventually([&] { return jobs.fees_pending() == 0; }));
    // Fees off: nothing is even queued.
    for (std::string fee_collector : {std::string(), std::string("0x0000000000000000000000000000000000000000")}) {
      auto off = settings_for("http://127.0.0.1:1");
      off.fee_collector = fee_collector;
      ct::ChainJobs no_fees(off, io.get_executor(), tx);
      ASSERT_TRUE(no_fees.spawn_fee_collection("wallet-off", {pid('A')}));
      EXPECT_EQ(no_fees.fees_pending(), 0u) << fee_collector;
    }
  }
  std::vector<ct::ChainReport> got;
  while (auto r = rx.try_recv()) got.push_back(std::move(*r));
  ASSERT_EQ(got.size(), 1u);
  ASSERT_TRUE(std::holds_alternative<ct::FeeFailed>(got[0])) << got[0].index();
  const auto& failed = std::get<ct::FeeFailed>(got[0]);
  EXPECT_EQ(failed.wallet_id, "wallet-f");
  EXPECT_EQ(failed.reason.rfind("Failed to read signatureFee: ", 0), 0u) << failed.reason;

  // The loop's side: a payment is announced with its hash and amount, a failure with its reason.
  rest::WsBroadcaster bus;
  auto sub = bus.subscribe();
  ct::announce_fee(ct::FeePaid{"wallet-p", "0x" + std::string(64, 'b'), "30000000000000"}, bus);
  ct::announce_fee(got[0], bus);
  ct::announce_fee(ct::JobFinished{ct::JobKind::Withdraw}, bus);  // not a fee: nothing
  std::vector<std::string> events;
  while (auto item = sub.try_recv()) events.push_back(std::get<0>(*item)->json);
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0], R"({"type":"FeeCollected","wallet_id":"wallet-p","tx_hash":"0x)" + std::string(64, 'b') +
                           R"(","fee_wei":"30000000000000"})");
  EXPECT_EQ(events[1].rfind(R"({"type":"FeeCollectionFailed","wallet_id":"wallet-f","reason":"Failed to read signatureFee: )", 0), 0u)
      << events[1];
}

// ---- the loop's part of an upgrade poll -------------------------------------------------------

TEST(UpgradePoll, RaisedAlertsAreAnnouncedAndTheWholePictureReplacesTheSharedOne) {
  um::ProposalAlert fee{.contract_name = "AgentRegistry", .contract_address = "0xr",
                        .proposal_type = um::ProposalType::RegistrationFeeChange, .proposed_at = 10,
                        .executable_at = 172'810, .details = "new fee: 1 wei (0.000000 ETH)"};
  um::ProposalAlert treasury{.contract_name = "FeeCollector", .contract_address = "0xf",
                             .proposal_type = um::ProposalType::TreasuryChange, .proposed_at = 20,
                             .executable_at = 172'820, .details = "new treasury: 0xabc"};
  um::ProposalAlert old{.contract_name = "WalletFactory", .contract_address = "0xw",
                        .proposal_type = um::ProposalType::ImplementationUpgrade, .proposed_at = 1,
                        .executable_at = 172'801, .details = "new implementation: 0x1"};
  auto cell = rest::make_shared_state();
  cell->state.upgrade_alerts = {old, old};
  cell->state.paused_contracts = {"AgentRegistry"};
  rest::WsBroadcaster bus;
  auto sub = bus.subscribe();

  ct::apply_upgrade_poll(ct::UpgradePolled{.raised = {fee, treasury}, .active = {fee, old, treasury},
                                           .paused = {"FeeCollector"}},
                         *cell, bus);

  std::vector<std::string> events;
  while (auto item = sub.try_recv()) events.push_back(std::get<0>(*item)->json);
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0],
            R"j({"type":"UpgradeProposed","contract_name":"AgentRegistry","proposal_type":"REGISTRATION FEE CHANGE","details":"new fee: 1 wei (0.000000 ETH)","executable_at":172810})j");
  EXPECT_EQ(events[1],
            R"({"type":"UpgradeProposed","contract_name":"FeeCollector","proposal_type":"TREASURY ADDRESS CHANGE","details":"new treasury: 0xabc","executable_at":172820})");
  EXPECT_EQ(cell->state.upgrade_alerts, (std::vector<um::ProposalAlert>{fee, old, treasury}));
  EXPECT_EQ(cell->state.paused_contracts, std::vector<std::string>{"FeeCollector"});

  // A poll that raises nothing new sends nothing and clears what the monitor no longer holds.
  ct::apply_upgrade_poll(ct::UpgradePolled{}, *cell, bus);
  EXPECT_FALSE(sub.try_recv().has_value());
  EXPECT_TRUE(cell->state.upgrade_alerts.empty());
  EXPECT_TRUE(cell->state.paused_contracts.empty());
}

}  // namespace
