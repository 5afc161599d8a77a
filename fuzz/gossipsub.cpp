// A gossipsub RPC as a peer's stream delivers it: parsed by libprotobuf, then walked for the
// received bytes of each message (what the agent caches, forwards and checks the signature over).
// The walk's promise is checked against libprotobuf itself: a message the walk calls canonical is
// byte for byte libprotobuf's encoding of it, and its signing input is that encoding without the
// signature and key.
#include "fuzz/fuzz.h"
#include "libs/base/hex.h"
#include "libs/p2p/gossip_wire.h"
#include "libs/p2p/identity.h"
#include "libs/p2p/message_id.h"
#include "libs/p2p/proto/rpc.pb.h"

namespace {

namespace wire = p2p::gossipsub::wire;
using tallowmar::fuzz::check;

std::string text_of(p2p::ByteView b) { return std::string(reinterpret_cast<const char*>(b.data()), b.size()); }

}  // namespace

TALLOWMAR_FUZZ_TARGET(gossipsub) {
  p2p::pb::RPC rpc;
  if (!rpc.ParseFromArray(input.data(), static_cast<int>(input.size()))) return;
  std::vector<p2p::ByteView> entries;
  const bool walked = wire::publish_entries(input, entries);
  if (!walked) check(entries.empty(), "a failed walk left entries behind");
  if (walked && entries.size() == static_cast<std::size_t>(rpc.publish_size())) {
    for (std::size_t i = 0; i < entries.size(); ++i) {
      const auto& m = rpc.publish(static_cast<int>(i));
      auto unsigned_bytes = wire::canonical_unsigned_bytes(entries[i]);
      if (!unsigned_bytes) continue;
      check(text_of(entries[i]) == m.SerializeAsString(), "a message called canonical is not libprotobuf's encoding");
      p2p::pb::Message bare = m;
      bare.clear_signature();
      bare.clear_key();
      const auto input_bytes = wire::signing_input(entries[i], *unsigned_bytes);
      check(text_of(input_bytes) == std::string(wire::kSignPrefix) + bare.SerializeAsString(),
            "a signing input that is not the message without its signature");
      check(wire::rpc_of_message(entries[i]).size() > entries[i].size(), "an RPC of one message lost it");
    }
  }
  // What the strict checks read of each message: the author, its key, and the message id.
  for (const auto& m : rpc.publish()) {
    auto author = p2p::PeerId::from_bytes(base::as_bytes(m.from()));
    if (author) (void)author->public_key();
    if (m.has_key()) (void)p2p::PublicKey::from_protobuf(base::as_bytes(m.key()));
    (void)p2p::committee_message_id(base::as_bytes(m.data()), base::as_bytes(m.from()));
  }
}
