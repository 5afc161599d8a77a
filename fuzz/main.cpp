// libFuzzer's entry points: the target named by FUZZ runs every input.
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>

#include "fuzz/fuzz.h"

namespace tallowmar::fuzz {
namespace {

struct Target {
  TargetFn run;
  void (*init)();
};

// The map lives inside the function so that it is built on the first call. A Registration
// constructed during another file's static initialisation therefore finds a live map, whatever
// order the files initialise in.
std::map<std::string, Target, std::less<>>& targets() {
  static std::map<std::string, Target, std::less<>> all;
  return all;
}

std::map<std::string, SeedWriter, std::less<>>& seed_writers() {
  static std::map<std::string, SeedWriter, std::less<>> all;
  return all;
}

TargetFn g_run = nullptr;
std::filesystem::path g_seed_dir;

// Seed writers receive this as their callback. It relies on g_seed_dir being set first and
// replaces a seed of the same name; a file that cannot be opened ends the process with status 1.
void write_seed(std::string_view name, std::span<const std::uint8_t> bytes) {
  std::ofstream out(g_seed_dir / std::string(name), std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  if (!out) {
    std::fprintf(stderr, "fuzz: cannot write seed %s\n", std::string(name).c_str());
    std::exit(1);
  }
}

}  // namespace

Registration::Registration(std::string_view name, TargetFn run, void (*init)()) {
  // emplace keeps the first entry, so a second target under the same name is silently dropped.
  targets().emplace(std::string(name), Target{run, init});
}

SeedRegistration::SeedRegistration(std::string_view name, SeedWriter writer) {
  seed_writers().emplace(std::string(name), writer);
}

}  // namespace tallowmar::fuzz

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  using namespace tallowmar::fuzz;
  const char* name = std::getenv("FUZZ");
  // An unset FUZZ is mapped to end(), so it shares the usage message and exit status 2 with an
  // unknown name. Past that branch, name is never null.
  auto it = name ? targets().find(std::string_view(name)) : targets().end();
  if (it == targets().end()) {
    std::fprintf(stderr, "Set FUZZ to one of the targets:");
    for (const auto& [n, t] : targets()) std::fprintf(stderr, " %s", n.c_str());
    std::fprintf(stderr, "\n");
    std::exit(2);
  }
  // Runs ahead of both the seed writer and the first input, so either may use what it sets up.
  if (it->second.init) it->second.init();
  if (const char* dir = std::getenv("FUZZ_SEEDS")) {
    auto w = seed_writers().find(std::string_view(name));
    if (w == seed_writers().end()) {
      std::fprintf(stderr, "fuzz: %s has no seed writer\n", name);
      std::exit(2);
    }
    g_seed_dir = dir;
    std::filesystem::create_directories(g_seed_dir);
    // Writing seeds replaces fuzzing: the process exits here and g_run stays null.
    w->second(write_seed);
    std::exit(0);
  }
  g_run = it->second.run;
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  tallowmar::fuzz::g_run({data, size});
  return 0;
}
