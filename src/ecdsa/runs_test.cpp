// The test-only Paillier prime fixture source: what it reads, the order it hands pairs out in, and
// what it refuses rather than hand to a key generation.
#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "libs/cggmp/testing.h"
#include "src/ecdsa/runs.h"

namespace tallowmar::ecdsa {
namespace {

std::string hex(const cggmp::Int& x) { return x.get_str(16); }

// Keeps a text on disk for as long as the object lives. The process id and a counter shared by all
// instances go into the name, so two test processes, or two cases in one, do not write the same
// file.
class FixtureFile {
 public:
  explicit FixtureFile(const std::string& text) {
    static int n = 0;
    path_ = std::filesystem::temp_directory_path() /
            ("tl-primes-" + std::to_string(::getpid()) + "-" + std::to_string(n++) + ".txt");
    // The unnamed stream is destroyed at the end of this statement, which flushes and closes the
    // file, so the text is complete before a test reads it back.
    std::ofstream(path_) << text;
  }
  ~FixtureFile() { std::filesystem::remove(path_); }
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

TEST(FixturePrimeSource, HandsThePairsOutInTurn) {
  const auto [p0, q0] = cggmp::testing::fixture_primes(0);
  const auto [p1, q1] = cggmp::testing::fixture_primes(1);
  // One pair is split by a space and the other by a tab; the comment and the blank line must not
  // count as pairs.
  FixtureFile file("# two parties\n\n" + hex(p0) + " " + hex(q0) + "\n" + hex(p1) + "\t" + hex(q1) + "\n");
  auto source = fixture_prime_source(file.path());
  ASSERT_TRUE(source) << source.error();
  // The file holds two pairs, so the third call has to start over at the first.
  for (const auto& [p, q] : {std::pair{p0, q0}, std::pair{p1, q1}, std::pair{p0, q0}}) {
    auto pair = (*source)(nullptr);
    ASSERT_TRUE(pair) << pair.error();
    EXPECT_EQ(pair->first, p);
    EXPECT_EQ(pair->second, q);
  }
}

TEST(FixturePrimeSource, RefusesWhatIsNotAPairOfPaillierPrimes) {
  const auto [p, q] = cggmp::testing::fixture_primes(2);
  // Exactly one of the two errors is set per case: a malformed text fails at reading, while a
  // well-formed but unsuitable pair is read and fails only when it is handed out.
  struct Case {
    const char* name;
    std::string text;
    const char* error;  // at reading, or (empty) when handing the first pair out
    const char* handout_error;
  };
  const cggmp::Int not_safe = p + 2;  // 1536 bits and odd, but (p + 1) / 2 is even
  // Line numbers in the errors count comment lines too, hence :2: after the header. 17 is hex for
  // 23, itself a safe prime since (23 - 1) / 2 = 11, so that case fails on size alone.
  const Case cases[] = {
      {"no pair", "# nothing here\n\n", "holds no pair", nullptr},
      {"one number", hex(p) + "\n", ":1: expected two hex numbers", nullptr},
      {"three numbers", hex(p) + " " + hex(q) + " 07\n", ":1: expected two hex numbers", nullptr},
      {"not hex", "# header\n" + hex(p) + " 0x" + hex(q) + "\n", ":2: expected two hex numbers", nullptr},
      {"the same prime twice", hex(p) + " " + hex(p) + "\n", nullptr, "is not two distinct 1536-bit safe primes"},
      {"not a safe prime", hex(p) + " " + hex(not_safe) + "\n", nullptr, "is not two distinct 1536-bit safe primes"},
      {"too small", hex(p) + " 17\n", nullptr, "is not two distinct 1536-bit safe primes"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FixtureFile file(c.text);
    auto source = fixture_prime_source(file.path());
    if (c.error) {
      ASSERT_FALSE(source);
      EXPECT_NE(source.error().find(c.error), std::string::npos) << source.error();
      continue;
    }
    ASSERT_TRUE(source) << source.error();
    auto pair = (*source)(nullptr);
    ASSERT_FALSE(pair);
    EXPECT_NE(pair.error().find(c.handout_error), std::string::npos) << pair.error();
  }
  auto missing = fixture_prime_source("/nonexistent/tl-primes.txt");
  ASSERT_FALSE(missing);
  EXPECT_NE(missing.error().find("cannot read"), std::string::npos) << missing.error();
}

}  // namespace
}  // namespace tallowmar::ecdsa
