#include "src/network/registry/wallet_factory.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <variant>

#include <nlohmann/json.hpp>

#include "libs/base/json_bounds.h"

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

namespace {

// The owner in the owner query's answer: the last 20 bytes of its first word.
base::Result<std::string> owner_of(const std::string& result) {
  auto bytes = decode_hex(strip_0x(result));
  if (!bytes) return base::Error{"Invalid hex in RPC result: " + bytes.error()};
  if (bytes->size() < 32)
    return base::Error{"Unexpected response length: " + std::to_string(bytes->size()) + " bytes (expected 32)"};
  return "0x" + encode_hex(std::span(bytes->data() + 12, 20));
}

}  // namespace

base::Result<std::string> get_wallet_owner(std::string_view rpc_url, std::string_view factory,
                                           std::string_view wallet_id) {
  auto result = eth_call(rpc_url, factory, encode_one_string("2bf82765", wallet_id));
  if (!result) return std::move(result).take_error();
  return owner_of(result.value());
}

}  // namespace tallowmar::network::registry

namespace tallowmar::network::registry {

namespace {

using nlohmann::json;

// One exchange over the record's client; `reverted` tells a call the contract refused (nodes say
// "execution reverted", code 3, or word it their own way with "revert" in it) from a node or
// transport failure.
base::Result<std::string> factory_exchange(HttpClient& client, std::string_view url, std::string_view method,
                                           const json& params, bool* reverted = nullptr) {
  auto posted = client.post_json(url, rpc_request_body(method, params));
  if (auto* err = std::get_if<HttpClient::PostError>(&posted))
    return base::Error{(err->stage == HttpClient::Failure::kSend ? "RPC request failed: " : "Failed to read response: ") +
                       err->message};
  const std::string& body = std::get<std::string>(posted);
  auto result = call_result_of(body);
  if (!result && reverted) {
    auto reply = base::json::parse_bounded<json>(body);
    const json* error = nullptr;
    if (reply && reply->is_object())
      if (auto it = reply->find("error"); it != reply->end() && it->is_object()) error = &*it;
    if (error) {
      auto code = error->find("code");
      auto message = error->find("message");
      std::string text = message != error->end() && message->is_string() ? message->get<std::string>() : "";
      std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
      *reverted = (code != error->end() && *code == 3) || text.find("revert") != std::string::npos;
    }
  }
  return result;
}

// A block number as eth_blockNumber writes it: "0x" and at most 16 hex digits.
base::Result<std::uint64_t> block_number_of(std::string_view text) {
  const auto digits = text.starts_with("0x") ? text.substr(2) : std::string_view{};
  std::uint64_t n = 0;
  const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), n, 16);
  if (digits.empty() || ec != std::errc{} || end != digits.data() + digits.size())
    return base::Error{"Invalid block number: " + std::string(text.substr(0, 40))};
  return n;
}

}  // namespace

base::Result<FactoryRecord> get_wallet_record(std::string_view rpc_url, std::string_view factory,
                                              std::string_view wallet_id) {
  auto client = build_client();
  if (!client) return std::move(client).take_error();
  auto latest = factory_exchange(*client, rpc_url, "eth_blockNumber", json::array());
  if (!latest) return std::move(latest).take_error();
  auto block = block_number_of(*latest);
  if (!block) return std::move(block).take_error();
  // The node's own spelling of the block, handed back as it came.
  auto call_at = [&](std::string_view selector, bool* reverted) {
    return factory_exchange(*client, rpc_url, "eth_call",
                            json::array({json{{"to", factory}, {"data", encode_one_string(selector, wallet_id)}}, *latest}),
                            reverted);
  };
  auto answer = call_at("2bf82765", nullptr);
  if (!answer) return std::move(answer).take_error();
  auto owner = owner_of(*answer);
  if (!owner) return std::move(owner).take_error();
  FactoryRecord record{std::move(owner).value(), std::nullopt, *block};

  bool reverted = false;
  auto stored = call_at("a4e2df66", &reverted);
  if (!stored) {
    if (reverted) return record;  // a factory without getWallet: its owner is all it tells
    return std::move(stored).take_error();
  }
  auto bytes = decode_hex(strip_0x(*stored));
  if (!bytes) return base::Error{"Invalid hex in RPC result: " + bytes.error()};
  // No such function and a fallback that answers nothing, or a getWallet of another shape: the
  // call is no promise, so what cannot be read as the record is no record, never a wrong one.
  if (auto wallet = decode_factory_wallet(bytes.value())) record.wallet = std::move(wallet).value();
  return record;
}

}  // namespace tallowmar::network::registry
