// One plain HTTP request through libcurl, for the small clients of the agent process (the
// subcommands, the update check, the external-address detection).
#pragma once

#include <chrono>
#include <string>

#include "libs/base/result.h"

namespace tallowmar::network::lookups {

struct HttpResponse {
  long status = 0;
  std::string body;
};

// GET (or POST with an empty body) with a total time limit; never follows redirects. Bodies
// larger than 1 MiB are refused.
base::Result<HttpResponse> http_request(const std::string& method, const std::string& url,
                                        std::chrono::milliseconds timeout);

}  // namespace tallowmar::network::lookups
