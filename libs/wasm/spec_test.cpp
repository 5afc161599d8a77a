// The WebAssembly core test suite, run script by script.
//
// Each .wast is converted by wabt's wast2json at test time; the JSON command list is then played
// against this engine in one store, as the reference interpreter would: modules, registrations,
// and every kind of assertion. Text-format modules (assert_malformed on "quote" modules) are out of
// scope for a binary-only engine and are counted as skipped; everything else must pass.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <sstream>

#include "libs/wasm/module.h"
#include "libs/wasm/runtime.h"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using wasm::Value;
using wasm::ValType;

// Binary mode matters because the same helper feeds .wasm bytes to the compiler, and newline
// translation on some platforms would alter them.
std::vector<std::uint8_t> read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// An unknown type name throws instead of mapping to a default, so a value of an unsupported type
// ends the script rather than being compared as something else.
ValType type_of(const std::string& t) {
  if (t == "i32") return ValType::I32;
  if (t == "i64") return ValType::I64;
  if (t == "f32") return ValType::F32;
  if (t == "f64") return ValType::F64;
  if (t == "funcref") return ValType::FuncRef;
  if (t == "externref") return ValType::ExternRef;
  throw std::runtime_error("value type " + t);
}

// Externref tokens from the script are shifted by one so that 0 stays null.
Value arg_of(const json& j) {
  ValType t = type_of(j.at("type").get<std::string>());
  std::string v = j.at("value").get<std::string>();
  if (wasm::is_ref(t)) return {t, v == "null" ? 0 : std::stoull(v) + 1};
  // Numbers arrive as the unsigned decimal form of their bit pattern, floats included: f32 1.0 is
  // written "1065353216" (0x3F800000) and goes into bits with no float conversion.
  return {t, std::stoull(v)};
}

struct Counts {
  int passed = 0, failed = 0, skipped = 0;
};

class Script {
 public:
  // The spectest imports are added in the constructor body, when store_ and linker_ both exist, so
  // even the first module of a script can import them.
  explicit Script(fs::path dir) : dir_(std::move(dir)), store_(engine_) { add_spectest(); }

  // Commands must run in script order, because each may depend on modules, registrations and
  // memory contents left by earlier ones.
  void run(const json& commands, Counts& c) {
    for (const auto& cmd : commands) {
      std::string type = cmd.at("type");
      int line = cmd.value("line", 0);
      // The reply has three meanings: empty is a pass, "skip" is counted apart, and other text is
      // the reason for a failure. ADD_FAILURE does not stop the test, so one run reports all
      // failing commands it reaches.
      std::string failure = step(type, cmd, c);
      if (failure == "skip") {
        c.skipped++;
      } else if (failure.empty()) {
        c.passed++;
      } else {
        c.failed++;
        ADD_FAILURE() << "line " << line << " (" << type << "): " << failure;
      }
    }
  }

 private:
  void add_spectest() {
    using wasm::FuncType;
    // Returning nullopt means no trap. The print functions declare no results, so there is nothing
    // to write to the result span.
    auto nop = [](wasm::Caller&, std::span<const Value>, std::span<Value>) -> std::optional<wasm::Trap> { return std::nullopt; };
    struct P { const char* name; std::vector<ValType> params; };
    const P prints[] = {{"print", {}}, {"print_i32", {ValType::I32}}, {"print_i64", {ValType::I64}},
                        {"print_f32", {ValType::F32}}, {"print_f64", {ValType::F64}},
                        {"print_i32_f32", {ValType::I32, ValType::F32}}, {"print_f64_f64", {ValType::F64, ValType::F64}}};
    for (const auto& p : prints) (void)linker_.define_func("spectest", p.name, FuncType{p.params, {}}, nop);
    auto g = [&](const char* name, ValType t, std::uint64_t v) {
      (void)linker_.define("spectest", name, {wasm::ExternKind::Global, store_.add_global({t, false}, v)});
    };
    g("global_i32", ValType::I32, 666);
    g("global_i64", ValType::I64, 666);
    // A global holds raw bits, so the float is bit-cast; a plain conversion to an integer would
    // store 666 and lose the fraction and the encoding.
    g("global_f32", ValType::F32, std::bit_cast<std::uint32_t>(666.6f));
    g("global_f64", ValType::F64, std::bit_cast<std::uint64_t>(666.6));
    (void)linker_.define("spectest", "table",
                         {wasm::ExternKind::Table, store_.add_table({ValType::FuncRef, {10, 20}})});
    (void)linker_.define("spectest", "memory", {wasm::ExternKind::Memory, store_.add_memory({{1, 2}})});
  }

  // The error text carries the stage that failed. The returned instance is owned by store_, so
  // callers keep plain pointers to it for the life of the script.
  base::Result<wasm::Instance*> load(const json& cmd) {
    auto bytes = read_file(dir_ / cmd.at("filename").get<std::string>());
    auto m = wasm::compile(bytes);
    if (!m) return base::Error{"compile: " + m.error()};
    auto inst = linker_.instantiate(store_, m.value());
    if (!inst) return base::Error{"instantiate: " + inst.error()};
    return inst.value();
  }

  // An action that names an unknown module gives null and does not fall back to current_; act then
  // reports it instead of running the wrong instance.
  wasm::Instance* target(const json& action) {
    if (action.contains("module")) {
      auto it = named_.find(action["module"].get<std::string>());
      return it == named_.end() ? nullptr : it->second;
    }
    return current_;
  }

  base::Result<std::vector<Value>> act(const json& action) {
    wasm::Instance* inst = target(action);
    if (!inst) return base::Error{"no such module"};
    std::string field = action.at("field");
    // A "get" reads an exported global without running any code. Its value is wrapped in a
    // one-element vector, so assert_return can compare it like the result of a call.
    if (action.at("type") == "get") {
      auto e = inst->find_export(field);
      if (!e || !e->global()) return base::Error{"no global " + field};
      return std::vector<Value>{{e->global()->type.type, e->global()->value}};
    }
    wasm::FuncInst* f = inst->func(field);
    if (!f) return base::Error{"no function " + field};
    std::vector<Value> args;
    for (const auto& a : action.at("args")) args.push_back(arg_of(a));
    return store_.call(f, args);
  }

  // Comparison is on type and bits, not numeric value, so 0.0 and -0.0 differ and an exact NaN
  // pattern can be checked.
  static bool matches(const json& want, const Value& got) {
    ValType t = type_of(want.at("type").get<std::string>());
    if (t != got.type) return false;
    if (!want.contains("value")) return got.bits != 0;  // a non-null reference of any identity
    std::string v = want["value"].get<std::string>();
    // Applies the same shift as arg_of: a script token "5" must come back as 6, and null as 0.
    if (wasm::is_ref(t)) return got.bits == (v == "null" ? 0 : std::stoull(v) + 1);
    if (v == "nan:canonical" || v == "nan:arithmetic") {
      bool canonical = v == "nan:canonical";
      if (t == ValType::F32) {
        // The sign bit is masked off, since either sign is accepted. Canonical allows just the top
        // fraction bit, while arithmetic needs that bit and leaves the rest free: 0xFFC00001
        // becomes 0x7FC00001, which fails canonical and passes arithmetic. Infinity, 0x7F800000,
        // fails both.
        std::uint32_t b = static_cast<std::uint32_t>(got.bits) & 0x7FFF'FFFFu;
        return canonical ? b == 0x7FC0'0000u : (b & 0x7FC0'0000u) == 0x7FC0'0000u;
      }
      std::uint64_t b = got.bits & 0x7FFF'FFFF'FFFF'FFFFull;
      return canonical ? b == 0x7FF8'0000'0000'0000ull : (b & 0x7FF8'0000'0000'0000ull) == 0x7FF8'0000'0000'0000ull;
    }
    // All 64 bits are compared, so an i32 result of -1 matches "4294967295" only if its upper half
    // is zero.
    return got.bits == std::stoull(v);
  }

  std::string step(const std::string& type, const json& cmd, Counts& c) {
    if (type == "module") {
      auto inst = load(cmd);
      if (!inst) return inst.error();
      // Replaced only after a successful load; after a failed one, unnamed actions still go to the
      // previous module.
      current_ = inst.value();
      if (cmd.contains("name")) named_[cmd["name"]] = current_;
      return "";
    }
    if (type == "register") {
      // Looking up an unknown name inserts a null entry, which the next check turns into a
      // failure.
      wasm::Instance* inst = cmd.contains("name") ? named_[cmd["name"]] : current_;
      if (!inst) return "nothing to register";
      linker_.define_instance(cmd.at("as"), *inst);
      return "";
    }
    if (type == "action") {
      auto r = act(cmd.at("action"));
      return r ? "" : r.error();
    }
    if (type == "assert_return") {
      auto r = act(cmd.at("action"));
      if (!r) return "failed: " + r.error();
      const auto& want = cmd.at("expected");
      // Equal sizes are required first, which keeps the indexing of both lists in range below.
      if (want.size() != r->size()) return "result count";
      for (std::size_t i = 0; i < want.size(); i++) {
        // Must come before matches, which reads the value as a string and would throw on an array
        // of lanes.
        if (want[i].contains("value") && want[i]["value"].is_array()) return "unexpected vector value";
        if (!matches(want[i], (*r)[i])) return "result " + std::to_string(i) + " is " + std::to_string((*r)[i].bits) + ", expected " + want[i].dump();
      }
      return "";
    }
    if (type == "assert_trap" || type == "assert_exhaustion") {
      auto r = act(cmd.at("action"));
      if (r) return "returned normally";
      std::string text = cmd.at("text");
      // Either text may contain the other, because one side can carry extra detail: "uninitialized
      // element" matches an expected "uninitialized element 2", and the reverse holds too.
      if (r.error().find(text) == std::string::npos && text.find(r.error()) == std::string::npos)
        return "trapped with \"" + r.error() + "\", expected \"" + text + "\"";
      return "";
    }
    if (type == "assert_invalid" || type == "assert_malformed") {
      if (cmd.at("module_type") != "binary") return "skip";
      auto bytes = read_file(dir_ / cmd.at("filename").get<std::string>());
      auto m = wasm::compile(bytes);
      // Only the rejection is required; the compiler's wording is not compared with the expected
      // text, which appears just in the failure message.
      if (m) return "accepted, expected \"" + cmd.at("text").get<std::string>() + "\"";
      return "";
    }
    if (type == "assert_unlinkable" || type == "assert_uninstantiable") {
      auto bytes = read_file(dir_ / cmd.at("filename").get<std::string>());
      auto m = wasm::compile(bytes);
      // Compilation has to succeed here, otherwise the module would never reach the linking or
      // start step this assertion is about.
      if (!m) return "compile: " + m.error();
      auto inst = linker_.instantiate(store_, m.value());
      if (inst) return "instantiated, expected \"" + cmd.at("text").get<std::string>() + "\"";
      return "";
    }
    // A command kind not handled above counts as failed, so it cannot pass unnoticed.
    return "unknown command " + type;
  }

  fs::path dir_;
  // Declared before store_, which keeps a reference to it: members are built in this order and
  // destroyed in reverse, so the engine outlives the store.
  wasm::Engine engine_;
  wasm::Store store_;
  wasm::Linker linker_;
  wasm::Instance* current_ = nullptr;
  // Holds non-owning pointers into store_. A later module with the same name replaces the entry.
  std::map<std::string, wasm::Instance*> named_;
};

class SpecSuite : public ::testing::TestWithParam<std::string> {};

TEST_P(SpecSuite, Script) {
  const std::string name = GetParam();
  fs::path out = fs::path(WASM_SPEC_OUT) / name;
  fs::create_directories(out);
  std::string cmd = std::string(WAST2JSON) + " --enable-all --disable-simd \"" + WASM_TESTSUITE + "/" + name +
                    ".wast\" -o \"" + (out / (name + ".json")).string() + "\" 2>&1";
  // Older wabt refuses some flags combinations; fall back to its defaults.
  if (std::system(cmd.c_str()) != 0) {
    cmd = std::string(WAST2JSON) + " \"" + WASM_TESTSUITE + "/" + name + ".wast\" -o \"" +
          (out / (name + ".json")).string() + "\"";
    // A fatal assertion, since without the converter's output there is no JSON to parse below.
    ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;
  }
  std::ifstream in(out / (name + ".json"));
  json j = json::parse(in);
  Counts c;
  // The converter writes the module files beside the JSON, so the output directory is where the
  // "filename" entries are resolved.
  Script script(out);
  script.run(j.at("commands"), c);
  std::printf("%s: %d passed, %d failed, %d skipped (text format)\n", name.c_str(), c.passed, c.failed, c.skipped);
  EXPECT_EQ(c.failed, 0);
}

std::vector<std::string> scripts() {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(WASM_TESTSUITE))
    if (e.path().extension() == ".wast") names.push_back(e.path().stem().string());
  // Directory iteration order is unspecified; sorting gives the tests a stable order.
  std::sort(names.begin(), names.end());
  return names;
}

INSTANTIATE_TEST_SUITE_P(Core, SpecSuite, ::testing::ValuesIn(scripts()), [](const auto& info) {
  // GoogleTest accepts only letters, digits and underscores in parameter names, so
  // "unreached-invalid" becomes "unreached_invalid".
  std::string n = info.param;
  for (auto& ch : n)
    if (!std::isalnum(static_cast<unsigned char>(ch))) ch = '_';
  return n;
});

}  // namespace
