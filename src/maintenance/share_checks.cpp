/*
 * Checks one wallet's stored key material for internal consistency, using only what this member
 * holds. The entry point picks the branch by key type, and each branch fills the same result:
 * whether checks ran, how many, the own verifying share as hex, and a message for each failure. A
 * check is counted before it is evaluated, so failed ones count too. Failures accumulate, and a
 * branch returns early only when the later steps lack the data they need or the outcome is already
 * settled.
 */
#include "src/maintenance/share_checks.h"

#include "libs/base/hex.h"
#include "libs/cggmp/key_share.h"
#include "libs/frost/signing.h"

namespace tallowmar::maintenance {

namespace {

template <frost::Ciphersuite C>
void check_frost(const frost::KeyPackage<C>& key, const frost::PublicKeyPackage<C>& group, std::uint16_t threshold,
                 ShareCheck& out) {
  using Point = typename C::Point;
  out.ran = true;
  if (auto b = key.verifying_share.to_bytes()) out.verifying_share = base::to_hex(*b);

  ++out.checks;
  if (!(Point::mul_base(key.signing_share) == key.verifying_share))
    out.failures.push_back("signing share does not match its verifying share");

  ++out.checks;
  auto listed = group.verifying_shares.find(key.identifier);
  if (listed == group.verifying_shares.end()) {
    out.failures.push_back("the public key package lists no verifying share for this member");
  } else if (!(listed->second == key.verifying_share)) {
    out.failures.push_back("own verifying share differs from the public key package's");
  }

  ++out.checks;
  if (!(key.verifying_key == group.verifying_key))
    out.failures.push_back("key package and public key package name different group keys");

  ++out.checks;
  // A stored threshold of 0 falls back to the key package's own minimum number of signers.
  const std::size_t t = threshold > 0 ? threshold : key.min_signers;
  std::vector<frost::Identifier<C>> ids;
  for (const auto& [id, share] : group.verifying_shares) ids.push_back(id);
  // With too few shares there is no full window to interpolate, and the loop below would pass
  // without testing anything.
  if (t < 1 || ids.size() < t) {
    out.failures.push_back("the public key package holds " + std::to_string(ids.size()) +
                           " verifying shares, fewer than the threshold " + std::to_string(t));
    return;
  }
  // Slides a window of t shares over the ids: five shares with t = 3 give {1,2,3}, {2,3,4} and
  // {3,4,5}. The first window fixes a polynomial whose value at zero is the group key. Each later
  // window shares t − 1 points with the one before, and together with the group key these
  // determine the same polynomial, so the added share must lie on it too. All windows count as one
  // check.
  for (std::size_t start = 0; start + t <= ids.size(); ++start) {
    std::span<const frost::Identifier<C>> window(ids.data() + start, t);
    Point sum = Point::identity();
    bool ok = true;
    for (const auto& id : window) {
      auto lambda = frost::lagrange_coefficient<C>(window, id);
      if (!lambda) {
        ok = false;
        break;
      }
      // Adds up share times coefficient, which is interpolation at zero carried out on the public
      // points.
      sum = sum + group.verifying_shares.at(id) * *lambda;
    }
    if (!ok || !(sum == group.verifying_key)) {
      out.failures.push_back("verifying shares do not interpolate to the group key");
      return;
    }
  }
}

void check_ecdsa(const storage::WalletKeys& keys, ShareCheck& out) {
  // Returning here leaves `ran` unset, which tells missing material apart from material that
  // failed a check.
  if (!keys.ecdsa_key_material) {
    out.failures.push_back("no threshold-ECDSA key material stored");
    return;
  }
  const auto& material = *keys.ecdsa_key_material;
  out.ran = true;
  ++out.checks;
  auto share = cggmp::key_share_from_json(material.key_share_json);
  if (!share) {
    out.failures.push_back("threshold-ECDSA key share is unsound: " + share.error());
    return;
  }
  const auto& core = share->core;
  // The party index comes from the parsed share, so it is bounds-checked before it selects the own
  // public share.
  if (core.i < core.public_shares.size()) out.verifying_share = cggmp::point_hex(core.public_shares[core.i]);
  ++out.checks;
  if (cggmp::point_hex(core.shared_public_key) != base::to_hex(material.group_public_key))
    out.failures.push_back("threshold-ECDSA key share names another group key than the stored one");
  ++out.checks;
  if (core.i != material.party_index || core.n != material.n_parties || core.t != material.threshold)
    out.failures.push_back("threshold-ECDSA key share's party index, size or threshold differ from the stored ones");
}

}  // namespace

ShareCheck check_wallet_keys(const storage::WalletKeys& keys) {
  ShareCheck out;
  if (keys.use_ecdsa) {
    check_ecdsa(keys, out);
  } else if (keys.curve == storage::CurveType::Ed25519) {
    // The Ed25519 packages may be absent and are dereferenced only after this test. The secp256k1
    // packages below are passed on directly.
    if (!keys.ed_key_package || !keys.ed_public_key_package) {
      out.failures.push_back("no Ed25519 key package stored");
    } else {
      check_frost<frost::Ed25519Sha512>(*keys.ed_key_package, *keys.ed_public_key_package, keys.threshold, out);
    }
  } else {
    check_frost<frost::Secp256k1Sha256>(keys.key_package, keys.public_key_package, keys.threshold, out);
  }
  return out;
}

}  // namespace tallowmar::maintenance
