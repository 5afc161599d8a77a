/*
 * Turns bus events into the text forms clients receive and sends them to subscribers. broadcast
 * wraps an event with its JSON text in one shared item and hands it to the channel; to_json gets
 * that text by visiting the variant and passing each member named by the matching fields overload
 * to put_value. event_wallet and sse_frame do not use fields: they name the event types they
 * handle themselves. A new event type therefore needs a fields overload, an entry in kTypeNames at
 * the variant's position and, where it applies, a branch in those two functions.
 */
#include "src/api/rest/events.h"

#include <nlohmann/json.hpp>
#include <type_traits>

#include "src/api/rest/http.h"

namespace tallowmar::api::rest {

namespace {

using OJ = nlohmann::ordered_json;
using J = nlohmann::json;  // std::map backed: members in ascending order, as the SSE data wants

// Invalid UTF-8 in a string is written as the replacement character; the default handler would
// throw.
std::string dump(const auto& doc) { return doc.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace); }

// One place lists each variant's name and fields; JSON, the wallet filter and SSE all read it.
template <class F>
void fields(const ev::SigningStarted& e, F&& f) { f("request_id", e.request_id); f("wallet_id", e.wallet_id); }
// The order of the f calls is the order of the members in the JSON, so moving one changes the
// output of both writers.
template <class F>
void fields(const ev::CommitmentReceived& e, F&& f) {
  f("request_id", e.request_id); f("agent_id", e.agent_id); f("count", e.count); f("required", e.required);
}
template <class F>
void fields(const ev::PartialSignatureReceived& e, F&& f) {
  f("request_id", e.request_id); f("agent_id", e.agent_id); f("count", e.count); f("required", e.required);
}
template <class F>
void fields(const ev::SigningComplete& e, F&& f) {
  f("request_id", e.request_id); f("wallet_id", e.wallet_id); f("signature", e.signature);
}
template <class F>
void fields(const ev::SigningFailed& e, F&& f) { f("request_id", e.request_id); f("reason", e.reason); }
template <class F>
void fields(const ev::DkgStarted& e, F&& f) {
  f("wallet_id", e.wallet_id); f("participants", e.participants); f("threshold", e.threshold);
}
template <class F>
void fields(const ev::DkgRoundProgress& e, F&& f) {
  f("wallet_id", e.wallet_id); f("round", static_cast<std::uint64_t>(e.round)); f("received", e.received);
  f("required", e.required);
}
template <class F>
void fields(const ev::WalletCreated& e, F&& f) {
  f("wallet_id", e.wallet_id); f("public_key", e.public_key); f("curve", e.curve);
}
template <class F>
void fields(const ev::DkgFailed& e, F&& f) {
  f("wallet_id", e.wallet_id); f("reason", e.reason); f("culprits", e.culprits);
}
template <class F>
void fields(const ev::DkgEquivocation& e, F&& f) {
  f("wallet_id", e.wallet_id); f("member", e.member); f("detail", e.detail);
}
template <class F>
void fields(const ev::FeeCollected& e, F&& f) { f("wallet_id", e.wallet_id); f("tx_hash", e.tx_hash); f("fee_wei", e.fee_wei); }
template <class F>
void fields(const ev::FeeCollectionFailed& e, F&& f) { f("wallet_id", e.wallet_id); f("reason", e.reason); }
template <class F>
void fields(const ev::KeyRefreshed& e, F&& f) { f("wallet_id", e.wallet_id); f("epoch", e.epoch); }
template <class F>
void fields(const ev::KeyRefreshFailed& e, F&& f) {
  f("wallet_id", e.wallet_id); f("epoch", e.epoch); f("reason", e.reason);
}
template <class F>
void fields(const ev::ReshareTriggered& e, F&& f) {
  f("wallet_id", e.wallet_id); f("removed_members", e.removed_members); f("new_members", e.new_members);
}
template <class F>
void fields(const ev::CommitteeHealthChanged& e, F&& f) {
  f("wallet_id", e.wallet_id); f("status", e.status); f("alive_count", static_cast<std::uint64_t>(e.alive_count));
  f("total_members", static_cast<std::uint64_t>(e.total_members)); f("threshold", static_cast<std::uint64_t>(e.threshold));
}
template <class F>
void fields(const ev::UpgradeProposed& e, F&& f) {
  f("contract_name", e.contract_name); f("proposal_type", e.proposal_type); f("details", e.details);
  f("executable_at", e.executable_at);
}
template <class F>
void fields(const ev::AtomicManifestCreated& e, F&& f) {
  f("manifest_id", e.manifest_id); f("operation_count", e.operation_count); f("deadline", e.deadline);
}
template <class F>
void fields(const ev::AtomicManifestCommitted& e, F&& f) { f("manifest_id", e.manifest_id); f("operation_count", e.operation_count); }
template <class F>
void fields(const ev::AtomicManifestAborted& e, F&& f) { f("manifest_id", e.manifest_id); f("reason", e.reason); }
template <class F>
void fields(const ev::SettlementIntentSubmitted& e, F&& f) {
  f("cycle_id", e.cycle_id); f("intent_hash", e.intent_hash); f("sender_wallet", e.sender_wallet);
  f("recipient_wallet", e.recipient_wallet);
}
template <class F>
void fields(const ev::SettlementCycleClosed& e, F&& f) { f("cycle_id", e.cycle_id); f("intent_count", e.intent_count); }
template <class F>
void fields(const ev::SettlementNettingComputed& e, F&& f) {
  f("cycle_id", e.cycle_id); f("net_position_count", e.net_position_count);
}
template <class F>
void fields(const ev::Heartbeat& e, F&& f) {
  f("timestamp", e.timestamp); f("connected_peers", e.connected_peers); f("active_wallets", e.active_wallets);
}

// Indexed by WsEvent::index(), so the order must be that of the variant's alternatives: 0 is
// SigningStarted, 23 is DkgEquivocation. The static_assert below compares only the counts; two
// swapped names would still compile and mislabel events.
constexpr const char* kTypeNames[] = {
    "SigningStarted", "CommitmentReceived", "PartialSignatureReceived", "SigningComplete", "SigningFailed",
    "DkgStarted", "DkgRoundProgress", "WalletCreated", "DkgFailed", "FeeCollected", "FeeCollectionFailed",
    "KeyRefreshed", "KeyRefreshFailed", "ReshareTriggered", "CommitteeHealthChanged", "UpgradeProposed", "AtomicManifestCreated",
    "AtomicManifestCommitted", "AtomicManifestAborted", "SettlementIntentSubmitted", "SettlementCycleClosed",
    "SettlementNettingComputed", "Heartbeat", "DkgEquivocation"};
static_assert(std::size(kTypeNames) == std::variant_size_v<WsEvent>);

// The overloads cover the three kinds of value that fields passes: text, unsigned integers and
// lists of text. A field of another kind needs its own overload here.
void put_value(std::string& out, const std::string& s) { append_json_string(out, s); }
void put_value(std::string& out, std::uint64_t v) { append_json_u64(out, v); }
void put_value(std::string& out, const std::vector<std::string>& list) {
  out += '[';
  for (std::size_t i = 0; i < list.size(); ++i) {
    if (i) out += ',';
    append_json_string(out, list[i]);
  }
  out += ']';
}

}  // namespace

// Written directly rather than through a JSON document: every event is serialised once per
// broadcast on the node's busiest path. The names are plain identifiers and need no escaping.
std::string to_json(const WsEvent& event) {
  std::string out;
  out.reserve(192);
  // The type comes first, so each field after it can start with a comma. KeyRefreshed with wallet
  // w1 and epoch 3 gives {"type":"KeyRefreshed","wallet_id":"w1","epoch":3}.
  out += R"({"type":")";
  out += kTypeNames[event.index()];
  out += '"';
  std::visit([&](const auto& e) {
    fields(e, [&](const char* name, const auto& v) {
      out += ",\"";
      out += name;
      out += "\":";
      put_value(out, v);
    });
  }, event);
  out += '}';
  return out;
}

std::string to_json_document(const WsEvent& event) {
  // An ordered object keeps the members as inserted, type first and then the fields; the sorted
  // kind would not match to_json.
  OJ doc = OJ::object();
  doc["type"] = kTypeNames[event.index()];
  std::visit([&](const auto& e) { fields(e, [&](const char* name, const auto& v) { doc[name] = v; }); }, event);
  return dump(doc);
}

// The view points into the event's own string, so it is valid only while that event lives and is
// unchanged.
std::optional<std::string_view> event_wallet(const WsEvent& event) {
  return std::visit(
      [](const auto& e) -> std::optional<std::string_view> {
        using T = std::decay_t<decltype(e)>;
        // The choice is made at compile time because some alternatives have no wallet_id; a plain
        // if would not compile. A type left out of the list below falls to nullopt without any
        // diagnostic.
        if constexpr (std::is_same_v<T, ev::SettlementIntentSubmitted>) {
          return e.sender_wallet;
        } else if constexpr (std::is_same_v<T, ev::DkgStarted> || std::is_same_v<T, ev::DkgRoundProgress> ||
                             std::is_same_v<T, ev::SigningStarted> || std::is_same_v<T, ev::SigningComplete> ||
                             std::is_same_v<T, ev::WalletCreated> || std::is_same_v<T, ev::DkgFailed> ||
                             std::is_same_v<T, ev::DkgEquivocation> ||
                             std::is_same_v<T, ev::FeeCollected> ||
                             std::is_same_v<T, ev::FeeCollectionFailed> || std::is_same_v<T, ev::KeyRefreshed> ||
                             std::is_same_v<T, ev::KeyRefreshFailed> ||
                             std::is_same_v<T, ev::ReshareTriggered> ||
                             std::is_same_v<T, ev::CommitteeHealthChanged>) {
          return e.wallet_id;
        } else {
          // Includes the commitment, partial-signature and signing-failed events, which carry a
          // request id but no wallet.
          return std::nullopt;
        }
      },
      event);
}

// Gives a signing event its own event name and a data object; the status member, where present, is
// a fixed word added here and not a field of the event.
std::optional<std::string> sse_frame(const WsEvent& event) {
  const char* name = nullptr;
  J data = J::object();
  if (auto* e = std::get_if<ev::SigningStarted>(&event)) {
    name = "signing_started";
    // nlohmann reads a list as an object when each element is a pair starting with a string, so
    // these pairs become members.
    data = {{"request_id", e->request_id}, {"status", "started"}, {"wallet_id", e->wallet_id}};
  } else if (auto* e = std::get_if<ev::CommitmentReceived>(&event)) {
    name = "commitment_received";
    data = {{"agent_id", e->agent_id}, {"count", e->count}, {"request_id", e->request_id}, {"required", e->required}};
  } else if (auto* e = std::get_if<ev::PartialSignatureReceived>(&event)) {
    name = "partial_signature";
    data = {{"agent_id", e->agent_id}, {"count", e->count}, {"request_id", e->request_id}, {"required", e->required}};
  } else if (auto* e = std::get_if<ev::SigningComplete>(&event)) {
    name = "signing_complete";
    data = {{"request_id", e->request_id}, {"signature", e->signature}, {"status", "complete"}, {"wallet_id", e->wallet_id}};
  } else if (auto* e = std::get_if<ev::SigningFailed>(&event)) {
    name = "signing_failed";
    // The reason goes out under the name error here, unlike in to_json.
    data = {{"error", e->reason}, {"request_id", e->request_id}, {"status", "failed"}};
  } else {
    return std::nullopt;
  }
  std::string out = "event: ";
  out += name;
  out += "\ndata: ";
  // dump writes one line and escapes newlines inside strings, so the document fits a single data
  // line; the empty line added after it ends the event for the client.
  out += dump(data);
  out += "\n\n";
  return out;
}

void WsBroadcaster::broadcast(WsEvent event) const {
  // Nobody listening: skip building the JSON, the event is lost either way.
  if (tx_.subscriber_count() == 0) return;
  // The event is moved in first and the JSON is built from the item, as the parameter no longer
  // holds its value. Subscribers share the item as const, so both parts must be complete before
  // send.
  auto item = std::make_shared<BusEvent>(BusEvent{std::move(event), {}});
  item->json = to_json(item->event);
  tx_.send(std::move(item));
}

std::variant<EventStreamSlots::Slot, std::string> EventStreamSlots::acquire(std::string address, Limits limits) {
  auto r = slots_.acquire(std::move(address), {limits.total, limits.per_address});
  if (auto* slot = std::get_if<Slot>(&r)) return std::move(*slot);
  // The refusal records which bound was hit: the per-address one gets a text with its number, such
  // as (max 8), the other the fixed text.
  if (std::get<AddressSlots::Refusal>(r).per_address)
    return "too many event streams from this address (max " + std::to_string(limits.per_address) + ")";
  return std::string(kEventStreamsFull);
}

}  // namespace tallowmar::api::rest
