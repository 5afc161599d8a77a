/*
 * Finds peers on the local network over multicast DNS and advertises this node to them. The codec
 * converts between packets and Message, applying size and count limits while reading. Mdns holds
 * the protocol state without sockets or timers: it is handed packets and the current time, and
 * gives back replies to send and addresses found or expired. MdnsService drives it with a socket
 * and timers for the query beat, expiry, receive retry and early refresh. Its handlers share state
 * without a lock, so they and stop() must run one at a time.
 */
#include "libs/p2p/mdns.h"

#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>

#include <sodium.h>

#include <boost/asio/ip/multicast.hpp>
#include <boost/asio/post.hpp>

#include <algorithm>
#include <set>

namespace p2p::mdns {
namespace {

using base::Error;

// The DNS-SD name for listing services: a PTR query for it is answered with our service name, not
// with a peer.
constexpr std::string_view kMetaQuery = "_services._dns-sd._udp.local";
constexpr std::string_view kDnsaddrPrefix = "dnsaddr=";

void put16(Bytes& out, std::uint16_t v) {
  out.push_back(static_cast<std::uint8_t>(v >> 8));
  out.push_back(static_cast<std::uint8_t>(v));
}
void put32(Bytes& out, std::uint32_t v) {
  put16(out, static_cast<std::uint16_t>(v >> 16));
  put16(out, static_cast<std::uint16_t>(v));
}

// Writes length-prefixed labels closed by a zero byte, without compression: "a.bc" becomes 01 61
// 02 62 63 00. An empty name gives the lone zero byte and one trailing dot is tolerated, while a
// leading or doubled dot makes an empty label and fails. On failure out may already hold part of
// the name, so the callers give up the whole message.
base::Result<void> put_name(Bytes& out, std::string_view name) {
  // Starts at 1 for the closing zero byte, which counts towards the 255.
  std::size_t wire = 1;
  while (!name.empty()) {
    auto dot = name.find('.');
    auto label = name.substr(0, dot);
    if (label.empty()) return Error{"DNS name has an empty label"};
    if (label.size() > 63) return Error{"DNS label longer than 63 bytes"};
    wire += 1 + label.size();
    if (wire > 255) return Error{"DNS name longer than 255 bytes"};
    out.push_back(static_cast<std::uint8_t>(label.size()));
    out.insert(out.end(), label.begin(), label.end());
    name = dot == std::string_view::npos ? std::string_view{} : name.substr(dot + 1);
  }
  out.push_back(0);
  return {};
}

base::Result<void> put_record(Bytes& out, const Record& r) {
  if (auto n = put_name(out, r.name); !n) return n;
  put16(out, r.type);
  // mDNS borrows the top bit of the class field, for cache-flush in records and for a unicast
  // request in questions. Class 1 with the flag set goes out as 0x8001.
  put16(out, static_cast<std::uint16_t>(r.klass | (r.cache_flush ? 0x8000 : 0)));
  put32(out, r.ttl);
  // The data length is known only once the data has been written, so two zero bytes hold its place
  // and are patched at the end.
  auto len_at = out.size();
  put16(out, 0);
  if (auto* raw = std::get_if<Bytes>(&r.data)) {
    out.insert(out.end(), raw->begin(), raw->end());
  } else if (auto* target = std::get_if<std::string>(&r.data)) {
    if (auto n = put_name(out, *target); !n) return n;
  } else if (auto* txt = std::get_if<std::vector<std::string>>(&r.data)) {
    if (txt->empty()) out.push_back(0);  // RFC 6763 §6.1: an empty TXT holds one empty string
    for (const auto& s : *txt) {
      if (s.size() > 255) return Error{"TXT string longer than 255 bytes"};
      out.push_back(static_cast<std::uint8_t>(s.size()));
      out.insert(out.end(), s.begin(), s.end());
    }
  } else if (auto* a = std::get_if<std::array<std::uint8_t, 4>>(&r.data)) {
    out.insert(out.end(), a->begin(), a->end());
  } else if (auto* srv = std::get_if<Srv>(&r.data)) {
    put16(out, srv->priority);
    put16(out, srv->weight);
    put16(out, srv->port);
    if (auto n = put_name(out, srv->target); !n) return n;
  }
  auto len = out.size() - len_at - 2;
  if (len > 0xffff) return Error{"DNS record data too long"};
  out[len_at] = static_cast<std::uint8_t>(len >> 8);
  out[len_at + 1] = static_cast<std::uint8_t>(len);
  return {};
}

// A cursor over one packet. Subtractions such as b_.size() - pos_ rely on pos_ staying within the
// packet, as they would wrap otherwise. The limits are held by reference and the packet as a view,
// so both must outlive the reader.
class Reader {
 public:
  Reader(ByteView b, const Limits& l) : b_(b), l_(l) {}
  std::size_t pos() const { return pos_; }
  void seek(std::size_t p) { pos_ = p; }

  base::Result<std::uint16_t> u16() {
    if (b_.size() - pos_ < 2) return Error{"DNS message truncated"};
    std::uint16_t v = static_cast<std::uint16_t>((b_[pos_] << 8) | b_[pos_ + 1]);
    pos_ += 2;
    return v;
  }
  base::Result<std::uint32_t> u32() {
    auto hi = u16();
    if (!hi) return std::move(hi).take_error();
    auto lo = u16();
    if (!lo) return std::move(lo).take_error();
    return (static_cast<std::uint32_t>(*hi) << 16) | *lo;
  }

  // Reads a possibly compressed name at the cursor. Pointers must point strictly backwards (a
  // forward one is never needed by a sane writer); a backward one can still form a loop through
  // the labels before it, which the jump count and the name length cut short.
  base::Result<std::string> name() {
    std::string out;
    // p walks the labels and may jump, while pos_ moves only once the name is complete. wire is
    // the length the name would have uncompressed, closing zero byte included, so pointers cannot
    // be used to get round the name limit.
    std::size_t p = pos_, wire = 1, jumps = 0;
    std::optional<std::size_t> resume;
    for (;;) {
      if (p >= b_.size()) return Error{"DNS name runs past the end of the message"};
      std::uint8_t len = b_[p];
      if ((len & 0xc0) == 0xc0) {
        if (p + 1 >= b_.size()) return Error{"DNS compression pointer truncated"};
        // The low six bits and the next byte form an offset from the start of the message: C0 0C
        // gives 12, the first byte after the header.
        std::size_t target = (static_cast<std::size_t>(len & 0x3f) << 8) | b_[p + 1];
        if (target >= p) return Error{"DNS compression pointer does not point backwards"};
        if (++jumps > l_.max_pointer_jumps) return Error{"DNS name has too many compression pointers"};
        // Only the first pointer sets where reading resumes, since the field after the name
        // follows that pointer however many more jumps are taken.
        if (!resume) resume = p + 2;
        p = target;
        continue;
      }
      // Both top bits set was handled above, so this refuses 01 and 10. A plain label is left with
      // a length of at most 63.
      if ((len & 0xc0) != 0) return Error{"DNS label type not supported"};
      if (len == 0) {
        pos_ = resume ? *resume : p + 1;
        return out;
      }
      wire += 1 + len;
      if (wire > l_.max_name_bytes) return Error{"DNS name too long"};
      if (b_.size() - p - 1 < len) return Error{"DNS label runs past the end of the message"};
      if (!out.empty()) out.push_back('.');
      const auto* s = reinterpret_cast<const char*>(b_.data() + p + 1);
      std::string_view label(s, len);
      // Names are kept as dotted strings, so a single label "a.b" would become indistinguishable
      // from the two labels "a" and "b".
      if (label.find('.') != std::string_view::npos) return Error{"DNS label contains a dot"};
      out.append(label);
      p += 1 + len;
    }
  }

  base::Result<Question> question() {
    Question q;
    auto n = name();
    if (!n) return std::move(n).take_error();
    q.name = std::move(*n);
    auto t = u16();
    if (!t) return std::move(t).take_error();
    auto c = u16();
    if (!c) return std::move(c).take_error();
    q.type = *t;
    q.klass = *c & 0x7fff;
    q.unicast_response = (*c & 0x8000) != 0;
    return q;
  }

  base::Result<Record> record() {
    Record r;
    auto n = name();
    if (!n) return std::move(n).take_error();
    r.name = std::move(*n);
    auto t = u16();
    if (!t) return std::move(t).take_error();
    auto c = u16();
    if (!c) return std::move(c).take_error();
    auto ttl = u32();
    if (!ttl) return std::move(ttl).take_error();
    auto len = u16();
    if (!len) return std::move(len).take_error();
    r.type = *t;
    r.klass = *c & 0x7fff;
    r.cache_flush = (*c & 0x8000) != 0;
    r.ttl = *ttl;
    // Checked ahead of the switch, so the cases below may index the packet up to end.
    if (b_.size() - pos_ < *len) return Error{"DNS record data runs past the end of the message"};
    std::size_t start = pos_, end = pos_ + *len;
    switch (r.type) {
      case rr::kPtr: {
        auto target = name();
        if (!target) return std::move(target).take_error();
        r.data = std::move(*target);
        break;
      }
      case rr::kTxt: {
        std::vector<std::string> strings;
        std::size_t p = start;
        while (p < end) {
          std::size_t slen = b_[p];
          // p < end keeps end - p - 1 from wrapping. A zero length byte is accepted and yields an
          // empty string.
          if (end - p - 1 < slen) return Error{"TXT string runs past its record"};
          if (strings.size() >= l_.max_txt_strings) return Error{"TXT record has too many strings"};
          strings.emplace_back(reinterpret_cast<const char*>(b_.data() + p + 1), slen);
          p += 1 + slen;
        }
        r.data = std::move(strings);
        pos_ = end;
        break;
      }
      case rr::kA: {
        if (*len != 4) return Error{"A record is not four bytes"};
        std::array<std::uint8_t, 4> a{};
        std::copy_n(b_.begin() + static_cast<std::ptrdiff_t>(start), 4, a.begin());
        r.data = a;
        pos_ = end;
        break;
      }
      case rr::kSrv: {
        Srv s;
        auto pr = u16();
        if (!pr) return std::move(pr).take_error();
        auto w = u16();
        if (!w) return std::move(w).take_error();
        auto port = u16();
        if (!port) return std::move(port).take_error();
        auto target = name();
        if (!target) return std::move(target).take_error();
        s.priority = *pr;
        s.weight = *w;
        s.port = *port;
        s.target = std::move(*target);
        r.data = std::move(s);
        break;
      }
      default:
        r.data = Bytes(b_.begin() + static_cast<std::ptrdiff_t>(start), b_.begin() + static_cast<std::ptrdiff_t>(end));
        pos_ = end;
    }
    // name() and u16() know nothing of end, so a PTR or SRV record may stop short of it or run
    // past it; either way it is refused here. The other cases set pos_ to end themselves.
    if (pos_ != end) return Error{"DNS record data length does not match its contents"};
    return r;
  }

 private:
  ByteView b_;
  const Limits& l_;
  std::size_t pos_ = 0;
};

std::string random_peer_name() {
  static constexpr std::string_view kAlphabet = "abcdefghijklmnopqrstuvwxyz0123456789";
  std::string s(32, 'a');
  // randombytes_uniform picks among the 36 characters without the bias a plain remainder would
  // bring.
  for (auto& c : s) c = kAlphabet[randombytes_uniform(static_cast<std::uint32_t>(kAlphabet.size()))];
  return s;
}

}  // namespace

bool names_equal(std::string_view a, std::string_view b) {
  // With both end iterators given, std::equal returns false for different lengths instead of
  // reading past the shorter name. Only ASCII letters are folded, as DNS does.
  return std::equal(a.begin(), a.end(), b.begin(), b.end(), [](char x, char y) {
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    return lower(x) == lower(y);
  });
}

base::Result<Bytes> encode(const Message& m) {
  // The header counts are 16 bits wide, so the casts below would cut a larger size down to a wrong
  // count.
  if (m.questions.size() > 0xffff || m.answers.size() > 0xffff || m.authorities.size() > 0xffff ||
      m.additionals.size() > 0xffff)
    return Error{"DNS message has too many entries"};
  Bytes out;
  put16(out, m.id);
  put16(out, m.flags);
  put16(out, static_cast<std::uint16_t>(m.questions.size()));
  put16(out, static_cast<std::uint16_t>(m.answers.size()));
  put16(out, static_cast<std::uint16_t>(m.authorities.size()));
  put16(out, static_cast<std::uint16_t>(m.additionals.size()));
  for (const auto& q : m.questions) {
    if (auto n = put_name(out, q.name); !n) return std::move(n).take_error();
    put16(out, q.type);
    put16(out, static_cast<std::uint16_t>(q.klass | (q.unicast_response ? 0x8000 : 0)));
  }
  for (const auto* section : {&m.answers, &m.authorities, &m.additionals})
    for (const auto& r : *section)
      if (auto w = put_record(out, r); !w) return std::move(w).take_error();
  return out;
}

base::Result<Message> parse(ByteView packet, const Limits& limits) {
  if (packet.size() > limits.max_packet_bytes) return Error{"DNS message too large"};
  Reader in(packet, limits);
  Message m;
  std::array<std::uint16_t, 6> header{};
  for (auto& h : header) {
    auto v = in.u16();
    if (!v) return std::move(v).take_error();
    h = *v;
  }
  m.id = header[0];
  m.flags = header[1];
  // The claimed counts are checked before any entry is read. The record limit covers the three
  // sections together: 10 answers and 5 additionals count as 15.
  if (header[2] > limits.max_questions) return Error{"DNS message has too many questions"};
  if (static_cast<std::size_t>(header[3]) + header[4] + header[5] > limits.max_records)
    return Error{"DNS message has too many records"};
  for (int i = 0; i < header[2]; ++i) {
    auto q = in.question();
    if (!q) return std::move(q).take_error();
    m.questions.push_back(std::move(*q));
  }
  // Must keep the order of the header counts, as s picks both the count at header[3 + s] and the
  // section it fills.
  std::vector<Record>* sections[] = {&m.answers, &m.authorities, &m.additionals};
  for (int s = 0; s < 3; ++s)
    for (int i = 0; i < header[3 + s]; ++i) {
      auto r = in.record();
      if (!r) return std::move(r).take_error();
      sections[s]->push_back(std::move(*r));
    }
  if (in.pos() != packet.size()) return Error{"DNS message has trailing bytes"};
  return m;
}

// ---- Mdns ----

Mdns::Mdns(Config config, PeerId self, std::string peer_name)
    : config_(std::move(config)), self_(std::move(self)),
      peer_name_(peer_name.empty() ? random_peer_name() : std::move(peer_name)) {}

Bytes Mdns::make_query() const {
  Message m;
  // The last field leaves the unicast bit clear, so peers answer to the group, where other
  // listeners can learn from the reply too.
  m.questions.push_back(Question{config_.service_name, rr::kPtr, rr::kClassIn, false});
  auto bytes = encode(m);
  assert(bytes);  // the service name is ours and valid
  return std::move(bytes).value();
}

// Granting a reply also records its time. A refusal leaves the time alone, so a steady stream of
// queries cannot keep pushing the next reply back.
bool Mdns::may_reply(std::optional<Clock::time_point>& last, Clock::time_point now) const {
  if (last && now - *last < config_.min_reply_interval) return false;
  last = now;
  return true;
}

bool Mdns::may_reply_unicast(Clock::time_point now) {
  std::erase_if(unicast_replies_, [&](Clock::time_point t) { return now - t >= std::chrono::seconds(1); });
  if (unicast_replies_.size() >= config_.max_unicast_replies_per_second) return false;
  unicast_replies_.push_back(now);
  return true;
}

Record Mdns::txt_record(std::uint32_t ttl) const {
  std::string instance = peer_name_ + "." + config_.service_name;
  std::vector<std::string> txt;
  std::string suffix = "/p2p/" + self_.to_base58();
  std::size_t total = 0;
  for (const auto& a : listen_addrs_) {
    std::string s = std::string(kDnsaddrPrefix) + a.without_peer_id().to_string() + suffix;
    // One attribute per character-string; one that cannot fit, or would push the reply past
    // what a receiver accepts, is left out rather than failing the whole answer.
    if (s.size() > 255 || txt.size() >= config_.limits.max_txt_strings) continue;
    // Strings may fill half of the packet limit, each costing its size plus a length byte; the
    // rest is left for names and the other records. With a limit of 1000 bytes they get 500. A
    // skipped string does not end the loop, so a shorter one after it can still fit.
    if (total + s.size() + 1 > config_.limits.max_packet_bytes / 2) continue;
    total += s.size() + 1;
    txt.push_back(std::move(s));
  }
  return Record{instance, rr::kTxt, rr::kClassIn, true, ttl, RData{std::move(txt)}};
}

std::optional<Bytes> Mdns::answer(const Message& query, Clock::time_point now, bool legacy, bool* unicast) {
  auto ttl = static_cast<std::uint32_t>(config_.ttl.count());
  // A one-shot querier does not follow later multicasts such as our goodbye, so it is given a
  // shorter lifetime.
  if (legacy) ttl = std::min(ttl, static_cast<std::uint32_t>(config_.legacy_max_ttl.count()));
  std::string instance = peer_name_ + "." + config_.service_name;
  Message reply;
  reply.flags = 0x8400;  // RFC 6762 §18: QR and AA set, ID zero for multicast responses
  // peers and meta gather what the questions ask for, so a repeated question still gives one
  // answer. all_qu falls to false once a question that concerns us wants multicast, and has
  // meaning only when peers or meta is set.
  bool peers = false, meta = false, all_qu = true;
  for (const auto& q : query.questions) {
    if (q.klass != rr::kClassIn && q.klass != rr::kAny) continue;
    bool ptr = q.type == rr::kPtr || q.type == rr::kAny;
    bool ours = false;
    if (ptr && names_equal(q.name, config_.service_name)) peers = ours = true;
    if (ptr && names_equal(q.name, kMetaQuery)) meta = ours = true;
    if ((q.type == rr::kTxt || q.type == rr::kAny) && names_equal(q.name, instance)) peers = ours = true;
    if (ours && !q.unicast_response) all_qu = false;
  }
  if (!peers && !meta) return std::nullopt;
  *unicast = legacy || all_qu;
  if (*unicast) {
    if (!may_reply_unicast(now)) return std::nullopt;
  } else {
    // The two kinds are spaced separately, so listing services does not use up the slot of a peer
    // query. A kind refused here is left out and the other is still sent; with both refused,
    // answers stays empty and nothing goes out. Unicast replies share one budget instead.
    if (meta) meta = may_reply(last_meta_reply_, now);
    if (peers) peers = may_reply(last_peer_reply_, now);
  }
  if (legacy) {
    // §6.7: a one-shot querier matches the reply to its question by id and question section.
    reply.id = query.id;
    reply.questions = query.questions;
  }
  if (meta) reply.answers.push_back(Record{std::string(kMetaQuery), rr::kPtr, rr::kClassIn, false, ttl,
                                           RData{std::in_place_type<std::string>, config_.service_name}});
  if (peers) {
    reply.answers.push_back(Record{config_.service_name, rr::kPtr, rr::kClassIn, false, ttl,
                                   RData{std::in_place_type<std::string>, instance}});
    reply.additionals.push_back(txt_record(ttl));
  }
  if (reply.answers.empty()) return std::nullopt;
  auto bytes = encode(reply);
  if (!bytes) return std::nullopt;  // a peer name or service name the wire cannot carry
  return std::move(bytes).value();
}

// TTL 0 announces that the records are ending. learn() reads the TTL from the TXT record but
// accepts that record only if a PTR names it, so the goodbye carries both.
std::optional<Bytes> Mdns::make_goodbye() const {
  Message bye;
  bye.flags = 0x8400;
  bye.answers.push_back(Record{config_.service_name, rr::kPtr, rr::kClassIn, false, 0,
                               RData{std::in_place_type<std::string>, peer_name_ + "." + config_.service_name}});
  bye.additionals.push_back(txt_record(0));
  auto bytes = encode(bye);
  if (!bytes) return std::nullopt;
  return std::move(bytes).value();
}

// Caches the addresses in a response and returns only the pairs that were not cached before; known
// ones are renewed silently. PTR answers are collected first because a TXT record may come ahead
// of the PTR that makes it relevant.
std::vector<Discovered> Mdns::learn(const Message& response, Clock::time_point now) {
  std::vector<Discovered> fresh;
  std::set<std::string> instances;  // lower-cased names our service points to
  auto lower = [](std::string s) {
    for (auto& c : s)
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return s;
  };
  for (const auto& r : response.answers)
    if (r.type == rr::kPtr && names_equal(r.name, config_.service_name))
      if (auto* t = std::get_if<std::string>(&r.data)) instances.insert(lower(*t));
  for (const auto* section : {&response.answers, &response.additionals})
    for (const auto& r : *section) {
      if (r.type != rr::kTxt || !instances.contains(lower(r.name))) continue;
      const auto* txt = std::get_if<std::vector<std::string>>(&r.data);
      if (!txt) continue;
      // The TTL is the sender's claim and can be as large as 32 bits allow; the cap bounds how
      // long a pair stays without being renewed.
      auto ttl = std::min<std::chrono::seconds>(std::chrono::seconds(r.ttl), config_.max_accepted_ttl);
      for (const auto& s : *txt) {
        if (!s.starts_with(kDnsaddrPrefix)) continue;
        auto addr = Multiaddr::parse(std::string_view(s).substr(kDnsaddrPrefix.size()));
        if (!addr) continue;
        auto id_bytes = addr->peer_id_bytes();
        if (!id_bytes) continue;
        auto peer = PeerId::from_bytes(*id_bytes);
        // Our own multicasts come back to us, as the service enables loopback on its socket.
        if (!peer || *peer == self_) continue;
        auto key = std::make_pair(*peer, addr->without_peer_id());
        if (ttl.count() == 0) {  // a goodbye (RFC 6762 §10.1): it expires on the next beat
          // Marked as expiring now and not erased, so that expire() still reports the pair as
          // gone. next_expiry() then returns this time, which makes the expiry timer fire at once.
          if (auto it = cache_.find(key); it != cache_.end()) it->second = Cached{now, std::nullopt};
          continue;
        }
        auto it = cache_.find(key);
        if (it != cache_.end()) {
          // A lifetime is only ever extended here. If a pair expires at 120 s, an answer at 50 s
          // with TTL 30 would end at 80 s and is ignored. An accepted renewal also sets a new
          // refresh time.
          if (now + ttl > it->second.expiry) it->second = cached_for(now, ttl);
          continue;
        }
        // Placed after the lookup so that known pairs can still be renewed when the cache is full.
        // New pairs are then dropped; nothing is evicted for them.
        if (cache_.size() >= config_.max_cached_addrs) continue;
        // The map is ordered by peer first, so this peer's entries are adjacent.
        std::size_t per_peer = 0;
        for (auto p = cache_.lower_bound({*peer, Multiaddr{}});
             p != cache_.end() && p->first.first == *peer && per_peer < config_.max_addrs_per_peer; ++p)
          ++per_peer;
        if (per_peer >= config_.max_addrs_per_peer) continue;
        cache_.emplace(key, cached_for(now, ttl));
        fresh.push_back(Discovered{key.first, key.second});
      }
    }
  return fresh;
}

// A packet fills either discovered or reply, not both: responses are learned from and queries may
// be answered. MdnsService::receive relies on this when it takes a missing reply as a sign that
// the cache may have changed.
base::Result<Mdns::Outcome> Mdns::on_packet(ByteView packet, Clock::time_point now, bool legacy_source) {
  auto m = parse(packet, config_.limits);
  if (!m) return std::move(m).take_error();
  Outcome out;
  if (m->is_response()) {
    out.discovered = learn(*m, now);
  } else {
    // We answer our own query too: other peers listening passively learn about us that way.
    out.reply = answer(*m, now, legacy_source, &out.unicast);
  }
  return out;
}

std::optional<Mdns::Clock::time_point> Mdns::next_expiry() const {
  std::optional<Clock::time_point> next;
  for (const auto& [key, c] : cache_)
    if (!next || c.expiry < *next) next = c.expiry;
  return next;
}

std::optional<Mdns::Clock::time_point> Mdns::next_refresh() const {
  std::optional<Clock::time_point> next;
  for (const auto& [key, c] : cache_)
    if (c.refresh && (!next || *c.refresh < *next)) next = c.refresh;
  return next;
}

// Clearing the due times lets a pair prompt one early query per lifetime; a renewal in learn()
// sets the next one.
void Mdns::refresh_sent(Clock::time_point now) {
  for (auto& [key, c] : cache_)
    if (c.refresh && *c.refresh <= now) c.refresh.reset();
}

Mdns::Cached Mdns::cached_for(Clock::time_point now, std::chrono::seconds ttl) const {
  Cached c{now + ttl, std::nullopt};
  // Refreshing at four fifths of the lifetime leaves time for an answer: a TTL of 120 s asks again
  // at 96 s, with 24 s to spare. Pairs below min_refresh_ttl simply run out unless a regular query
  // renews them.
  if (ttl >= config_.min_refresh_ttl) c.refresh = now + std::chrono::duration_cast<Clock::duration>(ttl) * 4 / 5;
  return c;
}

std::vector<Discovered> Mdns::expire(Clock::time_point now) {
  std::vector<Discovered> gone;
  for (auto it = cache_.begin(); it != cache_.end();) {
    // Includes a deadline equal to now; otherwise schedule_expiry() could re-arm its timer for a
    // moment already reached.
    if (it->second.expiry <= now) {
      gone.push_back(Discovered{it->first.first, it->first.second});
      it = cache_.erase(it);
    } else {
      ++it;
    }
  }
  return gone;
}

// ---- MdnsService ----

std::vector<boost::asio::ip::address_v4> host_ipv4_addresses() {
  // Loopback addresses are kept apart so they can be appended after the others. If the interfaces
  // cannot be listed, the result is empty and no error is reported.
  std::vector<boost::asio::ip::address_v4> out, loopback;
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return out;
  for (auto* i = list; i; i = i->ifa_next) {
    if (!i->ifa_addr || i->ifa_addr->sa_family != AF_INET || !(i->ifa_flags & IFF_UP)) continue;
    const auto* sin = reinterpret_cast<const sockaddr_in*>(i->ifa_addr);
    boost::asio::ip::address_v4 a(ntohl(sin->sin_addr.s_addr));
    auto& into = (i->ifa_flags & IFF_LOOPBACK) ? loopback : out;
    if (std::find(into.begin(), into.end(), a) == into.end()) into.push_back(a);
  }
  freeifaddrs(list);
  out.insert(out.end(), loopback.begin(), loopback.end());
  return out;
}

std::vector<Multiaddr> expand_wildcards(const std::vector<Multiaddr>& addrs,
                                        const std::vector<boost::asio::ip::address_v4>& host) {
  std::vector<Multiaddr> out;
  for (const auto& a : addrs) {
    const auto& parts = a.components();
    const bool wildcard = !parts.empty() && parts[0].code == proto_code::kIp4 && parts[0].value == Bytes{0, 0, 0, 0};
    if (!wildcard) {
      out.push_back(a);
      continue;
    }
    for (const auto& ip : host) {
      Multiaddr m;
      const auto b = ip.to_bytes();
      m = m.with(MultiaddrComponent{proto_code::kIp4, Bytes(b.begin(), b.end())});
      for (std::size_t i = 1; i < parts.size(); ++i) m = m.with(parts[i]);
      out.push_back(std::move(m));
    }
  }
  return out;
}

MdnsService::MdnsService(boost::asio::any_io_executor ex, Mdns core, std::function<void(Event)> on_event,
                         boost::asio::ip::udp::endpoint group)
    : core_(std::move(core)), on_event_(std::move(on_event)), socket_(ex), timer_(ex), expiry_timer_(ex),
      retry_timer_(ex), refresh_timer_(ex), group_(group) {}

base::Result<std::shared_ptr<MdnsService>> MdnsService::create(boost::asio::any_io_executor ex, Config config,
                                                               PeerId self, std::function<void(Event)> on_event,
                                                               std::uint16_t port,
                                                               boost::asio::ip::address_v4 group) {
  namespace ip = boost::asio::ip;
  // Read before config is moved into the core below.
  auto buffer_size = config.limits.max_packet_bytes;
  // Handlers call shared_from_this(), which needs an owning shared_ptr, so the object is made here
  // and no asynchronous work begins until start().
  std::shared_ptr<MdnsService> s(
      new MdnsService(ex, Mdns(std::move(config), std::move(self)), std::move(on_event), ip::udp::endpoint(group, port)));
  boost::system::error_code ec;
  s->socket_.open(ip::udp::v4(), ec);
  // Once a step sets ec the later ones are skipped, so the check at the end reports the first
  // failure. Address reuse has to be set before bind to let several mDNS programs on one host
  // share the port.
  if (!ec) s->socket_.set_option(ip::udp::socket::reuse_address(true), ec);
  if (!ec) s->socket_.bind(ip::udp::endpoint(ip::address_v4::any(), port), ec);
  if (!ec) s->socket_.set_option(ip::multicast::join_group(group), ec);
  if (!ec) s->socket_.set_option(ip::multicast::enable_loopback(true), ec);
  if (!ec) s->socket_.set_option(ip::multicast::hops(255), ec);  // RFC 6762 §11
  if (ec) return base::Error{"mDNS socket: " + ec.message()};
  // One byte more than the limit, so an over-long datagram is seen as such instead of truncated.
  s->buffer_.resize(buffer_size + 1);
  return s;
}

void MdnsService::start() {
  // A read is pending before the first query goes out and draws answers.
  receive();
  tick();
}

void MdnsService::stop() {
  if (stopped_) return;
  // Set before the cancels because a handler already queued with a success code cannot be
  // cancelled any more; it sees this flag instead.
  stopped_ = true;
  boost::system::error_code ec;
  timer_.cancel();
  expiry_timer_.cancel();
  retry_timer_.cancel();
  refresh_timer_.cancel();
  // Synchronously: the socket closes right after, and a UDP send does not wait on the peer.
  if (auto bye = core_.make_goodbye()) socket_.send_to(boost::asio::buffer(*bye), group_, 0, ec);
  socket_.close(ec);
}

std::chrono::milliseconds MdnsService::next_backoff(std::chrono::milliseconds& current) const {
  // Zero means no failure since the last success. An initial pause of d then gives d, 2d, 4d and
  // so on up to the maximum, and the handlers reset it to zero on success.
  current = current.count() == 0 ? core_.config().error_backoff_initial
                                 : std::min(current * 2, core_.config().error_backoff_max);
  return current;
}

void MdnsService::receive() {
  if (stopped_) return;
  // One read is outstanding at a time, since each reuses buffer_ and sender_; the next starts
  // after the packet has been handled and sender_ copied into any reply. The captured self keeps
  // the service alive until stop() ends this chain.
  socket_.async_receive_from(
      boost::asio::buffer(buffer_), sender_, [self = shared_from_this()](boost::system::error_code ec, std::size_t n) {
        if (self->stopped_ || ec == boost::asio::error::operation_aborted) return;
        if (ec) {
          // A socket error (interface gone, buffer trouble) is retried after a growing pause rather
          // than in a tight loop.
          self->retry_timer_.expires_after(self->next_backoff(self->receive_backoff_));
          self->retry_timer_.async_wait([self](boost::system::error_code wec) {
            if (!wec) self->receive();
          });
          return;
        }
        self->receive_backoff_ = std::chrono::milliseconds(0);
        // A source port other than the group's marks a one-shot resolver, which is not listening
        // for multicast replies and has to be answered directly.
        const bool legacy = self->sender_.port() != self->group_.port();
        auto out = self->core_.on_packet(ByteView(self->buffer_.data(), n), Mdns::Clock::now(), legacy);
        if (out) {
          if (out->reply) self->send(std::move(*out->reply), out->unicast ? self->sender_ : self->group_);
          // A response may add, extend or (a goodbye) end a pair.
          if (!out->reply) {
            self->schedule_expiry();
            self->schedule_refresh();
          }
          if (!out->discovered.empty()) self->on_event_(Event{std::move(out->discovered), {}});
        }
        // Reached for unparsable packets too, which are dropped without an event. If on_event_
        // called stop(), receive() sees stopped_ and the loop ends.
        self->receive();
      });
}

void MdnsService::schedule_tick(std::chrono::milliseconds after) {
  // Setting a new time cancels the pending wait, whose handler gets an error and does not tick. At
  // most one beat is therefore waiting, even when a failed send reschedules it.
  timer_.expires_after(after);
  timer_.async_wait([self = shared_from_this()](boost::system::error_code ec) {
    if (!ec) self->tick();
  });
}

void MdnsService::tick() {
  if (stopped_) return;
  last_query_ = Mdns::Clock::now();
  send(core_.make_query(), group_, /*is_query=*/true);
  schedule_tick(std::chrono::duration_cast<std::chrono::milliseconds>(core_.config().query_interval));
}

// One timer for the earliest expiry, so a pair is reported expired when its TTL ends rather than
// on the next query beat. Re-armed whenever the cache may have gained an earlier deadline.
void MdnsService::schedule_expiry() {
  if (stopped_) return;
  auto next = core_.next_expiry();
  if (!next) return;
  expiry_timer_.expires_at(*next);
  expiry_timer_.async_wait([self = shared_from_this()](boost::system::error_code ec) {
    if (ec || self->stopped_) return;
    auto gone = self->core_.expire();
    // Re-armed before the event is delivered, so that a callback which calls stop() cancels this
    // wait as well.
    self->schedule_expiry();
    if (!gone.empty()) self->on_event_(Event{{}, std::move(gone)});
  });
}

// A query ahead of the periodic one for pairs about to run out, at most one a second (RFC 6762
// §5.2 spaces repeated questions at least that far apart).
void MdnsService::schedule_refresh() {
  if (stopped_) return;
  auto next = core_.next_refresh();
  if (!next) return;
  // With a query sent at 100.0 s, a refresh due at 100.4 s waits until 101.0 s.
  if (last_query_) next = std::max(*next, *last_query_ + std::chrono::seconds(1));
  refresh_timer_.expires_at(*next);
  refresh_timer_.async_wait([self = shared_from_this()](boost::system::error_code ec) {
    if (ec || self->stopped_) return;
    const auto now = Mdns::Clock::now();
    self->last_query_ = now;
    // Must come before schedule_refresh() below, which would otherwise find the same due times and
    // repeat the query every second.
    self->core_.refresh_sent(now);
    self->send(self->core_.make_query(), self->group_);
    self->schedule_refresh();
  });
}

void MdnsService::send(Bytes bytes, boost::asio::ip::udp::endpoint to, bool is_query) {
  // async_send_to does not copy the data, so the handler shares ownership of the buffer and keeps
  // it alive until the send completes.
  auto buf = std::make_shared<Bytes>(std::move(bytes));
  socket_.async_send_to(boost::asio::buffer(*buf), to,
                        [self = shared_from_this(), buf, is_query](boost::system::error_code ec, std::size_t) {
                          // A failed reply is dropped; only queries feed the backoff.
                          if (!is_query || self->stopped_ || ec == boost::asio::error::operation_aborted) return;
                          if (!ec) {
                            self->send_backoff_ = std::chrono::milliseconds(0);
                            return;
                          }
                          // A query that did not go out is tried again soon, not at the next
                          // query beat minutes away.
                          auto pause = self->next_backoff(self->send_backoff_);
                          // Replaces the beat tick() has already armed. Once the pause reaches the
                          // query interval, that beat is left as it is.
                          if (pause < self->core_.config().query_interval) self->schedule_tick(pause);
                        });
}

}  // namespace p2p::mdns
