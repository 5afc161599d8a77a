/*
 * Carries a message from fresh nonces to a checked threshold signature. commit() makes a signer's
 * nonces; sign(), verify_signature_share() and aggregate() then each call derive() on the same
 * package, so they agree on the binding factors, the group commitment R and the challenge c.
 * derive() keeps its last result in a cache owned by the package and keyed by the hashed inputs,
 * which makes the later steps cheap and keeps an edited package from reusing old values. Failures
 * come back as Error values. The templates are defined here and instantiated at the end for the
 * two supported suites.
 */
#include "libs/frost/signing.h"

#include <sodium.h>

#include <cassert>
#include <string>

#include "libs/base/hex.h"
#include "libs/ec/ed25519_verify.h"

namespace frost {
namespace {

template <Ciphersuite C>
std::string id_text(const Identifier<C>& id) {
  return base::to_hex(id.to_bytes());
}

template <Ciphersuite C>
using Derived = detail::Derived<C>;

// c = H2(R ‖ PK ‖ message). Signing reaches it through derive() and the non-cofactor branch of
// verify_signature() calls it directly, so both sides hash the same bytes. The identity has no
// encoding, so either point being the identity is an error.
template <Ciphersuite C>
Result<typename C::Scalar> challenge(const typename C::Point& R, const typename C::Point& pk,
                                     std::span<const std::uint8_t> message) {
  auto r = R.to_bytes();
  if (!r) return Error{"group commitment is the identity"};
  auto k = pk.to_bytes();
  if (!k) return Error{"verifying key is the identity"};
  return C::h2({*r, *k, message});
}

// The binding-factor input prefix; also the cache key for everything derived from it.
template <Ciphersuite C>
Result<std::vector<std::uint8_t>> binding_prefix(const SigningPackage<C>& package, const typename C::Point& verifying_key) {
  using Point = typename C::Point;
  auto pk = verifying_key.to_bytes();
  if (!pk) return Error{"verifying key is the identity"};
  if (package.commitments.empty()) return Error{"signing package has no commitments"};

  // encode_group_commitment_list: signers in ascending identifier order (the map's order).
  std::vector<std::uint8_t> encoded;
  // Each signer adds one scalar and two points: 32 + 2·33 = 98 bytes on secp256k1, 32 + 2·32 = 96
  // on Ed25519.
  encoded.reserve(package.commitments.size() * (C::Scalar::kBytes + 2 * Point::kBytes));
  for (const auto& [id, com] : package.commitments) {
    auto h = com.hiding.to_bytes();
    auto b = com.binding.to_bytes();
    // An identity commitment cannot be encoded, so the whole package is refused and the signer who
    // sent it is named.
    if (!h || !b) return Error{"commitment of " + id_text(id) + " is the identity"};
    auto idb = id.to_bytes();
    encoded.insert(encoded.end(), idb.begin(), idb.end());
    encoded.insert(encoded.end(), h->begin(), h->end());
    encoded.insert(encoded.end(), b->begin(), b->end());
  }
  // Message and commitment list enter the prefix as digests, so its length depends on neither the
  // message size nor the number of signers.
  auto msg_hash = C::h4({package.message});
  auto com_hash = C::h5({encoded});

  std::vector<std::uint8_t> prefix(pk->begin(), pk->end());
  prefix.insert(prefix.end(), msg_hash.begin(), msg_hash.end());
  prefix.insert(prefix.end(), com_hash.begin(), com_hash.end());
  return prefix;
}

// Returns the cached values when the package still hashes to the cached key; otherwise computes ρ
// for each signer, then R, then c, and stores them. The prefix is rebuilt on each call, even on a
// hit, because the package's fields are public and may have changed since.
template <Ciphersuite C>
Result<Derived<C>> derive(const SigningPackage<C>& package, const typename C::Point& verifying_key) {
  using Point = typename C::Point;
  auto prefix_r = binding_prefix<C>(package, verifying_key);
  if (!prefix_r) return std::move(prefix_r).take_error();
  const std::vector<std::uint8_t>& prefix = prefix_r.value();
  detail::DerivedCache<C>* cache = package.derived_cache.get();
  // A package may have no cache pointer; everything is then computed afresh.
  if (cache) {
    std::lock_guard lock(cache->mutex);
    // The copy is made under the lock because another thread may replace the cached value at the
    // same time.
    if (cache->value && cache->key == prefix) return *cache->value;
  }
  Derived<C> d;
  // R = Σ D_i + ρ_i·E_i as one multi-scalar product (every scalar here is public).
  std::vector<Point> points;
  std::vector<typename C::Scalar> scalars;
  points.reserve(2 * package.commitments.size());
  scalars.reserve(2 * package.commitments.size());
  for (const auto& [id, com] : package.commitments) {
    auto idb = id.to_bytes();
    // ρ_i hashes the whole prefix plus the signer's own identifier, so it differs per signer and
    // changes when anyone's commitment, the message or the key changes.
    typename C::Scalar rho = C::h1({prefix, idb});
    // Points and scalars are pushed in step: D_i with weight 1, then E_i with weight ρ_i.
    // multi_mul_var() pairs them by index.
    points.push_back(com.hiding);
    scalars.push_back(C::Scalar::one());
    points.push_back(com.binding);
    scalars.push_back(rho);
    d.signers.push_back(id);
    d.rho.emplace(id, rho);
  }
  d.R = Point::multi_mul_var(scalars, points);
  auto c = challenge<C>(d.R, verifying_key, package.message);
  // Returning before the store leaves the cache as it was when R turns out to be the identity.
  if (!c) return std::move(c).take_error();
  d.c = c.value();
  if (cache) {
    // The lock was not held during the multiplication, so two threads may compute the same package
    // at once. Each returns its own d and the later store wins. Key and value are written under
    // one lock because a reader must not pair a new key with an old value.
    std::lock_guard lock(cache->mutex);
    cache->key = prefix;
    cache->value = d;
  }
  return d;
}

// Hashes the random bytes together with the encoded share. The encoding is a plain array that does
// not clear itself, so it is wiped by hand.
template <Ciphersuite C>
typename C::Scalar nonce_generate(const typename C::Scalar& secret, std::span<const std::uint8_t, 32> random) {
  auto sb = secret.to_bytes();
  typename C::Scalar k = C::h3({random, sb});
  sodium_memzero(sb.data(), sb.size());
  return k;
}

}  // namespace

// λ_i = Π x_j / (x_j − x_i) over the other signers j. For signers {1, 3} and i = 1, num = 3 and
// den = 3 − 1 = 2, giving 3/2; for i = 3, num = 1 and den = 1 − 3 = −2, giving −1/2.
template <Ciphersuite C>
Result<typename C::Scalar> lagrange_coefficient(std::span<const Identifier<C>> signers, const Identifier<C>& i) {
  using Scalar = typename C::Scalar;
  Scalar num = Scalar::one(), den = Scalar::one();
  bool found = false;
  for (std::size_t a = 0; a < signers.size(); ++a) {
    // A repeated identifier would count its factor twice, or, if it is i itself, be skipped twice
    // and go unnoticed.
    for (std::size_t b = a + 1; b < signers.size(); ++b)
      if (signers[a] == signers[b]) return Error{"duplicate signer " + id_text(signers[a])};
    if (signers[a] == i) {
      found = true;
      // The signer's own factor is left out: x_i − x_i = 0 would zero the denominator.
      continue;
    }
    num *= signers[a].scalar();
    den *= signers[a].scalar() - i.scalar();
  }
  if (!found) return Error{"signer " + id_text(i) + " is not in the signer set"};
  // den is not zero here, since every identifier multiplied in differs from i. With i as the only
  // signer both products stay 1 and λ is 1.
  return num * den.inverse_var();  // identifiers are public
}

namespace testing {

// The two random strings must differ: equal ones would give equal hiding and binding nonces, as
// both go through the same hash with the same share.
template <Ciphersuite C>
SigningNonces<C> nonces_from_randomness(const typename C::Scalar& signing_share,
                                        std::span<const std::uint8_t, 32> hiding_randomness,
                                        std::span<const std::uint8_t, 32> binding_randomness) {
  return SigningNonces<C>{nonce_generate<C>(signing_share, hiding_randomness),
                          nonce_generate<C>(signing_share, binding_randomness)};
}

template <Ciphersuite C>
Result<BindingFactors<C>> binding_factors(const SigningPackage<C>& package, const typename C::Point& verifying_key) {
  auto d = derive<C>(package, verifying_key);
  if (!d) return std::move(d).take_error();
  // derive() has just built this prefix from the same arguments, so value() cannot meet an error
  // unless the package is changed in between.
  auto prefix = binding_prefix<C>(package, verifying_key).value();
  BindingFactors<C> out{std::move(d->rho), {}};
  for (const auto& [id, _] : package.commitments) {
    auto input = prefix;
    auto idb = id.to_bytes();
    // The same bytes derive() hashes for this signer: the prefix, then the identifier.
    input.insert(input.end(), idb.begin(), idb.end());
    out.inputs.emplace(id, std::move(input));
  }
  return out;
}

}  // namespace testing

template <Ciphersuite C>
std::pair<SigningNonces<C>, SigningCommitments<C>> commit(const typename C::Scalar& signing_share) {
  // Anyone holding these bytes and the share could recompute the nonces, so both buffers are wiped
  // once the nonces exist.
  std::array<std::uint8_t, 32> rh, rb;
  randombytes_buf(rh.data(), rh.size());
  randombytes_buf(rb.data(), rb.size());
  SigningNonces<C> nonces = testing::nonces_from_randomness<C>(signing_share, rh, rb);
  sodium_memzero(rh.data(), rh.size());
  sodium_memzero(rb.data(), rb.size());
  SigningCommitments<C> commitments = nonces.commitments();
  return {std::move(nonces), commitments};
}

// Computes z_i = d_i + e_i·ρ_i + λ_i·s_i·c, with d_i and e_i the hiding and binding nonces and s_i
// the signing share. The cheap checks come before derive(), which does the group arithmetic.
template <Ciphersuite C>
Result<SignatureShare<C>> sign(const SigningPackage<C>& package, SigningNonces<C>&& nonces_in, const KeyPackage<C>& key) {
  SigningNonces<C> nonces = std::move(nonces_in);  // wiped when this frame ends, whatever happens
  // Moving from a SigningNonces zeroes both scalars, which is how a second use of the same object
  // shows up here.
  if (nonces.empty()) return Error{"signing nonces already used"};
  if (package.commitments.size() < key.min_signers)
    return Error{"signing package has " + std::to_string(package.commitments.size()) + " commitments, fewer than " +
                 std::to_string(key.min_signers) + " signers"};
  auto own = package.commitments.find(key.identifier);
  if (own == package.commitments.end()) return Error{"signing package lacks this signer's commitment"};
  // The other signers' R is built from the commitment in the package. A share made with other
  // nonces would not fit it.
  if (!(own->second == nonces.commitments()))
    return Error{"signing package holds a different commitment for this signer"};

  auto d = derive<C>(package, key.verifying_key);
  if (!d) return std::move(d).take_error();
  auto lambda = lagrange_coefficient<C>(d->signers, key.identifier);
  if (!lambda) return std::move(lambda).take_error();
  // The lookup cannot miss: this signer was found in package.commitments and derive() stores a ρ
  // for each entry there.
  const typename C::Scalar& rho = d->rho.find(key.identifier)->second;
  return SignatureShare<C>{nonces.hiding() + nonces.binding() * rho + lambda.value() * key.signing_share * d->c};
}

template <Ciphersuite C>
Result<void> verify_signature_share(const SigningPackage<C>& package, const Identifier<C>& signer,
                                    const SignatureShare<C>& share, const PublicKeyPackage<C>& group) {
  auto com = package.commitments.find(signer);
  if (com == package.commitments.end()) return Error{"signer " + id_text(signer) + " is not in the signing package"};
  auto vs = group.verifying_shares.find(signer);
  if (vs == group.verifying_shares.end()) return Error{"no verifying share for signer " + id_text(signer)};
  auto d = derive<C>(package, group.verifying_key);
  if (!d) return std::move(d).take_error();
  auto lambda = lagrange_coefficient<C>(d->signers, signer);
  if (!lambda) return std::move(lambda).take_error();
  const typename C::Scalar& rho = d->rho.find(signer)->second;
  // z_i·G − (D_i + ρ_i·E_i + (c·λ_i)·Y_i) must be the identity. z_i is public: the variable-time
  // check where the group has one, as one product compared with the identity.
  typename C::Point points[3] = {com->second.hiding, com->second.binding, vs->second};
  // Same order as points: 1 for D_i, ρ_i for E_i, c·λ_i for Y_i.
  typename C::Scalar scalars[3] = {C::Scalar::one(), rho, d->c * lambda.value()};
  bool ok;
  // The suite's combined check is used if its Point type offers one with these arguments; other
  // suites compute both sides and compare them.
  if constexpr (requires { C::Point::mul_base_equals_var(share.share, scalars, points); })
    ok = C::Point::mul_base_equals_var(share.share, scalars, points);
  else
    ok = C::Point::mul_base(share.share) == C::Point::multi_mul_var(scalars, points);
  if (!ok) return Error{"invalid signature share from " + id_text(signer)};
  return {};
}

template <Ciphersuite C>
Result<Signature<C>> aggregate(const SigningPackage<C>& package, const std::map<Identifier<C>, SignatureShare<C>>& shares,
                               const PublicKeyPackage<C>& group) {
  // Map keys are unique, so equal sizes plus the membership test below mean the two signer sets
  // are identical.
  if (shares.size() != package.commitments.size())
    return Error{"got " + std::to_string(shares.size()) + " signature shares for " +
                 std::to_string(package.commitments.size()) + " signers"};
  for (const auto& [id, _] : shares) {
    if (!package.commitments.contains(id)) return Error{"signature share from " + id_text(id) + " who is not a signer"};
    if (!group.verifying_shares.contains(id)) return Error{"no verifying share for signer " + id_text(id)};
  }
  auto d = derive<C>(package, group.verifying_key);
  if (!d) return std::move(d).take_error();
  // A default-constructed scalar is zero, so the sum starts empty.
  typename C::Scalar z;
  for (const auto& [_, s] : shares) z += s.share;
  return Signature<C>{d->R, z};
}

template <Ciphersuite C>
Result<void> verify_signature(std::span<const std::uint8_t> message, const Signature<C>& signature,
                              const typename C::Point& verifying_key) {
  if constexpr (C::kHasCofactor) {
    // RFC 8032 verification as libsodium's crypto_sign_verify_detached decides it, from the group
    // key's cached table. R and the key are points of the prime-order subgroup (every Point here
    // is), where its cofactorless equation and the cofactored one agree.
    auto sig = signature.to_bytes();
    auto pk = verifying_key.to_bytes();
    // Signature::to_bytes() returns an empty vector when R is the identity, so this must come
    // before the fixed 64-byte view below.
    if (sig.empty()) return Error{"signature commitment is the identity"};
    if (!pk) return Error{"verifying key is the identity"};
    assert(sig.size() == 64);  // R ‖ z, R not the identity
    if (!ec::ed25519::verify_signature(std::span<const std::uint8_t, 64>(sig.data(), 64), message, *pk))
      return Error{"invalid signature"};
    return {};
  } else {
    auto c = challenge<C>(signature.R, verifying_key, message);
    if (!c) return std::move(c).take_error();
    // challenge() has already refused an identity R or key. The check is z·G == R + c·PK, with c
    // recomputed from the signature's own R.
    if (!(C::Point::mul_base(signature.z) == signature.R + verifying_key.mul_var(c.value()))) return Error{"invalid signature"};
    return {};
  }
}

// The template bodies are visible only in this source file, so other code links against these
// explicit instantiations. A new public template defined here needs an entry, and a new suite
// needs its own line below.
#define FROST_INSTANTIATE_SIGNING(C)                                                                               \
  template std::pair<SigningNonces<C>, SigningCommitments<C>> commit<C>(const C::Scalar&);                        \
  template Result<SignatureShare<C>> sign<C>(const SigningPackage<C>&, SigningNonces<C>&&, const KeyPackage<C>&); \
  template Result<void> verify_signature_share<C>(const SigningPackage<C>&, const Identifier<C>&,                 \
                                                  const SignatureShare<C>&, const PublicKeyPackage<C>&);          \
  template Result<Signature<C>> aggregate<C>(const SigningPackage<C>&,                                            \
                                             const std::map<Identifier<C>, SignatureShare<C>>&,                   \
                                             const PublicKeyPackage<C>&);                                         \
  template Result<void> verify_signature<C>(std::span<const std::uint8_t>, const Signature<C>&, const C::Point&); \
  template Result<C::Scalar> lagrange_coefficient<C>(std::span<const Identifier<C>>, const Identifier<C>&);      \
  template SigningNonces<C> testing::nonces_from_randomness<C>(const C::Scalar&, std::span<const std::uint8_t, 32>, \
                                                               std::span<const std::uint8_t, 32>);               \
  template Result<testing::BindingFactors<C>> testing::binding_factors<C>(const SigningPackage<C>&, const C::Point&);

FROST_INSTANTIATE_SIGNING(Secp256k1Sha256)
FROST_INSTANTIATE_SIGNING(Ed25519Sha512)

}  // namespace frost
