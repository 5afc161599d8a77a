/*
 * Asks an Ethereum node for an account balance over JSON-RPC and turns the hex wei in the answer
 * into a short ETH text. fetch_balance_rpc sends one POST through libcurl, gathers the body with
 * collect, and hands the "result" string to format_wei_hex. Failures along the way end in an empty
 * optional, without a reason.
 */
#include "src/network/lookups/balance.h"

#include <curl/curl.h>

#include <cstdio>
#include <memory>

#include <nlohmann/json.hpp>

#include "libs/base/json_bounds.h"

namespace tallowmar::network::lookups {
namespace {
std::size_t collect(char* data, std::size_t size, std::size_t n, void* out) {
  auto* body = static_cast<std::string*>(out);
  // Returning fewer bytes than were offered makes libcurl abort the transfer, so the caller gets
  // none, not a cut-off body.
  if (body->size() + size * n > (1u << 20)) return 0;  // a balance answer is tiny; stop a flood
  body->append(data, size * n);
  return size * n;
}
}  // namespace

// Example: "0x14d1120d7b160000" is 1.5e18 wei and gives "1.5000 ETH". A bare "0x" has no digits
// and gives none.
std::optional<std::string> format_wei_hex(std::string_view text) {
  if (text.size() >= 2 && text[0] == '0' && text[1] == 'x') text.remove_prefix(2);
  if (!text.empty() && text[0] == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  unsigned __int128 wei = 0;
  for (char c : text) {
    int d = c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : c >= 'A' && c <= 'F' ? c - 'A' + 10 : -1;
    if (d < 0) return std::nullopt;
    // Tests the top four bits before the shift would lose them. Leading zeros cost nothing, so the
    // limit is 32 significant digits.
    if (wei >> 124 != 0) return std::nullopt;  // the next digit would overflow 128 bits
    wei = wei << 4 | static_cast<unsigned>(d);
  }
  char buf[64];
  // A double keeps about 15 digits, enough for display but not for arithmetic on the amount.
  std::snprintf(buf, sizeof buf, "%.4f ETH", static_cast<double>(wei) / 1e18);
  return std::string{buf};
}

std::optional<std::string> fetch_balance_rpc(std::string_view rpc_url, std::string_view address) {
  std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> curl{curl_easy_init(), curl_easy_cleanup};
  if (!curl) return std::nullopt;
  // nlohmann's default json sorts keys, which is the body's required order.
  const std::string body =
      nlohmann::json{{"jsonrpc", "2.0"}, {"method", "eth_getBalance"}, {"params", {address, "latest"}}, {"id", 1}}.dump();
  const std::string url{rpc_url};
  std::string response;
  std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)> headers{
      curl_slist_append(nullptr, "Content-Type: application/json"), curl_slist_free_all};
  curl_easy_setopt(curl.get(), CURLOPT_URL, url.c_str());
  // libcurl keeps this pointer without copying, so `body` must live until the transfer ends.
  curl_easy_setopt(curl.get(), CURLOPT_POSTFIELDS, body.c_str());
  curl_easy_setopt(curl.get(), CURLOPT_POSTFIELDSIZE, static_cast<long>(body.size()));
  curl_easy_setopt(curl.get(), CURLOPT_HTTPHEADER, headers.get());
  curl_easy_setopt(curl.get(), CURLOPT_TIMEOUT_MS, static_cast<long>(std::chrono::milliseconds{kBalanceTimeout}.count()));
  curl_easy_setopt(curl.get(), CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl.get(), CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(curl.get(), CURLOPT_WRITEFUNCTION, collect);
  curl_easy_setopt(curl.get(), CURLOPT_WRITEDATA, &response);
  if (curl_easy_perform(curl.get()) != CURLE_OK) return std::nullopt;
  auto parsed = base::json::parse_bounded<nlohmann::json>(response);
  if (!parsed || !parsed->is_object()) return std::nullopt;
  const auto& doc = *parsed;
  auto it = doc.find("result");
  // A JSON-RPC error reply carries "error" in place of "result" and ends here; the HTTP status is
  // not looked at.
  if (it == doc.end() || !it->is_string()) return std::nullopt;
  return format_wei_hex(it->get<std::string>());
}

}  // namespace tallowmar::network::lookups
