/*
 * Walks the operator through terminal screens until a node wallet and its keystore password are in
 * hand. A first run starts from run_onboarding, an existing keystore file from
 * unlock_existing_wallet. Both show the same opening screens, and setting up or replacing a wallet
 * goes through wallet_setup_flow, which asks for a password, saves the encrypted keystore, shows
 * the key for backup and then explains funding. Failures travel back as Result errors told apart
 * by their text, so the wording of those errors is part of the control flow. Network names and
 * URLs come from the chain id alone.
 */
#include "src/tui/onboarding.h"

#include <chrono>
#include <system_error>
#include <thread>
#include <vector>

#include "libs/term/output.h"
#include "libs/term/prompt.h"
#include "src/api/rest/version.h"

namespace tallowmar::tui::onboarding {
namespace fs = std::filesystem;
using base::Error;
using base::Result;
using S = term::Style;

namespace {

constexpr std::uint64_t kTestnetChainId = 800800;
// Compared with the size of the typed password in choose_password. The prompt and the warning
// there spell out 12 in their own text, so all three have to change together.
constexpr std::size_t kMinPassword = 12;
// Counts the tries within one call of enter_keystore_password; the counter is local to that call,
// so choosing unlock again in the menu starts a new round.
constexpr int kUnlockAttempts = 5;

std::string cb(std::string_view s) { return S::cyan(S::bold(s)); }
std::string gb(std::string_view s) { return S::green(S::bold(s)); }
std::string yb(std::string_view s) { return S::yellow(S::bold(s)); }
std::string rb(std::string_view s) { return S::red(S::bold(s)); }

void pause(int ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

// Only the opening of a completion line: callers append what was done, as in "✓ Step 2 complete"
// followed by the keystore path. The number has to be the one given to step_header for the same
// step.
std::string step_text(int n) { return gb("✓ Step " + std::to_string(n) + " complete"); }

// Prints "[2/4]  Title" followed by a rule of 45 dashes. The dash takes several bytes in UTF-8, so
// the rule is built by appending a string 45 times and not by repeating a single char.
void step_header(int n, int total, std::string_view title) {
  std::string rule;
  for (int i = 0; i < 45; ++i) rule += "─";
  term::info("\n\n" + cb("[" + std::to_string(n) + "/" + std::to_string(total) + "]") + "  " + S::bold(title) + " " +
             rule);
}

// The label of a prompt: a bracketed tag in its colour, then the question in green.
std::string prompt_label(const std::string& tag, std::string_view question) { return tag + "  " + S::green(question); }

// Copies character by character straight into the SecretString, so a secret passed as a view never
// goes through an ordinary std::string on its way.
void append(base::SecretString& out, std::string_view s) {
  for (char c : s) out.push_back(c);
}

// Tells a prompt that could not be answered from an answer that was refused. Both reach the caller
// of ask_import_key as plain error text, so this matches the prompt's wording: two exact messages
// and two prefixes. "no terminal" needs its own test because it does not begin with "terminal". If
// the prompt library words an error differently, the callers here would take it for an invalid
// key.
bool is_prompt_failure(const std::string& e) {
  return e == "cancelled" || e == "end of input" || e.rfind("no terminal", 0) == 0 || e.rfind("terminal", 0) == 0;
}

// A rejected key is reported; the caller decides what follows.
Result<crypto::NodeWallet> ask_import_key() {
  // The error returned from here may come from the prompt or from parsing the key; callers
  // separate the two with is_prompt_failure.
  auto typed = term::password(prompt_label(cb("[IMPORT]"), "Enter your private key (hex format)"));
  if (!typed) return std::move(typed).take_error();
  // Whitespace around a pasted key is trimmed before parsing. The typed secret outlives the call,
  // so the parser can read it through a view without another copy.
  return crypto::NodeWallet::from_private_key(crypto::trim_unicode(typed->view()));
}

// The spinner starts before the pause so that it is on screen while waiting; a pause of 0 skips
// the sleep. The final line is the given prefix plus the new address, which lets the same helper
// end a numbered step ("✓ Step 1 complete") or a replacement (a bare "✓").
crypto::NodeWallet generate_with_spinner(std::string_view message, int pause_ms, std::string_view done_prefix) {
  term::Spinner spinner(message);
  if (pause_ms > 0) pause(pause_ms);
  crypto::NodeWallet wallet = crypto::NodeWallet::generate();
  spinner.stop(std::string{done_prefix} + "  Wallet generated: " + gb(wallet.address()));
  return wallet;
}

// Asks until a password is long enough and typed the same way twice. Only a failed prompt ends the
// loop without a password, and its error goes back unchanged.
Result<base::SecretString> choose_password(int step, int total) {
  step_header(step, total, "Encryption Password");
  term::note("\n" + S::dim("Your wallet will be encrypted with a password and stored on disk.") +
                 "\nYou'll need this password every time you start the agent.\n\n" + rb("⚠") + "  " + rb("WARNING:") +
                 " There is " + rb("NO") + " password recovery.\n" +
                 "    If you forget your password, you will need your private\n"
                 "    key (shown in the next step) to restore access.\n"
                 "    Choose something memorable and secure.\n",
             yb("[PASSWORD]") + "  " + S::bold("Secure Your Wallet"));
  for (;;) {
    auto first = term::password(prompt_label(yb("[PASSWORD]"), "Set keystore password (minimum 12 characters)"));
    if (!first) return std::move(first).take_error();
    // Checked before the confirmation is asked for, so a password of 11 is refused at once and one
    // of 12 goes on to the second prompt.
    if (first->size() < kMinPassword) {
      term::warning("Password too short — minimum 12 characters. Try again.");
      continue;
    }
    auto second = term::password(prompt_label(yb("[CONFIRM]"), "Confirm password"));
    if (!second) return std::move(second).take_error();
    // A mismatch drops both entries and starts again from the first prompt, since there is no
    // telling which of the two was mistyped.
    if (!(*first == *second)) {
      term::warning("Passwords do not match. Try again.");
      continue;
    }
    return std::move(first).value();
  }
}

// Shows the private key in full and holds the operator here until the backup is confirmed. By now
// the keystore is already saved, so the key on screen belongs to a wallet that exists on disk.
void backup_step(const crypto::NodeWallet& wallet, int step, int total) {
  step_header(step, total, "Private Key Backup");
  for (;;) {
    {
      // The panel is held in a SecretString because it contains the key. It is built afresh from
      // the wallet on each round, and the enclosing braces destroy it before the confirmation
      // question is asked.
      base::SecretString body;
      append(body, "\n" + rb("⚠  THIS IS YOUR ONLY CHANCE TO SEE YOUR PRIVATE KEY.") +
                       "\nAfter this screen, your key will only exist encrypted in your keystore.\n"
                       "If you lose both your password AND this key, your wallet is " +
                       rb("GONE") + " forever.\n\n\n" + S::dim("  Address:     ") + "   " + gb(wallet.address()) + "\n" +
                       S::dim("  Private Key: ") + "   ");
      {
        // A narrower scope still: the prefixed key and its hex form are gone before the rest of
        // the panel is put together.
        base::SecretString key;
        append(key, "0x");
        const base::SecretString hex = wallet.private_key_hex();
        append(key, hex.view());
        // Yellow bold, written around the key so that no plain copy of it is made.
        const bool colour = S::bold("x") != "x";
        // The escape codes are written by hand because the style helpers return a std::string,
        // which would hold the key in the clear. Comparing a styled "x" with a plain one shows
        // whether styling is on; when it is off, no codes are added.
        append(body, colour ? "\x1b[33;1m" : "");
        append(body, key.view());
        append(body, colour ? "\x1b[0m" : "");
      }
      append(body, "\n\n\n" + cb("1.") + "  " + S::green("→") + "  Copy this private key and store it somewhere safe " +
                       yb("NOW") + "\n" + cb("2.") + "  " + S::green("→") +
                       "  Use a password manager, encrypted note, or paper backup\n" + cb("3.") + "  " + S::green("→") +
                       "  If you lose this key AND forget your password — funds are " + rb("GONE FOREVER") + "\n" +
                       cb("4.") + "  " + S::green("→") + "  Never share your private key with anyone — " + rb("EVER") +
                       "\n" + cb("5.") + "  " + S::green("→") +
                       "  You need this key to restore your wallet on another machine");
      term::note(body.view(), rb("[BACKUP]") + "  " + S::bold("Back Up Your Private Key"));
    }
    auto saved = term::confirm(prompt_label(rb("[BACKUP]"), "I have saved my private key in a safe place"), false);
    // Only a confirmed yes leaves the loop. Answering no prints the warning and then the whole
    // panel again, key included.
    if (saved && *saved) break;
    term::warning(S::yellow("⚠") + "  Please save your private key before continuing.\n" + S::yellow("⚠") +
                  "  It is displayed above. You will " + rb("NOT") + " see it again after this step.");
  }
  // The key must not stay on the screen or in the terminal's history.
  term::clear_screen(/*scrollback=*/true);
  // Printed after the clear, which would otherwise wipe this line too.
  term::success(step_text(step) + "  Private key backup confirmed.");
}

// Shows instructions only: it neither checks a balance nor waits for funds. Being the last step,
// its number doubles as the total, giving [4/4] on a first run and [3/3] when replacing a wallet.
// The free places and the 0.1 ETH fee are fixed text that print_info_panel repeats, so keep both
// in line.
void funding_step(const crypto::NodeWallet& wallet, std::uint64_t chain_id, int step) {
  const NetworkVariant v = network_variant(chain_id);
  step_header(step, step, "Fund Your Agent");
  std::string body = "\n" + gb("★") + "  Registration is " + gb("FREE") + " for the first 1,000 agents!\n" +
                     "You only need a small amount of ETH for gas fees (~0.001 ETH).\n" +
                     "After 1,000 agents join, the standard " + yb("0.1 ETH") + " fee applies.\n\n" +
                     "Send funds to your agent address:\n\n" + S::dim("  Agent Address:") + "   " +
                     gb(wallet.address()) + "\n\n\n" + rb("⚠  IMPORTANT — READ THIS CAREFULLY") + "\n" + S::red("⚠") +
                     "  Funds " + rb("MUST") + " be on the Tallowmar " + S::bold(v.display) + " chain.\n" +
                     "⚠  Do " + rb("NOT") + " send on Ethereum mainnet — same address, different network!\n" +
                     "⚠  Your funds will be stuck on the wrong chain if you send to Ethereum.\n\n\n" + S::green("→") +
                     "  Add Tallowmar to MetaMask or any EVM wallet:\n\n" + S::dim("  ") + "   Network Name:   " +
                     S::bold("Tallowmar " + std::string{v.display}) + "\n" + S::dim("  ") + "   RPC URL:        " +
                     S::cyan(v.rpc_url) + "\n" + S::dim("  ") + "   Chain ID:       " + cb(std::to_string(chain_id)) +
                     "\n" + S::dim("  ") + "   Currency:       " + S::bold("ETH") + "\n" + S::dim("  ") +
                     "   Explorer:       " + S::cyan(v.explorer_url) + "\n";
  // The faucet line depends on the chain id itself, so the main network's panel has no faucet
  // entry at all.
  if (chain_id == kTestnetChainId)
    body += "\n\n" + S::green("→") + "  " + yb("FAUCET:") + " Get free testnet ETH:\n    " + cb(v.faucet_url) + "\n";
  body += "\n" + S::green("→") + "  " + yb("TIP:") + " Bookmark the explorer to track your agent's registration.\n";
  term::note(body, gb("[FUNDING]") + "  " + S::bold("Fund Your Agent Wallet"));
  term::success(step_text(step) + "  Funding instructions displayed.");
}

// The password, backup and funding steps (and the wallet step first when no wallet is handed in).
Result<crypto::ResolvedWallet> wallet_setup_flow(const fs::path& data_dir, std::uint64_t chain_id,
                                                 std::optional<crypto::NodeWallet> handed) {
  // With a wallet handed in, password, backup and funding are steps 1 to 3 of 3. Without one, the
  // wallet step comes first and they become steps 2 to 4 of 4.
  const int total = handed ? 3 : 4;
  int step = 1;
  std::optional<crypto::NodeWallet> wallet = std::move(handed);
  if (!wallet) {
    step_header(1, total, "Wallet Setup");
    term::note("\n" + S::dim("Your wallet is your agent's identity on the Tallowmar network.") +
                   "\nIt will hold key shares and earn signing fees for every\n"
                   "transaction your agent co-signs on the network.\n\n" +
                   S::green("→") + "  " + yb("TIP:") +
                   " Generate a new wallet if this is your first time running an agent\n" + S::green("→") + "  " +
                   yb("TIP:") + " Import an existing key if you're migrating from another machine\n",
               cb("[WALLET]") + "  " + S::bold("About Your Agent Wallet"));
    // The order matters: the code below reads index 0 as generate and anything else as import.
    const std::vector<term::SelectItem> items{
        {"Generate new wallet  ✦", "Recommended — creates a fresh keypair for this agent"},
        {"Import existing private key", "Use a key you already have (hex format, 0x prefix optional)"}};
    auto choice = term::select(prompt_label(cb("[WALLET]"), "How would you like to set up your agent wallet?"), items);
    if (!choice) return std::move(choice).take_error();
    if (*choice == 0) {
      wallet = generate_with_spinner("Generating new wallet keypair...", 600, step_text(1));
    } else {
      auto imported = ask_import_key();
      if (imported) {
        term::success(step_text(1) + "  Wallet imported: " + gb(imported->address()));
        wallet = std::move(imported).value();
      } else if (is_prompt_failure(imported.error())) {
        // A cancelled or impossible prompt ends the setup. Falling through to the next branch
        // would create a wallet for an operator who was trying to leave.
        return std::move(imported).take_error();
      } else {
        // On this path a mistyped key leads to a freshly generated wallet, announced on screen,
        // and not to a second try. The replacement menu in unlock_existing_wallet asks again
        // instead.
        term::error("Invalid key: " + imported.error() + ".");
        term::info("Generating a new wallet instead...");
        wallet = generate_with_spinner("Generating wallet keypair...", 0, step_text(1));
      }
    }
    ++step;
  }

  // Asked before anything is written, so cancelling here leaves the disk as it was. Each branch
  // above has either filled the wallet or returned, which is what makes the later dereferences
  // valid.
  auto password = choose_password(step, total);
  if (!password) return std::move(password).take_error();
  std::error_code ec;
  // A directory that already exists is not an error for this call; the error code is set only when
  // the path could not be made.
  fs::create_directories(data_dir, ec);
  if (ec) return Error{"Failed to create data directory: " + ec.message()};
  const fs::path keystore = data_dir / crypto::kWalletFile;
  // The first write to the keystore path. When a wallet is being replaced, the old file is
  // untouched by this flow up to this point. Saving comes before the backup step, so a failed save
  // returns before the new key is ever shown.
  if (auto saved = wallet->save_keystore(keystore, password->view()); !saved) return std::move(saved).take_error();
  term::success(step_text(step) + "  Wallet encrypted and saved to " + S::dim(keystore.string()));
  ++step;

  backup_step(*wallet, step, total);
  ++step;
  funding_step(*wallet, chain_id, step);
  // Wallet and password are moved out only now, because the backup and funding steps still read
  // the wallet.
  return crypto::ResolvedWallet{std::move(*wallet), std::move(password).value()};
}

// The screens common to a first run and an unlock. Both callers clear the terminal first, so the
// logo starts on an empty screen.
void shared_screens(const std::string& network_name, std::uint64_t chain_id) {
  print_logo();
  print_environment(network_name, chain_id);
  print_info_panel(chain_id);
}

// Passes a failure through untouched, so the closing messages and the short pause appear only when
// the whole setup succeeded.
Result<crypto::ResolvedWallet> finish(Result<crypto::ResolvedWallet> r) {
  if (!r) return r;
  term::success(gb("✓") + "  All steps complete — launching dashboard...");
  term::outro(gb("Ready!"));
  pause(800);
  return r;
}


}  // namespace

// Any id other than the testnet's gets the main network's entry, unknown ids included. The views
// point at string literals, so the result can be kept without regard to lifetime.
NetworkVariant network_variant(std::uint64_t chain_id) {
  if (chain_id == kTestnetChainId)
    return {"Testnet", "https://testnet-rpc.tallowmar.network", "https://testnet-explorer.tallowmar.network",
            "https://faucet.tallowmar.network"};
  return {"Mainnet", "https://rpc.tallowmar.network", "https://explorer.tallowmar.network", ""};
}

void print_logo() {
  const std::string node = gb("◉");
  auto bars = [&](std::string_view pattern) {
    // Nodes green bold, everything else cyan.
    std::string out;
    std::string run;
    for (std::size_t i = 0; i < pattern.size();) {
      // The node sign is three bytes in UTF-8, hence the three-byte comparison and the step of 3.
      // Other bytes are gathered one at a time into a run and coloured together, so a multi-byte
      // dash is never split by a colour code. For "◉ ─── ◉" the output is a node, one cyan run "
      // ─── " and another node.
      if (pattern.substr(i, 3) == "◉") {
        if (!run.empty()) out += S::cyan(run), run.clear();
        out += node;
        i += 3;
      } else {
        run += pattern[i++];
      }
    }
    // Colours what follows the last node; a pattern ending in a node leaves the run empty and adds
    // nothing.
    if (!run.empty()) out += S::cyan(run);
    return out;
  };
  term::info("\n\n" + bars("◉ ─── ◉ ─── ◉") + "\n" + S::cyan("╱│╲       ╱│╲       ╱│╲") + "\n" +
             S::cyan("╱ │ ╲     ╱ │ ╲     ╱ │ ╲") + "\n" + bars("◉──┼──◉─────◉──┼──◉─────◉──┼──◉") + "\n" +
             S::cyan("╲ │ ╱     ╲ │ ╱     ╲ │ ╱") + "\n" + S::cyan("╲│╱       ╲│╱       ╲│╱") + "\n" +
             bars("◉ ─── ◉ ─── ◉") + "\n\n" + cb("       T  A  L  L  O  W  M  A  R     N  E  T  W  O  R  K") + "\n" +
             S::bold("            Decentralized Threshold Signing Network") + "\n" +
             S::dim("              One Network. Every Chain. 67+ Blockchains.") + "\n");
}

// The network's name is taken from the caller while the RPC and explorer URLs follow the chain id.
// The two arguments must describe the same network, or the panel will contradict itself.
void print_environment(const std::string& network_name, std::uint64_t chain_id) {
  const NetworkVariant v = network_variant(chain_id);
  const std::string tick = gb("✓") + "  ";
  term::note("\n" + tick + "OS:        " + S::bold("Linux x64") + "\n" + tick + "Version:   " +
                 cb("v" + std::string{api::rest::kAgentVersion}) + "\n" + tick + "Network:   " +
                 S::bold("Tallowmar " + network_name) + " " + S::dim("(Chain ID " + std::to_string(chain_id) + ")") +
                 "\n" + tick + "RPC:       " + S::cyan(v.rpc_url) + "\n" + tick + "Explorer:  " +
                 S::cyan(v.explorer_url) + "\n",
             gb("Environment Detected"));
}

// The chain id affects only the network named in the closing caution. The fees, shares and limits
// are fixed text, not read from a contract or a setting.
void print_info_panel(std::uint64_t chain_id) {
  const NetworkVariant v = network_variant(chain_id);
  const std::string g = S::green("●") + "  ", c = S::cyan("●") + "  ";
  term::note("\n\n" + yb("WHAT IS TALLOWMAR?") + "\n\n" +
                 "Tallowmar is a decentralized threshold signing network. Agent nodes\n"
                 "create wallets via Distributed Key Generation (DKG) and co-sign\n"
                 "transactions on any blockchain — without any single party ever\n"
                 "holding a private key. Powered by FROST cryptography.\n\n\n" +
                 yb("YOUR ROLE AS A NODE RUNNER") + "\n\n" + g +
                 "Run DKG ceremonies to generate and store key shares\n" + g +
                 "Co-sign transactions using FROST threshold signatures\n" + g + "Earn signing fees — " +
                 yb("0.00003 ETH") + " per signature (" + yb("80%") + " to you)\n" + g +
                 "Maintain network health via automatic key reshare\n\n\n" + yb("REGISTRATION") + "\n\n" + g +
                 "Your agent auto-registers on the AgentRegistry contract at startup\n" + c + gb("FREE TO JOIN") +
                 " — no registration fee for the first 1,000 agents!\n" + c + "After 1,000 agents: standard " +
                 yb("0.1 ETH") + " registration fee applies\n" + c +
                 "You start earning fees immediately for every signing round you join",
             S::bold("About Tallowmar"));
  const std::string w = S::red("⚠") + "  ";
  term::warning(rb("⚠") + "  " + rb("CAUTION — READ CAREFULLY") + "\n" + w +
                "Your agent wallet holds a real private key used for identity and staking.\n" + w +
                "Keep your keystore password AND private key backed up securely.\n" + w +
                "Lost keys cannot be recovered.\n" + w + "Funds must be on the " +
                S::bold("Tallowmar " + std::string{v.display}) + " chain — " + rb("NOT") + " Ethereum mainnet.");
}

Result<crypto::ResolvedWallet> run_onboarding(const fs::path& data_dir, const std::string& network_name,
                                              std::uint64_t chain_id) {
  term::clear_screen();
  term::intro(" Tallowmar Agent — First Run Setup ");
  shared_screens(network_name, chain_id);
  term::note("\nYour agent needs to be configured before it can join the\n"
             "Tallowmar network. This wizard will walk you through " +
                 cb("4") + " quick steps:\n\n" + cb("[1/4]") + "  " + S::bold("Wallet Setup") +
                 "  Create or import your agent wallet\n" + cb("[2/4]") + "  " + S::bold("Password") +
                 "  Set an encryption password for your keystore\n" + cb("[3/4]") + "  " + S::bold("Key Backup") +
                 "  Back up your private key " + rb("(critical!)") + "\n" + cb("[4/4]") + "  " + S::bold("Funding") +
                 "  Fund your agent (gas only — registration is " + gb("FREE") + "!)\n\nEstimated time: " +
                 S::dim("~2 minutes"),
             S::bold("Setup Plan"));
  // No wallet is handed in, so the flow runs all four steps, matching the [1/4] to [4/4] announced
  // in the plan above.
  return finish(wallet_setup_flow(data_dir, chain_id, std::nullopt));
}

// Tries the typed password against the file itself, so success yields both a loaded wallet and the
// password that opened it. A failed prompt returns at once, without using up the remaining
// attempts.
Result<crypto::ResolvedWallet> enter_keystore_password(const fs::path& keystore) {
  for (int attempt = 1; attempt <= kUnlockAttempts; ++attempt) {
    auto typed = term::password(prompt_label(cb("[UNLOCK]"), "Enter keystore password to unlock"));
    if (!typed) return std::move(typed).take_error();
    auto loaded = crypto::NodeWallet::load_keystore(keystore, typed->view());
    if (loaded) {
      term::success(gb("✓") + "  Wallet unlocked: " + gb(loaded->address()));
      return crypto::ResolvedWallet{std::move(loaded).value(), std::move(typed).value()};
    }
    // After the first failure 4 attempts are left, after the fourth 1, worded in the singular. The
    // fifth gives 0 and leaves the loop without a message, and the caller reports the end of the
    // round.
    const int left = kUnlockAttempts - attempt;
    if (left == 0) break;
    const std::string remaining = yb(std::to_string(left)) + " " + (left == 1 ? "attempt" : "attempts") + " remaining.";
    // Only a wrong password is called one: a damaged or unreadable file says what is wrong.
    if (loaded.error() == "Wrong password") term::error("Incorrect password. " + remaining);
    else term::error("Could not open " + keystore.string() + ": " + loaded.error() + ". " + remaining);
  }
  // unlock_existing_wallet compares this text to decide whether to go back to its menu, so both
  // sides use the same constant.
  return Error{std::string{kTooManyAttempts}};
}

// Runs a menu that ends with an unlocked wallet, a finished replacement or an error. Too many
// wrong passwords and a declined replacement both lead back to the menu.
Result<crypto::ResolvedWallet> unlock_existing_wallet(const fs::path& data_dir, const std::string& network_name,
                                                      std::uint64_t chain_id) {
  const fs::path keystore = data_dir / crypto::kWalletFile;
  term::clear_screen();
  term::intro(" Tallowmar Agent ");
  shared_screens(network_name, chain_id);
  term::success(gb("Welcome back!") + "  Existing wallet found at " + S::dim(keystore.string()));
  const std::vector<term::SelectItem> items{
      {"Unlock existing wallet  ✦", "Enter your keystore password to continue"},
      {"Generate a new wallet", "Forgot password? Start fresh with a new keypair (replaces current)"},
      {"Import a different wallet", "Use a private key you already have (replaces current wallet)"}};
  for (;;) {
    auto choice = term::select(prompt_label(cb("[UNLOCK]"), "What would you like to do?"), items);
    if (!choice) return std::move(choice).take_error();
    if (*choice == 0) {
      auto unlocked = enter_keystore_password(keystore);
      if (unlocked) {
        term::outro(S::green("Starting agent..."));
        pause(500);
        return unlocked;
      }
      // Only a used-up round of attempts returns to the menu, where the operator can still choose
      // to replace the wallet. Other errors, such as a cancelled prompt, go to the caller.
      if (unlocked.error() != kTooManyAttempts) return unlocked;
      term::warning(S::yellow("⚠") + "  " + yb("Too many failed attempts. Forgot your password?") + "\n" +
                    S::green("→") + "  You can generate a new wallet or import using your private key.\n" +
                    S::green("→") + "  Select an option below to start fresh.");
      continue;
    }
    // Index 0 was dealt with above, so 1 means generate and the remaining entry, 2, means import.
    // The flag picks the wording of the warning as well as the branch further down.
    const bool generate = *choice == 1;
    term::warning(S::yellow("⚠") + "  " +
                  yb(std::string{"You are about to "} + (generate ? "generate a new wallet" : "import a different wallet") +
                     ".") +
                  "\n" + S::yellow("→") + "  This will replace your current wallet at " + S::dim(keystore.string()) +
                  ".\n" + S::yellow("→") + "  Make sure you have backed up your current private key if needed.");
    auto sure = term::confirm(prompt_label(rb("[REPLACE]"), "Replace your current wallet? This cannot be undone."), false);
    // A failed prompt counts as a no: nothing is replaced without an explicit yes.
    if (!sure || !*sure) {
      term::info("Cancelled. Returning to menu...");
      continue;
    }
    std::optional<crypto::NodeWallet> fresh;
    if (generate) {
      fresh = generate_with_spinner("Generating new wallet keypair...", 600, gb("✓"));
    } else {
      // A replacement never swaps in a random key for a mistyped one: ask again.
      for (;;) {
        auto imported = ask_import_key();
        if (imported) {
          term::success(gb("✓") + "  Wallet imported: " + gb(imported->address()));
          fresh = std::move(imported).value();
          break;
        }
        // Without this test a cancelled prompt would be reported as an invalid key and asked
        // again, leaving no way out of the loop.
        if (is_prompt_failure(imported.error())) return std::move(imported).take_error();
        term::error("Invalid key: " + imported.error() + ".");
      }
    }
    // Up to here the new wallet exists only in memory. The flow writes it to the same path as the
    // current keystore once a password has been chosen, so cancelling at the password prompt keeps
    // the old wallet.
    return finish(wallet_setup_flow(data_dir, chain_id, std::move(fresh)));
  }
}

std::string explain_keystore_error(const std::string& error, const fs::path& data_dir) {
  // Searches for the phrase anywhere in the message, so it is still found when other text
  // surrounds it. Any other error is returned as it came; a match keeps the original text in front
  // and adds the directory and what to do next.
  if (error.find("Wrong password") == std::string::npos) return error;
  return error + ". The key store in " + (data_dir / "keys").string() +
         " is protected by the keystore password it was created with; start with that password (for example in "
         "TALLOWMAR_KEYSTORE_PASSWORD). Its master key is never remade over existing key shares.";
}

}  // namespace tallowmar::tui::onboarding
