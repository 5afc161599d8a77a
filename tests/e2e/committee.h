// Real agent processes on loopback forming one committee (three unless told otherwise), for the
// end-to-end tests and the end-to-end benchmark: their own HOMEs, free ports, registry use off,
// every other member bootstrapping to the first, and a loopback stand-in for the chain that reports
// every wallet the options give no owner as having none (so the committee accepts a loopback
// caller's node-signed requests). Members can be added later, killed, frozen, stopped and started again on
// the same HOME, ports and node wallet.
#pragma once

#include <chrono>
#include <cstdint>
#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "tests/process/harness.h"

namespace e2e {

struct HttpResult {
  long status = 0;
  std::string body;
};
// One request with a 10 s limit; status 0 when it could not be made.
HttpResult http(const std::string& method, const std::string& url, const std::string& body = "");

struct Member {
  std::unique_ptr<harness::TempHome> home;
  std::unique_ptr<harness::Agent> agent;
  int p2p_port = 0;
  int api_port = 0;
  std::string peer_id;
  std::vector<std::string> args;  // how it was started, for a restart
  std::map<std::string, std::string> env;
  std::string earlier_output;  // what the runs before the current one wrote
  std::string api(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(api_port) + path; }
  bool running() const { return agent != nullptr; }
  std::string output() const { return earlier_output + (agent ? agent->output() : std::string()); }
};

struct CommitteeOptions {
  // The chain endpoint still answers owner look-ups but takes every other call and never answers.
  bool stalled_chain = false;
  // A file of Paillier prime pairs ("p q" hex per line, one pair per member at least): member i is
  // started with its own file holding pair i (TALLOWMAR_TEST_PAILLIER_PRIMES), so ECDSA key
  // generation skips the safe-prime search. Empty: every member searches, as in production.
  std::string primes_fixture;
  // A real chain endpoint (anvil) for every member in place of the stand-in.
  std::string rpc_url;
  // Wallets with an owner (wallet id -> owner address): create_wallet makes each for that owner as
  // its creator, and the stand-in names the owner too; every other one has none.
  std::map<std::string, std::string> owners;
  // The second and third member bootstrap to the first's QUIC address instead of its TCP one.
  bool bootstrap_over_quic = false;
  // More command-line arguments and environment for every member.
  std::vector<std::string> extra_args;
  std::map<std::string, std::string> env;
  // How many agents start (at most seven).
  std::size_t size = 3;
  // Another agent executable for every member (the benchmark's baseline); empty: the built one.
  std::string binary;
};

class Committee {
 public:
  // Starts the agents and waits until each sees all the others.
  explicit Committee(CommitteeOptions options = {});
  ~Committee();
  Member& operator[](std::size_t i) { return members_[i]; }
  std::size_t size() const { return members_.size(); }
  std::vector<std::string> peer_ids() const;

  // Starts one more agent, bootstrapping to the first, and waits until it sees every running member;
  // its index.
  std::size_t add_member();
  // SIGKILL: no shutdown of any kind; the HOME stays as the process left it.
  void kill(std::size_t i);
  // SIGINT and wait for the agent to exit.
  void stop(std::size_t i);
  // SIGSTOP / SIGCONT: the process stops reading, its kernel still takes what peers send.
  void freeze(std::size_t i);
  void thaw(std::size_t i);
  // Starts a stopped or killed member again, on its own HOME, and waits until it sees every other
  // running member.
  void restart(std::size_t i);
  const harness::HttpFixture& chain() const { return *chain_; }
  // Calls the chain endpoint took and never answered.
  std::size_t stalled_calls() const;
  std::string dump() const;  // every agent's output, for failure messages

  // POST /dkg/initiate on member 0 for every member (naming its creator when the options give the
  // wallet an owner) and wait until every member lists the wallet; its "address".
  std::optional<std::string> create_wallet(const std::string& wallet_id, const std::string& curve,
                                           std::chrono::milliseconds limit = std::chrono::seconds(60),
                                           std::uint16_t threshold = 2);
  // POST /sign on `member` (with `extra` fields in the body, such as an owner's proof), then GET
  // /sign/:id until complete; the signature hex.
  std::optional<std::string> sign(std::size_t member, const std::string& wallet_id, const std::string& message_hex,
                                  std::string* request_id = nullptr, const nlohmann::json& extra = nlohmann::json::object());
  // How many times `text` occurs in every agent's output (every run of it).
  std::size_t count_in_output(const std::string& text) const;
  // ... in one member's.
  std::size_t count_in_output(std::size_t i, const std::string& text) const;

 private:
  void start(Member& m, std::size_t index, bool bootstrap);
  void wait_connected(std::size_t i);
  std::unique_ptr<harness::Agent> launch(const Member& m) const;

  std::unique_ptr<harness::HttpFixture> chain_;
  std::vector<Member> members_;
  std::vector<std::string> primes_;
  std::string rpc_url_, mdns_port_;
  std::vector<std::string> extra_args_;
  std::map<std::string, std::string> extra_env_;
  std::string binary_;
  std::map<std::string, std::string> owners_;
  bool stalled_chain_ = false;
  bool bootstrap_over_quic_ = false;
};

// Reads one agent's /events/signing stream on a thread of its own and notes when each request's
// signing_complete event came in. Tests that must tell "at once" from "at the next sync" measure
// from that moment, so what the signing itself took on a busy machine does not count.
class SigningEvents {
 public:
  using Time = std::chrono::steady_clock::time_point;
  explicit SigningEvents(const std::string& url);
  ~SigningEvents();
  SigningEvents(const SigningEvents&) = delete;
  SigningEvents& operator=(const SigningEvents&) = delete;

  // Whether the stream answered 200 and is being read (waits up to `limit`).
  bool open(std::chrono::milliseconds limit = std::chrono::seconds(15)) const;
  // When `request_id`'s signing_complete came in, waiting up to `limit` for it.
  std::optional<Time> completed(const std::string& request_id, std::chrono::milliseconds limit) const;

 private:
  static std::size_t on_bytes(char* p, std::size_t s, std::size_t n, void* self);
  static std::size_t on_header(char* p, std::size_t s, std::size_t n, void* self);
  static int on_progress(void* self, long, long, long, long);
  void take(std::string_view bytes);

  std::string url_;
  std::atomic<bool> stop_{false}, open_{false};
  mutable std::mutex mu_;
  std::string pending_;
  std::map<std::string, Time> completed_;
  std::thread reader_;
};

}  // namespace e2e
