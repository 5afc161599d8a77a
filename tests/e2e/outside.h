// Callers that the agent does not count as local, and the clients the end-to-end API tests drive.
//
// Every 127.x address is loopback to the agent, so a caller "from elsewhere" needs an address that
// is not: `Outside` makes a network namespace of the test's own (root and `ip netns`), joined to
// this host by a veth pair with a /30 of 10/8 picked from the process id, so parallel runs never
// share names or addresses. The agent's API listens on every IPv4 interface, so the namespace
// reaches it at the host end of the pair, and the agent sees the namespace end as the peer address.
// The namespace (and with it both veth ends) is deleted by the destructor, also when a test fails.
//
// Requests are made with libcurl, from this namespace or, for `Outside::request`, from a thread
// that has entered the test's namespace. Child processes (the npm `ws` client, an SSE reader) write
// their output to a file and are killed by pid when their handle goes.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace e2e {

struct Call {
  std::string method = "GET";
  std::string url;
  std::string body;
  std::string content_type = "application/json";  // sent with a body; empty: no Content-Type header
  std::vector<std::string> headers;               // extra "Name: value" lines
  std::string source_ip;                          // bind the client socket to this address (127.x)
  bool http2 = false;                             // HTTP/2 with prior knowledge instead of HTTP/1.1
};

struct Reply {
  long status = 0;  // 0: no answer
  long http_version = 0;  // CURL_HTTP_VERSION_1_1 or CURL_HTTP_VERSION_2_0 of the answer
  std::string body;
  std::map<std::string, std::string> headers;  // names in lower case
  std::string header(const std::string& lower_name) const {
    auto it = headers.find(lower_name);
    return it == headers.end() ? "" : it->second;
  }
  nlohmann::json json() const { return nlohmann::json::parse(body, nullptr, false); }
};

// One request with a 10 s limit, made from the caller's network namespace.
Reply request(const Call& call);

class Outside {
 public:
  // Nothing when this machine cannot make one (not root, no `ip netns`); `why` then says so.
  static std::unique_ptr<Outside> create(std::string& why);
  ~Outside();
  Outside(const Outside&) = delete;
  Outside& operator=(const Outside&) = delete;

  const std::string& name() const { return name_; }
  const std::string& host_ip() const { return host_ip_; }      // this host's end: where the agent is reached
  const std::string& caller_ip() const { return caller_ip_; }  // the namespace's end: what the agent sees
  std::string url(int port, const std::string& path) const {
    return "http://" + host_ip_ + ":" + std::to_string(port) + path;
  }
  // The request made from inside the namespace.
  Reply request(const Call& call) const;
  // The command line prefix that runs a program inside the namespace.
  std::vector<std::string> exec_prefix() const { return {"ip", "netns", "exec", name_}; }

 private:
  Outside() = default;
  std::string name_, host_end_, host_ip_, caller_ip_;
  bool made_ = false;
};

// A child process whose standard output and error go to `output_file`.
class Child {
 public:
  Child(std::vector<std::string> argv, std::filesystem::path output_file);
  ~Child();
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  std::string output() const;
  std::vector<std::string> lines() const;

 private:
  pid_t pid_ = -1;
  std::filesystem::path out_;
};

// node with one of the test scripts (tests/e2e/*.mjs or tests/api/*.mjs) and its arguments.
std::vector<std::string> node_script(const std::string& relative_path, std::vector<std::string> args);

// Owner proofs made by ethers 6 `signTypedData` (tests/e2e/proofs.mjs). Each case is
// {key, walletId, action, timestamp} and may set chainId and verifyingContract (the testnet
// profile's by default); the answer per case is {address, signature}.
nlohmann::json ethers_proofs(const nlohmann::json& cases);

// The testnet profile's chain id and wallet factory: the typed-data domain of every proof.
inline constexpr std::uint64_t kTestnetChainId = 800800;
inline constexpr const char* kTestnetFactory = "0x9fe46736679d2d9a65f0992f2272de9f3c7fa6e0";

std::uint64_t unix_now();
std::string hex_of(std::string_view text);

}  // namespace e2e
