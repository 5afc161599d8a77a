// Strict UTF-8 validation: no overlong forms, surrogates or code points past U+10FFFF.
//
// Arguments, environment values, file contents and wire strings all go through the one check, which
// lives beside the compact decoder's fault-reporting version (libs/base/compact.h).
#pragma once

#include <string_view>

namespace base {

bool valid_utf8(std::string_view text);

}  // namespace base
