/*
 * Holds process-wide settings in one static struct behind one mutex. Setters fill a cell only
 * while it is empty; getters return copies made under the lock, with a fallback for an empty cell.
 */
#include "src/network/registry/settings.h"

#include "src/network/networks/networks.h"

#include <mutex>
#include <optional>

namespace tallowmar::network::registry {

namespace {

// One lock for all cells: they are written a handful of times per process and read once per
// transaction, so there is nothing to gain from anything finer.
struct Cells {
  std::mutex mu;
  std::shared_ptr<const TxSigner> wallet;
  std::optional<std::uint64_t> chain_id;
  std::optional<std::string> wallet_factory;
  std::optional<std::string> managed_account;
};

// Takes no lock itself; callers hold mu while they touch the cells.
Cells& cells() {
  static Cells c;
  return c;
}

}  // namespace

void set_wallet(std::shared_ptr<const TxSigner> signer) {
  std::lock_guard lock(cells().mu);
  if (!cells().wallet) cells().wallet = std::move(signer);
}

std::shared_ptr<const TxSigner> wallet() {
  std::lock_guard lock(cells().mu);
  // The copied pointer keeps the signer alive for its user after the lock is released, even across
  // a reset.
  return cells().wallet;
}

void set_chain_id(std::uint64_t chain_id) {
  std::lock_guard lock(cells().mu);
  if (!cells().chain_id) cells().chain_id = chain_id;
}

std::uint64_t chain_id() {
  std::lock_guard lock(cells().mu);
  // The fallback is not stored, so a later first store still takes effect.
  return cells().chain_id.value_or(kDefaultChainId);
}

void set_wallet_factory(std::string address) {
  std::lock_guard lock(cells().mu);
  if (!cells().wallet_factory) cells().wallet_factory = std::move(address);
}

std::string wallet_factory() {
  std::lock_guard lock(cells().mu);
  return cells().wallet_factory.value_or(std::string(networks::testnet().wallet_factory));
}

void set_managed_account(std::string address) {
  std::lock_guard lock(cells().mu);
  if (!cells().managed_account) cells().managed_account = std::move(address);
}

std::string managed_account() {
  std::lock_guard lock(cells().mu);
  // Empty text stands for "unset", so callers have to test for it before paying.
  return cells().managed_account.value_or(std::string());
}

namespace testing {
void reset_settings() {
  std::lock_guard lock(cells().mu);
  cells().wallet.reset();
  cells().chain_id.reset();
  cells().wallet_factory.reset();
  cells().managed_account.reset();
}
}  // namespace testing

}  // namespace tallowmar::network::registry
