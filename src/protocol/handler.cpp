#include "src/protocol/handler.h"

#include <spdlog/spdlog.h>

#include <algorithm>

#include "libs/base/hex.h"
#include "src/crypto/dkg.h"
#include "src/network/networks/networks.h"
#include "src/network/topics/topics.h"
#include "src/protocol/log.h"

namespace tallowmar::protocol {

namespace topics = network::topics;

namespace {

std::uint64_t unix_seconds() {
  const auto d = std::chrono::system_clock::now().time_since_epoch();
  return d.count() < 0 ? 0 : static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(d).count());
}

}  // namespace

ProtocolHandler::ProtocolHandler(p2p::PeerId local_peer_id, async::Sender<PublishRequest> publish_tx)
    : local_peer_id_(local_peer_id),
      local_id_(local_peer_id.to_base58()),
      publish_tx_(std::move(publish_tx)),
      rpc_url_(network::networks::testnet().rpc_url),
      wallet_factory_(network::networks::testnet().wallet_factory),
      fee_collector_(network::networks::testnet().fee_collector),
      agent_registry_(network::networks::testnet().registry),
      direct_(local_peer_id) {}

base::Result<std::unique_ptr<ProtocolHandler>> ProtocolHandler::create_with_storage(
    p2p::PeerId local_peer_id, async::Sender<PublishRequest> publish_tx, const StorageConfig& config,
    EventSink events) {
  const auto key_dir = config.data_dir / "keys";
  std::optional<std::string_view> password;
  if (config.password) password = *config.password;
  auto store = storage::KeyStore::open(key_dir, password);
  if (!store) {
    log()->error("Failed to open KeyStore at \"{}\": {}", key_dir.string(), store.error());
    return base::Error{"Failed to open KeyStore at \"" + key_dir.string() + "\": " + store.error()};
  }
  log()->info("🔑 KeyStore opened at \"{}\"", key_dir.string());

  auto h = std::unique_ptr<ProtocolHandler>(new ProtocolHandler(local_peer_id, std::move(publish_tx)));
  h->key_store_ = std::move(store).value();
  h->rpc_url_ = config.rpc_url;
  h->wallet_factory_ = config.wallet_factory;
  h->fee_collector_ = config.fee_collector;
  h->agent_registry_ = config.agent_registry;
  h->node_address_ = config.node_address;
  h->events_ = std::move(events);

  h->wallets_ = h->key_store_->load_all();
  if (!h->wallets_.empty()) {
    log()->info("🔑 Recovered {} wallet(s) from persistent storage", h->wallets_.size());
  } else {
    log()->info("🔑 No persisted wallets found — starting fresh");
  }
  for (auto& record : h->key_store_->load_all_metadata()) {
    std::string id = record.wallet_id;
    h->metadata_.insert_or_assign(std::move(id), std::move(record));
  }
  if (!h->metadata_.empty()) log()->info("📋 Recovered metadata for {} wallet(s)", h->metadata_.size());
  for (const auto& [id, record] : h->metadata_) h->direct_.register_committee(id, record.committee);

  for (const auto& [id, keys] : h->wallets_) {
    auto topic = topics::wallet_signing_topic(id);
    if (!topic) {
      log()->warn("Not subscribing to the signing topic of stored wallet {}: {}", id, topic.error());
      continue;
    }
    h->publish_tx_.send(PublishRequest{*topic, {}});
  }
  log()->info("📡 Subscribed to the signing topics of {} stored wallet(s)", h->wallets_.size());
  return h;
}

void ProtocolHandler::emit(ProtocolEvent event) const {
  if (events_) events_(event);
}

bool ProtocolHandler::publish(std::string topic, WipedBytes payload) {
  if (!publish_tx_.send(PublishRequest{std::move(topic), std::move(payload)})) {
    log()->error("Failed to send publish request: {}", "channel closed");
    return false;
  }
  return true;
}

base::Result<void> ProtocolHandler::persist_wallet(const std::string& wallet_id, const storage::WalletKeys& keys) {
  if (!key_store_) return {};
  auto r = key_store_->save_wallet(wallet_id, keys);
  if (!r) {
    log()->error("Failed to persist wallet '{}': {}", wallet_id, r.error());
    return r;
  }
  log()->info("💾 Persisted wallet '{}' (epoch={})", wallet_id, keys.epoch);
  return {};
}

void ProtocolHandler::persist_metadata(const std::string& wallet_id, const std::string& chain,
                                       const std::string& address, const std::vector<std::string>& committee,
                                       std::uint16_t threshold, std::uint64_t epoch) {
  const std::uint64_t now = unix_seconds();
  storage::WalletRecord record;
  record.wallet_id = wallet_id;
  record.chain = chain;
  record.address = address;
  record.committee = committee;
  record.threshold = threshold;
  record.size = static_cast<std::uint16_t>(committee.size());
  record.epoch = epoch;
  record.created_at = now;
  record.last_activity = now;
  if (auto it = metadata_.find(wallet_id); it != metadata_.end()) record.created_at = it->second.created_at;
  metadata_.insert_or_assign(wallet_id, record);
  direct_.register_committee(wallet_id, committee);
  if (!key_store_) return;
  auto r = key_store_->save_metadata(record);
  if (r) {
    log()->info("📋 Persisted metadata for '{}' (chain={}, address={})", wallet_id, chain, address);
  } else {
    log()->error("Failed to persist metadata for '{}': {}", wallet_id, r.error());
  }
}

void ProtocolHandler::tick(Instant now) {
  auto expired = sessions_.expire(now);
  for (const auto& wallet_id : expired.dkg_wallets) {
    if (dkg_states_.erase(wallet_id) > 0) {
      log()->error("DKG for wallet {} timed out after {}s — abandoning the run", wallet_id, sessions::kDkgTimeout.count());
    }
  }
  std::erase_if(early_round1_, [&](const auto& kv) { return now - kv.second.first_at >= kEarlyBufferLifetime; });
  std::erase_if(foreign_dkgs_, [&](const auto& kv) { return now - kv.second >= kEarlyBufferLifetime; });
}

// ---------------------------------------------------------------------------------------------
// Dispatch

void ProtocolHandler::handle_message(std::string_view topic, const std::optional<p2p::PeerId>& source,
                                     std::span<const std::uint8_t> data) {
  if (source && *source == local_peer_id_) return;
  const std::string label = source ? source->to_base58() : std::string("local");
  if (source && !replay_.check_and_record(replay_key(label, data), unix_seconds())) {
    log()->debug("Replay protection: duplicate message from {} on {}", label, topic);
    return;
  }
  auto route = topics::route_topic(topic);
  if (!route) {
    log()->debug("Unknown topic: {}", topic);
    return;
  }
  switch (*route) {
    case topics::TopicRoute::Dkg:
      handle_dkg_message(data, source);
      return;
    case topics::TopicRoute::Signing:
      if (families_.signing) families_.signing(data, source);
      return;
    case topics::TopicRoute::Refresh:
      if (families_.refresh) families_.refresh(data, source);
      return;
    case topics::TopicRoute::EcdsaDkg: {
      auto m = base::compact::decode<topics::EcdsaDkgMessage>(data);
      if (!m) {
        log()->warn("Failed to deserialize ECDSA DKG message: {}", m.error());
        return;
      }
      if (families_.ecdsa_dkg) families_.ecdsa_dkg(std::move(m).value(), source, true);
      return;
    }
    case topics::TopicRoute::EcdsaPresign: {
      auto m = base::compact::decode<topics::EcdsaPresignMessage>(data);
      if (!m) {
        log()->warn("Failed to deserialize ECDSA presign message: {}", m.error());
        return;
      }
      if (families_.ecdsa_presign) families_.ecdsa_presign(std::move(m).value(), source);
      return;
    }
    case topics::TopicRoute::Heartbeat:
      handle_heartbeat(label, data);
      return;
    case topics::TopicRoute::Direct:
      route_direct(topic, source, data);
      return;
  }
}

void ProtocolHandler::route_direct(std::string_view topic, const std::optional<p2p::PeerId>& source,
                                   std::span<const std::uint8_t> data) {
  auto payload = topics::decode_direct_payload(data);
  if (!payload) {
    if (!data.empty() && data[0] == topics::kEcdsaDkgTag) {
      log()->warn("Failed to deserialize ECDSA DKG message: {}", payload.error());
    } else if (!data.empty() && data[0] == topics::kEcdsaPresignTag) {
      log()->warn("Failed to deserialize ECDSA presign message: {}", payload.error());
    } else {
      log()->debug("Received direct refresh message on {}", topic);
      if (families_.refresh) families_.refresh(data, source);
    }
    return;
  }
  std::visit(
      [&](auto&& m) {
        using M = std::decay_t<decltype(m)>;
        if constexpr (std::is_same_v<M, topics::EcdsaDkgMessage>) {
          if (families_.ecdsa_dkg) families_.ecdsa_dkg(std::move(m), source, false);
        } else if constexpr (std::is_same_v<M, topics::EcdsaPresignMessage>) {
          if (families_.ecdsa_presign) families_.ecdsa_presign(std::move(m), source);
        } else if constexpr (std::is_same_v<M, topics::SigningMessage>) {
          if (families_.signing) families_.signing(data, source);
        } else if constexpr (std::is_same_v<M, topics::DkgMessage>) {
          log()->debug("Received direct DKG message on {}", topic);
          handle_dkg_message(data, source);
        } else {
          log()->debug("Received direct refresh message on {}", topic);
          if (families_.refresh) families_.refresh(data, source);
        }
      },
      std::move(payload).value());
}

void ProtocolHandler::handle_heartbeat(const std::string& source_label, std::span<const std::uint8_t> data) {
  auto hb = base::compact::decode<topics::HeartbeatMessage>(data);
  if (!hb) {
    log()->debug("Failed to deserialize heartbeat: {}", hb.error());
    return;
  }
  if (hb->peer_id != source_label) {
    log()->warn("Heartbeat spoofing detected: claimed peer_id={} but gossipsub source={}. Dropping.", hb->peer_id,
                source_label);
    return;
  }
  log()->debug("Heartbeat from {} (v{})", hb->peer_id, hb->version);
  received_heartbeats_.emplace_back(std::move(hb->peer_id), std::move(hb->version));
}

std::vector<std::uint8_t> ProtocolHandler::create_heartbeat() const {
  const auto d = std::chrono::system_clock::now().time_since_epoch();
  const std::uint64_t ms =
      d.count() < 0 ? 0 : static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(d).count());
  topics::HeartbeatMessage hb{local_id_, ms, 0, std::string(kHeartbeatVersion)};
  return base::compact::encode(hb);
}

}  // namespace tallowmar::protocol
