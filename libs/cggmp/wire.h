// The compact binary form of every round message and proof.
//
// Big-endian fixed-width integers, length-prefixed byte strings (4-byte length), big integers as a
// sign byte plus a length-prefixed magnitude, scalars as 32 bytes, points as 33 compressed bytes
// (the identity as 33 zero bytes, a form no real point takes). The reader is strict: every length
// is bounded by what is left, a big integer has no leading zero byte and no negative zero, a scalar
// must be below n, and finish() fails if bytes remain, so one message has exactly one encoding.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "libs/base/result.h"
#include "libs/cggmp/bigint.h"
#include "libs/ec/secp256k1.h"

namespace cggmp {

class Writer {
 public:
  Writer& u8(std::uint8_t v);
  Writer& u16(std::uint16_t v);
  Writer& u32(std::uint32_t v);
  Writer& bytes(std::span<const std::uint8_t> b);  // length-prefixed
  Writer& raw(std::span<const std::uint8_t> b);    // fixed size known to the reader
  Writer& integer(const Int& v);
  Writer& scalar(const ec::secp256k1::Scalar& s);
  Writer& point(const ec::secp256k1::Point& p);
  std::vector<std::uint8_t> take() { return std::move(out_); }
  std::size_t size() const { return out_.size(); }

 private:
  std::vector<std::uint8_t> out_;
};

class Reader {
 public:
  explicit Reader(std::span<const std::uint8_t> in) : in_(in) {}
  base::Result<std::uint8_t> u8();
  base::Result<std::uint16_t> u16();
  base::Result<std::uint32_t> u32();
  base::Result<std::vector<std::uint8_t>> bytes(std::size_t max_len);
  base::Result<std::vector<std::uint8_t>> raw(std::size_t len);
  // At most max_bits bits of magnitude.
  base::Result<Int> integer(std::size_t max_bits);
  base::Result<ec::secp256k1::Scalar> scalar();
  base::Result<ec::secp256k1::Point> point();
  // A count for a following list, bounded.
  base::Result<std::uint32_t> count(std::uint32_t max);
  base::Result<void> finish() const;
  bool empty() const { return pos_ == in_.size(); }

 private:
  base::Result<std::span<const std::uint8_t>> take(std::size_t n);
  std::span<const std::uint8_t> in_;
  std::size_t pos_ = 0;
};

// Reads a value or returns the error from the enclosing function (which returns a Result).
#define CGGMP_READ(var, expr)                         \
  auto var##_r_ = (expr);                             \
  if (!var##_r_) return std::move(var##_r_).take_error(); \
  auto var = std::move(var##_r_).value()

}  // namespace cggmp
