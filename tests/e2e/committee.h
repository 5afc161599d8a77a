// Three real agent processes on loopback forming one committee, for the end-to-end tests and the
// end-to-end benchmark: their own HOMEs, free ports, registry use off, the second and third
// bootstrapping to the first, and a loopback stand-in for the chain that reports every wallet as
// having no registered owner (so the committee accepts a loopback caller's node-signed requests).
#pragma once

#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <string>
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
  std::string api(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(api_port) + path; }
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
  // Wallets the stand-in reports as owned (wallet id -> owner address); every other one has none.
  std::map<std::string, std::string> owners;
  // The second and third member bootstrap to the first's QUIC address instead of its TCP one.
  bool bootstrap_over_quic = false;
  // Another agent executable for all three members (the benchmark's baseline); empty: the built one.
  std::string binary;
};

class Committee {
 public:
  // Starts the three agents and waits until each sees the other two.
  explicit Committee(CommitteeOptions options = {});
  ~Committee();
  Member& operator[](std::size_t i) { return members_[i]; }
  std::vector<std::string> peer_ids() const;
  const harness::HttpFixture& chain() const { return *chain_; }
  // Calls the chain endpoint took and never answered.
  std::size_t stalled_calls() const;
  std::string dump() const;  // every agent's output, for failure messages

  // POST /dkg/initiate on member 0 and wait until every member lists the wallet; its "address".
  std::optional<std::string> create_wallet(const std::string& wallet_id, const std::string& curve,
                                           std::chrono::milliseconds limit = std::chrono::seconds(60));
  // POST /sign on `member`, then GET /sign/:id until complete; the signature hex.
  std::optional<std::string> sign(std::size_t member, const std::string& wallet_id, const std::string& message_hex,
                                  std::string* request_id = nullptr);
  // How many lines of every agent's output contain `text`.
  std::size_t count_in_output(const std::string& text) const;

 private:
  std::unique_ptr<harness::HttpFixture> chain_;
  std::vector<Member> members_;
};

}  // namespace e2e
