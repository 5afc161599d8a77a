/*
 * Walks and writes gossip protobuf bytes by hand, without building message objects. On receipt,
 * publish_entries cuts an RPC into views of its messages, canonical_unsigned_bytes finds where
 * each one's signed part ends, and signing_input copies that part behind the prefix. To publish,
 * unsigned_publish must come first, then signing over its result, then finish_publish on the same
 * buffer, and rpc_of_message wraps the outcome. The functions share no state.
 */
#include "libs/p2p/gossip_wire.h"

#include <cstring>

namespace p2p::gossipsub::wire {
namespace {

constexpr std::uint32_t kLengthDelimited = 2;
constexpr std::uint32_t kSignatureField = 5, kLastMessageField = 6;

// A varint from `in` at `at`, advancing it (read_varint's rules: minimal form, at most 9 bytes);
// none otherwise. A length in any other form is not libprotobuf's encoding, and a walk that meets
// one takes nothing from the received bytes.
std::optional<std::uint64_t> varint_at(ByteView in, std::size_t& at) {
  ByteView rest = in.subspan(at);
  auto v = read_varint(rest);
  if (!v) return std::nullopt;
  at = in.size() - rest.size();
  return v.value();
}

void put_field(Bytes& out, std::uint32_t field, ByteView value) {
  // The tag is one byte only for fields up to 15: 15 << 3 | 2 is 122, while field 16 would give
  // 130 and need a second byte.
  out.push_back(static_cast<std::uint8_t>(field << 3 | kLengthDelimited));
  append_varint(out, value.size());
  out.insert(out.end(), value.begin(), value.end());
}

}  // namespace

bool publish_entries(ByteView rpc, std::vector<ByteView>& out) {
  out.clear();
  std::size_t at = 0;
  while (at < rpc.size()) {
    auto tag = varint_at(rpc, at);
    std::optional<std::uint64_t> len;
    if (tag) {
      switch (*tag & 7) {
        // Reading the value already moves `at` past it, so nothing is left to skip: 0x20 0x96 0x01
        // is field 4 with value 150.
        case 0: len = varint_at(rpc, at) ? std::optional<std::uint64_t>{0} : std::nullopt; break;
        case 1: len = 8; break;
        case 5: len = 4; break;
        case kLengthDelimited: len = varint_at(rpc, at); break;
        default: break;  // groups: not followed
      }
    }
    const bool entry = tag && *tag >> 3 == 2;
    // `at` never passes the end, so the subtraction cannot wrap; the bound must hold before the
    // cast and subspan below.
    if (!len || *len > rpc.size() - at || (entry && (*tag & 7) != kLengthDelimited)) {
      out.clear();
      return false;
    }
    // These are views into `rpc`, valid only while its bytes live.
    if (entry) out.push_back(rpc.subspan(at, static_cast<std::size_t>(*len)));
    at += static_cast<std::size_t>(*len);
  }
  return true;
}

std::optional<std::size_t> canonical_unsigned_bytes(ByteView message) {
  std::size_t at = 0, unsigned_end = message.size();
  std::uint32_t last = 0;
  while (at < message.size()) {
    // Fields 1 to 6 are all length-delimited, and their tags are a single byte.
    const std::uint8_t tag = message[at];
    const std::uint32_t field = tag >> 3;
    // Starting `last` at 0 also refuses field 0, and `<=` refuses repeats. A two-byte tag fails
    // too: 0x92 reads as field 18.
    if ((tag & 7) != kLengthDelimited || field <= last || field > kLastMessageField) return std::nullopt;
    // Set once, at the first of signature or key; with both present, the key finds `last` at 5 and
    // leaves it.
    if (field >= kSignatureField && last < kSignatureField) unsigned_end = at;
    last = field;
    ++at;
    auto len = varint_at(message, at);
    if (!len || *len > message.size() - at) return std::nullopt;
    at += static_cast<std::size_t>(*len);
  }
  return unsigned_end;
}

// `unsigned_bytes` must not exceed the message's size.
Bytes signing_input(ByteView message, std::size_t unsigned_bytes) {
  Bytes in(kSignPrefix.size() + unsigned_bytes);
  std::memcpy(in.data(), kSignPrefix.data(), kSignPrefix.size());
  std::memcpy(in.data() + kSignPrefix.size(), message.data(), unsigned_bytes);
  return in;
}

Bytes unsigned_publish(ByteView from, ByteView data, ByteView seqno, std::string_view topic) {
  // Each head is a tag byte plus the longest varint; a 64-byte signature then fits without
  // reallocation.
  constexpr std::size_t kFieldHead = 1 + 10, kSignatureBytes = 2 + 64;
  Bytes out;
  out.reserve(kSignPrefix.size() + from.size() + data.size() + seqno.size() + topic.size() + 4 * kFieldHead +
              kSignatureBytes);
  out.resize(kSignPrefix.size());
  std::memcpy(out.data(), kSignPrefix.data(), kSignPrefix.size());
  put_field(out, 1, from);
  put_field(out, 2, data);
  put_field(out, 3, seqno);
  put_field(out, 4, {reinterpret_cast<const std::uint8_t*>(topic.data()), topic.size()});
  return out;
}

void finish_publish(Bytes& in, ByteView signature) {
  // Call once, after signing: a second call would cut 14 bytes off the message itself.
  in.erase(in.begin(), in.begin() + static_cast<std::ptrdiff_t>(kSignPrefix.size()));
  put_field(in, kSignatureField, signature);
}

Bytes rpc_of_message(ByteView message) {
  Bytes out;
  out.reserve(1 + 10 + message.size());
  out.push_back(2 << 3 | kLengthDelimited);
  append_varint(out, message.size());
  out.insert(out.end(), message.begin(), message.end());
  return out;
}

}  // namespace p2p::gossipsub::wire
