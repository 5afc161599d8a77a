// The gossip wire helpers against libprotobuf, which decides what the bytes mean: a message is taken
// as it came only when libprotobuf would encode it back to exactly those bytes, the signing input
// is then what the protobuf path gives, an RPC's message entries are the ones libprotobuf parsed,
// and our publish encoding is libprotobuf's.
#include "libs/p2p/gossip_wire.h"

#include <gtest/gtest.h>

#include <random>
#include <string>

#include "libs/base/hex.h"
#include "libs/p2p/proto/rpc.pb.h"

namespace p2p::gossipsub::wire {
namespace {

std::string str(ByteView b) { return std::string(b.begin(), b.end()); }

// The old path: the signing input of the parsed message, re-encoded without signature and key.
std::string protobuf_signing_input(const pb::Message& m) {
  pb::Message u = m;
  u.clear_signature();
  u.clear_key();
  return std::string(kSignPrefix) + u.SerializeAsString();
}

pb::Message sample(std::size_t data_bytes, bool with_key, bool with_signature = true) {
  pb::Message m;
  m.set_from(std::string(38, '\x01'));
  m.set_data(std::string(data_bytes, 'd'));
  m.set_seqno(std::string(8, '\x07'));
  m.set_topic("committee/signing");
  if (with_signature) m.set_signature(std::string(64, 's'));
  if (with_key) m.set_key(std::string(36, 'k'));
  return m;
}

// A field as the encoder writes it, for building messages in other forms by hand.
std::string field(int number, const std::string& value) {
  Bytes b;
  b.push_back(static_cast<std::uint8_t>(number << 3 | 2));
  append_varint(b, value.size());
  return str(b) + value;
}

// Messages as libprotobuf writes them: every one is taken as it came.
TEST(GossipWire, LibprotobufEncodingsAreTakenAsTheyCame) {
  struct Case {
    const char* why;
    pb::Message m;
  };
  pb::Message only_from;
  only_from.set_from("x");
  pb::Message empty_data = sample(0, false);
  const Case cases[] = {
      {"all fields, key carried", sample(300, true)},
      {"no key (inlined in from)", sample(300, false)},
      {"data length of one varint byte", sample(100, false)},
      {"data length of three varint bytes", sample(20000, false)},
      {"present but empty data", empty_data},
      {"no signature", sample(50, false, false)},
      {"no signature, key carried", sample(50, true, false)},
      {"from alone", only_from},
      {"nothing at all", pb::Message{}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    const std::string bytes = c.m.SerializeAsString();
    auto n = canonical_unsigned_bytes(base::as_bytes(bytes));
    ASSERT_TRUE(n);
    EXPECT_EQ(str(signing_input(base::as_bytes(bytes), *n)), protobuf_signing_input(c.m));
  }
}

// Other forms libprotobuf accepts: each one is refused, since encoding it again gives other bytes,
// or (unknown fields at the end) the same bytes but another signing input: the unknown fields are
// signed over, and stand behind the signature.
TEST(GossipWire, OtherFormsGoThroughAFreshEncoding) {
  const std::string from = field(1, std::string(38, '\x01')), data = field(2, "payload"),
                    seqno = field(3, std::string(8, '\x07')), topic = field(4, "t"), sig = field(5, std::string(64, 's'));
  struct Case {
    const char* why;
    std::string bytes;
    bool reencodes_the_same = false;
  };
  const Case cases[] = {
      {"data before from", data + from + seqno + topic + sig},
      {"signature before topic", from + data + seqno + sig + topic},
      {"data twice (the last one counts)", from + data + field(2, "other") + seqno + topic + sig},
      {"an unknown field amid the others", from + data + field(9, "?") + seqno + topic + sig},
      {"an unknown field at the end", from + data + seqno + topic + sig + field(9, "?"), true},
      {"an unknown varint field at the end", from + data + seqno + topic + sig + std::string("\x38\x01", 2), true},
      {"a length in two bytes where one does", from + std::string("\x12\x87\x00", 3) + "payload" + seqno + topic + sig},
      {"a tag in two bytes where one does", from + std::string("\x92\x00\x07", 3) + "payload" + seqno + topic + sig},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    pb::Message m;
    ASSERT_TRUE(m.ParseFromString(c.bytes));  // libprotobuf takes it, so we must handle it
    ASSERT_EQ(m.SerializeAsString() == c.bytes, c.reencodes_the_same);
    EXPECT_FALSE(canonical_unsigned_bytes(base::as_bytes(c.bytes)));
  }
}

// Random damage to encoded messages, kept where libprotobuf still parses them: whenever a form is
// taken as it came, libprotobuf encodes it back to the same bytes and the signing inputs agree; and
// every form without unknown fields that libprotobuf encodes back to itself is taken.
TEST(GossipWire, TakenExactlyWhenLibprotobufReencodesTheSameBytes) {
  std::mt19937 rng(20240611);
  int taken = 0, refused = 0;
  for (int i = 0; i < 50000; ++i) {
    std::string bytes = sample(rng() % 200, rng() % 2 == 0, rng() % 4 != 0).SerializeAsString();
    for (int k = rng() % 3; k >= 0; --k) {
      const std::size_t at = rng() % bytes.size();
      switch (rng() % 4) {
        case 0: bytes[at] = static_cast<char>(rng()); break;
        case 1: bytes.insert(at, 1, static_cast<char>(rng())); break;
        case 2: bytes.erase(at, 1); break;
        default: bytes.insert(at, field(1 + static_cast<int>(rng() % 8), "ab")); break;
      }
    }
    pb::Message m;
    if (!m.ParseFromString(bytes)) continue;
    const bool same = m.SerializeAsString() == bytes && m.unknown_fields().empty();
    auto n = canonical_unsigned_bytes(base::as_bytes(bytes));
    ASSERT_EQ(n.has_value(), same) << base::to_hex(base::as_bytes(bytes));
    if (n) EXPECT_EQ(str(signing_input(base::as_bytes(bytes), *n)), protobuf_signing_input(m));
    (same ? taken : refused) += 1;
  }
  // Both sides of the rule were exercised.
  EXPECT_GT(taken, 100);
  EXPECT_GT(refused, 100);
}

TEST(GossipWire, PublishEntriesAreTheMessagesLibprotobufParsed) {
  pb::RPC rpc;
  auto* s = rpc.add_subscriptions();
  s->set_subscribe(true);
  s->set_topic_id("t");
  *rpc.add_publish() = sample(10, false);
  *rpc.add_publish() = sample(3000, true);
  rpc.mutable_control()->add_graft()->set_topic_id("t");
  *rpc.add_publish() = pb::Message{};  // an empty entry is an entry too
  const std::string plain = rpc.SerializeAsString();
  struct Case {
    const char* why;
    std::string bytes;
    bool walked;
  };
  const Case cases[] = {
      {"as libprotobuf writes it", plain, true},
      {"unknown fields of every wire type but groups",
       plain + std::string("\x20\x96\x01", 3) + std::string("\x29", 1) + std::string(8, 'f') +
           std::string("\x35", 1) + std::string(4, 'g') + field(7, "unknown"),
       true},
      {"a group", plain + std::string("\x43\x44", 2), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    pb::RPC parsed;
    ASSERT_TRUE(parsed.ParseFromString(c.bytes));
    std::vector<ByteView> entries;
    ASSERT_EQ(publish_entries(base::as_bytes(c.bytes), entries), c.walked);
    if (!c.walked) {
      EXPECT_TRUE(entries.empty());
      continue;
    }
    ASSERT_EQ(entries.size(), static_cast<std::size_t>(parsed.publish_size()));
    for (int i = 0; i < parsed.publish_size(); ++i)
      EXPECT_EQ(str(entries[static_cast<std::size_t>(i)]), parsed.publish(i).SerializeAsString()) << "entry " << i;
  }
}

TEST(GossipWire, OurPublishEncodingIsLibprotobufs) {
  struct Case {
    std::size_t data_bytes;
    std::string topic;
  };
  const Case cases[] = {{0, "t"}, {1, "committee/signing"}, {127, "t"}, {128, "t"}, {70000, std::string(200, 'x')}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.data_bytes) + " bytes of data");
    const std::string from(38, '\x01'), data(c.data_bytes, 'd'), seqno("\0\0\0\0\0\0\0\x09", 8);
    pb::Message m;
    m.set_from(from);
    m.set_data(data);
    m.set_seqno(seqno);
    m.set_topic(c.topic);
    Bytes b = unsigned_publish(base::as_bytes(from), base::as_bytes(data), base::as_bytes(seqno), c.topic);
    EXPECT_EQ(str(b), protobuf_signing_input(m));
    const std::string sig(64, 's');
    finish_publish(b, base::as_bytes(sig));
    m.set_signature(sig);
    EXPECT_EQ(str(b), m.SerializeAsString());
    pb::RPC rpc;
    *rpc.add_publish() = m;
    EXPECT_EQ(str(rpc_of_message(b)), rpc.SerializeAsString());
  }
}

}  // namespace
}  // namespace p2p::gossipsub::wire
