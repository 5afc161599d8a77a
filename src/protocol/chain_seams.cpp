#include "src/protocol/chain_seams.h"

#include <curl/curl.h>

#include <boost/asio/post.hpp>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <mutex>

#include "src/network/registry/abi.h"
#include "src/network/registry/fees.h"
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

void init_curl_once() {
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
  curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, static_cast<long>(std::max<std::int64_t>(1, timeout.count())));
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(curl, CURLOPT_POST, 1L);
  curl_easy_setopt(curl, CURLOPT_POSTFIELDS, body.data());
  curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, on_body);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &sink);
  curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, errbuf);
  const CURLcode rc = curl_easy_perform(curl);
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, nullptr);
  curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, nullptr);
  curl_slist_free_all(headers);
  if (rc != CURLE_OK) {
    if (sink.too_large) return base::Error{"RPC request failed: answer larger than 64 KiB"};
    return base::Error{"RPC request failed: " + std::string(errbuf[0] ? errbuf : curl_easy_strerror(rc))};
  }

  const json reply = json::parse(sink.body, nullptr, /*allow_exceptions=*/false);
  if (reply.is_discarded() || !reply.is_object()) return base::Error{"Invalid JSON in RPC response"};
  if (auto e = reply.find("error"); e != reply.end()) {
    const auto m = e->is_object() ? e->find("message") : e->end();
    return base::Error{"RPC error: " + (m != e->end() && m->is_string() ? m->get<std::string>() : e->dump())};
  }
  const auto result = reply.find("result");
  if (result == reply.end() || !result->is_string()) return base::Error{"Invalid JSON in RPC response"};
  auto bytes = registry::decode_hex(registry::strip_0x(result->get<std::string>()));
  if (!bytes) return base::Error{"Invalid hex in RPC result: " + bytes.error()};
  if (bytes->size() < 32)
    return base::Error{"Unexpected response length: " + std::to_string(bytes->size()) + " bytes (expected 32)"};
  return "0x" + registry::encode_hex(std::span(bytes->data() + 12, 20));
}

std::optional<std::string> hex_quantity_to_decimal(std::string_view quantity) {
  std::string_view digits = registry::strip_0x(quantity);
  if (digits.empty()) return std::nullopt;
  // Base-10^9 limbs, least significant first; 256-bit amounts need nine of them.
  std::vector<std::uint32_t> limbs{0};
  for (char ch : digits) {
    int v = 0;
    if (ch >= '0' && ch <= '9') v = ch - '0';
    else if (ch >= 'a' && ch <= 'f') v = ch - 'a' + 10;
    else if (ch >= 'A' && ch <= 'F') v = ch - 'A' + 10;
    else return std::nullopt;
    std::uint64_t carry = static_cast<std::uint64_t>(v);
    for (auto& limb : limbs) {
      const std::uint64_t x = static_cast<std::uint64_t>(limb) * 16 + carry;
      limb = static_cast<std::uint32_t>(x % 1'000'000'000);
      carry = x / 1'000'000'000;
    }
    if (carry) limbs.push_back(static_cast<std::uint32_t>(carry));
  }
  std::string out = std::to_string(limbs.back());
  for (auto it = limbs.rbegin() + 1; it != limbs.rend(); ++it) {
    std::string part = std::to_string(*it);
    out += std::string(9 - part.size(), '0') + part;
  }
  return out;
}

base::Result<FeeReceipt> pay_signature_fee(const FeeRequest& r) {
  std::vector<std::string> recipients;
  if (!r.committee.empty())
    recipients = registry::resolve_committee_addresses(r.rpc_url, r.agent_registry, r.committee, r.node_address);
  if (recipients.empty() && !r.node_address.empty()) recipients.push_back(r.node_address);
  auto tx = registry::collect_fee(r.rpc_url, r.fee_collector, r.wallet_id, std::move(recipients));
  if (!tx) return std::move(tx).take_error();
  FeeReceipt receipt{std::move(tx).value(), {}};
  if (receipt.tx_hash.empty()) return receipt;  // fees are off
  // The amount is read back for the event only; the payment stands whether or not this succeeds.
  if (auto fee = registry::read_signature_fee(r.rpc_url, r.fee_collector)) {
    receipt.fee_wei = hex_quantity_to_decimal(*fee).value_or(*fee);
  }
  return receipt;
}

void ChainFeeCollector::collect_fee(FeeRequest request, FeeDone done) {
  boost::asio::post(blocking_, [request = std::move(request), done = std::move(done)] { done(pay_signature_fee(request)); });
}

}  // namespace tallowmar::protocol
