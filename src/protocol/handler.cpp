/*
 * Connects one committee member to the network: it sorts incoming gossip and direct messages to
 * the component that answers them, and holds the state those components share, such as wallets,
 * metadata, sessions and heartbeat records. Input enters at handle_message, which drops echoes and
 * repeats before routing; a handler installed in families_ takes the place of the built-in one.
 * Output leaves through publish_tx_, and direct payloads are tracked by ticket until the network
 * reports their outcome. tick runs the timeouts, and its order matters because an earlier step can
 * give a run a more exact reason for failing.
 */
#include "src/protocol/handler.h"

#include <spdlog/spdlog.h>

#include <algorithm>
#include <cstdlib>
#include <set>

#include "libs/base/hex.h"
#include "src/crypto/dkg.h"
#include "src/network/networks/networks.h"
#include "src/network/topics/topics.h"
#include "src/protocol/ecdsa.h"
#include "src/protocol/log.h"
#include "src/protocol/refresh.h"
#include "src/protocol/signing.h"
#include "src/storage/wallets.h"

namespace tallowmar::protocol {

namespace topics = network::topics;

namespace {

// A system clock set before 1970 gives a negative count, which the unsigned cast would turn into a
// time far in the future; it is reported as 0 instead.
std::uint64_t unix_seconds() {
  const auto d = std::chrono::system_clock::now().time_since_epoch();
  return d.count() < 0 ? 0 : static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(d).count());
}

}  // namespace

// Has the same floor at zero as unix_seconds. It stands outside the unnamed namespace so that
// other files can pass it as a wall clock, as the test harness does for heartbeats.
std::uint64_t unix_millis() {
  const auto d = std::chrono::system_clock::now().time_since_epoch();
  return d.count() < 0 ? 0
                       : static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(d).count());
}

// Fills in the testnet's addresses, which create_with_storage overwrites from its config. No key
// store is opened here, so a handler built this way keeps wallets and metadata in memory only. The
// three components receive a reference to a handler still under construction: their constructors
// may keep it but must not call into members that are built later.
ProtocolHandler::ProtocolHandler(p2p::PeerId local_peer_id, async::Sender<PublishRequest> publish_tx)
    : local_peer_id_(local_peer_id),
      local_id_(local_peer_id.to_base58()),
      publish_tx_(std::move(publish_tx)),
      rpc_url_(network::networks::testnet().rpc_url),
      wallet_factory_(network::networks::testnet().wallet_factory),
      fee_collector_(network::networks::testnet().fee_collector),
      agent_registry_(network::networks::testnet().registry),
      direct_(local_peer_id),
      own_signing_(std::make_unique<Signing>(*this, SigningDeps{})),
      committee_ops_(std::make_unique<CommitteeOps>(*this)),
      ecdsa_(std::make_unique<EcdsaEngine>(*this)) {}

// Defined where the component headers are included, since a unique_ptr needs the complete type to
// delete what it owns.
ProtocolHandler::~ProtocolHandler() = default;

// The rate is worked out only when a signature arrives, so last_tps keeps its old value while
// nothing is being signed. total_signatures is never reset here, unlike the window's counter.
void Throughput::record(Instant now) {
  ++total_signatures;
  ++signatures_in_window;
  const std::chrono::duration<double> elapsed = now - window_start;
  // Waiting for a full second keeps the divisor from being tiny. If the tenth signature of a
  // window arrives 2.5 s after its start, last_tps becomes 10 / 2.5 = 4 and the next window starts
  // empty at that moment.
  if (elapsed >= std::chrono::seconds(1)) {
    last_tps = static_cast<double>(signatures_in_window) / elapsed.count();
    signatures_in_window = 0;
    window_start = now;
  }
}

// Opens the key store before the handler exists, so a failure returns an error and leaves nothing
// half built. After that the order counts: wallets and metadata are loaded first, because the
// owner check, the committee registration and the nonce pool all read them.
base::Result<std::unique_ptr<ProtocolHandler>> ProtocolHandler::create_with_storage(
    p2p::PeerId local_peer_id, async::Sender<PublishRequest> publish_tx, const StorageConfig& config,
    EventSink events) {
  const auto key_dir = config.data_dir / "keys";
  // A string_view holds no copy of the password, so config must stay alive until the store has
  // been opened. With no password configured the store receives an empty optional.
  std::optional<std::string_view> password;
  if (config.password) password = *config.password;
  auto store = storage::KeyStore::open(key_dir, password);
  if (!store) {
    log()->error("Failed to open KeyStore at \"{}\": {}", key_dir.string(), store.error());
    return base::Error{"Failed to open KeyStore at \"" + key_dir.string() + "\": " + store.error()};
  }
  log()->info("🔑 KeyStore opened at \"{}\"", key_dir.string());

  auto h = std::unique_ptr<ProtocolHandler>(new ProtocolHandler(local_peer_id, std::move(publish_tx)));
  h->key_store_ = std::move(store).value();
  h->rpc_url_ = config.rpc_url;
  h->wallet_factory_ = config.wallet_factory;
  h->fee_collector_ = config.fee_collector;
  h->agent_registry_ = config.agent_registry;
  h->node_address_ = config.node_address;
  h->events_ = std::move(events);

  h->wallets_ = h->key_store_->load_all();
  ++h->wallets_changed_;
  if (!h->wallets_.empty()) {
    log()->info("🔑 Recovered {} wallet(s) from persistent storage", h->wallets_.size());
  } else {
    log()->info("🔑 No persisted wallets found — starting fresh");
  }
  for (auto& record : h->key_store_->load_all_metadata()) {
    // The id is copied out first because the record is moved in the same call that needs the id as
    // its key.
    std::string id = record.wallet_id;
    h->metadata_.insert_or_assign(std::move(id), std::move(record));
  }
  if (!h->metadata_.empty()) log()->info("📋 Recovered metadata for {} wallet(s)", h->metadata_.size());
  // Records from before creators were kept cannot say whether their wallet had one, so those
  // wallets still answer to whoever the factory names, a registrar's own record included.
  for (const auto& [id, keys] : h->wallets_)
    if (!h->recorded_owner(id))
      log()->warn("⚠️ Wallet {} was stored before creators were kept: its owner is taken from the wallet factory, "
                  "which any registrar can write to",
                  id);
  // Direct messaging learns its committees from the metadata, so a wallet stored without a
  // metadata record has none registered at this point.
  for (const auto& [id, record] : h->metadata_) h->direct_.register_committee(id, record.committee);
  h->ecdsa_->open_pool(config.data_dir);
  h->committee_ops_->load_staged(*h->key_store_);

  // This replaces the pool the handler was constructed with. Wallets have to be registered after
  // it, as an earlier registration would go away with the old pool.
  h->nonce_pool_ = nonce_pool::NoncePool::new_with_storage(config.data_dir);
  for (const auto& [id, keys] : h->wallets_) {
    h->nonce_pool_.register_wallet(id, keys.curve == storage::CurveType::Ed25519 ? CurveType::Ed25519
                                                                                  : CurveType::Secp256k1);
    auto topic = topics::wallet_signing_topic(id);
    if (!topic) {
      log()->warn("Not subscribing to the signing topic of stored wallet {}: {}", id, topic.error());
      // Only the subscription is skipped: the wallet stays loaded and is already registered with
      // the nonce pool.
      continue;
    }
    // A request with an empty payload carries no message; it is how the network is asked to
    // subscribe to the wallet's signing topic.
    h->publish_tx_.send(PublishRequest{*topic, {}});
  }
  log()->info("⚡ Nonce pool: registered {} wallet(s) for pre-generation + topic subscription", h->wallets_.size());
  return h;
}

// Converting a peer id to base58 is repeated work for each message, so the text is cached under
// the raw id bytes. The returned reference lasts until a later miss finds the cache full and
// clears it, so a caller that needs the text for longer must copy it, as handle_message does.
const std::string& ProtocolHandler::peer_text(const p2p::PeerId& peer) {
  constexpr std::size_t kMaxCached = 4096;  // far above any committee; anyone can author gossip
  std::string key(peer.bytes().begin(), peer.bytes().end());
  if (auto it = peer_texts_.find(key); it != peer_texts_.end()) return it->second;
  // Dropping the whole cache costs no more than converting the ids again, and it bounds the memory
  // that a stream of unknown senders can take up.
  if (peer_texts_.size() >= kMaxCached) peer_texts_.clear();
  return peer_texts_.emplace(std::move(key), peer.to_base58()).first->second;
}

void ProtocolHandler::emit(ProtocolEvent event) const {
  if (events_) events_(event);
}

// True means that the request was put on the channel, not that a peer received it. False means
// that the network side of the channel is closed.
bool ProtocolHandler::publish(std::string topic, WipedBytes payload) {
  if (!publish_tx_.send(PublishRequest{std::move(topic), std::move(payload)})) {
    log()->error("Failed to send publish request: {}", "channel closed");
    return false;
  }
  return true;
}

// The prefixes keep these runs apart from the plain DKG, whose request id is the bare wallet id.
// For wallet "w1" the plain run is "w1" and the ECDSA run "ecdsa-dkg/w1", so a lookup in
// dkg_states_ cannot mistake one for the other.
std::string ecdsa_dkg_request(std::string_view wallet_id) { return "ecdsa-dkg/" + std::string(wallet_id); }
std::string ecdsa_presign_request(std::string_view session_id) { return "ecdsa-presign/" + std::string(session_id); }

// ---------------------------------------------------------------------------------------------
// Direct messages

void ProtocolHandler::send_direct(const std::string& peer, WipedBytes payload, const std::string& request_id,
                                  Instant deadline, Instant now) {
  // Only queues the message; it leaves with a later flush_direct_messages. Mind the order of the
  // two times: enqueue takes now before deadline, the reverse of this method, and the compiler
  // cannot tell them apart.
  direct_.enqueue(peer, std::move(payload), request_id, now, deadline);
}

// The returned function captures copies of the channel ends and the shared ticket counter but not
// the handler itself, which is what lets it run on another thread. It must not be changed to touch
// direct_ or direct_in_flight_, which are used without a lock.
ecdsa::PublishFn ProtocolHandler::direct_publisher(std::string request_id, Instant deadline) const {
  return [tx = publish_tx_, handoffs = direct_handoffs_.first, tickets = next_direct_ticket_,
          request_id = std::move(request_id), deadline](std::string topic, WipedBytes payload) {
    auto peer = topics::direct_topic_peer(topic);
    // A topic that names no peer is an ordinary broadcast: it gets no ticket, so its outcome is
    // not tracked and it is not retried.
    if (!peer) {
      (void)tx.send(PublishRequest{std::move(topic), std::move(payload)});  // a closed channel drops it
      return;
    }
    // Sent at once (the drainer runs off the handler's thread, which may not look for a while); the
    // copy is registered first, so it is there when the outcome comes back.
    const std::uint64_t ticket = ++*tickets;
    const Instant now = Clock::now();
    // The payload is copied here because the original moves into the publish request below. This
    // copy is what a retry would send, and attempts starts at 0 since the first send is not made
    // by the outbox.
    handoffs.send(DirectHandoff{ticket, direct_messaging::OutboundDirectMessage{
                                            .peer_id = std::string(*peer),
                                            .payload = WipedBytes(payload),
                                            .request_id = request_id,
                                            .created_at = now,
                                            .deadline = deadline,
                                            .attempts = 0,
                                            .next_attempt_at = now,
                                        }});
    (void)tx.send(PublishRequest{std::move(topic), std::move(payload), ticket});
  };
}

// Moves what direct_publisher registered from other threads into the handler's own map. It has to
// run before a ticket is looked up; otherwise an outcome could arrive for a message still sitting
// in the channel and be taken for one whose run has ended.
void ProtocolHandler::take_direct_handoffs() {
  while (auto h = direct_handoffs_.second.try_recv()) direct_in_flight_.insert_or_assign(h->ticket, std::move(h->message));
}

// Works in three stages: messages in flight past their deadline go back to the outbox, then the
// outbox says what to send and whom to dial, and last the failures gathered on the way are passed
// to the runs they belong to.
void ProtocolHandler::flush_direct_messages(Instant now) {
  take_direct_handoffs();
  // An outcome that never came (the network task went away with it) leaves the message undelivered.
  for (auto it = direct_in_flight_.begin(); it != direct_in_flight_.end();) {
    if (now > it->second.deadline) {
      direct_.retry(std::move(it->second), now);
      it = direct_in_flight_.erase(it);
    } else {
      ++it;
    }
  }
  auto sends = direct_.poll(now);
  // The messages to send were already taken out of the outbox, so ending a run does not remove its
  // remaining ones from this list. If wallet w1 has messages for A, B and C and the send to A
  // fails, w1 is noted here and those for B and C are skipped.
  std::set<std::string> aborted;
  for (auto& m : sends.publish) {
    if (aborted.contains(m.request_id)) continue;  // dropped with its run (the payload is wiped)
    // Each attempt gets a fresh ticket, so a late outcome of an earlier attempt cannot be matched
    // to this one.
    const std::uint64_t ticket = ++*next_direct_ticket_;
    const std::string topic = topics::direct_topic(m.peer_id);
    if (!publish_tx_.send(PublishRequest{topic, WipedBytes(m.payload), ticket})) {
      // No network to hand it to, now or later: the run fails at once instead of waiting it out.
      if (auto run = dkg_states_.find(m.request_id); run != dkg_states_.end()) {
        log()->error(
            "CRITICAL: Failed to send DKG round2 to direct topic {} for peer {}: {} — aborting DKG for wallet {} "
            "(refusing to broadcast secret shares)",
            topic, m.peer_id, "channel closed", m.request_id);
        fail_dkg(m.request_id, "the network task is gone", {}, /*notify_others=*/false);  // no network to tell them
        aborted.insert(m.request_id);
      } else {
        log()->error("Failed to send publish request: {}", "channel closed");
        // A run that is not a plain DKG is not ended inside the loop; its owner is told by
        // fail_undelivered_direct_messages once the loop is over.
        direct_.fail_now(m, "the network task is gone", now);
      }
      continue;
    }
    log()->debug("Direct message for peer {} (request {}) handed to the network on its direct topic", m.peer_id,
                 m.request_id);
    // Registering after the send is enough here, unlike in direct_publisher: the outcome is
    // handled by on_direct_publish_result, which uses the same map without a lock and therefore
    // has to run on this thread.
    direct_in_flight_.insert_or_assign(ticket, std::move(m));
  }
  // These requests carry no payload and no ticket, just the flag that asks for a connection, so
  // there is no outcome to track for them.
  for (const auto& peer : sends.dial) {
    log()->debug("Direct message waiting for peer {}: asking the network to connect", peer);
    (void)publish_tx_.send(PublishRequest{topics::direct_topic(peer), {}, 0, true});
  }
  fail_undelivered_direct_messages();
}

void ProtocolHandler::on_direct_topic_subscribed(const std::string& peer) { direct_.on_peer_subscribed(peer); }

// A peer that has left is treated like one that dropped its subscription, so that the outbox no
// longer counts it as reachable.
void ProtocolHandler::on_peer_gone(const std::string& peer) { direct_.on_peer_unsubscribed(peer); }

void ProtocolHandler::on_direct_publish_result(std::uint64_t ticket, bool sent, bool peer_subscribed,
                                               const std::string& error, Instant now) {
  take_direct_handoffs();
  auto it = direct_in_flight_.find(ticket);
  if (it == direct_in_flight_.end()) return;  // its run has ended meanwhile
  // The message is moved out before its entry is erased because a retry still needs the payload.
  // The entry itself must go either way: the next attempt is registered under another ticket.
  auto message = std::move(it->second);
  direct_in_flight_.erase(it);
  if (sent) return;  // the payload is wiped as it goes
  log()->warn("Direct message for peer {} (request {}) not sent: {} — retrying until its deadline", message.peer_id,
              message.request_id, error);
  // The outbox has to know that the peer is unsubscribed before it gets the message back, or it
  // could plan the retry as if the peer were listening.
  if (!peer_subscribed) direct_.on_peer_unsubscribed(message.peer_id);
  direct_.retry(std::move(message), now);
  fail_undelivered_direct_messages();
}

// Removes a request's messages, both queued and in flight, and returns the peers they were meant
// for. tick hands that list to time_out_dkg, so a run that timed out knows whom it could not
// reach. A peer with two messages outstanding is listed twice.
std::vector<std::string> ProtocolHandler::drop_direct_messages(const std::string& request_id) {
  std::vector<std::string> peers;
  // The peers are read before drop_request runs, as the queued messages are gone afterwards.
  for (const auto& m : direct_.outbox())
    if (m.request_id == request_id) peers.push_back(m.peer_id);
  direct_.drop_request(request_id);
  for (auto it = direct_in_flight_.begin(); it != direct_in_flight_.end();) {
    if (it->second.request_id == request_id) {
      peers.push_back(it->second.peer_id);
      it = direct_in_flight_.erase(it);
    } else {
      ++it;
    }
  }
  return peers;
}

// Finds the owner of each failed message by asking in turn: a plain DKG with that id, the ECDSA
// engine, the committee operations, then an installed handler. The first to claim the request ends
// the search, and a failure that nobody claims is only logged.
void ProtocolHandler::fail_undelivered_direct_messages() {
  for (const auto& failure : direct_.take_failures()) {
    if (dkg_states_.contains(failure.request_id)) {
      // Its other messages go with the run.
      fail_dkg(failure.request_id, failure.reason + " (a committee needs every member reachable)", {failure.peer_id});
      continue;
    }
    // The run's other messages are pointless now, and they hold shares: they go too.
    drop_direct_messages(failure.request_id);
    // on_direct_failure returns true when the request belongs to the component asked, so these
    // calls are tests as well as notifications and their order is the order of preference.
    if (ecdsa_->on_direct_failure(failure.request_id, failure.reason)) {
      // the ECDSA engine has failed its run and said so
    } else if (committee_ops_->on_direct_failure(failure.request_id, failure.reason)) {
      // the refresh times out on its own
    } else if (families_.direct_failure) {
      families_.direct_failure(failure);
    } else {
      log()->error("Direct message for request {} was not delivered: {}", failure.request_id, failure.reason);
    }
  }
}

base::Result<void> ProtocolHandler::persist_wallet(const std::string& wallet_id, const storage::WalletKeys& keys) {
  // Without a key store this reports success, so callers need no special case for a wallet that
  // lives in memory only.
  if (!key_store_) return {};
  auto r = key_store_->save_wallet(wallet_id, keys);
  if (!r) {
    log()->error("Failed to persist wallet '{}': {}", wallet_id, r.error());
    // The error is returned as well as logged because the caller must decide what becomes of a
    // wallet whose keys are not on disk.
    return r;
  }
  log()->info("💾 Persisted wallet '{}' (epoch={})", wallet_id, keys.epoch);
  return {};
}

// Updates the record in memory first and then on disk. A failed write is logged but not returned,
// so the running node works with the new metadata while a restart would load the older one.
void ProtocolHandler::persist_metadata(const std::string& wallet_id, const std::string& chain,
                                       const std::string& address, const std::vector<std::string>& committee,
                                       std::uint16_t threshold, std::uint64_t epoch,
                                       std::optional<std::string> creator) {
  const std::uint64_t now = unix_seconds();
  storage::WalletRecord record;
  record.wallet_id = wallet_id;
  record.chain = chain;
  record.address = address;
  record.committee = committee;
  record.threshold = threshold;
  record.size = static_cast<std::uint16_t>(committee.size());
  record.epoch = epoch;
  record.created_at = now;
  record.last_activity = now;
  record.creator = std::move(creator);
  // Creation time and creator are fixed by the first record; the creator passed in counts only
  // when the wallet has none. If a wallet created at time 100 is stored again at time 900 with no
  // creator given, it keeps created_at 100 and its creator, while last_activity becomes 900.
  if (auto it = metadata_.find(wallet_id); it != metadata_.end()) {
    record.created_at = it->second.created_at;
    record.creator = it->second.creator;
    record.creator_unknown = it->second.creator_unknown;
  }
  metadata_.insert_or_assign(wallet_id, record);
  // Keeps the direct-message committee in step with the metadata. It comes before the key store
  // check so that a node without storage is updated too.
  direct_.register_committee(wallet_id, committee);
  if (!key_store_) return;
  auto r = key_store_->save_metadata(record);
  if (r) {
    log()->info("📋 Persisted metadata for '{}' (chain={}, address={})", wallet_id, chain, address);
  } else {
    log()->error("Failed to persist metadata for '{}': {}", wallet_id, r.error());
  }
}

// An empty result means that the stored data names no owner. A missing metadata record is passed
// on as null, and a wallet without keys counts as not ECDSA.
std::optional<std::string> ProtocolHandler::recorded_owner(const std::string& wallet_id) const {
  auto meta = metadata_.find(wallet_id);
  auto keys = wallets_.find(wallet_id);
  return storage::recorded_owner(meta != metadata_.end() ? &meta->second : nullptr,
                                 keys != wallets_.end() && keys->second.use_ecdsa);
}

void ProtocolHandler::tick(Instant now) {
  // First, so a run whose share could not be delivered fails with that reason.
  flush_direct_messages(now);
  // Then, before the sessions expire, so an ECDSA request that ran out of time fails with its own reason.
  ecdsa_->expire(now);
  auto expired = sessions_.expire(now);
  // The messages are dropped while the argument is being evaluated, so time_out_dkg starts with
  // the list of peers that were still owed something.
  for (const auto& wallet_id : expired.dkg_wallets) time_out_dkg(wallet_id, drop_direct_messages(wallet_id));
  expire_pending_dkgs(now);
  for (const auto& request_id : expired.signing_requests) log()->warn("Signing request {} timed out", request_id);
  // The expired requests are passed on because the session manager has only taken them out of its
  // own books; the signing component keeps state per request as well.
  signing_->tick(expired.signing_requests);
  committee_ops_->tick(now);
  // An entry's age counts from first_at, so later additions do not extend its stay. An entry
  // exactly kEarlyBufferLifetime old is already removed.
  std::erase_if(early_round1_, [&](const auto& kv) { return now - kv.second.first_at >= kEarlyBufferLifetime; });
  std::erase_if(foreign_dkgs_, [&](const auto& kv) { return now - kv.second >= kEarlyBufferLifetime; });
}

// ---------------------------------------------------------------------------------------------
// Dispatch

void ProtocolHandler::handle_message(std::string_view topic, const std::optional<p2p::PeerId>& source,
                                     std::span<const std::uint8_t> data) {
  // A message this node publishes is also handled by a local call without a source, so the echo
  // that gossip brings back would be a second delivery. Local calls skip both this test and the
  // replay filter.
  if (source && *source == local_peer_id_) return;
  const std::string label = source ? peer_text(*source) : std::string("local");
  // The key is made from the sender and the bytes, not the topic: the same bytes from two peers
  // both pass, while a repeat from one peer is dropped even on another topic. The message is
  // recorded before it is decoded, so a malformed one counts as seen too.
  if (source && !replay_.check_and_record(ReplayFilter::key_of(label, data), unix_seconds())) {
    log()->debug("Replay protection: duplicate message from {} on {}", label, topic);
    return;
  }
  auto route = topics::route_topic(topic);
  if (!route) {
    log()->debug("Unknown topic: {}", topic);
    return;
  }
  switch (*route) {
    case topics::TopicRoute::Dkg:
      handle_dkg_message(data, source);
      return;
    case topics::TopicRoute::Signing:
      route_signing(data, source);
      return;
    case topics::TopicRoute::Refresh:
      route_refresh(data, source);
      return;
    case topics::TopicRoute::EcdsaDkg: {
      auto m = base::compact::decode<topics::EcdsaDkgMessage>(data);
      if (!m) {
        log()->warn("Failed to deserialize ECDSA DKG message: {}", m.error());
        return;
      }
      // An installed handler replaces the engine entirely; the message is not given to both. The
      // final true marks gossip, where route_direct passes false for the same kind of message.
      if (families_.ecdsa_dkg) {
        families_.ecdsa_dkg(std::move(m).value(), source, true);
      } else {
        handle_ecdsa_dkg_message_inner(std::move(m).value(), source, true);
      }
      return;
    }
    case topics::TopicRoute::EcdsaPresign: {
      auto m = base::compact::decode<topics::EcdsaPresignMessage>(data);
      if (!m) {
        log()->warn("Failed to deserialize ECDSA presign message: {}", m.error());
        return;
      }
      if (families_.ecdsa_presign) {
        families_.ecdsa_presign(std::move(m).value(), source);
      } else {
        handle_ecdsa_presign_message(std::move(m).value(), source);
      }
      return;
    }
    case topics::TopicRoute::Heartbeat:
      // The label is passed instead of the peer id because the heartbeat's claimed sender is
      // compared with it as text. A heartbeat handled locally carries the label "local" and so
      // fails that comparison.
      handle_heartbeat(label, data);
      return;
    case topics::TopicRoute::Direct:
      route_direct(topic, source, data);
      return;
  }
}

void ProtocolHandler::route_direct(std::string_view topic, const std::optional<p2p::PeerId>& source,
                                   std::span<const std::uint8_t> data) {
  auto payload = topics::decode_direct_payload(data);
  if (!payload) {
    // The first byte is used only to word the warning. Bytes that fail to decode and carry neither
    // ECDSA tag, empty data included, still go to the refresh route, which reads the raw bytes
    // itself.
    if (!data.empty() && data[0] == topics::kEcdsaDkgTag) {
      log()->warn("Failed to deserialize ECDSA DKG message: {}", payload.error());
    } else if (!data.empty() && data[0] == topics::kEcdsaPresignTag) {
      log()->warn("Failed to deserialize ECDSA presign message: {}", payload.error());
    } else {
      log()->debug("Received direct refresh message on {}", topic);
      route_refresh(data, source);
    }
    return;
  }
  std::visit(
      [&](auto&& m) {
        using M = std::decay_t<decltype(m)>;
        if constexpr (std::is_same_v<M, topics::EcdsaDkgMessage>) {
          if (families_.ecdsa_dkg) {
            families_.ecdsa_dkg(std::move(m), source, false);
          } else {
            handle_ecdsa_dkg_message_inner(std::move(m), source, false);
          }
        } else if constexpr (std::is_same_v<M, topics::EcdsaPresignMessage>) {
          if (families_.ecdsa_presign) {
            families_.ecdsa_presign(std::move(m), source);
          } else {
            handle_ecdsa_presign_message(std::move(m), source);
          }
        } else if constexpr (std::is_same_v<M, topics::SigningMessage>) {
          // Signing, DKG and refresh handlers decode the bytes themselves, so they get data and
          // not m; the decoded value served only to choose the route. The ECDSA handlers take the
          // decoded message.
          route_signing(data, source);
        } else if constexpr (std::is_same_v<M, topics::DkgMessage>) {
          log()->debug("Received direct DKG message on {}", topic);
          handle_dkg_message(data, source, /*via_gossip=*/false);
        } else {
          log()->debug("Received direct refresh message on {}", topic);
          route_refresh(data, source);
        }
      },
      std::move(payload).value());
}

void ProtocolHandler::route_refresh(std::span<const std::uint8_t> data, const std::optional<p2p::PeerId>& source) {
  if (families_.refresh) {
    families_.refresh(data, source);
  } else {
    committee_ops_->handle(data, source);
  }
}

base::Result<std::uint64_t> ProtocolHandler::initiate_refresh(const std::string& wallet_id,
                                                              const std::string& owner_address,
                                                              const std::string& owner_signature,
                                                              std::uint64_t auth_timestamp) {
  return committee_ops_->initiate_refresh(wallet_id, owner_address, owner_signature, auth_timestamp);
}

base::Result<std::uint64_t> ProtocolHandler::initiate_reshare(const std::string& wallet_id,
                                                              const std::vector<std::string>& removed_members,
                                                              const std::vector<std::string>& replacements,
                                                              const std::string& owner_address,
                                                              const std::string& owner_signature,
                                                              std::uint64_t auth_timestamp) {
  return committee_ops_->initiate_reshare(wallet_id, removed_members, replacements, owner_address, owner_signature,
                                          auth_timestamp);
}

void ProtocolHandler::handle_heartbeat(const std::string& source_label, std::span<const std::uint8_t> data) {
  auto hb = base::compact::decode<topics::HeartbeatMessage>(data);
  if (!hb) {
    log()->debug("Failed to deserialize heartbeat: {}", hb.error());
    return;
  }
  // Liveness is credited to the peer named inside the message, so that name must match the sender;
  // otherwise one peer could keep another looking alive.
  if (hb->peer_id != source_label) {
    log()->warn("Heartbeat spoofing detected: claimed peer_id={} but gossipsub source={}. Dropping.", hb->peer_id,
                source_label);
    return;
  }
  // A signed heartbeat can be re-injected verbatim once the replay and seen caches have let it go,
  // and would keep a dead member looking alive: only one newer than the last from that peer
  // counts. Its age by our clock says nothing (the sender's clock may be off); when it arrived does.
  const Instant now = heartbeat_steady_();
  const std::uint64_t now_ms = heartbeat_wall_ms_();
  auto rec = heartbeats_.find(hb->peer_id);
  // An equal timestamp is refused as well: after 1000, a second 1000 is ignored and 1001 counts.
  // create_heartbeat makes its timestamps strictly increasing to satisfy this.
  if (rec != heartbeats_.end() && hb->timestamp <= rec->second.last_timestamp) {
    log()->debug("Ignoring heartbeat from {}: not newer than the last one ({} <= {})", hb->peer_id, hb->timestamp,
                 rec->second.last_timestamp);
    return;
  }
  if (rec == heartbeats_.end()) {
    rec = heartbeats_.emplace(hb->peer_id, HeartbeatRecord{}).first;
    // The arrival time is set before make_stranger, which uses it to find the record's place in
    // the list.
    rec->second.heard_at = now;
    if (!known_peers_.contains(hb->peer_id)) {
      make_stranger(rec);
      trim_strangers();  // the newcomer is the newest: others give way
    }
  } else if (rec->second.stranger) {
    // Arriving now makes this the most recently heard stranger, so the end of the list is its
    // place. Splicing moves the existing node, which keeps the stored in_strangers iterator valid.
    heartbeat_strangers_.splice(heartbeat_strangers_.end(), heartbeat_strangers_, rec->second.in_strangers);
  }
  HeartbeatRecord& r = rec->second;
  r.last_timestamp = hb->timestamp;
  r.heard_at = now;
  const auto skew_ms = static_cast<std::int64_t>(hb->timestamp) - static_cast<std::int64_t>(now_ms);
  // The warning is limited per peer to one in each kHeartbeatSkewWarnEvery, since a clock that is
  // off stays off and would otherwise be reported with every heartbeat. The heartbeat counts
  // either way.
  if (std::abs(skew_ms) > kHeartbeatSkewWarning.count() &&
      (!r.skew_warned_at || now - *r.skew_warned_at >= kHeartbeatSkewWarnEvery)) {
    r.skew_warned_at = now;
    log()->warn("Heartbeat from {} carries a clock {:.1f} s {} ours; liveness goes by its arrival", hb->peer_id,
                static_cast<double>(std::abs(skew_ms)) / 1000.0, skew_ms < 0 ? "behind" : "ahead of");
  }
  log()->debug("Heartbeat from {} (v{})", hb->peer_id, hb->version);
  // The strings are moved out here, so this must stay the last use of hb. The list grows until
  // take_received_heartbeats collects it.
  received_heartbeats_.emplace_back(std::move(hb->peer_id), std::move(hb->version));
}

// A stranger's record takes its place among the strangers' by when it was last heard from.
void ProtocolHandler::make_stranger(std::unordered_map<std::string, HeartbeatRecord>::iterator rec) {
  // The list runs from the longest unheard to the most recent, and the search starts at the recent
  // end, where a newcomer belongs. With arrivals at 10, 20 and 30, a record heard at 25 steps over
  // 30 and lands after 20.
  auto at = heartbeat_strangers_.end();
  while (at != heartbeat_strangers_.begin() && heartbeats_.at(*std::prev(at)).heard_at > rec->second.heard_at) --at;
  rec->second.stranger = true;
  // Keeping the iterator lets a later heartbeat or set_known_peers move or remove this entry
  // without searching the list.
  rec->second.in_strangers = heartbeat_strangers_.insert(at, rec->first);
}

// Past the strangers' share, the strangers heard from longest ago give way; never a record of a
// peer this node works with.
void ProtocolHandler::trim_strangers() {
  while (heartbeat_strangers_.size() > heartbeat_stranger_room_) {
    // The record is erased while the list entry still exists, because that entry's string is the
    // key to look it up by.
    heartbeats_.erase(heartbeat_strangers_.front());
    heartbeat_strangers_.pop_front();
    ++strangers_given_way_;
  }
  if (strangers_given_way_ == 0) return;
  const Instant now = heartbeat_steady_();
  // Evictions keep adding up while the report is held back. If 3 are reported now and 2 and then 4
  // more follow within the interval, the first call after it reports 6.
  if (eviction_reported_at_ && now - *eviction_reported_at_ < kHeartbeatEvictionReportEvery) return;
  eviction_reported_at_ = now;
  log()->warn("Heartbeat records: {} strangers' records gave way to newer strangers' ({} of {} held for "
              "strangers, {} for peers this node works with)",
              strangers_given_way_, heartbeat_strangers_.size(), heartbeat_stranger_room_,
              heartbeats_.size() - heartbeat_strangers_.size());
  strangers_given_way_ = 0;
}

// Sorts the existing records anew after the set of peers has changed. A peer that becomes known
// leaves the strangers' list and can no longer be trimmed; one that is no longer known joins it at
// the place its last heartbeat gives it, not at the end.
void ProtocolHandler::set_known_peers(const std::set<std::string>& peers) {
  known_peers_ = peers;
  for (auto it = heartbeats_.begin(); it != heartbeats_.end(); ++it) {
    const bool known = known_peers_.contains(it->first);
    if (known && it->second.stranger) {
      heartbeat_strangers_.erase(it->second.in_strangers);
      it->second.stranger = false;
    } else if (!known && !it->second.stranger) {
      make_stranger(it);
    }
  }
  // Trimming waits until the loop is done: it erases from heartbeats_, which would invalidate the
  // iterator if it hit the current record, and a stranger later in the loop may yet turn out to be
  // known.
  trim_strangers();
}

// No value means that there is no record: the peer was not heard from, or its record gave way to
// newer strangers.
std::optional<Instant> ProtocolHandler::heartbeat_heard_at(const std::string& peer) const {
  auto it = heartbeats_.find(peer);
  if (it == heartbeats_.end()) return std::nullopt;
  return it->second.heard_at;
}

bool ProtocolHandler::heard_live(const std::string& peer, Instant now) const {
  // A node drops its own echoed heartbeats and so has no record of itself, yet it must count as
  // live when a committee is checked.
  if (peer == local_id_) return true;
  auto at = heartbeat_heard_at(peer);
  // Exactly kHeartbeatLiveWindow old still counts as live. The now passed in must come from the
  // same clock as heartbeat_steady_, which set the arrival time.
  return at && now - *at <= kHeartbeatLiveWindow;
}

std::vector<std::uint8_t> ProtocolHandler::create_heartbeat() {
  // Keeps timestamps strictly increasing even when the wall clock stands still or is set back:
  // with 5000 sent last and a clock showing 4990, this sends 5001. Receivers would ignore anything
  // not newer than the last one.
  last_heartbeat_sent_ms_ = std::max(heartbeat_wall_ms_(), last_heartbeat_sent_ms_ + 1);
  topics::HeartbeatMessage hb{local_id_, last_heartbeat_sent_ms_, 0, std::string(kHeartbeatVersion)};
  return base::compact::encode(hb);
}

// ---------------------------------------------------------------------------------------------
// Threshold ECDSA: the work is EcdsaEngine's (src/protocol/ecdsa.cpp).

void ProtocolHandler::set_ecdsa_runtime(ecdsa::Runtime runtime) { ecdsa_->set_runtime(std::move(runtime)); }
void ProtocolHandler::set_ecdsa_prime_source(ecdsa::PrimeSource source) { ecdsa_->set_prime_source(std::move(source)); }

void ProtocolHandler::handle_ecdsa_dkg_message_inner(topics::EcdsaDkgMessage message,
                                                     const std::optional<p2p::PeerId>& source, bool via_gossip) {
  // The engine takes the time as an argument. The message calls here read the clock themselves,
  // while the poll calls below let their caller supply it.
  ecdsa_->handle_dkg_message(std::move(message), source, via_gossip, Clock::now());
}

void ProtocolHandler::on_ecdsa_dkg_init(topics::EcdsaDkgMessage::InitEcdsaDkg init,
                                        const std::optional<p2p::PeerId>& source) {
  ecdsa_->on_dkg_init(std::move(init), source, Clock::now());
}

void ProtocolHandler::handle_ecdsa_presign_message(topics::EcdsaPresignMessage message,
                                                   const std::optional<p2p::PeerId>& source) {
  ecdsa_->handle_presign_message(std::move(message), source, Clock::now());
}

void ProtocolHandler::on_presign_init(const std::string& session_id, const std::string& wallet_id,
                                      const std::vector<std::uint16_t>& party_indices,
                                      const std::optional<p2p::PeerId>& source) {
  ecdsa_->on_presign_init(session_id, wallet_id, party_indices, source, Clock::now());
}

void ProtocolHandler::on_ecdsa_sign_request(const std::string& request_id, const std::string& wallet_id,
                                            Bytes message) {
  ecdsa_->on_sign_request(request_id, wallet_id, std::move(message), Clock::now());
}

void ProtocolHandler::on_ecdsa_partial_sig(const std::string& request_id, const std::string& wallet_id,
                                           std::uint16_t party_index, const std::string& presign_session_id,
                                           std::string partial_sig) {
  ecdsa_->on_partial_sig(request_id, wallet_id, party_index, presign_session_id, std::move(partial_sig), Clock::now());
}

void ProtocolHandler::poll_pending_ecdsa_dkg(Instant now) { ecdsa_->poll_pending_dkg(now); }
void ProtocolHandler::poll_pending_presigning(Instant now) { ecdsa_->poll_pending_presigning(now); }
void ProtocolHandler::trigger_presigning_replenishment() { ecdsa_->trigger_presigning_replenishment(); }
// This is the engine's own pool and not a copy; the test harness assigns a whole new pool through
// the reference.
ecdsa::PresignPool& ProtocolHandler::presign_pool() { return ecdsa_->pool(); }

Bytes wallet_group_key(const storage::WalletKeys& keys) {
  Bytes raw;
  if (keys.curve == storage::CurveType::Ed25519 && keys.ed_public_key_package) {
    // An Ed25519 key gets a leading zero byte, so its 32 bytes come out as 33. Code that compares
    // or parses group keys must expect this prefix, which the other branch does not add.
    raw.push_back(0);
    const auto key = Ed25519Suite::verifying_key_bytes(keys.ed_public_key_package->verifying_key);
    raw.insert(raw.end(), key.begin(), key.end());
  } else {
    const auto key = Secp256k1Suite::verifying_key_bytes(keys.public_key_package.verifying_key);
    raw.assign(key.begin(), key.end());
  }
  return raw;
}

std::optional<std::string> ProtocolHandler::ecdsa_maintenance_refusal(const std::string& wallet_id,
                                                                      std::string_view action) const {
  auto it = wallets_.find(wallet_id);
  // No value means only that there is no ECDSA reason to refuse. An unknown wallet gives the same
  // answer, so a caller must check for its existence separately.
  if (it == wallets_.end() || !it->second.use_ecdsa) return std::nullopt;
  return storage::ecdsa_maintenance_refusal_text(wallet_id, action);
}

}  // namespace tallowmar::protocol

namespace tallowmar::protocol {

// ---------------------------------------------------------------------------------------------
// Signing: the command loop's calls, answered by the signing component

void ProtocolHandler::route_signing(std::span<const std::uint8_t> data, const std::optional<p2p::PeerId>& source) {
  if (families_.signing) {
    families_.signing(data, source);
  } else {
    signing_->handle_signing_message(data, source);
  }
}

void ProtocolHandler::mark_as_coordinator(const std::string& request_id) { signing_->mark_as_coordinator(request_id); }

void ProtocolHandler::check_coordinator_threshold(const std::string& request_id) {
  signing_->check_coordinator_threshold(request_id);
}

const std::unordered_map<std::string, SignState>& ProtocolHandler::sign_states() const { return signing_->sign_states(); }

namespace {
// Takes the result by non-const reference because it moves the value out. Callers must pass
// results that they own and will not read again.
SigningResult reported_result(sessions::SigningResult& r) {
  return SigningResult{r.request_id, r.wallet_id, r.failed ? "failed" : "complete", std::move(r.value)};
}

std::vector<SigningResult> reported_results(std::vector<sessions::SigningResult> finished) {
  std::vector<SigningResult> out;
  out.reserve(finished.size());
  for (auto& r : finished) out.push_back(reported_result(r));
  return out;
}
}  // namespace

std::map<std::string, SigningResult> ProtocolHandler::completed_signing_results() const {
  std::map<std::string, SigningResult> out;
  for (auto& r : sessions_.finished_signing_results()) {
    std::string id = r.request_id;
    // The map is ordered by request id, and if an id came up twice the later result would replace
    // the earlier one.
    out.insert_or_assign(std::move(id), reported_result(r));
  }
  return out;
}

// Taking the results also removes them from the list of new ones, so a second caller would miss
// what the first one got. signing_results_changed_after changes nothing and can serve several
// readers, each with its own sequence number.
std::vector<SigningResult> ProtocolHandler::newly_finished_signing_results() {
  return reported_results(sessions_.take_newly_finished());
}

std::vector<SigningResult> ProtocolHandler::signing_results_changed_after(std::uint64_t seq) const {
  return reported_results(sessions_.finished_signing_results_after(seq));
}

void ProtocolHandler::replenish_nonce_pools() {
  nonce_pool_.give_back_idle();  // wallets nobody signs with leave the room to those in use
  for (const auto& [wallet_id, curve] : nonce_pool_.wallets_needing_replenishment()) {
    auto it = wallets_.find(wallet_id);
    // The pool and wallets_ are separate records, so a wallet still registered in the pool may no
    // longer be held here. There is no key to generate nonces with, and it is passed over.
    if (it == wallets_.end()) continue;
    const storage::WalletKeys& keys = it->second;
    std::size_t added = 0;
    if (curve == CurveType::Ed25519) {
      if (!keys.ed_key_package) continue;
      added = nonce_pool_.replenish_ed25519(wallet_id, *keys.ed_key_package);
    } else {
      added = nonce_pool_.replenish_secp256k1(wallet_id, keys.key_package);
    }
    if (added > 0) log()->debug("⚡ Pre-generated {} {} nonces for {}", added, topics::to_string(curve), wallet_id);
  }
}

void ProtocolHandler::set_rate_limiter(rate_limit::ProtocolRateLimiter limiter) {
  rate_limiter_ = std::make_unique<rate_limit::ProtocolRateLimiter>(std::move(limiter));
}

void ProtocolHandler::set_owner_lookup(std::shared_ptr<OwnerLookup> lookup) {
  // The lookup is copied here and moved on the next line. With the two calls swapped, the
  // committee operations would receive an empty pointer.
  committee_ops_->set_owner_lookup(lookup);
  signing_->set_owner_lookup(std::move(lookup));
}

void ProtocolHandler::set_fee_collector(std::shared_ptr<FeeCollector> fees) { signing_->set_fee_collector(std::move(fees)); }

void ProtocolHandler::set_signing_policy(std::shared_ptr<SigningPolicy> policy) { signing_->set_policy(std::move(policy)); }

void ProtocolHandler::configure_signing(SigningDeps deps) {
  // The committee operations take what they share with signing before deps is moved away. The
  // owner lookup is passed on even when it is null, whereas an unset clock leaves their current
  // one in place.
  committee_ops_->set_owner_lookup(deps.owner_lookup);
  if (deps.unix_clock) committee_ops_->set_unix_clock(deps.unix_clock);
  signing_->configure(std::move(deps));
}

void ProtocolHandler::set_program_registry(const std::string& address) {
  // An empty address means that nothing was configured: it keeps the present value and does not
  // clear it.
  if (address.empty()) return;
  log()->info("WASM ProgramRegistry: {}", address);
  program_registry_ = address;
}

// Does for a single wallet what create_with_storage does for the stored ones at startup. A curve
// other than Ed25519 is registered as secp256k1.
void ProtocolHandler::register_for_signing(const std::string& wallet_id, const storage::WalletKeys& keys) {
  nonce_pool_.register_wallet(wallet_id,
                              keys.curve == storage::CurveType::Ed25519 ? CurveType::Ed25519 : CurveType::Secp256k1);
}

}  // namespace tallowmar::protocol
