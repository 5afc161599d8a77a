// The signing and wallet-operation routes: POST /dkg/initiate, /sign, /sign-batch, /refresh,
// /reshare, /recover, /sign-atomic and GET /sign/:request_id, /sign-atomic/:manifest_id.
//
// Each handler checks its request in a fixed order (body, shutdown, rate limit, fields, caller's
// authority, callback) and has no side effect until every check passed; then it queues exactly one
// command per operation and answers at once. Authority is an owner proof checked the way the
// committee will check it, so a request answered "submitted" or "initiated" is one the committee
// accepts:
//   - signing proofs sign the canonical action "0x" + lower-case hex of the message bytes, and the
//     accepted signer travels as the command's owner address;
//   - a wallet without a registered owner (the zero address on chain) is refused to remote callers;
//   - a local caller (loopback peer, a local Host and no cross-site Origin: is_local_operator)
//     without a proof is authorised by the node wallet, or refused without one; a loopback request
//     that fails the Host or Origin rule is a remote caller's, so a web page cannot borrow that trust;
//   - a signing request that names a delegation grant (`delegation_id`, `delegate_address`) carries
//     the delegate's proof over the same action in place of the owner's; it must recover to the
//     delegate, the grant must cover the request (checked without spending a use, which each member
//     counts), no node wallet signs for it, and the proof authorises one request;
//   - a reshare's or recovery's proof signs the change itself (crypto/bound_action.h: the removed
//     and added peers, the old and new peer), with every peer id in its canonical base58 text, so
//     nobody who sees it can attach another committee; the members check it again;
//   - a threshold-ECDSA wallet this agent holds is refused a refresh, reshare or recovery before
//     its proof is looked at, so the proof stays unspent;
//   - every proof authorises one operation: key generation, a signing request (each item of a
//     batch), refresh, reshare and recovery, and an atomic manifest with each of its operations.
//     It is recorded as used only once every other check of the route passed, so a request
//     refused for capacity or a bad field leaves it unused, and a second use is 403 "Ownership
//     proof already used" (AppState::used_proofs, the record the agent's members share: a proof
//     another agent of the committee took is used here too once its request reached this one);
//   - each operation of an atomic manifest carries its own signing proof (see request_sign_atomic);
//     the manifest itself is kept by the atomic coordinator (AppState::atomic_coordinator).
// The wallet's owner (storage::resolve_owner) comes from AppState's owner cache; a miss waits on
// the cache's own pool, never on an I/O thread.
#pragma once

#include <vector>

#include "src/api/rest/app_state.h"

namespace tallowmar::api::rest {

// Passed as `extra` to create_router. Everything the handlers use is in the AppState they receive.
std::vector<Route> signing_routes();

// Decides the atomic manifests still signing from the signing results and their deadlines, and
// announces each one decided (AtomicManifestCommitted / AtomicManifestAborted, once per manifest).
// Run periodically beside the API; GET /sign-atomic/:manifest_id does the same for its manifest.
// The number decided.
std::size_t follow_atomic_manifests(const AppState& app);

// The bytes a `message` text stands for: one leading "0x" dropped, then hex in either case; text
// that is not hex is taken as its own UTF-8 bytes, prefix included.
std::vector<std::uint8_t> message_bytes(std::string_view message);

// "0x" + lower-case hex of the bytes: the action text a signing proof signs.
std::string canonical_sign_action(std::span<const std::uint8_t> message);

inline constexpr std::size_t kMaxMessageBytes = 1'048'576;
inline constexpr std::size_t kMaxMessageTextBytes = 2'097'152;
inline constexpr std::size_t kMaxWalletIdBytes = 256;
inline constexpr std::size_t kMaxBatchItems = 100;

}  // namespace tallowmar::api::rest
