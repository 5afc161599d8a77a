// JSON-RPC 2.0 over HTTP: the one door through which the agent talks to its chain.
//
// Every exchange builds its own HTTP client, posts one compact request and reads one response; no
// connection, cache or state is kept between calls. Each request has a total time limit of 10 s
// (connect, send and the whole response), so a chain endpoint that accepts connections and never
// answers costs one caller at most that long. Redirects are not followed and TLS peers are verified
// (the library's defaults). The HTTP status is not examined: a node that answers 500 with a JSON-RPC
// error body is read like any other answer.
//
// All calls here block the calling thread for at most their time limit. Callers on the I/O threads
// hand them to the blocking pool; they share no state, so any number may run at once.
//
// Errors are returned as English texts with fixed prefixes that callers and operators match on
// ("RPC request failed: {}", "TX error: {}", ...). A revert reason that the node attaches to an error
// is returned bare ("Already registered"), because the callers compare it with the contract's text.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include <nlohmann/json.hpp>

#include "libs/base/result.h"

namespace tallowmar::network::registry {

inline constexpr std::chrono::milliseconds kRequestTimeout{10'000};

// One HTTP client: a total time limit per request and nothing else changed. Move-only.
class HttpClient {
 public:
  HttpClient(HttpClient&& other) noexcept;
  HttpClient& operator=(HttpClient&&) = delete;
  HttpClient(const HttpClient&) = delete;
  ~HttpClient();

  enum class Failure { kSend, kRead };
  struct PostError {
    Failure stage;
    std::string message;
    bool unsent = false;  // no connection was made: the server cannot have seen the request
  };
  // POSTs `body` with Content-Type application/json and returns the whole response body.
  std::variant<std::string, PostError> post_json(std::string_view url, std::string_view body);

 private:
  friend base::Result<HttpClient> build_client();
  explicit HttpClient(void* handle) : handle_(handle) {}
  void* handle_;
};

// "HTTP client error: {}" when the library cannot give a client.
base::Result<HttpClient> build_client();

// The request object every exchange sends: {"id":1,"jsonrpc":"2.0","method":..,"params":..}.
std::string rpc_request_body(std::string_view method, const nlohmann::json& params);

// Read-only contract call at the latest block; the node's "result" string unchanged.
base::Result<std::string> eth_call(std::string_view rpc_url, std::string_view to, std::string_view data);

// What a call makes of the node's reply body: its "result" string, or "Invalid JSON: {}",
// "RPC error: {}", "No result".
base::Result<std::string> call_result_of(const std::string& body);
// What a transaction's submission makes of the reply's error member: the bare revert reason, or
// "TX error: {}".
std::string transaction_error_of(const nlohmann::json& error);

// The Solidity Error(string) reason inside JSON-RPC error data, or nothing.
std::optional<std::string> decode_revert_reason(std::string_view data);

// eth_sendRawTransaction: the transaction hash, or the bare revert reason, "TX request failed: {}",
// "Failed to read response: {}", "Invalid JSON: {}", "TX error: {}" or "No TX hash". On a failure,
// `refused` (when given) says whether the node certainly did not take the transaction: it answered
// with an error, or was never reached. A time-out, a cut connection or an answer without a hash
// leave that open.
base::Result<std::string> submit_raw_transaction(std::string_view rpc_url, std::string_view raw_tx,
                                                 bool* refused = nullptr);

// Dry run of a transaction against the pending state (eth_call with from, to, data and value), with
// the submission's error texts. A node that only queues raw transactions never reports why a call
// would revert; the dry run learns it on any node before a nonce or gas is spent.
base::Result<void> simulate_transaction(std::string_view rpc_url, std::string_view from,
                                        std::string_view to, std::string_view data,
                                        std::string_view value, std::uint64_t gas_limit,
                                        std::uint64_t gas_price);

// eth_getTransactionCount(address, "pending"): the raw "result" string. "Nonce request failed: {}",
// "Failed to read nonce response: {}", "Invalid nonce JSON: {}", "No nonce result". A JSON-RPC error
// member is not looked at: an answer without a string result is "No nonce result".
base::Result<std::string> fetch_pending_nonce(std::string_view rpc_url, std::string_view address);

// One eth_getTransactionReceipt over an existing client: the receipt when the node has one; nothing
// when it has none yet or the attempt failed in any way (the poll simply asks again).
std::optional<nlohmann::json> fetch_receipt(HttpClient& client, std::string_view rpc_url,
                                            std::string_view tx_hash);

// eth_getBalance(address, "latest"); "0x" is put in front of an address without it.
base::Result<std::string> get_balance(std::string_view rpc_url, std::string_view address);

// The URL as it may appear in a log line: scheme, host and port only. User, password, path and
// query often carry API keys of hosted nodes.
std::string redact_url(std::string_view url);

namespace testing {
// Shortens the per-request limit so black-hole tests finish quickly. The default stays 10 s.
void set_request_timeout(std::chrono::milliseconds timeout);
}  // namespace testing

}  // namespace tallowmar::network::registry
