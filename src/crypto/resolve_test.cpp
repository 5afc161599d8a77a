/*
 * Checks which source supplies the wallet and the passwords, and that refused input leaves the
 * files on disk alone. Each test works in its own temporary directory with both variables cleared,
 * then sets up sources through ScopedEnv and write_file. Terminal input comes from scripted(), and
 * the last test replaces the operator prompts with recording callbacks. Several tests call the
 * resolver repeatedly on one directory, so later steps depend on files left by earlier ones.
 */
#include "src/crypto/resolve.h"

#include <gtest/gtest.h>

#include <deque>
#include <fstream>

#include "libs/base/files.h"
#include "src/crypto/test_support.h"

namespace tallowmar::crypto {
namespace {
using testing::ScopedEnv;
using testing::TempDir;
namespace fs = std::filesystem;

// The address expected in the first test belongs to this key, so the two must change together.
constexpr std::string_view kResolveKeyHex = "4c0883a69102937d6231471b5dbb6204fe5129617082792ae468d01a3f362318";

// A terminal that answers from a script; an exhausted script is end of input.
Terminal scripted(std::deque<std::string> answers, bool tty = true) {
  Terminal t;
  t.stdin_is_tty = tty;
  // std::function can be copied, so the queue is shared: every copy of the terminal continues at
  // the same answer instead of replaying the script from the start.
  auto shared = std::make_shared<std::deque<std::string>>(std::move(answers));
  t.read_password = [shared](std::string_view) -> base::Result<base::SecretString> {
    if (shared->empty()) return base::Error{"end of input"};
    base::SecretString s{shared->front()};
    shared->pop_front();
    return s;
  };
  return t;
}

// Declared first in a test, so it is destroyed last, after any ScopedEnv that overrides it.
// Without it, variables from the developer's shell would change the results.
struct CleanEnv {
  ScopedEnv key{"TALLOWMAR_WALLET_KEY", std::nullopt};
  ScopedEnv password{"TALLOWMAR_KEYSTORE_PASSWORD", std::nullopt};
};

void write_file(const fs::path& p, std::string_view text) { std::ofstream{p, std::ios::trunc} << text; }

TEST(ResolveWallet, EnvironmentKeyWinsAndTouchesNothing) {
  CleanEnv env;
  TempDir tmp;
  // Content that cannot be parsed shows that the file is not opened: had the resolver tried it,
  // the call would have failed.
  write_file(tmp.path / "wallet.json", "not even json");
  ScopedEnv key{"TALLOWMAR_WALLET_KEY", "0x" + std::string{kResolveKeyHex}};
  auto r = resolve_wallet(tmp.path, scripted({}, false));
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->wallet.address(), "0x2c7536e3605d9c16a7a3d7b1898e529396a65c23");
  EXPECT_EQ(*base::read_text_file(tmp.path / "wallet.json", 100), "not even json");
  auto silent = try_resolve_wallet_noninteractive(tmp.path);
  ASSERT_TRUE(silent);

  // The same bad key has two outcomes: an error from resolve_wallet, and a skipped source in the
  // silent variant.
  ScopedEnv bad{"TALLOWMAR_WALLET_KEY", "xyz"};
  EXPECT_FALSE(resolve_wallet(tmp.path, scripted({}, false)));  // fails, tries nothing else
  EXPECT_FALSE(try_resolve_wallet_noninteractive(tmp.path));   // ignored, and the file opens with nothing
}

TEST(ResolveWallet, FirstHeadlessStartGeneratesPasswordFileAndNextStartUsesIt) {
  CleanEnv env;
  TempDir tmp;
  auto first = resolve_wallet(tmp.path, scripted({}, /*tty=*/false));
  ASSERT_TRUE(first) << first.error();
  EXPECT_FALSE(first->typed_password);
  auto pw = *base::read_text_file(tmp.path / "keystore.password", 100);
  // Exactly 32 also shows that no line end is written after the password.
  EXPECT_EQ(pw.size(), 32u);
  for (char c : pw) EXPECT_TRUE(std::isalnum(static_cast<unsigned char>(c)));
  EXPECT_EQ(*base::file_mode(tmp.path / "keystore.password"), 0600u);
  EXPECT_EQ(*base::file_mode(tmp.path / "wallet.json"), 0600u);

  write_file(tmp.path / "keystore.password", pw + "\n");  // an editor's line end is harmless
  ASSERT_EQ(::chmod((tmp.path / "keystore.password").c_str(), 0600), 0);
  // Succeeds only if the reader trims the added line end, since the keystore was encrypted without
  // it.
  auto second = try_resolve_wallet_noninteractive(tmp.path);
  ASSERT_TRUE(second);
  EXPECT_EQ(second->address(), first->wallet.address());

  auto ks = choose_keystore_password(tmp.path, std::nullopt);
  // Checks the Result and then the optional, because success without a password would also pass
  // the first test.
  ASSERT_TRUE(ks && ks->has_value());
  EXPECT_EQ((*ks)->view(), pw);
}

// Each case must stop before the keystore is saved and leave the password file as it was, whether
// that means the same content or no file.
TEST(ResolveWallet, GenerationRefusesPasswordsThatWouldLoseKeys) {
  CleanEnv env;
  struct Case {
    const char* why;
    std::optional<std::string> env_password;
    std::optional<std::string> password_file;
    std::string error_part;
  };
  // The first value is one byte under the limit of 12. The empty one must be refused, not treated
  // as unset. The one with spaces has 21 bytes, so it passes the length check and reaches the
  // white space check.
  const Case cases[] = {
      {"11-byte env password", "elevenchars", std::nullopt, "TALLOWMAR_KEYSTORE_PASSWORD too short (min 12 chars)"},
      {"empty env password", "", std::nullopt, "TALLOWMAR_KEYSTORE_PASSWORD too short (min 12 chars)"},
      {"env password with spaces", "  twelve chars long  ", std::nullopt, "must not begin or end with white space"},
      {"short password file is never replaced", std::nullopt, "short", "holds fewer than 12 characters"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    TempDir tmp;
    ScopedEnv pw{"TALLOWMAR_KEYSTORE_PASSWORD", c.env_password};
    if (c.password_file) write_file(tmp.path / "keystore.password", *c.password_file);
    auto r = resolve_wallet(tmp.path, scripted({}, false));
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().find(c.error_part), std::string::npos) << r.error();
    EXPECT_FALSE(fs::exists(tmp.path / "wallet.json"));
    if (c.password_file) EXPECT_EQ(*base::read_text_file(tmp.path / "keystore.password", 100), *c.password_file);
    else EXPECT_FALSE(fs::exists(tmp.path / "keystore.password"));
  }
}

TEST(ResolveWallet, EnvironmentPasswordIsUsedButNeverWrittenToDisk) {
  CleanEnv env;
  TempDir tmp;
  ScopedEnv pw{"TALLOWMAR_KEYSTORE_PASSWORD", "environment password"};
  auto r = resolve_wallet(tmp.path, scripted({}, false));
  ASSERT_TRUE(r) << r.error();
  EXPECT_FALSE(fs::exists(tmp.path / "keystore.password"));
  // Opens the keystore directly with the variable's value, which shows that this very password
  // encrypted it.
  auto loaded = NodeWallet::load_keystore(tmp.path / "wallet.json", "environment password");
  ASSERT_TRUE(loaded);
  EXPECT_EQ(loaded->address(), r->wallet.address());

  // Wrong env password, right file password: the file opens it.
  ScopedEnv wrong{"TALLOWMAR_KEYSTORE_PASSWORD", "not the password"};
  // Trims to the password that encrypted the keystore, so the wrong variable is passed over and
  // the file succeeds.
  write_file(tmp.path / "keystore.password", "  environment password \n");
  auto again = resolve_wallet(tmp.path, scripted({}, false));
  ASSERT_TRUE(again) << again.error();
  EXPECT_EQ(again->wallet.address(), r->wallet.address());
}

TEST(ResolveWallet, TerminalPromptLoopsOnBadEntriesAndCancelsAtEndOfInput) {
  CleanEnv env;
  TempDir tmp;
  // The 5-byte entry is refused without a confirmation. The next two are read as a pair and
  // differ, so the loop asks again and meets the end of the script.
  auto cancelled = resolve_wallet(tmp.path, scripted({"short", "twelve chars!!", "other entry!!"}));
  ASSERT_FALSE(cancelled);
  EXPECT_NE(cancelled.error().find("end of input"), std::string::npos);
  EXPECT_FALSE(fs::exists(tmp.path / "wallet.json"));

  // The wallet is still absent, so this generates one: the first entry is too short, the second
  // and third differ, and the fourth and fifth match. All five answers are used.
  auto r = resolve_wallet(tmp.path, scripted({"short", "twelve chars!!", "mismatch!!!!!!", "twelve chars!!",
                                              "twelve chars!!"}));
  ASSERT_TRUE(r) << r.error();
  ASSERT_TRUE(r->typed_password);
  EXPECT_EQ(r->typed_password->view(), "twelve chars!!");
  EXPECT_FALSE(fs::exists(tmp.path / "keystore.password"));  // a typed password stays off disk
  // ... and it protects the key store too, since nothing else does.
  auto ks = choose_keystore_password(tmp.path, r->typed_password);
  ASSERT_TRUE(ks && ks->has_value());
  EXPECT_EQ((*ks)->view(), "twelve chars!!");

  // Existing file, no env or file password, no terminal: the clear no-TTY error.
  auto no_tty = resolve_wallet(tmp.path, scripted({}, false));
  ASSERT_FALSE(no_tty);
  // Compares the first 15 characters only, so the advice later in the message can be reworded.
  EXPECT_EQ(no_tty.error().substr(0, 15), "No TTY availabl");
}

TEST(ResolveWallet, UnreadableWalletFileStopsWithItsName) {
  CleanEnv env;
  TempDir tmp;
  // No password is configured, so the first attempt is the one with the empty password. The parse
  // error must end the search there instead of leading to the no-terminal message.
  write_file(tmp.path / "wallet.json", "{broken");
  auto r = resolve_wallet(tmp.path, scripted({}, false));
  ASSERT_FALSE(r);
  // Position 0 requires the message to start with the path.
  EXPECT_EQ(r.error().find((tmp.path / "wallet.json").string() + ": Parse keystore:"), 0u) << r.error();
}

// Adds the sources one at a time, from none up to the environment, on the same directory, so the
// order of the steps matters.
TEST(KeystorePassword, SourcesInOrder) {
  CleanEnv env;
  TempDir tmp;
  base::SecretString typed{"typed password"};
  auto none = choose_keystore_password(tmp.path, std::nullopt);
  ASSERT_TRUE(none);
  EXPECT_FALSE(none->has_value());
  EXPECT_EQ((*choose_keystore_password(tmp.path, base::SecretString{"typed password"}))->view(), "typed password");
  // A blank file must let the typed password through instead of yielding an empty one.
  write_file(tmp.path / "keystore.password", " \t\n");  // empty after trimming: absent
  EXPECT_EQ((*choose_keystore_password(tmp.path, base::SecretString{"typed password"}))->view(), "typed password");
  write_file(tmp.path / "keystore.password", "  from file \n");
  EXPECT_EQ((*choose_keystore_password(tmp.path, std::nullopt))->view(), "from file");
  {
    // Kept in its own block so that the variable is gone again for the checks that follow; the
    // last one needs the file to be the deciding source.
    ScopedEnv pw{"TALLOWMAR_KEYSTORE_PASSWORD", "  from env  "};
    EXPECT_EQ((*choose_keystore_password(tmp.path, std::nullopt))->view(), "  from env  ");  // untrimmed
  }
  {
    ScopedEnv pw{"TALLOWMAR_KEYSTORE_PASSWORD", ""};  // empty is absent
    EXPECT_EQ((*choose_keystore_password(tmp.path, std::nullopt))->view(), "from file");
  }
  // Root can read a file whatever its mode, so the check would fail there and is skipped.
  if (::geteuid() != 0) {
    ASSERT_EQ(::chmod((tmp.path / "keystore.password").c_str(), 0), 0);
    EXPECT_FALSE(choose_keystore_password(tmp.path, std::nullopt));  // unreadable is an error, not "none"
  }
}

}  // namespace
}  // namespace tallowmar::crypto

namespace tallowmar::crypto {
namespace {

TEST(StartupWallet, InteractiveHandsOverToTheOperatorUiAndKeepsItsTypedPassword) {
  CleanEnv env;
  TempDir tmp;
  std::string called;
  // Builds a callback that records its name and arguments in called, then succeeds or fails as
  // told. This lets the test see which of the two prompts ran and with what values.
  auto prompt = [&](const char* name, bool ok) -> WalletPrompt {
    return [&called, name, ok](const fs::path&, const std::string& profile, std::uint64_t chain) -> base::Result<ResolvedWallet> {
      called = std::string{name} + ":" + profile + ":" + std::to_string(chain);
      if (!ok) return base::Error{"operator left"};
      return ResolvedWallet{NodeWallet::generate(), base::SecretString{"typed in the wizard"}};
    };
  };
  // With neither a key nor a wallet.json, only onboarding may run.
  auto fresh = resolve_startup_wallet(tmp.path, /*interactive=*/true, "testnet", 800800, prompt("unlock", true),
                                      prompt("onboarding", true));
  ASSERT_TRUE(fresh) << fresh.error();
  EXPECT_EQ(called, "onboarding:testnet:800800");
  ASSERT_TRUE(fresh->keystore_password);
  // The password typed in the prompt becomes the key store's, since neither the variable nor the
  // file supplies one.
  EXPECT_EQ(fresh->keystore_password->view(), "typed in the wizard");

  // The file only has to exist: without a password source the silent resolver does not try to open
  // it, so control passes to the unlock prompt.
  write_file(tmp.path / "wallet.json", "{}");
  auto failed = resolve_startup_wallet(tmp.path, true, "mainnet", 800801, prompt("unlock", false), prompt("onboarding", true));
  ASSERT_FALSE(failed);
  EXPECT_EQ(called, "unlock:mainnet:800801");
  EXPECT_EQ(failed.error(), "Wallet unlock failed: operator left");

  ScopedEnv key{"TALLOWMAR_WALLET_KEY", std::string{kResolveKeyHex}};
  // Both prompts would fail, so success shows that the key variable settled the matter before
  // either was needed.
  auto from_env = resolve_startup_wallet(tmp.path, true, "testnet", 800800, prompt("unlock", false), prompt("onboarding", false));
  ASSERT_TRUE(from_env) << from_env.error();
  // Nothing was typed and no password source exists, so the key store gets none.
  EXPECT_FALSE(from_env->keystore_password);
  ScopedEnv bad{"TALLOWMAR_WALLET_KEY", "nope"};
  // The headless path reports the malformed key. Both prompts would succeed here, so a failure
  // also shows that they were not used as a way out.
  auto headless = resolve_startup_wallet(tmp.path, false, "testnet", 800800, prompt("unlock", true), prompt("onboarding", true));
  ASSERT_FALSE(headless);
  EXPECT_EQ(headless.error().rfind("Failed to resolve wallet: Invalid hex key: ", 0), 0u) << headless.error();
}

}  // namespace
}  // namespace tallowmar::crypto
