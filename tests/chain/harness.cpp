/*
 * Gives chain tests a live local node, a key-based signer, a scripted HTTP server and reference
 * answers from a Node script. Once the node answers its first poll, calls to it go through
 * Anvil::rpc, which hands back the whole JSON-RPC reply and leaves its callers to look for
 * "result"; deploy builds on send_from, which waits for a receipt. CannedServer runs its own
 * thread: a mutex guards the last request and the answer function, and atomics carry the counter
 * and stop flag. Failed checks throw through fail.
 */
#include "tests/chain/harness.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <secp256k1.h>
#include <secp256k1_recovery.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/multiprecision/cpp_int.hpp>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <random>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "libs/base/hex.h"
#include "libs/base/test_ports.h"
#include "libs/ec/keccak.h"
#include "src/network/registry/rpc.h"

namespace chain_test {

namespace reg = tallowmar::network::registry;
using nlohmann::json;

// Entry i is the private key of entry i in kDevAddresses, so the two arrays must keep the same
// order.
const std::array<const char*, 4> kDevKeys = {
    "ac0974bec39a17e36ba4a6b4d238ff944bacb478cbed5efcae784d7bf4f2ff80",
    "59c6995e998f97a5a0044966f0945389dc9e86dae88c7a8412f4603b6b78690d",
    "5de4111afa1a4b94908f83103eb1f1706367c2e68ca870fc3fb9a804cdab365a",
    "7c852118294e51e653712a81e05800f419141751be58f605c371e15141b007a6",
};
const std::array<const char*, 4> kDevAddresses = {
    "0xf39fd6e51aad88f6f4ce6ab8827279cfffb92266",
    "0x70997970c51812dc3a010c7d01b50e0d17dc79c8",
    "0x3c44cdddb6a900fa2b585dd299e03d12fa4293bc",
    "0x90f79bf6eb2c4f870365e785982e1f101e93b906",
};

namespace {

// Created on first use and shared by every signer for the life of the process; the static
// initialisation is thread-safe.
secp256k1_context* ctx() {
  static secp256k1_context* c = secp256k1_context_create(SECP256K1_CONTEXT_NONE);
  return c;
}

[[noreturn]] void fail(const std::string& what) { throw std::runtime_error(what); }

}  // namespace

KeySigner::KeySigner(std::string_view private_key_hex) {
  if (!base::from_hex_into(private_key_hex, key_, /*allow_prefix=*/true)) fail("bad test key");
  secp256k1_pubkey pub;
  // Fails for a key that is zero or not below the curve order, even when it is 32 bytes of good
  // hex.
  if (!secp256k1_ec_pubkey_create(ctx(), &pub, key_.data())) fail("bad test key");
  std::array<std::uint8_t, 65> ser;
  size_t len = ser.size();
  secp256k1_ec_pubkey_serialize(ctx(), ser.data(), &len, &pub, SECP256K1_EC_UNCOMPRESSED);
  // The serialized key is a 0x04 tag, then 32 bytes each of X and Y. The address hashes only those
  // 64 bytes and keeps the last 20 of the 32-byte digest, hence offsets 1 and 12.
  auto h = ec::keccak256(std::span(ser.data() + 1, 64));
  address_ = "0x" + base::to_hex(std::span(h.data() + 12, 20));
}

KeySigner::~KeySigner() { std::fill(key_.begin(), key_.end(), 0); }

base::Result<RecoverableSignature> KeySigner::sign_hash(const ec::Hash32& hash) const {
  secp256k1_ecdsa_recoverable_signature sig;
  // The null nonce function selects the library's deterministic default, so the same key and hash
  // give the same signature on each run.
  if (!secp256k1_ecdsa_sign_recoverable(ctx(), &sig, hash.data(), key_.data(), nullptr, nullptr))
    return base::Error{"Signing failed: secp256k1 refused"};
  RecoverableSignature out{};
  int recid = 0;
  secp256k1_ecdsa_recoverable_signature_serialize_compact(ctx(), out.data(), &recid, &sig);
  // Bytes 0 to 63 hold r and s; byte 64 is the raw recovery id, 0 to 3, with no 27 added.
  out[64] = static_cast<std::uint8_t>(recid);
  return out;
}

int free_port() { return base::testing::unused_port(); }

Anvil::Anvil() {
  std::string bin = std::string(CHAIN_TEST_DIR) + "/node_modules/@foundry-rs/anvil-linux-amd64/bin/anvil";
  if (::access(bin.c_str(), X_OK) != 0) fail("anvil not installed: run scripts/deps.sh (npm ci in tests/chain)");
  char tmpl[] = "/tmp/chain-test-XXXXXX";
  if (!::mkdtemp(tmpl)) fail("mkdtemp failed");
  state_dir_ = tmpl;
  // A port is only known to be free when asked for, and another process may take it before anvil
  // binds. Each attempt therefore picks a new one.
  for (int attempt = 0; attempt < 5; ++attempt) {
    int port = free_port();
    url_ = "http://127.0.0.1:" + std::to_string(port);
    pid_ = ::fork();
    // The death signal survives exec, so anvil goes away even if the tests crash before the
    // destructor runs. Linux ties it to the thread that forked, so that thread must outlive the
    // node.
    if (pid_ == 0) {
      ::prctl(PR_SET_PDEATHSIG, SIGKILL);
      int devnull = ::open("/dev/null", O_WRONLY);
      ::dup2(devnull, 1);
      ::dup2(devnull, 2);
      std::string p = std::to_string(port);
      std::string home = state_dir_.string();
      ::setenv("HOME", home.c_str(), 1);  // anvil keeps its cache under $HOME/.foundry
      ::execl(bin.c_str(), "anvil", "--host", "127.0.0.1", "--port", p.c_str(), "--chain-id", "800800",
              "--accounts", "4", "--silent", static_cast<char*>(nullptr));
      ::_exit(127);
    }
    for (int i = 0; i < 300; ++i) {
      int status;
      // The child has already exited, through a failed exec or anvil giving up. Setting pid_ to -1
      // skips the kill below and moves on to the next attempt.
      if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = -1;
        break;
      }
      auto client = reg::build_client();
      auto r = client->post_json(url_, reg::rpc_request_body("eth_chainId", json::array()));
      if (std::holds_alternative<std::string>(r)) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    // Still running but silent after 300 polls: kill and reap it before the next fork overwrites
    // pid_.
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
      pid_ = -1;
    }
  }
  fail("anvil did not start");
}

Anvil::~Anvil() {
  if (pid_ > 0) {
    ::kill(pid_, SIGTERM);
    // Allows about 2 s (100 waits of 20 ms) for a clean exit before SIGKILL. Once reaped, pid_
    // becomes -1 so that a reused process id is not signalled.
    for (int i = 0; i < 100; ++i) {
      if (::waitpid(pid_, nullptr, WNOHANG) == pid_) {
        pid_ = -1;
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  // The error_code overload reports failure without throwing, as a destructor must not throw here.
  std::error_code ec;
  std::filesystem::remove_all(state_dir_, ec);
}

json Anvil::rpc(const std::string& method, const json& params) const {
  auto client = reg::build_client();
  if (!client) fail(client.error());
  auto r = client->post_json(url_, reg::rpc_request_body(method, params));
  if (!std::holds_alternative<std::string>(r)) fail("anvil rpc failed: " + std::get<1>(r).message);
  return json::parse(std::get<std::string>(r));
}

// A reverted transaction still has a receipt, so callers that care must check "status" as deploy
// does.
json Anvil::send_from(const std::string& from, const std::string& to, const std::string& data,
                      const std::string& value) const {
  json tx = {{"from", from}, {"data", data}, {"value", value}, {"gas", "0x1000000"}};
  // Leaving "to" out is what makes the transaction a contract creation.
  if (!to.empty()) tx["to"] = to;
  json r = rpc("eth_sendTransaction", json::array({tx}));
  if (!r.contains("result")) fail("eth_sendTransaction: " + r.dump());
  // The receipt is null until the transaction is mined; this polls for about 2 s plus request
  // time.
  for (int i = 0; i < 200; ++i) {
    json receipt = rpc("eth_getTransactionReceipt", json::array({r["result"]}));
    if (receipt.contains("result") && !receipt["result"].is_null()) return receipt["result"];
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  fail("no receipt for " + r.dump());
}

std::string Anvil::deploy(const std::string& name, const std::string& ctor_args_hex) const {
  // Read and parsed once, on the first deploy. If the lambda throws, the static stays
  // uninitialised and the next call tries again.
  static const json contracts = [] {
    std::ifstream in(CHAIN_TEST_CONTRACTS);
    if (!in) fail("compiled contracts missing: " + std::string(CHAIN_TEST_CONTRACTS));
    return json::parse(in);
  }();
  // Constructor arguments follow the bytecode directly, so ctor_args_hex must be ABI-encoded hex
  // without a 0x prefix. An unknown contract name throws from at().
  std::string code = contracts.at(name).at("bytecode").get<std::string>() + ctor_args_hex;
  json receipt = send_from(kDevAddresses[0], "", code);
  if (receipt["status"] != "0x1") fail("deploy of " + name + " failed");
  return receipt["contractAddress"].get<std::string>();
}

std::string Anvil::call(const std::string& to, const std::string& data) const {
  json r = rpc("eth_call", json::array({json{{"to", to}, {"data", data}}, "latest"}));
  // An error reply, such as one for a reverted call, has no "result" and ends up here.
  if (!r.contains("result")) fail("eth_call: " + r.dump());
  return r["result"].get<std::string>();
}

std::string Anvil::balance(const std::string& address) const {
  json r = rpc("eth_getBalance", json::array({address, "latest"}));
  return quantity_to_decimal(r.at("result").get<std::string>());
}

std::string quantity_to_decimal(const std::string& quantity) {
  // The prefix makes the number parser read hex; without it, digits would count as decimal. Both
  // "0x64" and "64" give "100".
  boost::multiprecision::uint256_t v(quantity.starts_with("0x") ? quantity : "0x" + quantity);
  return v.str();
}

CannedServer::CannedServer(int status, std::string content_type, std::string body, bool black_hole)
    : black_hole_(black_hole) {
  listen_fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
  int one = 1;
  ::setsockopt(listen_fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  // Zeroing leaves the port at 0, so the kernel picks a free one at bind; getsockname then reads
  // it back for url_.
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) fail("bind failed");
  socklen_t len = sizeof a;
  ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&a), &len);
  ::listen(listen_fd_, 64);
  url_ = "http://127.0.0.1:" + std::to_string(ntohs(a.sin_port));
  response_ = "HTTP/1.1 " + std::to_string(status) + " Canned\r\nContent-Type: " + content_type +
              "\r\nContent-Length: " + std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
  // Started last because serve() reads the socket, response_ and black_hole_ without a lock.
  thread_ = std::thread([this] { serve(); });
}

CannedServer::CannedServer(std::function<std::string(const std::string& body)> answer)
    : CannedServer(200, "application/json", "") {
  // The delegated constructor has already started the thread, so answer_ must be set under the
  // lock that serve() copies it under.
  std::lock_guard lock(mu_);
  answer_ = std::move(answer);
}

CannedServer::~CannedServer() {
  // The flag goes up before the shutdown, which wakes a blocked accept so that the loop can end.
  stop_ = true;
  ::shutdown(listen_fd_, SHUT_RDWR);
  ::close(listen_fd_);
  thread_.join();
  // Safe to walk without a lock only after the join, since serve() appends to held_.
  for (int fd : held_) ::close(fd);
}

std::string CannedServer::last_request() const {
  std::lock_guard lock(mu_);
  return last_request_;
}

// Handles one connection at a time, one request each, so replies go out in the order connections
// are accepted.
void CannedServer::serve() {
  while (!stop_) {
    int fd = ::accept(listen_fd_, nullptr, nullptr);
    if (fd < 0) return;
    if (black_hole_) {
      // Keeping the descriptor open leaves the client waiting instead of seeing a close. Here
      // requests_ counts connections, and last_request_ stays unchanged.
      held_.push_back(fd);
      ++requests_;
      continue;
    }
    std::string req;
    char buf[4096];
    // Read headers, then as much body as Content-Length says.
    std::size_t want = std::string::npos;
    while (true) {
      ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n <= 0) break;
      req.append(buf, static_cast<std::size_t>(n));
      auto end = req.find("\r\n\r\n");
      // Runs once, when the blank line first appears. With it at offset 96 and a Content-Length of
      // 20, want is 96 + 4 + 20 = 120 bytes. No such header means no body.
      if (end != std::string::npos && want == std::string::npos) {
        auto cl = req.find("Content-Length: ");
        std::size_t body_len = cl == std::string::npos ? 0 : std::stoul(req.substr(cl + 16));
        want = end + 4 + body_len;
      }
      if (want != std::string::npos && req.size() >= want) break;
    }
    std::function<std::string(const std::string&)> answer;
    {
      std::lock_guard lock(mu_);
      last_request_ = req;
      // Copied so that it runs outside the lock; the function may then call last_request() without
      // deadlock and sees the current request.
      answer = answer_;
    }
    // Counted before the reply is sent, so a client holding its answer finds its request already
    // included.
    ++requests_;
    std::string response = response_;
    if (answer) {
      const auto end = req.find("\r\n\r\n");
      const std::string body = answer(end == std::string::npos ? std::string() : req.substr(end + 4));
      response = "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
                 "\r\nConnection: close\r\n\r\n" + body;
    }
    ::send(fd, response.data(), response.size(), MSG_NOSIGNAL);
    ::close(fd);
  }
}

// Cases travel in a temporary file, which spares the JSON any shell quoting; the answers come back
// on the script's standard output.
json ethers_oracle(const json& cases) {
  char in_path[] = "/tmp/chain-oracle-in-XXXXXX";
  int fd = ::mkstemp(in_path);
  std::string text = cases.dump();
  if (::write(fd, text.data(), text.size()) != static_cast<ssize_t>(text.size())) fail("write failed");
  ::close(fd);
  std::string cmd = "node " + std::string(CHAIN_TEST_DIR) + "/oracle.mjs " + in_path;
  FILE* p = ::popen(cmd.c_str(), "r");
  std::string out;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  // Output is read to the end first, so the script cannot stall on a full pipe. The input file is
  // removed before the status check, whether or not the script succeeded.
  int rc = ::pclose(p);
  ::unlink(in_path);
  if (rc != 0) fail("oracle failed: " + out);
  return json::parse(out);
}

}  // namespace chain_test
