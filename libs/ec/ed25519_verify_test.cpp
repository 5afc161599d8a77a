// Ed25519 verification against libsodium's crypto_sign_verify_detached, the oracle for every case.
// Each case goes through all three ways to R' (the cache as callers use it, the Straus path of a
// key seen once, a fresh table) and each must give libsodium's answer. The cases aim at the places
// where a faster verifier could accept something else: the scalar bound, every spelling of every
// small-order point as R and as the key, keys off the curve or not canonical, and keys and
// commitments with a torsion component whose signatures hold without the cofactor.
#include "libs/ec/ed25519_verify.h"

#include <gtest/gtest.h>
#include <sodium.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cstring>
#include <map>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "libs/base/hex.h"

namespace ec::ed25519 {
namespace {

using B32 = std::array<std::uint8_t, 32>;
using Sig = std::array<std::uint8_t, 64>;

B32 hex32(std::string_view h) {
  B32 out{};
  EXPECT_TRUE(base::from_hex_into(h, out)) << h;
  return out;
}

const B32 kIdentity = hex32("0100000000000000000000000000000000000000000000000000000000000000");
const B32 kL = hex32("edd3f55c1a631258d69cf7a2def9de1400000000000000000000000000000010");
const B32 kP = hex32("edffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f");

// Little-endian a + b, and whether it overflowed 256 bits.
B32 add_le(const B32& a, const B32& b, bool* overflow = nullptr) {
  B32 r{};
  unsigned carry = 0;
  for (int i = 0; i < 32; ++i) {
    unsigned v = a[i] + b[i] + carry;
    r[i] = static_cast<std::uint8_t>(v);
    carry = v >> 8;
  }
  if (overflow) *overflow = carry != 0;
  return r;
}
B32 small(std::uint64_t v) {
  B32 r{};
  for (int i = 0; i < 8; ++i) r[i] = static_cast<std::uint8_t>(v >> (8 * i));
  return r;
}

struct Case {
  std::string why;
  Sig sig;
  std::vector<std::uint8_t> msg;
  B32 pk;
};

bool libsodium_accepts(const Case& c) {
  return crypto_sign_verify_detached(c.sig.data(), c.msg.data(), c.msg.size(), c.pk.data()) == 0;
}

// Tables from a key's second use on, for the tests that want the cache's table path often; the
// default resumes at the end of the scope.
struct TablesEarly {
  unsigned before = testing::set_table_after_uses(2);
  TablesEarly() { testing::clear_cache(); }
  ~TablesEarly() { testing::set_table_after_uses(before); }
};

// Every path of ours against libsodium; returns libsodium's verdict. An accepted case is verified
// twice more through the cache, so under TablesEarly its key also takes the table path.
bool expect_agrees(const Case& c, bool fresh_table = true) {
  const bool want = libsodium_accepts(c);
  EXPECT_EQ(verify_signature(c.sig, c.msg, c.pk), want) << c.why << " (through the cache)";
  EXPECT_EQ(testing::verify_uncached(c.sig, c.msg, c.pk), want) << c.why << " (Straus)";
  if (fresh_table) {
    EXPECT_EQ(testing::verify_with_fresh_table(c.sig, c.msg, c.pk), want) << c.why << " (table)";
  }
  if (want) {
    EXPECT_TRUE(verify_signature(c.sig, c.msg, c.pk)) << c.why << " (second time)";
    EXPECT_TRUE(verify_signature(c.sig, c.msg, c.pk)) << c.why << " (third time)";
  }
  return want;
}

// Tallies libsodium's verdicts per kind of case, so a construction that silently stopped making the
// case it means to (a torsion signature that no longer holds) fails the test instead of thinning it.
struct Tally {
  std::map<std::string, std::pair<int, int>> by_kind;  // accepted, rejected
  void run(const std::string& kind, Case c, bool fresh_table = true) {
    c.why = kind + ": " + c.why;
    auto& [yes, no] = by_kind[kind];
    (expect_agrees(c, fresh_table) ? yes : no) += 1;
  }
  void expect(const std::string& kind, int min_accepted, int min_rejected, bool only_rejected = false) {
    auto [yes, no] = by_kind[kind];
    EXPECT_GE(yes, min_accepted) << kind;
    EXPECT_GE(no, min_rejected) << kind;
    if (only_rejected) {
      EXPECT_EQ(yes, 0) << kind;
    }
  }
};

// ---- Building signatures from the equation, for keys and commitments libsodium cannot sign for ----

B32 base_mul(const B32& k) {
  B32 r{};
  EXPECT_EQ(crypto_scalarmult_ed25519_base_noclamp(r.data(), k.data()), 0);
  return r;
}
B32 point_add(const B32& a, const B32& b) {
  B32 r{};
  EXPECT_EQ(crypto_core_ed25519_add(r.data(), a.data(), b.data()), 0);
  return r;
}
B32 random_scalar() {
  B32 r;
  crypto_core_ed25519_scalar_random(r.data());
  return r;
}
// h = SHA-512(R ‖ A ‖ M) mod L.
B32 challenge(const B32& r, const B32& a, const std::vector<std::uint8_t>& m) {
  crypto_hash_sha512_state st;
  crypto_hash_sha512_init(&st);
  crypto_hash_sha512_update(&st, r.data(), 32);
  crypto_hash_sha512_update(&st, a.data(), 32);
  crypto_hash_sha512_update(&st, m.data(), m.size());
  std::uint8_t wide[64];
  crypto_hash_sha512_final(&st, wide);
  B32 h;
  crypto_core_ed25519_scalar_reduce(h.data(), wide);
  return h;
}
Sig make_sig(const B32& r, const B32& s) {
  Sig sig;
  std::memcpy(sig.data(), r.data(), 32);
  std::memcpy(sig.data() + 32, s.data(), 32);
  return sig;
}
// S = r + h·a mod L.
B32 s_for(const B32& r, const B32& h, const B32& a) {
  B32 ha, s;
  crypto_core_ed25519_scalar_mul(ha.data(), h.data(), a.data());
  crypto_core_ed25519_scalar_add(s.data(), r.data(), ha.data());
  return s;
}

// k·T8 for k = 0..7: the whole 8-torsion, which is cyclic.
std::vector<B32> torsion() {
  const B32 t8 = hex32("26e8958fc2b227b045c3f489f2ef98f0d5dfac05d3c63339b13802886d53fc05");
  std::vector<B32> t = {kIdentity, t8};
  for (int k = 2; k < 8; ++k) t.push_back(point_add(t.back(), t8));
  EXPECT_EQ(point_add(t.back(), t8), kIdentity) << "T8 has order 8";
  EXPECT_EQ(base::to_hex(t[4]), "ecffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f");  // (0, -1)
  return t;
}

// Every 32-byte string whose low 255 bits are y ≡ e's y (mod p), with either sign bit: the
// canonical y and, for y < 19, y + p.
std::vector<B32> spellings(const B32& e) {
  B32 y = e;
  y[31] &= 0x7f;
  std::vector<B32> ys = {y};
  B32 yp = add_le(y, kP);
  if ((yp[31] & 0x80) == 0) ys.push_back(yp);
  std::vector<B32> out;
  for (B32 v : ys) {
    out.push_back(v);
    v[31] |= 0x80;
    out.push_back(v);
  }
  return out;
}

std::vector<std::uint8_t> random_bytes(std::mt19937_64& rng, std::size_t n) {
  std::vector<std::uint8_t> v(n);
  for (auto& b : v) b = static_cast<std::uint8_t>(rng());
  return v;
}

// A libsodium key pair from the test's seeded generator and its signature over a random message.
Case libsodium_signed(std::mt19937_64& rng, std::size_t max_len = 2048) {
  auto seed = random_bytes(rng, 32);
  std::uint8_t pk[32], sk[64];
  crypto_sign_seed_keypair(pk, sk, seed.data());
  Case c;
  c.why = "valid";
  c.msg = random_bytes(rng, rng() % (max_len + 1));
  crypto_sign_detached(c.sig.data(), nullptr, c.msg.data(), c.msg.size(), sk);
  std::memcpy(c.pk.data(), pk, 32);
  return c;
}

Case flipped(Case c, int bit, const char* where) {
  const int byte = bit / 8;
  const auto mask = static_cast<std::uint8_t>(1u << (bit % 8));
  if (where[0] == 'R') c.sig[byte] ^= mask;
  if (where[0] == 'S') c.sig[32 + byte] ^= mask;
  if (where[0] == 'A') c.pk[byte] ^= mask;
  if (where[0] == 'M') c.msg[byte] ^= mask;
  c.why = std::string(where) + " bit " + std::to_string(bit) + " flipped";
  return c;
}

// Each key is verified through the cache's table from its second use on (the cache is emptied for
// each, so a table slot is free); a fresh table is built only for flipped keys, which never enter.
TEST(Ed25519Verify, RandomSignaturesAndSingleBitFlips) {
  TablesEarly early;
  std::mt19937_64 rng{20260101};
  Tally tally;
  std::size_t tables_used = 0;
  for (int n = 0; n < 2000; ++n) {
    tables_used += testing::cache_counts().builds;
    testing::clear_cache();
    Case c = libsodium_signed(rng);
    tally.run("valid", c, false);
    // The first few get every bit flipped, the rest one random bit per field.
    const bool every = n < 6;
    for (const char* where : {"R", "S", "M", "A"}) {
      const int bits = where[0] == 'M' ? static_cast<int>(std::min<std::size_t>(c.msg.size(), 64) * 8) : 256;
      if (bits == 0) continue;
      const bool fresh = where[0] == 'A';
      if (every) {
        for (int b = 0; b < bits; ++b) tally.run("one bit flipped", flipped(c, b, where), fresh);
      } else {
        tally.run("one bit flipped", flipped(c, static_cast<int>(rng() % static_cast<unsigned>(bits)), where), fresh);
      }
    }
    tally.run("valid, again", c, false);  // through its table by now
  }
  tally.expect("valid", 2000, 0);
  tally.expect("valid, again", 2000, 0);
  tally.expect("one bit flipped", 0, 8000, /*only_rejected=*/true);
  EXPECT_EQ(tables_used + testing::cache_counts().builds, 2000u);
}

TEST(Ed25519Verify, ScalarAtAndAboveTheGroupOrder) {
  std::mt19937_64 rng{7};
  Tally tally;
  for (int n = 0; n < 20; ++n) {
    Case c = libsodium_signed(rng, 64);
    B32 s;
    std::memcpy(s.data(), c.sig.data() + 32, 32);
    auto with_s = [&](const B32& v, std::string why) {
      Case d = c;
      std::memcpy(d.sig.data() + 32, v.data(), 32);
      d.why = std::move(why);
      return d;
    };
    tally.run("valid", c);
    // S + k·L: the same residue, which a verifier that reduces S would accept.
    B32 v = s;
    for (int k = 1; k <= 7; ++k) {
      v = add_le(v, kL);
      tally.run("S + k·L", with_s(v, "k = " + std::to_string(k)));
    }
    for (std::uint64_t d : {0, 1, 2, 7, 8, 19, 255}) tally.run("S = L + small", with_s(add_le(kL, small(d)), "d = " + std::to_string(d)));
    B32 top = s;
    for (std::uint8_t bits : {0x10, 0x20, 0x40, 0x80, 0xe0, 0xf0}) {
      top[31] = static_cast<std::uint8_t>(s[31] | bits);
      tally.run("top bits of S set", with_s(top, "bits " + std::to_string(bits)));
    }
    B32 lm1 = kL;
    lm1[0] -= 1;
    tally.run("S = L - 1 (canonical, wrong)", with_s(lm1, "L - 1"));
    B32 ones;
    ones.fill(0xff);
    tally.run("S = 2^256 - 1", with_s(ones, "all ones"));
    tally.run("S = 0", with_s(B32{}, "zero"));
  }
  tally.expect("valid", 20, 0);
  for (const char* kind : {"S + k·L", "S = L + small", "top bits of S set", "S = 2^256 - 1"}) tally.expect(kind, 0, 20, true);
}

// R and the key among the small-order points, every spelling, with signatures whose equation holds
// wherever one can be made to.
TEST(Ed25519Verify, SmallOrderCommitmentsAndKeys) {
  const auto t = torsion();
  std::mt19937_64 rng{8};
  Tally tally;
  const B32 a0 = random_scalar();
  const B32 a0_pub = base_mul(a0);
  std::set<B32> all_small;
  for (const auto& p : t)
    for (const auto& sp : spellings(p)) all_small.insert(sp);
  // Five values of y (±x share one), each with both sign bits, and y = 0 and y = 1 spelled again
  // as p and p + 1.
  EXPECT_EQ(all_small.size(), 5u * 2 + 2 * 2);

  for (int tk = 0; tk < 8; ++tk) {
    const B32 key = tk == 0 ? a0_pub : point_add(a0_pub, t[tk]);
    // R = t'·T8 with S = h·a0, so R' = -h·tk·T8: where that equals R, only the small-order rule
    // refuses the signature.
    for (int tr = 0; tr < 8; ++tr) {
      for (int attempt = 0; attempt < 64; ++attempt) {
        auto msg = random_bytes(rng, 32);
        B32 h = challenge(t[tr], key, msg);
        if (((8 - (h[0] * tk) % 8) % 8) != tr) continue;
        tally.run("small-order R, equation holds",
                  {"key tk=" + std::to_string(tk) + " R tr=" + std::to_string(tr), make_sig(t[tr], s_for(B32{}, h, a0)), msg, key});
        break;
      }
    }
  }
  // Every small-order spelling as R against a good signature's key and S.
  Case good = libsodium_signed(rng, 64);
  for (const auto& r : all_small) {
    Case c = good;
    std::memcpy(c.sig.data(), r.data(), 32);
    c.why = base::to_hex(r);
    tally.run("small-order R", c);
  }
  // The key of small order: R = rB, S = r, which holds where h·tk·T8 is the identity.
  for (int tk = 0; tk < 8; ++tk) {
    for (int attempt = 0, made = 0; attempt < 256 && made < 4; ++attempt) {
      const B32 r = random_scalar();
      const B32 big_r = base_mul(r);
      auto msg = random_bytes(rng, 32);
      if ((challenge(big_r, t[tk], msg)[0] * tk) % 8 != 0) continue;
      ++made;
      tally.run("small-order key, equation holds", {"tk=" + std::to_string(tk), make_sig(big_r, r), msg, t[tk]});
    }
  }
  // Every small-order spelling as the key, against someone else's good signature.
  for (const auto& key : all_small) {
    Case c = good;
    c.pk = key;
    c.why = base::to_hex(key);
    tally.run("small-order key", c);
  }
  tally.expect("small-order R, equation holds", 0, 30, true);
  tally.expect("small-order R", 0, 14, true);
  tally.expect("small-order key, equation holds", 0, 30, true);
  tally.expect("small-order key", 0, 14, true);
}

// A = a0·B + tk·T8 (mixed order) and R = r·B + tr·T8. With S = r + h·a0, R' = r·B - h·tk·T8, so the
// cofactorless equation holds exactly when -h·tk ≡ tr (mod 8): libsodium accepts those, and
// refuses the rest, which hold only with the cofactor.
TEST(Ed25519Verify, MixedOrderKeysAndCommitments) {
  const auto t = torsion();
  std::mt19937_64 rng{9};
  Tally tally;
  for (int tk = 1; tk < 8; ++tk) {
    const B32 a0 = random_scalar();
    const B32 key = point_add(base_mul(a0), t[tk]);
    for (int tr = 0; tr < 8; ++tr) {
      bool made_holds = false, made_cofactored = false;
      for (int attempt = 0; attempt < 128 && !(made_holds && made_cofactored); ++attempt) {
        const B32 r = random_scalar();
        const B32 big_r = tr == 0 ? base_mul(r) : point_add(base_mul(r), t[tr]);
        // At least one byte: the holding cases flip a bit of the message.
        auto msg = random_bytes(rng, 1 + rng() % 299);
        const B32 h = challenge(big_r, key, msg);
        const bool holds = ((8 - (h[0] * tk) % 8) % 8) == tr;
        if (holds ? made_holds : made_cofactored) continue;
        (holds ? made_holds : made_cofactored) = true;
        Case c{"tk=" + std::to_string(tk) + " tr=" + std::to_string(tr), make_sig(big_r, s_for(r, h, a0)), msg, key};
        tally.run(holds ? "mixed order, cofactorless equation holds" : "mixed order, holds only with the cofactor", c);
        if (holds) {
          tally.run("mixed order, then M bit flipped", flipped(c, 0, "M"));
          tally.run("mixed order, then R sign flipped", flipped(c, 255, "R"));
        }
      }
    }
  }
  // Some reachable (tk, tr) pairs need -h·tk ≡ tr with gcd(tk, 8) dividing tr: all tk odd reach
  // every tr, so at least 4·8 holding cases exist.
  tally.expect("mixed order, cofactorless equation holds", 32, 0);
  tally.expect("mixed order, holds only with the cofactor", 0, 40, true);
  tally.expect("mixed order, then R sign flipped", 0, 32, true);
}

TEST(Ed25519Verify, KeysOffTheCurveOrNotCanonical) {
  std::mt19937_64 rng{10};
  Tally tally;
  Case good = libsodium_signed(rng, 64);
  // y = p + k for k < 19 (the only y ≥ p below 2^255), both signs; some are spellings of points
  // on the curve, some not.
  for (std::uint64_t k = 0; k < 19; ++k) {
    for (std::uint8_t sign : {0x00, 0x80}) {
      B32 key = add_le(kP, small(k));
      key[31] |= sign;
      Case c = good;
      c.pk = key;
      c.why = "y = p + " + std::to_string(k);
      tally.run("key y >= p", c);
      Case r = good;
      std::memcpy(r.sig.data(), key.data(), 32);
      r.why = c.why;
      tally.run("R y >= p", r);
    }
  }
  // Random y: about half are not on the curve. The signature is a good one of another key, and one
  // made for this key's bytes as if they were a point.
  int off = 0;
  for (int n = 0; n < 400; ++n) {
    Case c = good;
    c.pk = B32{};
    auto y = random_bytes(rng, 32);
    std::memcpy(c.pk.data(), y.data(), 32);
    c.pk[31] &= 0x7f;
    if (n % 2) c.pk[31] |= 0x80;
    off += crypto_core_ed25519_is_valid_point(c.pk.data()) == 0;
    c.why = base::to_hex(c.pk);
    tally.run("random key", c);
  }
  EXPECT_GT(off, 150);
  tally.expect("key y >= p", 0, 38, true);
  tally.expect("R y >= p", 0, 38, true);
  tally.expect("random key", 0, 400, true);
}

// The cache is keyed by every byte of the key: a key that differs from a cached one only in its sign
// bit (its negation, also a good key) or one low bit never borrows the cached table.
TEST(Ed25519Verify, CacheTellsNeighbouringKeysApart) {
  TablesEarly early;
  std::mt19937_64 rng{11};
  const B32 a = random_scalar();
  B32 neg_a;
  crypto_core_ed25519_scalar_negate(neg_a.data(), a.data());
  const B32 pk = base_mul(a), neg_pk = base_mul(neg_a);
  ASSERT_EQ(pk[31] ^ neg_pk[31], 0x80);
  ASSERT_EQ(std::memcmp(pk.data(), neg_pk.data(), 31), 0);
  auto sign = [&](const B32& secret, const B32& key) {
    const B32 r = random_scalar();
    const B32 big_r = base_mul(r);
    auto msg = random_bytes(rng, 100);
    return Case{"", make_sig(big_r, s_for(r, challenge(big_r, key, msg), secret)), msg, key};
  };
  for (int round = 0; round < 4; ++round) {
    Case c = sign(a, pk), n = sign(neg_a, neg_pk);
    EXPECT_TRUE(verify_signature(c.sig, c.msg, c.pk));
    EXPECT_TRUE(verify_signature(n.sig, n.msg, n.pk));
    Case swapped = c;
    swapped.pk = neg_pk;
    EXPECT_FALSE(libsodium_accepts(swapped));
    EXPECT_FALSE(verify_signature(swapped.sig, swapped.msg, swapped.pk)) << "round " << round;
    Case low = c;
    low.pk[0] ^= 1;
    EXPECT_EQ(verify_signature(low.sig, low.msg, low.pk), libsodium_accepts(low));
  }
  EXPECT_EQ(testing::cache_counts().tables, 2u);
}

TEST(Ed25519Verify, KeyGetsATableOnlyOnceInSteadyUseAndTheCacheStaysBounded) {
  testing::clear_cache();
  std::mt19937_64 rng{12};
  Case c = libsodium_signed(rng, 16);
  Case bad = flipped(c, 3, "S");
  EXPECT_FALSE(verify_signature(bad.sig, bad.msg, bad.pk));
  EXPECT_EQ(testing::cache_counts().keys, 0u) << "a key enters at its first good signature";
  EXPECT_TRUE(verify_signature(c.sig, c.msg, c.pk));
  EXPECT_EQ(testing::cache_counts().keys, 1u);
  for (unsigned use = 2; use < testing::kTableAfterUses; ++use) EXPECT_TRUE(verify_signature(c.sig, c.msg, c.pk));
  EXPECT_EQ(testing::cache_counts().tables, 0u);
  EXPECT_FALSE(verify_signature(bad.sig, bad.msg, bad.pk));  // a bad signature is a use too
  EXPECT_EQ(testing::cache_counts().tables, 1u);
  EXPECT_TRUE(verify_signature(c.sig, c.msg, c.pk));
  // Strangers seen once push out other strangers, never a key with a table.
  for (std::size_t n = 0; n < 2 * testing::kCacheCapacity; ++n) {
    Case s = libsodium_signed(rng, 16);
    EXPECT_TRUE(verify_signature(s.sig, s.msg, s.pk));
  }
  EXPECT_EQ(testing::cache_counts().keys, testing::kCacheCapacity);
  EXPECT_EQ(testing::cache_counts().tables, 1u);
  EXPECT_EQ(testing::cache_counts().builds, 1u);
  EXPECT_TRUE(verify_signature(c.sig, c.msg, c.pk));
  EXPECT_FALSE(verify_signature(bad.sig, bad.msg, bad.pk));
}

// More busy keys than tables: the first to qualify keep theirs while all are used alike, and a key
// used far more often than the least used holder takes its table.
TEST(Ed25519Verify, TablesSettleAmongMoreBusyKeysThanSlots) {
  TablesEarly early;
  std::mt19937_64 rng{14};
  std::vector<Case> keys;
  for (std::size_t k = 0; k < testing::kMaxTables + 8; ++k) keys.push_back(libsodium_signed(rng, 16));
  auto use = [](const Case& c) { EXPECT_TRUE(verify_signature(c.sig, c.msg, c.pk)); };
  for (int round = 0; round < 4; ++round)
    for (const auto& c : keys) use(c);
  EXPECT_EQ(testing::cache_counts().tables, testing::kMaxTables);
  const std::size_t built = testing::cache_counts().builds;
  EXPECT_EQ(built, testing::kMaxTables);
  for (int round = 0; round < 20; ++round)
    for (const auto& c : keys) use(c);
  EXPECT_EQ(testing::cache_counts().builds, built) << "equally busy keys never trade tables";
  const Case& hot = keys.back();  // among the last, which found every slot taken
  for (int n = 0; n < 60; ++n) use(hot);
  EXPECT_EQ(testing::cache_counts().builds, built + 1);
  EXPECT_EQ(testing::cache_counts().tables, testing::kMaxTables);
}

// Signature threads verify at once: keys enter, get tables and leave while others read them.
TEST(Ed25519Verify, ConcurrentVerifiersAgreeWithLibsodium) {
  TablesEarly early;
  std::mt19937_64 rng{13};
  std::vector<Case> cases;
  std::vector<bool> want;
  // More keys than the cache holds, so entries are evicted while other threads use them.
  for (std::size_t k = 0; k < testing::kCacheCapacity + 40; ++k) {
    Case c = libsodium_signed(rng, 200);
    cases.push_back(c);
    cases.push_back(flipped(c, static_cast<int>(rng() % 256), "S"));
    cases.push_back(flipped(c, static_cast<int>(rng() % 256), "R"));
  }
  for (const auto& c : cases) want.push_back(libsodium_accepts(c));
  std::atomic<int> wrong{0};
  std::vector<std::thread> threads;
  for (int th = 0; th < 4; ++th) {
    threads.emplace_back([&, th] {
      std::mt19937_64 order(static_cast<std::uint64_t>(th));
      for (int pass = 0; pass < 3; ++pass) {
        for (std::size_t n = 0; n < cases.size(); ++n) {
          // A few hot keys, as a committee's, interleaved with the rest.
          std::size_t i = n % 4 == 0 ? (order() % 6) : order() % cases.size();
          if (verify_signature(cases[i].sig, cases[i].msg, cases[i].pk) != want[i]) wrong.fetch_add(1);
        }
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(wrong.load(), 0);
  EXPECT_LE(testing::cache_counts().keys, testing::kCacheCapacity);
  EXPECT_GE(testing::cache_counts().tables, 1u);
}

}  // namespace
}  // namespace ec::ed25519
