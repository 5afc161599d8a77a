// An in-process committee: N protocol handlers wired through an in-memory gossip that reorders,
// duplicates and holds back messages, so whole key generations run inside one test.
#pragma once

#include <algorithm>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "libs/base/compact.h"
#include "src/network/topics/topics.h"
#include "src/protocol/handler.h"
#include "src/storage/keystore.h"

namespace tallowmar::protocol::testing {

namespace topics = network::topics;

struct Delivery {
  std::size_t to;
  std::string topic;
  std::size_t from;
  WipedBytes data;
};

class RecordingRegistrar : public WalletRegistrar {
 public:
  void register_wallet(WalletRegistration r) override { calls.push_back(std::move(r)); }
  std::vector<WalletRegistration> calls;
};

struct Node {
  p2p::Identity identity = p2p::Identity::generate();
  std::string id = identity.peer_id().to_base58();
  std::optional<async::Receiver<PublishRequest>> rx;
  std::unique_ptr<ProtocolHandler> handler;
  std::shared_ptr<RecordingRegistrar> registrar = std::make_shared<RecordingRegistrar>();
  std::vector<ProtocolEvent> events;
  std::vector<SigningEvent> signing_events;
  std::vector<std::string> subscriptions;
  std::filesystem::path data_dir;
};

class Committee {
 public:
  // `data_root` set: every handler gets a real key store under it (no password).
  Committee(std::size_t n, std::uint64_t seed, std::optional<std::filesystem::path> data_root = std::nullopt)
      : rng_(seed) {
    nodes_.resize(n);
    for (std::size_t i = 0; i < n; ++i) start(i, data_root);
  }

  void start(std::size_t i, const std::optional<std::filesystem::path>& data_root) {
    Node& node = nodes_[i];
    auto [tx, rx] = async::unbounded_channel<PublishRequest>();
    node.rx.emplace(std::move(rx));
    if (data_root) {
      node.data_dir = *data_root / node.id;
      StorageConfig config;
      config.data_dir = node.data_dir;
      auto h = ProtocolHandler::create_with_storage(node.identity.peer_id(), std::move(tx), config, nullptr);
      if (!h) throw std::runtime_error(h.error());
      node.handler = std::move(h).value();
    } else {
      node.handler = std::make_unique<ProtocolHandler>(node.identity.peer_id(), std::move(tx));
    }
    node.handler->set_registrar(node.registrar);
    node.handler->set_event_sink([&node](const ProtocolEvent& e) { node.events.push_back(e); });
    node.handler->set_signing_event_sink([&node](const SigningEvent& e) { node.signing_events.push_back(e); });
    node.handler->set_identity_signer([&node](std::span<const std::uint8_t> m) { return node.identity.sign(m); });
    see_everyone(i);
  }

  // Rewrites every member's stored record of the wallet as an agent stored it before creators were
  // kept (no creator field), and starts each member again from its data directory: the wallet then
  // answers to whoever the chain names, as such wallets do. Needs a committee with a data root.
  void store_as_before_creators(const std::string& wallet_id) {
    for (std::size_t i = 0; i < nodes_.size(); ++i) {
      Node& node = nodes_[i];
      if (node.data_dir.empty()) throw std::runtime_error("store_as_before_creators needs a data root");
      node.handler.reset();
      {
        auto store = storage::KeyStore::open(node.data_dir / "keys", std::nullopt);
        if (!store) throw std::runtime_error(store.error());
        for (auto record : (*store)->load_all_metadata()) {
          if (record.wallet_id != wallet_id) continue;
          record.creator.reset();
          record.creator_unknown = true;
          if (auto saved = (*store)->save_metadata(record); !saved) throw std::runtime_error(saved.error());
        }
      }
      start(i, node.data_dir.parent_path());
    }
  }

  // Node `at` no longer sees `peer` on its direct topic (or never saw it), until it does again.
  void unsubscribe(std::size_t at, std::size_t peer) { nodes_[at].handler->on_peer_gone(nodes_[peer].id); }
  void resubscribe(std::size_t at, std::size_t peer) {
    nodes_[at].handler->on_direct_topic_subscribed(nodes_[peer].id);
  }

  // Replaces node i's handler with an in-memory H, for handlers that override what they persist.
  template <class H>
  void replace_handler(std::size_t i) {
    Node& node = nodes_[i];
    auto [tx, rx] = async::unbounded_channel<PublishRequest>();
    node.rx.emplace(std::move(rx));
    node.handler = std::make_unique<H>(node.identity.peer_id(), std::move(tx));
    node.handler->set_registrar(node.registrar);
    node.handler->set_event_sink([&node](const ProtocolEvent& e) { node.events.push_back(e); });
    node.handler->set_signing_event_sink([&node](const SigningEvent& e) { node.signing_events.push_back(e); });
    node.handler->set_identity_signer([&node](std::span<const std::uint8_t> m) { return node.identity.sign(m); });
    see_everyone(i);
  }

  std::size_t size() const { return nodes_.size(); }
  Node& node(std::size_t i) { return nodes_[i]; }
  std::vector<std::string> ids() const {
    std::vector<std::string> out;
    for (const auto& n : nodes_) out.push_back(n.id);
    return out;
  }
  std::optional<std::size_t> index_of(const std::string& id) const {
    for (std::size_t i = 0; i < nodes_.size(); ++i)
      if (nodes_[i].id == id) return i;
    return std::nullopt;
  }

  // What the initiator does: publish the init and hand the same bytes to its own handler.
  void init_dkg(std::size_t initiator, topics::DkgMessage::InitDkg init) {
    auto bytes = base::compact::encode<WipedBytes>(topics::DkgMessage{std::move(init)});
    nodes_[initiator].handler->publish(std::string(topics::kDkgTopic), WipedBytes(bytes));
    nodes_[initiator].handler->handle_message(topics::kDkgTopic, std::nullopt, bytes);
  }

  // Held back until nothing else is in flight.
  std::function<bool(const Delivery&)> hold;
  // May rewrite a delivery in flight; returns false to drop it.
  std::function<bool(Delivery&)> tamper;
  double duplicate_rate = 0.2;

  // Moves messages until the network is quiet.
  void run() {
    for (std::size_t step = 0; step < kMaxSteps; ++step) {
      if (!deliver_one()) return;
    }
    throw std::runtime_error("network did not go quiet");
  }
  // Moves at most `count` messages.
  void deliver(std::size_t count) {
    for (std::size_t i = 0; i < count && deliver_one(); ++i) {
    }
  }

  // Injects a message as if `from` had published it on `topic` (to every other node, or to the
  // one a direct topic names).
  void inject(std::size_t from, const std::string& topic, WipedBytes data) {
    route(from, PublishRequest{topic, std::move(data)});
  }

  // Everything node `from` put on the network (`to` is the sender again), in order.
  std::vector<const Delivery*> sent_by(std::size_t from) const {
    std::vector<const Delivery*> out;
    for (const auto& d : sent_)
      if (d.from == from) out.push_back(&d);
    return out;
  }

  std::size_t published_by(std::size_t i, std::string_view topic) const {
    return static_cast<std::size_t>(std::count_if(log_.begin(), log_.end(), [&](const auto& p) {
      return p.first == i && p.second == topic;
    }));
  }

 private:
  static constexpr std::size_t kMaxSteps = 100000;

  bool deliver_one() {
    collect();
    if (pool_.empty()) return false;
    std::vector<std::size_t> ready;
    for (std::size_t i = 0; i < pool_.size(); ++i)
      if (!hold || !hold(pool_[i])) ready.push_back(i);
    std::size_t pick = 0;
    if (!ready.empty()) {
      pick = ready[std::uniform_int_distribution<std::size_t>(0, ready.size() - 1)(rng_)];
    } else {
      hold = nullptr;  // only held messages remain: release them
    }
    Delivery d = std::move(pool_[pick]);
    pool_.erase(pool_.begin() + static_cast<std::ptrdiff_t>(pick));
    if (std::bernoulli_distribution(duplicate_rate)(rng_)) pool_.push_back(Delivery{d.to, d.topic, d.from, d.data});
    if (tamper && !tamper(d)) return true;
    nodes_[d.to].handler->handle_message(d.topic, nodes_[d.from].identity.peer_id(), d.data);
    return true;
  }

  // Every member is on its direct topic from the start, as the network would report it.
  void see_everyone(std::size_t i) {
    for (std::size_t j = 0; j < nodes_.size(); ++j)
      if (j != i) nodes_[i].handler->on_direct_topic_subscribed(nodes_[j].id);
  }

  void collect() {
    for (std::size_t i = 0; i < nodes_.size(); ++i) {
      if (!nodes_[i].rx) continue;  // its network task is gone
      // The command loop flushes after every batch; nothing here waits out a backoff, since only
      // messages for members not seen yet stay behind, and seeing them makes those due at once.
      nodes_[i].handler->flush_direct_messages();
      while (auto r = nodes_[i].rx->try_recv()) {
        // As the network does, a direct publish goes only to a peer seen on its direct topic, and
        // its outcome is reported at once.
        if (r->ticket != 0) {
          const auto peer = topics::direct_topic_peer(r->topic);
          if (peer && !nodes_[i].handler->direct_messaging().is_subscribed(std::string(*peer))) {
            nodes_[i].handler->on_direct_publish_result(r->ticket, false, false, "peer is not subscribed");
            continue;
          }
          nodes_[i].handler->on_direct_publish_result(r->ticket, true, true, "");
        }
        route(i, std::move(*r));
      }
    }
  }
  void route(std::size_t from, PublishRequest r) {
    if (r.connect) return;  // everyone is connected here
    if (r.data.empty()) {
      nodes_[from].subscriptions.push_back(r.topic);
      return;
    }
    log_.emplace_back(from, r.topic);
    sent_.push_back(Delivery{from, r.topic, from, r.data});
    if (auto peer = topics::direct_topic_peer(r.topic)) {
      if (auto to = index_of(std::string(*peer))) pool_.push_back(Delivery{*to, r.topic, from, std::move(r.data)});
      return;
    }
    for (std::size_t to = 0; to < nodes_.size(); ++to)
      if (to != from) pool_.push_back(Delivery{to, r.topic, from, r.data});
  }

  std::mt19937_64 rng_;
  std::vector<Node> nodes_;
  std::vector<Delivery> pool_;
  std::vector<std::pair<std::size_t, std::string>> log_;
  std::vector<Delivery> sent_;
};

}  // namespace tallowmar::protocol::testing
