/*
 * Drives the store through its public calls with tiny limits, so that one or two insertions are
 * enough to reach a bound. The first test covers key and value sizes, the second the record count
 * and expiry, the third the provider limits. Time can be passed in as an argument, which lets a
 * test jump past a lifetime without sleeping.
 */
#include "libs/p2p/discovery/record_store.h"

#include <gtest/gtest.h>

namespace p2p::kad {
namespace {

Bytes key_bytes(std::string_view s) { return Bytes(s.begin(), s.end()); }

StoreConfig small() {
  StoreConfig c;
  c.max_records = 2;
  c.max_key_bytes = 8;
  c.max_value_bytes = 4;
  c.max_provided_keys = 1;
  c.max_providers_per_key = 2;
  c.max_addrs_per_provider = 1;
  return c;
}

struct PutCase {
  std::string_view key, value;
  bool ok;
  std::string_view why;
};
constexpr PutCase kPutCases[] = {
    {"a", "1234", true, "value at its limit"},
    {"b", "12345", false, "value over its limit"},
    {"", "1", false, "empty key"},
    {"123456789", "1", false, "key over its limit"},
};

TEST(RecordStore, RefusesWhatIsOutOfBounds) {
  for (const auto& c : kPutCases) {
    // A new store per case, so a refusal can come from the sizes alone and not from the limit of
    // two records.
    RecordStore s(small());
    auto r = s.put(Record{key_bytes(c.key), key_bytes(c.value), std::nullopt});
    EXPECT_EQ(static_cast<bool>(r), c.ok) << c.why;
  }
}

TEST(RecordStore, FullStoreKeepsWhatItHoldsAndStillTakesReplacements) {
  RecordStore s(small());
  auto now = RecordStore::Clock::now();
  ASSERT_TRUE(s.put(Record{key_bytes("a"), key_bytes("1"), std::nullopt}, now));
  ASSERT_TRUE(s.put(Record{key_bytes("b"), key_bytes("2"), std::nullopt}, now));
  EXPECT_FALSE(s.put(Record{key_bytes("c"), key_bytes("3"), std::nullopt}, now)) << "a flood cannot push out held records";
  // Replacing a held key adds no record, so it passes although the store is at its limit of two.
  EXPECT_TRUE(s.put(Record{key_bytes("a"), key_bytes("9"), std::nullopt}, now));
  EXPECT_EQ(s.get(key_bytes("a"), now)->value, key_bytes("9"));
  // Once the others expire there is room again.
  auto later = now + s.config().record_ttl + std::chrono::minutes(2);
  EXPECT_FALSE(s.get(key_bytes("b"), later).has_value());
  EXPECT_TRUE(s.put(Record{key_bytes("c"), key_bytes("3"), std::nullopt}, later));
}

TEST(RecordStore, ProvidersAreBoundedPerKeyAndRefreshedInPlace) {
  RecordStore s(small());
  auto p1 = Identity::generate().peer_id(), p2 = Identity::generate().peer_id(), p3 = Identity::generate().peer_id();
  auto a1 = Multiaddr::parse("/ip4/10.0.0.1/tcp/1").value(), a2 = Multiaddr::parse("/ip4/10.0.0.2/tcp/2").value();
  ASSERT_TRUE(s.add_provider(key_bytes("cid"), ProviderRecord{p1, {a1, a2}}));
  ASSERT_TRUE(s.add_provider(key_bytes("cid"), ProviderRecord{p2, {}}));
  EXPECT_FALSE(s.add_provider(key_bytes("cid"), ProviderRecord{p3, {}}));
  // Sends a2 alone: the list expected below is {a2}, so a refresh replaces the stored addresses,
  // and p1 keeps its place ahead of p2.
  EXPECT_TRUE(s.add_provider(key_bytes("cid"), ProviderRecord{p1, {a2}})) << "an existing provider refreshes";
  EXPECT_FALSE(s.add_provider(key_bytes("other"), ProviderRecord{p1, {}})) << "provided keys are bounded too";
  auto got = s.providers(key_bytes("cid"));
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].provider, p1);
  EXPECT_EQ(got[0].addrs, std::vector<Multiaddr>{a2});
  // The adds above used the default clock, so this takes a new reading, no earlier than theirs,
  // before going past the provider lifetime.
  auto later = RecordStore::Clock::now() + s.config().provider_ttl + std::chrono::minutes(2);
  EXPECT_TRUE(s.providers(key_bytes("cid"), later).empty());
}

}  // namespace
}  // namespace p2p::kad
