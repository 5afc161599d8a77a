#include "src/main/external_ip.h"

#include <arpa/inet.h>

#include <spdlog/spdlog.h>

#include "src/network/lookups/http.h"
#include "src/network/registry/registry.h"

namespace tallowmar::main {
using network::lookups::http_request;

bool is_public_ipv4(std::string_view ip) {
  if (ip.size() > 15) return false;
  std::string text(ip);
  in_addr parsed{};
  // inet_pton takes exactly four decimal parts without leading zeros: no "1.2.3", no hex, no octal.
  if (::inet_pton(AF_INET, text.c_str(), &parsed) != 1) return false;
  // The same ranges the registry refuses to make public nodes dial, so what this agent registers
  // is what the others accept.
  return !network::registry::is_non_public_address("/ip4/" + text);
}

std::optional<std::string> public_ipv4_from_answer(std::string_view body) {
  constexpr std::string_view kSpace = " \t\r\n\v\f";
  std::size_t first = body.find_first_not_of(kSpace);
  if (first == std::string_view::npos) return std::nullopt;
  std::size_t last = body.find_last_not_of(kSpace);
  std::string_view trimmed = body.substr(first, last - first + 1);
  if (!is_public_ipv4(trimmed)) return std::nullopt;
  return std::string(trimmed);
}

std::string detect_external_ip(std::span<const std::string> urls, std::chrono::milliseconds per_request) {
  spdlog::info("\U0001f310 Auto-detecting external IP...");
  for (const auto& url : urls) {
    auto answer = http_request("GET", url, per_request);
    if (!answer) {
      spdlog::debug("External IP service {} failed: {}", url, answer.error());
      continue;
    }
    if (auto ip = public_ipv4_from_answer(answer->body)) {
      spdlog::info("\U0001f310 Detected external IP: {}", *ip);
      return *ip;
    }
    // The answer itself is not logged: it is outside text of any length and content.
    spdlog::debug("External IP service {} gave no public IPv4 address ({} bytes)", url, answer->body.size());
  }
  spdlog::warn("\u26a0\ufe0f Could not detect external IP \u2014 using {}", kFallbackExternalIp);
  return std::string(kFallbackExternalIp);
}

}  // namespace tallowmar::main
