// The event bus: live progress reports from the parts that do the work to the parts that show them.
//
// Producers (the protocol handler, the command loop's timers, some endpoints) call
// WsBroadcaster::broadcast, which never waits and never fails. Consumers (the WebSocket stream, the
// server-sent signing events, the dashboard) subscribe and see every event sent after that, in
// order. A consumer more than 4096 events behind is told how many it lost and continues with the
// oldest event still held; the streams end their delivery then (async::Lagged).
//
// Each event's JSON form is built once, when it is broadcast, and shared by every subscriber, so
// fan-out to many clients costs one copy of a pointer per client.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "libs/async/broadcast.h"
#include "src/api/rest/address_slots.h"

namespace tallowmar::api::rest {

namespace ev {
struct SigningStarted { std::string request_id, wallet_id; };
struct CommitmentReceived { std::string request_id, agent_id; std::uint64_t count = 0, required = 0; };
struct PartialSignatureReceived { std::string request_id, agent_id; std::uint64_t count = 0, required = 0; };
struct SigningComplete { std::string request_id, wallet_id, signature; };
struct SigningFailed { std::string request_id, reason; };
struct DkgStarted { std::string wallet_id; std::uint64_t participants = 0, threshold = 0; };
struct DkgRoundProgress { std::string wallet_id; std::uint8_t round = 0; std::uint64_t received = 0, required = 0; };
struct WalletCreated { std::string wallet_id, public_key, curve; };
struct DkgFailed { std::string wallet_id, reason; std::vector<std::string> culprits; };
struct FeeCollected { std::string wallet_id, tx_hash, fee_wei; };
struct FeeCollectionFailed { std::string wallet_id, reason; };
struct KeyRefreshed { std::string wallet_id; std::uint64_t epoch = 0; };
struct KeyRefreshFailed { std::string wallet_id; std::uint64_t epoch = 0; std::string reason; };
struct ReshareTriggered { std::string wallet_id; std::vector<std::string> removed_members, new_members; };
struct CommitteeHealthChanged {
  std::string wallet_id, status;
  std::uint16_t alive_count = 0, total_members = 0, threshold = 0;
};
struct UpgradeProposed { std::string contract_name, proposal_type, details; std::uint64_t executable_at = 0; };
struct AtomicManifestCreated { std::string manifest_id; std::uint64_t operation_count = 0, deadline = 0; };
struct AtomicManifestCommitted { std::string manifest_id; std::uint64_t operation_count = 0; };
struct AtomicManifestAborted { std::string manifest_id, reason; };
struct SettlementIntentSubmitted { std::uint64_t cycle_id = 0; std::string intent_hash, sender_wallet, recipient_wallet; };
struct SettlementCycleClosed { std::uint64_t cycle_id = 0, intent_count = 0; };
struct SettlementNettingComputed { std::uint64_t cycle_id = 0, net_position_count = 0; };
struct Heartbeat { std::uint64_t timestamp = 0, connected_peers = 0, active_wallets = 0; };
struct DkgEquivocation { std::string wallet_id, member, detail; };
}  // namespace ev

using WsEvent = std::variant<ev::SigningStarted, ev::CommitmentReceived, ev::PartialSignatureReceived,
                             ev::SigningComplete, ev::SigningFailed, ev::DkgStarted, ev::DkgRoundProgress,
                             ev::WalletCreated, ev::DkgFailed, ev::FeeCollected, ev::FeeCollectionFailed,
                             ev::KeyRefreshed, ev::KeyRefreshFailed, ev::ReshareTriggered, ev::CommitteeHealthChanged, ev::UpgradeProposed,
                             ev::AtomicManifestCreated, ev::AtomicManifestCommitted, ev::AtomicManifestAborted,
                             ev::SettlementIntentSubmitted, ev::SettlementCycleClosed,
                             ev::SettlementNettingComputed, ev::Heartbeat, ev::DkgEquivocation>;

// {"type":"<variant name>", fields in declaration order}, compact.
std::string to_json(const WsEvent& event);
// The same text built as an nlohmann document: the reference form that to_json must equal.
std::string to_json_document(const WsEvent& event);

// The wallet an event relates to (wallet_id, or sender_wallet for SettlementIntentSubmitted);
// nullopt for the events that relate to no wallet.
std::optional<std::string_view> event_wallet(const WsEvent& event);

// The server-sent form ("event: X\ndata: {...}\n\n") of the five signing events; nullopt for the rest.
std::optional<std::string> sse_frame(const WsEvent& event);

// What travels on the bus: the event with its JSON form, built once.
struct BusEvent {
  WsEvent event;
  std::string json;
};
using BusItem = std::shared_ptr<const BusEvent>;
using EventReceiver = async::BroadcastReceiver<BusItem>;

inline constexpr std::size_t kEventBusCapacity = 4096;

class WsBroadcaster {
 public:
  WsBroadcaster() : tx_(async::broadcast_channel<BusItem>(kEventBusCapacity)) {}
  // Sends one event to every current subscriber; with none, the event is dropped.
  void broadcast(WsEvent event) const;
  // A receiver positioned after the last event sent.
  EventReceiver subscribe() const { return tx_.subscribe(); }
  std::size_t subscriber_count() const { return tx_.subscriber_count(); }

 private:
  async::BroadcastSender<BusItem> tx_;
};

using BroadcasterHandle = std::shared_ptr<WsBroadcaster>;

// The event streams open now (WebSocket and server-sent together): at most `per_address` from one
// client IP address and `total` in all, so that one client cannot take every slot. A slot is held
// for the life of its stream and given back when it ends.
inline constexpr std::size_t kMaxEventStreams = 256;
inline constexpr std::size_t kMaxEventStreamsPerAddress = 8;
inline constexpr std::string_view kEventStreamsFull = "Too many event stream clients";

class EventStreamSlots {
 public:
  struct Limits {
    std::size_t total = kMaxEventStreams;
    std::size_t per_address = kMaxEventStreamsPerAddress;
  };
  using Slot = AddressSlots::Slot;

  // A slot for one more stream from `address`, or the text of the 503 that refuses it.
  std::variant<Slot, std::string> acquire(std::string address, Limits limits);
  std::size_t held() const { return slots_.held(); }
  std::size_t held_by(const std::string& address) const { return slots_.held_by(address); }

 private:
  AddressSlots slots_;
};

}  // namespace tallowmar::api::rest
