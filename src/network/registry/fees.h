// Paying for signatures and withdrawing what this agent earned.
//
// The fee collector publishes a fee per signature; a payment names the wallet signed for and the
// committee's payment addresses, which share it. An empty or all-zero fee-collector address means
// fees are off: payments and withdrawals are then silent no-ops.
#pragma once

#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "libs/base/result.h"

namespace tallowmar::network::registry {

inline constexpr std::string_view kCoordinatorFeeWei = "30000000000000";

// The fee as a hex quantity ("0x0", "0xde0b6b3a7640000"), or "signatureFee() returned empty".
base::Result<std::string> read_signature_fee(std::string_view rpc_url, std::string_view fee_collector);

// Pays the current fee once (one retry after 500 ms) and logs the outcome. The hash of the payment,
// or why none was sent; with fees off the result is the empty hash.
base::Result<std::string> collect_fee(std::string_view rpc_url, std::string_view fee_collector,
                                      std::string_view wallet_id, std::vector<std::string> recipients);

// Withdraws the earnings; "No earnings" is the expected answer of an empty account and is silent.
void claim_earnings(std::string_view rpc_url, std::string_view fee_collector);

struct FeeTaskInputs {
  std::string rpc_url;
  std::string fee_collector;
  std::string registry;
  std::string own_address;
  std::string wallet_id;
  std::vector<std::string> committee;
};

// The live event `FeeCollected` {wallet_id, tx_hash, fee_wei}, as the event bus sends it.
struct FeeCollectedEvent {
  std::string wallet_id;
  std::string tx_hash;
  std::string fee_wei;
};

// Run by the FROST coordinator after aggregation: pays, then announces `FeeCollected`.
void coordinator_fee_task(const FeeTaskInputs& in, std::string_view curve,
                          const std::function<void(FeeCollectedEvent)>& broadcast);
// Run by the command loop for every newly recorded signing result.
void fee_collection_task(const FeeTaskInputs& in);

}  // namespace tallowmar::network::registry
