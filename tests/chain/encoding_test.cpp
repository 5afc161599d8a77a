// Encodings and exchange rules of the on-chain client, checked without a chain: published vectors,
// ethers 6 as oracle, and canned HTTP answers for the JSON-RPC error rules.
#include <gtest/gtest.h>

#include <set>
#include <thread>

#include "libs/base/hex.h"
#include "libs/ec/keccak.h"
#include "src/network/networks/networks.h"
#include "src/network/registry/abi.h"
#include "src/network/registry/fees.h"
#include "src/network/registry/hex_text.h"
#include "src/network/registry/registry.h"
#include "src/network/registry/rpc.h"
#include "src/network/registry/settings.h"
#include "src/network/registry/transaction.h"
#include "src/network/registry/wallet_factory.h"
#include "src/upgrade_monitor/upgrade_monitor.h"
#include "tests/chain/harness.h"

namespace reg = tallowmar::network::registry;
namespace um = tallowmar::upgrade_monitor;
using chain_test::CannedServer;
using chain_test::KeySigner;
using nlohmann::json;

namespace {

std::string hex(const reg::Bytes& b) { return base::to_hex(b); }
reg::Bytes bytes(std::string_view h) { return base::from_hex(h, true).value(); }
std::string word(std::uint64_t n) { return reg::number_word(n); }
std::string rpc_reply(const json& body) { return body.dump(); }

}  // namespace

// The example of EIP-155 itself: nonce 9, 20 gwei, 21000 gas, 1 ether to 0x3535..., chain id 1.
TEST(LegacyTransaction, ReproducesTheEip155ExampleByteForByte) {
  KeySigner signer("4646464646464646464646464646464646464646464646464646464646464646");
  reg::LegacyTransaction tx;
  tx.nonce = 9;
  tx.gas_price = 20'000'000'000;
  tx.gas_limit = 21000;
  tx.to = bytes("3535353535353535353535353535353535353535");
  tx.value = reg::parse_hex_u256("0xde0b6b3a7640000").value();
  tx.chain_id = 1;
  EXPECT_EQ(hex(reg::signing_payload(tx)),
            "ec098504a817c800825208943535353535353535353535353535353535353535880de0b6b3a764000080018080");
  EXPECT_EQ(base::to_hex(ec::keccak256(reg::signing_payload(tx))),
            "daf5a779ae972f972197303d7b574746c7ef83eadac0f2791ad23db92e4c8e53");
  auto raw = reg::sign_legacy_transaction(tx, signer);
  ASSERT_TRUE(raw) << raw.error();
  EXPECT_EQ(hex(raw.value()),
            "f86c098504a817c800825208943535353535353535353535353535353535353535880de0b6b3a76400008025a028ef61340b"
            "d939bc2195fe537567866003e1a15d3c71ff63e1590620aa636276a067cbe9d8997f761aecb703304b3800ccf555c9f3dc"
            "64214b297fb1966a3b6d83");
}

struct RlpCase {
  const char* why;
  reg::Bytes encoded;
  const char* expected;
};

TEST(Rlp, EdgeCasesOfLengthPrefixes) {
  reg::Bytes b55(55, 0xaa), b56(56, 0xbb);
  std::vector<reg::Bytes> items56 = {reg::rlp_encode_bytes(reg::Bytes(54, 1))};  // 1 + 54 + 1 = 56 payload
  items56[0] = reg::rlp_encode_bytes(reg::Bytes(54, 1));
  items56.push_back(reg::rlp_encode_u64(1));
  const RlpCase cases[] = {
      {"zero is the empty string", reg::rlp_encode_u64(0), "80"},
      {"127 is a byte of its own", reg::rlp_encode_u64(127), "7f"},
      {"128 needs a prefix", reg::rlp_encode_u64(128), "8180"},
      {"two bytes", reg::rlp_encode_u64(1024), "820400"},
      {"u64 max", reg::rlp_encode_u64(UINT64_MAX), "88ffffffffffffffff"},
      {"single zero byte stays", reg::rlp_encode_bytes(bytes("00")), "00"},
      {"single 0x80 byte gets a prefix", reg::rlp_encode_bytes(bytes("80")), "8180"},
      {"empty list", reg::rlp_encode_list(std::vector<reg::Bytes>{}), "c0"},
  };
  for (const auto& c : cases) EXPECT_EQ(hex(c.encoded), c.expected) << c.why;
  EXPECT_EQ(hex(reg::rlp_encode_bytes(b55)), "b7" + std::string(110, 'a'));
  EXPECT_EQ(hex(reg::rlp_encode_bytes(b56)), "b838" + std::string(112, 'b'));
  auto list = reg::rlp_encode_list(items56);
  EXPECT_EQ(hex(list).substr(0, 4), "f838");
  EXPECT_EQ(list.size(), 58u);
}

TEST(HexQuantity, ParsesWeiAndRefusesMalformedValues) {
  EXPECT_EQ(hex(reg::parse_hex_u256("0x0").value()), "");
  EXPECT_EQ(hex(reg::parse_hex_u256("0x").value()), "");
  EXPECT_EQ(hex(reg::parse_hex_u256("0").value()), "");
  EXPECT_EQ(hex(reg::parse_hex_u256("0x16345785D8A0000").value()), "016345785d8a0000");
  EXPECT_EQ(hex(reg::parse_hex_u256("0x1").value()), "01");
  EXPECT_EQ(hex(reg::parse_hex_u256("0x00ff").value()), "ff");
  EXPECT_EQ(hex(reg::parse_hex_u256("0x" + std::string(64, 'f')).value()), std::string(64, 'f'));
  // A malformed amount must never become a transaction that sends zero.
  EXPECT_FALSE(reg::parse_hex_u256("0xzz"));
  EXPECT_FALSE(reg::parse_hex_u256("0x1" + std::string(64, '0')));  // 257 bits
}

TEST(HexPadded, PadsToWholeWords) {
  EXPECT_EQ(reg::hex_padded(base::as_bytes("abc")), "616263" + std::string(58, '0'));
  EXPECT_EQ(reg::hex_padded(reg::Bytes(32, 0x11)), std::string(64, '1'));
  EXPECT_EQ(reg::hex_padded({}), "");
}

TEST(CallData, WordLayoutsOfTheHandWrittenEncoders) {
  auto empty = reg::encode_one_string("0fd6ff49", "");
  EXPECT_EQ(empty, "0x0fd6ff49" + word(32) + word(0));
  EXPECT_EQ(empty.size(), 138u);
  EXPECT_EQ(reg::encode_one_string("0fd6ff49", "abc"),
            "0x0fd6ff49" + word(32) + word(3) + "616263" + std::string(58, '0'));
  std::string peer(52, 'Q');
  EXPECT_EQ(reg::encode_two_strings("3ffbd47f", peer, "x").substr(10, 128), word(64) + word(160));
  EXPECT_EQ(reg::encode_one_string("00000000", std::string(32, 'a')).size(), 10u + 64 * 3);
  EXPECT_EQ(reg::encode_one_string("00000000", std::string(33, 'a')).size(), 10u + 64 * 4);
  EXPECT_EQ(reg::encode_collect_fee("w1", {}),
            "0xddd9c849" + word(64) + word(128) + word(2) + "7731" + std::string(60, '0') + word(0));
  std::string mixed = "0xAbCdEf0123456789aBcDeF0123456789AbCdEf01";
  std::vector<std::string> one{mixed};
  EXPECT_EQ(reg::encode_collect_fee("w1", one).substr(10 + 64 * 5), std::string(24, '0') + mixed.substr(2));
  EXPECT_EQ(reg::address_word(mixed), reg::address_word(mixed.substr(2)));
}

TEST(CallData, WalletRegistrationRecord) {
  std::string creator = "0xAbCdEf0123456789aBcDeF0123456789AbCdEf01";
  std::vector<std::string> committee{"A", "B"};
  reg::Bytes pk(33, 0x02);
  auto data = reg::encode_register_wallet("3474c7c6", base::as_bytes("w1"), pk, committee, 2, creator);
  std::string expected = "0x3474c7c6" + word(160) + word(224) + word(320) + word(2) + std::string(24, '0') +
                         creator.substr(2) + word(2) + "7731" + std::string(60, '0') + word(33) +
                         reg::hex_padded(pk) + word(2) + word(64) + word(128) + word(1) + "41" +
                         std::string(62, '0') + word(1) + "42" + std::string(62, '0');
  EXPECT_EQ(data, expected);
  auto bare = reg::encode_register_wallet("3474c7c6", {}, {}, {}, 1, "0x0x" + creator.substr(2));
  EXPECT_EQ(bare.substr(10, 64 * 5),
            word(160) + word(192) + word(224) + word(1) + std::string(24, '0') + creator.substr(2));
  EXPECT_EQ(bare.substr(10 + 64 * 5), word(0) + word(0) + word(0));
}

// The page decoder: truncation stops quietly, bad text fails the page.
TEST(PageDecoder, ShortTruncatedAndMalformedPages) {
  EXPECT_TRUE(reg::decode_string_arrays("0x").value().empty());
  EXPECT_TRUE(reg::decode_string_arrays("").value().empty());
  EXPECT_TRUE(reg::decode_string_arrays("0x" + word(64)).value().empty());
  auto odd = reg::decode_string_arrays("0x" + std::string(129, '0'));
  ASSERT_FALSE(odd);
  EXPECT_TRUE(odd.error().starts_with("Invalid hex: ")) << odd.error();

  auto str = [](std::string_view s) { return word(s.size()) + reg::hex_padded(base::as_bytes(s)); };
  // (["p1","p2"], ["m1"]): two ids, one multiaddress.
  std::string ids = word(2) + word(64) + word(128) + str("p1") + str("p2");
  std::string addrs = word(1) + word(32) + str("m1");
  auto mismatch = reg::decode_string_arrays("0x" + word(64) + word(64 + ids.size() / 2) + ids + addrs);
  ASSERT_FALSE(mismatch);
  EXPECT_EQ(mismatch.error(), "Array length mismatch: 2 vs 1");

  // A count of 5 with two complete strings in each array yields the two.
  std::string beyond = word(UINT64_MAX) + word(UINT64_MAX) + word(UINT64_MAX);
  std::string ids5 = word(5) + word(160) + word(224) + beyond + str("p1") + str("p2");
  std::string addrs5 = word(5) + word(160) + word(224) + beyond + str("m1") + str("m2");
  auto partial = reg::decode_string_arrays("0x" + word(64) + word(64 + ids5.size() / 2) + ids5 + addrs5);
  ASSERT_TRUE(partial) << partial.error();
  ASSERT_EQ(partial->size(), 2u);
  EXPECT_EQ(partial.value()[1], (reg::DiscoveredPeer{"p2", "m2"}));

  auto huge = reg::decode_string_array(bytes(word(UINT64_MAX)), 0);
  ASSERT_TRUE(huge);
  EXPECT_TRUE(huge->empty());

  std::string bad = word(1) + word(32) + word(2) + "c328" + std::string(60, '0');
  auto utf = reg::decode_string_arrays("0x" + word(64) + word(64) + bad);
  ASSERT_FALSE(utf);
  EXPECT_TRUE(utf.error().starts_with("Invalid UTF-8: ")) << utf.error();
}

TEST(RevertReason, DecodesOnlyWellFormedErrorStrings) {
  std::string already = "0x08c379a0" + word(32) + word(18) + reg::hex_padded(base::as_bytes("Already registered"));
  EXPECT_EQ(reg::decode_revert_reason(already), "Already registered");
  EXPECT_EQ(reg::decode_revert_reason("0x0x" + already.substr(2)), "Already registered");
  std::string full = already.substr(2);
  EXPECT_FALSE(reg::decode_revert_reason(full.substr(0, 67 * 2)));
  EXPECT_FALSE(reg::decode_revert_reason("08c379a0" + word(32) + std::string(48, '0') + std::string(16, 'f')));
  EXPECT_FALSE(reg::decode_revert_reason("08c379a0" + word(32) + word(2) + "c328" + std::string(60, '0')));
  EXPECT_FALSE(reg::decode_revert_reason("deadbeef" + word(32) + word(2) + "6f6b" + std::string(60, '0')));
  EXPECT_FALSE(reg::decode_revert_reason("0xzz"));
}

// ethers as the oracle: the same cases encoded by both sides must agree byte for byte.
TEST(EthersOracle, TransactionsRlpAndCallDataAgree) {
  KeySigner signer(chain_test::kDevKeys[1]);
  struct TxCase {
    std::uint64_t nonce;
    const char* to;
    const char* value;
    std::string data;
    std::uint64_t chain_id;
  };
  const TxCase txs[] = {
      {0, "0x5fbdb2315678afecb367f032d93f642f64180aa3", "0x0", "0x", 800800},
      {1, "0x5fbdb2315678afecb367f032d93f642f64180aa3", "0x16345785D8A0000",
       reg::encode_two_strings("3ffbd47f", "12D3KooWabc", "/ip4/1.2.3.4/tcp/9000/p2p/12D3KooWabc"), 800800},
      {127, "0x0000000000000000000000000000000000000001", "0x1", "0x3ccfd60b", 800801},
      {128, "0xe7f1725e7734ce288f8367e1bb143e90bb3f0512", "0xffffffffffffffffffffffffffffffff",
       "0x" + std::string(600, 'e'), 800800},
      {0xffffffffull, "0xe7f1725e7734ce288f8367e1bb143e90bb3f0512", "0x30000000000000", "0x19b234f4", 1},
  };
  json cases = json::array();
  std::vector<std::string> ours;
  for (const auto& t : txs) {
    reg::LegacyTransaction tx;
    tx.nonce = t.nonce;
    tx.to = bytes(t.to);
    tx.value = reg::parse_hex_u256(t.value).value();
    tx.data = bytes(t.data);
    tx.chain_id = t.chain_id;
    ours.push_back("0x" + hex(reg::sign_legacy_transaction(tx, signer).value()));
    std::string value_text = reg::parse_hex_u256(t.value)->empty() ? "0" : "0x" + hex(tx.value);
    cases.push_back({{"kind", "tx"},
                     {"key", chain_test::kDevKeys[1]},
                     {"tx",
                      {{"nonce", t.nonce},
                       {"gasPrice", "1000000000"},
                       {"gasLimit", "1048576"},
                       {"to", t.to},
                       {"value", value_text},
                       {"data", t.data},
                       {"chainId", t.chain_id}}}});
  }
  auto str = [](std::string_view s) { return json(s); };
  std::string peer = "12D3KooWQYhTNQdmr3ArTeUHRYzFg94BKyTkoWBDWez9kSCVe2Xo";
  std::string maddr = "/ip4/203.0.113.7/tcp/9000/p2p/" + peer;
  std::vector<std::string> recipients{"0x70997970c51812dc3a010c7d01b50e0d17dc79c8",
                                      "0x3c44cdddb6a900fa2b585dd299e03d12fa4293bc"};
  std::vector<std::string> committee{peer, "12D3KooWB", std::string(70, 'z')};
  reg::Bytes pk(33, 0x03);
  ours.push_back(reg::encode_one_string("0fd6ff49", peer));
  cases.push_back({{"kind", "abi"}, {"selector", "0fd6ff49"}, {"types", {"string"}}, {"values", {str(peer)}}});
  ours.push_back(reg::encode_one_string("27ee999d", ""));
  cases.push_back({{"kind", "abi"}, {"selector", "27ee999d"}, {"types", {"string"}}, {"values", {""}}});
  ours.push_back(reg::encode_two_strings("3ffbd47f", peer, maddr));
  cases.push_back({{"kind", "abi"}, {"selector", "3ffbd47f"}, {"types", {"string", "string"}}, {"values", {peer, maddr}}});
  ours.push_back(reg::encode_two_strings("9fa2d457", std::string(32, 'a'), "ünïcødé"));
  cases.push_back({{"kind", "abi"}, {"selector", "9fa2d457"}, {"types", {"string", "string"}},
                   {"values", {std::string(32, 'a'), "ünïcødé"}}});
  ours.push_back(reg::encode_collect_fee("wallet-1", recipients));
  cases.push_back({{"kind", "abi"}, {"selector", "ddd9c849"}, {"types", {"string", "address[]"}},
                   {"values", {"wallet-1", recipients}}});
  ours.push_back(reg::encode_register_wallet("3474c7c6", base::as_bytes("wallet-1"), pk, committee, 2,
                                             "0x90f79bf6eb2c4f870365e785982e1f101e93b906"));
  cases.push_back({{"kind", "abi"}, {"selector", "3474c7c6"},
                   {"types", {"string", "bytes", "string[]", "uint16", "address"}},
                   {"values", {"wallet-1", "0x" + hex(pk), committee, 2, "0x90f79bf6eb2c4f870365e785982e1f101e93b906"}}});
  ours.push_back("0x07261960" + word(100) + word(50));
  cases.push_back({{"kind", "abi"}, {"selector", "07261960"}, {"types", {"uint256", "uint256"}}, {"values", {100, 50}}});
  // Nested RLP with long items on both sides of the 55-byte boundary.
  std::vector<reg::Bytes> inner = {reg::rlp_encode_bytes(reg::Bytes(55, 7)), reg::rlp_encode_bytes(reg::Bytes(56, 8))};
  std::vector<reg::Bytes> outer = {reg::rlp_encode_list(inner), reg::rlp_encode_bytes(reg::Bytes(1000, 9)),
                                   reg::rlp_encode_u64(0)};
  ours.push_back("0x" + hex(reg::rlp_encode_list(outer)));
  cases.push_back({{"kind", "rlp"},
                   {"value", {{"0x" + hex(reg::Bytes(55, 7)), "0x" + hex(reg::Bytes(56, 8))},
                              "0x" + hex(reg::Bytes(1000, 9)), "0x"}}});

  json answers = chain_test::ethers_oracle(cases);
  ASSERT_EQ(answers.size(), ours.size());
  for (std::size_t i = 0; i < ours.size(); ++i) EXPECT_EQ(ours[i], answers[i].get<std::string>()) << "case " << i;
}

TEST(NonceState, CombinesChainCountWithTheLocalCounter) {
  reg::NonceState s;
  EXPECT_EQ(s.choose(7), 7u);   // first send: the chain's count
  EXPECT_EQ(s.choose(7), 8u);   // the node has not counted the first yet
  EXPECT_EQ(s.choose(12), 12u); // someone else sent from the account
  s.give_back(12);              // refused: the next send reuses it
  EXPECT_EQ(s.choose(12), 12u);
  EXPECT_EQ(s.choose(12), 13u);
  EXPECT_EQ(s.choose(12), 14u);
  s.give_back(13);              // 14 is out already: resynchronise from the chain
  EXPECT_EQ(s.choose(13), 13u);
}

TEST(NonceState, ConcurrentSendsNeverShareANonce) {
  reg::NonceState s;
  std::mutex mu;
  std::set<std::uint64_t> seen;
  std::vector<std::thread> threads;
  for (int t = 0; t < 16; ++t)
    threads.emplace_back([&] {
      for (int i = 0; i < 200; ++i) {
        auto n = s.choose(5);
        std::lock_guard lock(mu);
        EXPECT_TRUE(seen.insert(n).second) << n;
      }
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(seen.size(), 3200u);
  EXPECT_EQ(*seen.begin(), 5u);
  EXPECT_EQ(*seen.rbegin(), 5u + 3199);
}

TEST(Settings, FirstStoreWinsAndReadersSeeTestnetDefaults) {
  reg::testing::reset_settings();
  EXPECT_EQ(reg::chain_id(), 800800u);
  EXPECT_EQ(reg::wallet_factory(), reg::kTestnetWalletFactory);
  EXPECT_EQ(reg::kTestnetWalletFactory, tallowmar::network::networks::testnet().wallet_factory);
  EXPECT_EQ(reg::kDefaultChainId, tallowmar::network::networks::testnet().chain_id);
  EXPECT_EQ(reg::wallet(), nullptr);
  reg::set_chain_id(800801);
  reg::set_chain_id(1);
  EXPECT_EQ(reg::chain_id(), 800801u);
  auto first = std::make_shared<KeySigner>(chain_test::kDevKeys[0]);
  reg::set_wallet(first);
  reg::set_wallet(std::make_shared<KeySigner>(chain_test::kDevKeys[1]));
  EXPECT_EQ(reg::wallet()->address(), chain_test::kDevAddresses[0]);
  reg::set_wallet_factory("0xabc");
  reg::set_wallet_factory("0xdef");
  EXPECT_EQ(reg::wallet_factory(), "0xabc");
  reg::testing::reset_settings();
}

TEST(RedactUrl, KeepsOnlySchemeHostAndPort) {
  EXPECT_EQ(reg::redact_url("https://user:secret@rpc.example.org:8443/v3/KEY?apikey=K"), "https://rpc.example.org:8443/…?…");
  EXPECT_EQ(reg::redact_url("http://127.0.0.1:8545"), "http://127.0.0.1:8545");
  EXPECT_EQ(reg::redact_url("not a url"), "(unparsable URL)");
}

// --- exchange rules against canned answers ---

TEST(Exchange, RequestIsCompactJsonRpcWithContentType) {
  CannedServer node(200, "application/json", rpc_reply({{"jsonrpc", "2.0"}, {"id", 1}, {"result", "0x01"}}));
  auto r = reg::eth_call(node.url(), "0xaa", "0xbb");
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r.value(), "0x01");
  std::string req = node.last_request();
  EXPECT_NE(req.find("POST "), std::string::npos);
  EXPECT_NE(req.find("Content-Type: application/json"), std::string::npos);
  EXPECT_NE(req.find(R"({"id":1,"jsonrpc":"2.0","method":"eth_call","params":[{"data":"0xbb","to":"0xaa"},"latest"]})"),
            std::string::npos)
      << req;
}

struct ExchangeCase {
  const char* why;
  int status;
  std::string body;
  std::string expect_call;        // eth_call
  std::string expect_submission;  // eth_sendRawTransaction
  std::string expect_nonce;       // eth_getTransactionCount
};

TEST(Exchange, ErrorTextsOfEachRow) {
  std::string reason = "0x08c379a0" + word(32) + word(18) + reg::hex_padded(base::as_bytes("Already registered"));
  const ExchangeCase cases[] = {
      {"500 with a JSON error body is read like a success", 500,
       rpc_reply({{"error", {{"code", -32000}, {"message", "M"}}}}), "RPC error: M", "TX error: M", "No nonce result"},
      {"an HTML page is not JSON", 502, "<html>bad gateway</html>", "Invalid JSON: ", "Invalid JSON: ",
       "Invalid nonce JSON: "},
      {"a reply nested past the reader's bound is refused before a tree exists", 200,
       std::string(100'000, '[') + std::string(100'000, ']'), "Invalid JSON: JSON nested deeper than 64 levels",
       "Invalid JSON: JSON nested deeper than 64 levels", "Invalid nonce JSON: JSON nested deeper than 64 levels"},
      {"a number where a string belongs", 200, rpc_reply({{"result", 5}}), "No result", "No TX hash",
       "No nonce result"},
      {"no result at all", 200, rpc_reply({{"id", 1}}), "No result", "No TX hash", "No nonce result"},
      {"an error without message", 200, rpc_reply({{"error", {{"code", 1}}}}), "RPC error: unknown",
       "TX error: unknown", "No nonce result"},
      {"a null error still counts", 200, rpc_reply({{"error", nullptr}, {"result", "0x1"}}), "RPC error: unknown",
       "TX error: unknown", "0x1"},
      {"error and result: the error decides", 200, rpc_reply({{"error", {{"message", "E"}}}, {"result", "0x1"}}),
       "RPC error: E", "TX error: E", "0x1"},
      {"a revert payload is returned bare", 200,
       rpc_reply({{"error", {{"message", "execution reverted"}, {"data", reason}}}}), "RPC error: execution reverted",
       "Already registered", "No nonce result"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    CannedServer node(c.status, c.status == 502 ? "text/html" : "application/json", c.body);
    auto call = reg::eth_call(node.url(), "0xaa", "0x");
    auto sub = reg::submit_raw_transaction(node.url(), "0x00");
    auto nonce = reg::fetch_pending_nonce(node.url(), "0xaa");
    auto text = [](const base::Result<std::string>& r) { return r ? r.value() : r.error(); };
    EXPECT_TRUE(text(call).starts_with(c.expect_call)) << text(call);
    EXPECT_TRUE(text(sub).starts_with(c.expect_submission)) << text(sub);
    EXPECT_TRUE(text(nonce).starts_with(c.expect_nonce)) << text(nonce);
  }
}

TEST(Exchange, NonceParsing) {
  struct Case {
    std::string result;
    std::string expect;
  } cases[] = {{"0x7", "7"}, {"0x0x1f", "31"}, {"+a", "10"}, {"0x", "Parse nonce: "}, {"0xg", "Parse nonce: "},
               {"0x1" + std::string(16, '0'), "Parse nonce: "}};
  for (const auto& c : cases) {
    CannedServer node(200, "application/json", rpc_reply({{"result", c.result}}));
    auto n = reg::get_nonce(node.url(), "0xaa");
    std::string got = n ? std::to_string(n.value()) : n.error();
    EXPECT_TRUE(got.starts_with(c.expect)) << c.result << " -> " << got;
  }
}

TEST(Exchange, ReceiptStatusRules) {
  reg::testing::set_receipt_delays({std::chrono::milliseconds(1), std::chrono::milliseconds(1),
                                    std::chrono::milliseconds(1), std::chrono::milliseconds(1)});
  struct Case {
    json result;
    std::string expect;
  } cases[] = {{{{"status", "0x1"}}, "true"}, {{{"status", "0x0"}}, "false"}, {json::object(), "false"},
               {{{"status", "0x01"}}, "false"}, {{{"status", 1}}, "false"}, {"0x1", "false"},
               {nullptr, "TX not mined after all retries"}};
  for (const auto& c : cases) {
    CannedServer node(200, "application/json", rpc_reply({{"result", c.result}}));
    auto r = reg::poll_receipt(node.url(), "0xhash");
    std::string got = r ? (r.value() ? "true" : "false") : r.error();
    EXPECT_EQ(got, c.expect) << c.result.dump();
    if (c.result.is_null()) { EXPECT_EQ(node.requests(), 4u); }
  }
  CannedServer html(500, "text/html", "<html/>");
  auto r = reg::poll_receipt(html.url(), "0xhash");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "TX not mined after all retries");
  reg::testing::set_receipt_delays({std::chrono::milliseconds(500), std::chrono::milliseconds(1000),
                                    std::chrono::milliseconds(2000), std::chrono::milliseconds(4000)});
}

TEST(Exchange, OwnerAndPaymentAddressReads) {
  struct Case {
    json result;
    std::string owner;
  } cases[] = {{"0x" + std::string(64, '0'), "0x0000000000000000000000000000000000000000"},
               {"0x" + std::string(24, '0') + "90F79BF6EB2C4F870365E785982E1F101E93B906" + word(7),
                "0x90f79bf6eb2c4f870365e785982e1f101e93b906"},
               {"0x", "Unexpected response length: 0 bytes (expected 32)"},
               {"0x123", "Invalid hex in RPC result: "},
               {5, "No result"}};
  for (const auto& c : cases) {
    CannedServer node(200, "application/json", rpc_reply({{"result", c.result}}));
    auto r = reg::get_wallet_owner(node.url(), "0xfactory", "w1");
    std::string got = r ? r.value() : r.error();
    EXPECT_TRUE(got.starts_with(c.owner)) << got;
  }
  CannedServer short_page(200, "application/json", rpc_reply({{"result", "0x" + word(1)}}));
  EXPECT_EQ(reg::resolve_payment_address(short_page.url(), "0xreg", "P").error(),
            "Agent 'P' not found or response too short");
  CannedServer zero(200, "application/json", rpc_reply({{"result", "0x" + word(64) + word(0)}}));
  EXPECT_EQ(reg::resolve_payment_address(zero.url(), "0xreg", "P").error(), "Agent 'P' has zero payment address");
  EXPECT_EQ(reg::resolve_payment_address(zero.url(), "", "P").error(), "Registry address not configured");
}

TEST(Fees, SignatureFeeReads) {
  struct Case {
    std::string result;
    std::string fee;
  } cases[] = {{"0x" + std::string(64, '0'), "0x0"},
               {"0x", "signatureFee() returned empty"},
               {"0x" + std::string(49, '0') + "de0b6b3a7640000", "0xde0b6b3a7640000"},
               {"0x00ABC", "0xABC"}};
  for (const auto& c : cases) {
    CannedServer node(200, "application/json", rpc_reply({{"result", c.result}}));
    auto r = reg::read_signature_fee(node.url(), "0xfee");
    EXPECT_EQ(r ? r.value() : r.error(), c.fee);
  }
}

TEST(Fees, HexQuantitiesBecomeDecimalWei) {
  EXPECT_EQ(reg::quantity_to_decimal("0x1b48eb57e000"), "30000000000000");
  EXPECT_EQ(reg::quantity_to_decimal("0x0"), "0");
  EXPECT_EQ(reg::quantity_to_decimal("0xde0b6b3a7640000"), "1000000000000000000");
  EXPECT_EQ(reg::quantity_to_decimal("0xffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff"),
            "115792089237316195423570985008687907853269984665640564039457584007913129639935");
  EXPECT_EQ(reg::quantity_to_decimal("0x"), std::nullopt);
  EXPECT_EQ(reg::quantity_to_decimal("0x12g"), std::nullopt);
}

TEST(Fees, OffWhenTheCollectorIsEmptyOrZero) {
  CannedServer node(200, "application/json", rpc_reply({{"result", "0x1"}}));
  for (std::string_view collector : {std::string_view(""), reg::kZeroAddress}) {
    auto r = reg::collect_fee(node.url(), collector, "w1", {"0xaa"});
    ASSERT_TRUE(r);
    EXPECT_EQ(r.value(), "");
    reg::claim_earnings(node.url(), collector);
  }
  EXPECT_EQ(node.requests(), 0u);
}

// The committee's payment addresses feed only the payment: a fee that cannot be read (or fees
// off) costs no registry look-up, and the error is the fee read's. With a readable fee every
// member is looked up (anvil_test pays such a committee).
TEST(Fees, NoRegistryLookupsForAPaymentThatCannotBeMade) {
  CannedServer refusing(200, "application/json",
                        rpc_reply({{"error", {{"code", -32000}, {"message", "not here"}}}}));
  reg::FeeTaskInputs in{refusing.url(), "0x00000000000000000000000000000000000000fe", "0xreg", "0xOwn", "w1",
                        {"A", "B", "C"}};
  auto paid = reg::fee_collection_task(in);
  ASSERT_FALSE(paid);
  EXPECT_TRUE(paid.error().starts_with("Failed to read signatureFee: ")) << paid.error();
  EXPECT_EQ(refusing.requests(), 1u);  // the fee read alone

  in.fee_collector = "";
  auto off = reg::fee_collection_task(in);
  ASSERT_TRUE(off);
  EXPECT_EQ(off->tx_hash, "");
  EXPECT_EQ(refusing.requests(), 1u);

  // A fee that reads: the three members are looked up (each refused here), then the payment.
  CannedServer fee_only(200, "application/json", rpc_reply({{"result", "0x" + word(0)}}));
  in.fee_collector = "0x00000000000000000000000000000000000000fe";
  in.rpc_url = fee_only.url();
  (void)reg::fee_collection_task(in);
  EXPECT_GE(fee_only.requests(), 1u + 3u);
}

TEST(CommitteeAddresses, WithoutLookupsTheOwnAddressAlone) {
  std::vector<std::string> none;
  EXPECT_EQ(reg::resolve_committee_addresses("http://127.0.0.1:1", "0xreg", none, "0xOwn"),
            std::vector<std::string>{"0xOwn"});
  std::vector<std::string> members{"A"};
  EXPECT_EQ(reg::resolve_committee_addresses("http://127.0.0.1:1", "", members, "0xOwn"),
            std::vector<std::string>{"0xOwn"});
  EXPECT_TRUE(reg::resolve_committee_addresses("http://127.0.0.1:1", "", members, "").empty());
}

TEST(RegistryEntries, ChecksBeforeAnyoneDials) {
  std::string id = "12D3KooWQYhTNQdmr3ArTeUHRYzFg94BKyTkoWBDWez9kSCVe2Xo";
  EXPECT_FALSE(reg::check_registry_entry({id, "/ip4/203.0.113.7/tcp/9000/p2p/" + id}));
  EXPECT_FALSE(reg::check_registry_entry({id, "/dns4/agent.example.org/tcp/9000/p2p/" + id}));
  EXPECT_FALSE(reg::check_registry_entry({id, "/ip6/2001:db8::1/tcp/9000/p2p/" + id}));
  EXPECT_TRUE(reg::check_registry_entry({id, "/ip4/203.0.113.7/tcp/9000/p2p/12D3KooWother11111111111111111111111"}));
  EXPECT_TRUE(reg::check_registry_entry({id, "/ip4/999.1.1.1/tcp/9000/p2p/" + id}));
  EXPECT_TRUE(reg::check_registry_entry({id, "/ip4/1.2.3.4/tcp/0/p2p/" + id}));
  EXPECT_TRUE(reg::check_registry_entry({id, "/ip4/1.2.3.4/tcp/9000"}));
  EXPECT_TRUE(reg::check_registry_entry({"not base58 0OIl", "/ip4/1.2.3.4/tcp/9000/p2p/not base58 0OIl"}));
  EXPECT_TRUE(reg::is_non_public_address("/ip4/10.1.2.3/tcp/1"));
  EXPECT_TRUE(reg::is_non_public_address("/ip4/127.0.0.1/tcp/1"));
  EXPECT_TRUE(reg::is_non_public_address("/ip4/169.254.1.1/tcp/1"));
  EXPECT_TRUE(reg::is_non_public_address("/ip4/192.168.0.1/tcp/1"));
  EXPECT_TRUE(reg::is_non_public_address("/ip6/::ffff:172.16.0.1/tcp/1"));
  EXPECT_TRUE(reg::is_non_public_address("/ip6/fe80::1/tcp/1"));
  EXPECT_FALSE(reg::is_non_public_address("/ip4/203.0.113.7/tcp/1"));
  EXPECT_FALSE(reg::is_non_public_address("/ip6/2001:db8::1/tcp/1"));
}

// A node that accepts connections and never answers: every call ends with its send-failure text
// once its time limit has passed, instead of hanging its caller.
TEST(BlackHole, EthCallFailsAtTheDefaultTimeLimit) {
  CannedServer silent(0, "", "", /*black_hole=*/true);
  auto r = reg::eth_call(silent.url(), "0xaa", "0x");
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().starts_with("RPC request failed: ")) << r.error();
}

TEST(BlackHole, EveryExchangeFailsWithinItsLimit) {
  reg::testing::set_request_timeout(std::chrono::milliseconds(300));
  reg::testing::set_receipt_delays({std::chrono::milliseconds(1), std::chrono::milliseconds(1),
                                    std::chrono::milliseconds(1), std::chrono::milliseconds(1)});
  CannedServer silent(0, "", "", /*black_hole=*/true);
  KeySigner signer(chain_test::kDevKeys[0]);
  auto send = reg::send_raw_tx(silent.url(), signer, "0xaa", "0x", "0x0");
  ASSERT_FALSE(send);
  EXPECT_TRUE(send.error().starts_with("TX request failed: ")) << send.error();
  auto nonce = reg::get_nonce(silent.url(), "0xaa");
  ASSERT_FALSE(nonce);
  EXPECT_TRUE(nonce.error().starts_with("Nonce request failed: ")) << nonce.error();
  auto receipt = reg::poll_receipt(silent.url(), "0xhash");
  ASSERT_FALSE(receipt);
  EXPECT_EQ(receipt.error(), "TX not mined after all retries");
  auto balance = reg::get_balance(silent.url(), "aa");
  EXPECT_FALSE(balance);
  auto owner = reg::get_wallet_owner(silent.url(), "0xf", "w");
  ASSERT_FALSE(owner);
  EXPECT_TRUE(owner.error().starts_with("RPC request failed: ")) << owner.error();
  auto peers = reg::discover_peers(silent.url(), "0xreg", "me");
  EXPECT_TRUE(peers.empty());
}

// register_self's outcome lines, driven by one canned answer to every request.
TEST(RegisterSelf, OutcomeLinesForEachKindOfAnswer) {
  reg::testing::reset_settings();
  reg::set_wallet(std::make_shared<KeySigner>(chain_test::kDevKeys[0]));
  reg::testing::set_receipt_delays({std::chrono::milliseconds(1), std::chrono::milliseconds(1),
                                    std::chrono::milliseconds(1), std::chrono::milliseconds(1)});
  auto revert = [](std::string_view reason) {
    return rpc_reply({{"error", {{"message", "execution reverted"},
                                 {"data", "0x08c379a0" + word(32) + word(reason.size()) +
                                              reg::hex_padded(base::as_bytes(reason))}}}});
  };
  struct Case {
    std::string body;
    std::string line;
  } cases[] = {
      // Every answer "0x1": accepted, and the "receipt" is not an object, so it counts as failed.
      {rpc_reply({{"result", "0x1"}}), "warning ⚠️ Registration TX reverted on-chain — TX: 0x1"},
      {revert("Insufficient registration fee"), "warning ⚠️ Registration failed: insufficient ETH for 0.1 ETH registration fee"},
      {revert("Already registered"), "warning ⚠️ Failed to update multiaddr: Already registered"},
      {revert("Paused"), "warning ⚠️ On-chain registration failed: Paused"},
  };
  for (const auto& c : cases) {
    chain_test::LogCapture log;
    CannedServer node(200, "application/json", c.body);
    reg::register_self(node.url(), "0x5fbdb2315678afecb367f032d93f642f64180aa3", "peer", "/ip4/1.2.3.4/tcp/1/p2p/peer");
    EXPECT_TRUE(log.contains(c.line)) << log.dump();
  }
  reg::testing::reset_settings();
}

TEST(UpgradeMonitorReads, QuietPollMakesTenReadsAndMalformedWordsAreUnknown) {
  CannedServer quiet(200, "application/json", rpc_reply({{"result", "0x" + word(0)}}));
  um::UpgradeMonitor monitor(quiet.url(), "0xa1", "0xb2", "0xc3");
  EXPECT_TRUE(monitor.poll().empty());
  EXPECT_EQ(quiet.requests(), 10u);  // 3 AgentRegistry, 5 FeeCollector, 2 WalletFactory
  EXPECT_TRUE(monitor.active_alerts().empty());
  EXPECT_TRUE(monitor.paused_contracts().empty());

  CannedServer odd(200, "application/json", rpc_reply({{"result", "0x" + std::string(63, '0') + "g"}}));
  um::UpgradeMonitor reader(odd.url(), "0xa1", "", "");
  EXPECT_FALSE(reader.read_uint256("0xa1", "5c975abb"));
  EXPECT_FALSE(reader.read_address("0xa1", "bb057c5e"));
  CannedServer big(200, "application/json", rpc_reply({{"result", "0x" + std::string(64, 'f')}}));
  um::UpgradeMonitor wide(big.url(), "0xa1", "", "");
  EXPECT_EQ(wide.read_uint256("0xa1", "3067a089")->str(),
            "115792089237316195423570985008687907853269984665640564039457584007913129639935");
  EXPECT_EQ(um::fee_details(um::U256("1234567890123456789")), "new fee: 1234567890123456789 wei (1.234568 ETH)");
  EXPECT_EQ(um::fee_details(0), "new fee: 0 wei (0.000000 ETH)");
}
