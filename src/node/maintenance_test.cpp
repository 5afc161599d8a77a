// Four agents on loopback, two Ed25519 wallets held by the first three (one without an owner, one
// owned), the fourth a spare. One member dies: the health monitors report the committees degraded
// and then critical; the lowest-sorted member that stays reshares the unowned wallet onto the spare
// (the only candidate, so the first ranked), every member having confirmed the death and the
// replacement for itself, and the new committee signs under the unchanged
// group key (libsodium checks it); the owned wallet is only proposed for a reshare. And a rotation
// that comes due on a shortened schedule refreshes a wallet, which raises its epoch and still signs.
#include <gtest/gtest.h>
#include <sodium.h>

#include <algorithm>
#include <map>
#include <set>

#include "libs/base/hex.h"
#include "src/node/committee_rig.h"

namespace tallowmar::node {
namespace {

using namespace std::chrono_literals;
using testing::Committee;
namespace rest = api::rest;

struct Seen {
  std::vector<rest::ev::CommitteeHealthChanged> health;
  std::vector<rest::ev::ReshareTriggered> triggered;
  std::vector<rest::ev::KeyRefreshed> refreshed;
  std::map<std::string, std::string> created;  // wallet -> group key hex
};

void take_events(testing::Agent& agent, Seen& seen) {
  while (auto item = agent.events->try_recv()) {
    auto* bus = std::get_if<rest::BusItem>(&*item);
    if (!bus) continue;
    const auto& e = (*bus)->event;
    if (auto* h = std::get_if<rest::ev::CommitteeHealthChanged>(&e)) seen.health.push_back(*h);
    if (auto* t = std::get_if<rest::ev::ReshareTriggered>(&e)) seen.triggered.push_back(*t);
    if (auto* k = std::get_if<rest::ev::KeyRefreshed>(&e)) seen.refreshed.push_back(*k);
    if (auto* w = std::get_if<rest::ev::WalletCreated>(&e)) seen.created[w->wallet_id] = w->public_key;
  }
}

std::optional<storage::WalletRecord> record_of(Committee& c, std::size_t i, const std::string& wallet) {
  return c.read(i, [&](rest::SharedState& s) -> std::optional<storage::WalletRecord> {
    for (const auto& r : s.wallets)
      if (r.wallet_id == wallet) return r;
    return std::nullopt;
  });
}

std::optional<rest::CommitteeHealth> health_of(Committee& c, std::size_t i, const std::string& wallet) {
  return c.read(i, [&](rest::SharedState& s) -> std::optional<rest::CommitteeHealth> {
    for (const auto& h : s.committee_health)
      if (h.wallet_id == wallet) return h;
    return std::nullopt;
  });
}

std::vector<std::uint8_t> bytes_of(std::string_view text) { return {text.begin(), text.end()}; }

// Signs `message` through agent `at` and checks the signature against `key` with libsodium.
void expect_signs(Committee& c, std::size_t at, const std::string& wallet, const std::string& request_id,
                  const std::vector<std::uint8_t>& key) {
  const auto message = bytes_of("signed by " + wallet + " after its committee maintenance");
  c.agent(at).commands->send(c.sign_request(request_id, wallet, message));
  std::string signature;
  ASSERT_TRUE(Committee::wait_until(
      [&] {
        auto r = c.result(at, request_id);
        if (!r || r->empty()) return false;
        signature = *r;
        return true;
      },
      60s));
  ASSERT_EQ(rest::read_sign_result(signature).status, rest::SignStatus::Complete) << signature;
  auto sig = base::from_hex(signature);
  ASSERT_TRUE(sig && sig->size() == crypto_sign_BYTES);
  EXPECT_EQ(crypto_sign_verify_detached(sig->data(), message.data(), message.size(), key.data()), 0);
}

bool make_wallet(Committee& c, const std::string& base, std::vector<std::string> members, std::string& wallet,
                 std::optional<std::string> creator = std::nullopt) {
  for (int attempt = 0; attempt < 3; ++attempt) {
    wallet = base + "-" + std::to_string(attempt);
    rest::InitiateDkg dkg;
    dkg.wallet_id = wallet;
    dkg.participants = members;
    dkg.curve = "ed25519";
    dkg.threshold = 2;
    dkg.creator = creator;
    c.agent(0).commands->send(std::move(dkg));
    if (Committee::wait_until(
            [&] {
              for (std::size_t i = 0; i < 3; ++i)
                if (!record_of(c, i, wallet)) return false;
              return true;
            },
            30s))
      return true;
  }
  return false;
}

TEST(Maintenance, ADeadMemberOfAnUnownedWalletIsReplacedAndAnOwnedWalletIsOnlyProposed) {
  Committee c(4, 2);
  ASSERT_TRUE(c.fully_connected(30s)) << "agents did not connect";
  const auto ids = c.peer_ids();
  const std::vector<std::string> members(ids.begin(), ids.begin() + 3);
  const std::string spare = ids[3];

  std::string free_wallet, owned_wallet;
  ASSERT_TRUE(make_wallet(c, "free-ed", members, free_wallet));
  // Owned by its creator, whom every member records (and the chain names too).
  ASSERT_TRUE(make_wallet(c, std::string(testing::kOwnedPrefix) + "ed", members, owned_wallet, c.owner().address()));
  std::vector<Seen> seen(4);
  for (std::size_t i = 0; i < 4; ++i) take_events(c.agent(i), seen[i]);
  ASSERT_TRUE(seen[0].created.contains(free_wallet));
  const auto key = base::from_hex(seen[0].created[free_wallet]);
  ASSERT_TRUE(key && key->size() == crypto_sign_PUBLICKEYBYTES);

  // Every member reports both committees healthy, and the rotation and verification rows exist.
  ASSERT_TRUE(Committee::wait_until(
      [&] {
        for (std::size_t i = 0; i < 3; ++i)
          for (const auto& w : {free_wallet, owned_wallet}) {
            auto h = health_of(c, i, w);
            if (!h || h->status != "healthy" || h->alive_count != 3) return false;
          }
        return true;
      },
      40s));
  ASSERT_TRUE(Committee::wait_until(
      [&] {
        return c.read(0, [&](rest::SharedState& s) {
          auto has = [&](const auto& rows) {
            return std::any_of(rows.begin(), rows.end(), [&](const auto& r) { return r.wallet_id == free_wallet; });
          };
          return has(s.rotation_status) && has(s.verification_status);
        });
      },
      150s));
  c.read(0, [&](rest::SharedState& s) {
    for (const auto& r : s.rotation_status) {
      if (r.wallet_id == free_wallet) {
        EXPECT_EQ(r.status, "scheduled");
      }
    }
    for (const auto& v : s.verification_status) {
      if (v.wallet_id == free_wallet) {
        EXPECT_EQ(v.status, "pending");
      }
    }
  });

  // The lowest-sorted member dies; the next one up coordinates.
  auto sorted = members;
  std::sort(sorted.begin(), sorted.end());
  const std::string victim = sorted[0];
  const std::string coordinator = sorted[1];
  const auto index_of = [&](const std::string& id) {
    return static_cast<std::size_t>(std::find(ids.begin(), ids.end(), id) - ids.begin());
  };
  c.kill(index_of(victim));
  const std::vector<std::size_t> live{index_of(sorted[1]), index_of(sorted[2]), 3};

  // The unowned wallet moves to {two live members, spare} at every one of them.
  auto expected = std::vector<std::string>{sorted[1], sorted[2], spare};
  std::sort(expected.begin(), expected.end());
  const bool moved = Committee::wait_until(
      [&] {
        for (auto i : live) {
          take_events(c.agent(i), seen[i]);
          auto r = record_of(c, i, free_wallet);
          if (!r) return false;
          auto committee = r->committee;
          std::sort(committee.begin(), committee.end());
          if (committee != expected) return false;
        }
        return true;
      },
      480s);
  ASSERT_TRUE(moved) << "the unowned wallet was not reshared onto the spare";

  // Degraded, then critical, at the coordinator; then the proposal for both wallets, and the switch.
  const auto& at = seen[index_of(coordinator)];
  auto status_seen = [&](const std::string& status) {
    return std::any_of(at.health.begin(), at.health.end(),
                       [&](const auto& h) { return h.wallet_id == free_wallet && h.status == status; });
  };
  EXPECT_TRUE(status_seen("degraded"));
  EXPECT_TRUE(status_seen("critical"));
  auto triggered = [&](const std::string& wallet) {
    return std::any_of(at.triggered.begin(), at.triggered.end(), [&](const auto& t) {
      return t.wallet_id == wallet && t.removed_members == std::vector<std::string>{victim} &&
             t.new_members == std::vector<std::string>{spare};
    });
  };
  EXPECT_TRUE(triggered(free_wallet));
  EXPECT_TRUE(triggered(owned_wallet));
  for (auto i : live)
    EXPECT_TRUE(std::any_of(seen[i].refreshed.begin(), seen[i].refreshed.end(),
                            [&](const auto& k) { return k.wallet_id == free_wallet; }))
        << "agent " << i;

  // The owned wallet keeps its committee: only its owner can move it.
  for (auto i : live) {
    EXPECT_FALSE(std::any_of(seen[i].refreshed.begin(), seen[i].refreshed.end(),
                             [&](const auto& k) { return k.wallet_id == owned_wallet; }));
    if (i == 3) continue;
    auto r = record_of(c, i, owned_wallet);
    ASSERT_TRUE(r);
    EXPECT_NE(std::find(r->committee.begin(), r->committee.end(), victim), r->committee.end());
  }

  // The spare and a staying member sign; the group key is the one the wallet was made with.
  expect_signs(c, 3, free_wallet, "req-after-reshare", *key);
}

TEST(Maintenance, ARotationThatComesDueRefreshesTheWalletAndItStillSigns) {
  Committee c(3, 2, 20s);
  ASSERT_TRUE(c.fully_connected(30s)) << "agents did not connect";
  std::string wallet;
  ASSERT_TRUE(make_wallet(c, "rotated-ed", c.peer_ids(), wallet));
  Seen seen;
  take_events(c.agent(0), seen);
  ASSERT_TRUE(seen.created.contains(wallet));
  const auto key = base::from_hex(seen.created[wallet]);
  ASSERT_TRUE(key && key->size() == crypto_sign_PUBLICKEYBYTES);

  // The 60 s rotation step finds it due; the refresh's switch raises the epoch everywhere, and
  // the schedule starts again from there.
  ASSERT_TRUE(Committee::wait_until(
      [&] {
        for (std::size_t i = 0; i < c.size(); ++i) {
          auto r = record_of(c, i, wallet);
          if (!r || r->epoch < 1) return false;
        }
        return true;
      },
      300s))
      << "no rotation raised the wallet's epoch";
  take_events(c.agent(0), seen);
  EXPECT_TRUE(std::any_of(seen.refreshed.begin(), seen.refreshed.end(),
                          [&](const auto& k) { return k.wallet_id == wallet && k.epoch >= 1; }));
  EXPECT_TRUE(Committee::wait_until(
      [&] {
        return c.read(0, [&](rest::SharedState& s) {
          return std::any_of(s.rotation_status.begin(), s.rotation_status.end(), [&](const auto& r) {
            return r.wallet_id == wallet && r.current_epoch >= 1 && r.failed_attempts == 0;
          });
        });
      },
      90s));
  expect_signs(c, 1, wallet, "req-after-rotation", *key);
}

}  // namespace
}  // namespace tallowmar::node
