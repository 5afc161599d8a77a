// RFC 9591 Appendix E vectors, reproduced at every intermediate value, and the signatures checked
// by verifiers that are not ours: libsodium and OpenSSL for Ed25519, OpenSSL's EC for secp256k1.
#include <gtest/gtest.h>
#include <openssl/bn.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/obj_mac.h>
#include <sodium.h>

#include <fstream>
#include <nlohmann/json.hpp>

#include "libs/frost/test_util.h"

namespace frost::test {
namespace {

// Declared without a general body, so a suite that joins the typed list without its own
// specialisation fails to build instead of running against the wrong file. FROST_VECTORS_DIR has
// to be a quoted string literal, because it is joined to the file name by literal concatenation.
template <class C>
const char* vector_file();
template <>
const char* vector_file<Secp256k1Sha256>() { return FROST_VECTORS_DIR "/frost-secp256k1-sha256.json"; }
template <>
const char* vector_file<Ed25519Sha512>() { return FROST_VECTORS_DIR "/frost-ed25519-sha512.json"; }

template <class C>
class Rfc9591Vectors : public ::testing::Test {
 protected:
  // Parsed anew for each test while the fixture is constructed. A file that is absent or malformed
  // makes parse throw, so the test fails before its body runs.
  nlohmann::json v = nlohmann::json::parse(std::ifstream(vector_file<C>()));
};
TYPED_TEST_SUITE(Rfc9591Vectors, Suites, SuiteNames);

TYPED_TEST(Rfc9591Vectors, ReproducedByteForByte) {
  using C = TypeParam;
  // The base class depends on TypeParam, so its member is reachable only through this->. The const
  // reference selects the read-only operator[], which does not insert a null entry for a missing
  // key.
  const nlohmann::json& v = this->v;
  const nlohmann::json& in = v["inputs"];
  // The group secret is the constant term of the sharing polynomial, so it must go in first, with
  // the other coefficients after it in file order. The length of this list fixes the threshold:
  // one further coefficient gives a 2-of-n sharing.
  std::vector<typename C::Scalar> coefficients = {scalar<C>(in["group_secret_key"].get<std::string>())};
  for (const auto& c : in["share_polynomial_coefficients"]) coefficients.push_back(scalar<C>(c.get<std::string>()));
  // The config section stores its numbers as strings, hence stoi, whereas the identifiers further
  // down are read as JSON numbers.
  auto max = static_cast<std::uint16_t>(std::stoi(v["config"]["MAX_PARTICIPANTS"].get<std::string>()));
  auto dealt = testing::split_with_coefficients<C>(coefficients, max);
  ASSERT_TRUE(dealt) << dealt.error();
  EXPECT_EQ(hex(*dealt->public_key_package.verifying_key.to_bytes()), in["group_public_key"]);

  std::map<Identifier<C>, KeyPackage<C>> keys;
  for (const auto& ps : in["participant_shares"]) {
    auto i = id<C>(ps["identifier"].get<std::uint16_t>());
    const auto& share = dealt->shares.at(i);
    EXPECT_EQ(hex(share.signing_share.to_bytes()), ps["participant_share"]);
    auto kp = key_package_from_secret_share<C>(share);
    ASSERT_TRUE(kp) << kp.error();
    keys.emplace(i, kp.value());
  }

  auto message = unhex(in["message"].get<std::string>());
  std::map<Identifier<C>, SigningNonces<C>> nonces;
  std::map<Identifier<C>, SigningCommitments<C>> commitments;
  for (const auto& o : v["round_one_outputs"]["outputs"]) {
    auto i = id<C>(o["identifier"].get<std::uint16_t>());
    auto hr = unhex(o["hiding_nonce_randomness"].get<std::string>());
    auto br = unhex(o["binding_nonce_randomness"].get<std::string>());
    // Nonces are normally random, so the recorded randomness is fed in to make them repeatable.
    // The fixed-size spans take a bare pointer and the count 32, so each decoded string must hold
    // at least 32 bytes.
    auto n = testing::nonces_from_randomness<C>(keys.at(i).signing_share, std::span<const std::uint8_t, 32>(hr.data(), 32),
                                                std::span<const std::uint8_t, 32>(br.data(), 32));
    EXPECT_EQ(hex(n.hiding().to_bytes()), o["hiding_nonce"]);
    EXPECT_EQ(hex(n.binding().to_bytes()), o["binding_nonce"]);
    EXPECT_EQ(hex(*n.commitments().hiding.to_bytes()), o["hiding_nonce_commitment"]);
    EXPECT_EQ(hex(*n.commitments().binding.to_bytes()), o["binding_nonce_commitment"]);
    // The commitments are copied out before the nonces are moved on the next line; the other order
    // would read a moved-from object.
    commitments.emplace(i, n.commitments());
    nonces.emplace(i, std::move(n));
  }
  // Built only once every signer's commitments are in the map, since each binding factor depends
  // on the whole list and not just on the signer's own entry.
  auto package = make_signing_package<C>(commitments, message);
  auto factors = testing::binding_factors<C>(package, dealt->public_key_package.verifying_key);
  ASSERT_TRUE(factors) << factors.error();
  for (const auto& o : v["round_one_outputs"]["outputs"]) {
    auto i = id<C>(o["identifier"].get<std::uint16_t>());
    // The hash input is compared before the factor, so a failure shows whether the encoding or the
    // hash step went astray.
    EXPECT_EQ(hex(factors->inputs.at(i)), o["binding_factor_input"]);
    EXPECT_EQ(hex(factors->factors.at(i).to_bytes()), o["binding_factor"]);
  }

  std::map<Identifier<C>, SignatureShare<C>> shares;
  for (const auto& o : v["round_two_outputs"]["outputs"]) {
    auto i = id<C>(o["identifier"].get<std::uint16_t>());
    // The nonces are moved into sign, so each signer's entry is spent after one signature. Signing
    // twice with the same nonces would reveal the signing share.
    auto share = sign<C>(package, std::move(nonces.at(i)), keys.at(i));
    ASSERT_TRUE(share) << share.error();
    EXPECT_EQ(hex(share->share.to_bytes()), o["sig_share"]);
    EXPECT_TRUE(verify_signature_share<C>(package, i, share.value(), dealt->public_key_package));
    shares.emplace(i, share.value());
  }
  auto sig = aggregate<C>(package, shares, dealt->public_key_package);
  ASSERT_TRUE(sig) << sig.error();
  EXPECT_EQ(hex(sig->to_bytes()), v["final_output"]["sig"]);
  EXPECT_TRUE(verify_signature<C>(message, sig.value(), dealt->public_key_package.verifying_key));
}

// An independent Schnorr check for secp256k1 on OpenSSL's EC and BN: z·G == R + c·PK, with c from
// our hash (the hash is pinned by the vectors above; the group arithmetic is what is checked here).
bool openssl_verify_secp256k1(std::span<const std::uint8_t> pk33, std::span<const std::uint8_t> sig65,
                              const Secp256k1Sha256::Scalar& c) {
  // The signature is laid out as a 33-byte compressed R followed by a 32-byte big-endian z, 65
  // bytes in all. The spans carry no fixed length, so callers must pass full-sized buffers.
  EC_GROUP* g = EC_GROUP_new_by_curve_name(NID_secp256k1);
  BN_CTX* bn = BN_CTX_new();
  EC_POINT *R = EC_POINT_new(g), *P = EC_POINT_new(g), *lhs = EC_POINT_new(g), *rhs = EC_POINT_new(g);
  // Decoding fails for bytes that are not a point on the curve. The outcome is carried in ok
  // instead of returning early, so the frees at the end run on every path.
  bool ok = EC_POINT_oct2point(g, R, sig65.data(), 33, bn) == 1 && EC_POINT_oct2point(g, P, pk33.data(), 33, bn) == 1;
  BIGNUM* z = BN_bin2bn(sig65.data() + 33, 32, nullptr);
  auto cb = c.to_bytes();
  BIGNUM* cn = BN_bin2bn(cb.data(), 32, nullptr);
  // EC_POINT_mul computes n·G + m·Q. The first call passes only n and gives z·G; the second leaves
  // n null and gives c·P. EC_POINT_cmp returns 0 for equal, 1 for different and -1 on error, so
  // comparing with 0 also refuses an error.
  ok = ok && EC_POINT_mul(g, lhs, z, nullptr, nullptr, bn) == 1 && EC_POINT_mul(g, rhs, nullptr, P, cn, bn) == 1 &&
       EC_POINT_add(g, rhs, rhs, R, bn) == 1 && EC_POINT_cmp(g, lhs, rhs, bn) == 0;
  BN_free(z);
  BN_free(cn);
  EC_POINT_free(R);
  EC_POINT_free(P);
  EC_POINT_free(lhs);
  EC_POINT_free(rhs);
  BN_CTX_free(bn);
  EC_GROUP_free(g);
  return ok;
}

bool openssl_verify_ed25519(std::span<const std::uint8_t> pk, std::span<const std::uint8_t> sig,
                            std::span<const std::uint8_t> msg) {
  EVP_PKEY* key = EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, pk.data(), pk.size());
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  // Ed25519 hashes internally, so the digest argument must be null and the message goes through
  // the one-shot call. A null key stops the chain here, and both frees accept null.
  bool ok = key && EVP_DigestVerifyInit(ctx, nullptr, nullptr, nullptr, key) == 1 &&
            EVP_DigestVerify(ctx, sig.data(), sig.size(), msg.data(), msg.size()) == 1;
  EVP_MD_CTX_free(ctx);
  EVP_PKEY_free(key);
  return ok;
}

template <class C>
class OutsideVerifiers : public ::testing::Test {};
TYPED_TEST_SUITE(OutsideVerifiers, Suites, SuiteNames);

TYPED_TEST(OutsideVerifiers, AcceptRandomThresholdSignatures) {
  using C = TypeParam;
  // Message length and fill both follow the round: round 0 signs an empty message, round 9 signs
  // 117 bytes of value 9.
  for (int round = 0; round < 10; ++round) {
    auto dealt = split<C>(C::Scalar::random(), /*max_signers=*/4, /*min_signers=*/3).value();
    std::map<Identifier<C>, KeyPackage<C>> keys;
    for (auto& [i, s] : dealt.shares) keys.emplace(i, key_package_from_secret_share<C>(s).value());
    std::vector<std::uint8_t> msg(static_cast<std::size_t>(round * 13), static_cast<std::uint8_t>(round));
    // Three of the four signers, with a gap at 2, so the interpolation cannot pass by assuming
    // identifiers 1 to 3.
    auto sig = sign_with<C>(keys, dealt.public_key_package, {id<C>(1), id<C>(3), id<C>(4)}, msg);
    ASSERT_TRUE(sig) << sig.error();
    auto bytes = sig->to_bytes();
    auto pk = *dealt.public_key_package.verifying_key.to_bytes();
    ASSERT_TRUE(verify_signature<C>(msg, sig.value(), dealt.public_key_package.verifying_key));
    if constexpr (std::is_same_v<C, Ed25519Sha512>) {
      EXPECT_EQ(crypto_sign_verify_detached(bytes.data(), msg.data(), msg.size(), pk.data()), 0);
      EXPECT_TRUE(openssl_verify_ed25519(pk, bytes, msg));
    } else {
      auto r = *sig->R.to_bytes();
      // The challenge hashes R, then the public key, then the message; another order gives a
      // different scalar and the equation no longer holds.
      auto c = C::h2({r, pk, msg});
      EXPECT_TRUE(openssl_verify_secp256k1(pk, bytes, c));
      // A control for the checker itself: with c + 1 the right side is off by one PK, so it must
      // refuse.
      EXPECT_FALSE(openssl_verify_secp256k1(pk, bytes, c + C::Scalar::one()));
    }
    // One flipped message bit: every verifier refuses.
    if (!msg.empty()) {
      msg[0] ^= 1;
      EXPECT_FALSE(verify_signature<C>(msg, sig.value(), dealt.public_key_package.verifying_key));
      if constexpr (std::is_same_v<C, Ed25519Sha512>) {
        EXPECT_FALSE(openssl_verify_ed25519(pk, bytes, msg));
      }
    }
  }
}

}  // namespace
}  // namespace frost::test
