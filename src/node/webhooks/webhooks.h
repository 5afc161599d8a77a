// Posting signing results to the callback URLs their requests named.
//
// A callback URL comes from whoever asked for the signature, so the POST is a request this agent
// makes on a stranger's behalf. Before anything is sent the URL is parsed once, with curl's own
// parser (the same one that will make the request, so a host such as "2130706433" or "0x7f.1" means
// here exactly what it means to the connection), its host is resolved, and every address it
// resolves to is checked: loopback, private, shared, link-local, benchmark, documentation,
// multicast, reserved, unspecified and unique-local addresses are refused, and so is every
// IPv4-mapped, -compatible, NAT64, 6to4 or Teredo IPv6 address. The connection is then pinned to the addresses that
// were checked, so a second answer from the name server cannot move it. Loopback receivers are
// allowed only for callbacks registered by a loopback caller, and never on the agent's own API
// port. Only http and https are spoken, no redirect is followed and no proxy is used.
//
// Each callback is attempted once; the outcome is one log line, in which the URL shows its scheme,
// host, port and path only (a query or user name often carries a token).
//
// Delivery runs on the dispatcher's own threads, never on the command loop or the I/O threads, so
// a receiver that hangs costs one worker for the 10 s limit and nothing else. Each client's
// callbacks wait in their own queue, the clients take turns, and no client holds more than an
// eighth of the workers at once, so a client whose receivers hang slows its own callbacks, and
// it takes eight client addresses doing so at once to hold every worker.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "libs/base/result.h"
#include "src/api/rest/rate_limiter.h"
#include "src/api/rest/shared_state.h"

namespace tallowmar::node::webhooks {

// A callback whose result never arrived (never signed, or pruned from the results) is dropped
// after this long, so the callback map cannot grow without bound.
inline constexpr std::chrono::seconds kCallbackTtl{3600};
inline constexpr std::chrono::milliseconds kDeliveryTimeout{10'000};

// One result to post, taken out of the callback map.
struct Delivery {
  std::string request_id;
  std::string url;
  bool from_loopback = false;  // the callback was registered by a loopback caller
  std::string wallet_id;
  std::string result;  // "FAILED:<reason>" or the signature in lower-case hex; never empty
  api::rest::ClientKey client{};  // who registered the callback: the queue it waits in
};

// Run under the SharedState lock by the 1 s webhook tick. Takes every callback whose request has a
// non-empty result out of the callback map, and drops callbacks older than kCallbackTtl that are
// still waiting (one warning line says how many). A failure is posted at once, but its callback
// stays until kCallbackTtl: a completion that later replaces the failure is posted too, once.
// Does no I/O.
std::vector<Delivery> take_due(api::rest::SharedState& state, std::chrono::steady_clock::time_point now);

// {"error":..,"request_id":..,"signature":..,"status":..,"wallet_id":..}: compact, keys sorted;
// "failed" when the result starts with "FAILED:" (then "error" is the rest), else "complete".
std::string webhook_body(const Delivery& delivery);

// An address as the checks see it: IPv4 in network order, or 16 IPv6 bytes.
struct IpAddress {
  bool v6 = false;
  std::array<std::uint8_t, 16> bytes{};  // IPv4 uses the first 4
  std::string text() const;              // "127.0.0.1", "::ffff:10.0.0.1"
  static std::optional<IpAddress> parse(std::string_view text);
};

enum class AddressClass { Public, Loopback, Denied };
// Loopback: 127/8 and ::1. Denied: every other address a stranger's URL must not reach, by the
// same list the API applies when the callback is registered (api::rest::is_forbidden_callback_address);
// wrapped forms (IPv4-mapped, -compatible, NAT64, 6to4, Teredo) are denied whatever they wrap.
AddressClass classify(const IpAddress& address);

using Resolver = std::function<base::Result<std::vector<IpAddress>>(const std::string& host)>;
// getaddrinfo, every address of every family.
base::Result<std::vector<IpAddress>> system_resolve(const std::string& host);

struct WebhookPolicy {
  std::uint16_t own_api_port = 0;  // refused on loopback and on this host's own addresses
  std::chrono::milliseconds timeout = kDeliveryTimeout;
  Resolver resolve = system_resolve;  // replaceable in tests
  std::chrono::milliseconds shutdown_grace{2'000};  // see ~Dispatcher
};

// Where a checked callback may be sent.
struct Target {
  std::string url;                     // curl's normalised form of the URL (what is requested)
  std::string log_url;                 // scheme://host:port/path
  std::string host;                    // as curl will look it up
  std::uint16_t port = 0;
  std::vector<IpAddress> addresses;    // every address of the host, all checked
  std::string pin;                     // CURLOPT_RESOLVE "host:port:addr,addr"; empty for a literal
};

// The checks above; the error says why the target is refused (and never repeats a query or user).
base::Result<Target> check_target(std::string_view url, bool from_loopback, const WebhookPolicy& policy);

// The URL as a log line may show it: scheme, host, port and path, control characters escaped.
// Best effort for text that does not parse as a URL.
std::string loggable_url(std::string_view url);

// Checks, posts and logs one delivery on the calling thread (at most policy.timeout for the POST).
// "Webhook callback sent to {} — status={}" or "Webhook callback failed for {}: {}".
// Returns the HTTP status, or the error text that was logged.
base::Result<int> deliver_now(const Delivery& delivery, const WebhookPolicy& policy);

// A fixed set of worker threads that deliver webhooks in the background. submit() never blocks
// and never waits. Each client (Delivery::client) has its own first-in-first-out queue; a free
// worker serves the client whose turn it is, and that client goes to the back of the line. A
// client with its share of the workers (an eighth, at least one) busy on its callbacks sits out
// until one of them finishes. Destroying the dispatcher lets queued and running deliveries go on for up to
// policy.shutdown_grace, then aborts the POSTs in flight, drops what is still queued (a warning
// says how many) and joins the workers.
class Dispatcher {
 public:
  // Each blocks for at most the delivery timeout; a client may hold kDefaultWorkers / kWorkerShares.
  static constexpr std::size_t kDefaultWorkers = 32;
  static constexpr std::size_t kWorkerShares = 8;
  static constexpr std::size_t kMaxQueued = 100'000;
  // One client's share of the queue: at least eight clients are needed to fill it.
  static constexpr std::size_t kMaxQueuedPerClient = kMaxQueued / 8;

  // Posts one delivery; `abort` turns true when the dispatcher gives up at shutdown. The default
  // is deliver_now's check, POST and log line. Tests put a fake in.
  using Sender = std::function<void(const Delivery&, const std::atomic<bool>& abort)>;

  explicit Dispatcher(WebhookPolicy policy, std::size_t workers = kDefaultWorkers, Sender sender = {});
  ~Dispatcher();
  Dispatcher(const Dispatcher&) = delete;
  Dispatcher& operator=(const Dispatcher&) = delete;

  // False (and a warning with the figures) when kMaxQueued deliveries are already waiting, or
  // kMaxQueuedPerClient of this delivery's client: the newcomer is refused, nothing queued is dropped.
  bool submit(Delivery delivery);
  void submit(std::vector<Delivery> deliveries);

  // Deliveries taken by submit() that have not yet finished.
  std::size_t pending() const;
  // The same for one client, and how many of those are being posted now.
  std::size_t pending(const api::rest::ClientKey& client) const;
  std::size_t busy(const api::rest::ClientKey& client) const;
  // The most workers one client's deliveries hold at once.
  std::size_t max_busy_per_client() const;

 private:
  enum class Refusal { None, Stopping, Total, Client };
  struct Shared;
  std::shared_ptr<Shared> shared_;
  std::vector<std::thread> workers_;
};

// The whole 1 s webhook tick: take_due under the shared state's lock, then hand the deliveries to
// the dispatcher after releasing it. Returns how many were handed over.
std::size_t run_tick(api::rest::SharedStateCell& cell, Dispatcher& dispatcher,
                     std::chrono::steady_clock::time_point now = std::chrono::steady_clock::now());

}  // namespace tallowmar::node::webhooks
