/*
 * Exercises the node wallet from outside: reading and refusing keys, generating and cloning, both
 * kinds of signature, and the keystore file. Fixed vectors pin the key, its address and one
 * Argon2id output, while ethers and the auth module's recovery serve as independent judges of
 * signatures. Error texts are compared literally, so rewording a message in the wallet code means
 * changing it here too. Keystore tests work in a temporary directory and sometimes edit or build
 * the JSON by hand to reach states that save_keystore does not produce.
 */
#include "src/crypto/wallet.h"

#include <gtest/gtest.h>

#include <fstream>

#include <nlohmann/json.hpp>

#include "libs/base/files.h"
#include "libs/base/hex.h"
#include "libs/base/test_json.h"
#include "src/crypto/auth.h"
#include "src/crypto/primitives.h"
#include "src/crypto/test_support.h"

namespace tallowmar::crypto {
namespace {
using base::testing::Nesting;
using base::testing::nested_json;
using testing::TempDir;

// Held in the spelling private_key_hex() returns: lower case, with no prefix. Tests can therefore
// compare the two directly.
constexpr std::string_view kKeyHex = "4c0883a69102937d6231471b5dbb6204fe5129617082792ae468d01a3f362318";
constexpr std::string_view kKeyAddress = "0x2c7536e3605d9c16a7a3d7b1898e529396a65c23";  // ethers computeAddress

TEST(FromPrivateKey, AcceptsTheSpellingsOfOneKey) {
  // Covers a bare key, a prefix, white space on either side with and without a prefix, and
  // upper-case digits. All must give the same address and the same lower-case hex.
  const std::string forms[] = {std::string{kKeyHex}, "0x" + std::string{kKeyHex}, "  0x" + std::string{kKeyHex} + "\n",
                               "\t" + std::string{kKeyHex} + " ",
                               "4C0883A69102937D6231471B5DBB6204FE5129617082792AE468D01A3F362318"};
  for (const auto& f : forms) {
    auto w = NodeWallet::from_private_key(f);
    ASSERT_TRUE(w) << w.error();
    EXPECT_EQ(w->address(), kKeyAddress);
    EXPECT_EQ(w->private_key_hex().view(), kKeyHex);
  }
}

TEST(FromPrivateKey, RefusesBadKeysWithTheirTexts) {
  struct Case {
    std::string text;
    std::string error;
  };
  // The cases follow the order of the checks. Only a lower-case "0x" is stripped, so 'X' is met at
  // index 1. Dropping one digit leaves 63, an odd number; dropping two leaves 62, or 31 bytes.
  // Zero and the group order n are the nearest values outside the valid range 1..n-1, and both
  // decode well before the curve library refuses them.
  const Case cases[] = {
      {"0X" + std::string{kKeyHex}, "Invalid hex key: Invalid character 'X' at position 1"},
      {std::string{kKeyHex.substr(1)}, "Invalid hex key: Odd number of digits"},
      {std::string{kKeyHex.substr(2)}, "Invalid private key length: 31 bytes (expected 32)"},
      {std::string(64, '0'), "Invalid private key: signature error"},
      {"fffffffffffffffffffffffffffffffebaaedce6af48a03bbfd25e8cd0364141", "Invalid private key: signature error"},
      {"zz", "Invalid hex key: Invalid character 'z' at position 0"},
  };
  for (const auto& c : cases) {
    auto w = NodeWallet::from_private_key(c.text);
    ASSERT_FALSE(w) << c.text;
    EXPECT_EQ(w.error(), c.error);
  }
}

TEST(NodeWallet, GeneratedKeysHaveAddressAndMaskShapes) {
  auto w = NodeWallet::generate();
  EXPECT_EQ(w.address().size(), 42u);
  EXPECT_EQ(w.address().substr(0, 2), "0x");
  // Lower-case digits only: the address carries no mixed-case checksum.
  for (char c : w.address().substr(2)) EXPECT_TRUE((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'));
  const auto hex = w.private_key_hex();
  const auto masked = w.private_key_masked();
  EXPECT_EQ(hex.size(), 64u);
  // Two characters of prefix, four digits, three dots and four digits make the 13 checked below.
  EXPECT_EQ(masked, "0x" + std::string{hex.view().substr(0, 4)} + "..." + std::string{hex.view().substr(60)});
  EXPECT_EQ(masked.size(), 13u);
  // Reading the exported hex back must lead to the same address, which ties export and import
  // together.
  auto again = NodeWallet::from_private_key(hex.view());
  ASSERT_TRUE(again);
  EXPECT_EQ(again->address(), w.address());
}

TEST(NodeWallet, CloneHasItsOwnLockedCell) {
  auto w = NodeWallet::generate();
  auto c = w.clone();
  EXPECT_EQ(c.address(), w.address());
  EXPECT_NE(c.key_address(), w.key_address());
  // The two states are compared with each other rather than with true, so the test also holds on a
  // system where neither cell could be locked.
  EXPECT_EQ(c.key_locked(), w.key_locked());
}

TEST(SignHash, IsDeterministicLowSAndMatchesEthers) {
  auto w = NodeWallet::from_private_key(kKeyHex);
  ASSERT_TRUE(w);
  // Gathers everything for a single call to the external checker: signatures by the fixed key, and
  // fresh keys with their addresses.
  nlohmann::json oracle_input;
  oracle_input["keys"] = nlohmann::json::array();
  oracle_input["hash_signatures"] = nlohmann::json::array();
  for (int i = 0; i < 4; ++i) {
    std::array<std::uint8_t, 32> hash{};
    // Fills the hash with one repeated byte: 0x11, 0x22, 0x33 and 0x44 over the four rounds.
    hash.fill(static_cast<std::uint8_t>(0x11 * (i + 1)));
    auto a = w->sign_hash(hash);
    auto b = w->sign_hash(hash);
    ASSERT_TRUE(a && b);
    EXPECT_EQ(a->r, b->r);
    EXPECT_EQ(a->s, b->s);
    EXPECT_EQ(a->recovery_id, b->recovery_id);
    EXPECT_LT(a->s[0], 0x80);  // s <= n/2 implies the top bit is clear
    oracle_input["hash_signatures"].push_back({{"private_key", std::string{kKeyHex}},
                                               {"hash", "0x" + base::to_hex(hash)},
                                               {"r", base::to_hex(a->r)},
                                               {"s", base::to_hex(a->s)},
                                               {"recovery_id", a->recovery_id}});
  }
  // Random keys test address derivation on values other than the fixed vector.
  for (int i = 0; i < 3; ++i) {
    auto g = NodeWallet::generate();
    oracle_input["keys"].push_back({{"private_key", std::string{g.private_key_hex().view()}}, {"address", g.address()}});
  }
  auto verdict = testing::ethers_verify(oracle_input);
  // Without ethers only the comparison with it is skipped; the determinism checks above have
  // already run.
  if (!verdict) GTEST_SKIP() << "ethers not installed in tests/keystore-oracle";
  EXPECT_TRUE((*verdict)["ok"].get<bool>()) << verdict->dump();
}

// The node wallet signs each proof anew, so two operations over one action in one second are two
// proofs, and both verify.
TEST(OwnerProofs, EachOneIsNewAndVerifies) {
  auto w = NodeWallet::generate();
  const std::string factory = "0x5e17a3f0c2b8d94e61a7c03b9f28d4e7a1c6b0f3";
  constexpr std::uint64_t T = 1'760'000'000;
  auto a = w.sign_auth_message_at("wallet-1", "0x6869", T, 800800, factory);
  auto b = w.sign_auth_message_at("wallet-1", "0x6869", T, 800800, factory);
  ASSERT_TRUE(a && b);
  // The first 130 characters are "0x" and the 128 digits of r and s. Leaving out the final v
  // matters, because UsedProofs treats signatures that differ only in v as one proof.
  EXPECT_NE(a->signature.substr(0, 130), b->signature.substr(0, 130));
  // Both signatures must recover to the wallet's own address, so the extra entropy changes the
  // signature without costing its validity.
  for (const auto* sig : {&*a, &*b}) {
    auto r = auth::recover_owner_both_formats_at("wallet-1", "0x6869", sig->signature, T, T, 800800, factory);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->eip712, w.address());
  }
}

TEST(Keystore, RoundTripsAndRefusesWrongPasswordOrRelabelledKdf) {
  TempDir tmp;
  // "sub" does not exist yet, so saving has to create it.
  const auto path = tmp.path / "sub" / "wallet.json";
  auto w = NodeWallet::from_private_key(kKeyHex);
  ASSERT_TRUE(w);
  ASSERT_TRUE(w->save_keystore(path, "correct horse battery"));
  EXPECT_EQ(*base::file_mode(path), 0600u);

  auto text = *base::read_text_file(path, 4096);
  // The JSON is written as dumped, with no newline after the closing brace.
  EXPECT_NE(text.back(), '\n');
  auto doc = nlohmann::ordered_json::parse(text);
  std::vector<std::string> keys;
  for (auto& [k, v] : doc.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"version", "address", "ciphertext", "nonce", "salt", "kdf"}));
  EXPECT_EQ(doc["address"], kKeyAddress);
  // The 32-byte key and the 16-byte GCM tag make 48 bytes, or 96 digits. The salt is 32 bytes, or
  // 64 digits.
  EXPECT_EQ(doc["ciphertext"].get<std::string>().size(), 96u);
  EXPECT_EQ(doc["salt"].get<std::string>().size(), 64u);

  auto loaded = NodeWallet::load_keystore(path, "correct horse battery");
  ASSERT_TRUE(loaded) << loaded.error();
  EXPECT_EQ(loaded->address(), kKeyAddress);

  auto wrong = NodeWallet::load_keystore(path, "wrong horse battery");
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error(), "Wrong password");

  // Relabelled kdf: the SHA-256 derivation is used, so the file no longer opens.
  doc["kdf"] = "Argon2id";
  doc["address"] = "0x0000000000000000000000000000000000000000";  // never trusted anyway
  // The stream is a temporary, closed at the end of this statement, so the file is complete before
  // it is loaded.
  std::ofstream{path} << doc.dump(2);
  auto relabelled = NodeWallet::load_keystore(path, "correct horse battery");
  ASSERT_FALSE(relabelled);
  // The kdf name is matched with its case, so "Argon2id" selects SHA-256. That gives a different
  // AES key, and the GCM tag no longer matches.
  EXPECT_EQ(relabelled.error(), "Wrong password");
}

TEST(Keystore, ReadsOldSha256FilesAndRefusesMalformedOnes) {
  TempDir tmp;
  const auto path = tmp.path / "wallet.json";
  // An old-style file: no "kdf" member, key = SHA-256(password || salt).
  std::array<std::uint8_t, 32> salt{}, nonce_full{};
  // Fixed fill bytes keep the file reproducible; only the first 12 bytes of nonce_full serve as
  // the nonce.
  salt.fill(7);
  nonce_full.fill(9);
  const std::string password = "legacy password";
  auto key = derive_aes_key_sha256(base::as_bytes(password), salt);
  auto secret = *base::from_hex(kKeyHex);
  auto sealed = aes256gcm_seal(key.expose(), std::span{nonce_full}.first(12), secret);
  ASSERT_TRUE(sealed);
  // Plain json sorts its members, so this also shows that their order is free. The unknown "extra"
  // member must be ignored, and the missing kdf must select SHA-256.
  nlohmann::json doc = {{"salt", base::to_hex(salt)},
                        {"nonce", base::to_hex(std::span{nonce_full}.first(12))},
                        {"ciphertext", base::to_hex(*sealed)},
                        {"address", "0xdeadbeef"},
                        {"version", 1},
                        {"extra", true}};
  std::ofstream{path} << doc.dump();
  auto loaded = NodeWallet::load_keystore(path, password);
  ASSERT_TRUE(loaded) << loaded.error();
  // The file claims "0xdeadbeef", so a match here shows that the address came from the decrypted
  // key.
  EXPECT_EQ(loaded->address(), kKeyAddress);

  struct Case {
    std::string text;
    std::string error_prefix;
  };
  // Each text breaks one rule and stays valid for the checks that run earlier. The salt "0x00"
  // fails because keystore hex takes no prefix. The one-byte salt decodes and is refused only by
  // Argon2id, before any decryption. With 63 arrays, the complaint about the missing salt proves
  // that the parser accepted the nesting.
  const Case cases[] = {
      {R"({"version":1,"address":"a","ciphertext":"00","nonce":"00"})", "Parse keystore: missing field `salt` at line 1"},
      {R"({"version":1,"version":1,"address":"a","ciphertext":"00","nonce":"00","salt":"00"})",
       "Parse keystore: duplicate field `version`"},
      {R"({"version":1,"address":"a","ciphertext":"00","nonce":"00","salt":"0x00"})", "Decode salt: "},
      {R"({"version":1,"address":"a","ciphertext":"00","nonce":"0","salt":"00"})", "Decode nonce: Odd number of digits"},
      {R"({"version":1,"address":"a","ciphertext":"00","nonce":"00","salt":"00","kdf":"argon2id"})",
       "Argon2id key derivation failed: Salt is too short"},
      {"{not json", "Parse keystore: invalid JSON"},
      // Depth: the file's own object and 63 arrays in a member reach the bound; one more passes it.
      {R"({"version":1,"address":"a","ciphertext":"00","nonce":"00","extra":)" + nested_json(63, Nesting::kArrays) + "}",
       "Parse keystore: missing field `salt`"},
      {R"({"version":1,"address":"a","ciphertext":"00","nonce":"00","extra":)" + nested_json(64, Nesting::kArrays) + "}",
       "Parse keystore: JSON nested deeper than 64 levels"},
      // As deep as a file within the size limit can go (60 kB).
      {nested_json(10'000, Nesting::kObjects), "Parse keystore: JSON nested deeper than 64 levels"},
  };
  for (const auto& c : cases) {
    std::ofstream{path, std::ios::trunc} << c.text;
    auto r = NodeWallet::load_keystore(path, password);
    ASSERT_FALSE(r) << c.text;
    // Only the start is compared, which leaves details such as the parser's position free.
    EXPECT_EQ(r.error().substr(0, c.error_prefix.size()), c.error_prefix) << r.error();
  }
  // "Read keystore:" is 14 characters long; what follows it is left open.
  EXPECT_EQ(NodeWallet::load_keystore(tmp.path / "none.json", password).error().substr(0, 14), "Read keystore:");
}

// The value comes from the Debian argon2 CLI:
//   echo -n "correct horse" | argon2 saltsaltsaltsaltsaltsaltsaltsalt -id -t 3 -m 16 -p 1 -l 32 -r
TEST(Argon2id, MatchesTheReferenceToolAtTheFileParameters) {
  // Eight times "salt" gives the 32 bytes passed to the command above.
  std::string salt32;
  for (int i = 0; i < 8; ++i) salt32 += "salt";
  auto key = derive_aes_key_argon2id(base::as_bytes(std::string{"correct horse"}), base::as_bytes(salt32));
  ASSERT_TRUE(key);
  EXPECT_EQ(base::to_hex(key->expose()), "d54f76c415c0a27a5a8ca780b2155260aad89d56971e41eb328ec22abe0b8341");
  // Seven bytes is one short of Argon2's minimum salt length of eight.
  auto short_salt = derive_aes_key_argon2id(base::as_bytes(std::string{"pw"}), base::as_bytes(std::string{"1234567"}));
  ASSERT_FALSE(short_salt);
  EXPECT_EQ(short_salt.error(), "Argon2id key derivation failed: Salt is too short");
}

TEST(Keystore, SaveRefusesShortPasswordsBeforeTouchingTheFile) {
  TempDir tmp;
  auto w = NodeWallet::generate();
  auto empty = w.save_keystore(tmp.path / "w.json", "");
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error(),
            "Keystore password must not be empty. Minimum 12 characters required. Use TALLOWMAR_WALLET_KEY env var for "
            "unattended startup.");
  // Eleven bytes is the longest length still refused, one below the minimum.
  auto short_pw = w.save_keystore(tmp.path / "w.json", "elevenchars");
  ASSERT_FALSE(short_pw);
  EXPECT_EQ(short_pw.error(), "Keystore password too short (11 chars). Minimum 12 characters required.");
  // Both attempts used this path, so its absence shows that neither got as far as writing.
  EXPECT_FALSE(std::filesystem::exists(tmp.path / "w.json"));
}

}  // namespace
}  // namespace tallowmar::crypto
