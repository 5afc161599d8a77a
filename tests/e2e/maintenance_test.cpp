// Committee maintenance of real agent processes, read through the HTTP API and the event stream:
// the health, rotation and verification routes list a new wallet, and when one member is killed the
// others report its committee degraded and then critical, naming the dead member; a wallet nobody
// owns is then reshared onto a spare agent and signs under its old key, while an owned one is only
// proposed for a reshare; and a rotation that comes due on a shortened schedule refreshes a wallet.
#include <sodium.h>

#include <gtest/gtest.h>

#include <signal.h>

#include <algorithm>
#include <functional>
#include <set>

#include "libs/base/hex.h"
#include "tests/e2e/committee.h"
#include "tests/e2e/outside.h"

namespace {
using namespace std::chrono_literals;
using nlohmann::json;

std::optional<json> get_json(const e2e::Member& m, const std::string& path) {
  auto r = e2e::http("GET", m.api(path));
  if (r.status != 200) return std::nullopt;
  auto body = json::parse(r.body, nullptr, false);
  if (body.is_discarded()) return std::nullopt;
  return body;
}

// The route's body once `accept` holds for it, polled for up to `limit`.
std::optional<json> wait_for(const e2e::Member& m, const std::string& path, const std::function<bool(const json&)>& accept,
                             std::chrono::milliseconds limit) {
  std::optional<json> last;
  harness::wait_until(
      [&] {
        last = get_json(m, path);
        return last && accept(*last);
      },
      limit);
  if (last && accept(*last)) return last;
  return std::nullopt;
}

TEST(Maintenance, RoutesReportTheWalletAndAKilledMemberMakesItsCommitteeCritical) {
  e2e::Committee committee;
  ASSERT_TRUE(committee.create_wallet("e2e-maint", "ed25519")) << committee.dump();
  const std::string wallet = "/e2e-maint";

  for (std::size_t i = 0; i < 3; ++i) {
    auto health = wait_for(
        committee[i], "/health/committee" + wallet,
        [](const json& j) { return j.value("status", "") == "healthy" && j.value("alive_count", 0) == 3; }, 40s);
    ASSERT_TRUE(health) << "member " << i << "\n" << committee.dump();
    EXPECT_EQ((*health)["total_members"], 3);
    EXPECT_EQ((*health)["threshold"], 2);
    EXPECT_EQ((*health)["reshare_in_progress"], false);
  }
  auto listed = get_json(committee[0], "/health/committees");
  ASSERT_TRUE(listed);
  EXPECT_EQ((*listed)["count"], 1);

  auto rotation = wait_for(committee[0], "/rotation/status" + wallet,
                           [](const json& j) { return j.contains("status"); }, 90s);
  ASSERT_TRUE(rotation) << committee.dump();
  EXPECT_EQ((*rotation)["status"], "scheduled");
  EXPECT_EQ((*rotation)["current_epoch"], 0);
  EXPECT_GT((*rotation)["next_rotation_secs"].get<std::uint64_t>(), 604000u);

  // Member 2 dies without a word.
  committee[2].agent->signal(SIGKILL);
  (void)committee[2].agent->wait(10s);
  const std::string dead = committee[2].peer_id;
  auto critical = wait_for(
      committee[0], "/health/committee" + wallet,
      [&](const json& j) {
        return j.value("status", "") == "critical" && j.value("dead_members", json::array()) == json::array({dead});
      },
      120s);
  ASSERT_TRUE(critical) << committee.dump();
  EXPECT_EQ((*critical)["alive_count"], 2);
  EXPECT_EQ((*critical)["dead_count"], 1);

  // The first verification step (two minutes after start) lists the wallet, no round run yet.
  auto verification = wait_for(committee[1], "/verification/status" + wallet,
                               [](const json& j) { return j.contains("status"); }, 150s);
  ASSERT_TRUE(verification) << committee.dump();
  EXPECT_EQ((*verification)["status"], "pending");
  EXPECT_EQ((*verification)["total_rounds"], 0);
  EXPECT_EQ(committee.count_in_output("CORRUPT SHARE"), 0u);
}

std::vector<std::uint8_t> maint_unhex(std::string_view text) {
  auto bytes = base::from_hex(text, /*allow_prefix=*/true);
  return bytes ? *bytes : std::vector<std::uint8_t>{};
}

// Signs `label` through `member` (a wallet nobody owns: the loopback caller's node signs for it)
// and checks the signature with libsodium under `key`.
void expect_maint_signs(e2e::Committee& committee, std::size_t member, const std::string& wallet,
                        const std::vector<std::uint8_t>& key, const std::string& label) {
  const std::string message = "0x" + e2e::hex_of(label + " via member " + std::to_string(member));
  auto signature = committee.sign(member, wallet, message);
  ASSERT_TRUE(signature) << label << ", member " << member << "\n" << committee.dump();
  const auto sig = maint_unhex(*signature), msg = maint_unhex(message);
  ASSERT_EQ(sig.size(), crypto_sign_BYTES) << *signature;
  EXPECT_EQ(crypto_sign_verify_detached(sig.data(), msg.data(), msg.size(), key.data()), 0) << label;
}

// One member's whole event stream (/ws, unfiltered), read by the npm ws client into a file.
class EventStream {
 public:
  explicit EventStream(const e2e::Member& m)
      : client_(e2e::node_script("tests/api/ws_client.mjs", {"ws://127.0.0.1:" + std::to_string(m.api_port) + "/ws", "1000000"}),
                dir_.path() / "events.txt") {}
  bool open() const { return client_.output().starts_with("open"); }
  // The events in arrival order.
  std::vector<json> events() const {
    std::vector<json> out;
    for (const auto& line : client_.lines()) {
      auto j = json::parse(line, nullptr, false);
      if (j.is_object()) out.push_back(std::move(j));
    }
    return out;
  }
  std::string text() const { return client_.output(); }

 private:
  harness::TempHome dir_;
  e2e::Child client_;
};

// Where in `events` the first event satisfying `match` is; npos when none does.
std::size_t position_of(const std::vector<json>& events, const std::function<bool(const json&)>& match) {
  for (std::size_t i = 0; i < events.size(); ++i)
    if (match(events[i])) return i;
  return std::string::npos;
}

// The wallet's entry in a member's /status, or null.
json status_entry(const e2e::Member& m, const std::string& wallet) {
  auto status = get_json(m, "/status");
  if (!status || !(*status)["wallet_details"].is_array()) return nullptr;
  for (const auto& w : (*status)["wallet_details"])
    if (w.value("wallet_id", "") == wallet) return w;
  return nullptr;
}

std::vector<std::string> sorted_strings(json list) {
  std::vector<std::string> out;
  if (list.is_array())
    for (const auto& v : list)
      if (v.is_string()) out.push_back(v.get<std::string>());
  std::sort(out.begin(), out.end());
  return out;
}

// Three members hold two wallets, one nobody owns and one owned; two more agents are spares. The
// highest-sorted member is killed. The lowest-sorted one, which coordinates, reports the committees
// degraded and then critical, proposes both reshares, and reshares the unowned wallet onto a spare
// after every member confirmed the death for itself (the 90 s confirmation and the 30 s step: this
// takes minutes). The new committee signs under the unchanged key; the owned wallet stays as it was.
TEST(Maintenance, ADeadMemberOfAnUnownedWalletIsReplacedByASpareAndAnOwnedWalletIsOnlyProposed) {
  ASSERT_GE(sodium_init(), 0);
  const std::string free_id = "e2e-auto-free", owned_id = "e2e-auto-owned";
  e2e::Committee committee({.owners = {{owned_id, "0x" + std::string(40, '7')}}});
  auto address = committee.create_wallet(free_id, "ed25519");
  ASSERT_TRUE(address) << committee.dump();
  const auto key = maint_unhex(*address);
  ASSERT_EQ(key.size(), crypto_sign_PUBLICKEYBYTES);
  ASSERT_TRUE(committee.create_wallet(owned_id, "ed25519")) << committee.dump();
  const std::vector<std::string> members = committee.peer_ids();
  const std::size_t spare_a = committee.add_member(), spare_b = committee.add_member();
  const std::set<std::string> spares{committee[spare_a].peer_id, committee[spare_b].peer_id};

  auto sorted = members;
  std::sort(sorted.begin(), sorted.end());
  const auto index_of = [&](const std::string& id) {
    return static_cast<std::size_t>(std::find(members.begin(), members.end(), id) - members.begin());
  };
  const std::size_t coordinator = index_of(sorted.front()), victim = index_of(sorted.back());
  const std::size_t staying = 3 - coordinator - victim;
  const std::string dead = members[victim];

  EventStream stream(committee[coordinator]);
  ASSERT_TRUE(harness::wait_until([&] { return stream.open(); }, 15s)) << stream.text();
  for (std::size_t i = 0; i < 3; ++i)
    for (const auto& w : {free_id, owned_id})
      ASSERT_TRUE(wait_for(committee[i], "/health/committee/" + w,
                           [](const json& j) { return j.value("status", "") == "healthy" && j.value("alive_count", 0) == 3; },
                           40s))
          << "member " << i << ", " << w << "\n" << committee.dump();
  // The spares joined last and may still be connecting: the coordinator has all four others before
  // the kill.
  const auto knows_all_four = [](const json& j) {
    return j.contains("connected_peer_ids") && sorted_strings(j["connected_peer_ids"]).size() == 4;
  };
  EXPECT_TRUE(wait_for(committee[coordinator], "/status", knows_all_four, 40s)) << committee.dump();

  committee.kill(victim);

  // The coordinator's route on the way: the member degraded, then dead; then the switch, which
  // shows in /status as the new committee at epoch 1.
  bool saw_degraded = false, saw_dead = false;
  std::vector<std::string> new_committee;
  const bool moved = harness::wait_until(
      [&] {
        if (auto h = get_json(committee[coordinator], "/health/committee/" + free_id)) {
          if (h->value("status", "") == "degraded" && (*h)["degraded_members"] == json::array({dead}) &&
              (*h)["dead_members"] == json::array())
            saw_degraded = true;
          if (h->value("status", "") == "critical" && (*h)["dead_members"] == json::array({dead})) saw_dead = true;
        }
        auto entry = status_entry(committee[coordinator], free_id);
        if (entry.is_null() || entry.value("epoch", 0) < 1) return false;
        new_committee = sorted_strings(entry["committee"]);
        return true;
      },
      600s);
  ASSERT_TRUE(moved) << "the unowned wallet was not reshared\n" << committee.dump();
  EXPECT_TRUE(saw_degraded) << "the dead member was never reported degraded first";
  EXPECT_TRUE(saw_dead);

  // Two staying members and one spare, the dead member gone.
  ASSERT_EQ(new_committee.size(), 3u);
  std::vector<std::string> added;
  for (const auto& m : new_committee)
    if (std::find(members.begin(), members.end(), m) == members.end()) added.push_back(m);
  ASSERT_EQ(added.size(), 1u) << json(new_committee).dump();
  ASSERT_TRUE(spares.contains(added[0]));
  EXPECT_EQ(std::count(new_committee.begin(), new_committee.end(), dead), 0);
  const std::size_t spare = committee[spare_a].peer_id == added[0] ? spare_a : spare_b;
  for (std::size_t i : {staying, spare}) {
    EXPECT_TRUE(harness::wait_until(
        [&] {
          auto entry = status_entry(committee[i], free_id);
          return !entry.is_null() && entry.value("epoch", 0) == 1 && sorted_strings(entry["committee"]) == new_committee &&
                 entry.value("address", "") == *address;
        },
        60s))
        << "member " << i << "\n" << committee.dump();
  }
  auto after = get_json(committee[coordinator], "/status");
  ASSERT_TRUE(after);
  const auto connected = sorted_strings((*after)["connected_peer_ids"]);
  EXPECT_EQ(std::count(connected.begin(), connected.end(), dead), 0) << after->dump();
  EXPECT_TRUE(wait_for(committee[coordinator], "/health/committee/" + free_id,
                       [](const json& j) { return j.value("status", "") == "healthy" && j.value("alive_count", 0) == 3; },
                       40s))
      << "the new committee is not reported healthy";

  // The stream, in order: degraded, critical, the proposal, the new key share.
  const auto events = stream.events();
  auto health_event = [&](const std::string& status) {
    return position_of(events, [&](const json& e) {
      return e.value("type", "") == "CommitteeHealthChanged" && e.value("wallet_id", "") == free_id &&
             e.value("status", "") == status;
    });
  };
  auto triggered = [&](const std::string& wallet) {
    return position_of(events, [&](const json& e) {
      return e.value("type", "") == "ReshareTriggered" && e.value("wallet_id", "") == wallet &&
             e["removed_members"] == json::array({dead}) && e["new_members"].is_array() &&
             e["new_members"].size() == 1 && spares.contains(e["new_members"][0].get<std::string>());
    });
  };
  auto refreshed = [&](const std::string& wallet) {
    return position_of(events, [&](const json& e) {
      return e.value("type", "") == "KeyRefreshed" && e.value("wallet_id", "") == wallet;
    });
  };
  const std::size_t degraded_at = health_event("degraded"), critical_at = health_event("critical");
  const std::size_t proposed_at = triggered(free_id), refreshed_at = refreshed(free_id);
  ASSERT_NE(degraded_at, std::string::npos) << stream.text();
  ASSERT_NE(critical_at, std::string::npos) << stream.text();
  ASSERT_NE(proposed_at, std::string::npos) << stream.text();
  ASSERT_NE(refreshed_at, std::string::npos) << stream.text();
  EXPECT_LT(degraded_at, critical_at);
  EXPECT_LT(critical_at, proposed_at);
  EXPECT_LT(proposed_at, refreshed_at);
  EXPECT_EQ(events[proposed_at]["new_members"], json::array({added[0]}));
  EXPECT_EQ(events[refreshed_at]["epoch"], 1);

  // The owned wallet: proposed, logged for its owner, and left alone.
  EXPECT_NE(triggered(owned_id), std::string::npos) << stream.text();
  EXPECT_EQ(refreshed(owned_id), std::string::npos) << stream.text();
  EXPECT_GE(committee.count_in_output(coordinator, "Auto-reshare for wallet " + owned_id + " proposed only"), 1u);
  auto owned = status_entry(committee[coordinator], owned_id);
  ASSERT_FALSE(owned.is_null());
  EXPECT_EQ(owned["epoch"], 0);
  auto owned_members = members;
  std::sort(owned_members.begin(), owned_members.end());
  EXPECT_EQ(sorted_strings(owned["committee"]), owned_members);
  for (std::size_t i : {spare_a, spare_b}) EXPECT_TRUE(status_entry(committee[i], owned_id).is_null()) << "spare " << i;

  // The spare and a staying member sign under the key the wallet was made with.
  expect_maint_signs(committee, spare, free_id, key, "after the automatic reshare");
  expect_maint_signs(committee, staying, free_id, key, "after the automatic reshare");
}

// With the rotation period shortened to 45 s (a test-only setting every agent announces), the
// lowest-sorted member's 60 s rotation step finds the wallet due and refreshes it: every member
// switches to epoch 1 under the same key, the rotation status follows, and the wallet signs.
TEST(Maintenance, ARotationThatComesDueOnAShortenedScheduleRefreshesTheWalletAndItStillSigns) {
  ASSERT_GE(sodium_init(), 0);
  const std::string wallet = "e2e-rotated";
  e2e::Committee committee({.env = {{"TALLOWMAR_TEST_ROTATION_SECS", "45"}}});
  EXPECT_EQ(committee.count_in_output("TALLOWMAR_TEST_ROTATION_SECS is set: wallets are rotated every 45 s"), 3u);
  EventStream stream(committee[0]);
  ASSERT_TRUE(harness::wait_until([&] { return stream.open(); }, 15s)) << stream.text();
  auto address = committee.create_wallet(wallet, "ed25519");
  ASSERT_TRUE(address) << committee.dump();
  const auto key = maint_unhex(*address);
  ASSERT_EQ(key.size(), crypto_sign_PUBLICKEYBYTES);

  ASSERT_TRUE(harness::wait_until(
      [&] {
        for (std::size_t i = 0; i < 3; ++i) {
          auto entry = status_entry(committee[i], wallet);
          if (entry.is_null() || entry.value("epoch", 0) < 1) return false;
        }
        return true;
      },
      300s))
      << "no rotation raised the wallet's epoch\n" << committee.dump();
  expect_maint_signs(committee, 1, wallet, key, "after the rotation");
  for (std::size_t i = 0; i < 3; ++i) EXPECT_EQ(status_entry(committee[i], wallet)["address"], *address);

  // Only the lowest-sorted member coordinates.
  auto ids = committee.peer_ids();
  const std::size_t lowest = static_cast<std::size_t>(std::min_element(ids.begin(), ids.end()) - ids.begin());
  const std::string started = "Key rotation: initiating refresh for wallet " + wallet;
  for (std::size_t i = 0; i < 3; ++i)
    EXPECT_EQ(committee.count_in_output(i, started) > 0, i == lowest) << "member " << i;
  EXPECT_TRUE(harness::wait_until(
      [&] {
        return position_of(stream.events(), [&](const json& e) {
                 return e.value("type", "") == "KeyRefreshed" && e.value("wallet_id", "") == wallet && e.value("epoch", 0) >= 1;
               }) != std::string::npos;
      },
      30s))
      << stream.text();
  // The schedule starts again from the new epoch at the next step.
  EXPECT_TRUE(wait_for(committee[lowest], "/rotation/status/" + wallet,
                       [](const json& j) { return j.value("current_epoch", 0) >= 1 && j.value("failed_attempts", 1) == 0; },
                       90s))
      << committee.dump();
}

}  // namespace
