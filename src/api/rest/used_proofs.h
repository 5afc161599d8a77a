// Owner proofs that have already authorised an operation.
//
// A proof travels openly (plain HTTP, gossip), so anyone who sees one could send it again within
// its 300 s window. Each proof therefore authorises one operation: its (r, s) pair is remembered
// until its window has passed, and a second use is refused. Keyed on r and s only, so rewriting v
// (27 vs 0) does not make a proof new; a high-s twin never verifies in the first place.
//
// Only a proof that passed every check of its route is recorded (the route spends it last, and
// takes it back with `release` when the operation itself then fails), so a caller cannot fill the
// record with proofs it signed for nothing. An entry stays until its own window closes
// (timestamp + 300 s: a proof dated 300 s ahead stays 600 s) and then leaves.
//
// Each entry is charged to the client address that spent it, and a client may hold at most
// `per_client` entries. That share is sized from the rate limits of the routes that spend proofs
// (proof_share below), so a client within its limits never reaches it: what one client spends can
// never crowd out another.
#pragma once

#include <boost/asio/ip/address.hpp>
#include <cstdint>
#include <initializer_list>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>

#include "src/api/rest/rate_limiter.h"

namespace tallowmar::api::rest {

// The longest an entry lives: a proof may be dated up to 300 s ahead, and lasts until its
// timestamp + 300 s.
inline constexpr std::uint64_t kProofLifetimeSecs = 600;

// The most proofs one client can spend within kProofLifetimeSecs through limiters with these
// quotas: per limiter its burst plus one unit per interval over the lifetime (rounded up), summed.
// Each limiter that guards a proof-spending route is named once, whatever routes share it.
std::size_t proof_share(std::initializer_list<Quota> limiters);

class UsedProofs {
 public:
  enum class Outcome { Fresh, AlreadyUsed, Full };

  explicit UsedProofs(std::size_t per_client) : per_client_(per_client) {}

  // Records `signature` (hex, optional "0x") with its proof `timestamp` for `client`; Fresh the
  // first time. `now` is the Unix time the proof was checked at. Full when `client` already holds
  // its whole share (nothing is recorded then). A text that is not a signature is Fresh and not
  // recorded (it cannot have passed the proof check).
  Outcome consume(std::string_view signature, std::uint64_t timestamp, std::uint64_t now,
                  const boost::asio::ip::address& client);
  // Forgets a proof that `consume` took for an operation that then failed.
  void release(std::string_view signature);

  std::size_t size() const;
  std::size_t held_by(const boost::asio::ip::address& client) const;
  std::size_t per_client() const { return per_client_; }

 private:
  struct Entry {
    std::multimap<std::uint64_t, std::string>::iterator expiry;
    boost::asio::ip::address client;
  };
  void drop(std::unordered_map<std::string, Entry>::iterator it);
  void prune(std::uint64_t now);

  std::size_t per_client_;
  mutable std::mutex mutex_;
  std::unordered_map<std::string, Entry> entries_;         // r||s bytes -> its expiry and its client
  std::multimap<std::uint64_t, std::string> by_expiry_;    // last second a proof verifies -> r||s
  std::map<boost::asio::ip::address, std::size_t> held_;  // client -> entries charged to it (never 0)
};

}  // namespace tallowmar::api::rest
