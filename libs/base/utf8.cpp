/*
 * Accepts text exactly when compact::utf8_fault reports no fault in its bytes.
 */
#include "libs/base/utf8.h"

#include "libs/base/compact.h"
#include "libs/base/hex.h"

namespace base {

bool valid_utf8(std::string_view text) { return !compact::utf8_fault(as_bytes(text)).has_value(); }

}  // namespace base
