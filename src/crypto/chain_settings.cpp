/*
 * Keeps two write-once settings behind one mutex. A setter fills its cell only while that is
 * empty, and a getter falls back to the testnet constant, so a read made before start-up has set
 * the value sees the default.
 */
#include "src/crypto/chain_settings.h"

#include <mutex>

#include "src/crypto/hex_text.h"

namespace tallowmar::crypto::chain {
namespace {
struct Cells {
  std::mutex mutex;
  std::optional<std::uint64_t> chain_id;
  std::optional<std::string> wallet_factory;
};
// Allocated once and never destroyed, so reads during process exit still find a live mutex.
Cells& cells() {
  static Cells* c = new Cells;
  return *c;
}
}  // namespace

bool set_chain_id(std::uint64_t id) {
  auto& c = cells();
  std::lock_guard lock{c.mutex};
  if (c.chain_id) return false;
  c.chain_id = id;
  return true;
}

bool set_wallet_factory(std::string address) {
  auto& c = cells();
  std::lock_guard lock{c.mutex};
  if (c.wallet_factory) return false;
  c.wallet_factory = std::move(address);
  return true;
}

std::uint64_t chain_id() {
  auto& c = cells();
  std::lock_guard lock{c.mutex};
  return c.chain_id.value_or(kDefaultChainId);
}

std::string wallet_factory() {
  auto& c = cells();
  std::lock_guard lock{c.mutex};
  // Returns a copy made under the lock, so no caller holds a reference into the cell.
  return c.wallet_factory ? *c.wallet_factory : std::string{kTestnetWalletFactory};
}

base::Result<void> check_verifying_contract(std::string_view address) {
  auto bytes = decode_hex(strip_0x(address));
  if (!bytes) return base::Error{"Invalid wallet-factory address '" + std::string{address} + "': " + bytes.error()};
  // A 20-byte address passes; 33 bytes are refused.
  if (bytes->size() > 32)
    return base::Error{"Invalid wallet-factory address: " + std::to_string(bytes->size()) +
                       " bytes do not fit the 32-byte address word"};
  return {};
}

}  // namespace tallowmar::crypto::chain
