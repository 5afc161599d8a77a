// A 2-of-3 committee of three real agent processes on loopback holding a threshold-ECDSA wallet,
// driven through the HTTP API: key generation through POST /dkg/initiate with the curve
// "secp256k1", presignatures pooled by the agents' own one-second timer (the first replenishment
// waits 30 s after the wallet is registered), signatures through POST /sign that ethers recovers to
// the wallet's address, and a transfer out of that address, signed by the committee over its
// transaction hash and assembled by ethers, mined by anvil.
//
// The members take their Paillier primes from the checked-in fixture (the safe-prime search is
// tested in libs/cggmp); on a two-core machine the search alone would cost this test up to a minute.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>

#include <boost/multiprecision/cpp_int.hpp>

#include "tests/chain/harness.h"
#include "tests/e2e/committee.h"

namespace {
using namespace std::chrono_literals;
using nlohmann::json;

constexpr const char* kWallet = "e2e-ecdsa";

std::string lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::tolower(c); });
  return s;
}

// The member holding ECDSA party index `party`: the committee's peer ids sorted byte-wise.
std::size_t member_of_party(e2e::Committee& committee, std::size_t party) {
  auto ids = committee.peer_ids();
  auto sorted = ids;
  std::sort(sorted.begin(), sorted.end());
  return static_cast<std::size_t>(std::find(ids.begin(), ids.end(), sorted[party]) - ids.begin());
}

// Signs `digest_hex` (32 bytes, signed as it is) at `member`; checks the 65-byte form, that every
// member in `reporting` (all when empty) reports the same signature for the request, and that
// ethers recovers `address` from it.
std::string sign_and_check(e2e::Committee& committee, std::size_t member, const std::string& message_hex,
                           const std::string& digest_hex, const std::string& address,
                           std::vector<std::size_t> reporting = {0, 1, 2}) {
  std::string request_id;
  auto signature = committee.sign(member, kWallet, message_hex, &request_id);
  EXPECT_TRUE(signature) << "request " << request_id << "\n" << committee.dump();
  if (!signature) return {};
  // Signed from a presignature at hand, with no presigning run of its own: the party that names it
  // says which (that the result then reaches GET /sign at once is the committee test's).
  const std::string used = "ECDSA signing " + request_id + " for wallet " + kWallet + " — using presignature from session";
  EXPECT_TRUE(harness::wait_until([&] { return committee.count_in_output(used) == 1; }, 10s))
      << "request " << request_id << " was not signed from one named presignature\n" << committee.dump();
  EXPECT_EQ(signature->size(), 130u) << *signature;  // r ‖ s ‖ v in lower-case hex, no prefix
  EXPECT_EQ(*signature, lower(*signature));
  const std::string v = signature->substr(128);
  EXPECT_TRUE(v == "1b" || v == "1c") << "v must be 27 or 28: " << *signature;
  for (std::size_t i : reporting) {
    std::string seen;
    EXPECT_TRUE(harness::wait_until(
        [&] {
          auto r = e2e::http("GET", committee[i].api("/sign/" + request_id));
          auto doc = json::parse(r.body, nullptr, false);
          if (r.status != 200 || !doc.is_object() || !doc["signature"].is_string()) return false;
          seen = doc["signature"].get<std::string>();
          return true;
        },
        15s))
        << "member " << i << " never reported request " << request_id;
    EXPECT_EQ(seen, *signature) << "member " << i;
  }
  auto recovered = chain_test::ethers_oracle(
      json::array({{{"kind", "recover"}, {"digest", digest_hex}, {"signature", "0x" + *signature}}}));
  EXPECT_EQ(recovered.at(0).get<std::string>(), address) << "ethers recovers another signer";
  return *signature;
}

TEST(EcdsaCommittee, SignsForTheWalletAddressAndItsTransferIsMined) {
  chain_test::Anvil anvil;
  e2e::Committee committee({.primes_fixture = E2E_PRIMES_FIXTURE});
  for (std::size_t i = 0; i < 3; ++i) ASSERT_FALSE(committee[i].peer_id.empty()) << committee.dump();

  auto address = committee.create_wallet(kWallet, "secp256k1", 120s);
  ASSERT_TRUE(address) << committee.dump();
  // Listed under its Ethereum address in EIP-55 form: ethers, recovering below, writes it so too.
  ASSERT_EQ(address->size(), 42u) << *address;
  // The last member's line may still be in its output buffer when the wallet is listed (headless
  // output reaches the pipe within a fraction of a second).
  const std::string created = "ECDSA wallet " + std::string(kWallet) + " created — address: " + *address;
  harness::wait_until([&] { return committee.count_in_output(created) >= 3; }, 10s);
  EXPECT_EQ(committee.count_in_output(created), 3u) << committee.dump();
  EXPECT_EQ(committee.count_in_output("TALLOWMAR_TEST_PAILLIER_PRIMES is set"), 3u);

  // The first trigger run, 30 s after registration, starts three sessions at parties 0 and 1.
  ASSERT_TRUE(harness::wait_until(
      [&] { return committee.count_in_output("complete for wallet " + std::string(kWallet) + " — adding to pool") >= 6; },
      150s))
      << committee.dump();

  const std::size_t party0 = member_of_party(committee, 0), party1 = member_of_party(committee, 1),
                    party2 = member_of_party(committee, 2);
  {
    SCOPED_TRACE("a 32-byte digest, at the member that holds no presignatures");
    const std::string digest = "0x" + std::string(64, 'a');
    sign_and_check(committee, party2, digest, digest, *address);
  }
  {
    SCOPED_TRACE("a longer message is signed over its Keccak-256 hash");
    const std::string message = "0x74616c6c6f776d61722065636473612065326521";
    auto hash = chain_test::ethers_oracle(json::array({{{"kind", "keccak"}, {"data", message}}}));
    sign_and_check(committee, party0, message, hash.at(0).get<std::string>(), *address);
  }
  {
    SCOPED_TRACE("a legacy EIP-155 transfer from the wallet's address, mined by anvil");
    auto funded = anvil.send_from(chain_test::kDevAddresses[0], *address, "0x", "0xde0b6b3a7640000");  // 1 ether
    ASSERT_EQ(funded["status"], "0x1");
    const std::string to = chain_test::kDevAddresses[3];
    const std::string before = anvil.balance(to);
    const json tx = {{"nonce", 0}, {"gasPrice", "1000000000"}, {"gasLimit", 21000},  {"to", to},
                     {"value", "100000000000000000"}, {"data", "0x"}, {"chainId", 800800}};
    const std::string hash = chain_test::ethers_oracle(json::array({{{"kind", "tx_hash"}, {"tx", tx}}})).at(0);
    const std::string signature = sign_and_check(committee, party1, hash, hash, *address);
    ASSERT_FALSE(signature.empty());
    auto assembled = chain_test::ethers_oracle(
        json::array({{{"kind", "tx_assemble"}, {"tx", tx}, {"signature", "0x" + signature}}})).at(0);
    EXPECT_EQ(assembled["from"], *address);
    auto sent = anvil.rpc("eth_sendRawTransaction", json::array({assembled["raw"]}));
    ASSERT_TRUE(sent.contains("result")) << sent.dump();
    json receipt;
    ASSERT_TRUE(harness::wait_until(
        [&] {
          auto r = anvil.rpc("eth_getTransactionReceipt", json::array({sent["result"]}));
          if (!r.contains("result") || r["result"].is_null()) return false;
          receipt = r["result"];
          return true;
        },
        10s))
        << "no receipt for " << sent.dump();
    EXPECT_EQ(receipt["status"], "0x1") << receipt.dump();
    EXPECT_EQ(lower(receipt["from"].get<std::string>()), lower(*address));
    EXPECT_EQ(lower(receipt["to"].get<std::string>()), lower(to));
    using boost::multiprecision::uint256_t;
    EXPECT_EQ(anvil.balance(to), (uint256_t(before) + uint256_t("100000000000000000")).str());
  }
}

// Party 0 stopped for good: once the others no longer hear its heartbeats, parties 1 and 2 make
// the presignatures (announced by party 1) and the wallet keeps signing.
TEST(EcdsaCommittee, KeepsPresigningAndSigningWithPartyZeroStoppedForGood) {
  e2e::Committee committee({.primes_fixture = E2E_PRIMES_FIXTURE});
  auto address = committee.create_wallet(kWallet, "secp256k1", 120s);
  ASSERT_TRUE(address) << committee.dump();
  const std::size_t party0 = member_of_party(committee, 0), party1 = member_of_party(committee, 1),
                    party2 = member_of_party(committee, 2);
  const std::string pooled = "complete for wallet " + std::string(kWallet) + " — adding to pool";
  ASSERT_TRUE(harness::wait_until([&] { return committee.count_in_output(party1, pooled) >= 1; }, 150s))
      << committee.dump();
  committee.stop(party0);

  const std::string without_0 = "(party 2, participants=[1, 2])";
  ASSERT_TRUE(harness::wait_until([&] { return committee.count_in_output(party2, without_0) >= 3; }, 240s))
      << "no presigning without party 0\n" << committee.dump();
  ASSERT_TRUE(harness::wait_until([&] { return committee.count_in_output(party2, pooled) >= 1; }, 120s))
      << committee.dump();
  EXPECT_GE(committee.count_in_output(party1, "(party 1, participants=[1, 2])"), 3u);
  for (std::size_t at : {party2, party1}) {
    SCOPED_TRACE("signed at party " + std::string(at == party1 ? "1" : "2"));
    const std::string digest = "0x" + std::string(63, at == party1 ? 'b' : 'c') + "1";
    sign_and_check(committee, at, digest, digest, *address, {party1, party2});
  }
}

}  // namespace
