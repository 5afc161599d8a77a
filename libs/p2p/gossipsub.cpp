#include "libs/p2p/gossipsub.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/post.hpp>
#include <sodium.h>

#include <algorithm>
#include <array>
#include <cassert>

#include "libs/base/hex.h"
#include "libs/p2p/gossip_wire.h"
#include "libs/p2p/proto/rpc.pb.h"
#include "libs/p2p/signature_threads.h"

namespace p2p::gossipsub {
namespace {

using wire::kSignPrefix;
// Room for the RPC envelope around a message of max_transmit_bytes.
constexpr std::size_t kRpcOverheadBytes = 64 * 1024;

std::string key_of(const Bytes& b) { return std::string(b.begin(), b.end()); }
std::string_view view_of(const Bytes& b) { return {reinterpret_cast<const char*>(b.data()), b.size()}; }
Bytes bytes_of(const std::string& s) { return Bytes(s.begin(), s.end()); }

Bytes serialize(const google::protobuf::MessageLite& m) {
  Bytes out(m.ByteSizeLong());
  m.SerializeToArray(out.data(), static_cast<int>(out.size()));
  return out;
}

Bytes signing_input(const pb::Message& m) {
  pb::Message unsigned_msg = m;
  unsigned_msg.clear_signature();
  unsigned_msg.clear_key();
  Bytes in(kSignPrefix.begin(), kSignPrefix.end());
  auto body = serialize(unsigned_msg);
  in.insert(in.end(), body.begin(), body.end());
  return in;
}

IdInput id_input_of(const pb::Message& m) {
  return IdInput{base::as_bytes(m.from()), base::as_bytes(m.seqno()), base::as_bytes(m.data()), m.topic()};
}

std::vector<std::string> meshsub_protocols() { return {std::string{kProtocolV11}, std::string{kProtocolV10}}; }

// Our publishes waiting for a signature thread; beyond this a publish is signed on the caller's
// thread, which slows a caller that publishes faster than the threads sign.
constexpr std::size_t kMaxSigningBytes = 16 * 1024 * 1024;
// Most messages of one RPC whose signatures are checked on gossip's own thread when its owner has
// time to spare (Config::owner_has_time).
constexpr int kMostChecksHere = 8;
// Authors remembered in signers_; past this the memory is cleared and starts again, so that a
// stream of made-up ids cannot grow it.
constexpr std::size_t kMaxRememberedSigners = 1024;

struct GossipSigner {
  PeerId author;
  PublicKey key;
};
// The strict rules: topic, from, seqno and signature all present, the data within bounds, and a key
// (carried, or inlined in the author's id) that belongs to the author. None when any fails.
// The strict rules on the message's own fields, before anything is worked out from `from`.
bool fields_acceptable(const pb::Message& m, std::size_t max_data) {
  return m.has_topic() && m.has_from() && m.has_seqno() && m.has_signature() && m.data().size() <= max_data;
}

std::optional<GossipSigner> gossip_signer_of(const pb::Message& m, std::size_t max_data) {
  if (!fields_acceptable(m, max_data)) return std::nullopt;
  auto author = PeerId::from_bytes(base::as_bytes(m.from()));
  if (!author) return std::nullopt;
  std::optional<PublicKey> key = author->public_key();
  if (m.has_key()) {
    auto k = PublicKey::from_protobuf(base::as_bytes(m.key()));
    if (!k || !(PeerId::from_public_key(k.value()) == author.value())) return std::nullopt;
    key = k.value();
  }
  if (!key) return std::nullopt;
  return GossipSigner{std::move(author).value(), *key};
}

}  // namespace

Bytes default_message_id(const IdInput& m) {
  Bytes id(m.from.begin(), m.from.end());
  id.insert(id.end(), m.seqno.begin(), m.seqno.end());
  return id;
}

Gossipsub::Gossipsub(std::shared_ptr<Swarm> swarm, Config config) : swarm_(std::move(swarm)), config_(std::move(config)) {
  std::uint64_t seed = 0;
  randombytes_buf(&seed, sizeof seed);
  rng_.seed(seed);
  // A random start keeps (from, seqno) unique across restarts without storing a counter.
  randombytes_buf(&seqno_, sizeof seqno_);
  if (config_.score) score_.emplace(*config_.score);
  if (config_.signature_threads > 0)
    signature_pool_ = std::make_unique<SignatureThreads>(config_.signature_threads, swarm_->executor());
}

Gossipsub::~Gossipsub() {
  // Checks still queued are dropped; their results would have nowhere to go.
  signature_pool_.reset();
}

struct Gossipsub::PendingRpc {
  pb::RPC rpc;
  Bytes raw;  // the RPC as received, which the checks' wire views point into
  std::size_t bytes = 0;
  std::vector<Precheck> checks;  // one for each message of rpc.publish
  std::size_t outstanding = 0;   // checks still running
  bool graylisted = false;       // the sender's standing when the RPC was read
  bool stranger = false;         // counted in the strangers' share
  int next = 0;                  // the first message whose check is not handed out yet
  std::size_t reserved = 0;      // a stranger's: its messages counted in strangers_verify_messages_
};

struct Gossipsub::SignJob {
  // The signing input, which the signature thread turns into the signed message (wire::finish_publish).
  Bytes message;
  std::string topic;
  std::size_t data_bytes = 0;
  bool done = false;
  std::string id_key;
  std::uint64_t id_hash = 0;
  std::set<PeerId> targets;
};

struct Gossipsub::InboundLine {
  explicit InboundLine(PeerId p) : peer(std::move(p)) {}
  PeerId peer;
  std::deque<std::shared_ptr<PendingRpc>> queue;
  std::size_t bytes = 0;
  std::size_t wrong_signatures = 0;  // found by the signature threads
  asio::steady_timer* room = nullptr;  // the reader's, while it waits for the queue to shrink
};

void Gossipsub::mesh_add(const std::string& topic, const PeerId& p) {
  if (mesh_[topic].insert(p).second && score_) score_->graft(p, topic);
}

void Gossipsub::mesh_remove(const std::string& topic, const PeerId& p) {
  auto m = mesh_.find(topic);
  if (m != mesh_.end() && m->second.erase(p) > 0 && score_) score_->prune(p, topic);
}

std::shared_ptr<Gossipsub> Gossipsub::create(std::shared_ptr<Swarm> swarm, Config config) {
  std::shared_ptr<Gossipsub> g{new Gossipsub(std::move(swarm), std::move(config))};
  g->start();
  return g;
}

void Gossipsub::start() {
  std::weak_ptr<Gossipsub> weak = shared_from_this();
  for (std::string_view protocol : {kProtocolV11, kProtocolV10}) {
    swarm_->handle(std::string{protocol},
                   [weak, protocol](PeerId peer, Swarm::StreamPtr st) -> asio::awaitable<void> {
                     if (auto self = weak.lock())
                       co_await self->read_rpcs(std::move(peer), std::move(st), std::string{protocol});
                   });
  }
  swarm_->observe([weak](const SwarmEvent& ev) {
    auto self = weak.lock();
    if (!self || self->stopped_) return;
    if (auto* c = std::get_if<ConnectionEstablished>(&ev); c && c->num_established == 1)
      self->peer_connected(c->peer, c->outbound);
    if (auto* c = std::get_if<ConnectionClosed>(&ev); c && c->remaining == 0) self->peer_gone(c->peer);
  });
  for (const auto& p : swarm_->connected_peers()) peer_connected(p, true);
  asio::co_spawn(swarm_->executor(), heartbeat_loop(), asio::detached);
}

void Gossipsub::peer_connected(const PeerId& peer, bool outbound) {
  auto& st = peers_[peer];
  st.epoch = ++peer_epochs_;
  st.outbound = outbound;
  if (score_) score_->add_peer(peer, swarm_->remote_ip(peer));
  // Our subscriptions go first on the new stream, so the peer can graft us straight away.
  pb::RPC rpc;
  for (const auto& [topic, m] : mesh_) {
    auto* s = rpc.add_subscriptions();
    s->set_subscribe(true);
    s->set_topic_id(topic);
  }
  if (rpc.subscriptions_size() > 0) send(peer, serialize(rpc));
  else if (!st.stream && !st.writing) asio::co_spawn(swarm_->executor(), open_and_write(peer), asio::detached);
}

void Gossipsub::peer_gone(const PeerId& peer) {
  peers_.erase(peer);
  for (auto& [t, m] : mesh_)
    if (m.erase(peer) && score_) score_->prune(peer, t);
  if (score_) score_->remove_peer(peer);
  for (auto& [t, m] : fanout_) m.erase(peer);
}

asio::awaitable<void> Gossipsub::read_rpcs(PeerId peer, std::shared_ptr<ByteStream> st, std::string protocol) {
  auto self = shared_from_this();
  // One stream per peer and protocol, as libp2p peers expect: the one a peer opens anew (after a
  // restart of its side, or a connection that gave way to another) replaces the one before,
  // whose reader ends; what that one read is still handled, in order.
  auto& slot = inbound_streams_[{peer, protocol}];
  if (slot) {
    slot->reset();
    ++counters_.replaced_streams;
  }
  slot = st;
  std::shared_ptr<InboundLine> line;
  asio::steady_timer room(swarm_->executor());
  if (signature_pool_) line = std::make_shared<InboundLine>(peer);
  LengthPrefixedReader reader(*st, config_.max_transmit_bytes + kRpcOverheadBytes);
  for (;;) {
    // Read on after the peer's connection has gone: what is still buffered was sent before it went.
    auto rpc = co_await reader.next();
    if (!rpc || stopped_) break;
    if (!line) {
      handle_rpc(peer, rpc.value());
      continue;
    }
    queue_inbound(line, rpc.value(), reader.has_buffered());
    while (!stopped_ &&
           (line->bytes > config_.max_stream_verify_bytes || line->queue.size() > config_.max_stream_verify_rpcs)) {
      line->room = &room;
      room.expires_at(asio::steady_timer::time_point::max());
      co_await room.async_wait(asio::as_tuple(asio::use_awaitable));
      line->room = nullptr;
    }
  }
  // RPCs already read are still handled, in order, as their checks finish.
  st->reset();
  if (auto it = inbound_streams_.find({peer, protocol}); it != inbound_streams_.end() && it->second == st)
    inbound_streams_.erase(it);
}

void Gossipsub::dropped(const std::string& bound, const std::function<std::string()>& figures, const PeerId& peer) {
  if (!config_.on_drops) return;
  auto it = drop_reports_.find(bound);
  if (it == drop_reports_.end()) it = drop_reports_.try_emplace(bound, config_.drop_report_interval).first;
  if (const std::uint64_t n = it->second.note()) config_.on_drops(DropReport{bound, figures(), peer.to_base58(), n});
}

void Gossipsub::queue_inbound(const std::shared_ptr<InboundLine>& line, ByteView bytes, bool more_read) {
  // A stranger's RPC past the strangers' share is dropped unparsed; the share of the peers the
  // owner works with is their streams' own bound.
  const bool stranger = !swarm_->is_wanted(line->peer);
  if (stranger && (strangers_verify_bytes_ + bytes.size() > config_.max_strangers_verify_bytes ||
                   strangers_verify_rpcs_ + 1 > config_.max_strangers_verify_rpcs)) {
    ++counters_.dropped_rpcs;
    dropped("strangers' RPCs waiting for signature checks", [&] {
      return std::to_string(strangers_verify_rpcs_) + " of " + std::to_string(config_.max_strangers_verify_rpcs) +
             " RPCs, " + std::to_string(strangers_verify_bytes_) + " of " +
             std::to_string(config_.max_strangers_verify_bytes) + " bytes held; this one " +
             std::to_string(bytes.size()) + " bytes";
    }, line->peer);
    return;
  }
  auto p = std::make_shared<PendingRpc>();
  if (!p->rpc.ParseFromArray(bytes.data(), static_cast<int>(bytes.size()))) return;
  p->bytes = bytes.size();
  p->stranger = stranger;
  p->checks.resize(static_cast<std::size_t>(p->rpc.publish_size()));
  // A graylisted peer's RPC is dropped whole when its turn comes: not worth a signature thread's time.
  p->graylisted = graylisted(line->peer);
  if (!p->graylisted && p->rpc.publish_size() > 0) {
    p->raw.assign(bytes.begin(), bytes.end());
    find_wires(p->raw, &p->rpc, p->checks);
  }
  // The strict checks and ids of the messages of topics we take; the others are dropped unchecked
  // when their turn comes.
  std::size_t to_check = 0;
  for (int i = 0; !p->graylisted && i < p->rpc.publish_size(); ++i) {
    const auto& m = p->rpc.publish(i);
    if (!mesh_.count(m.topic())) continue;
    auto& c = p->checks[static_cast<std::size_t>(i)];
    precheck(&m, c);
    if (c.key) ++to_check;
  }
  if (stranger && strangers_verify_messages_ + to_check > config_.max_strangers_verify_messages) {
    ++counters_.dropped_rpcs;
    dropped("strangers' messages waiting for signature checks", [&] {
      return std::to_string(strangers_verify_messages_) + " of " +
             std::to_string(config_.max_strangers_verify_messages) + " waiting; this RPC " +
             std::to_string(to_check);
    }, line->peer);
    return;
  }
  if (stranger) {
    p->reserved = to_check;
    strangers_verify_messages_ += to_check;
  } else {
    // A lone message, with nothing ahead of it, nothing read behind it and every signature thread
    // asleep, is checked here when its turn comes, which is at once: a thread would cost a wake-up
    // each way, some 30 µs against a check of 70, while this thread waited for it with nothing else
    // to do. Under load the threads are awake or RPCs are read in batches, and the checks go to them.
    // An owner that says it has time to spare keeps the checks of a small RPC too; a large one (a
    // peer may pack thousands of messages into one) still goes to the threads, so that no single RPC
    // holds this thread for long. Strangers' checks never take this thread's time: theirs are
    // handed out from drain_inbound, a few at a time.
    const int messages = p->rpc.publish_size();
    const bool check_here = (owner_has_time() && messages <= kMostChecksHere) ||
                            (!more_read && messages == 1 && line->queue.empty() && signature_pool_->idle());
    start_checks(line, p, p->checks.size(), check_here);
  }
  line->bytes += p->bytes;
  if (p->stranger) {
    strangers_verify_bytes_ += p->bytes;
    ++strangers_verify_rpcs_;
  }
  line->queue.push_back(std::move(p));
  drain_inbound(line);
}

void Gossipsub::start_checks(const std::shared_ptr<InboundLine>& line, const std::shared_ptr<PendingRpc>& p,
                             std::size_t most, bool check_here) {
  const auto queue = p->stranger ? SignatureThreads::Queue::strangers : SignatureThreads::Queue::peers;
  for (std::size_t started = 0; p->next < p->rpc.publish_size() && started < most; ++p->next) {
    const int i = p->next;
    auto& c = p->checks[static_cast<std::size_t>(i)];
    if (!c.key) continue;
    const HashedId k{view_of(*c.id), c.id_hash};
    // Copies already delivered are dropped unchecked when their turn comes, and a copy another
    // peer's is being checked for is checked then only if that one failed.
    if (seen_.contains(k) || published_.contains(k) || verifying_.contains(k) || check_here) continue;
    verifying_.try_emplace(k);
    ++p->outstanding;
    ++started;
    signature_pool_->submit(
        [p, i, &c, key = *c.key] {
          const auto& msg = p->rpc.publish(i);
          const Bytes input = c.wire.empty() ? signing_input(msg) : wire::signing_input(c.wire, c.unsigned_bytes);
          c.verdict = key.verify(input, base::as_bytes(msg.signature())) ? 1 : 0;
        },
        [weak = weak_from_this(), line, p, i, &c] {
          auto self = weak.lock();
          if (!self) return;
          if (auto v = self->verifying_.find({view_of(*c.id), c.id_hash}); v != self->verifying_.kNone)
            self->verifying_.erase(v);
          --p->outstanding;
          ++self->counters_.signature_checks;
          if (c.verdict == 0) ++line->wrong_signatures;
          // Counted at once, so that what the sender has waiting behind this meets its standing
          // as it now is.
          if (c.verdict == 0 && self->score_ && self->peers_.count(line->peer)) {
            self->score_->invalid_message(line->peer, p->rpc.publish(i).topic());
            c.charged = true;
          }
          self->drain_inbound(line);
        },
        queue);
  }
}

void Gossipsub::drain_inbound(const std::shared_ptr<InboundLine>& line_ptr) {
  auto& line = *line_ptr;
  while (!line.queue.empty() && line.queue.front()->outstanding == 0) {
    auto& front = line.queue.front();
    if (front->stranger && !front->graylisted && !stopped_ && front->next < front->rpc.publish_size()) {
      // Graylisted by now, while here or for its own wrong signatures: nothing more of it is
      // checked, and none of it counts. (One that left for other reasons is judged by its standing
      // when this was read, as everyone's last words are.)
      if (graylisted(line.peer) && (peers_.count(line.peer) || line.wrong_signatures > 0)) {
        front->graylisted = true;
      } else {
        start_checks(line_ptr, front, config_.strangers_checks_at_once, /*check_here=*/false);
        continue;
      }
    }
    auto p = std::move(front);
    line.queue.pop_front();
    line.bytes -= p->bytes;
    if (p->stranger) {
      strangers_verify_bytes_ -= p->bytes;
      --strangers_verify_rpcs_;
      strangers_verify_messages_ -= p->reserved;
    }
    if (!stopped_) handle_parsed_rpc(line.peer, &p->rpc, p->checks, p->graylisted);
  }
  if (line.room) line.room->cancel();
}

void Gossipsub::send(const PeerId& to, Bytes rpc) {
  if (!held_sends_.empty()) {
    held_sends_.push_back({nullptr, to, std::move(rpc)});
    return;
  }
  send_now(to, std::move(rpc));
}

bool Gossipsub::write_rpc(const PeerId& peer, Bytes rpc) {
  if (!peers_.count(peer)) return false;
  send(peer, std::move(rpc));
  return true;
}

void Gossipsub::release_held_sends() {
  while (!held_sends_.empty() && (!held_sends_.front().job || held_sends_.front().job->done)) {
    auto h = std::move(held_sends_.front());
    held_sends_.pop_front();
    if (!h.job) {
      send_now(*h.to, std::move(h.rpc));
      continue;
    }
    signing_bytes_ -= h.job->data_bytes;
    auto bytes = wire::rpc_of_message(h.job->message);
    cache_message({h.job->id_key, h.job->id_hash}, std::move(h.job->message), h.job->topic);
    std::size_t left = h.job->targets.size();
    for (const auto& p : h.job->targets) send_now(p, --left == 0 ? std::move(bytes) : bytes);
  }
}

void Gossipsub::send_now(const PeerId& to, Bytes rpc) {
  auto it = peers_.find(to);
  if (it == peers_.end()) return;
  auto& st = it->second;
  // A peer that does not read is dropped from, not buffered for without end.
  if (st.queued_bytes + rpc.size() > config_.max_peer_queue_bytes) return;
  st.queued_bytes += rpc.size();
  st.queue.push_back(std::move(rpc));
  if (!st.writing) asio::co_spawn(swarm_->executor(), open_and_write(to), asio::detached);
}

asio::awaitable<void> Gossipsub::open_and_write(PeerId peer) {
  auto self = shared_from_this();
  auto it = peers_.find(peer);
  if (it == peers_.end() || it->second.writing) co_return;
  // One writer per peer, opening the stream included. A peer that leaves and comes back while we
  // are suspended is a new PeerState with its own writer: this one then stops.
  const std::uint64_t epoch = it->second.epoch;
  it->second.writing = true;
  auto current = [&] {
    auto i = peers_.find(peer);
    return i != peers_.end() && i->second.epoch == epoch ? i : peers_.end();
  };
  bool fresh = false;  // the stream was opened for the batch now being written
  Bytes batch;         // kept across batches, so it is allocated once
  for (;;) {
    if (!it->second.stream) {
      auto st = co_await swarm_->open_stream(peer, meshsub_protocols());
      if ((it = current()) == peers_.end()) co_return;
      if (!st) {
        // The peer does not speak gossipsub (or is gone); it stays out of every mesh.
        it->second.queue.clear();
        it->second.queued_bytes = 0;
        break;
      }
      it->second.stream = st.value();
      fresh = true;
    }
    if (it->second.queue.empty()) break;
    std::vector<Bytes> batch_rpcs;
    batch.clear();
    while (!it->second.queue.empty() && batch.size() < 256 * 1024) {
      auto& m = it->second.queue.front();
      append_varint(batch, m.size());
      batch.insert(batch.end(), m.begin(), m.end());
      it->second.queued_bytes -= m.size();
      batch_rpcs.push_back(std::move(m));
      it->second.queue.pop_front();
    }
    auto stream = it->second.stream;
    auto w = co_await stream->write(batch);
    if ((it = current()) == peers_.end()) co_return;
    if (w) {
      fresh = false;
      continue;
    }
    // The stream died, usually with the connection under it, while the peer may still be connected
    // over another one (both sides dialled, or a relayed connection gave way to a direct one). The
    // batch goes again on a new stream; one that fails on a fresh stream as well is dropped.
    stream->reset();
    if (it->second.stream == stream) it->second.stream.reset();
    if (!fresh) {
      for (auto r = batch_rpcs.rbegin(); r != batch_rpcs.rend(); ++r) {
        it->second.queued_bytes += r->size();
        it->second.queue.push_front(std::move(*r));
      }
    }
    fresh = false;
  }
  it->second.writing = false;
}

Bytes Gossipsub::sub_rpc(const std::string& topic, bool subscribe) const {
  pb::RPC rpc;
  auto* s = rpc.add_subscriptions();
  s->set_subscribe(subscribe);
  s->set_topic_id(topic);
  return serialize(rpc);
}

void Gossipsub::send_control(const PeerId& to, const std::string& kind, const std::string& topic,
                             std::uint64_t backoff) {
  pb::RPC rpc;
  auto* c = rpc.mutable_control();
  if (kind == "graft") {
    c->add_graft()->set_topic_id(topic);
  } else {
    auto* p = c->add_prune();
    p->set_topic_id(topic);
    p->set_backoff(backoff);
  }
  send(to, serialize(rpc));
}

void Gossipsub::subscribe(const std::string& topic) {
  if (mesh_.count(topic)) return;
  auto& mesh = mesh_[topic];
  for (const auto& [peer, st] : peers_) send(peer, sub_rpc(topic, true));
  // Join through the fanout peers first, as the gossipsub router description suggests, then fill up.
  if (auto f = fanout_.find(topic); f != fanout_.end()) {
    for (const auto& p : f->second)
      if (mesh.size() < config_.mesh_n && peer_score(p) >= 0) mesh_add(topic, p);
    fanout_.erase(f);
    fanout_last_pub_.erase(topic);
  }
  std::vector<PeerId> candidates;
  for (const auto& [peer, st] : peers_)
    if (st.topics.count(topic) && !mesh.count(peer) && !in_backoff(topic, peer) && peer_score(peer) >= 0)
      candidates.push_back(peer);
  for (const auto& p : pick(candidates, config_.mesh_n > mesh.size() ? config_.mesh_n - mesh.size() : 0)) mesh_add(topic, p);
  for (const auto& p : mesh) send_control(p, "graft", topic);
}

void Gossipsub::unsubscribe(const std::string& topic) {
  auto it = mesh_.find(topic);
  if (it == mesh_.end()) return;
  for (const auto& p : it->second) {
    send_control(p, "prune", topic, static_cast<std::uint64_t>(config_.unsubscribe_backoff.count()));
    set_backoff(topic, p, config_.unsubscribe_backoff);
    if (score_) score_->prune(p, topic);
  }
  mesh_.erase(it);
  for (const auto& [peer, st] : peers_) send(peer, sub_rpc(topic, false));
}

void Gossipsub::forget_expired_seen() {
  seen_.forget_through(Clock::now());
}

bool Gossipsub::is_seen(HashedId id) {
  forget_expired_seen();
  return seen_.contains(id);
}

bool Gossipsub::seen(HashedId id) {
  if (is_seen(id)) return true;
  auto now = Clock::now();
  seen_.push(id, now + config_.seen_ttl);
  seen_.trim(config_.max_seen_ids);
  return false;
}

void Gossipsub::cache_message(HashedId id, Bytes wire, const std::string& topic) {
  const std::size_t bytes = wire.size();
  mcache_.put(id, CachedMessage{std::move(wire), topic, {}}, bytes, config_.max_cached_messages,
              config_.max_cached_bytes);
}

base::Result<Bytes> Gossipsub::publish(const std::string& topic, ByteView data,
                                       std::optional<std::vector<PeerId>> only_to) {
  if (data.size() > config_.max_transmit_bytes)
    return base::Error{"message of " + std::to_string(data.size()) + " bytes exceeds the limit of " +
                       std::to_string(config_.max_transmit_bytes)};
  const auto& from = swarm_->local_peer_id().bytes();
  std::uint64_t n = ++seqno_;
  std::array<std::uint8_t, 8> seqno{};
  for (int i = 0; i < 8; ++i) seqno[i] = static_cast<std::uint8_t>(n >> (56 - 8 * i));
  Bytes id = config_.message_id(IdInput{from, seqno, data, topic});
  const HashedId hid = HashedId::of(view_of(id));
  // Refused up front, but only marked seen once someone gets it: a publish that fails for want of
  // peers must not block the same bytes when they are sent again.
  if (is_seen(hid)) return base::Error{"duplicate message id"};

  std::set<PeerId> targets;
  if (only_to) {
    for (const auto& p : *only_to)
      if (peers_.count(p) && peer_score(p) >= config_.thresholds.publish_threshold) targets.insert(p);
  } else if (config_.flood_publish) {
    for (const auto& [peer, st] : peers_)
      if (st.topics.count(topic) && peer_score(peer) >= config_.thresholds.publish_threshold) targets.insert(peer);
  } else if (auto mi = mesh_.find(topic); mi != mesh_.end()) {
    targets = mi->second;
  } else {
    auto& f = fanout_[topic];
    if (f.empty()) {
      std::vector<PeerId> c;
      for (const auto& [peer, st] : peers_)
        if (st.topics.count(topic)) c.push_back(peer);
      for (const auto& p : pick(c, config_.mesh_n)) f.insert(p);
    }
    targets = f;
    fanout_last_pub_[topic] = Clock::now();
  }
  if (targets.empty()) return base::Error{"no peers subscribed to " + topic};
  seen(hid);
  const auto now = Clock::now();
  while (!published_order_.empty() && published_order_.front().first <= now) {
    // An entry goes with the record of its latest assignment; records of earlier ones (an id
    // published again) find a later time there and leave it.
    const auto f = published_order_.front().second;
    if (published_.live(f) && published_[f] == published_order_.front().first) published_.erase(f);
    published_order_.pop_front();
  }
  const auto slot = published_.try_emplace(hid).first;
  published_[slot] = now + config_.published_ids_ttl;
  published_order_.emplace_back(now + config_.published_ids_ttl, slot);
  auto job = std::make_shared<SignJob>();
  job->id_key = key_of(id);
  job->id_hash = hid.hash;
  job->targets = std::move(targets);
  job->message = wire::unsigned_publish(from, data, seqno, topic);
  job->topic = topic;
  job->data_bytes = data.size();
  signing_bytes_ += data.size();
  held_sends_.push_back({job, std::nullopt, {}});
  if (signature_pool_ && signing_bytes_ <= kMaxSigningBytes && !owner_has_time()) {
    signature_pool_->submit(
        [job, &identity = swarm_->identity()] {
          auto sig = identity.sign(job->message);
          wire::finish_publish(job->message, sig);
        },
        [weak = weak_from_this(), job] {
          job->done = true;
          if (auto self = weak.lock()) self->release_held_sends();
        });
  } else {
    auto sig = swarm_->identity().sign(job->message);
    wire::finish_publish(job->message, sig);
    job->done = true;
    release_held_sends();
  }
  return id;
}

void Gossipsub::handle_rpc(const PeerId& from, ByteView bytes) {
  pb::RPC rpc;
  if (!rpc.ParseFromArray(bytes.data(), static_cast<int>(bytes.size()))) return;
  const bool gray = graylisted(from);
  std::vector<Precheck> checks(static_cast<std::size_t>(rpc.publish_size()));
  if (!gray && !checks.empty()) find_wires(bytes, &rpc, checks);
  handle_parsed_rpc(from, &rpc, checks, gray);
}

void Gossipsub::find_wires(ByteView bytes, const void* parsed, std::vector<Precheck>& checks) {
  const auto& rpc = *static_cast<const pb::RPC*>(parsed);
  if (!wire::publish_entries(bytes, entries_) || entries_.size() != checks.size()) return;
  for (std::size_t i = 0; i < checks.size(); ++i) {
    auto unsigned_bytes = wire::canonical_unsigned_bytes(entries_[i]);
    // The size is a cheap guard that the walk and libprotobuf agree on which message is which.
    if (!unsigned_bytes || entries_[i].size() != rpc.publish(static_cast<int>(i)).ByteSizeLong()) continue;
    checks[i].wire = entries_[i];
    checks[i].unsigned_bytes = *unsigned_bytes;
  }
}

std::optional<PublicKey> Gossipsub::strict_signer_key(const void* raw) {
  const auto& m = *static_cast<const pb::Message*>(raw);
  // gossip_signer_of's rules on the message itself first; what it then works out from `from` alone
  // is remembered per author.
  if (!fields_acceptable(m, config_.max_transmit_bytes)) return std::nullopt;
  if (!m.has_key())
    if (auto it = signers_.find(std::string_view(m.from())); it != signers_.end()) return it->second.key;
  auto signer = gossip_signer_of(m, config_.max_transmit_bytes);
  if (!signer) return std::nullopt;
  const PublicKey key = signer->key;
  if (!m.has_key()) {
    if (signers_.size() >= kMaxRememberedSigners) signers_.clear();
    signers_.emplace(m.from(), Signer{std::move(signer->author), key});
  }
  return key;
}

PeerId Gossipsub::author_of(const void* raw) {
  const auto& m = *static_cast<const pb::Message*>(raw);
  if (auto it = signers_.find(std::string_view(m.from())); it != signers_.end()) return it->second.author;
  auto author = PeerId::from_bytes(base::as_bytes(m.from()));
  assert(author);  // the strict checks have parsed these bytes already
  return std::move(author).value();
}

void Gossipsub::precheck(const void* raw, Precheck& check) {
  const auto& m = *static_cast<const pb::Message*>(raw);
  check.strict_checked = true;
  check.key = strict_signer_key(raw);
  if (check.key) {
    check.id = config_.message_id(id_input_of(m));
    check.id_hash = id_hash(view_of(*check.id));
  }
}

void Gossipsub::handle_parsed_rpc(const PeerId& from, const void* raw, std::vector<Precheck>& checks,
                                  bool graylisted_when_read) {

  const auto& rpc = *static_cast<const pb::RPC*>(raw);
  auto pit = peers_.find(from);
  // Graylisted: nothing it says counts. A peer still here is judged by its standing now as well.
  if (graylisted_when_read || (pit != peers_.end() && graylisted(from))) return;
  if (pit == peers_.end()) {
    // The peer left after this RPC was read: its end is often seen while the RPC still waits for
    // its signature checks. The messages it carried were sent while it was here and count as any
    // others, judged by its standing when they were read (leaving the mesh with few deliveries
    // costs a peer enough to graylist it); what it said of itself (subscriptions, control) no
    // longer applies.
    for (int i = 0; i < rpc.publish_size(); ++i)
      handle_message(from, &rpc.publish(i), checks[static_cast<std::size_t>(i)], true);
    return;
  }
  for (const auto& s : rpc.subscriptions()) {
    const auto& topic = s.topic_id();
    if (s.subscribe()) {
      if (pit->second.topics.size() >= config_.max_topics_per_peer) continue;
      if (config_.accept_subscription && !config_.accept_subscription(from, topic)) continue;
      pit->second.topics.insert(topic);
    } else {
      pit->second.topics.erase(topic);
      mesh_remove(topic, from);
      if (auto f = fanout_.find(topic); f != fanout_.end()) f->second.erase(from);
    }
  }
  for (int i = 0; i < rpc.publish_size(); ++i) {
    handle_message(from, &rpc.publish(i), checks[static_cast<std::size_t>(i)]);
    // Graylisted by what it sent: the rest of what it says no longer counts, and costs no check.
    if (graylisted(from)) return;
  }
  if (!rpc.has_control()) return;
  const auto& c = rpc.control();
  for (const auto& g : c.graft()) {
    const auto& topic = g.topic_id();
    auto m = mesh_.find(topic);
    bool refuse = m == mesh_.end() || (config_.accept_subscription && !config_.accept_subscription(from, topic));
    if (!refuse && in_backoff(topic, from)) {
      refuse = true;
      if (score_) {
        score_->behaviour_penalty(from);  // grafting while told to back off
        // Straight after the prune it is a flood, not a clock skew: penalised twice.
        auto b = backoff_.find({topic, from});
        if (b != backoff_.end() && b->second - config_.prune_backoff + config_.graft_flood_threshold > Clock::now())
          score_->behaviour_penalty(from);
      }
    }
    if (!refuse && peer_score(from) < 0) refuse = true;
    if (refuse) {
      send_control(from, "prune", topic, static_cast<std::uint64_t>(config_.prune_backoff.count()));
      continue;
    }
    // A full mesh still takes peers we dialled: an inbound crowd cannot squeeze them out.
    if (m->second.size() >= config_.mesh_n_high && !pit->second.outbound) {
      send_control(from, "prune", topic, static_cast<std::uint64_t>(config_.prune_backoff.count()));
      set_backoff(topic, from, config_.prune_backoff);
      continue;
    }
    mesh_add(topic, from);
  }
  for (const auto& p : c.prune()) {
    const auto& topic = p.topic_id();
    mesh_remove(topic, from);
    auto backoff = std::max<std::chrono::seconds>(config_.prune_backoff, std::chrono::seconds(std::min<std::uint64_t>(p.backoff(), 24 * 3600)));
    set_backoff(topic, from, backoff);
  }
  pb::RPC reply;
  bool gossip_ok = peer_score(from) >= config_.thresholds.gossip_threshold;
  if (gossip_ok && pit->second.ihave_count < config_.max_ihave_messages) {
    pb::ControlIWant* iwant = nullptr;
    for (const auto& ih : c.ihave()) {
      if (++pit->second.ihave_count > config_.max_ihave_messages) break;
      if (!mesh_.count(ih.topic_id())) continue;
      for (const auto& id : ih.message_ids()) {
        if (pit->second.iwant_asked >= config_.max_ihave_length) break;
        const auto hid = HashedId::of(id);
        if (seen_.contains(hid)) continue;
        if (!iwant) iwant = reply.mutable_control()->add_iwant();
        iwant->add_message_ids(id);
        if (score_) promises_.try_emplace(hid, Promise{from, Clock::now() + config_.iwant_followup});
        ++pit->second.iwant_asked;
      }
    }
  }
  for (const auto& iw : c.iwant()) {
    if (!gossip_ok) break;
    for (const auto& id : iw.message_ids()) {
      auto* cm = mcache_.find(HashedId::of(id));
      if (!cm) continue;
      if (++cm->sent_by_iwant[from] > config_.gossip_retransmission) continue;
      pb::Message msg;
      if (msg.ParseFromArray(cm->wire.data(), static_cast<int>(cm->wire.size()))) *reply.add_publish() = msg;
    }
  }
  if (reply.publish_size() > 0 || reply.has_control()) send(from, serialize(reply));
}

void Gossipsub::handle_message(const PeerId& from, const void* raw, Precheck& check, bool from_gone) {
  const auto& m = *static_cast<const pb::Message*>(raw);
  // We relay only within our meshes, so a message of another topic is nobody's business here: it
  // is dropped before any check and is not marked seen (a copy may come once we subscribe).
  if (!mesh_.count(m.topic())) {
    ++counters_.unsubscribed_messages;
    return;
  }
  if (!check.strict_checked) precheck(raw, check);
  if (!check.key) return;
  const HashedId id{view_of(*check.id), check.id_hash};
  // The id is checked before the signature: duplicates are the common case and cost no verify.
  if (seen_.contains(id)) {
    if (score_ && !from_gone) score_->duplicate_delivery(from, id);
    return;
  }
  if (auto p = published_.find(id); p != published_.kNone && published_[p] > Clock::now()) return;
  if (auto p = promises_.find(id); p != promises_.kNone) promises_.erase(p);
  if (check.verdict < 0) {
    ++counters_.signature_checks;
    check.verdict = check.key->verify(check.wire.empty() ? signing_input(m)
                                                         : wire::signing_input(check.wire, check.unsigned_bytes),
                                      base::as_bytes(m.signature()))
                        ? 1
                        : 0;
  }
  if (check.verdict != 1) {
    if (score_ && !from_gone && !check.charged) score_->invalid_message(from, m.topic());
    return;
  }
  const ByteView author = base::as_bytes(m.from());
  if (std::ranges::equal(author, swarm_->local_peer_id().bytes())) return;
  seen(id);
  if (score_ && !from_gone) score_->first_delivery(from, m.topic(), id);
  // The bytes that came, when they are what encoding the message again would give.
  Bytes encoded = check.wire.empty() ? serialize(m) : Bytes(check.wire.begin(), check.wire.end());
  auto rpc = wire::rpc_of_message(encoded);
  cache_message(id, std::move(encoded), m.topic());
  if (mesh_.count(m.topic())) {
    Message out{author_of(raw), m.topic(), bytes_of(m.data()), bytes_of(m.seqno()), std::move(*check.id)};
    for (auto& h : handlers_) h(out);
    if (messages_taken_) deliver(std::move(out));
  }
  forward_message(from, m.topic(), std::move(rpc), author);
}

void Gossipsub::deliver(Message m) {
  // Past half the bound only the messages of the peers the owner works with are still taken.
  const std::size_t waiting = channel_.first.queued();
  if (waiting >= config_.max_undelivered ||
      (waiting >= config_.max_undelivered / 2 && !swarm_->is_wanted(m.source))) {
    ++counters_.dropped_deliveries;
    dropped("received messages not yet taken", [&] {
      return std::to_string(waiting) + " of " + std::to_string(config_.max_undelivered) + " waiting, strangers' " +
             "taken up to " + std::to_string(config_.max_undelivered / 2);
    }, m.source);
    return;
  }
  channel_.first.send(std::move(m));
}

void Gossipsub::forward_message(const PeerId& from, const std::string& topic, Bytes rpc, ByteView source) {
  if (config_.forward && !config_.forward(topic)) return;
  auto mi = mesh_.find(topic);
  if (mi == mesh_.end()) return;
  auto target = [&](const PeerId& p) { return !(p == from) && !std::ranges::equal(p.bytes(), source); };
  // The last peer takes the bytes themselves, not a copy. send() leaves the mesh as it is.
  auto left = std::ranges::count_if(mi->second, target);
  for (const auto& p : mi->second)
    if (target(p)) send(p, --left == 0 ? std::move(rpc) : rpc);
}

bool Gossipsub::in_backoff(const std::string& topic, const PeerId& peer) const {
  auto it = backoff_.find({topic, peer});
  return it != backoff_.end() && it->second > Clock::now();
}

void Gossipsub::set_backoff(const std::string& topic, const PeerId& peer, std::chrono::seconds d) {
  auto until = Clock::now() + d;
  auto& b = backoff_[{topic, peer}];
  b = std::max(b, until);
}

std::vector<PeerId> select_mesh_survivors(std::vector<MeshCandidate> peers, std::size_t d, std::size_t d_score,
                                          std::size_t d_out, std::mt19937_64& rng) {
  // Shuffled first, so peers of equal score are kept at random.
  std::shuffle(peers.begin(), peers.end(), rng);
  std::stable_sort(peers.begin(), peers.end(), [](const auto& a, const auto& b) { return a.score > b.score; });
  auto best = static_cast<std::ptrdiff_t>(std::min(d_score, peers.size()));
  std::shuffle(peers.begin() + best, peers.end(), rng);
  const std::size_t n = std::min(d, peers.size());
  std::size_t outbound = 0;
  for (std::size_t i = 0; i < n; ++i) outbound += peers[i].outbound;
  if (outbound < d_out) {
    // Move every outbound peer of the selection to its front, then as many outbound peers from
    // outside as the quota lacks; whoever that pushes past position n (random picks first, then
    // the lowest scores) is dropped.
    auto to_front = [&](std::size_t i) { std::rotate(peers.begin(), peers.begin() + i, peers.begin() + i + 1); };
    for (std::size_t i = 0; i < n; ++i)
      if (peers[i].outbound) to_front(i);
    std::size_t need = d_out - outbound;
    for (std::size_t i = n; i < peers.size() && need > 0; ++i)
      if (peers[i].outbound) to_front(i), --need;
  }
  std::vector<PeerId> out;
  for (std::size_t i = 0; i < n; ++i) out.push_back(peers[i].peer);
  return out;
}

std::vector<PeerId> Gossipsub::pick(const std::vector<PeerId>& from, std::size_t n) {
  std::vector<PeerId> v = from;
  std::shuffle(v.begin(), v.end(), rng_);
  if (v.size() > n) v.erase(v.begin() + static_cast<std::ptrdiff_t>(n), v.end());
  return v;
}

asio::awaitable<void> Gossipsub::heartbeat_loop() {
  std::weak_ptr<Gossipsub> weak = shared_from_this();
  asio::steady_timer t(swarm_->executor(), config_.heartbeat_initial_delay);
  for (;;) {
    co_await t.async_wait(asio::as_tuple(asio::use_awaitable));
    auto self = weak.lock();
    if (!self || stopped_) co_return;
    heartbeat();
    t.expires_after(config_.heartbeat_interval);
  }
}

void Gossipsub::heartbeat() {
  auto now = Clock::now();
  ++heartbeats_;
  if (score_) {
    score_->refresh(now);
    promises_.for_each([&](auto slot) {
      if (promises_[slot].by > now) return;
      score_->behaviour_penalty(*promises_[slot].from);  // advertised, asked for, never sent
      promises_.erase(slot);
    });
  }
  for (auto& [peer, st] : peers_) {
    st.ihave_count = 0;
    st.iwant_asked = 0;
  }
  for (auto it = backoff_.begin(); it != backoff_.end();)
    it = it->second <= now ? backoff_.erase(it) : std::next(it);

  for (auto& [topic, mesh] : mesh_) {
    std::vector<PeerId> drop;
    for (const auto& peer : mesh) {
      auto p = peers_.find(peer);
      if (p == peers_.end() || !p->second.topics.count(topic)) {
        drop.push_back(peer);
      } else if (peer_score(peer) < 0) {
        send_control(peer, "prune", topic, static_cast<std::uint64_t>(config_.prune_backoff.count()));
        set_backoff(topic, peer, config_.prune_backoff);
        drop.push_back(peer);
      }
    }
    for (const auto& p : drop) mesh_remove(topic, p);
    if (mesh.size() < config_.mesh_n_low) {
      std::vector<PeerId> c;
      for (const auto& [peer, st] : peers_)
        if (st.topics.count(topic) && !mesh.count(peer) && !in_backoff(topic, peer) && peer_score(peer) >= 0 &&
            (!config_.accept_subscription || config_.accept_subscription(peer, topic)))
          c.push_back(peer);
      for (const auto& p : pick(c, config_.mesh_n - mesh.size())) {
        mesh_add(topic, p);
        send_control(p, "graft", topic);
      }
    } else if (mesh.size() > config_.mesh_n_high) {
      std::vector<MeshCandidate> all;
      for (const auto& p : mesh) all.push_back({p, peer_score(p), peers_[p].outbound});
      auto keep = select_mesh_survivors(std::move(all), config_.mesh_n, config_.retain_scores,
                                        config_.mesh_outbound_min, rng_);
      std::set<PeerId> kept(keep.begin(), keep.end());
      for (const auto& p : mesh)
        if (!kept.count(p)) {
          send_control(p, "prune", topic, static_cast<std::uint64_t>(config_.prune_backoff.count()));
          set_backoff(topic, p, config_.prune_backoff);
          if (score_) score_->prune(p, topic);
        }
      mesh = std::move(kept);
    }
    // Enough peers, but fewer than D_out that we dialled: graft outbound ones to make up the quota.
    if (mesh.size() >= config_.mesh_n_low) {
      std::size_t outbound = 0;
      for (const auto& p : mesh) outbound += peers_[p].outbound;
      if (outbound < config_.mesh_outbound_min) {
        std::vector<PeerId> c;
        for (const auto& [peer, st] : peers_)
          if (st.outbound && st.topics.count(topic) && !mesh.count(peer) && !in_backoff(topic, peer) &&
              peer_score(peer) >= 0 && (!config_.accept_subscription || config_.accept_subscription(peer, topic)))
            c.push_back(peer);
        for (const auto& p : pick(c, config_.mesh_outbound_min - outbound)) {
          mesh_add(topic, p);
          send_control(p, "graft", topic);
        }
      }
    }
    // Opportunistic graft: a mesh whose median peer scores poorly takes in a few better peers.
    if (score_ && config_.opportunistic_graft_ticks > 0 && heartbeats_ % config_.opportunistic_graft_ticks == 0 &&
        mesh.size() > 1) {
      std::vector<double> scores;
      for (const auto& p : mesh) scores.push_back(peer_score(p));
      std::sort(scores.begin(), scores.end());
      double median = scores[scores.size() / 2];
      if (median < config_.thresholds.opportunistic_graft_threshold) {
        std::vector<PeerId> c;
        for (const auto& [peer, st] : peers_)
          if (st.topics.count(topic) && !mesh.count(peer) && !in_backoff(topic, peer) && peer_score(peer) > median)
            c.push_back(peer);
        for (const auto& p : pick(c, config_.opportunistic_graft_peers)) {
          mesh_add(topic, p);
          send_control(p, "graft", topic);
        }
      }
    }
  }

  for (auto it = fanout_last_pub_.begin(); it != fanout_last_pub_.end();) {
    if (now - it->second > config_.fanout_ttl) {
      fanout_.erase(it->first);
      it = fanout_last_pub_.erase(it);
    } else {
      ++it;
    }
  }
  for (auto& [topic, f] : fanout_) {
    for (auto it = f.begin(); it != f.end();) {
      auto p = peers_.find(*it);
      it = (p == peers_.end() || !p->second.topics.count(topic)) ? f.erase(it) : std::next(it);
    }
  }

  // Gossip: the ids of the last history_gossip windows to D_lazy non-mesh peers per topic.
  std::map<std::string, std::vector<std::string>> recent;
  mcache_.for_recent(config_.history_gossip, [&](std::string_view id, const CachedMessage& cm) {
    recent[cm.topic].emplace_back(id);
  });
  for (auto& [topic, ids] : recent) {
    const std::set<PeerId>* mesh = nullptr;
    if (auto m = mesh_.find(topic); m != mesh_.end()) mesh = &m->second;
    else if (auto f = fanout_.find(topic); f != fanout_.end()) mesh = &f->second;
    if (!mesh) continue;
    std::vector<PeerId> c;
    for (const auto& [peer, st] : peers_)
      if (st.topics.count(topic) && !mesh->count(peer) && peer_score(peer) >= config_.thresholds.gossip_threshold)
        c.push_back(peer);
    std::size_t n = std::max<std::size_t>(config_.gossip_lazy, static_cast<std::size_t>(config_.gossip_factor * c.size()));
    if (ids.size() > config_.max_ihave_length) {
      std::shuffle(ids.begin(), ids.end(), rng_);
      ids.resize(config_.max_ihave_length);
    }
    pb::RPC rpc;
    auto* ih = rpc.mutable_control()->add_ihave();
    ih->set_topic_id(topic);
    for (const auto& id : ids) ih->add_message_ids(id);
    auto bytes = serialize(rpc);
    for (const auto& p : pick(c, n)) send(p, bytes);
  }

  mcache_.shift(config_.history_length);
}

std::vector<PeerId> Gossipsub::mesh_peers(const std::string& topic) const {
  auto it = mesh_.find(topic);
  if (it == mesh_.end()) return {};
  return {it->second.begin(), it->second.end()};
}

std::vector<PeerId> Gossipsub::topic_peers(const std::string& topic) const {
  std::vector<PeerId> out;
  for (const auto& [peer, st] : peers_)
    if (st.topics.count(topic)) out.push_back(peer);
  return out;
}

}  // namespace p2p::gossipsub
