#include "src/main/wallet/wallet_command.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string_view>
#include <system_error>
#include <variant>
#include <vector>

#include "libs/base/paths.h"
#include "libs/term/prompt.h"
#include "src/crypto/resolve.h"
#include "src/network/lookups/balance.h"

namespace tallowmar::main {
namespace fs = std::filesystem;
using network::lookups::fetch_balance_rpc;
namespace {

// The profiles' values this subcommand needs; the network profiles carry the same constants.
struct Profile {
  std::string_view name;
  std::string_view rpc_url;
  std::uint64_t chain_id;
};
constexpr Profile kMainnet{"mainnet", "https://rpc.tallowmar.network", 800801};
constexpr Profile kTestnet{"testnet", "https://rpc.testnet.tallowmar.network", 800800};

std::optional<Profile> profile_named(std::string_view name) {
  std::string lower{name};
  for (auto& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (lower == kMainnet.name) return kMainnet;
  if (lower == kTestnet.name) return kTestnet;
  return std::nullopt;
}

// Framed output on standard output; a terminal that cannot be written is ignored.
constexpr std::string_view kBold = "\x1b[1m", kDim = "\x1b[2m", kCyan = "\x1b[36m", kYellow = "\x1b[33m",
                           kGreen = "\x1b[32m", kRed = "\x1b[31m", kReset = "\x1b[0m", kIntro = "\x1b[30;46m";

// Plain text off a terminal (a pipe, a file, a script) and whenever NO_COLOR is set.
bool colour() {
  const char* no_colour = std::getenv("NO_COLOR");
  return ::isatty(STDOUT_FILENO) == 1 && (no_colour == nullptr || *no_colour == '\0');
}

std::string styled(std::string_view style, std::string_view text) {
  if (!colour()) return std::string{text};
  return std::string{style} + std::string{text} + std::string{kReset};
}
void out(const std::string& line) {
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
}
void intro(std::string_view title) { out(styled(kDim, "┌") + "  " + styled(kIntro, title)); }
void bar() { out(styled(kDim, "│")); }
void info(const std::string& text) { bar(), out(styled(kCyan, "●") + "  " + text); }
void success(const std::string& text) { bar(), out(styled(kGreen, "◆") + "  " + text); }
void warning(const std::string& text) { bar(), out(styled(kYellow, "▲") + "  " + text); }
void error_line(const std::string& text) { bar(), out(styled(kRed, "■") + "  " + text); }
void note(std::string_view title, std::initializer_list<std::string> lines) {
  bar();
  out(styled(kGreen, "◇") + "  " + std::string{title});
  for (const auto& l : lines) out(styled(kDim, "│") + "  " + l);
  out(styled(kDim, "├────────────────────────────────────────"));
}
void outro(const std::string& text) { bar(), out(styled(kDim, "└") + "  " + text), out(""); }
void outro_cancel(const std::string& text) { bar(), out(styled(kRed, "└") + "  " + styled(kRed, text)), out(""); }

void no_wallet_msg() {
  intro(" tallowmar-agent wallet ");
  warning("No wallet found.");
  info("Run " + styled(kCyan, "tallowmar-agent") + " to launch the setup wizard, or " +
       styled(kCyan, "tallowmar-agent wallet import") + " to import a key.");
  outro("");
}

int fail(const std::string& message) {
  std::fprintf(stderr, "Error: %s\n", message.c_str());
  return 1;
}

// The password loop of `import` and `new`. End of input or a closed terminal cancels it.
std::optional<base::SecretString> choose_password() {
  for (;;) {
    auto first = term::password("Keystore password (min 12 chars)");
    if (!first) return std::nullopt;
    if (first->size() < crypto::kMinKeystorePasswordBytes) {
      warning("Password too short. Minimum 12 characters.");
      continue;
    }
    if (auto edges = crypto::check_new_password_edges(first->view(), "Password"); !edges) {
      warning(edges.error() + ".");
      continue;
    }
    auto second = term::password("Confirm password");
    if (!second) return std::nullopt;
    if (*first == *second) return std::move(first).value();
    warning("Passwords do not match. Try again.");
  }
}

// The passwords at hand that did not open wallet.json, each said as what it is: a wrong password
// is told as wrong, so the operator fixes that one instead of looking for a missing one.
std::vector<std::string> rejected_passwords(const fs::path& keystore) {
  std::vector<std::string> lines;
  auto judge = [&](const std::string& source, std::string_view password) {
    auto opened = crypto::NodeWallet::load_keystore(keystore, password);
    if (opened) return;
    if (opened.error() == "Wrong password") lines.push_back(source + " is not the password of " + keystore.string() + ".");
    else lines.push_back(source + " did not open " + keystore.string() + ": " + opened.error() + ".");
  };
  const std::string env_name{crypto::kEnvKeystorePassword};
  if (const char* env = std::getenv(env_name.c_str()); env != nullptr && *env != '\0')
    judge("The password in " + env_name, env);
  if (auto file = crypto::read_keystore_password_file(keystore.parent_path()))
    judge("The password in " + (keystore.parent_path() / crypto::kPasswordFile).string(), file->view());
  return lines;
}

// wallet.json exists and neither the environment password nor the password file opens it: on a
// terminal the operator types the password; off one, the lines say what to set. Anything but a
// wallet is the exit status, its lines already printed.
std::variant<crypto::NodeWallet, int> open_with_typed_password(const WalletCommandArgs& args, const fs::path& keystore) {
  const auto rejected = rejected_passwords(keystore);
  for (const auto& line : rejected) warning(line);
  auto what_to_set = [&] {
    if (rejected.empty()) warning("A wallet exists at " + keystore.string() + ", but no password given here opens it.");
    info("Set " + styled(kCyan, crypto::kEnvKeystorePassword) + " or write the password to " +
         styled(kCyan, (keystore.parent_path() / crypto::kPasswordFile).string()) +
         ", or run this command on a terminal to type it.");
    outro("");
    return 1;
  };
  if (!args.unlock || ::isatty(STDIN_FILENO) != 1) return what_to_set();
  auto opened = args.unlock(keystore);
  if (opened) return std::move(opened).value();
  const std::string& why = opened.error();
  if (why.rfind("no terminal", 0) == 0) return what_to_set();
  if (why == "cancelled" || why == "end of input") return outro_cancel("Cancelled."), 0;
  error_line(why + ".");
  outro_cancel("");
  return 1;
}

// The wallet that show and export work on, or the exit status once there is none to show.
std::variant<crypto::NodeWallet, int> wallet_to_show(const WalletCommandArgs& args, std::optional<crypto::NodeWallet> wallet,
                                                     const fs::path& keystore, std::string_view title) {
  std::error_code ec;
  if (!wallet && !fs::exists(keystore, ec)) return no_wallet_msg(), 0;
  intro(title);
  if (wallet) return std::move(*wallet);
  return open_with_typed_password(args, keystore);
}

bool confirmed(std::string_view question) {
  auto answer = term::confirm(question, /*default_yes=*/false);
  return answer && *answer;
}

int show(const WalletCommandArgs& args, std::optional<crypto::NodeWallet> found, const fs::path& keystore) {
  auto opened = wallet_to_show(args, std::move(found), keystore, " tallowmar-agent wallet ");
  if (auto* status = std::get_if<int>(&opened)) return *status;
  const auto& wallet = std::get<crypto::NodeWallet>(opened);
  const auto profile = profile_named(args.network);
  std::optional<std::string> url = args.rpc_url;
  if (!url && profile) url = std::string{profile->rpc_url};
  std::string balance = "(no RPC configured)";
  if (url) balance = fetch_balance_rpc(*url, wallet.address()).value_or("(could not fetch)");
  note("Wallet", {"Address:  " + styled(kBold, wallet.address()), "Balance:  " + balance, "Network:  " + args.network});
  const std::pair<const char*, const char*> hints[] = {{"wallet export", "reveal private key"},
                                                        {"wallet import", "import an existing key"},
                                                        {"wallet new   ", "generate a fresh wallet"},
                                                        {"wallet reset ", "delete wallet and start over"}};
  for (const auto& [name, what] : hints) info(styled(kCyan, name) + "  " + styled(kDim, what));
  outro("");
  return 0;
}

int export_key(const WalletCommandArgs& args, std::optional<crypto::NodeWallet> found, const fs::path& keystore) {
  auto opened = wallet_to_show(args, std::move(found), keystore, " wallet export ");
  if (auto* status = std::get_if<int>(&opened)) return *status;
  const auto& wallet = std::get<crypto::NodeWallet>(opened);
  warning("Your private key controls all funds. Never share it.");
  if (!confirmed("Reveal private key?")) return outro_cancel("Cancelled."), 0;
  // Exactly "testnet" selects the testnet values; this display never lower-cases.
  const Profile& p = args.network == "testnet" ? kTestnet : kMainnet;
  const auto key = wallet.private_key_hex();
  note("Private Key", {"Address:      " + wallet.address(), "Private Key:  0x" + std::string{key.view()}, "",
                       "Import into MetaMask or any EVM wallet.",
                       "Network: Tallowmar (chain " + std::to_string(p.chain_id) + ") — RPC: " + std::string{p.rpc_url}});
  outro("");
  return 0;
}

int save_new(const crypto::NodeWallet& wallet, const fs::path& data_dir, const fs::path& keystore) {
  std::error_code ec;
  fs::create_directories(data_dir, ec);
  if (ec) return fail("Failed to create " + data_dir.string() + ": " + ec.message());
  auto password = choose_password();
  if (!password) return outro_cancel("Cancelled."), 0;
  if (auto saved = wallet.save_keystore(keystore, password->view()); !saved) return fail(saved.error());
  return -1;  // saved; the caller prints its own closing lines
}

int import_key(const fs::path& data_dir, const fs::path& keystore) {
  intro(" wallet import ");
  std::error_code ec;
  if (fs::exists(keystore, ec)) {
    warning("A wallet already exists at " + keystore.string());
    if (!confirmed("Replace your current wallet?")) return outro_cancel("Cancelled."), 0;
  }
  // Read hidden: a pasted key must not stay on the screen or in the scrollback.
  auto entry = term::password("Enter private key");
  if (!entry || entry->empty()) return error_line("No key provided."), outro_cancel(""), 0;
  auto wallet = crypto::NodeWallet::from_private_key(crypto::trim_unicode(entry->view()));
  if (!wallet) return error_line("Invalid private key: " + wallet.error()), outro_cancel(""), 0;
  if (int rc = save_new(*wallet, data_dir, keystore); rc >= 0) return rc;
  success("Wallet imported successfully!");
  note("Wallet", {"Address:  " + wallet->address(), "Saved to: " + keystore.string()});
  outro("Run " + styled(kCyan, "tallowmar-agent") + " to start.");
  return 0;
}

int new_wallet(const fs::path& data_dir, const fs::path& keystore) {
  intro(" wallet new ");
  std::error_code ec;
  if (fs::exists(keystore, ec)) {
    warning("A wallet already exists at " + keystore.string());
    info("Make sure you've backed up your private key first!");
    if (!confirmed("Generate a new wallet and replace the old one?")) return outro_cancel("Cancelled."), 0;
  }
  auto wallet = crypto::NodeWallet::generate();
  bar();
  out(styled(kGreen, "✓") + " Wallet generated");
  if (int rc = save_new(wallet, data_dir, keystore); rc >= 0) return rc;
  note("New Wallet", {"Address:      " + styled(kBold, wallet.address()),
                      "Private Key:  " + styled(kYellow, wallet.private_key_masked()), "",
                      "Use " + styled(kCyan, "wallet export") + " to reveal full private key.",
                      "Saved to: " + keystore.string()});
  outro("Run " + styled(kCyan, "tallowmar-agent") + " to start.");
  return 0;
}

int reset(const fs::path& keystore, const std::optional<crypto::NodeWallet>& wallet) {
  intro(" wallet reset ");
  std::error_code ec;
  if (!fs::exists(keystore, ec)) return info("No wallet found. Nothing to reset."), outro(""), 0;
  error_line("This will permanently delete your wallet keystore.");
  info("Address: " + styled(kBold, wallet ? wallet->address() : std::string{}));
  info("File:    " + keystore.string());
  info("Export your key first: " + styled(kCyan, "tallowmar-agent wallet export"));
  if (!confirmed("Delete wallet keystore?")) return outro_cancel("Cancelled."), 0;
  if (!fs::remove(keystore, ec) || ec) return fail("Failed to delete " + keystore.string() + ": " + ec.message());
  success("Wallet deleted.");
  outro("A new wallet will be generated on next run, or import one: " + styled(kCyan, "tallowmar-agent wallet import"));
  return 0;
}

}  // namespace

int run_wallet_command(const WalletCommandArgs& args) {
  auto data_dir = base::expand_home(args.data_dir);
  if (!data_dir) return fail(data_dir.error());
  const fs::path keystore = *data_dir / crypto::kWalletFile;
  auto wallet = crypto::try_resolve_wallet_noninteractive(*data_dir);
  switch (args.action) {
    case WalletAction::Show: return show(args, std::move(wallet), keystore);
    case WalletAction::Export: return export_key(args, std::move(wallet), keystore);
    case WalletAction::Import: return import_key(*data_dir, keystore);
    case WalletAction::New: return new_wallet(*data_dir, keystore);
    case WalletAction::Reset: return reset(keystore, wallet);
  }
  return fail("unknown wallet action");
}

}  // namespace tallowmar::main
