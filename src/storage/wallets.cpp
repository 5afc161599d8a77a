/*
 * Turns the wallet key record, the wallet metadata record and the threshold-ECDSA key material
 * into compact JSON text and back, and decides whom a wallet answers to. The readers share one
 * path: a strict parse, a shape check, then field by field through checked getters, where the
 * first failure ends the read and is returned, so no half-filled record gets out. The owner rule
 * runs in two steps: recorded_owner looks at the stored record, then resolve_owner weighs its
 * answer against the factory's. Nothing here keeps state between calls.
 */
#include "src/storage/wallets.h"

#include <sodium.h>

#include <iterator>
#include <nlohmann/json.hpp>

#include "libs/base/json_bounds.h"
#include "src/crypto/auth.h"
#include "src/crypto/strict_json.h"

namespace tallowmar::storage {
namespace {
using nlohmann::ordered_json;
namespace sj = crypto::json;

template <class T>
ordered_json optional_value(const std::optional<T>& v) {
  return v ? ordered_json(*v) : ordered_json(nullptr);
}

// Adds a shape check to the strict parse, since the field lookups need an object: a well-formed
// text such as [1] is refused here.
base::Result<nlohmann::json> parse_object(std::string_view text) {
  auto doc = sj::parse_strict(text);
  if (!doc) return std::move(doc).take_error();
  if (!doc->is_object()) return base::Error{"expected a JSON object"};
  return std::move(doc).value();
}

// An empty array passes and gives an empty list; a single element that is not a string refuses the
// whole list. The messages name the field and never the value.
base::Result<std::vector<std::string>> get_string_list(const nlohmann::json& obj, const char* key) {
  auto it = obj.find(key);
  if (it == obj.end()) return base::Error{std::string{"missing field `"} + key + "`"};
  if (!it->is_array()) return base::Error{std::string{"invalid type for `"} + key + "`: expected an array"};
  std::vector<std::string> out;
  for (const auto& v : *it) {
    if (!v.is_string()) return base::Error{std::string{"invalid type in `"} + key + "`: expected strings"};
    out.push_back(v.get<std::string>());
  }
  return out;
}

// Stores a Result's value in `target` or returns its error from the enclosing function, so it fits
// only where a Result is returned. `expr` is evaluated once, and the do/while makes the whole a
// single statement, which the unbraced `if` in wallet_keys_from_json relies on.
#define STORAGE_TRY_ASSIGN(target, expr)                \
  do {                                                  \
    auto storage_r_ = (expr);                           \
    if (!storage_r_) return std::move(storage_r_).take_error(); \
    target = std::move(storage_r_).value();             \
  } while (0)

}  // namespace

std::string to_json(const SerializableWalletKeys& k) {
  // ordered_json keeps insertion order, so the order of these assignments is the key order of the
  // stored text; plain nlohmann::json would sort the keys by name.
  ordered_json j;
  j["curve"] = k.curve;
  j["signing_scheme"] = k.signing_scheme;
  j["key_package_json"] = k.key_package_json;
  j["public_key_package_json"] = k.public_key_package_json;
  j["ed_key_package_json"] = optional_value(k.ed_key_package_json);
  j["ed_public_key_package_json"] = optional_value(k.ed_public_key_package_json);
  j["ecdsa_key_material_json"] = optional_value(k.ecdsa_key_material_json);
  j["our_party_index"] = optional_value(k.our_party_index);
  j["participants"] = k.participants;
  j["threshold"] = k.threshold;
  j["our_frost_id_json"] = k.our_frost_id_json;
  j["epoch"] = k.epoch;
  return j.dump();
}

base::Result<SerializableWalletKeys> wallet_keys_from_json(std::string_view text) {
  auto doc = parse_object(text);
  if (!doc) return std::move(doc).take_error();
  const auto& j = *doc;
  SerializableWalletKeys k;
  STORAGE_TRY_ASSIGN(k.curve, sj::get_string(j, "curve"));
  // A record without this key keeps the member's default, "frost_schnorr".
  if (j.contains("signing_scheme")) STORAGE_TRY_ASSIGN(k.signing_scheme, sj::get_string(j, "signing_scheme"));
  STORAGE_TRY_ASSIGN(k.key_package_json, sj::get_string(j, "key_package_json"));
  STORAGE_TRY_ASSIGN(k.public_key_package_json, sj::get_string(j, "public_key_package_json"));
  STORAGE_TRY_ASSIGN(k.ed_key_package_json, sj::get_optional_string(j, "ed_key_package_json"));
  STORAGE_TRY_ASSIGN(k.ed_public_key_package_json, sj::get_optional_string(j, "ed_public_key_package_json"));
  STORAGE_TRY_ASSIGN(k.ecdsa_key_material_json, sj::get_optional_string(j, "ecdsa_key_material_json"));
  // The getter works in 64 bits with 0xffff as its bound, so the cast below cannot cut a value:
  // 65535 passes, 65536 has already been refused.
  std::optional<std::uint64_t> party;
  STORAGE_TRY_ASSIGN(party, sj::get_optional_unsigned(j, "our_party_index", 0xffff));
  if (party) k.our_party_index = static_cast<std::uint16_t>(*party);
  STORAGE_TRY_ASSIGN(k.participants, get_string_list(j, "participants"));
  std::uint64_t threshold = 0;
  STORAGE_TRY_ASSIGN(threshold, sj::get_unsigned(j, "threshold", 0xffff));
  k.threshold = static_cast<std::uint16_t>(threshold);
  STORAGE_TRY_ASSIGN(k.our_frost_id_json, sj::get_string(j, "our_frost_id_json"));
  STORAGE_TRY_ASSIGN(k.epoch, sj::get_unsigned(j, "epoch", UINT64_MAX));
  return k;
}

std::string to_json(const WalletRecord& r) {
  ordered_json j;
  j["wallet_id"] = r.wallet_id;
  j["chain"] = r.chain;
  j["address"] = r.address;
  j["committee"] = r.committee;
  j["threshold"] = r.threshold;
  j["size"] = r.size;
  j["epoch"] = r.epoch;
  j["created_at"] = r.created_at;
  j["last_activity"] = r.last_activity;
  // Writing null for an unknown creator would turn "not known" into "has no owner" at the next
  // read, so the key is left out instead.
  if (!r.creator_unknown) j["creator"] = optional_value(r.creator);
  return j.dump();
}

base::Result<WalletRecord> wallet_record_from_json(std::string_view text) {
  auto doc = parse_object(text);
  if (!doc) return std::move(doc).take_error();
  const auto& j = *doc;
  WalletRecord r;
  STORAGE_TRY_ASSIGN(r.wallet_id, sj::get_string(j, "wallet_id"));
  STORAGE_TRY_ASSIGN(r.chain, sj::get_string(j, "chain"));
  STORAGE_TRY_ASSIGN(r.address, sj::get_string(j, "address"));
  STORAGE_TRY_ASSIGN(r.committee, get_string_list(j, "committee"));
  std::uint64_t v = 0;
  STORAGE_TRY_ASSIGN(v, sj::get_unsigned(j, "threshold", 0xffff));
  r.threshold = static_cast<std::uint16_t>(v);
  STORAGE_TRY_ASSIGN(v, sj::get_unsigned(j, "size", 0xffff));
  r.size = static_cast<std::uint16_t>(v);
  STORAGE_TRY_ASSIGN(r.epoch, sj::get_unsigned(j, "epoch", UINT64_MAX));
  STORAGE_TRY_ASSIGN(r.created_at, sj::get_unsigned(j, "created_at", UINT64_MAX));
  STORAGE_TRY_ASSIGN(r.last_activity, sj::get_unsigned(j, "last_activity", UINT64_MAX));
  STORAGE_TRY_ASSIGN(r.creator, sj::get_optional_string(j, "creator"));
  // The optional is empty both for null and for a missing key, so the key itself is tested: null
  // gives creator_unknown false, no key gives true.
  r.creator_unknown = !j.contains("creator");
  return r;
}

// The order of the tests is the rule. A stored creator wins for either scheme. Without one, an
// ECDSA wallet gets kNoOwner even when `record` is null, and a FROST wallet gets it only if its
// record says null. The remaining FROST cases give nothing, which sends resolve_owner to the
// factory.
std::optional<std::string> recorded_owner(const WalletRecord* record, bool ecdsa) {
  if (record && record->creator) return *record->creator;
  if (ecdsa || (record && !record->creator_unknown)) return std::string(kNoOwner);
  return std::nullopt;
}

base::Result<WalletOwner> resolve_owner(const std::optional<std::string>& recorded,
                                        const base::Result<std::string>& factory_owner) {
  if (!recorded) {
    if (!factory_owner) return base::Error{factory_owner.error()};
    return WalletOwner{*factory_owner, false, std::nullopt};
  }
  WalletOwner owner{*recorded, true, std::nullopt};
  // A conflict needs three things: the factory answered, it named somebody, and that is not the
  // recorded owner. It only adds a text; the address stays the recorded one.
  if (factory_owner && *factory_owner != kNoOwner && !crypto::auth::same_address(*factory_owner, *recorded))
    owner.conflict = *recorded == kNoOwner
                         ? "the wallet was made without a creator and has no owner"
                         : "the wallet answers to its creator " + *recorded;
  return owner;
}

std::optional<std::string> address_text(std::string_view text) {
  // 42 is the two characters of the prefix and 40 digits. The prefix must be lower-case: "0X" is
  // refused.
  if (text.size() != 42 || !text.starts_with("0x")) return std::nullopt;
  std::string out(text);
  for (std::size_t i = 2; i < out.size(); ++i) {
    const char c = out[i];
    if (c >= 'A' && c <= 'F') {
      // Shifts by the distance from 'A': for 'C' that is 2, and 'a' + 2 is 'c'.
      out[i] = static_cast<char>(c - 'A' + 'a');
    } else if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) {
      return std::nullopt;
    }
  }
  return out;
}

std::string to_json(const EcdsaKeyMaterial& m) {
  ordered_json j;
  j["key_share_json"] = m.key_share_json;
  j["group_public_key"] = m.group_public_key;  // an array of numbers, not hex
  j["party_index"] = m.party_index;
  j["n_parties"] = m.n_parties;
  j["threshold"] = m.threshold;
  return j.dump();
}

namespace {

// The members of the stored key material, in field order: the array form lists them so.
constexpr const char* kMaterialFields[] = {"key_share_json", "group_public_key", "party_index", "n_parties",
                                           "threshold"};

base::Result<std::vector<std::uint8_t>> byte_array(const nlohmann::json& v) {
  if (!v.is_array()) return base::Error{"invalid type for `group_public_key`: expected an array of bytes"};
  std::vector<std::uint8_t> out;
  out.reserve(v.size());
  for (const auto& b : v) {
    // The range is checked in 64 bits before narrowing, so 256 is refused instead of becoming 0.
    // Negative and fractional numbers fail the unsigned test.
    if (!b.is_number_unsigned() || b.get<std::uint64_t>() > 255)
      return base::Error{"invalid value in `group_public_key`: expected numbers from 0 to 255"};
    out.push_back(static_cast<std::uint8_t>(b.get<std::uint64_t>()));
  }
  return out;
}

base::Result<EcdsaKeyMaterial> material_from(const nlohmann::json& j) {
  // The array form names no keys; reading it as an object with the same keys in field order lets
  // both forms share one set of checks.
  nlohmann::json obj = nlohmann::json::object();
  // Points at whichever object has the named fields: the caller's, or `obj` once an array has been
  // given keys. Comparing it with &obj later tells the two forms apart.
  const nlohmann::json* src = &j;
  if (j.is_array()) {
    // Must come before the loop, which uses one index for both arrays: a sixth element would read
    // past kMaterialFields.
    if (j.size() != std::size(kMaterialFields)) {
      return base::Error{"invalid length for the key material array: expected 5 elements, got " +
                         std::to_string(j.size())};
    }
    for (std::size_t i = 0; i < j.size(); ++i) obj[kMaterialFields[i]] = j[i];
    src = &obj;
  } else if (!j.is_object()) {
    return base::Error{"expected a JSON object or an array of five values"};
  }
  EcdsaKeyMaterial m;
  auto share = sj::get_string(*src, "key_share_json");
  // Done before the error check so that the copy is wiped on both paths. The numbers still to be
  // read from `obj` are not strings and survive it.
  if (src == &obj) base::json::wipe_strings(obj);  // the share text's copy
  if (!share) return std::move(share).take_error();
  m.key_share_json = std::move(share).value();
  auto it = src->find("group_public_key");
  if (it == src->end()) return base::Error{"missing field `group_public_key`"};
  STORAGE_TRY_ASSIGN(m.group_public_key, byte_array(*it));
  std::uint64_t v = 0;
  STORAGE_TRY_ASSIGN(v, sj::get_unsigned(*src, "party_index", 0xffff));
  m.party_index = static_cast<std::uint16_t>(v);
  STORAGE_TRY_ASSIGN(v, sj::get_unsigned(*src, "n_parties", 0xffff));
  m.n_parties = static_cast<std::uint16_t>(v);
  STORAGE_TRY_ASSIGN(v, sj::get_unsigned(*src, "threshold", 0xffff));
  m.threshold = static_cast<std::uint16_t>(v);
  return m;
}

}  // namespace

base::Result<EcdsaKeyMaterial> ecdsa_key_material_from_json(std::string_view text) {
  auto doc = sj::parse_strict(text);
  if (!doc) return std::move(doc).take_error();
  auto m = material_from(*doc);
  // The share has been copied out by now, so the parsed tree's strings are wiped whether the
  // fields were accepted or not.
  base::json::wipe_strings(*doc);
  return m;
}

// sodium_memzero is used because a plain memset before the memory is freed may be optimised away.
// Declaring this destructor also leaves the struct without an implicit move, so a std::move of it
// copies, and each copy wipes its own text when it ends.
EcdsaKeyMaterial::~EcdsaKeyMaterial() {
  if (!key_share_json.empty()) sodium_memzero(key_share_json.data(), key_share_json.size());
}

std::string ecdsa_maintenance_refusal_text(std::string_view wallet_id, std::string_view action) {
  return "Cannot " + std::string(action) + " ECDSA wallet " + std::string(wallet_id) +
         ": key refresh and reshare are not available for threshold-ECDSA (CGGMP21) shares";
}

}  // namespace tallowmar::storage
