/*
 * Keeps records and, per key, lists of providers in memory, each entry stamped with an expiry
 * computed from the caller's `now`. Both writers and both readers run the shared sweep before
 * touching the maps, so cleanup happens on calls rather than on a timer. Writers check sizes first
 * and return an error when a limit is reached; nothing live is evicted to make room.
 */
#include "libs/p2p/discovery/record_store.h"

#include <algorithm>
#include <string>

namespace p2p::kad {

void RecordStore::purge(Clock::time_point now) {
  // A full sweep at most once a minute keeps lookups cheap; get() and providers() also check
  // expiry of what they return.
  if (now < next_purge_) return;
  next_purge_ = now + std::chrono::minutes(1);
  // An entry is expired at the very instant of its expiry. After a sweep at 10:00:00, a record
  // expiring at 10:00:30 stays in the map, and counts towards max_records, until a get() for it or
  // the first sweep from 10:01:00 on.
  std::erase_if(records_, [&](const auto& kv) { return kv.second.expires <= now; });
  for (auto it = providers_.begin(); it != providers_.end();) {
    std::erase_if(it->second, [&](const Provider& p) { return p.expires <= now; });
    // Dropping keys whose list became empty frees their place under max_provided_keys.
    it = it->second.empty() ? providers_.erase(it) : std::next(it);
  }
}

base::Result<void> RecordStore::put(Record record, Clock::time_point now) {
  if (record.key.empty()) return base::Error{"record key is empty"};
  if (record.key.size() > config_.max_key_bytes)
    return base::Error{"record key too large (max " + std::to_string(config_.max_key_bytes) + " bytes)"};
  if (record.value.size() > config_.max_value_bytes)
    return base::Error{"record value too large (max " + std::to_string(config_.max_value_bytes) + " bytes)"};
  purge(now);
  auto it = records_.find(record.key);
  // Only a new key needs a free slot, so an existing record can be replaced even when the store is
  // full.
  if (it == records_.end() && records_.size() >= config_.max_records)
    return base::Error{"record store full (max " + std::to_string(config_.max_records) + " records)"};
  // Copied before the record is moved from on the next line.
  Bytes key = record.key;
  Stored s{std::move(record), now + config_.record_ttl};
  if (it == records_.end()) {
    records_.emplace(std::move(key), std::move(s));
  } else {
    it->second = std::move(s);
  }
  return {};
}

std::optional<Record> RecordStore::get(const Bytes& key, Clock::time_point now) {
  purge(now);
  auto it = records_.find(key);
  if (it == records_.end()) return std::nullopt;
  if (it->second.expires <= now) {
    records_.erase(it);
    return std::nullopt;
  }
  return it->second.record;
}

base::Result<void> RecordStore::add_provider(const Bytes& key, ProviderRecord provider, Clock::time_point now) {
  if (key.empty()) return base::Error{"provider key is empty"};
  if (key.size() > config_.max_key_bytes)
    return base::Error{"provider key too large (max " + std::to_string(config_.max_key_bytes) + " bytes)"};
  purge(now);
  // Surplus addresses are cut off, not treated as an error.
  if (provider.addrs.size() > config_.max_addrs_per_provider) provider.addrs.resize(config_.max_addrs_per_provider);
  auto it = providers_.find(key);
  if (it == providers_.end()) {
    if (providers_.size() >= config_.max_provided_keys)
      return base::Error{"provider store full (max " + std::to_string(config_.max_provided_keys) + " keys)"};
    it = providers_.emplace(key, std::vector<Provider>{}).first;
  }
  auto& list = it->second;
  // Looking for the same provider before the limit check lets it renew its addresses and expiry in
  // a full list, without a duplicate entry.
  for (auto& p : list) {
    if (p.record.provider == provider.provider) {
      p = Provider{std::move(provider), now + config_.provider_ttl};
      return {};
    }
  }
  if (list.size() >= config_.max_providers_per_key)
    return base::Error{"too many providers for key (max " + std::to_string(config_.max_providers_per_key) + ")"};
  list.push_back(Provider{std::move(provider), now + config_.provider_ttl});
  return {};
}

std::vector<ProviderRecord> RecordStore::providers(const Bytes& key, Clock::time_point now) {
  purge(now);
  std::vector<ProviderRecord> out;
  auto it = providers_.find(key);
  if (it == providers_.end()) return out;
  for (const auto& p : it->second)
    if (p.expires > now) out.push_back(p.record);
  return out;
}

}  // namespace p2p::kad
