// Key shares: the output of key generation ("core"), of auxiliary-information generation ("aux"),
// and their validated combination, with the JSON form the agent stores.
//
// JSON (field names fixed; every byte field lower-case hex):
//   {"core": {"i": 0, "t": 2, "n": 3,
//             "shared_public_key": "02…",          33-byte compressed Y
//             "public_shares": ["02…", …],          X_0 … X_{n−1}
//             "x": "…"},                            this party's secret share (32 bytes)
//    "aux":  {"p": "…", "q": "…",                    this party's Paillier primes (secret)
//             "parties": [{"N": "…", "s": "…", "t": "…"}, …]}}   every party's modulus and ring-Pedersen
// The text holds secrets, so it is produced as a SecretString and the parser wipes its copies.
#pragma once

#include <string_view>
#include <vector>

#include "libs/base/result.h"
#include "libs/base/secret_string.h"
#include "libs/cggmp/curve.h"
#include "libs/cggmp/paillier.h"

namespace cggmp {

struct CoreKeyShare {
  std::uint16_t i = 0, t = 0, n = 0;
  Scalar x;                         // secret share x_i
  std::vector<Point> public_shares;  // X_j = x_j·G
  Point shared_public_key;          // Y
};

struct AuxInfo {
  std::uint16_t i = 0;
  Int p, q;  // secret
  std::vector<RingPedersen> parties;  // (N_j, s_j, t_j); N_j is also party j's Paillier modulus
  ~AuxInfo() {
    wipe(p);
    wipe(q);
  }
  AuxInfo() = default;
  AuxInfo(const AuxInfo&) = default;
  AuxInfo& operator=(const AuxInfo&) = default;
  AuxInfo(AuxInfo&&) = default;
  AuxInfo& operator=(AuxInfo&&) = default;
};

struct KeyShare {
  CoreKeyShare core;
  AuxInfo aux;
};

// Checks that the two halves belong together and are internally sound: X_i = x_i·G, the public
// shares lie on one polynomial of degree t − 1 whose value at zero is Y, Y is not the identity,
// there are n aux entries, and N_i = p·q.
base::Result<KeyShare> combine_key_share(CoreKeyShare core, AuxInfo aux);
base::Result<void> validate_key_share(const KeyShare& share);

base::SecretString key_share_to_json(const KeyShare& share);
// Parses and validates.
base::Result<KeyShare> key_share_from_json(std::string_view text);

// Lower-case hex of the compressed point.
std::string point_hex(const Point& p);

}  // namespace cggmp
