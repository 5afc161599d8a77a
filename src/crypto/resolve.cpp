/*
 * Finds or creates the node wallet at start-up and settles which password protects the key store.
 * resolve_startup_wallet drives it: it gets a wallet from the silent resolver and the operator's
 * prompts, or from resolve_wallet, then hands any typed password to choose_keystore_password. The
 * steps share state through the environment and two files in the data directory, so the wallet
 * must come first: creating it may write the password file that the second step reads. Outcomes
 * travel as base::Result, with a missing source kept apart from a failing one wherever confusing
 * them could cost a key.
 */
#include "src/crypto/resolve.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <spdlog/spdlog.h>

#include "libs/base/files.h"
#include "libs/base/hex.h"
#include "libs/base/secret.h"
#include "libs/base/utf8.h"
#include "libs/term/prompt.h"

namespace tallowmar::crypto {
namespace fs = std::filesystem;
namespace {

constexpr std::size_t kMaxPasswordFileBytes = 4096;
constexpr std::string_view kAlphabet = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";

// An environment value as text; unset and non-UTF-8 values read as none.
std::optional<std::string_view> env(std::string_view name) {
  // getenv needs a terminated string, which a string_view does not promise, hence the temporary.
  const char* v = std::getenv(std::string{name}.c_str());
  if (v == nullptr || !base::valid_utf8(v)) return std::nullopt;
  // The view points into the process environment, not at a copy, so it holds only while the
  // variable is left unchanged.
  return std::string_view{v};
}
// Treats an empty variable like an unset one. generate_wallet calls env() instead, so that an
// empty password there is refused as too short rather than passed over.
std::optional<std::string_view> env_non_empty(std::string_view name) {
  auto v = env(name);
  if (v && v->empty()) return std::nullopt;
  return v;
}

enum class Presence { Absent, Present };

// Only "no such file" means absent: any other failure to look is an error, so that a permission
// problem never leads to a new wallet or password replacing one that exists.
base::Result<Presence> presence(const fs::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0) return Presence::Present;
  if (errno == ENOENT) return Presence::Absent;
  return base::Error{"Cannot access " + path.string() + ": " + std::strerror(errno)};
}

// Fails on a file that is missing, unreadable or not UTF-8, but an empty or all-blank file
// succeeds with an empty password. Callers must decide what empty means: generate_wallet refuses
// it, the others move on to their next source.
base::Result<base::SecretString> read_password_file_strict(const fs::path& path) {
  auto bytes = base::read_file(path, kMaxPasswordFileBytes);
  if (!bytes) return base::Error{"Failed to read password file: " + bytes.error()};
  base::SecretString raw{std::string_view{reinterpret_cast<const char*>(bytes->data()), bytes->size()}};
  // The plain byte vector does not wipe itself when freed, so it is cleared as soon as the secret
  // holder has its copy.
  sodium_memzero(bytes->data(), bytes->size());
  if (!base::valid_utf8(raw.view())) return base::Error{"Password file " + path.string() + " is not valid UTF-8"};
  return base::SecretString{trim_unicode(raw.view())};
}

// Compares the whole message, so it depends on the exact text load_keystore returns. If that text
// changed, a wrong password would count as a broken file and resolve_wallet would stop at the
// first source instead of trying the next.
bool is_wrong_password(const base::Error& e) { return e.message == "Wrong password"; }

// Headless log lines wait for a writer thread before they reach standard output; what this file
// prints there directly must come after the lines logged before it.
void flush_log_lines() {
  if (auto* logger = spdlog::default_logger_raw()) logger->flush();
}

void print_generation_box(const NodeWallet& wallet, const fs::path& keystore) {
  // Pads on the right by byte count and never cuts: at width 45 a 40-byte path gains 5 spaces,
  // while a 60-byte path is printed whole and pushes the border out.
  auto pad = [](std::string s, std::size_t width) {
    if (s.size() < width) s.append(width - s.size(), ' ');
    return s;
  };
  std::string bar;
  // Each bar character takes several bytes in UTF-8, so it is appended as a string; the 72 counts
  // columns, not bytes.
  for (int i = 0; i < 72; ++i) bar += "═";
  flush_log_lines();
  std::printf("\n");
  std::printf("  ╔%s╗\n", bar.c_str());
  std::printf("  ║                        New Wallet Generated                           ║\n");
  std::printf("  ╠%s╣\n", bar.c_str());
  std::printf("  ║  Address:     %s  ║\n", wallet.address().c_str());
  std::printf("  ║  Private Key: %s║\n", pad(wallet.private_key_masked(), 58).c_str());
  std::printf("  ╠%s╣\n", bar.c_str());
  std::printf("  ║  SAVE YOUR PRIVATE KEY — use `wallet export` to reveal it            ║\n");
  std::printf("  ║  Import into MetaMask to manage your funds                           ║\n");
  std::printf("  ║  Keystore backup: %s║\n", pad(keystore.string(), 45).c_str());
  std::printf("  ╚%s╝\n", bar.c_str());
  std::printf("\n");
  std::fflush(stdout);
}

// Step 9.3: the new wallet's password from the terminal, entered twice.
base::Result<base::SecretString> prompt_new_password(const Terminal& terminal) {
  flush_log_lines();
  std::printf("  Choose a password to encrypt your keystore (min %zu chars):\n", kMinKeystorePasswordBytes);
  std::fflush(stdout);
  // Leaves only through a matching pair or a failed read. Each rejected entry starts over from the
  // first prompt, so a confirmation is never compared with an older entry.
  for (;;) {
    auto first = terminal.read_password("  Keystore password: ");
    if (!first) return base::Error{"Keystore password entry cancelled: " + first.error()};
    // Length and edges are checked before the confirmation is asked for, so an unusable password
    // costs one entry, not two.
    if (first->size() < kMinKeystorePasswordBytes) {
      std::printf("  Password too short. Minimum %zu characters required.\n", kMinKeystorePasswordBytes);
      std::fflush(stdout);
      continue;
    }
    if (auto edges = check_new_password_edges(first->view(), "Password"); !edges) {
      std::printf("  %s\n", edges.error().c_str());
      std::fflush(stdout);
      continue;
    }
    auto second = terminal.read_password("  Confirm password: ");
    if (!second) return base::Error{"Keystore password entry cancelled: " + second.error()};
    if (*first == *second) return std::move(first).value();
    std::printf("  Passwords do not match. Try again.\n");
    std::fflush(stdout);
  }
}

// Creates the wallet, settles its password, and writes the keystore last. Until save_keystore
// succeeds the key exists only in memory, and an error on the way leaves wallet.json absent, so
// the next start comes back here. The password is taken from the environment, then the password
// file, then the terminal, and is otherwise generated. An unusable value in one of the first two
// is an error and not a reason to try the next.
base::Result<ResolvedWallet> generate_wallet(const fs::path& data_dir, const fs::path& keystore,
                                             const Terminal& terminal) {
  spdlog::info("No wallet found. Generating new one...");
  auto wallet = NodeWallet::generate();
  print_generation_box(wallet, keystore);
  const fs::path password_path = data_dir / kPasswordFile;

  // Filled only by the terminal branch. The other sources can be read again by
  // choose_keystore_password, but a typed password would be lost if it were not returned.
  std::optional<base::SecretString> typed;
  base::SecretString password;
  if (auto from_env = env(kEnvKeystorePassword)) {
    if (from_env->size() < kMinKeystorePasswordBytes)
      return base::Error{"TALLOWMAR_KEYSTORE_PASSWORD too short (min 12 chars)"};
    BASE_TRY(check_new_password_edges(*from_env, "TALLOWMAR_KEYSTORE_PASSWORD"));
    // Not copied to keystore.password: the environment supplies it on every start, and a copy on
    // disk would be one more place the secret sits in the clear.
    spdlog::info("Using keystore password from TALLOWMAR_KEYSTORE_PASSWORD env var");
    password = base::SecretString{*from_env};
  } else {
    // Must be asked before anything could write the file: auto_generate_password does not check
    // for an existing one, so this lookup is what keeps it from being replaced.
    auto file = presence(password_path);
    if (!file) return std::move(file).take_error();
    if (*file == Presence::Present) {
      auto from_file = read_password_file_strict(password_path);
      if (!from_file) return std::move(from_file).take_error();
      // It may be the only copy of the password that wraps keys/encryption.key: never replace it.
      if (from_file->size() < kMinKeystorePasswordBytes)
        return base::Error{"Password file " + password_path.string() + " holds fewer than 12 characters; fix or "
                           "remove it (it is never overwritten, it may protect the key store)"};
      spdlog::info("Using keystore password from {}", password_path.string());
      password = std::move(from_file).value();
    } else if (terminal.stdin_is_tty) {
      auto entered = prompt_new_password(terminal);
      if (!entered) return std::move(entered).take_error();
      // Copied before the move below: one copy encrypts the keystore, the other goes back to the
      // caller.
      typed = base::SecretString{entered->view()};
      password = std::move(entered).value();
    } else {
      // The password file is written before the keystore. If saving the wallet then fails, the
      // next start finds the file and uses the same password, and no keystore is left under a
      // password that was not stored.
      auto generated = auto_generate_password(data_dir);
      if (!generated) return std::move(generated).take_error();
      password = std::move(generated).value();
    }
  }
  BASE_TRY(wallet.save_keystore(keystore, password.view()));
  spdlog::info("Keystore saved to {}", keystore.string());
  return ResolvedWallet{std::move(wallet), std::move(typed)};
}

}  // namespace

Terminal Terminal::system() {
  Terminal t;
  // Tests standard input, which is what decides between prompting and the unattended paths.
  t.stdin_is_tty = ::isatty(STDIN_FILENO) == 1;
  t.read_password = [](std::string_view prompt) { return term::read_hidden_line(prompt); };
  return t;
}

base::Result<void> check_new_password_edges(std::string_view password, std::string_view source) {
  // Trimming removes only from the ends, so a change in length means white space there. A 21-byte
  // password with two spaces on each side trims to 17 and is refused; inner spaces are accepted.
  if (trim_unicode(password).size() != password.size())
    return base::Error{std::string{source} + " must not begin or end with white space"};
  return {};
}

// Tries the sources in a fixed order: the key variable, then for an existing keystore the
// environment password, the password file, the empty password and the terminal. A wrong password
// moves on to the next source, while any other load error ends the search. A new wallet is made
// only when the keystore is known to be absent.
base::Result<ResolvedWallet> resolve_wallet(const fs::path& data_dir, const Terminal& terminal) {
  if (auto key = env_non_empty(kEnvWalletKey)) {
    // A malformed key is an error even if a usable keystore exists, so the node does not start
    // under another address than the operator asked for.
    auto wallet = NodeWallet::from_private_key(*key);
    if (!wallet) return std::move(wallet).take_error();
    spdlog::info("Wallet loaded from env: {}", wallet->address());
    return ResolvedWallet{std::move(wallet).value(), std::nullopt};
  }
  const fs::path keystore = data_dir / kWalletFile;
  auto exists = presence(keystore);
  if (!exists) return std::move(exists).take_error();
  if (*exists == Presence::Absent) return generate_wallet(data_dir, keystore, terminal);
  spdlog::info("Found keystore at {}", keystore.string());

  // A file that cannot be read or parsed is reported at once, naming it: no other password helps.
  auto attempt = [&](std::string_view password) -> base::Result<std::optional<NodeWallet>> {
    auto w = NodeWallet::load_keystore(keystore, password);
    if (w) return std::optional<NodeWallet>{std::move(w).value()};
    auto err = std::move(w).take_error();
    if (is_wrong_password(err)) return std::optional<NodeWallet>{};
    return base::Error{keystore.string() + ": " + err.message};
  };

  if (auto pw = env_non_empty(kEnvKeystorePassword)) {
    auto w = attempt(*pw);
    if (!w) return std::move(w).take_error();
    if (*w) {
      spdlog::info("Wallet loaded from env password: {}", (*w)->address());
      return ResolvedWallet{std::move(**w), std::nullopt};
    }
    spdlog::warn("Failed to load keystore with env password: Wrong password");
  }
  // A missing, unreadable or empty password file counts as no source here, which leaves the later
  // ones their turn.
  if (auto pw = read_keystore_password_file(data_dir)) {
    auto w = attempt(pw->view());
    if (!w) return std::move(w).take_error();
    if (*w) {
      spdlog::info("Wallet loaded from password file: {}", (*w)->address());
      return ResolvedWallet{std::move(**w), std::nullopt};
    }
    spdlog::warn("Failed to load keystore with password file: Wrong password");
  }
  {
    // Comes before the terminal, so a keystore saved with an empty password opens without a
    // prompt.
    auto w = attempt("");
    if (!w) return std::move(w).take_error();
    if (*w) {
      spdlog::warn("Wallet loaded with empty password (legacy keystore). Consider re-encrypting.");
      return ResolvedWallet{std::move(**w), std::nullopt};
    }
  }
  if (terminal.stdin_is_tty) {
    // One try only. This is the last source, so a wrong password is returned as the error instead
    // of going through attempt.
    auto typed = terminal.read_password("Enter keystore password: ");
    if (!typed) return base::Error{"Keystore password entry cancelled: " + typed.error()};
    auto w = NodeWallet::load_keystore(keystore, typed->view());
    if (!w) return std::move(w).take_error();
    spdlog::info("Wallet loaded: {}", w->address());
    // The typed password is returned so that choose_keystore_password can fall back on it.
    return ResolvedWallet{std::move(w).value(), std::move(typed).value()};
  }
  return base::Error{
      "No TTY available and keystore password not found in env or file. Set TALLOWMAR_KEYSTORE_PASSWORD or create "
      "keystore.password file."};
}

// Any failure means moving on, and none is reported. Unlike resolve_wallet it passes over a
// malformed key variable and does not try the empty password, so a keystore saved that way goes to
// the unlock prompt in interactive mode.
std::optional<NodeWallet> try_resolve_wallet_noninteractive(const fs::path& data_dir) {
  if (auto key = env_non_empty(kEnvWalletKey))
    if (auto w = NodeWallet::from_private_key(*key)) return std::move(w).value();
  const fs::path keystore = data_dir / kWalletFile;
  std::error_code ec;
  // The error_code form does not throw; a path that cannot be examined counts as no keystore.
  if (!fs::exists(keystore, ec)) return std::nullopt;
  if (auto pw = env_non_empty(kEnvKeystorePassword))
    if (auto w = NodeWallet::load_keystore(keystore, *pw)) return std::move(w).value();
  if (auto pw = read_keystore_password_file(data_dir))
    if (auto w = NodeWallet::load_keystore(keystore, pw->view())) return std::move(w).value();
  return std::nullopt;
}

// Call only when no password file exists, as generate_wallet does; nothing here looks for one.
base::Result<base::SecretString> auto_generate_password(const fs::path& data_dir) {
  spdlog::info("Auto-generating keystore password");
  base::init_sodium();
  base::SecretString password;
  // randombytes_uniform picks each index from 0 to 61 with equal chance, which a plain modulo
  // would not. 32 draws from 62 characters give about 190 bits.
  for (int i = 0; i < 32; ++i) password.push_back(kAlphabet[randombytes_uniform(kAlphabet.size())]);
  const fs::path path = data_dir / kPasswordFile;
  // A password that could not be stored is not returned, so nothing gets encrypted under it.
  if (auto w = base::write_secret_file(path, base::as_bytes(password.view())); !w)
    return base::Error{"Failed to save password file: " + w.error()};
  spdlog::info("Keystore password saved to {}", path.string());
  return password;
}

// Folds every failure into none, which suits callers that have another source to try.
// choose_keystore_password uses the strict reader because it must tell a missing file from an
// unreadable one.
std::optional<base::SecretString> read_keystore_password_file(const fs::path& data_dir) {
  auto pw = read_password_file_strict(data_dir / kPasswordFile);
  if (!pw || pw->empty()) return std::nullopt;
  return std::move(pw).value();
}

base::Result<std::optional<base::SecretString>> choose_keystore_password(
    const fs::path& data_dir, const std::optional<base::SecretString>& typed_password) {
  using Out = std::optional<base::SecretString>;
  if (auto pw = env_non_empty(kEnvKeystorePassword)) return Out{base::SecretString{*pw}};
  const fs::path path = data_dir / kPasswordFile;
  auto file = presence(path);
  if (!file) return std::move(file).take_error();
  if (*file == Presence::Present) {
    auto pw = read_password_file_strict(path);
    if (!pw) return std::move(pw).take_error();
    // An empty file falls through to the typed password.
    if (!pw->empty()) return Out{std::move(pw).value()};
  }
  // The operator's typed password also protects the master key, so their shares are never kept
  // under a raw key just because no password file exists.
  if (typed_password && !typed_password->empty()) return Out{base::SecretString{typed_password->view()}};
  // Success without a value: no password is configured, which is different from a failed lookup.
  return Out{};
}

base::Result<StartupWallet> resolve_startup_wallet(const fs::path& data_dir, bool interactive,
                                                   const std::string& profile_name, std::uint64_t chain_id,
                                                   const WalletPrompt& unlock_existing,
                                                   const WalletPrompt& run_onboarding) {
  std::optional<ResolvedWallet> resolved;
  if (interactive) {
    if (auto w = try_resolve_wallet_noninteractive(data_dir)) {
      // Nothing was typed on this path, so there is no password to pass on.
      resolved = ResolvedWallet{std::move(*w), std::nullopt};
    } else {
      std::error_code ec;
      // The silent resolver does not say why it found nothing, so the file is looked up again to
      // choose between unlocking and onboarding.
      const bool has_file = fs::exists(data_dir / kWalletFile, ec);
      auto r = has_file ? unlock_existing(data_dir, profile_name, chain_id) : run_onboarding(data_dir, profile_name, chain_id);
      if (!r) return base::Error{(has_file ? "Wallet unlock failed: " : "Onboarding failed: ") + r.error()};
      resolved = std::move(r).value();
    }
  } else {
    // Uses the default Terminal::system(), so a terminal on standard input can still lead to a
    // prompt on this path.
    auto r = resolve_wallet(data_dir);
    if (!r) return base::Error{"Failed to resolve wallet: " + r.error()};
    resolved = std::move(r).value();
  }
  // Runs after the wallet step because it needs the typed password, and because a first unattended
  // start has just written the password file it reads.
  auto password = choose_keystore_password(data_dir, resolved->typed_password);
  if (!password) return std::move(password).take_error();
  return StartupWallet{std::move(resolved->wallet), std::move(password).value()};
}

}  // namespace tallowmar::crypto
