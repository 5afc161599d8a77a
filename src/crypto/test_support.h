// Test helpers: temporary directories, environment overrides and the ethers oracle.
#pragma once

#include <stdlib.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

namespace tallowmar::crypto::testing {

// Owns a fresh directory for one scope; the destructor deletes it with everything in it.
struct TempDir {
  std::filesystem::path path;
  TempDir() {
    // A writable array, because mkdtemp() replaces the X's in place.
    char tmpl[] = "/tmp/tallowmar-test-XXXXXX";
    path = ::mkdtemp(tmpl);
  }
  ~TempDir() { std::filesystem::remove_all(path); }
};

// Sets (or unsets) an environment variable for one scope.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, std::optional<std::string> value) : name_(name) {
    // Copied into a string, since the setenv() or unsetenv() below may invalidate the pointer
    // getenv() returned.
    if (const char* old = std::getenv(name)) old_ = old;
    if (value) ::setenv(name, value->c_str(), 1);
    else ::unsetenv(name);
  }
  ~ScopedEnv() {
    if (old_) ::setenv(name_, old_->c_str(), 1);
    else ::unsetenv(name_);
  }

 private:
  // Only the pointer is kept, so the name must outlive this object; a string literal does.
  const char* name_;
  std::optional<std::string> old_;
};

inline nlohmann::json read_json(const std::filesystem::path& p) {
  std::ifstream in{p};
  return nlohmann::json::parse(in);
}

#ifdef TL_KEYSTORE_ORACLE
// Runs `node oracle.mjs verify` on `input`; none when node or ethers is not installed.
inline std::optional<nlohmann::json> ethers_verify(const nlohmann::json& input) {
  const std::filesystem::path dir = TL_KEYSTORE_ORACLE;
  if (!std::filesystem::exists(dir / "node_modules" / "ethers")) return std::nullopt;
  TempDir tmp;
  const auto file = tmp.path / "input.json";
  // The temporary stream closes at the end of this statement, so the file is complete before node
  // reads it.
  std::ofstream{file} << input.dump();
  const std::string cmd = "cd '" + dir.string() + "' && node oracle.mjs verify '" + file.string() + "'";
  FILE* p = ::popen(cmd.c_str(), "r");
  if (p == nullptr) return std::nullopt;
  std::string out;
  char buf[4096];
  while (std::size_t n = std::fread(buf, 1, sizeof buf, p)) out.append(buf, n);
  // A failed run comes back as a result with ok false, not as nullopt, so that a caller can tell
  // it from an oracle that is not installed.
  if (::pclose(p) != 0 || out.empty()) return nlohmann::json{{"ok", false}, {"errors", {"oracle failed: " + out}}};
  return nlohmann::json::parse(out);
}
#endif

}  // namespace tallowmar::crypto::testing
