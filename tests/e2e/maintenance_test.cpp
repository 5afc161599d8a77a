// Committee maintenance of three real agent processes, read through the HTTP API: the health,
// rotation and verification routes list a new wallet, and when one member is killed the others
// report its committee degraded and then critical, naming the dead member.
#include <gtest/gtest.h>

#include <signal.h>

#include "tests/e2e/committee.h"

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

}  // namespace
