/*
 * Turns round messages into bytes and back. Writer appends to one growing buffer and returns
 * itself so that fields chain; Reader walks a borrowed span with a cursor that only take() moves,
 * and the span must outlive it. Fields carry no tags, so a decoder has to ask for them in the
 * encoder's order and with the same widths. A failed read leaves the enclosing function at once
 * through CGGMP_READ, carrying the error with it.
 */
#include "libs/cggmp/wire.h"

namespace cggmp {

Writer& Writer::u8(std::uint8_t v) {
  out_.push_back(v);
  return *this;
}
Writer& Writer::u16(std::uint16_t v) {
  out_.push_back(static_cast<std::uint8_t>(v >> 8));
  out_.push_back(static_cast<std::uint8_t>(v));
  return *this;
}
Writer& Writer::u32(std::uint32_t v) {
  for (int i = 3; i >= 0; --i) out_.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
  return *this;
}
Writer& Writer::bytes(std::span<const std::uint8_t> b) {
  u32(static_cast<std::uint32_t>(b.size()));
  return raw(b);
}
Writer& Writer::raw(std::span<const std::uint8_t> b) {
  out_.insert(out_.end(), b.begin(), b.end());
  return *this;
}
Writer& Writer::integer(const Int& v) {
  // Zero goes out with sign 0; Reader::integer refuses sign 1 with an empty magnitude.
  u8(v < 0 ? 1 : 0);
  return bytes(to_bytes(v));
}
Writer& Writer::scalar(const ec::secp256k1::Scalar& s) { return raw(s.to_bytes()); }
Writer& Writer::point(const ec::secp256k1::Point& p) {
  auto b = p.to_bytes();
  if (b) return raw(*b);
  std::uint8_t zero[33] = {};
  return raw(zero);
}

base::Result<std::span<const std::uint8_t>> Reader::take(std::size_t n) {
  // Compares with the bytes left instead of testing pos_ + n, which could wrap for a huge n. pos_
  // never passes in_.size(), so the subtraction cannot underflow.
  if (in_.size() - pos_ < n) return base::Error{"message truncated"};
  auto s = in_.subspan(pos_, n);
  pos_ += n;
  return s;
}
base::Result<std::uint8_t> Reader::u8() {
  CGGMP_READ(s, take(1));
  return s[0];
}
base::Result<std::uint16_t> Reader::u16() {
  CGGMP_READ(s, take(2));
  return static_cast<std::uint16_t>((s[0] << 8) | s[1]);
}
base::Result<std::uint32_t> Reader::u32() {
  CGGMP_READ(s, take(4));
  return (std::uint32_t{s[0]} << 24) | (std::uint32_t{s[1]} << 16) | (std::uint32_t{s[2]} << 8) | s[3];
}
base::Result<std::vector<std::uint8_t>> Reader::bytes(std::size_t max_len) {
  CGGMP_READ(n, u32());
  // The claimed length meets the caller's limit here and the remaining input in take(), both
  // before raw() copies, so a false length allocates nothing.
  if (n > max_len) return base::Error{"field too long"};
  return raw(n);
}
base::Result<std::vector<std::uint8_t>> Reader::raw(std::size_t len) {
  CGGMP_READ(s, take(len));
  return std::vector<std::uint8_t>(s.begin(), s.end());
}
base::Result<Int> Reader::integer(std::size_t max_bits) {
  CGGMP_READ(sign, u8());
  if (sign > 1) return base::Error{"bad integer sign"};
  // The byte limit rounds up and so admits a few bits too many. With max_bits = 10, two bytes pass
  // here, and the bit_length test below turns away 1024, which has 11 bits.
  CGGMP_READ(mag, bytes((max_bits + 7) / 8));
  if (!mag.empty() && mag[0] == 0) return base::Error{"integer has a leading zero byte"};
  if (mag.empty() && sign == 1) return base::Error{"negative zero"};
  Int v = from_bytes(mag);
  if (bit_length(v) > max_bits) return base::Error{"integer too large"};
  return sign ? Int(-v) : v;
}
base::Result<ec::secp256k1::Scalar> Reader::scalar() {
  CGGMP_READ(s, take(32));
  auto v = ec::secp256k1::Scalar::from_bytes(s);
  if (!v) return base::Error{"scalar out of range"};
  return *v;
}
base::Result<ec::secp256k1::Point> Reader::point() {
  CGGMP_READ(s, take(33));
  // Mirrors Writer::point, which writes zeros when to_bytes() yields nothing; matched before
  // from_bytes() parses the data as a curve point.
  bool all_zero = true;
  for (auto b : s) all_zero &= (b == 0);
  if (all_zero) return ec::secp256k1::Point::identity();
  auto p = ec::secp256k1::Point::from_bytes(s);
  if (!p) return base::Error{"invalid curve point"};
  return *p;
}
// Bounding the count first means a list loop runs at most max times, whatever the message claims.
base::Result<std::uint32_t> Reader::count(std::uint32_t max) {
  CGGMP_READ(n, u32());
  if (n > max) return base::Error{"list too long"};
  return n;
}
base::Result<void> Reader::finish() const {
  if (pos_ != in_.size()) return base::Error{"trailing bytes after message"};
  return {};
}

}  // namespace cggmp
