// The one libsecp256k1 context of the process: created on first use, randomised against side
// channels, then only read (libsecp256k1 allows concurrent use of a const context).
#pragma once

#include <secp256k1.h>

namespace tallowmar::crypto {
const secp256k1_context* secp_context();
}  // namespace tallowmar::crypto
