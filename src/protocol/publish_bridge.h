// The handler's publish requests as the network task takes them.
//
// Both carry the same two fields (topic, payload; an empty payload subscribes), both in memory that
// is wiped when freed, because round-two payloads hold secret shares: the bridge only moves them.
// Header-only, so the protocol library does not depend on the network task; whoever links both
// (the node, the loopback tests) includes this.
#pragma once

#include <utility>

#include "src/network/p2p/network.h"
#include "src/protocol/types.h"

namespace tallowmar::protocol {

inline network::p2p::PublishRequest to_network(PublishRequest&& request) {
  return network::p2p::PublishRequest{std::move(request.topic), std::move(request.data)};
}

}  // namespace tallowmar::protocol
