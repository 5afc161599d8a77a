// The process-wide on-chain settings: chain id, the node's signing account and the wallet-factory
// address, plus the fallback fee recipient.
//
// Each is a set-once cell: start-up fills it once the node wallet is unlocked and before anything
// can send; the first store wins and later ones are dropped. Readers never wait: while a cell is
// empty they see the testnet values (chain id 800800, the testnet wallet factory), and no signer.
// Transactions read the chain id and the signer; the wallet-factory address is read only by
// owner-signature checking and the node's own authorisation signatures, as their typed-data domain.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "libs/base/result.h"
#include "libs/ec/keccak.h"

namespace tallowmar::network::registry {

inline constexpr std::uint64_t kDefaultChainId = 800800;  // the testnet profile's
// The testnet profile's wallet factory, the fallback of wallet_factory(); the profile is the source,
// and a test holds the two equal.
inline constexpr std::string_view kTestnetWalletFactory = "0x9fe46736679d2d9a65f0992f2272de9f3c7fa6e0";

// r (32 bytes, big-endian) ‖ s (32 bytes, big-endian) ‖ recovery id (0 or 1).
using RecoverableSignature = std::array<std::uint8_t, 65>;

// The account that signs this node's transactions: the node wallet in the agent, a plain key in
// tests. sign_hash signs the 32 bytes as they are (no further hashing), deterministically (RFC 6979)
// and with low s. Implementations keep the key to themselves; errors never carry key material.
class TxSigner {
 public:
  virtual ~TxSigner() = default;
  // "0x" followed by 40 hex digits.
  virtual std::string address() const = 0;
  virtual base::Result<RecoverableSignature> sign_hash(const ec::Hash32& hash) const = 0;
};

// Installs the node's signer; a second call drops its argument (and with it the key copy).
void set_wallet(std::shared_ptr<const TxSigner> signer);
// The installed signer, or null before start-up installed one.
std::shared_ptr<const TxSigner> wallet();

// Stores the network profile's chain id; ignored when one is stored already.
void set_chain_id(std::uint64_t chain_id);
std::uint64_t chain_id();

// Stored unchanged, without validation; ignored when one is stored already.
void set_wallet_factory(std::string address);
std::string wallet_factory();

// The recipient of a fee payment whose recipient list came out empty. It has no built-in value: a
// node that was not given one skips such a payment rather than paying an address nobody chose.
void set_managed_account(std::string address);
std::string managed_account();  // empty while unset

namespace testing {
// Empties the cells so each test installs its own values.
void reset_settings();
}  // namespace testing

}  // namespace tallowmar::network::registry
