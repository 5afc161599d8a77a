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

#include <curl/curl.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <regex>
#include <thread>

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

// POST with its status, body and Retry-After header (e2e::http gives no headers).
struct Answer {
  long status = 0;
  std::string body;
  std::string retry_after;
};
Answer post(const std::string& url, const std::string& body) {
  Answer a;
  CURL* h = curl_easy_init();
  curl_slist* headers = curl_slist_append(nullptr, "Content-Type: application/json");
  auto on_body = +[](char* p, size_t size, size_t n, void* out) {
    static_cast<Answer*>(out)->body.append(p, size * n);
    return size * n;
  };
  auto on_header = +[](char* p, size_t size, size_t n, void* out) {
    std::string line(p, size * n);
    std::string lower_line = lower(line);
    if (lower_line.starts_with("retry-after:")) {
      std::string v = line.substr(12);
      v.erase(0, v.find_first_not_of(' '));
      v.erase(v.find_last_not_of("\r\n ") + 1);
      static_cast<Answer*>(out)->retry_after = v;
    }
    return size * n;
  };
  curl_easy_setopt(h, CURLOPT_URL, url.c_str());
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_TIMEOUT, 10L);
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(h, CURLOPT_POSTFIELDS, body.c_str());
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, on_body);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &a);
  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, on_header);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, &a);
  if (curl_easy_perform(h) == CURLE_OK) curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &a.status);
  curl_slist_free_all(headers);
  curl_easy_cleanup(h);
  return a;
}

// A sign request at `member`, asked again while it is answered 503 for presignatures still being
// prepared (the first ones of a member that holds none reach it a moment after they are made); the
// signature once GET /sign reports it, or nothing.
std::optional<std::string> sign_when_taken(e2e::Committee& committee, std::size_t member, const std::string& message_hex,
                                           std::string* request_id) {
  const std::string body = json{{"wallet_id", kWallet}, {"message", message_hex}}.dump();
  std::string id;
  harness::wait_until(
      [&] {
        auto a = post(committee[member].api("/sign"), body);
        if (a.status == 200) id = json::parse(a.body, nullptr, false).value("request_id", "");
        if (a.status == 503 && a.body.find("are being prepared") != std::string::npos) {
          std::this_thread::sleep_for(1s);
          return false;
        }
        return true;
      },
      60s);
  *request_id = id;
  if (id.empty()) return std::nullopt;
  std::optional<std::string> signature;
  harness::wait_until(
      [&] {
        auto r = e2e::http("GET", committee[member].api("/sign/" + id));
        auto doc = json::parse(r.body, nullptr, false);
        if (r.status != 200 || !doc.is_object()) return false;
        if (doc.value("status", "") == "failed") return true;
        if (!doc["signature"].is_string()) return false;
        signature = doc["signature"].get<std::string>();
        return true;
      },
      60s);
  return signature;
}

// Signs `digest_hex` (32 bytes, signed as it is) at `member`; checks the 65-byte form, that every
// member in `reporting` (all when empty) reports the same signature for the request, and that
// ethers recovers `address` from it.
std::string sign_and_check(e2e::Committee& committee, std::size_t member, const std::string& message_hex,
                           const std::string& digest_hex, const std::string& address,
                           std::vector<std::size_t> reporting = {0, 1, 2}) {
  std::string request_id;
  auto signature = sign_when_taken(committee, member, message_hex, &request_id);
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

// A fresh wallet's first signature, asked at the member that never holds presignatures of its
// own: every request is answered 503 with the figures and a Retry-After until the committee's first
// presignatures are ready, then one is taken and signs for the wallet's address. How long that
// takes from the end of key generation is printed (doc/api.md quotes it).
TEST(EcdsaCommittee, AFreshWalletAnswers503WithRetryAfterUntilItsPresignaturesAreReady) {
  e2e::Committee committee({.primes_fixture = E2E_PRIMES_FIXTURE});
  auto address = committee.create_wallet(kWallet, "secp256k1", 120s);
  ASSERT_TRUE(address) << committee.dump();
  const auto created = std::chrono::steady_clock::now();
  const std::size_t party0 = member_of_party(committee, 0), party2 = member_of_party(committee, 2);
  const std::string digest = "0x" + std::string(64, 'e');
  const std::string body = json{{"wallet_id", kWallet}, {"message", digest}}.dump();
  const std::regex preparing("presignatures for wallet e2e-ecdsa are being prepared: ([0-9]+) ready, ([0-9]+) needed");

  // The first presigning run starts 30 s after the wallet is registered: nothing can be ready yet,
  // at the party that presigns nor at the one that does not.
  for (std::size_t at : {party0, party2}) {
    auto a = post(committee[at].api("/sign"), body);
    EXPECT_EQ(a.status, 503) << a.body;
    EXPECT_EQ(a.retry_after, "15") << a.body;
    const auto doc = json::parse(a.body, nullptr, false);
    ASSERT_TRUE(doc.is_object() && doc["error"].is_string()) << a.body;
    EXPECT_EQ(doc["error"], "presignatures for wallet e2e-ecdsa are being prepared: 0 ready, 1 needed");
  }

  std::string request_id;
  std::size_t refusals = 0;
  ASSERT_TRUE(harness::wait_until(
      [&] {
        auto a = post(committee[party2].api("/sign"), body);
        if (a.status == 200) {
          request_id = json::parse(a.body, nullptr, false).value("request_id", "");
          return true;
        }
        ++refusals;
        std::smatch m;
        const auto doc = json::parse(a.body, nullptr, false);
        const std::string error = doc.is_object() ? doc.value("error", "") : "";
        EXPECT_EQ(a.status, 503) << a.body;
        EXPECT_EQ(a.retry_after, "15") << a.body;
        EXPECT_TRUE(std::regex_match(error, m, preparing)) << a.body;
        if (!m.empty()) EXPECT_LT(std::stoul(m[1]), std::stoul(m[2])) << a.body;
        // Sooner than the Retry-After asks, to time the moment it is ready.
        std::this_thread::sleep_for(1s);
        return false;
      },
      300s))
      << committee.dump();
  ASSERT_FALSE(request_id.empty());
  EXPECT_GT(refusals, 0u);
  const auto taken = std::chrono::steady_clock::now();

  std::string signature;
  ASSERT_TRUE(harness::wait_until(
      [&] {
        auto r = e2e::http("GET", committee[party2].api("/sign/" + request_id));
        auto doc = json::parse(r.body, nullptr, false);
        if (r.status != 200 || !doc.is_object() || !doc["signature"].is_string()) return false;
        signature = doc["signature"].get<std::string>();
        return true;
      },
      60s))
      << "request " << request_id << "\n" << committee.dump();
  const auto signed_at = std::chrono::steady_clock::now();
  auto recovered = chain_test::ethers_oracle(
      json::array({{{"kind", "recover"}, {"digest", digest}, {"signature", "0x" + signature}}}));
  EXPECT_EQ(recovered.at(0).get<std::string>(), *address) << "ethers recovers another signer";

  using secs = std::chrono::duration<double>;
  const double ready_after = secs(taken - created).count(), signed_after = secs(signed_at - created).count();
  std::printf("fresh ECDSA wallet: first request taken %.1f s after key generation ended, signed at %.1f s "
              "(%zu requests answered 503 before)\n",
              ready_after, signed_after, refusals);
  RecordProperty("first_request_taken_ms", static_cast<int>(ready_after * 1000));
  RecordProperty("first_signature_ms", static_cast<int>(signed_after * 1000));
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
