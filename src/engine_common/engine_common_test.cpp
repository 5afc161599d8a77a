/*
 * Checks amounts, ids, clock readings and chain names against fixed values, with both ends of the
 * 128-bit range among them.
 */
#include "src/engine_common/engine_common.h"

#include <gtest/gtest.h>

namespace tallowmar::engines {
namespace {

TEST(EngineCommon, AmountsReadAsThePartsSay) {
  const u128 max = ~u128{0};
  struct Case {
    const char* text;
    std::optional<u128> value;
  } cases[] = {
      {"0", 0}, {"+0", 0}, {"+7", 7}, {"007", 7}, {"340282366920938463463374607431768211455", max},
      {"340282366920938463463374607431768211456", std::nullopt},  // 2^128
      {"", std::nullopt}, {"+", std::nullopt}, {"-", std::nullopt}, {"-3", std::nullopt}, {"1.5", std::nullopt},
      {"abc", std::nullopt}, {" 1", std::nullopt}, {"++1", std::nullopt},
      {"1234567890123456789012345678901234567890", std::nullopt},
  };
  for (const auto& c : cases) {
    auto got = parse_u128(c.text);
    // Comparing presence first makes both dereferences below valid.
    ASSERT_EQ(got.has_value(), c.value.has_value()) << c.text;
    if (got) {
      // Compared inside EXPECT_TRUE because standard streams have no output operator for 128-bit
      // integers.
      EXPECT_TRUE(*got == *c.value) << c.text;
    }
  }
  EXPECT_EQ(to_decimal(0), "0");
  // Reading accepts a sign and leading zeros, writing drops them, so the text does not round-trip
  // but the value does.
  EXPECT_EQ(to_decimal(*parse_u128("+0042")), "42");
  EXPECT_EQ(to_decimal(max), "340282366920938463463374607431768211455");
}

TEST(EngineCommon, IdsAreFnv1aWithoutLeadingZeros) {
  // Published FNV-1a 64 test values.
  EXPECT_EQ(fnv1a64(""), 0xcbf29ce484222325ULL);
  EXPECT_EQ(fnv1a64("a"), 0xaf63dc4c8601ec8cULL);
  EXPECT_EQ(fnv1a64("foobar"), 0x85944171f73967e8ULL);
  EXPECT_EQ(engine_id("ex-", "foobar"), "ex-85944171f73967e8");
}

TEST(EngineCommon, ClockBeforeTheEpochReadsZero) {
  // A lambda stands in for the clock, which makes a time before 1970 easy to produce.
  EXPECT_EQ(unix_seconds([] { return std::int64_t{-5}; }), 0u);
  EXPECT_EQ(unix_seconds([] { return std::int64_t{1700000000}; }), 1700000000u);
}

TEST(EngineCommon, NamesLowerCaseAsUnicodeDoesForAsciiTargets) {
  EXPECT_EQ(lower_name("PolKadot"), "polkadot");
  EXPECT_EQ(lower_name("pol\xE2\x84\xAA" "adot"), "polkadot");  // KELVIN SIGN
  // The bytes C3 89 are a capital E with acute; neither lies in A to Z, so both pass unchanged
  // while "th" is already lower case.
  EXPECT_EQ(lower_name("\xC3\x89th"), "\xC3\x89th");             // other letters stay non-ASCII
}

}  // namespace
}  // namespace tallowmar::engines
