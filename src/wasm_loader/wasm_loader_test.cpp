// The loader against a scripted JSON-RPC endpoint: windows, chain order, provenance, and retries.
#include "src/wasm_loader/wasm_loader.h"

#include <stdlib.h>

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <filesystem>
#include <mutex>
#include <set>
#include <thread>

#include "src/crypto/test_support.h"
#include "src/crypto/wallet.h"
#include "src/network/registry/settings.h"
#include "src/wasm_loader/policy_gate.h"

#include <gtest/gtest.h>

#include <fstream>
#include <nlohmann/json.hpp>

#include "libs/base/hex.h"
#include "libs/base/test_log.h"
#include "libs/ec/keccak.h"

namespace tallowmar::wasm_loader {
namespace {

using json = nlohmann::json;

const std::string kOwner = "0x00000000000000000000000000000000000000aa";
const std::string kStranger = "0x00000000000000000000000000000000000000bb";
const std::string kZero = "0x0000000000000000000000000000000000000000";

std::vector<std::uint8_t> fixture(const std::string& name) {
  std::ifstream in(std::string(POLICY_FIXTURES) + "/" + name + ".wasm", std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

std::string abi_bytes(std::span<const std::uint8_t> data) {
  char len[65];
  std::snprintf(len, sizeof len, "%064zx", data.size());
  std::string hex = base::to_hex(data);
  hex.append((64 - hex.size() % 64) % 64, '0');
  return "0x" + std::string(62, '0') + "20" + len + hex;
}

std::string hex_id(const ProgramId& id) { return "0x" + base::to_hex(id); }
ProgramId id_of(std::span<const std::uint8_t> bytes) { return ec::keccak256(bytes); }

// A chain that answers from tables, and records what it was asked.
struct ScriptedChain {
  std::variant<std::string, json> head = std::string("0x0");  // a result text, or a whole reply
  std::vector<json> logs;                                    // every log, filtered by the asked window
  std::map<std::string, std::string> senders;                // tx hash -> from
  std::map<std::string, std::string> owners{{"w", kOwner}, {"w2", kOwner}, {"w-zero", kZero}};
  std::optional<std::uint64_t> fail_window_from;             // eth_getLogs fails for the window starting here
  std::optional<std::uint64_t> max_range;                    // eth_getLogs refuses longer ranges with an error
  std::optional<std::uint64_t> oversized_block;              // eth_getLogs refuses every range holding it
  std::vector<std::pair<std::uint64_t, std::uint64_t>> windows;
  std::vector<json> requests;
  int tx = 0;

  void add(const std::string& sig, const ProgramId& id, std::string data, std::uint64_t block, std::uint64_t index,
           const std::string& from = kOwner) {
    std::string hash = "0xt" + std::to_string(tx++);
    senders[hash] = from;
    char b[32], i[32];
    std::snprintf(b, sizeof b, "0x%llx", static_cast<unsigned long long>(block));
    std::snprintf(i, sizeof i, "0x%llx", static_cast<unsigned long long>(index));
    logs.push_back({{"topics", {EventTopics::keccak_hex(sig), hex_id(id)}},
                    {"data", data},
                    {"blockNumber", b},
                    {"logIndex", i},
                    {"transactionHash", hash}});
  }
  void deploy(std::span<const std::uint8_t> code, std::uint64_t block, std::uint64_t index = 0) {
    add(kDeployedSig, id_of(code), abi_bytes(code), block, index);
  }
  void attach(const ProgramId& id, const std::string& wallet, std::uint64_t block, std::uint64_t index,
              const std::string& from = kOwner) {
    add(kAttachedSig, id, abi_bytes(base::as_bytes(wallet)), block, index, from);
  }
  void detach(const ProgramId& id, const std::string& wallet, std::uint64_t block, std::uint64_t index,
              const std::string& from = kOwner) {
    add(kDetachedSig, id, abi_bytes(base::as_bytes(wallet)), block, index, from);
  }

  // One program deployed and attached to "w", another to "w2", by block 3.
  void two_wallets(std::span<const std::uint8_t> for_w, std::span<const std::uint8_t> for_w2) {
    deploy(for_w, 1);
    deploy(for_w2, 1, 1);
    attach(id_of(for_w), "w", 2, 0);
    attach(id_of(for_w2), "w2", 2, 1);
    head = std::string("0x3");
  }

  WasmLoader loader() {
    return WasmLoader(
        "0xreg",
        [this](const std::string& body) -> std::variant<std::string, PostFailure> {
          json req = json::parse(body);
          requests.push_back(req);
          const std::string method = req["method"];
          if (method == "eth_blockNumber") {
            if (auto* whole = std::get_if<json>(&head)) return whole->dump();
            return json{{"jsonrpc", "2.0"}, {"id", 1}, {"result", std::get<std::string>(head)}}.dump();
          }
          if (method == "eth_getLogs") {
            const json& f = req["params"][0];
            std::uint64_t from = std::stoull(f["fromBlock"].get<std::string>().substr(2), nullptr, 16);
            std::uint64_t to = std::stoull(f["toBlock"].get<std::string>().substr(2), nullptr, 16);
            windows.emplace_back(from, to);
            if (fail_window_from == from) return PostFailure{false, "connection refused"};
            if (max_range && to - from + 1 > *max_range)
              return json{{"error", {{"code", -32602}, {"message", "query exceeds max block range"}}}}.dump();
            if (oversized_block && from <= *oversized_block && *oversized_block <= to)
              return json{{"error", {{"code", -32005}, {"message", "response size exceeded"}}}}.dump();
            json out = json::array();
            for (const json& l : logs) {
              std::uint64_t b = std::stoull(l["blockNumber"].get<std::string>().substr(2), nullptr, 16);
              if (b >= from && b <= to) out.push_back(l);
            }
            return json{{"result", out}}.dump();
          }
          if (method == "eth_getTransactionByHash")
            return json{{"result", {{"from", senders.at(req["params"][0])}}}}.dump();
          return PostFailure{true, "unexpected method " + method};
        },
        [this](const std::string& wallet) -> base::Result<std::string> {
          auto it = owners.find(wallet);
          if (it == owners.end()) return std::string(kZero);
          if (it->second.starts_with("!")) return base::Error{it->second.substr(1)};
          return it->second;
        });
  }
};

// Polls `done` for up to a minute.
template <class F>
bool harness_wait(F done) {
  for (int i = 0; i < 6000; i++) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return done();
}

wasm_runtime::SigningContext context(std::string_view message) {
  wasm_runtime::SigningContext c;
  c.wallet_id = "w";
  c.message.assign(message.begin(), message.end());
  c.message_hex = base::to_hex(c.message);
  return c;
}

TEST(WasmLoader, WindowsCoverEveryBlockOnceInSteps) {
  ScriptedChain chain;
  PolicyPrograms programs;
  auto loader = chain.loader();
  chain.head = std::string("0x61a8");  // 25,000
  programs.apply(loader.fetch(programs.next_block()));
  using W = std::vector<std::pair<std::uint64_t, std::uint64_t>>;
  EXPECT_EQ(chain.windows, (W{{0, 9999}, {10000, 19999}, {20000, 25000}}));
  EXPECT_TRUE(programs.synchronised());
  // One query per window, for all three events, from the registry.
  const json& filter = chain.requests[1]["params"][0];
  EXPECT_EQ(filter["address"], "0xreg");
  EXPECT_EQ(filter["fromBlock"], "0x0");
  EXPECT_EQ(filter["toBlock"], "0x270f");
  EXPECT_EQ(filter["topics"], json::array({json::array({EventTopics::keccak_hex(kDeployedSig),
                                                        EventTopics::keccak_hex(kAttachedSig),
                                                        EventTopics::keccak_hex(kDetachedSig)})}));
  EXPECT_EQ(chain.requests[0].dump(), R"({"id":1,"jsonrpc":"2.0","method":"eth_blockNumber","params":[]})");
  chain.windows.clear();
  programs.apply(loader.fetch(programs.next_block()));  // head unchanged: nothing to read
  EXPECT_TRUE(chain.windows.empty());
  chain.head = std::string("0x61ad");
  programs.apply(loader.fetch(programs.next_block()));
  EXPECT_EQ(chain.windows, (W{{25001, 25005}}));
}

// The window's next sizes after a series of refusals (R) and full windows passed (P), against an
// endpoint capped at 1,000 blocks: it halves, then settles just under the cap without bouncing.
TEST(RangeWindow, HalvesOnRefusalAndGrowsBackTowardsTheCap) {
  struct Row {
    const char* name;
    std::uint64_t max;
    std::string steps;                  // R: refused at the current size, P: passed at it, p: passed short
    std::vector<std::uint64_t> sizes;   // the size after each step
  };
  const Row rows[] = {
      {"halving down to one block", 8, "RRRRR", {4, 2, 1, 1, 1}},
      {"staying under the smallest size refused", 8, "RRRPPP", {4, 2, 1, 1, 1, 1}},
      {"a short window says nothing", 8, "RpP", {4, 4, 6}},
      {"halfway to the smallest refused size", 10'000, "RRRRPPRP",
       {5000, 2500, 1250, 625, 937, 1093, 546, 1015}},
      {"a size that passed before is no cap", 100, "PRPP", {100, 50, 100, 100}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    RangeWindow w(row.max);
    std::vector<std::uint64_t> sizes;
    for (char step : row.steps) {
      if (step == 'R') w.refused(w.size());
      if (step == 'P') w.passed(w.size());
      if (step == 'p') w.passed(w.size() / 2);
      sizes.push_back(w.size());
    }
    EXPECT_EQ(sizes, row.sizes);
  }
  // A long run of passes forgets the refusal, in case the endpoint's cap was raised.
  {
    RangeWindow w(8);
    for (int i = 0; i < 3; i++) w.refused(w.size());
    for (std::uint64_t i = 1; i < kForgetRefusalAfter; i++) w.passed(w.size());
    EXPECT_EQ(w.size(), 1u);
    w.passed(w.size());
    EXPECT_EQ(w.size(), 2u);
  }
  // Against a real cap the sizes converge on it and stay there.
  RangeWindow w;
  std::size_t refusals = 0;
  for (int i = 0; i < 200; i++) {
    if (w.size() > 1000) {
      w.refused(w.size());
      refusals++;
    } else {
      w.passed(w.size());
    }
  }
  EXPECT_EQ(w.size(), 1000u);
  EXPECT_LE(refusals, 10u);
}

// 30,000 blocks before the registry, 20,000 after it, an endpoint that refuses over 1,000 blocks:
// the sync starts at the registry's block, every block is read once, and the requests stay within
// twice the fewest that could read them.
TEST(WasmLoader, ASyncGetsPastAnEndpointsCapFromTheFirstBlock) {
  ScriptedChain chain;
  auto code = fixture("deny_word");
  const std::uint64_t first = 30'000, head = 50'000;
  chain.deploy(code, first + 3);
  chain.attach(id_of(code), "w", head - 2, 0);
  chain.head = std::string("0xc350");  // 50,000
  chain.max_range = 1000;
  PolicyPrograms programs;
  programs.start_at(first);
  auto loader = chain.loader();
  std::vector<std::pair<std::uint64_t, std::uint64_t>> progress;
  FetchPlan plan;
  plan.progress = [&](std::uint64_t at, std::uint64_t of) { progress.emplace_back(at, of); };
  auto outcome = loader.fetch(programs.next_block(), plan);
  programs.apply(outcome);
  EXPECT_TRUE(programs.synchronised());
  ASSERT_NE(programs.programs_of("w"), nullptr);
  EXPECT_EQ(programs.next_block(), head + 1);
  std::uint64_t next = first;
  std::size_t passed = 0;
  for (auto [from, to] : chain.windows) {
    EXPECT_GE(from, first);
    if (to - from + 1 > 1000) continue;  // refused
    EXPECT_EQ(from, next);
    next = to + 1;
    passed++;
  }
  EXPECT_EQ(next, head + 1);
  const std::size_t fewest = (head - first + 1 + 999) / 1000;
  EXPECT_LE(chain.windows.size(), 2 * fewest) << passed << " windows passed";
  ASSERT_FALSE(progress.empty());
  EXPECT_EQ(progress.back(), std::make_pair(head, head));
  // The next fetch starts with the window the last one settled on: no refusal at all.
  chain.windows.clear();
  chain.head = std::string("0xcb20");  // 52,000
  FetchPlan settled;
  settled.window = outcome.window;
  programs.apply(loader.fetch(programs.next_block(), settled));
  for (auto [from, to] : chain.windows) EXPECT_LE(to - from + 1, 1000u);
  EXPECT_EQ(programs.next_block(), 52'001u);
}

TEST(WasmLoader, AFailedWindowIsReadAgainAndNothingAfterItIsApplied) {
  base::testing::LogCapture logs("tallowmar_agent::wasm_loader");
  ScriptedChain chain;
  auto code = fixture("deny_word");
  chain.deploy(code, 5);
  chain.attach(id_of(code), "w", 15000, 0);
  chain.head = std::string("0x61a8");
  chain.fail_window_from = 10000;
  PolicyPrograms programs;
  auto loader = chain.loader();
  programs.apply(loader.fetch(programs.next_block()));
  EXPECT_FALSE(programs.synchronised());
  EXPECT_EQ(programs.next_block(), 10000u);
  EXPECT_TRUE(programs.runtime().has_program(id_of(code)));
  EXPECT_EQ(programs.programs_of("w"), nullptr);
  EXPECT_TRUE(logs.contains("blocks 10000 to 19999 not applied, to be read again: eth_getLogs request failed: connection refused"));
  chain.fail_window_from.reset();
  chain.windows.clear();
  programs.apply(loader.fetch(programs.next_block()));
  EXPECT_EQ(chain.windows.front().first, 10000u);
  ASSERT_NE(programs.programs_of("w"), nullptr);
  EXPECT_TRUE(programs.synchronised());
  // An owner that cannot be read holds the window back as well.
  chain.owners["w2"] = "!RPC request failed: timeout";
  chain.attach(id_of(code), "w2", 30000, 0);
  chain.head = std::string("0x7530");
  programs.apply(loader.fetch(programs.next_block()));
  EXPECT_EQ(programs.next_block(), 25001u);
  EXPECT_EQ(programs.programs_of("w2"), nullptr);
}

TEST(WasmLoader, EventsApplyInChainOrder) {
  auto code = fixture("deny_word");
  const ProgramId id = id_of(code);
  struct Row {
    const char* what;
    std::vector<std::tuple<char, std::uint64_t, std::uint64_t>> events;  // 'a' / 'd', block, log index
    bool attached;
  };
  const Row rows[] = {
      {"detach then re-attach in one block", {{'a', 10, 0}, {'d', 11, 0}, {'a', 11, 1}}, true},
      {"attach then detach", {{'a', 10, 0}, {'d', 10, 1}}, false},
      {"listed out of order", {{'a', 12, 3}, {'d', 12, 1}}, true},
      {"attached twice keeps one entry", {{'a', 10, 0}, {'a', 10, 1}}, true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    ScriptedChain chain;
    chain.deploy(code, 1);
    for (auto [kind, block, index] : row.events) {
      if (kind == 'a') chain.attach(id, "w", block, index);
      else chain.detach(id, "w", block, index);
    }
    chain.head = std::string("0x20");
    PolicyPrograms programs;
    programs.apply(chain.loader().fetch(0));
    auto* list = programs.programs_of("w");
    EXPECT_EQ(list != nullptr, row.attached);
    if (list) { EXPECT_EQ(list->size(), 1u); }
    EXPECT_TRUE(programs.runtime().has_program(id));  // detached programs stay compiled
  }
}

TEST(WasmLoader, OnlyContentAddressedProgramsAndTheOwnersChangesCount) {
  base::testing::LogCapture logs("tallowmar_agent::wasm_loader");
  auto code = fixture("deny_word");
  auto other = fixture("spin");
  const ProgramId id = id_of(code);
  ScriptedChain chain;
  chain.deploy(code, 1);
  chain.add(kDeployedSig, id_of(code), abi_bytes(other), 1, 1);  // another module under a taken id
  ProgramId forged = id_of(code);
  forged[0] ^= 1;
  chain.add(kDeployedSig, forged, abi_bytes(other), 1, 2);       // an id that is not the module's hash
  chain.attach(id, "w", 2, 0);
  chain.attach(id, "w2", 2, 1, kStranger);
  chain.attach(id, "w-zero", 2, 2);
  chain.detach(id, "w", 3, 0, kStranger);
  chain.head = std::string("0x10");
  PolicyPrograms programs;
  programs.apply(chain.loader().fetch(0));
  EXPECT_FALSE(programs.runtime().has_program(forged));
  EXPECT_TRUE(logs.contains("ignored: the program id is not the Keccak-256 of its bytecode"));
  ASSERT_NE(programs.programs_of("w"), nullptr);  // the stranger's detach changed nothing
  EXPECT_EQ(programs.programs_of("w2"), nullptr);
  EXPECT_EQ(programs.programs_of("w-zero"), nullptr);
  EXPECT_TRUE(logs.contains("sent by " + kStranger + ", not the wallet's owner " + kOwner));
  EXPECT_TRUE(logs.contains("the wallet has no registered owner"));
  // The first deployment stays in force: the wallet's policy is the deny-word program, not the spinner.
  auto& rt = programs.runtime();
  EXPECT_TRUE(rt.evaluate_all(*programs.programs_of("w"), context("fine"), 10'000'000, 16).ok());
  auto v = rt.evaluate_all(*programs.programs_of("w"), context("deny"), 10'000'000, 16);
  EXPECT_EQ(v.text, "message contains a denied word");
}

TEST(WasmLoader, ADetachedProgramCanBeAttachedAgainWithoutRedeploying) {
  auto code = fixture("deny_word");
  const ProgramId id = id_of(code);
  ScriptedChain chain;
  chain.deploy(code, 1);
  chain.attach(id, "w", 2, 0);
  chain.detach(id, "w", 3, 0);
  chain.head = std::string("0x5");
  PolicyPrograms programs;
  auto loader = chain.loader();
  programs.apply(loader.fetch(0));
  EXPECT_EQ(programs.programs_of("w"), nullptr);
  chain.attach(id, "w", 20000, 0);
  chain.head = std::string("0x4e20");
  programs.apply(loader.fetch(programs.next_block()));
  ASSERT_NE(programs.programs_of("w"), nullptr);
  EXPECT_EQ(programs.runtime().evaluate_all(*programs.programs_of("w"), context("deny"), 10'000'000, 16).kind,
            wasm_runtime::PolicyVerdict::Kind::Rejected);
}

TEST(WasmLoader, RepliesAndTheirTexts) {
  ScriptedChain chain;
  auto loader = chain.loader();
  struct Row {
    std::variant<std::string, json> head;
    std::string want;  // a number, or the error
  };
  const Row rows[] = {
      {std::string("0x0x1f"), "31"},
      {std::string("0x+10"), "16"},
      {std::string("0x"), "Invalid block number: cannot parse integer from empty string"},
      {std::string("0xzz"), "Invalid block number: invalid digit found in string"},
      {json{{"error", {{"message", "boom"}}}}, "No result in eth_blockNumber"},
      {json{{"result", 5}}, "No result in eth_blockNumber"},
  };
  for (const Row& row : rows) {
    chain.head = row.head;
    auto n = loader.get_block_number();
    EXPECT_EQ(n ? std::to_string(n.value()) : n.error(), row.want);
  }
  auto loader2 = WasmLoader(
      "0xreg", [](const std::string&) -> std::variant<std::string, PostFailure> { return R"({"error":{"code":1}})"; },
      [](const std::string&) -> base::Result<std::string> { return std::string(kZero); });
  EXPECT_EQ(loader2.get_logs({"0x1"}, 0, 1).error(), "RPC error: unknown");
  auto loader3 = WasmLoader(
      "0xreg", [](const std::string&) -> std::variant<std::string, PostFailure> { return "not json"; },
      [](const std::string&) -> base::Result<std::string> { return std::string(kZero); });
  EXPECT_TRUE(loader3.get_logs({"0x1"}, 0, 1).error().starts_with("Invalid JSON: "));
  auto loader4 = WasmLoader(
      "0xreg",
      [](const std::string&) -> std::variant<std::string, PostFailure> {
        return std::string(100'000, '[') + std::string(100'000, ']');
      },
      [](const std::string&) -> base::Result<std::string> { return std::string(kZero); });
  EXPECT_EQ(loader4.get_logs({"0x1"}, 0, 1).error(), "Invalid JSON: JSON nested deeper than 64 levels");
}

TEST(WasmLoader, AbiHelpers) {
  const std::string word32 = std::string(62, '0') + "20", word3 = std::string(63, '0') + "3";
  auto three = decode_abi_bytes(word32 + word3 + "0061736d" + std::string(56, '0'));
  ASSERT_TRUE(three);
  EXPECT_EQ(*three, (std::vector<std::uint8_t>{0x00, 0x61, 0x73}));
  EXPECT_FALSE(decode_abi_bytes(word32 + "00"));
  EXPECT_FALSE(decode_abi_bytes("f" + std::string(63, '0') + word3 + std::string(64, '0')));  // offset beyond u64
  EXPECT_FALSE(decode_abi_bytes(word32 + std::string(62, '0') + "ff" + std::string(64, '0')));  // length past the end
  const std::string digits(64, 'a');
  EXPECT_TRUE(parse_bytes32(digits));
  EXPECT_TRUE(parse_bytes32("0x0x" + digits));
  EXPECT_FALSE(parse_bytes32(std::string(63, 'a')));
  EXPECT_FALSE(parse_bytes32(std::string(65, 'a')));
  EXPECT_EQ(EventTopics::keccak_hex(kDeployedSig), "0x566f7148f9f939254caebdaf3c8e9c9aba07305cb1ebbcbf04409032c3566bd6");
  EXPECT_EQ(EventTopics::keccak_hex(kAttachedSig), "0xa632a0cfc7e039e8243e816fc1b03278e2053b2fe8cb2d0053aaada7ad2f9c02");
  EXPECT_EQ(EventTopics::keccak_hex(kDetachedSig), "0x22bc0d6af1e9f27cdd3f4aa3c43b1cd67a9db19455fa3254682bc40252c17207");
}

TEST(PolicyGate, DeniesOnDoubt) {
  auto code = fixture("deny_word");
  auto spin = fixture("spin");
  ScriptedChain chain;
  chain.two_wallets(code, spin);
  auto engine = std::make_shared<delegation::DelegationEngine>(std::nullopt);
  PolicyGate gate(engine, std::make_shared<const WasmLoader>(chain.loader()));
  auto msg = [](std::string_view s) { return base::as_bytes(s); };
  EXPECT_EQ(gate.evaluate("w", msg("fine")).value_or("approved"), "Policy programs not synchronised yet");
  gate.sync_tick();
  // The fetch runs on its own thread; the loop picks its outcome up on a later call.
  for (int i = 0; i < 3000 && !gate.programs().synchronised(); i++) {
    gate.apply_finished();
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_TRUE(gate.programs().synchronised());
  EXPECT_FALSE(gate.evaluate("w", msg("fine")));
  EXPECT_FALSE(gate.evaluate("no-programs", msg("deny")));
  EXPECT_EQ(gate.evaluate("w", msg("deny")).value_or("approved"), "message contains a denied word");
  EXPECT_EQ(gate.evaluate("w2", msg("x")).value_or("approved"), "Policy error: WASM program exceeded gas limit");

  // Delegated requests: the delegate's own proof over the sign action, once, then the grant.
  auto delegate = crypto::NodeWallet::from_private_key("0x" + std::string(63, '0') + "2");
  auto stranger = crypto::NodeWallet::from_private_key("0x" + std::string(63, '0') + "3");
  ASSERT_TRUE(delegate && stranger);
  std::string grant = "del_g";
  {
    auto g = engine->lock();
    ASSERT_TRUE(g);
    delegation::CreateDelegationRequest r;
    r.wallet_id = "w";
    r.delegate = delegate->address();
    ASSERT_TRUE((*g)->create_delegation(r, grant));
  }
  const std::string message = "pay bob";
  auto proof_by = [&](const crypto::NodeWallet& who) {
    auto sig = who.sign_auth_message_at("w", "0x" + base::to_hex(base::as_bytes(message)),
                                        delegation::system_unix_seconds(), network::registry::chain_id(),
                                        network::registry::wallet_factory());
    EXPECT_TRUE(sig);
    return protocol::SigningPolicy::DelegateProof{sig->signature, sig->timestamp, base::as_bytes(message)};
  };
  const std::string no_proof = "Delegated request without the delegate's proof (owner_signature and auth_timestamp)";
  EXPECT_EQ(gate.verify_delegation(grant, "w", delegate->address()).value_or("valid"), no_proof);
  EXPECT_EQ(gate.verify_delegated_request(grant, "w", delegate->address(), {std::nullopt, std::nullopt, {}})
                .value_or("valid"),
            no_proof);
  EXPECT_EQ(gate.verify_delegated_request(grant, "w", delegate->address(), proof_by(*stranger)).value_or("valid"),
            "Delegate proof was not signed by the delegate " + delegate->address());
  auto good = proof_by(*delegate);
  EXPECT_EQ(gate.verify_delegated_request(grant, "w", delegate->address(), good).value_or("valid"), "valid");
  EXPECT_EQ(gate.verify_delegated_request(grant, "w", delegate->address(), good).value_or("valid"),
            "Delegate proof already used");
  // A proof for a grant that does not exist, which anyone can sign for itself, takes no place in the
  // record: sent again it is refused for the grant, not as used.
  auto own = proof_by(*stranger);
  const auto first = gate.verify_delegated_request("del_none", "w", stranger->address(), own);
  ASSERT_TRUE(first);
  EXPECT_NE(*first, "Delegate proof already used");
  EXPECT_EQ(gate.verify_delegated_request("del_none", "w", stranger->address(), own), first);
  PolicyGate no_engine(nullptr, nullptr);
  EXPECT_EQ(no_engine.verify_delegated_request("del_x", "w", "0x1", good).value_or("valid"),
            "Delegation engine not configured on this agent");
  EXPECT_FALSE(no_engine.evaluate("w", msg("deny")));  // no registry: no programs anywhere
  {
    auto g = engine->lock();
    ASSERT_TRUE(g);
    (*g)->fail_next_call_for_test();
  }
  const std::string fresh = "again";
  auto sig = delegate->sign_auth_message_at("w", "0x" + base::to_hex(base::as_bytes(fresh)),
                                            delegation::system_unix_seconds(), network::registry::chain_id(),
                                            network::registry::wallet_factory());
  ASSERT_TRUE(sig);
  EXPECT_EQ(gate.verify_delegated_request(grant, "w", delegate->address(),
                                          {sig->signature, sig->timestamp, base::as_bytes(fresh)})
                .value_or("valid"),
            "Delegation engine failed: injected engine failure");
}

// Applies what the gate's sync finds until `done` holds (the fetch runs on its own thread).
template <class F>
bool sync_until(PolicyGate& gate, F done) {
  gate.sync_tick();
  for (int i = 0; i < 3000 && !done(); i++) {
    gate.apply_finished();
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return done();
}

// What one agent synced survives its restart: the next run enforces it at once, before (and
// without) reaching the chain; a stored program that no longer matches its id is dropped, refuses
// meanwhile, and is read again from the block of its deployment.
TEST(PolicyGate, KeepsWhatItSyncedAndEnforcesItAfterARestart) {
  base::testing::LogCapture logs("tallowmar_agent::wasm_loader");
  crypto::testing::TempDir dir;
  auto code = fixture("deny_word");
  ScriptedChain chain;
  chain.deploy(code, 5);
  chain.attach(id_of(code), "w", 6, 0);
  chain.head = std::string("0xa");
  auto msg = [](std::string_view t) { return base::as_bytes(t); };
  const std::string denied = "message contains a denied word";
  {
    PolicyGate gate(nullptr, std::make_shared<const WasmLoader>(chain.loader()));
    gate.keep_under(dir.path);
    ASSERT_TRUE(sync_until(gate, [&] { return gate.programs().synchronised(); }));
    EXPECT_EQ(gate.evaluate("w", msg("deny")).value_or("approved"), denied);
  }
  auto unreachable = [&] {
    return std::make_shared<const WasmLoader>(
        "0xreg", [](const std::string&) -> std::variant<std::string, PostFailure> { return PostFailure{false, "down"}; },
        [](const std::string&) -> base::Result<std::string> { return base::Error{"down"}; });
  };
  {
    PolicyGate gate(nullptr, unreachable());
    gate.keep_under(dir.path);
    EXPECT_EQ(gate.evaluate("w", msg("deny")).value_or("approved"), denied);
    EXPECT_FALSE(gate.evaluate("w", msg("fine")));
    EXPECT_EQ(gate.programs().next_block(), 11u);
  }
  {
    crypto::testing::TempDir never;
    PolicyGate gate(nullptr, unreachable());
    gate.keep_under(never.path);
    EXPECT_EQ(gate.evaluate("w", msg("fine")).value_or("approved"), "Policy programs not synchronised yet");
  }
  {
    SCOPED_TRACE("a stored copy that does not match its id");
    const auto file = dir.path / (wasm_runtime::program_hex(id_of(code)) + ".wasm");
    ASSERT_TRUE(std::filesystem::exists(file));
    auto other = fixture("spin");
    std::ofstream(file, std::ios::binary | std::ios::trunc).write(reinterpret_cast<const char*>(other.data()),
                                                                  static_cast<std::streamsize>(other.size()));
    PolicyGate gate(nullptr, std::make_shared<const WasmLoader>(chain.loader()));
    gate.keep_under(dir.path);
    EXPECT_TRUE(logs.contains("Stored policy program " + wasm_runtime::program_hex(id_of(code)) +
                              " dropped (the stored copy does not match its id); reading it again from block 5"));
    EXPECT_EQ(gate.evaluate("w", msg("fine")).value_or("approved"),
              "Policy error: Program " + wasm_runtime::program_hex(id_of(code)) + " not loaded");
    chain.windows.clear();
    ASSERT_TRUE(sync_until(gate, [&] { return gate.programs().missing().empty() && !chain.windows.empty(); }));
    EXPECT_EQ(chain.windows.front(), std::make_pair(std::uint64_t{5}, std::uint64_t{5}));
    EXPECT_EQ(gate.evaluate("w", msg("deny")).value_or("approved"), denied);
    EXPECT_FALSE(gate.evaluate("w", msg("fine")));
    PolicyStore store(dir.path);
    EXPECT_TRUE(store.load_program(id_of(code)));
  }
}

// A block whose logs the endpoint never answers (more than its reply cap) cannot be split further:
// the sync stops there, says so, and tries it again after a wait that doubles up to an hour, not
// at every period; once the block passes, the report goes.
TEST(PolicyGate, ABlockRefusedEvenAloneIsRetriedWithBackOffAndReported) {
  ScriptedChain chain;
  auto code = fixture("deny_word");
  chain.deploy(code, 5);
  chain.attach(id_of(code), "w", 30, 0);
  chain.head = std::string("0x30");  // 48
  chain.oversized_block = 20;
  PolicyGate gate(nullptr, std::make_shared<const WasmLoader>(chain.loader()));
  auto t = PolicyGate::Clock::time_point{} + std::chrono::hours(1);
  gate.set_clock([&] { return t; });
  std::vector<std::optional<SyncStall>> reported;
  gate.set_stall_sink([&](const std::optional<SyncStall>& s) { reported.push_back(s); });
  auto attempts = [&] { return gate.stall() ? gate.stall()->failed_attempts : 0u; };
  ASSERT_TRUE(sync_until(gate, [&] { return attempts() == 1 && !gate.fetching(); }));
  EXPECT_EQ(gate.programs().next_block(), 20u);  // what lies before it is applied
  EXPECT_FALSE(gate.programs().synchronised());
  ASSERT_EQ(reported.size(), 1u);
  EXPECT_EQ(reported.back(), (SyncStall{20, "RPC error: response size exceeded", 1, std::chrono::seconds(120)}));
  struct Step {
    std::chrono::seconds wait;  // after the last attempt
    bool tried;
    std::chrono::seconds next_wait;  // when tried
  };
  const Step steps[] = {
      {std::chrono::seconds(119), false, {}},    {std::chrono::seconds(120), true, std::chrono::seconds(240)},
      {std::chrono::seconds(239), false, {}},    {std::chrono::seconds(240), true, std::chrono::seconds(480)},
      {std::chrono::seconds(480), true, std::chrono::seconds(960)},
      {std::chrono::seconds(960), true, std::chrono::seconds(1920)},
      {std::chrono::seconds(1920), true, std::chrono::seconds(3600)},
      {std::chrono::seconds(3599), false, {}},   {std::chrono::seconds(3600), true, std::chrono::seconds(3600)},
  };
  auto last = t;
  for (const Step& step : steps) {
    SCOPED_TRACE(step.wait.count());
    t = last + step.wait;
    const auto before = attempts();
    if (!step.tried) {
      gate.sync_tick();
      EXPECT_FALSE(gate.fetching());
      continue;
    }
    ASSERT_TRUE(sync_until(gate, [&] { return attempts() == before + 1 && !gate.fetching(); }));
    EXPECT_EQ(gate.stall()->retry_after, step.next_wait);
    EXPECT_EQ(reported.back(), gate.stall());
    last = t;
  }
  // Every attempt read the block once, alone.
  const auto alone = std::count(chain.windows.begin(), chain.windows.end(), std::make_pair(std::uint64_t{20}, std::uint64_t{20}));
  EXPECT_EQ(static_cast<std::uint32_t>(alone), attempts());
  // The endpoint answers again: the next attempt gets past it, and the report goes.
  chain.oversized_block.reset();
  t = last + std::chrono::seconds(3600);
  ASSERT_TRUE(sync_until(gate, [&] { return gate.programs().synchronised(); }));
  EXPECT_FALSE(gate.stall());
  ASSERT_FALSE(reported.empty());
  EXPECT_FALSE(reported.back().has_value());
  EXPECT_NE(gate.programs().programs_of("w"), nullptr);
}

// Told which wallets this agent holds, the gate compiles only the programs they use: a deployment
// is kept, not compiled; a program is compiled once a held wallet uses it (from the stored copy
// when there is one, else read again from its block), and dropped once none does.
TEST(PolicyGate, OnlyProgramsOfHeldWalletsAreCompiledAndKept) {
  auto deny = fixture("deny_word");
  auto spin = fixture("spin");
  const ProgramId for_w = id_of(deny), for_w2 = id_of(spin);
  auto msg = [](std::string_view t) { return base::as_bytes(t); };
  const std::string denied = "message contains a denied word";
  for (bool stored : {true, false}) {
    SCOPED_TRACE(stored ? "with a store" : "without one");
    crypto::testing::TempDir dir;
    ScriptedChain chain;
    chain.two_wallets(deny, spin);
    std::set<std::string> held{"w"};
    auto held_fn = [&](const std::string& w) { return held.contains(w); };
    auto held_all = [&] { return held; };
    PolicyGate gate(nullptr, std::make_shared<const WasmLoader>(chain.loader()));
    gate.set_held_wallets(held_fn, held_all);
    if (stored) gate.keep_under(dir.path);
    auto& rt = gate.programs().runtime();
    ASSERT_TRUE(sync_until(gate, [&] { return gate.programs().synchronised() && rt.has_program(for_w) && !gate.fetching(); }));
    EXPECT_FALSE(rt.has_program(for_w2));
    EXPECT_EQ(rt.program_count(), 1u);
    EXPECT_EQ(gate.evaluate("w", msg("deny")).value_or("approved"), denied);

    // "w2" comes to be held: its first request finds its program missing and refuses; the program
    // is compiled at once, not a period later.
    held.insert("w2");
    chain.windows.clear();
    EXPECT_EQ(gate.evaluate("w2", msg("x")).value_or("approved"),
              "Policy error: Program " + wasm_runtime::program_hex(for_w2) + " not loaded");
    ASSERT_TRUE(harness_wait([&] {
      gate.apply_finished();
      return rt.has_program(for_w2) && !gate.fetching();
    }));
    EXPECT_EQ(gate.evaluate("w2", msg("x")).value_or("approved"), "Policy error: WASM program exceeded gas limit");
    // From the stored copy, or read again from the block of its deployment.
    const auto reread = std::count(chain.windows.begin(), chain.windows.end(), std::make_pair(std::uint64_t{1}, std::uint64_t{1}));
    EXPECT_EQ(reread, stored ? 0 : 1);

    // "w" is no longer held: its program goes at the next tick.
    held.erase("w");
    gate.sync_tick();
    EXPECT_FALSE(rt.has_program(for_w));
    EXPECT_TRUE(rt.has_program(for_w2));
    ASSERT_TRUE(harness_wait([&] {
      gate.apply_finished();
      return !gate.fetching();
    }));

    if (stored) {
      // A restart compiles what held wallets use from the stored copies, and nothing else.
      PolicyGate again(nullptr, std::make_shared<const WasmLoader>(chain.loader()));
      again.set_held_wallets(held_fn, held_all);
      again.keep_under(dir.path);
      chain.windows.clear();
      ASSERT_TRUE(sync_until(again, [&] { return again.programs().runtime().has_program(for_w2) && !again.fetching(); }));
      EXPECT_FALSE(again.programs().runtime().has_program(for_w));
      EXPECT_EQ(std::count(chain.windows.begin(), chain.windows.end(), std::make_pair(std::uint64_t{1}, std::uint64_t{1})), 0);
    }

    // Attached to a held wallet, a program comes with the attach: compiled in the fetch that read it
    // (from the stored copy), or else read again right after.
    held.insert("w3");
    chain.owners["w3"] = kOwner;
    chain.attach(for_w, "w3", 4, 0);
    chain.head = std::string("0x4");
    ASSERT_TRUE(sync_until(gate, [&] { return gate.programs().programs_of("w3") != nullptr; }));
    if (stored) {
      EXPECT_TRUE(rt.has_program(for_w));
      EXPECT_EQ(gate.evaluate("w3", msg("deny")).value_or("approved"), denied);
    }
    ASSERT_TRUE(harness_wait([&] {
      gate.apply_finished();
      return rt.has_program(for_w) && !gate.fetching();
    }));

    // Detached, the program goes as well.
    chain.detach(for_w2, "w2", 5, 0);
    chain.head = std::string("0x6");
    ASSERT_TRUE(sync_until(gate, [&] { return gate.programs().next_block() == 7u && !gate.fetching(); }));
    EXPECT_EQ(gate.programs().programs_of("w2"), nullptr);
    EXPECT_FALSE(rt.has_program(for_w2));
    EXPECT_EQ(rt.program_count(), 1u);
  }
}

// The pool's bounds, with jobs that hold their thread until released: a wallet runs on at most its
// share of the threads, waits in a queue of its own size, and the queue as a whole is bounded.
TEST(PolicyPool, BoundsPerWalletAndInAll) {
  std::mutex mu;
  std::condition_variable cv;
  bool released = false;
  std::map<std::string, int> running, most;
  int started = 0, finished = 0;
  PolicyPool pool(PoolLimits{.threads = 3, .per_wallet_running = 2, .queued = 4, .per_wallet_queued = 2});
  auto job = [&](std::string wallet) {
    return [&, wallet] {
      std::unique_lock lock(mu);
      started++;
      most[wallet] = std::max(most[wallet], ++running[wallet]);
      cv.notify_all();
      cv.wait(lock, [&] { return released; });
      running[wallet]--;
      finished++;
      cv.notify_all();
    };
  };
  auto started_reaches = [&](int n) {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, std::chrono::seconds(60), [&] { return started >= n; });
  };
  struct Row {
    const char* wallet;
    const char* refusal;  // empty: taken
    int started_after;    // jobs running once it is taken (0: not waited for)
  };
  const Row rows[] = {
      {"a", "", 1},
      {"a", "", 2},
      {"a", "", 0},  // a's share of threads is taken: it waits
      {"a", "", 0},
      {"a", "2 policy evaluations already waiting for wallet a (max 2)", 0},
      {"b", "", 3},  // the third thread is free for another wallet
      {"b", "", 0},
      {"c", "", 0},
      {"d", "4 policy evaluations already waiting (max 4)", 0},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(std::string(row.wallet) + " " + row.refusal);
    auto refused = pool.submit(row.wallet, job(row.wallet));
    EXPECT_EQ(refused.value_or(""), row.refusal);
    if (row.started_after) EXPECT_TRUE(started_reaches(row.started_after));
  }
  {
    std::lock_guard lock(mu);
    released = true;
  }
  cv.notify_all();
  std::unique_lock lock(mu);
  EXPECT_TRUE(cv.wait_for(lock, std::chrono::seconds(60), [&] { return finished == 7; }));
  EXPECT_EQ(most["a"], 2);
}

// Programs run on the policy pool and their verdicts come back through the loop's post function;
// one wallet's slow programs take one thread and a bounded queue, while another wallet is judged.
TEST(PolicyGate, ProgramsRunOffTheLoopWithinPerWalletBounds) {
  ScriptedChain chain;
  chain.two_wallets(fixture("deny_word"), fixture("slow"));
  PolicyGate gate(nullptr, std::make_shared<const WasmLoader>(chain.loader()));
  ASSERT_TRUE(sync_until(gate, [&] { return gate.programs().synchronised(); }));

  std::mutex mu;
  std::deque<std::function<void()>> loop;
  gate.set_loop_post(
      [&](std::function<void()> fn) {
        std::lock_guard lock(mu);
        loop.push_back(std::move(fn));
      },
      PoolLimits{.threads = 2, .per_wallet_running = 1, .queued = 8, .per_wallet_queued = 2});
  const auto loop_thread = std::this_thread::get_id();
  std::vector<std::pair<std::string, std::string>> verdicts;  // wallet, verdict, in arrival order
  bool off_loop = false;
  auto judge = [&](const std::string& wallet, std::string_view message) {
    gate.evaluate_then(wallet, base::as_bytes(message), [&, wallet](std::optional<std::string> refusal) {
      off_loop |= std::this_thread::get_id() != loop_thread;
      verdicts.emplace_back(wallet, refusal.value_or("approved"));
    });
  };
  for (int i = 0; i < 10; i++) judge("w2", "x");
  // One running and two waiting at most: the rest are refused at once.
  const std::size_t refused_at_once = verdicts.size();
  EXPECT_GE(refused_at_once, 7u);
  for (const auto& [wallet, verdict] : verdicts)
    EXPECT_EQ(verdict, "Policy error: 2 policy evaluations already waiting for wallet w2 (max 2)");
  judge("w", "deny");
  judge("no-programs", "deny");  // nothing to run: decided at once
  ASSERT_EQ(verdicts.size(), refused_at_once + 1);
  auto run_loop = [&] {
    std::deque<std::function<void()>> ready;
    {
      std::lock_guard lock(mu);
      ready.swap(loop);
    }
    for (auto& fn : ready) fn();
  };
  ASSERT_TRUE(harness_wait([&] {
    run_loop();
    return verdicts.size() == 12;
  }));
  EXPECT_FALSE(off_loop);
  // The other wallet's verdict came back while w2's programs still ran.
  EXPECT_EQ(verdicts[refused_at_once + 1], std::make_pair(std::string("w"), std::string("message contains a denied word")));
  for (std::size_t i = refused_at_once + 2; i < verdicts.size(); i++)
    EXPECT_EQ(verdicts[i], std::make_pair(std::string("w2"), std::string("approved")));
}

}  // namespace
}  // namespace tallowmar::wasm_loader
