/*
 * Deals wallets with random secrets, damages their key material in one known way at a time, and
 * expects check_wallet_keys to say which relation broke. The typed test runs one table of
 * corruptions for secp256k1 and again for Ed25519; key_of and group_of pick the suite's packages
 * out of the wallet that dealt_wallet filled. Two plain tests cover threshold-ECDSA wallets, where
 * absent material must be told apart from material that does not parse.
 */
#include "src/maintenance/share_checks.h"

#include <gtest/gtest.h>

#include "libs/frost/keys.h"

namespace tallowmar::maintenance {
namespace {

// A 2-of-3 (or t-of-n) trusted-dealer split, held as member 1 holds it.
template <frost::Ciphersuite C>
std::pair<frost::KeyPackage<C>, frost::PublicKeyPackage<C>> dealt_packages(std::uint16_t n, std::uint16_t t) {
  auto dealt = frost::split<C>(C::Scalar::random(), n, t);
  EXPECT_TRUE(dealt) << dealt.error();
  auto key = frost::key_package_from_secret_share<C>(dealt->shares.begin()->second);
  EXPECT_TRUE(key) << key.error();
  return {std::move(*key), std::move(dealt->public_key_package)};
}

storage::WalletKeys keys_around(std::uint16_t n, std::uint16_t t) {
  auto [key, group] = dealt_packages<frost::Secp256k1Sha256>(n, t);
  // Copied out first, because the initialiser below moves `key` into key_package before
  // our_frost_id is set.
  const auto id = key.identifier;
  return storage::WalletKeys{.key_package = std::move(key),
                             .public_key_package = std::move(group),
                             .participants = {},
                             .threshold = t,
                             .our_frost_id = id,
                             .epoch = 0};
}

// Both suites get secp256k1 packages from keys_around; an Ed25519 wallet gets a second, unrelated
// split on top and its curve switched. our_frost_id still comes from the first split.
template <frost::Ciphersuite C>
storage::WalletKeys dealt_wallet(std::uint16_t n, std::uint16_t t) {
  storage::WalletKeys keys = keys_around(n, t);
  keys.threshold = t;
  for (std::uint16_t i = 1; i <= n; ++i) keys.participants.push_back("P" + std::to_string(i));
  if constexpr (std::is_same_v<C, frost::Ed25519Sha512>) {
    auto [key, group] = dealt_packages<C>(n, t);
    keys.curve = storage::CurveType::Ed25519;
    keys.ed_key_package = std::move(key);
    keys.ed_public_key_package = std::move(group);
  }
  return keys;
}

// Returns a reference so that a corruption lands in the wallet itself. The Ed25519 branch needs a
// wallet from dealt_wallet for that suite, since keys_around leaves ed_key_package unset.
template <frost::Ciphersuite C>
frost::KeyPackage<C>& key_of(storage::WalletKeys& k) {
  if constexpr (std::is_same_v<C, frost::Ed25519Sha512>) return *k.ed_key_package;
  else return k.key_package;
}
template <frost::Ciphersuite C>
frost::PublicKeyPackage<C>& group_of(storage::WalletKeys& k) {
  if constexpr (std::is_same_v<C, frost::Ed25519Sha512>) return *k.ed_public_key_package;
  else return k.public_key_package;
}

template <class C>
struct ShareChecksTest : ::testing::Test {};
using Suites = ::testing::Types<frost::Secp256k1Sha256, frost::Ed25519Sha512>;
TYPED_TEST_SUITE(ShareChecksTest, Suites);

TYPED_TEST(ShareChecksTest, SoundSharesPassAndEachCorruptionIsNamed) {
  using C = TypeParam;
  using Point = typename C::Point;
  using Scalar = typename C::Scalar;
  struct Row {
    const char* name;
    std::function<void(storage::WalletKeys&)> corrupt;
    const char* failure;  // empty: passes
  };
  const Row rows[] = {
      {"sound", [](storage::WalletKeys&) {}, ""},
      {"signing share changed",
       [](storage::WalletKeys& k) { key_of<C>(k).signing_share = key_of<C>(k).signing_share + Scalar::one(); },
       "signing share does not match its verifying share"},
      {"signing share and own verifying share changed together",
       [](storage::WalletKeys& k) {
         auto& key = key_of<C>(k);
         key.signing_share = key.signing_share + Scalar::one();
         // With the share s raised to s+1, this becomes (s+1)·G, so the pair agrees with itself
         // and the mismatch shows against s·G in the public key package.
         key.verifying_share = Point::mul_base(key.signing_share);
       },
       "own verifying share differs from the public key package's"},
      {"another member's verifying share changed",
       [](storage::WalletKeys& k) {
         auto& shares = group_of<C>(k).verifying_shares;
         // Our own share is the first entry, so the last is another member's. Three shares fix a
         // polynomial of degree 2, and the shifted fifth no longer lies on it.
         auto last = std::prev(shares.end());
         last->second = last->second + Point::generator();
       },
       "verifying shares do not interpolate to the group key"},
      {"group key of the key package changed",
       [](storage::WalletKeys& k) { key_of<C>(k).verifying_key = key_of<C>(k).verifying_key + Point::generator(); },
       "key package and public key package name different group keys"},
      {"too few verifying shares",
       [](storage::WalletKeys& k) {
         // Three of five go, leaving 2 against a threshold of 3; erasing from the end keeps our
         // own entry.
         auto& shares = group_of<C>(k).verifying_shares;
         shares.erase(std::prev(shares.end()));
         shares.erase(std::prev(shares.end()));
         shares.erase(std::prev(shares.end()));
       },
       "fewer than the threshold"},
  };
  for (const auto& r : rows) {
    auto keys = dealt_wallet<C>(5, 3);
    r.corrupt(keys);
    const auto check = check_wallet_keys(keys);
    EXPECT_TRUE(check.ran) << r.name;
    EXPECT_EQ(check.checks, 4u) << r.name;
    if (std::string(r.failure).empty()) {
      EXPECT_TRUE(check.failures.empty()) << r.name << ": " << (check.failures.empty() ? "" : check.failures[0]);
      EXPECT_FALSE(check.verifying_share.empty());
    } else {
      bool found = false;
      // One corruption may break several relations, so the expected text may stand in any failure
      // and extra failures are accepted.
      for (const auto& f : check.failures) found = found || f.find(r.failure) != std::string::npos;
      EXPECT_TRUE(found) << r.name;
    }
  }
}

TEST(ShareChecks, EcdsaWalletWithoutMaterialIsNotChecked) {
  storage::WalletKeys keys = keys_around(3, 2);
  // The FROST packages are sound, but this flag asks for the ECDSA checks, which have no material
  // here; the single failure is the reason, not a finding.
  keys.use_ecdsa = true;
  const auto check = check_wallet_keys(keys);
  EXPECT_FALSE(check.ran);
  ASSERT_EQ(check.failures.size(), 1u);
}

TEST(ShareChecks, EcdsaKeyShareThatDoesNotParseIsAFailure) {
  storage::WalletKeys keys = keys_around(3, 2);
  keys.use_ecdsa = true;
  keys.ecdsa_key_material.emplace();
  // Well-formed JSON that lacks the rest of a key share: material is present, so the check counts
  // as run and fails.
  keys.ecdsa_key_material->key_share_json = R"({"core":{"i":0}})";
  const auto check = check_wallet_keys(keys);
  EXPECT_TRUE(check.ran);
  ASSERT_EQ(check.failures.size(), 1u);
  EXPECT_NE(check.failures[0].find("threshold-ECDSA key share is unsound"), std::string::npos);
}

}  // namespace
}  // namespace tallowmar::maintenance
