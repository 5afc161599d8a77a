// Auxiliary-information generation (CGGMP21 figure 6 without the key refresh, as in the
// implementer's description's provisioning protocol), taking the party's pre-generated primes.
//
//   round 1, broadcast: V_i = H(sid, n, i, N_i, s_i, t_i, Πprm_i, ρ_i, u_i)
//   round 2, broadcast: echo of every V_j; any mismatch aborts
//   round 3, broadcast: the opening; receivers check it, Πprm, the size of every N_j and that no
//                       two parties share a modulus
//   round 4, p2p:       Πmod (bound to ρ = ⊕ ρ_j) and Πfac under the receiver's ring-Pedersen
#pragma once

#include <string>

#include "libs/base/result.h"
#include "libs/cggmp/key_share.h"
#include "libs/cggmp/round.h"
#include "libs/cggmp/zk.h"

namespace cggmp {

class AuxInfoGen {
 public:
  // p, q: distinct safe primes of 1536 bits (generate_paillier_primes). n ≥ 2, i < n.
  static base::Result<AuxInfoGen> create(std::string sid, std::uint16_t i, std::uint16_t n, Int p, Int q);

  base::Result<std::vector<Outgoing>> start();
  base::Result<Step<AuxInfo>> on_message(std::uint16_t sender, bool is_broadcast, std::span<const std::uint8_t> payload);

 private:
  AuxInfoGen(std::string sid, std::uint16_t i, std::uint16_t n, PaillierSecret sk);
  base::Result<Step<AuxInfo>> advance();
  std::array<std::uint8_t, 32> commitment(std::uint16_t j, const RingPedersen& rp, std::span<const std::uint8_t> prm,
                                          std::span<const std::uint8_t> rho, std::span<const std::uint8_t> u) const;

  std::string sid_;
  std::uint16_t i_, n_;
  RoundBook book_;
  std::uint8_t next_round_ = 0;
  bool finished_ = false;

  PaillierSecret sk_;
  RingPedersen rp_;
  std::vector<std::uint8_t> prm_bytes_;
  std::array<std::uint8_t, 32> rho_{}, u_{};
  std::array<std::uint8_t, 32> echo_{};
  std::vector<RingPedersen> parties_;
  std::array<std::uint8_t, 32> rho_all_{};
};

}  // namespace cggmp
