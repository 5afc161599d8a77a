// Locations outside the process that the agent talks to, kept in one place.
//
// Each has a built-in default and an environment override, so tests point them at loopback
// fixtures and no test run ever reaches outside the machine.
#pragma once

#include <string>

namespace tallowmar::main::settings {

// The package registry's latest-version document for this agent (JSON with a "version" member).
// Override: TALLOWMAR_UPDATE_URL.
std::string update_check_url();

// The install script shown by `update` and `version`. Override: TALLOWMAR_INSTALL_SCRIPT_URL.
std::string install_script_url();

// "curl -fsSL <install script> | sh"
std::string install_one_liner();

}  // namespace tallowmar::main::settings
