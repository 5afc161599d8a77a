// The alerts the upgrade monitor raises, without the monitor itself: the shared state, the chain
// ticks and the terminal UI carry them, and including the monitor (256-bit integers, JSON) in every
// unit that sees the shared state cost each of them seconds of compile time.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace tallowmar::upgrade_monitor {

inline constexpr std::uint64_t kTimelockSeconds = 172'800;  // 48 h, fixed; the contracts' own is not read

enum class ProposalType { ImplementationUpgrade, RegistrationFeeChange, SignatureFeeChange, TreasuryChange, ReserveChange };

// "IMPLEMENTATION UPGRADE", ...: the text of log lines and live events.
std::string_view display_text(ProposalType type);
// "ImplementationUpgrade", ...: the JSON form.
std::string_view variant_name(ProposalType type);

struct ProposalAlert {
  std::string contract_name;
  std::string contract_address;
  ProposalType proposal_type = ProposalType::ImplementationUpgrade;
  std::uint64_t proposed_at = 0;
  std::uint64_t executable_at = 0;
  std::string details;
  bool operator==(const ProposalAlert&) const = default;
};

}  // namespace tallowmar::upgrade_monitor
