// The compact wire codec and every message family a gossip topic or a direct topic carries, read
// the way the agent reads a received payload: the first byte picks the topic's family (the direct
// topic's classifier for the rest), the other bytes are the payload.
#include <algorithm>
#include <variant>

#include "fuzz/fuzz.h"
#include "libs/base/compact.h"
#include "src/network/topics/messages.h"
#include "src/network/topics/topics.h"

namespace {

namespace compact = base::compact;
namespace topics = tallowmar::network::topics;
using tallowmar::fuzz::check;
using tallowmar::fuzz::Input;

// A value has one encoding: a decoded message, written again, is the prefix it was read from,
// and that encoding reads back as the same bytes.
template <class Message>
void round_trip(const Message& m, Input payload) {
  const auto bytes = compact::encode(m);
  check(bytes.size() <= payload.size(), "an encoding longer than the bytes it was read from");
  check(std::equal(bytes.begin(), bytes.end(), payload.begin()), "a decoded message encodes to other bytes");
  auto again = compact::decode_exact<Message>(bytes);
  check(again.ok(), "an encoding of a decoded message does not decode");
  check(compact::encode(again.value()) == bytes, "a message changes on a second round trip");
}

template <class Message>
void family(Input payload) {
  auto m = compact::decode<Message>(payload);
  if (m) round_trip(m.value(), payload);
  auto exact = compact::decode_exact<Message>(payload);
  check(exact.ok() == (m.ok() && compact::encode(m.value()).size() == payload.size()),
        "decode_exact disagrees with decode");
}

}  // namespace

TALLOWMAR_FUZZ_TARGET(wire) {
  if (input.empty()) return;
  const auto payload = input.subspan(1);
  switch (input[0] % 7) {
    case 0: family<topics::SigningMessage>(payload); break;
    case 1: family<topics::DkgMessage>(payload); break;
    case 2: family<topics::RefreshMessage>(payload); break;
    case 3: family<topics::EcdsaDkgMessage>(payload); break;
    case 4: family<topics::EcdsaPresignMessage>(payload); break;
    case 5: family<topics::HeartbeatMessage>(payload); break;
    default: {
      auto direct = topics::decode_direct_payload(payload);
      if (!direct) return;
      // An untagged payload is accepted only as a whole match of its family.
      if (!payload.empty() && payload[0] != topics::kEcdsaDkgTag && payload[0] != topics::kEcdsaPresignTag) {
        std::visit([&](const auto& m) { check(compact::encode(m).size() == payload.size(), "a partial direct match"); },
                   direct.value());
      }
      break;
    }
  }
}
