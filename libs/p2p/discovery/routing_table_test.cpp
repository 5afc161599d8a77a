/*
 * Checks the bucket arithmetic, the nearest-peer search, the choice of whom to displace and the
 * address list of a peer. Peers are freshly generated identities, so their keys differ on each run
 * and the tests rely on properties that hold for any keys, or draw until they have keys that fit.
 * Small values of k and max_addrs bring the limits within a few calls.
 */
#include "libs/p2p/discovery/routing_table.h"

#include <gtest/gtest.h>

#include <algorithm>

namespace p2p::kad {
namespace {

PeerId random_peer() { return Identity::generate().peer_id(); }

Multiaddr addr(int port) { return Multiaddr::parse("/ip4/10.0.0.1/tcp/" + std::to_string(port)).value(); }

struct BucketCase {
  int byte, bit;  // where the single differing bit sits (bit 0 is the most significant)
  int bucket;
};
constexpr BucketCase kBucketCases[] = {
    {0, 0, 255},   // top bit differs: the far half of the key space
    {0, 7, 248},
    {1, 0, 247},
    {31, 7, 0},    // only the last bit differs: the nearest bucket
};

TEST(RoutingTable, BucketIsPositionOfHighestDifferingBit) {
  Key local{};
  local.fill(0x5a);
  EXPECT_EQ(bucket_index(local, local), -1);
  for (const auto& c : kBucketCases) {
    Key other = local;
    // Case {1, 0} flips 0x80 in the second byte: 8 leading zero bits, so 255 - 8 = 247. Case {31,
    // 7} has 255 of them and lands in 0.
    other[c.byte] ^= static_cast<std::uint8_t>(0x80 >> c.bit);
    EXPECT_EQ(bucket_index(local, other), c.bucket) << c.byte << "/" << c.bit;
  }
}

TEST(RoutingTable, ClosestMatchesBruteForceOrder) {
  RoutingTable t(random_peer(), /*k=*/20);
  std::vector<PeerId> peers;
  for (int i = 0; i < 60; ++i) {
    peers.push_back(random_peer());
    (void)t.add_address(peers.back(), addr(1000 + i));
  }
  Key target = key_of(random_peer());
  auto got = t.closest(target, 10);
  // The reference is all() and not `peers`: about half of the 60 fall in bucket 255, which holds
  // 20, so some have usually been displaced. Even if one bucket drew all 60, 20 would remain,
  // enough for the ten asked for.
  auto all = t.all();
  std::sort(all.begin(), all.end(), [&](const Entry& a, const Entry& b) {
    return distance(a.key, target) < distance(b.key, target);
  });
  ASSERT_EQ(got.size(), 10u);
  for (std::size_t i = 0; i < got.size(); ++i) EXPECT_EQ(got[i].peer, all[i].peer) << i;
  EXPECT_EQ(t.add_address(t.local_peer(), addr(1)), RoutingTable::Update::Rejected) << "never ourselves";
}

// A full bucket keeps its connected peers; a newcomer only displaces the stalest disconnected one.
TEST(RoutingTable, FullBucketPrefersPeersThatStayUp) {
  RoutingTable t(random_peer(), /*k=*/2);
  std::vector<PeerId> far;  // peers in bucket 255 (half of all keys)
  // A random key lands in bucket 255 about every second time, so this takes some eight tries.
  while (far.size() < 4) {
    auto p = random_peer();
    if (bucket_index(t.local_key(), key_of(p)) == 255) far.push_back(p);
  }
  auto t0 = RoutingTable::Clock::now();
  ASSERT_EQ(t.add_address(far[0], addr(1), t0), RoutingTable::Update::Added);
  ASSERT_EQ(t.add_address(far[1], addr(2), t0 + std::chrono::seconds(1)), RoutingTable::Update::Added);
  t.set_connected(far[0], true, t0);
  t.set_connected(far[1], true, t0 + std::chrono::seconds(1));
  EXPECT_EQ(t.add_address(far[2], addr(3)), RoutingTable::Update::Rejected);
  // This gives far[1] a later last_seen than far[0], yet far[1] is the one to go: a connected peer
  // is passed over however old its last_seen is.
  t.set_connected(far[1], false, t0 + std::chrono::seconds(2));
  EXPECT_EQ(t.add_address(far[2], addr(3)), RoutingTable::Update::Added);
  EXPECT_EQ(t.find(far[1]), nullptr);
  EXPECT_NE(t.find(far[0]), nullptr);
  EXPECT_EQ(t.bucket_size(255), 2u);
}

TEST(RoutingTable, AddressesAreBoundedNewestFirstAndThePeerGoesWithItsLast) {
  RoutingTable t(random_peer(), /*k=*/20, /*max_addrs=*/3);
  auto p = random_peer();
  EXPECT_EQ(t.add_address(p, addr(1)), RoutingTable::Update::Added);
  EXPECT_EQ(t.add_address(p, addr(1)), RoutingTable::Update::Unchanged);
  // Each new address goes in front and the limit of three drops port 1, then port 2, which leaves
  // 5, 4, 3.
  for (int port = 2; port <= 5; ++port) EXPECT_EQ(t.add_address(p, addr(port)), RoutingTable::Update::Updated);
  // A /p2p/ suffix names the same address.
  auto with_id = addr(4).with(MultiaddrComponent{proto_code::kP2p, p.bytes()});
  // Port 4 is already second in the list, so it moves to the front and nothing is dropped, giving
  // 4, 5, 3.
  EXPECT_EQ(t.add_address(p, with_id), RoutingTable::Update::Updated);
  ASSERT_NE(t.find(p), nullptr);
  EXPECT_EQ(t.find(p)->addrs, (std::vector<Multiaddr>{addr(4), addr(5), addr(3)}));
  EXPECT_FALSE(t.remove_address(p, addr(5)));
  EXPECT_FALSE(t.remove_address(p, addr(3)));
  EXPECT_TRUE(t.remove_address(p, addr(4)));
  EXPECT_EQ(t.find(p), nullptr);
  EXPECT_EQ(t.size(), 0u);
}

}  // namespace
}  // namespace p2p::kad
