/*
 * Runs one signer's side of a three-round presigning and converts the result to JSON and back.
 * create() vets and sorts the signer list, start() encrypts k and γ and builds the broadcast, and
 * on_message() hands payloads to the round book and to advance(), which picks the handler by
 * next_round_. Round 1 leaves ciphertexts and an echo digest, round 2 turns the MtA values into
 * additive shares δ_i and χ_i, and round 3 checks the shares against each other before handing out
 * (R, k, χ). Two index spaces coexist: aux_, pk_ and x_add_pub_ go by key-generation index, the
 * per-run vectors by position in signers_.
 */
#include "libs/cggmp/presign.h"

#include <algorithm>

#include "libs/cggmp/json_util.h"
#include "libs/cggmp/parallel.h"
#include "libs/cggmp/params.h"
#include "libs/cggmp/wire.h"
#include "libs/cggmp/zk.h"

namespace cggmp {
namespace {
// Takes the key-generation index, not the position: with signers {0, 2} a failure at position 1
// reads "signer 2".
std::string signer_name(std::uint16_t j) { return "signer " + std::to_string(j); }
}  // namespace

// signers is copied into signers_ before it is moved into book_. Members initialise in declaration
// order, so signers_ must stay declared ahead of book_.
Presign::Presign(std::string sid, const KeyShare& share, std::vector<std::uint16_t> signers)
    : sid_(std::move(sid)),
      i_(share.core.i),
      signers_(signers),
      book_(ProtocolKind::kPresign, std::move(signers), share.core.i),
      sk_(share.aux.p, share.aux.q),
      aux_(share.aux.parties) {
  book_.expect(kR1, true);
  book_.expect(kR2, false);
  book_.expect(kR3, false);
  for (const auto& rp : aux_) pk_.push_back(PaillierPublic::from_n(rp.n));
  // The Lagrange coefficient depends on the whole signer set, so x_add_ fits this set only; summed
  // over these signers, the x_add_ values give the secret key.
  x_add_ = share.core.x * lagrange_at_zero(signers_, i_);
  // Every proof of the run is bound to the key and the committee's moduli as well as to the
  // execution id, so a proof cannot be carried over to another wallet that happens to share an id.
  Transcript kd("presign-key");
  kd.point("Y", share.core.shared_public_key).u64("t", share.core.t);
  for (const auto& x : share.core.public_shares) kd.point("X", x);
  for (const auto& rp : aux_) kd.integer("N", rp.n).integer("s", rp.s).integer("t", rp.t);
  // create() has sorted the list, so callers naming the same signers in another order still arrive
  // at the same digest.
  for (auto j : signers_) kd.u64("signer", j);
  key_digest_ = kd.digest();
  // Sized by the committee, because lookups use the key-generation index; entries of members who
  // do not sign keep the default point.
  x_add_pub_.assign(share.core.n, Point{});
  for (auto j : signers_) x_add_pub_[j] = share.core.public_shares[j] * lagrange_at_zero(signers_, j);
}

// rho_ and nu_ open the round 1 ciphertexts of k and γ, so they need the same secrecy as those
// values.
Presign::~Presign() {
  for (Int* v : {&rho_, &nu_}) wipe(*v);
}

base::Result<Presign> Presign::create(std::string sid, const KeyShare& share, std::vector<std::uint16_t> signers) {
  BASE_TRY(validate_key_share(share));
  std::vector<std::uint16_t> sorted = signers;
  // Sorting puts duplicates side by side and the largest index last, which the checks below depend
  // on. The size checks come before back(), so it is not called on an empty list.
  std::sort(sorted.begin(), sorted.end());
  if (std::adjacent_find(sorted.begin(), sorted.end()) != sorted.end()) return base::Error{"a signer is listed twice"};
  if (sorted.size() < share.core.t) return base::Error{"fewer signers than the threshold"};
  // With t = 1 a single signer would pass the threshold check, but the MtA exchange needs a peer.
  if (sorted.size() < 2) return base::Error{"presigning needs at least 2 signers"};
  if (sorted.back() >= share.core.n) return base::Error{"a signer index is beyond the committee"};
  if (!std::binary_search(sorted.begin(), sorted.end(), share.core.i)) return base::Error{"own index is not a signer"};
  install_zeroising_allocator();
  return Presign(std::move(sid), share, std::move(sorted));
}

base::Result<std::vector<Outgoing>> Presign::start() {
  // Zero means not started. Refusing a second call keeps k and γ from being redrawn after
  // ciphertexts of the first pair have gone out.
  if (next_round_ != 0) return base::Error{"presigning already started"};
  k_ = Scalar::random();
  gamma_ = Scalar::random();
  auto [kc, rho] = sk_.encrypt(to_int(k_));
  auto [gc, nu] = sk_.encrypt(to_int(gamma_));
  // The randomness outlives this call because later proofs need it as a witness: nu_ in
  // round1_done() and rho_ in round2_done().
  k_ct_ = std::move(kc), rho_ = std::move(rho), g_ct_ = std::move(gc), nu_ = std::move(nu);
  std::vector<std::vector<std::uint8_t>> proofs(signers_.size());
  const Int k_int = to_int(k_);
  // Tasks write to separate slots of a pre-sized vector, so no lock is needed. Each proof uses the
  // receiver's ring-Pedersen parameters, hence one per peer.
  parallel_each(signers_.size(), [&](std::size_t pos) {
    auto j = signers_[pos];
    if (j == i_) return;
    Writer pw;
    zk::enc_prove(ProofContext{sid_, i_, j, key_digest_}, aux_[j], sk_, k_ct_, k_int, rho_).encode(pw);
    proofs[pos] = pw.take();
  });
  Writer w;
  w.integer(k_ct_).integer(g_ct_);
  // Proofs follow in signer order without any index, and the own slot is empty. Among signers {0,
  // 2, 5}, signer 2 sends the proof for 0 and then the one for 5; round1_done() relies on that
  // order.
  for (const auto& p : proofs) w.raw(p);
  own_r1_ = w.take();
  return open_first_round(book_, next_round_, kR1, own_r1_, [&] { return advance(); });
}

base::Result<Step<Presignature>> Presign::on_message(std::uint16_t sender, bool is_broadcast,
                                                     std::span<const std::uint8_t> payload) {
  return file_and_advance<Presignature>(book_, next_round_, finished_, sender, is_broadcast, payload,
                                        [&] { return advance(); });
}

base::Result<Step<Presignature>> Presign::advance() {
  return advance_rounds<Presignature>(book_, next_round_, finished_, [&](Step<Presignature>& all) -> base::Result<void> {
    // A placeholder: every round case overwrites it, and the default case returns.
    base::Result<Step<Presignature>> step = base::Error{""};
    switch (next_round_) {
      case kR1: step = round1_done(); break;
      case kR2: step = round2_done(); break;
      case kR3: step = round3_done(); break;
      default: return base::Error{"presigning in an impossible round"};
    }
    if (!step) return std::move(step).take_error();
    // Appended rather than assigned, so messages of several rounds survive if one call runs more
    // than one.
    for (auto& o : step.value().out) all.out.push_back(std::move(o));
    if (step.value().done) all.done = std::move(step.value().done);
    return {};
  });
}

// Verifies the peers' encrypted k_j and γ_j, fixes the echo digest over them, then answers each
// K_j with two MtA ciphertexts, one for γ_i and one for the additive key share.
base::Result<Step<Presignature>> Presign::round1_done() {
  const std::size_t m = signers_.size();
  k_cts_.assign(m, Int{});
  g_cts_.assign(m, Int{});
  Transcript echo("presign-echo");
  echo.str("sid", sid_);
  BASE_TRY(parallel_check(m, [&](std::size_t pos) -> base::Result<void> {
    auto j = signers_[pos];
    if (j == i_) {
      k_cts_[pos] = k_ct_;
      g_cts_[pos] = g_ct_;
      return {};
    }
    Reader r(book_.body(kR1, j));
    auto checked = [&]() -> base::Result<void> {
      CGGMP_READ(kc, r.integer(kMaxIntBits));
      CGGMP_READ(gc, r.integer(kMaxIntBits));
      BASE_TRY(pk_[j].check_ciphertext(kc));
      BASE_TRY(pk_[j].check_ciphertext(gc));
      std::optional<zk::EncProof> mine;
      // The proofs carry no index, so those meant for others must be decoded too in order to reach
      // ours. `mine` ends up set because create() made sure that i_ is in the list, and j differs
      // from i_ here.
      for (auto l : signers_) {
        if (l == j) continue;
        CGGMP_READ(proof, zk::EncProof::decode(r));
        if (l == i_) mine = std::move(proof);
      }
      BASE_TRY(r.finish());
      // Prover and verifier swap places compared with start(): the context names j first and must
      // match what j used when proving.
      BASE_TRY(zk::enc_verify(ProofContext{sid_, j, i_, key_digest_}, aux_[i_], pk_[j], kc, *mine, &sk_));
      k_cts_[pos] = std::move(kc);
      g_cts_[pos] = std::move(gc);
      return {};
    }();
    if (!checked) return base::Error{signer_name(j) + ": " + checked.error()};
    return {};
  }));
  // Hashed after the parallel loop and in position order, so signers who received the same
  // ciphertexts get the same digest. The own pair is included.
  for (std::size_t pos = 0; pos < m; ++pos) echo.integer("K", k_cts_[pos]).integer("G", g_cts_[pos]);
  echo_ = echo.digest();

  Step<Presignature> step;
  const Point gamma_pub = Point::mul_base(gamma_);
  const Int gamma_int = to_int(gamma_);
  const Int x_int = to_int(x_add_);
  beta_.assign(m, Scalar{});
  beta_hat_.assign(m, Scalar{});
  std::vector<std::vector<std::uint8_t>> bodies(m);
  parallel_each(m, [&](std::size_t pos) {
    auto j = signers_[pos];
    if (j == i_) return;
    const auto& pj = pk_[j];
    const auto& pi = sk_.pub();
    // The product being masked has at most 512 bits, so a 1280-bit mask hides it from the peer who
    // decrypts. Each peer and each product gets its own mask.
    Int beta = random_pm_bits(kEllPrime);
    Int beta_hat = random_pm_bits(kEllPrime);
    Int neg_beta = -beta, neg_beta_hat = -beta_hat;
    // −β is encrypted under the peer's key for D and under our own for F; the proof ties the two
    // together and needs both random values.
    auto [eb, s] = pj.encrypt(neg_beta);
    auto [f, r] = sk_.encrypt(neg_beta);
    // D decrypts to γ_i·k_j − β while we keep β. With γ_i = 3, k_j = 5 and β = 4 the peer gets 11,
    // and 11 + 4 = 15 = 3·5.
    Int d = pj.add(pj.mul(gamma_int, k_cts_[pos]), eb);
    auto [ebh, sh] = pj.encrypt(neg_beta_hat);
    auto [fh, rh] = sk_.encrypt(neg_beta_hat);
    Int dh = pj.add(pj.mul(x_int, k_cts_[pos]), ebh);
    ProofContext ctx{sid_, i_, j, key_digest_};
    auto psi = zk::aff_g_prove(ctx, aux_[j], zk::AffGStatement{pj, pi, k_cts_[pos], d, f, gamma_pub}, sk_, gamma_int,
                               neg_beta, s, r);
    // Here the public point is x_add_pub_[i_] rather than Γ_i, which ties the second product to
    // the key share.
    auto psi_hat = zk::aff_g_prove(ctx, aux_[j], zk::AffGStatement{pj, pi, k_cts_[pos], dh, fh, x_add_pub_[i_]}, sk_,
                                   x_int, neg_beta_hat, sh, rh);
    auto psi_log = zk::log_star_prove(ctx, aux_[j], sk_, g_ct_, gamma_pub, Point::generator(), gamma_int, nu_);
    beta_[pos] = to_scalar(beta);
    beta_hat_[pos] = to_scalar(beta_hat);
    // Must follow the proofs, which still read these values; only the reduced β scalars are kept
    // for round 2.
    for (Int* v : {&beta, &beta_hat, &neg_beta, &neg_beta_hat, &s, &r, &sh, &rh}) wipe(*v);
    Writer w;
    w.raw(echo_).point(gamma_pub).integer(d).integer(f).integer(dh).integer(fh);
    psi.encode(w);
    psi_hat.encode(w);
    psi_log.encode(w);
    bodies[pos] = w.take();
  });
  // step.out is shared and push_back is not thread-safe, so messages are collected after the
  // parallel part.
  for (std::size_t pos = 0; pos < m; ++pos)
    if (signers_[pos] != i_) step.out.push_back({signers_[pos], make_payload(book_, kR2, std::move(bodies[pos]))});
  next_round_ = kR2;
  return step;
}

base::Result<Step<Presignature>> Presign::round2_done() {
  const std::size_t m = signers_.size();
  std::vector<Point> gammas(m);
  std::vector<Scalar> alphas(m), alpha_hats(m);
  const auto& pi = sk_.pub();
  const std::size_t own_pos = std::find(signers_.begin(), signers_.end(), i_) - signers_.begin();
  gammas[own_pos] = Point::mul_base(gamma_);
  BASE_TRY(parallel_check(m, [&](std::size_t pos) -> base::Result<void> {
    auto j = signers_[pos];
    if (j == i_) return {};
    Reader r(book_.body(kR2, j));
    auto checked = [&]() -> base::Result<void> {
      // Compared before the proofs are decoded, so differing round 1 views are reported as such
      // and not as a failed proof.
      CGGMP_READ(echo, r.raw(32));
      if (!std::equal(echo.begin(), echo.end(), echo_.begin(), echo_.end()))
        return base::Error{"echo check failed: saw different round 1 messages"};
      CGGMP_READ(gamma_j, r.point());
      CGGMP_READ(d, r.integer(kMaxIntBits));
      CGGMP_READ(f, r.integer(kMaxIntBits));
      CGGMP_READ(dh, r.integer(kMaxIntBits));
      CGGMP_READ(fh, r.integer(kMaxIntBits));
      CGGMP_READ(psi, zk::AffGProof::decode(r));
      CGGMP_READ(psi_hat, zk::AffGProof::decode(r));
      CGGMP_READ(psi_log, zk::LogStarProof::decode(r));
      BASE_TRY(r.finish());
      ProofContext ctx{sid_, j, i_, key_digest_};
      // The peer computed D and D̂ from our K, so the statements use our own ciphertext.
      const Int& own_k = k_cts_[own_pos];
      BASE_TRY(zk::aff_g_verify(ctx, aux_[i_], zk::AffGStatement{pi, pk_[j], own_k, d, f, gamma_j}, psi, &sk_));
      // x_add_pub_[j] comes from our constructor, not from the message, so the peer has to prove
      // it used its key share.
      BASE_TRY(zk::aff_g_verify(ctx, aux_[i_], zk::AffGStatement{pi, pk_[j], own_k, dh, fh, x_add_pub_[j]}, psi_hat, &sk_));
      BASE_TRY(zk::log_star_verify(ctx, aux_[i_], pk_[j], g_cts_[pos], gamma_j, Point::generator(), psi_log, &sk_));
      // Decryption waits until the proofs pass, since their range bounds keep the plaintext from
      // wrapping mod N.
      Int alpha = sk_.decrypt(d);
      Int alpha_hat = sk_.decrypt(dh);
      alphas[pos] = to_scalar(alpha) + beta_[pos];
      alpha_hats[pos] = to_scalar(alpha_hat) + beta_hat_[pos];
      wipe(alpha);
      wipe(alpha_hat);
      gammas[pos] = gamma_j;
      return {};
    }();
    if (!checked) return base::Error{signer_name(j) + ": " + checked.error()};
    return {};
  }));
  // Cross terms cancel their masks over all signers. With k = (2, 3) and γ = (5, 7), δ_0 = 10 +
  // (14 − β_1) + β_0 and δ_1 = 21 + (15 − β_0) + β_1, which add up to 60 = 5·12. χ works the same
  // way with x in place of γ.
  Scalar delta = gamma_ * k_;
  Scalar chi = x_add_ * k_;
  for (std::size_t pos = 0; pos < m; ++pos) {
    delta += alphas[pos];
    chi += alpha_hats[pos];
    alphas[pos] = alpha_hats[pos] = Scalar::zero();
  }
  for (auto& b : beta_) b = Scalar::zero();
  for (auto& b : beta_hat_) b = Scalar::zero();
  big_gamma_ = Point::sum(gammas);
  delta_ = delta;
  chi_ = chi;
  delta_point_ = big_gamma_ * k_;
  Step<Presignature> step;
  const Int k_int = to_int(k_);
  std::vector<std::vector<std::uint8_t>> bodies(m);
  parallel_each(m, [&](std::size_t pos) {
    auto j = signers_[pos];
    if (j == i_) return;
    // Shows that the k inside K_i is the one in Δ_i = k_i·Γ. δ_i and Δ_i are the same for every
    // peer; only the proof differs.
    auto psi = zk::log_star_prove(ProofContext{sid_, i_, j, key_digest_}, aux_[j], sk_, k_ct_, delta_point_, big_gamma_, k_int,
                                  rho_);
    Writer w;
    w.scalar(delta_).point(delta_point_);
    psi.encode(w);
    bodies[pos] = w.take();
  });
  for (std::size_t pos = 0; pos < m; ++pos)
    if (signers_[pos] != i_) step.out.push_back({signers_[pos], make_payload(book_, kR3, std::move(bodies[pos]))});
  next_round_ = kR3;
  return step;
}

base::Result<Step<Presignature>> Presign::round3_done() {
  const std::size_t m = signers_.size();
  std::vector<Scalar> small(m);
  std::vector<Point> deltas(m);
  BASE_TRY(parallel_check(m, [&](std::size_t pos) -> base::Result<void> {
    auto j = signers_[pos];
    if (j == i_) {
      small[pos] = delta_;
      deltas[pos] = delta_point_;
      return {};
    }
    Reader r(book_.body(kR3, j));
    auto checked = [&]() -> base::Result<void> {
      CGGMP_READ(dj, r.scalar());
      CGGMP_READ(big_dj, r.point());
      CGGMP_READ(psi, zk::LogStarProof::decode(r));
      BASE_TRY(r.finish());
      BASE_TRY(zk::log_star_verify(ProofContext{sid_, j, i_, key_digest_}, aux_[i_], pk_[j], k_cts_[pos], big_dj, big_gamma_, psi, &sk_));
      small[pos] = dj;
      deltas[pos] = big_dj;
      return {};
    }();
    if (!checked) return base::Error{signer_name(j) + ": " + checked.error()};
    return {};
  }));
  Scalar delta;
  for (const auto& d : small) delta += d;
  // δ_j arrives without a proof of its own, so a wrong one shows only in the sum, and the error
  // cannot say whose it was. In the honest case both sides are k·γ·G.
  if (!(Point::mul_base(delta) == Point::sum(deltas))) return base::Error{"δ·G differs from ΣΔ_j: a signer misbehaved"};
  if (delta.is_zero()) return base::Error{"δ is zero"};
  Presignature out;
  // δ⁻¹·Γ = (k·γ)⁻¹·γ·G = k⁻¹·G, so γ drops out. The zero check above must come first, as zero has
  // no inverse.
  out.r = big_gamma_ * delta.inverse_var();  // δ is public once every share of it is known
  if (out.r.is_identity()) return base::Error{"R is the identity"};
  out.k = k_;
  out.chi = chi_;
  // The secrets now live in `out` alone, so this object cannot hand out the same presignature
  // twice.
  k_ = gamma_ = chi_ = delta_ = x_add_ = Scalar::zero();
  finished_ = true;
  Step<Presignature> step;
  step.done = std::move(out);
  return step;
}

base::SecretString presignature_to_json(const Presignature& p) {
  json_util::Json j = json_util::Json::object();
  j["R"] = json_util::hex_of(p.r);
  j["k"] = json_util::hex_of(p.k);
  j["chi"] = json_util::hex_of(p.chi);
  return json_util::dump_secret(j);
}

base::Result<Presignature> presignature_from_json(std::string_view text) {
  auto j = json_util::parse(text);
  if (!j) return std::move(j).take_error();
  auto r = json_util::point_field(j.value(), "R");
  auto k = json_util::scalar_field(j.value(), "k");
  auto chi = json_util::scalar_field(j.value(), "chi");
  // Wiped before the error checks, so one malformed field does not leave the other secret strings
  // behind on an early return.
  json_util::wipe_strings(j.value());
  if (!r) return std::move(r).take_error();
  if (!k) return std::move(k).take_error();
  if (!chi) return std::move(chi).take_error();
  Presignature p;
  p.r = r.value();
  p.k = k.value();
  p.chi = chi.value();
  return p;
}

}  // namespace cggmp
