// An agent's API without sockets: the real router and handlers, a command receiver standing in for
// the command loop (it answers each start's reply with `verdict` and leaves the command queued for
// the test), a pinned proof clock and an owner lookup answered from a table. Requests carry
// whatever peer address a test gives them, so remote callers need no second machine.
#pragma once

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <fstream>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "libs/p2p/identity.h"
#include "src/api/rest/signing_routes.h"
#include "src/atomic/atomic_coordinator.h"

namespace tallowmar::api::testing {

namespace rest = tallowmar::api::rest;

#ifndef TALLOWMAR_API_TEST_DIR
#define TALLOWMAR_API_TEST_DIR "tests/api"
#endif

// The ethers-made proofs of testdata/owner_proofs.json (owner_proofs.mjs).
struct Proofs {
  std::string owner, other;
  std::uint64_t timestamp = 0;
  std::map<std::string, std::string> sig;

  static const Proofs& get() {
    static const Proofs p = [] {
      std::ifstream in(std::string(TALLOWMAR_API_TEST_DIR) + "/testdata/owner_proofs.json");
      auto doc = nlohmann::json::parse(in);
      Proofs out;
      out.owner = doc["owner"];
      out.other = doc["other"];
      out.timestamp = doc["timestamp"];
      for (auto& [k, v] : doc["proofs"].items()) out.sig[k] = v;
      return out;
    }();
    return p;
  }
};

inline const char* kZeroOwner = "0x0000000000000000000000000000000000000000";

// Headers a client sends as well: the Host it dialled (a local one, as curl on this machine sends)
// and an Origin when a browser page made the request.
struct ClientHeaders {
  std::string host = "127.0.0.1:8080";
  std::string origin;
};

struct Api {
  boost::asio::io_context io;
  std::shared_ptr<rest::AppState> app;
  std::optional<rest::CommandReceiver> commands;
  rest::Router router = rest::create_router(rest::signing_routes());
  std::vector<std::string> peers;  // five valid peer ids; the first three hold "w-owned"
  std::atomic<std::uint64_t> now{Proofs::get().timestamp};
  rest::Verdict verdict;  // what the node answers every start it is asked for: nothing, it took it

  // wallet id -> owner, or an error text starting with "!"
  std::mutex owners_mutex;
  std::map<std::string, std::string> owners;

  Api() {
    auto [tx, rx] = rest::command_channel();
    commands.emplace(std::move(rx));
    app = std::make_shared<rest::AppState>(rest::make_shared_state(), std::move(tx),
                                           std::make_shared<rest::WsBroadcaster>());
    for (int i = 0; i < 5; ++i) peers.push_back(p2p::Identity::generate().peer_id().to_base58());
    owners = {{"w-owned", Proofs::get().owner}, {"w-zero", kZeroOwner}, {"w-down", "!RPC request failed: refused"}};
    app->owner_cache = std::make_shared<rest::WalletOwnerCache>(
        rest::OwnerCacheConfig{}, [this](std::string_view, std::string_view, std::string_view wallet)
                                      -> base::Result<std::string> {
          std::lock_guard lock(owners_mutex);
          auto it = owners.find(std::string(wallet));
          if (it == owners.end()) return std::string(kZeroOwner);
          if (it->second.starts_with("!")) return base::Error{it->second.substr(1)};
          return it->second;
        });
    app->unix_clock = [this] { return now.load(); };
    app->atomic_coordinator =
        std::make_shared<atomic::AtomicCoordinator>([this] { return static_cast<std::int64_t>(now.load()); });
    rest::with_state(*app->shared_state, [&](rest::SharedState& s) {
      s.peer_id = peers[0];
      for (const char* w : {"w-owned", "w-zero", "w-down"}) {
        s.wallet_ids.push_back(w);
        storage::WalletRecord r;
        r.wallet_id = w;
        r.committee = {peers[0], peers[1], peers[2]};
        r.threshold = 2;
        r.size = 3;
        s.wallets.push_back(r);
      }
    });
  }

  struct Answer {
    unsigned status = 0;
    std::string body;
    std::vector<std::pair<std::string, std::string>> headers;
    nlohmann::json json() const { return nlohmann::json::parse(body); }
    std::string error() const { return json().value("error", std::string("<no error member>")); }
  };

  using Headers = ClientHeaders;

  Answer call(boost::beast::http::verb method, std::string path, std::string body = {},
              std::string peer = "10.0.0.1", Headers headers = {}) {
    rest::Request req;
    req.method = method;
    req.path = std::move(path);
    req.content_type = "application/json";
    req.body = std::move(body);
    req.peer = boost::asio::ip::make_address(peer);
    req.host = std::move(headers.host);
    req.origin = std::move(headers.origin);
    auto done = boost::asio::co_spawn(io, rest::serve(router, *app, std::move(req)), boost::asio::use_future);
    // Until the route answers: a route that waits for the node's verdict on a start gets it here.
    for (;;) {
      io.restart();
      io.poll();
      if (done.wait_for(std::chrono::seconds(0)) == std::future_status::ready) break;
      answer_starts();
      std::this_thread::yield();
    }
    auto r = done.get();
    return {r.status, r.body, r.headers};
  }
  Answer post(std::string path, const nlohmann::json& body, std::string peer = "10.0.0.1", Headers headers = {}) {
    return call(boost::beast::http::verb::post, std::move(path), body.dump(), std::move(peer), std::move(headers));
  }
  Answer get(std::string path) { return call(boost::beast::http::verb::get, std::move(path)); }

  // Makes `wallet_id` one this agent holds (its keys, no committee record), as the signing routes
  // need of every wallet they take a request for.
  void hold(const std::string& wallet_id) {
    rest::with_state(*app->shared_state, [&](rest::SharedState& s) { s.wallet_ids.push_back(wallet_id); });
  }

  // Answers the reply of every queued command that carries one, and queues them all again in order.
  void answer_starts() {
    std::vector<rest::NodeCommand> queued;
    while (auto c = commands->try_recv()) queued.push_back(std::move(*c));
    for (auto& c : queued) {
      std::visit(
          [&](auto& cmd) {
            if constexpr (requires { cmd.reply; }) rest::answer(cmd.reply, verdict);
          },
          c);
      (void)app->command_tx.send(std::move(c));
    }
  }

  std::vector<rest::NodeCommand> drain() {
    std::vector<rest::NodeCommand> out;
    while (auto c = commands->try_recv()) out.push_back(std::move(*c));
    return out;
  }
};

}  // namespace tallowmar::api::testing
