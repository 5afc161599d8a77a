// Tests only: the key material of finished threshold-ECDSA key generations, kept in a checked-in
// file, and the way to hand it to a protocol handler as if its own key generation had just ended.
//
// A key generation through the handlers spends most of its time on the Paillier-Blum modulus and
// ring-Pedersen proofs of 3072-bit moduli; tests whose subject is signing, the pools, restarts or
// refusals take a committee's shares from the file instead. The handler then stores them through
// its own completion path (key store, metadata, pool registration, subscription, completion
// notice), so everything after that point sees what it sees after a real run.
//
// File form: lines starting with '#' and blank lines are skipped; every other line is one member's
// key material in its stored JSON form (storage::to_json). The lines of one committee (the same
// size and threshold) name every party index 0 … n−1 once and one group key.
#pragma once

#include <algorithm>
#include <filesystem>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "libs/async/channel.h"
#include "libs/async/oneshot.h"
#include "libs/base/files.h"
#include "libs/base/result.h"
#include "libs/cggmp/key_share.h"
#include "src/ecdsa/types.h"
#include "src/protocol/ecdsa.h"
#include "src/protocol/handler.h"

namespace tallowmar::protocol::testing {

// One committee: parties[k] is what party k stores at the end of its key generation.
struct KeyFixture {
  std::uint16_t n = 0;
  std::uint16_t threshold = 0;
  std::vector<ecdsa::EcdsaKeyMaterial> parties;
};

// The public half of a key share, which every member of one committee holds alike.
inline std::string key_fixture_public_part(const cggmp::KeyShare& share) {
  std::string out = cggmp::point_hex(share.core.shared_public_key);
  for (const auto& x : share.core.public_shares) out += " " + cggmp::point_hex(x);
  for (const auto& rp : share.aux.parties) {
    out += " " + rp.n.get_str(16) + " " + rp.s.get_str(16) + " " + rp.t.get_str(16);
  }
  return out;
}

inline base::Result<std::vector<KeyFixture>> parse_key_fixture(std::string_view text) {
  std::vector<KeyFixture> out;
  std::vector<std::string> public_parts;  // per committee
  std::istringstream in{std::string(text)};
  std::string line;
  for (std::size_t no = 1; std::getline(in, line); ++no) {
    if (line.empty() || line[0] == '#') continue;
    const std::string where = "key fixture line " + std::to_string(no) + ": ";
    auto material = storage::ecdsa_key_material_from_json(line);
    if (!material) return base::Error{where + material.error()};
    auto share = cggmp::key_share_from_json(material->key_share_json);
    if (!share) return base::Error{where + share.error()};
    const auto& core = share->core;
    if (core.i != material->party_index || core.n != material->n_parties || core.t != material->threshold) {
      return base::Error{where + "its party index, size or threshold differs from its key share's"};
    }
    for (const auto& rp : share->aux.parties) {
      if (auto ok = rp.check(); !ok) return base::Error{where + "a party's ring-Pedersen parameters: " + ok.error()};
    }
    auto group_key = ecdsa::extract_group_public_key(*share);
    if (!group_key || *group_key != material->group_public_key) {
      return base::Error{where + "its group key is not its key share's"};
    }
    auto committee = std::find_if(out.begin(), out.end(), [&](const KeyFixture& f) {
      return f.n == material->n_parties && f.threshold == material->threshold;
    });
    if (committee == out.end()) {
      out.push_back(KeyFixture{material->n_parties, material->threshold, {}});
      out.back().parties.resize(material->n_parties);
      public_parts.push_back(key_fixture_public_part(*share));
      committee = out.end() - 1;
    }
    const auto c = static_cast<std::size_t>(committee - out.begin());
    auto& slot = committee->parties[material->party_index];
    if (!slot.key_share_json.empty()) return base::Error{where + "a second share of party " + std::to_string(core.i)};
    if (key_fixture_public_part(*share) != public_parts[c]) {
      return base::Error{where + "its public key material differs from its committee's"};
    }
    slot = std::move(material).value();
  }
  for (const auto& f : out) {
    for (std::size_t k = 0; k < f.parties.size(); ++k) {
      if (f.parties[k].key_share_json.empty()) {
        return base::Error{"key fixture: the " + std::to_string(f.threshold) + "-of-" + std::to_string(f.n) +
                           " committee has no share of party " + std::to_string(k)};
      }
    }
  }
  if (out.empty()) return base::Error{"key fixture: no key material"};
  return out;
}

inline std::string key_fixture_text(const std::vector<KeyFixture>& committees, std::string_view header) {
  std::string out(header);
  for (const auto& f : committees)
    for (const auto& m : f.parties) out += storage::to_json(m) + "\n";
  return out;
}

inline base::Result<std::vector<KeyFixture>> read_key_fixture(const std::filesystem::path& file) {
  auto text = base::read_text_file(file, std::size_t{1} << 20);
  if (!text) return base::Error{"cannot read the key fixture: " + text.error()};
  auto parsed = parse_key_fixture(*text);
  if (!parsed) return base::Error{file.string() + ": " + parsed.error()};
  return parsed;
}

inline const KeyFixture* find_key_fixture(const std::vector<KeyFixture>& all, std::uint16_t n,
                                          std::uint16_t threshold) {
  for (const auto& f : all)
    if (f.n == n && f.threshold == threshold) return &f;
  return nullptr;
}

struct EcdsaEngineAccess {
  // Enters `material` as the outcome of this member's key generation of `wallet_id` among
  // `participants`, as if its run had just returned it: the handler's next poll of its key
  // generations stores it the way it stores every finished one.
  static base::Result<void> finish_key_generation(ProtocolHandler& h, const std::string& wallet_id,
                                                  const std::vector<std::string>& participants,
                                                  const ecdsa::EcdsaKeyMaterial& material, Instant now = Clock::now()) {
    // The handler lends its engine out read-only; the engine itself is not const.
    auto& e = const_cast<EcdsaEngine&>(h.ecdsa());
    auto parties = ecdsa::PartyMap::create(participants, h.local_id());
    if (!parties) return base::Error{"this member is not in the committee"};
    if (parties->local_index() != material.party_index) {
      return base::Error{"the key material is party " + std::to_string(material.party_index) +
                         "'s, this member is party " + std::to_string(parties->local_index())};
    }
    if (material.n_parties != participants.size()) return base::Error{"the key material is for another committee size"};
    if (e.pending_dkg_.contains(wallet_id) || h.wallets().contains(wallet_id)) {
      return base::Error{"a key generation of " + wallet_id + " is running or held here"};
    }
    auto [keygen_tx, keygen_rx] = async::unbounded_channel<ecdsa::RawIncoming>();
    auto [aux_tx, aux_rx] = async::unbounded_channel<ecdsa::RawIncoming>();
    auto [done_tx, done_rx] = async::oneshot<base::Result<ecdsa::DkgResult>>();
    (void)std::move(done_tx).send(ecdsa::DkgResult{material.key_share_json, material.group_public_key,
                                                    material.party_index, material.n_parties, material.threshold});
    const std::uint16_t index = parties->local_index();
    e.dkg_starts_[wallet_id].push_back(now);
    e.pending_dkg_.emplace(wallet_id, EcdsaDkgPending{wallet_id, participants, std::nullopt, now, std::move(keygen_tx),
                                                      std::move(aux_tx), std::move(*parties), std::move(done_rx),
                                                      material.threshold, index, false, CancelOnDrop{}});
    return {};
  }
};

}  // namespace tallowmar::protocol::testing
