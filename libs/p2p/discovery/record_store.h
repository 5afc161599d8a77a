// The in-memory Kademlia record store: values (PUT_VALUE / GET_VALUE) and provider records
// (ADD_PROVIDER / GET_PROVIDERS).
//
// Everything here is written by remote peers, so every dimension has a bound in StoreConfig: key
// and value sizes, the number of records, of provided keys, of providers per key and of addresses
// per provider. A full store refuses new keys rather than evicting: an attacker flooding it cannot
// push out records that are already held. Records and providers expire (36 h and 48 h, the kad-dht
// republication rules' lifetimes); expired entries are dropped on the way.
#pragma once

#include <chrono>
#include <map>
#include <optional>
#include <vector>

#include "libs/base/result.h"
#include "libs/p2p/identity.h"
#include "libs/p2p/multiaddr.h"

namespace p2p::kad {

struct StoreConfig {
  std::size_t max_records = 1024;
  std::size_t max_key_bytes = 1024;
  std::size_t max_value_bytes = 64 * 1024;
  std::size_t max_provided_keys = 1024;
  std::size_t max_providers_per_key = 20;
  std::size_t max_addrs_per_provider = 8;
  std::chrono::seconds record_ttl{36 * 3600};
  std::chrono::seconds provider_ttl{48 * 3600};
};

struct Record {
  Bytes key, value;
  std::optional<PeerId> publisher;
};

struct ProviderRecord {
  PeerId provider;
  std::vector<Multiaddr> addrs;
};

class RecordStore {
 public:
  using Clock = std::chrono::steady_clock;
  explicit RecordStore(StoreConfig config = {}) : config_(config) {}

  // Stores or replaces the record under its key.
  base::Result<void> put(Record record, Clock::time_point now = Clock::now());
  std::optional<Record> get(const Bytes& key, Clock::time_point now = Clock::now());
  // Adds or refreshes one provider of `key`. A key that already has max_providers_per_key keeps
  // the ones it has.
  base::Result<void> add_provider(const Bytes& key, ProviderRecord provider, Clock::time_point now = Clock::now());
  std::vector<ProviderRecord> providers(const Bytes& key, Clock::time_point now = Clock::now());

  std::size_t records() const { return records_.size(); }
  std::size_t provided_keys() const { return providers_.size(); }
  const StoreConfig& config() const { return config_; }

 private:
  struct Stored {
    Record record;
    Clock::time_point expires;
  };
  struct Provider {
    ProviderRecord record;
    Clock::time_point expires;
  };
  void purge(Clock::time_point now);

  StoreConfig config_;
  std::map<Bytes, Stored> records_;
  std::map<Bytes, std::vector<Provider>> providers_;
  Clock::time_point next_purge_{};
};

}  // namespace p2p::kad
