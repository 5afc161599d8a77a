#include "src/protocol/replay.h"

#include <gtest/gtest.h>

#include <string>

namespace tallowmar::protocol {
namespace {

TEST(ProtocolReplay, SipHash13KnownValue) {
  // SipHash-1-3 with the zero key over the empty input.
  EXPECT_EQ(siphash13({}), 0xd1fba762150c532cULL);
}

TEST(ProtocolReplay, KeyCoversSourceAndPayloadNotTopic) {
  const std::vector<std::uint8_t> a{1, 2, 3};
  EXPECT_EQ(ReplayFilter::key_of("peer", a), ReplayFilter::key_of("peer", a));
  EXPECT_NE(ReplayFilter::key_of("peer", a), ReplayFilter::key_of("other", a));
  // The separator and length keep "ab"+"c" apart from "a"+"bc".
  const std::vector<std::uint8_t> c{'c'};
  const std::vector<std::uint8_t> bc{'b', 'c'};
  EXPECT_NE(ReplayFilter::key_of("ab", c), ReplayFilter::key_of("a", bc));
}

TEST(ProtocolReplay, FilterKeyIsRandomPerProcessNotTheZeroKey) {
  const ReplayHashKey& key = process_replay_key();
  EXPECT_EQ(&key, &process_replay_key());
  EXPECT_NE(key, ReplayHashKey{});
  // The filter hashes under that key: an outsider computing the zero-keyed value gets nothing
  // that matches, and the value is reproducible only with the process's own key.
  const std::vector<std::uint8_t> payload{0xde, 0xad, 0xbe, 0xef};
  EXPECT_NE(ReplayFilter::key_of("12D3KooWpeer", payload), replay_key("12D3KooWpeer", payload, 0, 0));
  EXPECT_EQ(ReplayFilter::key_of("12D3KooWpeer", payload), replay_key("12D3KooWpeer", payload, key.k0, key.k1));
}

TEST(ProtocolReplay, RecordsLiveUntilAPruningAfterExpiry) {
  ReplayFilter f;
  const std::uint64_t t0 = 1'000'000;
  EXPECT_TRUE(f.check_and_record(42, t0));
  EXPECT_FALSE(f.check_and_record(42, t0 + 1));
  // Past its expiry but not yet pruned: still a duplicate.
  EXPECT_FALSE(f.check_and_record(42, t0 + 31));
  // 99 more recorded messages at t0+31 trigger the pruning, which removes the expired record.
  for (std::uint64_t k = 0; k < ReplayFilter::kPruneEvery - 1; ++k) EXPECT_TRUE(f.check_and_record(1000 + k, t0 + 31));
  EXPECT_TRUE(f.check_and_record(42, t0 + 31));
}

TEST(ProtocolReplay, TrimsToTheCapOldestFirst) {
  ReplayFilter f;
  // 50,100 live records in six expiry buckets; the pruning on the 100th-message boundary keeps
  // exactly 50,000, taking the surplus from the bucket that expires first.
  const std::size_t total = ReplayFilter::kMaxRecords + 100;
  for (std::size_t k = 0; k < total; ++k) ASSERT_TRUE(f.check_and_record(k, 1000 + k / 10'000));
  EXPECT_EQ(f.size(), ReplayFilter::kMaxRecords);
  for (std::size_t k = 10'000; k < total; ++k) ASSERT_TRUE(f.contains(k)) << k;
  std::size_t gone = 0;
  for (std::size_t k = 0; k < 10'000; ++k) gone += !f.contains(k);
  EXPECT_EQ(gone, 100u);
}

}  // namespace
}  // namespace tallowmar::protocol
