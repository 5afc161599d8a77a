// The two records every served wallet has in the key store, and their JSON forms.
//
// Key record "wallet:<id>": SerializableWalletKeys, twelve fields; the FROST packages and the ECDSA
// key material travel as JSON text inside string fields. Metadata record "meta:<id>": WalletRecord,
// nine fields and the optional creator. Both are compact JSON with keys in field order and null for
// an absent optional, except the creator: it is left out when absent, so a record without one is
// written byte for byte as before it existed, and one written before reads as having none.
// Readers ignore unknown keys and refuse a repeated key, a missing required key, a wrong type and a
// number outside its field's range; their messages never quote the record (it holds key shares).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "libs/base/result.h"

namespace tallowmar::storage {

inline constexpr std::string_view kWalletPrefix = "wallet:";
inline constexpr std::string_view kMetaPrefix = "meta:";

inline constexpr std::string_view default_signing_scheme() { return "frost_schnorr"; }

struct SerializableWalletKeys {
  std::string curve;                                   // "secp256k1" or "ed25519"
  std::string signing_scheme{default_signing_scheme()};  // "frost_schnorr" or "ecdsa"
  std::string key_package_json;
  std::string public_key_package_json;
  std::optional<std::string> ed_key_package_json;
  std::optional<std::string> ed_public_key_package_json;
  std::optional<std::string> ecdsa_key_material_json;
  std::optional<std::uint16_t> our_party_index;
  std::vector<std::string> participants;
  std::uint16_t threshold = 0;
  std::string our_frost_id_json;  // a JSON string literal: "\"<64 hex>\""
  std::uint64_t epoch = 0;
};

struct WalletRecord {
  std::string wallet_id;
  std::string chain;
  std::string address;
  std::vector<std::string> committee;
  std::uint16_t threshold = 0;
  std::uint16_t size = 0;
  std::uint64_t epoch = 0;
  std::uint64_t created_at = 0;
  std::uint64_t last_activity = 0;
  // The account named by the key generation's start ("0x" + 40 lower-case hex digits): the wallet's
  // owner for as long as the wallet factory names none (see effective_owner).
  std::optional<std::string> creator = std::nullopt;
  bool operator==(const WalletRecord&) const = default;
};

inline constexpr std::string_view kNoOwner = "0x0000000000000000000000000000000000000000";

// Who may authorise operations on a wallet: the wallet factory's owner when it names one, else the
// creator recorded at key generation (a wallet made for someone is never ownerless, not even before
// its registration is mined, or when it failed), else kNoOwner. `chain_owner` is the factory's
// answer as read; the zero test is exact, as the factory writes it.
std::string effective_owner(std::string_view chain_owner, const std::optional<std::string>& creator);

// Why a refresh, reshare or recovery (`action`) of a threshold-ECDSA wallet is refused: its shares
// have neither. One text for the API, which refuses before a proof is spent, and the members.
std::string ecdsa_maintenance_refusal_text(std::string_view wallet_id, std::string_view action);

// "0x" + 40 hex digits in either case, lower-cased; nothing for any other text.
std::optional<std::string> address_text(std::string_view text);

// The stored form of a threshold-ECDSA key share (its group public key is a JSON array of byte
// values, the one byte field here that is not hex). Written as one compact object with the keys in
// field order; read from an object with the five keys in any order (others ignored, none repeated)
// or from an array of the five values in field order. The share text is wiped when dropped.
struct EcdsaKeyMaterial {
  ~EcdsaKeyMaterial();

  std::string key_share_json;
  std::vector<std::uint8_t> group_public_key;
  std::uint16_t party_index = 0;
  std::uint16_t n_parties = 0;
  std::uint16_t threshold = 0;
  bool operator==(const EcdsaKeyMaterial&) const = default;
};

std::string to_json(const SerializableWalletKeys& keys);
base::Result<SerializableWalletKeys> wallet_keys_from_json(std::string_view text);
std::string to_json(const WalletRecord& record);
base::Result<WalletRecord> wallet_record_from_json(std::string_view text);
std::string to_json(const EcdsaKeyMaterial& material);
base::Result<EcdsaKeyMaterial> ecdsa_key_material_from_json(std::string_view text);

}  // namespace tallowmar::storage
