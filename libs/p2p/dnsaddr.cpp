/*
 * Turns a /dnsaddr address into the addresses published for its domain. resolve() keeps a stack of
 * addresses still to be expanded; for each one that starts with /dnsaddr it calls query_txt(),
 * picks out the usable values with dnsaddr_values() and pushes the parsed results back, one level
 * deeper. query_txt() does one DNS exchange over its own UDP socket, with the configured server or
 * the one system_nameserver() finds. Failures travel as Result errors, and resolve() reports the
 * last of them when it ends up with no address.
 */
#include "libs/p2p/dnsaddr.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <sodium.h>

#include <fstream>
#include <sstream>

#include "libs/async/no_throw.h"
#include "libs/p2p/mdns.h"

namespace p2p {
namespace {

namespace asio = boost::asio;
using asio::ip::udp;
using namespace boost::asio::experimental::awaitable_operators;
using ::async::kNoThrow;
constexpr std::string_view kPrefix = "dnsaddr=";
constexpr std::uint16_t kRecursionDesired = 0x0100, kTruncated = 0x0200, kRcodeMask = 0x000f;
constexpr std::uint16_t kNxDomain = 3;
constexpr std::size_t kMaxAnswerBytes = 4096;

// True when the last components of `addr` are exactly `suffix`.
bool ends_with(const Multiaddr& addr, const std::vector<MultiaddrComponent>& suffix) {
  const auto& parts = addr.components();
  // An empty suffix matches any address. The check also keeps the subtraction below from reaching
  // before the first component.
  if (suffix.size() > parts.size()) return false;
  return std::equal(suffix.begin(), suffix.end(), parts.end() - static_cast<std::ptrdiff_t>(suffix.size()));
}

}  // namespace

base::Result<udp::endpoint> system_nameserver(const std::filesystem::path& resolv_conf) {
  std::ifstream in(resolv_conf);
  if (!in) return base::Error{"cannot read " + resolv_conf.string()};
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream words(line);
    std::string key, value;
    // Comments, blank lines and other keywords drop out here. An address that does not parse is
    // passed over too, and the search goes on to the next line.
    if (!(words >> key >> value) || key != "nameserver") continue;
    boost::system::error_code ec;
    // A scoped IPv6 server ("fe80::1%eth0") keeps its scope through make_address.
    auto ip = asio::ip::make_address(value, ec);
    if (!ec) return udp::endpoint(ip, 53);
  }
  return base::Error{"no nameserver in " + resolv_conf.string()};
}

std::vector<std::string> dnsaddr_values(const std::vector<std::string>& txt) {
  std::vector<std::string> out;
  // The strict comparison drops a bare "dnsaddr=" with nothing after it.
  for (const auto& s : txt)
    if (s.size() > kPrefix.size() && s.compare(0, kPrefix.size(), kPrefix) == 0) out.push_back(s.substr(kPrefix.size()));
  return out;
}

// `name` is taken by value so that it lives in the coroutine across suspensions. The resolver
// itself is reached through `this` and has to outlive the awaitable.
asio::awaitable<base::Result<std::vector<std::string>>> DnsaddrResolver::query_txt(std::string name) {
  udp::endpoint server;
  if (config_.nameserver) {
    server = *config_.nameserver;
  } else {
    // Read anew for each query, so a changed resolv.conf takes effect without a new resolver.
    auto sys = system_nameserver();
    if (!sys) co_return std::move(sys).take_error();
    server = sys.value();
  }
  mdns::Message query;
  // The packet is encoded once and its id serves all attempts, so a late answer to the first send
  // still counts after the resend.
  randombytes_buf(&query.id, sizeof query.id);
  query.flags = kRecursionDesired;
  query.questions.push_back(mdns::Question{name, mdns::rr::kTxt, mdns::rr::kClassIn, false});
  auto packet = mdns::encode(query);
  if (!packet) co_return base::Error{"TXT query for " + name + ": " + packet.error()};

  udp::socket sock(ex_);
  boost::system::error_code ec;
  sock.open(server.protocol(), ec);
  if (ec) co_return base::Error{"TXT query for " + name + ": " + ec.message()};
  std::vector<std::uint8_t> buf(kMaxAnswerBytes);
  for (int attempt = 0; attempt < config_.query_attempts; ++attempt) {
    auto [sec, sent] = co_await sock.async_send_to(asio::buffer(packet.value()), server, kNoThrow);
    if (sec) co_return base::Error{"TXT query for " + name + ": " + sec.message()};
    // Started once per attempt, outside the receive loop, so datagrams that are ignored do not
    // extend the wait. With the defaults a silent server costs 2 x 2000 ms.
    asio::steady_timer deadline(ex_, config_.query_timeout);
    for (;;) {
      udp::endpoint from;
      // Whichever operation finishes first cancels the other; index 1 means the timer won.
      auto got = co_await (sock.async_receive_from(asio::buffer(buf), from, kNoThrow) || deadline.async_wait(kNoThrow));
      if (got.index() == 1) break;  // timed out: send again
      auto [rec, n] = std::get<0>(got);
      if (rec) co_return base::Error{"TXT query for " + name + ": " + rec.message()};
      // Anyone can send us datagrams; only the server's answer to this query counts.
      if (from != server) continue;
      auto answer = mdns::parse(ByteView(buf.data(), n));
      if (!answer || !answer->is_response() || answer->id != query.id) continue;
      // A cut-off answer is reported as an error and not passed on as a partial list.
      if ((answer->flags & kTruncated) != 0) co_return base::Error{"TXT answer for " + name + " was truncated"};
      auto rcode = answer->flags & kRcodeMask;
      // A name that does not exist gives an empty list, so resolve() just finds nothing to add and
      // records no error for it.
      if (rcode == kNxDomain) co_return std::vector<std::string>{};
      if (rcode != 0) co_return base::Error{"TXT query for " + name + " failed with DNS code " + std::to_string(rcode)};
      std::vector<std::string> out;
      for (const auto& r : answer->answers) {
        // An answer can also hold records of other types or names, such as a CNAME; those are
        // skipped.
        if (r.type != mdns::rr::kTxt || !mdns::names_equal(r.name, name)) continue;
        if (auto* strings = std::get_if<std::vector<std::string>>(&r.data))
          out.insert(out.end(), strings->begin(), strings->end());
      }
      co_return out;
    }
  }
  co_return base::Error{"TXT query for " + name + ": no answer from " + server.address().to_string()};
}

asio::awaitable<base::Result<std::vector<Multiaddr>>> DnsaddrResolver::resolve(Multiaddr addr) {
  const auto& parts = addr.components();
  if (parts.empty() || parts.front().code != proto_code::kDnsaddr) co_return std::vector<Multiaddr>{addr};

  std::vector<Multiaddr> out;
  std::size_t lookups = 0;
  std::string last_error;
  // Depth-first in record order, with an explicit stack so that the bounds are plain counters.
  struct Pending {
    Multiaddr addr;
    int depth;
  };
  std::vector<Pending> stack{{addr, 0}};
  // Reaching max_results is not an error: the walk stops and what was found is returned.
  while (!stack.empty() && out.size() < config_.max_results) {
    auto item = std::move(stack.back());
    stack.pop_back();
    const auto& comps = item.addr.components();
    if (comps.empty() || comps.front().code != proto_code::kDnsaddr) {
      out.push_back(std::move(item.addr));
      continue;
    }
    // The address asked for has depth 0, so max_depth = 5 allows look-ups at depths 0 to 4. Just
    // this branch is given up; the rest of the stack goes on.
    if (item.depth >= config_.max_depth) {
      last_error = "nested /dnsaddr records deeper than " + std::to_string(config_.max_depth);
      continue;
    }
    // Ends the whole walk, unlike the depth limit, because the budget is shared by all branches.
    if (lookups >= config_.max_lookups) {
      last_error = "more than " + std::to_string(config_.max_lookups) + " TXT look-ups";
      break;
    }
    ++lookups;
    std::string host(comps.front().value.begin(), comps.front().value.end());
    std::vector<MultiaddrComponent> suffix(comps.begin() + 1, comps.end());
    std::string name = "_dnsaddr." + host;
    auto txt = co_await query_txt(std::move(name));
    if (!txt) {
      last_error = txt.error();
      continue;
    }
    std::vector<Pending> found;
    for (const auto& value : dnsaddr_values(txt.value())) {
      auto m = Multiaddr::parse(value);
      // The suffix is what followed the domain in this item. For /dnsaddr/boot.example/p2p/X, a
      // nested record ending in another id is dropped before it can cost a look-up. One that
      // passes ends in the same suffix, so the filter carries over to the next level.
      if (!m || !ends_with(m.value(), suffix)) continue;
      found.push_back({std::move(m).value(), item.depth + 1});
    }
    // Reversed onto the stack so that the first record is expanded first.
    for (auto it = found.rbegin(); it != found.rend(); ++it) stack.push_back(std::move(*it));
  }
  // Errors from single branches surface only here; with at least one address found they are
  // dropped.
  if (out.empty())
    co_return base::Error{"no usable address for " + addr.to_string() + (last_error.empty() ? "" : ": " + last_error)};
  co_return out;
}

}  // namespace p2p
