// Paying for signatures and withdrawing what this agent earned.
//
// The fee collector publishes a fee per signature; a payment names the wallet signed for and the
// committee's payment addresses, which share it. An empty or all-zero fee-collector address means
// fees are off: payments and withdrawals are then silent no-ops.
#pragma once

#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "libs/base/result.h"

namespace tallowmar::network::registry {

// No fee is paid or withdrawn with this fee-collector address.
bool fees_off(std::string_view fee_collector);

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

// A fee payment that went out: its transaction hash and the amount sent, in decimal wei. An
// empty hash means fees are off and nothing was sent.
struct FeePaid {
  std::string tx_hash;
  std::string fee_wei;
};

// Run for every newly recorded signing result the agent coordinated: one payment (collect_fee) to
// the committee's payment addresses, which are looked up once the fee has been read (not at all
// with fees off or when the fee cannot be read). The error is collect_fee's.
base::Result<FeePaid> fee_collection_task(const FeeTaskInputs& in);

}  // namespace tallowmar::network::registry
