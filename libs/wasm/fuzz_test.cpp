// Mutated modules through the decoder, the validator and — when one survives — instantiation and a
// bounded run. Nothing may crash, hang or allocate without bound: a refusal or a trap is an error
// value and the next input goes on. The inputs come from a fixed seed, so a failure reproduces.
#include <gtest/gtest.h>

#include <fstream>
#include <random>

#include "libs/wasm/module.h"
#include "libs/wasm/runtime.h"

#ifndef WASM_FUZZ_ITERATIONS
#define WASM_FUZZ_ITERATIONS 200000
#endif

namespace {

std::vector<std::uint8_t> read_fixture(const std::string& name) {
  std::ifstream in(std::string(WASM_FIXTURES) + "/" + name, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

std::vector<std::uint8_t> mutate(std::vector<std::uint8_t> b, std::mt19937& rng) {
  static constexpr std::uint8_t kInteresting[] = {0x00, 0x01, 0x7F, 0x80, 0xFF, 0x40, 0x0B, 0x41, 0x70, 0xFC, 0x10, 0x11};
  int edits = 1 + static_cast<int>(rng() % 4);
  for (int e = 0; e < edits && !b.empty(); e++) {
    std::size_t at = rng() % b.size();
    switch (rng() % 6) {
      case 0: b[at] ^= static_cast<std::uint8_t>(1u << (rng() % 8)); break;
      case 1: b[at] = kInteresting[rng() % std::size(kInteresting)]; break;
      case 2: b.insert(b.begin() + static_cast<std::ptrdiff_t>(at), static_cast<std::uint8_t>(rng())); break;
      case 3: b.erase(b.begin() + static_cast<std::ptrdiff_t>(at)); break;
      case 4: b.resize(at); break;
      case 5: {  // repeat a short run: stresses counts and section sizes
        std::size_t n = std::min<std::size_t>(1 + rng() % 8, b.size() - at);
        std::vector<std::uint8_t> run(b.begin() + static_cast<std::ptrdiff_t>(at), b.begin() + static_cast<std::ptrdiff_t>(at + n));
        b.insert(b.begin() + static_cast<std::ptrdiff_t>(at), run.begin(), run.end());
        break;
      }
    }
  }
  return b;
}

// Calls every exported function with zeroed arguments under tight limits.
void exercise(const std::shared_ptr<const wasm::Module>& m) {
  wasm::Engine engine;
  wasm::Store store(engine, {.max_memory_pages = 8, .max_table_elements = 4096, .max_call_depth = 200,
                             .max_stack_slots = 1 << 16});
  wasm::Linker linker;
  // Whatever a mutant imports as a function gets a host stub of the declared type.
  for (const auto& im : m->imports) {
    if (im.kind != wasm::ExternKind::Func) continue;
    (void)linker.define_func(im.module, im.name, m->types[im.func_type],
                             [](wasm::Caller&, std::span<const wasm::Value>, std::span<wasm::Value>) -> std::optional<wasm::Trap> {
                               return std::nullopt;
                             });
  }
  store.set_fuel(200'000);
  auto inst = linker.instantiate(store, m);
  if (!inst) return;
  for (const auto& e : m->exports) {
    if (e.kind != wasm::ExternKind::Func) continue;
    const auto& t = m->func_type(e.index);
    std::vector<wasm::Value> args;
    for (auto p : t.params) args.push_back({p, 0});
    store.set_fuel(200'000);
    (void)store.call(inst.value()->funcs[e.index], args);
  }
}

TEST(Fuzz, MutatedModulesAreRefusedOrRunSafely) {
  std::vector<std::vector<std::uint8_t>> seeds;
  for (const char* name : {"features.wasm", "policy.wasm", "spin.wasm"}) {
    seeds.push_back(read_fixture(name));
    ASSERT_FALSE(seeds.back().empty()) << name;
    auto m = wasm::compile(seeds.back());
    ASSERT_TRUE(m) << name << ": " << m.error();
    exercise(m.value());
  }
  std::mt19937 rng(20261215);
  int accepted = 0, refused = 0;
  for (int i = 0; i < WASM_FUZZ_ITERATIONS; i++) {
    auto bytes = mutate(seeds[rng() % seeds.size()], rng);
    auto m = wasm::compile(bytes);
    if (!m) {
      refused++;
      EXPECT_FALSE(m.error().empty());
      continue;
    }
    accepted++;
    exercise(m.value());
  }
  std::printf("%d mutants refused, %d accepted and run\n", refused, accepted);
  EXPECT_GT(refused, 0);
  EXPECT_GT(accepted, 0);
}

// Modules that end where the decoder looks at a byte before deciding how to read it: a block's type
// right after the opcode, a table's limits flag right after its element type. Each buffer is exactly
// the module, so a look past its end reads outside it (under AddressSanitizer: a report).
TEST(Fuzz, ModulesEndingWhereTheDecoderPeeksAreRefused) {
  const std::uint8_t kHeader[] = {0x00, 0x61, 0x73, 0x6D, 0x01, 0x00, 0x00, 0x00};
  struct Case {
    const char* what;
    std::vector<std::uint8_t> sections;
  };
  const Case cases[] = {
      {"a function body ending after a block opcode",
       {0x01, 0x04, 0x01, 0x60, 0x00, 0x00,  // type section: () -> ()
        0x03, 0x02, 0x01, 0x00,              // function section: one function of type 0
        0x0A, 0x04, 0x01, 0x02, 0x00, 0x02}},  // code section: a body of two bytes, no locals, `block`
      {"a table section ending after the element type", {0x04, 0x02, 0x01, 0x70}},
  };
  for (const auto& c : cases) {
    std::vector<std::uint8_t> bytes(std::begin(kHeader), std::end(kHeader));
    bytes.insert(bytes.end(), c.sections.begin(), c.sections.end());
    bytes.shrink_to_fit();
    auto m = wasm::compile(bytes);
    ASSERT_FALSE(m) << c.what;
    EXPECT_NE(m.error().find("unexpected end"), std::string::npos) << c.what << ": " << m.error();
  }
}

}  // namespace
