// Helpers shared by the FROST tests: both suites as one typed-test list, hex in and out, and a
// full signing run over chosen members.
#pragma once

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "libs/base/hex.h"
#include "libs/frost/keys.h"
#include "libs/frost/signing.h"

namespace frost::test {

using Suites = ::testing::Types<Secp256k1Sha256, Ed25519Sha512>;

struct SuiteNames {
  template <class C>
  static std::string GetName(int) {
    return std::is_same_v<C, Secp256k1Sha256> ? "secp256k1" : "ed25519";
  }
};

inline std::vector<std::uint8_t> unhex(std::string_view h) { return base::from_hex(h).value(); }
template <class A>
std::string hex(const A& bytes) {
  return base::to_hex(std::span<const std::uint8_t>(bytes.data(), bytes.size()));
}

template <Ciphersuite C>
typename C::Scalar scalar(std::string_view h) {
  auto s = C::Scalar::from_bytes(unhex(h));
  EXPECT_TRUE(s) << h;
  return s.value_or(typename C::Scalar{});
}

template <Ciphersuite C>
Identifier<C> id(std::uint16_t n) {
  return Identifier<C>::from_u16(n).value();
}

// The identifiers of the given 1-based positions, in that order.
template <Ciphersuite C>
std::vector<Identifier<C>> ids(const std::vector<std::uint16_t>& ns) {
  std::vector<Identifier<C>> out;
  for (auto n : ns) out.push_back(id<C>(n));
  return out;
}

// Rounds one and two for `signers`, then aggregation: what a committee does for one message.
template <Ciphersuite C>
Result<Signature<C>> sign_with(const std::map<Identifier<C>, KeyPackage<C>>& keys, const PublicKeyPackage<C>& group,
                               const std::vector<Identifier<C>>& signers, std::span<const std::uint8_t> message) {
  std::map<Identifier<C>, SigningNonces<C>> nonces;
  std::map<Identifier<C>, SigningCommitments<C>> commitments;
  for (const auto& s : signers) {
    auto [n, c] = commit<C>(keys.at(s).signing_share);
    nonces.emplace(s, std::move(n));
    commitments.emplace(s, c);
  }
  auto package = make_signing_package<C>(commitments, message);
  std::map<Identifier<C>, SignatureShare<C>> shares;
  for (const auto& s : signers) {
    auto share = sign<C>(package, std::move(nonces.at(s)), keys.at(s));
    if (!share) return std::move(share).take_error();
    BASE_TRY(verify_signature_share<C>(package, s, share.value(), group));
    shares.emplace(s, share.value());
  }
  return aggregate<C>(package, shares, group);
}

// Every k-subset of 1..n, in lexicographic order.
inline std::vector<std::vector<std::uint16_t>> subsets(std::uint16_t n, std::uint16_t k) {
  std::vector<std::vector<std::uint16_t>> out;
  std::vector<std::uint16_t> cur;
  auto rec = [&](auto&& self, std::uint16_t start) -> void {
    if (cur.size() == k) {
      out.push_back(cur);
      return;
    }
    for (std::uint16_t i = start; i <= n; ++i) {
      cur.push_back(i);
      self(self, i + 1);
      cur.pop_back();
    }
  };
  rec(rec, 1);
  return out;
}

}  // namespace frost::test
