// Is a newer release published? The `version` subcommand, a one-shot start-up task and the
// dashboard ask.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "libs/base/result.h"

namespace tallowmar::network::lookups {

// True when `candidate` is a newer version than `current`. An optional leading "v" is ignored;
// the dot-separated parts before any "-" or "+" compare as numbers (2.10.0 > 2.9.0), parts that
// are not numbers are skipped, missing ones are 0; with equal numbers a pre-release ("-rc.1")
// is older than its release. A pre-release is never newer than a release: it is newer only than
// an earlier pre-release of the same release ("2.5.0-rc.2" over "2.5.0-rc.1").
bool is_newer_version(std::string_view candidate, std::string_view current);

// The "version" member of the latest-version document at `url` (status code ignored), or none
// on any failure or when the text does not look like a version (it is shown on terminals and
// in logs, so no escape sequence may pass). Blocks for at most `timeout`.
std::optional<std::string> check_npm_version(const std::string& url,
                                             std::chrono::milliseconds timeout = std::chrono::seconds(3));

// The same, with the reason when there is no version: "no answer from the release server:
// Couldn't connect to server", "the release server's answer (HTTP 502) is not JSON", ...
base::Result<std::string> fetch_latest_version(const std::string& url,
                                               std::chrono::milliseconds timeout = std::chrono::seconds(3));

}  // namespace tallowmar::network::lookups
