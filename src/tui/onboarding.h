// The operator's way to the node wallet in interactive mode: the first-run wizard (create or import
// the key, choose the keystore password, back the key up, read how to fund it) and the unlock
// prompt for an existing wallet.json (unlock, or replace it by a new or imported key).
//
// Both return the wallet with the password the operator typed, so the key store's master key is
// protected by that password too. Secrets stay in SecretStrings: the imported key is typed masked,
// and the screen and its scrollback are cleared once the key backup is confirmed, so no key is
// left on the terminal.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "libs/base/result.h"
#include "src/crypto/resolve.h"
#include "src/crypto/wallet.h"

namespace tallowmar::tui::onboarding {

// The network variant shown to the operator, chosen by chain id alone.
struct NetworkVariant {
  std::string_view display;   // "Testnet" / "Mainnet"
  std::string_view rpc_url;
  std::string_view explorer_url;
  std::string_view faucet_url;  // empty on the main network
};
NetworkVariant network_variant(std::uint64_t chain_id);

base::Result<crypto::ResolvedWallet> run_onboarding(const std::filesystem::path& data_dir,
                                                    const std::string& network_name, std::uint64_t chain_id);
// The unlock prompt's password entry for an existing wallet.json: five attempts, each failure
// told as a wrong password or as what else is wrong with the file. The wallet with the typed
// password; the prompt's own error when the operator cancels or there is no terminal, and
// kTooManyAttempts after the last failed attempt.
inline constexpr std::string_view kTooManyAttempts = "Too many failed attempts";
base::Result<crypto::ResolvedWallet> enter_keystore_password(const std::filesystem::path& keystore);
base::Result<crypto::ResolvedWallet> unlock_existing_wallet(const std::filesystem::path& data_dir,
                                                            const std::string& network_name, std::uint64_t chain_id);

void print_logo();
void print_environment(const std::string& network_name, std::uint64_t chain_id);
void print_info_panel(std::uint64_t chain_id);

// When the key store refuses the password start-up chose (the operator replaced the wallet and set
// a new password, but keys/ is still wrapped under the old one), a message that says so; else the
// error unchanged. The key store's master key is never remade over existing shares.
std::string explain_keystore_error(const std::string& error, const std::filesystem::path& data_dir);

}  // namespace tallowmar::tui::onboarding
