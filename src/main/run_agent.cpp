#include "src/main/run_agent.h"

#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <spdlog/spdlog.h>

#include <cerrno>
#include <cstring>
#include <iostream>

#include "libs/async/select.h"
#include "libs/base/files.h"
#include "libs/base/paths.h"
#include "src/main/config.h"
#include "src/main/logging.h"
#include "src/main/settings.h"
#include "src/crypto/auth.h"
#include "src/crypto/resolve.h"
#include "src/crypto/tx_signer.h"
#include "src/main/update_check.h"
#include "src/network/networks/networks.h"
#include "src/network/registry/settings.h"
#include "src/storage/keystore.h"

namespace tallowmar::main {
namespace asio = boost::asio;
namespace fs = std::filesystem;
using base::Error;
using base::Result;

std::string redact_url(std::string_view url) {
  std::size_t scheme_end = url.find("://");
  if (scheme_end == std::string_view::npos) return "(redacted)";
  std::string_view rest = url.substr(scheme_end + 3);
  std::size_t auth_end = rest.find_first_of("/?#");
  std::string_view authority = rest.substr(0, auth_end);
  if (auto at = authority.rfind('@'); at != std::string_view::npos) authority = authority.substr(at + 1);
  std::string out = std::string{url.substr(0, scheme_end + 3)} + std::string{authority};
  if (auth_end != std::string_view::npos && rest.size() > auth_end + 1) out += "/…";
  return out;
}

namespace {

// Both only warn: a kernel that refuses them should not keep an operator's agent from starting.
void harden_process() {
  rlimit none{0, 0};
  if (::setrlimit(RLIMIT_CORE, &none) != 0)
    std::cerr << "WARNING: Failed to disable core dumps \u2014 key material may leak on crash\n";
  if (::prctl(PR_SET_DUMPABLE, 0, 0, 0, 0) != 0)
    std::cerr << "WARNING: Failed to set PR_SET_DUMPABLE=0 \u2014 process memory may be readable\n";
}

// The socket path: --socket as given, else "<home>/.tallowmar/agent.sock". The default's parent
// is created private, so a fresh machine with a custom --data-dir still starts.
Result<fs::path> socket_path(const Cli& cli) {
  if (cli.socket) return fs::path{*cli.socket};
  auto home = base::home_dir();
  if (!home) return std::move(home).take_error();
  fs::path dir = *home / ".tallowmar";
  if (auto r = base::ensure_private_dir(dir); !r) return std::move(r).take_error();
  return dir / "agent.sock";
}

// Binds the Unix-domain socket with mode 0600 from the start. Only a stale socket of ours is
// removed first: a mistyped --socket must never delete an ordinary file.
Result<asio::local::stream_protocol::acceptor> bind_socket(asio::any_io_executor ex, const fs::path& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) == 0) {
    if (!S_ISSOCK(st.st_mode) || st.st_uid != ::geteuid())
      return Error{"refusing to replace " + path.string() + ": it is not a socket of this user"};
    ::unlink(path.c_str());
  }
  asio::local::stream_protocol::acceptor acceptor(ex);
  boost::system::error_code ec;
  acceptor.open(asio::local::stream_protocol(), ec);
  if (ec) return Error{ec.message()};
  // The socket file takes its mode from the umask at bind time; narrowing the umask for the call
  // means there is no moment at which another user could connect.
  mode_t old = ::umask(0177);
  acceptor.bind(asio::local::stream_protocol::endpoint(path.string()), ec);
  ::umask(old);
  if (ec) return Error{"failed to bind " + path.string() + ": " + ec.message()};
  if (::chmod(path.c_str(), 0600) != 0) return Error{"failed to set mode of " + path.string() + ": " + std::strerror(errno)};
  acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return Error{ec.message()};
  return acceptor;
}

// Held for the agent's lifetime; connections are not served on it.
asio::awaitable<void> hold_socket(asio::local::stream_protocol::acceptor& acceptor) {
  asio::steady_timer forever(acceptor.get_executor(), asio::steady_timer::time_point::max());
  co_await forever.async_wait(asio::use_awaitable);
}

asio::awaitable<void> wait_for_ctrl_c(asio::signal_set& signals) {
  auto [ec, n] = co_await signals.async_wait(asio::as_tuple(asio::use_awaitable));
  (void)n;
  // A failed wait ends the agent just as Ctrl+C does.
  (void)ec;
  spdlog::info("Received shutdown signal");
}

// Spawned once, detached: a newer release is worth a warning, never a delay.
asio::awaitable<void> update_check_task(std::string url) {
  asio::steady_timer delay(co_await asio::this_coro::executor, std::chrono::seconds(5));
  co_await delay.async_wait(asio::use_awaitable);
  auto latest = check_npm_version(url);
  if (!latest || !is_newer_version(*latest, kVersion)) co_return;
  spdlog::warn("\u2b06\ufe0f  Update available: v{} \u2192 v{} \u2014 run: fernquill update", kVersion, *latest);
  // Later: store *latest in SharedState::update_available so /health reports it.
}

// The interactive wallet hooks, until the operator UI's unlock screen and first-run wizard exist.
// Unlock: the wallet resolver with the real terminal, which asks for the keystore password hidden;
// the typed password comes back so the key store's master key is protected by it as well.
crypto::WalletPrompt terminal_unlock_prompt() {
  return [](const fs::path& data_dir, const std::string&, std::uint64_t) {
    return crypto::resolve_wallet(data_dir, crypto::Terminal::system());
  };
}

// First run: without the wizard there is nobody to choose a password with, so the wallet is made as
// a headless first start makes it: the environment password or keystore.password when present,
// else a generated one written to keystore.password (0600). The box shows the new address.
crypto::WalletPrompt first_run_without_wizard() {
  return [](const fs::path& data_dir, const std::string&, std::uint64_t) {
    return crypto::resolve_wallet(data_dir, crypto::Terminal{});
  };
}

// The key store is opened here, once, and handed to the node later: an agent that cannot persist
// key shares must not start taking part in key generation with them held only in memory.
Result<std::unique_ptr<storage::KeyStore>> open_key_store(const fs::path& data_dir,
                                                          const std::optional<base::SecretString>& password) {
  std::optional<std::string_view> pw;
  if (password) pw = password->view();
  auto store = storage::KeyStore::open(data_dir / "keys", pw);
  if (!store) {
    spdlog::error("CRITICAL: Key store at {} could not be opened: {}", (data_dir / "keys").string(), store.error());
    return Error{"Failed to open key store: " + store.error()};
  }
  return store;
}

// Write-once cells: the first setting wins. The wallet-factory address becomes the typed-data
// domain of owner signatures, so one that cannot be encoded stops start-up here instead of making
// every owner check fail later.
Result<void> install_onchain_settings(const crypto::NodeWallet& wallet, std::uint64_t chain_id,
                                      const std::string& wallet_factory) {
  if (auto ok = crypto::auth::check_verifying_contract(wallet_factory); !ok)
    return Error{ok.error() + " ('" + wallet_factory + "')"};
  network::registry::set_wallet(crypto::make_tx_signer(wallet.clone()));
  network::registry::set_chain_id(chain_id);
  network::registry::set_wallet_factory(wallet_factory);
  return {};
}

}  // namespace

asio::awaitable<Result<int>> run_agent(Cli cli) {
  auto ex = co_await asio::this_coro::executor;

  // Step 1: configuration — the file merged into the command line once; read-only afterwards.
  if (auto file = load_config_file(cli.config, std::cerr)) merge_file_config(cli, *file);

  // Step 2: interactive or headless.
  const bool interactive = !cli.daemon && ::isatty(STDOUT_FILENO) == 1;

  // Step 3: data directory, private before any secret exists.
  auto expanded = base::expand_home(cli.data_dir);
  if (!expanded) co_return Error{"Failed to create data directory '" + cli.data_dir + "': " + expanded.error()};
  const fs::path data_dir = *expanded;
  if (auto r = base::ensure_private_dir(data_dir); !r)
    co_return Error{"Failed to create data directory '" + data_dir.string() + "': " + r.error()};

  // Step 4: no core dumps, not dumpable — before any key is loaded.
  harden_process();

  // Step 5: logging. The guard flushes the background writer when run_agent returns.
  auto log_guard = setup_logging(interactive, data_dir, cli.log_level);
  if (!log_guard) co_return std::move(log_guard).take_error();
  spdlog::info("Starting Tallowmar Agent v{}", kVersion);

  // Step 6: network profile.
  const network::networks::NetworkProfile* profile = network::networks::resolve(cli.network);
  if (profile == nullptr) {
    std::cerr << "Unknown network '" << cli.network << "'. Use 'testnet' or 'mainnet'.\n";
    co_return 1;
  }
  spdlog::info("Network: {} (chain {})", profile->name, profile->chain_id);

  const std::string rpc_url = cli.rpc_url.value_or(std::string{profile->rpc_url});
  const std::string registry = cli.registry.value_or(std::string{profile->registry});
  const std::string wallet_factory = cli.wallet_factory.value_or(std::string{profile->wallet_factory});
  const std::string fee_collector = cli.fee_collector.value_or(std::string{profile->fee_collector});
  const std::string program_registry = cli.program_registry.value_or("");
  const std::string delegation_registry = cli.delegation_registry.value_or("");
  (void)registry, (void)fee_collector, (void)program_registry, (void)delegation_registry;

  // Step 7: event broadcaster and AgentConfig (subsystems 5 and 6).

  // Step 8: node wallet — interactive: silent resolution, then the unlock prompt or the first-run
  //         wizard; headless: the wallet resolver. Then the key-store password.
  auto startup_wallet = crypto::resolve_startup_wallet(data_dir, interactive, std::string{profile->name},
                                                       profile->chain_id, terminal_unlock_prompt(),
                                                       first_run_without_wizard());
  if (!startup_wallet) co_return std::move(startup_wallet).take_error();
  const crypto::NodeWallet& wallet = startup_wallet->wallet;

  // Process-wide on-chain settings: node wallet, chain id, wallet factory.
  if (auto r = install_onchain_settings(wallet, profile->chain_id, wallet_factory); !r)
    co_return std::move(r).take_error();

  // The key store, opened with that password and kept for the node. The password is not needed
  // once the master key is unwrapped, so it is wiped here rather than carried along.
  auto key_store = open_key_store(data_dir, startup_wallet->keystore_password);
  startup_wallet->keystore_password.reset();
  if (!key_store) co_return std::move(key_store).take_error();

  spdlog::info("P2P port: {}", cli.port);
  spdlog::info("API port: {}", cli.api_port);
  spdlog::info("RPC: {}", redact_url(rpc_url));
  spdlog::info("\U0001f4b0 Wallet: {}", wallet.address());
  spdlog::info("Data dir: {}", data_dir.string());

  // Step 9: shared state, command channel, AgentNode, peer id and statistics, external address,
  //         node start (listen, bootstrap dials, relays, topics).
  // Step 10: on-chain registry phase (unless --no-registry), take the network, rate limiters,
  //          engines, router, TCP API listener.

  // Step 11: the Unix-domain socket, held for the agent's lifetime.
  auto sock_path = socket_path(cli);
  if (!sock_path) co_return std::move(sock_path).take_error();
  auto acceptor = bind_socket(ex, *sock_path);
  if (!acceptor) co_return std::move(acceptor).take_error();
  spdlog::info("Unix socket listening on {}", sock_path->string());

  // Ctrl+C is caught from here on rather than at the first poll of the wait, so that a signal
  // sent by someone who just saw the PID file always takes the shutdown path.
  // Until the dashboard exists, an interactive agent also ends on Ctrl+C; the dashboard will take
  // the key itself and this handler will then be headless only.
  asio::signal_set signals(ex, SIGINT);

  spdlog::info("Tallowmar Agent is running");
  const fs::path pid_path = data_dir / "agent.pid";
  std::string pid = std::to_string(::getpid());
  // A PID file that cannot be written only weakens `stop`; it never stops the agent.
  (void)base::write_file_atomic(pid_path, {reinterpret_cast<const std::uint8_t*>(pid.data()), pid.size()}, 0644);
  if (!interactive) spdlog::info("  Press Ctrl+C to shutdown");

  // Step 12: network task, maintenance managers, interactive start banner.
  asio::co_spawn(ex, update_check_task(settings::update_check_url()), asio::detached);

  // The final wait: the first branch to end ends the agent. Later branches: the HTTP server and
  // the command loop; interactive mode runs the dashboard in place of the Ctrl+C wait.
  {
    auto winner = co_await async::select(hold_socket(*acceptor), wait_for_ctrl_c(signals));
    acceptor->close();
    if (winner.index() == 1) spdlog::info("TUI/signal handler ended");
  }

  // Shutdown. (With registry use enabled, deactivation on chain comes first.)
  std::error_code ignored;
  fs::remove(pid_path, ignored);
  fs::remove(*sock_path, ignored);
  // (Abort the network task here.)
  spdlog::info("Shutting down...");
  spdlog::info("Goodbye!");
  co_return 0;
}

}  // namespace tallowmar::main
