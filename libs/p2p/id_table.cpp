/*
 * Hashes ids under a random key drawn at the first call, so a hash means nothing in another
 * process or after a restart.
 */
#include "libs/p2p/id_table.h"

#include <sodium.h>

#include <cassert>

#include "libs/p2p/message_id.h"

namespace p2p::gossipsub {
namespace {

struct ProcessKey {
  std::uint64_t k0 = 0, k1 = 0;
};

// The local static is initialised once even if first calls race, so all threads share one key.
const ProcessKey& process_key() {
  static const ProcessKey key = [] {
    if (sodium_init() < 0) assert(false && "libsodium failed to initialise");
    ProcessKey k;
    randombytes_buf(&k, sizeof k);
    return k;
  }();
  return key;
}

}  // namespace

std::uint64_t id_hash(std::string_view id) noexcept {
  const ProcessKey& k = process_key();
  return siphash13(k.k0, k.k1, {ByteView(reinterpret_cast<const std::uint8_t*>(id.data()), id.size())});
}

}  // namespace p2p::gossipsub
