/*
 * Runs one party's side of key generation as a state machine. start() draws the secrets and opens
 * round 1; on_message() files what arrives in book_, and advance() handles the round named by
 * next_round_, reading the messages filed for it and queuing this party's next ones in step.out.
 * Later rounds rely on checks made in earlier ones, such as the size of round 1 bodies, so the
 * cases cannot be reordered. Secrets stay in members between rounds and are zeroed at the points
 * where they are no longer needed.
 */
#include "libs/cggmp/keygen.h"

#include <sodium.h>

#include "libs/cggmp/params.h"
#include "libs/cggmp/wire.h"

namespace cggmp {
namespace {
// A 32-byte scalar plus the 16-byte authentication tag: 48 bytes.
constexpr std::size_t kSealedShareBytes = 32 + crypto_box_MACBYTES;
}  // namespace

Keygen::Keygen(std::string sid, std::uint16_t i, std::uint16_t t, std::uint16_t n)
    : sid_(std::move(sid)), i_(i), t_(t), n_(n), book_(ProtocolKind::kKeygen, all_parties(n), i) {
  book_.expect(kR1, true);
  book_.expect(kR2, true);
  // Round 3 carries a different sealed share for each recipient, so it is the one round not
  // broadcast.
  book_.expect(kR3, false);
  book_.expect(kR4, true);
}

// The private constructor checks nothing, so the ranges must be settled here.
base::Result<Keygen> Keygen::create(std::string sid, std::uint16_t i, std::uint16_t t, std::uint16_t n) {
  if (n < 2) return base::Error{"key generation needs at least 2 parties"};
  if (t < 1 || t > n) return base::Error{"threshold must be between 1 and the number of parties"};
  if (i >= n) return base::Error{"party index out of range"};
  install_zeroising_allocator();
  return Keygen(std::move(sid), i, t, n);
}

// Used both to make this party's commitment and to recompute another's from its opening. Hashing j
// stops a party from passing off a copy of someone else's commitment as its own, and sid ties it
// to one session.
std::array<std::uint8_t, 32> Keygen::commitment(std::uint16_t j, std::span<const std::uint8_t> rid,
                                                std::span<const Point> f, const Point& a,
                                                std::span<const std::uint8_t> u) const {
  Transcript tr("keygen-commit");
  tr.str("sid", sid_).u64("n", n_).u64("i", j).u64("t", t_).bytes("rid", rid);
  for (const auto& p : f) tr.point("F", p);
  tr.point("A", a).bytes("u", u);
  return tr.digest();
}

// Both ends derive the nonce, so it is not sent. crypto_box uses the same shared key in both
// directions; the order of from and to keeps the two nonces apart, and fresh key pairs per run
// keep them from being reused across runs.
std::array<std::uint8_t, 24> Keygen::share_nonce(std::uint16_t from, std::uint16_t to) const {
  auto d = Transcript("keygen-share-nonce").str("sid", sid_).u64("from", from).u64("to", to).digest();
  std::array<std::uint8_t, 24> n;
  std::copy_n(d.begin(), 24, n.begin());
  return n;
}

base::Result<std::vector<Outgoing>> Keygen::start() {
  if (next_round_ != 0) return base::Error{"key generation already started"};
  // coeffs_[0] is this party's contribution to the shared secret key, and commits_[k] is
  // coeffs_[k]·G.
  for (std::uint16_t k = 0; k < t_; ++k) {
    coeffs_.push_back(Scalar::random());
    commits_.push_back(Point::mul_base(coeffs_.back()));
  }
  randombytes_buf(rid_.data(), rid_.size());
  randombytes_buf(u_.data(), u_.size());
  sch_ = zk::sch_commit();
  crypto_box_keypair(epk_.data(), esk_.expose_mut().data());
  auto v = commitment(i_, rid_, commits_, sch_.a, u_);
  Writer w;
  // 32 bytes of commitment followed by 32 bytes of public key; later rounds slice the body at
  // offset 32.
  w.raw(v).raw(epk_);
  own_r1_ = w.take();
  return open_first_round(book_, next_round_, kR1, own_r1_, [&] { return advance(); });
}

base::Result<Step<CoreKeyShare>> Keygen::on_message(std::uint16_t sender, bool is_broadcast,
                                                    std::span<const std::uint8_t> payload) {
  return file_and_advance<CoreKeyShare>(book_, next_round_, finished_, sender, is_broadcast, payload,
                                        [&] { return advance(); });
}

base::Result<Step<CoreKeyShare>> Keygen::advance() {
  return advance_rounds<CoreKeyShare>(book_, next_round_, finished_, [&](Step<CoreKeyShare>& step) -> base::Result<void> {
    switch (next_round_) {
      case kR1: {
        Transcript tr("keygen-echo");
        tr.str("sid", sid_);
        for (std::uint16_t j = 0; j < n_; ++j) {
          // The own message comes from own_r1_, the others from the book. Index order makes the
          // digest the same for every party that saw the same messages.
          auto body = j == i_ ? std::span<const std::uint8_t>(own_r1_) : book_.body(kR1, j);
          // This check also covers the slices taken in rounds 2 and 3, which do not test the
          // length again.
          if (body.size() != 64) return base::Error{"round 1 message of " + party_name(j) + " is malformed"};
          tr.bytes("r1", body);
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
          // The four-iterator form compares lengths too, so a short or empty echo fails.
          if (!std::equal(body.begin(), body.end(), echo_.begin(), echo_.end()))
            return base::Error{"echo check failed: " + party_name(j) + " saw different round 1 messages"};
        }
        // A separate loop, so that no share is sealed to a key until every echo has matched.
        for (std::uint16_t j = 0; j < n_; ++j) {
          if (j == i_) continue;
          // Party j gets the value at j + 1, because the value at 0 is the secret itself. With
          // f(x) = 5 + 3x, party 0 gets 8 and party 1 gets 11.
          Scalar sigma = eval_poly(coeffs_, Scalar::from_u64(std::uint64_t{j} + 1));
          // An empty optional compares unequal to every j, so nothing changes unless it was set.
          if (corrupt_share_for_ == j) sigma += Scalar::one();
          auto pk = book_.body(kR1, j).subspan(32, 32);
          auto nonce = share_nonce(i_, j);
          std::array<std::uint8_t, kSealedShareBytes> sealed;
          auto plain = sigma.to_bytes();
          if (crypto_box_easy(sealed.data(), plain.data(), plain.size(), nonce.data(), pk.data(),
                              esk_.expose().data()) != 0) {
            sodium_memzero(plain.data(), plain.size());
            return base::Error{"could not seal the share for " + party_name(j)};
          }
          sodium_memzero(plain.data(), plain.size());
          Writer w;
          w.raw(rid_).u16(t_);
          for (const auto& p : commits_) w.point(p);
          w.point(sch_.a).raw(u_).raw(sealed);
          step.out.push_back({j, make_payload(book_, kR3, w.take())});
        }
        next_round_ = kR3;
        break;
      }
      case kR3: {
        rids_.assign(n_, {});
        all_commits_.assign(n_, {});
        sch_a_.assign(n_, Point{});
        rids_[i_] = rid_;
        all_commits_[i_] = commits_;
        sch_a_[i_] = sch_.a;
        // The sum starts with the share this party deals to itself; the loop below adds one
        // verified share per other party.
        x_ = eval_poly(coeffs_, Scalar::from_u64(std::uint64_t{i_} + 1));
        for (std::uint16_t j = 0; j < n_; ++j) {
          if (j == i_) continue;
          Reader r(book_.body(kR3, j));
          // The lambda lets every check return a plain error, to which the party's name is added
          // in one place below.
          auto parsed = [&]() -> base::Result<Scalar> {
            CGGMP_READ(rid, r.raw(32));
            CGGMP_READ(t, r.u16());
            // Must precede the loop: afterwards f holds exactly t_ points, which the column sums
            // and the f[0] of round 4 rely on.
            if (t != t_) return base::Error{"commits to " + std::to_string(t) + " coefficients instead of " + std::to_string(t_)};
            std::vector<Point> f;
            for (std::uint16_t k = 0; k < t; ++k) {
              CGGMP_READ(p, r.point());
              f.push_back(p);
            }
            CGGMP_READ(a, r.point());
            CGGMP_READ(u, r.raw(32));
            CGGMP_READ(sealed, r.raw(kSealedShareBytes));
            BASE_TRY(r.finish());
            auto r1 = book_.body(kR1, j);
            auto v = commitment(j, rid, f, a, u);
            if (!std::equal(v.begin(), v.end(), r1.begin(), r1.begin() + 32))
              return base::Error{"opening does not match its round 1 commitment"};
            auto nonce = share_nonce(j, i_);
            std::array<std::uint8_t, 32> plain;
            if (crypto_box_open_easy(plain.data(), sealed.data(), sealed.size(), nonce.data(), r1.data() + 32,
                                     esk_.expose().data()) != 0)
              return base::Error{"sealed share does not open"};
            auto sigma = Scalar::from_bytes(plain);
            sodium_memzero(plain.data(), plain.size());
            if (!sigma) return base::Error{"share is not a scalar"};
            // σ·G must equal the sum of F_k·(i + 1)^k. For f(x) = 5 + 3x and i = 0 this compares
            // 8·G with 5·G + 3·G.
            if (!(Point::mul_base(*sigma) == eval_commitment(f, Scalar::from_u64(std::uint64_t{i_} + 1))))
              return base::Error{"sent a share that does not match its commitments"};
            std::copy(rid.begin(), rid.end(), rids_[j].begin());
            all_commits_[j] = std::move(f);
            sch_a_[j] = a;
            return *sigma;
          }();
          if (!parsed) return base::Error{party_name(j) + ": " + parsed.error()};
          x_ += parsed.value();
        }
        // Each rid was fixed by a round 1 commitment before any was revealed, so no party can
        // choose its own to steer the XOR.
        rid_all_ = {};
        for (const auto& r : rids_)
          for (std::size_t b = 0; b < 32; ++b) rid_all_[b] ^= r[b];
        // Adding the commitments coefficient by coefficient gives those of the summed polynomial,
        // so each public share takes one evaluation instead of one per dealer.
        std::vector<Point> sum(t_);
        for (std::uint16_t k = 0; k < t_; ++k) {
          std::vector<Point> col;
          for (std::uint16_t j = 0; j < n_; ++j) col.push_back(all_commits_[j][k]);
          sum[k] = Point::sum(col);
        }
        public_shares_.clear();
        for (std::uint16_t j = 0; j < n_; ++j)
          public_shares_.push_back(eval_commitment(sum, Scalar::from_u64(std::uint64_t{j} + 1)));
        if (!(Point::mul_base(x_) == public_shares_[i_])) return base::Error{"own share does not match the commitments"};
        ProofContext ctx{sid_, i_, kEveryone, rid_all_};
        Scalar z = zk::sch_prove(ctx, public_shares_[i_], sch_, x_);
        Writer w;
        w.scalar(z);
        step.out.push_back({std::nullopt, make_payload(book_, kR4, w.take())});
        // The shares have been sealed and the proof made, so neither secret is needed again.
        // Answering two challenges with one Schnorr nonce would reveal x_.
        for (auto& c : coeffs_) c = Scalar::zero();
        sch_.alpha = Scalar::zero();
        next_round_ = kR4;
        break;
      }
      case kR4: {
        for (std::uint16_t j = 0; j < n_; ++j) {
          if (j == i_) continue;
          Reader r(book_.body(kR4, j));
          auto z = r.scalar();
          if (!z || !r.finish()) return base::Error{party_name(j) + ": malformed Schnorr proof"};
          // Must match the context the prover built in round 3, with its index j in place of i_; a
          // proof copied from another party therefore fails.
          ProofContext ctx{sid_, j, kEveryone, rid_all_};
          if (!zk::sch_verify(ctx, public_shares_[j], sch_a_[j], z.value()))
            return base::Error{party_name(j) + ": Schnorr proof of its share does not verify"};
        }
        // The constant terms commit to each party's contribution, so their sum is the public key,
        // while no one ever computes the secret sum.
        std::vector<Point> consts;
        for (const auto& f : all_commits_) consts.push_back(f[0]);
        Point y = Point::sum(consts);
        if (y.is_identity()) return base::Error{"shared public key is the identity"};
        CoreKeyShare out;
        out.i = i_, out.t = t_, out.n = n_;
        out.x = x_;
        out.public_shares = public_shares_;
        out.shared_public_key = y;
        // Cleared only after the copy into out, which now holds the share.
        x_ = Scalar::zero();
        finished_ = true;
        step.done = std::move(out);
        break;
      }
      default:
        return base::Error{"key generation in an impossible round"};
    }
    return {};
  });
}

}  // namespace cggmp
