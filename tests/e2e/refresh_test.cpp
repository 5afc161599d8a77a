// A key refresh of a 2-of-3 Ed25519 wallet on three real agents: POST /refresh with an owner proof
// made by ethers, every member switches to epoch 1, the address and group key stay, and POST /sign
// still gives signatures that libsodium accepts under the same key.
#include <sodium.h>

#include <gtest/gtest.h>

#include <thread>

#include "libs/base/hex.h"
#include "tests/e2e/committee.h"
#include "tests/e2e/outside.h"

namespace {
using namespace std::chrono_literals;

constexpr const char* kKey = "0x4c0883a69102937d6231471b5dbb6204fe5129617082792ae468d01a3f362318";

std::vector<std::uint8_t> unhex(std::string_view text) {
  auto bytes = base::from_hex(text, /*allow_prefix=*/true);
  return bytes ? *bytes : std::vector<std::uint8_t>{};
}

bool verifies(const std::string& signature_hex, const std::string& message_hex, const std::vector<std::uint8_t>& key) {
  const auto sig = unhex(signature_hex);
  const auto msg = unhex(message_hex);
  return sig.size() == crypto_sign_BYTES &&
         crypto_sign_verify_detached(sig.data(), msg.data(), msg.size(), key.data()) == 0;
}

TEST(Refresh, Ed25519WalletRefreshedByThreeAgentsKeepsItsKeyAndSigns) {
  ASSERT_GE(sodium_init(), 0);
  e2e::Committee committee;
  const std::string wallet = "e2e-refresh";
  auto address = committee.create_wallet(wallet, "ed25519");
  ASSERT_TRUE(address) << committee.dump();
  const auto group_key = unhex(*address);
  ASSERT_EQ(group_key.size(), crypto_sign_PUBLICKEYBYTES);

  const std::string before = "0x" + e2e::hex_of("before refresh");
  auto first = committee.sign(0, wallet, before);
  ASSERT_TRUE(first && verifies(*first, before, group_key)) << committee.dump();

  const std::uint64_t ts = e2e::unix_now();
  const auto proof = e2e::ethers_proofs(
      nlohmann::json::array({{{"key", kKey}, {"walletId", wallet}, {"action", "refresh"}, {"timestamp", ts}}}));
  auto sent = e2e::http("POST", committee[1].api("/refresh"),
                        nlohmann::json{{"wallet_id", wallet},
                                       {"owner_signature", proof.at(0)["signature"]},
                                       {"timestamp", ts}}
                            .dump());
  ASSERT_EQ(sent.status, 200) << sent.body;

  const auto deadline = std::chrono::steady_clock::now() + 60s;
  while (committee.count_in_output("switched to epoch 1") < 3 && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(200ms);
  ASSERT_EQ(committee.count_in_output("switched to epoch 1"), 3u) << committee.dump();

  for (std::size_t i = 0; i < 3; ++i) {
    auto listed = e2e::http("GET", committee[i].api("/wallets"));
    ASSERT_EQ(listed.status, 200);
    EXPECT_NE(listed.body.find(*address), std::string::npos) << "member " << i << ": " << listed.body;
  }
  for (std::size_t signer : {0u, 2u}) {
    const std::string after = "0x" + e2e::hex_of("after refresh " + std::to_string(signer));
    auto signature = committee.sign(signer, wallet, after);
    ASSERT_TRUE(signature) << committee.dump();
    EXPECT_TRUE(verifies(*signature, after, group_key)) << *signature;
  }
}

}  // namespace
