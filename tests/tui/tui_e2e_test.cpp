// The operator's terminal end to end: the real binary in a tmux pane (tmux -u, its own server
// socket), keys sent with send-keys, the screen read with capture-pane. Every wait polls the pane
// with a generous deadline; nothing sleeps a fixed time.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/process/harness.h"
#include "tests/tui/pane.h"

namespace {
namespace fs = std::filesystem;
using namespace std::chrono_literals;

// anvil's first account: a fixed, public test key (typed upper case and without "0x" below).
constexpr const char* kKey = "ac0974bec39a17e36ba4a6b4d238ff944bacb478cbed5efcae784d7bf4f2ff80";
constexpr const char* kAddress = "0xf39fd6e51aad88f6f4ce6ab8827279cfffb92266";
constexpr const char* kPassword = "correct-horse-12";  // 16 bytes

using namespace tui_pane;

struct AgentRun {
  harness::TempHome home;
  int api_port = harness::free_port();
  int p2p_port = harness::free_port();
  // Local discovery on a port of its own, so agents of other tests never show up as peers.
  int mdns_port = harness::free_port();
  fs::path data() const { return home.path() / ".tallowmar" / "data"; }
  std::string command(const std::string& rpc_url, const std::string& env = "") const {
    return "env HOME=" + quote(home.path().string()) + " LANG=C.UTF-8 TERM=screen TALLOWMAR_MDNS_PORT=" + std::to_string(mdns_port) + " " + env + " " + TALLOWMAR_AGENT_BIN +
           " --network testnet --no-registry --external-ip 127.0.0.1 --rpc-url " + rpc_url + " --api-port " +
           std::to_string(api_port) + " --port " + std::to_string(p2p_port);
  }
  std::string agent_log() const {
    std::string all;
    for (const auto& e : fs::directory_iterator(data()))
      if (e.path().filename().string().rfind("agent.log", 0) == 0) all += read_file(e.path());
    return all;
  }
};

// A JSON-RPC stand-in that answers every call with the balance of a fresh anvil account.
std::unique_ptr<harness::HttpFixture> rpc_stub() {
  return std::make_unique<harness::HttpFixture>([](const harness::HttpFixture::Seen&) {
    return harness::HttpFixture::Reply{200, R"({"jsonrpc":"2.0","id":1,"result":"0x21e19e0c9bab2400000"})"};
  });
}

void quit_from_dashboard(const Pane& pane) {
  pane.keys("C-c");
  ASSERT_TRUE(pane.wait_for("Shut down Tallowmar Agent?")) << pane.screen();
  pane.keys("Escape");
  ASSERT_TRUE(pane.wait_gone("Shut down Tallowmar Agent?")) << pane.screen();
  pane.keys("C-c");
  ASSERT_TRUE(pane.wait_for("Shut down Tallowmar Agent?")) << pane.screen();
  pane.keys("Enter");
  ASSERT_TRUE(pane.wait_for("EXIT=0", 60s)) << pane.screen();
}

void expect_terminal_restored(const Pane& pane) {
  ASSERT_TRUE(harness::wait_until([&] { return !pane.stty_after().empty(); }, 30s));
  EXPECT_EQ(pane.stty_before(), pane.stty_after());
  EXPECT_EQ(pane.format("#{alternate_on}"), "0\n");
}

TEST(Wizard, ImportThenUnlockWithCountdownReachesTheDashboard) {
  AgentRun a;
  auto rpc = rpc_stub();
  {
    Pane pane(a.home.path(), 120, 50, a.command(rpc->url()));
    ASSERT_TRUE(pane.next("How would you like to set up your agent wallet?")) << pane.screen();
    EXPECT_NE(pane.history().find("Environment Detected"), std::string::npos);
    EXPECT_NE(pane.history().find("Setup Plan"), std::string::npos);
    pane.keys("Down");
    pane.keys("Enter");
    ASSERT_TRUE(pane.next("Enter your private key")) << pane.screen();
    std::string upper = kKey;
    for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    pane.enter(upper);
    ASSERT_TRUE(pane.wait_for(std::string{"Wallet imported: "} + kAddress)) << pane.screen();
    EXPECT_NE(pane.screen().find("▪▪▪▪"), std::string::npos);  // typed masked
    ASSERT_TRUE(pane.next("Set keystore password")) << pane.screen();
    pane.enter("elevenbytes");  // 11 bytes
    ASSERT_TRUE(pane.wait_for("Password too short — minimum 12 characters. Try again.")) << pane.screen();
    ASSERT_TRUE(pane.next("Set keystore password")) << pane.screen();
    pane.enter(kPassword);
    ASSERT_TRUE(pane.next("Confirm password")) << pane.screen();
    pane.enter("something-else!");
    ASSERT_TRUE(pane.wait_for("Passwords do not match. Try again.")) << pane.screen();
    ASSERT_TRUE(pane.next("Set keystore password")) << pane.screen();
    pane.enter(kPassword);
    ASSERT_TRUE(pane.next("Confirm password")) << pane.screen();
    pane.enter(kPassword);
    ASSERT_TRUE(pane.next("I have saved my private key in a safe place")) << pane.screen();
    EXPECT_NE(lower(pane.history()).find(std::string{"0x"} + kKey), std::string::npos);
    pane.keys("Enter");  // the default answer is No: the note comes again
    ASSERT_TRUE(pane.wait_for("Please save your private key before continuing.")) << pane.screen();
    ASSERT_TRUE(pane.next("I have saved my private key in a safe place")) << pane.screen();
    pane.keys("y");
    pane.keys("Enter");
    ASSERT_TRUE(pane.wait_for("Type /help for commands")) << pane.screen();
    ASSERT_TRUE(pane.wait_for("0xf39fd6...b92266")) << pane.screen();
    ASSERT_TRUE(pane.wait_for("10000.0000 ETH")) << pane.screen();
    quit_from_dashboard(pane);
    expect_terminal_restored(pane);
    // The steps after the backup are still there; no key is left in the history or the log.
    EXPECT_NE(pane.history().find("FAUCET:"), std::string::npos) << pane.history();
    EXPECT_NE(pane.history().find("Agent started — entering dashboard..."), std::string::npos);
    EXPECT_EQ(lower(pane.history()).find(kKey), std::string::npos) << pane.history();
    EXPECT_EQ(a.agent_log().find(kKey), std::string::npos);
    EXPECT_NE(a.agent_log().find("Goodbye!"), std::string::npos);
    EXPECT_FALSE(fs::exists(a.data() / "agent.pid"));
  }
  struct stat st {};
  ASSERT_EQ(::stat((a.data() / "wallet.json").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_NE(read_file(a.data() / "wallet.json").find(kAddress), std::string::npos);

  // Unlock: four wrong passwords count down, the fifth returns to the menu, the right one starts.
  {
    Pane pane(a.home.path(), 120, 50, a.command(rpc->url()));
    ASSERT_TRUE(pane.next("What would you like to do?")) << pane.screen();
    EXPECT_NE(pane.screen().find("Welcome back!"), std::string::npos);
    pane.keys("Enter");
    const char* left[] = {"4 attempts remaining.", "3 attempts remaining.", "2 attempts remaining.", "1 attempt remaining."};
    for (const char* l : left) {
      ASSERT_TRUE(pane.next("Enter keystore password to unlock")) << pane.screen();
      pane.enter("wrong-password-x");
      ASSERT_TRUE(pane.wait_for(std::string{"Incorrect password. "} + l)) << pane.screen();
    }
    ASSERT_TRUE(pane.next("Enter keystore password to unlock")) << pane.screen();
    pane.enter("wrong-password-x");
    ASSERT_TRUE(pane.wait_for("Too many failed attempts. Forgot your password?")) << pane.screen();
    ASSERT_TRUE(pane.next("What would you like to do?")) << pane.screen();
    pane.keys("Enter");
    ASSERT_TRUE(pane.next("Enter keystore password to unlock")) << pane.screen();
    pane.enter(kPassword);
    ASSERT_TRUE(pane.wait_for(std::string{"Wallet unlocked: "} + kAddress)) << pane.screen();
    ASSERT_TRUE(pane.wait_for("Type /help for commands")) << pane.screen();
    quit_from_dashboard(pane);
    expect_terminal_restored(pane);
    EXPECT_NE(pane.history().find("Agent started — entering dashboard..."), std::string::npos);
  }

  // A replacement cancelled at its password prompt leaves wallet.json as it was.
  const std::string before = read_file(a.data() / "wallet.json");
  {
    Pane pane(a.home.path(), 120, 50, a.command(rpc->url()));
    ASSERT_TRUE(pane.next("What would you like to do?")) << pane.screen();
    pane.keys("Down");
    pane.keys("Down");
    pane.keys("Enter");
    ASSERT_TRUE(pane.next("Replace your current wallet?")) << pane.screen();
    pane.keys("y");
    pane.keys("Enter");
    ASSERT_TRUE(pane.next("Enter your private key")) << pane.screen();
    pane.enter("not-a-key");
    ASSERT_TRUE(pane.wait_for("Invalid key: ")) << pane.screen();
    ASSERT_TRUE(pane.next("Enter your private key")) << pane.screen();  // asked again, no random key
    pane.enter("0x59c6995e998f97a5a0044966f0945389dc9e86dae88c7a8412f4603b6b78690d");
    ASSERT_TRUE(pane.next("Set keystore password")) << pane.screen();
    pane.keys("C-c");
    ASSERT_TRUE(pane.wait_for("EXIT=1")) << pane.screen();
    expect_terminal_restored(pane);
  }
  EXPECT_EQ(read_file(a.data() / "wallet.json"), before);
}

// `wallet` and `wallet export` with a wallet.json that only a typed password opens (made by the
// wizard, say): on a terminal they ask for it as the unlock prompt does; off one they say what to set.
TEST(WalletCommand, ShowAndExportAskForThePasswordOnATerminalAndSayWhatToSetOffOne) {
  AgentRun a;
  auto rpc = rpc_stub();
  auto wallet = [&](const std::string& args) {
    return "env HOME=" + quote(a.home.path().string()) + " LANG=C.UTF-8 TERM=screen " + TALLOWMAR_AGENT_BIN + " " + args;
  };
  {
    Pane pane(a.home.path(), 120, 50, wallet("wallet import"));
    ASSERT_TRUE(pane.next("Enter private key")) << pane.screen();
    pane.enter(kKey);
    ASSERT_TRUE(pane.next("Keystore password (min 12 chars)")) << pane.screen();
    pane.enter(kPassword);
    ASSERT_TRUE(pane.next("Confirm password")) << pane.screen();
    pane.enter(kPassword);
    ASSERT_TRUE(pane.wait_for("EXIT=0")) << pane.screen();
  }
  ASSERT_TRUE(fs::exists(a.data() / "wallet.json"));
  ASSERT_FALSE(fs::exists(a.data() / "keystore.password"));

  const std::vector<std::string> off_terminal[] = {{"wallet", "--rpc-url", rpc->url()}, {"wallet", "export"}};
  for (const auto& args : off_terminal) {
    harness::Agent off(a.home, args);
    EXPECT_EQ(off.wait(), 1) << off.output();
    const std::string out = off.output();
    EXPECT_NE(out.find("A wallet exists at " + (a.data() / "wallet.json").string()), std::string::npos) << out;
    EXPECT_NE(out.find("TALLOWMAR_KEYSTORE_PASSWORD"), std::string::npos) << out;
    EXPECT_NE(out.find((a.data() / "keystore.password").string()), std::string::npos) << out;
    EXPECT_EQ(out.find("No wallet found."), std::string::npos) << out;
  }

  {
    Pane pane(a.home.path(), 120, 50, wallet("wallet --rpc-url " + rpc->url()));
    ASSERT_TRUE(pane.next("Enter keystore password to unlock")) << pane.screen();
    pane.enter(kPassword);
    ASSERT_TRUE(pane.wait_for("Balance:  10000.0000 ETH")) << pane.screen();
    ASSERT_TRUE(pane.wait_for("EXIT=0")) << pane.screen();
    EXPECT_NE(lower(pane.screen()).find(std::string{"address:  "} + kAddress), std::string::npos) << pane.screen();
  }
  {
    Pane pane(a.home.path(), 120, 50, wallet("wallet export"));
    ASSERT_TRUE(pane.next("Enter keystore password to unlock")) << pane.screen();
    pane.enter("wrong-password-x");
    ASSERT_TRUE(pane.wait_for("Incorrect password. 4 attempts remaining.")) << pane.screen();
    ASSERT_TRUE(pane.next("Enter keystore password to unlock")) << pane.screen();
    pane.enter(kPassword);
    ASSERT_TRUE(pane.next("Reveal private key?")) << pane.screen();
    EXPECT_EQ(pane.history().find(kKey), std::string::npos) << "the key shows only after the confirmation";
    pane.keys("y");
    pane.keys("Enter");
    ASSERT_TRUE(pane.wait_for(std::string{"Private Key:  0x"} + kKey)) << pane.screen();
    ASSERT_TRUE(pane.wait_for("EXIT=0")) << pane.screen();
    expect_terminal_restored(pane);
  }
  // Ctrl+C at the password prompt cancels; nothing is shown.
  {
    Pane pane(a.home.path(), 120, 50, wallet("wallet export"));
    ASSERT_TRUE(pane.next("Enter keystore password to unlock")) << pane.screen();
    pane.keys("C-c");
    ASSERT_TRUE(pane.wait_for("Cancelled.")) << pane.screen();
    ASSERT_TRUE(pane.wait_for("EXIT=0")) << pane.screen();
    expect_terminal_restored(pane);
  }
}

// The screen as checked in: trailing blanks cut, the random part of the temporary HOME replaced.
std::string screen_for_golden(const std::string& screen, const fs::path& home) {
  const std::string name = home.filename().string();  // tallowmar-home-XXXXXX
  const std::string random = name.substr(name.size() - 6);
  std::string out;
  std::istringstream in(screen);
  for (std::string line; std::getline(in, line);) {
    for (auto at = line.find(random); at != std::string::npos; at = line.find(random, at)) line.replace(at, 6, "XXXXXX");
    while (!line.empty() && line.back() == ' ') line.pop_back();
    out += line + "\n";
  }
  return out;
}

// Compares with tests/tui/golden/<name>.txt; TALLOWMAR_UPDATE_GOLDEN=1 rewrites it instead.
void expect_screen_golden(const std::string& name, const std::string& shown) {
  const fs::path file = fs::path{TALLOWMAR_TUI_GOLDEN_DIR} / (name + ".txt");
  if (const char* u = std::getenv("TALLOWMAR_UPDATE_GOLDEN"); u != nullptr && std::string{u} == "1") {
    std::ofstream(file, std::ios::binary) << shown;
    return;
  }
  const std::string want = read_file(file);
  ASSERT_FALSE(want.empty()) << "no golden screen " << file << " (write it with TALLOWMAR_UPDATE_GOLDEN=1)";
  if (want == shown) return;
  std::istringstream a(want), b(shown);
  std::string diff, la, lb;
  for (int n = 1; a || b; ++n) {
    const bool ha = static_cast<bool>(std::getline(a, la)), hb = static_cast<bool>(std::getline(b, lb));
    if (!ha && !hb) break;
    if (ha && hb && la == lb) continue;
    diff += "line " + std::to_string(n) + ":\n  golden: " + (ha ? "|" + la + "|" : "(none)") + "\n  shown:  " +
            (hb ? "|" + lb + "|" : "(none)") + "\n";
  }
  ADD_FAILURE() << "screen " << name << " differs from " << file << "\n"
                << diff << "(if the change is meant, rewrite with TALLOWMAR_UPDATE_GOLDEN=1 and review the diff)";
}

// Waits until `last` shows and the screen stops changing, so a prompt is drawn whole.
std::string settled_screen(const Pane& pane, const std::string& last) {
  std::string prev;
  harness::wait_until([&] {
    const std::string now = pane.screen();
    const bool same = now == prev && now.find(last) != std::string::npos;
    prev = now;
    return same;
  }, 60s);
  return prev;
}

// The first-run wizard's wallet choice and the unlock menu, as the operator sees them at two sizes.
TEST(Wizard, MenusMatchTheirCheckedInScreens) {
  {
    // The keystore path is on screen, and its length decides where lines wrap.
    const harness::TempHome probe;
    if (probe.path().parent_path() != "/tmp") GTEST_SKIP() << "the checked-in screens assume temporary files in /tmp";
  }
  for (auto [w, h] : {std::pair{80, 24}, std::pair{120, 50}}) {
    const std::string size = "_" + std::to_string(w) + "x" + std::to_string(h);
    {
      AgentRun a;
      Pane pane(a.home.path(), w, h, a.command("http://127.0.0.1:1"));
      ASSERT_TRUE(pane.next("How would you like to set up your agent wallet?")) << pane.screen();
      const std::string s = settled_screen(pane, "Import existing private key");
      expect_screen_golden("wizard_wallet_choice" + size, screen_for_golden(s, a.home.path()));
      pane.keys("C-c");
      ASSERT_TRUE(pane.wait_for("EXIT=1")) << pane.screen();
    }
    {
      AgentRun a;
      fs::create_directories(a.data());
      std::ofstream(a.data() / "wallet.json") << "{}";
      Pane pane(a.home.path(), w, h, a.command("http://127.0.0.1:1"));
      ASSERT_TRUE(pane.next("What would you like to do?")) << pane.screen();
      const std::string s = settled_screen(pane, "Import a different wallet");
      expect_screen_golden("unlock_menu" + size, screen_for_golden(s, a.home.path()));
      pane.keys("C-c");
      ASSERT_TRUE(pane.wait_for("EXIT=1")) << pane.screen();
    }
  }
}

// A wallet.json that cannot be read or parsed is reported as what it is, never as a wrong
// password (which would push the operator to replace a wallet that only needs repair).
TEST(Wizard, DamagedOrUnreadableWalletFileShowsItsReason) {
  struct Case {
    const char* name;
    std::function<void(const fs::path&)> make;
    const char* reason;
  } cases[] = {
      {"not JSON", [](const fs::path& f) { std::ofstream(f) << "{not json"; }, ": Parse keystore: "},
      {"JSON without the key fields", [](const fs::path& f) { std::ofstream(f) << R"({"version":1})"; }, ": Parse keystore: "},
      {"a directory", [](const fs::path& f) { fs::create_directories(f / "x"); }, ": Read keystore: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    AgentRun a;
    fs::create_directories(a.data());
    const fs::path wallet = a.data() / "wallet.json";
    c.make(wallet);
    const std::string original = fs::is_regular_file(wallet) ? read_file(wallet) : "";
    Pane pane(a.home.path(), 120, 50, a.command("http://127.0.0.1:1"));
    ASSERT_TRUE(pane.next("What would you like to do?")) << pane.screen();
    pane.keys("Enter");
    ASSERT_TRUE(pane.next("Enter keystore password to unlock")) << pane.screen();
    pane.enter(kPassword);
    const std::string want = "Could not open " + wallet.string() + c.reason;
    ASSERT_TRUE(harness::wait_until([&] { return pane.joined().find("4 attempts remaining.") != std::string::npos; }, 60s))
        << pane.joined();
    const std::string shown = pane.joined();
    EXPECT_NE(shown.find(want), std::string::npos) << shown;
    EXPECT_EQ(shown.find("Incorrect password"), std::string::npos) << shown;
    // Leaving at the next prompt changes nothing on disk.
    ASSERT_TRUE(pane.next("Enter keystore password to unlock")) << pane.screen();
    pane.keys("C-c");
    ASSERT_TRUE(pane.wait_for("EXIT=1")) << pane.screen();
    expect_terminal_restored(pane);
    if (fs::is_regular_file(wallet)) {
      EXPECT_EQ(read_file(wallet), original);
    } else {
      EXPECT_TRUE(fs::is_directory(wallet / "x"));
    }
  }
}

// keys/ was created under one password; a first run that then sets a different one stops start-up
// with a message that names keys/ and says which password opens it. The key store's master key is
// left as it was.
TEST(Wizard, NewPasswordThatDoesNotOpenTheKeyStoreStopsStartUp) {
  AgentRun a;
  auto rpc = rpc_stub();
  constexpr const char* kOld = "the-old-password-1";
  {
    Pane pane(a.home.path(), 120, 50,
              a.command(rpc->url(), std::string{"TALLOWMAR_WALLET_KEY="} + kKey + " TALLOWMAR_KEYSTORE_PASSWORD=" + kOld));
    ASSERT_TRUE(pane.wait_for("Type /help for commands")) << pane.screen();
    quit_from_dashboard(pane);
  }
  const fs::path keys = a.data() / "keys";
  ASSERT_TRUE(fs::is_directory(keys));
  std::map<std::string, std::string> before;
  for (const auto& e : fs::directory_iterator(keys))
    if (e.is_regular_file()) before[e.path().filename().string()] = read_file(e.path());
  ASSERT_FALSE(before.empty());
  ASSERT_FALSE(fs::exists(a.data() / "wallet.json"));

  Pane pane(a.home.path(), 120, 50, a.command(rpc->url()));
  ASSERT_TRUE(pane.next("How would you like to set up your agent wallet?")) << pane.screen();
  pane.keys("Enter");
  ASSERT_TRUE(pane.next("Set keystore password")) << pane.screen();
  pane.enter(kPassword);
  ASSERT_TRUE(pane.next("Confirm password")) << pane.screen();
  pane.enter(kPassword);
  ASSERT_TRUE(pane.next("I have saved my private key")) << pane.screen();
  pane.keys("y");
  pane.keys("Enter");
  ASSERT_TRUE(pane.wait_for("EXIT=1", 120s)) << pane.screen();
  expect_terminal_restored(pane);
  const std::string shown = pane.joined();
  EXPECT_NE(shown.find("Wrong password"), std::string::npos) << shown;
  EXPECT_NE(shown.find("The key store in " + keys.string() +
                       " is protected by the keystore password it was created with"),
            std::string::npos)
      << shown;
  EXPECT_NE(shown.find("TALLOWMAR_KEYSTORE_PASSWORD"), std::string::npos) << shown;
  EXPECT_EQ(shown.find("Type /help for commands"), std::string::npos) << shown;  // no dashboard
  std::map<std::string, std::string> after;
  for (const auto& e : fs::directory_iterator(keys))
    if (e.is_regular_file()) after[e.path().filename().string()] = read_file(e.path());
  EXPECT_EQ(after, before);
}

TEST(Wizard, GenerateWritesTheShownAddress) {
  AgentRun a;
  Pane pane(a.home.path(), 120, 50, a.command("http://127.0.0.1:1"));
  ASSERT_TRUE(pane.next("How would you like to set up your agent wallet?")) << pane.screen();
  pane.keys("Enter");
  ASSERT_TRUE(pane.wait_for("Wallet generated: 0x")) << pane.screen();
  const std::string s = pane.screen();
  const std::string address = s.substr(s.find("Wallet generated: ") + 18, 42);
  ASSERT_TRUE(pane.next("Set keystore password")) << pane.screen();
  pane.enter(kPassword);
  ASSERT_TRUE(pane.next("Confirm password")) << pane.screen();
  pane.enter(kPassword);
  ASSERT_TRUE(pane.next("I have saved my private key")) << pane.screen();
  pane.keys("y");
  pane.keys("Enter");
  ASSERT_TRUE(pane.wait_for("Type /help for commands")) << pane.screen();
  EXPECT_NE(read_file(a.data() / "wallet.json").find(address), std::string::npos);
  // kill -TERM shuts down as Ctrl+C does and restores the terminal too.
  const std::string pid = read_file(a.data() / "agent.pid");
  ASSERT_FALSE(pid.empty());
  run("kill -TERM " + pid);
  ASSERT_TRUE(pane.wait_for("EXIT=0", 60s)) << pane.screen();
  expect_terminal_restored(pane);
  EXPECT_NE(a.agent_log().find("Goodbye!"), std::string::npos);
}


// The QR code drawn in the overlay titled `title`, as a PBM image with a quiet zone, decoded by
// zbarimg. Empty when zbarimg is missing or reads nothing.
std::string decode_qr(const std::string& screen, const std::string& title) {
  std::vector<std::u32string> rows;
  {
    std::istringstream in(screen);
    std::string line;
    while (std::getline(in, line)) {
      std::u32string u;
      for (std::size_t i = 0; i < line.size();) {
        const auto b = static_cast<unsigned char>(line[i]);
        const std::size_t len = b < 0x80 ? 1 : b >= 0xF0 ? 4 : b >= 0xE0 ? 3 : 2;
        char32_t c = len == 1 ? b : len == 2 ? b & 0x1F : len == 3 ? b & 0x0F : b & 0x07;
        for (std::size_t k = 1; k < len && i + k < line.size(); ++k) c = (c << 6) | (line[i + k] & 0x3F);
        u.push_back(c);
        i += len;
      }
      rows.push_back(u);
    }
  }
  // The overlay's left border: the corner before its title.
  std::u32string t;
  for (char c : title) t.push_back(static_cast<unsigned char>(c));
  std::size_t left = std::u32string::npos, top = 0;
  for (std::size_t y = 0; y < rows.size() && left == std::u32string::npos; ++y)
    if (auto at = rows[y].find(U"┌ " + t); at != std::u32string::npos) left = at, top = y;
  if (left == std::u32string::npos) return {};
  const std::size_t start = left + 1 + 4;
  std::vector<std::u32string> qr;
  for (std::size_t y = top + 1; y < rows.size(); ++y) {
    const std::u32string r = rows[y].size() > start ? rows[y].substr(start) : std::u32string{};
    const bool has_dark = r.find(U'█') != std::u32string::npos && r.find(U'█') < 200;
    if (!has_dark) {
      if (!qr.empty()) break;
      continue;
    }
    qr.push_back(r);
  }
  const std::size_t n = qr.size();
  if (n < 21) return {};
  constexpr std::size_t scale = 4, quiet = 4;
  const std::size_t side = (n + 2 * quiet) * scale;
  std::string pbm = "P1\n" + std::to_string(side) + " " + std::to_string(side) + "\n";
  for (std::size_t py = 0; py < side; ++py) {
    for (std::size_t px = 0; px < side; ++px) {
      const std::size_t my = py / scale, mx = px / scale;
      bool dark = false;
      if (my >= quiet && my < quiet + n && mx >= quiet && mx < quiet + n) {
        const auto& row = qr[my - quiet];
        dark = mx - quiet < row.size() && row[mx - quiet] == U'█';
      }
      pbm += dark ? "1 " : "0 ";
    }
    pbm += "\n";
  }
  const fs::path file = fs::temp_directory_path() / ("qr-" + std::to_string(::getpid()) + ".pbm");
  std::ofstream(file) << pbm;
  std::string out = run("zbarimg --raw -q " + quote(file.string()) + " 2>/dev/null");
  fs::remove(file);
  while (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

TEST(Dashboard, CommandsQrCodesResizesAndRestoreOnSignals) {
  if (run("command -v zbarimg").empty()) GTEST_SKIP() << "zbarimg (zbar-tools) not installed";
  AgentRun a;
  auto rpc = rpc_stub();
  harness::HttpFixture release([](const harness::HttpFixture::Seen&) {
    return harness::HttpFixture::Reply{200, R"({"version":"9.9.9"})"};
  });
  auto pane = std::make_unique<Pane>(a.home.path(), 160, 70,
                                     a.command(rpc->url(), std::string{"TALLOWMAR_WALLET_KEY="} + kKey +
                                                               " TALLOWMAR_UPDATE_URL=" + release.url("/latest")));
  ASSERT_TRUE(pane->wait_for("Type /help for commands")) << pane->screen();
  ASSERT_TRUE(pane->wait_for("10000.0000 ETH")) << pane->screen();
  EXPECT_NE(pane->screen().find("Offline"), std::string::npos);
  EXPECT_NE(pane->screen().find("Tallowmar Agent started"), std::string::npos);
  // A newer release shows; the dashboard asked for it itself, besides the agent's own check.
  ASSERT_TRUE(pane->wait_for("-> 9.9.9  Run: fernquill update")) << pane->screen();
  EXPECT_TRUE(harness::wait_until([&] { return release.requests().size() >= 2; }, 60s))
      << release.requests().size() << " request(s) for the latest release";

  // Overlays with QR codes decode to exactly their data.
  struct QrCase {
    std::string command, title, data;
  } qr_cases[] = {{"/qr", "QR Code", kAddress},
                  {"/qr https://example.org/pay?to=0xf39fd6e51aad88f6f4ce6ab8827279cfffb92266", "QR Code",
                   "https://example.org/pay?to=0xf39fd6e51aad88f6f4ce6ab8827279cfffb92266"},
                  {"/keys", "Keys", kAddress},
                  {"/wallet", "Wallet", kAddress},
                  {"/receive", "Receive / Fund Wallet", kAddress}};
  for (const auto& c : qr_cases) {
    pane->enter(c.command);
    ASSERT_TRUE(pane->wait_for("┌ " + c.title + " ")) << pane->screen();
    ASSERT_TRUE(pane->wait_for("Esc to close")) << pane->screen();
    EXPECT_EQ(decode_qr(pane->screen(), c.title), c.data) << c.command << "\n" << pane->screen();
    pane->keys("Escape");
    ASSERT_TRUE(pane->wait_gone("Esc to close")) << pane->screen();
  }

  // Reveal, then Esc: the key is gone from the screen.
  pane->enter("/keys --private");
  ASSERT_TRUE(pane->wait_for("Reveal Private Key")) << pane->screen();
  pane->keys("Enter");
  ASSERT_TRUE(pane->wait_for(std::string{"Private Key:  0x"} + kKey)) << pane->screen();
  pane->keys("Escape");
  ASSERT_TRUE(pane->wait_gone(kKey)) << pane->screen();

  // Tab completion, history and an unknown command.
  pane->text("/hea");
  pane->keys("Tab");
  ASSERT_TRUE(pane->wait_for("> /health")) << pane->screen();
  pane->keys("Enter");
  ASSERT_TRUE(pane->wait_for("No wallets to monitor")) << pane->screen();
  pane->keys("Escape");
  ASSERT_TRUE(pane->wait_gone("Esc to close")) << pane->screen();
  pane->keys("Up");
  ASSERT_TRUE(pane->wait_for("> /health")) << pane->screen();
  // Esc and a key sent at once read as Alt and that key: wait for the cleared line first.
  pane->keys("Escape");
  ASSERT_TRUE(pane->wait_for("> Type /help for commands")) << pane->screen();
  pane->enter("/bogus arg");
  ASSERT_TRUE(pane->wait_for("[!]  Unknown command: /bogus")) << pane->screen();
  pane->enter("/peers");
  ASSERT_TRUE(pane->wait_for("Total: 0")) << pane->screen();
  ASSERT_TRUE(pane->wait_for("No peers connected")) << pane->screen();
  pane->keys("Escape");
  ASSERT_TRUE(pane->wait_gone("Esc to close")) << pane->screen();

  // A title-setting sequence typed into the command line stays text (ESC arrives as a key, BEL as
  // Ctrl+G) and leaves the pane title alone; outside text with raw control bytes is cleaned by the
  // renderer (see the frame tests).
  const std::string title_before = pane->format("#{pane_title}");
  pane->enter("/health \x1b]2;pwned\x07");
  ASSERT_TRUE(pane->wait_for("not found")) << pane->screen();
  EXPECT_NE(pane->screen().find("]2;pwned"), std::string::npos) << pane->screen();
  EXPECT_EQ(pane->format("#{pane_title}"), title_before);
  pane->keys("Escape");
  ASSERT_TRUE(pane->wait_gone("Esc to close")) << pane->screen();

  // Resizes redraw at the new size.
  for (auto [w, h] : {std::pair{80, 24}, std::pair{20, 5}, std::pair{200, 60}}) {
    pane->resize(w, h);
    ASSERT_TRUE(harness::wait_until([&] {
      const std::string s = pane->screen();
      const auto first = s.substr(0, s.find('\n'));
      // The header's top border spans the new width.
      std::size_t cells = 0;
      for (unsigned char c : first) cells += (c & 0xC0) != 0x80;
      return cells == static_cast<std::size_t>(w) && s.find("┌") == 0;
    }, 30s)) << w << "x" << h << "\n" << pane->screen();
  }
  ASSERT_TRUE(pane->wait_for("Type /help for commands")) << pane->screen();

  // The logs endpoint has the dashboard's lines, newest first.
  const std::string logs = run("curl -s http://127.0.0.1:" + std::to_string(a.api_port) + "/logs");
  const auto started = logs.find("Tallowmar Agent started"), unknown = logs.find("Unknown command: /bogus");
  ASSERT_NE(started, std::string::npos) << logs;
  ASSERT_NE(unknown, std::string::npos) << logs;
  EXPECT_LT(unknown, started);

  // POST /shutdown ends the agent and gives the terminal back.
  run("curl -s -X POST http://127.0.0.1:" + std::to_string(a.api_port) + "/shutdown");
  ASSERT_TRUE(pane->wait_for("EXIT=0", 90s)) << pane->screen();
  expect_terminal_restored(*pane);
  pane.reset();

  // kill -SEGV, -INT and -TERM: the terminal is restored every way; INT and TERM shut down cleanly.
  for (const char* sig : {"SEGV", "INT", "TERM"}) {
    Pane p(a.home.path(), 120, 40, a.command(rpc->url(), std::string{"TALLOWMAR_WALLET_KEY="} + kKey));
    ASSERT_TRUE(p.wait_for("Type /help for commands")) << p.screen();
    const std::string pid = read_file(a.data() / "agent.pid");
    run(std::string{"kill -"} + sig + " " + pid);
    ASSERT_TRUE(p.wait_for("EXIT=", 90s)) << p.screen();
    expect_terminal_restored(p);
    if (std::string{sig} != "SEGV") {
      EXPECT_NE(p.screen().find("EXIT=0"), std::string::npos) << p.screen();
      EXPECT_FALSE(fs::exists(a.data() / "agent.pid")) << sig;
      EXPECT_FALSE(fs::exists(a.home.path() / ".tallowmar" / "agent.sock")) << sig;
    }
  }
}

// An idle dashboard writes only what changes (the pulse dot and the uptime): measured as the
// agent's CPU time over 10 s, reported, not asserted (the machine's load varies).
TEST(Dashboard, IdleCostIsReported) {
  AgentRun a;
  auto rpc = rpc_stub();
  Pane pane(a.home.path(), 120, 40, a.command(rpc->url(), std::string{"TALLOWMAR_WALLET_KEY="} + kKey));
  ASSERT_TRUE(pane.wait_for("Type /help for commands")) << pane.screen();
  ASSERT_TRUE(pane.wait_for("10000.0000 ETH")) << pane.screen();
  const std::string pid = read_file(a.data() / "agent.pid");
  auto cpu = [&] {
    std::istringstream in(read_file("/proc/" + pid + "/stat"));
    std::string f;
    std::vector<std::string> fields;
    while (in >> f) fields.push_back(f);
    return fields.size() > 15 ? std::stol(fields[13]) + std::stol(fields[14]) : 0L;
  };
  const fs::path raw = a.home.path() / "raw.bin";
  run(pane.tmux() + " pipe-pane -o -t t " + quote("cat > " + raw.string()));
  const long before = cpu();
  const auto t0 = std::chrono::steady_clock::now();
  harness::wait_until([] { return false; }, 10s);
  const long after = cpu();
  const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  run(pane.tmux() + " pipe-pane -t t");
  const double ticks = static_cast<double>(::sysconf(_SC_CLK_TCK));
  const double bytes = static_cast<double>(fs::exists(raw) ? fs::file_size(raw) : 0);
  std::printf("idle dashboard: %.2f%% of one core (agent process, %.1f s), %.0f bytes/s written\n",
              100.0 * static_cast<double>(after - before) / ticks / secs, secs, bytes / secs);
  RecordProperty("idle_bytes_per_second", static_cast<int>(bytes / secs));
  quit_from_dashboard(pane);
}
}  // namespace
