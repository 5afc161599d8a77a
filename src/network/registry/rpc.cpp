/*
 * Posts JSON-RPC requests with libcurl and turns each reply into a value or an error text with a
 * fixed prefix. A call builds its params and hands them to exchange(), which posts the body from
 * rpc_request_body() through an HttpClient and parses what comes back. A reply rule then picks the
 * outcome: string_result() for plain reads, transaction_error() for submissions and dry runs, and
 * looser rules of their own for nonces and receipts. The calls share just the time limit and
 * curl's one-time global set-up. A client must come from build_client() before post_json() can use
 * it.
 */
#include "src/network/registry/rpc.h"

#include <curl/curl.h>

#include <atomic>
#include <cstdio>
#include <mutex>

#include "libs/base/json_bounds.h"
#include "src/network/registry/hex_text.h"

namespace tallowmar::network::registry {

namespace {

using nlohmann::json;

// Read once when a client is built, so a change reaches later clients but not one that is already
// polling.
std::atomic<std::int64_t> g_timeout_ms{kRequestTimeout.count()};

// A hostile or broken endpoint could stream without end inside the time limit; no JSON-RPC answer
// this agent reads comes near this size.
constexpr std::size_t kMaxResponseBytes = 32u << 20;

// Collects one response body. The overflow flag lets post_json() tell a body over the size cap
// from other write errors, since curl reports both with the same code.
struct Sink {
  std::string body;
  bool overflow = false;
};

// curl calls this once per received chunk and takes a return value other than the chunk's length
// as failure. The size is checked before the append, so the body never grows past the cap: exactly
// 33,554,432 bytes are accepted, and one more ends the transfer.
size_t on_body(char* data, size_t size, size_t n, void* user) {
  auto* sink = static_cast<Sink*>(user);
  std::size_t len = size * n;
  if (sink->body.size() + len > kMaxResponseBytes) {
    sink->overflow = true;
    return 0;  // makes curl fail the transfer with a write error
  }
  sink->body.append(data, len);
  return len;
}

// Threads that build their first clients at the same moment wait here until the one initialisation
// has finished, so none of them uses curl half set up.
void global_init() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// Parses a body, or reports the reader's text under the exchange's prefix.
base::Result<json> parse_body(const std::string& body, std::string_view prefix) {
  auto parsed = base::json::parse_bounded<json>(body);
  if (!parsed) return base::Error{std::string(prefix) + parsed.error()};
  return parsed;
}

// One prefix for each stage at which an exchange can fail. The views point at string literals,
// which live as long as the program.
struct ExchangeTexts {
  std::string_view send_failed;  // "RPC request failed: "
  std::string_view read_failed;  // "Failed to read response: "
  std::string_view not_json;     // "Invalid JSON: "
};

constexpr ExchangeTexts kCallTexts{"RPC request failed: ", "Failed to read response: ", "Invalid JSON: "};
// The dry run uses these too, so a simulated and a real submission fail with the same wording.
constexpr ExchangeTexts kTxTexts{"TX request failed: ", "Failed to read response: ", "Invalid JSON: "};
constexpr ExchangeTexts kNonceTexts{"Nonce request failed: ", "Failed to read nonce response: ",
                                    "Invalid nonce JSON: "};

// Writes unsent only when the post itself fails. After a success or a JSON parse error it keeps
// the caller's value, so callers have to initialise it.
base::Result<json> exchange(HttpClient& client, std::string_view url, std::string_view method,
                            const json& params, const ExchangeTexts& texts, bool* unsent = nullptr) {
  auto posted = client.post_json(url, rpc_request_body(method, params));
  if (auto* err = std::get_if<HttpClient::PostError>(&posted)) {
    if (unsent) *unsent = err->unsent;
    auto prefix = err->stage == HttpClient::Failure::kSend ? texts.send_failed : texts.read_failed;
    return base::Error{std::string(prefix) + err->message};
  }
  return parse_body(std::get<std::string>(posted), texts.not_json);
}

// Builds a client for this one exchange and destroys it on return. Use the overload above to send
// several requests through one client.
base::Result<json> exchange(std::string_view url, std::string_view method, const json& params,
                            const ExchangeTexts& texts, bool* unsent = nullptr) {
  auto client = build_client();
  if (!client) {
    // Without a client nothing left the process, so the caller may treat the request as never seen
    // by the server.
    if (unsent) *unsent = true;
    return std::move(client).take_error();
  }
  return exchange(client.value(), url, method, params, texts, unsent);
}

// The error member's message when it is a string, else "unknown" (also for a null error).
std::string error_message(const json& error) {
  if (error.is_object()) {
    auto it = error.find("message");
    if (it != error.end() && it->is_string()) return it->get<std::string>();
  }
  return "unknown";
}

// The submission rule for an error member: a decodable revert reason alone, else "TX error: {}".
base::Error transaction_error(const json& error) {
  if (error.is_object()) {
    auto it = error.find("data");
    if (it != error.end() && it->is_string()) {
      // Data that is not hex, or is not an encoded reason string, falls through to the error's
      // message. An error with the message "execution reverted" and no data becomes "TX error:
      // execution reverted".
      if (auto reason = decode_revert_reason(it->get<std::string>())) return base::Error{*reason};
    }
  }
  return base::Error{"TX error: " + error_message(error)};
}

// The read rule: an error member decides by its presence, then a string result is required.
base::Result<std::string> string_result(base::Result<json> reply) {
  if (!reply) return std::move(reply).take_error();
  const json& body = reply.value();
  if (body.is_object()) {
    // Tested before the result, so an error member wins even when its value is null: a reply with
    // a null error and the result "0x1" gives "RPC error: unknown".
    if (auto it = body.find("error"); it != body.end()) return base::Error{"RPC error: " + error_message(*it)};
    if (auto it = body.find("result"); it != body.end() && it->is_string()) return it->get<std::string>();
  }
  return base::Error{"No result"};
}

}  // namespace

// Clearing the source leaves one owner of the curl handle, so it is cleaned up once. A moved-from
// client has no handle and must not post.
HttpClient::HttpClient(HttpClient&& other) noexcept : handle_(std::exchange(other.handle_, nullptr)) {}

HttpClient::~HttpClient() {
  if (handle_) curl_easy_cleanup(static_cast<CURL*>(handle_));
}

// Sets the options that stay on the handle for all its requests; post_json() adds the ones that
// belong to a single request.
base::Result<HttpClient> build_client() {
  global_init();
  CURL* curl = curl_easy_init();
  if (!curl) return base::Error{"HTTP client error: curl_easy_init failed"};
  curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, static_cast<long>(g_timeout_ms.load()));
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);  // worker threads: no SIGALRM for DNS time-outs
  // curl refuses other schemes, such as file, with CURLE_UNSUPPORTED_PROTOCOL, which post_json()
  // counts as unsent.
  curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 0L);
  return HttpClient{curl};
}

std::variant<std::string, HttpClient::PostError> HttpClient::post_json(std::string_view url,
                                                                        std::string_view body) {
  CURL* curl = static_cast<CURL*>(handle_);
  Sink sink;
  char errbuf[CURL_ERROR_SIZE] = {0};
  // curl needs a null-terminated URL, which a string_view does not promise.
  std::string url_text(url);
  struct curl_slist* headers = curl_slist_append(nullptr, "Content-Type: application/json");
  // curl would add "Expect: 100-continue" to larger bodies and wait for the server; this module
  // sets no header beyond the content type.
  headers = curl_slist_append(headers, "Expect:");
  curl_easy_setopt(curl, CURLOPT_URL, url_text.c_str());
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(curl, CURLOPT_POST, 1L);
  // curl keeps this pointer without copying the data, so body must stay alive until the transfer
  // ends. The size is given separately because the view may lack a terminator.
  curl_easy_setopt(curl, CURLOPT_POSTFIELDS, body.data());
  curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, on_body);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &sink);
  curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, errbuf);
  CURLcode rc = curl_easy_perform(curl);
  // Stays 0 when no status line arrived, which is how the return below tells a failed send from a
  // failed read.
  long status = 0;
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
  // The handle may be used again, while the header list and the error buffer end with this call.
  // Both are detached so that the handle keeps no pointer to freed memory.
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, nullptr);
  curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, nullptr);
  curl_slist_free_all(headers);
  if (rc == CURLE_OK) return std::move(sink.body);
  std::string message = curl_easy_strerror(rc);
  // Replaces curl's general write error with the actual cause, the size cap.
  if (sink.overflow) message = "response larger than " + std::to_string(kMaxResponseBytes) + " bytes";
  else if (errbuf[0]) message += std::string(" (") + errbuf + ")";
  // Once a status line arrived the request was delivered; what failed was reading the answer.
  const bool unsent = rc == CURLE_UNSUPPORTED_PROTOCOL || rc == CURLE_URL_MALFORMAT || rc == CURLE_COULDNT_RESOLVE_PROXY ||
                      rc == CURLE_COULDNT_RESOLVE_HOST || rc == CURLE_COULDNT_CONNECT;
  // Stage and unsent answer different questions. A time-out before any status line is a kSend
  // failure but not unsent, because the server may already have the request.
  return PostError{status > 0 ? Failure::kRead : Failure::kSend, std::move(message), unsent};
}

// The id can be constant because one exchange carries one request and reads one reply, and replies
// are not matched by id. dump() throws on strings that are not valid UTF-8, so params must hold
// valid text.
std::string rpc_request_body(std::string_view method, const json& params) {
  // nlohmann's default object keeps keys in byte order: id, jsonrpc, method, params.
  json request = {{"id", 1}, {"jsonrpc", "2.0"}, {"method", method}, {"params", params}};
  return request.dump();
}

base::Result<std::string> eth_call(std::string_view rpc_url, std::string_view to, std::string_view data) {
  json params = json::array({json{{"to", to}, {"data", data}}, "latest"});
  return string_result(exchange(rpc_url, "eth_call", params, kCallTexts));
}

// Runs the same parse and result rule as eth_call() on a body already in hand, without any network
// use.
base::Result<std::string> call_result_of(const std::string& body) {
  return string_result(parse_body(body, kCallTexts.not_json));
}

std::string transaction_error_of(const json& error) { return transaction_error(error).message; }

// Expects a 4-byte selector, an offset word at bytes 4 to 35, a length word at 36 to 67 and the
// text from 68. The offset is not read; the text is taken to start at 68. "Already registered" has
// 18 bytes, padded to 32, so the data is 100 bytes long: 18 fits in 100 - 68 = 32, and bytes 68 to
// 85 are returned.
std::optional<std::string> decode_revert_reason(std::string_view data) {
  auto bytes = decode_hex(strip_0x(data));
  if (!bytes) return std::nullopt;
  const auto& b = bytes.value();
  // The size test comes first: it keeps the byte reads in range and stops the subtraction of 68
  // below from wrapping.
  if (b.size() < 68 || b[0] != 0x08 || b[1] != 0xc3 || b[2] != 0x79 || b[3] != 0xa0) return std::nullopt;
  // Offset 60 is where the low eight bytes of the length word begin.
  std::uint64_t len = read_be_u64(b, 60);
  if (len > b.size() - 68) return std::nullopt;  // 68 + len > size, without overflow
  std::span<const std::uint8_t> reason(b.data() + 68, static_cast<std::size_t>(len));
  if (first_invalid_utf8(reason)) return std::nullopt;
  return std::string(reason.begin(), reason.end());
}

base::Result<std::string> submit_raw_transaction(std::string_view rpc_url, std::string_view raw_tx, bool* refused) {
  bool unsent = false;
  auto reply = exchange(rpc_url, "eth_sendRawTransaction", json::array({raw_tx}), kTxTexts, &unsent);
  // Set before the reply is examined, so it is written on all paths. It starts as "never reached
  // the node" and is raised below when the node answers with an error; an unparsable reply or one
  // without a hash leaves it false.
  if (refused) *refused = unsent;
  if (!reply) return std::move(reply).take_error();
  const json& body = reply.value();
  if (body.is_object()) {
    if (auto it = body.find("error"); it != body.end()) {
      if (refused) *refused = true;
      return transaction_error(*it);
    }
    if (auto it = body.find("result"); it != body.end() && it->is_string()) return it->get<std::string>();
  }
  return base::Error{"No TX hash"};
}

base::Result<void> simulate_transaction(std::string_view rpc_url, std::string_view from,
                                        std::string_view to, std::string_view data,
                                        std::string_view value, std::uint64_t gas_limit,
                                        std::uint64_t gas_price) {
  auto quantity = [](std::uint64_t n) {
    // Room for the longest case: "0x", 16 hex digits and the terminator make 19 bytes.
    char buf[19];
    std::snprintf(buf, sizeof buf, "0x%llx", static_cast<unsigned long long>(n));
    return std::string(buf);
  };
  // The gas limit and price the transaction will carry, so a call that would run out of gas, or an
  // account that cannot pay for it, fails here rather than on chain.
  json call = {{"from", from}, {"to", to}, {"data", data}, {"value", value}, {"gas", quantity(gas_limit)},
               {"gasPrice", quantity(gas_price)}};
  auto reply = exchange(rpc_url, "eth_call", json::array({call, "pending"}), kTxTexts);
  if (!reply) return std::move(reply).take_error();
  const json& body = reply.value();
  if (body.is_object()) {
    if (auto it = body.find("error"); it != body.end()) return transaction_error(*it);
    // The returned data is dropped; a string result without an error member is enough to show that
    // the call went through.
    if (auto it = body.find("result"); it != body.end() && it->is_string()) return {};
  }
  return base::Error{"TX error: dry run gave no result"};
}

base::Result<std::string> fetch_pending_nonce(std::string_view rpc_url, std::string_view address) {
  auto reply = exchange(rpc_url, "eth_getTransactionCount", json::array({address, "pending"}), kNonceTexts);
  if (!reply) return std::move(reply).take_error();
  const json& body = reply.value();
  if (body.is_object()) {
    if (auto it = body.find("result"); it != body.end() && it->is_string()) return it->get<std::string>();
  }
  return base::Error{"No nonce result"};
}

std::optional<json> fetch_receipt(HttpClient& client, std::string_view rpc_url, std::string_view tx_hash) {
  auto reply = exchange(client, rpc_url, "eth_getTransactionReceipt", json::array({tx_hash}), kCallTexts);
  if (!reply || !reply->is_object()) return std::nullopt;
  auto it = reply->find("result");
  // A null result means the node has no receipt yet, which the poll handles like a failed attempt.
  if (it == reply->end() || it->is_null()) return std::nullopt;
  return *it;
}

base::Result<std::string> get_balance(std::string_view rpc_url, std::string_view address) {
  std::string addr = address.starts_with("0x") ? std::string(address) : "0x" + std::string(address);
  return string_result(exchange(rpc_url, "eth_getBalance", json::array({addr, "latest"}), kCallTexts));
}

// A path or query is shown just by a marker: port 8545 with a path and a query ends in
// ":8545/…?…". Text that curl cannot parse, including a URL without a scheme, is replaced whole,
// so nothing of it reaches the log.
std::string redact_url(std::string_view url) {
  CURLU* h = curl_url();
  std::string out = "(unparsable URL)";
  if (h && curl_url_set(h, CURLUPART_URL, std::string(url).c_str(), 0) == CURLUE_OK) {
    char* scheme = nullptr;
    char* host = nullptr;
    char* port = nullptr;
    char* path = nullptr;
    curl_url_get(h, CURLUPART_SCHEME, &scheme, 0);
    curl_url_get(h, CURLUPART_HOST, &host, 0);
    curl_url_get(h, CURLUPART_PORT, &port, 0);
    curl_url_get(h, CURLUPART_PATH, &path, 0);
    out = std::string(scheme ? scheme : "?") + "://" + (host ? host : "?");
    if (port) out += std::string(":") + port;
    // curl reports "/" for a URL without a path, so a marker appears only for something longer.
    if (path && std::string_view(path) != "/") out += "/…";
    char* query = nullptr;
    if (curl_url_get(h, CURLUPART_QUERY, &query, 0) == CURLUE_OK && query) out += "?…";
    // curl allocates each part it hands out, so they are released with curl_free, which accepts
    // the null of a part that was absent.
    curl_free(query);
    curl_free(scheme);
    curl_free(host);
    curl_free(port);
    curl_free(path);
  }
  if (h) curl_url_cleanup(h);
  return out;
}

namespace testing {
void set_request_timeout(std::chrono::milliseconds timeout) { g_timeout_ms = timeout.count(); }
}  // namespace testing

}  // namespace tallowmar::network::registry
