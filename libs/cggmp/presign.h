// Threshold presigning (CGGMP21 figure 7 without identifiable abort, run by t or more signers whose
// t-of-n shares are first turned into additive shares by Lagrange coefficients at zero).
//
//   round 1, broadcast: K_i = enc_i(k_i), G_i = enc_i(γ_i), and one Πenc per other signer
//   round 2, p2p:       Γ_i, the two MtA pairs (D, F) for γ_i and (D̂, F̂) for x'_i with their Πaff-g,
//                       Πlog* for (G_i, Γ_i), and H(every K_j, G_j) so that a sender who showed
//                       different round-1 messages to different signers is caught
//   round 3, p2p:       δ_i, Δ_i = k_i·Γ and Πlog* for (K_i, Δ_i) with base Γ
// Output: δ = Σ δ_j with δ·G = Σ Δ_j checked, R = δ⁻¹·Γ, and this signer's (k_i, χ_i).
//
// A presignature signs exactly one message: two signatures from one (R, k) reveal the key. The
// type is move-only and issue_partial() takes it by rvalue and wipes it.
#pragma once

#include <array>
#include <string>
#include <vector>

#include "libs/base/result.h"
#include "libs/base/secret_string.h"
#include "libs/cggmp/key_share.h"
#include "libs/cggmp/round.h"

namespace cggmp {

struct Presignature {
  Point r;     // the nonce point R
  Scalar k;    // secret
  Scalar chi;  // secret
  Presignature() = default;
  Presignature(const Presignature&) = delete;
  Presignature& operator=(const Presignature&) = delete;
  Presignature(Presignature&&) = default;
  Presignature& operator=(Presignature&&) = default;
};

// {"R": hex 33 bytes, "k": hex 32, "chi": hex 32}
base::SecretString presignature_to_json(const Presignature& p);
base::Result<Presignature> presignature_from_json(std::string_view text);

class Presign {
 public:
  // `signers`: key-generation indices of the signers, distinct, at least t of them, including the
  // share's own index; every signer must pass the same list.
  static base::Result<Presign> create(std::string sid, const KeyShare& share, std::vector<std::uint16_t> signers);

  base::Result<std::vector<Outgoing>> start();
  base::Result<Step<Presignature>> on_message(std::uint16_t sender, bool is_broadcast,
                                              std::span<const std::uint8_t> payload);

  Presign(Presign&&) = default;
  ~Presign();

 private:
  Presign(std::string sid, const KeyShare& share, std::vector<std::uint16_t> signers);
  base::Result<Step<Presignature>> advance();
  base::Result<Step<Presignature>> round1_done();
  base::Result<Step<Presignature>> round2_done();
  base::Result<Step<Presignature>> round3_done();

  std::string sid_;
  std::uint16_t i_;
  std::vector<std::uint16_t> signers_;
  std::array<std::uint8_t, 32> key_digest_{};
  RoundBook book_;
  std::uint8_t next_round_ = 0;
  bool finished_ = false;

  PaillierSecret sk_;
  std::vector<RingPedersen> aux_;          // indexed by key-generation index
  std::vector<PaillierPublic> pk_;         // likewise
  Scalar x_add_;                           // λ_i·x_i, secret
  std::vector<Point> x_add_pub_;           // λ_j·X_j by key-generation index

  Scalar k_, gamma_;
  Int rho_, nu_;                           // randomness of K_i and G_i
  Int k_ct_, g_ct_;
  std::vector<std::uint8_t> own_r1_;
  std::array<std::uint8_t, 32> echo_{};
  std::vector<Scalar> beta_, beta_hat_;    // by signer position
  std::vector<Int> k_cts_, g_cts_;         // K_j, G_j by signer position
  Point big_gamma_;
  Scalar delta_, chi_;
  Point delta_point_;
};

}  // namespace cggmp
