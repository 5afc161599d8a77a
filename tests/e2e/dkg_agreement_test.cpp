// A new owned FROST Ed25519 2-of-3 wallet on anvil whose third member M is a peer of the test: it
// runs the key generation's rounds with the frost library and chooses what each honest member gets
// and when. Honest members end a key generation alike, whatever M sends them: both hold the wallet
// and sign the creator's proof without M, or neither holds nor registers it, and each names M in
// its log and on its event stream. Messages of a failed run, replayed around a retry of the same
// wallet id, do not end the retry.
#include <sodium.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <sstream>
#include <thread>

#include "src/network/topics/messages.h"
#include "src/network/topics/topics.h"
#include "tests/e2e/frost_member.h"
#include "tests/e2e/outside_peer.h"
#include "tests/e2e/owned.h"

namespace {
using namespace std::chrono_literals;
using nlohmann::json;
namespace topics = tallowmar::network::topics;
namespace owned = e2e::owned;
using Clock = std::chrono::steady_clock;

// Each member counts its run from its own receipt of the start: 30 s for the rounds, then 60 s more
// for every member's completion notice.
constexpr auto kRunDeadline = 30s;
constexpr auto kFinalDeadline = 90s;
// A step that takes a moment on an idle machine, waited for generously.
constexpr auto kStep = 60s;
// How an ERROR line of the agent's log shows its level.
constexpr const char* kErrorLevel = " error ";
const std::string kNoOwner = "0x0000000000000000000000000000000000000000";

class DkgAgreement : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    ASSERT_GE(sodium_init(), 0);
    setup_ = new owned::OwnedSetup();
    if (!setup_->outside) return;
    auto& c = *setup_->committee;
    member_ = new e2e::GossipPeer({address(0), address(1)}, {std::string(topics::kDkgTopic)});
    // Both honest members' gossip streams are up when they have told M their topics.
    const bool up = harness::wait_until(
        [&] {
          return member_->failure() || (member_->peer_subscribed(c[0].peer_id, std::string(topics::kDkgTopic)) &&
                                        member_->peer_subscribed(c[1].peer_id, std::string(topics::kDkgTopic)));
        },
        kStep);
    if (!up || member_->failure()) {
      failure_ = "the test's member never joined the agents: " + member_->failure().value_or("no subscriptions seen");
    }
    // Each honest member's whole event stream, read by the npm ws client into a file.
    scratch_ = new harness::TempHome();
    for (std::size_t i : {0u, 1u})
      events_[i] = new e2e::Child(
          e2e::node_script("tests/api/ws_client.mjs", {"ws://127.0.0.1:" + std::to_string(c[i].api_port) + "/ws", "1000000"}),
          scratch_->path() / ("events-" + std::to_string(i) + ".txt"));
    if (!harness::wait_until([] { return events_[0]->output().starts_with("open") && events_[1]->output().starts_with("open"); },
                             15s))
      failure_ = "no event stream: " + events_[0]->output() + " / " + events_[1]->output();
  }
  static void TearDownTestSuite() {
    for (auto*& e : events_) {
      delete e;
      e = nullptr;
    }
    delete scratch_;
    scratch_ = nullptr;
    delete member_;
    delete setup_;
    member_ = nullptr;
    setup_ = nullptr;
  }
  void SetUp() override {
    ASSERT_NE(setup_, nullptr) << "anvil and the agents never started";
    if (!setup_->outside) GTEST_SKIP() << setup_->skip_reason;
    ASSERT_TRUE(failure_.empty()) << failure_;
  }

  static std::string address(std::size_t i) {
    auto& m = (*setup_->committee)[i];
    return "/ip4/127.0.0.1/tcp/" + std::to_string(m.p2p_port) + "/p2p/" + m.peer_id;
  }
  e2e::Committee& c() { return *setup_->committee; }
  e2e::GossipPeer& m() { return *member_; }
  const std::string& agent(std::size_t i) { return c()[i].peer_id; }

  // POST /dkg/initiate on agent `via` + 1 from outside, the owner creating [agent 1, agent 2, M].
  // An agent takes only a few starts an hour from one client (and holds a failed run's place for a
  // while), so the tests share them out between the two agents.
  void start(const std::string& wallet_id, std::size_t via) {
    const std::uint64_t ts = e2e::unix_now();
    json body{{"wallet_id", wallet_id},
              {"participants", {agent(0), agent(1), m().id()}},
              {"threshold", 2},
              {"curve", "ed25519"},
              {"creator", setup_->owner},
              {"creator_signature", setup_->proof(owned::kOwnerKey, wallet_id, "dkg", ts)},
              {"timestamp", ts}};
    auto r = setup_->outside->request({.method = "POST", .url = setup_->api(via, "/dkg/initiate"), .body = body.dump()});
    ASSERT_EQ(r.status, 200) << r.body;
  }

  // Starts the wallet and plays M honestly up to its own key: its round-1 package to the mesh, each
  // honest member its own share; then waits for both honest members' Complete naming that key.
  std::unique_ptr<e2e::FrostMember> honest_rounds(const std::string& wallet_id, std::size_t via) {
    const std::size_t from = m().received_count();
    start(wallet_id, via);
    if (::testing::Test::HasFatalFailure()) return nullptr;
    auto init = e2e::FrostMember::await_init(m(), wallet_id, from, kStep);
    EXPECT_TRUE(init) << "no start of " << wallet_id << " reached M\n" << c().dump();
    if (!init) return nullptr;
    auto member = std::make_unique<e2e::FrostMember>(m(), std::move(*init), from);
    EXPECT_TRUE(m().publish(std::string(topics::kDkgTopic), member->round1()));
    EXPECT_TRUE(member->await_round1(kStep)) << c().dump();
    for (std::size_t i : {0u, 1u})
      EXPECT_FALSE(m().send_to(agent(i), topics::direct_topic(agent(i)), member->round2_for(agent(i))).empty());
    EXPECT_TRUE(member->await_round2(kStep)) << c().dump();
    EXPECT_TRUE(member->await_completes(kStep)) << "the honest members never announced M's key\n" << c().dump();
    if (::testing::Test::HasFailure()) return nullptr;
    return member;
  }

  // The wallet's address as `member` lists it, if it does.
  std::optional<std::string> listed(std::size_t member, const std::string& wallet_id) {
    auto w = e2e::request({.url = c()[member].api("/wallets")}).json();
    if (!w.is_object() || !w["wallets"].is_array()) return std::nullopt;
    for (const auto& x : w["wallets"])
      if (x.value("wallet_id", "") == wallet_id) return x.value("address", "");
    return std::nullopt;
  }
  bool both_hold(const std::string& wallet_id, std::chrono::milliseconds limit) {
    return harness::wait_until([&] { return listed(0, wallet_id) && listed(1, wallet_id); }, limit);
  }

  // The owner's proof signs through `via` (M takes no part); libsodium checks the signature
  // against the wallet's key.
  void signs(std::size_t via, const std::string& wallet_id) {
    SCOPED_TRACE("signing through agent " + std::to_string(via + 1));
    auto address = listed(via, wallet_id);
    ASSERT_TRUE(address);
    const auto key = owned::unhex(*address);
    ASSERT_EQ(key.size(), crypto_sign_PUBLICKEYBYTES) << *address;
    const std::string message = "0x" + e2e::hex_of("signed through " + std::to_string(via) + " for " + wallet_id);
    const std::uint64_t ts = e2e::unix_now();
    auto signature = c().sign(via, wallet_id, message, nullptr,
                              {{"owner_address", setup_->owner},
                               {"owner_signature", setup_->proof(owned::kOwnerKey, wallet_id, message, ts)},
                               {"timestamp", ts}});
    ASSERT_TRUE(signature) << c().dump();
    const auto sig = owned::unhex(*signature), msg = owned::unhex(message);
    EXPECT_TRUE(sig.size() == crypto_sign_BYTES &&
                crypto_sign_verify_detached(sig.data(), msg.data(), msg.size(), key.data()) == 0)
        << *signature;
  }

  std::string chain_owner(const std::string& wallet_id) {
    return owned::chain_owner(*setup_->anvil, setup_->factory, wallet_id);
  }
  bool registered(const std::string& wallet_id) {
    return harness::wait_until([&] { return chain_owner(wallet_id) == setup_->owner; }, 30s);
  }

  // Whether one line of `member`'s output holds every one of `parts`.
  bool logged(std::size_t member, const std::vector<std::string>& parts) {
    std::istringstream lines(c()[member].output());
    for (std::string line; std::getline(lines, line);)
      if (std::all_of(parts.begin(), parts.end(), [&](const auto& p) { return line.find(p) != std::string::npos; }))
        return true;
    return false;
  }
  bool each_logs(const std::vector<std::string>& parts, std::chrono::milliseconds limit) {
    return harness::wait_until([&] { return logged(0, parts) && logged(1, parts); }, limit);
  }

  // Whether `member`'s event stream carried an event of `type` for the wallet that `match` takes.
  bool streamed(std::size_t member, const std::string& type, const std::string& wallet_id,
                const std::function<bool(const json&)>& match) {
    for (const auto& line : events_[member]->lines()) {
      auto e = json::parse(line, nullptr, false);
      if (e.is_object() && e.value("type", "") == type && e.value("wallet_id", "") == wallet_id && match(e)) return true;
    }
    return false;
  }

  static inline owned::OwnedSetup* setup_ = nullptr;
  static inline harness::TempHome* scratch_ = nullptr;
  static inline e2e::Child* events_[2] = {nullptr, nullptr};
  static inline e2e::GossipPeer* member_ = nullptr;
  static inline std::string failure_;
};

TEST_F(DkgAgreement, CleanRunCompletesAtOnce) {
  const std::string id = "e2e-agree-clean";
  const auto started = Clock::now();
  auto member = honest_rounds(id, 0);
  ASSERT_TRUE(member);
  ASSERT_TRUE(m().publish(std::string(topics::kDkgTopic), member->complete()));
  // Every notice is in: nothing waits for a deadline, let alone the grace after it.
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(started + kRunDeadline - 2s - Clock::now());
  ASSERT_TRUE(both_hold(id, std::max(left, std::chrono::milliseconds(0)))) << c().dump();
  for (std::size_t i : {0u, 1u}) EXPECT_EQ(owned::unhex(*listed(i, id)), owned::unhex(member->group_key_hex()));
  EXPECT_TRUE(registered(id)) << chain_owner(id);
  signs(0, id);
  signs(1, id);
}

// M announces its key to one honest member and a failure to the other, each written to that member
// alone. Gossip would forward either notice to the other member; M sends each member first, on its
// own direct topic (which it reads and never forwards, and where a key-generation notice does not
// count), the exact notice it is about to send the other: the forwarded copy then has an id already
// seen (the id covers payload and author, not the topic) and is dropped.
TEST_F(DkgAgreement, OneMemberCannotSplitTheCommittee) {
  struct Way {
    const char* wallet;
    std::size_t told_key, told_failure;
  };
  for (const Way& way : {Way{"e2e-agree-split-a", 0, 1}, Way{"e2e-agree-split-b", 1, 0}}) {
    SCOPED_TRACE(way.wallet);
    const std::string id = way.wallet;
    auto member = honest_rounds(id, way.told_key);
    ASSERT_TRUE(member);
    const auto key_notice = member->complete(), failure_notice = member->complete(/*failure=*/true);
    const std::string& k = agent(way.told_key);
    const std::string& f = agent(way.told_failure);
    ASSERT_FALSE(m().send_to(f, topics::direct_topic(f), key_notice).empty());
    ASSERT_FALSE(m().send_to(k, topics::direct_topic(k), failure_notice).empty());
    const std::vector<std::string> swallowed{"Dropping DKG complete for wallet " + id + " from " + m().id()};
    ASSERT_TRUE(each_logs(swallowed, kStep)) << c().dump();

    ASSERT_FALSE(m().send_to(k, std::string(topics::kDkgTopic), key_notice).empty());
    ASSERT_FALSE(m().send_to(f, std::string(topics::kDkgTopic), failure_notice).empty());

    EXPECT_TRUE(both_hold(id, kFinalDeadline + 20s)) << c().dump();
    // The member told of a failure holds M's signed key from the other's certificate: M said both.
    EXPECT_TRUE(harness::wait_until([&] { return logged(way.told_failure, {kErrorLevel, "equivocat", m().id()}); }, kStep))
        << "agent " << way.told_failure + 1 << " never named M as equivocating\n" << c()[way.told_failure].output();
    EXPECT_TRUE(harness::wait_until(
        [&] {
          return streamed(way.told_failure, "DkgEquivocation", id,
                          [&](const json& e) { return e.value("member", "") == m().id(); });
        },
        kStep))
        << events_[way.told_failure]->output();
    EXPECT_TRUE(registered(id)) << chain_owner(id);
    signs(0, id);
    signs(1, id);
  }
}

// M's notice reaches agent 1 in time and agent 2 only once agent 2's own run deadline has passed:
// agent 2 is frozen from before M sends until after its deadline, so what agent 1 passes on waits
// unread in its socket.
TEST_F(DkgAgreement, LateNoticeStillInstallsEverywhere) {
  const std::string id = "e2e-agree-late";
  const auto started = Clock::now();
  auto member = honest_rounds(id, 1);
  ASSERT_TRUE(member);
  const auto notice = member->complete();
  // Nothing between the freeze and the thaw may leave the test: the agent would stay frozen.
  c().freeze(1);
  const bool sent = !m().send_to(agent(0), std::string(topics::kDkgTopic), notice).empty();
  const bool first_holds = sent && harness::wait_until([&] { return listed(0, id).has_value(); }, kStep);
  std::this_thread::sleep_until(started + kRunDeadline + 5s);
  c().thaw(1);
  ASSERT_TRUE(sent);
  ASSERT_TRUE(first_holds) << c().dump();
  m().send_to(agent(1), std::string(topics::kDkgTopic), notice);  // late, and a copy of what it holds by now
  EXPECT_TRUE(both_hold(id, kFinalDeadline)) << c().dump();
  EXPECT_TRUE(registered(id)) << chain_owner(id);
  signs(0, id);
  signs(1, id);
}

// M gives agent 2 the share it made for agent 1, and otherwise plays honestly, announcing its key
// to everyone: agent 2 cannot verify its share and never announces the key, so no member may hold
// the wallet.
TEST_F(DkgAgreement, WrongShareFailsAtEveryMember) {
  const std::string id = "e2e-agree-wrong-share";
  const std::size_t from = m().received_count();
  start(id, 0);
  auto init = e2e::FrostMember::await_init(m(), id, from, kStep);
  ASSERT_TRUE(init) << c().dump();
  e2e::FrostMember member(m(), std::move(*init), from);
  ASSERT_TRUE(m().publish(std::string(topics::kDkgTopic), member.round1()));
  ASSERT_TRUE(member.await_round1(kStep)) << c().dump();
  ASSERT_FALSE(m().send_to(agent(0), topics::direct_topic(agent(0)), member.round2_for(agent(0))).empty());
  ASSERT_FALSE(m().send_to(agent(1), topics::direct_topic(agent(1)), member.round2_for(agent(1), agent(0))).empty());
  ASSERT_TRUE(member.await_round2(kStep)) << c().dump();
  ASSERT_TRUE(m().publish(std::string(topics::kDkgTopic), member.complete()));

  // Both fail by the final deadline, each naming M.
  EXPECT_TRUE(each_logs({"DKG for wallet " + id + " failed", m().id()}, kFinalDeadline + 30s)) << c().dump();
  for (std::size_t i : {0u, 1u}) {
    EXPECT_TRUE(harness::wait_until(
        [&] {
          return streamed(i, "DkgFailed", id, [&](const json& e) {
            const auto culprits = e.value("culprits", json::array());
            return std::find(culprits.begin(), culprits.end(), json(m().id())) != culprits.end();
          });
        },
        kStep))
        << "agent " << i + 1 << ": " << events_[i]->output();
  }
  for (std::size_t i : {0u, 1u, 2u}) EXPECT_FALSE(listed(i, id)) << "agent " << i + 1 << " holds the wallet";
  EXPECT_EQ(c().count_in_output("Registering wallet on-chain: " + id), 0u) << c().dump();
  EXPECT_EQ(chain_owner(id), kNoOwner);
}

// Two runs that M ends at once, after its round-1 package, with a failure notice. An identical
// start (same wallet id, committee, threshold, curve and creator) soon after the first completes;
// and where an outsider replays M's round-1 package and failure notice of the failed run byte for
// byte, once the gossip caches have forgotten them, around a later retry, the retry completes.
TEST_F(DkgAgreement, RetriesCompleteDespiteReplaysOfTheFailedRun) {
  const std::string replayed = "e2e-agree-replayed", identical = "e2e-agree-identical";
  e2e::GossipPeer outsider({address(0), address(1)}, {std::string(topics::kDkgTopic)});

  // Fails at once: M's round-1 package, then its failure notice, each written to both members.
  struct Failed {
    std::vector<std::uint8_t> round1, failure;  // M's messages as signed, for replay
    Clock::time_point at;
  };
  auto failed_run = [&](const std::string& id, std::size_t via) -> std::optional<Failed> {
    const std::size_t from = m().received_count();
    start(id, via);
    auto init = e2e::FrostMember::await_init(m(), id, from, kStep);
    EXPECT_TRUE(init) << c().dump();
    if (!init) return std::nullopt;
    e2e::FrostMember member(m(), std::move(*init), from);
    Failed out;
    for (std::size_t i : {0u, 1u}) out.round1 = m().send_to(agent(i), std::string(topics::kDkgTopic), member.round1());
    EXPECT_TRUE(member.await_round1(kStep)) << c().dump();
    for (std::size_t i : {0u, 1u})
      out.failure = m().send_to(agent(i), std::string(topics::kDkgTopic), member.complete(/*failure=*/true));
    out.at = Clock::now();
    EXPECT_FALSE(out.round1.empty() || out.failure.empty());
    EXPECT_TRUE(each_logs({"DKG for wallet " + id + " failed", m().id()}, kFinalDeadline + 30s)) << c().dump();
    return out;
  };
  // A retry that M plays honestly, `during` run once M has seen the retry's start.
  auto retry = [&](const std::string& id, std::size_t via, const std::function<void()>& during) {
    const std::size_t from = m().received_count();
    start(id, via);
    ASSERT_FALSE(HasFatalFailure());
    auto init = e2e::FrostMember::await_init(m(), id, from, kStep);
    ASSERT_TRUE(init) << "the retry's start never reached M\n" << c().dump();
    e2e::FrostMember member(m(), std::move(*init), from);
    during();
    ASSERT_TRUE(m().publish(std::string(topics::kDkgTopic), member.round1()));
    ASSERT_TRUE(member.await_round1(kStep)) << c().dump();
    for (std::size_t i : {0u, 1u})
      ASSERT_FALSE(m().send_to(agent(i), topics::direct_topic(agent(i)), member.round2_for(agent(i))).empty());
    ASSERT_TRUE(member.await_round2(kStep)) << c().dump();
    ASSERT_TRUE(m().publish(std::string(topics::kDkgTopic), member.complete()));
    EXPECT_TRUE(both_hold(id, kFinalDeadline)) << c().dump();
    EXPECT_TRUE(registered(id)) << chain_owner(id);
  };

  const auto first = failed_run(replayed, 1);
  ASSERT_TRUE(first);

  {
    SCOPED_TRACE("an identical retry soon after the first start");
    const auto started = Clock::now();
    ASSERT_TRUE(failed_run(identical, 0));
    // Within the gossip caches' minute, the same bytes as the first start would be dropped as seen.
    EXPECT_LT(Clock::now() - started, 50s) << "the first run took too long to fail for the retry to show anything";
    retry(identical, 0, [] {});
  }

  {
    SCOPED_TRACE("a retry around replays of the failed run");
    ASSERT_TRUE(harness::wait_until([&] { return outsider.peer_subscribed(agent(0), std::string(topics::kDkgTopic)) &&
                                                 outsider.peer_subscribed(agent(1), std::string(topics::kDkgTopic)); },
                                    kStep));
    // Past the gossip caches' minute, and past the replay filter's half minute once a hundred new
    // messages have come by: the outsider sends them.
    std::this_thread::sleep_until(first->at + 65s);
    for (int i = 0; i < 150; ++i) {
      const std::string filler = "filler " + std::to_string(i);
      outsider.publish(std::string(topics::kHeartbeatTopic), std::vector<std::uint8_t>(filler.begin(), filler.end()));
    }
    for (std::size_t i : {0u, 1u}) ASSERT_TRUE(outsider.resend_to(agent(i), first->round1));
    retry(replayed, 1, [&] {
      for (std::size_t i : {0u, 1u}) {
        EXPECT_TRUE(outsider.resend_to(agent(i), first->failure));
        EXPECT_TRUE(outsider.resend_to(agent(i), first->round1));
      }
    });
  }
}

}  // namespace
