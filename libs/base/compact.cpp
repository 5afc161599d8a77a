#include "libs/base/compact.h"

namespace base::compact {

namespace {

// Width of the sequence a lead byte starts, 0 for bytes that can never lead (continuations, C0/C1
// overlong leads, F5..FF).
int utf8_width(std::uint8_t b) {
  if (b < 0x80) return 1;
  if (b >= 0xC2 && b <= 0xDF) return 2;
  if (b >= 0xE0 && b <= 0xEF) return 3;
  if (b >= 0xF0 && b <= 0xF4) return 4;
  return 0;
}

bool is_continuation(std::uint8_t b) { return (b & 0xC0) == 0x80; }

}  // namespace

std::optional<std::string> utf8_fault(std::span<const std::uint8_t> bytes) {
  const std::size_t n = bytes.size();
  std::size_t i = 0;
  // The fault names the maximal invalid prefix of the bad sequence (1 to 3 bytes), or says that the
  // input ends inside a sequence that was valid so far.
  auto invalid = [](std::size_t at, int len) {
    return std::optional<std::string>{"invalid utf-8 sequence of " + std::to_string(len) +
                                      " bytes from index " + std::to_string(at)};
  };
  auto incomplete = [](std::size_t at) {
    return std::optional<std::string>{"incomplete utf-8 byte sequence from index " + std::to_string(at)};
  };
  while (i < n) {
    // Text on the wire is mostly ASCII: skip it eight bytes at a time.
    while (i + 8 <= n) {
      std::uint64_t word;
      std::memcpy(&word, bytes.data() + i, 8);
      if ((word & 0x8080808080808080ULL) != 0) break;
      i += 8;
    }
    if (i >= n) break;
    const std::uint8_t lead = bytes[i];
    if (lead < 0x80) {
      ++i;
      continue;
    }
    const std::size_t start = i;
    const int width = utf8_width(lead);
    if (width == 0) return invalid(start, 1);
    if (start + 1 >= n) return incomplete(start);
    const std::uint8_t second = bytes[start + 1];
    // The second byte's range excludes overlong forms, surrogates and code points above U+10FFFF.
    bool second_ok = is_continuation(second);
    if (width == 3) {
      if (lead == 0xE0) second_ok = second >= 0xA0 && second <= 0xBF;
      if (lead == 0xED) second_ok = second >= 0x80 && second <= 0x9F;
    } else if (width == 4) {
      if (lead == 0xF0) second_ok = second >= 0x90 && second <= 0xBF;
      if (lead == 0xF4) second_ok = second >= 0x80 && second <= 0x8F;
    }
    if (!second_ok) return invalid(start, 1);
    for (int k = 2; k < width; ++k) {
      if (start + k >= n) return incomplete(start);
      if (!is_continuation(bytes[start + k])) return invalid(start, k);
    }
    i = start + width;
  }
  return std::nullopt;
}

bool Reader::get_bool(bool& out) {
  std::uint8_t b = 0;
  if (!get_int(b)) return false;
  if (b > 1) return fail("invalid u8 while decoding bool, expected 0 or 1, found " + std::to_string(b));
  out = b == 1;
  return true;
}

bool Reader::get_text(std::string& out) {
  std::uint64_t count = 0;
  if (!get_count(count)) return false;
  // A text whose declared length overruns the input is refused before anything is allocated; this
  // fault, unlike a truncated byte string, carries an empty description.
  if (count > remaining()) return fail(std::string{kTextLengthTooLong});
  const auto n = static_cast<std::size_t>(count);
  const std::uint8_t* p = take(n);
  if (auto fault = utf8_fault({p, n})) return fail("string is not valid utf8: " + *fault);
  out.assign(reinterpret_cast<const char*>(p), n);
  return true;
}

bool Reader::get_option_tag(bool& present) {
  std::uint8_t tag = 0;
  if (!get_int(tag)) return false;
  if (tag > 1) return fail("tag for enum is not valid, found " + std::to_string(tag));
  present = tag == 1;
  return true;
}

bool Reader::get_variant_index(std::uint32_t variant_count, std::uint32_t& index) {
  std::uint32_t i = 0;
  if (!get_int(i)) return false;
  if (i >= variant_count) {
    return fail("invalid value: integer `" + std::to_string(i) + "`, expected variant index 0 <= i < " +
                std::to_string(variant_count));
  }
  index = i;
  return true;
}

}  // namespace base::compact
