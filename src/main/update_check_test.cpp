#include "src/main/update_check.h"

#include <gtest/gtest.h>

#include "src/main/run_agent.h"

namespace {
using tallowmar::main::is_newer_version;

struct VersionCase {
  const char* candidate;
  const char* current;
  bool newer;
};
constexpr VersionCase kVersionCases[] = {
    {"2.4.5", "2.4.4", true},
    {"2.5", "2.4.4", true},
    {"2.4.4", "2.4.4", false},
    {"2.4.4.9", "2.4.4", false},  // only three numbers count
    {"10.0.0", "9.9.9", true},
    {"2.10.0", "2.9.0", true},    // numeric, not lexicographic
    {"v2.5.0", "2.4.4", true},    // a leading "v" is ignored
    {"v2.5.0", "2.5.0", false},
    // A release is never told to move to a pre-release, of whatever version.
    {"3.0.0-beta.1", "2.4.4", false},
    {"2.4.5-rc.1", "2.4.4", false},
    {"2.5.0-rc.1", "2.5.0", false},
    {"2.5.0", "2.5.0-rc.1", true},   // a release is newer than its own pre-releases
    {"2.6.0", "2.5.0-rc.1", true},
    {"2.4.9", "2.5.0-rc.1", false},
    // A pre-release over an older pre-release of the same release, in semantic-version order.
    {"2.5.0-rc.2", "2.5.0-rc.1", true},
    {"2.5.0-rc.10", "2.5.0-rc.9", true},   // numeric identifiers compare as numbers
    {"2.5.0-rc.1", "2.5.0-beta.7", true},  // words by their bytes
    {"2.5.0-beta", "2.5.0-1", true},       // a word is after a number
    {"2.5.0-rc.1", "2.5.0-rc", true},      // more identifiers after an equal start
    {"2.5.0-rc.1+build.9", "2.5.0-rc.1", false},  // the build part does not count
    {"2.5.0-rc.1", "2.5.0-rc.1", false},
    {"2.6.0-rc.1", "2.5.0-rc.1", false},   // a pre-release of another release is not offered
    {"", "2.4.4", false},
    {"99999999999999999999.0.0", "2.4.4", false},  // too large: not a number
};

TEST(UpdateCheck, VersionOrderTableInBothDirections) {
  for (const auto& c : kVersionCases) {
    EXPECT_EQ(is_newer_version(c.candidate, c.current), c.newer) << c.candidate << " vs " << c.current;
    if (c.newer) {
      EXPECT_FALSE(is_newer_version(c.current, c.candidate)) << c.current << " vs " << c.candidate;
    }
  }
}

TEST(RunAgent, RpcUrlsAreLoggedWithoutCredentials) {
  using tallowmar::main::redact_url;
  EXPECT_EQ(redact_url("https://user:secret@rpc.example:8545/v3/KEY?token=x"), "https://rpc.example:8545/…");
  EXPECT_EQ(redact_url("http://127.0.0.1:8545"), "http://127.0.0.1:8545");
  EXPECT_EQ(redact_url("not a url"), "(redacted)");
}

}  // namespace

#include "src/main/running.h"

namespace {
TEST(Stop, PidFileContents) {
  using tallowmar::main::parse_pid_file;
  struct Case {
    const char* text;
    std::optional<int> pid;
  };
  const Case cases[] = {{"42", 42},        {"42\n", 42},   {"+42\n", 42},  {" 7 ", 7},
                        {"", std::nullopt}, {"abc", std::nullopt}, {"0", std::nullopt}, {"-5", std::nullopt},
                        {"2147483648", std::nullopt}, {"4 2", std::nullopt}, {"++4", std::nullopt}};
  for (const auto& c : cases) EXPECT_EQ(parse_pid_file(c.text), c.pid) << '"' << c.text << '"';
}
}  // namespace
