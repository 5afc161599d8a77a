/*
 * Asks the wallet factory contract who owns a wallet, with one JSON-RPC eth_call per lookup. The
 * constructor makes the libcurl handle that wallet_owner reuses and the destructor frees; such a
 * handle must not be used by two threads at once. A lookup builds the request, gathers the answer
 * in a Sink, parses it within bounds, and cuts the address out of the returned word. A failure in
 * one of these steps ends the lookup with an error.
 */
#include "src/protocol/chain_seams.h"

#include <curl/curl.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <mutex>

#include "libs/base/json_bounds.h"
#include "src/network/registry/abi.h"
#include "src/network/registry/hex_text.h"
#include "src/network/registry/registry.h"
#include "src/network/registry/rpc.h"

namespace tallowmar::protocol {

namespace registry = network::registry;
using nlohmann::json;

namespace {

constexpr std::size_t kMaxAnswerBytes = 64 * 1024;

struct Sink {
  std::string body;
  bool too_large = false;
};

// libcurl may call this many times for one answer, so the limit is tested against the running
// total before anything is appended. The flag lets wallet_owner tell this abort from other
// transfer errors.
std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) {
  auto* sink = static_cast<Sink*>(user);
  const std::size_t n = size * count;
  if (sink->body.size() + n > kMaxAnswerBytes) {
    sink->too_large = true;
    return 0;  // aborts the transfer
  }
  sink->body.append(data, n);
  return n;
}

// An error member without a message string, as text for an error and a log line: its first
// kMaxErrorTextBytes, cut on a UTF-8 character boundary, since the answer may be 64 KiB.
constexpr std::size_t kMaxErrorTextBytes = 200;

std::string error_text(const json& error) {
  std::string text = error.dump();
  if (text.size() <= kMaxErrorTextBytes) return text;
  // Bytes of the form 10xxxxxx continue a character. If a three-byte one starts at 199, byte 200
  // is a continuation, so the cut moves back to 199 and drops it whole.
  std::size_t cut = kMaxErrorTextBytes;
  while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
  text.resize(cut);
  return text + "…";
}

void init_curl_once() {
  // Global setup should run once per process, however many lookups are constructed.
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

}  // namespace

ChainOwnerLookup::ChainOwnerLookup(std::string rpc_url, std::string wallet_factory)
    : rpc_url_(std::move(rpc_url)), factory_(std::move(wallet_factory)) {
  init_curl_once();
  curl_ = curl_easy_init();
}

ChainOwnerLookup::~ChainOwnerLookup() {
  if (curl_) curl_easy_cleanup(static_cast<CURL*>(curl_));
}

base::Result<std::string> ChainOwnerLookup::wallet_owner(const std::string& wallet_id,
                                                         std::chrono::milliseconds timeout) {
  auto* curl = static_cast<CURL*>(curl_);
  if (!curl) return base::Error{"RPC request failed: HTTP client unavailable"};
  const json params = json::array(
      {json{{"to", factory_}, {"data", registry::encode_one_string("2bf82765", wallet_id)}}, "latest"});
  const std::string body = registry::rpc_request_body("eth_call", params);

  Sink sink;
  char errbuf[CURL_ERROR_SIZE] = {0};
  curl_slist* headers = curl_slist_append(nullptr, "Content-Type: application/json");
  curl_easy_setopt(curl, CURLOPT_URL, rpc_url_.c_str());
  curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  // libcurl takes 0 as no time limit at all, so a zero or negative timeout becomes 1 ms.
  curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, static_cast<long>(std::max<std::int64_t>(1, timeout.count())));
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(curl, CURLOPT_POST, 1L);
  // libcurl does not copy this data, so body has to stay alive until the transfer is done.
  curl_easy_setopt(curl, CURLOPT_POSTFIELDS, body.data());
  curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, on_body);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &sink);
  curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, errbuf);
  const CURLcode rc = curl_easy_perform(curl);
  // The headers and the error buffer belong to this call, but the handle outlives it, so both
  // pointers are taken out before they dangle.
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, nullptr);
  curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, nullptr);
  curl_slist_free_all(headers);
  if (rc != CURLE_OK) {
    if (sink.too_large) return base::Error{"RPC request failed: answer larger than 64 KiB"};
    return base::Error{"RPC request failed: " + std::string(errbuf[0] ? errbuf : curl_easy_strerror(rc))};
  }

  // Bounded in depth as well as size: the error member below is dumped, which recurses a level a frame.
  auto parsed = base::json::parse_bounded<json>(sink.body);
  if (!parsed || !parsed->is_object()) return base::Error{"Invalid JSON in RPC response"};
  const json& reply = *parsed;
  if (auto e = reply.find("error"); e != reply.end()) {
    const auto m = e->is_object() ? e->find("message") : e->end();
    return base::Error{"RPC error: " + (m != e->end() && m->is_string() ? m->get<std::string>() : error_text(*e))};
  }
  const auto result = reply.find("result");
  if (result == reply.end() || !result->is_string()) return base::Error{"Invalid JSON in RPC response"};
  auto bytes = registry::decode_hex(registry::strip_0x(result->get<std::string>()));
  if (!bytes) return base::Error{"Invalid hex in RPC result: " + bytes.error()};
  if (bytes->size() < 32)
    return base::Error{"Unexpected response length: " + std::to_string(bytes->size()) + " bytes (expected 32)"};
  // An ABI address is padded on the left to 32 bytes, so the first 12 are skipped and the next 20
  // are the owner.
  return "0x" + registry::encode_hex(std::span(bytes->data() + 12, 20));
}

}  // namespace tallowmar::protocol
