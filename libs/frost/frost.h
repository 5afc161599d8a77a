// FROST threshold Schnorr signatures (RFC 9591) for FROST-secp256k1-SHA256-v1 and
// FROST-ED25519-SHA512-v1: one include for the whole library.
//
//   ciphersuite.h  the two suites: group, context string, H1…H5 and the key-generation hash
//   types.h        identifiers, nonces, commitments, packages, shares, signatures, key packages
//   signing.h      commit, sign, verify_signature_share, aggregate, verify_signature
//   keys.h         trusted-dealer split, share verification, key package from a dealt share
//   dkg.h          the three-part distributed key generation with proofs of knowledge
//   refresh.h      shares of zero: compute_refreshing_shares, refresh_share
//   redistribute.h the same key to new shares, committee or threshold: deal, combine, transcript
//   json.h         the JSON forms of every value that crosses the wire or reaches the key store
//
// Everything is a template over the suite, instantiated in this library for the two suites only.
// Failures are base::Result values whose texts never contain secret material.
#pragma once

#include "libs/frost/ciphersuite.h"
#include "libs/frost/dkg.h"
#include "libs/frost/json.h"
#include "libs/frost/keys.h"
#include "libs/frost/redistribute.h"
#include "libs/frost/refresh.h"
#include "libs/frost/signing.h"
#include "libs/frost/types.h"
