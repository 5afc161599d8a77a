// What the agent reads back from disk: the operator's keystore file, the key store's sealed
// envelopes, and the wallet records inside them (key shares, metadata, threshold-ECDSA key
// material). Every record form has one writing: a record that reads writes a text that reads back
// to the same text.
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "fuzz/fuzz.h"
#include "libs/base/compact.h"
#include "libs/frost/json.h"
#include "libs/frost/keys.h"
#include "src/crypto/wallet.h"
#include "src/storage/keystore.h"
#include "src/storage/wallets.h"

namespace {

namespace storage = tallowmar::storage;
using tallowmar::fuzz::check;

// Copies the exposed bytes unchanged into an ordinary string, which the round trip and the seed
// writer can handle.
std::string text_of(const base::SecretBytes& b) {
  return std::string(reinterpret_cast<const char*>(b.expose().data()), b.size());
}

// The last function given to round_trip returns its argument as it is, because each writer used
// here already produces the text to be compared.
template <class Read, class Write>
void read_write(std::string_view text, Read read, Write write) {
  tallowmar::fuzz::round_trip(text, read, write, [](std::string written) { return written; });
}

}  // namespace

// An even first byte selects the keystore parser, where only a crash or an escaping exception
// counts since the result is dropped; an odd one selects the sealed record, whose encoding is also
// compared.
TALLOWMAR_FUZZ_TARGET(keystore) {
  if (input.empty()) return;
  const auto rest = input.subspan(1);
  if (input[0] % 2 == 0) {
    (void)tallowmar::crypto::parse_keystore(tallowmar::fuzz::as_text(rest));
    return;
  }
  auto rec = base::compact::decode<storage::EncryptedRecord>(rest);
  if (!rec) return;
  const auto bytes = base::compact::encode(rec.value());
  // The encoding is compared with the front of the input, so bytes left after the record do not
  // fail the check: a 40-byte record followed by 3 more bytes passes if those 40 are reproduced.
  // The size test comes first because std::equal would otherwise read past the end of a shorter
  // input.
  check(bytes.size() <= rest.size() && std::equal(bytes.begin(), bytes.end(), rest.begin()),
        "a sealed record with two encodings");
}

TALLOWMAR_FUZZ_TARGET(wallet_records) {
  if (input.empty()) return;
  const auto text = tallowmar::fuzz::as_text(input.subspan(1));
  // The seeds below start with the bytes 0 to 3, one for each of these cases, so renumbering a
  // case means renumbering its seed.
  switch (input[0] % 4) {
    case 0:
      read_write(text, storage::wallet_keys_from_json, [](const auto& v) { return storage::to_json(v); });
      break;
    case 1:
      read_write(text, storage::wallet_record_from_json, [](const auto& v) { return storage::to_json(v); });
      break;
    case 2:
      read_write(text, storage::ecdsa_key_material_from_json, [](const auto& v) { return storage::to_json(v); });
      break;
    default:
      // This form goes through the key store's own text functions, whose reader also takes a
      // wallet id; a fixed one will do. Its writer can fail, so success is checked before the
      // value is taken: keys that were read must also be writable.
      read_write(
          text, [](std::string_view t) { return storage::KeyStore::wallet_keys_from_text("w", t); },
          [](const auto& keys) {
            auto t = storage::KeyStore::wallet_keys_text(keys);
            check(t.ok(), "read keys that cannot be written");
            return text_of(t.value());
          });
      break;
  }
}

TALLOWMAR_FUZZ_SEEDS(keystore) {
  // The wallet saves only to a path, so the seed takes a detour through a temporary file. The
  // process id in the name keeps seed writers running at the same time apart.
  const auto path = std::filesystem::temp_directory_path() / ("tallowmar-fuzz-keystore-" + std::to_string(::getpid()));
  auto saved = tallowmar::crypto::NodeWallet::generate().save_keystore(path, "correct horse");
  if (!saved) tallowmar::fuzz::broken("writing a keystore for the seeds failed");
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  std::filesystem::remove(path);
  // The count-and-character constructor gives a string holding one zero byte, the even selector
  // for the keystore parser; a plain "\0" literal would convert to an empty string and lose it.
  const std::string seed = std::string(1, '\0') + text.str();
  write("keystore_file", tallowmar::fuzz::bytes_of(seed));
}

TALLOWMAR_FUZZ_SEEDS(wallet_records) {
  using C = frost::Secp256k1Sha256;
  namespace json = frost::json;
  // The selector is passed as a number, not a digit: 1 becomes the byte 1, whereas '1' would be 49
  // and select by 49 % 4.
  auto put = [&](char which, const char* name, const std::string& text) {
    const std::string seed = std::string(1, which) + text;
    write(name, tallowmar::fuzz::bytes_of(seed));
  };
  // Real key shares are dealt, three with a threshold of two, so that the key packages in the
  // seeds decode; the counts match the participants and thresholds set below.
  auto dealt = frost::split<C>(C::Scalar::random(), 3, 2);
  if (!dealt) tallowmar::fuzz::broken("dealing keys for the seeds failed");
  // Both names refer into the dealt shares, which must stay alive until the last seed is built.
  const auto& [id, share] = *dealt->shares.begin();
  auto key = frost::key_package_from_secret_share<C>(share);
  storage::SerializableWalletKeys keys;
  keys.curve = "secp256k1";
  keys.key_package_json = std::string(json::as_text(json::to_json(key.value())));
  keys.public_key_package_json = json::to_json(dealt->public_key_package);
  keys.our_party_index = 1;
  keys.participants = {"12D3KooWQYhTNQdmr3ArTeUHRYzFg94BKyTkoWBDWez9kSCVe2Xo",
                       "12D3KooWQYhTNQdmr3ArTeUHRYzFg94BKyTkoWBDWez9kSCVe2Xa",
                       "12D3KooWQYhTNQdmr3ArTeUHRYzFg94BKyTkoWBDWez9kSCVe2Xb"};
  keys.threshold = 2;
  keys.our_frost_id_json = json::identifier_to_json<C>(id);
  keys.epoch = 3;
  put(0, "wallet_keys", storage::to_json(keys));
  storage::WalletRecord record;
  record.wallet_id = "wallet-7f3a";
  record.chain = "ethereum";
  record.address = "0x" + std::string(40, 'a');
  record.committee = keys.participants;
  record.threshold = 2;
  record.size = 3;
  record.epoch = 3;
  record.created_at = 1765000000;
  record.last_activity = 1765000100;
  record.creator = "0x" + std::string(40, 'b');
  put(1, "wallet_record", storage::to_json(record));
  // The share is only a small JSON text and the group key 33 bytes of 2, the length and a valid
  // prefix of a compressed secp256k1 point; no threshold-ECDSA key generation is run for this
  // seed.
  storage::EcdsaKeyMaterial material;
  material.key_share_json = R"({"i":1})";
  material.group_public_key = std::vector<std::uint8_t>(33, 2);
  material.party_index = 1;
  material.n_parties = 3;
  material.threshold = 2;
  put(2, "ecdsa_material", storage::to_json(material));
  // The same key as in the first seed, now as typed values. The key package is moved out here, so
  // its JSON has to be taken earlier.
  storage::WalletKeys held{.curve = storage::CurveType::Secp256k1,
                           .key_package = std::move(key).value(),
                           .public_key_package = dealt->public_key_package,
                           .our_party_index = 1,
                           .participants = keys.participants,
                           .threshold = 2,
                           .our_frost_id = id,
                           .epoch = 3};
  // If the keys cannot be written, just this seed is left out; the other three have been written
  // by then.
  auto text = storage::KeyStore::wallet_keys_text(held);
  if (text) put(3, "key_record", text_of(text.value()));
}
