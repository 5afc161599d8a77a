// Files and directories that hold secrets.
//
// Every key, share and password file goes through here, so the rules live in one place: a secret
// file is created with mode 0600 from the start (a chmod afterwards leaves a window where it is
// readable); its bytes go to a temporary name beside the target, are fsynced, renamed over it, and
// the directory is fsynced, so a crash leaves the old file or the new one, never half of either.
// A private directory is 0700, owned by us and not a symlink. Errors name the path, never contents.
#pragma once

#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <vector>

#include "libs/base/result.h"

namespace base {

// Atomically replaces `path` with `bytes`, mode 0600.
Result<void> write_secret_file(const std::filesystem::path& path, std::span<const std::uint8_t> bytes);

// Atomically replaces `path` with `bytes` under the given mode (for files that hold no secret).
Result<void> write_file_atomic(const std::filesystem::path& path, std::span<const std::uint8_t> bytes,
                               unsigned mode);

// Reads a whole file, refusing one larger than max_bytes.
Result<std::vector<std::uint8_t>> read_file(const std::filesystem::path& path, std::size_t max_bytes);
Result<std::string> read_text_file(const std::filesystem::path& path, std::size_t max_bytes);

// Creates `dir` (and missing parents) and makes it private: mode 0700, owned by this user, not a
// symlink. An existing directory of ours is tightened to 0700; a symlink, a non-directory or a
// directory that belongs to another user is refused.
Result<void> ensure_private_dir(const std::filesystem::path& dir);

// Mode bits of a path (without following a final symlink), for checks and tests.
Result<unsigned> file_mode(const std::filesystem::path& path);

}  // namespace base
