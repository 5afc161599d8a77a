// Gossip messages as bytes on the wire, for the paths that would otherwise only encode again what
// libprotobuf has just decoded.
//
// A received RPC is still parsed by libprotobuf, so what it accepts is what we accept. But what we
// cache, forward and check the signature over has always been libprotobuf's encoding of the parsed
// message, and that is byte for byte what arrived whenever the sender wrote it the way libprotobuf
// does: each field at most once, in field-number order, lengths in their shortest form, nothing
// unknown. Such a message's received bytes are used as they are; any other form goes the old way,
// through a fresh encoding. The publish side writes that same encoding directly.
#pragma once

#include <cstddef>
#include <optional>
#include <string_view>
#include <vector>

#include "libs/p2p/multiformats.h"

namespace p2p::gossipsub::wire {

inline constexpr std::string_view kSignPrefix = "libp2p-pubsub:";

// The bytes of each message (RPC field 2) of an RPC that libprotobuf parsed, in order, into `out`.
// False, with `out` emptied, when the walk meets anything it does not follow (a group), so that the
// caller uses no received bytes at all.
bool publish_entries(ByteView rpc, std::vector<ByteView>& out);

// For a message that is exactly libprotobuf's encoding of itself: how many of its bytes come before
// the signature and key, i.e. the encoding of the message without them. None for any other form.
std::optional<std::size_t> canonical_unsigned_bytes(ByteView message);

// "libp2p-pubsub:" ‖ the first `unsigned_bytes` of a canonical message: its signing input.
Bytes signing_input(ByteView message, std::size_t unsigned_bytes);

// A message of ours, as libprotobuf encodes from, data, seqno and topic, behind "libp2p-pubsub:":
// the input its signature is made over, with room for the signature behind it.
Bytes unsigned_publish(ByteView from, ByteView data, ByteView seqno, std::string_view topic);
// Drops the prefix and appends the signature field: the message as libprotobuf encodes it signed.
void finish_publish(Bytes& signing_input, ByteView signature);

// An RPC carrying one encoded message (field 2), as libprotobuf would write it.
Bytes rpc_of_message(ByteView message);

}  // namespace p2p::gossipsub::wire
