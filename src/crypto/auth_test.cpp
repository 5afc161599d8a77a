#include "src/crypto/auth.h"

#include <gtest/gtest.h>

#include "libs/base/hex.h"
#include "src/network/registry/settings.h"
#include "src/crypto/hex_text.h"
#include "src/crypto/test_support.h"
#include "src/crypto/wallet.h"

namespace tallowmar::crypto::auth {
namespace {

const nlohmann::json& vectors() {
  static const nlohmann::json v = testing::read_json(std::string{TL_CRYPTO_TESTDATA} + "/auth_vectors.json");
  return v;
}

std::string hex32(const Hash32& h) { return "0x" + base::to_hex(h); }

TEST(TypedData, TypeHashesAreTheKnownValues) {
  EXPECT_EQ(hex32(eip712_domain_typehash()), "0x8b73c3c69bb8fe3d512ecc4cf759cc79239f7b179b0ffacaa9a75d522b39400f");
  EXPECT_EQ(hex32(tallowmar_auth_typehash()), "0x5290dc1cb988b9b3e390d941a0c86adeaeb1ea06c7c3e51aa493053598dc0663");
}

// Every proof ethers made recovers to its signer in the format it was made in, and the digests
// agree with ethers' TypedDataEncoder.hash and keccak256.
TEST(OwnerProofs, EthersProofsRecoverToTheirSigners) {
  const std::string factory = vectors()["factory"];
  for (const auto& p : vectors()["proofs"]) {
    const std::string wallet = p["walletId"], action = p["action"], sig = p["signature"], owner = p["address"];
    const std::uint64_t ts = p["timestamp"];
    SCOPED_TRACE(wallet + "/" + action + " " + std::string{p["format"]});
    const bool eip = p["format"] == "eip712";
    const std::uint64_t chain_id = eip ? p["chainId"].get<std::uint64_t>() : 800800;
    if (eip) EXPECT_EQ(hex32(typed_data_digest(chain_id, factory, wallet, action, ts)), p["digest"]);
    else EXPECT_EQ(hex32(legacy_digest(wallet, action, ts)), p["digest"]);

    auto r = recover_owner_both_formats_at(wallet, action, sig, ts, ts + 300, chain_id, factory);
    ASSERT_TRUE(r) << r.error();
    if (eip) {
      EXPECT_EQ(r->eip712, owner);
      // The expected owner may come in EIP-55 mixed case.
      std::string mixed = owner;
      for (std::size_t i = 2; i < mixed.size(); i += 2) mixed[i] = static_cast<char>(std::toupper(mixed[i]));
      EXPECT_EQ(r->resolve(mixed, wallet, action), owner);
    } else {
      EXPECT_EQ(r->legacy, owner);
      EXPECT_NE(r->eip712, owner);
      EXPECT_EQ(r->resolve(owner, wallet, action), owner);
      EXPECT_EQ(r->any_address(), r->eip712 ? r->eip712 : r->legacy);
    }
    // Told whom to expect, the check answers the same for the owner and for anyone else.
    for (const std::string& expected : {owner, std::string("0x00000000000000000000000000000000000000aa")}) {
      auto told = recover_owner_both_formats_at(wallet, action, sig, ts, ts + 300, chain_id, factory, expected);
      ASSERT_TRUE(told) << told.error();
      EXPECT_EQ(told->resolve(expected, wallet, action), r->resolve(expected, wallet, action)) << expected;
      EXPECT_EQ(told->any_address(), r->any_address());
    }
  }
}

// One good ethers proof, bent in the ways an attacker or a broken client would.
TEST(OwnerProofs, RefusesBentProofs) {
  const auto& p = vectors()["proofs"][0];
  const std::string factory = vectors()["factory"], wallet = p["walletId"], action = p["action"], owner = p["address"];
  const std::string sig = p["signature"];
  const std::uint64_t ts = p["timestamp"], chain_id = p["chainId"];
  auto bytes = *decode_hex(strip_0x(sig));

  auto with_v = [&](std::uint8_t v) {
    auto b = bytes;
    b[64] = v;
    return base::to_hex(b);
  };
  // s -> n - s and v flipped: the same point, the malleated twin.
  auto high_s = [&] {
    static const std::uint8_t n[32] = {0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff,
                                       0xff, 0xff, 0xff, 0xff, 0xfe, 0xba, 0xae, 0xdc, 0xe6, 0xaf, 0x48,
                                       0xa0, 0x3b, 0xbf, 0xd2, 0x5e, 0x8c, 0xd0, 0x36, 0x41, 0x41};
    auto b = bytes;
    int borrow = 0;
    for (int i = 31; i >= 0; --i) {
      int d = n[i] - bytes[32 + i] - borrow;
      borrow = d < 0;
      b[32 + i] = static_cast<std::uint8_t>(d + (borrow ? 256 : 0));
    }
    b[64] = static_cast<std::uint8_t>(bytes[64] == 27 ? 28 : 27);
    return base::to_hex(b);
  }();

  struct Case {
    const char* why;
    std::string signature;
    std::uint64_t now;
    std::uint64_t chain_id;
    std::string contract;
    std::string error;  // empty: recovers, but not to the owner
  };
  const Case cases[] = {
      {"wrong chain id", sig, ts, 800801, factory, ""},
      {"wrong contract", sig, ts, chain_id, "0x" + std::string(40, '1'), ""},
      {"non-hex contract", sig, ts, chain_id, "factory", ""},
      {"301 s late", sig, ts + 301, chain_id, factory, "Timestamp too old or too far in the future (diff=301s, max=300s)"},
      {"301 s early", sig, ts - 301, chain_id, factory, "Timestamp too old or too far in the future (diff=301s, max=300s)"},
      {"high s", high_s, ts, chain_id, factory, "Signature verification failed for both EIP-712 and legacy formats"},
      {"v = 29", with_v(29), ts, chain_id, factory, "Signature verification failed for both EIP-712 and legacy formats"},
      {"upper-case 0X", "0X" + sig.substr(2), ts, chain_id, factory,
       "Invalid hex in owner_signature: Invalid character 'X' at position 1"},
      {"leading space", " " + sig, ts, chain_id, factory, "Invalid hex in owner_signature: Odd number of digits"},
      {"64 bytes", sig.substr(0, 130), ts, chain_id, factory, "owner_signature must be 65 bytes (got 64)"},
      {"66 bytes", sig + "00", ts, chain_id, factory, "owner_signature must be 65 bytes (got 66)"},
  };
  // The good proof first, so that a recovery kept from it is there to be wrongly reused by its bent
  // forms; each must still be recovered and refused on its own.
  auto good = recover_owner_both_formats_at(wallet, action, sig, ts, ts, chain_id, factory);
  ASSERT_TRUE(good) << good.error();
  ASSERT_EQ(good->eip712, owner);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    auto r = recover_owner_both_formats_at(wallet, action, c.signature, ts, c.now, c.chain_id, c.contract);
    if (c.error.empty()) {
      ASSERT_TRUE(r) << r.error();
      EXPECT_FALSE(r->resolve(owner, wallet, action).has_value());
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error(), c.error);
    }
  }
  // Equivalent spellings: no prefix, v 0/1 for 27/28, exactly 300 s either way.
  for (const auto& s : {sig.substr(2), with_v(static_cast<std::uint8_t>(bytes[64] - 27))}) {
    for (std::uint64_t now : {ts - 300, ts + 300}) {
      auto r = recover_owner_both_formats_at(wallet, action, s, ts, now, chain_id, factory);
      ASSERT_TRUE(r) << r.error();
      EXPECT_EQ(r->eip712, owner);
    }
  }
}

// A recovery kept for one digest and signature answers only for exactly those: a digest that
// differs in its last byte (the same slot) or a signature with one bit changed is recovered anew.
TEST(OwnerProofs, AKeptRecoveryAnswersOnlyForItsOwnInputs) {
  const auto& p = vectors()["proofs"][0];
  const std::string factory = vectors()["factory"], owner = p["address"];
  const Hash32 digest = typed_data_digest(p["chainId"].get<std::uint64_t>(), factory, p["walletId"].get<std::string>(),
                                          p["action"].get<std::string>(), p["timestamp"].get<std::uint64_t>());
  const auto sig = *decode_hex(strip_0x(p["signature"].get<std::string>()));
  for (int round = 0; round < 2; ++round) EXPECT_EQ(recover_signer(digest, sig), owner) << round;
  Hash32 other = digest;
  other[31] ^= 1;
  EXPECT_NE(recover_signer(other, sig), owner);
  for (std::size_t at : {std::size_t{0}, std::size_t{40}}) {
    auto bent = sig;
    bent[at] ^= 0x10;
    EXPECT_NE(recover_signer(digest, bent), owner) << at;
  }
  EXPECT_EQ(recover_signer(digest, sig), owner);
}

TEST(OwnerProofs, NodeWalletProofsPassEthersAndOurOwnCheck) {
  auto w = NodeWallet::generate();
  const std::string factory = std::string{network::registry::kTestnetWalletFactory};
  nlohmann::json input;
  input["proofs"] = nlohmann::json::array();
  for (const char* action : {"refresh", "0x68656c6c6f", "recover"}) {
    auto sig = w.sign_auth_message_at("wallet-9", action, 1750000000, 800801, factory);
    ASSERT_TRUE(sig);
    EXPECT_EQ(sig->signature.size(), 132u);
    EXPECT_TRUE(sig->signature.ends_with("00") || sig->signature.ends_with("01"));
    auto r = recover_owner_both_formats_at("wallet-9", action, sig->signature, sig->timestamp, sig->timestamp, 800801,
                                           factory);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->resolve(w.address(), "wallet-9", action), w.address());
    input["proofs"].push_back({{"walletId", "wallet-9"}, {"action", action}, {"timestamp", sig->timestamp},
                               {"chainId", 800801}, {"factory", factory}, {"signature", sig->signature},
                               {"address", w.address()}});
  }
  // The process-wide settings path: unset cells read as the testnet domain.
  auto live = w.sign_auth_message("wallet-9", "dkg");
  ASSERT_TRUE(live);
  auto r = recover_owner_both_formats("wallet-9", "dkg", live->signature, live->timestamp);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->eip712, w.address());

  auto verdict = testing::ethers_verify(input);
  if (!verdict) GTEST_SKIP() << "ethers not installed in tests/keystore-oracle";
  EXPECT_TRUE((*verdict)["ok"].get<bool>()) << verdict->dump();
}

TEST(TypedData, VerifyingContractMustFitTheWord) {
  EXPECT_TRUE(check_verifying_contract("0x5e17a3f0c2b8d94e61a7c03b9f28d4e7a1c6b0f3"));
  EXPECT_FALSE(check_verifying_contract("0x" + std::string(66, 'a')));
  EXPECT_FALSE(check_verifying_contract("not hex"));
}

}  // namespace
}  // namespace tallowmar::crypto::auth
