/*
 * Prints the built-in version, then fetches the latest one and reports a failed check, an
 * available update or neither. Each branch stops the spinner before any further message is
 * printed.
 */
#include "src/main/update_check.h"

#include "libs/term/output.h"
#include "src/main/cli.h"
#include "src/main/settings.h"

namespace tallowmar::main {

int cmd_version() {
  using term::Style;
  term::intro(" tallowmar-agent ");
  term::info("tallowmar-agent " + Style::bold(std::string{"v"} + kVersion));
  term::Spinner spinner("Checking for updates...");
  auto latest = network::lookups::fetch_latest_version(settings::update_check_url());
  if (!latest) {
    spinner.stop(Style::dim("~") + " Could not check for updates.");
    term::warning("The update check failed: " + latest.error());
  } else if (is_newer_version(*latest, kVersion)) {
    spinner.stop(Style::yellow("!") + " Update available: " + kVersion + " -> " + Style::bold(Style::green(*latest)));
    term::warning("Run: " + Style::cyan(settings::install_one_liner()));
  } else {
    spinner.stop(Style::green("✓") + " You're on the latest version.");
  }
  term::outro("All good!");
  // A failed check is only a warning, so the exit status does not tell the three outcomes apart.
  return 0;
}

}  // namespace tallowmar::main
