// Local peer discovery over multicast DNS: the libp2p "_p2p._udp.local" service (RFC 6762/6763).
//
// Three layers, each usable alone. The DNS codec turns messages into bytes and back; its parser
// treats every packet as hostile: lengths, record counts, name lengths and compression jumps are
// bounded by Limits, and anything out of bounds is an error, never a crash or an unbounded
// allocation. The Mdns core is the protocol without sockets: it answers "_p2p._udp.local PTR" (and
// the DNS-SD meta query) with our peer name and "dnsaddr=" TXT attributes, builds the periodic
// query, and turns other peers' responses into discovered and expired (peer, address) pairs; it
// keeps a bounded cache. QU questions and one-shot queriers (a source port other than 5353) are
// answered by unicast, within their own rate limit. MdnsService puts the core on an IPv4 multicast
// UDP socket (224.0.0.251:5353) with a query timer (and a refresh query for discovered pairs about
// to run out before the next one), says goodbye (TTL 0) when stopped, and backs off
// after socket errors; everything runs on the one executor it is given.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/steady_timer.hpp>

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "libs/base/result.h"
#include "libs/p2p/identity.h"
#include "libs/p2p/multiaddr.h"

namespace p2p::mdns {

// ---- DNS codec ----

namespace rr {
constexpr std::uint16_t kA = 1, kPtr = 12, kTxt = 16, kAaaa = 28, kSrv = 33, kAny = 255;
constexpr std::uint16_t kClassIn = 1;
}  // namespace rr

// What one packet may make the parser do. Defaults fit any sane mDNS packet with room to spare.
struct Limits {
  std::size_t max_packet_bytes = 9000;  // RFC 6762 §17: an mDNS message fits a jumbo frame
  std::size_t max_questions = 32;
  std::size_t max_records = 128;  // answers + authorities + additionals together
  std::size_t max_pointer_jumps = 16;  // compression pointers followed while reading one name
  std::size_t max_name_bytes = 255;  // RFC 1035 §3.1, in wire form
  std::size_t max_txt_strings = 64;  // character-strings in one TXT record
};

struct Question {
  std::string name;  // dotted, without the trailing dot; labels as received
  std::uint16_t type = 0;
  std::uint16_t klass = rr::kClassIn;
  bool unicast_response = false;  // the QU bit (top bit of the class)
  bool operator==(const Question&) const = default;
};

struct Srv {
  std::uint16_t priority = 0, weight = 0, port = 0;
  std::string target;
  bool operator==(const Srv&) const = default;
};

// PTR carries a name; TXT a list of character-strings; A four bytes; anything else stays raw.
using RData = std::variant<Bytes, std::string, std::vector<std::string>, std::array<std::uint8_t, 4>, Srv>;

struct Record {
  std::string name;
  std::uint16_t type = 0;
  std::uint16_t klass = rr::kClassIn;
  bool cache_flush = false;  // top bit of the class in a response (RFC 6762 §10.2)
  std::uint32_t ttl = 0;
  RData data;
  bool operator==(const Record&) const = default;
};

struct Message {
  std::uint16_t id = 0;
  std::uint16_t flags = 0;  // QR is 0x8000, AA is 0x0400
  std::vector<Question> questions;
  std::vector<Record> answers, authorities, additionals;
  bool is_response() const { return (flags & 0x8000) != 0; }
  bool operator==(const Message&) const = default;
};

// Names are written without compression: our messages are small and the writer stays simple.
// Fails for a name or string that the wire format cannot carry (label over 63, name over 255,
// character-string over 255 bytes).
base::Result<Bytes> encode(const Message& m);
base::Result<Message> parse(ByteView packet, const Limits& limits = {});

// DNS names compare case-insensitively (ASCII only, RFC 1035 §2.3.3).
bool names_equal(std::string_view a, std::string_view b);

// ---- protocol core ----

struct Config {
  std::string service_name = "_p2p._udp.local";
  std::chrono::seconds ttl{360};  // on the records we announce
  std::chrono::seconds query_interval{300};
  Limits limits;
  // The cache of discovered (peer, address) pairs: a flood of responses cannot grow it further.
  std::size_t max_cached_addrs = 1024;
  std::size_t max_addrs_per_peer = 32;
  // RFC 6762 §6: a record is multicast at most once a second, so a flood of queries cannot turn
  // us into a flood of replies. Queries arriving sooner are left unanswered; the last reply went
  // to the whole group anyway.
  std::chrono::milliseconds min_reply_interval{1000};
  // A peer announcing a longer TTL is kept only this long without hearing from it again.
  std::chrono::seconds max_accepted_ttl{3600};
  // RFC 6762 §5.2: a discovered pair whose TTL runs out before our next periodic query is asked
  // about again at 80% of its lifetime, so a live peer with a short TTL is not reported expired and
  // then discovered anew on every query round. Shorter-lived records are left to expire.
  std::chrono::seconds min_refresh_ttl{10};
  // Unicast replies (RFC 6762 §5.4 QU questions, §6.7 legacy queriers) go to whatever source a
  // packet claims, so they are rate-limited on their own: a spoofed flood cannot make us a reflector.
  std::size_t max_unicast_replies_per_second = 10;
  std::chrono::seconds legacy_max_ttl{10};  // §6.7: TTLs in replies to one-shot queriers
  // After a socket error the service waits before trying again, doubling up to the maximum.
  std::chrono::milliseconds error_backoff_initial{100};
  std::chrono::milliseconds error_backoff_max{30'000};
};

struct Discovered {
  PeerId peer;
  Multiaddr addr;  // without the trailing /p2p/<id>
};

class Mdns {
 public:
  using Clock = std::chrono::steady_clock;

  // `peer_name` is the random DNS label under the service name (not the peer id: a peer id may be
  // longer than the 63-byte label limit). Empty means a fresh random 32-character one.
  Mdns(Config config, PeerId self, std::string peer_name = {});

  const Config& config() const { return config_; }
  const std::string& peer_name() const { return peer_name_; }
  // The addresses announced; each goes out as "dnsaddr=<addr>/p2p/<self>".
  void set_listen_addrs(std::vector<Multiaddr> addrs) { listen_addrs_ = std::move(addrs); }

  Bytes make_query() const;

  struct Outcome {
    std::optional<Bytes> reply;  // to the multicast group, or to the sender when `unicast`
    bool unicast = false;
    std::vector<Discovered> discovered;  // pairs not in the cache before
  };
  // A packet from the network. Unparsable packets are dropped: the result says why.
  // `legacy_source`: it came from a port other than the mDNS port, a one-shot querier (RFC 6762
  // §6.7) that only hears a unicast reply carrying its query id and questions.
  base::Result<Outcome> on_packet(ByteView packet, Clock::time_point now = Clock::now(), bool legacy_source = false);
  // Our records with TTL zero (RFC 6762 §10.1): peers drop us at once instead of at expiry.
  std::optional<Bytes> make_goodbye() const;

  // Removes and returns the pairs whose TTL has run out.
  std::vector<Discovered> expire(Clock::time_point now = Clock::now());
  std::optional<Clock::time_point> next_expiry() const;
  // When the earliest pair is due to be asked about again; a refresh query sent at `now` covers
  // every pair due by then (each is asked once per lifetime: if nobody answers, it expires).
  std::optional<Clock::time_point> next_refresh() const;
  void refresh_sent(Clock::time_point now = Clock::now());
  std::size_t cached() const { return cache_.size(); }

 private:
  std::optional<Bytes> answer(const Message& query, Clock::time_point now, bool legacy, bool* unicast);
  bool may_reply(std::optional<Clock::time_point>& last, Clock::time_point now) const;
  bool may_reply_unicast(Clock::time_point now);
  Record txt_record(std::uint32_t ttl) const;
  std::vector<Discovered> learn(const Message& response, Clock::time_point now);

  Config config_;
  PeerId self_;
  std::string peer_name_;
  std::vector<Multiaddr> listen_addrs_;
  struct Cached {
    Clock::time_point expiry;
    std::optional<Clock::time_point> refresh;  // when to ask again; none once asked or too short-lived
  };
  Cached cached_for(Clock::time_point now, std::chrono::seconds ttl) const;
  std::map<std::pair<PeerId, Multiaddr>, Cached> cache_;
  // Per record set, as the once-a-second rule is per record: the meta answer and our own.
  std::optional<Clock::time_point> last_peer_reply_, last_meta_reply_;
  std::vector<Clock::time_point> unicast_replies_;  // in the last second
};

// ---- the socket ----

// The IPv4 addresses of the host's interfaces that are up, loopback last.
std::vector<boost::asio::ip::address_v4> host_ipv4_addresses();
// `addrs` with every /ip4/0.0.0.0/... replaced by one copy per address in `host`.
std::vector<Multiaddr> expand_wildcards(const std::vector<Multiaddr>& addrs,
                                        const std::vector<boost::asio::ip::address_v4>& host);

struct Event {
  std::vector<Discovered> discovered;
  std::vector<Discovered> expired;
};

class MdnsService : public std::enable_shared_from_this<MdnsService> {
 public:
  // Binds 0.0.0.0:<port> with address reuse and joins the group on the default interface.
  // `port` and `group` are parameters only so a test can use a private port.
  static base::Result<std::shared_ptr<MdnsService>> create(
      boost::asio::any_io_executor ex, Config config, PeerId self, std::function<void(Event)> on_event,
      std::uint16_t port = 5353, boost::asio::ip::address_v4 group = boost::asio::ip::make_address_v4("224.0.0.251"));

  // A wildcard listen address (0.0.0.0) is announced as each IPv4 address of the host's interfaces
  // that are up: a peer dialling 0.0.0.0 would only reach itself.
  void set_listen_addrs(std::vector<Multiaddr> addrs) { core_.set_listen_addrs(expand_wildcards(addrs, host_ipv4_addresses())); }
  // Sends the first query now and one every query_interval; reports each pair expired when its
  // TTL runs out.
  void start();
  // Says goodbye to the group (our records with TTL zero), then closes the socket.
  void stop();
  const Mdns& core() const { return core_; }

 private:
  MdnsService(boost::asio::any_io_executor ex, Mdns core, std::function<void(Event)> on_event,
              boost::asio::ip::udp::endpoint group);
  void receive();
  void tick();
  void schedule_tick(std::chrono::milliseconds after);
  void schedule_expiry();
  void schedule_refresh();
  void send(Bytes bytes, boost::asio::ip::udp::endpoint to, bool is_query = false);
  std::chrono::milliseconds next_backoff(std::chrono::milliseconds& current) const;

  Mdns core_;
  std::function<void(Event)> on_event_;
  boost::asio::ip::udp::socket socket_;
  boost::asio::steady_timer timer_, expiry_timer_, retry_timer_, refresh_timer_;
  std::optional<Mdns::Clock::time_point> last_query_;
  boost::asio::ip::udp::endpoint group_, sender_;
  std::chrono::milliseconds receive_backoff_{0}, send_backoff_{0};
  std::vector<std::uint8_t> buffer_;
  bool stopped_ = false;
};

}  // namespace p2p::mdns
