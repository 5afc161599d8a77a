/*
 * Locks memory pages with a holder count for each page, and prepares private key directories.
 * Locking and unlocking walk the same page range under one mutex, so the counts match the kernel's
 * state only if each successful lock is paired with one unlock of the same pointer and length. The
 * directory check reports its failures with the path quoted and escaped.
 */
#include "src/crypto/memory.h"

#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <map>
#include <mutex>

#include <spdlog/spdlog.h>

#include "libs/base/files.h"

namespace tallowmar::crypto {
namespace {

std::uintptr_t page_size() {
  static const std::uintptr_t size = static_cast<std::uintptr_t>(::sysconf(_SC_PAGESIZE));
  return size;
}

struct PageCounts {
  std::mutex mutex;
  std::map<std::uintptr_t, std::size_t> holders;  // page start -> number of live locks on it
};

PageCounts& pages() {
  static PageCounts* counts = new PageCounts;  // never destroyed: wallets may drop during exit
  return *counts;
}

}  // namespace

bool mlock_region(const void* ptr, std::size_t len) {
  if (len == 0) return true;
  const auto start = reinterpret_cast<std::uintptr_t>(ptr);
  // Rounds down to the page start, which works because page sizes are powers of two. With
  // 4096-byte pages, start 4080 and length 120 give aligned 0 and a locked span of 4200 bytes, so
  // pages 0 and 4096 are counted.
  const auto aligned = start & ~(page_size() - 1);
  auto& p = pages();
  std::lock_guard lock{p.mutex};
  // The end is not rounded up: the kernel locks every page the range touches.
  if (::mlock(reinterpret_cast<const void*>(aligned), start + len - aligned) != 0) {
    // Saved at once, because the logging call may overwrite errno.
    const int err = errno;
    spdlog::warn(
        "mlock failed (errno={}): sensitive data may be swapped to disk. Consider raising RLIMIT_MEMLOCK "
        "(ulimit -l).",
        err);
    return false;
  }
  // Counted only after mlock succeeded, so a refused lock leaves no holders behind.
  for (auto page = aligned; page < start + len; page += page_size()) ++p.holders[page];
  return true;
}

void munlock_region(const void* ptr, std::size_t len) {
  if (len == 0) return;
  const auto start = reinterpret_cast<std::uintptr_t>(ptr);
  const auto aligned = start & ~(page_size() - 1);
  auto& p = pages();
  std::lock_guard lock{p.mutex};
  for (auto page = aligned; page < start + len; page += page_size()) {
    auto it = p.holders.find(page);
    if (it == p.holders.end()) continue;  // never locked by us: not ours to unlock
    // The entry goes away with its last holder, so a page missing from the map means a count of
    // zero.
    if (--it->second == 0) {
      p.holders.erase(it);
      ::munlock(reinterpret_cast<const void*>(page), page_size());
    }
  }
}

std::size_t locked_page_holders(const void* ptr) {
  const auto page = reinterpret_cast<std::uintptr_t>(ptr) & ~(page_size() - 1);
  auto& p = pages();
  std::lock_guard lock{p.mutex};
  auto it = p.holders.find(page);
  return it == p.holders.end() ? 0 : it->second;
}

std::string quote_path(const std::filesystem::path& path) {
  std::string out = "\"";
  // Read as unsigned char so that UTF-8 bytes above 0x7f are not taken for control characters;
  // they pass through unchanged.
  for (unsigned char c : path.string()) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (c < 0x20 || c == 0x7f) {
          static constexpr char kDigits[] = "0123456789abcdef";
          out += "\\u{";
          if (c >= 16) out += kDigits[c >> 4];
          out += kDigits[c & 15];
          out += "}";
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  return out + "\"";
}

base::Result<void> secure_directory(const std::filesystem::path& path) {
  auto fail = [&](const std::string& cause) {
    return base::Error{"Failed to set directory permissions on " + quote_path(path) + ": " + cause};
  };
  struct stat st {};
  // Turns a missing path into an error before the next call could create it. lstat does not follow
  // links, so a symlink gets through here and is refused below.
  if (::lstat(path.c_str(), &st) != 0) return fail(std::strerror(errno));
  // ensure_private_dir refuses a symlink, a non-directory or another user's directory, then
  // tightens the mode; it creates nothing here since the directory exists.
  if (auto r = base::ensure_private_dir(path); !r) return fail(r.error());
  return {};
}

}  // namespace tallowmar::crypto
