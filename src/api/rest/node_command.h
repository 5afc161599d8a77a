// The commands the HTTP API hands to the command loop.
//
// Handlers never touch the node: they check a request, turn it into one NodeCommand and send it on
// the unbounded channel whose receiver the command loop owns. Commands carry owned values only, so
// nothing in them refers to handler state. Results come back through SharedState, the event bus and
// webhooks; a command whose start the node may refuse (a key generation, a refresh, a reshare, a
// recovery) also carries a one-shot reply, answered by the loop as soon as its checks ran, so the
// route answers success only for work that starts. The route waits for it without holding a thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "libs/async/channel.h"
#include "libs/async/oneshot.h"
#include "src/api/rest/rate_limiter.h"

namespace tallowmar::api::rest {

// The node's refusal of a start, with the status the route answers it with and the node's own text.
struct Refusal {
  unsigned status = 400;
  std::string message;
};
// Nothing: the node took the work. A reply dropped unanswered (the loop ended) is no verdict.
using Verdict = std::optional<Refusal>;
using VerdictSender = async::OneshotSender<Verdict>;
using VerdictReceiver = async::OneshotReceiver<Verdict>;

struct InitiateDkg {
  std::string wallet_id;
  std::vector<std::string> participants;  // base58 peer ids, in the caller's order
  std::string curve;                      // "secp256k1" or "ed25519" as the caller wrote it
  std::optional<std::string> creator;
  std::uint16_t threshold = 0;
  std::optional<VerdictSender> reply;
};

struct RequestSignature {
  std::string request_id;
  std::string wallet_id;
  std::vector<std::uint8_t> message;
  std::optional<std::string> callback_url;
  bool callback_from_loopback = false;  // the caller's TCP peer was a loopback address
  ClientKey callback_client{};          // the caller, as the rate limits key it: whose queue the callback waits in
  std::optional<std::string> owner_address;
  std::optional<std::string> owner_signature;  // with a delegation: the delegate's proof
  std::optional<std::uint64_t> timestamp;
  std::optional<std::string> delegation_id;     // set: the request rides on this grant
  std::optional<std::string> delegate_address;
};

struct Refresh {
  std::string wallet_id;
  std::string owner_address;
  std::string owner_signature;
  std::uint64_t timestamp = 0;
  std::optional<VerdictSender> reply;
};

struct Reshare {
  std::string wallet_id;
  std::vector<std::string> removed_members;
  std::vector<std::string> replacements;
  std::string owner_address;
  std::string owner_signature;
  std::uint64_t timestamp = 0;
  std::optional<VerdictSender> reply;
};

struct Recover {
  std::string wallet_id;
  std::string old_peer_id;
  std::string new_peer_id;
  std::optional<std::string> owner_address;
  std::optional<std::string> owner_signature;
  bool owner_proof_supplied = false;  // false only for a loopback recovery without a proof
  std::uint64_t timestamp = 0;
  std::optional<VerdictSender> reply;
};

struct Shutdown {};

using NodeCommand = std::variant<InitiateDkg, RequestSignature, Refresh, Reshare, Recover, Shutdown>;

using CommandSender = async::Sender<NodeCommand>;
using CommandReceiver = async::Receiver<NodeCommand>;

// The one channel of the process: the sender goes into AppState, the receiver into the command loop.
inline std::pair<CommandSender, CommandReceiver> command_channel() {
  return async::unbounded_channel<NodeCommand>();
}

inline constexpr const char* kCommandSendFailed = "Failed to send command to node";
inline constexpr const char* kNoVerdict = "The node ended before it took the request";

// Answers a command's reply, if it has one (a receiver gone meanwhile is no matter).
inline void answer(std::optional<VerdictSender>& reply, Verdict verdict) {
  if (!reply) return;
  (void)std::move(*reply).send(std::move(verdict));
  reply.reset();
}

}  // namespace tallowmar::api::rest
