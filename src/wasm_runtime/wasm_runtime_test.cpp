// The policy runtime's verdicts, one row per outcome, over clang-built C policies and a few module
// shapes no compiler makes (written as WAT).
#include "src/wasm_runtime/wasm_runtime.h"

#include <gtest/gtest.h>

#include <thread>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "libs/base/hex.h"
#include "libs/base/test_log.h"
#include "libs/ec/keccak.h"

namespace tallowmar::wasm_runtime {
namespace {

using Kind = PolicyVerdict::Kind;

// A file that can't be opened gives an empty vector, not an error, so callers have to check for
// emptiness themselves.
std::vector<std::uint8_t> read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}
// The check is an EXPECT because an ASSERT can't be used in a function that returns a value. A
// missing fixture is recorded as a failure and its empty bytes go on to load_program.
std::vector<std::uint8_t> policy(const std::string& name) {
  auto bytes = read_file(std::string(POLICY_FIXTURES) + "/" + name + ".wasm");
  EXPECT_FALSE(bytes.empty()) << name;
  return bytes;
}
// The process id in the directory name keeps test processes running side by side apart. Within one
// process each call reuses the same two file names, so calls must not overlap.
std::vector<std::uint8_t> wat(const std::string& text) {
  auto dir = std::filesystem::temp_directory_path() / ("wasm_runtime_test." + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  auto in = dir / "m.wat", out = dir / "m.wasm";
  // The unnamed stream is destroyed at the end of this statement, which flushes and closes the
  // file before the converter reads it.
  std::ofstream(in) << text;
  std::string cmd = std::string(WAT2WASM) + " " + in.string() + " -o " + out.string();
  EXPECT_EQ(std::system(cmd.c_str()), 0) << text;
  auto bytes = read_file(out.string());
  std::filesystem::remove_all(dir);
  return bytes;
}

// Only the last byte varies, so different n give different ids. The tests use 7 and 9 for programs
// that were never loaded.
ProgramId id_of(std::uint8_t n) {
  ProgramId id{};
  id[31] = n;
  return id;
}

// Every field but the message is fixed, so equal messages give equal JSON and a test can compute
// what a program saw. The JSON carries the message as hex under two keys, so each message byte
// costs four characters there.
SigningContext context(std::string_view message) {
  SigningContext c;
  c.wallet_id = "w-1";
  c.chain = "ethereum";
  c.message.assign(message.begin(), message.end());
  c.message_hex = base::to_hex(c.message);
  c.timestamp = 1700000000;
  c.signer = "0xabc";
  return c;
}

// Enough for the fixtures that finish on small messages, yet small enough that an endless loop
// runs out of it before the default deadline. Tests with much more work multiply it by ten.
constexpr std::uint64_t kFuel = 10'000'000;

// The quote in the wallet id checks escaping, and "hi" must show up as 6869 under both message
// keys, never as raw text.
TEST(WasmRuntime, ContextJsonHasTheFixedKeyOrder) {
  auto c = context("hi");
  c.wallet_id = "a\"b";
  EXPECT_EQ(c.to_json(),
            R"({"wallet_id":"a\"b","chain":"ethereum","message":"6869","message_hex":"6869","timestamp":1700000000,"signer":"0xabc"})");
}

struct Row {
  const char* policy;
  // A std::string because messages may hold a zero byte: the row for \x00 gives its length
  // explicitly, or it would become the empty message, which has a row and a verdict of its own.
  std::string message;
  Kind kind;
  std::string text;  // exact, or a prefix when it ends in "*"
};

TEST(WasmRuntime, VerdictsOfCompiledPolicies) {
  const std::string empty_keccak = base::to_hex(ec::keccak256(std::string_view{}));
  // The host fixture logs the JSON it was handed, so this must be built from the same message as
  // its row. At 112 bytes it stays under the 256-byte cap on a logged text and comes back uncut.
  const std::string host_json = context(std::string("\x01", 1)).to_json();
  // A rejection's text is what the program logged, joined with "; ", or a stock sentence when
  // there is nothing to give. Return codes other than 0 and 1 come back in the error text, which
  // lets the grow fixture report its page count: 16 allowed plus 1 for the context makes 17.
  const std::vector<Row> rows = {
      {"deny_word", "hello", Kind::Approved, ""},
      {"deny_word", "please deny this", Kind::Rejected, "message contains a denied word"},
      {"log_in_alloc", "x", Kind::Rejected, "seen in alloc; seen in evaluate"},
      {"code", "\x01", Kind::Approved, ""},
      {"code", std::string("\x00", 1), Kind::Rejected, "Policy rejected (no reason provided)"},
      {"code", "\x02", Kind::Error, "WASM program returned unexpected code: 2"},
      {"code", "\xff", Kind::Error, "WASM program returned unexpected code: -1"},
      {"code", "\xaa", Kind::Rejected, "; "},
      {"code", "\xbb", Kind::Rejected, "a; b"},  // bad UTF-8 and bad ranges are skipped, the program runs on
      {"code", "\xcc", Kind::Rejected, "Policy rejected (no reason provided)"},
      {"code", "", Kind::Error, "WASM program returned unexpected code: -1"},
      {"no_alloc", "hello", Kind::Approved, ""},  // the context does not land on the program's constants
      {"host", "\x01", Kind::Rejected, empty_keccak + "; clock ok; " + host_json},
      {"spin", "x", Kind::Error, "WASM program exceeded gas limit"},
      {"grow_forever", "x", Kind::Error, "WASM program exceeded gas limit"},
      // memory.grow stops at the limit plus the one page the context needs.
      {"grow", "x", Kind::Error, "WASM program returned unexpected code: 17"},
  };
  WasmRuntime rt;
  std::map<std::string, ProgramId> ids;
  for (const Row& row : rows) {
    // Each fixture is loaded once, under the next free number, and shared by all its rows. State
    // leaking from one evaluation into the next would therefore show up as a wrong verdict in a
    // later row.
    if (!ids.count(row.policy)) {
      ProgramId id = id_of(static_cast<std::uint8_t>(ids.size() + 1));
      ASSERT_TRUE(rt.load_program(id, policy(row.policy))) << row.policy;
      ids[row.policy] = id;
    }
    auto v = rt.evaluate_all({ids[row.policy]}, context(row.message), kFuel, 16);
    // The message is traced as hex because several rows hold bytes that don't print.
    SCOPED_TRACE(std::string(row.policy) + " over " + base::to_hex(base::as_bytes(row.message)));
    EXPECT_EQ(v.kind, row.kind) << v.text;
    EXPECT_EQ(v.text, row.text);
  }
}

TEST(WasmRuntime, ALargeContextFitsWithAndWithoutAlloc) {
  WasmRuntime rt;
  ASSERT_TRUE(rt.load_program(id_of(1), policy("no_alloc")));
  ASSERT_TRUE(rt.load_program(id_of(2), policy("deny_word")));
  // As hex under two keys this becomes 4,194,304 characters, 64 full pages before the other fields
  // are added. With max_pages at 16, approval is possible only because the context's pages are
  // granted on top of that limit.
  std::string big(1 << 20, 'a');  // a 1 MB message: about 4 MB of context
  for (auto id : {id_of(1), id_of(2)}) {
    auto v = rt.evaluate_all({id}, context(big), kFuel * 10, 16);
    EXPECT_EQ(v.kind, Kind::Approved) << v.text;
  }
  // The no-alloc program has two pages; a 70,000-byte context goes past them even with a limit of 2.
  auto v = rt.evaluate_all({id_of(1)}, context(std::string(35000, 'b')), kFuel, 2);
  // 35,000 message bytes turn into 140,000 hex characters, while two pages hold 131,072 bytes.
  EXPECT_EQ(v.kind, Kind::Approved) << v.text;
}

TEST(WasmRuntime, ADeadlineEndsAProgramThatStillHasFuel) {
  WasmRuntime rt(RuntimeLimits{.deadline = std::chrono::milliseconds(200)});
  ASSERT_TRUE(rt.load_program(id_of(1), policy("spin")));
  // Fuel of 2^60 can't be used up in 200 ms, so only the clock can end this run.
  auto v = rt.evaluate_all({id_of(1)}, context("x"), std::uint64_t{1} << 60, 16);
  // The wording is fixed and not built from the configured deadline, so it reads the same here as
  // under the default limits.
  EXPECT_EQ(v.text, "WASM program timed out (5s wall-clock limit)");
  // Each evaluation has its own deadline: the next one is not cut short by the last.
  WasmRuntime fresh(RuntimeLimits{.deadline = std::chrono::seconds(60)});
  ASSERT_TRUE(fresh.load_program(id_of(1), policy("spin")));
  // Here the deadline is generous, so the same endless program has to end by running out of fuel
  // instead.
  EXPECT_EQ(fresh.evaluate_all({id_of(1)}, context("x"), kFuel, 16).text, "WASM program exceeded gas limit");
}

// Three programs of one to two seconds each fit a deadline of three seconds one by one, but not
// together: the deadline is the request's, not each program's.
TEST(WasmRuntime, OneDeadlineCoversAllOfARequestsPrograms) {
  WasmRuntime rt(RuntimeLimits{.deadline = std::chrono::seconds(3)});
  for (std::uint8_t i = 1; i <= 3; i++) ASSERT_TRUE(rt.load_program(id_of(i), policy("slow")));
  // Each program passes alone first, which shows that the time-out below comes from their sum. The
  // timing depends on the machine: one run must stay under three seconds and three together must
  // exceed it.
  for (std::uint8_t i = 1; i <= 3; i++) EXPECT_TRUE(rt.evaluate_all({id_of(i)}, context("x"), kFuel, 16).ok());
  auto v = rt.evaluate_all({id_of(1), id_of(2), id_of(3)}, context("x"), kFuel, 16);
  EXPECT_EQ(v.text, "WASM program timed out (5s wall-clock limit)");
  // The same list prepared on one thread and run on another, after the table has changed.
  auto prepared = rt.prepare({id_of(1), id_of(9)});
  // The prepared list holds its own reference to program 1, which therefore still runs and
  // approves; the null entry for 9 then gives the error. Had the removal reached the list, the
  // error would name program 1.
  rt.remove_program(id_of(1));
  std::thread([&] {
    EXPECT_EQ(WasmRuntime::evaluate_prepared(prepared, context("x"), kFuel, 16).text,
              "Program " + program_hex(id_of(9)) + " not loaded");
  }).join();
}

TEST(WasmRuntime, AFloodOfLogsGivesACappedEscapedReason) {
  WasmRuntime rt;
  ASSERT_TRUE(rt.load_program(id_of(1), policy("flood")));
  auto v = rt.evaluate_all({id_of(1)}, context("x"), kFuel * 10, 16);
  ASSERT_EQ(v.kind, Kind::Rejected) << v.text;
  // Sixteen kept texts of 256 bytes could reach 4,096 bytes, so the 1,024-byte cap on the joined
  // reason still matters. The ellipsis marking a cut comes on top of that cap.
  EXPECT_LE(v.text.size(), rt.limits().max_reason_bytes + std::string("…").size());
  EXPECT_EQ(v.text.find('\n'), std::string::npos);
  EXPECT_EQ(v.text.find('\x1b'), std::string::npos);
  // Without this check, a reason that simply dropped the escape bytes would pass the two checks
  // above.
  EXPECT_NE(v.text.find("\\x1b"), std::string::npos);
}

TEST(WasmRuntime, ListsRunInOrderAndStopAtTheFirstRefusal) {
  base::testing::LogCapture logs("tallowmar_agent::wasm_runtime");
  WasmRuntime rt;
  ASSERT_TRUE(rt.load_program(id_of(1), policy("deny_word")));
  ASSERT_TRUE(rt.load_program(id_of(2), policy("log_in_alloc")));
  // An empty list approves: a wallet without programs is not held back by this runtime.
  EXPECT_TRUE(rt.evaluate_all({}, context("x"), kFuel, 16).ok());
  // The refusal of the second program ends the run: the missing third is never looked up.
  auto v = rt.evaluate_all({id_of(1), id_of(2), id_of(9)}, context("x"), kFuel, 16);
  EXPECT_EQ(v.kind, Kind::Rejected);
  EXPECT_TRUE(logs.contains("warning WASM program " + program_hex(id_of(2)) + " rejected signing"));
  // Program 1 approves "x", so the run reaches the missing id, and a missing program is an error,
  // not something to skip.
  v = rt.evaluate_all({id_of(1), id_of(9)}, context("x"), kFuel, 16);
  EXPECT_EQ(v.kind, Kind::Error);
  EXPECT_EQ(v.text, "Program " + program_hex(id_of(9)) + " not loaded");
  // More programs than the cap deny every request.
  std::vector<ProgramId> many(17, id_of(1));
  // The cap counts list entries, not distinct programs: seventeen copies of one approving program
  // are refused.
  v = rt.evaluate_all(many, context("x"), kFuel, 16);
  EXPECT_EQ(v.kind, Kind::Error);
  EXPECT_EQ(v.text, "Wallet has 17 policy programs (max 16)");
  // Sixteen is still allowed, and repeating an id is no error in itself.
  EXPECT_TRUE(rt.evaluate_all(std::vector<ProgramId>(16, id_of(1)), context("x"), kFuel, 16).ok());
}

TEST(WasmRuntime, LoadingReplacesAndRemovingAlwaysLogs) {
  base::testing::LogCapture logs("tallowmar_agent::wasm_runtime");
  WasmRuntime rt;
  ASSERT_TRUE(rt.load_program(id_of(1), policy("deny_word")));
  ASSERT_TRUE(rt.load_program(id_of(1), policy("spin")));
  // The first program would have approved "x", so running out of fuel proves that the second load
  // took its place.
  EXPECT_EQ(rt.evaluate_all({id_of(1)}, context("x"), kFuel, 16).text, "WASM program exceeded gas limit");
  // Nothing is stored under 7, yet the removal is logged all the same.
  rt.remove_program(id_of(7));
  EXPECT_TRUE(logs.contains("info Removed WASM program " + program_hex(id_of(7))));
  EXPECT_TRUE(logs.contains("info Loaded WASM program " + program_hex(id_of(1))));
  rt.remove_program(id_of(1));
  EXPECT_FALSE(rt.has_program(id_of(1)));
}

// A row with a load_error ends at loading and its text is not looked at. Otherwise the module must
// load, and an empty text means that it approves.
struct ShapeRow {
  const char* what;
  std::string wat;
  std::string load_error;  // empty: loads
  std::string text;        // the evaluation's error, prefix match when it ends in "*"
};

// Searching backwards from position 0 can match only at the start, so "WASM runtime error: *"
// accepts any message beginning with that prefix. Without the star the texts must be equal.
bool matches(const std::string& got, const std::string& want) {
  if (!want.empty() && want.back() == '*') return got.rfind(want.substr(0, want.size() - 1), 0) == 0;
  return got == want;
}

TEST(WasmRuntime, RefusalsOfModuleShapes) {
  // Approves whatever it is given, so a refusal in a row using it comes from the shape around it.
  const std::string eval1 = R"((func (export "evaluate") (param i32 i32) (result i32) (i32.const 1)))";
  // Loading insists only on a function named evaluate; its type, the memory export, the imports
  // and the page count are judged at evaluation. The starting memory is held to max_pages alone,
  // so 17 pages fail although the context would have earned extra ones. A trapping alloc is passed
  // over, but one that returns an unusable offset is an error.
  const std::vector<ShapeRow> rows = {
      {"evaluate is a global", R"((module (memory (export "memory") 1) (global (export "evaluate") i32 (i32.const 0))))",
       "WASM module must export `evaluate(i32, i32) -> i32`", ""},
      {"no evaluate", R"((module (memory (export "memory") 1)))", "WASM module must export `evaluate(i32, i32) -> i32`", ""},
      {"evaluate of another type",
       R"((module (memory (export "memory") 1) (func (export "evaluate") (param i32) (result i32) (i32.const 1))))", "",
       "Failed to get `evaluate` export: *"},
      {"no memory export", "(module (memory 1) " + eval1 + ")", "", "WASM module must export `memory`"},
      {"16 pages", "(module (memory (export \"memory\") 16) " + eval1 + ")", "", ""},
      {"17 pages", "(module (memory (export \"memory\") 17) " + eval1 + ")", "", "WASM memory 17 pages exceeds limit 16"},
      {"unknown import", "(module (import \"env\" \"other\" (func)) (memory (export \"memory\") 1) " + eval1 + ")", "",
       "WASM instantiation failed: *"},
      {"mistyped import",
       "(module (import \"env\" \"host_log\" (func (param i32))) (memory (export \"memory\") 1) " + eval1 + ")", "",
       "WASM instantiation failed: *"},
      {"trapping start", "(module (memory (export \"memory\") 1) (func $s unreachable) (start $s) " + eval1 + ")", "",
       "WASM instantiation failed: *"},
      {"memory that cannot grow for the context", "(module (memory (export \"memory\") 1 1) " + eval1 + ")", "",
       "Failed to grow WASM memory: *"},
      {"trap in evaluate",
       R"((module (memory (export "memory") 1) (func (export "evaluate") (param i32 i32) (result i32) unreachable)))", "",
       "WASM runtime error: *"},
      {"alloc that traps falls back",
       "(module (memory (export \"memory\") 1) (func (export \"alloc\") (param i32) (result i32) unreachable) " + eval1 + ")",
       "", ""},
      {"alloc giving a negative offset",
       "(module (memory (export \"memory\") 1) (func (export \"alloc\") (param i32) (result i32) (i32.const -5)) " + eval1 +
           ")",
       "", "Context JSON exceeds WASM memory"},
  };
  for (const ShapeRow& row : rows) {
    SCOPED_TRACE(row.what);
    // A new runtime for each row keeps the previous row's program from sitting under the same id
    // when has_program is checked.
    WasmRuntime rt;
    auto loaded = rt.load_program(id_of(1), wat(row.wat));
    if (!row.load_error.empty()) {
      ASSERT_FALSE(loaded);
      EXPECT_EQ(loaded.error(), row.load_error);
      EXPECT_FALSE(rt.has_program(id_of(1)));
      continue;
    }
    ASSERT_TRUE(loaded) << loaded.error();
    // A context of 70,000 bytes needs more than the one page the memory-limited module may have.
    auto v = rt.evaluate_all({id_of(1)}, context(std::string(35000, 'z')), kFuel, 16);
    if (row.text.empty()) {
      EXPECT_TRUE(v.ok()) << v.text;
    } else {
      // These count as errors, not rejections, because no program got to answer 0.
      EXPECT_EQ(v.kind, Kind::Error);
      EXPECT_TRUE(matches(v.text, row.text)) << v.text;
    }
  }
}

TEST(WasmRuntime, BadBytecodeAndOversizedModulesAreRefusedAtLoad) {
  WasmRuntime rt;
  std::vector<std::uint8_t> junk = {0x00, 0x61, 0x73, 0x6d, 0x02, 0x00, 0x00, 0x00};
  auto r = rt.load_program(id_of(1), junk);
  ASSERT_FALSE(r);
  // Only the prefix is compared, as the rest describes the particular compile failure.
  EXPECT_TRUE(matches(r.error(), "WASM compilation failed: *")) << r.error();
  // One byte over the limit of 1,048,576. The expected text is about size although zeros are no
  // valid module either, so the size must be checked before compiling.
  std::vector<std::uint8_t> huge((1 << 20) + 1, 0);
  r = rt.load_program(id_of(1), huge);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "WASM compilation failed: module of 1048577 bytes exceeds the limit of 1048576 bytes");
}

}  // namespace
}  // namespace tallowmar::wasm_runtime
