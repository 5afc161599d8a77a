// The binary round messages of threshold ECDSA as a member reads them from its peers: every proof
// with the statement it is about, decoded by the strict reader and then verified the way a run
// verifies it (with and without the verifier's own Paillier key), the round book that files every
// payload by header and sender, and a key generation fed with a peer's messages.
//
// The keys are a committee's from the checked-in key fixture: party 1 proves, party 0 verifies.
// The first byte picks the reader; for a proof the rest is the statement then the proof, one
// encoding only, so what decodes writes back to the same bytes.
#include <fstream>
#include <sstream>

#include "fuzz/fuzz.h"
#include "libs/cggmp/key_share.h"
#include "libs/cggmp/keygen.h"
#include "libs/cggmp/paillier.h"
#include "libs/cggmp/params.h"
#include "libs/cggmp/round.h"
#include "libs/cggmp/wire.h"
#include "libs/cggmp/zk.h"
#include "src/storage/wallets.h"

namespace {

using namespace cggmp;
using tallowmar::fuzz::check;
using tallowmar::fuzz::Input;

struct Keys {
  std::vector<KeyShare> shares;  // parties 0 and 1 of one committee
  std::optional<PaillierSecret> verifier, prover;
  const RingPedersen& rp_verifier() const { return shares[0].aux.parties[0]; }
  const RingPedersen& rp_prover() const { return shares[0].aux.parties[1]; }
  const PaillierPublic& pk_verifier() const { return verifier->pub(); }
  const PaillierPublic& pk_prover() const { return prover->pub(); }
};
const Keys* g_keys = nullptr;

void load_keys() {
  std::ifstream in(std::string(TALLOWMAR_SOURCE_DIR) + "/src/protocol/testdata/ecdsa_key_fixture.txt");
  auto* keys = new Keys;
  std::string line;
  while (std::getline(in, line) && keys->shares.size() < 2) {
    if (line.empty() || line[0] == '#') continue;
    auto material = tallowmar::storage::ecdsa_key_material_from_json(line);
    if (!material) tallowmar::fuzz::broken("an unreadable line in the key fixture");
    auto share = key_share_from_json(material->key_share_json);
    if (!share) tallowmar::fuzz::broken("an unreadable key share in the key fixture");
    if (share->core.i != keys->shares.size()) continue;
    keys->shares.push_back(std::move(share).value());
  }
  if (keys->shares.size() != 2) tallowmar::fuzz::broken("the key fixture has no committee's parties 0 and 1");
  keys->verifier.emplace(keys->shares[0].aux.p, keys->shares[0].aux.q);
  keys->prover.emplace(keys->shares[1].aux.p, keys->shares[1].aux.q);
  g_keys = keys;
}

constexpr std::string_view kSid = "tlwm-presign-fuzz";
ProofContext context() { return ProofContext{kSid, 1, 0, {}}; }

template <class Proof>
void put(Writer& w, const Proof& p) {
  p.encode(w);
}

// Decodes `rest` with `read`, which returns the values and writes them back through `write`; a
// whole decode writes back the same bytes, then `verify` runs on the values.
template <class Values, class Read, class Write, class Verify>
void proof_target(Input rest, Read read, Write write, Verify verify) {
  Reader r(rest);
  base::Result<Values> v = read(r);
  if (!v) return;
  if (!r.finish()) return;
  Writer w;
  write(w, v.value());
  check(w.take() == std::vector<std::uint8_t>(rest.begin(), rest.end()), "a message with a second encoding");
  verify(v.value());
}

struct EncValues {
  Int k_ct;
  zk::EncProof proof;
};
struct LogStarValues {
  Int c;
  Point x, base;
  zk::LogStarProof proof;
};
struct AffGValues {
  Int c, d, y;
  Point x;
  zk::AffGProof proof;
};

base::Result<EncValues> read_enc(Reader& r) {
  CGGMP_READ(k_ct, r.integer(kMaxIntBits));
  CGGMP_READ(proof, zk::EncProof::decode(r));
  return EncValues{std::move(k_ct), std::move(proof)};
}
base::Result<LogStarValues> read_log_star(Reader& r) {
  CGGMP_READ(c, r.integer(kMaxIntBits));
  CGGMP_READ(x, r.point());
  CGGMP_READ(base, r.point());
  CGGMP_READ(proof, zk::LogStarProof::decode(r));
  return LogStarValues{std::move(c), x, base, std::move(proof)};
}
base::Result<AffGValues> read_aff_g(Reader& r) {
  CGGMP_READ(c, r.integer(kMaxIntBits));
  CGGMP_READ(d, r.integer(kMaxIntBits));
  CGGMP_READ(y, r.integer(kMaxIntBits));
  CGGMP_READ(x, r.point());
  CGGMP_READ(proof, zk::AffGProof::decode(r));
  return AffGValues{std::move(c), std::move(d), std::move(y), x, std::move(proof)};
}

// A payload: the sender, whether it came as broadcast, two bytes of length, then the bytes.
struct Payload {
  std::uint16_t sender;
  bool broadcast;
  Input bytes;
};
std::vector<Payload> payloads(Input in) {
  std::vector<Payload> out;
  while (in.size() >= 4 && out.size() < 16) {
    const std::size_t n = std::min<std::size_t>((std::size_t{in[2]} << 8) | in[3], in.size() - 4);
    out.push_back({static_cast<std::uint16_t>(in[0] % 4), (in[1] & 1) != 0, in.subspan(4, n)});
    in = in.subspan(4 + n);
  }
  return out;
}

}  // namespace

TALLOWMAR_FUZZ_TARGET_INIT(cggmp_wire, load_keys) {
  if (input.empty()) return;
  const auto rest = input.subspan(1);
  const PaillierSecret* own_key = (input[0] & 0x80) != 0 ? &*g_keys->verifier : nullptr;
  const auto& k = *g_keys;
  switch (input[0] % 9) {
    case 0:
      proof_target<EncValues>(rest, read_enc, [](Writer& w, const EncValues& v) { w.integer(v.k_ct); v.proof.encode(w); },
                              [&](const EncValues& v) {
                                if (!k.pk_prover().check_ciphertext(v.k_ct)) return;
                                (void)zk::enc_verify(context(), k.rp_verifier(), k.pk_prover(), v.k_ct, v.proof, own_key);
                              });
      break;
    case 1:
      proof_target<LogStarValues>(
          rest, read_log_star,
          [](Writer& w, const LogStarValues& v) {
            w.integer(v.c).point(v.x).point(v.base);
            v.proof.encode(w);
          },
          [&](const LogStarValues& v) {
            if (!k.pk_prover().check_ciphertext(v.c)) return;
            (void)zk::log_star_verify(context(), k.rp_verifier(), k.pk_prover(), v.c, v.x, v.base, v.proof, own_key);
          });
      break;
    case 2:
      proof_target<AffGValues>(
          rest, read_aff_g,
          [](Writer& w, const AffGValues& v) {
            w.integer(v.c).integer(v.d).integer(v.y).point(v.x);
            v.proof.encode(w);
          },
          [&](const AffGValues& v) {
            if (!k.pk_verifier().check_ciphertext(v.c) || !k.pk_verifier().check_ciphertext(v.d) ||
                !k.pk_prover().check_ciphertext(v.y))
              return;
            const zk::AffGStatement st{k.pk_verifier(), k.pk_prover(), v.c, v.d, v.y, v.x};
            (void)zk::aff_g_verify(context(), k.rp_verifier(), st, v.proof, own_key);
          });
      break;
    case 3:
      proof_target<zk::ModProof>(rest, zk::ModProof::decode, put<zk::ModProof>, [&](const zk::ModProof& p) {
        (void)zk::mod_verify(context(), k.pk_prover().n, p);
      });
      break;
    case 4:
      proof_target<zk::PrmProof>(rest, zk::PrmProof::decode, put<zk::PrmProof>, [&](const zk::PrmProof& p) {
        (void)zk::prm_verify(context(), k.rp_prover(), p);
      });
      break;
    case 5:
      proof_target<zk::FacProof>(rest, zk::FacProof::decode, put<zk::FacProof>, [&](const zk::FacProof& p) {
        (void)zk::fac_verify(context(), k.rp_verifier(), k.pk_prover().n, p, own_key);
      });
      break;
    case 6: {
      // The round book of a key generation among three: what it files it hands back as the body.
      RoundBook book(ProtocolKind::kKeygen, all_parties(3), 0);
      book.expect(kR1, true);
      book.expect(kR2, true);
      book.expect(kR3, false);
      book.expect(kR4, true);
      std::map<std::pair<std::uint8_t, std::uint16_t>, std::vector<std::uint8_t>> filed;
      for (const auto& p : payloads(rest)) {
        auto round = book.file(p.sender, p.broadcast, p.bytes);
        if (!round) continue;
        check(p.bytes.size() >= 2 && p.bytes[1] == round.value(), "filed under another round");
        filed.emplace(std::pair{round.value(), p.sender}, std::vector<std::uint8_t>(p.bytes.begin() + 2, p.bytes.end()));
      }
      for (std::uint8_t round = kR1; round <= kR4; ++round) {
        if (!book.complete(round)) continue;
        for (std::uint16_t j : {1, 2}) {
          auto it = filed.find({round, j});
          check(it != filed.end(), "a round complete without a sender's message");
          const auto body = book.body(round, j);
          check(std::vector<std::uint8_t>(body.begin(), body.end()) == it->second, "a body that is not what was filed");
        }
      }
      break;
    }
    default: {
      // A key generation among three: the peers' messages, before and after our own start.
      auto kg = Keygen::create("tlwm-keygen-fuzz", 0, 2, 3);
      check(kg.ok(), "no key generation");
      const bool early = (input[0] & 0x40) != 0;
      if (!early) check(kg->start().ok(), "the start failed");
      for (const auto& p : payloads(rest)) {
        auto step = kg->on_message(p.sender, p.broadcast, p.bytes);
        if (!step) break;
      }
      if (early) (void)kg->start();
      break;
    }
  }
}

TALLOWMAR_FUZZ_SEEDS(cggmp_wire) {
  const auto& k = *g_keys;
  auto seed = [&](const char* name, std::uint8_t mode, Writer& w) {
    std::vector<std::uint8_t> out{mode};
    auto body = w.take();
    out.insert(out.end(), body.begin(), body.end());
    write(name, out);
  };
  const auto ctx = context();
  const Int bound = Int(1) << kEll;
  {
    const Int x = random_pm(bound);
    auto [ct, rho] = k.prover->encrypt(x);
    auto proof = zk::enc_prove(ctx, k.rp_verifier(), *k.prover, ct, x, rho);
    Writer w;
    w.integer(ct);
    proof.encode(w);
    seed("enc", 0x80, w);
  }
  {
    const Int x = random_pm(bound);
    auto [ct, rho] = k.prover->encrypt(x);
    const Point base = Point::mul_base(Scalar::random());
    const Point x_pub = mul(base, x);
    auto proof = zk::log_star_prove(ctx, k.rp_verifier(), *k.prover, ct, x_pub, base, x, rho);
    Writer w;
    w.integer(ct).point(x_pub).point(base);
    proof.encode(w);
    seed("log_star", 1, w);
  }
  {
    const Int x = random_pm(bound);
    const Int y = random_pm(Int(1) << kEllPrime);
    auto [c, r0] = k.verifier->encrypt(random_pm(bound));
    auto [enc_y, rho] = k.pk_verifier().encrypt(y);
    const Int d = k.pk_verifier().add(k.pk_verifier().mul(x, c), enc_y);
    auto [y_ct, rho_y] = k.prover->encrypt(y);
    const Point x_pub = mul_base(x);
    const zk::AffGStatement st{k.pk_verifier(), k.pk_prover(), c, d, y_ct, x_pub};
    auto proof = zk::aff_g_prove(ctx, k.rp_verifier(), st, *k.prover, x, y, rho, rho_y);
    Writer w;
    w.integer(c).integer(d).integer(y_ct).point(x_pub);
    proof.encode(w);
    seed("aff_g", 0x82, w);
  }
  {
    auto proof = zk::mod_prove(ctx, *k.prover);
    if (!proof) tallowmar::fuzz::broken("no modulus proof for the seeds");
    Writer w;
    proof->encode(w);
    seed("mod", 3, w);
  }
  {
    // A ring-Pedersen proof's shape (its secret exponent is not kept): the right count of values
    // of the modulus's size, which the verifier then refuses.
    zk::PrmProof proof;
    for (std::size_t i = 0; i < kRepetitions; ++i) {
      proof.a.push_back(random_below(k.rp_prover().n));
      proof.z.push_back(random_below(k.rp_prover().n));
    }
    Writer w;
    proof.encode(w);
    seed("prm_shape", 4, w);
  }
  {
    auto proof = zk::fac_prove(ctx, k.rp_verifier(), *k.prover);
    Writer w;
    proof.encode(w);
    seed("fac", 0x85, w);
  }
  {
    // A key generation's first round from parties 1 and 2, as they broadcast it.
    std::vector<std::uint8_t> out{7};
    for (std::uint16_t j : {1, 2}) {
      auto peer = Keygen::create("tlwm-keygen-fuzz", j, 2, 3);
      auto first = peer->start();
      if (!first) tallowmar::fuzz::broken("no key generation for the seeds");
      for (const auto& o : first.value()) {
        out.push_back(static_cast<std::uint8_t>(j));
        out.push_back(o.is_broadcast() ? 1 : 0);
        out.push_back(static_cast<std::uint8_t>(o.payload.size() >> 8));
        out.push_back(static_cast<std::uint8_t>(o.payload.size()));
        out.insert(out.end(), o.payload.begin(), o.payload.end());
      }
    }
    write("keygen_round1", out);
    out[0] = 6;
    write("book_round1", out);
  }
}
