// What the protocol handler hands to the rest of the agent: publish requests for the network task,
// events for the event bus, and wallet registrations for the on-chain client.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "libs/base/compact.h"
#include "libs/base/result.h"
#include "src/network/topics/curve.h"

namespace tallowmar::protocol {

using Bytes = base::compact::Bytes;
using WipedBytes = base::compact::WipedBytes;

// One payload for the network task: a non-empty payload is published on the topic, an empty one
// subscribes to it. Round-2 payloads hold secret shares, so every payload is wiped when freed.
struct PublishRequest {
  std::string topic;
  WipedBytes data;
  // Nonzero: a direct message whose publish outcome the network reports back under this ticket
  // (so an unsent one is retried, not lost).
  std::uint64_t ticket = 0;
  // Set: no publish and no subscription; the network connects to the peer this direct topic names,
  // if it is not connected and the network knows where to find it.
  bool connect = false;
};

// The kind of refusal a start made here met (a key generation, a refresh, a reshare), for the
// caller that asked for it.
enum class StartRefusal : std::uint8_t {
  Invalid,       // the start does not fit the wallet or its committee
  NotHeld,       // the wallet is not held here
  Unauthorised,  // the owner's proof, or who may start it, does not allow it
  Conflict,      // another operation runs, its epoch is taken, or the wallet exists already
  Limited,       // a rate or capacity bound
};

struct StartRefused {
  StartRefusal kind = StartRefusal::Invalid;
  std::string message;
};

struct DkgStarted {
  std::string wallet_id;
  std::size_t participants = 0;
  std::uint16_t threshold = 0;
};

struct WalletCreated {
  std::string wallet_id;
  std::string public_key;  // lower-case hex of the raw group key
  std::string curve;       // "secp256k1" or "ed25519"
};

struct SigningStarted {
  std::string request_id;
  std::string wallet_id;
};

struct CommitmentReceived {
  std::string request_id;
  std::string agent_id;
  std::uint64_t count = 0;     // commitments held
  std::uint64_t required = 0;  // the threshold
};

struct PartialSignatureReceived {
  std::string request_id;
  std::string agent_id;
  std::uint64_t count = 0;     // verified shares held
  std::uint64_t required = 0;  // signers in the selection
};

struct SigningComplete {
  std::string request_id;
  std::string wallet_id;
  std::string signature;  // lower-case hex
};

struct SigningFailed {
  std::string request_id;
  std::string reason;
};

struct FeeCollected {
  std::string wallet_id;
  std::string tx_hash;
  std::string fee_wei;
};

struct FeeCollectionFailed {
  std::string wallet_id;
  std::string reason;
};

// A key generation this member joined ended without a wallet: nothing of it was stored, registered
// or served here. `culprits` are the members this member holds responsible (whose message it lacks
// by the deadline, was invalid, or contradicted an earlier one); empty for a fault of its own.
struct DkgFailed {
  std::string wallet_id;
  std::string reason;
  std::vector<std::string> culprits;
};

// A refresh or reshare switched this member's wallet to a new epoch.
struct KeyRefreshed {
  std::string wallet_id;
  std::uint64_t epoch = 0;
};

// A refresh or reshare this member took part in ended without switching here, because a member
// refused or aborted it after it started (`reason` names the member and its text). The old share
// stays active.
struct KeyRefreshFailed {
  std::string wallet_id;
  std::uint64_t epoch = 0;
  std::string reason;
};

// A member of a key generation this member installed said two things that cannot both be true: it
// signed the key of the certificate the wallet was installed on, and it also reported a failure or
// another key. The wallet stands; `member` is not to be trusted.
struct DkgEquivocation {
  std::string wallet_id;
  std::string member;
  std::string detail;
};

using ProtocolEvent = std::variant<DkgStarted, WalletCreated, DkgFailed, KeyRefreshed, KeyRefreshFailed, DkgEquivocation>;
// Must not block; nobody listening is not an error.
using EventSink = std::function<void(const ProtocolEvent&)>;

// The signing path's progress, on a sink of its own so that bridges written for the key-generation
// events keep compiling as this list grows. Sent on the handler's thread, fee outcomes included.
using SigningEvent = std::variant<SigningStarted, CommitmentReceived, PartialSignatureReceived, SigningComplete,
                                  SigningFailed, FeeCollected, FeeCollectionFailed>;
using SigningEventSink = std::function<void(const SigningEvent&)>;

// A wallet that refuses this node's own sign requests for a while (its per-second limit or its cap
// of unfinished sessions is reached): the API refuses the requests it would take for it until then,
// at once, instead of taking them only to see them fail.
struct WalletBusy {
  std::string wallet_id;
  std::chrono::steady_clock::time_point until;
  std::string reason;
  bool operator==(const WalletBusy&) const = default;
};

// One finished signing session as the command loop hands it to the API.
struct SigningResult {
  std::string request_id;
  std::string wallet_id;
  std::string status;                   // "complete" or "failed"
  std::optional<std::string> signature;  // hex of the signature, or "FAILED:" and the reason
  bool operator==(const SigningResult&) const = default;
};

// Everything the on-chain registration of a new wallet needs, copied so the handler may change the
// wallet while the registration runs.
struct WalletRegistration {
  std::string rpc_url;
  std::string wallet_factory;
  std::string wallet_id;
  Bytes public_key;  // raw group key, 33 bytes
  std::vector<std::string> committee;
  std::uint16_t threshold = 0;
  std::string creator;
};

// The on-chain client behind a seam. register_wallet must return at once: the registration runs
// elsewhere (the blocking-call pool), and its outcome is only logged, with log_registration_outcome.
class WalletRegistrar {
 public:
  virtual ~WalletRegistrar() = default;
  virtual void register_wallet(WalletRegistration registration) = 0;
};

// The log lines of a finished registration: the transaction hash, or the contract's refusal.
void log_registration_outcome(const std::string& wallet_id, const base::Result<std::string>& tx_hash);

// "secp256k1" or "ed25519": how logs and errors name a suite's curve.
template <class S>
constexpr std::string_view curve_name() {
  return network::topics::to_string(S::kCurve);
}

// Milliseconds since the Unix epoch (0 for a clock set before it).
std::uint64_t unix_millis();

}  // namespace tallowmar::protocol
