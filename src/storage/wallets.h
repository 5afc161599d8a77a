// The two records every served wallet has in the key store, and their JSON forms.
//
// Key record "wallet:<id>": SerializableWalletKeys, twelve fields; the FROST packages and the ECDSA
// key material travel as JSON text inside string fields. Metadata record "meta:<id>": WalletRecord,
// nine fields and the creator. Both are compact JSON with keys in field order and null for an absent
// optional. The creator has three forms: an address, null for a wallet made without one (on
// purpose: it has no owner), and no key at all for a record stored before creators were kept, which
// is written back byte for byte as it was and whose owner is read from the wallet factory as then.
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
  // The account named by the key generation's start ("0x" + 40 lower-case hex digits), or by the
  // owner's proof of the reshare or recovery that made this agent a member: the wallet's owner.
  // Nothing: a wallet made without one, which has no owner.
  std::optional<std::string> creator = std::nullopt;
  // A record stored before creators were kept: whether its wallet had one is not known.
  bool creator_unknown = false;
  bool operator==(const WalletRecord&) const = default;
};

inline constexpr std::string_view kNoOwner = "0x0000000000000000000000000000000000000000";

// The owner this agent's own record gives a wallet: its creator; kNoOwner for a wallet made without
// one, and for a threshold-ECDSA wallet whose record names none (the committee never registers
// those, so whoever the factory names registered it himself). Nothing for a FROST wallet with no
// record or one stored before creators were kept: its owner is the wallet factory's.
std::optional<std::string> recorded_owner(const WalletRecord* record, bool ecdsa);

struct WalletOwner {
  std::string address;  // "0x" + 40 lower-case hex digits, or kNoOwner: nobody may authorise
  bool recorded = false;  // from this agent's record (the creator, or nobody), not from the factory
  // Set when the factory names an owner the record does not: its record does not count, and says
  // why, for the log and /status.
  std::optional<std::string> conflict;
};

// Whom operations on a wallet answer to, the one rule every owner check applies: the recorded
// owner, whatever the wallet factory says (a registrar can write any owner for any wallet id, and
// the group key and committee it would have to match are public), else the factory's owner.
// `factory_owner` is the factory's answer as read, or why it could not be read; a failure matters
// only to a wallet whose owner is the factory's. The zero test is exact, as the factory writes it.
base::Result<WalletOwner> resolve_owner(const std::optional<std::string>& recorded,
                                        const base::Result<std::string>& factory_owner);
// The same for a check that has no use for the factory's answer when the record decides: `ask`
// (the factory's owner, or why it could not be read) is called only when it is needed, so a
// recorded owner never waits for the chain, and no conflict is looked for.
template <class Ask>
base::Result<WalletOwner> resolve_owner_asking(const std::optional<std::string>& recorded, Ask&& ask) {
  if (recorded) return resolve_owner(recorded, std::string(kNoOwner));
  return resolve_owner(recorded, ask());
}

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
