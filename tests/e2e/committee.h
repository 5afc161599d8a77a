// Three real agent processes on loopback forming one committee, for the end-to-end tests and the
// end-to-end benchmark: their own HOMEs, free ports, registry use off, the second and third
// bootstrapping to the first, and a loopback stand-in for the chain that reports every wallet as
// having no registered owner (so the committee accepts a loopback caller's node-signed requests).
#pragma once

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

class Committee {
 public:
  // Starts the three agents and waits until each sees the other two. With `stalled_chain` the
  // chain endpoint still answers owner look-ups but takes every other call and never answers it.
  explicit Committee(bool stalled_chain = false);
  ~Committee();
  Member& operator[](std::size_t i) { return members_[i]; }
  std::vector<std::string> peer_ids() const;
  const harness::HttpFixture& chain() const { return *chain_; }
  // Calls the chain endpoint took and never answered.
  std::size_t stalled_calls() const;
  std::string dump() const;  // every agent's output, for failure messages

  // POST /dkg/initiate on member 0 and wait until every member lists the wallet; its "address".
  std::optional<std::string> create_wallet(const std::string& wallet_id, const std::string& curve);
  // POST /sign on `member`, then GET /sign/:id until complete; the signature hex.
  std::optional<std::string> sign(std::size_t member, const std::string& wallet_id, const std::string& message_hex,
                                  std::string* request_id = nullptr);

 private:
  std::unique_ptr<harness::HttpFixture> chain_;
  std::vector<Member> members_;
};

}  // namespace e2e
