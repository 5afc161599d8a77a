#include "src/main/settings.h"

#include <cstdlib>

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

}  // namespace tallowmar::main::settings
