// The handler's publish requests as the network task takes them.
//
// Both carry the same two fields (topic, payload; an empty payload subscribes). The handler's keeps
// its payload in memory that is wiped when freed, because round-two payloads hold secret shares;
// the network task's is a plain byte vector, so the bridge copies into that and frees (and so
// wipes) the original at once.
// Header-only, so the protocol library does not depend on the network task; whoever links both
// (the node, the loopback tests) includes this.
#pragma once

#include <utility>

#include "src/network/p2p/network.h"
#include "src/protocol/types.h"

namespace tallowmar::protocol {

inline network::p2p::PublishRequest to_network(PublishRequest&& request) {
  network::p2p::PublishRequest out{std::move(request.topic), {request.data.begin(), request.data.end()}};
  request.data.clear();
  request.data.shrink_to_fit();  // the wiping allocator zeroes the bytes as it frees them
  return out;
}

}  // namespace tallowmar::protocol
