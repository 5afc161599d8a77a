// Where the node wallet and the passwords come from at start-up.
//
// Sources, besides wallet.json itself: TALLOWMAR_WALLET_KEY (the key in hex, bypassing the file),
// TALLOWMAR_KEYSTORE_PASSWORD, the file keystore.password in the data directory (read trimmed), and
// the controlling terminal when standard input is one. Rules that keep keys from being lost:
// - an existing keystore.password is never overwritten, and one that cannot be read or is too
//   short stops start-up with a message naming it;
// - the environment password is never copied to disk: the environment supplies it on every start;
// - a new password may not begin or end with white space, so the trimmed file form and the
//   untrimmed environment form of a password always open the same files;
// - a password typed at the terminal is handed back, so the key store's master key can be
//   protected by it too instead of staying raw;
// - end of input on the terminal cancels instead of looping.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "libs/base/result.h"
#include "libs/base/secret_string.h"
#include "src/crypto/wallet.h"

namespace tallowmar::crypto {

inline constexpr std::string_view kWalletFile = "wallet.json";
inline constexpr std::string_view kPasswordFile = "keystore.password";
inline constexpr std::string_view kEnvWalletKey = "TALLOWMAR_WALLET_KEY";
inline constexpr std::string_view kEnvKeystorePassword = "TALLOWMAR_KEYSTORE_PASSWORD";

struct ResolvedWallet {
  NodeWallet wallet;
  // Set when the operator typed the password that opened or protects wallet.json.
  std::optional<base::SecretString> typed_password;
};

// What the resolver may ask of the terminal; tests replace it.
struct Terminal {
  bool stdin_is_tty = false;
  // Writes the prompt to the controlling terminal and reads one line with echo off.
  std::function<base::Result<base::SecretString>(std::string_view prompt)> read_password;
  static Terminal system();
};

// The headless resolver: always a wallet or an error.
base::Result<ResolvedWallet> resolve_wallet(const std::filesystem::path& data_dir,
                                            const Terminal& terminal = Terminal::system());

// The silent variant: never prompts, logs or writes.
std::optional<NodeWallet> try_resolve_wallet_noninteractive(const std::filesystem::path& data_dir);

// A 32-character password from [a-zA-Z0-9], written to keystore.password (0600, atomically).
base::Result<base::SecretString> auto_generate_password(const std::filesystem::path& data_dir);

// The trimmed content of keystore.password; none when absent, unreadable or empty.
std::optional<base::SecretString> read_keystore_password_file(const std::filesystem::path& data_dir);

// The key store's password: the environment's (untrimmed) when set and not empty, else the password
// file, else the password typed for the node wallet, else none. A password file that exists but
// cannot be read is an error: opening the key store without it could create an unprotected key.
base::Result<std::optional<base::SecretString>> choose_keystore_password(
    const std::filesystem::path& data_dir, const std::optional<base::SecretString>& typed_password);

// Refuses a new password with leading or trailing white space (see the module comment).
base::Result<void> check_new_password_edges(std::string_view password, std::string_view source);

// Start-up's wallet step. Interactive: the silent resolver, else the unlock prompt when wallet.json
// exists, else the first-run wizard (both supplied by the operator UI). Headless: resolve_wallet.
// Then the key-store password. Errors carry start-up's prefixes ("Wallet unlock failed: ",
// "Onboarding failed: ", "Failed to resolve wallet: ").
struct StartupWallet {
  NodeWallet wallet;
  std::optional<base::SecretString> keystore_password;
};
using WalletPrompt = std::function<base::Result<ResolvedWallet>(
    const std::filesystem::path& data_dir, const std::string& profile_name, std::uint64_t chain_id)>;
base::Result<StartupWallet> resolve_startup_wallet(const std::filesystem::path& data_dir, bool interactive,
                                                   const std::string& profile_name, std::uint64_t chain_id,
                                                   const WalletPrompt& unlock_existing,
                                                   const WalletPrompt& run_onboarding);

}  // namespace tallowmar::crypto
