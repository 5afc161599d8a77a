#include "libs/base/paths.h"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <vector>

namespace base {
namespace {
bool valid_utf8(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size()) {
    auto c = static_cast<unsigned char>(s[i]);
    std::size_t n = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
    if (n == 0 || i + n > s.size()) return false;
    for (std::size_t k = 1; k < n; ++k)
      if ((static_cast<unsigned char>(s[i + k]) >> 6) != 2) return false;
    i += n;
  }
  return true;
}
}  // namespace

Result<std::filesystem::path> home_dir() {
  if (const char* h = std::getenv("HOME"); h != nullptr && *h != '\0' && valid_utf8(h)) return std::filesystem::path{h};
  long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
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
  return std::filesystem::path{home->string() + std::string{text.substr(1)}};
}

}  // namespace base
