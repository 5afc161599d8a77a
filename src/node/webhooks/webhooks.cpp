/*
 * Turns signing results into HTTP POSTs to the callback URLs registered for them. A tick takes
 * finished entries out of the shared state under its lock and hands them to the dispatcher, whose
 * worker threads pick them up client by client. For each delivery a worker parses and resolves the
 * URL, checks every address, then posts with the connection held to those addresses. The queues,
 * counters and stop flag sit in one shared block behind one mutex, which is released before the
 * network work starts. Shutdown waits out a grace period, then aborts, drops what is queued and
 * joins the threads.
 */
#include "src/node/webhooks/webhooks.h"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <ifaddrs.h>
#include <netdb.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <unordered_map>

#include <boost/asio/ip/address.hpp>
#include <boost/beast/http/status.hpp>

#include <nlohmann/json.hpp>
#include <spdlog/spdlog.h>

#include "libs/base/log_target.h"
#include "libs/base/log_text.h"
#include "src/api/rest/callback_url.h"

namespace tallowmar::node::webhooks {

namespace {

spdlog::logger* logger() { return base::log_target<"node::webhooks">(); }

constexpr std::string_view kFailedPrefix = "FAILED:";

// IPv4 uses the first 4 of the 16 stored bytes, so the family flag decides how many are copied.
boost::asio::ip::address to_asio(const IpAddress& a) {
  if (!a.v6) {
    boost::asio::ip::address_v4::bytes_type b;
    std::copy_n(a.bytes.begin(), 4, b.begin());
    return boost::asio::ip::make_address_v4(b);
  }
  boost::asio::ip::address_v6::bytes_type b;
  std::copy_n(a.bytes.begin(), 16, b.begin());
  return boost::asio::ip::make_address_v6(b);
}

}  // namespace

// The buffer has the IPv6 text length, which also holds the shorter IPv4 form.
std::string IpAddress::text() const {
  char buf[INET6_ADDRSTRLEN] = {};
  inet_ntop(v6 ? AF_INET6 : AF_INET, bytes.data(), buf, sizeof buf);
  return buf;
}

// Accepts an IPv6 address with or without square brackets, because curl returns an IPv6 host as
// "[::1]" while inet_pton takes only "::1". Anything that is not a plain address literal, such as
// a host name, gives nullopt, and check_target uses that to tell names from literals.
std::optional<IpAddress> IpAddress::parse(std::string_view text) {
  std::string s(text);
  if (s.size() >= 2 && s.front() == '[' && s.back() == ']') s = s.substr(1, s.size() - 2);
  IpAddress a;
  if (inet_pton(AF_INET, s.c_str(), a.bytes.data()) == 1) return a;
  a.v6 = true;
  if (inet_pton(AF_INET6, s.c_str(), a.bytes.data()) == 1) return a;
  return std::nullopt;
}

AddressClass classify(const IpAddress& address) {
  // One deny list for the whole agent: the one the API applies when a callback is registered.
  auto a = to_asio(address);
  // The same list is asked twice. An address that passes with loopback disallowed is Public; one
  // that passes only once loopback is allowed must be Loopback; one refused both times is Denied.
  if (!api::rest::is_forbidden_callback_address(a, /*allow_loopback=*/false)) return AddressClass::Public;
  if (!api::rest::is_forbidden_callback_address(a, /*allow_loopback=*/true)) return AddressClass::Loopback;
  return AddressClass::Denied;
}

base::Result<std::vector<IpAddress>> system_resolve(const std::string& host) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  // Without a socket type getaddrinfo would return each address once per type.
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  int rc = getaddrinfo(host.c_str(), nullptr, &hints, &res);
  // On failure there is no list to free, so returning here leaks nothing.
  if (rc != 0) return base::Error{std::string("cannot resolve host: ") + gai_strerror(rc)};
  std::vector<IpAddress> out;
  for (addrinfo* ai = res; ai != nullptr; ai = ai->ai_next) {
    IpAddress a;
    if (ai->ai_family == AF_INET) {
      std::memcpy(a.bytes.data(), &reinterpret_cast<sockaddr_in*>(ai->ai_addr)->sin_addr, 4);
    } else if (ai->ai_family == AF_INET6) {
      a.v6 = true;
      std::memcpy(a.bytes.data(), &reinterpret_cast<sockaddr_in6*>(ai->ai_addr)->sin6_addr, 16);
    } else {
      continue;
    }
    // Keeps the first occurrence of each address, so the resolver's order of preference survives
    // into the pin.
    if (std::find_if(out.begin(), out.end(), [&](const IpAddress& o) { return o.v6 == a.v6 && o.bytes == a.bytes; }) ==
        out.end())
      out.push_back(a);
  }
  freeaddrinfo(res);
  if (out.empty()) return base::Error{"cannot resolve host: no addresses"};
  return out;
}

namespace {

// True when `a` is one of this host's own interface addresses: a public address of this machine
// reaches the agent's API just as loopback does.
bool is_own_interface_address(const IpAddress& a) {
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return false;
  bool found = false;
  for (ifaddrs* i = list; i != nullptr && !found; i = i->ifa_next) {
    // An interface without an address is listed with a null pointer, which must not be
    // dereferenced.
    if (i->ifa_addr == nullptr) continue;
    if (i->ifa_addr->sa_family == AF_INET && !a.v6)
      found = std::memcmp(&reinterpret_cast<sockaddr_in*>(i->ifa_addr)->sin_addr, a.bytes.data(), 4) == 0;
    else if (i->ifa_addr->sa_family == AF_INET6 && a.v6)
      found = std::memcmp(&reinterpret_cast<sockaddr_in6*>(i->ifa_addr)->sin6_addr, a.bytes.data(), 16) == 0;
  }
  freeifaddrs(list);
  return found;
}

// ---- URL parsing through curl ----------------------------------------------------------------

struct UrlHandle {
  // curl_url returns null when it is out of memory, so users test h before they parse. The handle
  // is owned here, and copying is deleted because two owners would free it twice.
  CURLU* h = curl_url();
  ~UrlHandle() { curl_url_cleanup(h); }
  UrlHandle() = default;
  UrlHandle(const UrlHandle&) = delete;
  UrlHandle& operator=(const UrlHandle&) = delete;

  // Copies the part into a std::string and frees curl's buffer, so callers own nothing of curl's.
  // A part the URL lacks comes back as nullopt, not as an error.
  std::optional<std::string> get(CURLUPart part, unsigned flags = 0) const {
    char* out = nullptr;
    if (curl_url_get(h, part, &out, flags) != CURLUE_OK || out == nullptr) return std::nullopt;
    std::string s(out);
    curl_free(out);
    return s;
  }
};

std::string lower(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// Builds the text from four chosen parts, so a user name, password, query or fragment never gets
// in. The default port is filled in: an https URL without a port shows 443.
std::string log_url_of(const UrlHandle& u) {
  std::string scheme = u.get(CURLUPART_SCHEME).value_or("?");
  std::string host = u.get(CURLUPART_HOST).value_or("?");
  std::string port = u.get(CURLUPART_PORT, CURLU_DEFAULT_PORT).value_or("?");
  std::string path = u.get(CURLUPART_PATH).value_or("/");
  return base::log_safe(scheme + "://" + host + ":" + port + path);
}

struct CurlGlobal {
  CurlGlobal() { curl_global_init(CURL_GLOBAL_DEFAULT); }
};
// A function-local static is initialised once even when several threads arrive together, so every
// entry point can call this before it touches curl.
void ensure_curl() { static CurlGlobal once; }

}  // namespace

// Parsing comes first because curl splits the URL exactly; the text cutting below it is for input
// curl rejects, which still has to be named in a log line.
std::string loggable_url(std::string_view url) {
  ensure_curl();
  UrlHandle u;
  if (u.h != nullptr && curl_url_set(u.h, CURLUPART_URL, std::string(url).c_str(), 0) == CURLUE_OK)
    return log_url_of(u);
  // Not a URL curl accepts: keep what precedes any query or fragment and drop a user part.
  std::string_view s = url.substr(0, url.find_first_of("?#"));
  auto scheme_end = s.find("://");
  std::size_t auth = scheme_end == std::string_view::npos ? 0 : scheme_end + 3;
  auto at = s.find('@', auth);
  auto slash = s.find('/', auth);
  std::string out(s);
  if (at != std::string_view::npos && (slash == std::string_view::npos || at < slash))
    out = std::string(s.substr(0, auth)) + std::string(s.substr(at + 1));
  return base::log_safe(out, 256);
}

// Works in a fixed order: parse, restrict scheme and host, rebuild the URL, resolve, classify
// every address, build the pin. The Target it returns carries both the URL to request and the
// addresses that were checked, and post must use them together.
base::Result<Target> check_target(std::string_view url, bool from_loopback, const WebhookPolicy& policy) {
  ensure_curl();
  UrlHandle u;
  if (u.h == nullptr) return base::Error{"out of memory"};
  // Only schemes curl supports parse; http and https are checked below.
  if (CURLUcode rc = curl_url_set(u.h, CURLUPART_URL, std::string(url).c_str(), 0); rc != CURLUE_OK)
    return base::Error{std::string("invalid URL: ") + curl_url_strerror(rc)};
  std::string scheme = lower(u.get(CURLUPART_SCHEME).value_or(""));
  if (scheme != "http" && scheme != "https")
    return base::Error{"unsupported URL scheme '" + base::log_safe(scheme, 32) + "': only http and https are sent"};
  auto host_opt = u.get(CURLUPART_HOST);
  if (!host_opt || host_opt->empty()) return base::Error{"URL has no host"};
  // A non-ASCII name is looked up by its IDNA form, which the connection would compute on its own
  // (and without a UTF-8 locale cannot); checking one name and connecting to another is what this
  // module exists to prevent, so such names are refused.
  if (std::any_of(host_opt->begin(), host_opt->end(), [](char c) { return static_cast<unsigned char>(c) >= 0x80; }))
    return base::Error{"internationalised host names are not supported; use the xn-- form"};
  std::string host = lower(*host_opt);
  if (u.get(CURLUPART_ZONEID)) return base::Error{"URL names an IPv6 zone"};
  auto port_text = u.get(CURLUPART_PORT, CURLU_DEFAULT_PORT);
  if (!port_text) return base::Error{"URL has no port"};
  // The text comes from curl's parsed port, so it is all digits. The range test below must precede
  // the narrowing to 16 bits, where 65536 would turn into 0.
  unsigned long port = std::stoul(*port_text);
  if (port == 0 || port > 65535) return base::Error{"URL port out of range"};

  // The request goes to exactly the name checked here.
  curl_url_set(u.h, CURLUPART_HOST, host.c_str(), 0);

  Target t;
  t.host = host;
  t.port = static_cast<std::uint16_t>(port);
  t.log_url = log_url_of(u);
  // Read back after the lower-cased host was set, so the URL requested and the name in the pin are
  // spelled alike.
  t.url = u.get(CURLUPART_URL).value_or("");
  if (t.url.empty()) return base::Error{"URL cannot be rebuilt"};

  // A literal is its own answer and skips the resolver, but goes through the same classification
  // below.
  if (auto literal = IpAddress::parse(host)) {
    t.addresses.push_back(*literal);
  } else {
    auto resolved = policy.resolve(host);
    if (!resolved) return std::move(resolved).take_error();
    t.addresses = std::move(resolved).value();
    // A replaced resolver may succeed with an empty list. The loop below would then have nothing
    // to refuse and the target would pass unchecked.
    if (t.addresses.empty()) return base::Error{"cannot resolve host: no addresses"};
  }

  // One refused address refuses the whole target, even if the others are public, since the
  // connection may pick any of them.
  for (const auto& a : t.addresses) {
    switch (classify(a)) {
      case AddressClass::Public:
        // The port is compared first, so the interfaces are listed only for a matching port. The
        // default own_api_port of 0 matches nothing, as port 0 was refused above.
        if (t.port == policy.own_api_port && is_own_interface_address(a))
          return base::Error{"callback target " + a.text() + " is this agent's own API"};
        break;
      case AddressClass::Loopback:
        // Loopback needs a callback registered from this host, and even then the agent's own port
        // stays closed.
        if (!from_loopback)
          return base::Error{"callback target " + a.text() +
                             " is a loopback address (allowed only for callbacks registered from this host)"};
        if (t.port == policy.own_api_port)
          return base::Error{"callback target " + a.text() + " is this agent's own API port"};
        break;
      case AddressClass::Denied:
        return base::Error{"callback target " + a.text() + " is a private or reserved address"};
    }
  }

  // A literal address is not looked up, so only a name needs its answer pinned.
  if (!IpAddress::parse(host)) {
    // For a name on port 443 with one IPv4 and one IPv6 address this gives "name:443:v4,[v6]". The
    // brackets keep the colons of an IPv6 address apart from the separators of the entry.
    t.pin = host + ":" + std::to_string(t.port) + ":";
    for (std::size_t i = 0; i < t.addresses.size(); ++i) {
      if (i) t.pin += ",";
      t.pin += t.addresses[i].v6 ? "[" + t.addresses[i].text() + "]" : t.addresses[i].text();
    }
  }
  return t;
}

// Exactly one of "error" and "signature" is null. "FAILED:timeout" gives error "timeout" and
// status "failed"; a result without the prefix goes out whole as the signature.
std::string webhook_body(const Delivery& d) {
  bool failed = d.result.size() >= kFailedPrefix.size() && d.result.starts_with(kFailedPrefix);
  nlohmann::json body = {
      {"error", failed ? nlohmann::json(d.result.substr(kFailedPrefix.size())) : nlohmann::json(nullptr)},
      {"request_id", d.request_id},
      {"signature", failed ? nlohmann::json(nullptr) : nlohmann::json(d.result)},
      {"status", failed ? "failed" : "complete"},
      {"wallet_id", d.wallet_id},
  };
  // std::map-backed: keys in ascending order. Bad UTF-8 from a reason text must not throw here.
  return body.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// Walks the callbacks once and decides per entry whether there is news to post and whether the
// entry has outlived its time. News wins over age: a result found on a stale callback is still
// posted, then the entry goes.
std::vector<Delivery> take_due(api::rest::SharedState& state, std::chrono::steady_clock::time_point now) {
  std::vector<Delivery> due;
  std::size_t expired = 0;
  for (auto it = state.callback_urls.begin(); it != state.callback_urls.end();) {
    auto result = state.signing_results.find(it->first);
    // An entry with an empty result string counts as not finished yet.
    const bool finished = result != state.signing_results.end() && !result->second.second.empty();
    const bool failed =
        finished && api::rest::read_sign_result(result->second.second).status == api::rest::SignStatus::Failed;
    // A failure already posted is no news, so later ticks do not repeat it. A completion is news
    // even after a posted failure.
    const bool news = finished && !(failed && it->second.failure_posted);
    // The comparison is strict: at exactly 3600 s the callback is still kept.
    const bool stale = now - it->second.registered_at > kCallbackTtl;
    if (news) {
      due.push_back(Delivery{.request_id = it->first,
                             .url = it->second.url,
                             .from_loopback = it->second.from_loopback,
                             .wallet_id = result->second.first,
                             .result = result->second.second,
                             .client = it->second.client});
      // A failure is not always final (an ECDSA member may still combine): the callback stays so
      // that a completion replacing it is posted as well.
      if (failed && !stale) {
        // Marks the kept callback so the next tick skips this same failure. Completions and stale
        // failures take the other branch and are erased, which is what makes them go out once.
        it->second.failure_posted = true;
        ++it;
      } else {
        it = state.callback_urls.erase(it);
      }
    } else if (stale) {
      // A callback whose failure was posted did get an answer, so its removal is not counted as
      // expired.
      if (!it->second.failure_posted) ++expired;
      it = state.callback_urls.erase(it);
    } else {
      ++it;
    }
  }
  if (expired > 0)
    logger()->warn("⚠️ Dropped {} webhook callback(s) whose result did not arrive within {} s", expired,
                   kCallbackTtl.count());
  return due;
}

namespace {

// Handed to curl as the user pointer of both callbacks. It borrows the target and the flag, so
// both must outlive the transfer; abort is null for a direct delivery.
struct Transfer {
  const Target* target;
  const std::atomic<bool>* abort;
};

// Last line of defence behind the pin: the connection's peer must be one of the checked addresses.
int check_primary_ip(void* user, char* conn_primary_ip, char*, int, int) {
  const auto* tr = static_cast<const Transfer*>(user);
  auto ip = IpAddress::parse(conn_primary_ip ? conn_primary_ip : "");
  // A peer address that cannot be read cannot be matched, so the transfer is stopped before the
  // request is sent.
  if (!ip) return CURL_PREREQFUNC_ABORT;
  for (const auto& a : tr->target->addresses)
    if (a.v6 == ip->v6 && a.bytes == ip->bytes) return CURL_PREREQFUNC_OK;
  return CURL_PREREQFUNC_ABORT;
}

// curl calls this repeatedly during a transfer, and a non-zero return ends it. Relaxed order is
// enough because the flag guards no other data.
int check_abort(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  const auto* tr = static_cast<const Transfer*>(user);
  return tr->abort && tr->abort->load(std::memory_order_relaxed) ? 1 : 0;
}

// The response body is never read: stopping at its first bytes frees the worker at once, however
// much (or however slowly) the receiver would go on sending.
std::size_t stop_at_body(char*, std::size_t, std::size_t, void*) { return 0; }

struct EasyHandle {
  CURL* h = curl_easy_init();
  ~EasyHandle() {
    if (h) curl_easy_cleanup(h);
  }
};

// 200 becomes "200 OK"; a code the library has no reason for, such as 299, becomes "299 <unknown
// status code>".
std::string status_text(int code) {
  auto reason = boost::beast::http::obsolete_reason(static_cast<boost::beast::http::status>(code));
  if (reason == "<unknown-status>") return std::to_string(code) + " <unknown status code>";
  return std::to_string(code) + " " + std::string(reason);
}

// Serves as both message and marker: deliver compares the error with this text to choose its log
// line, so post must return it unchanged.
constexpr std::string_view kNoClient = "the HTTP client library could not create a handle";

// Makes one blocking request and returns the HTTP status. Any status counts as sent, including 404
// or 500; an error means that no usable response arrived.
base::Result<int> post(const Target& t, const std::string& body, const WebhookPolicy& policy,
                       const std::atomic<bool>* abort) {
  EasyHandle easy;
  if (!easy.h) return base::Error{std::string(kNoClient)};
  CURL* h = easy.h;
  // The list stays null for a literal address, which needs no lookup. curl does not copy it, so it
  // is freed only after the transfer.
  curl_slist* pin = t.pin.empty() ? nullptr : curl_slist_append(nullptr, t.pin.c_str());
  curl_slist* headers = curl_slist_append(nullptr, "Content-Type: application/json");
  headers = curl_slist_append(headers, "Expect:");  // no 100-continue round trip
  Transfer tr{&t, abort};
  char error[CURL_ERROR_SIZE] = {};
  curl_easy_setopt(h, CURLOPT_URL, t.url.c_str());
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  // A redirect would lead to a host that was never checked, so a 302 is simply reported as the
  // status.
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(h, CURLOPT_PROXY, "");  // no proxy from the environment: the pin must hold
  if (pin) curl_easy_setopt(h, CURLOPT_RESOLVE, pin);
  curl_easy_setopt(h, CURLOPT_PREREQFUNCTION, check_primary_ip);
  curl_easy_setopt(h, CURLOPT_PREREQDATA, &tr);
  curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, check_abort);
  curl_easy_setopt(h, CURLOPT_XFERINFODATA, &tr);
  // curl leaves the progress callback uncalled unless this is switched off, and then abort would
  // go unnoticed.
  curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
  // Workers run curl on several threads, where signal-based timeouts must not be used.
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  // Bounds the whole transfer, connecting included, so a slow receiver cannot stretch it by
  // sending a little at a time.
  curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(policy.timeout.count()));
  curl_easy_setopt(h, CURLOPT_POST, 1L);
  // curl keeps the pointer without copying, so body must stay alive until the transfer ends. The
  // explicit size below spares curl from measuring it as a C string.
  curl_easy_setopt(h, CURLOPT_POSTFIELDS, body.data());
  curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, stop_at_body);
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, error);
  CURLcode rc = curl_easy_perform(h);
  long code = 0;
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &code);
  // stop_at_body makes curl report a write error for every response that has a body. With a status
  // code in hand that is the expected ending, not a failure.
  if (rc == CURLE_WRITE_ERROR && code != 0) rc = CURLE_OK;  // the status arrived; the body was refused
  curl_slist_free_all(headers);
  curl_slist_free_all(pin);
  if (rc != CURLE_OK) {
    // Both callbacks end the transfer with the same curl code. If the abort flag is not set, the
    // address check must have been the one that stopped it.
    std::string why = rc == CURLE_ABORTED_BY_CALLBACK && (!abort || !abort->load())
                          ? std::string("connection went to an address that was not checked")
                          : (error[0] ? std::string(error) : std::string(curl_easy_strerror(rc)));
    return base::Error{why};
  }
  return static_cast<int>(code);
}

// The target is checked here, at sending time, not taken from an earlier check, so the addresses
// judged are the ones used for this connection. Each path writes one log line and returns the same
// outcome.
base::Result<int> deliver(const Delivery& d, const WebhookPolicy& policy, const std::atomic<bool>* abort) {
  auto target = check_target(d.url, d.from_loopback, policy);
  if (!target) {
    // There is no Target to take a log URL from when the check failed, so the raw URL is reduced
    // here.
    logger()->warn("Webhook callback failed for {}: {}", loggable_url(d.url), target.error());
    return std::move(target).take_error();
  }
  auto sent = post(target.value(), webhook_body(d), policy, abort);
  if (!sent && sent.error() == kNoClient) {
    logger()->warn("Failed to create HTTP client for webhook: {}", sent.error());
    return sent;
  }
  if (!sent) {
    logger()->warn("Webhook callback failed for {}: {}", target->log_url, sent.error());
    return sent;
  }
  logger()->info("Webhook callback sent to {} — status={}", target->log_url, status_text(sent.value()));
  return sent;
}

}  // namespace

// With no abort flag, only the policy's timeout cuts the POST short.
base::Result<int> deliver_now(const Delivery& delivery, const WebhookPolicy& policy) {
  return deliver(delivery, policy, nullptr);
}

// ---- dispatcher ------------------------------------------------------------------------------

namespace {

struct ClientHash {
  std::size_t operator()(const api::rest::ClientKey& k) const noexcept {
    // Hashes the raw bytes of the key through a string view, without copying them.
    return std::hash<std::string_view>{}({reinterpret_cast<const char*>(k.data()), k.size()});
  }
};

// The client as a log line shows it: "10.0.0.1" for a mapped IPv4 address, else the IPv6 text.
std::string client_text(const api::rest::ClientKey& k) {
  auto v6 = boost::asio::ip::make_address_v6(k);
  if (v6.is_v4_mapped()) return boost::asio::ip::make_address_v4(boost::asio::ip::v4_mapped, v6).to_string();
  return v6.to_string();
}

}  // namespace

// State shared by the submitting threads and the workers. A client is in `line` at most once, and
// only while it has something waiting and is below max_busy. `queued` is the sum of all waiting
// queues, `in_flight` the sum of all busy counts.
struct Dispatcher::Shared {
  struct Client {
    std::deque<Delivery> waiting;
    std::size_t busy = 0;  // its deliveries being posted now
    bool in_line = false;  // its key is in `line`
  };

  WebhookPolicy policy;
  Sender send;
  // Like policy and send, set before the first worker starts and unchanged afterwards, so it is
  // read without the mutex.
  std::size_t max_busy = 1;
  mutable std::mutex m;
  std::condition_variable cv;
  std::condition_variable drained;  // queue empty and nothing in flight
  std::unordered_map<api::rest::ClientKey, Client, ClientHash> clients;  // those with a delivery waiting or busy
  std::deque<api::rest::ClientKey> line;  // clients with a delivery waiting and a worker to spare, in turn
  std::size_t queued = 0;
  std::size_t in_flight = 0;
  bool stopping = false;
  // Atomic because it is read during a transfer, when the worker does not hold `m`.
  std::atomic<bool> abort{false};

  // Queues `d` in its client's queue unless a bound refuses it; `waiting` is then the figure that
  // refused it, and `wake` says a worker should be woken. Caller holds `m`.
  Refusal add(Delivery&& d, std::size_t& waiting, bool& wake) {
    wake = false;
    if (stopping) return Refusal::Stopping;
    if (queued >= kMaxQueued) {
      waiting = queued;
      return Refusal::Total;
    }
    // Copied first, because d is moved into the queue while its key is still needed.
    const api::rest::ClientKey key = d.client;
    // May create the client's entry. No empty entry is left behind, since a new client has nothing
    // waiting and cannot hit the bound below.
    auto& c = clients[key];
    if (c.waiting.size() >= kMaxQueuedPerClient) {
      waiting = c.waiting.size();
      return Refusal::Client;
    }
    c.waiting.push_back(std::move(d));
    ++queued;
    // False when the client is already in line or at its share. No wake is lost: the worker that
    // next takes or finishes one of its deliveries puts it in line again.
    wake = queue_up(key, c);
    return Refusal::None;
  }

  // Puts the client at the back of the line when it has something waiting and may take a worker.
  // Caller holds `m`.
  bool queue_up(const api::rest::ClientKey& key, Client& c) {
    // The in_line test keeps a client with many deliveries from holding several places, which
    // would give it more turns than the others.
    if (c.in_line || c.waiting.empty() || c.busy >= max_busy) return false;
    c.in_line = true;
    line.push_back(key);
    return true;
  }
};

Dispatcher::Dispatcher(WebhookPolicy policy, std::size_t workers, Sender sender) : shared_(std::make_shared<Shared>()) {
  ensure_curl();
  shared_->policy = std::move(policy);
  // The default sender is stored inside Shared, so it holds a plain pointer; a shared_ptr would
  // make Shared own itself and never be freed.
  if (!sender)
    sender = [s = shared_.get()](const Delivery& d, const std::atomic<bool>& abort) {
      (void)deliver(d, s->policy, &abort);
    };
  shared_->send = std::move(sender);
  if (workers == 0) workers = 1;
  // 32 workers give a client 4 at once. With 4 workers the division gives 0, so the minimum of 1
  // lets every client make progress.
  shared_->max_busy = std::max<std::size_t>(1, workers / kWorkerShares);
  for (std::size_t i = 0; i < workers; ++i) {
    workers_.emplace_back([s = shared_] {
      for (;;) {
        Delivery d;
        {
          std::unique_lock lk(s->m);
          // The predicate is tested under the lock, so a wake sent before the worker started
          // waiting is not missed.
          s->cv.wait(lk, [&] { return s->stopping || !s->line.empty(); });
          if (s->stopping) return;
          const api::rest::ClientKey key = s->line.front();
          s->line.pop_front();
          auto& c = s->clients.at(key);
          c.in_line = false;
          // Being in line guarantees a waiting delivery, so front() is valid here.
          d = std::move(c.waiting.front());
          c.waiting.pop_front();
          --s->queued;
          ++c.busy;
          ++s->in_flight;
          // The client rejoins behind the others: with A and B in line and A having two waiting,
          // the turns are A, B, A. The wake passes the extra work on to another idle worker.
          if (s->queue_up(key, c)) s->cv.notify_one();
        }
        // Runs without the mutex, so a slow receiver does not hold up submit or the other workers.
        s->send(d, s->abort);
        std::lock_guard lk(s->m);
        // The entry still exists, because a client is erased only when its busy count is 0 and
        // this delivery is counted in it.
        auto it = s->clients.find(d.client);
        if (--it->second.busy == 0 && it->second.waiting.empty()) {
          s->clients.erase(it);
        } else if (s->queue_up(d.client, it->second)) {
          // Finishing may bring a client that was at its share back into the line, and no submit
          // would announce that.
          s->cv.notify_one();
        }
        if (--s->in_flight == 0 && s->queued == 0) s->drained.notify_all();
      }
    });
  }
}

Dispatcher::~Dispatcher() {
  std::size_t dropped = 0;
  {
    std::unique_lock lk(shared_->m);
    // Returns early once everything is delivered; otherwise the grace period ends the wait and the
    // rest is given up.
    shared_->drained.wait_for(lk, shared_->policy.shutdown_grace,
                              [&] { return shared_->queued == 0 && shared_->in_flight == 0; });
    // Set under the mutex, so no worker can test its predicate and fall asleep between this change
    // and the wake-up below.
    shared_->stopping = true;
    dropped = shared_->queued;
    // Empties the queues but keeps the entries: workers still posting look up their client when
    // they finish.
    for (auto& [key, c] : shared_->clients) c.waiting.clear();
    shared_->line.clear();
    shared_->queued = 0;
  }
  // Must come before the joins, which would otherwise wait until running POSTs end by themselves.
  shared_->abort = true;
  shared_->cv.notify_all();
  for (auto& w : workers_) w.join();
  if (dropped > 0) logger()->warn("⚠️ {} webhook callback(s) not sent before shutdown", dropped);
}

std::size_t run_tick(api::rest::SharedStateCell& cell, Dispatcher& dispatcher,
                     std::chrono::steady_clock::time_point now) {
  // The shared state is locked just for the collecting; queuing and its log lines come after the
  // lock is released.
  auto due = api::rest::with_state(cell, [&](api::rest::SharedState& s) { return take_due(s, now); });
  // Taken before the move empties the list. It also counts deliveries that submit then refuses.
  std::size_t n = due.size();
  dispatcher.submit(std::move(due));
  return n;
}

bool Dispatcher::submit(Delivery delivery) {
  // URL and client are copied because the delivery is moved into the queue, while a refusal is
  // logged after the lock is gone.
  const std::string url = delivery.url;
  const api::rest::ClientKey key = delivery.client;
  std::size_t waiting = 0;
  Refusal refused = Refusal::None;
  bool wake = false;
  {
    std::lock_guard lk(shared_->m);
    refused = shared_->add(std::move(delivery), waiting, wake);
  }
  if (wake) shared_->cv.notify_one();
  if (refused == Refusal::Total)
    logger()->warn("Webhook callback failed for {}: {} callbacks already waiting (at most {})", loggable_url(url),
                   waiting, kMaxQueued);
  if (refused == Refusal::Client)
    logger()->warn("Webhook callback failed for {}: client {} already has {} callbacks waiting (at most {} per client)",
                   loggable_url(url), client_text(key), waiting, kMaxQueuedPerClient);
  // Also false while the dispatcher is stopping, in which case nothing is logged here.
  return refused == Refusal::None;
}

// One tick may bring a client thousands of callbacks past its share: one line per client says how
// many were refused, not one line each.
void Dispatcher::submit(std::vector<Delivery> deliveries) {
  struct Refused {
    std::size_t count = 0;
    std::size_t waiting = 0;
  };
  std::unordered_map<api::rest::ClientKey, Refused, ClientHash> by_client;
  Refused over_total;
  std::size_t wakes = 0;
  {
    // One lock for the whole batch, so the bounds are judged without other submitters in between.
    std::lock_guard lk(shared_->m);
    for (auto& d : deliveries) {
      const api::rest::ClientKey key = d.client;
      std::size_t waiting = 0;
      bool wake = false;
      switch (shared_->add(std::move(d), waiting, wake)) {
        case Refusal::None: break;
        // The flag cannot change while the lock is held, so this happens at the first delivery or
        // not at all, and no wake is lost by returning.
        case Refusal::Stopping: return;
        case Refusal::Total:
          ++over_total.count;
          over_total.waiting = waiting;
          break;
        case Refusal::Client: {
          auto& r = by_client[key];
          ++r.count;
          r.waiting = waiting;
          break;
        }
      }
      // Counts clients that newly joined the line, not deliveries. Five for one idle client need
      // one wake; the worker that takes the first calls the next.
      wakes += wake ? 1 : 0;
    }
  }
  for (std::size_t i = 0; i < wakes; ++i) shared_->cv.notify_one();
  if (over_total.count > 0)
    logger()->warn("{} webhook callback(s) refused: {} callbacks already waiting (at most {})", over_total.count,
                   over_total.waiting, kMaxQueued);
  for (const auto& [key, r] : by_client)
    logger()->warn("{} webhook callback(s) refused: client {} already has {} callbacks waiting (at most {} per client)",
                   r.count, client_text(key), r.waiting, kMaxQueuedPerClient);
}

std::size_t Dispatcher::pending() const {
  std::lock_guard lk(shared_->m);
  return shared_->queued + shared_->in_flight;
}

std::size_t Dispatcher::pending(const api::rest::ClientKey& client) const {
  std::lock_guard lk(shared_->m);
  auto it = shared_->clients.find(client);
  // An unknown client has nothing waiting or running, because its entry goes with its last
  // delivery.
  return it == shared_->clients.end() ? 0 : it->second.waiting.size() + it->second.busy;
}

std::size_t Dispatcher::busy(const api::rest::ClientKey& client) const {
  std::lock_guard lk(shared_->m);
  auto it = shared_->clients.find(client);
  return it == shared_->clients.end() ? 0 : it->second.busy;
}

// Needs no lock, as the value is fixed before the workers start.
std::size_t Dispatcher::max_busy_per_client() const { return shared_->max_busy; }

}  // namespace tallowmar::node::webhooks
