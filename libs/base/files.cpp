/*
 * Reads and writes whole files and prepares private directories through POSIX calls, turning each
 * reported failure into an error built from a path and a reason. write_secret_file only picks a
 * mode and hands over to write_file_atomic, which pushes the bytes through write_all.
 * read_text_file is likewise a thin layer over read_file. Fd ties each open descriptor to a scope,
 * so early returns need no close of their own, while temporary files are unlinked by hand on each
 * failure after creation.
 */
#include "libs/base/files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <random>

namespace base {
namespace fs = std::filesystem;
namespace {

// Takes the error number as an argument because cleanup such as unlink can overwrite errno before
// the message is built.
Error sys_error(std::string_view what, const fs::path& path, int err) {
  return Error{std::string{what} + " " + path.string() + ": " + std::strerror(err)};
}

// Sole owner of a descriptor. A negative value means nothing is held, so the result of a failed
// open can be wrapped first and tested with get() afterwards. Copying is deleted because two
// owners would close the same number twice.
class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const { return fd_; }
  int release() { return std::exchange(fd_, -1); }

 private:
  int fd_;
};

// One write may take fewer bytes than asked, so the loop continues from where it stopped: if 4 of
// 10 bytes go out, the next call starts at offset 4 with 6 left. An empty span makes no call and
// succeeds.
Result<void> write_all(int fd, std::span<const std::uint8_t> bytes, const fs::path& path) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return sys_error("failed to write", path, errno);
    }
    done += static_cast<std::size_t>(n);
  }
  return {};
}

std::string random_suffix() {
  std::random_device rd;
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string s(12, '0');
  for (auto& c : s) c = kDigits[rd() & 15];
  return s;
}

}  // namespace

Result<void> write_file_atomic(const fs::path& path, std::span<const std::uint8_t> bytes, unsigned mode) {
  // A bare name has an empty parent, so "." stands in for it. For "keys/a.json" the temporary is
  // "keys/.a.json.tmp-" plus 12 hex digits; it shares the target's directory because rename cannot
  // cross file systems.
  fs::path dir = path.has_parent_path() ? path.parent_path() : fs::path{"."};
  fs::path tmp = dir / ("." + path.filename().string() + ".tmp-" + random_suffix());
  // O_EXCL: never write through a file or symlink someone placed at the temporary name.
  Fd fd{::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, mode)};
  if (fd.get() < 0) return sys_error("failed to create", tmp, errno);
  // The umask may have narrowed the mode; never widen a secret's mode, but give others what was asked.
  if (::fchmod(fd.get(), mode) != 0) {
    int err = errno;
    ::unlink(tmp.c_str());
    return sys_error("failed to set mode of", tmp, err);
  }
  if (auto w = write_all(fd.get(), bytes, tmp); !w) {
    ::unlink(tmp.c_str());
    return w;
  }
  // Must come before the rename: otherwise a crash could leave the final name pointing at data
  // that never reached the disk.
  if (::fsync(fd.get()) != 0) {
    int err = errno;
    ::unlink(tmp.c_str());
    return sys_error("failed to sync", tmp, err);
  }
  ::close(fd.release());
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    int err = errno;
    ::unlink(tmp.c_str());
    return sys_error("failed to replace", path, err);
  }
  Fd dfd{::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)};
  // The rename is a change to the directory, so that is synced as well; the outcome does not alter
  // the result, as the target has already been replaced.
  if (dfd.get() >= 0) ::fsync(dfd.get());
  return {};
}

Result<void> write_secret_file(const fs::path& path, std::span<const std::uint8_t> bytes) {
  return write_file_atomic(path, bytes, 0600);
}

Result<std::vector<std::uint8_t>> read_file(const fs::path& path, std::size_t max_bytes) {
  Fd fd{::open(path.c_str(), O_RDONLY | O_CLOEXEC)};
  if (fd.get() < 0) return sys_error("failed to open", path, errno);
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return sys_error("failed to stat", path, errno);
  if (!S_ISREG(st.st_mode)) return Error{path.string() + " is not a regular file"};
  if (static_cast<std::uint64_t>(st.st_size) > max_bytes)
    return Error{path.string() + " is too large (max " + std::to_string(max_bytes) + " bytes)"};
  std::vector<std::uint8_t> out;
  out.reserve(static_cast<std::size_t>(st.st_size));
  std::uint8_t buf[8192];
  for (;;) {
    ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return sys_error("failed to read", path, errno);
    }
    if (n == 0) break;
    // The file can grow after fstat, so the limit is checked again before each append. A total of
    // exactly max_bytes is accepted.
    if (out.size() + static_cast<std::size_t>(n) > max_bytes)
      return Error{path.string() + " is too large (max " + std::to_string(max_bytes) + " bytes)"};
    out.insert(out.end(), buf, buf + n);
  }
  return out;
}

Result<std::string> read_text_file(const fs::path& path, std::size_t max_bytes) {
  auto bytes = read_file(path, max_bytes);
  if (!bytes) return std::move(bytes).take_error();
  return std::string(bytes->begin(), bytes->end());
}

Result<void> ensure_private_dir(const fs::path& dir) {
  std::error_code ec;
  if (dir.has_parent_path() && !fs::exists(dir.parent_path(), ec)) {
    fs::create_directories(dir.parent_path(), ec);
    if (ec) return Error{"failed to create " + dir.parent_path().string() + ": " + ec.message()};
  }
  // EEXIST is let through so that an existing entry faces the same checks as a new directory.
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return sys_error("failed to create", dir, errno);
  struct stat st {};
  // lstat describes a link itself; stat would follow it and the link test below could never match.
  if (::lstat(dir.c_str(), &st) != 0) return sys_error("failed to stat", dir, errno);
  if (S_ISLNK(st.st_mode)) return Error{dir.string() + " is a symbolic link; refusing to use it for private data"};
  if (!S_ISDIR(st.st_mode)) return Error{dir.string() + " exists and is not a directory"};
  if (st.st_uid != ::geteuid())
    return Error{dir.string() + " belongs to another user (uid " + std::to_string(st.st_uid) + ")"};
  // The mask includes the setuid, setgid and sticky bits, so 02700 also differs from 0700 and
  // triggers the chmod.
  if ((st.st_mode & 07777) != 0700 && ::chmod(dir.c_str(), 0700) != 0)
    return sys_error("failed to make private", dir, errno);
  return {};
}

Result<unsigned> file_mode(const fs::path& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return sys_error("failed to stat", path, errno);
  // Drops the file type bits: 0100600 becomes 0600.
  return static_cast<unsigned>(st.st_mode & 07777);
}

}  // namespace base
