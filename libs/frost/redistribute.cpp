/*
 * Moves a group key onto new shares in two rounds. Each old member runs deal(), which shares its
 * Lagrange-weighted share under a fresh polynomial; each receiver runs combine(), which passes the
 * dealings through verify_dealing() and adds up shares and commitments. The weights depend on the
 * dealer set, so dealers and receivers must work with the same one. combine() does not call
 * transcript(): comparing its result between receivers is left to the caller.
 */
#include "libs/frost/redistribute.h"

#include <string>

#include "libs/base/hex.h"
#include "libs/ec/hash.h"
#include "libs/frost/signing.h"

namespace frost::redistribute {
namespace {

template <Ciphersuite C>
std::string id_hex(const Identifier<C>& id) {
  return base::to_hex(id.to_bytes());
}

// Distinct identifiers; `what` names the list in the error.
template <Ciphersuite C>
Result<void> check_distinct(std::span<const Identifier<C>> ids, const char* what) {
  // Compares each pair once and reports the first repeat. Two members with one identifier would
  // hold the same share and count once towards the threshold.
  for (std::size_t a = 0; a < ids.size(); ++a)
    for (std::size_t b = a + 1; b < ids.size(); ++b)
      if (ids[a] == ids[b]) return Error{std::string("duplicate identifier in ") + what + ": " + id_hex(ids[a])};
  return {};
}

template <Ciphersuite C>
bool contains(std::span<const Identifier<C>> ids, const Identifier<C>& id) {
  for (const auto& i : ids)
    if (i == id) return true;
  return false;
}

template <Ciphersuite C>
Result<void> check_new_set(std::span<const Identifier<C>> new_identifiers, std::uint16_t new_min_signers) {
  // Must come before the cast below: 65538 identifiers would wrap to 2 and pass as a committee of
  // two.
  if (new_identifiers.size() > 0xFFFF) return Error{"too many new identifiers"};
  BASE_TRY(detail::check_signer_counts<C>(static_cast<std::uint16_t>(new_identifiers.size()), new_min_signers));
  return check_distinct<C>(new_identifiers, "the new committee");
}

}  // namespace

template <Ciphersuite C>
Result<std::vector<SecretShare<C>>> deal(const KeyPackage<C>& key, std::span<const Identifier<C>> dealers,
                                         std::span<const Identifier<C>> new_identifiers,
                                         std::uint16_t new_min_signers) {
  BASE_TRY(check_new_set<C>(new_identifiers, new_min_signers));
  if (!(C::Point::mul_base(key.signing_share) == key.verifying_share))
    return Error{"own signing share does not match its verifying share"};
  // Fails when this member is not among the dealers. For dealers {1, 2} the weights are 2 and -1,
  // so old shares 8 and 11 become the constant terms 16 and -11, which sum to the secret 5. The
  // new threshold enters only through the number of coefficients drawn next, so it need not equal
  // the old one.
  auto lambda = lagrange_coefficient<C>(dealers, key.identifier);
  if (!lambda) return Error{"dealer set: " + lambda.error()};
  // The coefficients are secret; each scalar wipes itself when the vector goes.
  const auto coefficients = detail::random_polynomial<C>(*lambda * key.signing_share, new_min_signers);
  VssCommitment<C> commitment;
  commitment.reserve(coefficients.size());
  // The first element comes out as the weight times this dealer's verifying share, the value
  // verify_dealing() compares with.
  for (const auto& a : coefficients) commitment.push_back(C::Point::mul_base(a));
  std::vector<SecretShare<C>> out;
  out.reserve(new_identifiers.size());
  for (const auto& id : new_identifiers)
    out.push_back(SecretShare<C>{id, detail::evaluate_polynomial<C>(coefficients, id.scalar()), commitment});
  return out;
}

template <Ciphersuite C>
Result<void> verify_dealing(const SecretShare<C>& dealing, const Identifier<C>& receiver, std::uint16_t new_min_signers,
                            std::span<const Identifier<C>> dealers, const Identifier<C>& dealer,
                            const std::optional<typename C::Point>& old_verifying_share) {
  if (!(dealing.identifier == receiver)) return Error{"dealing is addressed to another identifier"};
  // Later steps rely on this length: combine() adds the elements index by index into a vector of
  // new_min_signers points.
  if (dealing.commitment.size() != new_min_signers)
    return Error{"commitment has " + std::to_string(dealing.commitment.size()) + " elements, expected " +
                 std::to_string(new_min_signers)};
  // An identity element stands for a zero coefficient. verify_secret_share() lets that pass, and
  // random_polynomial() promises non-zero random coefficients, so it is refused here.
  for (const auto& c : dealing.commitment)
    if (c.is_identity()) return Error{"commitment holds the identity"};
  BASE_TRY(verify_secret_share<C>(dealing));
  // Without the old verifying share a dealing only proves that it is consistent with itself; a
  // wrong constant term then shows up at the earliest in the sum that combine() compares with the
  // group key.
  if (old_verifying_share) {
    // The weight must be taken over the set the dealer used. Identifier 1 has weight 2 in {1, 2}
    // but 3 in {1, 2, 3}, so a different list makes an honest dealing fail.
    auto lambda = lagrange_coefficient<C>(dealers, dealer);
    if (!lambda) return Error{"dealer set: " + lambda.error()};
    if (!(dealing.commitment[0] == *old_verifying_share * *lambda))
      return Error{"constant term is not the dealer's weighted verifying share"};
  }
  return {};
}

template <Ciphersuite C>
Result<Combined<C>> combine(const std::map<Identifier<C>, SecretShare<C>>& dealings, const Identifier<C>& receiver,
                            std::span<const Identifier<C>> new_identifiers, std::uint16_t new_min_signers,
                            const std::optional<typename C::Point>& group_key,
                            const PublicKeyPackage<C>* old_package) {
  BASE_TRY(check_new_set<C>(new_identifiers, new_min_signers));
  if (!contains<C>(new_identifiers, receiver)) return Error{"receiver is not in the new committee"};
  // The old threshold is not an argument, so only this lower bound can be tested. Too few dealers
  // beyond that show as a sum that misses group_key, when one is given.
  if (dealings.size() < 2) return Error{"at least two dealings are needed"};
  // The map's keys are taken as the full dealer set, distinct and ascending. A missing or extra
  // dealing changes the weights expected of the others.
  std::vector<Identifier<C>> dealers;
  for (const auto& [d, _] : dealings) dealers.push_back(d);
  if (old_package && old_package->verifying_shares.size() < dealers.size())
    return Error{"more dealers than old members"};

  // Both sums start at zero. Say the dealers of 16 and -11 use slopes 4 and 1: receiver 1 gets 20
  // - 10 = 10 and receiver 2 gets 24 - 9 = 15, and 2·10 - 15 is again 5.
  typename C::Scalar share;
  VssCommitment<C> summed(new_min_signers);
  for (const auto& [dealer, dealing] : dealings) {
    std::optional<typename C::Point> old_share;
    if (old_package) {
      auto it = old_package->verifying_shares.find(dealer);
      if (it == old_package->verifying_shares.end())
        return Error{"dealer " + id_hex(dealer) + ": not a member of the old committee"};
      old_share = it->second;
    }
    // Stops at the first fault in ascending dealer order, so an error names one dealer even when
    // several cheated. Nothing of a dealing is added before it has passed.
    if (auto ok = verify_dealing<C>(dealing, receiver, new_min_signers, dealers, dealer, old_share); !ok)
      return Error{"dealer " + id_hex(dealer) + ": " + ok.error()};
    share += dealing.signing_share;
    for (std::size_t k = 0; k < summed.size(); ++k) summed[k] += dealing.commitment[k];
  }
  // Needed even without a group_key to compare with, since an identity sum would mean a group
  // secret of zero.
  if (summed[0].is_identity()) return Error{"the dealt constant terms sum to the identity"};
  if (group_key && !(summed[0] == *group_key)) return Error{"the dealt constant terms do not sum to the group key"};

  PublicKeyPackage<C> group;
  group.verifying_key = summed[0];
  // The summed commitment alone yields the verifying shares of the whole committee, so receivers
  // with the same commitments and committee build the same package without seeing each other's
  // shares.
  for (const auto& id : new_identifiers) {
    auto y = detail::evaluate_commitment<C>(summed, id.scalar());
    if (y.is_identity()) return Error{"verifying share of " + id_hex(id) + " is the identity"};
    group.verifying_shares.emplace(id, y);
  }
  if (share.is_zero()) return Error{"new signing share is zero"};
  const auto own = C::Point::mul_base(share);
  // The lookup finds an entry because the receiver was checked to be in new_identifiers, and the
  // loop above added one for each of those.
  if (!(own == group.verifying_shares.at(receiver)))
    return Error{"new signing share does not match the summed commitments"};
  return Combined<C>{KeyPackage<C>{receiver, share, own, summed[0], new_min_signers}, std::move(group)};
}

template <Ciphersuite C>
std::array<std::uint8_t, 32> transcript(const std::map<Identifier<C>, VssCommitment<C>>& commitments) {
  // Length-prefixed pieces, so no two transcripts hash the same bytes.
  std::vector<std::uint8_t> buf;
  // Writes four bytes, highest first, whatever the machine's byte order: 258 becomes 0, 0, 1, 2.
  auto put_u32 = [&](std::uint32_t v) {
    for (int s = 24; s >= 0; s -= 8) buf.push_back(static_cast<std::uint8_t>(v >> s));
  };
  auto put = [&](std::span<const std::uint8_t> b) {
    put_u32(static_cast<std::uint32_t>(b.size()));
    buf.insert(buf.end(), b.begin(), b.end());
  };
  // The fixed label and C::kContext are hashed ahead of the data. Changing the label changes the
  // result for the same commitments, so receivers must agree on it to compare.
  put(ec::as_bytes("tallowmar/redistribute/transcript/v1"));
  put(ec::as_bytes(C::kContext));
  put_u32(static_cast<std::uint32_t>(commitments.size()));
  for (const auto& [dealer, commitment] : commitments) {
    const auto id = dealer.to_bytes();
    put(id);
    put_u32(static_cast<std::uint32_t>(commitment.size()));
    for (const auto& c : commitment) {
      const auto bytes = c.to_bytes();  // the identity (never verified) hashes as an empty piece
      // An empty piece still writes its four-byte length of zero, so an identity element leaves a
      // trace in the buffer. The span points into the local `bytes`, which lives until put() has
      // copied it.
      put(bytes ? std::span<const std::uint8_t>(*bytes) : std::span<const std::uint8_t>{});
    }
  }
  return ec::sha256({std::span<const std::uint8_t>(buf)});
}

// The helpers in the unnamed namespace need no entry, because instantiating deal() and combine()
// pulls them in.
#define FROST_INSTANTIATE_REDISTRIBUTE(C)                                                                        \
  template Result<std::vector<SecretShare<C>>> deal<C>(const KeyPackage<C>&, std::span<const Identifier<C>>,      \
                                                       std::span<const Identifier<C>>, std::uint16_t);           \
  template Result<void> verify_dealing<C>(const SecretShare<C>&, const Identifier<C>&, std::uint16_t,             \
                                          std::span<const Identifier<C>>, const Identifier<C>&,                   \
                                          const std::optional<C::Point>&);                                       \
  template Result<Combined<C>> combine<C>(const std::map<Identifier<C>, SecretShare<C>>&, const Identifier<C>&, \
                                          std::span<const Identifier<C>>, std::uint16_t,                          \
                                          const std::optional<C::Point>&, const PublicKeyPackage<C>*);           \
  template std::array<std::uint8_t, 32> transcript<C>(const std::map<Identifier<C>, VssCommitment<C>>&);

FROST_INSTANTIATE_REDISTRIBUTE(Secp256k1Sha256)
FROST_INSTANTIATE_REDISTRIBUTE(Ed25519Sha512)

}  // namespace frost::redistribute
