#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "libs/base/files.h"
#include "libs/base/hex.h"
#include "libs/base/secret.h"

namespace fs = std::filesystem;

namespace {

struct TempDir {
  fs::path path;
  TempDir() {
    char tmpl[] = "/tmp/base_test.XXXXXX";
    path = ::mkdtemp(tmpl);
  }
  ~TempDir() { fs::remove_all(path); }
};

TEST(Hex, RoundTripsAndRejectsBadInput) {
  std::vector<std::uint8_t> bytes{0x00, 0xab, 0xff, 0x10};
  EXPECT_EQ(base::to_hex(bytes), "00abff10");
  auto back = base::from_hex("00ABff10");
  ASSERT_TRUE(back);
  EXPECT_EQ(back.value(), bytes);
  EXPECT_FALSE(base::from_hex("0x00"));  // prefix only when asked for
  EXPECT_TRUE(base::from_hex("0x00", true));
  EXPECT_FALSE(base::from_hex("abc"));
  EXPECT_FALSE(base::from_hex("zz"));
  std::array<std::uint8_t, 2> fixed{};
  EXPECT_FALSE(base::from_hex_into("aabbcc", fixed));
  EXPECT_TRUE(base::from_hex_into("aabb", fixed));
}

TEST(Secret, MoveWipesTheSource) {
  std::array<std::uint8_t, 4> raw{1, 2, 3, 4};
  base::Secret<4> a{std::span<const std::uint8_t, 4>(raw)};
  base::Secret<4> b{std::move(a)};
  EXPECT_EQ(b.expose()[3], 4);
  for (auto x : a.expose()) EXPECT_EQ(x, 0);  // NOLINT(bugprone-use-after-move): checking the wipe
  base::SecretBytes s{std::span<const std::uint8_t>(raw)};
  base::SecretBytes t = std::move(s);
  EXPECT_TRUE(s.empty());  // NOLINT(bugprone-use-after-move)
  EXPECT_EQ(t.size(), 4u);
  EXPECT_TRUE(base::secret_equal(t.expose(), raw));
}

TEST(Files, SecretFileIsPrivateFromTheStartAndReplacedWhole) {
  TempDir tmp;
  auto path = tmp.path / "key";
  ::umask(0);  // even with a permissive umask the file must come out 0600
  std::vector<std::uint8_t> first{1, 2, 3};
  ASSERT_TRUE(base::write_secret_file(path, first));
  EXPECT_EQ(base::file_mode(path).value(), 0600u);
  std::vector<std::uint8_t> second{9};
  ASSERT_TRUE(base::write_secret_file(path, second));
  EXPECT_EQ(base::read_file(path, 10).value(), second);
  // No temporary is left behind.
  int entries = 0;
  for ([[maybe_unused]] auto& e : fs::directory_iterator(tmp.path)) ++entries;
  EXPECT_EQ(entries, 1);
  ::umask(022);
}

TEST(Files, ReadRefusesOversizedFiles) {
  TempDir tmp;
  std::ofstream(tmp.path / "big") << std::string(100, 'x');
  auto r = base::read_file(tmp.path / "big", 10);
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().find("too large (max 10 bytes)"), std::string::npos);
}

TEST(Files, PrivateDirRules) {
  TempDir tmp;
  auto dir = tmp.path / "a" / "b";
  ASSERT_TRUE(base::ensure_private_dir(dir));
  EXPECT_EQ(base::file_mode(dir).value(), 0700u);
  ::chmod(dir.c_str(), 0755);
  ASSERT_TRUE(base::ensure_private_dir(dir));  // tightened again
  EXPECT_EQ(base::file_mode(dir).value(), 0700u);

  fs::create_symlink(dir, tmp.path / "link");
  auto link = base::ensure_private_dir(tmp.path / "link");
  ASSERT_FALSE(link);
  EXPECT_NE(link.error().find("symbolic link"), std::string::npos);

  std::ofstream(tmp.path / "file") << "x";
  EXPECT_FALSE(base::ensure_private_dir(tmp.path / "file"));
}

}  // namespace

#include <cstdlib>
#include "libs/base/paths.h"

namespace {
TEST(Paths, ExpandsOnlyALeadingTildeSlash) {
  ::setenv("HOME", "/home/op", 1);
  struct Case { const char* in; const char* out; };
  const Case cases[] = {
      {"~/.tallowmar/data", "/home/op/.tallowmar/data"},
      {"~", "~"},              // "~" alone is a directory named "~"
      {"~op/data", "~op/data"},  // no user-name lookups
      {"/abs/~/x", "/abs/~/x"},
      {"rel", "rel"},
  };
  for (const auto& c : cases) EXPECT_EQ(base::expand_home(c.in).value(), c.out) << c.in;
}

TEST(Paths, WithoutHomeUsesThePasswordDatabase) {
  const char* saved = std::getenv("HOME");
  std::string keep = saved ? saved : "";
  ::unsetenv("HOME");
  auto home = base::home_dir();
  // Root and ordinary accounts both have a passwd entry here; never /tmp.
  ASSERT_TRUE(home) << home.error();
  EXPECT_NE(home->string(), "/tmp");
  if (saved) ::setenv("HOME", keep.c_str(), 1);
}
}  // namespace

#include "libs/base/utf8.h"

namespace {
TEST(Utf8, RefusesWhatIsNotStrictUtf8) {
  struct Case { std::string_view text; bool ok; };
  const Case cases[] = {
      {"plain", true},
      {"\xC3\xA9", true},           // é
      {"\xF0\x9F\x94\x8D", true},   // the magnifier pictograph
      {"\xC0\xAF", false},          // overlong "/"
      {"\xED\xA0\x80", false},      // a surrogate
      {"\xF4\x90\x80\x80", false},  // past U+10FFFF
      {"\xE2\x82", false},          // cut short
      {"\xFF", false},
  };
  for (const auto& c : cases) EXPECT_EQ(base::valid_utf8(c.text), c.ok) << base::to_hex(base::as_bytes(c.text));
}
}  // namespace

#include "libs/base/throttle.h"

namespace {
// A line that a flood repeats: the first passes, the rest within the interval are counted, and the
// first after it passes with that count. Time is given, not waited for.
TEST(Throttle, OnePerIntervalWithTheCountOfThoseHeldBack) {
  using namespace std::chrono_literals;
  const auto t0 = base::Throttle::Clock::time_point{} + 1h;
  struct Step {
    std::chrono::milliseconds at;
    std::uint64_t written;  // what note() answers: 0 held back, else how many since the last written
  };
  const Step steps[] = {
      {0ms, 1},       // the first passes at once
      {1ms, 0},       // within the interval: counted
      {9'999ms, 0},
      {10'000ms, 3},  // the interval has passed: this one and the two held back
      {10'001ms, 0},
      {30'000ms, 2},  // long after: still only what was held back since the last line, plus this one
      {45'000ms, 1},  // a quiet interval between: nothing was held back
  };
  base::Throttle throttle(10s);
  for (const auto& s : steps) EXPECT_EQ(throttle.note(t0 + s.at), s.written) << "at " << s.at.count() << " ms";
  base::Throttle every(0s);  // no interval: every occurrence passes
  for (int i = 0; i < 3; ++i) EXPECT_EQ(every.note(t0), 1u);
}
}  // namespace
