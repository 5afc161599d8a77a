// Threshold key generation (CGGMP21 with Feldman sharing, as in the implementer's description's
// t-of-n variant), with a reliability round because gossip is not a reliable broadcast.
//
//   round 1, broadcast: V_i = H(sid, n, i, t, rid_i, F_i, A_i, u_i) and an ephemeral X25519 key
//   round 2, broadcast: echo, H(every round-1 message in index order); any mismatch aborts
//   round 3, p2p:       the opening (rid_i, F_i, A_i, u_i) — equal for everyone, since it must match
//                       the echoed V_i — and σ_{i→j} = f_i(j + 1) sealed to j's ephemeral key
//                       (X25519 + XSalsa20-Poly1305), so a share on a public topic stays secret
//   round 4, broadcast: Πsch for x_i, bound to rid = ⊕ rid_j
// Checks: every opening, |F_j| = t, every share against its sender's commitments (a wrong share is
// caught by the member it reaches), every Schnorr proof, and Y ≠ identity.
#pragma once

#include <optional>
#include <string>

#include "libs/base/result.h"
#include "libs/base/secret.h"
#include "libs/cggmp/curve.h"
#include "libs/cggmp/key_share.h"
#include "libs/cggmp/round.h"
#include "libs/cggmp/zk.h"

namespace cggmp {
namespace testing {
struct KeygenCheat;
}

class Keygen {
 public:
  // 1 ≤ t ≤ n, n ≥ 2, i < n.
  static base::Result<Keygen> create(std::string sid, std::uint16_t i, std::uint16_t t, std::uint16_t n);

  base::Result<std::vector<Outgoing>> start();
  base::Result<Step<CoreKeyShare>> on_message(std::uint16_t sender, bool is_broadcast,
                                              std::span<const std::uint8_t> payload);

 private:
  Keygen(std::string sid, std::uint16_t i, std::uint16_t t, std::uint16_t n);
  base::Result<Step<CoreKeyShare>> advance();
  std::array<std::uint8_t, 32> commitment(std::uint16_t j, std::span<const std::uint8_t> rid,
                                          std::span<const Point> f, const Point& a,
                                          std::span<const std::uint8_t> u) const;
  std::array<std::uint8_t, 24> share_nonce(std::uint16_t from, std::uint16_t to) const;

  friend struct testing::KeygenCheat;
  std::string sid_;
  std::uint16_t i_, t_, n_;
  std::optional<std::uint16_t> corrupt_share_for_;  // tests only: a dishonest dealer
  RoundBook book_;
  std::uint8_t next_round_ = 0;  // 0: not started
  bool finished_ = false;

  std::vector<Scalar> coeffs_;  // secret polynomial f_i
  std::vector<Point> commits_;  // F_i
  std::array<std::uint8_t, 32> rid_{};
  std::array<std::uint8_t, 32> u_{};
  zk::SchCommitment sch_;
  std::array<std::uint8_t, 32> epk_{};
  base::Secret<32> esk_;
  std::vector<std::uint8_t> own_r1_;
  std::array<std::uint8_t, 32> echo_{};

  // After round 3.
  std::vector<std::array<std::uint8_t, 32>> rids_;
  std::vector<std::vector<Point>> all_commits_;
  std::vector<Point> sch_a_;
  std::vector<Point> public_shares_;
  Scalar x_;
  std::array<std::uint8_t, 32> rid_all_{};
};

}  // namespace cggmp
