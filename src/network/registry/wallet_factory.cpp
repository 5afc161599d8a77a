#include "src/network/registry/wallet_factory.h"

#include "src/network/registry/abi.h"
#include "src/network/registry/hex_text.h"
#include "src/network/registry/log.h"
#include "src/network/registry/rpc.h"
#include "src/network/registry/transaction.h"

namespace tallowmar::network::registry {

base::Result<std::string> register_wallet(const WalletRegistration& reg) {
  auto log = logger();
  log->info("🏭 Registering wallet on-chain: {} ({} bytes pubkey, {} committee, t={}, creator={})", reg.wallet_id,
            reg.public_key.size(), reg.committee.size(), reg.threshold, reg.creator);
  std::span<const std::uint8_t> id(reinterpret_cast<const std::uint8_t*>(reg.wallet_id.data()),
                                   reg.wallet_id.size());
  std::string data =
      encode_register_wallet("3474c7c6", id, reg.public_key, reg.committee, reg.threshold, reg.creator);
  auto sent = send_tx_with_value(reg.rpc_url, reg.factory, data, "0x0");
  if (sent) {
    log->info("✅ Wallet registered on-chain — TX: {}", sent.value());
  } else if (sent.error().find("Wallet exists") != std::string::npos) {
    log->info("📝 Wallet {} already registered on-chain", reg.wallet_id);
  } else if (sent.error().find("Not authorized registrar") != std::string::npos) {
    log->warn(
        "⚠️ Wallet registration failed: agent not authorized as registrar on WalletFactory. The contract owner "
        "must call setRegistrar(agentAddress, true).");
  } else {
    log->warn("⚠️ Wallet registration failed: {}", sent.error());
  }
  return sent;
}

base::Result<std::string> get_wallet_owner(std::string_view rpc_url, std::string_view factory,
                                           std::string_view wallet_id) {
  auto result = eth_call(rpc_url, factory, encode_one_string("2bf82765", wallet_id));
  if (!result) return std::move(result).take_error();
  auto bytes = decode_hex(strip_0x(result.value()));
  if (!bytes) return base::Error{"Invalid hex in RPC result: " + bytes.error()};
  if (bytes->size() < 32)
    return base::Error{"Unexpected response length: " + std::to_string(bytes->size()) + " bytes (expected 32)"};
  return "0x" + encode_hex(std::span(bytes->data() + 12, 20));
}

}  // namespace tallowmar::network::registry

namespace tallowmar::network::registry {

base::Result<FactoryRecord> get_wallet_record(std::string_view rpc_url, std::string_view factory,
                                              std::string_view wallet_id) {
  auto owner = get_wallet_owner(rpc_url, factory, wallet_id);
  if (!owner) return std::move(owner).take_error();
  auto result = eth_call(rpc_url, factory, encode_one_string("a4e2df66", wallet_id));
  if (!result) return std::move(result).take_error();
  auto bytes = decode_hex(strip_0x(result.value()));
  if (!bytes) return base::Error{"Invalid hex in RPC result: " + bytes.error()};
  auto wallet = decode_factory_wallet(bytes.value());
  if (!wallet) return std::move(wallet).take_error();
  return FactoryRecord{std::move(owner).value(), std::move(wallet).value()};
}

}  // namespace tallowmar::network::registry
