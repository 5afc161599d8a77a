#include "src/ecdsa/types.h"

#include <sodium.h>

#include <algorithm>
#include <nlohmann/json.hpp>

#include "libs/base/hex.h"
#include "libs/base/json_bounds.h"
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

namespace {

// Reads only "core"."shared_public_key" out of a key share. A SAX pass keeps the secret members
// (the share, the Paillier primes) out of a DOM whose freed strings nobody would wipe; its stack of
// open values stops at the depth every JSON reader here keeps to.
class GroupKeyReader final : public nlohmann::json_sax<nlohmann::json> {
 public:
  enum class Found { kAbsent, kString, kOther };
  Found found = Found::kAbsent;
  std::string text;
  bool root_is_object = false;
  bool too_deep = false;

  bool null() override { return scalar(); }
  bool boolean(bool) override { return scalar(); }
  bool number_integer(number_integer_t) override { return scalar(); }
  bool number_unsigned(number_unsigned_t) override { return scalar(); }
  bool number_float(number_float_t, const string_t&) override { return scalar(); }
  bool binary(binary_t&) override { return scalar(); }
  bool string(string_t& val) override {
    if (at_target()) {
      found = Found::kString;
      text = val;
    }
    return true;
  }
  bool start_object(std::size_t) override {
    if (stack_.empty()) root_is_object = true;
    return open(/*is_object=*/true);
  }
  bool start_array(std::size_t) override { return open(/*is_object=*/false); }
  bool key(string_t& val) override {
    // Only the two names on the path are kept; other keys are not secrets, but need not be copied.
    const std::size_t depth = stack_.size();
    const bool wanted = (depth == 1 && val == "core") || (depth == 2 && val == "shared_public_key");
    stack_.back().key = wanted ? val : std::string{};
    return true;
  }
  bool end_object() override { return pop(); }
  bool end_array() override { return pop(); }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override {
    return false;  // the exception's text quotes the input, which holds the share
  }

 private:
  struct Level {
    bool is_object;
    std::string key;
  };
  bool scalar() {
    if (at_target()) found = Found::kOther;
    return true;
  }
  bool open(bool is_object) {
    if (stack_.size() == base::json::kMaxDepth) {
      too_deep = true;
      return false;
    }
    if (at_target()) found = Found::kOther;
    stack_.push_back({is_object, {}});
    return true;
  }
  bool pop() {
    stack_.pop_back();
    return true;
  }
  // The value about to start sits at root."core"."shared_public_key", "core" being an object.
  bool at_target() const {
    return stack_.size() == 2 && stack_[0].is_object && stack_[0].key == "core" && stack_[1].is_object &&
           stack_[1].key == "shared_public_key";
  }
  std::vector<Level> stack_;
};

}  // namespace

base::Result<std::vector<std::uint8_t>> extract_group_public_key_from_json(std::string_view key_share_json) {
  GroupKeyReader reader;
  if (!nlohmann::json::sax_parse(key_share_json, &reader)) {
    reader.text.clear();
    return base::Error{std::string("Failed to serialize key share for pubkey extraction: ") +
                       (reader.too_deep ? std::string(base::json::kTooDeep) : "key share is not valid JSON")};
  }
  if (!reader.root_is_object || reader.found == GroupKeyReader::Found::kAbsent) {
    return base::Error{"Could not extract group public key from key share"};
  }
  if (reader.found != GroupKeyReader::Found::kString) return base::Error{"shared_public_key is not a string"};
  std::string_view text = reader.text;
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
