// What the chain tests share: a real anvil node on a free loopback port, the compiled test
// contracts, a signer over one of anvil's well-known development keys, and a capture of the
// module's log lines.
#pragma once

#include <sys/types.h>

#include <array>
#include <atomic>
#include <mutex>
#include <thread>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "libs/base/result.h"
#include "libs/base/test_log.h"
#include "src/network/registry/settings.h"

namespace chain_test {

using tallowmar::network::registry::RecoverableSignature;
using tallowmar::network::registry::TxSigner;

// anvil's default accounts 0..3 (public development keys, funded with 10,000 ether on every start).
extern const std::array<const char*, 4> kDevKeys;
extern const std::array<const char*, 4> kDevAddresses;

// secp256k1 signing with libsecp256k1 directly: RFC 6979 nonces, low s, recovery id.
class KeySigner final : public TxSigner {
 public:
  explicit KeySigner(std::string_view private_key_hex);
  ~KeySigner() override;
  std::string address() const override { return address_; }
  base::Result<RecoverableSignature> sign_hash(const ec::Hash32& hash) const override;

 private:
  std::array<std::uint8_t, 32> key_{};
  std::string address_;
};

// A free TCP port on 127.0.0.1 at the time of asking.
int free_port();

// An anvil process with instant mining and chain id 800800; stopped (and reaped) on destruction.
class Anvil {
 public:
  Anvil();
  ~Anvil();
  Anvil(const Anvil&) = delete;
  Anvil& operator=(const Anvil&) = delete;

  const std::string& url() const { return url_; }
  // One raw JSON-RPC call; asserts (fails the test) on transport errors.
  nlohmann::json rpc(const std::string& method, const nlohmann::json& params) const;
  // Deploys a compiled test contract from account 0 and returns its address.
  std::string deploy(const std::string& name, const std::string& ctor_args_hex = "") const;
  // eth_sendTransaction from an unlocked dev account; returns the receipt.
  nlohmann::json send_from(const std::string& from, const std::string& to, const std::string& data,
                           const std::string& value = "0x0") const;
  std::string call(const std::string& to, const std::string& data) const;
  // Balance in wei as a decimal string (exact, 256-bit).
  std::string balance(const std::string& address) const;

 private:
  pid_t pid_ = -1;
  std::string url_;
  std::filesystem::path state_dir_;
};

// Log lines of the registry's and the upgrade monitor's loggers while alive.
class LogCapture : public base::testing::LogCapture {
 public:
  LogCapture() : base::testing::LogCapture({"network::registry", "upgrade_monitor"}) {}
};

// A loopback HTTP server that answers every request with one fixed response, or (black hole)
// accepts connections and never answers. Serves until destroyed.
class CannedServer {
 public:
  // body empty and black_hole set: accept and stay silent.
  CannedServer(int status, std::string content_type, std::string body, bool black_hole = false);
  // Answers each request 200 with the JSON body that `answer` gives for the request's body (a
  // scripted node, or a proxy that acts between the requests it forwards).
  explicit CannedServer(std::function<std::string(const std::string& body)> answer);
  ~CannedServer();
  const std::string& url() const { return url_; }
  std::size_t requests() const { return requests_.load(); }
  std::string last_request() const;

 private:
  void serve();
  int listen_fd_ = -1;
  std::string url_;
  std::string response_;
  std::function<std::string(const std::string&)> answer_;
  bool black_hole_ = false;
  std::atomic<bool> stop_{false};
  std::atomic<std::size_t> requests_{0};
  mutable std::mutex mu_;
  std::string last_request_;
  std::vector<int> held_;
  std::thread thread_;
};

// Runs tests/chain/oracle.mjs (ethers 6) over a JSON array of cases and returns its answers.
nlohmann::json ethers_oracle(const nlohmann::json& cases);

// Hex-quantity to decimal text, 256-bit exact.
std::string quantity_to_decimal(const std::string& quantity);

}  // namespace chain_test
