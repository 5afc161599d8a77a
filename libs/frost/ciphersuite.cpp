#include "libs/frost/ciphersuite.h"

#include <sodium.h>

namespace frost {

Secp256k1Sha256::Digest Secp256k1Sha256::prefixed(ec::Bytes prefix, ec::Pieces m) {
  crypto_hash_sha256_state st;
  crypto_hash_sha256_init(&st);
  crypto_hash_sha256_update(&st, prefix.data(), prefix.size());
  for (ec::Bytes p : m) crypto_hash_sha256_update(&st, p.data(), p.size());
  Digest out;
  crypto_hash_sha256_final(&st, out.data());
  return out;
}

Ed25519Sha512::Digest Ed25519Sha512::prefixed(ec::Bytes prefix, ec::Pieces m) {
  // H3 hashes a secret share into the nonce: wipe the state.
  crypto_hash_sha512_state st;
  crypto_hash_sha512_init(&st);
  crypto_hash_sha512_update(&st, prefix.data(), prefix.size());
  for (ec::Bytes p : m) crypto_hash_sha512_update(&st, p.data(), p.size());
  Digest out;
  crypto_hash_sha512_final(&st, out.data());
  sodium_memzero(&st, sizeof st);
  return out;
}

Ed25519Sha512::Scalar Ed25519Sha512::h2(ec::Pieces m) { return to_scalar(ec::sha512(m)); }

Ed25519Sha512::Scalar Ed25519Sha512::to_scalar(Digest d) {
  Scalar s = Scalar::reduce(d);
  sodium_memzero(d.data(), d.size());
  return s;
}

}  // namespace frost
