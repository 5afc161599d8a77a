/*
 * Reads the fee collector's current fee, pays it with a collectFee transaction and withdraws
 * earnings. Both payment entry points run through pay_fee, which fixes the order: fee first, then
 * recipients, then the sender's balance, then the send and at most one retry. collect_fee hands it
 * a ready list and keeps just the hash, while fee_collection_task resolves the committee through
 * the registry and turns the amount into decimal. Nothing is kept between calls, so a payment
 * works with a freshly read fee.
 */
#include "src/network/registry/fees.h"

#include <functional>
#include <thread>

#include "src/network/registry/abi.h"
#include "src/network/registry/hex_text.h"
#include "src/network/registry/log.h"
#include "src/network/registry/registry.h"
#include "src/network/registry/rpc.h"
#include "src/network/registry/settings.h"
#include "src/network/registry/transaction.h"

namespace tallowmar::network::registry {

bool fees_off(std::string_view fee_collector) { return fee_collector.empty() || fee_collector == kZeroAddress; }

base::Result<std::string> read_signature_fee(std::string_view rpc_url, std::string_view fee_collector) {
  auto result = eth_call(rpc_url, fee_collector, "0x19b234f4");
  if (!result) return std::move(result).take_error();
  // Three characters hold no more than "0x" and one digit, so a bare "0x0" counts as an empty
  // answer here; a zero fee is recognised only as a longer run of zeros.
  if (result->size() <= 3) return base::Error{"signatureFee() returned empty"};
  std::string_view digits = strip_0x(result.value());
  while (digits.starts_with('0')) digits.remove_prefix(1);
  // An all-zero word has no digits left by now, and a quantity needs at least one. A 64-digit word
  // ending in 0de0b6b3a7640000 becomes "0xde0b6b3a7640000", since JSON-RPC quantities carry no
  // leading zeros.
  if (digits.empty()) return std::string("0x0");
  return "0x" + std::string(digits);
}

namespace {

// collect_fee, also telling the amount it sent (a hex quantity). The recipients are asked for only
// once the fee is known: a payment that cannot be made needs nobody's address.
base::Result<FeePaid> pay_fee(std::string_view rpc_url, std::string_view fee_collector, std::string_view wallet_id,
                              const std::function<std::vector<std::string>()>& recipients_of) {
  if (fees_off(fee_collector)) return FeePaid{};
  auto log = logger();
  auto fee = read_signature_fee(rpc_url, fee_collector);
  if (!fee) {
    log->warn("⚠️ Failed to read signatureFee: {}", fee.error());
    return base::Error{"Failed to read signatureFee: " + fee.error()};
  }
  std::vector<std::string> recipients = recipients_of();
  // resolve_committee_addresses adds the own address even if no lookup succeeds, so
  // fee_collection_task arrives with an empty list only when own_address is blank too.
  if (recipients.empty()) {
    std::string fallback = managed_account();
    if (fallback.empty()) {
      log->warn("⚠️ Fee collection skipped for {} — no recipients and no managed account set", wallet_id);
      return base::Error{"no fee recipients"};
    }
    recipients.push_back(std::move(fallback));
  }
  std::string data = encode_collect_fee(wallet_id, recipients);

  if (auto signer = wallet()) {
    auto balance = get_balance(rpc_url, signer->address());
    // An unknown balance lets the payment go ahead; only a known empty account is skipped.
    if (balance && (balance.value() == "0" || balance.value() == "0x0")) {
      log->warn("⚠️ Fee collection skipped for {} — sender has no balance for gas", wallet_id);
      return base::Error{"sender has no balance for gas"};
    }
  }

  bool may_have_landed = false;
  // The flag separates a plain refusal from a send the node may have accepted; the retry below is
  // allowed only while it stays false.
  auto sent = send_tx_with_value(rpc_url, fee_collector, data, fee.value(), &may_have_landed);
  if (sent) {
    log->info("💰 Fee collected for wallet {} — TX: {}", wallet_id, sent.value());
    return FeePaid{std::move(sent).value(), fee.value()};
  }
  if (may_have_landed) {
    // A second payment under a fresh nonce would be mined beside the first if the node took it.
    log->warn("⚠️ Fee collection failed for {}: {} (not sent again: the node may have taken it)", wallet_id,
              sent.error());
    return std::move(sent).take_error();
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  // The retry reuses the call data and fee from above, and passes no flag because no further
  // attempt follows, whatever the outcome.
  sent = send_tx_with_value(rpc_url, fee_collector, data, fee.value());
  if (sent) {
    log->info("💰 Fee collected for wallet {} — TX: {} (retry)", wallet_id, sent.value());
    return FeePaid{std::move(sent).value(), fee.value()};
  }
  log->warn("⚠️ Fee collection failed for {}: {}", wallet_id, sent.error());
  return std::move(sent).take_error();
}

}  // namespace

base::Result<std::string> collect_fee(std::string_view rpc_url, std::string_view fee_collector,
                                      std::string_view wallet_id, std::vector<std::string> recipients) {
  // The captured list can be moved out because pay_fee calls recipients_of at most once; a second
  // call would find it moved from.
  auto paid = pay_fee(rpc_url, fee_collector, wallet_id, [&] { return std::move(recipients); });
  if (!paid) return std::move(paid).take_error();
  return std::move(paid->tx_hash);
}

void claim_earnings(std::string_view rpc_url, std::string_view fee_collector) {
  if (fees_off(fee_collector)) return;
  auto sent = send_tx(rpc_url, fee_collector, "0x3ccfd60b");
  if (sent) logger()->info("💸 Earnings withdrawn — TX: {}", sent.value());
  else if (sent.error().find("No earnings") == std::string::npos)
    logger()->warn("⚠️ Earnings withdrawal failed: {}", sent.error());
}

base::Result<FeePaid> fee_collection_task(const FeeTaskInputs& in) {
  auto paid = pay_fee(in.rpc_url, in.fee_collector, in.wallet_id, [&] {
    return resolve_committee_addresses(in.rpc_url, in.registry, in.committee, in.own_address);
  });
  // With fees off both fields are empty and there is no amount to convert. A fee of
  // "0xde0b6b3a7640000" becomes "1000000000000000000"; text that does not convert stays as it was.
  if (!paid || paid->tx_hash.empty()) return paid;
  // The fee collector answers a quantity; events and the dashboard read decimal wei.
  if (auto wei = quantity_to_decimal(paid->fee_wei)) paid->fee_wei = std::move(*wei);
  return paid;
}

}  // namespace tallowmar::network::registry
