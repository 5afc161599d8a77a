/*
 * Runs ECDSA key generation and presigning as coroutines and carries their round messages out to
 * the network. Each setup function opens its bridges, starts a detached task on the compute
 * executor with the party halves, and at once returns the network halves and a one-shot receiver
 * for the outcome. Inside a task, drive() feeds incoming messages to a protocol state machine and
 * queues what it produces; a drainer, started separately, reads that queue and publishes each
 * message to everyone or to one peer. Key generation also needs Paillier primes, which come from a
 * replaceable source: a real search or a fixture file.
 */
#include "src/ecdsa/runs.h"

#include <spdlog/spdlog.h>

#include <exception>
#include <fstream>
#include <optional>
#include <sstream>
#include <variant>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "libs/async/select.h"
#include "libs/base/hex.h"
#include "libs/cggmp/cggmp.h"
#include "src/network/topics/messages.h"
#include "src/network/topics/topics.h"

namespace tallowmar::ecdsa {

namespace asio = boost::asio;
namespace topics = network::topics;
using base::compact::WipedBytes;

namespace {

std::string list_text(const std::vector<std::uint16_t>& v) {
  std::string out = "[";
  for (std::size_t i = 0; i < v.size(); ++i) out += (i ? ", " : "") + std::to_string(v[i]);
  return out + "]";
}

// One protocol state machine driven to its output over its bridge. An undecodable payload is one
// peer's fault and is skipped; an error of the state machine ends the run, as does an incoming
// stream that ends first (the handler gave the run up).
template <class T, class M, class P>
asio::awaitable<base::Result<T>> drive(P& party, BridgeParty<M>& bridge) {
  // The opening messages go out before the first wait. The peers are waiting for them too, so a
  // party that listened first could leave all sides stuck.
  auto first = party.start();
  if (!first) co_return std::move(first).take_error();
  for (const auto& o : first.value()) {
    if (auto e = bridge.outgoing.start_send(o)) co_return base::Error{e->to_string()};
  }
  for (;;) {
    auto item = co_await bridge.incoming.next();
    if (!item) co_return base::Error{"the run was given up before it finished (no more incoming messages)"};
    if (const auto* bad = std::get_if<BridgeError>(&*item)) {
      spdlog::debug("Skipping an undecodable round message: {}", bad->to_string());
      continue;
    }
    auto& msg = std::get<Received<M>>(*item);
    auto step = party.on_message(msg.sender, msg.is_broadcast, msg.msg.payload);
    if (!step) co_return std::move(step).take_error();
    // Output is sent before the check for completion, since the step that finishes this party may
    // also produce messages that its peers still need.
    for (const auto& o : step.value().out) {
      if (auto e = bridge.outgoing.start_send(o)) co_return base::Error{e->to_string()};
    }
    if (step.value().done) co_return std::move(*step.value().done);
  }
}

// Wrapped in an optional: what co_spawn hands back must be default-constructible.
asio::awaitable<std::optional<base::Result<PrimePair>>> search_primes(PrimeSource source,
                                                                     std::shared_ptr<std::atomic<bool>> cancel) {
  // The source runs synchronously and holds its thread until it returns, which is why the caller
  // starts this on the blocking executor. The coroutine owns a share of the flag, so the raw
  // pointer stays valid throughout the search.
  co_return source(cancel.get());
}

// Runs in order: primes, key generation, auxiliary info, then the two results combined into one
// key share. A failure at any stage ends the run with an error that says which stage it was. The
// key generation bridge is optional so that it can be closed as soon as its phase is over, while
// the other stays open.
asio::awaitable<base::Result<DkgResult>> run_dkg_protocol(Runtime rt, DkgParams p, PrimeSource primes,
                                                          std::shared_ptr<std::atomic<bool>> cancel,
                                                          std::optional<BridgeParty<KeygenMessage>> keygen_party,
                                                          BridgeParty<AuxInfoMessage> aux_party) {
  const std::string& w = p.wallet_id;
  spdlog::info("ECDSA DKG protocol starting for wallet {} (party {}/{}, threshold={})", w, p.party_index,
               p.n_parties, p.threshold);
  spdlog::info("Generating Paillier primes for wallet {}...", w);
  base::Result<PrimePair> pq = base::Error{"not run"};
  try {
    // The coroutine is suspended here and the compute threads stay free during the search. No
    // round message is sent until it finishes. An exception thrown by the source comes out of this
    // co_await and is turned into an error below.
    pq = std::move(*co_await asio::co_spawn(rt.blocking, search_primes(std::move(primes), cancel), asio::use_awaitable));
  } catch (const std::exception& e) {
    co_return base::Error{std::string("Prime generation panicked: ") + e.what()};
  }
  if (!pq) co_return base::Error{"Prime generation panicked: " + pq.error()};
  spdlog::info("Paillier primes generated for wallet {}", w);

  spdlog::info("Running keygen protocol for wallet {} (phase 1/2)...", w);
  // The execution id depends on the wallet alone, so all parties arrive at the same one without
  // exchanging it. The two phases use different prefixes: wallet w1 gives tlwm-keygen-w1 here and
  // tlwm-auxinfo-w1 below.
  auto keygen = cggmp::Keygen::create("tlwm-keygen-" + w, p.party_index, p.threshold, p.n_parties);
  if (!keygen) co_return base::Error{"Keygen failed for wallet " + w + ": " + keygen.error()};
  auto core = co_await drive<cggmp::CoreKeyShare>(keygen.value(), *keygen_party);
  keygen_party.reset();  // the drainer may finish the key-generation half now
  if (!core) co_return base::Error{"Keygen failed for wallet " + w + ": " + core.error()};

  spdlog::info("Keygen complete for wallet {} — running aux_info_gen (phase 2/2)...", w);
  // The primes are moved into the generator, so pq must not be read after this.
  auto aux_gen = cggmp::AuxInfoGen::create("tlwm-auxinfo-" + w, p.party_index, p.n_parties,
                                           std::move(pq.value().first), std::move(pq.value().second));
  if (!aux_gen) co_return base::Error{"AuxInfo generation failed for wallet " + w + ": " + aux_gen.error()};
  auto aux = co_await drive<cggmp::AuxInfo>(aux_gen.value(), aux_party);
  if (!aux) co_return base::Error{"AuxInfo generation failed for wallet " + w + ": " + aux.error()};
  spdlog::info("AuxInfo generation complete for wallet {}", w);

  auto share = cggmp::combine_key_share(std::move(core).value(), std::move(aux).value());
  if (!share) co_return base::Error{"Failed to combine key share for wallet " + w + ": " + share.error()};
  const base::SecretString json = cggmp::key_share_to_json(share.value());
  // The group key is read out of the serialised share, so both fields of the result come from the
  // same text.
  auto group_key = extract_group_public_key_from_json(json.view());
  if (!group_key) co_return std::move(group_key).take_error();
  co_return DkgResult{std::string(json.view()), std::move(group_key).value(), p.party_index, p.n_parties,
                      p.threshold};
}

// Turns every ending of the protocol into one message on the one-shot channel. A detached
// coroutine drops an exception that escapes it, so without the catch the receiver would not learn
// why the run failed.
asio::awaitable<void> dkg_task(Runtime rt, DkgParams p, PrimeSource primes, std::shared_ptr<std::atomic<bool>> cancel,
                               BridgeParty<KeygenMessage> keygen_party, BridgeParty<AuxInfoMessage> aux_party,
                               async::OneshotSender<base::Result<DkgResult>> done) {
  // Copied because p is moved into the protocol, while the log lines afterwards still need the
  // name.
  const std::string wallet = p.wallet_id;
  base::Result<DkgResult> outcome = base::Error{"not run"};
  try {
    outcome = co_await run_dkg_protocol(std::move(rt), std::move(p), std::move(primes), std::move(cancel),
                                        std::optional(std::move(keygen_party)), std::move(aux_party));
  } catch (const std::exception& e) {
    outcome = base::Error{std::string("ECDSA DKG task failed: ") + e.what()};
  }
  // Only the public key and the length of the share are logged, not the share itself.
  if (outcome) {
    spdlog::info("ECDSA DKG completed for wallet {} — pubkey: {} ({} bytes key share)", wallet,
                 base::to_hex(outcome.value().group_public_key), outcome.value().key_share_json.size());
  } else {
    spdlog::error("ECDSA DKG failed for wallet {}: {}", wallet, outcome.error());
  }
  (void)std::move(done).send(std::move(outcome));  // a removed entry no longer listens
}

// A message without a recipient goes to the gossip topic as it is. One with a recipient goes to
// that peer's direct topic, which depends on the peer alone, so a leading tag byte tells the
// receiver which protocol it belongs to: bytes a, b, c are sent as tag, a, b, c. If there is no
// party map, or it does not know the recipient, the message is dropped.
void publish_round(const PublishFn& publish, const std::optional<PartyMap>& parties, const RawOutgoing& out,
                   std::string_view gossip_topic, std::uint8_t tag, const WipedBytes& encoded) {
  if (!out.recipient) {
    publish(std::string(gossip_topic), WipedBytes(encoded));
    return;
  }
  auto peer = parties ? parties->peer_of(*out.recipient) : std::nullopt;
  if (!peer) return;  // nobody to address it to
  WipedBytes framed;
  framed.reserve(encoded.size() + 1);
  framed.push_back(tag);
  framed.insert(framed.end(), encoded.begin(), encoded.end());
  publish(topics::direct_topic(*peer), std::move(framed));
}

// Serves both phases from one loop and ends only when both streams have closed. While both are
// open it waits on either, and once one is finished it waits on the other alone, so the end of key
// generation does not cut off the auxiliary messages.
asio::awaitable<void> dkg_drainer(std::string wallet_id, std::optional<PartyMap> parties, std::uint16_t own_index,
                                  async::Receiver<RawOutgoing> keygen_out, async::Receiver<RawOutgoing> auxinfo_out,
                                  PublishFn publish) {
  bool keygen_open = true, aux_open = true;
  while (keygen_open || aux_open) {
    std::optional<RawOutgoing> out;
    bool from_keygen = false;
    if (keygen_open && aux_open) {
      auto r = co_await async::select(keygen_out.recv(), auxinfo_out.recv());
      // The index follows the order of the arguments to select, so 0 stands for the key generation
      // stream.
      from_keygen = r.index() == 0;
      out = from_keygen ? std::move(std::get<0>(r)) : std::move(std::get<1>(r));
    } else if (keygen_open) {
      from_keygen = true;
      out = co_await keygen_out.recv();
    } else {
      out = co_await auxinfo_out.recv();
    }
    // An empty value means that this stream has closed, not that a message was blank. Its flag is
    // cleared so that it is not waited on again.
    if (!out) {
      (from_keygen ? keygen_open : aux_open) = false;
      continue;
    }
    topics::EcdsaDkgMessage message;
    if (from_keygen) {
      // The recipient is not part of either DKG body; it only decides the topic in publish_round.
      message.body = topics::EcdsaDkgMessage::KeygenRound{wallet_id, "", own_index, 0, WipedBytes(out->payload)};
    } else {
      message.body = topics::EcdsaDkgMessage::AuxInfoRound{wallet_id, "", own_index, 0,
                                                           base::compact::Bytes(out->payload.begin(), out->payload.end())};
    }
    publish_round(publish, parties, *out, topics::kEcdsaDkgTopic, topics::kEcdsaDkgTag,
                  base::compact::encode<WipedBytes>(message));
  }
  spdlog::debug("ECDSA DKG drainer finished for wallet {}", wallet_id);
}

asio::awaitable<base::Result<PresignResult>> run_presigning_protocol(PresignParams p, base::SecretString key_share_json,
                                                                     BridgeParty<SigningMessage> party) {
  spdlog::info("Starting presigning session {} for wallet {} (party {}, participants={})", p.session_id, p.wallet_id,
               p.party_index, list_text(p.party_indices));
  auto share = cggmp::key_share_from_json(key_share_json.view());
  // The share has been parsed, so its text is cleared before the rounds begin instead of staying
  // in the coroutine for the whole run.
  key_share_json.clear();
  if (!share) co_return base::Error{"Failed to deserialize key share: " + share.error()};
  spdlog::info("Running presigning protocol for session {}", p.session_id);
  // Only the parties listed here take part, and the id includes the session so that runs for the
  // same wallet are kept apart.
  auto presign = cggmp::Presign::create(presign_execution_id(p.wallet_id, p.session_id), share.value(), p.party_indices);
  if (!presign) co_return base::Error{"Presigning failed for session " + p.session_id + ": " + presign.error()};
  auto presig = co_await drive<cggmp::Presignature>(presign.value(), party);
  if (!presig) co_return base::Error{"Presigning failed for session " + p.session_id + ": " + presig.error()};
  base::SecretString json = cggmp::presignature_to_json(presig.value());
  spdlog::info("Presigning session {} complete for wallet {} ({} bytes)", p.session_id, p.wallet_id, json.size());
  co_return PresignResult{std::move(json), p.session_id, p.wallet_id};
}

asio::awaitable<void> presign_task(PresignParams p, base::SecretString key_share_json, BridgeParty<SigningMessage> party,
                                   async::OneshotSender<base::Result<PresignResult>> done) {
  // A placeholder that is replaced on either path below, by the protocol's result or by the text
  // of an exception, so the receiver gets an outcome in both cases.
  base::Result<PresignResult> outcome = base::Error{"not run"};
  try {
    outcome = co_await run_presigning_protocol(std::move(p), std::move(key_share_json), std::move(party));
  } catch (const std::exception& e) {
    outcome = base::Error{std::string("Presigning task failed: ") + e.what()};
  }
  (void)std::move(done).send(std::move(outcome));  // failures are logged by the poll
}

asio::awaitable<void> presign_drainer(std::string session_id, std::string wallet_id, std::uint16_t own_index,
                                      std::optional<PartyMap> parties, async::Receiver<RawOutgoing> outgoing,
                                      PublishFn publish) {
  // Ends when the sending side is gone, which happens once the presigning task has finished and
  // released its bridge.
  while (auto out = co_await outgoing.recv()) {
    // Unlike the DKG bodies, this one also names the recipient, besides using it to choose the
    // topic.
    topics::EcdsaPresignMessage message{topics::EcdsaPresignMessage::PresignRound{
        session_id, wallet_id, "", own_index, 0, out->recipient,
        base::compact::Bytes(out->payload.begin(), out->payload.end())}};
    publish_round(publish, parties, *out, topics::kEcdsaPresignTopic, topics::kEcdsaPresignTag,
                  base::compact::encode<WipedBytes>(message));
  }
}

}  // namespace

PrimeSource safe_prime_source() {
  return [](const std::atomic<bool>* cancel) { return cggmp::generate_paillier_primes(cancel); };
}

// Reads pairs of hex numbers, one pair to a line, skipping empty lines and those that start with
// #. Only the form is checked on loading; size and primality are checked when a pair is drawn, so
// a file with a bad pair loads and then fails on that draw.
base::Result<PrimeSource> fixture_prime_source(const std::filesystem::path& file) {
  std::ifstream in(file);
  if (!in) return base::Error{"cannot read the Paillier prime fixture " + file.string()};
  auto pairs = std::make_shared<std::vector<PrimePair>>();
  std::string line;
  // Skipped lines are counted as well, so the number in an error message is the real position in
  // the file.
  for (std::size_t number = 1; std::getline(in, line); ++number) {
    if (line.empty() || line[0] == '#') continue;
    std::istringstream fields(line);
    std::string p, q, extra;
    fields >> p >> q;
    const auto hex = [](const std::string& t) {
      return !t.empty() && t.find_first_not_of("0123456789abcdefABCDEF") == std::string::npos;
    };
    // A missing field is left empty and fails the hex check, and a third field is refused too. So
    // "1f 2b" is accepted, while "1f", "1f 2b 3" and "0x1f 2b" are not.
    if (!hex(p) || !hex(q) || (fields >> extra))
      return base::Error{file.string() + ":" + std::to_string(number) + ": expected two hex numbers \"p q\""};
    pairs->emplace_back(cggmp::Int(p, 16), cggmp::Int(q, 16));
  }
  if (pairs->empty()) return base::Error{"the Paillier prime fixture " + file.string() + " holds no pair"};
  // The pairs and the counter are shared, so copies of the returned source continue one rotation
  // instead of each starting at the first pair.
  auto next = std::make_shared<std::atomic<std::size_t>>(0);
  return PrimeSource{[pairs, next, name = file.string()](const std::atomic<bool>*) -> base::Result<PrimePair> {
    // The atomic step gives concurrent callers successive positions, and the remainder wraps them:
    // with three pairs the draws are 0, 1, 2, 0. A pair therefore comes round again once the file
    // is used up.
    const std::size_t k = next->fetch_add(1) % pairs->size();
    const auto& [p, q] = (*pairs)[k];
    const auto fits = [](const cggmp::Int& x) {
      return cggmp::bit_length(x) == cggmp::kPaillierPrimeBits && cggmp::is_safe_prime(x);
    };
    if (p == q || !fits(p) || !fits(q))
      return base::Error{"pair " + std::to_string(k + 1) + " of " + name + " is not two distinct " +
                         std::to_string(cggmp::kPaillierPrimeBits) + "-bit safe primes"};
    return PrimePair{p, q};
  }};
}

// Returns without waiting for the run. The party halves go to the task and the network halves to
// the caller, who has to pass incoming messages in and have the outgoing receivers drained, or the
// rounds make no progress. The task gets its own copy of the runtime because it outlives this
// call.
DkgBridgeHandles setup_ecdsa_dkg(const Runtime& rt, DkgParams params, PrimeSource primes,
                                 std::shared_ptr<std::atomic<bool>> cancel) {
  auto keygen = open_bridge<KeygenMessage>();
  auto aux = open_bridge<AuxInfoMessage>();
  auto [keygen_in, keygen_out] = std::move(keygen.network).split();
  auto [aux_in, aux_out] = std::move(aux.network).split();
  auto [done_tx, done_rx] = async::oneshot<base::Result<DkgResult>>();
  asio::co_spawn(rt.compute,
                 dkg_task(rt, std::move(params), std::move(primes), std::move(cancel), std::move(keygen.party),
                          std::move(aux.party), std::move(done_tx)),
                 asio::detached);
  return DkgBridgeHandles{std::move(keygen_in), std::move(aux_in), std::move(keygen_out), std::move(aux_out),
                          std::move(done_rx)};
}

void spawn_dkg_drainer(const asio::any_io_executor& ex, std::string wallet_id, PartyMap parties, std::uint16_t own_index,
                       async::Receiver<RawOutgoing> keygen_out, async::Receiver<RawOutgoing> auxinfo_out,
                       PublishFn publish) {
  asio::co_spawn(ex,
                 dkg_drainer(std::move(wallet_id), std::optional(std::move(parties)), own_index, std::move(keygen_out),
                             std::move(auxinfo_out), std::move(publish)),
                 asio::detached);
}

// Wallet w1 and session s1 give tlwm-presign-w1-s1. CGGMP binds its proofs to the execution id, so
// all signers must build exactly the same string; changing the format breaks presigning between
// members that disagree on it.
std::string presign_execution_id(std::string_view wallet_id, std::string_view session_id) {
  return "tlwm-presign-" + std::string(wallet_id) + "-" + std::string(session_id);
}

// The same arrangement as for key generation, with a single bridge and no primes. The key share
// text is moved into the task, which clears it after parsing.
PresignBridgeHandles setup_presigning(const Runtime& rt, PresignParams params, base::SecretString key_share_json) {
  auto bridge = open_bridge<SigningMessage>();
  auto [in, out] = std::move(bridge.network).split();
  auto [done_tx, done_rx] = async::oneshot<base::Result<PresignResult>>();
  asio::co_spawn(rt.compute,
                 presign_task(std::move(params), std::move(key_share_json), std::move(bridge.party), std::move(done_tx)),
                 asio::detached);
  return PresignBridgeHandles{std::move(in), std::move(out), std::move(done_rx)};
}

// The party map may be absent here. Broadcast messages are still published then, but those meant
// for a single peer are dropped.
void spawn_presign_drainer(const asio::any_io_executor& ex, std::string session_id, std::string wallet_id,
                           std::uint16_t own_index, std::optional<PartyMap> parties,
                           async::Receiver<RawOutgoing> outgoing, PublishFn publish) {
  asio::co_spawn(ex,
                 presign_drainer(std::move(session_id), std::move(wallet_id), own_index, std::move(parties),
                                 std::move(outgoing), std::move(publish)),
                 asio::detached);
}

}  // namespace tallowmar::ecdsa
