// The fuzz targets: one program, the target chosen by the FUZZ environment variable
// (FUZZ=wire tallowmar_fuzz fuzz/corpus/wire), each target a decoder the agent runs on bytes it
// received. A target must not trust its input in any way the agent does not: it feeds the bytes
// through the same entry point, checks what the decoder promises (no crash, no sanitiser report,
// round trips where the format has one encoding) and throws nothing out of the decoder.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstdio>
#include <span>
#include <string>
#include <string_view>

namespace tallowmar::fuzz {

using Input = std::span<const std::uint8_t>;
using TargetFn = void (*)(Input);

// Adds a target under `name`; `init`, when given, runs once before the first input.
struct Registration {
  Registration(std::string_view name, TargetFn run, void (*init)() = nullptr);
};

// Seeds a target's corpus with what the agent's own writers produce, for forms a search would
// hardly find (valid points, keys, signatures): FUZZ=<target> FUZZ_SEEDS=<folder> tallowmar_fuzz
// writes them there and exits. `write` stores one seed under `name`.
using SeedWriter = void (*)(void (*write)(std::string_view name, std::span<const std::uint8_t> bytes));
struct SeedRegistration {
  SeedRegistration(std::string_view name, SeedWriter writer);
};
inline std::span<const std::uint8_t> bytes_of(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

inline std::string_view as_text(Input in) { return {reinterpret_cast<const char*>(in.data()), in.size()}; }

// A property the decoder promises did not hold: reported like a crash, so the input is kept.
[[noreturn]] inline void broken(const char* what) {
  std::fprintf(stderr, "fuzz: property broken: %s\n", what);
  std::abort();
}
inline void check(bool ok, const char* what) {
  if (!ok) broken(what);
}

// A reader and its writer agree: what `read` accepts of `text`, `write` writes; that text reads
// again and writes the same text. `text_of` turns what `write` returns into text.
template <class Read, class Write, class TextOf>
void round_trip(std::string_view text, Read read, Write write, TextOf text_of) {
  auto value = read(text);
  if (!value) return;
  const std::string once = text_of(write(value.value()));
  auto again = read(once);
  check(again.ok(), "a written value does not read back");
  check(text_of(write(again.value())) == once, "a value reads back as another");
}

}  // namespace tallowmar::fuzz

#define TALLOWMAR_FUZZ_CONCAT2(a, b) a##b
#define TALLOWMAR_FUZZ_CONCAT(a, b) TALLOWMAR_FUZZ_CONCAT2(a, b)
// TALLOWMAR_FUZZ_TARGET(name) { ... `input` ... } defines and registers one target.
#define TALLOWMAR_FUZZ_TARGET_INIT(name, init)                                                  \
  static void TALLOWMAR_FUZZ_CONCAT(fuzz_target_, name)(::tallowmar::fuzz::Input input);        \
  static const ::tallowmar::fuzz::Registration TALLOWMAR_FUZZ_CONCAT(fuzz_registration_, name){ \
      #name, TALLOWMAR_FUZZ_CONCAT(fuzz_target_, name), init};                                  \
  static void TALLOWMAR_FUZZ_CONCAT(fuzz_target_, name)(::tallowmar::fuzz::Input input)
#define TALLOWMAR_FUZZ_TARGET(name) TALLOWMAR_FUZZ_TARGET_INIT(name, nullptr)
// TALLOWMAR_FUZZ_SEEDS(name) { ... write("seed", bytes) ... } defines the target's seed writer.
#define TALLOWMAR_FUZZ_SEEDS(name)                                                                                 \
  static void TALLOWMAR_FUZZ_CONCAT(fuzz_seeds_, name)(void (*write)(std::string_view, std::span<const std::uint8_t>)); \
  static const ::tallowmar::fuzz::SeedRegistration TALLOWMAR_FUZZ_CONCAT(fuzz_seed_registration_, name){             \
      #name, TALLOWMAR_FUZZ_CONCAT(fuzz_seeds_, name)};                                                            \
  static void TALLOWMAR_FUZZ_CONCAT(fuzz_seeds_, name)(void (*write)(std::string_view, std::span<const std::uint8_t>))
