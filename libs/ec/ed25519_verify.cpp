#include "libs/ec/ed25519_verify.h"

#include <sodium.h>

#include <cassert>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <unordered_map>
#include <utility>
#include <vector>

#include "libs/ec/ed25519_arith.h"
#include "libs/ec/modinv.h"

namespace ec::ed25519 {
namespace {

using namespace arith;
using Key = std::array<std::uint8_t, 32>;



bool scalar_is_canonical(const std::uint8_t* s) {
  for (int i = 31; i >= 0; --i)
    if (s[i] != arith::kGroupOrder[i]) return s[i] < arith::kGroupOrder[i];
  return false;  // S = L
}

// y < p with the sign bit aside: y ≥ p only for 0x7f ff…ff in the top 31 bytes and a low byte ≥ 0xed.
bool y_is_canonical(const std::uint8_t* s) {
  if ((s[31] & 0x7f) != 0x7f) return true;
  for (int i = 30; i > 0; --i)
    if (s[i] != 0xff) return true;
  return s[0] < 0xed;
}

// A point's multiples for signed radix-2^W digits, every other digit position: row r holds
// j·2^(2W·r)·P for j = 1..2^(W-1). Odd positions are summed first, shifted by W doublings, then
// the even ones added: one table addition per non-zero digit and W doublings in all (ref10's
// layout for W = 4). With W = 6 that is ~84 additions and 6 doublings for [S]B - [h]A, where
// libsodium's sliding windows take about as many additions and 253 doublings; a table is 84 KiB,
// and building one costs about ten verifications.
constexpr int kCombWidth = 6;
constexpr int kCombDigits = (256 + kCombWidth - 1) / kCombWidth;
constexpr int kCombRows = (kCombDigits + 1) / 2;
constexpr int kCombPerRow = 1 << (kCombWidth - 1);
struct Comb {
  std::array<NielsAffine, kCombRows * kCombPerRow> t;
  const NielsAffine& at(int row, int j) const { return t[static_cast<std::size_t>(row * kCombPerRow + j)]; }
};

// Affine Niels forms of extended points (none of them with Z = 0) with one inversion in all.
void to_niels_affine(std::span<const Ge> in, NielsAffine* out) {
  const std::size_t n = in.size();
  std::vector<Fe> prefix(n);
  prefix[0] = in[0].Z;
  for (std::size_t i = 1; i < n; ++i) prefix[i] = fe_mul(prefix[i - 1], in[i].Z);
  Fe inv = fe_invert(prefix[n - 1]);
  for (std::size_t i = n; i-- > 0;) {
    Fe zi = i > 0 ? fe_mul(inv, prefix[i - 1]) : inv;
    if (i > 0) inv = fe_mul(inv, in[i].Z);
    Fe x = fe_mul(in[i].X, zi), y = fe_mul(in[i].Y, zi);
    out[i] = NielsAffine{fe_carry(fe_add(y, x)), fe_carry(fe_sub_2p(y, x)), fe_mul(fe_mul(x, y), fe_const("d2"))};
  }
}

void build_comb(const Ge& p, Comb& comb) {
  std::vector<Ge> pts(comb.t.size());
  Ge row = p;
  for (int i = 0; i < kCombRows; ++i) {
    Ge* r = &pts[static_cast<std::size_t>(i) * kCombPerRow];
    const NielsProj row_n = ext_to_niels_proj(row);
    r[0] = row;
    for (int j = 1; j < kCombPerRow; ++j) r[j] = completed_to_ext(ge_add_niels(r[j - 1], row_n, false));
    // 2^(2W)·row = 2^(W+1)·(2^(W-1)·row).
    GeProj next{r[kCombPerRow - 1].X, r[kCombPerRow - 1].Y, r[kCombPerRow - 1].Z};
    for (int k = 0; k < kCombWidth; ++k) next = completed_to_proj(ge_dbl_proj(next));
    row = completed_to_ext(ge_dbl_proj(next));
  }
  to_niels_affine(pts, comb.t.data());
}

// B's tables: the comb for the table path, and its odd multiples B, 3B, …, 127B for the width-8
// NAF of S on the Straus path (which doubles 253 times anyway, so a wide window pays).
constexpr int kBaseNafWidth = 8;
constexpr int kKeyNafWidth = 5;
struct BaseTables {
  Comb comb;
  std::array<NielsAffine, 1 << (kBaseNafWidth - 2)> odd;
};

const BaseTables& base_tables() {
  static const BaseTables* tables = [] {
    auto* t = new BaseTables;
    Key enc;
    enc.fill(0x66);
    enc[0] = 0x58;  // y = 4/5, x even
    const Ge b = ge_decode(enc);
    build_comb(b, t->comb);
    std::vector<Ge> odd(t->odd.size());
    odd[0] = b;
    const NielsProj b2 = ext_to_niels_proj(ge_double(b));
    for (std::size_t j = 1; j < odd.size(); ++j) odd[j] = completed_to_ext(ge_add_niels(odd[j - 1], b2, false));
    to_niels_affine(odd, t->odd.data());
    return t;
  }();
  return *tables;
}

struct KeyTable {
  Key key;
  Comb comb;
};

std::shared_ptr<const KeyTable> make_key_table(const Key& key, const Ge& a) {
  auto t = std::make_shared<KeyTable>();
  t->key = key;
  build_comb(a, t->comb);
  return t;
}

// The encoding of (X : Y : Z). GMP's variable-time inversion costs a fifth of the exponentiation
// fe_invert() runs, a seventh of a whole verification.
Key encode(const Fe& x, const Fe& y, const Fe& z) {
  static constexpr std::uint8_t kP[32] = {0xed, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff,
                                          0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff,
                                          0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x7f};
  std::uint8_t zb[32], zi[32];
  fe_to_bytes(zb, z);  // never zero: Z of a point on the curve
  detail::invert_mod_var(zi, zb, kP, 32, -1);
  const Fe inv = fe_from_bytes(zi);
  Key out;
  fe_to_bytes(out.data(), fe_mul(y, inv));
  out[31] |= static_cast<std::uint8_t>(fe_is_odd(fe_mul(x, inv)) << 7);
  return out;
}

// [S]B - [h]A by Straus: width-5 NAF of h over A's odd multiples, width-8 NAF of S over B's.
Key r_straus(const Ge& a, const Key& h, const Key& s) {
  std::int8_t nh[257], ns[257];
  wnaf_width(nh, h, kKeyNafWidth);
  wnaf_width(ns, s, kBaseNafWidth);
  NielsProj odd_a[1 << (kKeyNafWidth - 2)];
  odd_a[0] = ext_to_niels_proj(a);
  const NielsProj a2 = ext_to_niels_proj(ge_double(a));
  Ge cur = a;
  for (int j = 1; j < (1 << (kKeyNafWidth - 2)); ++j) {
    cur = completed_to_ext(ge_add_niels(cur, a2, false));
    odd_a[j] = ext_to_niels_proj(cur);
  }
  const auto& odd_b = base_tables().odd;
  int top = 256;
  while (top >= 0 && nh[top] == 0 && ns[top] == 0) --top;
  const Ge id = ge_identity();
  GeProj r{id.X, id.Y, id.Z};
  for (int i = top; i >= 0; --i) {
    GeCompleted t = ge_dbl_proj(r);
    if (nh[i] != 0) t = ge_add_niels(completed_to_ext(t), odd_a[std::abs(nh[i]) / 2], /*negate=*/nh[i] > 0);
    if (ns[i] != 0) t = ge_madd_niels(completed_to_ext(t), odd_b[std::abs(ns[i]) / 2], /*negate=*/ns[i] < 0);
    r = completed_to_proj(t);
  }
  return encode(r.X, r.Y, r.Z);
}

// [S]B - [h]A from the two combs: odd digits, W doublings, even digits.
Key r_comb(const Comb& a, const Key& h, const Key& s) {
  std::int8_t eh[kCombDigits], es[kCombDigits];
  signed_radix(eh, kCombDigits, h.data(), kCombWidth);
  signed_radix(es, kCombDigits, s.data(), kCombWidth);
  const Comb& b = base_tables().comb;
  Ge acc = ge_identity();
  auto add = [&acc](const Comb& t, int i, int d, bool negate) {
    if (d == 0) return;
    acc = completed_to_ext(ge_madd_niels(acc, t.at(i / 2, std::abs(d) - 1), (d < 0) != negate));
  };
  for (int i = kCombDigits % 2 == 0 ? kCombDigits - 1 : kCombDigits - 2; i > 0; i -= 2) {
    add(b, i, es[i], false);
    add(a, i, eh[i], true);
  }
  GeProj p{acc.X, acc.Y, acc.Z};
  for (int k = 0; k < kCombWidth - 1; ++k) p = completed_to_proj(ge_dbl_proj(p));
  acc = completed_to_ext(ge_dbl_proj(p));
  for (int i = (kCombDigits - 1) & ~1; i >= 0; i -= 2) {
    add(b, i, es[i], false);
    add(a, i, eh[i], true);
  }
  return encode(acc.X, acc.Y, acc.Z);
}

// libsodium's checks on the bytes alone, before any arithmetic.
bool encodings_acceptable(std::span<const std::uint8_t, 64> sig, std::span<const std::uint8_t, 32> pk) {
  return scalar_is_canonical(sig.data() + 32) && !has_small_order(sig.data()) && y_is_canonical(pk.data()) &&
         !has_small_order(pk.data());
}

// h = SHA-512(R ‖ A ‖ M) mod L.
Key challenge(std::span<const std::uint8_t, 64> sig, std::span<const std::uint8_t> msg, std::span<const std::uint8_t, 32> pk) {
  crypto_hash_sha512_state st;
  crypto_hash_sha512_init(&st);
  crypto_hash_sha512_update(&st, sig.data(), 32);
  crypto_hash_sha512_update(&st, pk.data(), 32);
  crypto_hash_sha512_update(&st, msg.data(), msg.size());
  std::uint8_t wide[64];
  crypto_hash_sha512_final(&st, wide);
  Key h;
  crypto_core_ed25519_scalar_reduce(h.data(), wide);
  return h;
}

Key s_of(std::span<const std::uint8_t, 64> sig) {
  Key s;
  std::memcpy(s.data(), sig.data() + 32, 32);
  return s;
}

bool r_matches(const Key& r, std::span<const std::uint8_t, 64> sig) { return std::memcmp(r.data(), sig.data(), 32) == 0; }

struct KeyHash {
  std::size_t operator()(const Key& k) const {
    std::uint64_t v;
    std::memcpy(&v, k.data(), sizeof v);
    return static_cast<std::size_t>(v);
  }
};

// Keys that verified a signature before. A key enters at its first good signature, without a
// table: one costs about ten verifications, so a key gets it only at its
// testing::kTableAfterUses-th use, when the verifications it would have saved pay for it, and a key
// seen a few times (a stranger's handshake, a wallet that signed once) never pays for one. At most
// kMaxTables keys hold a table; when all do, a key takes the table of the key used least only if
// it is used more than twice as often, so a rotation of more busy keys than tables settles instead
// of rebuilding tables on every turn. Use counts halve every kAgeEvery look-ups, so a key that
// went quiet gives its table up in time. When the cache is full, the least recently used key
// without a table leaves.
class KeyCache {
 public:
  enum class Found { kNothing, kTable, kBuild };
  Found find(const Key& key, std::shared_ptr<const KeyTable>& table) {
    std::lock_guard lock(mu_);
    if (++clock_ % kAgeEvery == 0)
      for (auto& [_, e] : map_) e.uses /= 2;
    auto it = map_.find(key);
    if (it == map_.end()) return Found::kNothing;
    Entry& e = it->second;
    e.last_use = clock_;
    ++e.uses;
    if (e.table) {
      table = e.table;
      return Found::kTable;
    }
    if (e.building || e.uses < table_after_uses_) return Found::kNothing;
    std::size_t held = 0;
    Entry* coldest = nullptr;
    for (auto& [_, o] : map_) {
      if (!o.table && !o.building) continue;
      ++held;
      if (o.table && (coldest == nullptr || o.uses < coldest->uses)) coldest = &o;
    }
    if (held >= kMaxTables) {
      if (coldest == nullptr || e.uses <= 2 * coldest->uses) return Found::kNothing;
      coldest->table.reset();
    }
    e.building = true;
    return Found::kBuild;
  }
  // After the key's first good signature.
  void add(const Key& key) {
    std::lock_guard lock(mu_);
    if (map_.contains(key)) return;
    if (map_.size() >= testing::kCacheCapacity) {
      auto victim = map_.end();
      for (auto it = map_.begin(); it != map_.end(); ++it)
        if (!it->second.table && !it->second.building && (victim == map_.end() || it->second.last_use < victim->second.last_use))
          victim = it;
      if (victim == map_.end()) return;
      map_.erase(victim);
    }
    map_.emplace(key, Entry{nullptr, clock_, 1, false});
  }
  void store(std::shared_ptr<const KeyTable> table) {
    std::lock_guard lock(mu_);
    auto it = map_.find(table->key);
    if (it == map_.end() || !it->second.building) return;  // cleared while the table was built
    it->second.table = std::move(table);
    it->second.building = false;
    ++builds_;
  }
  void clear() {
    std::lock_guard lock(mu_);
    map_.clear();
    builds_ = 0;
  }
  unsigned set_table_after_uses(unsigned uses) {
    std::lock_guard lock(mu_);
    return std::exchange(table_after_uses_, uses);
  }
  testing::CacheCounts counts() {
    std::lock_guard lock(mu_);
    testing::CacheCounts c;
    c.keys = map_.size();
    c.builds = builds_;
    for (const auto& [_, e] : map_) c.tables += e.table != nullptr;
    return c;
  }

 private:
  static constexpr std::size_t kMaxTables = testing::kMaxTables;
  static constexpr std::uint64_t kAgeEvery = 1 << 16;
  struct Entry {
    std::shared_ptr<const KeyTable> table;
    std::uint64_t last_use;
    std::uint64_t uses;
    bool building;
  };
  std::mutex mu_;
  std::unordered_map<Key, Entry, KeyHash> map_;
  std::uint64_t clock_ = 0;
  std::size_t builds_ = 0;
  unsigned table_after_uses_ = testing::kTableAfterUses;
};

KeyCache& cache() {
  static KeyCache c;
  return c;
}

Key to_key(std::span<const std::uint8_t, 32> pk) {
  Key k;
  std::memcpy(k.data(), pk.data(), 32);
  return k;
}

}  // namespace

bool verify_signature(std::span<const std::uint8_t, 64> sig, std::span<const std::uint8_t> msg,
                      std::span<const std::uint8_t, 32> pk) {
  if (!encodings_acceptable(sig, pk)) return false;
  const Key key = to_key(pk);
  std::shared_ptr<const KeyTable> table;
  const KeyCache::Found found = cache().find(key, table);
  if (found == KeyCache::Found::kTable) {
    // The map is keyed by the whole key; a table for other bytes would be a bug here, not a miss.
    assert(table->key == key);
    return r_matches(r_comb(table->comb, challenge(sig, msg, pk), s_of(sig)), sig);
  }
  Ge a;
  if (!ge_decode_checked(pk.data(), a)) return false;  // never cached: only keys that decoded are
  if (found == KeyCache::Found::kBuild) {
    table = make_key_table(key, a);
    cache().store(table);
    return r_matches(r_comb(table->comb, challenge(sig, msg, pk), s_of(sig)), sig);
  }
  const bool ok = r_matches(r_straus(a, challenge(sig, msg, pk), s_of(sig)), sig);
  if (ok) cache().add(key);
  return ok;
}

namespace testing {

bool verify_uncached(std::span<const std::uint8_t, 64> sig, std::span<const std::uint8_t> msg,
                     std::span<const std::uint8_t, 32> pk) {
  Ge a;
  if (!encodings_acceptable(sig, pk) || !ge_decode_checked(pk.data(), a)) return false;
  return r_matches(r_straus(a, challenge(sig, msg, pk), s_of(sig)), sig);
}

bool verify_with_fresh_table(std::span<const std::uint8_t, 64> sig, std::span<const std::uint8_t> msg,
                             std::span<const std::uint8_t, 32> pk) {
  Ge a;
  if (!encodings_acceptable(sig, pk) || !ge_decode_checked(pk.data(), a)) return false;
  auto table = make_key_table(to_key(pk), a);
  return r_matches(r_comb(table->comb, challenge(sig, msg, pk), s_of(sig)), sig);
}

CacheCounts cache_counts() { return cache().counts(); }
void clear_cache() { cache().clear(); }
unsigned set_table_after_uses(unsigned uses) { return cache().set_table_after_uses(uses); }

}  // namespace testing
}  // namespace ec::ed25519
