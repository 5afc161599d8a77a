/*
 * Exercises page locking, the locked cell, directory permissions and path quoting against the real
 * operating system, and also holds the table for the key generation parameter check. The locking
 * tests read the holder counts through locked_page_holders, since the kernel's own lock state is
 * not queried.
 */
#include "src/crypto/memory.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>

#include "libs/base/files.h"
#include "src/crypto/test_support.h"
#include "src/crypto/dkg.h"

namespace tallowmar::crypto {
namespace {
namespace fs = std::filesystem;

using testing::TempDir;

// The zero-length return comes before any system call, so the null pointer is never used.
TEST(MlockRegion, ZeroLengthSucceedsForAnyPointer) { EXPECT_TRUE(mlock_region(nullptr, 0)); }

TEST(MlockRegion, PagesAreCountedSoOneOwnerCannotUnlockAnother) {
  const std::size_t page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
  // Page alignment puts a known boundary at base + page, and two whole pages keep other
  // allocations out of the counts.
  void* raw = std::aligned_alloc(page, 2 * page);
  auto* base = static_cast<std::uint8_t*>(raw);
  // 120 bytes from 16 before the page boundary touch two pages.
  std::uint8_t* straddling = base + page - 16;
  ASSERT_TRUE(mlock_region(straddling, 120));
  EXPECT_EQ(locked_page_holders(base), 1u);
  EXPECT_EQ(locked_page_holders(base + page), 1u);
  // A second secret on the first page: dropping the first must keep that page locked.
  ASSERT_TRUE(mlock_region(base + 8, 32));
  EXPECT_EQ(locked_page_holders(base), 2u);
  // Must name the same range as the lock did: the first page falls from 2 to 1 holders, the second
  // from 1 to 0.
  munlock_region(straddling, 120);
  EXPECT_EQ(locked_page_holders(base), 1u);
  EXPECT_EQ(locked_page_holders(base + page), 0u);
  munlock_region(base + 8, 32);
  EXPECT_EQ(locked_page_holders(base), 0u);
  std::free(raw);
}

TEST(LockedBytes, TwoCellsOnOnePageStayLockedUntilBothDrop) {
  auto a = std::make_unique<LockedBytes<32>>();
  auto b = std::make_unique<LockedBytes<32>>();
  if (!a->locked() || !b->locked()) GTEST_SKIP() << "mlock refused here (RLIMIT_MEMLOCK)";
  // At least 2 when both cells share this page, otherwise possibly just 1, as the allocator
  // decides the placement.
  const std::size_t before = locked_page_holders(b->address());
  a.reset();
  // Whether or not the allocator put them on one page, b's page still counts b.
  EXPECT_GE(locked_page_holders(b->address()), 1u);
  EXPECT_LE(locked_page_holders(b->address()), before);
}

TEST(SecureDirectory, TightensModeAndReportsMissingPathQuoted) {
  TempDir tmp;
  const fs::path dir = tmp.path / "keys";
  // Starts wider than 0700 so that the mode check below proves a change.
  ASSERT_EQ(::mkdir(dir.c_str(), 0755), 0);
  ASSERT_TRUE(secure_directory(dir));
  ASSERT_TRUE(secure_directory(dir));  // twice is fine
  EXPECT_EQ(*base::file_mode(dir), 0700u);

  auto missing = secure_directory(tmp.path / "nope");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "Failed to set directory permissions on \"" + (tmp.path / "nope").string() +
                                 "\": No such file or directory");
  // A failed call must not leave a new directory behind.
  EXPECT_FALSE(fs::exists(tmp.path / "nope"));

  fs::create_directory_symlink(dir, tmp.path / "link");
  EXPECT_FALSE(secure_directory(tmp.path / "link"));  // a symlink is never made the key directory
}

TEST(QuotePath, EscapesLikeADebugString) {
  // The input holds a quote, a backslash and a newline, one of each kind that needs its own
  // escape.
  EXPECT_EQ(quote_path("/a \"b\"\\c\n"), "\"/a \\\"b\\\"\\\\c\\n\"");
}

struct DkgCase {
  std::vector<std::string> participants;
  std::uint16_t threshold;
  const char* expected;  // nullptr: accepted
};

TEST(DkgParameters, RefusesEachBadShapeWithItsOwnText) {
  const DkgCase cases[] = {
      {{"a", "b", "c"}, 4, "Threshold must be <= participant count"},
      {{"a"}, 1, "Invalid participant count: need at least 2, got 1"},
      {{"a"}, 2, "Threshold must be <= participant count"},  // the threshold check comes first
      {{"a", "b"}, 0, "Threshold must be at least 1"},
      {{}, 1, "Participant list is empty"},
      {{"a", "b", "a"}, 2, "Participant list names a member more than once"},
      {{"a", "b", "c"}, 2, nullptr},
      {{"a", "b"}, 2, nullptr},
  };
  for (const auto& c : cases) {
    auto err = dkg::check_parameters(c.participants, c.threshold);
    if (c.expected == nullptr) {
      // The streamed text is evaluated only when the expectation fails, that is when err holds a
      // value, so the dereference is valid.
      EXPECT_FALSE(err.has_value()) << dkg::to_string(*err);
    } else {
      // ASSERT leaves the test here, so the next line never dereferences an empty optional.
      ASSERT_TRUE(err.has_value()) << c.expected;
      EXPECT_EQ(dkg::to_string(*err), c.expected);
    }
  }
  // check_parameters never returns this alternative, so its text is tested directly.
  EXPECT_EQ(dkg::to_string(dkg::Protocol{"boom"}), "DKG protocol error: boom");
}

}  // namespace
}  // namespace tallowmar::crypto
