// Distributed key generation and refresh run in-process for whole committees on both suites: the
// keys sign, tampering is caught by the member it reaches, and refresh keeps the group key while
// retiring the old shares.
#include <gtest/gtest.h>

#include "libs/frost/dkg.h"
#include "libs/frost/json.h"
#include "libs/frost/refresh.h"
#include "libs/frost/test_util.h"

namespace frost::test {
namespace {

template <Ciphersuite C>
struct Committee {
  std::map<Identifier<C>, KeyPackage<C>> keys;
  PublicKeyPackage<C> group;
};

template <Ciphersuite C>
using Round1Map = std::map<Identifier<C>, dkg::Round1Package<C>>;

// Everyone's round-1 package, minus the recipient's own.
template <Ciphersuite C>
Round1Map<C> others(const Round1Map<C>& all, const Identifier<C>& me) {
  Round1Map<C> out = all;
  out.erase(me);
  return out;
}

template <Ciphersuite C>
Result<Committee<C>> run_dkg(std::uint16_t n, std::uint16_t t) {
  std::map<Identifier<C>, dkg::Round1SecretPackage<C>> r1_secrets;
  Round1Map<C> r1;
  for (std::uint16_t i = 1; i <= n; ++i) {
    auto p = dkg::part1<C>(id<C>(i), n, t);
    if (!p) return std::move(p).take_error();
    r1_secrets.emplace(id<C>(i), std::move(p->first));
    r1.emplace(id<C>(i), p->second);
  }
  std::map<Identifier<C>, dkg::Round2SecretPackage<C>> r2_secrets;
  std::map<Identifier<C>, std::map<Identifier<C>, dkg::Round2Package<C>>> inbox;  // recipient → sender → package
  for (auto& [me, secret] : r1_secrets) {
    auto p = dkg::part2<C>(std::move(secret), others<C>(r1, me));
    if (!p) return std::move(p).take_error();
    r2_secrets.emplace(me, std::move(p->first));
    for (auto& [to, pkg] : p->second) inbox[to].emplace(me, pkg);
  }
  Committee<C> out;
  for (auto& [me, secret] : r2_secrets) {
    auto p = dkg::part3<C>(secret, others<C>(r1, me), inbox[me]);
    if (!p) return std::move(p).take_error();
    if (out.keys.empty()) out.group = p->second;
    EXPECT_EQ(p->second.verifying_key, out.group.verifying_key);
    EXPECT_EQ(p->second.verifying_shares, out.group.verifying_shares);
    out.keys.emplace(me, p->first);
  }
  return out;
}

template <class C>
class Dkg : public ::testing::Test {};
TYPED_TEST_SUITE(Dkg, Suites, SuiteNames);

const std::vector<std::uint8_t> kMessage = {'t', 'a', 'l', 'l', 'o', 'w'};

TYPED_TEST(Dkg, FiveMembersThresholdThreeEverySubsetSigns) {
  using C = TypeParam;
  auto committee = run_dkg<C>(5, 3);
  ASSERT_TRUE(committee) << committee.error();
  for (const auto& signers : subsets(5, 3)) {
    auto sig = sign_with<C>(committee->keys, committee->group, ids<C>(signers), kMessage);
    ASSERT_TRUE(sig) << sig.error();
    EXPECT_TRUE(verify_signature<C>(kMessage, sig.value(), committee->group.verifying_key));
  }
  // Below threshold, round two refuses.
  auto two = ids<C>({1, 2});
  EXPECT_FALSE(sign_with<C>(committee->keys, committee->group, two, kMessage));
}

TYPED_TEST(Dkg, CommitteesOfEveryShapeUpToSeven) {
  using C = TypeParam;
  for (std::uint16_t n : {2, 3, 4, 5, 7}) {
    for (std::uint16_t t = 2; t <= n; ++t) {
      auto committee = run_dkg<C>(n, t);
      ASSERT_TRUE(committee) << committee.error();
      for (const auto& signers : subsets(n, t)) {
        auto sig = sign_with<C>(committee->keys, committee->group, ids<C>(signers), kMessage);
        ASSERT_TRUE(sig) << "n=" << n << " t=" << t << ": " << sig.error();
        EXPECT_TRUE(verify_signature<C>(kMessage, sig.value(), committee->group.verifying_key));
      }
    }
  }
}

TYPED_TEST(Dkg, RefusesBadParameters) {
  using C = TypeParam;
  EXPECT_EQ(dkg::part1<C>(id<C>(1), 3, 1).error(), "min_signers must be at least 2");
  EXPECT_EQ(dkg::part1<C>(id<C>(1), 2, 3).error(), "min_signers must not exceed max_signers");
  EXPECT_FALSE(Identifier<C>::from_u16(0));
}

TYPED_TEST(Dkg, TamperingIsCaughtByTheMemberItReaches) {
  using C = TypeParam;
  const std::uint16_t n = 3, t = 2;
  std::map<Identifier<C>, dkg::Round1SecretPackage<C>> r1_secrets;
  Round1Map<C> r1;
  for (std::uint16_t i = 1; i <= n; ++i) {
    auto p = dkg::part1<C>(id<C>(i), n, t).value();
    r1_secrets.emplace(id<C>(i), std::move(p.first));
    r1.emplace(id<C>(i), p.second);
  }
  // A proof of knowledge bent by one: member 1 names member 2.
  {
    auto bad = others<C>(r1, id<C>(1));
    bad.at(id<C>(2)).proof_of_knowledge.z += C::Scalar::one();
    auto secret = dkg::Round1SecretPackage<C>(id<C>(1), r1_secrets.at(id<C>(1)).coefficients(),
                                              r1_secrets.at(id<C>(1)).commitment(), t, n);
    auto res = dkg::part2<C>(std::move(secret), bad);
    ASSERT_FALSE(res);
    EXPECT_EQ(res.error(), "invalid proof of knowledge from " + hex(id<C>(2).to_bytes()));
    // Someone else's valid proof replayed under member 2's name fails too: the proof binds the id.
    bad = others<C>(r1, id<C>(1));
    bad.at(id<C>(2)) = r1.at(id<C>(3));
    secret = dkg::Round1SecretPackage<C>(id<C>(1), r1_secrets.at(id<C>(1)).coefficients(),
                                         r1_secrets.at(id<C>(1)).commitment(), t, n);
    EXPECT_FALSE(dkg::part2<C>(std::move(secret), bad));
  }
  // The wrong number of packages, or one's own among them.
  {
    auto secret = dkg::Round1SecretPackage<C>(id<C>(1), r1_secrets.at(id<C>(1)).coefficients(),
                                              r1_secrets.at(id<C>(1)).commitment(), t, n);
    auto short_map = others<C>(r1, id<C>(1));
    short_map.erase(id<C>(3));
    EXPECT_FALSE(dkg::part2<C>(std::move(secret), short_map));
  }
  std::map<Identifier<C>, dkg::Round2SecretPackage<C>> r2_secrets;
  std::map<Identifier<C>, std::map<Identifier<C>, dkg::Round2Package<C>>> inbox;
  for (auto& [me, secret] : r1_secrets) {
    auto p = dkg::part2<C>(std::move(secret), others<C>(r1, me));
    ASSERT_TRUE(p) << p.error();
    EXPECT_TRUE(secret.empty()) << "part2 leaves the round-1 secret consumed";
    r2_secrets.emplace(me, std::move(p->first));
    for (auto& [to, pkg] : p->second) inbox[to].emplace(me, pkg);
  }
  // A round-1 secret cannot be used twice.
  EXPECT_EQ(dkg::part2<C>(std::move(r1_secrets.at(id<C>(1))), others<C>(r1, id<C>(1))).error(),
            "round-1 secret already used");
  // Member 3 sends member 1 a share off its polynomial: member 1 names member 3.
  auto tampered = inbox[id<C>(1)];
  tampered.at(id<C>(3)).signing_share += C::Scalar::one();
  auto res = dkg::part3<C>(r2_secrets.at(id<C>(1)), others<C>(r1, id<C>(1)), tampered);
  ASSERT_FALSE(res);
  EXPECT_EQ(res.error(), "invalid secret share from " + hex(id<C>(3).to_bytes()));
  // A round-1 package swapped after round two (a repeated sender) is refused, not trusted unproven.
  auto swapped = others<C>(r1, id<C>(1));
  swapped.at(id<C>(2)) = dkg::part1<C>(id<C>(2), n, t).value().second;
  EXPECT_EQ(dkg::part3<C>(r2_secrets.at(id<C>(1)), swapped, inbox[id<C>(1)]).error(),
            "round-1 package from " + hex(id<C>(2).to_bytes()) + " is not the one checked in round two");
  // A missing round-2 package is refused; the untouched inbox still finalises (and can again).
  auto missing = inbox[id<C>(1)];
  missing.erase(id<C>(2));
  EXPECT_FALSE(dkg::part3<C>(r2_secrets.at(id<C>(1)), others<C>(r1, id<C>(1)), missing));
  EXPECT_TRUE(dkg::part3<C>(r2_secrets.at(id<C>(1)), others<C>(r1, id<C>(1)), inbox[id<C>(1)]));
  EXPECT_TRUE(dkg::part3<C>(r2_secrets.at(id<C>(1)), others<C>(r1, id<C>(1)), inbox[id<C>(1)]));
}

TYPED_TEST(Dkg, RefreshKeepsTheKeyAndRetiresOldShares) {
  using C = TypeParam;
  auto committee = run_dkg<C>(5, 3).value();
  auto members = ids<C>({1, 2, 3, 4, 5});
  auto refreshed = refresh::compute_refreshing_shares<C>(committee.group, 5, 3, members);
  ASSERT_TRUE(refreshed) << refreshed.error();
  auto& [shares, next_group] = refreshed.value();
  ASSERT_EQ(shares.size(), 5u);
  EXPECT_EQ(next_group.verifying_key, committee.group.verifying_key);

  std::map<Identifier<C>, KeyPackage<C>> next;
  for (const auto& share : shares) {
    // Through the wire form, where the identity φ_0 is left out and put back by refresh_share.
    auto text = json::to_json<C>(share);
    auto back = json::secret_share_from_json<C>(json::as_text(text));
    ASSERT_TRUE(back) << back.error();
    EXPECT_EQ(back->commitment.size(), 2u);
    auto kp = refresh::refresh_share<C>(back.value(), committee.keys.at(share.identifier));
    ASSERT_TRUE(kp) << kp.error();
    EXPECT_EQ(kp->verifying_key, committee.group.verifying_key);
    EXPECT_EQ(kp->verifying_share, next_group.verifying_shares.at(share.identifier));
    EXPECT_FALSE(kp->signing_share == committee.keys.at(share.identifier).signing_share);
    next.emplace(share.identifier, kp.value());
  }
  for (const auto& signers : subsets(5, 3)) {
    auto sig = sign_with<C>(next, next_group, ids<C>(signers), kMessage);
    ASSERT_TRUE(sig) << sig.error();
    EXPECT_TRUE(verify_signature<C>(kMessage, sig.value(), committee.group.verifying_key));
  }
  // Two new shares with one old: the share check names the old one and the signature is invalid.
  std::map<Identifier<C>, KeyPackage<C>> mixed = next;
  mixed.erase(id<C>(3));
  mixed.emplace(id<C>(3), committee.keys.at(id<C>(3)));
  auto mixed_sig = sign_with<C>(mixed, next_group, ids<C>({1, 2, 3}), kMessage);
  ASSERT_FALSE(mixed_sig);
  EXPECT_EQ(mixed_sig.error(), "invalid signature share from " + hex(id<C>(3).to_bytes()));

  // A refreshing share that would move the group key (φ_0 not the identity) is refused, as is a
  // share bent by one or meant for someone else.
  SecretShare<C> shifted = shares[0];
  shifted.commitment[0] = C::Point::generator();
  shifted.signing_share += C::Scalar::one();
  EXPECT_FALSE(refresh::refresh_share<C>(shifted, committee.keys.at(id<C>(1))));
  SecretShare<C> bent = shares[0];
  bent.signing_share += C::Scalar::one();
  EXPECT_EQ(refresh::refresh_share<C>(bent, committee.keys.at(id<C>(1))).error(), "share does not match its commitment");
  EXPECT_EQ(refresh::refresh_share<C>(shares[1], committee.keys.at(id<C>(1))).error(),
            "refreshing share is for another member");
  // Identifiers unknown to the package, or repeated, are refused.
  auto unknown = ids<C>({1, 2, 3, 4, 9});
  EXPECT_FALSE(refresh::compute_refreshing_shares<C>(committee.group, 5, 3, unknown));
  auto repeated = ids<C>({1, 2, 3, 4, 4});
  EXPECT_FALSE(refresh::compute_refreshing_shares<C>(committee.group, 5, 3, repeated));
}

}  // namespace
}  // namespace frost::test
