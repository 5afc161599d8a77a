/*
 * Runs one party's side of a four-round exchange in which the parties publish Paillier moduli and
 * ring-Pedersen parameters and prove them well formed. Round 1 broadcasts a commitment, round 2 a
 * hash over all commitments, round 3 the openings, and round 4 sends each peer its own proofs.
 * start comes first; after that on_message files payloads in the book and advance works through
 * the rounds. Earlier bodies are read again later, and the joint rho from round 3 binds the round
 * 4 proofs.
 */
#include "libs/cggmp/aux_info.h"

#include <sodium.h>

#include "libs/cggmp/parallel.h"
#include "libs/cggmp/params.h"
#include "libs/cggmp/wire.h"

namespace cggmp {
namespace {
// Caps the encoded proof read in round 3 at 1 << 21 = 2097152 bytes.
constexpr std::size_t kMaxProofBytes = 1u << 21;
}  // namespace

AuxInfoGen::AuxInfoGen(std::string sid, std::uint16_t i, std::uint16_t n, PaillierSecret sk)
    : sid_(std::move(sid)), i_(i), n_(n), book_(ProtocolKind::kAuxInfo, all_parties(n), i), sk_(std::move(sk)) {
  book_.expect(kR1, true);
  book_.expect(kR2, true);
  book_.expect(kR3, true);
  // Round 4 is not a broadcast, because its factor proof is made against one recipient's
  // parameters.
  book_.expect(kR4, false);
}

base::Result<AuxInfoGen> AuxInfoGen::create(std::string sid, std::uint16_t i, std::uint16_t n, Int p, Int q) {
  if (n < 2) return base::Error{"auxiliary information needs at least 2 parties"};
  if (i >= n) return base::Error{"party index out of range"};
  if (p == q) return base::Error{"the two Paillier primes are equal"};
  // Comes before the arithmetic on p and q below, so that the memory it takes already comes from
  // the installed allocator.
  install_zeroising_allocator();
  if (bit_length(p * q) < kMinModulusBits) return base::Error{"Paillier modulus shorter than 3072 bits"};
  return AuxInfoGen(std::move(sid), i, n, PaillierSecret(std::move(p), std::move(q)));
}

// Hashes the party index together with everything round 3 will open. The sender and the checking
// peers both use this method, so the labels and their order must be the same for all parties. With
// j in the hash, one party cannot pass off another's commitment as its own, and the random u hides
// the values until they are opened.
std::array<std::uint8_t, 32> AuxInfoGen::commitment(std::uint16_t j, const RingPedersen& rp,
                                                    std::span<const std::uint8_t> prm,
                                                    std::span<const std::uint8_t> rho,
                                                    std::span<const std::uint8_t> u) const {
  Transcript tr("aux-commit");
  tr.str("sid", sid_).u64("n", n_).u64("i", j).integer("N", rp.n).integer("s", rp.s).integer("t", rp.t);
  tr.bytes("prm", prm).bytes("rho", rho).bytes("u", u);
  return tr.digest();
}

base::Result<std::vector<Outgoing>> AuxInfoGen::start() {
  // A second start would draw a new rho and u, which no longer match the commitment already sent.
  if (next_round_ != 0) return base::Error{"auxiliary information already started"};
  auto [rp, lambda] = generate_ring_pedersen(sk_);
  rp_ = std::move(rp);
  // The last context field stays empty because the joint rho does not exist before round 3.
  auto prm = zk::prm_prove(ProofContext{sid_, i_, kEveryone, {}}, rp_, sk_, lambda);
  wipe(lambda);
  Writer pw;
  prm.encode(pw);
  prm_bytes_ = pw.take();
  randombytes_buf(rho_.data(), rho_.size());
  randombytes_buf(u_.data(), u_.size());
  auto v = commitment(i_, rp_, prm_bytes_, rho_, u_);
  return open_first_round(book_, next_round_, kR1, {v.begin(), v.end()}, [&] { return advance(); });
}

base::Result<Step<AuxInfo>> AuxInfoGen::on_message(std::uint16_t sender, bool is_broadcast,
                                                   std::span<const std::uint8_t> payload) {
  return file_and_advance<AuxInfo>(book_, next_round_, finished_, sender, is_broadcast, payload,
                                   [&] { return advance(); });
}

// Each case reads its round's messages, queues the next ones and moves next_round_ on; an error
// returned from a case leaves next_round_ where it was.
base::Result<Step<AuxInfo>> AuxInfoGen::advance() {
  return advance_rounds<AuxInfo>(book_, next_round_, finished_, [&](Step<AuxInfo>& step) -> base::Result<void> {
    switch (next_round_) {
      case kR1: {
        Transcript tr("aux-echo");
        tr.str("sid", sid_);
        for (std::uint16_t j = 0; j < n_; ++j) {
          if (j == i_) {
            // The own commitment takes its place by index, so all parties hash the same sequence
            // V0, V1, V2 and so on.
            auto v = commitment(i_, rp_, prm_bytes_, rho_, u_);
            tr.bytes("V", v);
            continue;
          }
          auto body = book_.body(kR1, j);
          if (body.size() != 32) return base::Error{"round 1 message of " + party_name(j) + " is malformed"};
          tr.bytes("V", body);
        }
        echo_ = tr.digest();
        step.out.push_back({std::nullopt, make_payload(book_, kR2, {echo_.begin(), echo_.end()})});
        next_round_ = kR2;
        break;
      }
      case kR2: {
        for (std::uint16_t j = 0; j < n_; ++j) {
          if (j == i_) continue;
          auto body = book_.body(kR2, j);
          // Equal hashes mean that j received the same round 1 list. Had a sender given two
          // parties different commitments, it would show here, before this party opens anything.
          if (!std::equal(body.begin(), body.end(), echo_.begin(), echo_.end()))
            return base::Error{"echo check failed: " + party_name(j) + " saw different round 1 messages"};
        }
        Writer w;
        // Order and encoding must mirror the reads in round 3; rho and u go in raw because both
        // sides know they are 32 bytes long.
        w.integer(rp_.n).integer(rp_.s).integer(rp_.t).bytes(prm_bytes_).raw(rho_).raw(u_);
        step.out.push_back({std::nullopt, make_payload(book_, kR3, w.take())});
        next_round_ = kR3;
        break;
      }
      case kR3: {
        parties_.assign(n_, RingPedersen{});
        parties_[i_] = rp_;
        // Sized before the parallel part: the task for j writes only slot j here and in parties_,
        // so no lock is needed.
        std::vector<std::array<std::uint8_t, 32>> rhos(n_);
        rhos[i_] = rho_;
        BASE_TRY(parallel_check(n_, [&](std::size_t jj) -> base::Result<void> {
          auto j = static_cast<std::uint16_t>(jj);
          if (j == i_) return {};
          Reader r(book_.body(kR3, j));
          // The inner lambda gathers the early returns, so the party's name is put in front of an
          // error in one place.
          auto checked = [&]() -> base::Result<void> {
            CGGMP_READ(nn, r.integer(kMaxModulusBits));
            CGGMP_READ(s, r.integer(kMaxModulusBits));
            CGGMP_READ(t, r.integer(kMaxModulusBits));
            CGGMP_READ(prm, r.bytes(kMaxProofBytes));
            CGGMP_READ(rho, r.raw(32));
            CGGMP_READ(u, r.raw(32));
            BASE_TRY(r.finish());
            RingPedersen rp{nn, s, t};
            // Recomputed from the received fields; a match shows that j fixed its values before
            // seeing anyone's opening.
            auto v = commitment(j, rp, prm, rho, u);
            auto r1 = book_.body(kR1, j);
            if (!std::equal(v.begin(), v.end(), r1.begin(), r1.end()))
              return base::Error{"opening does not match its round 1 commitment"};
            // The size limits come before rp.check and the proof, so the costly arithmetic runs on
            // numbers of bounded length.
            if (bit_length(rp.n) < kMinModulusBits) return base::Error{"modulus shorter than 3072 bits"};
            if (bit_length(rp.n) > kMaxModulusBits) return base::Error{"modulus longer than 4096 bits"};
            BASE_TRY(rp.check());
            Reader pr(prm);
            CGGMP_READ(proof, zk::PrmProof::decode(pr));
            BASE_TRY(pr.finish());
            BASE_TRY(zk::prm_verify(ProofContext{sid_, j, kEveryone, {}}, rp, proof));
            std::copy(rho.begin(), rho.end(), rhos[j].begin());
            parties_[j] = std::move(rp);
            return {};
          }();
          if (!checked) return base::Error{party_name(j) + ": " + checked.error()};
          return {};
        }));
        // Cleared first because the loop accumulates by XOR: bytes 0x0f, 0xf0 and 0x01 give 0xfe
        // in whatever order they come. One honestly random share is enough to make the result
        // unpredictable.
        rho_all_ = {};
        for (const auto& r : rhos)
          for (std::size_t b = 0; b < 32; ++b) rho_all_[b] ^= r[b];
        // Visits each pair once: for n = 3 it compares (1,0), (2,0) and (2,1).
        for (std::uint16_t a = 0; a < n_; ++a)
          for (std::uint16_t b = 0; b < a; ++b)
            if (parties_[a].n == parties_[b].n) return base::Error{party_name(a) + " and " + party_name(b) + " use the same modulus"};
        // This proof names no recipient, so it is made once and its bytes open each peer's
        // payload; the factor proof is made anew for each j.
        auto mod = zk::mod_prove(ProofContext{sid_, i_, kEveryone, rho_all_}, sk_);
        if (!mod) return std::move(mod).take_error();
        Writer mw;
        mod.value().encode(mw);
        auto mod_bytes = mw.take();
        std::vector<std::vector<std::uint8_t>> bodies(n_);
        parallel_each(n_, [&](std::size_t j) {
          if (j == i_) return;
          auto fac = zk::fac_prove(ProofContext{sid_, i_, static_cast<std::uint32_t>(j), rho_all_}, parties_[j], sk_);
          Writer w;
          w.raw(mod_bytes);
          fac.encode(w);
          bodies[j] = w.take();
        });
        // step.out is shared, so it is filled after the parallel part, in index order.
        for (std::uint16_t j = 0; j < n_; ++j)
          if (j != i_) step.out.push_back({j, make_payload(book_, kR4, std::move(bodies[j]))});
        next_round_ = kR4;
        break;
      }
      case kR4: {
        BASE_TRY(parallel_check(n_, [&](std::size_t jj) -> base::Result<void> {
          auto j = static_cast<std::uint16_t>(jj);
          if (j == i_) return {};
          Reader r(book_.body(kR4, j));
          auto checked = [&]() -> base::Result<void> {
            CGGMP_READ(mod, zk::ModProof::decode(r));
            CGGMP_READ(fac, zk::FacProof::decode(r));
            BASE_TRY(r.finish());
            BASE_TRY(zk::mod_verify(ProofContext{sid_, j, kEveryone, rho_all_}, parties_[j].n, mod));
            // Mirrors fac_prove from the other side: j is the prover, this party the recipient,
            // and the context must hold the same rho or the proof fails.
            BASE_TRY(zk::fac_verify(ProofContext{sid_, j, i_, rho_all_}, parties_[i_], parties_[j].n, fac, &sk_));
            return {};
          }();
          if (!checked) return base::Error{party_name(j) + ": " + checked.error()};
          return {};
        }));
        // Reached only after the proofs of all peers have passed.
        AuxInfo out;
        out.i = i_;
        out.p = sk_.p();
        out.q = sk_.q();
        out.parties = parties_;
        finished_ = true;
        step.done = std::move(out);
        break;
      }
      default:
        return base::Error{"auxiliary information in an impossible round"};
    }
    return {};
  });
}

}  // namespace cggmp
