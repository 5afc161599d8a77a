// Signing policies and delegation grants on three real agents with anvil as their chain: the test
// contracts where the testnet profile expects them, a ProgramRegistry and a DelegationRegistry. A
// FROST wallet is made with a creator, whom the wallet factory records as its owner. The owner
// deploys a clang-built policy and attaches it on chain; every member then refuses a message the
// policy denies, with the policy's reason, and signs one it allows. A stranger's detach changes
// nothing, a detach and re-attach in one block leave the policy on, a detach lifts it. The owner
// grants a delegation on each member: the delegate's own proof gets a message signed, and once the
// grant is revoked the request is refused. Programs that run away (an endless loop, endless memory
// growth, a flood of logs) refuse within their budget and caps, with the reason, while another
// wallet of the same agents goes on signing, also beside sixteen programs that each take seconds.
// Behind an endpoint that caps eth_getLogs, a sync that starts at the registry's block gets through
// a long chain, and after a restart the agents enforce what they kept before they can read a log.
// Callers are on this host and send proofs made by ethers.
#include <sodium.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <map>

#include "libs/base/hex.h"
#include "libs/ec/keccak.h"
#include "tests/chain/harness.h"
#include "tests/e2e/committee.h"
#include "tests/e2e/outside.h"

namespace {
using namespace std::chrono_literals;
using nlohmann::json;

const std::string kOwnerKey = std::string("0x") + chain_test::kDevKeys[0];
const std::string kOwner = chain_test::kDevAddresses[0];
const std::string kStranger = chain_test::kDevAddresses[1];
constexpr const char* kDelegateKey = "0x0000000000000000000000000000000000000000000000000000000000000002";
constexpr const char* kWallet = "e2e-policy";
constexpr const char* kDeniedReason = "message contains a denied word";

// Selectors of the test ProgramRegistry (tests/chain/contracts/ProgramRegistry.sol).
constexpr const char* kDeployProgram = "cda09c9d";  // deployProgram(bytes)
constexpr const char* kAttachProgram = "1727c22e";  // attachProgram(bytes32,string)
constexpr const char* kDetachProgram = "b44aeee2";  // detachProgram(bytes32,string)

std::string word(std::string_view hex_value) {
  if (hex_value.starts_with("0x")) hex_value.remove_prefix(2);
  return std::string(64 - hex_value.size(), '0') + std::string(hex_value);
}
std::string number_word(std::size_t n) {
  char buf[17];
  std::snprintf(buf, sizeof buf, "%zx", n);
  return word(buf);
}
// The ABI tail of one dynamic `bytes` or `string` value: its length, then its bytes padded to 32.
std::string abi_tail(std::span<const std::uint8_t> bytes) {
  std::string hex = base::to_hex(bytes);
  hex.append((64 - hex.size() % 64) % 64, '0');
  return number_word(bytes.size()) + hex;
}
std::span<const std::uint8_t> text_bytes(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}
std::string lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::tolower(c); });
  return s;
}
std::vector<std::uint8_t> unhex(std::string_view text) {
  auto bytes = base::from_hex(text, /*allow_prefix=*/true);
  return bytes ? *bytes : std::vector<std::uint8_t>{};
}

std::string program_call(const char* selector, const std::string& program_hex, const std::string& wallet) {
  return "0x" + std::string(selector) + word(program_hex) + number_word(64) + abi_tail(text_bytes(wallet));
}

// A JSON-RPC endpoint in front of anvil that refuses eth_getLogs over more than `max_range` blocks,
// as many public endpoints do (at 1,000 or so), and counts the eth_getLogs it is sent;
// `refuse_logs` makes it refuse every one of them.
struct CappedEndpoint {
  CappedEndpoint(const chain_test::Anvil& chain, std::uint64_t cap)
      : anvil(chain), max_range(cap), server([this](const harness::HttpFixture::Seen& seen) { return answer(seen); }) {}
  std::string url() const { return server.url("/"); }

  const chain_test::Anvil& anvil;
  const std::uint64_t max_range;
  std::atomic<std::size_t> get_logs{0};
  std::atomic<bool> refuse_logs{false};
  harness::HttpFixture server;

 private:
  static std::uint64_t block(const json& v) { return std::stoull(v.get<std::string>().substr(2), nullptr, 16); }
  harness::HttpFixture::Reply answer(const harness::HttpFixture::Seen& seen) {
    auto req = json::parse(seen.body, nullptr, false);
    if (!req.is_object() || !req.contains("method") || !req["method"].is_string())
      return {400, R"({"jsonrpc":"2.0","id":null,"error":{"code":-32600,"message":"invalid request"}})"};
    const json params = req.value("params", json::array());
    if (req["method"] == "eth_getLogs") {
      get_logs++;
      const json& f = params.at(0);
      if (refuse_logs || block(f["toBlock"]) - block(f["fromBlock"]) + 1 > max_range)
        return {200, json{{"jsonrpc", "2.0"}, {"id", req["id"]},
                          {"error", {{"code", -32005}, {"message", "query exceeds max block range"}}}}
                         .dump()};
    }
    json reply = anvil.rpc(req["method"], params);
    reply["id"] = req.value("id", json(1));
    return {200, reply.dump()};
  }
};

struct PolicyOptions {
  std::uint64_t blocks_before_registry = 0;  // mined before the ProgramRegistry is deployed
  std::uint64_t blocks_after_registry = 0;   // and after it, before the agents start
  std::uint64_t log_range_cap = 0;           // set: the agents reach the chain through a CappedEndpoint
  std::string sync_secs = "1";
};

struct PolicySetup {
  chain_test::Anvil anvil;
  std::string factory, programs, delegations;
  std::uint64_t registry_block = 0;
  std::unique_ptr<CappedEndpoint> endpoint;
  std::unique_ptr<e2e::Committee> committee;
  std::string group_key;
  mutable std::map<std::string, std::uint64_t> last_timestamp;  // message -> its last proof's timestamp

  explicit PolicySetup(PolicyOptions o = {}) {
    anvil.deploy("AgentRegistry");
    anvil.deploy("FeeCollector", word("0"));
    factory = lower(anvil.deploy("WalletFactory"));
    for (std::size_t i = 1; i <= 3; ++i)  // the committee's node wallets are anvil's accounts 1..3
      anvil.send_from(chain_test::kDevAddresses[0], factory, "0xc1bf1dcf" + word(chain_test::kDevAddresses[i]) + word("1"));
    if (o.blocks_before_registry) mine(o.blocks_before_registry);
    programs = lower(anvil.deploy("ProgramRegistry", word(factory)));
    registry_block = head();
    delegations = lower(anvil.deploy("DelegationRegistry"));
    if (o.blocks_after_registry) mine(o.blocks_after_registry);
    std::vector<std::string> args{"--program-registry", programs, "--delegation-registry", delegations};
    if (o.blocks_before_registry) {
      args.push_back("--program-registry-from-block");
      args.push_back(std::to_string(registry_block));
    }
    if (o.log_range_cap) endpoint = std::make_unique<CappedEndpoint>(anvil, o.log_range_cap);
    committee = std::make_unique<e2e::Committee>(e2e::CommitteeOptions{
        .rpc_url = endpoint ? endpoint->url() : anvil.url(),
        .extra_args = args,
        .env = {{"TALLOWMAR_POLICY_SYNC_SECS", o.sync_secs}}});
  }

  std::uint64_t head() const {
    return std::stoull(anvil.rpc("eth_blockNumber", json::array())["result"].get<std::string>().substr(2), nullptr, 16);
  }
  // In steps that each stay well inside one RPC call's 10 s on a busy machine.
  void mine(std::uint64_t blocks) const {
    for (std::uint64_t left = blocks; left > 0;) {
      const std::uint64_t step = std::min<std::uint64_t>(left, 200);
      char hex[32];
      std::snprintf(hex, sizeof hex, "0x%llx", static_cast<unsigned long long>(step));
      anvil.rpc("anvil_mine", json::array({hex}));
      left -= step;
    }
  }
  // What member i's /status says of its policy sync ("" before it has read a window).
  std::string sync_line(std::size_t i) const {
    auto doc = json::parse(e2e::http("GET", (*committee)[i].api("/status")).body, nullptr, false);
    return doc.is_object() ? doc.value("policy_sync", "") : "";
  }

  std::string owner_of(const std::string& wallet_id) const {
    const std::string result =
        anvil.call(factory, "0x2bf82765" + number_word(32) + abi_tail(text_bytes(wallet_id)));
    return result.size() >= 66 ? "0x" + lower(result.substr(result.size() - 40)) : "";
  }

  std::string proof(const std::string& key, const std::string& action, std::uint64_t ts) const {
    return e2e::ethers_proofs(json::array({{{"key", key}, {"walletId", kWallet}, {"action", action}, {"timestamp", ts}}}))
        .at(0)["signature"];
  }

  // POST /sign on `member`; the reply, and for a submitted request the result it came to.
  struct Outcome {
    json submitted_body;
    e2e::HttpResult submitted;
    json result;
  };
  Outcome sign(std::size_t member, const json& body) const {
    Outcome out;
    out.submitted_body = body;
    out.submitted = e2e::http("POST", (*committee)[member].api("/sign"), body.dump());
    auto doc = json::parse(out.submitted.body, nullptr, false);
    if (out.submitted.status != 200 || !doc.is_object() || !doc.contains("request_id")) return out;
    const std::string id = doc["request_id"];
    harness::wait_until(
        [&] {
          auto r = e2e::http("GET", (*committee)[member].api("/sign/" + id));
          out.result = json::parse(r.body, nullptr, false);
          return out.result.is_object() && out.result.value("status", "") != "pending";
        },
        60s);
    return out;
  }
  // An owner's proof authorises one request, and ethers' proofs are deterministic: the same
  // message twice within a second gets the next second's timestamp, so a new proof.
  json owner_sign_body(const std::string& message) const {
    std::uint64_t& last = last_timestamp[message];
    const std::uint64_t ts = last = std::max(e2e::unix_now(), last + 1);
    const std::string hex = "0x" + e2e::hex_of(message);
    return {{"wallet_id", kWallet}, {"message", hex}, {"owner_signature", proof(kOwnerKey, hex, ts)}, {"timestamp", ts}};
  }
  bool verifies(const std::string& message, const json& result) const {
    if (result.value("status", "") != "complete" || !result["signature"].is_string()) return false;
    const auto sig = unhex(result["signature"].get<std::string>());
    const auto key = unhex(group_key);
    return sig.size() == crypto_sign_BYTES && key.size() == crypto_sign_PUBLICKEYBYTES &&
           crypto_sign_verify_detached(sig.data(), reinterpret_cast<const unsigned char*>(message.data()),
                                       message.size(), key.data()) == 0;
  }
  // Waits until every member's output holds `text` at least `times` times in all.
  bool seen_everywhere(const std::string& text, std::size_t times) const {
    return harness::wait_until([&] { return committee->count_in_output(text) >= times; }, 30s);
  }
  // POST /dkg/initiate naming the owner as creator; true once every member lists the wallet and the
  // factory records the owner.
  bool create_owned_wallet() {
    json dkg{{"wallet_id", kWallet}, {"participants", committee->peer_ids()}, {"threshold", 2}, {"curve", "ed25519"},
             {"creator", kOwner}};
    auto created = e2e::http("POST", (*committee)[0].api("/dkg/initiate"), dkg.dump());
    EXPECT_EQ(created.status, 200) << created.body;
    return harness::wait_until(
        [&] {
          for (std::size_t i = 0; i < 3; ++i) {
            auto w = json::parse(e2e::http("GET", (*committee)[i].api("/wallets")).body, nullptr, false);
            if (!w.is_object() || !w["wallets"].is_array()) return false;
            auto it = std::find_if(w["wallets"].begin(), w["wallets"].end(),
                                   [&](const json& x) { return x.value("wallet_id", "") == kWallet; });
            if (it == w["wallets"].end()) return false;
            group_key = (*it)["address"];
          }
          return owner_of(kWallet) == kOwner;
        },
        90s);
  }
  static std::vector<std::uint8_t> fixture(const std::string& name) {
    std::ifstream in(std::string(POLICY_FIXTURES) + "/" + name + ".wasm", std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
  }
  // The owned wallet, and one without an owner and without programs, signed for this host's
  // callers by the node.
  bool owned_and_free_wallets() { return create_owned_wallet() && committee->create_wallet("e2e-policy-free", "ed25519"); }
  // The owner deploys a policy fixture; its program id (the Keccak-256 of its bytecode), or "".
  std::string deploy(const std::string& name) const { return deploy_bytes(fixture(name)); }
  std::string deploy_bytes(const std::vector<std::uint8_t>& wasm) const {
    if (wasm.empty()) return "";
    if (send(kOwner, "0x" + std::string(kDeployProgram) + number_word(32) + abi_tail(wasm)) != "0x1") return "";
    return base::to_hex(ec::keccak256(wasm));
  }
  static std::string attached_line(const std::string& program) {
    return "ProgramAttached: " + program + " -> wallet " + kWallet;
  }
  static std::string detached_line(const std::string& program) {
    return "ProgramDetached: " + program + " from wallet " + kWallet;
  }
  // The owner attaches or detaches `program`; true once every member applied it.
  bool owner_sets(const char* selector, const std::string& program) const {
    const std::string line =
        std::string_view(selector) == kAttachProgram ? attached_line(program) : detached_line(program);
    const std::size_t before = committee->count_in_output(line);
    return send(kOwner, program_call(selector, program, kWallet)) == "0x1" && seen_everywhere(line, before + 3);
  }

  // The transaction's receipt status, or "refused" when the node would not take it.
  std::string send(const std::string& from, const std::string& data) const {
    auto r = anvil.rpc("eth_sendTransaction",
                       json::array({{{"from", from}, {"to", programs}, {"data", data}, {"gas", "0x1000000"}}}));
    if (!r.contains("result")) return "refused";
    for (int i = 0; i < 500; ++i) {
      auto receipt = anvil.rpc("eth_getTransactionReceipt", json::array({r["result"]}));
      if (receipt.contains("result") && !receipt["result"].is_null()) return receipt["result"]["status"];
      std::this_thread::sleep_for(10ms);
    }
    return "no receipt";
  }
};

TEST(Policies, AnOnChainPolicyAndADelegationGrantOnThreeAgents) {
  ASSERT_GE(sodium_init(), 0);
  PolicySetup s;
  auto& c = *s.committee;
  for (std::size_t i = 0; i < 3; ++i) ASSERT_FALSE(c[i].peer_id.empty()) << c.dump();
  EXPECT_EQ(c.count_in_output("DelegationEngine initialized (registry: Some(\"" + s.delegations + "\"))"), 3u)
      << c.dump();

  // A FROST wallet whose creator, the owner, the factory records.
  ASSERT_TRUE(s.create_owned_wallet()) << "owner on chain: " << s.owner_of(kWallet) << "\n" << c.dump();

  // The owner deploys the policy and attaches it; its id is the Keccak-256 of its bytecode.
  const std::string program = s.deploy("deny_word");
  ASSERT_FALSE(program.empty());
  EXPECT_NE(s.send(kStranger, program_call(kAttachProgram, program, kWallet)), "0x1") << "only the owner attaches";
  ASSERT_TRUE(s.owner_sets(kAttachProgram, program)) << c.dump();
  const std::string attached = PolicySetup::attached_line(program);

  const std::string denied = "please deny this transfer";
  const std::string allowed = "an ordinary transfer";
  auto refused_everywhere = [&](const char* what) {
    SCOPED_TRACE(what);
    auto out = s.sign(0, s.owner_sign_body(denied));
    ASSERT_EQ(out.submitted.status, 200) << out.submitted.body;
    EXPECT_EQ(out.result.value("status", ""), "failed") << out.result.dump() << "\n" << c.dump();
    EXPECT_EQ(out.result.value("error", ""), std::string("Policy rejected: ") + kDeniedReason) << out.result.dump();
    const std::string id = json::parse(out.submitted.body).value("request_id", "");
    EXPECT_TRUE(s.seen_everywhere("WASM policy rejected signing request " + id + ": " + kDeniedReason, 3)) << c.dump();
  };
  {
    SCOPED_TRACE("the event stream and a webhook say why");
    harness::TempHome scratch;
    e2e::Child sse(e2e::node_script("tests/e2e/sse_client.mjs",
                                    {"http://127.0.0.1:" + std::to_string(c[0].api_port) + "/events/signing"}),
                   scratch.path() / "sse.txt");
    ASSERT_TRUE(harness::wait_until([&] { return sse.output().starts_with("status: 200"); }, 15s)) << sse.output();
    harness::HttpFixture hook([](const harness::HttpFixture::Seen&) { return harness::HttpFixture::Reply{200, "{}"}; });
    json body = s.owner_sign_body(denied);
    body["callback_url"] = hook.url("/hook");
    auto submitted = e2e::http("POST", c[0].api("/sign"), body.dump());
    ASSERT_EQ(submitted.status, 200) << submitted.body;
    const std::string id = json::parse(submitted.body).value("request_id", "");
    const std::string why = std::string("Policy rejected: ") + kDeniedReason;
    ASSERT_TRUE(harness::wait_until([&] { return !hook.requests().empty(); }, 30s)) << c.dump();
    EXPECT_EQ(hook.requests().at(0).body,
              json({{"error", why}, {"request_id", id}, {"signature", nullptr}, {"status", "failed"}, {"wallet_id", kWallet}})
                  .dump());
    EXPECT_TRUE(harness::wait_until(
        [&] {
          return sse.output().find("event: signing_failed\ndata: " +
                                   json({{"error", why}, {"request_id", id}, {"status", "failed"}}).dump()) !=
                 std::string::npos;
        },
        15s))
        << sse.output();
  }
  refused_everywhere("attached");
  {
    auto out = s.sign(1, s.owner_sign_body(allowed));
    EXPECT_TRUE(s.verifies(allowed, out.result)) << out.result.dump() << "\n" << c.dump();
  }

  // A stranger cannot detach it; a detach and re-attach in one block leave it attached.
  EXPECT_NE(s.send(kStranger, program_call(kDetachProgram, program, kWallet)), "0x1");
  s.anvil.rpc("evm_setAutomine", json::array({false}));
  auto queue = [&](const char* selector) {
    auto r = s.anvil.rpc("eth_sendTransaction", json::array({{{"from", kOwner}, {"to", s.programs},
                                                              {"data", program_call(selector, program, kWallet)},
                                                              {"gas", "0x1000000"}}}));
    EXPECT_TRUE(r.contains("result")) << r.dump();
  };
  queue(kDetachProgram);
  queue(kAttachProgram);
  s.anvil.rpc("evm_mine", json::array());
  s.anvil.rpc("evm_setAutomine", json::array({true}));
  const std::string detached = PolicySetup::detached_line(program);
  ASSERT_TRUE(s.seen_everywhere(attached, 6)) << c.dump();
  EXPECT_EQ(c.count_in_output(detached), 3u);
  refused_everywhere("detached and attached again in one block");

  // Detached: the denied message signs.
  ASSERT_TRUE(s.owner_sets(kDetachProgram, program)) << c.dump();
  {
    auto out = s.sign(2, s.owner_sign_body(denied));
    EXPECT_TRUE(s.verifies(denied, out.result)) << out.result.dump() << "\n" << c.dump();
  }

  // A grant to the delegate, posted to every member with the owner's one proof.
  const std::string delegate =
      e2e::ethers_proofs(json::array({{{"key", kDelegateKey}, {"walletId", "-"}, {"action", "-"}, {"timestamp", 0}}}))
          .at(0)["address"];
  const std::uint64_t granted_at = e2e::unix_now();
  // The owner signs the grant's terms, the ones the request leaves out at their defaults.
  auto grant_action = [&](int max_ops) {
    return "delegation:delegator=" + std::string(kOwner) + ";delegate=" + delegate +
           ";start=0;end=0;ttl=0;sub=true;max_ops=" + std::to_string(max_ops);
  };
  json grant{{"wallet_id", kWallet},
             {"delegator", kOwner},
             {"delegate", delegate},
             {"owner_signature", s.proof(kOwnerKey, grant_action(0), granted_at)},
             {"timestamp", granted_at}};
  std::string grant_id;
  for (std::size_t i = 0; i < 3; ++i) {
    auto r = e2e::http("POST", c[i].api("/delegations"), grant.dump());
    ASSERT_EQ(r.status, 200) << r.body;
    auto id = json::parse(r.body).value("delegation_id", "");
    if (i == 0) grant_id = id;
    EXPECT_EQ(id, grant_id) << "every member files the grant under one id";
  }
  auto delegated_body = [&](const std::string& message) {
    const std::uint64_t ts = e2e::unix_now();
    const std::string hex = "0x" + e2e::hex_of(message);
    return json{{"wallet_id", kWallet},       {"message", hex},
                {"delegation_id", grant_id},  {"delegate_address", delegate},
                {"owner_signature", s.proof(kDelegateKey, hex, ts)}, {"timestamp", ts}};
  };
  const std::string by_delegate = "signed for the delegate";
  {
    auto out = s.sign(0, delegated_body(by_delegate));
    ASSERT_EQ(out.submitted.status, 200) << out.submitted.body;
    EXPECT_TRUE(s.verifies(by_delegate, out.result)) << out.result.dump() << "\n" << c.dump();
    // The same proof again, and a proof by another key naming the delegate, are refused.
    auto replayed = e2e::http("POST", c[0].api("/sign"), out.submitted_body.dump());
    EXPECT_EQ(replayed.status, 403) << replayed.body;
    EXPECT_EQ(json::parse(replayed.body, nullptr, false).value("error", ""), "Delegate proof already used");
    json forged = delegated_body("forged");
    forged["owner_signature"] = s.proof(kOwnerKey, "0x" + e2e::hex_of("forged"), forged["timestamp"]);
    auto by_owner = e2e::http("POST", c[0].api("/sign"), forged.dump());
    EXPECT_EQ(by_owner.status, 403) << by_owner.body;
    EXPECT_EQ(json::parse(by_owner.body, nullptr, false).value("error", ""), "Signer does not match delegate " + delegate);
  }

  // A grant of one operation: every member counts the use, and the next request is refused.
  {
    const std::uint64_t ts = e2e::unix_now() + 1;  // another proof than the first grant's
    json once = grant;
    once["scope"] = {{"max_operations", 1}};
    once["owner_signature"] = s.proof(kOwnerKey, grant_action(1), ts);
    once["timestamp"] = ts;
    std::string once_id;
    for (std::size_t i = 0; i < 3; ++i) {
      auto r = e2e::http("POST", c[i].api("/delegations"), once.dump());
      ASSERT_EQ(r.status, 200) << r.body;
      once_id = json::parse(r.body).value("delegation_id", "");
    }
    json body = delegated_body("used once");
    body["delegation_id"] = once_id;
    auto out = s.sign(2, body);
    EXPECT_TRUE(s.verifies("used once", out.result)) << out.result.dump() << "\n" << c.dump();
    ASSERT_TRUE(harness::wait_until(
        [&] {
          for (std::size_t i = 0; i < 3; ++i) {
            auto st = json::parse(e2e::http("GET", c[i].api("/delegations/" + once_id + "/status")).body, nullptr, false);
            if (!st.is_object() || st.value("operations_used", 0) != 1) return false;
          }
          return true;
        },
        20s))
        << "each member counts the one use";
    json again = delegated_body("used twice");
    again["delegation_id"] = once_id;
    auto r = e2e::http("POST", c[1].api("/sign"), again.dump());
    EXPECT_EQ(r.status, 403) << r.body;
    EXPECT_EQ(json::parse(r.body, nullptr, false).value("error", ""),
              "Delegation rejected: Delegation is not active (status: expired)");
  }

  // Revoked on two members: they refuse what the first still admits, and the request fails there.
  const std::uint64_t revoked_at = e2e::unix_now();
  json revoke{{"owner_signature", s.proof(kOwnerKey, "revoke_delegation:" + grant_id, revoked_at)},
              {"timestamp", revoked_at}};
  for (std::size_t i : {1u, 2u}) {
    auto r = e2e::http("POST", c[i].api("/delegations/" + grant_id + "/revoke"), revoke.dump());
    ASSERT_EQ(r.status, 200) << r.body;
  }
  const std::string not_active = "Delegation is not active (status: revoked)";
  {
    auto out = s.sign(0, delegated_body("refused by the others"));
    ASSERT_EQ(out.submitted.status, 200) << out.submitted.body;
    EXPECT_EQ(out.result.value("status", ""), "failed") << out.result.dump();
    EXPECT_EQ(out.result.value("error", ""), "Delegation rejected: " + not_active) << out.result.dump() << "\n"
                                                                                    << c.dump();
  }
  // Revoked everywhere: the API refuses before anything reaches the committee.
  auto r = e2e::http("POST", c[0].api("/delegations/" + grant_id + "/revoke"), revoke.dump());
  ASSERT_EQ(r.status, 200) << r.body;
  auto refused = e2e::http("POST", c[0].api("/sign"), delegated_body("refused at the door").dump());
  EXPECT_EQ(refused.status, 403) << refused.body;
  EXPECT_EQ(json::parse(refused.body, nullptr, false).value("error", ""), "Delegation rejected: " + not_active);
}

TEST(Policies, RunawayProgramsEndWithinTheirBoundsWhileAnotherWalletSigns) {
  ASSERT_GE(sodium_init(), 0);
  PolicySetup s;
  auto& c = *s.committee;
  ASSERT_TRUE(s.owned_and_free_wallets()) << c.dump();

  struct Row {
    const char* fixture;
    const char* error;  // empty: checked as a capped log flood
  };
  const Row rows[] = {
      {"spin", "Policy rejected: Policy error: WASM program exceeded gas limit"},
      {"grow_forever", "Policy rejected: Policy error: WASM program exceeded gas limit"},
      {"flood", ""},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.fixture);
    const std::string program = s.deploy(row.fixture);
    ASSERT_FALSE(program.empty());
    ASSERT_TRUE(s.owner_sets(kAttachProgram, program)) << c.dump();
    auto out = s.sign(0, s.owner_sign_body("anything at all"));
    ASSERT_EQ(out.submitted.status, 200) << out.submitted.body;
    EXPECT_EQ(out.result.value("status", ""), "failed") << out.result.dump();
    const std::string error = out.result.value("error", "");
    if (*row.error) {
      EXPECT_EQ(error, row.error);
    } else {
      EXPECT_TRUE(error.starts_with("Policy rejected: ")) << error;
      EXPECT_LE(error.size(), 1024u + 64u) << "the reason is capped";
      EXPECT_EQ(error.find('\n'), std::string::npos);
      EXPECT_EQ(error.find('\x1b'), std::string::npos);
    }
    // Meanwhile the other wallet signs as before.
    std::string request_id;
    EXPECT_TRUE(c.sign(1, "e2e-policy-free", "0x" + e2e::hex_of(std::string("still signing ") + row.fixture), &request_id))
        << request_id << "\n" << c.dump();
    ASSERT_TRUE(s.owner_sets(kDetachProgram, program)) << c.dump();
  }
}

// The registry deployed after 3,000 blocks, 2,000 more before the agents start, and an endpoint
// that refuses eth_getLogs over 100 blocks (a tenth of a common public cap and of the unit test's
// chain: anvil mines ever more slowly as its chain grows): each agent starts at the registry's
// block, gets past the cap, and says how far it is on /status; the requests stay within twice the
// fewest that read those blocks. After a restart, with the endpoint refusing every eth_getLogs,
// the agents enforce the kept policy at once (and sign what it allows).
TEST(Policies, ASyncFromTheRegistrysBlockGetsPastAnEndpointsCapAndSurvivesARestart) {
  ASSERT_GE(sodium_init(), 0);
  const auto started = std::chrono::steady_clock::now();
  PolicySetup s(PolicyOptions{.blocks_before_registry = 3'000, .blocks_after_registry = 2'000,
                              .log_range_cap = 100, .sync_secs = "5"});
  auto& c = *s.committee;
  const std::uint64_t head = s.head();
  const std::string caught_up = "policy sync at block " + std::to_string(head) + " of " + std::to_string(head);
  ASSERT_TRUE(harness::wait_until(
      [&] {
        for (std::size_t i = 0; i < 3; ++i)
          if (s.sync_line(i) != caught_up) return false;
        return true;
      },
      120s))
      << s.sync_line(0) << "\n" << c.dump();
  const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  const std::size_t requests = s.endpoint->get_logs.load();
  const std::uint64_t cap = s.endpoint->max_range;
  const std::size_t fewest = 3 * ((head - s.registry_block + 1 + cap - 1) / cap);
  std::printf("policy sync of %llu blocks on three agents: %.1f s from the start, %zu eth_getLogs (fewest %zu)\n",
              static_cast<unsigned long long>(head - s.registry_block + 1), secs, requests, fewest);
  EXPECT_LE(requests, 2 * fewest);

  ASSERT_TRUE(s.create_owned_wallet()) << c.dump();
  const std::string program = s.deploy("deny_word");
  ASSERT_FALSE(program.empty());
  ASSERT_TRUE(s.owner_sets(kAttachProgram, program)) << c.dump();
  const std::string denied = "please deny this transfer", allowed = "an ordinary transfer";
  auto refused = [&] {
    auto out = s.sign(0, s.owner_sign_body(denied));
    return out.result.value("error", "") == std::string("Policy rejected: ") + kDeniedReason;
  };
  EXPECT_TRUE(refused()) << c.dump();

  // Restarted while the endpoint gives no logs at all: what they kept is all they can know.
  s.endpoint->refuse_logs = true;
  for (std::size_t i = 0; i < 3; ++i) c.stop(i);
  const auto restarted = std::chrono::steady_clock::now();
  for (std::size_t i = 0; i < 3; ++i) c.restart(i);
  EXPECT_TRUE(refused()) << c.dump();
  std::printf("after the restart the policy refused within %.1f s of the first agent's start\n",
              std::chrono::duration<double>(std::chrono::steady_clock::now() - restarted).count());
  EXPECT_EQ(c.count_in_output("Policy programs restored: "), 3u) << c.dump();
  auto out = s.sign(1, s.owner_sign_body(allowed));
  EXPECT_TRUE(s.verifies(allowed, out.result)) << out.result.dump() << "\n" << c.dump();
}

// Sixteen programs that each spend one to two seconds before they approve, on one wallet, keep
// every member busy with that wallet's requests (each request's programs are stopped at 5 s in
// all): meanwhile another wallet of the same agents keeps signing, every request of it.
TEST(Policies, SixteenRunawayProgramsOnOneWalletHoldUpNoOtherWallet) {
  ASSERT_GE(sodium_init(), 0);
  PolicySetup s;
  auto& c = *s.committee;
  ASSERT_TRUE(s.owned_and_free_wallets()) << c.dump();

  // Sixteen ids for one program: a custom section of its own at the end of each copy.
  const auto slow = PolicySetup::fixture("slow");
  ASSERT_FALSE(slow.empty());
  std::vector<std::string> ids;
  for (std::uint8_t i = 0; i < 16; ++i) {
    auto copy = slow;
    copy.insert(copy.end(), {0x00, 0x03, 0x01, 'p', i});
    ids.push_back(s.deploy_bytes(copy));
    ASSERT_FALSE(ids.back().empty());
  }
  s.anvil.rpc("evm_setAutomine", json::array({false}));
  for (const auto& id : ids) {
    auto r = s.anvil.rpc("eth_sendTransaction", json::array({{{"from", kOwner}, {"to", s.programs},
                                                              {"data", program_call(kAttachProgram, id, kWallet)},
                                                              {"gas", "0x1000000"}}}));
    ASSERT_TRUE(r.contains("result")) << r.dump();
  }
  s.anvil.rpc("evm_mine", json::array());
  s.anvil.rpc("evm_setAutomine", json::array({true}));
  for (const auto& id : ids) ASSERT_TRUE(s.seen_everywhere(PolicySetup::attached_line(id), 3)) << c.dump();

  // The runaway wallet's requests, one every two seconds, while the other wallet signs.
  constexpr std::size_t kRunaway = 6;
  json cases = json::array();
  const std::uint64_t ts = e2e::unix_now();
  for (std::size_t i = 0; i < kRunaway; ++i)
    cases.push_back({{"key", kOwnerKey}, {"walletId", kWallet}, {"action", "0x" + e2e::hex_of("runaway " + std::to_string(i))},
                     {"timestamp", ts}});
  const json proofs = e2e::ethers_proofs(cases);
  std::atomic<bool> done{false};
  std::vector<std::string> runaway_ids;
  std::thread runaway([&] {
    for (std::size_t i = 0; i < kRunaway && !done; ++i) {
      json body{{"wallet_id", kWallet}, {"message", "0x" + e2e::hex_of("runaway " + std::to_string(i))},
                {"owner_signature", proofs.at(i)["signature"]}, {"timestamp", ts}};
      auto r = e2e::http("POST", c[i % 3].api("/sign"), body.dump());
      auto doc = json::parse(r.body, nullptr, false);
      if (doc.is_object() && doc.contains("request_id")) runaway_ids.push_back(doc["request_id"]);
      std::this_thread::sleep_for(2s);
    }
  });

  std::vector<double> latencies;
  std::size_t signed_ok = 0;
  for (int i = 0; i < 30; ++i) {
    const auto t0 = std::chrono::steady_clock::now();
    std::string request_id;
    const bool ok = c.sign(static_cast<std::size_t>(i % 3), "e2e-policy-free",
                           "0x" + e2e::hex_of("meanwhile " + std::to_string(i)), &request_id)
                        .has_value();
    latencies.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
    signed_ok += ok;
    EXPECT_TRUE(ok) << request_id;
  }
  done = true;
  runaway.join();
  EXPECT_EQ(signed_ok, 30u) << c.dump();
  std::sort(latencies.begin(), latencies.end());
  std::printf("the other wallet beside 16 runaway programs: %zu signatures, p50 %.0f ms, p99 %.0f ms\n",
              latencies.size(), latencies[latencies.size() / 2],
              latencies[std::min(latencies.size() - 1, latencies.size() * 99 / 100)]);
  // The runaway requests were really judged: they end refused at the request's one deadline.
  ASSERT_FALSE(runaway_ids.empty());
  auto result = json::object();
  EXPECT_TRUE(harness::wait_until(
      [&] {
        result = json::parse(e2e::http("GET", c[0].api("/sign/" + runaway_ids.front())).body, nullptr, false);
        return result.is_object() && result.value("status", "") == "failed";
      },
      60s))
      << result.dump();
  EXPECT_EQ(result.value("error", ""), "Policy rejected: Policy error: WASM program timed out (5s wall-clock limit)")
      << result.dump();
}

}  // namespace
