/*
 * Drives the key store against real RocksDB databases in temporary directories, from opening and
 * key-file handling through sealing to loading records back. Helpers build random wallet keys and
 * fixed metadata; most tests save through the public methods, while put_raw places hand-made
 * values under chosen keys to show what loading accepts or skips. Tests that reopen a directory
 * first let the earlier store go out of scope, because RocksDB lets only one handle hold a
 * database at a time. A separate group checks the wallet ownership rule and address parsing, which
 * need no database. The last two tests step outside the process: one decrypts a record with Node,
 * the other kills a child in mid-run and loads what it wrote.
 */
#include "src/storage/keystore.h"

#include <gtest/gtest.h>
#include <rocksdb/db.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>

#include <nlohmann/json.hpp>

#include "libs/base/files.h"
#include "src/crypto/test_support.h"
#include "libs/base/hex.h"
#include "libs/frost/json.h"
#include "libs/frost/keys.h"

namespace tallowmar::storage {
namespace {
namespace fs = std::filesystem;
using Secp = frost::Secp256k1Sha256;
using Ed = frost::Ed25519Sha512;

using crypto::testing::TempDir;

// Deals a random secret into three shares with threshold two and keeps the first share's package,
// so two calls give different keys and a test must hold on to the value it saved. The secp256k1
// packages are filled in whatever the flags say; with_ed adds the Ed25519 pair and changes the
// curve label, and with_ecdsa adds the ECDSA material and a party index.
WalletKeys make_keys(bool with_ed, bool with_ecdsa, std::uint64_t epoch = 3) {
  auto dealt = frost::split<Secp>(Secp::Scalar::random(), 3, 2).value();
  auto key = frost::key_package_from_secret_share<Secp>(dealt.shares.begin()->second).value();
  std::optional<frost::KeyPackage<Ed>> ed_key;
  std::optional<frost::PublicKeyPackage<Ed>> ed_pub;
  if (with_ed) {
    auto ed = frost::split<Ed>(Ed::Scalar::random(), 3, 2).value();
    ed_key = frost::key_package_from_secret_share<Ed>(ed.shares.begin()->second).value();
    ed_pub = ed.public_key_package;
  }
  std::optional<DkgResult> ecdsa;
  // The byte list holds 0 and 255, the two ends of a byte's range, so a stored form that dropped
  // or re-encoded such values would show up when the list is compared after loading.
  if (with_ecdsa) ecdsa = DkgResult{R"({"share":"secret"})", {2, 0, 255, 17}, 1, 3, 2};
  // Copied out before the return statement, because the braces are evaluated left to right and key
  // has been moved from by the time the identifier's place is reached.
  auto id = key.identifier;
  // With ECDSA the party index is 0, a real value that must stay distinct from an absent one; a
  // check for a non-zero index would confuse the two.
  return WalletKeys{with_ed ? CurveType::Ed25519 : CurveType::Secp256k1,
                    with_ecdsa,
                    std::move(key),
                    dealt.public_key_package,
                    std::move(ed_key),
                    std::move(ed_pub),
                    std::move(ecdsa),
                    with_ecdsa ? std::optional<std::uint16_t>{0} : std::nullopt,
                    {"peerA", "peerB", "peerC"},
                    2,
                    id,
                    epoch};
}

// Field-for-field equality through the stored JSON forms, which are canonical.
void expect_same(const WalletKeys& a, const WalletKeys& b) {
  // Serializing both sides avoids needing an equality operator on the key packages, and a mismatch
  // prints the two JSON texts, which is harmless for throwaway test keys.
  auto sa = KeyStore::serialize_wallet_keys(a).value();
  auto sb = KeyStore::serialize_wallet_keys(b).value();
  EXPECT_EQ(to_json(sa), to_json(sb));
}

// The creator fields keep their defaults, which stand for a wallet made without a creator, not for
// a record too old to know. The numbers after the committee are threshold 2, size 2 and epoch 1,
// then the creation and last-activity times.
WalletRecord make_record(std::string id) {
  return WalletRecord{id, "ethereum", "0xabc", {"peerA", "peerB"}, 2, 2, 1, 1700000000, 1700000100};
}

// Writes past the store's own save path, so the caller must supply an already encoded envelope and
// the full key with its prefix. The write is not synced, which is enough while the same process
// reads it back. A failed assertion here returns only from this helper, not from the calling test.
void put_raw(KeyStore& ks, const std::string& key, const base::compact::Bytes& value) {
  rocksdb::WriteOptions o;
  ASSERT_TRUE(ks.db().Put(o, key, rocksdb::Slice{reinterpret_cast<const char*>(value.data()), value.size()}).ok());
}

TEST(KeyStoreOpen, WithoutPasswordWritesRawKeyAndPrivateDirectories) {
  TempDir tmp;
  const auto dir = tmp.path / "keys";
  {
    // The store lives only inside this block; its destructor closes the database so that the
    // second open below can take RocksDB's lock.
    auto ks = KeyStore::open(dir, std::nullopt);
    ASSERT_TRUE(ks) << ks.error();
  }
  EXPECT_EQ(fs::file_size(dir / "encryption.key"), 32u);
  EXPECT_EQ(*base::file_mode(dir / "encryption.key"), 0600u);
  EXPECT_EQ(*base::file_mode(dir), 0700u);
  EXPECT_EQ(*base::file_mode(dir / "db"), 0700u);
  const auto before = *base::read_file(dir / "encryption.key", 64);
  ASSERT_TRUE(KeyStore::open(dir, std::nullopt));  // reopened raw: not rewritten
  EXPECT_EQ(*base::read_file(dir / "encryption.key", 64), before);
}

// The key file's states crossed with the password given.
TEST(KeyStoreOpen, KeyFileStatesAndPasswords) {
  // One key file is taken through its states in order: raw, wrapped by the first open with a
  // password, refused twice, then relabelled by hand. Each step depends on the file the one before
  // it left behind.
  TempDir tmp;
  const auto dir = tmp.path / "keys";
  WalletRecord rec = make_record("w1");
  {
    auto ks = KeyStore::open(dir, std::nullopt);
    ASSERT_TRUE(ks);
    // This record is the witness for the later steps: it can be decrypted only if the master key
    // bytes stay the same through the migration.
    ASSERT_TRUE((*ks)->save_metadata(rec));
  }
  // Raw + password: migrates to the wrapped form with the same key, so the old record still opens.
  {
    auto ks = KeyStore::open(dir, "operator password");
    ASSERT_TRUE(ks) << ks.error();
    EXPECT_EQ((*ks)->load_all_metadata(), std::vector<WalletRecord>{rec});
  }
  // Kept as the baseline for the check after the failed opens, which must leave the file byte for
  // byte as it is here.
  const auto text = *base::read_text_file(dir / "encryption.key", 4096);
  EXPECT_EQ(*base::file_mode(dir / "encryption.key"), 0600u);
  EXPECT_NE(text.back(), '\n');
  // The ordered parser keeps the fields as they stand in the file, so the comparison below pins
  // their order as well as their names.
  auto doc = nlohmann::ordered_json::parse(text);
  std::vector<std::string> keys;
  for (auto& [k, v] : doc.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"version", "ciphertext", "nonce", "salt", "kdf"}));
  // The sizes count hex digits, two to a byte: 96 is 48 bytes, the 32-byte key plus a 16-byte GCM
  // tag; 24 is a 12-byte nonce; 64 is a 32-byte salt.
  EXPECT_EQ(doc["ciphertext"].get<std::string>().size(), 96u);
  EXPECT_EQ(doc["nonce"].get<std::string>().size(), 24u);
  EXPECT_EQ(doc["salt"].get<std::string>().size(), 64u);
  EXPECT_EQ(doc["kdf"], "argon2id");

  // Wrapped without a password, or with a wrong one: clear errors and no file changes.
  auto none = KeyStore::open(dir, std::nullopt);
  ASSERT_FALSE(none);
  EXPECT_NE(none.error().find("TALLOWMAR_KEYSTORE_PASSWORD"), std::string::npos);
  auto wrong = KeyStore::open(dir, "not the password");
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error(), "Wrong password — failed to decrypt encryption key");
  EXPECT_EQ(*base::read_text_file(dir / "encryption.key", 4096), text);

  // "version" and "kdf" play no part in reading.
  doc["version"] = 2;
  doc["kdf"] = "scrypt";
  // The temporary stream is destroyed at the end of this statement, which flushes and closes the
  // file before the next open reads it. The indented dump also shows that reading does not depend
  // on the original spacing.
  std::ofstream{dir / "encryption.key", std::ios::trunc} << doc.dump(2);
  auto relabelled = KeyStore::open(dir, "operator password");
  ASSERT_TRUE(relabelled) << relabelled.error();
  EXPECT_EQ((*relabelled)->load_all_metadata().size(), 1u);
}

// The saved record makes the database non-empty, which is the condition under which a missing
// master key must be an error. In an empty directory the same open would generate one.
TEST(KeyStoreOpen, RefusesDamagedKeyFilesAndNeverReplacesAMissingOneOverRecords) {
  TempDir tmp;
  const auto dir = tmp.path / "keys";
  {
    auto ks = KeyStore::open(dir, std::nullopt);
    ASSERT_TRUE(ks);
    ASSERT_TRUE((*ks)->save_metadata(make_record("w1")));
  }
  const auto key = *base::read_file(dir / "encryption.key", 64);
  struct Case {
    std::string content;
    std::string error;
  };
  // Lengths 31 and 33 sit on either side of the only valid raw length, so neither padding nor
  // truncation to 32 bytes can pass unnoticed.
  const Case cases[] = {
      {std::string(31, 'a'), "Invalid encryption key length: 31 (expected 32)"},
      {std::string(33, 'a'), "Invalid encryption key length: 33 (expected 32)"},
      // A wrapped file missing "kdf" is not taken as one; it fails on its length.
      {R"({"version":1,"ciphertext":"00","nonce":"00","salt":"00"})", "Invalid encryption key length: 56 (expected 32)"},
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(base::write_secret_file(dir / "encryption.key", base::as_bytes(c.content)));
    auto r = KeyStore::open(dir, std::nullopt);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), c.error);
  }
  fs::remove(dir / "encryption.key");
  auto missing = KeyStore::open(dir, std::nullopt);
  ASSERT_FALSE(missing);
  EXPECT_NE(missing.error().find("key database exists but its master key is missing"), std::string::npos);
  // The refusal must also leave no new file behind, since the next start would take it for the
  // master key and find every existing record unreadable.
  EXPECT_FALSE(fs::exists(dir / "encryption.key"));

  ASSERT_TRUE(base::write_secret_file(dir / "encryption.key", key));  // the backup comes back
  auto restored = KeyStore::open(dir, std::nullopt);
  ASSERT_TRUE(restored);
  // Loading the record proves that the refused opens changed nothing in the database: the old key
  // file alone is enough to recover.
  EXPECT_EQ((*restored)->load_all_metadata().size(), 1u);
}

TEST(EncryptedRecords, EnvelopeLayoutAndFreshNonces) {
  TempDir tmp;
  auto ks = std::move(KeyStore::open(tmp.path / "keys", std::nullopt)).value();
  const std::string plain = "same plaintext";
  auto a = ks->encrypt(base::as_bytes(plain)).value();
  auto b = ks->encrypt(base::as_bytes(plain)).value();
  // The same plaintext is sealed twice under one key, so differing nonces are what keep the two
  // ciphertexts apart; GCM loses its protection if a nonce repeats under a key.
  EXPECT_NE(a.nonce, b.nonce);
  EXPECT_NE(a.ciphertext, b.ciphertext);
  EXPECT_EQ(a.ciphertext.size(), plain.size() + 16);
  const auto bytes = base::compact::encode(a);
  // The 28 bytes are two 8-byte lengths and a 12-byte nonce. For this 14-byte plaintext the
  // ciphertext with its tag is 30 bytes and the whole envelope 58.
  EXPECT_EQ(bytes.size(), plain.size() + 16 + 28);
  EXPECT_EQ(bytes[0], plain.size() + 16);  // u64 little-endian length first
  // The nonce length follows the first length and the ciphertext, at offset 8 + 30 = 38. Its low
  // byte comes first, so that one byte already reads 12.
  EXPECT_EQ(bytes[8 + a.ciphertext.size()], 12);

  auto trailing = bytes;
  trailing.push_back(0xee);
  // Bytes after a complete envelope are ignored by the decoder, while a short one is refused: 7
  // bytes end inside the first length, and 20 bytes hold a length of 30 with only 12 bytes after
  // it.
  EXPECT_TRUE(base::compact::decode<EncryptedRecord>(trailing));
  EXPECT_FALSE(base::compact::decode<EncryptedRecord>(std::span{bytes}.first(7)));
  EXPECT_FALSE(base::compact::decode<EncryptedRecord>(std::span{bytes}.first(20)));

  auto flipped = a;
  // One changed bit in the ciphertext makes the tag check fail, so decryption returns an error
  // instead of altered plaintext.
  flipped.ciphertext[3] ^= 1;
  EXPECT_EQ(ks->decrypt(flipped).error().rfind("AES-GCM decryption failed (wrong key or corrupted data): ", 0), 0u);
  auto long_nonce = a;
  // The ciphertext is intact here; the extra byte alone is refused, with an error about the length
  // and not about decryption.
  long_nonce.nonce.push_back(0);
  EXPECT_EQ(ks->decrypt(long_nonce).error(), "Invalid nonce length: 13");
  // The text is built from a pointer and an explicit size because the decrypted bytes carry no
  // promised terminator. The temporary result lives until the end of the full expression, so the
  // bytes are still there while they are copied.
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(ks->decrypt(a)->expose().data()), plain.size()), plain);
}

TEST(WalletRecords, RoundTripFieldForField) {
  TempDir tmp;
  auto ks = std::move(KeyStore::open(tmp.path / "keys", std::nullopt)).value();
  const std::pair<const char*, WalletKeys> wallets[] = {
      {"frost-only", make_keys(false, false)}, {"with-ed25519", make_keys(true, false)}, {"ecdsa", make_keys(false, true)}};
  for (const auto& [id, keys] : wallets) ASSERT_TRUE(ks->save_wallet(id, keys));
  // Key and metadata records share one database, so this entry also checks that load_all passes
  // over it: the count below stays at three.
  ASSERT_TRUE(ks->save_metadata(make_record("ecdsa")));
  auto loaded = ks->load_all();
  ASSERT_EQ(loaded.size(), 3u);
  for (const auto& [id, keys] : wallets) {
    SCOPED_TRACE(id);
    auto it = loaded.find(id);
    ASSERT_NE(it, loaded.end());
    expect_same(it->second, keys);
  }
  EXPECT_FALSE(loaded.at("frost-only").ed_key_package);
  EXPECT_FALSE(loaded.at("frost-only").our_party_index);
  EXPECT_EQ(loaded.at("ecdsa").ecdsa_key_material->group_public_key, (std::vector<std::uint8_t>{2, 0, 255, 17}));
  EXPECT_TRUE(loaded.at("ecdsa").use_ecdsa);
  // The metadata scan walks the key records too but returns only metadata.
  EXPECT_EQ(ks->load_all_metadata(), std::vector<WalletRecord>{make_record("ecdsa")});

  auto stored = to_json(KeyStore::serialize_wallet_keys(wallets[0].second).value());
  auto j = nlohmann::json::parse(stored);
  EXPECT_TRUE(j["ed_key_package_json"].is_null());
  EXPECT_TRUE(j["ecdsa_key_material_json"].is_null());
  EXPECT_TRUE(j["our_party_index"].is_null());
  // The ECDSA material is stored as JSON text inside a string field, so it needs a second parse
  // before its own fields can be examined.
  auto ecdsa_json = nlohmann::json::parse(
      *KeyStore::serialize_wallet_keys(wallets[2].second)->ecdsa_key_material_json);
  EXPECT_TRUE(ecdsa_json["group_public_key"].is_array());

  // Saving again replaces the record.
  ASSERT_TRUE(ks->save_wallet("frost-only", make_keys(false, false, /*epoch=*/9)));
  // Saving under an existing id overwrites its entry, and the epoch tells the two versions apart:
  // make_keys defaults to 3, the replacement carries 9.
  EXPECT_EQ(ks->load_all().at("frost-only").epoch, 9u);
}

// The creator joined the metadata record later. A record stored before it (no key at all) reads as
// not knowing its creator and is written back byte for byte as it was; a wallet made without one is
// stored with a null creator, so the two differ; a creator survives the store.
TEST(WalletRecords, CreatorIsRecordedOrExplicitlyNoneAndOldRecordsReadAsBefore) {
  TempDir tmp;
  auto ks = std::move(KeyStore::open(tmp.path / "keys", std::nullopt)).value();
  // The stored form of a record as the agent wrote it before creators were recorded.
  const std::string old_form =
      R"({"wallet_id":"old","chain":"ed25519","address":"addr","committee":["peerA","peerB"],"threshold":2,)"
      R"("size":2,"epoch":1,"created_at":1700000000,"last_activity":1700000100})";
  // Sealed with the store's own key but written directly, since save_metadata would produce
  // today's form and not this older text.
  put_raw(*ks, "meta:old", base::compact::encode(ks->encrypt(base::as_bytes(old_form)).value()));
  WalletRecord made = make_record("made");
  made.creator = "0x00000000000000000000000000000000000000aa";
  ASSERT_TRUE(ks->save_metadata(made));
  WalletRecord none = make_record("none");
  ASSERT_TRUE(ks->save_metadata(none));

  auto loaded = ks->load_all_metadata();
  // Sorted by id so that the checks need not rely on scan order; the positions become made, none,
  // old.
  std::sort(loaded.begin(), loaded.end(), [](const auto& a, const auto& b) { return a.wallet_id < b.wallet_id; });
  ASSERT_EQ(loaded.size(), 3u);
  EXPECT_EQ(loaded[0], made);
  EXPECT_EQ(loaded[1], none);
  EXPECT_FALSE(loaded[1].creator);
  EXPECT_FALSE(loaded[1].creator_unknown);
  EXPECT_TRUE(to_json(loaded[1]).ends_with(R"("last_activity":1700000100,"creator":null})")) << to_json(loaded[1]);
  EXPECT_EQ(loaded[2].wallet_id, "old");
  EXPECT_EQ(loaded[2].last_activity, 1700000100u);
  EXPECT_FALSE(loaded[2].creator);
  EXPECT_TRUE(loaded[2].creator_unknown);
  // Writing the record back must leave the creator field out altogether. Adding a null would turn
  // "not known" into "has none" and change who owns the wallet under the ownership rule.
  EXPECT_EQ(to_json(loaded[2]), old_form);

  auto with_null = nlohmann::ordered_json::parse(old_form);
  with_null["creator"] = nullptr;
  auto read = wallet_record_from_json(with_null.dump());
  ASSERT_TRUE(read) << read.error();
  EXPECT_FALSE(read->creator);
  EXPECT_FALSE(read->creator_unknown) << "null says the wallet has no creator";
  // A creator of the wrong type is an error, not treated as unknown or absent, because either
  // reading would change the wallet's owner.
  with_null["creator"] = 7;
  EXPECT_EQ(wallet_record_from_json(with_null.dump()).error(), "invalid type for `creator`: expected a string or null");
}

// The one rule of who owns a wallet, over what this agent recorded and what the wallet factory
// answers. `record`: a creator's address, "none" (made without one), "old" (stored before creators
// were kept) or "absent" (no record at all).
struct OwnerCase {
  const char* why;
  std::string_view record;
  bool ecdsa;
  std::optional<std::string> factory;  // nothing: the lookup failed
  std::string_view owner;              // empty: an error
  bool recorded;
  bool conflict;
  // GoogleTest finds this by argument-dependent lookup and prints the row's description; without
  // it a failing row would be shown as raw bytes.
  friend void PrintTo(const OwnerCase& c, std::ostream* os) { *os << c.why; }
};
constexpr std::string_view kCreator = "0x00000000000000000000000000000000000000aa";
constexpr std::string_view kOther = "0x00000000000000000000000000000000000000bb";
// A conflict is expected only when the agent's record settles the owner and the factory names
// somebody else; a failed lookup or an answer of nobody is no conflict. The "old" rows show the
// split by scheme: with the factory naming kOther, a FROST wallet belongs to kOther and counts as
// not recorded, while an ECDSA wallet belongs to nobody, counts as recorded and reports a
// conflict.
const OwnerCase kOwnerCases[] = {
    {"a creator, the factory names none yet", kCreator, false, std::string(kNoOwner), kCreator, true, false},
    {"a creator, the factory names the creator", kCreator, false, std::string(kCreator), kCreator, true, false},
    {"the creator's address in another case is the creator", kCreator, false,
     "0x00000000000000000000000000000000000000AA", kCreator, true, false},
    {"a creator, a registrar's record names itself: a conflict, the creator stays", kCreator, false,
     std::string(kOther), kCreator, true, true},
    {"a creator, the chain unreachable: the record suffices", kCreator, false, std::nullopt, kCreator, true, false},
    {"made without a creator: nobody, whatever the factory names", "none", false, std::string(kOther), kNoOwner, true,
     true},
    {"made without a creator, the factory names nobody", "none", false, std::string(kNoOwner), kNoOwner, true, false},
    {"stored before creators were kept: the factory's owner, as then", "old", false, std::string(kOther), kOther, false,
     false},
    {"stored before creators were kept, the chain unreachable", "old", false, std::nullopt, "", false, false},
    {"no record at all: the factory's owner", "absent", false, std::string(kOther), kOther, false, false},
    {"ECDSA with a creator: the creator", kCreator, true, std::string(kOther), kCreator, true, true},
    {"ECDSA made without a creator: nobody", "none", true, std::string(kOther), kNoOwner, true, true},
    {"ECDSA stored before creators were kept: still only a recorded creator", "old", true, std::string(kOther),
     kNoOwner, true, true},
    {"ECDSA without a record: nobody", "absent", true, std::nullopt, kNoOwner, true, false},
};
struct ResolveOwner : ::testing::TestWithParam<OwnerCase> {};
// Runs each row through both steps, recorded_owner for what the agent knows and resolve_owner to
// weigh it against the factory's answer. A record of "none" matches neither condition below and
// keeps make_record's defaults; "absent" passes a null pointer instead of the record.
TEST_P(ResolveOwner, TheRecordDecidesAndTheFactoryOnlyForOldRecords) {
  const auto& c = GetParam();
  WalletRecord record = make_record("w");
  if (c.record == "old") record.creator_unknown = true;
  if (c.record.starts_with("0x")) record.creator = std::string(c.record);
  const base::Result<std::string> factory =
      c.factory ? base::Result<std::string>(*c.factory) : base::Result<std::string>(base::Error{"RPC request failed: down"});
  auto owner = resolve_owner(recorded_owner(c.record == "absent" ? nullptr : &record, c.ecdsa), factory);
  // An empty expected owner means that nothing recorded can stand in for the failed lookup, so the
  // factory's own error must come through unchanged. The early return keeps the checks below from
  // reading an owner that does not exist.
  if (c.owner.empty()) {
    ASSERT_FALSE(owner) << c.why;
    EXPECT_EQ(owner.error(), "RPC request failed: down");
    return;
  }
  ASSERT_TRUE(owner) << c.why << ": " << owner.error();
  EXPECT_EQ(owner->address, c.owner) << c.why;
  EXPECT_EQ(owner->recorded, c.recorded) << c.why;
  EXPECT_EQ(owner->conflict.has_value(), c.conflict) << c.why;
}
INSTANTIATE_TEST_SUITE_P(Table, ResolveOwner, ::testing::ValuesIn(kOwnerCases));

TEST(ResolveOwner, AConflictSaysWhomTheWalletAnswersTo) {
  // The recorded owner is passed in directly, skipping recorded_owner, because only the wording of
  // the conflict matters here.
  auto creator = resolve_owner(std::string(kCreator), std::string(kOther));
  ASSERT_TRUE(creator && creator->conflict);
  EXPECT_EQ(*creator->conflict, "the wallet answers to its creator " + std::string(kCreator));
  auto none = resolve_owner(std::string(kNoOwner), std::string(kOther));
  ASSERT_TRUE(none && none->conflict);
  EXPECT_EQ(*none->conflict, "the wallet was made without a creator and has no owner");
}

TEST(WalletRecords, AddressTextIsFortyHexDigitsLowerCased) {
  EXPECT_EQ(address_text("0x00000000000000000000000000000000000000AB"), "0x00000000000000000000000000000000000000ab");
  // The rejected texts are empty, a bare prefix, digits without a prefix, one digit short, one
  // digit over, a capital X in the prefix and a letter outside hex. Capital digits are accepted
  // and lowered, but the prefix must be a small x.
  for (std::string_view bad : {"", "0x", "00000000000000000000000000000000000000000000",
                               "0x00000000000000000000000000000000000000a", "0x00000000000000000000000000000000000000abc",
                               "0X00000000000000000000000000000000000000ab", "0x00000000000000000000000000000000000000ag"})
    EXPECT_FALSE(address_text(bad)) << bad;
}

// A database holding one good record among damaged ones: only the damaged ones are skipped.
TEST(WalletRecords, DamagedRecordsAreSkippedAndTheRestLoad) {
  TempDir tmp;
  auto ks = std::move(KeyStore::open(tmp.path / "keys", std::nullopt)).value();
  TempDir other;
  // A second store in its own directory has its own random master key, so a record sealed there is
  // well formed but fails authentication here.
  auto foreign = std::move(KeyStore::open(other.path / "keys", std::nullopt)).value();
  const auto good = make_keys(false, false);
  ASSERT_TRUE(ks->save_wallet("good", good));
  ASSERT_TRUE(ks->save_wallet("", good));  // "wallet:" alone is the empty id

  auto plain_json = to_json(KeyStore::serialize_wallet_keys(good).value());
  auto sealed = [&](KeyStore& s, const std::string& text) { return base::compact::encode(s.encrypt(base::as_bytes(text)).value()); };
  put_raw(*ks, "wallet:foreign", sealed(*foreign, plain_json));
  auto j = nlohmann::ordered_json::parse(plain_json);
  j.erase("threshold");
  put_raw(*ks, "wallet:no-threshold", sealed(*ks, j.dump()));
  auto dup = plain_json;
  // Inserted into the text just before the closing brace, since a parsed JSON object cannot hold
  // the same key twice. The record then has epoch 3 and later epoch 4, and is refused instead of
  // one value silently winning.
  dup.insert(dup.size() - 1, ",\"epoch\":4");
  put_raw(*ks, "wallet:duplicate-key", sealed(*ks, dup));
  auto with_scheme = nlohmann::ordered_json::parse(plain_json);
  // A missing signing_scheme is tolerated and reads as not ECDSA, and an unknown field is ignored,
  // so this record loads. A missing threshold, by contrast, has no fallback.
  with_scheme.erase("signing_scheme");
  with_scheme["unknown_extra"] = 1;
  put_raw(*ks, "wallet:no-scheme", sealed(*ks, with_scheme.dump()));
  auto caps = nlohmann::ordered_json::parse(plain_json);
  caps["curve"] = "Secp256k1";
  put_raw(*ks, "wallet:bad-curve", sealed(*ks, caps.dump()));
  auto thirteen = ks->encrypt(base::as_bytes(plain_json)).value();
  thirteen.nonce.push_back(1);
  put_raw(*ks, "wallet:nonce13", base::compact::encode(thirteen));
  auto trailing = sealed(*ks, plain_json);
  trailing.insert(trailing.end(), {1, 2, 3});
  put_raw(*ks, "wallet:trailing", trailing);
  auto flipped = sealed(*ks, plain_json);
  // The ciphertext starts at offset 8, so byte 20 is its thirteenth byte: the envelope still
  // decodes and the damage is caught by the tag.
  flipped[20] ^= 0x40;
  put_raw(*ks, "wallet:flipped", flipped);
  put_raw(*ks, "wallet:short", {1, 2, 3});
  put_raw(*ks, std::string{"wallet:\xff\xfe"}, sealed(*ks, plain_json));  // not UTF-8: skipped silently
  auto meta = make_record("someone-else");
  put_raw(*ks, "meta:mismatched", sealed(*ks, to_json(meta)));

  auto loaded = ks->load_all();
  std::set<std::string> ids;
  for (const auto& [id, _] : loaded) ids.insert(id);
  // Four ids remain: the two saved normally, the one without a scheme and the one with trailing
  // bytes. Comparing the whole set catches a damaged record that loads as well as a good one that
  // is lost.
  EXPECT_EQ(ids, (std::set<std::string>{"", "good", "no-scheme", "trailing"}));
  EXPECT_FALSE(loaded.at("no-scheme").use_ecdsa);
  // The record's own wallet_id is what counts, not the key it sits under.
  EXPECT_EQ(ks->load_all_metadata(), std::vector<WalletRecord>{meta});

  SerializableWalletKeys bare = KeyStore::serialize_wallet_keys(good).value();
  // Keeps 64 characters from the second one on, which strips the opening quote and leaves bare
  // text that is not a JSON string. The error is prefixed with the field's name so that a skipped
  // wallet can be diagnosed.
  bare.our_frost_id_json = bare.our_frost_id_json.substr(1, 64);
  EXPECT_EQ(KeyStore::deserialize_wallet_keys("w", bare).error().rfind("our_frost_id: ", 0), 0u);
  SerializableWalletKeys swapped = KeyStore::serialize_wallet_keys(good).value();
  // A secp256k1 package in the Ed25519 slot must be refused when it is read, not accepted as a key
  // on the wrong curve.
  swapped.ed_key_package_json = swapped.key_package_json;
  EXPECT_EQ(KeyStore::deserialize_wallet_keys("w", swapped).error().rfind("ed25519 key_package: ", 0), 0u);
  SerializableWalletKeys curve = KeyStore::serialize_wallet_keys(good).value();
  curve.curve = "Secp256k1";
  // Two fields are wrong at once, and the error expected names the curve, which fixes the order:
  // the curve is checked before the key package is parsed.
  curve.key_package_json = "broken";
  EXPECT_EQ(KeyStore::deserialize_wallet_keys("w", curve).error(), "Unknown curve 'Secp256k1' for wallet 'w'");
}

// Node's own AES-256-GCM opens a record with the raw master key: the envelope and the cipher use are
// the standard ones, not just self-consistent.
TEST(EncryptedRecords, NodeCryptoOpensTheEnvelope) {
  if (std::system("node --version >/dev/null 2>&1") != 0) GTEST_SKIP() << "node not installed";
  TempDir tmp;
  auto ks = std::move(KeyStore::open(tmp.path / "keys", std::nullopt)).value();
  const std::string plain = R"({"wallet_id":"w1"})";
  const auto value = base::compact::encode(ks->encrypt(base::as_bytes(plain)).value());
  // The store was opened without a password, so this file is the 32 raw key bytes and can be
  // handed to Node as they are.
  const auto key = *base::read_file(tmp.path / "keys" / "encryption.key", 64);
  // Walks the envelope by its own lengths. For this 18-byte plaintext n is 34, the nonce length
  // sits at offset 42 and the nonce at 50 to 62; the last 16 bytes of the ciphertext are the tag.
  // The script uses single quotes because the shell command wraps it in double ones.
  const std::string script =
      "const c=require('crypto');const k=Buffer.from(process.argv[1],'hex');const v=Buffer.from(process.argv[2],'hex');"
      "const n=Number(v.readBigUInt64LE(0));const ct=v.subarray(8,8+n);const m=Number(v.readBigUInt64LE(8+n));"
      "const iv=v.subarray(16+n,16+n+m);const d=c.createDecipheriv('aes-256-gcm',k,iv);d.setAuthTag(ct.subarray(n-16));"
      "process.stdout.write(Buffer.concat([d.update(ct.subarray(0,n-16)),d.final()]).toString());";
  const std::string cmd = "node -e \"" + script + "\" " + base::to_hex(key) + " " + base::to_hex(value);
  FILE* p = ::popen(cmd.c_str(), "r");
  ASSERT_NE(p, nullptr);
  std::string out;
  char buf[256];
  while (std::size_t n = std::fread(buf, 1, sizeof buf, p)) out.append(buf, n);
  // The final() call in the script throws when the tag does not match, so Node exits with a
  // non-zero status and this check fails even before the text is compared.
  EXPECT_EQ(::pclose(p), 0);
  EXPECT_EQ(out, plain);
}

// Records survive the process being killed outright: the next process loads every one.
TEST(WalletRecords, SurviveSigkill) {
  TempDir tmp;
  const auto dir = tmp.path / "keys";
  constexpr int kWallets = 20;
  // Forked before the parent opens a store, so the child inherits no RocksDB threads or locks. The
  // child reports through exit codes and uses no assertions, which would return into the test
  // runner and run it a second time.
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    auto ks = KeyStore::open(dir, std::nullopt);
    if (!ks) ::_exit(2);
    for (int i = 0; i < kWallets; ++i) {
      // The remainders vary the wallets: 0 has both optional key sets, 1 has neither, 2 has
      // Ed25519 only and 3 has ECDSA only.
      if (!(*ks)->save_wallet("w" + std::to_string(i), make_keys(i % 2 == 0, i % 3 == 0))) ::_exit(3);
      if (!(*ks)->save_metadata(make_record("w" + std::to_string(i)))) ::_exit(4);
    }
    ::raise(SIGKILL);  // no destructor, no flush, no close
    ::_exit(5);
  }
  int status = 0;
  // The child must be gone before the store is reopened, because the system releases its database
  // lock only when it dies.
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  // Only death by SIGKILL counts. An ordinary exit means a step failed, and the status printed
  // tells which: 2 for opening, 3 for keys, 4 for metadata.
  ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << "child status " << status;
  auto ks = KeyStore::open(dir, std::nullopt);
  ASSERT_TRUE(ks) << ks.error();
  EXPECT_EQ((*ks)->load_all().size(), static_cast<std::size_t>(kWallets));
  EXPECT_EQ((*ks)->load_all_metadata().size(), static_cast<std::size_t>(kWallets));
}

}  // namespace
}  // namespace tallowmar::storage
