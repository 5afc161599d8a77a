/*
 * Checks owner proofs from several sides: fixed type hashes, stored ethers proofs, deliberately
 * altered proofs, fresh libsecp256k1 signatures judged by a second recovery, and proofs signed by
 * NodeWallet. Most tests pass the time, chain id and contract explicitly, so their results do not
 * hang on the clock or the process settings. recover_signer remembers results for the whole
 * process, so tests run together share that table, and some fill it on purpose before trying
 * altered input.
 */
#include "src/crypto/auth.h"

#include <gtest/gtest.h>
#include <secp256k1_recovery.h>

#include <random>

#include "libs/base/hex.h"
#include "src/network/registry/settings.h"
#include "src/crypto/hex_text.h"
#include "src/crypto/recover_oracle.h"
#include "src/crypto/secp.h"
#include "src/crypto/test_support.h"
#include "src/crypto/wallet.h"

namespace tallowmar::crypto::auth {
namespace {

// Parsed on the first call and kept until exit, so references into it stay valid throughout a
// test.
const nlohmann::json& vectors() {
  static const nlohmann::json v = testing::read_json(std::string{TL_CRYPTO_TESTDATA} + "/auth_vectors.json");
  return v;
}

// Adds the "0x" that the expected digests carry, so they compare as plain text.
std::string hex32(const Hash32& h) { return "0x" + base::to_hex(h); }

// Pins the type strings: a changed space, name or field order gives another hash, and proofs
// signed under the old one would stop matching their owner.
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
    // A legacy proof is not bound to a chain, so any id would do here; it only feeds the
    // typed-data attempt, which must not give the owner.
    const std::uint64_t chain_id = eip ? p["chainId"].get<std::uint64_t>() : 800800;
    // Comparing digests before recovery tells an encoding mistake apart from a signature mistake.
    if (eip) EXPECT_EQ(hex32(typed_data_digest(chain_id, factory, wallet, action, ts)), p["digest"]);
    else EXPECT_EQ(hex32(legacy_digest(wallet, action, ts)), p["digest"]);

    // A clock of ts + 300 is the last accepted second, so each proof also exercises the inclusive
    // end of the window.
    auto r = recover_owner_both_formats_at(wallet, action, sig, ts, ts + 300, chain_id, factory);
    ASSERT_TRUE(r) << r.error();
    if (eip) {
      EXPECT_EQ(r->eip712, owner);
      // The expected owner may come in EIP-55 mixed case.
      std::string mixed = owner;
      // Raises every second character after "0x" and leaves digits as they are. This is mixed case
      // without a computed checksum, which the comparison does not look at.
      for (std::size_t i = 2; i < mixed.size(); i += 2) mixed[i] = static_cast<char>(std::toupper(mixed[i]));
      EXPECT_EQ(r->resolve(mixed, wallet, action), owner);
    } else {
      EXPECT_EQ(r->legacy, owner);
      // Passes whether the typed-data attempt found nobody or an unrelated address; both are
      // normal for a legacy signature.
      EXPECT_NE(r->eip712, owner);
      EXPECT_EQ(r->resolve(owner, wallet, action), owner);
      EXPECT_EQ(r->any_address(), r->eip712 ? r->eip712 : r->legacy);
    }
    // Told whom to expect, the check answers the same for the owner and for anyone else.
    for (const std::string& expected : {owner, std::string("0x00000000000000000000000000000000000000aa")}) {
      // Told the true owner of a typed-data proof, the function leaves `legacy` empty, so the two
      // results can differ in that field. They are therefore compared through resolve() and
      // any_address().
      auto told = recover_owner_both_formats_at(wallet, action, sig, ts, ts + 300, chain_id, factory, expected);
      ASSERT_TRUE(told) << told.error();
      EXPECT_EQ(told->resolve(expected, wallet, action), r->resolve(expected, wallet, action)) << expected;
      EXPECT_EQ(told->any_address(), r->any_address());
    }
  }
}

// One good ethers proof, bent in the ways an attacker or a broken client would.
TEST(OwnerProofs, RefusesBentProofs) {
  // The first stored proof must be an EIP-712 one: its chainId is read below and its typed-data
  // signer must be the owner.
  const auto& p = vectors()["proofs"][0];
  const std::string factory = vectors()["factory"], wallet = p["walletId"], action = p["action"], owner = p["address"];
  const std::string sig = p["signature"];
  const std::uint64_t ts = p["timestamp"], chain_id = p["chainId"];
  // Layout is r, s, v, with v as 27 or 28; the v 0/1 spelling further down subtracts 27 from it.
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
    // Subtracts from the last byte upwards with a borrow. If a byte comes to -1, 255 is stored and
    // the next byte up loses one.
    for (int i = 31; i >= 0; --i) {
      int d = n[i] - bytes[32 + i] - borrow;
      borrow = d < 0;
      b[32 + i] = static_cast<std::uint8_t>(d + (borrow ? 256 : 0));
    }
    // Negating s mirrors the point R, so the parity in v has to flip for the twin to name the same
    // key.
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
  // The rows without an error text still recover an address, just not the owner's. A leading space
  // keeps "0x" from being stripped and leaves 133 characters, hence the odd count. Upper-case "0X"
  // is not stripped either, so its X is read as a digit at position 1. Cutting to 130 characters
  // leaves "0x" and 128 digits, which is 64 bytes.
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
    // The timestamp stays the signed one; only the clock, domain or signature differs, so each
    // refusal has a single cause.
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
    // Two spellings at both ends of the window make four checks, all of which must still give the
    // owner.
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
  // By the second round the answer can come from the table; both rounds must agree.
  for (int round = 0; round < 2; ++round) EXPECT_EQ(recover_signer(digest, sig), owner) << round;
  Hash32 other = digest;
  // Slots are chosen by the first two digest bytes, so changing byte 31 keeps the slot and only
  // the full comparison can tell the two apart.
  other[31] ^= 1;
  EXPECT_NE(recover_signer(other, sig), owner);
  // Offset 0 lies in r and offset 40 in s. A bent signature may recover to somebody else or to
  // nobody, and either satisfies the check.
  for (std::size_t at : {std::size_t{0}, std::size_t{40}}) {
    auto bent = sig;
    bent[at] ^= 0x10;
    EXPECT_NE(recover_signer(digest, bent), owner) << at;
  }
  // Any successful recovery above has replaced the entry in this shared slot, so the original must
  // also come out right when it is recovered again.
  EXPECT_EQ(recover_signer(digest, sig), owner);
}

// The recovery with its upper-half test against recovery followed by libsecp256k1's verification:
// for signatures made by libsecp256k1 and bent at r, s and v, both answer the same, address or none.
TEST(OwnerProofs, LowSRecoveryAnswersAsRecoveryThenVerification) {
  using Sig = std::vector<std::uint8_t>;
  using Word = std::array<std::uint8_t, 32>;
  auto word = [](std::string_view hex) {
    Word w{};
    EXPECT_TRUE(base::from_hex_into(hex, w));
    return w;
  };
  const Word n = word("fffffffffffffffffffffffffffffffebaaedce6af48a03bbfd25e8cd0364141");
  const Word half = word("7fffffffffffffffffffffffffffffff5d576e7357a4501ddfe92f46681b20a0");  // (n - 1) / 2
  // Offset 0 reads r and offset 32 reads s; the signature must hold 32 bytes from there.
  auto word_at = [](const Sig& s, std::size_t at) {
    Word w;
    std::copy_n(s.begin() + static_cast<std::ptrdiff_t>(at), 32, w.begin());
    return w;
  };
  // Takes the signature by value, so each case starts from an unchanged good one.
  auto put = [](Sig s, std::size_t at, const Word& w) {
    std::copy(w.begin(), w.end(), s.begin() + static_cast<std::ptrdiff_t>(at));
    return s;
  };
  // Carries or borrows through k: a last byte of 0xff plus 1 stores 0 and carries 1, while 0x00
  // minus 1 stores 0xff and carries -1 to the next byte.
  auto add = [](Word a, int k) {  // a + k for small k of either sign, mod 2^256
    for (int i = 31; i >= 0 && k != 0; --i) {
      int d = a[i] + k;
      a[i] = static_cast<std::uint8_t>(d & 0xff);
      k = d >> 8;
    }
    return a;
  };
  // Expects s between 1 and n - 1. For the low s values that libsecp256k1 signs with, the result
  // lies in the upper half.
  auto n_minus = [&](const Word& s) {
    Word out;
    int borrow = 0;
    for (int i = 31; i >= 0; --i) {
      int d = n[i] - s[i] - borrow;
      borrow = d < 0;
      out[i] = static_cast<std::uint8_t>(d + (borrow ? 256 : 0));
    }
    return out;
  };
  auto with_v = [](Sig s, std::uint8_t v) {
    s[64] = v;
    return s;
  };
  const Word zero{}, ones = [] {
    Word w;
    w.fill(0xff);
    return w;
  }();

  struct Case {
    std::string why;
    Hash32 digest;
    Sig signature;
    std::optional<bool> accepted;  // what the oracle should say, so that the table cannot pass empty
  };
  std::vector<Case> cases;
  // A fixed seed gives the same keys and digests on every run, so a failing case can be found
  // again by its name and number.
  std::mt19937_64 rng(20240611);
  auto random_word = [&] {
    Word w;
    for (auto& b : w) b = static_cast<std::uint8_t>(rng());
    return w;
  };
  const auto* ctx = secp_context();
  for (int k = 0; k < 24; ++k) {
    Word key = random_word();
    const Hash32 digest = random_word();
    secp256k1_ecdsa_recoverable_signature rs;
    // Signing fails for a key of zero or not below n. A random 32-byte word is almost never one,
    // and the assertion would stop the test if it were.
    ASSERT_EQ(secp256k1_ecdsa_sign_recoverable(ctx, &rs, digest.data(), key.data(), nullptr, nullptr), 1);
    Sig good(65);
    int recid = 0;
    secp256k1_ecdsa_recoverable_signature_serialize_compact(ctx, good.data(), &recid, &rs);
    // The library returns the recovery id apart from the 64 compact bytes, so it is appended to
    // form the 65-byte layout under test.
    good[64] = static_cast<std::uint8_t>(recid);
    const std::uint8_t other = static_cast<std::uint8_t>(recid ^ 1);
    const Word s = word_at(good, 32);
    Hash32 other_digest = digest;
    // Each round flips a bit in a different digest byte, covering bytes 0 to 23 over the 24
    // rounds.
    other_digest[k % 32] ^= 0x01;
    const std::string at = " #" + std::to_string(k);
    cases.push_back({"low s, v 0/1" + at, digest, good, true});
    cases.push_back({"low s, v 27/28" + at, digest, with_v(good, static_cast<std::uint8_t>(recid + 27)), true});
    // Accepted means that some address comes back, not the signer's: the other parity gives a
    // different key that also fits this r and s.
    cases.push_back({"low s, v flipped" + at, digest, with_v(good, other), true});
    cases.push_back({"low s, another digest" + at, other_digest, good, true});
    cases.push_back({"high twin, v flipped" + at, digest, with_v(put(good, 32, n_minus(s)), other), false});
    cases.push_back({"high twin, v 27/28" + at, digest, with_v(put(good, 32, n_minus(s)), static_cast<std::uint8_t>(other + 27)), false});
    cases.push_back({"high twin, same v" + at, digest, put(good, 32, n_minus(s)), false});
    // The two sides of the boundary: (n - 1) / 2 is the largest s that passes, and adding 1 makes
    // it the smallest that is refused as high.
    cases.push_back({"s at the half order" + at, digest, put(good, 32, half), true});
    cases.push_back({"s one past the half order" + at, digest, put(good, 32, add(half, 1)), false});
    cases.push_back({"s = n - 1" + at, digest, put(good, 32, add(n, -1)), false});
    cases.push_back({"s = 1" + at, digest, put(good, 32, add(zero, 1)), true});
    cases.push_back({"s = 0" + at, digest, put(good, 32, zero), false});
    cases.push_back({"s = n" + at, digest, put(good, 32, n), false});
    // Reduced modulo n this would be 1, an accepted value. Refusing it shows that out-of-range
    // words are rejected, not wrapped.
    cases.push_back({"s = n + 1" + at, digest, put(good, 32, add(n, 1)), false});
    cases.push_back({"s all ones" + at, digest, put(good, 32, ones), false});
    cases.push_back({"r = 0" + at, digest, put(good, 0, zero), false});
    cases.push_back({"r = n" + at, digest, put(good, 0, n), false});
    cases.push_back({"r all ones" + at, digest, put(good, 0, ones), false});
    // 2 and 3 are recovery ids the library itself understands, but the proof format leaves them
    // out; the other values lie beside or far from 27 and 28.
    for (std::uint8_t v : {2, 3, 4, 26, 29, 30, 127, 255})
      cases.push_back({"v = " + std::to_string(v) + at, digest, with_v(good, v), false});
    cases.push_back({"64 bytes" + at, digest, Sig(good.begin(), good.end() - 1), false});
    auto longer = good;
    longer.push_back(0);
    cases.push_back({"66 bytes" + at, digest, longer, false});
    // r that may be no point's x: half of them are, and both checks must agree either way.
    for (int j = 0; j < 4; ++j) {
      auto bent = put(good, 0, random_word());
      cases.push_back({"random r " + std::to_string(j) + at, digest, bent, std::nullopt});
    }
  }
  std::size_t accepted = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    // The reference answer comes from a separate path, and both recoveries must match it exactly,
    // down to the address.
    const auto want = testing::recover_then_verify(c.digest, c.signature);
    EXPECT_EQ(recover_low_s(c.digest, c.signature), want);
    // Many cases share a digest and so a slot, which makes this also check that the table does not
    // answer one signature with the signer of another.
    EXPECT_EQ(recover_signer(c.digest, c.signature), want);
    if (c.accepted) {
      // Tests the reference itself, so the two paths cannot pass by being wrong together on the
      // cases whose outcome is known.
      EXPECT_EQ(want.has_value(), *c.accepted);
    }
    accepted += want.has_value();
  }
  EXPECT_GT(accepted, 0u);
}

TEST(OwnerProofs, NodeWalletProofsPassEthersAndOurOwnCheck) {
  auto w = NodeWallet::generate();
  const std::string factory = std::string{network::registry::kTestnetWalletFactory};
  nlohmann::json input;
  input["proofs"] = nlohmann::json::array();
  // The second action looks like hex but must be hashed as the text it is; decoding it on one side
  // only would change the digest and the recovered address.
  for (const char* action : {"refresh", "0x68656c6c6f", "recover"}) {
    auto sig = w.sign_auth_message_at("wallet-9", action, 1750000000, 800801, factory);
    ASSERT_TRUE(sig);
    // "0x" plus two digits for each of 65 bytes makes 132 characters. The wallet writes v as 0 or
    // 1, not 27 or 28.
    EXPECT_EQ(sig->signature.size(), 132u);
    EXPECT_TRUE(sig->signature.ends_with("00") || sig->signature.ends_with("01"));
    auto r = recover_owner_both_formats_at("wallet-9", action, sig->signature, sig->timestamp, sig->timestamp, 800801,
                                           factory);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->resolve(w.address(), "wallet-9", action), w.address());
    // Collects the same inputs for the ethers check at the end, so both verifiers judge identical
    // proofs.
    input["proofs"].push_back({{"walletId", "wallet-9"}, {"action", action}, {"timestamp", sig->timestamp},
                               {"chainId", 800801}, {"factory", factory}, {"signature", sig->signature},
                               {"address", w.address()}});
  }
  // The process-wide settings path: unset cells read as the testnet domain.
  auto live = w.sign_auth_message("wallet-9", "dkg");
  ASSERT_TRUE(live);
  // Signing and checking both take the domain from process settings and the time from the system
  // clock, so the proof must be checked within 300 s of signing.
  auto r = recover_owner_both_formats("wallet-9", "dkg", live->signature, live->timestamp);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->eip712, w.address());

  // Placed last so that a machine without ethers still runs all the checks above before the test
  // is marked as skipped.
  auto verdict = testing::ethers_verify(input);
  if (!verdict) GTEST_SKIP() << "ethers not installed in tests/keystore-oracle";
  EXPECT_TRUE((*verdict)["ok"].get<bool>()) << verdict->dump();
}

TEST(TypedData, VerifyingContractMustFitTheWord) {
  EXPECT_TRUE(check_verifying_contract("0x5e17a3f0c2b8d94e61a7c03b9f28d4e7a1c6b0f3"));
  // 66 digits are 33 bytes, one more than the word holds, while the 20-byte address above fits.
  EXPECT_FALSE(check_verifying_contract("0x" + std::string(66, 'a')));
  EXPECT_FALSE(check_verifying_contract("not hex"));
}

}  // namespace
}  // namespace tallowmar::crypto::auth
