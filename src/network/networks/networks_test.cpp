/*
 * Runs a table of names through resolve() and compares the name of the profile it returns, then
 * pins the chain id of each network.
 */
#include "src/network/networks/networks.h"

#include <gtest/gtest.h>

namespace {
using tallowmar::network::networks::resolve;

struct ResolveCase {
  const char* name;
  const char* expected;  // nullptr: no profile
};
constexpr ResolveCase kCases[] = {
    {"mainnet", "mainnet"}, {"MAINNET", "mainnet"}, {"TestNet", "testnet"},
    {" mainnet", nullptr},   // no trimming
    {"", nullptr},           {"devnet", nullptr},
    {"mainnet\n", nullptr},
};

TEST(Networks, ResolvesCaseInsensitivelyWithoutTrimming) {
  for (const auto& c : kCases) {
    const auto* p = resolve(c.name);
    if (c.expected == nullptr) {
      EXPECT_EQ(p, nullptr) << '"' << c.name << '"';
    } else {
      // Has to be an ASSERT: the next line dereferences p, so a null result must end the test
      // here.
      ASSERT_NE(p, nullptr) << c.name;
      EXPECT_EQ(p->name, c.expected);
    }
  }
  EXPECT_EQ(resolve("mainnet")->chain_id, 800801u);
  EXPECT_EQ(resolve("testnet")->chain_id, 800800u);
}

}  // namespace
