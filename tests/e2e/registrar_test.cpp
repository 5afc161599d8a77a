// A registrar of the wallet factory that is no member of any committee writes records for wallets it
// did not make: anvil's account 0, allowed to register like the three agents, calls registerWallet
// itself, naming itself owner, for (i) a wallet made without a creator (with the wallet's real group
// key and committee), (ii) a creator's wallet id before its key generation has run (the id, the
// creator and the committee are public on the key-generation topic), and (iii) a creator's
// threshold-ECDSA wallet after it has signed. In each case the registrar's own proof is refused by
// every member's API (from outside this host), and every member drops it unread, signing nothing,
// when a peer outside the committee publishes it straight onto the signing topic (only a committee
// member's request counts there); the creator's proof still gets signatures that an
// outside verifier accepts (libsodium for Ed25519, ethers' recovery for ECDSA; the wallet without a
// creator signs for the operator of a member's host, as before); and every member reports the
// conflict, as an ERROR line and in /status. One committee carries all three.
#include <sodium.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "libs/base/hex.h"
#include "src/network/registry/abi.h"
#include "src/network/topics/messages.h"
#include "src/network/topics/topics.h"
#include "tests/chain/harness.h"
#include "tests/e2e/committee.h"
#include "tests/e2e/outside.h"
#include "tests/e2e/outside_peer.h"
#include "tests/e2e/owned.h"
#include "tests/e2e/stranger_requests.h"

namespace {
using namespace std::chrono_literals;
using nlohmann::json;
using namespace e2e::owned;
namespace topics = tallowmar::network::topics;
namespace sig = tallowmar::network::topics::signing;

// The factory's own owner (anvil's account 0, which deployed it) made itself a registrar.
const char* const kRegistrarKey = chain_test::kDevKeys[0];
const std::string kRegistrar = lower(chain_test::kDevAddresses[0]);

// registerWallet(walletId, publicKey, committee, 2, registrar) sent by the registrar itself.
void register_as_registrar(OwnedSetup& s, const std::string& wallet_id, const std::vector<std::uint8_t>& key,
                           const std::vector<std::string>& committee) {
  const std::vector<std::uint8_t> id(wallet_id.begin(), wallet_id.end());
  const auto receipt = s.anvil->send_from(
      chain_test::kDevAddresses[0], s.factory,
      tallowmar::network::registry::encode_register_wallet("3474c7c6", id, key, committee, 2, kRegistrar));
  ASSERT_EQ(receipt.value("status", ""), "0x1") << receipt.dump();
  ASSERT_EQ(chain_owner(*s.anvil, s.factory, wallet_id), kRegistrar);
}

// The committee as member 0 lists it for the wallet.
std::vector<std::string> listed_committee(e2e::Committee& committee, const std::string& wallet_id) {
  auto w = e2e::request({.url = committee[0].api("/wallets")}).json();
  for (const auto& x : w.value("wallets", json::array()))
    if (x.value("wallet_id", "") == wallet_id) return x.value("committee", std::vector<std::string>{});
  return {};
}

bool conflict_listed(e2e::Committee& committee, std::size_t member, const std::string& wallet_id) {
  auto st = e2e::request({.url = committee[member].api("/status")}).json();
  for (const auto& c : st.value("owner_conflicts", json::array()))
    if (c.value("wallet_id", "") == wallet_id && c.value("factory_owner", "") == kRegistrar &&
        !c.value("detail", "").empty())
      return true;
  return false;
}

bool registration_pending(e2e::Committee& committee, std::size_t member, const std::string& wallet_id) {
  auto st = e2e::request({.url = committee[member].api("/status")}).json();
  for (const auto& p : st.value("pending_registrations", json::array()))
    if (p.value("wallet_id", "") == wallet_id) return true;
  return false;
}

TEST(Registrar, AWalletAnswersToItsOwnRecordWhateverARegistrarWritesInTheFactory) {
  ASSERT_GE(sodium_init(), 0);
  // At debug level: the members tell of a stranger's sign request only there.
  OwnedSetup s(E2E_PRIMES_FIXTURE, "WalletFactory", e2e::kDebugLog);
  if (!s.outside) GTEST_SKIP() << s.skip_reason << " (the in-process suites cover the owner rule)";
  e2e::Committee& committee = *s.committee;
  s.anvil->send_from(chain_test::kDevAddresses[0], s.factory,
                     "0xc1bf1dcf" + word(chain_test::kDevAddresses[0]) + word("1"));

  // (ii) The creator's wallet id, taken before its key generation runs: the key is not known yet.
  const std::string taken = "e2e-registrar-taken";
  register_as_registrar(s, taken, std::vector<std::uint8_t>(32, 0x07), committee.peer_ids());
  const auto taken_key = unhex(s.create_wallet(taken, "ed25519", 60s, /*registered_on_chain=*/false));
  ASSERT_EQ(taken_key.size(), crypto_sign_PUBLICKEYBYTES);

  // (i) A wallet made without a creator (this host's operator asks for it), then recorded by the
  // registrar with its real group key and committee.
  const std::string unowned = "e2e-registrar-unowned";
  auto unowned_address = committee.create_wallet(unowned, "ed25519");
  ASSERT_TRUE(unowned_address) << committee.dump();
  const auto unowned_key = unhex(*unowned_address);
  register_as_registrar(s, unowned, unowned_key, listed_committee(committee, unowned));

  // (iii) A creator's threshold-ECDSA wallet that signs, and only then is recorded by the registrar.
  const std::string ecdsa = "e2e-registrar-ecdsa";
  const std::string ecdsa_address = s.create_wallet(ecdsa, "secp256k1", 90s, /*registered_on_chain=*/false);
  ASSERT_EQ(ecdsa_address.size(), 42u) << ecdsa_address;
  ASSERT_TRUE(harness::wait_until(
      [&] { return committee.count_in_output("complete for wallet " + ecdsa + " — adding to pool") >= 6; }, 120s))
      << committee.dump();
  // The creator's proof gets a signature, its digest's signer by ethers' recovery the wallet's address.
  int signed_count = 0;
  auto creator_signs_ecdsa = [&] {
    const std::string digest = "0x" + std::string(63, 'c') + std::to_string(signed_count++);
    auto r = s.outside->request({.method = "POST",
                                 .url = s.api(signed_count % 3, "/sign"),
                                 .body = s.sign_body(ecdsa, digest, kOwnerKey, e2e::unix_now(), digest).dump()});
    ASSERT_EQ(r.status, 200) << r.body;
    const std::string signature = s.await_signature(signed_count % 3, r.json()["request_id"]);
    ASSERT_EQ(signature.size(), 130u) << signature << "\n" << committee.dump();
    auto recovered = chain_test::ethers_oracle(
        json::array({{{"kind", "recover"}, {"digest", digest}, {"signature", "0x" + signature}}}));
    EXPECT_EQ(recovered.at(0).get<std::string>(), ecdsa_address) << "ethers recovers another signer";
  };
  creator_signs_ecdsa();
  register_as_registrar(s, ecdsa, std::vector<std::uint8_t>(33, 0x02), committee.peer_ids());

  e2e::OutsidePeer outsider("/ip4/127.0.0.1/tcp/" + std::to_string(committee[0].p2p_port) + "/p2p/" +
                            committee[0].peer_id);
  ASSERT_TRUE(harness::wait_until([&] { return outsider.connections() > 0 || outsider.failure(); }, 30s));
  ASSERT_FALSE(outsider.failure()) << *outsider.failure();

  struct Row {
    const char* what;
    std::string wallet;
    std::string api_refusal;  // what each member's API answers the registrar's proof
  };
  const std::string not_the_creator = "Signer does not match wallet owner (expected " + s.owner + ")";
  const Row rows[] = {
      {"(i) made without a creator", unowned, "wallet has no registered owner"},
      {"(ii) the creator's id taken first", taken, not_the_creator},
      {"(iii) the creator's ECDSA wallet after it signed", ecdsa, not_the_creator},
  };
  int n = 0;
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    const std::string message = "0x" + e2e::hex_of("to the registrar " + std::to_string(n));
    const std::string action = "0x" + e2e::hex_of("to the registrar " + std::to_string(n));
    for (std::size_t i = 0; i < committee.size(); ++i) {
      const std::uint64_t ts = e2e::unix_now();
      json body{{"wallet_id", row.wallet},
                {"message", message},
                {"owner_address", kRegistrar},
                {"owner_signature", s.proof(kRegistrarKey, row.wallet, action, ts)},
                {"timestamp", ts}};
      auto r = s.outside->request({.method = "POST", .url = s.api(i, "/sign"), .body = body.dump()});
      EXPECT_EQ(r.status, 403) << "member " << i << ": " << r.body;
      EXPECT_EQ(r.json().value("error", ""), row.api_refusal) << "member " << i;
    }

    // The same proof from a peer outside the committee, past every API check: every member drops
    // it before it reads the proof (no owner lookup, no refusal, no line at info level), so nothing
    // signs. Copies go under fresh ids until each member has told of one in its debug line.
    const std::string prefix = "registrar-" + std::to_string(n++) + "-" + outsider.id().substr(0, 8) + "-";
    sig::SignRequest request;
    request.wallet_id = row.wallet;
    request.message = unhex(message);
    request.owner_address = kRegistrar;
    request.auth_timestamp = e2e::unix_now();
    request.owner_signature = s.proof(kRegistrarKey, row.wallet, action, *request.auth_timestamp);
    EXPECT_TRUE(e2e::publish_until_each_drops(committee, outsider, prefix, row.wallet, [&](std::size_t k) {
      sig::SignRequest copy = request;
      copy.request_id = prefix + std::to_string(k);
      return copy;
    })) << committee.dump();
    const auto other = e2e::other_lines_naming(committee, prefix, row.wallet, outsider.id());
    EXPECT_TRUE(other.empty()) << other.size() << " other lines, the first: " << (other.empty() ? "" : other.front());
    EXPECT_EQ(committee.count_in_output("Received sign request " + prefix), 0u);
    EXPECT_EQ(committee.count_in_output("Sign round1 for " + prefix), 0u);
    EXPECT_EQ(committee.count_in_output("ECDSA partial signature broadcast for " + prefix), 0u);

    // Every member found the registrar's record and says so, once.
    for (std::size_t i = 0; i < committee.size(); ++i) {
      SCOPED_TRACE("member " + std::to_string(i));
      EXPECT_TRUE(harness::wait_until([&] { return conflict_listed(committee, i, row.wallet); }, 30s))
          << e2e::request({.url = committee[i].api("/status")}).body;
      EXPECT_EQ(committee.count_in_output(i, "🚨 Wallet " + row.wallet + ": the wallet factory's record names " +
                                                 kRegistrar + " as its owner and does not count"),
                1u)
          << committee[i].output();
    }
  }

  // The wallets still sign for whom they answer to.
  for (std::size_t i = 0; i < committee.size(); ++i) {
    SCOPED_TRACE("member " + std::to_string(i));
    const std::string message = "0x" + e2e::hex_of("for the creator " + std::to_string(i));
    auto r = s.outside->request({.method = "POST",
                                 .url = s.api(i, "/sign"),
                                 .body = s.sign_body(taken, message, kOwnerKey, e2e::unix_now(), message).dump()});
    ASSERT_EQ(r.status, 200) << r.body;
    const auto signature = unhex(s.await_signature(i, r.json()["request_id"]));
    const auto bytes = unhex(message);
    ASSERT_EQ(signature.size(), crypto_sign_BYTES) << committee.dump();
    EXPECT_EQ(crypto_sign_verify_detached(signature.data(), bytes.data(), bytes.size(), taken_key.data()), 0);
    // The committee's registration of the taken id ended with the conflict instead of waiting on.
    EXPECT_FALSE(registration_pending(committee, i, taken));
  }
  creator_signs_ecdsa();
  const std::string local_message = "0x" + e2e::hex_of("for this host's operator");
  auto local = committee.sign(1, unowned, local_message);
  ASSERT_TRUE(local) << committee.dump();
  const auto local_sig = unhex(*local);
  const auto local_bytes = unhex(local_message);
  ASSERT_EQ(local_sig.size(), crypto_sign_BYTES);
  EXPECT_EQ(crypto_sign_verify_detached(local_sig.data(), local_bytes.data(), local_bytes.size(), unowned_key.data()), 0);
}

// The owner rule where the factory has nothing beyond the calls every network's factory promises
// (no getWallet): a wallet made through /dkg/initiate is registered under its creator at once (no
// member fails to read the record, none keeps it pending), a registrar's record of an id taken
// first is still a conflict at every member, another key's proof is refused from outside and the
// creator's gets a signature that libsodium accepts.
TEST(Registrar, AFactoryWithOnlyThePromisedCallsRecordsWalletsUnderTheirCreators) {
  ASSERT_GE(sodium_init(), 0);
  OwnedSetup s(E2E_PRIMES_FIXTURE, "MinimalWalletFactory");
  if (!s.outside) GTEST_SKIP() << s.skip_reason << " (the chain suite covers the registration flow)";
  e2e::Committee& committee = *s.committee;
  s.anvil->send_from(chain_test::kDevAddresses[0], s.factory,
                     "0xc1bf1dcf" + word(chain_test::kDevAddresses[0]) + word("1"));

  const std::string taken = "e2e-minimal-taken";
  register_as_registrar(s, taken, std::vector<std::uint8_t>(32, 0x07), committee.peer_ids());
  const std::string owned = "e2e-minimal-owned";
  const auto key = unhex(s.create_wallet(owned, "ed25519", 60s));  // waits for the factory to name the creator
  ASSERT_EQ(key.size(), crypto_sign_PUBLICKEYBYTES);
  ASSERT_EQ(chain_owner(*s.anvil, s.factory, owned), s.owner) << committee.dump();
  s.create_wallet(taken, "ed25519", 60s, /*registered_on_chain=*/false);

  for (std::size_t i = 0; i < committee.size(); ++i) {
    SCOPED_TRACE("member " + std::to_string(i));
    EXPECT_TRUE(harness::wait_until([&] { return conflict_listed(committee, i, taken); }, 30s))
        << e2e::request({.url = committee[i].api("/status")}).body;
    EXPECT_TRUE(harness::wait_until([&] { return !registration_pending(committee, i, owned); }, 30s))
        << e2e::request({.url = committee[i].api("/status")}).body;
    EXPECT_EQ(committee.count_in_output(i, "record lookup failed"), 0u) << committee[i].output();
    EXPECT_EQ(committee.count_in_output(i, "🚨 Wallet " + owned + ":"), 0u) << committee[i].output();

    const std::string message = "0x" + e2e::hex_of("minimal factory " + std::to_string(i));
    const std::uint64_t ts = e2e::unix_now();
    json stranger{{"wallet_id", owned},
                  {"message", message},
                  {"owner_address", s.stranger},
                  {"owner_signature", s.proof(kStrangerKey, owned, message, ts)},
                  {"timestamp", ts}};
    auto refused = s.outside->request({.method = "POST", .url = s.api(i, "/sign"), .body = stranger.dump()});
    EXPECT_EQ(refused.status, 403) << refused.body;
    EXPECT_EQ(refused.json().value("error", ""), "Signer does not match wallet owner (expected " + s.owner + ")");

    auto r = s.outside->request(
        {.method = "POST", .url = s.api(i, "/sign"), .body = s.sign_body(owned, message, kOwnerKey, ts, message).dump()});
    ASSERT_EQ(r.status, 200) << r.body;
    const auto signature = unhex(s.await_signature(i, r.json()["request_id"]));
    const auto bytes = unhex(message);
    ASSERT_EQ(signature.size(), crypto_sign_BYTES) << committee.dump();
    EXPECT_EQ(crypto_sign_verify_detached(signature.data(), bytes.data(), bytes.size(), key.data()), 0);
  }
}

}  // namespace
