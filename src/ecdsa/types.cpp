#include "src/ecdsa/types.h"

#include <sodium.h>

#include <algorithm>
#include <nlohmann/json.hpp>

#include "libs/base/hex.h"
#include "libs/cggmp/key_share.h"

namespace tallowmar::ecdsa {

namespace {

void wipe(std::string& s) {
  if (!s.empty()) sodium_memzero(s.data(), s.size());
  s.clear();
}

}  // namespace

DkgResult::DkgResult(DkgResult&& o) noexcept
    : key_share_json(std::move(o.key_share_json)),
      group_public_key(std::move(o.group_public_key)),
      party_index(o.party_index),
      n_parties(o.n_parties),
      threshold(o.threshold) {
  wipe(o.key_share_json);  // a short string moves by copy and leaves its bytes in the source
}

DkgResult& DkgResult::operator=(DkgResult&& o) noexcept {
  if (this != &o) {
    wipe(key_share_json);
    key_share_json = std::move(o.key_share_json);
    wipe(o.key_share_json);
    group_public_key = std::move(o.group_public_key);
    party_index = o.party_index;
    n_parties = o.n_parties;
    threshold = o.threshold;
  }
  return *this;
}

DkgResult::~DkgResult() { wipe(key_share_json); }

EcdsaKeyMaterial DkgResult::to_key_material() const {
  return EcdsaKeyMaterial{key_share_json, group_public_key, party_index, n_parties, threshold};
}

base::Result<std::vector<std::uint8_t>> extract_group_public_key_from_json(std::string_view key_share_json) {
  // The parser's own messages quote the input, and the input holds the secret share: keep them out.
  auto doc = nlohmann::json::parse(key_share_json, nullptr, /*allow_exceptions=*/false);
  if (doc.is_discarded()) {
    return base::Error{"Failed to serialize key share for pubkey extraction: key share is not valid JSON"};
  }
  if (!doc.is_object()) return base::Error{"Could not extract group public key from key share"};
  auto core = doc.find("core");
  if (core == doc.end() || !core->is_object()) {
    return base::Error{"Could not extract group public key from key share"};
  }
  auto pk = core->find("shared_public_key");
  if (pk == core->end()) return base::Error{"Could not extract group public key from key share"};
  if (!pk->is_string()) return base::Error{"shared_public_key is not a string"};
  std::string_view text = pk->get_ref<const std::string&>();
  while (text.starts_with("0x")) text.remove_prefix(2);
  auto bytes = base::from_hex(text);
  if (!bytes) return base::Error{"Failed to decode public key hex: " + bytes.error()};
  return std::move(bytes).value();
}

base::Result<std::vector<std::uint8_t>> extract_group_public_key(const cggmp::KeyShare& share) {
  auto json = cggmp::key_share_to_json(share);
  return extract_group_public_key_from_json(json.view());
}

std::optional<PartyMap> PartyMap::create(std::vector<std::string> committee, std::string_view local_peer) {
  // std::string's ordering is byte-wise over the common length, the shorter first when it is a
  // prefix: exactly the order every member must agree on.
  std::sort(committee.begin(), committee.end());
  if (committee.size() > std::size_t{0xffff} + 1) return std::nullopt;  // indices are u16
  PartyMap map;
  for (std::size_t i = 0; i < committee.size(); ++i) {
    const auto index = static_cast<std::uint16_t>(i);
    map.peer_to_index_.insert_or_assign(committee[i], index);  // a repeated id keeps its later index
    map.index_to_peer_.emplace(index, committee[i]);
  }
  auto local = map.peer_to_index_.find(local_peer);
  if (local == map.peer_to_index_.end()) return std::nullopt;
  map.local_index_ = local->second;
  return map;
}

std::optional<std::uint16_t> PartyMap::index_of(std::string_view peer) const {
  auto it = peer_to_index_.find(peer);
  if (it == peer_to_index_.end()) return std::nullopt;
  return it->second;
}

std::optional<std::string> PartyMap::peer_of(std::uint16_t index) const {
  auto it = index_to_peer_.find(index);
  if (it == index_to_peer_.end()) return std::nullopt;
  return it->second;
}

}  // namespace tallowmar::ecdsa
