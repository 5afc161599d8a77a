// Redistribution on both suites: the new shares sign under the unchanged group key (libsodium
// checks the Ed25519 signatures), interpolate to the old secret at the new threshold and not below
// it, do not combine with old shares, and a dealer that cheats is caught and named.
#include <gtest/gtest.h>
#include <sodium.h>

#include "libs/frost/json.h"
#include "libs/frost/redistribute.h"
#include "libs/frost/test_util.h"

namespace frost::test {
namespace {

std::vector<std::uint16_t> range(std::uint16_t n) {
  std::vector<std::uint16_t> out;
  for (std::uint16_t i = 1; i <= n; ++i) out.push_back(i);
  return out;
}

// Recovers the polynomial's value at 0 from the members in `who`, with weights taken over that set
// alone. Shares 8 and 11 at identifiers 1 and 2 give 2·8 - 11 = 5. A member without an entry in
// `shares` makes at() throw.
template <Ciphersuite C>
typename C::Scalar interpolate(const std::vector<Identifier<C>>& who, const std::map<Identifier<C>, typename C::Scalar>& shares) {
  typename C::Scalar acc;
  for (const auto& i : who) acc += lagrange_coefficient<C>(who, i).value() * shares.at(i);
  return acc;
}

template <Ciphersuite C>
void expect_verifies_externally(std::span<const std::uint8_t> message, const Signature<C>& sig,
                                const typename C::Point& key) {
  // A failed ASSERT leaves only this helper, so the calling test goes on to its next subset.
  ASSERT_TRUE(verify_signature<C>(message, sig, key));
  // Only the Ed25519 suite gets a second opinion from libsodium, whose call returns 0 for a valid
  // signature; the other suite rests on verify_signature() alone.
  if constexpr (std::is_same_v<C, Ed25519Sha512>) {
    const auto bytes = sig.to_bytes();
    const auto pk = key.to_bytes().value();
    EXPECT_EQ(crypto_sign_verify_detached(bytes.data(), message.data(), message.size(), pk.data()), 0);
  }
}

// An old sharing and the dealings of a run over it, all in memory.
template <Ciphersuite C>
struct Run {
  // Must stay declared before `old`: members are initialised in declaration order, and the split
  // reads the secret.
  typename C::Scalar secret = C::Scalar::random();
  DealtKeys<C> old;
  std::map<Identifier<C>, KeyPackage<C>> old_keys;
  std::vector<Identifier<C>> dealers, new_ids;
  std::uint16_t new_t = 0;
  // dealings[dealer][receiver]
  std::map<Identifier<C>, std::map<Identifier<C>, SecretShare<C>>> dealings;

  // Plays every dealer of one run. New identifiers are 1..new_n, so they overlap the old ones, and
  // each value() call expects success: a run that cannot be set up is not a case these tests
  // handle.
  Run(std::uint16_t old_n, std::uint16_t old_t, std::vector<std::uint16_t> dealer_ns, std::uint16_t new_n,
      std::uint16_t t)
      : old(split<C>(secret, old_n, old_t).value()), dealers(ids<C>(dealer_ns)), new_ids(ids<C>(range(new_n))),
        new_t(t) {
    for (auto& [i, s] : old.shares) old_keys.emplace(i, key_package_from_secret_share<C>(s).value());
    for (const auto& d : dealers) {
      auto shares = redistribute::deal<C>(old_keys.at(d), dealers, new_ids, new_t).value();
      // Regroups the list that deal() returns by receiver, so a test can replace a single dealing
      // in place.
      for (auto& s : shares) dealings[d].emplace(s.identifier, std::move(s));
    }
  }
  // Collects what one receiver would have been sent, as copies. An identifier outside the new
  // committee makes at() throw.
  std::map<Identifier<C>, SecretShare<C>> received_by(const Identifier<C>& j) const {
    std::map<Identifier<C>, SecretShare<C>> out;
    for (const auto& [d, per] : dealings) out.emplace(d, per.at(j));
    return out;
  }
  // Passes the old group key in both modes; held_wallet only decides whether the dealers' old
  // verifying shares are checked too.
  Result<redistribute::Combined<C>> combine_at(const Identifier<C>& j, bool held_wallet = true) const {
    return redistribute::combine<C>(received_by(j), j, new_ids, new_t, old.public_key_package.verifying_key,
                                    held_wallet ? &old.public_key_package : nullptr);
  }
};

template <class C>
class Redistribute : public ::testing::Test {};
TYPED_TEST_SUITE(Redistribute, Suites, SuiteNames);

// Combines at every receiver, then checks the result three ways: the new shares interpolate to the
// old secret, they sign under the old key, and one old share among them spoils both.
TYPED_TEST(Redistribute, NewSharesKeepTheKeyAndSignAtTheNewThreshold) {
  using C = TypeParam;
  struct Case {
    const char* name;
    std::uint16_t old_n, old_t;
    std::vector<std::uint16_t> dealers;
    std::uint16_t new_n, new_t;
  };
  // Each row needs at least old_t dealers, or the constant terms miss the group key. The last row
  // uses exactly that many and skips identifiers, so its weights are not those of a run 1..n.
  const std::vector<Case> cases = {
      {"refresh 2-of-3", 3, 2, {1, 2, 3}, 3, 2},
      {"refresh 3-of-5", 5, 3, {1, 2, 3, 4, 5}, 5, 3},
      {"one member replaced", 3, 2, {1, 2}, 3, 2},
      {"grow to 3-of-4", 3, 2, {1, 2, 3}, 4, 3},
      {"shrink to 2-of-4", 5, 3, {1, 2, 3, 4}, 4, 2},
      {"dealers exactly the old threshold", 5, 3, {2, 4, 5}, 3, 3},
  };
  const std::vector<std::uint8_t> message{'r', 'e', 's', 'h', 'a', 'r', 'e'};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Run<C> run(c.old_n, c.old_t, c.dealers, c.new_n, c.new_t);
    std::map<Identifier<C>, KeyPackage<C>> keys;
    std::map<Identifier<C>, typename C::Scalar> shares;
    std::optional<PublicKeyPackage<C>> group;
    for (const auto& j : run.new_ids) {
      // A staying member checks against the old package; a new one cannot, and must agree anyway.
      auto combined = run.combine_at(j, /*held_wallet=*/j.scalar() == C::Scalar::one());
      ASSERT_TRUE(combined) << combined.error();
      EXPECT_EQ(combined->key_package.min_signers, c.new_t);
      EXPECT_TRUE(combined->key_package.verifying_key == run.old.public_key_package.verifying_key);
      // The first receiver's package becomes the reference, and each later receiver must arrive at
      // the same verifying shares.
      if (group) {
        EXPECT_TRUE(group->verifying_shares == combined->public_key_package.verifying_shares);
      } else {
        group = combined->public_key_package;
      }
      shares.emplace(j, combined->key_package.signing_share);
      keys.emplace(j, std::move(combined->key_package));
    }
    ASSERT_TRUE(group);
    EXPECT_TRUE(group->verifying_key == run.old.public_key_package.verifying_key);
    for (const auto& subset : subsets(c.new_n, c.new_t)) {
      auto who = ids<C>(subset);
      EXPECT_TRUE(interpolate<C>(who, shares) == run.secret);
      auto sig = sign_with<C>(keys, *group, who, message);
      ASSERT_TRUE(sig) << sig.error();
      expect_verifies_externally<C>(message, *sig, group->verifying_key);
    }
    // At threshold 2 this leaves a single identifier and the check is skipped, so only the rows
    // with a new threshold of 3 exercise it.
    auto below = ids<C>(range(c.new_t - 1));
    if (below.size() >= 2) {
      EXPECT_FALSE(interpolate<C>(below, shares) == run.secret);
    }

    // An old share in place of a new one at the same identifier neither interpolates nor signs.
    auto mixed_keys = keys;
    auto mixed_shares = shares;
    // Identifier 1 is in both the old and the new committee in every row, so the two shares differ
    // only in the polynomial they lie on.
    const auto first = id<C>(1);
    // Erased first because emplace() leaves an existing entry as it is, and the new key would stay
    // in place.
    mixed_keys.erase(first);
    mixed_keys.emplace(first, run.old_keys.at(first));
    mixed_shares.at(first) = run.old_keys.at(first).signing_share;
    // Takes 1..new_t, so the swapped member is among the signers.
    auto who = ids<C>(range(c.new_t));
    EXPECT_FALSE(interpolate<C>(who, mixed_shares) == run.secret);
    EXPECT_FALSE(sign_with<C>(mixed_keys, *group, who, message));
  }
}

// Lets dealer 2 misbehave towards receiver 1 and compares the full error text, so rewording a
// message in combine() or verify_dealing() breaks this test.
TYPED_TEST(Redistribute, CheatingDealersAreCaughtAndNamed) {
  using C = TypeParam;
  const auto me = id<C>(1);
  const auto cheat = id<C>(2);
  const std::string cheat_name = "dealer " + base::to_hex(cheat.to_bytes()) + ": ";
  struct Case {
    const char* name;
    std::function<void(Run<C>&)> fault;
    bool held_wallet;
    std::string error;
  };
  // The expected errors also pin the order of checks. A commitment that lost an element would fail
  // the share check too, but its length is tested first; likewise the share for identifier 3 is
  // valid in itself and fails only on its address.
  const std::vector<Case> cases = {
      {"wrong share to one receiver",
       [&](Run<C>& r) { r.dealings.at(cheat).at(me).signing_share += C::Scalar::one(); }, true,
       cheat_name + "share does not match its commitment"},
      {"a share for another identifier",
       [&](Run<C>& r) { r.dealings.at(cheat).at(me) = r.dealings.at(cheat).at(id<C>(3)); }, false,
       cheat_name + "dealing is addressed to another identifier"},
      {"one commitment element short",
       [&](Run<C>& r) { r.dealings.at(cheat).at(me).commitment.pop_back(); }, false,
       cheat_name + "commitment has 1 elements, expected 2"},
      // A consistent dealing of something other than λ·s: the old verifying shares name the dealer,
      // and without them the sum no longer reaches the group key.
      {"dealt another value, seen by a holder",
       [&](Run<C>& r) {
         KeyPackage<C> other = r.old_keys.at(cheat);
         // Share and verifying share are replaced together, because deal() refuses a package in
         // which they disagree.
         other.signing_share = C::Scalar::random();
         other.verifying_share = C::Point::mul_base(other.signing_share);
         auto bad = redistribute::deal<C>(other, r.dealers, r.new_ids, r.new_t).value();
         // Replaces the dealing for every receiver, so the commitments stay the same across the
         // committee and only the constant term is wrong.
         for (auto& s : bad) r.dealings.at(cheat).at(s.identifier) = std::move(s);
       },
       true, cheat_name + "constant term is not the dealer's weighted verifying share"},
      {"dealt another value, seen by a new member",
       [&](Run<C>& r) {
         // The same fault without the old package: each dealing passes on its own, so only the sum
         // gives it away and the error can name no dealer.
         KeyPackage<C> other = r.old_keys.at(cheat);
         other.signing_share = C::Scalar::random();
         other.verifying_share = C::Point::mul_base(other.signing_share);
         auto bad = redistribute::deal<C>(other, r.dealers, r.new_ids, r.new_t).value();
         for (auto& s : bad) r.dealings.at(cheat).at(s.identifier) = std::move(s);
       },
       false, "the dealt constant terms do not sum to the group key"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Built afresh for each case, since a fault edits the dealings in place.
    Run<C> run(3, 2, {1, 2, 3}, 3, 2);
    c.fault(run);
    auto combined = run.combine_at(me, c.held_wallet);
    ASSERT_FALSE(combined);
    EXPECT_EQ(combined.error(), c.error);
  }
}

TYPED_TEST(Redistribute, TranscriptsDifferWhenADealerEquivocates) {
  using C = TypeParam;
  Run<C> run(3, 2, {1, 2, 3}, 3, 2);
  // Holds the run by reference, so calls after the swap below see the replaced dealing.
  auto commitments_at = [&](const Identifier<C>& j) {
    std::map<Identifier<C>, VssCommitment<C>> out;
    for (const auto& [d, per] : run.dealings) out.emplace(d, per.at(j).commitment);
    return out;
  };
  EXPECT_EQ(redistribute::transcript<C>(commitments_at(id<C>(1))), redistribute::transcript<C>(commitments_at(id<C>(3))));

  // Dealer 2 sends receiver 3 a dealing from another polynomial with the same constant term: it
  // verifies at 3, and only the transcripts tell.
  auto again = redistribute::deal<C>(run.old_keys.at(id<C>(2)), run.dealers, run.new_ids, run.new_t).value();
  // deal() keeps the order of new_ids, so index 2 is the share for receiver 3.
  run.dealings.at(id<C>(2)).at(id<C>(3)) = again[2];
  // Passes even against the old verifying shares, since the constant term is still the dealer's
  // weighted share.
  ASSERT_TRUE(run.combine_at(id<C>(3)));
  EXPECT_NE(redistribute::transcript<C>(commitments_at(id<C>(1))), redistribute::transcript<C>(commitments_at(id<C>(3))));
}

TYPED_TEST(Redistribute, RefusesWhatCannotBeDealtOrCombined) {
  using C = TypeParam;
  Run<C> run(3, 2, {1, 2, 3}, 3, 2);
  KeyPackage<C> damaged = run.old_keys.at(id<C>(1));
  // Only the secret half changes; the verifying share stays, which is the mismatch deal() looks
  // for.
  damaged.signing_share += C::Scalar::one();
  auto d = redistribute::deal<C>(damaged, run.dealers, run.new_ids, 2);
  ASSERT_FALSE(d);
  EXPECT_EQ(d.error(), "own signing share does not match its verifying share");
  EXPECT_FALSE(redistribute::deal<C>(run.old_keys.at(id<C>(1)), ids<C>({2, 3}), run.new_ids, 2));  // not a dealer
  EXPECT_FALSE(redistribute::deal<C>(run.old_keys.at(id<C>(1)), run.dealers, ids<C>({1, 2, 2}), 2));
  // A threshold of 4 for three new members is refused by the signer count check.
  EXPECT_FALSE(redistribute::deal<C>(run.old_keys.at(id<C>(1)), run.dealers, run.new_ids, 4));

  // Identifier 4 is given receiver 1's dealings, yet the error is about membership, because that
  // is checked before any dealing is looked at.
  auto got = redistribute::combine<C>(run.received_by(id<C>(1)), id<C>(4), run.new_ids, 2, std::nullopt, nullptr);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error(), "receiver is not in the new committee");

  // Dealings travel as the secret-share JSON with all t′ commitment elements.
  const auto& dealing = run.dealings.at(id<C>(2)).at(id<C>(1));
  auto back = json::secret_share_from_json<C>(json::as_text(json::to_json<C>(dealing)));
  ASSERT_TRUE(back) << back.error();
  // verify_dealing() refuses a shortened commitment, so the JSON form has to bring back both
  // elements.
  EXPECT_EQ(back->commitment.size(), 2u);
  EXPECT_TRUE(back->signing_share == dealing.signing_share);
}

}  // namespace
}  // namespace frost::test
