// The JSON forms: exact shapes, key order and header checks, strict decoding, and golden values
// that pin the encodings and the key-generation challenge hash.
#include <gtest/gtest.h>

#include <functional>
#include <nlohmann/json.hpp>

#include "libs/base/json_bounds.h"
#include "libs/base/test_json.h"
#include "libs/frost/dkg.h"
#include "libs/frost/json.h"
#include "libs/frost/test_util.h"

namespace frost::test {
namespace {

// Every test body gets its own fixture, so each runs on a fresh random secret split among 3
// holders with a threshold of 2. That threshold is the min_signers of 2 that the tests below look
// for in the key package.
template <class C>
class JsonForms : public ::testing::Test {
 protected:
  DealtKeys<C> dealt = split<C>(C::Scalar::random(), 3, 2).value();
  // Built from the first dealt share, so it must stay declared after dealt: members are
  // initialised in declaration order, and the other way round this would read an unconstructed
  // map.
  KeyPackage<C> key = key_package_from_secret_share<C>(dealt.shares.begin()->second).value();
};
// Each TYPED_TEST runs once per type in Suites. Expectations that depend on encoding length or
// byte order therefore choose by std::is_same_v, and fixture members need this-> because the base
// class is a dependent type.
TYPED_TEST_SUITE(JsonForms, Suites, SuiteNames);

// Looks only at the top level. A missing name becomes a null entry, on which get<std::string>
// throws, so a renamed field fails the test instead of yielding empty text.
std::string field(std::string_view text, const char* name) {
  return nlohmann::json::parse(text)[name].get<std::string>();
}

// Parsing into ordered_json is what makes the order checks mean something: it keeps keys as they
// stand in the text, while plain nlohmann::json would sort them.
std::vector<std::string> keys_of(std::string_view text) {
  std::vector<std::string> out;
  // The parsed value needs a name because items() only refers to it; called on a temporary, the
  // loop could walk a destroyed object.
  auto j = nlohmann::ordered_json::parse(text);
  for (auto& [k, _] : j.items()) out.push_back(k);
  return out;
}

// Gives a context string that is well formed but belongs to the suite not under test, so a header
// carrying it can fail only on the ciphersuite comparison.
template <Ciphersuite C>
std::string other_suite() {
  return std::string(std::is_same_v<C, Secp256k1Sha256> ? Ed25519Sha512::kContext : Secp256k1Sha256::kContext);
}

TYPED_TEST(JsonForms, IdentifierAndVerifyingKeyAlone) {
  using C = TypeParam;
  const bool secp = std::is_same_v<C, Secp256k1Sha256>;
  std::string one = json::identifier_to_json<C>(id<C>(1));
  // The scalar encodings differ in byte order. Identifier 1 is big-endian on secp256k1, 63 zeros
  // and then 1, and little-endian on Ed25519, 01 and then 62 zeros. Both come to 64 digits, 66
  // characters with the quotes.
  EXPECT_EQ(one, secp ? "\"" + std::string(63, '0') + "1\"" : "\"01" + std::string(62, '0') + "\"");
  // 255 and 256 straddle the step from one byte to two, where a byte-order mistake would show, and
  // 65535 is the largest value a uint16_t holds.
  for (std::uint16_t n : {1, 2, 255, 256, 65535}) {
    auto back = json::identifier_from_json<C>(json::identifier_to_json<C>(id<C>(n)));
    ASSERT_TRUE(back) << back.error();
    EXPECT_EQ(back.value(), id<C>(n));
  }
  EXPECT_FALSE(json::identifier_from_json<C>("\"" + std::string(64, '0') + "\"")) << "zero";
  // Both this text and the zero above have the right length and valid hex, so only the range check
  // can refuse them: 64 f digits is 2^256 - 1, above the group order of either suite.
  EXPECT_FALSE(json::identifier_from_json<C>("\"" + std::string(64, 'f') + "\"")) << "not below the order";
  EXPECT_FALSE(json::identifier_from_json<C>("1"));

  std::string vk = json::verifying_key_to_json<C>(this->dealt.public_key_package.verifying_key);
  // A compressed secp256k1 point takes 33 bytes, so 66 digits and two quotes make 68. An Ed25519
  // point takes 32 bytes, which makes 66.
  EXPECT_EQ(vk.size(), secp ? 68u : 66u);
  EXPECT_EQ(json::verifying_key_from_json<C>(vk).value(), this->dealt.public_key_package.verifying_key);
  // The identity gives wholly empty text, not a pair of quotes, so a caller can detect it with
  // empty().
  EXPECT_EQ(json::verifying_key_to_json<C>(typename C::Point{}), "");
}

TYPED_TEST(JsonForms, FieldOrderAndRoundTrips) {
  using C = TypeParam;
  const auto& key = this->key;
  // as_text only views the locked buffer, so the buffer is held in a named variable for as long as
  // the text is read.
  auto kp_text = json::to_json<C>(key);
  EXPECT_EQ(keys_of(json::as_text(kp_text)),
            (std::vector<std::string>{"header", "identifier", "signing_share", "verifying_share", "verifying_key",
                                      "min_signers"}));
  auto kp = json::key_package_from_json<C>(json::as_text(kp_text));
  ASSERT_TRUE(kp) << kp.error();
  // Comparing inside EXPECT_TRUE means a failure prints the expression, not the two secret scalars
  // as EXPECT_EQ would.
  EXPECT_TRUE(kp->signing_share == key.signing_share);
  EXPECT_EQ(kp->verifying_share, key.verifying_share);
  EXPECT_EQ(kp->min_signers, 2);
  // Dumping the parsed header discards the original spacing, so this pins the key order and the
  // numeric 0, not the compactness of the text.
  EXPECT_EQ(nlohmann::ordered_json::parse(json::as_text(kp_text))["header"].dump(),
            "{\"version\":0,\"ciphersuite\":\"" + std::string(C::kContext) + "\"}");

  auto pub = json::to_json<C>(this->dealt.public_key_package);
  EXPECT_EQ(keys_of(pub), (std::vector<std::string>{"header", "verifying_shares", "verifying_key"}));
  auto pub_back = json::public_key_package_from_json<C>(pub);
  ASSERT_TRUE(pub_back) << pub_back.error();
  EXPECT_EQ(pub_back->verifying_shares, this->dealt.public_key_package.verifying_shares);
  // Written in ascending numeric order, whatever the byte order of the suite.
  std::vector<std::string> order;
  auto pub_json = nlohmann::ordered_json::parse(pub);
  for (auto& [k, _] : pub_json["verifying_shares"].items()) order.push_back(k);
  // Relies on split numbering its three shares 1, 2 and 3.
  EXPECT_EQ(order, (std::vector<std::string>{hex(id<C>(1).to_bytes()), hex(id<C>(2).to_bytes()), hex(id<C>(3).to_bytes())}));

  auto [nonces, commitments] = commit<C>(key.signing_share);
  auto com = json::to_json<C>(commitments);
  EXPECT_EQ(keys_of(com), (std::vector<std::string>{"header", "hiding", "binding"}));
  EXPECT_EQ(json::signing_commitments_from_json<C>(com).value(), commitments);

  SignatureShare<C> share{C::Scalar::random()};
  auto sh = json::to_json<C>(share);
  EXPECT_EQ(keys_of(sh), (std::vector<std::string>{"header", "share"}));
  EXPECT_TRUE(json::signature_share_from_json<C>(sh)->share == share.share);

  auto r1 = dkg::part1<C>(id<C>(1), 3, 2).value();
  auto r1_text = json::to_json<C>(r1.second);
  EXPECT_EQ(keys_of(r1_text), (std::vector<std::string>{"header", "commitment", "proof_of_knowledge"}));
  auto r1_back = json::round1_package_from_json<C>(r1_text);
  ASSERT_TRUE(r1_back) << r1_back.error();
  EXPECT_EQ(r1_back->commitment, r1.second.commitment);
  EXPECT_EQ(r1_back->proof_of_knowledge.to_bytes(), r1.second.proof_of_knowledge.to_bytes());

  dkg::Round2Package<C> r2{C::Scalar::random()};
  auto r2_text = json::to_json<C>(r2);
  EXPECT_EQ(keys_of(json::as_text(r2_text)), (std::vector<std::string>{"header", "signing_share"}));
  EXPECT_TRUE(json::round2_package_from_json<C>(json::as_text(r2_text))->signing_share == r2.signing_share);

  const auto& ss = this->dealt.shares.begin()->second;
  auto ss_text = json::to_json<C>(ss);
  EXPECT_EQ(keys_of(json::as_text(ss_text)), (std::vector<std::string>{"header", "identifier", "signing_share", "commitment"}));
  auto ss_back = json::secret_share_from_json<C>(json::as_text(ss_text));
  ASSERT_TRUE(ss_back) << ss_back.error();
  EXPECT_EQ(ss_back->commitment, ss.commitment);
}

// The valid text carries the scalar one because its encoding is known in advance: the out-of-range
// case can find and replace it, and its long run of zeros is what the echo check searches for in
// each error.
TYPED_TEST(JsonForms, ReadersRefuseBadInput) {
  using C = TypeParam;
  // Each reader run over a text derived from a valid form by one change.
  std::string good = json::to_json<C>(SignatureShare<C>{C::Scalar::one()});
  std::string ctx(C::kContext);
  // Changes the first match in a copy, leaving the original for the next case. If the writer's
  // format shifts and the pattern is gone, the expectation fails and std::string::replace throws
  // on npos, so a case cannot quietly run on unchanged text.
  auto replace = [](std::string s, std::string_view from, std::string_view to) {
    auto at = s.find(from);
    EXPECT_NE(at, std::string::npos) << from;
    return s.replace(at, from.size(), to);
  };
  struct Case {
    std::string why;
    std::string text;
    std::string error;  // empty: any error will do
  };
  // Each edit keeps the rest valid so that one check is isolated. Dropping the version takes its
  // comma too, so the text still parses. The extra 00 makes 66 digits, refused for length even
  // where leading zeros leave the number the same. The 64 f digits have the right length and fail
  // on range alone.
  std::vector<Case> cases = {
      {"version 1", replace(good, "\"version\":0", "\"version\":1"), "wrong format version, only 0 supported"},
      {"version as text", replace(good, "\"version\":0", "\"version\":\"0\""), "wrong format version, only 0 supported"},
      {"no version", replace(good, "\"version\":0,", ""), "wrong format version, only 0 supported"},
      {"other suite", replace(good, ctx, other_suite<C>()), "wrong ciphersuite"},
      {"no header", "{\"share\":\"00\"}", "missing header"},
      {"duplicate key", replace(good, "\"share\":", "\"share\":\"00\",\"share\":"), "duplicate key \"share\""},
      {"not JSON", "{\"header\":", ""},
      {"share not hex", replace(good, "\"share\":\"", "\"share\":\"zz"), ""},
      {"share too long", replace(good, "\"share\":\"", "\"share\":\"00"), "\"share\" is not a valid scalar"},
      {"share not below the order", replace(good, hex(C::Scalar::one().to_bytes()), std::string(64, 'f')),
       "\"share\" is not a valid scalar"},
      {"missing share", replace(good, ",\"share\"", ",\"other\""), "missing \"share\""},
  };
  for (const auto& c : cases) {
    auto r = json::signature_share_from_json<C>(c.text);
    // Must stop the test here, since the lines below read error(), which only a failed result has.
    ASSERT_FALSE(r) << c.why;
    if (!c.error.empty()) {
      EXPECT_EQ(r.error(), c.error) << c.why;
    }
    // The error never echoes the input: a secret form's hex must not reach a log.
    EXPECT_EQ(r.error().find("0000000000"), std::string::npos) << c.why;
  }
  // Elements: the identity, a point off the prime-order group, and (secp256k1) the wrong tags.
  auto com = json::to_json<C>(commit<C>(C::Scalar::random()).second);
  auto hiding = field(com, "hiding");
  // On Ed25519 the identity is a proper 32-byte encoding (y = 1, little-endian), so it has to be
  // refused for what it is. On secp256k1 it is the single byte 00, which is also shorter than a
  // 33-byte point.
  std::string identity = std::is_same_v<C, Secp256k1Sha256> ? "00" : "01" + std::string(62, '0');
  EXPECT_FALSE(json::signing_commitments_from_json<C>(replace(com, hiding, identity)));
  std::string flipped = hiding;
  flipped[0] = std::is_same_v<C, Secp256k1Sha256> ? '0' : flipped[0];
  if constexpr (std::is_same_v<C, Secp256k1Sha256>) {
    // A compressed point starts with 02 or 03. Changing the second digit gives tag 06 with the
    // length and x coordinate untouched, so the tag alone must cause the refusal.
    flipped[1] = '6';  // hybrid tag
    EXPECT_FALSE(json::signing_commitments_from_json<C>(replace(com, hiding, flipped)));
  }
  // A key package whose verifying share is not its signing share's.
  auto kp = std::string(json::as_text(json::to_json<C>(this->key)));
  auto vs = field(kp, "verifying_share");
  // The generator decodes as a valid element, so the reader gets past decoding to the comparison.
  // It would match only a signing share of one, which a random split yields with negligible
  // probability.
  auto other = hex(*C::Point::generator().to_bytes());
  EXPECT_EQ(json::key_package_from_json<C>(replace(kp, vs, other)).error(),
            "verifying share does not match the signing share");
  EXPECT_FALSE(json::key_package_from_json<C>(replace(kp, "\"min_signers\":2", "\"min_signers\":1")));
  // Public key package: two spellings of one identifier.
  auto pub = json::to_json<C>(this->dealt.public_key_package);
  auto id1 = hex(id<C>(1).to_bytes());
  auto id1_upper = id1;
  for (auto& ch : id1_upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  auto id2 = hex(id<C>(2).to_bytes());
  std::string aliased = replace(pub, "\"" + id2 + "\"", "\"" + id1_upper + "\"");
  if (id1 != id1_upper) {
    EXPECT_EQ(json::public_key_package_from_json<C>(aliased).error(), "duplicate identifier in \"verifying_shares\"");
  }
}

// What a peer's message can make a reader take: no more than 64 levels of nesting in any form, and
// no more bytes than its shape can fill in a fixed-shape form, refused before any parse.
TYPED_TEST(JsonForms, ReadersBoundDepthAndSize) {
  using C = TypeParam;
  using base::testing::Nesting;
  using base::testing::nested_json;
  // Flattens any Result to text, empty on success, so readers with different return types fit one
  // Reader signature and can share a table.
  auto error_of = [](const auto& r) { return r ? std::string() : r.error(); };
  using Reader = std::function<std::string(std::string_view)>;
  // json.h sets no byte limit for these four forms, so the nesting limit is what gets exercised
  // here.
  const std::pair<const char*, Reader> variable[] = {
      {"public key package", [&](std::string_view t) { return error_of(json::public_key_package_from_json<C>(t)); }},
      {"round-1 package", [&](std::string_view t) { return error_of(json::round1_package_from_json<C>(t)); }},
      {"secret share", [&](std::string_view t) { return error_of(json::secret_share_from_json<C>(t)); }},
      {"key package", [&](std::string_view t) { return error_of(json::key_package_from_json<C>(t)); }},
  };
  // Left without its closing brace so that the loop can append a field and close the object.
  const std::string header = "{\"header\":{\"version\":0,\"ciphersuite\":\"" + std::string(C::kContext) + "\"}";
  for (const auto& [name, read] : variable) {
    for (const auto& d : base::testing::kDepthCases) {
      SCOPED_TRACE(::testing::Message() << name << ", " << base::testing::describe(d));
      // The depth is the whole text's: the form's own object and what one field holds.
      const std::string text = header + ",\"commitment\":" + nested_json(d.depth - 1, d.kind) + "}";
      // The outer object counts as one level, hence depth - 1 inside: 63 nested levels make a text
      // of 64, which is still allowed, and 64 make 65, which is too deep.
      const std::string error = read(text);
      EXPECT_FALSE(error.empty());  // no form holds such a field
      // Checks both directions: a text past the limit must give the depth error, and one within it
      // must fail for some other reason.
      EXPECT_EQ(error == base::json::kTooDeep, d.refused) << error;
    }
  }

  auto [nonces, commitments] = commit<C>(C::Scalar::random());
  const std::string id_text = json::identifier_to_json<C>(id<C>(2));
  const std::string vk_text = json::verifying_key_to_json<C>(this->dealt.public_key_package.verifying_key);
  const std::string com_text = json::to_json<C>(commitments);
  const std::string share_text = json::to_json<C>(SignatureShare<C>{C::Scalar::random()});
  const auto r2_secret = json::to_json<C>(dkg::Round2Package<C>{C::Scalar::random()});
  const std::string r2_text(json::as_text(r2_secret));
  struct Fixed {
    const char* name;  // as the reader's error names it
    // A reference, so each text in the table must be a named variable that outlives it.
    const std::string& good;
    std::size_t max_bytes;
    Reader read;
  };
  const Fixed fixed[] = {
      {"identifier", id_text, json::kMaxIdentifierJsonBytes,
       [&](std::string_view t) { return error_of(json::identifier_from_json<C>(t)); }},
      {"verifying key", vk_text, json::kMaxVerifyingKeyJsonBytes,
       [&](std::string_view t) { return error_of(json::verifying_key_from_json<C>(t)); }},
      {"signing commitments", com_text, json::kMaxSigningCommitmentsJsonBytes,
       [&](std::string_view t) { return error_of(json::signing_commitments_from_json<C>(t)); }},
      {"signature share", share_text, json::kMaxScalarFormJsonBytes,
       [&](std::string_view t) { return error_of(json::signature_share_from_json<C>(t)); }},
      {"round-2 package", r2_text, json::kMaxScalarFormJsonBytes,
       [&](std::string_view t) { return error_of(json::round2_package_from_json<C>(t)); }},
  };
  const std::string attack = nested_json(100'000, Nesting::kArrays);
  for (const auto& f : fixed) {
    SCOPED_TRACE(f.name);
    // Twice what is written at least, so another writer's whitespace fits.
    EXPECT_GE(f.max_bytes, 2 * f.good.size());
    // JSON allows leading whitespace, so padding reaches the limit exactly without changing the
    // value: the identifier's 66 bytes get 94 spaces to make 160. The subtraction is unsigned and
    // needs the written form to be no longer than the limit.
    EXPECT_EQ(f.read(std::string(f.max_bytes - f.good.size(), ' ') + f.good), "");
    // One space more crosses the limit, so for the identifier the error must report 161 bytes
    // against at most 160.
    const std::string over = std::string(f.max_bytes + 1 - f.good.size(), ' ') + f.good;
    EXPECT_EQ(f.read(over), std::string(f.name) + " is " + std::to_string(f.max_bytes + 1) +
                                " bytes of JSON; its form takes at most " + std::to_string(f.max_bytes));
    // 100,000 opening and as many closing brackets make 200,000 bytes. The text is also far too
    // deep, so an error that starts with the size shows that the length is checked before any
    // nesting is looked at.
    EXPECT_EQ(f.read(attack).find(std::string(f.name) + " is 200000 bytes of JSON"), 0u);
  }
}

// Not a typed test, because each suite has its own expected value. The inputs are fixed
// (identifier 1, the generator and twice the generator), so the challenge comes out the same on
// every run.
TEST(DkgChallenge, GoldenValues) {
  // H_dkg is this system's own choice (not in RFC 9591): pinned so it cannot drift.
  auto s = dkg::testing::pok_challenge<Secp256k1Sha256>(id<Secp256k1Sha256>(1), Secp256k1Sha256::Point::generator(),
                                                        Secp256k1Sha256::Point::mul_base(Secp256k1Sha256::Scalar::from_u64(2)));
  auto e = dkg::testing::pok_challenge<Ed25519Sha512>(id<Ed25519Sha512>(1), Ed25519Sha512::Point::generator(),
                                                      Ed25519Sha512::Point::mul_base(Ed25519Sha512::Scalar::from_u64(2)));
  EXPECT_EQ(hex(s->to_bytes()), "8cdf6cc99d98f2b89a751c8378314ea2ed231b6ca84c160c8efd01f9a6e069a8");
  EXPECT_EQ(hex(e->to_bytes()), "a5b5d7eff0b88732f53bae58f5abbc79b33932cabd54504f8d26af6dc7a95e07");
  // And the same by construction from the documented inputs.
  auto sid = id<Secp256k1Sha256>(1).to_bytes();
  // to_bytes on a point gives a result that may be empty, as the identity has no encoding here;
  // the generator and its double are not the identity, so dereferencing holds.
  auto sg = *Secp256k1Sha256::Point::generator().to_bytes();
  auto s2 = *Secp256k1Sha256::Point::mul_base(Secp256k1Sha256::Scalar::from_u64(2)).to_bytes();
  // The encodings go in as identifier, generator, doubled generator, with the domain tag as a
  // separate argument. Swapping any two would change the challenge, and packages made before the
  // change would no longer verify.
  EXPECT_TRUE(ec::hash_to_field_secp256k1({sid, sg, s2}, "FROST-secp256k1-SHA256-v1dkg") == s.value());
  auto eid = id<Ed25519Sha512>(1).to_bytes();
  auto eg = *Ed25519Sha512::Point::generator().to_bytes();
  auto e2 = *Ed25519Sha512::Point::mul_base(Ed25519Sha512::Scalar::from_u64(2)).to_bytes();
  // Here the tag is hashed as the first piece of the message, ahead of the same three encodings.
  // The 64-byte digest is then reduced modulo the group order to give the scalar.
  auto digest = ec::sha512({ec::as_bytes("FROST-ED25519-SHA512-v1dkg"), eid, eg, e2});
  EXPECT_TRUE(Ed25519Sha512::Scalar::reduce(digest) == e.value());
}

}  // namespace
}  // namespace frost::test
