// A real CGGMP21 committee of two, every round message carried through the bridges the agent uses:
// key generation, auxiliary information and presigning, then one online signature formatted by
// format_ecdsa_signature and checked against the library's own recoverable form.
#include <gtest/gtest.h>

#include <deque>

#include "libs/cggmp/cggmp.h"
#include "libs/cggmp/testing.h"
#include "src/ecdsa/bridge.h"
#include "src/ecdsa/signature.h"
#include "src/ecdsa/types.h"

namespace tallowmar::ecdsa {
namespace {

// Runs one protocol per party, each behind its own bridge; the "network" here moves RawOutgoing
// payloads unchanged into the receivers' RawIncoming, exactly as the drainer and the intake do.
template <class M, class T, class P>
std::vector<T> run_through_bridges(std::vector<P>& parties) {
  // One index ties everything together: parties[i], bridges[i] and done[i] belong to the same
  // party, and i is also the sender index the others see.
  const auto n = static_cast<std::uint16_t>(parties.size());
  std::vector<Bridge<M>> bridges;
  for (std::uint16_t i = 0; i < n; ++i) bridges.push_back(open_bridge<M>());
  std::vector<std::optional<T>> done(n);
  auto send_all = [&](std::uint16_t i, const std::vector<cggmp::Outgoing>& out) {
    for (const auto& o : out) {
      // start_send returns an error or nothing, so a false value means the message was queued.
      EXPECT_FALSE(bridges[i].party.outgoing.start_send(o));
    }
  };
  // Every party starts before anything is delivered, so the first messages of all parties are
  // already queued when the loop begins.
  for (std::uint16_t i = 0; i < n; ++i) {
    auto out = parties[i].start();
    EXPECT_TRUE(out) << out.error();
    send_all(i, *out);
  }
  // Passes repeat until one moves nothing in either direction. All work happens inside the loop,
  // so a quiet pass means no party can go on; a stalled protocol then shows up as a missing result
  // instead of a hang.
  for (bool moved = true; moved;) {
    moved = false;
    for (std::uint16_t i = 0; i < n; ++i) {
      while (auto raw = bridges[i].network.try_next_outgoing()) {
        moved = true;
        for (std::uint16_t j = 0; j < n; ++j) {
          // A message without a recipient goes to everyone but its sender. With three parties, one
          // from party 0 to party 2 would be skipped for j = 1.
          if (j == i || (raw->recipient && *raw->recipient != j)) continue;
          // The payload is copied, not moved, because a broadcast is pushed once per receiver.
          EXPECT_TRUE(bridges[j].network.push(RawIncoming{raw->payload, i, !raw->recipient.has_value()}));
        }
      }
    }
    for (std::uint16_t j = 0; j < n; ++j) {
      while (auto item = bridges[j].party.incoming.try_next()) {
        moved = true;
        auto* msg = std::get_if<Received<M>>(&*item);
        // The text after << is evaluated only when the check fails, so the std::get cannot throw
        // for an item that decoded.
        EXPECT_TRUE(msg) << std::get<BridgeError>(*item).to_string();
        if (!msg) continue;
        auto step = parties[j].on_message(msg->sender, msg->is_broadcast, msg->msg.payload);
        EXPECT_TRUE(step) << step.error();
        if (!step) continue;
        // Messages are sent on before the result is stored, since a step that finishes one party
        // may still carry output the others need.
        send_all(j, step->out);
        if (step->done) done[j] = std::move(step->done);
      }
    }
  }
  std::vector<T> out;
  for (auto& d : done) {
    EXPECT_TRUE(d.has_value());
    // Unfinished parties are left out, which would shift later indexes. Callers therefore check
    // the size before they use a position as a party index.
    if (d) out.push_back(std::move(*d));
  }
  return out;
}

Bytes32 to32(const cggmp::Scalar& s) {
  Bytes32 out{};
  auto b = s.to_bytes();
  std::copy(b.begin(), b.end(), out.begin());
  return out;
}

TEST(EcdsaBridgeRun, TwoPartyCommitteeSignsThroughTheBridges) {
  // With a threshold equal to the committee size, both parties have to sign.
  const std::uint16_t n = 2, t = 2;
  std::vector<cggmp::Keygen> keygens;
  for (std::uint16_t i = 0; i < n; ++i) keygens.push_back(cggmp::Keygen::create("tlwm-keygen-w", i, t, n).value());
  auto cores = run_through_bridges<KeygenMessage, cggmp::CoreKeyShare>(keygens);
  ASSERT_EQ(cores.size(), n);

  std::vector<cggmp::AuxInfoGen> auxes;
  for (std::uint16_t i = 0; i < n; ++i) {
    auto [p, q] = cggmp::testing::fixture_primes(i);
    auxes.push_back(cggmp::AuxInfoGen::create("tlwm-auxinfo-w", i, n, p, q).value());
  }
  auto aux = run_through_bridges<AuxInfoMessage, cggmp::AuxInfo>(auxes);
  ASSERT_EQ(aux.size(), n);

  std::vector<cggmp::KeyShare> shares;
  for (std::uint16_t i = 0; i < n; ++i) {
    // The two halves must come from the same party, so they are paired by index.
    auto share = cggmp::combine_key_share(cores[i], aux[i]);
    ASSERT_TRUE(share) << share.error();
    shares.push_back(std::move(share).value());
  }
  const auto group_key = *shares[0].core.shared_public_key.to_bytes();
  for (const auto& share : shares) {
    // Every share must yield the same group key, compared here with the bytes taken from party 0's
    // share.
    auto extracted = extract_group_public_key(share);
    ASSERT_TRUE(extracted) << extracted.error();
    EXPECT_EQ(*extracted, std::vector<std::uint8_t>(group_key.begin(), group_key.end()));
  }

  std::vector<cggmp::Presign> presigns;
  for (std::uint16_t i = 0; i < n; ++i) {
    // Both parties pass the same run id and the same signer list, each with its own key share.
    presigns.push_back(cggmp::Presign::create("tlwm-presign-w-w-replenish-1-0", shares[i], {0, 1}).value());
  }
  auto presigs = run_through_bridges<SigningMessage, cggmp::Presignature>(presigns);
  ASSERT_EQ(presigs.size(), n);

  Bytes32 hash{};
  hash[31] = 0x2a;
  std::vector<cggmp::PartialSignature> partials;
  // The presignature is moved into its partial because it may serve one message only; using it for
  // two different digests would expose the key.
  for (auto& p : presigs) partials.push_back(cggmp::issue_partial(std::move(p), hash));
  auto sig = cggmp::combine(partials, shares[0].core.shared_public_key, hash);
  ASSERT_TRUE(sig) << sig.error();

  auto rsv = format_ecdsa_signature(to32(sig->r), to32(sig->s), hash, group_key);
  ASSERT_TRUE(rsv) << rsv.error();
  EXPECT_EQ(*rsv, sig->to_rsv());
}

}  // namespace
}  // namespace tallowmar::ecdsa
