/*
 * Converts network addresses between slash-separated text and a compact binary form, through a
 * shared list of components that each hold a protocol code and its raw value bytes. Both
 * directions are driven by one protocol table, whose argument kind decides how a value is parsed,
 * printed and framed. The text and binary parsers check each value before storing it, and the
 * printers and accessors rely on that instead of checking again. The remaining methods look at the
 * first two components for a dialable host and port, or at the last one for a peer id.
 */
#include "libs/p2p/multiaddr.h"

#include <arpa/inet.h>

#include <algorithm>
#include <array>
#include <charconv>

namespace p2p {
namespace {

// The kind fixes both the text syntax and the binary framing: none has no value, ip4, ip6 and port
// have 4, 16 and 2 bytes, and text and peer carry a varint length. A new kind needs a case in
// parse_arg, arg_text and the length switch of from_bytes, plus to_bytes if it is length-prefixed.
enum class Arg { kNone, kIp4, kIp6, kPort, kText, kPeer };

struct ProtoInfo {
  std::uint64_t code;
  std::string_view name;
  Arg arg;
};

// The array size is written out, so a new row must raise it as well. A count larger than the rows
// would leave zeroed entries that by_code(0) and by_name("") would match.
constexpr std::array<ProtoInfo, 11> kProtocols{{
    {proto_code::kIp4, "ip4", Arg::kIp4},
    {proto_code::kIp6, "ip6", Arg::kIp6},
    {proto_code::kTcp, "tcp", Arg::kPort},
    {proto_code::kUdp, "udp", Arg::kPort},
    {proto_code::kQuicV1, "quic-v1", Arg::kNone},
    {proto_code::kDns, "dns", Arg::kText},
    {proto_code::kDns4, "dns4", Arg::kText},
    {proto_code::kDns6, "dns6", Arg::kText},
    {proto_code::kDnsaddr, "dnsaddr", Arg::kText},
    {proto_code::kP2p, "p2p", Arg::kPeer},
    {proto_code::kP2pCircuit, "p2p-circuit", Arg::kNone},
}};

const ProtoInfo* by_name(std::string_view name) {
  if (name == "ipfs") name = "p2p";  // the older name of the same code
  for (const auto& p : kProtocols)
    if (p.name == name) return &p;
  return nullptr;
}
const ProtoInfo* by_code(std::uint64_t code) {
  for (const auto& p : kProtocols)
    if (p.code == code) return &p;
  return nullptr;
}

// The p2p component in text is a base58btc multihash, or a CIDv1 (multibase "b" base32) whose codec
// is libp2p-key (0x72).
base::Result<Bytes> parse_peer_text(std::string_view text) {
  // The multibase prefix selects the CID form. read_varint advances the view, so after version and
  // codec the rest is the bare multihash. Both text forms therefore store the same kind of bytes,
  // and printing uses base58 for either.
  if (!text.empty() && text[0] == 'b') {
    auto raw = base32_decode(text.substr(1));
    if (!raw) return std::move(raw).take_error();
    ByteView in = raw.value();
    auto version = read_varint(in);
    if (!version || version.value() != 1) return base::Error{"peer id CID: not CIDv1"};
    auto codec = read_varint(in);
    if (!codec || codec.value() != 0x72) return base::Error{"peer id CID: codec is not libp2p-key"};
    auto mh = multihash::decode(in);
    if (!mh) return std::move(mh).take_error();
    return Bytes(in.begin(), in.end());
  }
  auto raw = base58_decode(text);
  if (!raw) return std::move(raw).take_error();
  // Decoding here only validates; the undecoded multihash bytes are what gets stored.
  auto mh = multihash::decode(raw.value());
  if (!mh) return std::move(mh).take_error();
  return raw;
}

base::Result<Bytes> parse_arg(const ProtoInfo& p, std::string_view text) {
  switch (p.arg) {
    case Arg::kNone:
      return Bytes{};
    case Arg::kIp4: {
      std::array<std::uint8_t, 4> b{};
      // inet_pton needs a terminated string, which a view into the middle of the address is not.
      std::string s{text};
      if (inet_pton(AF_INET, s.c_str(), b.data()) != 1) return base::Error{"invalid ip4 address \"" + s + "\""};
      return Bytes(b.begin(), b.end());
    }
    case Arg::kIp6: {
      std::array<std::uint8_t, 16> b{};
      std::string s{text};
      if (inet_pton(AF_INET6, s.c_str(), b.data()) != 1) return base::Error{"invalid ip6 address \"" + s + "\""};
      return Bytes(b.begin(), b.end());
    }
    case Arg::kPort: {
      unsigned v = 0;
      auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
      // Requiring ptr to reach the end rejects trailing characters such as "80x", and from_chars
      // reports overflow through ec.
      if (ec != std::errc{} || ptr != text.data() + text.size() || v > 65535 || text.empty())
        return base::Error{"invalid port \"" + std::string{text} + "\""};
      // Big-endian: 4001 is 0x0fa1 and is stored as 0f a1.
      return Bytes{static_cast<std::uint8_t>(v >> 8), static_cast<std::uint8_t>(v)};
    }
    case Arg::kText:
      if (text.empty()) return base::Error{"empty " + std::string{p.name} + " name"};
      return Bytes(text.begin(), text.end());
    case Arg::kPeer:
      return parse_peer_text(text);
  }
  return base::Error{"unreachable"};
}

// Reads v without checking its size, so it must have the width of its kind: 4, 16 or 2 bytes for
// ip4, ip6 and port.
std::string arg_text(const ProtoInfo& p, const Bytes& v) {
  switch (p.arg) {
    case Arg::kNone:
      return {};
    case Arg::kIp4: {
      char buf[INET_ADDRSTRLEN];
      inet_ntop(AF_INET, v.data(), buf, sizeof buf);
      return buf;
    }
    case Arg::kIp6: {
      char buf[INET6_ADDRSTRLEN];
      inet_ntop(AF_INET6, v.data(), buf, sizeof buf);
      return buf;
    }
    case Arg::kPort:
      return std::to_string((v[0] << 8) | v[1]);
    case Arg::kText:
      return std::string(v.begin(), v.end());
    case Arg::kPeer:
      return base58_encode(v);
  }
  return {};
}

}  // namespace

base::Result<Multiaddr> Multiaddr::parse(std::string_view text) {
  Multiaddr out;
  if (text.empty() || text[0] != '/') return base::Error{"multiaddr must start with '/'"};
  std::size_t pos = 1;
  // Returns the text up to the next '/' and moves pos past that slash. After the final part pos is
  // size + 1, which means exhausted; pos equal to size still yields one empty part. So "/tcp" has
  // no value at all, while "/tcp/" has an empty one that the port parser refuses.
  auto next = [&]() -> std::optional<std::string_view> {
    if (pos > text.size()) return std::nullopt;
    auto end = text.find('/', pos);
    if (end == std::string_view::npos) end = text.size();
    auto part = text.substr(pos, end - pos);
    pos = end + 1;
    return part;
  };
  while (pos <= text.size()) {
    auto name = next();
    if (!name) break;
    if (name->empty()) {
      // For "/tcp/80/" the size is 8 and pos is 8 after "80"; the empty part moves pos to 9 and
      // ends the loop. In "//tcp" pos is still inside the text, so the empty part is an error. A
      // lone "/" also breaks here and fails below as empty.
      if (pos > text.size()) break;  // trailing slash
      return base::Error{"multiaddr has an empty component"};
    }
    const ProtoInfo* p = by_name(*name);
    if (!p) return base::Error{"unknown multiaddr protocol \"" + std::string{*name} + "\""};
    std::string_view arg;
    if (p->arg != Arg::kNone) {
      auto a = next();
      if (!a) return base::Error{"multiaddr protocol " + std::string{p->name} + " needs a value"};
      arg = *a;
    }
    auto value = parse_arg(*p, arg);
    if (!value) return base::Error{"multiaddr: " + value.error()};
    out.parts_.push_back({p->code, std::move(value).value()});
  }
  if (out.parts_.empty()) return base::Error{"empty multiaddr"};
  return out;
}

base::Result<Multiaddr> Multiaddr::from_bytes(ByteView in) {
  Multiaddr out;
  while (!in.empty()) {
    auto code = read_varint(in);
    if (!code) return base::Error{"multiaddr: " + code.error()};
    const ProtoInfo* p = by_code(code.value());
    if (!p) return base::Error{"multiaddr: unknown protocol code " + std::to_string(code.value())};
    std::size_t len = 0;
    switch (p->arg) {
      case Arg::kNone: len = 0; break;
      case Arg::kIp4: len = 4; break;
      case Arg::kIp6: len = 16; break;
      case Arg::kPort: len = 2; break;
      case Arg::kText:
      case Arg::kPeer: {
        auto l = read_varint(in);
        if (!l) return base::Error{"multiaddr: " + l.error()};
        // Compared as 64 bits before the cast to size_t, so a huge length cannot be narrowed into
        // a plausible one.
        if (l.value() > in.size()) return base::Error{"multiaddr: component longer than input"};
        len = static_cast<std::size_t>(l.value());
        break;
      }
    }
    // This is the bound for the fixed-width kinds, and it must come before the copy and subspan
    // below.
    if (len > in.size()) return base::Error{"multiaddr: truncated component"};
    Bytes value(in.begin(), in.begin() + static_cast<std::ptrdiff_t>(len));
    in = in.subspan(len);
    if (p->arg == Arg::kPeer) {
      auto mh = multihash::decode(value);
      if (!mh) return base::Error{"multiaddr: p2p: " + mh.error()};
    }
    if (p->arg == Arg::kText && value.empty()) return base::Error{"multiaddr: empty name"};
    // The text form ends a name at '/': a name holding one would read back as other components
    // (a peer's "/dns4/a.example/tcp/1" inside one name would name another address).
    if (p->arg == Arg::kText && std::find(value.begin(), value.end(), '/') != value.end())
      return base::Error{"multiaddr: " + std::string{p->name} + " name holds '/'"};
    out.parts_.push_back({p->code, std::move(value)});
  }
  if (out.parts_.empty()) return base::Error{"empty multiaddr"};
  return out;
}

std::string Multiaddr::to_string() const {
  std::string s;
  for (const auto& c : parts_) {
    const ProtoInfo* p = by_code(c.code);
    s += '/';
    s += p->name;
    if (p->arg != Arg::kNone) {
      s += '/';
      s += arg_text(*p, c.value);
    }
  }
  return s;
}

Bytes Multiaddr::to_bytes() const {
  Bytes out;
  for (const auto& c : parts_) {
    append_varint(out, c.code);
    const ProtoInfo* p = by_code(c.code);
    // Must match the kinds for which from_bytes reads a length; the others have a width implied by
    // the code.
    if (p->arg == Arg::kText || p->arg == Arg::kPeer) append_varint(out, c.value.size());
    out.insert(out.end(), c.value.begin(), c.value.end());
  }
  return out;
}

// Appends the component unchecked to a copy. Its code must be in kProtocols and its value in the
// binary form of that protocol, since the printers look up the code and use the result directly.
Multiaddr Multiaddr::with(MultiaddrComponent c) const {
  Multiaddr m = *this;
  m.parts_.push_back(std::move(c));
  return m;
}

// Only the last component counts: "/p2p/A/p2p-circuit/p2p/B" gives B, and an address ending in
// "/p2p-circuit" gives nothing.
std::optional<Bytes> Multiaddr::peer_id_bytes() const {
  if (!parts_.empty() && parts_.back().code == proto_code::kP2p) return parts_.back().value;
  return std::nullopt;
}

// Removes at most one component. An address that was only a peer id becomes empty, which prints as
// "" and which both parsers refuse.
Multiaddr Multiaddr::without_peer_id() const {
  Multiaddr m = *this;
  if (!m.parts_.empty() && m.parts_.back().code == proto_code::kP2p) m.parts_.pop_back();
  return m;
}

// Needs a host first and tcp directly after it; later components are ignored. A dnsaddr host gives
// nothing, and an ip6 host is returned without brackets.
std::optional<Multiaddr::HostPort> Multiaddr::tcp_host_port() const {
  if (parts_.size() < 2 || parts_[1].code != proto_code::kTcp) return std::nullopt;
  const auto& h = parts_[0];
  const ProtoInfo* p = by_code(h.code);
  if (h.code != proto_code::kIp4 && h.code != proto_code::kIp6 && h.code != proto_code::kDns &&
      h.code != proto_code::kDns4 && h.code != proto_code::kDns6)
    return std::nullopt;
  HostPort hp;
  hp.host_code = h.code;
  hp.host = arg_text(*p, h.value);
  hp.port = static_cast<std::uint16_t>((parts_[1].value[0] << 8) | parts_[1].value[1]);
  return hp;
}

}  // namespace p2p
