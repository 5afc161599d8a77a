// The message families agents exchange, one per gossip topic, in the compact binary encoding.
//
// Each family is a tagged union: the position of a variant in `Body` is its variant index on the wire,
// and the order of each BASE_COMPACT_FIELDS list is the wire order of its fields. Reordering either
// breaks every other agent, so both are fixed here and nowhere else. Encode a message once with
// base::compact::encode and send the same bytes to every destination; decode with
// base::compact::decode<Family> and log the error text inside the caller's own line.
//
// Identifier fields (`wallet_id`, `request_id`, `session_id`) are texts; peers (`agent_id`,
// `coordinator_id`, `from_agent`, `for_agent`, committee lists) are base58 peer-id texts; party
// indices are 0-based positions in the sorted committee. Byte fields described as JSON hold the UTF-8
// JSON text of a FROST structure. The variants live in a namespace per family (a nested struct with
// member initialisers is not default-constructible inside an incomplete enclosing class, which
// std::variant needs) and are named through the family: DkgMessage::Complete.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "libs/base/compact.h"
#include "src/network/topics/curve.h"

namespace tallowmar::network::topics {

using Bytes = base::compact::Bytes;
// Fields that carry secret share material in the clear are wiped when the message is dropped.
using WipedBytes = base::compact::WipedBytes;

// FROST distributed key generation.
namespace dkg {

struct InitDkg {
  std::string wallet_id;
  std::vector<std::string> participants;
  std::uint16_t threshold = 0;
  CurveType curve = CurveType::Secp256k1;
  std::optional<std::string> creator;  // wallet creator's address, carried to on-chain registration
  // The run's tag: fresh random bytes (kDkgRunTagSize) for each start, carried by every message of
  // the run, so that nothing of another run of the same wallet id counts in this one. Absent from
  // an agent of an older version; its runs' messages carry none.
  base::compact::Trailing<Bytes> run{};
  BASE_COMPACT_FIELDS(wallet_id, participants, threshold, curve, creator, run)
  bool operator==(const InitDkg&) const = default;
};
inline constexpr std::size_t kDkgRunTagSize = 16;
struct Round1 {
  std::string wallet_id;
  std::string agent_id;
  Bytes package;  // JSON of the sender's round-1 package
  base::compact::Trailing<Bytes> run{};
  BASE_COMPACT_FIELDS(wallet_id, agent_id, package, run)
  bool operator==(const Round1&) const = default;
};
// Sent to each recipient on its own direct topic; `packages` holds one (recipient, JSON) pair, the
// JSON holding the recipient's secret signing share.
struct Round2 {
  std::string wallet_id;
  std::string agent_id;
  std::vector<std::pair<std::string, WipedBytes>> packages;
  base::compact::Trailing<Bytes> run{};
  BASE_COMPACT_FIELDS(wallet_id, agent_id, packages, run)
  bool operator==(const Round2&) const = default;
};
// What a completion notice says beyond the key, from agents that sign it. `signature` is the
// sender's identity-key signature over dkg_completion_statement(wallet_id, run, public_key);
// `certificate` holds other members' signatures over the same statement, by member, as the sender
// received them: with the sender's own it names the whole committee once the sender holds the
// wallet, and any member that still waits can then hold it too. `relays` are the signatures, over
// dkg_relay_statement(…), of the members that installed the wallet on this certificate and passed
// it on, the sender last: each one more gives a member that still waits a little longer to take it.
struct CompleteProof {
  Bytes run;  // the run's tag; empty for a run that carries none
  Bytes signature;
  std::vector<std::pair<std::string, Bytes>> certificate;
  std::vector<std::pair<std::string, Bytes>> relays;
  // In a failure notice: the members the sender holds responsible (peer ids).
  std::vector<std::string> culprits;
  BASE_COMPACT_FIELDS(run, signature, certificate, relays, culprits)
  bool operator==(const CompleteProof&) const = default;
};
// An empty `public_key` is a failure notice: the sender will hold no key from this run.
struct Complete {
  std::string wallet_id;
  Bytes public_key;  // the group verifying key (JSON)
  base::compact::Trailing<CompleteProof> proof{};
  BASE_COMPACT_FIELDS(wallet_id, public_key, proof)
  bool operator==(const Complete&) const = default;
};
// The bytes a member signs with its identity key to say it derived `public_key` in the run
// `run` of wallet `wallet_id`: a fixed domain text, then each field as its u64 LE length and bytes.
Bytes dkg_completion_statement(std::string_view wallet_id, std::span<const std::uint8_t> run,
                               std::span<const std::uint8_t> public_key);
// What a member signs to say it holds the wallet on a whole certificate for `public_key` and passes
// it on: the same fields under another domain text.
Bytes dkg_relay_statement(std::string_view wallet_id, std::span<const std::uint8_t> run,
                          std::span<const std::uint8_t> public_key);

}  // namespace dkg

struct DkgMessage {
  using InitDkg = dkg::InitDkg;
  using Round1 = dkg::Round1;
  using Round2 = dkg::Round2;
  using Complete = dkg::Complete;
  using CompleteProof = dkg::CompleteProof;
  using Body = std::variant<InitDkg, Round1, Round2, Complete>;
  Body body;
  BASE_COMPACT_FIELDS(body)
  bool operator==(const DkgMessage&) const = default;
};

// FROST signing.
namespace signing {

// Carries either `delegation_id` or all three owner fields.
struct SignRequest {
  std::string request_id;
  std::string wallet_id;
  Bytes message;  // the bytes to be signed
  std::optional<std::string> owner_address;
  std::optional<std::string> owner_signature;
  std::optional<std::uint64_t> auth_timestamp;  // Unix seconds of the owner's proof
  std::optional<std::string> delegation_id;
  std::optional<std::string> delegate_address;
  BASE_COMPACT_FIELDS(request_id, wallet_id, message, owner_address, owner_signature, auth_timestamp,
                      delegation_id, delegate_address)
  bool operator==(const SignRequest&) const = default;
};
struct Commitment {
  std::string request_id;
  std::string agent_id;
  Bytes frost_id;    // JSON of the sender's FROST identifier
  Bytes commitment;  // JSON of its signing commitments
  BASE_COMPACT_FIELDS(request_id, agent_id, frost_id, commitment)
  bool operator==(const Commitment&) const = default;
};
struct PartialSignature {
  std::string request_id;
  std::string agent_id;
  Bytes frost_id;
  Bytes signature;  // JSON of the sender's signature share
  BASE_COMPACT_FIELDS(request_id, agent_id, frost_id, signature)
  bool operator==(const PartialSignature&) const = default;
};
struct FinalSignature {
  std::string request_id;
  Bytes signature;  // 65 bytes for secp256k1, 64 for Ed25519
  BASE_COMPACT_FIELDS(request_id, signature)
  bool operator==(const FinalSignature&) const = default;
};
struct SelectedSigners {
  std::string request_id;
  std::string coordinator_id;
  std::vector<std::pair<Bytes, Bytes>> selected_commitments;  // (frost_id, commitment) as received
  BASE_COMPACT_FIELDS(request_id, coordinator_id, selected_commitments)
  bool operator==(const SelectedSigners&) const = default;
};
struct PolicyRejection {
  std::string request_id;
  std::string agent_id;
  std::string reason;
  BASE_COMPACT_FIELDS(request_id, agent_id, reason)
  bool operator==(const PolicyRejection&) const = default;
};
struct DelegationRejection {
  std::string request_id;
  std::string delegation_id;
  std::string reason;
  BASE_COMPACT_FIELDS(request_id, delegation_id, reason)
  bool operator==(const DelegationRejection&) const = default;
};

}  // namespace signing

struct SigningMessage {
  using SignRequest = signing::SignRequest;
  using Commitment = signing::Commitment;
  using PartialSignature = signing::PartialSignature;
  using FinalSignature = signing::FinalSignature;
  using SelectedSigners = signing::SelectedSigners;
  using PolicyRejection = signing::PolicyRejection;
  using DelegationRejection = signing::DelegationRejection;
  using Body = std::variant<SignRequest, Commitment, PartialSignature, FinalSignature, SelectedSigners,
                            PolicyRejection, DelegationRejection>;
  Body body;
  BASE_COMPACT_FIELDS(body)
  bool operator==(const SigningMessage&) const = default;
};

// Proactive refresh and committee-changing reshare. The owner fields are mandatory here.
namespace refresh {

struct InitRefresh {
  std::string wallet_id;
  std::uint64_t epoch = 0;
  std::string owner_address;
  std::string owner_signature;
  std::uint64_t auth_timestamp = 0;
  BASE_COMPACT_FIELDS(wallet_id, epoch, owner_address, owner_signature, auth_timestamp)
  bool operator==(const InitRefresh&) const = default;
};
struct RefreshRound {
  std::string wallet_id;
  std::string agent_id;
  std::uint64_t epoch = 0;
  WipedBytes data;  // a refreshing share: direct topic only
  BASE_COMPACT_FIELDS(wallet_id, agent_id, epoch, data)
  bool operator==(const RefreshRound&) const = default;
};
// A member's acknowledgement of a staged refresh or reshare: `transcript` is the SHA-256 of the
// dealers' commitments it verified against (32 bytes), so members switch only when all agree. The
// field was appended; a peer that decodes only the first two ignores it.
struct Complete {
  std::string wallet_id;
  std::uint64_t epoch = 0;
  Bytes transcript;
  BASE_COMPACT_FIELDS(wallet_id, epoch, transcript)
  bool operator==(const Complete&) const = default;
};
struct InitReshare {
  std::string wallet_id;
  std::uint64_t epoch = 0;
  std::vector<std::string> old_committee;
  std::vector<std::string> new_committee;
  std::vector<std::string> removed_members;
  CurveType curve = CurveType::Secp256k1;
  std::uint16_t threshold = 0;
  std::string owner_address;
  std::string owner_signature;
  std::uint64_t auth_timestamp = 0;
  BASE_COMPACT_FIELDS(wallet_id, epoch, old_committee, new_committee, removed_members, curve, threshold,
                      owner_address, owner_signature, auth_timestamp)
  bool operator==(const InitReshare&) const = default;
};
// A dealing: one dealer's share for one member of the new committee. `owner` is the wallet's owner
// the dealer checked the operation's proof against: its address, or explicitly nobody for a wallet
// without an owner; a member that joins takes it from the dealers, having no record of its own.
// Absent from an agent of an older version, which names none.
struct ReshareShare {
  std::string wallet_id;
  std::uint64_t epoch = 0;
  std::string from_agent;
  std::string for_agent;
  WipedBytes share_data;  // a reshare share: direct topic only
  base::compact::Trailing<std::optional<std::string>> owner;
  BASE_COMPACT_FIELDS(wallet_id, epoch, from_agent, for_agent, share_data, owner)
  bool operator==(const ReshareShare&) const = default;
};
struct ReshareComplete {
  std::string wallet_id;
  std::uint64_t epoch = 0;
  std::vector<std::string> new_committee;
  BASE_COMPACT_FIELDS(wallet_id, epoch, new_committee)
  bool operator==(const ReshareComplete&) const = default;
};
struct ReshareAborted {
  std::string wallet_id;
  std::uint64_t epoch = 0;
  std::string reason;
  BASE_COMPACT_FIELDS(wallet_id, epoch, reason)
  bool operator==(const ReshareAborted&) const = default;
};

}  // namespace refresh

struct RefreshMessage {
  using InitRefresh = refresh::InitRefresh;
  using RefreshRound = refresh::RefreshRound;
  using Complete = refresh::Complete;
  using InitReshare = refresh::InitReshare;
  using ReshareShare = refresh::ReshareShare;
  using ReshareComplete = refresh::ReshareComplete;
  using ReshareAborted = refresh::ReshareAborted;
  using Body = std::variant<InitRefresh, RefreshRound, Complete, InitReshare, ReshareShare, ReshareComplete,
                            ReshareAborted>;
  Body body;
  BASE_COMPACT_FIELDS(body)
  bool operator==(const RefreshMessage&) const = default;
};

// Threshold-ECDSA key generation. Round senders fill `agent_id` with "" and `round` with 0: the sender
// is known by `party_index` alone, and `payload` is the round message in the compact encoding.
namespace ecdsa_dkg {

struct InitEcdsaDkg {
  std::string wallet_id;
  std::vector<std::string> participants;
  std::uint16_t threshold = 0;
  std::optional<std::string> creator;
  BASE_COMPACT_FIELDS(wallet_id, participants, threshold, creator)
  bool operator==(const InitEcdsaDkg&) const = default;
};
struct KeygenRound {
  std::string wallet_id;
  std::string agent_id;
  std::uint16_t party_index = 0;
  std::uint8_t round = 0;
  WipedBytes payload;  // point-to-point rounds carry secret shares in the clear
  BASE_COMPACT_FIELDS(wallet_id, agent_id, party_index, round, payload)
  bool operator==(const KeygenRound&) const = default;
};
struct AuxInfoRound {
  std::string wallet_id;
  std::string agent_id;
  std::uint16_t party_index = 0;
  std::uint8_t round = 0;
  Bytes payload;
  BASE_COMPACT_FIELDS(wallet_id, agent_id, party_index, round, payload)
  bool operator==(const AuxInfoRound&) const = default;
};
struct Complete {
  std::string wallet_id;
  Bytes group_public_key;
  BASE_COMPACT_FIELDS(wallet_id, group_public_key)
  bool operator==(const Complete&) const = default;
};

}  // namespace ecdsa_dkg

struct EcdsaDkgMessage {
  using InitEcdsaDkg = ecdsa_dkg::InitEcdsaDkg;
  using KeygenRound = ecdsa_dkg::KeygenRound;
  using AuxInfoRound = ecdsa_dkg::AuxInfoRound;
  using Complete = ecdsa_dkg::Complete;
  using Body = std::variant<InitEcdsaDkg, KeygenRound, AuxInfoRound, Complete>;
  Body body;
  BASE_COMPACT_FIELDS(body)
  bool operator==(const EcdsaDkgMessage&) const = default;
};

// Threshold-ECDSA presigning and online signing.
namespace ecdsa_presign {

struct InitPresign {
  std::string session_id;
  std::string wallet_id;
  std::vector<std::uint16_t> party_indices;
  BASE_COMPACT_FIELDS(session_id, wallet_id, party_indices)
  bool operator==(const InitPresign&) const = default;
};
struct PresignRound {
  std::string session_id;
  std::string wallet_id;
  std::string agent_id;
  std::uint16_t party_index = 0;
  std::uint8_t round = 0;
  std::optional<std::uint16_t> target;  // recipient's party index; absent for a broadcast
  Bytes payload;
  BASE_COMPACT_FIELDS(session_id, wallet_id, agent_id, party_index, round, target, payload)
  bool operator==(const PresignRound&) const = default;
};
struct PresignComplete {
  std::string session_id;
  std::string wallet_id;
  BASE_COMPACT_FIELDS(session_id, wallet_id)
  bool operator==(const PresignComplete&) const = default;
};
struct EcdsaPartialSig {
  std::string request_id;
  std::string wallet_id;
  std::uint16_t party_index = 0;
  std::string presign_session_id;
  Bytes partial_sig;
  BASE_COMPACT_FIELDS(request_id, wallet_id, party_index, presign_session_id, partial_sig)
  bool operator==(const EcdsaPartialSig&) const = default;
};
struct EcdsaFinalSig {
  std::string request_id;
  Bytes signature;  // 65 bytes: r, s, v
  BASE_COMPACT_FIELDS(request_id, signature)
  bool operator==(const EcdsaFinalSig&) const = default;
};

}  // namespace ecdsa_presign

struct EcdsaPresignMessage {
  using InitPresign = ecdsa_presign::InitPresign;
  using PresignRound = ecdsa_presign::PresignRound;
  using PresignComplete = ecdsa_presign::PresignComplete;
  using EcdsaPartialSig = ecdsa_presign::EcdsaPartialSig;
  using EcdsaFinalSig = ecdsa_presign::EcdsaFinalSig;
  using Body = std::variant<InitPresign, PresignRound, PresignComplete, EcdsaPartialSig, EcdsaFinalSig>;
  Body body;
  BASE_COMPACT_FIELDS(body)
  bool operator==(const EcdsaPresignMessage&) const = default;
};

// The gossip heartbeat: a plain record, no variant index. 28 bytes plus the two strings.
struct HeartbeatMessage {
  std::string peer_id;                // sender's base58 peer id
  std::uint64_t timestamp = 0;        // sender's wall clock, milliseconds since the Unix epoch
  std::uint32_t active_sessions = 0;  // always sent as 0
  std::string version;
  BASE_COMPACT_FIELDS(peer_id, timestamp, active_sessions, version)
  bool operator==(const HeartbeatMessage&) const = default;
};

}  // namespace tallowmar::network::topics
