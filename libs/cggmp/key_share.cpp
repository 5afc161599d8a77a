/*
 * Validates key shares and converts them to and from JSON. Both ways of obtaining a share here,
 * combining two halves and parsing text, end in validate_key_share(), so a share they return has
 * passed the same checks. Parsing builds the struct field by field and leaves consistency between
 * fields to that validation. On the JSON paths the strings are wiped once they have been used,
 * because they include the secret share and the primes.
 */
#include "libs/cggmp/key_share.h"

#include "libs/cggmp/json_util.h"
#include "libs/cggmp/params.h"

namespace cggmp {
using json_util::Json;

std::string point_hex(const Point& p) { return json_util::hex_of(p); }

// The order matters: the range and size checks come first because later steps index public_shares
// by c.i and by 0 … t−1 without testing again.
base::Result<void> validate_key_share(const KeyShare& ks) {
  const auto& c = ks.core;
  if (c.t < 1 || c.t > c.n || c.i >= c.n) return base::Error{"threshold, size or index out of range"};
  if (c.public_shares.size() != c.n) return base::Error{"wrong number of public shares"};
  if (c.shared_public_key.is_identity()) return base::Error{"shared public key is the identity"};
  if (!(Point::mul_base(c.x) == c.public_shares[c.i])) return base::Error{"secret share does not match its public share"};
  // The first t public shares fix the polynomial; its value at zero and at every other point must
  // agree with Y and with the remaining shares.
  std::vector<std::uint16_t> basis(c.t);
  for (std::uint16_t k = 0; k < c.t; ++k) basis[k] = k;
  Point y;
  for (auto k : basis) y += c.public_shares[k] * lagrange_at_zero(basis, k);
  if (!(y == c.shared_public_key)) return base::Error{"public shares do not interpolate to the shared public key"};
  // With t = 2 and n = 3 the basis is x = 1, 2 and the loop checks j = 2 at x = 3. The
  // coefficients are (3−2)/(1−2) = −1 and (3−1)/(2−1) = 2, so X_2 must equal 2·X_1 − X_0. With t =
  // n there is nothing left to check.
  for (std::uint16_t j = c.t; j < c.n; ++j) {
    // Lagrange at x = j + 1 over the basis.
    Scalar xj = Scalar::from_u64(std::uint64_t{j} + 1);
    Point acc;
    for (auto k : basis) {
      Scalar num = Scalar::one(), den = Scalar::one();
      Scalar xk = Scalar::from_u64(std::uint64_t{k} + 1);
      for (auto m : basis) {
        if (m == k) continue;
        Scalar xm = Scalar::from_u64(std::uint64_t{m} + 1);
        num *= (xj - xm);
        den *= (xk - xm);
      }
      // den is never zero: the basis points are distinct integers far below the group order.
      acc += c.public_shares[k] * (num * den.inverse_var());
    }
    if (!(acc == c.public_shares[j])) return base::Error{"public shares are not on one polynomial of degree t-1"};
  }
  const auto& a = ks.aux;
  if (a.i != c.i) return base::Error{"key generation and auxiliary information name different party indices"};
  if (a.parties.size() != c.n) return base::Error{"auxiliary information does not cover every party"};
  // The index is in range because a.i equals c.i, which is below c.n, and parties has c.n entries.
  if (a.p * a.q != a.parties[a.i].n) return base::Error{"own Paillier primes do not match the own modulus"};
  for (std::size_t j = 0; j < a.parties.size(); ++j) {
    BASE_TRY(a.parties[j].check());
    if (bit_length(a.parties[j].n) > kMaxModulusBits) return base::Error{"a modulus is too large"};
    // Comparing with the earlier entries only covers each pair once.
    for (std::size_t k = 0; k < j; ++k)
      if (a.parties[k].n == a.parties[j].n) return base::Error{"two parties share a modulus"};
  }
  return {};
}

base::Result<KeyShare> combine_key_share(CoreKeyShare core, AuxInfo aux) {
  KeyShare ks{std::move(core), std::move(aux)};
  BASE_TRY(validate_key_share(ks));
  return ks;
}

// The party index is written once, under "core"; the reader copies it into aux.
base::SecretString key_share_to_json(const KeyShare& ks) {
  Json core = Json::object();
  core["i"] = ks.core.i;
  core["t"] = ks.core.t;
  core["n"] = ks.core.n;
  core["shared_public_key"] = json_util::hex_of(ks.core.shared_public_key);
  Json shares = Json::array();
  for (const auto& p : ks.core.public_shares) shares.push_back(json_util::hex_of(p));
  core["public_shares"] = std::move(shares);
  core["x"] = json_util::hex_of(ks.core.x);
  Json aux = Json::object();
  aux["p"] = json_util::hex_of(ks.aux.p);
  aux["q"] = json_util::hex_of(ks.aux.q);
  Json parties = Json::array();
  for (const auto& rp : ks.aux.parties)
    parties.push_back(Json{{"N", json_util::hex_of(rp.n)}, {"s", json_util::hex_of(rp.s)}, {"t", json_util::hex_of(rp.t)}});
  aux["parties"] = std::move(parties);
  Json j = Json::object();
  j["core"] = std::move(core);
  j["aux"] = std::move(aux);
  return json_util::dump_secret(j);
}

namespace {
// Values are copied out of j, so the result stays valid after the caller wipes j's strings.
base::Result<KeyShare> parse_key_share(const Json& j) {
  using namespace json_util;
  KeyShare ks;
  auto core = field(j, "core");
  if (!core) return std::move(core).take_error();
  const Json& c = *core.value();
  auto i = u16_field(c, "i");
  auto t = u16_field(c, "t");
  auto n = u16_field(c, "n");
  if (!i || !t || !n) return base::Error{"core: " + (!i ? i.error() : !t ? t.error() : n.error())};
  ks.core.i = i.value(), ks.core.t = t.value(), ks.core.n = n.value();
  auto y = point_field(c, "shared_public_key");
  if (!y) return base::Error{"core: " + y.error()};
  ks.core.shared_public_key = y.value();
  auto shares = field(c, "public_shares");
  // A missing field and one of the wrong type give the same message.
  if (!shares || !shares.value()->is_array()) return base::Error{"core: \"public_shares\" must be an array"};
  for (const auto& v : *shares.value()) {
    auto p = point_value(v);
    if (!p) return base::Error{"core: public_shares: " + p.error()};
    ks.core.public_shares.push_back(p.value());
  }
  auto x = scalar_field(c, "x");
  if (!x) return base::Error{"core: " + x.error()};
  ks.core.x = x.value();
  auto aux = field(j, "aux");
  if (!aux) return std::move(aux).take_error();
  const Json& a = *aux.value();
  // The text has no separate index for aux, so the index comparison in validate_key_share() cannot
  // fail for a parsed share; it guards combine_key_share().
  ks.aux.i = ks.core.i;
  auto p = int_field(a, "p");
  auto q = int_field(a, "q");
  if (!p || !q) return base::Error{"aux: " + (!p ? p.error() : q.error())};
  ks.aux.p = std::move(p).value();
  ks.aux.q = std::move(q).value();
  auto parties = field(a, "parties");
  if (!parties || !parties.value()->is_array()) return base::Error{"aux: \"parties\" must be an array"};
  for (const auto& v : *parties.value()) {
    auto nn = int_field(v, "N");
    auto s = int_field(v, "s");
    auto tt = int_field(v, "t");
    if (!nn || !s || !tt) return base::Error{"aux: parties: " + (!nn ? nn.error() : !s ? s.error() : tt.error())};
    ks.aux.parties.push_back(RingPedersen{nn.value(), s.value(), tt.value()});
  }
  // Fields that are well formed one by one may still contradict each other, for example an x that
  // does not belong to public_shares[i].
  BASE_TRY(validate_key_share(ks));
  return ks;
}
}  // namespace

base::Result<KeyShare> key_share_from_json(std::string_view text) {
  auto j = json_util::parse(text);
  if (!j) return std::move(j).take_error();
  // The result is kept instead of returned at once, so that the wipe runs after a failed parse or
  // validation too.
  auto out = parse_key_share(j.value());
  json_util::wipe_strings(j.value());
  return out;
}

}  // namespace cggmp
