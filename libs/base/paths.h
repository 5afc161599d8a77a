// The account's home directory and "~/" expansion.
//
// Key material, the socket and the data directory all hang off the home directory, so it is never
// guessed: HOME when it is set to valid text, else the account's entry in the password database,
// else a clear error. There is deliberately no fallback to a shared directory such as /tmp.
#pragma once

#include <filesystem>
#include <string_view>

#include "libs/base/result.h"

namespace base {

Result<std::filesystem::path> home_dir();

// "~/x" becomes "<home>/x"; any other text ("~" alone, "~user/x", relative or absolute paths) is
// returned unchanged and needs no home directory.
Result<std::filesystem::path> expand_home(std::string_view text);

}  // namespace base
