/*
 * Decides whether a callback URL may be used and, if not, words the refusal. check_callback_url
 * lets libcurl split the URL, applies the scheme rules, then puts a literal address through the
 * range checks; is_forbidden_callback_address runs the same checks on an address obtained
 * elsewhere. In check_callback_url loopback passes the range checks only for plain http, and then
 * the request itself must come from this machine. Nothing here looks up host names.
 */
#include "src/api/rest/callback_url.h"

#include <curl/curl.h>

#include <array>
#include <memory>

namespace tallowmar::api::rest {

namespace {

struct UrlDeleter {
  void operator()(CURLU* h) const { curl_url_cleanup(h); }
};
struct CurlString {
  char* p = nullptr;
  ~CurlString() { curl_free(p); }
};

// Copies one URL part out of libcurl's allocation, which CurlString frees on either return; a
// missing part gives nullopt.
std::optional<std::string> part(CURLU* h, CURLUPart which) {
  CurlString s;
  if (curl_url_get(h, which, &s.p, 0) != CURLUE_OK || !s.p) return std::nullopt;
  return std::string(s.p);
}

std::string lower(std::string s) {
  for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

struct V4Range {
  std::uint32_t base;
  int prefix;
};
constexpr std::uint32_t v4(int a, int b, int c, int d) {
  return static_cast<std::uint32_t>(a) << 24 | static_cast<std::uint32_t>(b) << 16 |
         static_cast<std::uint32_t>(c) << 8 | static_cast<std::uint32_t>(d);
}
// Each base must have zeros past its prefix, or in_v4 can never match it. 127/8 is absent because
// forbidden_v4 decides it from allow_loopback.
constexpr std::array<V4Range, 14> kForbiddenV4{{
    {v4(0, 0, 0, 0), 8},        // "this network"
    {v4(10, 0, 0, 0), 8},       // private
    {v4(100, 64, 0, 0), 10},    // carrier-grade NAT
    {v4(169, 254, 0, 0), 16},   // link local, cloud metadata
    {v4(172, 16, 0, 0), 12},    // private
    {v4(192, 0, 0, 0), 24},     // IETF protocol assignments
    {v4(192, 0, 2, 0), 24},     // documentation
    {v4(192, 88, 99, 0), 24},   // 6to4 relay anycast
    {v4(192, 168, 0, 0), 16},   // private
    {v4(198, 18, 0, 0), 15},    // benchmarking
    {v4(198, 51, 100, 0), 24},  // documentation
    {v4(203, 0, 113, 0), 24},   // documentation
    {v4(224, 0, 0, 0), 4},      // multicast
    {v4(240, 0, 0, 0), 4},      // reserved, broadcast
}};

bool in_v4(std::uint32_t a, const V4Range& r) {
  const std::uint32_t mask = r.prefix == 0 ? 0 : ~std::uint32_t{0} << (32 - r.prefix);
  return (a & mask) == r.base;
}

bool forbidden_v4(std::uint32_t a, bool allow_loopback) {
  if ((a >> 24) == 127) return !allow_loopback;
  for (const auto& r : kForbiddenV4)
    if (in_v4(a, r)) return true;
  return false;
}

bool forbidden_v6(const boost::asio::ip::address_v6& a6, bool allow_loopback) {
  const auto b = a6.to_bytes();
  // Must come before the ::/96 test below, which ::1 would also match.
  if (a6.is_loopback()) return !allow_loopback;
  if (a6.is_unspecified()) return true;
  if (a6.is_v4_mapped()) return forbidden_v4(a6.to_v4().to_uint(), /*allow_loopback=*/false);
  auto starts = [&](std::initializer_list<std::uint8_t> prefix) {
    std::size_t i = 0;
    for (auto p : prefix)
      if (b[i++] != p) return false;
    return true;
  };
  bool zero96 = true;  // ::/96, the deprecated IPv4-compatible form
  for (int i = 0; i < 12; ++i) zero96 &= b[i] == 0;
  if (zero96) return true;
  if (starts({0x00, 0x64, 0xff, 0x9b})) return true;              // NAT64 64:ff9b::/96 and /48 local use
  if (starts({0x01, 0x00, 0, 0, 0, 0, 0, 0})) return true;        // discard-only 100::/64
  if (starts({0x20, 0x01, 0x0d, 0xb8})) return true;              // documentation 2001:db8::/32
  if (starts({0x20, 0x01, 0x00, 0x00})) return true;              // Teredo 2001::/32
  if (starts({0x20, 0x02})) return true;                          // 6to4 2002::/16 (embeds any IPv4)
  if ((b[0] & 0xfe) == 0xfc) return true;                         // unique local fc00::/7
  if (b[0] == 0xfe && (b[1] & 0xc0) == 0x80) return true;         // link local fe80::/10
  if (b[0] == 0xfe && (b[1] & 0xc0) == 0xc0) return true;         // site local fec0::/10
  if (b[0] == 0xff) return true;                                  // multicast
  return false;
}

// Wider than the names that may use http: api.localhost is treated as this machine, yet plain http
// to it is still refused.
bool is_local_name(std::string_view host) {
  return host == "localhost" || host.ends_with(".localhost") || host == "localhost.";
}

}  // namespace

bool is_forbidden_callback_address(const boost::asio::ip::address& address, bool allow_loopback) {
  if (address.is_v4()) return forbidden_v4(address.to_v4().to_uint(), allow_loopback);
  return forbidden_v6(address.to_v6(), allow_loopback);
}

std::optional<std::string> check_callback_url(std::string_view url, bool from_loopback) {
  std::unique_ptr<CURLU, UrlDeleter> h(curl_url());
  if (!h) return "Invalid URL: out of memory";
  const std::string text(url);
  // The flag lets a scheme libcurl does not support parse, so that it gets the scheme refusal
  // below instead of a parse error.
  const auto rc = curl_url_set(h.get(), CURLUPART_URL, text.c_str(), CURLU_NON_SUPPORT_SCHEME);
  if (rc == CURLUE_NO_HOST) return "URL has no host";
  if (rc != CURLUE_OK) return "Invalid URL: " + std::string(curl_url_strerror(rc));
  const std::string scheme = lower(part(h.get(), CURLUPART_SCHEME).value_or(""));
  const auto host_part = part(h.get(), CURLUPART_HOST);
  const std::string host = lower(host_part.value_or(""));

  const bool local_host = host == "localhost" || host == "127.0.0.1" || host == "[::1]";
  if (scheme == "http" && !local_host)
    return "Only HTTPS callback URLs are allowed (http://localhost permitted for development)";
  if (scheme != "http" && scheme != "https") return "Unsupported URL scheme '" + scheme + "': only HTTPS is allowed";
  if (!host_part) return "URL has no host";
  if (host.empty()) return "URL host is empty";

  std::string literal = host;
  // libcurl returns an IPv6 host in brackets, which make_address does not accept; a zone suffix is
  // cut as well, so that the bare address is tested.
  if (literal.size() >= 2 && literal.front() == '[' && literal.back() == ']') literal = literal.substr(1, literal.size() - 2);
  if (auto zone = literal.find('%'); zone != std::string::npos) literal.resize(zone);
  boost::system::error_code ec;
  const auto address = boost::asio::ip::make_address(literal, ec);
  const bool loopback_target = local_host || is_local_name(host) || (!ec && address.is_loopback());
  if (!ec && is_forbidden_callback_address(address, /*allow_loopback=*/scheme == "http"))
    return "Callback URL resolves to private/internal IP: " + address.to_string();
  if (loopback_target && !from_loopback) return "Local callback URLs are only allowed for requests made on this machine";
  return std::nullopt;
}

}  // namespace tallowmar::api::rest
