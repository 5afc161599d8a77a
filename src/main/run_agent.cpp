#include "src/main/run_agent.h"

#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <spdlog/spdlog.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <iostream>

#include "libs/async/rationed_run.h"
#include "libs/async/select.h"
#include "libs/base/files.h"
#include "libs/base/paths.h"
#include "src/api/rest/app_state.h"
#include "src/api/engines/engine_routes.h"
#include "src/atomic/atomic_coordinator.h"
#include "src/api/rest/signing_routes.h"
#include "src/api/server/server.h"
#include "src/delegation/routes.h"
#include "src/main/blocking.h"
#include "src/main/config.h"
#include "src/main/external_ip.h"
#include "src/main/owner_lookup.h"
#include "src/main/policies.h"
#include "src/main/registry_phase.h"
#include "src/main/running.h"
#include "src/node/agent_node.h"
#include "src/node/chain_seams.h"
#include "src/node/chain_ticks/chain_ticks.h"
#include "src/node/command_loop.h"
#include "src/main/logging.h"
#include "src/main/settings.h"
#include "src/crypto/auth.h"
#include "src/crypto/resolve.h"
#include "src/crypto/tx_signer.h"
#include "src/ecdsa/runs.h"
#include "src/main/update_check.h"
#include "src/network/lookups/balance.h"
#include "src/tui/app.h"
#include "src/tui/banner.h"
#include "src/tui/onboarding.h"
#include "src/network/networks/networks.h"
#include "src/network/registry/settings.h"

namespace tallowmar::main {
namespace asio = boost::asio;
namespace fs = std::filesystem;
using network::lookups::fetch_balance_rpc;
using network::lookups::kBalanceTimeout;
using base::Error;
using base::Result;

api::rest::Router agent_router() {
  std::vector<api::rest::Route> routes = api::rest::signing_routes();
  for (auto& r : delegation::delegation_routes()) routes.push_back(std::move(r));
  for (auto& r : api::rest::engine_routes()) routes.push_back(std::move(r));
  return api::rest::create_router(std::move(routes));
}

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
// TALLOWMAR_TEST_PAILLIER_PRIMES names a file of fixture prime pairs that this agent's ECDSA key
// generations take instead of searching for safe primes (seconds of CPU each). For test committees
// only: whoever has the file has the Paillier keys, so a start with it set says so at WARN.
Result<void> use_test_paillier_primes(node::AgentNode& node) {
  const char* path = std::getenv("TALLOWMAR_TEST_PAILLIER_PRIMES");
  if (path == nullptr || *path == '\0') return {};
  auto source = ecdsa::fixture_prime_source(path);
  if (!source) return Error{"TALLOWMAR_TEST_PAILLIER_PRIMES: " + source.error()};
  spdlog::warn(
      "\u26a0\ufe0f TALLOWMAR_TEST_PAILLIER_PRIMES is set: ECDSA key generations take their Paillier primes from {} "
      "\u2014 for tests only, never for real wallets",
      path);
  node.protocol().set_ecdsa_prime_source(std::move(source).value());
  return {};
}

// TALLOWMAR_TEST_ROTATION_SECS shortens the key rotation schedule (and its start-up grace) from
// seven days to the given seconds, so a test sees a rotation come due. Announced at WARN.
std::optional<std::chrono::seconds> test_rotation_interval() {
  auto secs = settings::seconds_from_env("TALLOWMAR_TEST_ROTATION_SECS", 604800, "7 days");
  if (secs)
    spdlog::warn("\u26a0\ufe0f TALLOWMAR_TEST_ROTATION_SECS is set: wallets are rotated every {} s instead of every 7 "
                 "days \u2014 for tests only",
                 secs->count());
  return secs;
}

void harden_process() {
  rlimit none{0, 0};
  if (::setrlimit(RLIMIT_CORE, &none) != 0)
    std::cerr << "WARNING: Failed to disable core dumps \u2014 key material may leak on crash\n";
  if (::prctl(PR_SET_DUMPABLE, 0, 0, 0, 0) != 0)
    std::cerr << "WARNING: Failed to set PR_SET_DUMPABLE=0 \u2014 process memory may be readable\n";
}

// Every API connection, peer connection and handshake holds a descriptor, as do the database's
// files: with the API's 1,024 connections, the swarm's 512 inbound and 256 outbound ones and its
// handshakes, the usual soft limit of 1,024 would fail accepts long before any of those bounds is
// reached. The soft limit is raised towards this, as far as the hard limit allows.
constexpr rlim_t kWantedFileDescriptors = 4096;

void raise_file_limit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur >= kWantedFileDescriptors) return;
  const rlim_t before = limit.rlim_cur;
  limit.rlim_cur = std::min(kWantedFileDescriptors, limit.rlim_max);
  if (limit.rlim_cur > before && ::setrlimit(RLIMIT_NOFILE, &limit) != 0) limit.rlim_cur = before;
  if (limit.rlim_cur < kWantedFileDescriptors)
    spdlog::warn("This process may open only {} files (wanted {} for the API's and the network's connection "
                 "bounds): raise the limit (ulimit -n, or LimitNOFILE= for a service)",
                 static_cast<unsigned long long>(limit.rlim_cur), static_cast<unsigned long long>(kWantedFileDescriptors));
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

// Removes the socket file at shutdown, unless someone has put another kind of file there since.
void remove_own_socket(const fs::path& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) == 0 && S_ISSOCK(st.st_mode)) ::unlink(path.c_str());
}

constexpr RegistryLimits kRegistryLimits{};

// `task`, or nothing once `limit` passed.
asio::awaitable<bool> wait_at_most(asio::awaitable<void> task, std::chrono::milliseconds limit) {
  auto sleep = [](std::chrono::milliseconds d) -> asio::awaitable<void> {
    asio::steady_timer t(co_await asio::this_coro::executor, d);
    co_await t.async_wait(asio::use_awaitable);
  };
  auto r = co_await async::select(std::move(task), sleep(limit));
  co_return r.index() == 0;
}

asio::awaitable<void> wait_for_stop_signal(asio::signal_set& signals) {
  auto [ec, n] = co_await signals.async_wait(asio::as_tuple(asio::use_awaitable));
  if (ec == asio::error::operation_aborted) co_return;  // another branch ended the wait
  // Any other failed wait ends the agent just as a signal does.
  if (ec) spdlog::info("Received shutdown signal");
  else spdlog::info("Received shutdown signal ({})", n == SIGTERM ? "SIGTERM" : "SIGINT");
}

// Spawned once, detached: a newer release is worth a warning, never a delay.
asio::awaitable<void> update_check_task(std::string url, api::rest::SharedStateHandle shared) {
  asio::steady_timer delay(co_await asio::this_coro::executor, std::chrono::seconds(5));
  co_await delay.async_wait(asio::use_awaitable);
  // A named callable: g++ 12 destroys a lambda temporary inside a co_await expression twice.
  auto check = [url] { return check_npm_version(url); };
  auto latest = co_await run_blocking(blocking_pool(), std::move(check), std::chrono::seconds(10));
  if (!latest || !*latest || !is_newer_version(**latest, kVersion)) co_return;
  const std::string& version = **latest;
  spdlog::warn("\u2b06\ufe0f  Update available: v{} \u2192 v{} \u2014 run: fernquill update", kVersion, version);
  api::rest::with_state(*shared, [&](api::rest::SharedState& s) { s.update_available = version; });
}

// Every 2 s (the pace at which signing results reach the shared state) the atomic manifests still
// signing are decided from their operations' results and deadlines, and announced once each.
// Detached: it ends with the runtime.
asio::awaitable<void> atomic_follow_task(std::shared_ptr<const api::rest::AppState> app) {
  asio::steady_timer tick(co_await asio::this_coro::executor);
  for (;;) {
    tick.expires_after(std::chrono::seconds(2));
    co_await tick.async_wait(asio::use_awaitable);
    (void)api::rest::follow_atomic_manifests(*app);
  }
}

// Neither the HTTP server nor the socket holder ends on its own; each is a branch of the final
// wait that only another branch's end can finish.
asio::awaitable<void> wait_forever() {
  asio::steady_timer forever(co_await asio::this_coro::executor, asio::steady_timer::time_point::max());
  co_await forever.async_wait(asio::use_awaitable);
}

// The external IP: the operator's, or asked of the detection services on the blocking pool.
asio::awaitable<std::string> external_ip(const Cli& cli) {
  if (cli.external_ip) {
    spdlog::info("\U0001f310 Using configured external IP: {}", *cli.external_ip);
    co_return *cli.external_ip;
  }
  auto urls = settings::ip_detection_urls();
  // Each service has its own 5 s limit; the margin covers name resolution on a slow resolver.
  auto limit = kIpServiceTimeout * static_cast<int>(urls.size()) + std::chrono::seconds(2);
  auto detect = [urls] { return detect_external_ip(urls); };
  auto ip = co_await run_blocking(blocking_pool(), std::move(detect), limit);
  if (ip) co_return std::move(*ip);
  spdlog::warn("\u26a0\ufe0f Could not detect external IP \u2014 using {}", kFallbackExternalIp);
  co_return std::string(kFallbackExternalIp);
}

// The interactive wallet hooks: the operator UI's unlock prompt and first-run wizard. Both hand
// back the typed password, so the key store's master key is protected by it as well.
crypto::WalletPrompt terminal_unlock_prompt() {
  return [](const fs::path& data_dir, const std::string& network, std::uint64_t chain_id) {
    return tui::onboarding::unlock_existing_wallet(data_dir, network, chain_id);
  };
}

crypto::WalletPrompt first_run_wizard() {
  return [](const fs::path& data_dir, const std::string& network, std::uint64_t chain_id) {
    return tui::onboarding::run_onboarding(data_dir, network, chain_id);
  };
}

// Interactive branch of the final wait: the dashboard, or an outside SIGINT or SIGTERM, which shut
// down as a headless agent does.
asio::awaitable<void> dashboard_or_ctrl_c(tui::app::TuiConfig config, crypto::NodeWallet wallet,
                                          asio::signal_set& signals) {
  auto dashboard = [&]() -> asio::awaitable<void> {
    auto r = co_await tui::app::run_tui(std::move(config), std::move(wallet));
    if (!r) spdlog::error("TUI error: {}", r.error());
  };
  (void)co_await async::select(dashboard(), wait_for_stop_signal(signals));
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

  // Step 1: configuration — the file merged into the command line once; read-only afterwards. A
  //         file that is there but unusable ends start-up before anything exists: on the defaults
  //         this would be another node, on another network, with a wallet of its own.
  auto file = read_config_file(cli.config);
  if (!file) co_return std::move(file).take_error();
  if (*file) merge_file_config(cli, **file);

  // Step 2: interactive or headless.
  const bool interactive = !cli.daemon && ::isatty(STDOUT_FILENO) == 1;

  // Step 3: data directory, private before any secret exists.
  auto expanded = base::expand_home(cli.data_dir);
  if (!expanded) co_return Error{"Failed to create data directory '" + cli.data_dir + "': " + expanded.error()};
  const fs::path data_dir = *expanded;
  if (auto r = base::ensure_private_dir(data_dir); !r)
    co_return Error{"Failed to create data directory '" + data_dir.string() + "': " + r.error()};
  // One agent per data directory, settled before its log, wallet or key store is opened.
  auto claim = claim_data_dir(data_dir);
  if (!claim) co_return std::move(claim).take_error();

  // Step 4: no core dumps, not dumpable — before any key is loaded.
  harden_process();

  // Step 5: logging. The guard flushes the background writer when run_agent returns.
  auto log_guard = setup_logging(interactive, data_dir, cli.log_level);
  if (!log_guard) co_return std::move(log_guard).take_error();
  spdlog::info("Starting Tallowmar Agent v{}", kVersion);
  raise_file_limit();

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

  // Step 7: event broadcaster and AgentConfig.
  auto broadcaster = std::make_shared<api::rest::WsBroadcaster>();
  node::AgentConfig config =
      node::AgentConfig::defaults().with_port(cli.port).with_bootstrap(cli.bootstrap).with_data_dir(data_dir);
  config.api_port = cli.api_port;
  config.rpc_url = rpc_url;
  config.wallet_factory = wallet_factory;
  config.fee_collector = fee_collector;
  config.registry = registry;
  config.program_registry = program_registry;
  config.delegation_registry = delegation_registry;
  config.ws_broadcaster = broadcaster;

  // Step 8: node wallet — interactive: silent resolution, then the unlock prompt or the first-run
  //         wizard; headless: the wallet resolver. Then the key-store password.
  auto startup_wallet = crypto::resolve_startup_wallet(data_dir, interactive, std::string{profile->name},
                                                       profile->chain_id, terminal_unlock_prompt(),
                                                       first_run_wizard());
  if (!startup_wallet) co_return std::move(startup_wallet).take_error();
  const crypto::NodeWallet& wallet = startup_wallet->wallet;
  config.node_address = wallet.address();

  // Process-wide on-chain settings: node wallet, chain id, wallet factory.
  if (auto r = install_onchain_settings(wallet, profile->chain_id, wallet_factory); !r)
    co_return std::move(r).take_error();

  // Step 9: the agent node: its network (no socket yet) and its protocol handler, which opens the
  //         key store with that password and keeps no copy of it. A key store that cannot be opened
  //         ends start-up here, before anything is announced: an agent that cannot persist key
  //         shares must not take part in key generation with them held only in memory.
  auto& io = static_cast<asio::io_context&>(asio::query(ex, asio::execution::context));
  // The network and the command loop each have a strand, so neither's work waits behind the other's.
  auto net_strand = asio::make_strand(io);
  auto loop_strand = asio::make_strand(io);
  // The shared state comes first of this step's parts: the owner checks below (the API's cache, the
  // policy reader) read the held wallets' records through it.
  auto shared = api::rest::make_shared_state();
  auto owner_cache = std::make_shared<api::rest::WalletOwnerCache>();
  owner_cache->set_recorded_owner_source(held_wallet_owners(shared));
  owner_cache->set_conflict_sink(owner_conflict_sink(shared));
  node::NodeServices services;
  // Owner lookups the handler makes run off the loop and answer on its strand.
  services.owner_lookup =
      std::make_shared<ChainOwnerLookup>(rpc_url, wallet_factory, owner_cache, blocking_pool(), loop_strand);
  auto registrar = std::make_shared<node::ChainWalletRegistrar>(blocking_pool());
  services.registrar = registrar;
  PolicyServices policies = make_policy_services(rpc_url, program_registry, wallet_factory, delegation_registry,
                                                 cli.program_registry_from_block.value_or(0),
                                                 held_wallet_owners(shared));
  // Policy programs run on a pool of their own; each verdict is handed back on the loop's strand.
  policies.gate->set_loop_post([loop_strand](std::function<void()> fn) { asio::post(loop_strand, std::move(fn)); });
  services.policy = policies.gate;
  // One record of used owner proofs for the API and the protocol: a proof the API took is used for
  // the members' checks, and one a member admitted off the network is used for the API.
  auto used_proofs = api::rest::make_used_proofs();
  services.used_proofs = used_proofs;
  // While the runtime's workers sleep out wake-up windows, gossip's signature work stays on them.
  services.network_tuning.network_has_time = [] {
    return async::runtime_spare_time().load(std::memory_order_relaxed);
  };
  if (auto port = settings::mdns_port()) {
    spdlog::warn("TALLOWMAR_MDNS_PORT is set: local peer discovery uses UDP port {} instead of 5353", *port);
    services.network_tuning.mdns_port = *port;
  }
  auto created = node::AgentNode::create(net_strand, std::move(config), std::move(startup_wallet->keystore_password),
                                         std::move(services));
  if (!created) co_return Error{tui::onboarding::explain_keystore_error(created.error(), data_dir)};
  std::unique_ptr<node::AgentNode> agent_node = std::move(created).value();
  // Programs see the stored record's chain and address; the gate runs on the loop, as the handler does.
  policies.gate->set_wallet_info([handler = &agent_node->protocol()](const std::string& wallet_id) {
    const auto& records = handler->wallet_metadata();
    auto it = records.find(wallet_id);
    return it == records.end() ? wasm_loader::PolicyGate::WalletInfo{}
                               : wasm_loader::PolicyGate::WalletInfo{it->second.chain, it->second.address};
  });
  // The wallets are loaded: only their programs are compiled, and what the last run kept is enforced.
  keep_policies(
      policies, data_dir,
      [handler = &agent_node->protocol()](const std::string& wallet_id) { return handler->wallets().contains(wallet_id); },
      [handler = &agent_node->protocol()] {
        std::set<std::string> ids;
        for (const auto& [id, keys] : handler->wallets()) ids.insert(id);
        return ids;
      });
  if (auto r = use_test_paillier_primes(*agent_node); !r) co_return std::move(r).take_error();
  const std::string peer_id = agent_node->local_peer_text();

  spdlog::info("P2P port: {}", cli.port);
  spdlog::info("API port: {}", cli.api_port);
  spdlog::info("RPC: {}", redact_url(rpc_url));
  spdlog::info("\U0001f4b0 Wallet: {}", wallet.address());
  spdlog::info("Data dir: {}", data_dir.string());

  // Step 10: the shared state's other sinks, the command channel, peer id and statistics.
  policies.gate->set_progress_sink([shared](const std::string& line) {
    api::rest::with_state(*shared, [&](api::rest::SharedState& s) { s.policy_sync = line; });
  });
  policies.gate->set_stall_sink([shared](const std::optional<wasm_loader::SyncStall>& stall) {
    api::rest::with_state(*shared, [&](api::rest::SharedState& s) {
      if (!stall) return s.policy_sync_stuck.reset();
      s.policy_sync_stuck = api::rest::PolicySyncStuck{stall->block, stall->error, stall->failed_attempts,
                                                       static_cast<std::uint64_t>(stall->retry_after.count())};
    });
  });
  registrar->set_status_sink(shared);
  auto [command_tx, command_rx] = api::rest::command_channel();
  spdlog::info("Agent peer ID: {}", peer_id);
  api::rest::with_state(*shared, [&](api::rest::SharedState& s) {
    s.peer_id = peer_id;
    s.stats_path = (data_dir / "stats.json").string();
    s.load_stats();
  });

  // Step 11: external address, then the node start: listeners, bootstrap dials, relays, topics.
  const std::string ip = co_await external_ip(cli);
  {
    const std::string external = "/ip4/" + ip + "/tcp/" + std::to_string(cli.port);
    auto add = [net = agent_node->network(), external]() -> asio::awaitable<void> {
      net->add_external_address(external);
      co_return;
    };
    co_await asio::co_spawn(net_strand, std::move(add), asio::use_awaitable);
  }
  auto started = co_await asio::co_spawn(net_strand, agent_node->start(), asio::use_awaitable);
  if (!started) co_return std::move(started).take_error();

  // Step 12: on-chain registry phase, first half: find the registered agents and dial them. This
  //          agent registers itself only once its API port and socket are bound (step 15), so a
  //          bind failure never leaves a paid registration behind.
  const bool registry_enabled = !cli.no_registry;
  const RegistryTarget registry_target{rpc_url, registry, peer_id};
  if (registry_enabled) {
    auto found = co_await discover_registered_agents(blocking_pool(), registry_target, kRegistryLimits.discovery);
    auto to_dial = entries_to_dial(std::move(found), is_public_ipv4(ip));
    network::p2p::P2PNetwork* net = agent_node->network();
    DialFn dial = [&net_strand, net](std::string addr) -> asio::awaitable<std::optional<std::string>> {
      auto attempt = [net, addr = std::move(addr)]() -> asio::awaitable<std::optional<std::string>> {
        auto dialed = co_await net->dial_peer(addr);
        if (dialed) co_return std::nullopt;
        co_return dialed.error().display();
      };
      co_return co_await asio::co_spawn(net_strand, std::move(attempt), asio::use_awaitable);
    };
    co_await dial_registered_agents(to_dial, dial);
  }

  // Step 13: take the network for its own task; router state (rate limiters, owner cache, node
  //          wallet copy) and router.
  auto network = agent_node->take_network();
  if (!network) co_return std::move(network).take_error();
  auto app = std::make_shared<api::rest::AppState>(shared, command_tx, broadcaster);
  app->rpc_url = rpc_url;
  app->wallet_factory = wallet_factory;
  app->owner_cache = owner_cache;
  app->used_proofs = used_proofs;
  app->node_wallet = std::make_shared<const crypto::NodeWallet>(wallet.clone());
  // The engines join the router state here: the delegation engine (shared with the protocol
  // handler's slot), the atomic coordinator behind /sign-atomic and the cross-chain engines, each
  // with its routes.
  app->delegation_engine = policies.engine;
  app->atomic_coordinator = std::make_shared<atomic::AtomicCoordinator>();
  api::rest::add_cross_chain_engines(*app);
  api::rest::Router router = agent_router();

  // Step 14: the TCP API on all IPv4 interfaces, then the Unix-domain socket. Either failing ends
  //          start-up, before anything is registered.
  api::server::ServerConfig server_config;
  server_config.endpoint = asio::ip::tcp::endpoint(asio::ip::address_v4::any(), cli.api_port);
  auto server = api::server::ApiServer::start(io, app, std::move(router), server_config);
  if (!server) co_return std::move(server).take_error();
  spdlog::info("REST API listening on http://0.0.0.0:{}", cli.api_port);
  auto sock_path = socket_path(cli);
  if (!sock_path) {
    (*server)->stop();
    co_return std::move(sock_path).take_error();
  }
  auto acceptor = bind_socket(ex, *sock_path);
  if (!acceptor) {
    (*server)->stop();
    co_return std::move(acceptor).take_error();
  }
  spdlog::info("Unix socket listening on {}", sock_path->string());

  // Step 15: self-registration, now that nothing later in start-up can fail.
  if (registry_enabled)
    co_await register_this_agent(blocking_pool(), registry_target, ip, cli.port, kRegistryLimits.registration, shared);

  // Ctrl+C (SIGINT) and SIGTERM, which `stop` and every service manager send, are caught from
  // here on rather than at the first poll of the wait, so that a signal sent by someone who just
  // saw the PID file always takes the shutdown path.
  asio::signal_set signals(ex, SIGINT, SIGTERM);

  spdlog::info("Tallowmar Agent is running");
  write_run_files(data_dir, cli.api_port);
  if (!interactive) spdlog::info("  Press Ctrl+C to shutdown");

  // Step 16: the network task, on the network's strand. It runs until the process exits: no
  // cancellation slot is bound to it, because a slot whose signal dies with this frame would be
  // touched by the task's next wait while the runtime winds down.
  asio::co_spawn(net_strand, network::p2p::P2PNetwork::run(std::move(network).value()), asio::detached);

  // Step 17: the maintenance managers (health monitor, key rotation, share verification), handed
  //          to the command loop below; the loop builds its own connection pool, direct-messaging
  //          state and upgrade monitor. Interactive: the start banner, with the balance asked of
  //          the chain off the I/O threads.
  auto maintenance =
      node::MaintenanceManagers::create(peer_id, tallowmar::maintenance::system_clock(), test_rotation_interval());
  if (interactive) {
    auto query = [rpc_url, address = wallet.address()] { return fetch_balance_rpc(rpc_url, address); };
    auto balance = co_await run_blocking(blocking_pool(), std::move(query), kBalanceTimeout + std::chrono::seconds(2));
    tui::print_start_banner({.chain_id = profile->chain_id,
                             .wallet_address = wallet.address(),
                             .balance = balance ? std::move(*balance) : std::nullopt,
                             .p2p_port = cli.port,
                             .api_port = cli.api_port,
                             .socket_path = sock_path->string()});
    asio::steady_timer pause(ex, std::chrono::milliseconds(1200));
    co_await pause.async_wait(asio::use_awaitable);
  }
  asio::co_spawn(ex, update_check_task(settings::update_check_url(), shared), asio::detached);
  asio::co_spawn(ex, atomic_follow_task(app), asio::detached);

  // The on-chain jobs of the loop's timers (discovery, heartbeat transaction, withdrawal, upgrade
  // poll) and its fee payments. They run on threads of their own and report back on a channel, so
  // a hung chain endpoint never stalls the loop.
  auto [chain_report_tx, chain_report_rx] = async::unbounded_channel<node::chain_ticks::ChainReport>();
  auto chain_jobs = std::make_unique<node::chain_ticks::ChainJobs>(
      node::chain_ticks::ChainSettings{
          .rpc_url = rpc_url,
          .registry = registry,
          .fee_collector = fee_collector,
          .wallet_factory = wallet_factory,
          .own_address = wallet.address(),
          .own_peer_id = peer_id,
          .own_multiaddr = "/ip4/" + ip + "/tcp/" + std::to_string(cli.port) + "/p2p/" + peer_id,
      },
      ex, std::move(chain_report_tx));

  // The command loop, on its own strand. The final wait cancels it when another branch ends first.
  node::CommandLoopContext loop_ctx{
      .node = std::move(agent_node),
      .commands = std::move(command_rx),
      .shared_state = shared,
      .broadcaster = broadcaster,
      .registry_enabled = registry_enabled,
      .node_wallet = std::make_shared<const crypto::NodeWallet>(wallet.clone()),
      .chain = std::move(chain_jobs),
      .chain_reports = std::move(chain_report_rx),
      .policy_sync = policies.gate->has_registry() ? std::function<void()>([gate = policies.gate] { gate->sync_tick(); })
                                                   : std::function<void()>{},
      .policy_sync_period = policy_sync_period(),
      .maintenance = std::move(maintenance),
  };
  auto [loop_done_tx, loop_done_rx] = async::oneshot<bool>();
  auto loop_cancel = std::make_shared<asio::cancellation_signal>();
  asio::co_spawn(loop_strand, node::run_command_loop(std::move(loop_ctx)),
                 asio::bind_cancellation_slot(loop_cancel->slot(),
                                              // The handler keeps the signal alive for as long as
                                              // the loop may still look at its slot.
                                              [tx = std::move(loop_done_tx), keep = loop_cancel](std::exception_ptr) mutable {
                                                // Its end is the value; an exception is a cancellation.
                                                (void)std::move(tx).send(true);
                                              }));
  auto command_loop = [&]() -> asio::awaitable<void> { (void)co_await loop_done_rx.recv(); };

  // The final wait: the first branch to end ends the agent. Interactive: the dashboard (or an
  // outside signal); headless: Ctrl+C or SIGTERM.
  tui::app::TuiConfig tui_config{.shared = shared,
                                 .broadcaster = broadcaster,
                                 .network_name = std::string{profile->name},
                                 .rpc_url = rpc_url,
                                 .fee_collector = fee_collector,
                                 .chain_id = profile->chain_id,
                                 .api_port = cli.api_port,
                                 .registry_enabled = registry_enabled,
                                 .update_url = settings::update_check_url()};
  auto last_branch = [&]() -> asio::awaitable<void> {
    if (interactive) co_await dashboard_or_ctrl_c(std::move(tui_config), wallet.clone(), signals);
    else co_await wait_for_stop_signal(signals);
  };
  {
    auto winner = co_await async::select(wait_forever(), wait_forever(), command_loop(), last_branch());
    (*server)->stop();
    acceptor->close();
    if (winner.index() != 2) {
      // Abandoned where it stands, without the drain; waited for so the key store closes before exit.
      asio::post(loop_strand, [loop_cancel] { loop_cancel->emit(asio::cancellation_type::terminal); });
      (void)co_await wait_at_most(command_loop(), std::chrono::seconds(10));
    }
    switch (winner.index()) {
      case 0: spdlog::info("TCP REST API server ended"); break;
      case 1: break;  // the socket holder never ends
      case 2: spdlog::info("Command loop ended"); break;
      case 3: spdlog::info("TUI/signal handler ended"); break;
    }
  }

  // Shutdown.
  if (registry_enabled)
    co_await deactivate_this_agent(blocking_pool(), registry_target, kRegistryLimits.deactivation, shared);
  remove_run_files(data_dir);
  remove_own_socket(*sock_path);
  // The network task is not cancelled here: the exit that follows releases the swarm and every
  // connection at once.
  spdlog::info("Shutting down...");
  spdlog::info("Goodbye!");
  co_return 0;
}

}  // namespace tallowmar::main
