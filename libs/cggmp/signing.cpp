/*
 * Turns a presignature and a message hash into an ECDSA signature on secp256k1. Each signer calls
 * issue_partial() once and passes the result on as JSON; combine() adds the shares up, checks the
 * sum against the group key and finds the recovery id. Since the sum is m·Σk_i + r·Σχ_i, all
 * signers must use the same hash as well as the same r, and a differing hash shows up only when
 * verification fails.
 */
#include "libs/cggmp/signing.h"

#include <secp256k1.h>
#include <secp256k1_recovery.h>

#include "libs/base/json_bounds.h"
#include "libs/cggmp/json_util.h"

namespace cggmp {
namespace {
// Skips the one-byte prefix of the uncompressed encoding and takes the 32 bytes of X. The result
// of to_uncompressed() is dereferenced unchecked, so r must not be the identity.
Scalar x_coordinate(const Point& r) {
  auto u = r.to_uncompressed();
  return Scalar::reduce(std::span<const std::uint8_t>(u->data() + 1, 32));
}
}  // namespace

std::array<std::uint8_t, 65> Signature::to_rsv() const {
  std::array<std::uint8_t, 65> out;
  auto rb = r.to_bytes();
  auto sb = s.to_bytes();
  std::copy(rb.begin(), rb.end(), out.begin());
  std::copy(sb.begin(), sb.end(), out.begin() + 32);
  out[64] = static_cast<std::uint8_t>(27 + recovery_id);
  return out;
}

PartialSignature issue_partial(Presignature&& presig, std::span<const std::uint8_t, 32> hash) {
  // The secrets move into a local copy and the caller's k and χ are zeroed before any arithmetic,
  // so from here on only p may be read; its own copies are zeroed before the return.
  Presignature p = std::move(presig);
  presig.k = presig.chi = Scalar::zero();
  Scalar m = Scalar::reduce(hash);
  PartialSignature out;
  out.r = x_coordinate(p.r);
  out.sigma = p.k * m + out.r * p.chi;
  p.k = p.chi = Scalar::zero();
  return out;
}

base::Result<Signature> combine(std::span<const PartialSignature> partials, const Point& group_key,
                                std::span<const std::uint8_t, 32> hash) {
  if (partials.empty()) return base::Error{"no partial signatures"};
  if (group_key.is_identity()) return base::Error{"group key is the identity"};
  Scalar r = partials[0].r;
  Scalar s;
  for (const auto& p : partials) {
    if (!(p.r == r)) return base::Error{"partial signatures come from different presignatures"};
    s += p.sigma;
  }
  if (r.is_zero() || s.is_zero()) return base::Error{"degenerate signature"};
  std::array<std::uint8_t, 64> compact;
  auto rb = r.to_bytes();
  auto sb = s.to_bytes();
  std::copy(rb.begin(), rb.end(), compact.begin());
  std::copy(sb.begin(), sb.end(), compact.begin() + 32);
  const secp256k1_context* ctx = ec::secp256k1::context();
  secp256k1_ecdsa_signature sig;
  if (!secp256k1_ecdsa_signature_parse_compact(ctx, &sig, compact.data())) return base::Error{"unparsable signature"};
  secp256k1_ecdsa_signature low;
  // libsecp256k1's verify accepts only low-s signatures, so this has to come first. It replaces a
  // high s by n − s and leaves r alone, which is why r is returned as it was but s is read back
  // from the serialized form.
  secp256k1_ecdsa_signature_normalize(ctx, &low, &sig);
  if (!secp256k1_ecdsa_verify(ctx, &low, hash.data(), group_key.raw()))
    return base::Error{"combined signature does not verify against the group key"};
  secp256k1_ecdsa_signature_serialize_compact(ctx, compact.data(), &low);
  Signature out;
  out.r = r;
  out.s = *Scalar::from_bytes(std::span<const std::uint8_t>(compact.data() + 32, 32));
  // Negating s also flips which of the two candidate points is R, so the id is found by trial on
  // the normalized signature: the one that recovers the group key is right. Ids 2 and 3, for an
  // R.x of n or more, are not tried and end in the error below.
  for (int id = 0; id < 2; ++id) {
    secp256k1_ecdsa_recoverable_signature rs;
    secp256k1_pubkey pk;
    if (secp256k1_ecdsa_recoverable_signature_parse_compact(ctx, &rs, compact.data(), id) &&
        secp256k1_ecdsa_recover(ctx, &pk, &rs, hash.data()) && Point::from_raw(pk) == group_key) {
      out.recovery_id = static_cast<std::uint8_t>(id);
      return out;
    }
  }
  return base::Error{"no recovery id 0 or 1 gives the group key"};
}

std::string partial_to_json(const PartialSignature& p) {
  json_util::Json j = json_util::Json::object();
  j["r"] = json_util::hex_of(p.r);
  j["sigma"] = json_util::hex_of(p.sigma);
  return j.dump();
}

base::Result<PartialSignature> partial_from_json(std::string_view text) {
  BASE_TRY(base::json::within(text, kMaxPartialJsonBytes, "partial signature"));
  auto j = json_util::parse(text);
  if (!j) return std::move(j).take_error();
  auto r = json_util::scalar_field(j.value(), "r");
  if (!r) return std::move(r).take_error();
  auto s = json_util::scalar_field(j.value(), "sigma");
  if (!s) return std::move(s).take_error();
  return PartialSignature{r.value(), s.value()};
}

}  // namespace cggmp
