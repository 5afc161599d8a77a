// mDNS: the DNS codec against round trips and hostile packets, the responder/querier logic through
// packets handed between two cores, and two services on the loopback interface when the sandbox
// allows multicast there.
#include <gtest/gtest.h>

#include <sodium.h>

#include <boost/asio/io_context.hpp>

#include <algorithm>

#include "libs/p2p/mdns.h"

namespace p2p::mdns {
namespace {

// Builds the fixed 12-byte DNS header: id 0, the flags high byte first, then four 16-bit counts.
// Just the low byte of the question and answer counts is written, so both must stay at 255 or
// less, and authorities and additionals are zero. The default 0x8400 is QR plus AA, an
// authoritative response.
Bytes header(std::uint16_t qd, std::uint16_t an, std::uint16_t flags = 0x8400) {
  return {0, 0, static_cast<std::uint8_t>(flags >> 8), static_cast<std::uint8_t>(flags), 0, static_cast<std::uint8_t>(qd),
          0, static_cast<std::uint8_t>(an), 0, 0, 0, 0};
}
// Takes the first part by value and appends to that copy, so nested calls lay a packet out from
// left to right and shared pieces such as `name` can be reused between cases.
Bytes cat(Bytes a, const Bytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// One message carries every RData alternative, and the final comparison uses the defaulted
// operator==, so a field lost or altered on either side of the codec fails here.
TEST(MdnsCodec, QueryAndResponseRoundTrip) {
  Message m;
  m.id = 7;
  m.flags = 0x8400;
  m.questions.push_back({"_p2p._udp.local", rr::kPtr, rr::kClassIn, true});
  // in_place_type picks the string alternative by name, the form a PTR record carries, instead of
  // leaving the choice to variant's conversion rules.
  m.answers.push_back({"_p2p._udp.local", rr::kPtr, rr::kClassIn, false, 360,
                       RData{std::in_place_type<std::string>, "abc._p2p._udp.local"}});
  // The second string is empty on purpose: it is a lone zero length byte on the wire and must come
  // back as an element, not disappear. The cache-flush bit shares a field with the class and has
  // to be split off again.
  m.additionals.push_back({"abc._p2p._udp.local", rr::kTxt, rr::kClassIn, true, 360,
                           RData{std::vector<std::string>{"dnsaddr=/ip4/1.2.3.4/tcp/1", ""}}});
  m.additionals.push_back({"h.p2p.local", rr::kA, rr::kClassIn, false, 120, RData{std::array<std::uint8_t, 4>{10, 0, 0, 1}}});
  m.additionals.push_back({"abc._p2p._udp.local", rr::kSrv, rr::kClassIn, false, 120, RData{Srv{0, 0, 4001, "h.p2p.local"}}});
  // AAAA has no alternative of its own in RData, so its sixteen bytes have to pass through as raw
  // Bytes.
  m.additionals.push_back({"h.p2p.local", rr::kAaaa, rr::kClassIn, false, 120, RData{Bytes(16, 0xab)}});
  auto bytes = encode(m);
  ASSERT_TRUE(bytes) << bytes.error();
  auto back = parse(*bytes);
  ASSERT_TRUE(back) << back.error();
  EXPECT_EQ(*back, m);
}

// A pointer is two bytes whose top two bits are set, the rest being an offset from the start of
// the packet. Offset 12 is the first byte after the header, where the question's name begins.
TEST(MdnsCodec, FollowsBackwardCompressionPointers) {
  // Question "_p2p._udp.local PTR", then an answer whose name is a pointer to offset 12.
  Bytes q = {4, '_', 'p', '2', 'p', 4, '_', 'u', 'd', 'p', 5, 'l', 'o', 'c', 'a', 'l', 0, 0, 12, 0, 1};
  // PTR rdata "x" + pointer to the question name.
  Bytes a = {0xc0, 12, 0, 12, 0, 1, 0, 0, 0, 10, 0, 4, 1, 'x', 0xc0, 12};
  auto m = parse(cat(cat(header(1, 1), q), a));
  ASSERT_TRUE(m) << m.error();
  EXPECT_EQ(m->answers.at(0).name, "_p2p._udp.local");
  // The four rdata bytes are the label "x" and a pointer out of the record, so the name resolves
  // only if the parser follows offsets in the whole packet and not within the rdata. The record
  // length still counts four bytes, not the expanded name.
  EXPECT_EQ(std::get<std::string>(m->answers.at(0).data), "x._p2p._udp.local");
}

// Each row is a packet with a single defect, built from pieces that are otherwise well formed.
// Matching part of the error text shows that the intended check fired, not an earlier one that
// happened to refuse the packet too.
TEST(MdnsCodec, RefusesMalformedPackets) {
  Bytes name = {1, 'a', 0};
  // Type PTR and class IN: placed after `name`, these four bytes complete a valid question.
  Bytes qtail = {0, 12, 0, 1};
  // A length byte of 64 is 0x40, which sets one of the two bits reserved for the label type. An
  // overlong label therefore shows up as a bad label type, and the row below expects that error.
  Bytes long_label = {64};
  long_label.resize(65, 'a');
  long_label.push_back(0);
  Bytes long_name;  // 5 labels of 63 bytes: 320 bytes in wire form
  // Each label is legal by itself, so only the total can fail: three labels take 192 bytes and the
  // fourth reaches 256, past the limit of 255.
  for (int i = 0; i < 5; ++i) {
    long_name.push_back(63);
    long_name.resize(long_name.size() + 63, 'b');
  }
  long_name.push_back(0);
  // A TXT record for "a" with TTL 1 and a data length of 65. Every zero byte after it reads as one
  // empty string, so the record's length is consistent and the string count is the one thing
  // wrong.
  Bytes many_txt = {1, 'a', 0, 0, 16, 0, 1, 0, 0, 0, 1, 0, 65};
  many_txt.resize(many_txt.size() + 65, 0);  // 65 empty strings, over the limit of 64
  struct Case {
    const char* what;
    const char* error;  // part of the message, so each row fails for its own reason
    Bytes packet;
  };
  // In "pointer loop" the pointer sits at offset 14 and leads to 12, so every jump does go
  // backwards and only the cap of 16 jumps ends it; the name has grown by just two bytes a round,
  // far below 255. The 33 questions, 129 records and 9001 bytes are each one over the default
  // limit. The two count rows have no body, so the counts must be refused before any record is
  // read.
  const Case cases[] = {
      {"empty", "truncated", {}},
      {"short header", "truncated", {0, 0, 0x84}},
      {"pointer to itself", "backwards", cat(header(1, 0), {0xc0, 12, 0, 12, 0, 1})},
      {"pointer loop", "compression pointers", cat(header(1, 0), {1, 'a', 0xc0, 12, 0, 12, 0, 1})},
      {"pointer forward/past end", "backwards", cat(header(1, 0), {0xc0, 0xff, 0, 12, 0, 1})},
      {"pointer truncated", "pointer truncated", cat(header(1, 0), {0xc0})},
      {"label over 63", "label type", cat(cat(header(1, 0), long_label), qtail)},
      {"name over 255", "name too long", cat(cat(header(1, 0), long_name), qtail)},
      {"label past end", "past the end", cat(header(1, 0), {5, 'a', 'b'})},
      {"name without terminator", "past the end", cat(header(1, 0), {1, 'a'})},
      {"reserved label type", "label type", cat(header(1, 0), {0x40, 0, 12, 0, 1})},
      {"question truncated", "truncated", cat(cat(header(1, 0), name), {0, 12})},
      {"record header truncated", "truncated", cat(cat(header(0, 1), name), {0, 12, 0, 1, 0, 0})},
      {"rdata past end", "runs past the end", cat(cat(header(0, 1), name), {0, 16, 0, 1, 0, 0, 0, 1, 0, 9, 1, 'x'})},
      {"txt string past record", "past its record", cat(cat(header(0, 1), name), {0, 16, 0, 1, 0, 0, 0, 1, 0, 2, 5, 'x'})},
      {"ptr rdata shorter than name", "does not match", cat(cat(header(0, 1), name), {0, 12, 0, 1, 0, 0, 0, 1, 0, 1, 1, 'x', 0})},
      {"A of five bytes", "four bytes", cat(cat(header(0, 1), name), {0, 1, 0, 1, 0, 0, 0, 1, 0, 5, 1, 2, 3, 4, 5})},
      {"fewer records than counted", "past the end", cat(cat(header(0, 2), name), {0, 1, 0, 1, 0, 0, 0, 1, 0, 4, 1, 2, 3, 4})},
      {"too many questions", "too many questions", header(33, 0)},
      {"too many records", "too many records", header(0, 129)},
      {"too many txt strings", "too many strings", cat(header(0, 1), many_txt)},
      {"trailing bytes", "trailing", cat(cat(cat(header(1, 0), name), qtail), {0})},
      {"too large", "too large", Bytes(9001, 0)},
  };
  for (const auto& c : cases) {
    auto m = parse(c.packet);
    // ASSERT rather than EXPECT, because error() is read next and is meaningful only for a failed
    // result.
    ASSERT_FALSE(m) << c.what;
    EXPECT_NE(m.error().find(c.error), std::string::npos) << c.what << ": " << m.error();
  }
}

TEST(MdnsCodec, EncodeRefusesWhatTheWireCannotCarry) {
  Message m;
  // 64 characters is one more than a label may have.
  m.questions.push_back({std::string(64, 'a') + ".local", rr::kPtr});
  EXPECT_FALSE(encode(m));
  // An empty label would be written as a zero length byte, which ends a name on the wire, so a
  // reader would see just "a" and take the rest for other fields.
  m.questions = {{"a..local", rr::kPtr}};
  EXPECT_FALSE(encode(m));
  // The bad question has to go, or it would make encode fail before the TXT string is put to the
  // test.
  m.questions.clear();
  // A character-string has a one-byte length, so 256 characters cannot be expressed.
  m.answers.push_back({"a.local", rr::kTxt, rr::kClassIn, false, 1, RData{std::vector<std::string>{std::string(256, 'x')}}});
  EXPECT_FALSE(encode(m));
}

Multiaddr addr(const char* text) { return Multiaddr::parse(text).value(); }

TEST(Mdns, ResponderAndQuerierDiscoverEachOtherThroughPackets) {
  // Multicast is replaced by handing each packet to both cores, which is what the group does
  // (a sender receives its own datagrams too).
  auto a_id = Identity::generate().peer_id(), b_id = Identity::generate().peer_id();
  Mdns a(Config{}, a_id), b(Config{}, b_id);
  EXPECT_EQ(a.peer_name().size(), 32u);
  EXPECT_NE(a.peer_name(), b.peer_name());
  a.set_listen_addrs({addr("/ip4/192.168.1.10/tcp/4001"), addr("/ip4/10.0.0.5/udp/4001/quic-v1")});
  b.set_listen_addrs({addr("/ip4/192.168.1.11/tcp/4001")});

  // One fixed time is passed to every call, which makes the TTL arithmetic below exact and
  // independent of how long the test runs.
  auto now = Mdns::Clock::now();
  auto query = a.make_query();
  auto at_a = a.on_packet(query, now);
  auto at_b = b.on_packet(query, now);
  ASSERT_TRUE(at_a && at_b);
  ASSERT_TRUE(at_a->reply && at_b->reply);  // each answers the query, its own included

  // The responses carry the configured TTL and the dnsaddr attributes with our id.
  auto reply_b = parse(*at_b->reply).value();
  // The PTR record naming the instance is the only answer; the TXT record with the addresses
  // travels in the additionals.
  ASSERT_EQ(reply_b.answers.size(), 1u);
  EXPECT_EQ(reply_b.answers[0].ttl, 360u);
  EXPECT_EQ(std::get<std::string>(reply_b.answers[0].data), b.peer_name() + "._p2p._udp.local");
  EXPECT_EQ(std::get<std::vector<std::string>>(reply_b.additionals.at(0).data),
            std::vector<std::string>{"dnsaddr=/ip4/192.168.1.11/tcp/4001/p2p/" + b_id.to_base58()});

  auto a_learns = a.on_packet(*at_b->reply, now).value();
  auto b_learns = b.on_packet(*at_a->reply, now).value();
  EXPECT_FALSE(a_learns.reply);  // responses are never answered
  ASSERT_EQ(a_learns.discovered.size(), 1u);
  EXPECT_EQ(a_learns.discovered[0].peer, b_id);
  EXPECT_EQ(a_learns.discovered[0].addr, addr("/ip4/192.168.1.11/tcp/4001"));
  ASSERT_EQ(b_learns.discovered.size(), 2u);
  // Both addresses must belong to a, but which one comes first is left open.
  EXPECT_EQ(b_learns.discovered[0].peer, a_id);
  EXPECT_EQ(b_learns.discovered[1].peer, a_id);

  // Our own response teaches us nothing; a repeat is not news; expiry comes after the TTL.
  EXPECT_TRUE(a.on_packet(*at_a->reply, now)->discovered.empty());
  EXPECT_TRUE(a.on_packet(*at_b->reply, now)->discovered.empty());
  // The TTL of 360 is below max_accepted_ttl, so it is used unshortened.
  EXPECT_EQ(a.next_expiry(), now + std::chrono::seconds(360));
  EXPECT_TRUE(a.expire(now + std::chrono::seconds(359)).empty());
  // The boundary is inclusive: nothing goes at 359 seconds, and at exactly 360 the pair is both
  // returned and removed from the cache.
  auto gone = a.expire(now + std::chrono::seconds(360));
  ASSERT_EQ(gone.size(), 1u);
  EXPECT_EQ(gone[0].peer, b_id);
  EXPECT_EQ(a.cached(), 0u);
}

TEST(Mdns, AnswersTheServiceMetaQueryAndIgnoresOthers) {
  Mdns a(Config{}, Identity::generate().peer_id());
  // The flags stay 0, so the QR bit is clear and the core takes the message for a query.
  Message meta;
  meta.questions.push_back({"_services._dns-sd._udp.local", rr::kPtr});
  auto out = a.on_packet(encode(meta).value()).value();
  ASSERT_TRUE(out.reply);
  auto reply = parse(*out.reply).value();
  ASSERT_EQ(reply.answers.size(), 1u);
  EXPECT_EQ(std::get<std::string>(reply.answers[0].data), "_p2p._udp.local");

  Message other;
  other.questions.push_back({"_http._tcp.local", rr::kPtr});
  EXPECT_FALSE(a.on_packet(encode(other).value())->reply);
}

TEST(Mdns, RepliesAtMostOnceAnInterval) {
  Mdns a(Config{}, Identity::generate().peer_id());
  auto query = a.make_query();
  auto now = Mdns::Clock::now();
  EXPECT_TRUE(a.on_packet(query, now)->reply);
  // A refused query must not restart the interval. If this one at 999 ms did, the query at 1000 ms
  // would be refused as well.
  EXPECT_FALSE(a.on_packet(query, now + std::chrono::milliseconds(999))->reply);
  EXPECT_TRUE(a.on_packet(query, now + std::chrono::milliseconds(1000))->reply);
  // The meta answer is a different record: a meta query does not silence the peer answer.
  Message meta;
  meta.questions.push_back({"_services._dns-sd._udp.local", rr::kPtr});
  // Five seconds on, the earlier peer reply no longer holds anything back. Both queries then
  // arrive at the same instant, so a timestamp shared by the two answers would silence the second.
  auto later = now + std::chrono::seconds(5);
  EXPECT_TRUE(a.on_packet(encode(meta).value(), later)->reply);
  EXPECT_TRUE(a.on_packet(query, later)->reply);
}

// Where a reply goes and what it carries, by the kind of query (RFC 6762 §5.4, §6.7).
struct ReplyCase {
  bool qu, legacy;
  bool unicast;
  std::uint32_t ttl;
  std::string_view why;
};
constexpr ReplyCase kReplyCases[] = {
    {false, false, false, 360, "an ordinary query gets a multicast reply"},
    {true, false, true, 360, "a QU question asks for a unicast reply"},
    {false, true, true, 10, "a one-shot querier gets unicast, its id and question back, and TTL 10"},
};

TEST(Mdns, UnicastRepliesForQuQuestionsAndLegacyQueriers) {
  for (const auto& c : kReplyCases) {
    // A fresh core for each row, so the reply limits of one case cannot swallow the reply of the
    // next.
    Mdns a(Config{}, Identity::generate().peer_id());
    a.set_listen_addrs({addr("/ip4/192.168.1.10/tcp/4001")});
    Message q;
    q.id = 0x1234;
    q.questions.push_back({"_p2p._udp.local", rr::kPtr, rr::kClassIn, c.qu});
    auto out = a.on_packet(encode(q).value(), Mdns::Clock::now(), c.legacy).value();
    ASSERT_TRUE(out.reply) << c.why;
    EXPECT_EQ(out.unicast, c.unicast) << c.why;
    auto reply = parse(*out.reply).value();
    // The one-shot row gets the smaller of the configured 360 seconds and legacy_max_ttl, which is
    // 10.
    EXPECT_EQ(reply.answers.at(0).ttl, c.ttl) << c.why;
    // Only the one-shot querier gets its id and question echoed. The QU reply is unicast too, yet
    // it keeps id 0 and no questions like a multicast one.
    EXPECT_EQ(reply.id, c.legacy ? 0x1234 : 0) << c.why;
    EXPECT_EQ(reply.questions.size(), c.legacy ? 1u : 0u) << c.why;
  }
}

// Unicast replies go wherever a packet claims to come from, so their rate is bounded on its own.
TEST(Mdns, UnicastRepliesAreRateLimited) {
  Config config;
  config.max_unicast_replies_per_second = 3;
  Mdns a(config, Identity::generate().peer_id());
  auto query = a.make_query();
  auto now = Mdns::Clock::now();
  int replies = 0;
  // All ten queries arrive at the same instant, so the first three use up the allowance and the
  // other seven get nothing. Each reply adds 1 to the sum.
  for (int i = 0; i < 10; ++i) replies += a.on_packet(query, now, /*legacy_source=*/true)->reply.has_value();
  EXPECT_EQ(replies, 3);
  EXPECT_TRUE(a.on_packet(query, now, false)->reply) << "the multicast answer has its own limit";
  // Exactly one second later the three earlier replies no longer count against the limit.
  EXPECT_TRUE(a.on_packet(query, now + std::chrono::seconds(1), true)->reply);
}

TEST(Mdns, GoodbyeExpiresUsAtOnceEverywhere) {
  auto a_id = Identity::generate().peer_id();
  Mdns a(Config{}, a_id), b(Config{}, Identity::generate().peer_id());
  a.set_listen_addrs({addr("/ip4/192.168.1.10/tcp/4001")});
  auto now = Mdns::Clock::now();
  // The reply to b's query serves as a's announcement. b has to learn the pair from it first, or
  // the goodbye would have nothing to remove.
  auto announced = a.on_packet(b.make_query(), now).value();
  ASSERT_EQ(b.on_packet(*announced.reply, now)->discovered.size(), 1u);
  auto bye = a.make_goodbye();
  ASSERT_TRUE(bye);
  EXPECT_EQ(parse(*bye)->answers.at(0).ttl, 0u);
  EXPECT_TRUE(b.on_packet(*bye, now)->discovered.empty());
  // The clock has not moved, so the pair can be returned only if the goodbye brought its expiry
  // forward to now. The goodbye itself just marks it; expire() does the removing and reporting.
  auto gone = b.expire(now);
  ASSERT_EQ(gone.size(), 1u);
  EXPECT_EQ(gone[0].peer, a_id);
}

// Builds a response as a peer would send it. The instance name appears both as the PTR target and
// as the owner of the TXT record, since that link is what makes the core accept the attributes. A
// TTL of 0 turns it into a goodbye.
Bytes response_from(const std::string& instance, std::vector<std::string> txt, std::uint32_t ttl = 360) {
  Message m;
  m.flags = 0x8400;
  m.answers.push_back({"_p2p._udp.local", rr::kPtr, rr::kClassIn, false, ttl, RData{std::in_place_type<std::string>, instance}});
  m.additionals.push_back({instance, rr::kTxt, rr::kClassIn, true, ttl, RData{std::move(txt)}});
  return encode(m).value();
}

TEST(Mdns, IgnoresBadAttributesAndBoundsTheCache) {
  Config config;
  config.max_addrs_per_peer = 2;
  config.max_cached_addrs = 3;
  Mdns a(config, Identity::generate().peer_id());
  auto p = Identity::generate().peer_id().to_base58();
  auto q = Identity::generate().peer_id().to_base58();
  auto out = a.on_packet(response_from("X._P2P._udp.local",  // names compare case-insensitively
                                       {"dnsaddr=/ip4/1.1.1.1/tcp/1",  // no peer id
                                        "dnsaddr=/bogus", "other=1", "dnsaddr=/ip4/1.1.1.1/tcp/1/p2p/" + p,
                                        "dnsaddr=/ip4/1.1.1.1/tcp/2/p2p/" + p, "dnsaddr=/ip4/1.1.1.1/tcp/3/p2p/" + p,
                                        "dnsaddr=/ip4/2.2.2.2/tcp/1/p2p/" + q, "dnsaddr=/ip4/2.2.2.2/tcp/2/p2p/" + q}))
                 .value();
  // The first three attributes yield no pair. Ports 1 and 2 for p are kept and port 3 exceeds its
  // bound of 2; the first address for q brings the cache to its limit of 3, and the second is
  // refused.
  EXPECT_EQ(out.discovered.size(), 3u);  // two for p (per-peer bound), one for q (cache bound)
  EXPECT_EQ(a.cached(), 3u);

  // TXT records for an instance no PTR pointed to are not believed.
  Message stray;
  stray.flags = 0x8400;
  stray.additionals.push_back({"y._p2p._udp.local", rr::kTxt, rr::kClassIn, true, 360,
                               RData{std::vector<std::string>{"dnsaddr=/ip4/3.3.3.3/tcp/1/p2p/" + q}}});
  EXPECT_TRUE(a.on_packet(encode(stray).value())->discovered.empty());

  // A goodbye (TTL 0) expires the pair on the next beat.
  auto now = Mdns::Clock::now();
  EXPECT_TRUE(a.on_packet(response_from("x._p2p._udp.local", {"dnsaddr=/ip4/1.1.1.1/tcp/1/p2p/" + p}, 0), now)
                  ->discovered.empty());
  // Only the pair named in the goodbye goes. The other two still have most of their 360 seconds
  // left.
  EXPECT_EQ(a.expire(now).size(), 1u);
}

// Uses real sockets and timers. The event callbacks run inside io.run_for on this thread, so the
// vectors they fill need no locking.
TEST(Mdns, ServicesDiscoverEachOtherOnLoopbackMulticast) {
  boost::asio::io_context io;
  auto a_id = Identity::generate().peer_id(), b_id = Identity::generate().peer_id();
  std::vector<Discovered> a_found, b_found;
  // A private group and a random port, so the test neither disturbs nor hears real mDNS traffic,
  // nor another copy of itself running at the same time.
  const auto kPort = static_cast<std::uint16_t>(40000 + randombytes_uniform(20000));
  auto group = boost::asio::ip::make_address_v4("239.255.77.77");
  auto a = MdnsService::create(io.get_executor(), Config{}, a_id,
                               [&](Event e) { a_found.insert(a_found.end(), e.discovered.begin(), e.discovered.end()); },
                               kPort, group);
  auto b = MdnsService::create(io.get_executor(), Config{}, b_id,
                               [&](Event e) { b_found.insert(b_found.end(), e.discovered.begin(), e.discovered.end()); },
                               kPort, group);
  if (!a || !b) GTEST_SKIP() << "multicast not available here: " << (a ? b.error() : a.error());
  (*a)->set_listen_addrs({addr("/ip4/127.0.0.1/tcp/4001")});
  (*b)->set_listen_addrs({addr("/ip4/127.0.0.1/tcp/4002")});
  (*a)->start();
  (*b)->start();
  // Stop as soon as both have heard of each other, or give up after a bounded number of steps.
  for (int i = 0; i < 2000 && (a_found.empty() || b_found.empty()); ++i) io.run_for(std::chrono::milliseconds(5));
  (*a)->stop();
  (*b)->stop();
  // Lets the handlers left over from stopping the services run before the results are judged.
  io.run_for(std::chrono::milliseconds(50));
  // Skips only when neither side heard anything. If one did, datagrams are being delivered here,
  // and silence on the other side is a real failure.
  if (a_found.empty() && b_found.empty()) GTEST_SKIP() << "multicast datagrams are not delivered in this sandbox";
  auto found = [](const std::vector<Discovered>& v, const PeerId& p, const Multiaddr& m) {
    return std::any_of(v.begin(), v.end(), [&](const Discovered& d) { return d.peer == p && d.addr == m; });
  };
  EXPECT_TRUE(found(a_found, b_id, addr("/ip4/127.0.0.1/tcp/4002")));
  EXPECT_TRUE(found(b_found, a_id, addr("/ip4/127.0.0.1/tcp/4001")));
  // Neither reports itself, and each pair once.
  EXPECT_FALSE(std::any_of(a_found.begin(), a_found.end(), [&](const Discovered& d) { return d.peer == a_id; }));
  // Later responses from b must not be reported again, however many arrived during the run.
  EXPECT_EQ(std::count_if(a_found.begin(), a_found.end(), [&](const Discovered& d) { return d.peer == b_id; }), 1);
}

// RFC 6762 §5.2 cache maintenance: a pair is due to be asked about again at 80% of its TTL, once
// per lifetime; an answer starts a new lifetime without reporting the pair again.
TEST(Mdns, PairsAreDueForRefreshAtFourFifthsOfTheirTtl) {
  using std::chrono::seconds;
  struct Case {
    const char* why;
    seconds ttl;
    std::optional<seconds> refresh;  // after learning, relative to it
  };
  // With the default min_refresh_ttl of 10 seconds, 20 gives a refresh at 16, 10 is just long
  // enough and gives 8, and 5 gets none.
  const Case cases[] = {
      {"refreshed at 80%", seconds(20), seconds(16)},
      {"too short-lived to be worth a query", seconds(5), std::nullopt},
      {"exactly the shortest refreshed TTL", seconds(10), seconds(8)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    auto a_id = Identity::generate().peer_id(), b_id = Identity::generate().peer_id();
    Config cb;
    // The responder sets the TTL it announces, while the querier keeps the defaults and decides
    // from the received TTL whether to refresh.
    cb.ttl = c.ttl;
    Mdns a(Config{}, a_id), b(cb, b_id);
    b.set_listen_addrs({addr("/ip4/192.168.1.11/tcp/4001")});
    const auto now = Mdns::Clock::now();
    auto reply = b.on_packet(a.make_query(), now)->reply;
    ASSERT_TRUE(reply);
    ASSERT_EQ(a.on_packet(*reply, now)->discovered.size(), 1u);
    if (!c.refresh) {
      EXPECT_FALSE(a.next_refresh());
      continue;
    }
    EXPECT_EQ(a.next_refresh(), now + *c.refresh);
    // A query sent a second early covers only pairs due by then, so this one must keep its refresh
    // time.
    a.refresh_sent(now + *c.refresh - seconds(1));
    EXPECT_EQ(a.next_refresh(), now + *c.refresh) << "not due yet";
    a.refresh_sent(now + *c.refresh);
    EXPECT_FALSE(a.next_refresh()) << "asked once: without an answer it expires";
    // One second after the refresh is still inside the first lifetime: 17 of 20 seconds, or 9 of
    // 10. It is also well past the responder's one-second reply interval, so b will answer again.
    const auto later = now + *c.refresh + seconds(1);
    auto again = b.on_packet(a.make_query(), later)->reply;
    ASSERT_TRUE(again);
    EXPECT_TRUE(a.on_packet(*again, later)->discovered.empty()) << "an answer is not news";
    // Both times count from the new answer. For a TTL of 20 heard again at 17 seconds, expiry
    // moves to 37 and the next refresh to 33.
    EXPECT_EQ(a.next_expiry(), later + c.ttl);
    EXPECT_EQ(a.next_refresh(), later + *c.refresh);
  }
}

// A peer whose records live shorter than our query interval stays discovered, reported once,
// instead of expiring and coming back on every query round.
TEST(Mdns, ServiceRefreshesShortLivedPairsBeforeTheyExpire) {
  using namespace std::chrono_literals;
  boost::asio::io_context io;
  auto a_id = Identity::generate().peer_id(), b_id = Identity::generate().peer_id();
  std::vector<Discovered> found, expired;
  const auto kPort = static_cast<std::uint16_t>(40000 + randombytes_uniform(20000));
  auto group = boost::asio::ip::make_address_v4("239.255.77.76");
  Config querier;
  // The responder's TTL of 2 seconds is below the default threshold of 10, so without this the
  // pair would never be refreshed. With it, the refresh falls due after 1.6 seconds, long before
  // the next periodic query at 300.
  querier.min_refresh_ttl = 1s;
  Config responder;
  responder.ttl = 2s;
  auto a = MdnsService::create(io.get_executor(), querier, a_id,
                               [&](Event e) {
                                 found.insert(found.end(), e.discovered.begin(), e.discovered.end());
                                 expired.insert(expired.end(), e.expired.begin(), e.expired.end());
                               },
                               kPort, group);
  auto b = MdnsService::create(io.get_executor(), responder, b_id, [](Event) {}, kPort, group);
  if (!a || !b) GTEST_SKIP() << "multicast not available here: " << (a ? b.error() : a.error());
  (*a)->set_listen_addrs({addr("/ip4/127.0.0.1/tcp/4001")});
  (*b)->set_listen_addrs({addr("/ip4/127.0.0.1/tcp/4002")});
  (*a)->start();
  (*b)->start();
  // Waits at most about ten seconds, 2000 steps of 5 ms, and stops at the first discovery.
  for (int i = 0; i < 2000 && found.empty(); ++i) io.run_for(std::chrono::milliseconds(5));
  if (found.empty()) {
    (*a)->stop();
    (*b)->stop();
    GTEST_SKIP() << "multicast datagrams are not delivered in this sandbox";
  }
  // The end of the first lifetime is the mark to measure against: an expiry two seconds beyond it
  // can come only from later answers. An empty optional compares less than any time, so if the
  // pair were lost the loop below would keep running until the expiry is reported.
  const auto first = (*a)->core().next_expiry();
  ASSERT_TRUE(first);
  // Two refreshes carry the pair past its first lifetime with a second to spare.
  for (int i = 0; i < 2000 && expired.empty() && (*a)->core().next_expiry() < *first + 2s; ++i)
    io.run_for(std::chrono::milliseconds(5));
  (*a)->stop();
  (*b)->stop();
  io.run_for(std::chrono::milliseconds(50));
  // The querier is stopped before the responder, so the responder's own goodbye does not end up in
  // this list.
  EXPECT_TRUE(expired.empty()) << "a live peer was reported expired";
  // An empty optional would fail this as well, so it also shows that the pair is still cached.
  EXPECT_GE((*a)->core().next_expiry(), *first + 2s);
  EXPECT_EQ(std::count_if(found.begin(), found.end(), [&](const Discovered& d) { return d.peer == b_id; }), 1);
}

TEST(Mdns, WildcardListenAddressesAreAnnouncedPerInterface) {
  namespace ip = boost::asio::ip;
  const std::vector<ip::address_v4> host{ip::make_address_v4("192.168.1.5"), ip::make_address_v4("127.0.0.1")};
  // The wildcard is replaced where it stands, in the order of `host` and with its port kept, and
  // the concrete address after it passes through unchanged.
  auto out = expand_wildcards({addr("/ip4/0.0.0.0/tcp/9000"), addr("/ip4/10.0.0.1/tcp/9001")}, host);
  EXPECT_EQ(out, (std::vector<Multiaddr>{addr("/ip4/192.168.1.5/tcp/9000"), addr("/ip4/127.0.0.1/tcp/9000"),
                                         addr("/ip4/10.0.0.1/tcp/9001")}));
  // The host has at least its loopback interface up, and it comes last.
  auto mine = host_ipv4_addresses();
  // Must stop the test when it fails, because back() on an empty vector is undefined.
  ASSERT_FALSE(mine.empty());
  EXPECT_TRUE(mine.back().is_loopback());
}

// A one-shot querier on its own port hears the service's reply by unicast, with no multicast needed.
TEST(Mdns, ServiceAnswersAOneShotQuerierByUnicast) {
  boost::asio::io_context io;
  const auto kPort = static_cast<std::uint16_t>(40000 + randombytes_uniform(20000));
  auto group = boost::asio::ip::make_address_v4("239.255.77.78");
  auto id = Identity::generate().peer_id();
  auto svc = MdnsService::create(io.get_executor(), Config{}, id, [](Event) {}, kPort, group);
  if (!svc) GTEST_SKIP() << "multicast not available here: " << svc.error();
  (*svc)->set_listen_addrs({addr("/ip4/127.0.0.1/tcp/4001")});
  (*svc)->start();
  namespace ip = boost::asio::ip;
  // Port 0 lets the system choose a free port. The query then comes from a port other than the
  // service's own, which is what marks the sender as a one-shot querier.
  ip::udp::socket q(io, ip::udp::endpoint(ip::make_address_v4("127.0.0.1"), 0));
  Message query;
  query.id = 77;
  query.questions.push_back({"_p2p._udp.local", rr::kPtr});
  auto bytes = encode(query).value();
  // Goes straight to the service's port on loopback, not to the group. Nothing is running yet, so
  // the datagram waits in the socket until io.run_for below lets the service read it.
  q.send_to(boost::asio::buffer(bytes), ip::udp::endpoint(ip::make_address_v4("127.0.0.1"), kPort));
  std::vector<std::uint8_t> buf(9000);
  std::optional<Message> reply;
  ip::udp::endpoint from;
  // A std::function because the lambda has to name itself to start the next read. The buffer, the
  // sender endpoint and this object are captured by reference and must outlive the pending read.
  std::function<void()> read = [&] {
    q.async_receive_from(boost::asio::buffer(buf), from, [&](boost::system::error_code ec, std::size_t n) {
      if (ec) return;
      auto m = parse(ByteView(buf.data(), n));
      // Only a response with the query's id counts; after anything else the read is started again.
      if (m && m->is_response() && m->id == 77) reply = *m;
      else read();
    });
  };
  read();
  for (int i = 0; i < 1000 && !reply; ++i) io.run_for(std::chrono::milliseconds(5));
  (*svc)->stop();
  // The lines below dereference `reply`, so the test must end here if about five seconds brought
  // no answer.
  ASSERT_TRUE(reply) << "no unicast reply";
  // The answer has to leave from the service's own port, where the querier sent its question.
  EXPECT_EQ(from.port(), kPort);
  EXPECT_EQ(std::get<std::vector<std::string>>(reply->additionals.at(0).data),
            std::vector<std::string>{"dnsaddr=/ip4/127.0.0.1/tcp/4001/p2p/" + id.to_base58()});
}

}  // namespace
}  // namespace p2p::mdns
