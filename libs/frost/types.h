// The FROST values of RFC 9591 and its key-generation extensions, per ciphersuite.
//
// Public values (commitments, verifying shares, signatures) are plain copyable structs. Secret
// values (signing shares, nonces) hold their scalars inline and are move-only; the scalars wipe
// themselves when dropped and a moved-from secret is left zeroed. An Identifier is never zero: the
// only ways to make one check it. Identifiers order numerically on both suites (the Ed25519
// encoding is little-endian, so its bytes alone would not).
#pragma once

#include <algorithm>
#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "libs/base/result.h"
#include "libs/frost/ciphersuite.h"

namespace frost {

using base::Error;
using base::Result;

template <Ciphersuite C>
using ScalarBytes = typename C::Scalar::Bytes;
template <Ciphersuite C>
using ElementBytes = typename C::Point::Bytes;

template <Ciphersuite C>
class Identifier {
 public:
  using Scalar = typename C::Scalar;

  // n = 0 is refused: there is no identifier 0.
  static Result<Identifier> from_u16(std::uint16_t n) {
    if (n == 0) return Error{"identifier must not be zero"};
    return Identifier{Scalar::from_u64(n)};
  }
  static Result<Identifier> from_scalar(const Scalar& s) {
    if (s.is_zero()) return Error{"identifier must not be zero"};
    return Identifier{s};
  }
  // Strict: canonical scalar encoding, not zero.
  static Result<Identifier> from_bytes(std::span<const std::uint8_t> bytes) {
    auto s = Scalar::from_bytes(bytes);
    if (!s) return Error{"malformed identifier"};
    return from_scalar(*s);
  }

  const Scalar& scalar() const { return s_; }
  ScalarBytes<C> to_bytes() const { return s_.to_bytes(); }

  friend bool operator==(const Identifier& a, const Identifier& b) { return a.key_ == b.key_; }
  friend bool operator<(const Identifier& a, const Identifier& b) { return a.key_ < b.key_; }

 private:
  explicit Identifier(const Scalar& s) : s_(s), key_(s.to_bytes()) {
    if constexpr (C::kScalarLittleEndian) std::reverse(key_.begin(), key_.end());
  }
  Scalar s_;
  ScalarBytes<C> key_;  // big-endian, so byte order is numeric order
};

template <Ciphersuite C>
struct SigningCommitments {
  typename C::Point hiding;
  typename C::Point binding;
  friend bool operator==(const SigningCommitments&, const SigningCommitments&) = default;
};

// Round-1 secret: the two nonces and the commitments they back. Move-only; sign() consumes it.
template <Ciphersuite C>
class SigningNonces {
 public:
  SigningNonces(typename C::Scalar hiding, typename C::Scalar binding)
      : hiding_(std::move(hiding)),
        binding_(std::move(binding)),
        commitments_{C::Point::mul_base(hiding_), C::Point::mul_base(binding_)} {}
  SigningNonces(const SigningNonces&) = delete;
  SigningNonces& operator=(const SigningNonces&) = delete;
  SigningNonces(SigningNonces&& o) noexcept : hiding_(o.hiding_), binding_(o.binding_), commitments_(o.commitments_) {
    o.wipe();
  }
  SigningNonces& operator=(SigningNonces&& o) noexcept {
    if (this != &o) {
      hiding_ = o.hiding_;
      binding_ = o.binding_;
      commitments_ = o.commitments_;
      o.wipe();
    }
    return *this;
  }

  const typename C::Scalar& hiding() const { return hiding_; }
  const typename C::Scalar& binding() const { return binding_; }
  const SigningCommitments<C>& commitments() const { return commitments_; }
  bool empty() const { return hiding_.is_zero() && binding_.is_zero(); }
  void wipe() {
    hiding_ = typename C::Scalar{};
    binding_ = typename C::Scalar{};
  }

 private:
  typename C::Scalar hiding_;
  typename C::Scalar binding_;
  SigningCommitments<C> commitments_;
};

namespace detail {
// What round two, share verification and aggregation all derive from one package: the binding
// factors, the group commitment R and the challenge c. Public values only.
template <Ciphersuite C>
struct Derived {
  std::vector<Identifier<C>> signers;  // ascending
  std::map<Identifier<C>, typename C::Scalar> rho;
  typename C::Point R;
  typename C::Scalar c;
};
// The last Derived computed over a package, keyed by the binding-factor input prefix
// (SerializeElement(PK) ‖ H4(msg) ‖ H5(commitment list)), which fixes every value in it. A member
// that signs and then aggregates the same package multiplies only once.
template <Ciphersuite C>
struct DerivedCache {
  std::mutex mutex;
  std::vector<std::uint8_t> key;
  std::optional<Derived<C>> value;
};
}  // namespace detail

// The commitments of the chosen signers and the message; holds its own copy of the message.
template <Ciphersuite C>
struct SigningPackage {
  std::map<Identifier<C>, SigningCommitments<C>> commitments;
  std::vector<std::uint8_t> message;
  std::shared_ptr<detail::DerivedCache<C>> derived_cache = std::make_shared<detail::DerivedCache<C>>();
};

template <Ciphersuite C>
struct SignatureShare {
  typename C::Scalar share;
};

template <Ciphersuite C>
struct Signature {
  typename C::Point R;
  typename C::Scalar z;

  static constexpr std::size_t kBytes = C::Point::kBytes + C::Scalar::kBytes;
  // R ‖ z: 65 bytes on secp256k1, 64 on Ed25519. Empty if R is the identity (never from aggregate).
  std::vector<std::uint8_t> to_bytes() const;
  static Result<Signature> from_bytes(std::span<const std::uint8_t> bytes);
};

// A coefficient commitment φ_0 … φ_{t-1} (Feldman VSS). A refreshing share's φ_0 is the identity.
template <Ciphersuite C>
using VssCommitment = std::vector<typename C::Point>;

// One member's share from a dealer (trusted-dealer split or refresh), with the dealer's commitment.
template <Ciphersuite C>
struct SecretShare {
  Identifier<C> identifier;
  typename C::Scalar signing_share;  // secret; wiped on drop
  VssCommitment<C> commitment;
};

// What a member keeps to sign: only ever built from a share that verified against its commitment.
template <Ciphersuite C>
struct KeyPackage {
  Identifier<C> identifier;
  typename C::Scalar signing_share;  // secret; wiped on drop
  typename C::Point verifying_share;
  typename C::Point verifying_key;
  std::uint16_t min_signers = 0;
};

template <Ciphersuite C>
struct PublicKeyPackage {
  std::map<Identifier<C>, typename C::Point> verifying_shares;
  typename C::Point verifying_key;
};

// Element and scalar (de)serialisation with the RFC 9591 rules, shared by every module here.
template <Ciphersuite C>
Result<typename C::Point> element_from_bytes(std::span<const std::uint8_t> bytes) {
  auto p = C::Point::from_bytes(bytes);
  if (!p) return Error{"malformed group element"};
  return *p;
}
template <Ciphersuite C>
Result<typename C::Scalar> scalar_from_bytes(std::span<const std::uint8_t> bytes) {
  auto s = C::Scalar::from_bytes(bytes);
  if (!s) return Error{"malformed scalar"};
  return *s;
}

template <Ciphersuite C>
std::vector<std::uint8_t> Signature<C>::to_bytes() const {
  auto r = R.to_bytes();
  if (!r) return {};
  std::vector<std::uint8_t> out(r->begin(), r->end());
  auto zb = z.to_bytes();
  out.insert(out.end(), zb.begin(), zb.end());
  return out;
}

template <Ciphersuite C>
Result<Signature<C>> Signature<C>::from_bytes(std::span<const std::uint8_t> bytes) {
  if (bytes.size() != kBytes) return Error{"signature must be " + std::to_string(kBytes) + " bytes"};
  auto r = C::Point::from_bytes(bytes.first(C::Point::kBytes));
  if (!r) return Error{"malformed signature commitment"};
  auto z = C::Scalar::from_bytes(bytes.subspan(C::Point::kBytes));
  if (!z) return Error{"malformed signature scalar"};
  return Signature{*r, *z};
}

}  // namespace frost
