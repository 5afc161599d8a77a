/*
 * Environment overrides are read afresh on each call, with no state kept, and an empty variable
 * counts as unset. Text values are returned as given; numbers must fill the whole string and lie
 * in range, or the caller gets nothing.
 */
#include "src/main/settings.h"

#include <cstdlib>
#include <string_view>

#include <spdlog/spdlog.h>

namespace tallowmar::main::settings {
namespace {
std::string env_or(const char* name, const char* fallback) {
  const char* v = std::getenv(name);
  return v != nullptr && *v != '\0' ? std::string{v} : std::string{fallback};
}
}  // namespace

std::string update_check_url() {
  return env_or("TALLOWMAR_UPDATE_URL", "https://registry.npmjs.org/@tallowmar/agent/latest");
}

std::string install_script_url() {
  return env_or("TALLOWMAR_INSTALL_SCRIPT_URL", "https://get.tallowmar.network/install.sh");
}

std::string install_one_liner() { return "curl -fsSL " + install_script_url() + " | sh"; }

std::vector<std::string> ip_detection_urls() {
  const char* v = std::getenv("TALLOWMAR_IP_SERVICES");
  if (v == nullptr || *v == '\0')
    return {"http://api.ipify.org", "http://ipv4.icanhazip.com", "http://checkip.amazonaws.com"};
  std::vector<std::string> urls;
  std::string_view rest = v;
  while (!rest.empty()) {
    std::size_t comma = rest.find(',');
    std::string_view one = rest.substr(0, comma);
    // Empty items are skipped, so "a,,b" gives a and b; spaces around an item stay part of it.
    if (!one.empty()) urls.emplace_back(one);
    // The last item has no comma after it; without this exit, npos + 1 would wrap to 0, remove
    // nothing and loop forever.
    if (comma == std::string_view::npos) break;
    rest.remove_prefix(comma + 1);
  }
  return urls;
}

std::optional<std::uint16_t> mdns_port() {
  const char* v = std::getenv("TALLOWMAR_MDNS_PORT");
  if (v == nullptr || *v == '\0') return std::nullopt;
  char* end = nullptr;
  const long port = std::strtol(v, &end, 10);
  // For "53x" end stops at the x, and for "abc" at the a, so both are refused; an overflowing
  // number saturates and fails the range test.
  if (*end != '\0' || port < 1 || port > 65535) return std::nullopt;
  return static_cast<std::uint16_t>(port);
}

std::optional<std::chrono::seconds> seconds_from_env(const char* name, long max_secs, std::string_view otherwise) {
  const char* v = std::getenv(name);
  if (v == nullptr || *v == '\0') return std::nullopt;
  char* end = nullptr;
  const long secs = std::strtol(v, &end, 10);
  if (*end != '\0' || secs < 1 || secs > max_secs) {
    spdlog::warn("{}={} is not a number of seconds (1..{}); keeping {}", name, v, max_secs, otherwise);
    return std::nullopt;
  }
  return std::chrono::seconds(secs);
}

}  // namespace tallowmar::main::settings
