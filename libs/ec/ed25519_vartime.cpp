#include "libs/ec/ed25519_vartime.h"

#include "libs/ec/ed25519_arith.h"

#include <cassert>
#include <cstdint>
#include <cstring>
#include <vector>

namespace ec::ed25519::vartime {

using namespace arith;

Encoding multi_mul(std::span<const Encoding> scalars, std::span<const Encoding> points) {
  assert(scalars.size() == points.size());
  const std::size_t n = points.size();
  std::vector<std::array<Ge, 8>> tables(n);  // P, 3P, 5P, …, 15P
  std::vector<std::array<std::int8_t, 257>> nafs(n);
  // Terms with the scalar one (FROST's hiding commitments) need no table: they are added last.
  static constexpr Encoding kOne = {1};
  Ge plain = ge_identity();
  int top = -1;
  for (std::size_t i = 0; i < n; ++i) {
    if (scalars[i] == kOne) {
      plain = ge_add(plain, ge_decode(points[i]));
      nafs[i].fill(0);
      continue;
    }
    wnaf(nafs[i].data(), scalars[i]);
    for (int b = 256; b > top; --b)
      if (nafs[i][b] != 0) {
        top = b;
        break;
      }
    Ge p = ge_decode(points[i]);
    Ge p2 = ge_double(p);
    tables[i][0] = p;
    for (int j = 1; j < 8; ++j) tables[i][j] = ge_add(tables[i][j - 1], p2);
  }
  Ge acc = ge_identity();
  for (int b = top; b >= 0; --b) {
    acc = ge_double(acc);
    for (std::size_t i = 0; i < n; ++i) {
      int d = nafs[i][b];
      if (d > 0) acc = ge_add(acc, tables[i][d / 2]);
      if (d < 0) acc = ge_add(acc, ge_neg(tables[i][(-d) / 2]));
    }
  }
  return ge_encode(ge_add(acc, plain));
}

Encoding sum(std::span<const Encoding> points) {
  Ge acc = ge_identity();
  for (const auto& p : points) acc = ge_add(acc, ge_decode(p));
  return ge_encode(acc);
}

}  // namespace ec::ed25519::vartime
