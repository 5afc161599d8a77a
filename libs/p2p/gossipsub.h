// Gossipsub v1.1 ("/meshsub/1.1.0", also answering "/meshsub/1.0.0"): topic meshes of D peers kept
// between D_low and D_high by a heartbeat, fanout for topics we publish to without joining, flood
// publishing, a message cache gossiped through IHAVE/IWANT, GRAFT/PRUNE with backoff.
//
// Signing is strict: every message we publish carries from, seqno and an Ed25519 signature over
// "libp2p-pubsub:" ‖ the message without signature and key; every message we receive must carry the
// same, verified, or it is dropped before it is cached, delivered or forwarded. A message of a topic
// we do not subscribe to is dropped before any of that is worked out: we relay only within our
// meshes, so checking it would be work for nobody. The message id is pluggable
// (Config::message_id) because the agent's network uses its own.
//
// The owner controls topics through three hooks: accept_subscription (refuse a peer's subscription
// or graft to a topic), forward (refuse to relay a topic's messages) and publish's `only_to` (choose
// exactly which peers a publish goes to). Bounds on what one peer can make us do are Config fields.
//
// Our RPCs to a peer go over one outbound stream. When it dies while the peer is still connected
// over another connection (both sides dialled; a relayed connection gave way to a direct one), the
// next write opens a new stream there and the RPCs that failed go again.
//
// Peer scoring (score.h) is optional. Not here: peer exchange on PRUNE (we never send or accept PX).
#pragma once

#include <chrono>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "libs/async/channel.h"
#include "libs/base/throttle.h"
#include "libs/p2p/id_table.h"
#include "libs/p2p/score.h"
#include "libs/p2p/swarm.h"

namespace p2p {
class SignatureThreads;
}

namespace p2p::gossipsub {

inline constexpr std::string_view kProtocolV11 = "/meshsub/1.1.0";
inline constexpr std::string_view kProtocolV10 = "/meshsub/1.0.0";

struct Message {
  PeerId source;  // the author, proven by the signature
  std::string topic;
  Bytes data;
  Bytes seqno;
  Bytes id;
};

// The fields a message id may depend on, as they arrived (views into the message, valid for the call).
struct IdInput {
  ByteView from;
  ByteView seqno;
  ByteView data;
  const std::string& topic;
};
using MessageIdFn = std::function<Bytes(const IdInput&)>;
// libp2p's default: from ‖ seqno.
Bytes default_message_id(const IdInput& m);

// Work dropped at one of gossip's bounds, reported at most once per Config::drop_report_interval
// for each bound, so that a flood of drops does not become a flood of reports.
struct DropReport {
  std::string bound;      // what is bounded ("strangers' RPCs waiting for signature checks")
  std::string figures;    // how full it was when the latest was dropped
  std::string peer;       // whose the latest was
  std::uint64_t dropped;  // since the last report of this bound, the latest included
};

struct Config {
  std::size_t mesh_n = 6;        // D
  std::size_t mesh_n_low = 4;    // D_low
  std::size_t mesh_n_high = 12;  // D_high
  std::size_t mesh_outbound_min = 2;  // D_out
  std::size_t retain_scores = 4;      // D_score: best-scoring peers kept when an oversized mesh is pruned
  std::size_t gossip_lazy = 6;   // D_lazy
  double gossip_factor = 0.25;
  std::size_t history_length = 5;  // mcache windows
  std::size_t history_gossip = 3;  // windows gossiped
  std::chrono::milliseconds heartbeat_interval{1000};
  std::chrono::milliseconds heartbeat_initial_delay{100};
  std::chrono::seconds fanout_ttl{60};
  std::chrono::seconds seen_ttl{120};
  // Ids of our own published messages: a copy that comes back within this time is dropped before
  // its signature is checked, and costs the peer that returned it nothing.
  std::chrono::seconds published_ids_ttl{10};
  // Count bounds on what a flood of distinct messages can make us keep. The seen cache forgets its
  // oldest ids first (a message older than that may then be delivered twice); the message cache
  // drops its oldest messages, which are then no longer served to IWANT.
  std::size_t max_seen_ids = 500'000;
  std::size_t max_cached_messages = 20'000;
  std::size_t max_cached_bytes = 128 * 1024 * 1024;
  std::chrono::seconds prune_backoff{60};
  std::chrono::seconds unsubscribe_backoff{10};
  std::chrono::seconds graft_flood_threshold{10};
  bool flood_publish = true;
  std::size_t max_transmit_bytes = 1024 * 1024;  // one RPC on the wire, either way
  std::size_t max_ihave_length = 5000;           // ids per IHAVE we send and per peer per heartbeat we ask for
  std::size_t max_ihave_messages = 10;           // IHAVE messages a peer may send per heartbeat
  std::size_t gossip_retransmission = 3;         // IWANT answers per message per peer
  std::chrono::seconds iwant_followup{3};        // an IHAVE promise unmet by then costs the promiser
  std::size_t max_topics_per_peer = 512;         // subscriptions we remember for one peer
  std::size_t max_peer_queue_bytes = 32 * 1024 * 1024;  // unsent bytes for one peer before we drop
  // With signature threads, received RPCs wait for their checks. A peer's stream past
  // max_stream_verify_* is left unread until its checks catch up (a peer has one stream of each
  // protocol version); the RPCs of strangers, the peers the swarm does not want
  // (Swarm::set_wanted_peers), past max_strangers_verify_* in all are dropped as they are read, so
  // that strangers' floods never hold back the traffic of the peers the owner works with.
  std::size_t max_stream_verify_bytes = 8 * 1024 * 1024;
  std::size_t max_stream_verify_rpcs = 1024;
  std::size_t max_strangers_verify_bytes = 64 * 1024 * 1024;
  std::size_t max_strangers_verify_rpcs = 8192;
  // The same share counted in strangers' messages that wait for a signature check (an RPC may pack
  // thousands): an RPC that would take it past this is dropped as it is read. Strangers' checks
  // wait behind everyone else's on the signature threads, and go there a few of an RPC at a time,
  // each batch's wrong signatures counted before the next goes, so a forger is graylisted after a
  // few checks rather than after a whole RPC of them.
  std::size_t max_strangers_verify_messages = 2048;
  std::size_t strangers_checks_at_once = 4;
  // Received messages sent to messages() and not yet taken: past max_undelivered a message is
  // dropped, and a stranger's already past half of it.
  std::size_t max_undelivered = 65'536;
  // Told of drops at these bounds; unset: they are only counted (counters()).
  std::function<void(const DropReport&)> on_drops;
  std::chrono::seconds drop_report_interval{10};
  MessageIdFn message_id = default_message_id;
  // Threads that sign our messages and check the signatures of received ones while the network
  // thread goes on; 0 does both on the network thread. A lone received message that finds them
  // all asleep is checked on the network thread too (waking one costs half as much as the check).
  // Each peer's RPCs are still handled in the order they arrived, ours still go out in the order
  // they were sent, and every check is the same either way.
  std::size_t signature_threads = 0;
  // With signature threads: asked before work would go to them. True keeps every signature of
  // ours, and the checks of an RPC of a few messages, on the thread gossip runs on (it has time to
  // spare, and a hand-over costs more than it saves); false hands them over, a lone message to
  // sleeping threads excepted. Unset: false.
  std::function<bool()> owner_has_time;
  // Peer scoring; off when absent. With it, thresholds gate gossip, publishing and whole RPCs.
  std::optional<ScoreParams> score;
  ScoreThresholds thresholds;
  std::size_t opportunistic_graft_ticks = 60;
  std::size_t opportunistic_graft_peers = 2;
  // Refuses a peer's subscription or GRAFT to a topic. Default: accept.
  std::function<bool(const PeerId&, const std::string&)> accept_subscription;
  // Refuses to relay a topic's messages to others (delivery to us is unaffected). Default: relay.
  std::function<bool(const std::string&)> forward;
};

struct MeshCandidate {
  PeerId peer;
  double score = 0;
  bool outbound = false;  // we dialled it
};
// The d peers an oversized mesh keeps: the d_score best-scoring, the rest at random, then, should
// fewer than d_out of them be outbound, outbound peers from outside the selection replace the
// random and then the lowest-scoring picks, so an inbound flood cannot own the mesh.
std::vector<PeerId> select_mesh_survivors(std::vector<MeshCandidate> peers, std::size_t d, std::size_t d_score,
                                          std::size_t d_out, std::mt19937_64& rng);

class Gossipsub : public std::enable_shared_from_this<Gossipsub> {
 public:
  static std::shared_ptr<Gossipsub> create(std::shared_ptr<Swarm> swarm, Config config = {});
  ~Gossipsub();

  void subscribe(const std::string& topic);
  void unsubscribe(const std::string& topic);
  // Signs and sends; returns the message id. `only_to` replaces the usual choice of peers. Fails
  // for a message already seen (same id within seen_ttl), one too large, or when no peer gets it;
  // only a publish that goes out marks its id seen and caches the message.
  base::Result<Bytes> publish(const std::string& topic, ByteView data,
                              std::optional<std::vector<PeerId>> only_to = std::nullopt);

  // For a test's peer that plays a corrupt member: writes `rpc`, an RPC in its wire form, to `peer`
  // alone as it is, past the seen cache, the message cache and the choice of peers, so that one
  // signed message can go to one peer on one topic and its payload to another on another, or be
  // sent again later byte for byte. False when the peer is not connected.
  bool write_rpc(const PeerId& peer, Bytes rpc);

  void on_message(std::function<void(const Message&)> f) { handlers_.push_back(std::move(f)); }
  // Until it is taken nothing is queued for it.
  async::Receiver<Message> messages() {
    messages_taken_ = true;
    return std::move(channel_.second);
  }

  std::vector<PeerId> mesh_peers(const std::string& topic) const;
  std::vector<PeerId> topic_peers(const std::string& topic) const;
  bool is_subscribed(const std::string& topic) const { return mesh_.count(topic) > 0; }
  std::size_t seen_count() const { return seen_.size(); }
  std::size_t cached_count() const { return mcache_.size(); }
  std::size_t cached_bytes() const { return mcache_.bytes(); }
  void stop() { stopped_ = true; }
  struct Counters {
    std::uint64_t dropped_rpcs = 0;        // read from a stranger past the strangers' share of the checks
    std::uint64_t dropped_deliveries = 0;  // past max_undelivered
    std::uint64_t replaced_streams = 0;    // inbound streams that a peer's next one of the same protocol replaced
    std::uint64_t signature_checks = 0;    // of received messages, here or on the signature threads
    std::uint64_t unsubscribed_messages = 0;  // dropped unchecked: for a topic we do not subscribe to
  };
  const Counters& counters() const { return counters_; }
  double peer_score(const PeerId& p) const { return score_ ? score_->score(p) : 0; }
  // Nothing a graylisted peer says counts.
  bool graylisted(const PeerId& p) const { return peer_score(p) < config_.thresholds.graylist_threshold; }

 private:
  struct PeerState {
    bool outbound = false;
    std::set<std::string> topics;
    std::uint64_t epoch = 0;  // which connected spell of the peer this state belongs to
    std::shared_ptr<ByteStream> stream;
    std::deque<Bytes> queue;
    std::size_t queued_bytes = 0;
    bool writing = false;
    std::size_t ihave_count = 0, iwant_asked = 0;
  };
  // Byte strings as map keys, looked up through a view of their bytes, so that a look-up makes no
  // string of its own; the hash is std::hash's.
  struct IdHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view id) const noexcept { return std::hash<std::string_view>{}(id); }
  };
  template <class V>
  using IdMap = std::unordered_map<std::string, V, IdHash, std::equal_to<>>;
  struct Nothing {};
  // The author of a message and the key its signature is checked with.
  struct Signer {
    PeerId author;
    PublicKey key;
  };
  struct CachedMessage {
    Bytes wire;  // the protobuf Message
    std::string topic;
    std::map<PeerId, std::size_t> sent_by_iwant;
  };
  using Clock = std::chrono::steady_clock;
  // What was worked out about one received message before it was handled, so that nothing is
  // worked out twice: whether it passed the strict checks and with which key, its id, the
  // signature check's result once a verify thread has done it (-1: not checked ahead), and its bytes
  // as received when they are exactly libprotobuf's encoding of it (empty: they are not, or unknown).
  struct Precheck {
    bool strict_checked = false;
    std::optional<PublicKey> key;  // once strict_checked: none when the checks failed
    std::optional<Bytes> id;
    std::uint64_t id_hash = 0;  // id_hash(id), once there is an id
    int verdict = -1;
    bool charged = false;  // a wrong signature already counted against the sender
    ByteView wire;
    std::size_t unsigned_bytes = 0;  // of wire: what the signature covers
  };
  struct InboundLine;
  struct PendingRpc;
  struct SignJob;
  // A send held back behind a publish still being signed, so that RPCs leave in the order sent.
  struct HeldSend {
    std::shared_ptr<SignJob> job;  // a publish; else the RPC below for one peer
    std::optional<PeerId> to;
    Bytes rpc;
  };

  Gossipsub(std::shared_ptr<Swarm> swarm, Config config);
  void start();
  void peer_connected(const PeerId& peer, bool outbound);
  void peer_gone(const PeerId& peer);
  asio::awaitable<void> read_rpcs(PeerId peer, std::shared_ptr<ByteStream> st, std::string protocol);
  // A drop at `bound`; its figures are worked out only when the report goes out.
  void dropped(const std::string& bound, const std::function<std::string()>& figures, const PeerId& peer);
  asio::awaitable<void> open_and_write(PeerId peer);
  void handle_rpc(const PeerId& from, ByteView bytes);
  // `graylisted_when_read`: the sender's standing when the RPC was read (all that counts once it has left).
  // `checks`: one for each message of the RPC.
  void handle_parsed_rpc(const PeerId& from, const void* rpc, std::vector<Precheck>& checks,
                         bool graylisted_when_read);
  // `from_gone`: the peer left after the message was read; it is handled as any other, but scores
  // nothing for a peer that is no longer here.
  void handle_message(const PeerId& from, const void* msg, Precheck& check, bool from_gone = false);
  // The strict checks (see the .cpp) and the message's bytes as received, for `check`.
  void precheck(const void* msg, Precheck& check);
  void find_wires(ByteView rpc, const void* parsed, std::vector<Precheck>& checks);
  // The author of a message that passed the strict checks, copied from signers_ when it is there.
  PeerId author_of(const void* msg);
  std::optional<PublicKey> strict_signer_key(const void* msg);
  // `more_read`: further RPCs of the peer's are already read, waiting behind this one.
  void queue_inbound(const std::shared_ptr<InboundLine>& line, ByteView bytes, bool more_read);
  bool owner_has_time() const { return config_.owner_has_time && config_.owner_has_time(); }
  // Hands the checks of `p`'s messages from its next one on to the signature threads, at most `most`.
  void start_checks(const std::shared_ptr<InboundLine>& line, const std::shared_ptr<PendingRpc>& p, std::size_t most,
                    bool check_here);
  void drain_inbound(const std::shared_ptr<InboundLine>& line);
  // To messages(), within max_undelivered.
  void deliver(Message m);
  void send(const PeerId& to, Bytes rpc);
  void send_now(const PeerId& to, Bytes rpc);
  void release_held_sends();
  void send_control(const PeerId& to, const std::string& kind, const std::string& topic, std::uint64_t backoff = 0);
  // `source`: the author's id bytes.
  void forward_message(const PeerId& from, const std::string& topic, Bytes rpc, ByteView source);
  asio::awaitable<void> heartbeat_loop();
  void heartbeat();
  bool in_backoff(const std::string& topic, const PeerId& peer) const;
  void set_backoff(const std::string& topic, const PeerId& peer, std::chrono::seconds d);
  void forget_expired_seen();
  bool is_seen(HashedId id);
  bool seen(HashedId id);  // marks it seen; true when it already was
  void cache_message(HashedId id, Bytes wire, const std::string& topic);
  std::vector<PeerId> pick(const std::vector<PeerId>& from, std::size_t n);
  Bytes sub_rpc(const std::string& topic, bool subscribe) const;

  std::shared_ptr<Swarm> swarm_;
  Config config_;
  std::map<PeerId, PeerState> peers_;
  std::map<std::string, std::set<PeerId>> mesh_;  // topics we are subscribed to
  std::map<std::string, std::set<PeerId>> fanout_;
  std::map<std::string, Clock::time_point> fanout_last_pub_;
  std::map<std::pair<std::string, PeerId>, Clock::time_point> backoff_;
  IdQueue<Nothing> seen_;  // by the time each is forgotten
  WindowedCache<CachedMessage> mcache_;
  IdTable<Clock::time_point> published_;  // own ids -> forget after
  // When each assignment to published_ runs out; an id published again has several.
  std::deque<std::pair<Clock::time_point, IdTable<Clock::time_point>::Slot>> published_order_;
  std::vector<std::function<void(const Message&)>> handlers_;
  std::pair<async::Sender<Message>, async::Receiver<Message>> channel_ = async::unbounded_channel<Message>();
  std::optional<PeerScore> score_;
  struct Promise {
    std::optional<PeerId> from;  // always there; optional only for want of a default PeerId
    Clock::time_point by{};
  };
  IdTable<Promise> promises_;  // IWANT id -> who, by when
  std::size_t heartbeats_ = 0;
  void mesh_add(const std::string& topic, const PeerId& p);
  void mesh_remove(const std::string& topic, const PeerId& p);
  std::uint64_t seqno_ = 0;
  std::uint64_t peer_epochs_ = 0;
  std::mt19937_64 rng_;
  bool stopped_ = false;
  bool messages_taken_ = false;
  std::unique_ptr<SignatureThreads> signature_pool_;
  IdTable<Nothing> verifying_;  // ids of messages a signature thread is checking
  // Authors whose id (a message's `from`, with no `key` field) passed the strict checks, with their
  // key: the committee's few members send nearly every message, and parsing the id and the key in
  // it again for each of them was a good part of a message's handling. Bounded by a clear.
  IdMap<Signer> signers_;
  std::vector<ByteView> entries_;  // scratch for find_wires
  std::deque<HeldSend> held_sends_;
  std::size_t signing_bytes_ = 0;  // of publishes being signed on the signature threads
  // Each peer's inbound stream of each protocol: a newer one replaces it.
  std::map<std::pair<PeerId, std::string>, std::shared_ptr<ByteStream>> inbound_streams_;
  std::size_t strangers_verify_bytes_ = 0, strangers_verify_rpcs_ = 0;  // strangers' RPCs waiting for checks
  std::size_t strangers_verify_messages_ = 0;  // their messages that a check waits for
  Counters counters_;
  std::map<std::string, base::Throttle> drop_reports_;
};

}  // namespace p2p::gossipsub
