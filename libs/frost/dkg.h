// Distributed key generation in three parts (Pedersen DKG with Feldman commitments and Schnorr
// proofs of knowledge, the scheme RFC 9591 §5 points to).
//
// part1 draws the member's polynomial, commits to it and proves knowledge of its constant term;
// part2 checks every other member's proof and evaluates the polynomial at each of them; part3 checks
// the shares received against their senders' commitments and derives the key. Each failure names
// the member at fault, so the caller can report who sent what.
//
// Proof of knowledge (outside RFC 9591; fixed here): k random, R = k·G,
//   c = H_dkg(SerializeScalar(id) ‖ SerializeElement(φ_0) ‖ SerializeElement(R)), μ = k + a_0·c,
// carried as the signature R ‖ μ and accepted when μ·G == R + c·φ_0. H_dkg is the suite's
// (ciphersuite.h).
//
// part2 takes the round-1 secret by rvalue: it is consumed and wiped whatever the outcome. part3
// takes the round-2 secret by reference, so a caller may finalise again after a late or replaced
// package; it wipes itself when the caller drops it.
#pragma once

#include <cstdint>
#include <map>
#include <utility>
#include <vector>

#include "libs/frost/keys.h"

namespace frost::dkg {

template <Ciphersuite C>
struct Round1Package {
  VssCommitment<C> commitment;    // min_signers elements
  Signature<C> proof_of_knowledge;
};

template <Ciphersuite C>
class Round1SecretPackage {
 public:
  Round1SecretPackage(Identifier<C> identifier, std::vector<typename C::Scalar> coefficients,
                      VssCommitment<C> commitment, std::uint16_t min_signers, std::uint16_t max_signers)
      : identifier_(identifier), coefficients_(std::move(coefficients)), commitment_(std::move(commitment)),
        min_signers_(min_signers), max_signers_(max_signers) {}
  Round1SecretPackage(const Round1SecretPackage&) = delete;
  Round1SecretPackage& operator=(const Round1SecretPackage&) = delete;
  Round1SecretPackage(Round1SecretPackage&&) noexcept = default;  // vector move leaves the source empty
  Round1SecretPackage& operator=(Round1SecretPackage&&) noexcept = default;

  const Identifier<C>& identifier() const { return identifier_; }
  const std::vector<typename C::Scalar>& coefficients() const { return coefficients_; }
  const VssCommitment<C>& commitment() const { return commitment_; }
  std::uint16_t min_signers() const { return min_signers_; }
  std::uint16_t max_signers() const { return max_signers_; }
  bool empty() const { return coefficients_.empty(); }

 private:
  Identifier<C> identifier_;
  std::vector<typename C::Scalar> coefficients_;  // secret; each wipes itself
  VssCommitment<C> commitment_;
  std::uint16_t min_signers_;
  std::uint16_t max_signers_;
};

// What one member sends another in round two: f_sender(x_recipient). Secret.
template <Ciphersuite C>
struct Round2Package {
  typename C::Scalar signing_share;
};

template <Ciphersuite C>
class Round2SecretPackage {
 public:
  Round2SecretPackage(Identifier<C> identifier, VssCommitment<C> commitment, typename C::Scalar secret_share,
                      std::uint16_t min_signers, std::uint16_t max_signers,
                      std::map<Identifier<C>, VssCommitment<C>> verified_commitments)
      : identifier_(identifier), commitment_(std::move(commitment)), secret_share_(secret_share),
        min_signers_(min_signers), max_signers_(max_signers), verified_(std::move(verified_commitments)) {}
  Round2SecretPackage(const Round2SecretPackage&) = delete;
  Round2SecretPackage& operator=(const Round2SecretPackage&) = delete;
  Round2SecretPackage(Round2SecretPackage&& o) noexcept
      : identifier_(o.identifier_), commitment_(std::move(o.commitment_)), secret_share_(o.secret_share_),
        min_signers_(o.min_signers_), max_signers_(o.max_signers_), verified_(std::move(o.verified_)) {
    o.secret_share_ = typename C::Scalar{};
  }

  const Identifier<C>& identifier() const { return identifier_; }
  const VssCommitment<C>& commitment() const { return commitment_; }
  const typename C::Scalar& secret_share() const { return secret_share_; }  // f_own(x_own)
  std::uint16_t min_signers() const { return min_signers_; }
  std::uint16_t max_signers() const { return max_signers_; }
  // The other members' commitments whose proofs part2 checked; part3 holds the round-1 packages
  // it is given to these, so a package swapped in after round two cannot bring an unproven key.
  const std::map<Identifier<C>, VssCommitment<C>>& verified_commitments() const { return verified_; }

 private:
  Identifier<C> identifier_;
  VssCommitment<C> commitment_;
  typename C::Scalar secret_share_;
  std::uint16_t min_signers_;
  std::uint16_t max_signers_;
  std::map<Identifier<C>, VssCommitment<C>> verified_;
};

template <Ciphersuite C>
Result<std::pair<Round1SecretPackage<C>, Round1Package<C>>> part1(const Identifier<C>& identifier,
                                                                  std::uint16_t max_signers, std::uint16_t min_signers);

// `round1_packages`: every other member's package, exactly max_signers − 1 of them.
template <Ciphersuite C>
Result<std::pair<Round2SecretPackage<C>, std::map<Identifier<C>, Round2Package<C>>>> part2(
    Round1SecretPackage<C>&& secret, const std::map<Identifier<C>, Round1Package<C>>& round1_packages);

// `round2_packages`: what each other member sent this one; same identifiers as `round1_packages`.
template <Ciphersuite C>
Result<std::pair<KeyPackage<C>, PublicKeyPackage<C>>> part3(
    const Round2SecretPackage<C>& secret, const std::map<Identifier<C>, Round1Package<C>>& round1_packages,
    const std::map<Identifier<C>, Round2Package<C>>& round2_packages);

namespace testing {
// The challenge of the proof of knowledge, for golden tests that pin H_dkg.
template <Ciphersuite C>
Result<typename C::Scalar> pok_challenge(const Identifier<C>& id, const typename C::Point& phi0, const typename C::Point& R);
}  // namespace testing

}  // namespace frost::dkg
