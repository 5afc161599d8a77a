/*
 * Performs one blocking HTTP request with libcurl and returns status and body, or an error text.
 * on_data collects the body in a Sink and stops the transfer once it would pass kMaxBody.
 */
#include "src/network/lookups/http.h"

#include <curl/curl.h>

#include <memory>

namespace tallowmar::network::lookups {
namespace {
constexpr std::size_t kMaxBody = 1 << 20;

struct Sink {
  std::string body;
  // Tells our own abort apart from other transfer errors.
  bool too_large = false;
};

size_t on_data(char* ptr, size_t size, size_t n, void* user) {
  auto* s = static_cast<Sink*>(user);
  if (s->body.size() + size * n > kMaxBody) {
    s->too_large = true;
    return 0;
  }
  s->body.append(ptr, size * n);
  return size * n;
}
}  // namespace

base::Result<HttpResponse> http_request(const std::string& method, const std::string& url,
                                        std::chrono::milliseconds timeout) {
  // Runs once, on the first call; if it fails, later calls fail too without trying again.
  static const bool initialised = curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK;
  if (!initialised) return base::Error{"failed to initialise the HTTP client"};
  std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> h(curl_easy_init(), curl_easy_cleanup);
  if (!h) return base::Error{"failed to create the HTTP client"};
  Sink sink;
  curl_easy_setopt(h.get(), CURLOPT_URL, url.c_str());
  curl_easy_setopt(h.get(), CURLOPT_TIMEOUT_MS, static_cast<long>(timeout.count()));
  curl_easy_setopt(h.get(), CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h.get(), CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(h.get(), CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h.get(), CURLOPT_WRITEFUNCTION, on_data);
  curl_easy_setopt(h.get(), CURLOPT_WRITEDATA, &sink);
  if (method == "POST") {
    curl_easy_setopt(h.get(), CURLOPT_POST, 1L);
    // Without a body pointer libcurl would take the POST data from its read callback, which
    // defaults to stdin.
    curl_easy_setopt(h.get(), CURLOPT_POSTFIELDS, "");
    curl_easy_setopt(h.get(), CURLOPT_POSTFIELDSIZE, 0L);
  }
  CURLcode rc = curl_easy_perform(h.get());
  // Comes before the rc test, because the abort also sets rc, to a general write error.
  if (sink.too_large) return base::Error{"response too large (max 1MB)"};
  if (rc != CURLE_OK) return base::Error{curl_easy_strerror(rc)};
  HttpResponse r;
  // Statuses such as 404 or 302 are returned as results; callers must look at them.
  curl_easy_getinfo(h.get(), CURLINFO_RESPONSE_CODE, &r.status);
  r.body = std::move(sink.body);
  return r;
}

}  // namespace tallowmar::network::lookups
