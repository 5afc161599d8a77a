/*
 * Hashes message pieces for both suites, with or without a prefix, and reduces SHA-512 digests to
 * scalars, wiping the by-value digest copy afterwards.
 */
#include "libs/frost/ciphersuite.h"

#include <sodium.h>

namespace frost {

Secp256k1Sha256::Digest Secp256k1Sha256::prefixed(ec::Bytes prefix, ec::Pieces m) { return ec::sha256(prefix, m); }

Ed25519Sha512::Digest Ed25519Sha512::prefixed(ec::Bytes prefix, ec::Pieces m) { return ec::sha512(prefix, m); }

Ed25519Sha512::Scalar Ed25519Sha512::h2(ec::Pieces m) { return to_scalar(ec::sha512(m)); }

Ed25519Sha512::Scalar Ed25519Sha512::to_scalar(Digest d) {
  Scalar s = Scalar::reduce(d);
  sodium_memzero(d.data(), d.size());
  return s;
}

}  // namespace frost
