/*
 * Prints the start-up summary of an interactive agent as one block between an intro and an outro,
 * taking the figures from the BannerInfo it is handed and querying nothing itself.
 */
#include "src/tui/banner.h"

#include "libs/term/output.h"
#include "libs/term/screen.h"
#include "src/tui/onboarding.h"

namespace tallowmar::tui {

void print_start_banner(const BannerInfo& b) {
  term::intro(" Tallowmar Agent ");
  term::info("Network:  Tallowmar " + std::string{onboarding::network_variant(b.chain_id).display} + " (chain " +
             std::to_string(b.chain_id) + ")");
  term::info("Wallet:   " + b.wallet_address);
  // The balance comes from the RPC endpoint: cleaned, so it cannot move the cursor.
  term::info("Balance:  " + (b.balance ? term::clean_text(*b.balance) : std::string{"(could not fetch)"}));
  term::info("P2P:      port " + std::to_string(b.p2p_port));
  term::info("API:      http://localhost:" + std::to_string(b.api_port));
  // The socket path gets the same cleaning as the balance, so control characters in it cannot
  // disturb the lines around it.
  term::info("Socket:   " + term::clean_text(b.socket_path));
  term::success("Agent started — entering dashboard...");
  term::outro("");
}

}  // namespace tallowmar::tui
