/*
 * Looks up the home directory, first in the environment and then in the password database, and
 * joins it to text by plain string concatenation, passing a failed lookup on to the caller.
 */
#include "libs/base/paths.h"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <vector>

#include "libs/base/utf8.h"

namespace base {

Result<std::filesystem::path> home_dir() {
  if (const char* h = std::getenv("HOME"); h != nullptr && *h != '\0' && valid_utf8(h)) return std::filesystem::path{h};
  long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  // sysconf gives -1 when it knows no limit, and 16384 bytes are used then.
  std::vector<char> buf(size > 0 ? static_cast<std::size_t>(size) : 16384);
  passwd pw{};
  passwd* found = nullptr;
  if (::getpwuid_r(::geteuid(), &pw, buf.data(), buf.size(), &found) == 0 && found != nullptr &&
      found->pw_dir != nullptr && *found->pw_dir != '\0')
    return std::filesystem::path{found->pw_dir};
  return Error{"HOME is not set and this account has no home directory; set HOME or pass explicit paths"};
}

Result<std::filesystem::path> expand_home(std::string_view text) {
  if (text.size() < 2 || text.substr(0, 2) != "~/") return std::filesystem::path{std::string{text}};
  auto home = home_dir();
  if (!home) return std::move(home).take_error();
  // substr(1) keeps the slash: with home /home/a, "~/x" becomes /home/a/x.
  return std::filesystem::path{home->string() + std::string{text.substr(1)}};
}

}  // namespace base
