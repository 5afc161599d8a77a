// The on-chain client against a real EVM node: anvil at chain id 800800 with the test contracts,
// transactions signed locally by the node's account and mined by anvil.
#include <gtest/gtest.h>

#include <mutex>
#include <regex>
#include <set>
#include <thread>

#include "src/network/registry/abi.h"
#include "src/network/registry/fees.h"
#include "src/network/registry/hex_text.h"
#include "src/network/registry/registry.h"
#include "src/network/registry/rpc.h"
#include "src/network/registry/settings.h"
#include "src/network/registry/transaction.h"
#include "src/network/registry/wallet_factory.h"
#include "src/node/chain_seams.h"
#include "src/upgrade_monitor/upgrade_monitor.h"
#include "tests/chain/harness.h"

namespace reg = tallowmar::network::registry;
namespace um = tallowmar::upgrade_monitor;
namespace seams = tallowmar::node;
namespace api = tallowmar::api::rest;
using chain_test::Anvil;
using chain_test::kDevAddresses;
using chain_test::kDevKeys;
using chain_test::KeySigner;
using chain_test::LogCapture;
using nlohmann::json;

namespace {

// Written in decimal because u256_word parses decimal. SetUp passes it to the FeeCollector
// constructor, and the fee test expects it split between two recipients at 15000000000000 wei
// apiece.
constexpr const char* kSignatureFee = "30000000000000";  // 3e13 wei

// Overwrites the end of a fixed 52-character string with the digits of i spelled as letters, 0 as
// 'a' to 9 as 'j': 137 ends in "bdh". The filler is a capital 'A', so numbers of different lengths
// cannot collide. i must not be negative, since a minus sign has no letter here.
std::string peer_id(int i) {
  // 52 base58 characters, distinct per i, shaped like an Ed25519 peer id.
  std::string s = "12D3KooW" + std::string(44, 'A');
  std::string tail = std::to_string(i);
  // Base58 has no character '0', so raw digits could give an invalid id; 'a' to 'j' are all in the
  // alphabet.
  for (char& c : tail) c = static_cast<char>('a' + (c - '0'));
  s.replace(s.size() - tail.size(), tail.size(), tail);
  return s;
}
// The last octet stays within 1 to 250: 137 gives .138 and 999 gives .250. Ids 250 apart share an
// IP address but still differ in the /p2p/ part. The port is a parameter so that a test can change
// the address of the same peer.
std::string maddr(int i, int port = 9000) {
  return "/ip4/203.0.113." + std::to_string(i % 250 + 1) + "/tcp/" + std::to_string(port) + "/p2p/" + peer_id(i);
}

// Encodes a decimal amount as one 32-byte ABI word without "0x", ready to append to a selector or
// to constructor arguments. 30000000000000 becomes 1b48eb57e000 behind 52 zeros. It takes text
// because some amounts in these tests exceed 64 bits.
std::string u256_word(const std::string& decimal) {
  um::U256 v(decimal);
  std::string hex = v.str(0, std::ios_base::hex);
  for (char& c : hex) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  // The value must fit in 64 hex digits: the subtraction is unsigned and would wrap for a longer
  // one.
  return std::string(64 - hex.size(), '0') + hex;
}

// Waits until anvil has mined the transaction (its instant mining still runs behind the answer).
void mined(const std::string& url, const std::string& hash) {
  auto r = reg::poll_receipt(url, hash);
  // ASSERT_TRUE leaves only this helper, not the calling test, so the test carries on after a
  // missing receipt with the failure recorded. A receipt that reports a failed transaction is
  // caught by the next check instead.
  ASSERT_TRUE(r) << hash << ": " << r.error();
  EXPECT_TRUE(r.value()) << hash;
}

// Finds the first 0x followed by 64 lower-case hex digits, or returns an empty string. A contract
// or account address has only 40 digits, so one earlier in the line is not mistaken for a hash.
std::string tx_hash_in(const std::string& line) {
  std::smatch m;
  std::regex re("0x[0-9a-f]{64}");
  return std::regex_search(line, m, re) ? m.str() : "";
}

// Later matches overwrite earlier ones, so a message logged twice yields the newer transaction.
// The result is empty when no line has the marker, or when the last one that has it carries no
// hash. The hash is looked for in the whole line, not just behind the marker.
std::string last_hash_after(const LogCapture& log, std::string_view marker) {
  std::string hash;
  for (const auto& l : log.lines())
    if (l.find(marker) != std::string::npos) hash = tx_hash_in(l);
  return hash;
}

// Gives each test its own anvil process with freshly deployed contracts, so balances, nonces and
// registrations start from a known state. The client under test acts as dev account 1 unless a
// test calls install(); the other dev accounts play other agents or the contracts' owner through
// node->send_from.
class Chain : public ::testing::Test {
 protected:
  // The client's wallet, chain id and nonces are set through free functions, not through an
  // object, so they outlive a test and are reset before the new chain is used. The contracts are
  // deployed before the wallet is installed, so account 1 still has nonce 0 when a test begins.
  void SetUp() override {
    reg::testing::reset_settings();
    reg::testing::reset_nonces();
    reg::set_chain_id(800800);
    node = std::make_unique<Anvil>();
    registry = node->deploy("AgentRegistry");
    // The constructor argument travels as one ABI word.
    fees = node->deploy("FeeCollector", u256_word(kSignatureFee));
    factory = node->deploy("WalletFactory");
    install(kDevKeys[1]);
  }
  void TearDown() override { reg::testing::reset_settings(); }

  // Makes the client act as another account, as if a different node process had started. The
  // nonces are reset with the wallet so that the new account counts from the chain. The chain id
  // and wallet must be set after reset_settings, not before. A test may call this several times;
  // the last account stays in force until the next call.
  void install(const char* key) {
    reg::testing::reset_settings();
    reg::testing::reset_nonces();
    reg::set_chain_id(800800);
    // Shared ownership: the client signs with this object while the test reads its address.
    signer = std::make_shared<KeySigner>(key);
    reg::set_wallet(signer);
  }
  // "latest" counts mined transactions only, so one still waiting in the pool does not show. Base
  // 16 accepts the 0x prefix of the answer: "0x9" gives 9.
  std::uint64_t chain_nonce(const std::string& address) {
    return std::stoull(node->rpc("eth_getTransactionCount", json::array({address, "latest"}))["result"].get<std::string>(),
                       nullptr, 16);
  }
  std::string url() const { return node->url(); }

  // Held by pointer so that a test can destroy the node midway and watch the client lose its
  // endpoint. url() and chain_nonce() must not be called after that.
  std::unique_ptr<Anvil> node;
  std::string registry, fees, factory;
  std::shared_ptr<KeySigner> signer;
};

}  // namespace

TEST_F(Chain, RegisterDiscoverUpdateAfterRestartDeactivate) {
  // register_self, send_heartbeat and deactivate_self are judged by their log lines here, so the
  // capture has to exist before the first of them runs.
  LogCapture log;
  // Another agent registers first, under its own account.
  node->send_from(kDevAddresses[2], registry, reg::encode_two_strings("3ffbd47f", peer_id(2), maddr(2)),
                  "0x16345785D8A0000");

  reg::register_self(url(), registry, peer_id(1), maddr(1));
  EXPECT_TRUE(log.contains("✅ Registration confirmed on-chain — TX: 0x")) << log.dump();

  // An asker's own entry is left out of its result: of the two registered agents, peer 2 sees only
  // peer 1, and the next query shows the reverse.
  auto seen_by_other = reg::discover_peers(url(), registry, peer_id(2));
  ASSERT_EQ(seen_by_other.size(), 1u) << log.dump();
  EXPECT_EQ(seen_by_other[0], (reg::DiscoveredPeer{peer_id(1), maddr(1)}));
  auto seen_by_us = reg::discover_peers(url(), registry, peer_id(1));
  ASSERT_EQ(seen_by_us.size(), 1u);
  EXPECT_EQ(seen_by_us[0].peer_id, peer_id(2));
  EXPECT_TRUE(log.contains("🔍 Discovered 1 peer(s) from on-chain registry"));
  EXPECT_TRUE(log.contains("   📡 " + peer_id(2) + " → " + maddr(2)));

  // The payment address is the account that registered.
  auto paid = reg::resolve_payment_address(url(), registry, peer_id(1));
  ASSERT_TRUE(paid) << paid.error();
  EXPECT_EQ(paid.value(), signer->address());

  // A restart: the same peer id registers again, learns "Already registered" and updates, unpaid.
  reg::testing::reset_nonces();
  std::string before = node->balance(signer->address());
  // Only the port differs from the first registration, so finding 9100 below proves that the
  // stored address was replaced.
  reg::register_self(url(), registry, peer_id(1), maddr(1, 9100));
  EXPECT_TRUE(log.contains("📝 Already registered — updating multiaddr...")) << log.dump();
  EXPECT_TRUE(log.contains("✅ Multiaddr update confirmed on-chain — TX: 0x")) << log.dump();
  // Being already registered is a normal outcome of a restart, so it must not leave a warning in
  // the log.
  EXPECT_FALSE(log.contains("⚠️")) << log.dump();
  auto updated = reg::discover_peers(url(), registry, peer_id(2));
  ASSERT_EQ(updated.size(), 1u);
  EXPECT_EQ(updated[0].multiaddr, maddr(1, 9100));
  // Only gas was paid for the update, far less than the 0.1 ether fee.
  um::U256 spent = um::U256(before) - um::U256(node->balance(signer->address()));
  // The bound is 0.01 ether, a tenth of the registration fee. At the client's gas limit of
  // 1,048,576 and gas price of 1 gwei, a transaction costs at most about 0.001 ether, so gas alone
  // stays below the bound and a second fee would break it.
  EXPECT_LT(spent, um::U256("10000000000000000"));

  reg::send_heartbeat(url(), registry, peer_id(1));
  EXPECT_TRUE(log.contains("💓 Heartbeat sent — TX: 0x")) << log.dump();

  reg::deactivate_self(url(), registry, peer_id(1));
  EXPECT_TRUE(log.contains("✅ Deactivated on-chain — TX: 0x")) << log.dump();
  // The deactivation is logged with its hash when it is sent, which may be before it is in a
  // block. Without this wait the discovery below could still find the agent active.
  mined(url(), last_hash_after(log, "✅ Deactivated on-chain"));
  EXPECT_TRUE(reg::discover_peers(url(), registry, peer_id(2)).empty());
}

TEST_F(Chain, RevertReasonComesBackBareAndCostsNoNonce) {
  std::uint64_t nonce_before = chain_nonce(signer->address());
  // One wei is below the 0.1 ether fee, so the contract reverts.
  auto sent = reg::send_tx_with_value(url(), registry, reg::encode_two_strings("3ffbd47f", peer_id(1), maddr(1)), "0x1");
  ASSERT_FALSE(sent);
  // Compared whole: a prefix such as "execution reverted: " around the contract's reason would
  // fail here. Callers can then match the reason directly.
  EXPECT_EQ(sent.error(), "Insufficient registration fee");
  // The refused call used no nonce: the next send goes out with the chain's count and is mined.
  auto next = reg::send_tx(url(), registry, reg::encode_one_string("0fd6ff49", "nobody"));
  ASSERT_FALSE(next);
  EXPECT_EQ(next.error(), "Not agent owner");
  LogCapture log;
  reg::register_self(url(), registry, peer_id(1), maddr(1));
  EXPECT_TRUE(log.contains("✅ Registration confirmed on-chain")) << log.dump();
  // Two refused calls and one registration raise the count by exactly one. Had a refusal reserved
  // a nonce, the registration would have waited behind the gap and never been confirmed.
  EXPECT_EQ(chain_nonce(signer->address()), nonce_before + 1);

  // This value cannot be parsed at all, so the error speaks of the argument and not of a revert.
  auto malformed = reg::send_tx_with_value(url(), registry, "0x", "0xnot-hex");
  ASSERT_FALSE(malformed);
  EXPECT_TRUE(malformed.error().starts_with("Invalid value")) << malformed.error();
}

TEST_F(Chain, UnfundedFirstStartDoesNotStrandLaterTransactions) {
  // This key is none of anvil's prefunded dev accounts, so its balance is zero and it can pay
  // neither the fee nor gas.
  install("1111111111111111111111111111111111111111111111111111111111111111");
  LogCapture log;
  reg::register_self(url(), registry, peer_id(1), maddr(1));
  EXPECT_TRUE(log.contains("⚠️ On-chain registration failed: ")) << log.dump();
  // The failed start must leave the chain's count at 0, or the retry below would not prove
  // anything about gaps.
  EXPECT_EQ(chain_nonce(signer->address()), 0u);
  // Funds arrive; the same process registers with nonce 0, not behind a gap.
  node->send_from(kDevAddresses[0], signer->address(), "0x", "0xde0b6b3a7640000");
  // The account now holds 0xde0b6b3a7640000 wei, which is 1 ether, enough for the 0.1 ether fee
  // and gas. Nonces are deliberately not reset between the attempts, since the point is that the
  // running process recovers by itself.
  reg::register_self(url(), registry, peer_id(1), maddr(1));
  EXPECT_TRUE(log.contains("✅ Registration confirmed on-chain")) << log.dump();
  EXPECT_EQ(chain_nonce(signer->address()), 1u);
}

TEST_F(Chain, DiscoveryPagesThroughTheRegistryAndChecksEntries) {
  // 120 agents in three pages (50, 50, 20), our own among them; one more with a forged multiaddress.
  for (int i = 0; i < 120; ++i)
    node->send_from(kDevAddresses[i % 3 == 0 ? 2 : 3], registry,
                    reg::encode_two_strings("3ffbd47f", peer_id(100 + i), maddr(100 + i)), "0x16345785D8A0000");
  // The entry is stored under peer 999 but its multiaddress ends in the id of peer 5. The registry
  // accepts it, so the mismatch has to be noticed by the client that reads it.
  node->send_from(kDevAddresses[2], registry,
                  reg::encode_two_strings("3ffbd47f", peer_id(999), "/ip4/10.0.0.1/tcp/1/p2p/" + peer_id(5)),
                  "0x16345785D8A0000");
  LogCapture log;
  // The registry now holds 121 entries. Taking away the asker, peer 137, and the forged entry
  // leaves 119.
  auto peers = reg::discover_peers(url(), registry, peer_id(100 + 37));
  ASSERT_EQ(peers.size(), 119u) << log.dump();
  // Results keep the order of registration across page borders: the first is peer 100 and the last
  // is 100 + 119 = 219, as the forged entry came after it and was dropped.
  EXPECT_EQ(peers.front().peer_id, peer_id(100));
  EXPECT_EQ(peers.back().peer_id, peer_id(219));
  EXPECT_EQ(std::count_if(peers.begin(), peers.end(), [](auto& p) { return p.peer_id == peer_id(137); }), 0);
  EXPECT_TRUE(log.contains("Ignoring registry entry for peer " + peer_id(999))) << log.dump();
  EXPECT_TRUE(log.contains("🔍 Discovered 119 peer(s) from on-chain registry"));

  // The raw page query does not filter: from offset 100, 121 - 100 = 21 entries remain, the forged
  // one included. An offset past the end gives an empty page, not an error, which lets a paging
  // loop finish normally.
  auto page = reg::query_registry(url(), registry, 100, 50);
  ASSERT_TRUE(page) << page.error();
  EXPECT_EQ(page->size(), 21u);
  EXPECT_TRUE(reg::query_registry(url(), registry, 500, 50).value().empty());
}

TEST_F(Chain, WalletRegistrationAndOwnerLookup) {
  LogCapture log;
  // A 2-of-3 wallet with a 33-byte key. The owner is given in mixed case on purpose, because the
  // lookups below return it in lower case and a plain string comparison of the two would fail.
  reg::WalletRegistration w{url(), factory, "wallet-7", std::vector<std::uint8_t>(33, 0x02),
                            {peer_id(1), peer_id(2), peer_id(3)}, 2, "0x90F79bf6EB2c4f870365E785982E1f101E93b906"};
  // Account 1 has not been made a registrar yet, so the factory refuses. The caller gets the
  // reason, and the log explains it for the operator.
  auto refused = reg::register_wallet(w);
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().find("Not authorized registrar"), std::string::npos) << refused.error();
  EXPECT_TRUE(log.contains("⚠️ Wallet registration failed: agent not authorized as registrar on WalletFactory.")) << log.dump();

  // Account 0 switches our account on as a registrar; the trailing word 1 is the boolean true. The
  // unchanged request then goes through.
  node->send_from(kDevAddresses[0], factory,
                  "0xc1bf1dcf" + reg::address_word(signer->address()) + reg::number_word(1));
  auto sent = reg::register_wallet(w);
  ASSERT_TRUE(sent) << sent.error();
  EXPECT_TRUE(log.contains("✅ Wallet registered on-chain — TX: " + *sent)) << log.dump();
  // register_wallet returns once the transaction is sent, so the owner can be read reliably only
  // after it is mined.
  mined(url(), last_hash_after(log, "✅ Wallet registered on-chain"));
  auto owner = reg::get_wallet_owner(url(), factory, "wallet-7");
  ASSERT_TRUE(owner) << owner.error();
  EXPECT_EQ(owner.value(), "0x90f79bf6eb2c4f870365e785982e1f101e93b906");

  // What the factory stored is what we sent: the threshold word of getWallet(walletId), and the
  // whole record as the registrar reads it back.
  std::string stored = node->call(factory, reg::encode_one_string("a4e2df66", "wallet-7"));
  // Skips "0x" and two words of 64 digits, which leaves the third word, the threshold. Reading it
  // by hand keeps the check independent of the client's own decoder.
  EXPECT_EQ(stored.substr(2 + 128, 64), reg::number_word(2));
  auto record = reg::get_wallet_record(url(), factory, "wallet-7");
  ASSERT_TRUE(record) << record.error();
  EXPECT_EQ(record->owner, "0x90f79bf6eb2c4f870365e785982e1f101e93b906");
  EXPECT_EQ(record->wallet, (reg::FactoryWallet{w.public_key, w.committee, 2}));
  // An unknown id is not an error in this factory: it answers with the zero address and an empty
  // record. The record is present but blank, unlike the nullopt that a factory without getWallet
  // produces.
  auto unknown = reg::get_wallet_record(url(), factory, "unknown");
  ASSERT_TRUE(unknown) << unknown.error();
  EXPECT_EQ(unknown->owner, std::string(reg::kZeroAddress));
  EXPECT_EQ(unknown->wallet, reg::FactoryWallet{});
  // An answer cut short is an error, never a shorter record.
  auto bytes = reg::decode_hex(reg::strip_0x(stored)).value();
  // Drops the last 32-byte word, so the lengths given in the record point past the end of the
  // data.
  bytes.resize(bytes.size() - 32);
  auto cut = reg::decode_factory_wallet(bytes);
  ASSERT_FALSE(cut);
  EXPECT_TRUE(cut.error().starts_with("Truncated wallet record")) << cut.error();

  // Every committee member sends the same registration, so all but the first meet this refusal. It
  // comes back as an error for the caller to interpret, while the log treats it as information.
  auto again = reg::register_wallet(w);  // the next committee member
  ASSERT_FALSE(again);
  EXPECT_NE(again.error().find("Wallet exists"), std::string::npos) << again.error();
  EXPECT_TRUE(log.contains("📝 Wallet wallet-7 already registered on-chain")) << log.dump();
  EXPECT_EQ(reg::get_wallet_owner(url(), factory, "unknown").value(), std::string(reg::kZeroAddress));
}

// The committee's registration flow against a factory that has only the calls every network's
// factory promises (registration, owner query, registrar switch). anvil's account 0 deployed it and
// is a registrar outside any committee; accounts 1 and 2 are two members' node wallets; account 3
// is not a registrar.
TEST_F(Chain, AFactoryWithOnlyThePromisedCallsTakesTheCommitteesRegistrations) {
  const std::string minimal = node->deploy("MinimalWalletFactory");
  // Accounts 0, 1 and 2 become registrars. Account 3 is left out for the last case.
  for (int i : {0, 1, 2})
    node->send_from(kDevAddresses[0], minimal, "0xc1bf1dcf" + reg::address_word(kDevAddresses[i]) + reg::number_word(1));
  // The fixture is what it claims: getWallet is refused.
  ASSERT_TRUE(node->rpc("eth_call", json::array({json{{"to", minimal}, {"data", reg::encode_one_string("a4e2df66", "x")}},
                                                 "latest"}))
                  .contains("error"));
  const std::string creator = "0x90F79bf6EB2c4f870365E785982E1f101E93b906";
  const std::string zero(reg::kZeroAddress);
  // Builds requests that differ only in wallet id and owner. A zero owner stands for a wallet
  // without a creator.
  auto wallet = [&](const std::string& id, const std::string& owner) {
    return reg::WalletRegistration{url(), minimal, id, std::vector<std::uint8_t>(33, 0x02),
                                   {peer_id(1), peer_id(2), peer_id(3)}, 2, owner};
  };
  // The registrar's retries, without their back-off: anvil mines a transaction just after it
  // answered, so the attempt that sent it may find the factory's record not there yet.
  auto settle = [](const reg::WalletRegistration& w) {
    // Repeats only while the outcome says waiting, at most 100 times with 50 ms between, so about
    // 5 seconds. A success, conflict or refusal ends it at once. If time runs out, the waiting
    // outcome is returned and the caller's check of done fails.
    auto outcome = seams::attempt_registration(w);
    for (int i = 0; i < 100 && outcome.waiting; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      outcome = seams::attempt_registration(w);
    }
    return outcome;
  };
  // Owners read from the chain are in lower case, while the addresses used here are in mixed case.
  auto lower = [](std::string a) {
    for (char& c : a) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return a;
  };
  LogCapture log;

  {
    SCOPED_TRACE("the first member registers; the owner read back is the creator");
    auto done = settle(wallet("m-1", creator));
    EXPECT_TRUE(done.done) << done.detail << "\n" << log.dump();
    EXPECT_FALSE(done.conflict);
    EXPECT_EQ(reg::get_wallet_owner(url(), minimal, "m-1").value(), lower(creator));
    auto record = reg::get_wallet_record(url(), minimal, "m-1");
    ASSERT_TRUE(record) << record.error();
    EXPECT_EQ(record->owner, lower(creator));
    // The owner is known but the record is not, because this factory has no getWallet. nullopt
    // keeps "cannot be read" apart from an empty record.
    EXPECT_EQ(record->wallet, std::nullopt);
  }
  {
    SCOPED_TRACE("the next member finds the wallet registered and sends nothing");
    install(kDevKeys[2]);
    // A single attempt without settle is enough, since the block above already saw the
    // registration mined.
    auto done = seams::attempt_registration(wallet("m-1", creator));
    EXPECT_TRUE(done.done) << done.detail;
    EXPECT_FALSE(done.conflict);
    // A count of 0 shows that account 2 sent no transaction and spent no gas.
    EXPECT_EQ(chain_nonce(kDevAddresses[2]), 0u);
  }
  {
    SCOPED_TRACE("a registrar took the id first, naming itself");
    // Account 0 registers the id directly, bypassing the client, and names itself as owner where
    // the committee expects the creator.
    node->send_from(kDevAddresses[0], minimal,
                    reg::encode_register_wallet("3474c7c6", std::vector<std::uint8_t>{'m', '-', '2'},
                                                std::vector<std::uint8_t>(33, 0x02), std::vector<std::string>{peer_id(1)}, 2,
                                                kDevAddresses[0]));
    auto taken = seams::attempt_registration(wallet("m-2", creator));
    // Neither done nor waiting: another attempt would find the same foreign owner, so the conflict
    // is final and is reported with both addresses.
    EXPECT_FALSE(taken.done);
    EXPECT_FALSE(taken.waiting);
    ASSERT_TRUE(taken.conflict) << taken.detail;
    EXPECT_EQ(*taken.conflict, (api::OwnerConflict{"m-2", lower(kDevAddresses[0]), "the wallet answers to its creator " + creator}));
    // Account 2 is still installed from the previous block. The conflict was found by reading
    // alone, so its nonce has not moved.
    EXPECT_EQ(chain_nonce(kDevAddresses[2]), 0u);
  }
  {
    SCOPED_TRACE("a wallet without a creator: done once its transaction succeeded, for the next member too");
    install(kDevKeys[1]);
    // The owner cannot confirm this registration, because a zero owner is also what an
    // unregistered id reads back as. The success of the transaction is the evidence instead, which
    // is why the detail must say so.
    auto done = seams::attempt_registration(wallet("m-3", zero));
    EXPECT_TRUE(done.done) << done.detail << "\n" << log.dump();
    EXPECT_NE(done.detail.find("succeeded"), std::string::npos) << done.detail;
    install(kDevKeys[2]);
    auto next = seams::attempt_registration(wallet("m-3", zero));
    EXPECT_TRUE(next.done) << next.detail;
    EXPECT_FALSE(next.conflict);
  }
  {
    SCOPED_TRACE("another member's registration still waiting to be mined is no conflict");
    // With automatic mining off, a sent transaction stays in the pool, so the state between
    // sending and mining can be held for as long as the test needs.
    ASSERT_TRUE(node->rpc("evm_setAutomine", json::array({false})).contains("result"));
    // Sent as a raw request from account 2, whose key anvil holds. The gas limit of 0x100000 is
    // the 1,048,576 the client uses.
    const auto pending = node->rpc(
        "eth_sendTransaction",
        json::array({json{{"from", kDevAddresses[2]}, {"to", minimal}, {"gas", "0x100000"},
                          {"data", reg::encode_register_wallet("3474c7c6", std::vector<std::uint8_t>{'m', '-', '4'},
                                                               std::vector<std::uint8_t>(33, 0x02),
                                                               std::vector<std::string>{peer_id(1), peer_id(2), peer_id(3)}, 2,
                                                               creator)}}}));
    ASSERT_TRUE(pending.contains("result")) << pending.dump();
    install(kDevKeys[1]);
    // No block holds m-4 yet, so there is no owner to compare. The attempt has to ask for another
    // try and must not report a conflict.
    auto waiting = seams::attempt_registration(wallet("m-4", creator));
    EXPECT_FALSE(waiting.done);
    EXPECT_TRUE(waiting.waiting) << waiting.detail;
    EXPECT_FALSE(waiting.conflict) << waiting.detail;
    // The pending pool is mined first and automatic mining restored after it, so the retries in
    // settle and the next case meet a normally working node.
    ASSERT_TRUE(node->rpc("evm_mine", json::array()).contains("result"));
    ASSERT_TRUE(node->rpc("evm_setAutomine", json::array({true})).contains("result"));
    auto done = settle(wallet("m-4", creator));
    EXPECT_TRUE(done.done) << done.detail;
    EXPECT_FALSE(done.conflict);
    EXPECT_EQ(reg::get_wallet_owner(url(), minimal, "m-4").value(), lower(creator));
  }
  {
    SCOPED_TRACE("a node wallet that is no registrar is told what to do");
    install(kDevKeys[3]);
    auto refused = seams::attempt_registration(wallet("m-5", creator));
    // None of the three flags is set: retrying does not help and no other owner is involved. The
    // detail is all the operator gets, so it has to name the call to make and this node's own
    // address.
    EXPECT_FALSE(refused.done);
    EXPECT_FALSE(refused.waiting);
    EXPECT_FALSE(refused.conflict);
    EXPECT_TRUE(refused.detail.starts_with("Not authorized registrar: the WalletFactory's owner must call setRegistrar(" +
                                           signer->address() + ", true)"))
        << refused.detail;
  }
}

// Owner and record come from one block: another member's registration mined between the two reads
// (here by a proxy in front of anvil that mines once it has answered the owner query) is seen by
// neither, so it is no "record without an owner" conflict; the attempt goes on and finds it.
TEST_F(Chain, OwnerAndRecordOfAWalletAreReadAtOneBlock) {
  // Both members must be made registrars while automatic mining is still on; after the switch
  // below these transactions would stay pending.
  for (int i : {1, 2})
    node->send_from(kDevAddresses[0], factory, "0xc1bf1dcf" + reg::address_word(kDevAddresses[i]) + reg::number_word(1));
  // The registration of the other member. Our own request is later copied from it, so both
  // describe the same wallet and the record found must match.
  const reg::WalletRegistration theirs{url(), factory, "w-between", std::vector<std::uint8_t>(33, 0x03),
                                       {peer_id(1), peer_id(2), peer_id(3)}, 2, kDevAddresses[3]};
  ASSERT_TRUE(node->rpc("evm_setAutomine", json::array({false})).contains("result"));
  const std::vector<std::uint8_t> id(theirs.wallet_id.begin(), theirs.wallet_id.end());
  const auto pending = node->rpc(
      "eth_sendTransaction",
      json::array({json{{"from", kDevAddresses[2]}, {"to", factory}, {"gas", "0x100000"},
                        {"data", reg::encode_register_wallet("3474c7c6", id, theirs.public_key, theirs.committee,
                                                             theirs.threshold, theirs.creator)}}}));
  ASSERT_TRUE(pending.contains("result")) << pending.dump();

  // The handler runs on the proxy's side while the test thread waits in attempt_registration, so
  // the requests, the block number and the flag are shared between threads under this mutex.
  std::mutex mu;
  std::vector<json> requests;
  std::string head;  // the block number the proxy passed on
  bool mined_once = false;
  chain_test::CannedServer proxy([&](const std::string& body) {
    auto client = reg::build_client();
    auto answer = client->post_json(url(), body);
    // When anvil cannot be reached, the client gets an empty JSON object, which carries no result.
    if (!std::holds_alternative<std::string>(answer)) return std::string("{}");
    const json request = json::parse(body);
    std::lock_guard lock(mu);
    requests.push_back(request);
    if (request.value("method", "") == "eth_blockNumber" && head.empty())
      head = json::parse(std::get<std::string>(answer)).value("result", "");
    // The selector 0x2bf82765 marks the owner query. Its answer was fetched before this point, so
    // it still says the wallet has no owner, while the block mined here already holds the
    // registration. A following read at "latest" would then see a record without an owner. The
    // flag makes this happen once only.
    if (!mined_once && request.value("method", "") == "eth_call" &&
        request["params"][0].value("data", "").starts_with("0x2bf82765")) {
      mined_once = true;
      node->rpc("evm_mine", json::array());
      node->rpc("evm_setAutomine", json::array({true}));
    }
    return std::get<std::string>(answer);
  });
  auto ours = theirs;
  // Only the endpoint changes, so the attempt goes through the proxy while the test itself keeps
  // talking to anvil directly.
  ours.rpc_url = proxy.url();
  LogCapture log;
  const auto outcome = seams::attempt_registration(ours);
  EXPECT_TRUE(outcome.done) << outcome.detail << "\n" << log.dump();
  EXPECT_FALSE(outcome.conflict) << outcome.detail;

  std::lock_guard lock(mu);
  ASSERT_TRUE(mined_once);
  // The sequence needs three requests: the block number, the owner and the record.
  ASSERT_GE(requests.size(), 3u);
  EXPECT_EQ(requests[0]["method"], "eth_blockNumber");
  ASSERT_FALSE(head.empty());
  // Both reads must name the block number the proxy passed on, and not "latest". This is what
  // keeps the registration mined in between out of both answers.
  for (int i : {1, 2}) {
    EXPECT_EQ(requests[i]["method"], "eth_call");
    EXPECT_EQ(requests[i]["params"][1], head) << "read at another block than the one asked for";
  }
}

// What a factory's answer to getWallet means: a revert, in any node's words, or no answer at all is a
// factory without the call (the owner is all it tells); a node or transport failure is the lookup's.
TEST(FactoryRecord, AGetWalletThatIsNotThereIsNoRecordAndNoFailure) {
  // An address as an ABI word: 12 zero bytes, then the 20 bytes of the address.
  const std::string owner_word = "0x00000000000000000000000090f79bf6eb2c4f870365e785982e1f101e93b906";
  // One reply and what the lookup must make of it. An empty error means that the lookup succeeds,
  // and only then is available compared. A non-empty error is a prefix, because the text behind it
  // may come from the JSON or hex parser.
  struct Case {
    const char* why;
    std::string get_wallet_reply;  // the whole JSON-RPC reply
    bool available;                // a record read
    std::string error;             // the lookup's error, when it fails
  };
  // A valid record with nothing in it. The three head words give the key's offset 96, the
  // committee's offset 128 and threshold 0; the two words behind them, at bytes 96 and 128, are
  // the two zero lengths.
  const std::string empty_record = "0x" + reg::number_word(96) + reg::number_word(128) + reg::number_word(0) +
                                   reg::number_word(0) + reg::number_word(0);
  // Code -32000 appears both for a revert and for "header not found", so the code alone cannot
  // decide; the message has to. A result of a single zero word is valid hex but too short for a
  // record, and counts as a factory without the call.
  const Case cases[] = {
      {"code 3, no data", R"({"jsonrpc":"2.0","id":1,"error":{"code":3,"message":"execution reverted"}})", false, ""},
      {"code -32000", R"({"jsonrpc":"2.0","id":1,"error":{"code":-32000,"message":"execution reverted"}})", false, ""},
      {"another node's words",
       R"({"jsonrpc":"2.0","id":1,"error":{"code":-32603,"message":"Transaction reverted: function selector was not recognized and there's no fallback function"}})",
       false, ""},
      {"a reason", R"({"jsonrpc":"2.0","id":1,"error":{"code":3,"message":"execution reverted: Not found","data":"0x08c379a0"}})",
       false, ""},
      {"a fallback that answers nothing", R"({"jsonrpc":"2.0","id":1,"result":"0x"})", false, ""},
      {"a getWallet of another shape", R"({"jsonrpc":"2.0","id":1,"result":"0x)" + std::string(64, '0') + R"("})", false,
       ""},
      {"the record of an unknown id", R"({"jsonrpc":"2.0","id":1,"result":")" + empty_record + R"("})", true, ""},
      {"the node is behind", R"({"jsonrpc":"2.0","id":1,"error":{"code":-32000,"message":"header not found"}})", false,
       "RPC error: header not found"},
      {"the node's error without a message", R"({"jsonrpc":"2.0","id":1,"error":{"code":-32000}})", false,
       "RPC error: unknown"},
      {"not JSON", "<html>502</html>", false, "Invalid JSON: "},
      {"not hex", R"({"jsonrpc":"2.0","id":1,"result":"0xzz"})", false, "Invalid hex in RPC result: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    std::vector<std::string> blocks;
    // Answers the block number with 0x1f and the owner query with a fixed owner, so the getWallet
    // reply is the only thing that varies between cases. The block named in each call is kept for
    // the check below.
    chain_test::CannedServer stub([&](const std::string& body) -> std::string {
      const json request = json::parse(body);
      if (request["method"] == "eth_blockNumber") return R"({"jsonrpc":"2.0","id":1,"result":"0x1f"})";
      blocks.push_back(request["params"][1].get<std::string>());
      const std::string data = request["params"][0]["data"];
      if (data.starts_with("0x2bf82765")) return R"({"jsonrpc":"2.0","id":1,"result":")" + owner_word + R"("})";
      return c.get_wallet_reply;
    });
    auto record = reg::get_wallet_record(stub.url(), "0x5fbdb2315678afecb367f032d93f642f64180aa3", "w");
    // Holds for the failing cases too: the owner was read and getWallet was tried, both at block
    // 0x1f, before the lookup gave its verdict.
    EXPECT_EQ(blocks, (std::vector<std::string>{"0x1f", "0x1f"}));
    if (!c.error.empty()) {
      ASSERT_FALSE(record);
      EXPECT_TRUE(record.error().starts_with(c.error)) << record.error();
      continue;
    }
    ASSERT_TRUE(record) << record.error();
    EXPECT_EQ(record->owner, "0x90f79bf6eb2c4f870365e785982e1f101e93b906");
    EXPECT_EQ(record->block, 0x1fu);
    EXPECT_EQ(record->wallet.has_value(), c.available);
  }
}

// The fixed gas limit of 1,048,576 holds about a dozen committee members in the test factory; a
// larger committee is refused at the dry run, before a nonce or gas is spent.
TEST_F(Chain, OutOfGasIsCaughtBeforeSending) {
  // Our account is made a registrar first, so that the refusal below can only come from the size
  // of the committee.
  node->send_from(kDevAddresses[0], factory, "0xc1bf1dcf" + reg::address_word(signer->address()) + reg::number_word(1));
  std::vector<std::string> committee;
  // Thirty members are well beyond what the gas limit holds.
  for (int i = 0; i < 30; ++i) committee.push_back(peer_id(i));
  std::vector<std::uint8_t> pk(33, 2);
  auto data = reg::encode_register_wallet("3474c7c6", std::vector<std::uint8_t>{'w'}, pk, committee, 2, kDevAddresses[3]);
  auto sent = reg::send_tx_with_value(url(), factory, data, "0x0");
  ASSERT_FALSE(sent);
  EXPECT_NE(sent.error().find("OutOfGas"), std::string::npos) << sent.error();
  EXPECT_EQ(chain_nonce(signer->address()), 0u);
}

TEST_F(Chain, FeePaidToTheCommitteeAndWithdrawn) {
  // Our agent (account 1) and a second agent (account 2) are registered.
  reg::register_self(url(), registry, peer_id(1), maddr(1));
  node->send_from(kDevAddresses[2], registry, reg::encode_two_strings("3ffbd47f", peer_id(2), maddr(2)),
                  "0x16345785D8A0000");
  LogCapture log;
  // Of the three members only two have an address to pay; the unknown one is dropped without
  // failing the call.
  std::vector<std::string> committee{peer_id(1), peer_id(2), peer_id(404)};  // 404 is unknown
  auto recipients = reg::resolve_committee_addresses(url(), registry, committee, signer->address());
  EXPECT_EQ(recipients, (std::vector<std::string>{kDevAddresses[2], kDevAddresses[1]}));  // byte order

  auto paid = reg::collect_fee(url(), fees, "wallet-7", recipients);
  ASSERT_TRUE(paid) << paid.error();
  EXPECT_TRUE(log.contains("💰 Fee collected for wallet wallet-7 — TX: " + paid.value())) << log.dump();
  mined(url(), paid.value());
  // Asks the fee contract for one account's balance of earnings and turns the hex answer into
  // decimal for comparison.
  auto earned = [&](const std::string& who) {
    return chain_test::quantity_to_decimal(node->call(fees, "0x543fd313" + reg::address_word(who)));
  };
  // The fee of 30000000000000 wei is split evenly between the two recipients. The unknown member
  // has no share, so nothing is held back for it.
  EXPECT_EQ(earned(kDevAddresses[1]), "15000000000000");
  EXPECT_EQ(earned(kDevAddresses[2]), "15000000000000");

  // The command loop's fee task pays again and tells the hash it sent and the amount in decimal wei.
  auto task = reg::fee_collection_task({url(), fees, registry, signer->address(), "wallet-7", committee});
  ASSERT_TRUE(task) << task.error();
  // Two payments are in the log by now, and the last one must be the task's.
  EXPECT_EQ(task->tx_hash, last_hash_after(log, "💰 Fee collected"));
  mined(url(), task->tx_hash);
  // This is the whole fee, not a share. Each member's earnings grow by another 15000000000000,
  // which doubles them.
  EXPECT_EQ(task->fee_wei, "30000000000000");
  EXPECT_EQ(earned(kDevAddresses[1]), "30000000000000");

  // Taken only after the second payment is mined; otherwise its fee and gas would fall into the
  // difference measured below.
  std::string before = node->balance(signer->address());
  reg::claim_earnings(url(), fees);
  std::string line;
  for (const auto& l : log.lines())
    if (l.find("💸 Earnings withdrawn — TX: ") != std::string::npos) line = l;
  // Stops here if nothing was withdrawn, since the receipt lookup below needs a hash.
  ASSERT_FALSE(line.empty()) << log.dump();
  mined(url(), tx_hash_in(line));
  json receipt = node->rpc("eth_getTransactionReceipt", json::array({tx_hash_in(line)}))["result"];
  // Gas used times the price actually charged gives the exact cost, so the balance can be checked
  // to the wei: the old balance plus 30000000000000 minus this cost.
  um::U256 gas = um::U256(chain_test::quantity_to_decimal(receipt["gasUsed"].get<std::string>())) *
                 um::U256(chain_test::quantity_to_decimal(receipt["effectiveGasPrice"].get<std::string>()));
  EXPECT_EQ(um::U256(node->balance(signer->address())), um::U256(before) + um::U256("30000000000000") - gas);
  EXPECT_EQ(earned(kDevAddresses[1]), "0");

  // Nothing left: the contract's "No earnings" is expected and silent.
  std::size_t lines_before = log.lines().size();
  reg::claim_earnings(url(), fees);
  EXPECT_EQ(log.lines().size(), lines_before) << log.dump();
}

TEST_F(Chain, ConcurrentSendsTakeDistinctNoncesAndAllAreMined) {
  // The agent must exist before the concurrent calls, which the contract accepts only from its
  // owner. This uses nonce 0.
  reg::register_self(url(), registry, peer_id(1), maddr(1));
  std::vector<std::thread> threads;
  // Sized before the threads start, and each thread writes only its own element, so no lock is
  // needed. join() makes the results visible to the test thread.
  std::vector<std::string> hashes(8);
  for (int i = 0; i < 8; ++i)
    threads.emplace_back([&, i] {
      auto h = reg::send_tx(url(), registry, reg::encode_one_string("0fd6ff49", peer_id(1)));
      // An error is stored as text and reported after the join, where the check for a leading "0x"
      // turns it into a failure showing its reason.
      hashes[i] = h ? h.value() : "error: " + h.error();
    });
  for (auto& t : threads) t.join();
  std::set<std::uint64_t> nonces;
  for (const auto& h : hashes) {
    ASSERT_TRUE(h.starts_with("0x")) << h;
    // The sends reach anvil in any order; one that arrives ahead of its nonce waits in the pool
    // and, on a loaded machine, may not be in a block within the receipt poll's 7.5 s. Wait for
    // anvil (a block asked for every 2 s mines whatever is pending), then the poll must find it.
    for (int i = 0; i < 120 && node->rpc("eth_getTransactionReceipt", json::array({h}))["result"].is_null(); ++i) {
      // Runs on every fourth round of 500 ms, hence every 2 s; 120 rounds give each transaction
      // about a minute.
      if (i % 4 == 3) node->rpc("evm_mine", json::array());
      std::this_thread::sleep_for(std::chrono::milliseconds(500));
    }
    auto mined = reg::poll_receipt(url(), h);
    ASSERT_TRUE(mined) << mined.error();
    EXPECT_TRUE(mined.value());
    // Nonce, price, gas and chain id are read from the mined transaction, so they are the values
    // that were really signed.
    json tx = node->rpc("eth_getTransactionByHash", json::array({h}))["result"];
    nonces.insert(std::stoull(tx["nonce"].get<std::string>(), nullptr, 16));
    // 0x3b9aca00 is 1,000,000,000 wei or 1 gwei, 0x100000 is 1,048,576 gas, and 0xc3820 is chain
    // id 800800.
    EXPECT_EQ(tx["gasPrice"], "0x3b9aca00");
    EXPECT_EQ(tx["gas"], "0x100000");
    EXPECT_EQ(tx["chainId"], "0xc3820");
  }
  // A set drops duplicates, so eight entries mean eight different nonces. The final count of 9,
  // one registration and eight sends, shows there was no gap among them.
  EXPECT_EQ(nonces.size(), 8u);
  EXPECT_EQ(chain_nonce(signer->address()), 9u);
}

TEST_F(Chain, UpgradeMonitorSeesProposalsPausesAndResolutions) {
  LogCapture log;
  um::UpgradeMonitor monitor(url(), registry, fees, factory);
  // A poll with nothing proposed gives the baseline: later results come from the transactions
  // below and not from the deployment.
  EXPECT_TRUE(monitor.poll().empty());
  EXPECT_TRUE(monitor.active_alerts().empty());
  EXPECT_TRUE(monitor.paused_contracts().empty());

  // A registration-fee change and an implementation upgrade on the wallet factory.
  node->send_from(kDevAddresses[0], registry,
                  "0x8a79ca11" + u256_word("100000000000000000") + reg::number_word(1'700'000'000));
  std::string impl = "0x" + std::string(38, '0') + "ab";
  node->send_from(kDevAddresses[0], factory, "0x5b6dee4c" + reg::address_word(impl) + reg::number_word(1'700'000'100));
  // A signature fee above 2^64 wei is shown exactly.
  node->send_from(kDevAddresses[0], fees, "0xc9e0df72" + u256_word("20000000000000000000") + reg::number_word(5));
  node->send_from(kDevAddresses[0], fees, "0x16c38b3c" + reg::number_word(1));

  // The alerts follow the order of the contracts, registry, fee collector, factory, and not the
  // order of proposing: the factory's upgrade was sent before the signature fee yet comes last.
  auto fresh = monitor.poll();
  ASSERT_EQ(fresh.size(), 3u) << log.dump();
  EXPECT_EQ(fresh[0].contract_name, "AgentRegistry");
  EXPECT_EQ(fresh[0].proposal_type, um::ProposalType::RegistrationFeeChange);
  // The proposal time plus a delay of 172,800 seconds, or 48 hours: 1,700,000,000 + 172,800.
  EXPECT_EQ(fresh[0].executable_at, 1'700'172'800u);
  EXPECT_EQ(fresh[0].details, "new fee: 100000000000000000 wei (0.100000 ETH)");
  // 20000000000000000000 is more than 2^64, about 1.8e19, so a 64-bit amount would have wrapped.
  EXPECT_EQ(fresh[1].details, "new fee: 20000000000000000000 wei (20.000000 ETH)");
  EXPECT_EQ(fresh[2].proposal_type, um::ProposalType::ImplementationUpgrade);
  EXPECT_EQ(fresh[2].details, "new implementation: " + impl);
  // Compares the serialized text, so the order of the keys counts as well as their values. The raw
  // strings need the delimiter j because the text itself contains a closing parenthesis followed
  // by a quote.
  EXPECT_EQ(um::to_json(fresh[0]).dump(),
            R"j({"contract_name":"AgentRegistry","contract_address":")j" + registry +
                R"j(","proposal_type":"RegistrationFeeChange","proposed_at":1700000000,"executable_at":1700172800,"details":"new fee: 100000000000000000 wei (0.100000 ETH)"})j");
  // The executable time has already passed, so the remaining time shows as 0.0h and not as a
  // negative number.
  EXPECT_EQ(log.count("=== REGISTRATION FEE CHANGE === AgentRegistry (" + registry + ") | executable at: 1700172800 (in 0.0h)"), 1u)
      << log.dump();
  EXPECT_EQ(log.count("=== UPGRADE PROPOSED === WalletFactory"), 1u);
  // A pause is a state and not a proposal, so it is kept in its own list and is not among the
  // three alerts.
  EXPECT_EQ(monitor.paused_contracts(), std::vector<std::string>{"FeeCollector"});
  EXPECT_EQ(log.count("=== CONTRACT PAUSED === FeeCollector"), 1u);

  // Seen again: not returned, not announced again, still active.
  EXPECT_TRUE(monitor.poll().empty());
  EXPECT_EQ(monitor.active_alerts().size(), 3u);
  EXPECT_EQ(log.count("=== REGISTRATION FEE CHANGE ==="), 1u);
  EXPECT_EQ(log.count("=== CONTRACT PAUSED ==="), 1u);

  // The fee proposal is withdrawn and the collector unpaused.
  node->send_from(kDevAddresses[0], registry, "0x8a79ca11" + reg::number_word(0) + reg::number_word(0));
  node->send_from(kDevAddresses[0], fees, "0x16c38b3c" + reg::number_word(0));
  // poll() returns new proposals only. One that has gone shows in the log and in the shorter list
  // of active alerts.
  EXPECT_TRUE(monitor.poll().empty());
  EXPECT_TRUE(log.contains("Proposal resolved: REGISTRATION FEE CHANGE on AgentRegistry (" + registry + ")")) << log.dump();
  EXPECT_TRUE(log.contains("Contract unpaused: FeeCollector (" + fees + ")"));
  EXPECT_EQ(monitor.active_alerts().size(), 2u);
  EXPECT_TRUE(monitor.paused_contracts().empty());

  // The endpoint goes away: the proposals are unknown, not resolved.
  node.reset();
  // A failed read must not be taken for a cleared proposal, or an outage would drop the two
  // remaining alerts. The count of one resolution below is the one from before.
  EXPECT_TRUE(monitor.poll().empty());
  EXPECT_EQ(monitor.active_alerts().size(), 2u);
  EXPECT_EQ(log.count("Proposal resolved:"), 1u) << log.dump();
}

TEST_F(Chain, MonitorAddressProposalsAndSkippedContracts) {
  LogCapture log;
  // A zero pending implementation is no upgrade, whatever its time; a zero treasury is reported.
  node->send_from(kDevAddresses[0], registry, "0x5b6dee4c" + reg::number_word(0) + reg::number_word(1234));
  node->send_from(kDevAddresses[0], fees, "0x8f810f4a" + reg::number_word(0) + reg::number_word(77));
  // A small address with its leading zeros written out, so the test also shows that the details
  // print an address at full length.
  std::string reserve = "0x" + std::string(39, '0') + "5";
  node->send_from(kDevAddresses[0], fees, "0x3433676a" + reg::address_word(reserve) + reg::number_word(78));
  node->send_from(kDevAddresses[0], fees, "0x16c38b3c" + reg::number_word(1));

  // An empty address leaves the fee collector out: neither its two proposals nor its pause is
  // seen. The registry's zero implementation yields nothing either, so the poll is empty.
  um::UpgradeMonitor skipping(url(), registry, "", factory);
  EXPECT_TRUE(skipping.poll().empty());
  EXPECT_TRUE(skipping.paused_contracts().empty());

  um::UpgradeMonitor monitor(url(), registry, fees, factory);
  auto fresh = monitor.poll();
  // The treasury and the reserve change remain. A zero address means "no proposal" for an
  // implementation but not for the treasury.
  ASSERT_EQ(fresh.size(), 2u) << log.dump();
  EXPECT_EQ(fresh[0].proposal_type, um::ProposalType::TreasuryChange);
  EXPECT_EQ(fresh[0].details, "new treasury: " + std::string(reg::kZeroAddress));
  EXPECT_EQ(fresh[1].proposal_type, um::ProposalType::ReserveChange);
  EXPECT_EQ(fresh[1].details, "new reserve: " + reserve);
  // The same 48-hour delay applies to address changes: 78 + 172,800.
  EXPECT_EQ(fresh[1].executable_at, 78u + 172800u);
  EXPECT_TRUE(log.contains("=== TREASURY ADDRESS CHANGE === FeeCollector (" + fees + ")")) << log.dump();
}
