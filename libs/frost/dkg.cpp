/*
 * Runs one member's side of the key generation as three pure steps, with no state kept between
 * calls beyond the packages handed back. part1's secret goes into part2 and part2's into part3,
 * while the public packages travel between members and are checked on arrival. part2 records which
 * commitments had a valid proof, and part3 refuses a round-1 package that differs from that
 * record. By the end the member holds the sum of one share from every polynomial, and all members
 * derive the same public package from the same commitments.
 */
#include "libs/frost/dkg.h"

#include <string>

#include "libs/base/hex.h"

namespace frost::dkg {
namespace {

// Error texts name a member by the hex of its serialized identifier, and the tests compare that
// text exactly.
template <Ciphersuite C>
std::string id_text(const Identifier<C>& id) {
  return base::to_hex(id.to_bytes());
}

}  // namespace

// part1 and part2 both come through here, so prover and verifier hash the same bytes in the same
// order. The identity has no encoding, so it yields an error instead of a challenge.
template <Ciphersuite C>
Result<typename C::Scalar> testing::pok_challenge(const Identifier<C>& id, const typename C::Point& phi0,
                                                  const typename C::Point& R) {
  auto p = phi0.to_bytes();
  auto r = R.to_bytes();
  if (!p || !r) return Error{"identity element in proof of knowledge"};
  auto idb = id.to_bytes();
  return C::hdkg({idb, *p, *r});
}

template <Ciphersuite C>
Result<std::pair<Round1SecretPackage<C>, Round1Package<C>>> part1(const Identifier<C>& identifier,
                                                                  std::uint16_t max_signers, std::uint16_t min_signers) {
  BASE_TRY(detail::check_signer_counts<C>(max_signers, min_signers));
  auto coefficients = detail::random_polynomial<C>(C::Scalar::random(), min_signers);
  VssCommitment<C> commitment;
  commitment.reserve(min_signers);
  // Entry k is a_k·G, so commitment[0] is the public form of this member's share of the group
  // secret.
  for (const auto& a : coefficients) commitment.push_back(C::Point::mul_base(a));

  // k must be fresh for each proof. Two proofs with the same k and different challenges would give
  // away a_0, since z1 − z2 = a_0·(c1 − c2).
  typename C::Scalar k = C::Scalar::random();
  typename C::Point R = C::Point::mul_base(k);
  auto c = testing::pok_challenge<C>(identifier, commitment[0], R);
  if (!c) return std::move(c).take_error();
  // The package takes its copy of the commitment and reads coefficients[0] here, before the next
  // statement moves both into the secret package.
  Round1Package<C> pkg{commitment, Signature<C>{R, k + coefficients[0] * c.value()}};
  return std::pair{Round1SecretPackage<C>{identifier, std::move(coefficients), std::move(commitment), min_signers, max_signers},
                   std::move(pkg)};
}

template <Ciphersuite C>
Result<std::pair<Round2SecretPackage<C>, std::map<Identifier<C>, Round2Package<C>>>> part2(
    Round1SecretPackage<C>&& secret_in, const std::map<Identifier<C>, Round1Package<C>>& round1_packages) {
  Round1SecretPackage<C> secret = std::move(secret_in);  // dropped, and wiped, when this returns
  // The move above has already emptied the caller's package, so a second call with it stops here,
  // even when the first call failed.
  if (secret.empty()) return Error{"round-1 secret already used"};
  if (round1_packages.size() != static_cast<std::size_t>(secret.max_signers()) - 1)
    return Error{"expected " + std::to_string(secret.max_signers() - 1) + " round-1 packages, got " +
                 std::to_string(round1_packages.size())};
  std::map<Identifier<C>, Round2Package<C>> out;
  std::map<Identifier<C>, VssCommitment<C>> verified;
  for (const auto& [sender, pkg] : round1_packages) {
    // Map keys are distinct, so the count check together with this one leaves exactly the
    // max_signers − 1 other members.
    if (sender == secret.identifier()) return Error{"round-1 packages include this member's own"};
    // This comes before commitment[0] is read. It also holds the threshold: with min_signers 3, a
    // sender committing to 4 coefficients would raise the group polynomial to degree 3, and 4
    // shares would be needed to sign.
    if (pkg.commitment.size() != secret.min_signers())
      return Error{"commitment from " + id_text(sender) + " has " + std::to_string(pkg.commitment.size()) +
                   " elements, expected " + std::to_string(secret.min_signers())};
    const auto& proof = pkg.proof_of_knowledge;
    auto c = testing::pok_challenge<C>(sender, pkg.commitment[0], proof.R);
    // The failed-challenge test comes first so that value() is read only on success. A sender
    // whose φ_0 or R is the identity is reported as having an invalid proof.
    if (!c || !(C::Point::mul_base(proof.z) == proof.R + pkg.commitment[0].mul_var(c.value())))
      return Error{"invalid proof of knowledge from " + id_text(sender)};
    verified.emplace(sender, pkg.commitment);
    // The sender of a round-1 package is the recipient of this share. With f(x) = 5 + 2x, the
    // member whose scalar is 3 is sent 11.
    out.emplace(sender, Round2Package<C>{detail::evaluate_polynomial<C>(secret.coefficients(), sender.scalar())});
  }
  auto own = detail::evaluate_polynomial<C>(secret.coefficients(), secret.identifier().scalar());
  return std::pair{Round2SecretPackage<C>{secret.identifier(), secret.commitment(), own, secret.min_signers(),
                                          secret.max_signers(), std::move(verified)},
                   std::move(out)};
}

template <Ciphersuite C>
Result<std::pair<KeyPackage<C>, PublicKeyPackage<C>>> part3(
    const Round2SecretPackage<C>& secret, const std::map<Identifier<C>, Round1Package<C>>& round1_packages,
    const std::map<Identifier<C>, Round2Package<C>>& round2_packages) {
  using Point = typename C::Point;
  const std::size_t others = static_cast<std::size_t>(secret.max_signers()) - 1;
  if (round1_packages.size() != others)
    return Error{"expected " + std::to_string(others) + " round-1 packages, got " + std::to_string(round1_packages.size())};
  if (round2_packages.size() != others)
    return Error{"expected " + std::to_string(others) + " round-2 packages, got " + std::to_string(round2_packages.size())};
  for (const auto& [sender, pkg] : round1_packages) {
    if (sender == secret.identifier()) return Error{"round-1 packages include this member's own"};
    // Both maps have the same size and every round-1 sender is found in round two, so the two sets
    // of identifiers are equal and no stranger's share can be added below.
    if (!round2_packages.contains(sender)) return Error{"no round-2 package from " + id_text(sender)};
    auto v = secret.verified_commitments().find(sender);
    // Equality with the checked commitment also carries over its length, which keeps the
    // pkg.commitment[k] reads below in range.
    if (v == secret.verified_commitments().end() || !(v->second == pkg.commitment))
      return Error{"round-1 package from " + id_text(sender) + " is not the one checked in round two"};
  }

  // Sum the commitments coefficient-wise first (C_k = Σ_j φ_jk): every verifying share is then one
  // evaluation of C, which costs O(n·t) multiplications instead of O(n²·t).
  std::vector<std::vector<Point>> columns(secret.min_signers());
  // Column k gathers the k-th element of every member. Two of three signers give two columns of
  // three points each.
  for (std::size_t k = 0; k < columns.size(); ++k) {
    columns[k].push_back(secret.commitment()[k]);
    for (const auto& [_, pkg] : round1_packages) columns[k].push_back(pkg.commitment[k]);
  }
  VssCommitment<C> group_commitment;
  for (const auto& col : columns) group_commitment.push_back(Point::sum(col));

  typename C::Scalar signing_share = secret.secret_share();
  // The sum is the group polynomial at this member's x. For f1 = 5 + 2x and f2 = 7 + x, member 2
  // adds 9 and 9 to get 18, which is 12 + 3x at x = 2.
  for (const auto& [_, pkg] : round2_packages) signing_share += pkg.signing_share;

  PublicKeyPackage<C> pub;
  pub.verifying_key = group_commitment[0];
  // This happens when the members' constant terms add up to zero, which would make the group
  // secret zero.
  if (pub.verifying_key.is_identity()) return Error{"group verifying key is the identity"};
  pub.verifying_shares.emplace(secret.identifier(),
                               detail::evaluate_commitment<C>(group_commitment, secret.identifier().scalar()));
  for (const auto& [member, _] : round1_packages)
    pub.verifying_shares.emplace(member, detail::evaluate_commitment<C>(group_commitment, member.scalar()));

  const Point& own_vs = pub.verifying_shares.at(secret.identifier());
  Point own_from_share = Point::mul_base(signing_share);
  // One multiplication covers all the shares when they are right. The evaluation per sender below
  // runs only after a mismatch.
  if (!(own_from_share == own_vs)) {
    // Some sender's share does not match its commitment: find which, to name it.
    const auto x = secret.identifier().scalar();
    for (const auto& [sender, pkg] : round1_packages) {
      const auto& share = round2_packages.at(sender).signing_share;
      if (!(Point::mul_base(share) == detail::evaluate_commitment<C>(pkg.commitment, x)))
        return Error{"invalid secret share from " + id_text(sender)};
    }
    // Reached when every received share matches by itself, which leaves this member's own share
    // and commitment as the pair that disagrees.
    return Error{"secret shares do not match the commitments"};
  }
  KeyPackage<C> key{secret.identifier(), signing_share, own_vs, pub.verifying_key, secret.min_signers()};
  return std::pair{std::move(key), std::move(pub)};
}

// The template bodies live in this source file, so other files can link only against the suites
// listed below. A further suite needs its own line.
#define FROST_INSTANTIATE_DKG(C)                                                                                    \
  template Result<std::pair<Round1SecretPackage<C>, Round1Package<C>>> part1<C>(const Identifier<C>&, std::uint16_t, \
                                                                                std::uint16_t);                     \
  template Result<std::pair<Round2SecretPackage<C>, std::map<Identifier<C>, Round2Package<C>>>> part2<C>(           \
      Round1SecretPackage<C>&&, const std::map<Identifier<C>, Round1Package<C>>&);                                 \
  template Result<std::pair<KeyPackage<C>, PublicKeyPackage<C>>> part3<C>(                                          \
      const Round2SecretPackage<C>&, const std::map<Identifier<C>, Round1Package<C>>&,                              \
      const std::map<Identifier<C>, Round2Package<C>>&);                                                           \
  template Result<C::Scalar> testing::pok_challenge<C>(const Identifier<C>&, const C::Point&, const C::Point&);

FROST_INSTANTIATE_DKG(Secp256k1Sha256)
FROST_INSTANTIATE_DKG(Ed25519Sha512)

}  // namespace frost::dkg
