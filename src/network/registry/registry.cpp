/*
 * Talks to the registry contract through read-only calls and transactions, and checks the peer
 * entries that come back. Discovery runs query_registry page by page, then passes the collected
 * entries through check_registry_entry before handing any out. Registration sends first and
 * decides from the text of a refusal whether to update instead, with follow_receipt waiting for
 * the result; heartbeat and deactivation stop at the hash the send returns. Committee lookups run
 * in batches of threads, and a failed one is simply absent from the list. No state is kept between
 * calls.
 */
#include "src/network/registry/registry.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cctype>
#include <future>

#include "src/network/registry/hex_text.h"
#include "src/network/registry/log.h"
#include "src/network/registry/rpc.h"
#include "src/network/registry/transaction.h"

namespace tallowmar::network::registry {

namespace {

// Bounds the threads, and so the simultaneous requests, that one resolve_committee_addresses call
// starts: 70 members go out as 32, 32 and 6.
constexpr std::size_t kLookupsInFlight = 32;

// The parts are views into the given text, which must outlive them. An inner "//" yields an empty
// part, but a trailing slash adds none: "ip4/host/" gives two parts.
std::vector<std::string_view> split_path(std::string_view text) {
  std::vector<std::string_view> parts;
  while (!text.empty()) {
    auto slash = text.find('/');
    parts.push_back(text.substr(0, slash));
    if (slash == std::string_view::npos) break;
    text.remove_prefix(slash + 1);
  }
  return parts;
}

bool is_base58(std::string_view s) {
  static constexpr std::string_view kAlphabet = "123456789ABCDEFGHJKLMNPQRSTUVWXYZabcdefghijkmnopqrstuvwxyz";
  return std::all_of(s.begin(), s.end(), [](char c) { return kAlphabet.find(c) != std::string_view::npos; });
}

bool is_port(std::string_view s) {
  // At most five digits keep v at or below 99999, so it cannot overflow before the range test.
  if (s.empty() || s.size() > 5) return false;
  unsigned v = 0;
  for (char c : s) {
    if (!std::isdigit(static_cast<unsigned char>(c))) return false;
    v = v * 10 + static_cast<unsigned>(c - '0');
  }
  return v >= 1 && v <= 65535;
}

// 253 characters is the longest a DNS name can be in text form. The test covers length and
// character set; nothing is resolved.
bool is_dns_name(std::string_view s) {
  if (s.empty() || s.size() > 253) return false;
  return std::all_of(s.begin(), s.end(), [](char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '.';
  });
}

// The log lines of one submitted transaction whose receipt is awaited.
struct ReceiptTexts {
  // These are format strings used through fmt::runtime, so the compiler does not match
  // placeholders to arguments: the first three take one value, the hash, and unconfirmed takes
  // two.
  std::string_view submitted, confirmed, reverted, unconfirmed;  // unconfirmed: error, then hash
};
constexpr ReceiptTexts kRegistrationTexts{
    "📝 Registration TX submitted — TX: {}", "✅ Registration confirmed on-chain — TX: {}",
    "⚠️ Registration TX reverted on-chain — TX: {}", "⚠️ Registration TX not confirmed (may still land): {} — TX: {}"};
constexpr ReceiptTexts kUpdateTexts{
    "📝 Update multiaddr TX submitted — TX: {}", "✅ Multiaddr update confirmed on-chain — TX: {}",
    "⚠️ Multiaddr update TX reverted — TX: {}", "⚠️ Multiaddr update TX not confirmed (may still land): {} — TX: {}"};

// The transaction hash once it is mined and succeeded, else what became of it.
base::Result<std::string> follow_receipt(std::string_view rpc_url, const std::string& hash, const ReceiptTexts& t) {
  auto log = logger();
  log->info(fmt::runtime(t.submitted), hash);
  // Three outcomes: an error leaves the transaction's fate open, false means it was mined but
  // reverted, and true means it succeeded. Only the last returns the hash.
  auto mined = poll_receipt(rpc_url, hash);
  if (!mined) {
    log->warn(fmt::runtime(t.unconfirmed), mined.error(), hash);
    return base::Error{"transaction " + hash + " not confirmed (it may still land): " + mined.error()};
  }
  if (!mined.value()) {
    log->warn(fmt::runtime(t.reverted), hash);
    return base::Error{"transaction " + hash + " reverted on-chain"};
  }
  log->info(fmt::runtime(t.confirmed), hash);
  return hash;
}

}  // namespace

std::optional<std::string> check_registry_entry(const DiscoveredPeer& peer) {
  // Real peer ids are 46 (legacy) or 52 (Ed25519) characters; a little room either way.
  if (peer.peer_id.size() < 32 || peer.peer_id.size() > 128 || !is_base58(peer.peer_id))
    return "peer id is not a base58 peer id";
  if (peer.multiaddr.size() > 512) return "multiaddress too long";
  std::string_view text = peer.multiaddr;
  if (!text.starts_with('/')) return "multiaddress does not start with '/'";
  auto parts = split_path(text.substr(1));
  // Six parts is the shortest valid form, ip4/<host>/tcp/<port>/p2p/<id>. With at least six, the
  // p2p pair at the end cannot overlap the host and port, and the indexes below stay in range.
  if (parts.size() < 6) return "multiaddress needs a host, a tcp port and a /p2p/ peer id";
  // inet_pton needs NUL-terminated text, which a view into the middle of the address does not
  // give.
  std::string host(parts[1]);
  if (parts[0] == "ip4") {
    in_addr a;
    if (inet_pton(AF_INET, host.c_str(), &a) != 1) return "bad ip4 host";
  } else if (parts[0] == "ip6") {
    in6_addr a;
    if (inet_pton(AF_INET6, host.c_str(), &a) != 1) return "bad ip6 host";
  } else if (parts[0] == "dns" || parts[0] == "dns4" || parts[0] == "dns6") {
    if (!is_dns_name(host)) return "bad dns host";
  } else {
    return "unsupported host protocol '" + std::string(parts[0]) + "'";
  }
  if (parts[2] != "tcp" || !is_port(parts[3])) return "no tcp port";
  if (parts[parts.size() - 2] != "p2p") return "multiaddress does not end in /p2p/<peer id>";
  // Ties the address to the entry; otherwise an entry could list one id and lead dialers to
  // another peer.
  if (parts.back() != peer.peer_id) return "multiaddress names another peer id";
  return std::nullopt;
}

// Answers true whenever it cannot judge: no leading slash, too few parts, a host that does not
// parse or an unknown protocol. A DNS name is judged by its text alone.
bool is_non_public_address(std::string_view multiaddr) {
  if (!multiaddr.starts_with('/')) return true;
  auto parts = split_path(multiaddr.substr(1));
  if (parts.size() < 2) return true;
  std::string host(parts[1]);
  if (parts[0] == "ip4") {
    in_addr a;
    if (inet_pton(AF_INET, host.c_str(), &a) != 1) return true;
    std::uint32_t v = ntohl(a.s_addr);
    auto in = [v](std::uint32_t net, int bits) { return (v >> (32 - bits)) == (net >> (32 - bits)); };
    // In order: 0/8, private 10/8, loopback 127/8, link-local 169.254/16, private 172.16/12 and
    // 192.168/16, shared 100.64/10, multicast 224/4, and reserved 240/4, which includes broadcast.
    return in(0x00000000, 8) || in(0x0a000000, 8) || in(0x7f000000, 8) || in(0xa9fe0000, 16) ||
           in(0xac100000, 12) || in(0xc0a80000, 16) || in(0x64400000, 10) || in(0xe0000000, 4) ||
           in(0xf0000000, 4);
  }
  if (parts[0] == "ip6") {
    in6_addr a;
    if (inet_pton(AF_INET6, host.c_str(), &a) != 1) return true;
    const std::uint8_t* b = a.s6_addr;
    bool all_zero_but_last = std::all_of(b, b + 15, [](std::uint8_t x) { return x == 0; });
    if (all_zero_but_last && (b[15] == 0 || b[15] == 1)) return true;  // :: and ::1
    if ((b[0] & 0xfe) == 0xfc) return true;                             // fc00::/7 unique local
    if (b[0] == 0xfe && (b[1] & 0xc0) == 0x80) return true;             // fe80::/10 link-local
    if (b[0] == 0xff) return true;                                      // multicast
    bool v4_mapped = std::all_of(b, b + 10, [](std::uint8_t x) { return x == 0; }) && b[10] == 0xff &&
                     b[11] == 0xff;
    if (v4_mapped) {
      char v4[INET_ADDRSTRLEN];
      inet_ntop(AF_INET, b + 12, v4, sizeof v4);
      return is_non_public_address(std::string("/ip4/") + v4);
    }
    return false;
  }
  if (parts[0] == "dns" || parts[0] == "dns4" || parts[0] == "dns6")
    return host == "localhost" || host.ends_with(".localhost") || host.ends_with(".local");
  return true;
}

base::Result<std::vector<DiscoveredPeer>> query_registry(std::string_view rpc_url, std::string_view registry,
                                                         std::uint64_t offset, std::uint64_t limit) {
  // Both arguments are static integers, so their words follow the selector directly, with no
  // offsets: 2 + 8 + 64 + 64 = 138 characters. number_word adds no prefix, so the "0x" has to come
  // from here.
  std::string data = "0x07261960" + number_word(offset) + number_word(limit);
  auto result = eth_call(rpc_url, registry, data);
  if (!result) return std::move(result).take_error();
  // One full word takes 66 characters with its prefix, so anything shorter holds no array and
  // counts as an empty page, which ends discovery without an error.
  if (result->size() <= 65) return std::vector<DiscoveredPeer>{};
  return decode_string_arrays(result.value());
}

std::vector<DiscoveredPeer> discover_peers(std::string_view rpc_url, std::string_view registry,
                                           std::string_view own_peer_id) {
  auto log = logger();
  log->info("🔍 Querying on-chain registry for active agents...");
  std::vector<DiscoveredPeer> all;
  // Pages start at 0, 50, 100 and so on, and an empty or short page is the last. The offset cap
  // still lets 10000 be asked for, so the loop ends after 201 pages even if the registry keeps
  // returning full ones.
  for (std::uint64_t offset = 0;;) {
    auto page = query_registry(rpc_url, registry, offset, kPageSize);
    if (!page) {
      log->warn("⚠️ Registry discovery failed: {}", page.error());
      // Entries from earlier pages are dropped too, rather than handed out as a partial list.
      return {};
    }
    std::size_t n = page->size();
    if (n == 0) break;
    for (auto& p : page.value()) all.push_back(std::move(p));
    if (n < kPageSize) break;
    offset += kPageSize;
    if (offset > kLastOffset) break;
  }

  std::vector<DiscoveredPeer> peers;
  std::size_t over_limit = 0;
  for (auto& p : all) {
    // Skipped before the check, so this agent's own entry neither causes a warning nor takes a
    // place under the limit.
    if (p.peer_id == own_peer_id) continue;
    if (auto why = check_registry_entry(p)) {
      // The id may have failed the length check, so the log gets at most 128 characters of it.
      log->warn("⚠️ Ignoring registry entry for peer {}: {}", p.peer_id.substr(0, 128), *why);
      continue;
    }
    // The cap comes after the check, so malformed entries use up no places. The loop goes on past
    // it to count the excess for the warning.
    if (peers.size() == kMaxDiscoveredPeers) {
      ++over_limit;
      continue;
    }
    peers.push_back(std::move(p));
  }
  if (over_limit > 0)
    log->warn("⚠️ Registry lists {} more agent(s) than the {} taken per discovery", over_limit,
              kMaxDiscoveredPeers);
  log->info("🔍 Discovered {} peer(s) from on-chain registry", peers.size());
  for (const auto& p : peers) log->info("   📡 {} → {}", p.peer_id, p.multiaddr);
  return peers;
}

base::Result<std::string> register_self_outcome(std::string_view rpc_url, std::string_view registry,
                                                std::string_view peer_id, std::string_view multiaddr) {
  auto log = logger();
  log->info("📝 Registering on-chain: {} → {}", peer_id, multiaddr);
  auto sent = send_tx_with_value(rpc_url, registry, encode_two_strings("3ffbd47f", peer_id, multiaddr),
                                 kRegistrationValue);
  if (sent) return follow_receipt(rpc_url, sent.value(), kRegistrationTexts);
  const std::string& error = sent.error();
  // The branch depends on wording inside the refusal. Without this match, an agent that is already
  // listed would fall through to the general failure below and its multiaddress would not be
  // updated.
  if (error.find("Already registered") != std::string::npos) {
    log->info("📝 Already registered — updating multiaddr...");
    // The update passes no registration value, and its receipt is awaited just like a first
    // registration's.
    auto update = send_tx(rpc_url, registry, encode_two_strings("9fa2d457", peer_id, multiaddr));
    if (!update) {
      log->warn("⚠️ Failed to update multiaddr: {}", update.error());
      return base::Error{"already registered, and the update of its multiaddress failed: " + update.error()};
    }
    return follow_receipt(rpc_url, update.value(), kUpdateTexts);
  }
  if (error.find("Insufficient registration fee") != std::string::npos) {
    log->warn("⚠️ Registration failed: insufficient ETH for 0.1 ETH registration fee");
    return base::Error{"insufficient ETH for the 0.1 ETH registration fee"};
  }
  log->warn("⚠️ On-chain registration failed: {}", error);
  return base::Error{error};
}

void register_self(std::string_view rpc_url, std::string_view registry, std::string_view peer_id,
                   std::string_view multiaddr) {
  (void)register_self_outcome(rpc_url, registry, peer_id, multiaddr);
}

void send_heartbeat(std::string_view rpc_url, std::string_view registry, std::string_view peer_id) {
  // Logged on the hash alone: no receipt is awaited, so the line tells that the heartbeat was
  // sent, not that it was mined.
  auto sent = send_tx(rpc_url, registry, encode_one_string("0fd6ff49", peer_id));
  if (sent) logger()->info("💓 Heartbeat sent — TX: {}", sent.value());
  else logger()->warn("⚠️ Heartbeat failed: {}", sent.error());
}

void deactivate_self(std::string_view rpc_url, std::string_view registry, std::string_view peer_id) {
  auto log = logger();
  log->info("🔴 Deactivating on-chain: {}", peer_id);
  auto sent = send_tx(rpc_url, registry, encode_one_string("27ee999d", peer_id));
  if (sent) log->info("✅ Deactivated on-chain — TX: {}", sent.value());
  else log->warn("⚠️ Deactivation failed: {}", sent.error());
}

base::Result<std::string> resolve_payment_address(std::string_view rpc_url, std::string_view registry,
                                                  std::string_view peer_id) {
  if (registry.empty()) return base::Error{"Registry address not configured"};
  auto result = eth_call(rpc_url, registry, encode_one_string("cf6ee0cb", peer_id));
  if (!result) return std::move(result).take_error();
  std::string_view digits = strip_0x(result.value());
  // The address is taken from the second 32-byte word of the answer, so two whole words, 128
  // digits, must be present.
  if (digits.size() < 128)
    return base::Error{"Agent '" + std::string(peer_id) + "' not found or response too short"};
  // Skips the 64 digits of the first word and the 24 padding digits of the second, 88 in all; the
  // next 40 digits are the 20 address bytes, in the case the node sent.
  std::string address = "0x" + std::string(digits.substr(88, 40));
  if (address == kZeroAddress)
    return base::Error{"Agent '" + std::string(peer_id) + "' has zero payment address"};
  return address;
}

std::vector<std::string> resolve_committee_addresses(std::string_view rpc_url, std::string_view registry,
                                                     std::span<const std::string> committee,
                                                     std::string_view own_address) {
  std::vector<std::string> kept;
  if (!committee.empty() && !registry.empty()) {
    // Concurrent, but not one thread per member of an arbitrarily large committee.
    for (std::size_t start = 0; start < committee.size(); start += kLookupsInFlight) {
      std::vector<std::future<base::Result<std::string>>> lookups;
      std::size_t end = std::min(committee.size(), start + kLookupsInFlight);
      for (std::size_t i = start; i < end; ++i) {
        // Each task owns copies of its strings, so it does not lean on the caller's views.
        // launch::async starts it at once on another thread; a deferred task would run only at
        // get(), one after the other.
        lookups.push_back(std::async(std::launch::async, [url = std::string(rpc_url),
                                                          reg = std::string(registry),
                                                          member = committee[i]] {
          return resolve_payment_address(url, reg, member);
        }));
      }
      // Collects the whole batch before the next one starts, which is what keeps the thread count
      // bounded. A member whose lookup fails is left out and the others still count.
      for (auto& f : lookups) {
        auto r = f.get();
        if (r && !r->empty() && r.value() != kZeroAddress) kept.push_back(std::move(r).value());
      }
    }
    // unique drops only neighbouring equals, so the sort has to come first; it also makes the
    // result independent of the order in which the committee was listed.
    std::sort(kept.begin(), kept.end());
    kept.erase(std::unique(kept.begin(), kept.end()), kept.end());
  }
  if (!own_address.empty()) {
    auto lower = [](std::string_view s) {
      std::string out(s);
      for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      return out;
    };
    // Hex addresses can differ in case alone, so both sides are lowered for the comparison, but
    // the address is added as given. It goes after the sorted ones, and is added even when the
    // committee or the registry address is empty.
    std::string own = lower(own_address);
    bool present = std::any_of(kept.begin(), kept.end(), [&](const std::string& a) { return lower(a) == own; });
    if (!present) kept.emplace_back(own_address);
  }
  return kept;
}

}  // namespace tallowmar::network::registry
