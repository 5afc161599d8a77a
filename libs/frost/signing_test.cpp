// Round two's refusals and the share check's verdicts, on both suites.
#include <gtest/gtest.h>

#include "libs/frost/test_util.h"

namespace frost::test {
namespace {

// A fresh random key split 2-of-3, rebuilt for each test, with every member's key package ready
// under its identifier.
template <class C>
class Signing : public ::testing::Test {
 protected:
  DealtKeys<C> dealt = split<C>(C::Scalar::random(), /*max_signers=*/3, /*min_signers=*/2).value();
  // Reads `dealt`, so it has to stay declared after it: members are initialised in declaration
  // order.
  std::map<Identifier<C>, KeyPackage<C>> keys = [this] {
    std::map<Identifier<C>, KeyPackage<C>> out;
    for (auto& [i, s] : dealt.shares) out.emplace(i, key_package_from_secret_share<C>(s).value());
    return out;
  }();
  std::vector<std::uint8_t> message{1, 2, 3};
};
TYPED_TEST_SUITE(Signing, Suites, SuiteNames);

// Each case builds a package around a fresh commitment of member 1, and sign() must refuse it with
// the exact message.
TYPED_TEST(Signing, RoundTwoRefusesPackagesItMustNotSign) {
  using C = TypeParam;
  const auto& me = this->keys.at(id<C>(1));
  auto fresh = [&] { return commit<C>(me.signing_share); };
  // Only the public halves are kept; members 2 and 3 do not sign in this test.
  auto other = commit<C>(this->keys.at(id<C>(2)).signing_share).second;
  auto third = commit<C>(this->keys.at(id<C>(3)).signing_share).second;

  struct Case {
    const char* why;
    std::function<std::map<Identifier<C>, SigningCommitments<C>>(const SigningCommitments<C>& mine)> build;
    std::string error;
  };
  // The first two cases carry two commitments so that they pass the threshold check, which sign()
  // makes first, and reach the check they are meant for.
  std::vector<Case> cases = {
      {"own commitment missing", [&](auto&) { return std::map<Identifier<C>, SigningCommitments<C>>{{id<C>(2), other}, {id<C>(3), third}}; },
       "signing package lacks this signer's commitment"},
      {"a different commitment under our id",
       [&](auto&) { return std::map<Identifier<C>, SigningCommitments<C>>{{id<C>(1), third}, {id<C>(2), other}}; },
       "signing package holds a different commitment for this signer"},
      {"below threshold", [&](auto& mine) { return std::map<Identifier<C>, SigningCommitments<C>>{{id<C>(1), mine}}; },
       "signing package has 1 commitments, fewer than 2 signers"},
  };
  for (const auto& c : cases) {
    auto [nonces, mine] = fresh();
    auto pkg = make_signing_package<C>(c.build(mine), this->message);
    auto r = sign<C>(pkg, std::move(nonces), me);
    ASSERT_FALSE(r) << c.why;
    EXPECT_EQ(r.error(), c.error) << c.why;
    // sign() moves the nonces into a local before its first check, so the caller's object is
    // zeroed on each refusal path.
    EXPECT_TRUE(nonces.empty()) << c.why << ": the nonces are consumed even on refusal";
  }
  // Nonces once used are gone.
  auto [nonces, mine] = fresh();
  auto pkg = make_signing_package<C>({{id<C>(1), mine}, {id<C>(2), other}}, this->message);
  ASSERT_TRUE(sign<C>(pkg, std::move(nonces), me));
  // The package is still valid; only the emptied nonces make the second call fail.
  EXPECT_EQ(sign<C>(pkg, std::move(nonces), me).error(), "signing nonces already used");
}

// Uses members 1 and 3, so the signer set has a gap and position in the set differs from
// identifier.
TYPED_TEST(Signing, ShareCheckNamesTheCulpritAndAggregateOnlySums) {
  using C = TypeParam;
  auto [n1, c1] = commit<C>(this->keys.at(id<C>(1)).signing_share);
  auto [n3, c3] = commit<C>(this->keys.at(id<C>(3)).signing_share);
  auto pkg = make_signing_package<C>({{id<C>(1), c1}, {id<C>(3), c3}}, this->message);
  auto s1 = sign<C>(pkg, std::move(n1), this->keys.at(id<C>(1))).value();
  auto s3 = sign<C>(pkg, std::move(n3), this->keys.at(id<C>(3))).value();
  const auto& group = this->dealt.public_key_package;
  EXPECT_TRUE(verify_signature_share<C>(pkg, id<C>(1), s1, group));
  EXPECT_TRUE(verify_signature_share<C>(pkg, id<C>(3), s3, group));
  // Signer 1's share presented as signer 3's, and a share over another message.
  EXPECT_EQ(verify_signature_share<C>(pkg, id<C>(3), s1, group).error(), "invalid signature share from " + hex(id<C>(3).to_bytes()));
  // The copy shares the original's cache pointer, so this also shows that a changed message is not
  // answered with the values cached for the old one.
  auto other_msg = pkg;
  other_msg.message.push_back(4);
  EXPECT_FALSE(verify_signature_share<C>(other_msg, id<C>(1), s1, group));
  // Member 2 has a verifying share in the group but no commitment in this package.
  EXPECT_FALSE(verify_signature_share<C>(pkg, id<C>(2), s1, group)) << "not a signer";

  // aggregate() takes a bad share without complaint; verify_signature() is what refuses it.
  SignatureShare<C> bad{s3.share + C::Scalar::one()};
  auto sig = aggregate<C>(pkg, {{id<C>(1), s1}, {id<C>(3), bad}}, group);
  ASSERT_TRUE(sig) << sig.error();
  EXPECT_EQ(verify_signature<C>(this->message, sig.value(), group.verifying_key).error(), "invalid signature");
  // Share sets that do not match the package.
  EXPECT_FALSE(aggregate<C>(pkg, {{id<C>(1), s1}}, group));
  // Two shares for two signers, so the count matches and the identifier check has to catch it.
  EXPECT_FALSE(aggregate<C>(pkg, {{id<C>(1), s1}, {id<C>(2), s3}}, group));
  auto good = aggregate<C>(pkg, {{id<C>(1), s1}, {id<C>(3), s3}}, group).value();
  EXPECT_TRUE(verify_signature<C>(this->message, good, group.verifying_key));
  EXPECT_EQ(good.to_bytes().size(), Signature<C>::kBytes);
  auto parsed = Signature<C>::from_bytes(good.to_bytes());
  ASSERT_TRUE(parsed);
  EXPECT_TRUE(verify_signature<C>(this->message, parsed.value(), group.verifying_key));
  // A real point of the group, but not the group key.
  EXPECT_FALSE(verify_signature<C>(this->message, good, this->keys.at(id<C>(1)).verifying_share)) << "wrong key";
}

TYPED_TEST(Signing, DerivedValuesFollowThePackageContents) {
  using C = TypeParam;
  // The package remembers what it derived last; changing the message or a commitment afterwards
  // must not reuse it.
  auto c1 = commit<C>(this->keys.at(id<C>(1)).signing_share).second;
  auto c2 = commit<C>(this->keys.at(id<C>(2)).signing_share).second;
  auto pkg = make_signing_package<C>({{id<C>(1), c1}, {id<C>(2), c2}}, this->message);
  const auto& vk = this->dealt.public_key_package.verifying_key;
  auto before = testing::binding_factors<C>(pkg, vk).value();
  pkg.message.push_back(9);
  auto after_msg = testing::binding_factors<C>(pkg, vk).value();
  // The message digest is part of each ρ input, so the factor changes though both commitments
  // stayed the same.
  EXPECT_FALSE(before.factors.at(id<C>(1)) == after_msg.factors.at(id<C>(1)));
  // Only member 2's commitment is replaced, yet member 1's factor must change too, because each ρ
  // covers the whole commitment list.
  pkg.commitments.at(id<C>(2)) = commit<C>(this->keys.at(id<C>(2)).signing_share).second;
  auto after_com = testing::binding_factors<C>(pkg, vk).value();
  EXPECT_FALSE(after_msg.factors.at(id<C>(1)) == after_com.factors.at(id<C>(1)));
  // A new package starts with an empty cache, so its factors are computed from nothing; matching
  // them shows that the edited package returned no stale values.
  auto fresh = make_signing_package<C>(pkg.commitments, pkg.message);
  EXPECT_TRUE(testing::binding_factors<C>(fresh, vk)->factors.at(id<C>(1)) == after_com.factors.at(id<C>(1)));
}

TYPED_TEST(Signing, IdentifiersOrderNumerically) {
  using C = TypeParam;
  // 256 < 2 byte-wise in little-endian; numeric order must win on both suites.
  EXPECT_TRUE(id<C>(2) < id<C>(256));
  // In little-endian bytes 255 is FF 00 … and 256 is 00 01 …, so comparing raw encodings would put
  // them the wrong way round.
  EXPECT_TRUE(id<C>(255) < id<C>(256));
  EXPECT_FALSE(id<C>(256) < id<C>(256));
  auto prev = id<C>(1);
  // The counter is wider than 16 bits on purpose: a 16-bit one would wrap from 0xFFFF to 0 and the
  // loop would not end.
  for (std::uint32_t n = 2; n <= 0xFFFF; ++n) {
    auto cur = id<C>(static_cast<std::uint16_t>(n));
    ASSERT_TRUE(prev < cur) << n;
    ASSERT_EQ(Identifier<C>::from_bytes(cur.to_bytes()).value(), cur);
    prev = cur;
  }
  // The secret is the polynomial's value at 0, so a member with identifier 0 would hold the secret
  // itself.
  EXPECT_FALSE(Identifier<C>::from_scalar(C::Scalar::zero()));
  EXPECT_FALSE(Identifier<C>::from_bytes(typename C::Scalar::Bytes{}));
}

TYPED_TEST(Signing, LagrangeCoefficientsInterpolateTheSecret) {
  using C = TypeParam;
  // Deliberately not ascending: the coefficients do not depend on the order of the set.
  std::vector<Identifier<C>> signers = {id<C>(3), id<C>(1)};
  typename C::Scalar acc;
  // With f(x) = s + a·x, member 1 contributes 3/2·(s + a) and member 3 contributes −1/2·(s + 3a);
  // the a terms cancel and s remains.
  for (const auto& s : signers) acc += lagrange_coefficient<C>(signers, s).value() * this->keys.at(s).signing_share;
  // Compared as points, since the fixture does not keep the secret it split.
  EXPECT_EQ(C::Point::mul_base(acc), this->dealt.public_key_package.verifying_key);
  std::vector<Identifier<C>> dup = {id<C>(1), id<C>(1)};
  EXPECT_FALSE(lagrange_coefficient<C>(dup, id<C>(1)));
  EXPECT_FALSE(lagrange_coefficient<C>(signers, id<C>(2)));
}

}  // namespace
}  // namespace frost::test
