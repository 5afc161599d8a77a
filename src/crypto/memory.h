// Keeping key material out of swap, and directories that hold keys private.
//
// mlock_region() locks the pages a range touches. Linux page locks do not nest, so a plain munlock by
// one owner would unlock every other secret that shares one of its pages; the locks are therefore
// counted per page here, and munlock_region() only releases a page when its last holder lets go.
// LockedBytes<N> is the fixed-address, locked, self-wiping cell that key holders (the node wallet,
// the key store's master key) keep their bytes in.
#pragma once

#include <sodium.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <span>
#include <string>

#include "libs/base/result.h"

namespace tallowmar::crypto {

// Locks [ptr, ptr + len) into RAM. true when locked (or len == 0); false after a warning when the
// system refused (RLIMIT_MEMLOCK, for example). The caller keeps the result and, only when true,
// hands the same range to munlock_region() when it drops the bytes.
bool mlock_region(const void* ptr, std::size_t len);
void munlock_region(const void* ptr, std::size_t len);

// How many holders currently count on the page that contains `ptr` (0 when it is not locked by us).
std::size_t locked_page_holders(const void* ptr);

// chmod 0700 on an existing directory that belongs to this user and is not a symbolic link.
// Error: Failed to set directory permissions on "<path>": <cause>
base::Result<void> secure_directory(const std::filesystem::path& path);

// A path as a double-quoted string with control characters, quotes and backslashes escaped.
std::string quote_path(const std::filesystem::path& path);

// N secret bytes at a fixed heap address, locked while alive, wiped and unlocked on drop.
template <std::size_t N>
class LockedBytes {
 public:
  LockedBytes() : cell_(std::make_unique<std::array<std::uint8_t, N>>()) {
    cell_->fill(0);
    locked_ = mlock_region(cell_->data(), N);
  }
  explicit LockedBytes(std::span<const std::uint8_t, N> bytes) : LockedBytes() {
    std::copy(bytes.begin(), bytes.end(), cell_->begin());
  }
  LockedBytes(const LockedBytes&) = delete;
  LockedBytes& operator=(const LockedBytes&) = delete;
  LockedBytes(LockedBytes&&) noexcept = default;  // the cell stays where it is; only ownership moves
  LockedBytes& operator=(LockedBytes&& o) noexcept {
    if (this != &o) {
      release();
      cell_ = std::move(o.cell_);
      locked_ = o.locked_;
    }
    return *this;
  }
  ~LockedBytes() { release(); }

  std::span<const std::uint8_t, N> expose() const { return *cell_; }
  std::span<std::uint8_t, N> expose_mut() { return *cell_; }
  bool locked() const { return cell_ && locked_; }
  const void* address() const { return cell_ ? cell_->data() : nullptr; }

 private:
  void release() {
    if (!cell_) return;
    sodium_memzero(cell_->data(), N);
    if (locked_) munlock_region(cell_->data(), N);
    cell_.reset();
  }
  std::unique_ptr<std::array<std::uint8_t, N>> cell_;
  bool locked_ = false;
};

}  // namespace tallowmar::crypto
