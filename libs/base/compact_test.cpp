/*
 * Pins the compact encoding to exact bytes and the decoder to exact fault texts. Small sample
 * records go through encode(), append(), decode() and decode_exact(), and the results are compared
 * with hex written out by hand or with the starting value. Bad inputs sit in tables that pair each
 * one with a type-erased decoder and the error it must give. Allocation limits are measured by
 * replacing global operator new: largest_allocation() clears the shared record, switches tracking
 * on, runs the decode, switches it off and reads the largest request seen.
 */
#include "libs/base/compact.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <functional>
#include <new>

#include "libs/base/hex.h"

// malloc/free behind a replaced global new/delete is the documented way to replace them.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

// The largest single allocation made while `g_track` is set: the decoder must never reserve for a
// count the input does not back.
namespace {
std::atomic<bool> g_track{false};
// Process-wide, so an allocation made by another thread while g_track is set counts too.
std::atomic<std::size_t> g_largest{0};
}  // namespace

// Vectors and strings using std::allocator end up here, which is how the decoder's reservations
// become visible.
void* operator new(std::size_t n) {
  if (g_track.load(std::memory_order_relaxed)) {
    std::size_t prev = g_largest.load(std::memory_order_relaxed);
    // A failed exchange reloads prev, so the loop ends once n is stored or a request at least as
    // large is already recorded.
    while (n > prev && !g_largest.compare_exchange_weak(prev, n)) {
    }
  }
  // malloc(0) may return null, which would be mistaken here for running out of memory.
  if (void* p = std::malloc(n == 0 ? 1 : n)) return p;
  throw std::bad_alloc{};
}
// Memory now comes from malloc, so both the plain and the sized delete must hand it to free.
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }

namespace {

using base::compact::Bytes;
namespace compact = base::compact;

enum class Curve : std::uint32_t { Secp256k1, Ed25519 };
// Must equal the number of enumerators: the decoder accepts indices below it, so 2 lets 0 and 1
// through and refuses 2. It has to share Curve's namespace to be found by argument-dependent
// lookup.
constexpr std::uint32_t compact_variant_count(Curve) { return 2; }

// First alternative of Dkg, hence variant index 0. Reordering the alternatives, or the names in a
// field list, changes the bytes expected below.
struct InitDkg {
  std::string wallet_id;
  std::vector<std::string> participants;
  std::uint16_t threshold = 0;
  Curve curve = Curve::Secp256k1;
  std::optional<std::string> creator;
  BASE_COMPACT_FIELDS(wallet_id, participants, threshold, curve, creator)
  bool operator==(const InitDkg&) const = default;
};
struct Round1 {
  std::string wallet_id;
  std::string agent_id;
  Bytes package;
  BASE_COMPACT_FIELDS(wallet_id, agent_id, package)
  bool operator==(const Round1&) const = default;
};
struct Round2 {
  std::string wallet_id;
  std::string agent_id;
  // A pair has no tag or count of its own; its text and byte string each bring an 8-byte count, so
  // a pair takes at least 16 bytes.
  std::vector<std::pair<std::string, Bytes>> packages;
  BASE_COMPACT_FIELDS(wallet_id, agent_id, packages)
  bool operator==(const Round2&) const = default;
};
struct Complete {
  std::string wallet_id;
  Bytes public_key;
  BASE_COMPACT_FIELDS(wallet_id, public_key)
  bool operator==(const Complete&) const = default;
};
using Dkg = std::variant<InitDkg, Round1, Round2, Complete>;

// Encoded on its own rather than inside Dkg, so its bytes start directly with the bool and no
// variant index.
struct Flags {
  bool on = false;
  std::optional<std::uint64_t> at;
  std::vector<std::uint16_t> indices;
  std::int32_t delta = 0;
  BASE_COMPACT_FIELDS(on, at, indices, delta)
  bool operator==(const Flags&) const = default;
};

// A type whose codec declares no minimum size, so the decoder cannot refuse a count up front and
// must rely on the reservation cap alone.
struct Opaque {
  std::uint8_t b = 0;
  bool operator==(const Opaque&) const = default;
};

}  // namespace

// With no kMinSize here, min_size<Opaque>() yields 0 and the list codec skips its comparison of
// count with remaining input.
template <>
struct base::compact::Codec<Opaque> {
  template <class Sink>
  static void write(Sink& s, const Opaque& v) {
    s.put_int(v.b);
  }
  static bool read(Reader& r, Opaque& v) { return r.get_int(v.b); }
};

namespace {

Bytes hex(std::string_view h) { return base::from_hex(h).value(); }
std::string hex_of(const Bytes& b) { return base::to_hex(b); }

TEST(Compact, WorkedExampleIsByteExact) {
  // The variable has to be a Dkg: encoding a bare Complete would leave out the leading index 3.
  // The size is 4 (index) + 8 + 1 (text) + 8 + 1 (key) = 22.
  const Dkg msg = Complete{"w", {0xAB}};
  const Bytes out = compact::encode(msg);
  EXPECT_EQ(hex_of(out), "03000000" "0100000000000000" "77" "0100000000000000" "ab");
  EXPECT_EQ(out.size(), 22u);
  EXPECT_EQ(compact::encoded_size(msg), 22u);
  EXPECT_EQ(hex_of(compact::encode(Curve::Ed25519)), "01000000");
}

TEST(Compact, FixedWidthsOptionsAndListsByHand) {
  const Flags f{true, 0x0102030405060708ULL, {1, 0x0203}, -2};
  EXPECT_EQ(hex_of(compact::encode(f)),
            "01"                                   // bool
            "01" "0807060504030201"                // Some(u64), little-endian
            "0200000000000000" "0100" "0302"       // list count, then two u16
            "feffffff");                           // i32 -2, two's complement
  // An absent optional still costs its tag byte and an empty list its 8-byte count: 1 + 1 + 8 + 4
  // = 14 bytes.
  const Flags none{false, std::nullopt, {}, 0};
  EXPECT_EQ(hex_of(compact::encode(none)), "00" "00" "0000000000000000" "00000000");

  const Dkg init = InitDkg{"w", {"a", "bc"}, 2, Curve::Ed25519, std::nullopt};
  EXPECT_EQ(hex_of(compact::encode(init)),
            "00000000" "0100000000000000" "77"
            "0200000000000000" "0100000000000000" "61" "0200000000000000" "6263"
            "0200" "01000000" "00");
}

TEST(Compact, RoundTripsNestedValues) {
  const std::vector<Dkg> cases = {
      InitDkg{"wallet-1", {"12D3KooWA", "12D3KooWB", "12D3KooWC"}, 2, Curve::Ed25519, "0xabc"},
      InitDkg{"", {}, 0, Curve::Secp256k1, std::nullopt},
      Round1{"w", "peer", Bytes(1000, 0x5a)},
      Round2{"w", "peer", {{"12D3KooWB", {1, 2, 3}}, {"", {}}}},
      Complete{"wället ✓", {}},
  };
  for (const Dkg& c : cases) {
    const Bytes bytes = compact::encode(c);
    EXPECT_EQ(bytes.size(), compact::encoded_size(c));
    auto back = compact::decode<Dkg>(bytes);
    ASSERT_TRUE(back) << back.error();
    EXPECT_EQ(back.value(), c);
    // decode() would accept leftover bytes, so this is what shows the reader consumed the whole
    // encoding.
    EXPECT_TRUE(compact::decode_exact<Dkg>(bytes));
  }
}

TEST(Compact, AppendGrowsAnExistingBufferAfterItsPrefix) {
  Bytes out{0xE1};
  compact::append(out, Dkg{Complete{"w", {0xAB}}});
  EXPECT_EQ(out.size(), 23u);
  EXPECT_EQ(out[0], 0xE1);
  // Skips the prefix. Read from byte 0, the index would be e1 03 00 00, or 993, and be refused.
  auto back = compact::decode<Dkg>(std::span<const std::uint8_t>(out).subspan(1));
  ASSERT_TRUE(back);
  EXPECT_EQ(std::get<Complete>(back.value()).public_key, Bytes{0xAB});
}

TEST(Compact, TrailingBytesAreIgnoredExceptByDecodeExact) {
  Bytes bytes = compact::encode(Dkg{Complete{"w", {0xAB}}});
  bytes.push_back(0x00);
  bytes.push_back(0xFF);
  auto lenient = compact::decode<Dkg>(bytes);
  ASSERT_TRUE(lenient) << lenient.error();
  EXPECT_EQ(std::get<Complete>(lenient.value()).wallet_id, "w");
  auto strict = compact::decode_exact<Dkg>(bytes);
  ASSERT_FALSE(strict);
  EXPECT_EQ(strict.error(), "2 trailing bytes after a complete value");
}

struct FailureCase {
  const char* why;
  std::string hex_input;
  std::function<std::string(std::span<const std::uint8_t>)> decode;
  std::string error;
};

template <class T>
std::string error_of(std::span<const std::uint8_t> in) {
  auto r = compact::decode<T>(in);
  return r ? std::string{"<decoded>"} : r.error();
}

const std::string kEof{compact::kUnexpectedEof};

// A leading "03000000" selects Complete, whose text is read first, so a bad text is reported even
// where the key is absent too. UTF-8 indices count from the start of the text: in 61 62 f0 9f 98
// 41 the sequence starts at 2, and 41 is no continuation, leaving 3 bad bytes. For e0 80 the
// second byte is below a0, so the fault is "invalid" although the text also ends early.
std::vector<FailureCase> failure_cases() {
  return {
      {"empty input: the variant index is missing", "", error_of<Dkg>, kEof},
      {"variant index split by the end of input", "0300", error_of<Dkg>, kEof},
      {"index 4 of a four-variant enum", "04000000", error_of<Dkg>,
       "invalid value: integer `4`, expected variant index 0 <= i < 4"},
      {"field-less enum index 2", "02000000", error_of<Curve>,
       "invalid value: integer `2`, expected variant index 0 <= i < 2"},
      {"bad curve inside a record",
       "00000000" "0100000000000000" "77" "0000000000000000" "0200" "02000000" "00", error_of<Dkg>,
       "invalid value: integer `2`, expected variant index 0 <= i < 2"},
      {"option tag 2", "01" "02", error_of<Flags>, "tag for enum is not valid, found 2"},
      {"bool byte 2", "02", error_of<Flags>, "invalid u8 while decoding bool, expected 0 or 1, found 2"},
      {"text longer than the input: refused at once, empty description",
       "03000000" "ffffffffffffff7f" "77", error_of<Dkg>, "io error: "},
      {"text length one past the input", "03000000" "0200000000000000" "77", error_of<Dkg>, "io error: "},
      {"byte string cut short", "03000000" "0100000000000000" "77" "0500000000000000" "abab", error_of<Dkg>,
       kEof},
      {"list element cut short", "01" "00" "0200000000000000" "0100" "03", error_of<Flags>, kEof},
      {"u64 cut short", "01" "01" "08070605", error_of<Flags>, kEof},
      {"text holding 0xFF", "03000000" "0100000000000000" "ff" "00", error_of<Dkg>,
       "string is not valid utf8: invalid utf-8 sequence of 1 bytes from index 0"},
      {"text ending inside a sequence", "03000000" "0300000000000000" "61e282", error_of<Dkg>,
       "string is not valid utf8: incomplete utf-8 byte sequence from index 1"},
      {"overlong three-byte form", "03000000" "0200000000000000" "e080", error_of<Dkg>,
       "string is not valid utf8: invalid utf-8 sequence of 1 bytes from index 0"},
      {"surrogate half", "03000000" "0300000000000000" "eda080", error_of<Dkg>,
       "string is not valid utf8: invalid utf-8 sequence of 1 bytes from index 0"},
      {"four-byte sequence broken at its last byte", "03000000" "0600000000000000" "6162f09f9841",
       error_of<Dkg>, "string is not valid utf8: invalid utf-8 sequence of 3 bytes from index 2"},
  };
}

TEST(Compact, DecodeFailuresCarryTheDecoderTexts) {
  for (const FailureCase& c : failure_cases()) {
    const Bytes in = hex(c.hex_input);
    EXPECT_EQ(c.decode(in), c.error) << c.why;
  }
}

TEST(Compact, ValidUtf8IsAccepted) {
  // The long ASCII text takes the eight-bytes-at-a-time path. The last entry is U+10FFFF, the
  // highest code point: after F4 the second byte may be at most 8F.
  for (std::string s : {"", "plain ascii that is longer than eight", "é", "€ and ✓", "😀 at the end 😀",
                        "\xF4\x8F\xBF\xBF"}) {
    auto back = compact::decode<std::string>(compact::encode(s));
    ASSERT_TRUE(back) << s << ": " << back.error();
    EXPECT_EQ(back.value(), s);
  }
}

// Runs `fn` and returns the largest single allocation it made.
template <class F>
std::size_t largest_allocation(F&& fn) {
  // Cleared before tracking starts, so an earlier run's maximum cannot leak into this one.
  g_largest = 0;
  g_track = true;
  fn();
  g_track = false;
  return g_largest;
}

TEST(Compact, HugeDeclaredCountsAllocateNothingLarge) {
  struct Case {
    const char* why;
    Bytes input;
    std::function<std::string(std::span<const std::uint8_t>)> decode;
    std::string error;
  };
  Bytes billion_bytes = hex("00ca9a3b00000000");  // 1,000,000,000
  // Ten bytes follow the count. As u16 they hold at most 5 elements, so a billion is refused
  // before reserving.
  billion_bytes.resize(billion_bytes.size() + 10, 0x11);
  const Case cases[] = {
      {"byte string of a billion, ten bytes present", billion_bytes, error_of<Bytes>, kEof},
      {"list of u16 of a billion", billion_bytes, error_of<std::vector<std::uint16_t>>, kEof},
      {"list of texts of 2^62", hex("0000000000000040" "00"), error_of<std::vector<std::string>>, kEof},
      {"text of 2^63", hex("0000000000000080"), error_of<std::string>, "io error: "},
      {"elements of unknown size: only the reservation cap protects", billion_bytes,
       error_of<std::vector<Opaque>>, kEof},
  };
  for (const Case& c : cases) {
    std::string got;
    // The input and the decoder are built beforehand, so only the decode and storing its error
    // text are measured.
    const std::size_t largest = largest_allocation([&] { got = c.decode(c.input); });
    EXPECT_EQ(got, c.error) << c.why;
    // Equality is allowed because the Opaque case reaches it: min(1,000,000,000, 1,048,576 / 1)
    // one-byte elements are reserved, ten are read, and the eleventh hits the end of input.
    EXPECT_LE(largest, compact::kMaxPreallocBytes) << c.why;
  }
}

TEST(Compact, ListsLargerThanTheReservationCapStillDecode) {
  // Past the 1 MiB reservation the list grows as elements arrive; nothing is lost at the boundary.
  std::vector<std::uint32_t> big(300'000);
  // 300,000 elements of 4 bytes are 1,200,000 bytes, while the reservation stops at 262,144
  // elements, so the vector must reallocate midway. The odd multiplier gives distinct values
  // modulo 2^32, so a lost or misplaced element shows up in the comparison.
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<std::uint32_t>(i * 2654435761u);
  auto back = compact::decode<std::vector<std::uint32_t>>(compact::encode(big));
  ASSERT_TRUE(back) << back.error();
  EXPECT_EQ(back.value(), big);
}

}  // namespace
