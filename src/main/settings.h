// Locations outside the process that the agent talks to, kept in one place.
//
// Each has a built-in default and an environment override, so tests point them at loopback
// fixtures and no test run ever reaches outside the machine.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tallowmar::main::settings {

// The package registry's latest-version document for this agent (JSON with a "version" member).
// Override: TALLOWMAR_UPDATE_URL.
std::string update_check_url();

// The install script shown by `update` and `version`. Override: TALLOWMAR_INSTALL_SCRIPT_URL.
std::string install_script_url();

// "curl -fsSL <install script> | sh"
std::string install_one_liner();

// The what-is-my-IP services asked in order at start-up, each answering the caller's IPv4 address
// as its body. Override: TALLOWMAR_IP_SERVICES, a comma-separated list of URLs.
std::vector<std::string> ip_detection_urls();

// TALLOWMAR_MDNS_PORT: the UDP port of local peer discovery instead of 5353, so that agents of
// separate test committees on one machine do not find each other. Unset or not a port: 5353.
std::optional<std::uint16_t> mdns_port();

// A test-only period in whole seconds from environment variable `name`, 1..`max_secs`; unset gives
// nothing, and so does anything else, with a WARN that names what is kept (`otherwise`, "60 s").
// The caller announces a value it uses.
std::optional<std::chrono::seconds> seconds_from_env(const char* name, long max_secs, std::string_view otherwise);

}  // namespace tallowmar::main::settings
