// The handler's publish requests as the network task takes them.
//
// Both carry the same two fields (topic, payload; an empty payload subscribes), both in memory that
// is wiped when freed, because round-two payloads hold secret shares: the bridge only moves them.
// Header-only, so the protocol library does not depend on the network task; whoever links both
// (the node, the loopback tests) includes this. The same goes for the events about direct topics
// that the network reports back to the handler.
#pragma once

#include <utility>

#include "src/network/p2p/network.h"
#include "src/protocol/handler.h"
#include "src/protocol/types.h"

namespace tallowmar::protocol {

inline network::p2p::PublishRequest to_network(PublishRequest&& request) {
  return network::p2p::PublishRequest{std::move(request.topic), std::move(request.data), request.ticket,
                                      request.connect};
}

// Hands the handler what the network reports about direct topics: subscriptions seen, peers lost,
// outcomes of its ticketed publishes. False for every event the handler does not take whole.
inline bool apply_direct_event(ProtocolHandler& handler, const network::p2p::NetworkEvent& event) {
  namespace net = network::p2p;
  if (auto* s = std::get_if<net::DirectTopicSubscribed>(&event)) {
    handler.on_direct_topic_subscribed(handler.peer_text(s->peer));
    return true;
  }
  if (auto* r = std::get_if<net::DirectPublishResult>(&event)) {
    handler.on_direct_publish_result(r->ticket, !r->error, r->peer_subscribed, r->error.value_or(""));
    return true;
  }
  if (auto* d = std::get_if<net::PeerDisconnected>(&event)) handler.on_peer_gone(handler.peer_text(d->peer));
  return false;
}

}  // namespace tallowmar::protocol
