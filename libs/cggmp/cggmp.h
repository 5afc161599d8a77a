// Threshold ECDSA on secp256k1 after CGGMP21 (ePrint 2021/060): key generation, auxiliary
// information, presigning, one-round signing and combination.
//
// How an agent drives it (every protocol is a pure state machine; see round.h):
//
//   auto primes = generate_paillier_primes(&cancel);                  // blocking pool, seconds
//   auto kg  = Keygen::create("tlwm-keygen-" + wallet, i, t, n);        // 4 rounds
//   auto aux = AuxInfoGen::create("tlwm-auxinfo-" + wallet, i, n, p, q); // 4 rounds
//   auto share = combine_key_share(core, aux_info);                    // validated
//   auto json  = key_share_to_json(share);      // "core"."shared_public_key" is the group key, hex
//
//   auto ps = Presign::create("tlwm-presign-" + wallet + "-" + session, share, {0, …, th−1});
//   auto presig_json = presignature_to_json(presig);                   // secret: k_i, χ_i
//
//   auto partial = issue_partial(std::move(presig), hash32);          // consumes the presignature
//   auto sig = combine(partials, group_key, hash32);                   // verified, low s, recid
//   sig.to_rsv();                                                      // r ‖ s ‖ v, v = 27 + recid
//
// For each run: call start() once and publish what it returns; hand every received payload to
// on_message(sender index, arrived-as-broadcast, bytes) and publish what comes back; a Step with
// `done` carries the output; an error ends the run (the text names the party at fault where the
// run can tell). Outgoing messages with `to` set are point-to-point, the rest broadcast. Messages
// that arrive before start() are kept, so a member that joins late loses nothing it has been
// sent. Deadlines are the caller's.
//
// Security level: 128 bits (params.h). Identifiable abort is not implemented: a misbehaving
// signer in presigning or signing makes the run or the combination fail without proof of who.
#pragma once

#include "libs/cggmp/aux_info.h"
#include "libs/cggmp/key_share.h"
#include "libs/cggmp/keygen.h"
#include "libs/cggmp/presign.h"
#include "libs/cggmp/primes.h"
#include "libs/cggmp/signing.h"
