#include "src/main/wallet/wallet_command.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <pty.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>
#include <thread>

#include "libs/base/files.h"
#include "src/crypto/test_support.h"
#include "libs/base/hex.h"
#include "src/crypto/wallet.h"
#include "src/network/lookups/balance.h"

namespace tallowmar::main {
namespace {
namespace fs = std::filesystem;
using network::lookups::fetch_balance_rpc;
using network::lookups::format_wei_hex;

using crypto::testing::TempDir;

// A loopback HTTP server that answers every request with one canned body and keeps the last request.
class FixtureServer {
 public:
  explicit FixtureServer(std::string body) : body_(std::move(body)) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    socklen_t len = sizeof addr;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    ::listen(fd_, 4);
    thread_ = std::thread([this] { serve(); });
  }
  ~FixtureServer() {
    ::shutdown(fd_, SHUT_RDWR);
    ::close(fd_);
    thread_.join();
  }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/"; }
  std::string last_request() const { return request_; }

 private:
  void serve() {
    for (;;) {
      const int c = ::accept(fd_, nullptr, nullptr);
      if (c < 0) return;
      std::string req;
      char buf[4096];
      // Read headers, then the body by Content-Length.
      while (req.find("\r\n\r\n") == std::string::npos) {
        const ssize_t n = ::read(c, buf, sizeof buf);
        if (n <= 0) break;
        req.append(buf, static_cast<std::size_t>(n));
      }
      const auto cl = req.find("Content-Length: ");
      const std::size_t want = cl == std::string::npos ? 0 : std::stoul(req.substr(cl + 16));
      while (req.size() - (req.find("\r\n\r\n") + 4) < want) {
        const ssize_t n = ::read(c, buf, sizeof buf);
        if (n <= 0) break;
        req.append(buf, static_cast<std::size_t>(n));
      }
      request_ = req.substr(req.find("\r\n\r\n") + 4);
      const std::string resp = "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: " +
                               std::to_string(body_.size()) + "\r\nConnection: close\r\n\r\n" + body_;
      (void)!::write(c, resp.data(), resp.size());
      ::close(c);
    }
  }
  std::string body_;
  int fd_ = -1;
  std::uint16_t port_ = 0;
  std::string request_;
  std::thread thread_;
};

TEST(FetchBalance, ReadsHexWeiAndRefusesEverythingElse) {
  struct Case {
    std::string body;
    std::optional<std::string> balance;
  };
  const Case cases[] = {
      {R"({"jsonrpc":"2.0","id":1,"result":"0x0"})", "0.0000 ETH"},
      {R"({"jsonrpc":"2.0","id":1,"result":"0x14d1120d7b160000"})", "1.5000 ETH"},  // 1.5 ether
      {R"({"jsonrpc":"2.0","id":1,"result":"0x"})", std::nullopt},
      {R"({"jsonrpc":"2.0","id":1,"result":15})", std::nullopt},
      {R"({"jsonrpc":"2.0","id":1,"error":{"code":-32000,"message":"boom"}})", std::nullopt},
      {"<html>not json</html>", std::nullopt},
  };
  for (const auto& c : cases) {
    FixtureServer server{c.body};
    EXPECT_EQ(fetch_balance_rpc(server.url(), "0xAbC"), c.balance) << c.body;
    EXPECT_EQ(server.last_request(),
              R"({"id":1,"jsonrpc":"2.0","method":"eth_getBalance","params":["0xAbC","latest"]})");
  }
  EXPECT_EQ(fetch_balance_rpc("http://127.0.0.1:1/", "0xabc"), std::nullopt);  // nothing listens there
}

TEST(FetchBalance, WeiTextRules) {
  EXPECT_EQ(format_wei_hex("+de0b6b3a7640000"), "1.0000 ETH");
  EXPECT_EQ(format_wei_hex("0xDE0B6B3A7640000"), "1.0000 ETH");
  EXPECT_EQ(format_wei_hex("0X1"), std::nullopt);  // only a lower-case x is a prefix
  EXPECT_EQ(format_wei_hex("0x" + std::string(32, 'f')), format_wei_hex("0x" + std::string(32, 'f')));
  EXPECT_TRUE(format_wei_hex("0x" + std::string(32, 'f')).has_value());  // 2^128 - 1
  EXPECT_EQ(format_wei_hex("0x1" + std::string(32, '0')), std::nullopt);  // 2^128
  EXPECT_EQ(format_wei_hex("0x00000000000000000000000000000000001"), "0.0000 ETH");  // leading zeros fit
}

// Runs the subcommand in a child on a fresh pseudo-terminal and drives its prompts.
class PtySession {
 public:
  PtySession(const WalletCommandArgs& args, const fs::path& home, bool no_colour = false) {
    pid_ = ::forkpty(&master_, nullptr, nullptr, nullptr);
    if (pid_ == 0) {
      ::setenv("HOME", home.c_str(), 1);
      ::unsetenv("TALLOWMAR_WALLET_KEY");
      ::unsetenv("TALLOWMAR_KEYSTORE_PASSWORD");
      if (no_colour) ::setenv("NO_COLOR", "1", 1);
      else ::unsetenv("NO_COLOR");
      ::_exit(run_wallet_command(args));
    }
  }
  ~PtySession() {
    if (pid_ > 0 && !reaped_) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    if (master_ >= 0) ::close(master_);
  }
  // Reads until `text` has appeared (after what earlier expects consumed); false at end of output.
  bool expect(std::string_view text) {
    for (;;) {
      if (auto at = output_.find(text, seen_); at != std::string::npos) {
        seen_ = at + text.size();
        return true;
      }
      pollfd p{master_, POLLIN, 0};
      if (::poll(&p, 1, 30'000) <= 0) return false;  // a hung child fails the test instead of hanging it
      char buf[4096];
      const ssize_t n = ::read(master_, buf, sizeof buf);
      if (n <= 0) return false;
      output_.append(buf, static_cast<std::size_t>(n));
    }
  }
  void send(std::string_view keys) { (void)!::write(master_, keys.data(), keys.size()); }
  void hang_up() {
    ::close(master_);
    master_ = -1;
  }
  int wait_exit() {
    int status = 0;
    ::waitpid(pid_, &status, 0);
    reaped_ = true;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }
  const std::string& output() const { return output_; }

 private:
  pid_t pid_ = -1;
  int master_ = -1;
  bool reaped_ = false;
  std::string output_;
  std::size_t seen_ = 0;
};

std::string field_after(const std::string& text, std::string_view label, std::size_t len) {
  const auto at = text.rfind(label);
  return at == std::string::npos ? std::string{} : text.substr(at + label.size(), len);
}

TEST(WalletCommand, NewExportResetInATerminal) {
  TempDir home;
  const fs::path data = home.path / "data";
  const WalletCommandArgs base_args{WalletAction::New, "~/data", "testnet", std::nullopt};
  const std::string password = "a good long password";
  std::string address;
  {
    PtySession s{base_args, home.path};
    ASSERT_TRUE(s.expect("Keystore password (min 12 chars)"));
    s.send("short\r");
    ASSERT_TRUE(s.expect("Password too short. Minimum 12 characters."));
    ASSERT_TRUE(s.expect("Keystore password (min 12 chars)"));
    s.send(password + "\r");
    ASSERT_TRUE(s.expect("Confirm password"));
    s.send(password + "\r");
    ASSERT_TRUE(s.expect("Saved to: ")) << s.output();
    EXPECT_EQ(s.wait_exit(), 0);
    EXPECT_EQ(s.output().find(password), std::string::npos);  // masked, never echoed
    EXPECT_NE(s.output().find("▪▪▪▪"), std::string::npos);
    address = field_after(s.output(), "Address:      \x1b[1m", 42);
  }
  EXPECT_EQ(*base::file_mode(data / "wallet.json"), 0600u);
  auto loaded = crypto::NodeWallet::load_keystore(data / "wallet.json", password);
  ASSERT_TRUE(loaded) << loaded.error();
  EXPECT_EQ(loaded->address(), address);

  // Export finds the wallet through the password file, asks first, then shows the key.
  ASSERT_TRUE(base::write_secret_file(data / "keystore.password", base::as_bytes(password + "\n")));
  {
    PtySession s{{WalletAction::Export, "~/data", "TESTNET", std::nullopt}, home.path};
    ASSERT_TRUE(s.expect("Reveal private key?"));
    s.send("\r");  // the default is no
    ASSERT_TRUE(s.expect("Cancelled."));
    EXPECT_EQ(s.wait_exit(), 0);
  }
  {
    PtySession s{{WalletAction::Export, "~/data", "TESTNET", std::nullopt}, home.path};
    ASSERT_TRUE(s.expect("Reveal private key?"));
    s.send("y\r");
    ASSERT_TRUE(s.expect("Private Key:  0x"));
    ASSERT_TRUE(s.expect("(chain 800801)"));  // export compares the name exactly
    EXPECT_EQ(s.wait_exit(), 0);
    const auto key = field_after(s.output(), "Private Key:  0x", 64);
    auto from_key = crypto::NodeWallet::from_private_key(key);
    ASSERT_TRUE(from_key) << from_key.error();
    EXPECT_EQ(from_key->address(), address);
    // And ethers' computeAddress of the exported key agrees, when the oracle is installed.
    if (auto verdict = crypto::testing::ethers_verify({{"keys", {{{"private_key", key}, {"address", address}}}}})) {
      EXPECT_TRUE((*verdict)["ok"].get<bool>()) << verdict->dump();
    }
  }
  {
    PtySession s{{WalletAction::Reset, "~/data", "testnet", std::nullopt}, home.path};
    ASSERT_TRUE(s.expect("Delete wallet keystore?"));
    s.send("y\r");
    ASSERT_TRUE(s.expect("Wallet deleted."));
    EXPECT_EQ(s.wait_exit(), 0);
  }
  EXPECT_FALSE(fs::exists(data / "wallet.json"));
  EXPECT_TRUE(fs::exists(data / "keystore.password"));  // only wallet.json is ever deleted
}

TEST(WalletCommand, ImportReadsTheKeyHiddenAndEndOfInputCancels) {
  TempDir home;
  const std::string key = "4c0883a69102937d6231471b5dbb6204fe5129617082792ae468d01a3f362318";
  {
    PtySession s{{WalletAction::Import, "~/data", "mainnet", std::nullopt}, home.path};
    ASSERT_TRUE(s.expect("Enter private key"));
    s.send("0x" + key + "\r");
    ASSERT_TRUE(s.expect("Keystore password (min 12 chars)"));
    s.send("\x04");  // end of input cancels instead of looping
    ASSERT_TRUE(s.expect("Cancelled."));
    EXPECT_EQ(s.wait_exit(), 0);
    EXPECT_EQ(s.output().find(key), std::string::npos);  // the key never reached the screen
  }
  EXPECT_FALSE(fs::exists(home.path / "data" / "wallet.json"));
  {
    PtySession s{{WalletAction::Import, "~/data", "mainnet", std::nullopt}, home.path};
    ASSERT_TRUE(s.expect("Enter private key"));
    s.send("0X" + key + "\r");
    ASSERT_TRUE(s.expect("Invalid private key: Invalid hex key: Invalid character 'X' at position 1"));
    EXPECT_EQ(s.wait_exit(), 0);
  }
}

TEST(WalletCommand, ShowWithoutWalletPrintsTheHint) {
  TempDir home;
  PtySession s{{WalletAction::Show, "~/data", "Mainnet", std::nullopt}, home.path};
  ASSERT_TRUE(s.expect("No wallet found."));
  EXPECT_EQ(s.wait_exit(), 0);
}

TEST(WalletCommand, ShowsAddressAndBalanceFromTheRpcUrl) {
  TempDir home;
  FixtureServer node{R"({"jsonrpc":"2.0","id":1,"result":"0x14d1120d7b160000"})"};
  const fs::path data = home.path / "data";
  fs::create_directories(data);
  auto w = crypto::NodeWallet::generate();
  ASSERT_TRUE(base::write_secret_file(data / "keystore.password", base::as_bytes(std::string{"file password!"})));
  ASSERT_TRUE(w.save_keystore(data / "wallet.json", "file password!"));
  PtySession s{{WalletAction::Show, "~/data", "nowhere", node.url()}, home.path};
  ASSERT_TRUE(s.expect(w.address()));
  ASSERT_TRUE(s.expect("Balance:  1.5000 ETH"));
  ASSERT_TRUE(s.expect("Network:  nowhere"));
  EXPECT_EQ(s.wait_exit(), 0);
}

// Runs the subcommand in a child without a terminal (its own session, so no /dev/tty either),
// standard output and error into a pipe; gives the exit status and what it wrote.
std::pair<int, std::string> run_without_terminal(const WalletCommandArgs& args, const fs::path& home,
                                                 const std::optional<std::string>& env_password) {
  int out[2];
  if (::pipe(out) != 0) return {-1, ""};
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::setsid();
    ::dup2(out[1], STDOUT_FILENO);
    ::dup2(out[1], STDERR_FILENO);
    ::close(out[0]);
    ::setenv("HOME", home.c_str(), 1);
    ::unsetenv("NO_COLOR");
    ::unsetenv("TALLOWMAR_WALLET_KEY");
    if (env_password) ::setenv("TALLOWMAR_KEYSTORE_PASSWORD", env_password->c_str(), 1);
    else ::unsetenv("TALLOWMAR_KEYSTORE_PASSWORD");
    ::_exit(run_wallet_command(args));
  }
  ::close(out[1]);
  std::string text;
  char buf[4096];
  for (;;) {
    const ssize_t n = ::read(out[0], buf, sizeof buf);
    if (n <= 0) break;
    text.append(buf, static_cast<std::size_t>(n));
  }
  ::close(out[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, text};
}

// Off a terminal every line is plain text (a script or a log file gets no escape sequences), and a
// password that does not open wallet.json is named, as wrong, not reported as a missing one.
TEST(WalletCommand, OffATerminalTheTextIsPlainAndAWrongPasswordIsCalledWrong) {
  TempDir home;
  const fs::path data = home.path / "data";
  fs::create_directories(data);
  auto w = crypto::NodeWallet::generate();
  ASSERT_TRUE(w.save_keystore(data / "wallet.json", "the right password"));
  const fs::path keystore = data / "wallet.json";
  const fs::path password_file = data / "keystore.password";
  struct Case {
    const char* why;
    WalletAction action;
    const char* file_password;               // keystore.password, when set
    std::optional<std::string> env_password;  // TALLOWMAR_KEYSTORE_PASSWORD
    int status;
    std::vector<std::string> lines;
    std::string never;
  };
  const Case cases[] = {
      {"show", WalletAction::Show, "the right password", std::nullopt, 0,
       {"┌   tallowmar-agent wallet ", "Address:  " + w.address(), "wallet export  reveal private key"}, ""},
      {"export: the confirmation cannot be asked, so nothing is revealed", WalletAction::Export, "the right password",
       std::nullopt, 0, {"┌   wallet export ", "▲  Your private key controls all funds. Never share it.", "Cancelled."},
       "Private Key:"},
      {"a wrong environment password", WalletAction::Show, nullptr, "a wrong password!", 1,
       {"The password in TALLOWMAR_KEYSTORE_PASSWORD is not the password of " + keystore.string() + "."},
       "no password given here"},
      {"a wrong password file", WalletAction::Show, "a wrong password!", std::nullopt, 1,
       {"The password in " + password_file.string() + " is not the password of " + keystore.string() + "."},
       "no password given here"},
      {"both wrong: each is named", WalletAction::Export, "a wrong password!", "another wrong one", 1,
       {"The password in TALLOWMAR_KEYSTORE_PASSWORD is not", "The password in " + password_file.string() + " is not"},
       "Your private key controls"},
      {"none at all", WalletAction::Show, nullptr, std::nullopt, 1,
       {"A wallet exists at " + keystore.string() + ", but no password given here opens it."}, "is not the password"},
      {"a wrong environment password beside a right file: the file opens it", WalletAction::Show, "the right password",
       "a wrong password!", 0, {"Address:  " + w.address()}, "is not the password"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    fs::remove(password_file);
    if (c.file_password)
      ASSERT_TRUE(base::write_secret_file(password_file, base::as_bytes(std::string{c.file_password})));
    auto [status, out] = run_without_terminal({c.action, "~/data", "testnet", "http://127.0.0.1:1/"}, home.path,
                                              c.env_password);
    EXPECT_EQ(status, c.status) << out;
    EXPECT_EQ(out.find('\x1b'), std::string::npos) << out;
    for (const auto& line : c.lines) EXPECT_NE(out.find(line), std::string::npos) << line << " missing in:\n" << out;
    if (!c.never.empty()) EXPECT_EQ(out.find(c.never), std::string::npos) << out;
  }
}

TEST(WalletCommand, NoColorOnATerminalGivesPlainLines) {
  TempDir home;
  const fs::path data = home.path / "data";
  fs::create_directories(data);
  auto w = crypto::NodeWallet::generate();
  ASSERT_TRUE(base::write_secret_file(data / "keystore.password", base::as_bytes(std::string{"file password!"})));
  ASSERT_TRUE(w.save_keystore(data / "wallet.json", "file password!"));
  PtySession s{{WalletAction::Show, "~/data", "testnet", "http://127.0.0.1:1/"}, home.path, /*no_colour=*/true};
  ASSERT_TRUE(s.expect("Address:  " + w.address()));
  ASSERT_TRUE(s.expect("wallet reset   delete wallet and start over"));
  EXPECT_EQ(s.wait_exit(), 0);
  EXPECT_EQ(s.output().find('\x1b'), std::string::npos) << s.output();
}

}  // namespace
}  // namespace tallowmar::main
