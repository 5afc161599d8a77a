/*
 * Puts the party numbering, the group-key reader, the key-generation record and the stored key
 * material through tables of named rows and a few direct tests. A row holds an input and its
 * expected outcome. An empty optional means refusal in the numbering table but success in the
 * extraction table, so check the field's meaning before adding a row. The last part tests the
 * storage namespace's JSON reader and writer, so a change to the stored form shows up here too.
 */
#include "src/ecdsa/types.h"

#include <gtest/gtest.h>

#include "libs/base/hex.h"
#include "libs/base/test_json.h"

namespace tallowmar::ecdsa {
namespace {

// One committee and the numbering it must produce; `why` names the row in failure output.
struct PartyCase {
  const char* why;
  std::vector<std::string> committee;
  std::string local;
  // Nullopt marks a row that create must refuse: the local peer is not in the list, which an empty
  // committee also leads to.
  std::optional<std::uint16_t> local_index;
  // A repeated id is listed once, with its last position: {"x", "a", "x"} sorts to a, x, x, so "x"
  // is stored as 1, overwritten with 2 and looked up as 2.
  std::vector<std::pair<std::string, std::uint16_t>> indices;  // expected index_of
};

// The first rows list members out of order, so numbering without the sort would fail: "b" in {"b",
// "a", "c"} would get 0 instead of 1.
const PartyCase kPartyCases[] = {
    {"sorted ascending, 0-based", {"b", "a", "c"}, "a", 0, {{"a", 0}, {"b", 1}, {"c", 2}}},
    {"a prefix sorts first", {"ab", "a"}, "ab", 1, {{"a", 0}, {"ab", 1}}},
    {"byte order, not locale: upper case first", {"b", "B", "a"}, "b", 2, {{"B", 0}, {"a", 1}, {"b", 2}}},
    {"realistic base58 ids",
     {"12D3KooWQ", "12D3KooWA", "12D3KooWz"},
     "12D3KooWz",
     2,
     {{"12D3KooWA", 0}, {"12D3KooWQ", 1}, {"12D3KooWz", 2}}},
    {"a repeated id keeps its later position", {"x", "a", "x"}, "a", 0, {{"a", 0}, {"x", 2}}},
    {"local peer missing", {"a", "b"}, "c", std::nullopt, {}},
    {"empty committee", {}, "a", std::nullopt, {}},
};

// GoogleTest finds this overload by argument-dependent lookup, so it has to stay in the namespace
// of its type; it makes a failing row print its name.
void PrintTo(const PartyCase& c, std::ostream* os) { *os << c.why; }

class PartyMapNumbering : public ::testing::TestWithParam<PartyCase> {};

TEST_P(PartyMapNumbering, IndicesFollowTheSortedCommittee) {
  const auto& c = GetParam();
  // create takes the committee by value and sorts its own copy, so the row keeps its order for the
  // check below.
  auto map = PartyMap::create(c.committee, c.local);
  ASSERT_EQ(map.has_value(), c.local_index.has_value()) << c.why;
  // After the assertion above, an empty map means the row expected a refusal, and there is no
  // numbering left to compare.
  if (!map) return;
  EXPECT_EQ(map->local_index(), *c.local_index) << c.why;
  for (const auto& [peer, index] : c.indices) {
    // The expected side is a plain number, so a peer that is not found fails the comparison just
    // as a wrong index does.
    EXPECT_EQ(map->index_of(peer), index) << c.why << ": " << peer;
  }
  // Every position of the sorted list stays reachable by index, duplicates included.
  auto sorted = c.committee;
  std::sort(sorted.begin(), sorted.end());
  // size() counts positions, not distinct ids: {"x", "a", "x"} gives 3 although just two ids can
  // be looked up.
  ASSERT_EQ(map->size(), sorted.size());
  for (std::size_t i = 0; i < sorted.size(); ++i) {
    EXPECT_EQ(map->peer_of(static_cast<std::uint16_t>(i)), sorted[i]) << c.why;
  }
  // One past the last position must find nothing; for three members that is index 3.
  EXPECT_EQ(map->peer_of(static_cast<std::uint16_t>(sorted.size())), std::nullopt);
  EXPECT_EQ(map->index_of("not-a-member"), std::nullopt);
}

INSTANTIATE_TEST_SUITE_P(Table, PartyMapNumbering, ::testing::ValuesIn(kPartyCases));

// Distinct ids are needed for the round trip: in {"x", "a", "x"} position 1 holds "x", whose index
// is 2.
TEST(PartyMap, MapsAreInverseForDistinctIds) {
  auto map = PartyMap::create({"d", "c", "b", "a", "e"}, "c");
  ASSERT_TRUE(map);
  for (std::uint16_t i = 0; i < 5; ++i) {
    auto peer = map->peer_of(i);
    ASSERT_TRUE(peer);
    EXPECT_EQ(map->index_of(*peer), i);
  }
}

// 66 hex digits for 33 bytes: the 02 tag of a compressed point with even y, then the x coordinate
// of the secp256k1 generator. Kept in lower case because the test compares it as text with to_hex
// output.
constexpr const char* kKeyHex = "0279be667ef9dcbbac55a06295ce870b07029bfcdb2dce28d959f2815b16f81798";

struct ExtractCase {
  const char* why;
  std::string json;
  std::optional<std::string> error_prefix;  // nullopt: the generator's 33 bytes come back
};

// The rows turn on where the reader's stack stands when a value starts. The key counts at depth 2
// under "core"; wrapped in "x" it sits at depth 3 and is reported as absent. A string as "core" is
// met at depth 1 and is absent too, while a number or object in the key's own place is found with
// the wrong type.
const ExtractCase kExtractCases[] = {
    {"plain hex", std::string{R"({"core":{"shared_public_key":")"} + kKeyHex + R"("}})", std::nullopt},
    {"0x prefix", std::string{R"({"core":{"shared_public_key":"0x)"} + kKeyHex + R"("}})", std::nullopt},
    {"doubled 0x prefix", std::string{R"({"core":{"shared_public_key":"0x0x)"} + kKeyHex + R"("}})",
     std::nullopt},
    {"no core", R"({"aux":{}})", "Could not extract group public key from key share"},
    {"no shared_public_key", R"({"core":{"i":0}})", "Could not extract group public key from key share"},
    {"number instead of text", R"({"core":{"shared_public_key":5}})", "shared_public_key is not a string"},
    {"core is not an object", R"({"core":"02ab"})", "Could not extract group public key from key share"},
    {"key nested one level too deep", R"({"x":{"core":{"shared_public_key":"02"}}})",
     "Could not extract group public key from key share"},
    {"not an object at all", R"(["core"])", "Could not extract group public key from key share"},
    {"object instead of text", R"({"core":{"shared_public_key":{"x":"02"}}})", "shared_public_key is not a string"},
    {"bad hex", R"({"core":{"shared_public_key":"zz"}})", "Failed to decode public key hex: "},
    {"not JSON", R"({"core":)", "Failed to serialize key share for pubkey extraction: "},
    // Depth: the share's object and 63 arrays in a member reach the bound; one more passes it.
    {"nested to the bound",
     std::string{R"({"core":{"shared_public_key":")"} + kKeyHex + R"("},"x":)" +
         base::testing::nested_json(63, base::testing::Nesting::kArrays) + "}",
     std::nullopt},
    {"nested past the bound",
     std::string{R"({"core":{"shared_public_key":")"} + kKeyHex + R"("},"x":)" +
         base::testing::nested_json(64, base::testing::Nesting::kArrays) + "}",
     "Failed to serialize key share for pubkey extraction: JSON nested deeper than 64 levels"},
    {"200 kB of nested arrays", base::testing::nested_json(100'000, base::testing::Nesting::kArrays),
     "Failed to serialize key share for pubkey extraction: JSON nested deeper than 64 levels"},
};

void PrintTo(const ExtractCase& c, std::ostream* os) { *os << c.why; }

class EcdsaExtractGroupKey : public ::testing::TestWithParam<ExtractCase> {};

TEST_P(EcdsaExtractGroupKey, ReadsCoreSharedPublicKey) {
  const auto& c = GetParam();
  auto got = extract_group_public_key_from_json(c.json);
  if (!c.error_prefix) {
    // The streamed error is evaluated just when the assertion fails, so error() is not called on a
    // successful result.
    ASSERT_TRUE(got) << c.why << ": " << got.error();
    EXPECT_EQ(base::to_hex(*got), kKeyHex) << c.why;
    EXPECT_EQ(got->size(), 33u);
  } else {
    ASSERT_FALSE(got) << c.why;
    // A prefix match is used because the bad-hex and bad-JSON messages go on after the part given
    // in the table.
    EXPECT_TRUE(got.error().starts_with(*c.error_prefix)) << c.why << ": " << got.error();
  }
}

INSTANTIATE_TEST_SUITE_P(Table, EcdsaExtractGroupKey, ::testing::ValuesIn(kExtractCases));

TEST(EcdsaDkgResult, KeyMaterialIsACopyAndRoundTripsThroughStorage) {
  // The share text names no public key, which does not matter here: to_key_material copies the
  // fields without parsing the share.
  DkgResult result{R"({"core":{"x":"secret"}})", {2, 0, 255, 17}, 1, 3, 2};
  auto material = result.to_key_material();
  EXPECT_EQ(material.key_share_json, result.key_share_json);
  EXPECT_EQ(material.group_public_key, result.group_public_key);
  EXPECT_EQ(material.party_index, 1);
  EXPECT_EQ(material.n_parties, 3);
  EXPECT_EQ(material.threshold, 2);
  // Writing into the copy shows that the two strings share no storage.
  material.key_share_json[0] = 'X';
  EXPECT_EQ(result.key_share_json[0], '{');  // the result stays usable

  // Takes a fresh copy, because the first byte of `material` was just overwritten.
  auto text = storage::to_json(result.to_key_material());
  EXPECT_NE(text.find(R"("group_public_key":[2,0,255,17])"), std::string::npos) << "bytes, not hex";
  auto back = storage::ecdsa_key_material_from_json(text);
  ASSERT_TRUE(back) << back.error();
  EXPECT_EQ(*back, result.to_key_material());
}

TEST(EcdsaDkgResult, MoveEmptiesTheSource) {
  // A text this short may be held inside the string object itself, so the empty source checked
  // below rests on the explicit wipe in the move constructor.
  DkgResult a{"share", {1}, 0, 2, 2};
  DkgResult b = std::move(a);
  EXPECT_EQ(b.key_share_json, "share");
  EXPECT_TRUE(a.key_share_json.empty());  // NOLINT: checking the moved-from state on purpose
}

}  // namespace
}  // namespace tallowmar::ecdsa

namespace tallowmar::ecdsa {
namespace {

struct MaterialCase {
  const char* why;
  std::string json;
  // Whether the text must be accepted. The values read are not compared in this table; the
  // round-trip tests do that.
  bool reads;
};

// The object form goes by name: order is free and an unknown name passes, but a missing or
// repeated one is refused. The array form goes by position, so it needs its five values in field
// order. In both, the group key is a list of numbers that each fit a byte, which 256 does not.
const MaterialCase kMaterialCases[] = {
    {"keys in another order",
     R"({"threshold":2,"n_parties":3,"party_index":1,"group_public_key":[2,7],"key_share_json":"{}"})", true},
    {"an extra key is ignored",
     R"({"key_share_json":"{}","group_public_key":[2],"party_index":0,"n_parties":2,"threshold":2,"x":1})", true},
    {"threshold missing", R"({"key_share_json":"{}","group_public_key":[2],"party_index":0,"n_parties":2})", false},
    {"group key as hex text",
     R"({"key_share_json":"{}","group_public_key":"02ab","party_index":0,"n_parties":2,"threshold":2})", false},
    {"a key repeated",
     R"({"key_share_json":"{}","group_public_key":[2],"party_index":0,"party_index":1,"n_parties":2,"threshold":2})",
     false},
    {"the array form, five values in field order", R"(["{}",[2,7],1,3,2])", true},
    {"an array of four values", R"(["{}",[2,7],1,3])", false},
    {"an array whose group key is hex text", R"(["{}","0207",1,3,2])", false},
    {"an array with the values out of order", R"([[2,7],"{}",1,3,2])", false},
    {"neither an object nor an array", R"("{}")", false},
    {"a byte above 255",
     R"({"key_share_json":"{}","group_public_key":[256],"party_index":0,"n_parties":2,"threshold":2})", false},
};

void PrintTo(const MaterialCase& c, std::ostream* os) { *os << c.why; }

class EcdsaKeyMaterialReading : public ::testing::TestWithParam<MaterialCase> {};

TEST_P(EcdsaKeyMaterialReading, AcceptsWhatTheStoredFormAllows) {
  const auto& c = GetParam();
  auto got = storage::ecdsa_key_material_from_json(c.json);
  // The condition on `got` keeps error() from being read when the text was accepted, since the
  // message matters just for an unexpected refusal.
  EXPECT_EQ(got.ok(), c.reads) << c.why << (got ? "" : ": " + got.error());
}

INSTANTIATE_TEST_SUITE_P(Table, EcdsaKeyMaterialReading, ::testing::ValuesIn(kMaterialCases));

TEST(EcdsaKeyMaterialForms, ObjectAndArrayReadTheSameAndWritingIsTheObjectInFieldOrder) {
  // Index, party count and threshold differ (1, 3, 2), so swapping two of them on the way out or
  // in would break a comparison below.
  const storage::EcdsaKeyMaterial m{R"({"core":{"x":"1"}})", {2, 0, 255}, 1, 3, 2};
  const std::string written = storage::to_json(m);
  // Compares the whole text, which pins the key order, the absence of spaces and the escaping of
  // the quotes inside the share.
  EXPECT_EQ(written,
            R"({"key_share_json":"{\"core\":{\"x\":\"1\"}}","group_public_key":[2,0,255],"party_index":1,)"
            R"("n_parties":3,"threshold":2})");
  auto from_object = storage::ecdsa_key_material_from_json(written);
  auto from_array = storage::ecdsa_key_material_from_json(R"(["{\"core\":{\"x\":\"1\"}}",[2,0,255],1,3,2])");
  ASSERT_TRUE(from_object) << from_object.error();
  ASSERT_TRUE(from_array) << from_array.error();
  EXPECT_EQ(*from_object, m);
  EXPECT_EQ(*from_array, m);
}

}  // namespace
}  // namespace tallowmar::ecdsa
