/*
 * Keeps the policy registry and its programs as files in one directory and takes them back only
 * after checking them. save_state turns a StoredPolicies into one JSON document with ids as hex
 * strings, and load_state reverses that, refusing the whole document if one entry is malformed.
 * Programs travel separately as raw bytes, in files named by program_path, and load_program hashes
 * what it reads before returning it. The object holds nothing but the directory path, so each call
 * works from what is on disk at that moment.
 */
#include "src/wasm_loader/policy_store.h"

#include <nlohmann/json.hpp>

#include <system_error>

#include "libs/base/files.h"
#include "libs/base/hex.h"
#include "libs/ec/keccak.h"

namespace tallowmar::wasm_loader {
namespace {

using json = nlohmann::json;
namespace fs = std::filesystem;

constexpr const char* kStateFile = "state.json";
constexpr unsigned kFileMode = 0600;
constexpr std::size_t kMaxProgramBytes = 1 << 20;  // the runtime's module cap
constexpr std::size_t kMaxStateBytes = 64 << 20;

// The length is tested first because an id is exactly 32 bytes: 64 digits pass, while 62 or 66
// give nullopt before any decoding.
std::optional<ProgramId> id_from_hex(const std::string& hex) {
  ProgramId id{};
  if (hex.size() != 64 || !base::from_hex_into(hex, id)) return std::nullopt;
  return id;
}

}  // namespace

fs::path PolicyStore::program_path(const ProgramId& id) const {
  return dir_ / (wasm_runtime::program_hex(id) + ".wasm");
}

base::Result<void> PolicyStore::save_program(const ProgramId& id, std::span<const std::uint8_t> bytecode) const {
  if (auto r = base::ensure_private_dir(dir_); !r) return r;
  return base::write_file_atomic(program_path(id), bytecode, kFileMode);
}

base::Result<std::vector<std::uint8_t>> PolicyStore::load_program(const ProgramId& id) const {
  auto bytes = base::read_file(program_path(id), kMaxProgramBytes);
  if (!bytes) return std::move(bytes).take_error();
  if (ec::keccak256(std::span<const std::uint8_t>(bytes.value())) != id)
    return base::Error{"the stored copy does not match its id"};
  return bytes;
}

void PolicyStore::drop_program(const ProgramId& id) const {
  // With an error_code, remove does not throw on a filesystem error, and a file that is already
  // gone counts as removed. Callers can therefore drop a program without knowing whether a copy
  // exists.
  std::error_code ec;
  fs::remove(program_path(id), ec);
}

base::Result<void> PolicyStore::save_state(const StoredPolicies& state) const {
  if (auto r = base::ensure_private_dir(dir_); !r) return r;
  json programs = json::object();
  // JSON object keys must be strings, so the binary id is written as hex; id_from_hex turns it
  // back on loading.
  for (const auto& [id, block] : state.programs) programs[wasm_runtime::program_hex(id)] = block;
  json wallets = json::object();
  for (const auto& [wallet, ids] : state.wallets) {
    json list = json::array();
    for (const auto& id : ids) list.push_back(wasm_runtime::program_hex(id));
    wallets[wallet] = std::move(list);
  }
  json doc{{"registry", state.registry},
           {"next_block", state.next_block},
           {"synchronised", state.synchronised},
           {"programs", std::move(programs)},
           {"wallets", std::move(wallets)}};
  const std::string text = doc.dump();
  return base::write_file_atomic(dir_ / kStateFile, base::as_bytes(text), kFileMode);
}

base::Result<std::optional<StoredPolicies>> PolicyStore::load_state() const {
  std::error_code ec;
  if (!fs::exists(dir_ / kStateFile, ec)) return std::optional<StoredPolicies>{};
  auto text = base::read_text_file(dir_ / kStateFile, kMaxStateBytes);
  if (!text) return std::move(text).take_error();
  // With exceptions switched off, a syntax error yields a discarded value. That value is not an
  // object, so broken JSON ends in the same error as a document of the wrong shape.
  const json doc = json::parse(text.value(), nullptr, false);
  auto bad = [](const char* what) { return base::Error{std::string("policy state: ") + what}; };
  // Each contains comes before its lookup because operator[] on a const json is undefined for an
  // absent key, and the type tests keep the conversions below from throwing. Block numbers must be
  // unsigned integers: -1 and 1.5 are both refused.
  if (!doc.is_object() || !doc.contains("registry") || !doc["registry"].is_string() || !doc.contains("next_block") ||
      !doc["next_block"].is_number_unsigned() || !doc.contains("synchronised") || !doc["synchronised"].is_boolean() ||
      !doc.contains("programs") || !doc["programs"].is_object() || !doc.contains("wallets") ||
      !doc["wallets"].is_object())
    return bad("not the expected object");
  StoredPolicies s;
  s.registry = doc["registry"];
  s.next_block = doc["next_block"];
  s.synchronised = doc["synchronised"];
  for (const auto& [hex, block] : doc["programs"].items()) {
    auto id = id_from_hex(hex);
    // One bad entry fails the load as a whole. Skipping it would return a registry that looks
    // complete but has lost a program.
    if (!id || !block.is_number_unsigned()) return bad("a program entry is malformed");
    s.programs[*id] = block.get<std::uint64_t>();
  }
  for (const auto& [wallet, list] : doc["wallets"].items()) {
    if (!list.is_array()) return bad("a wallet entry is malformed");
    // The entry is created before the list is walked, so a wallet with an empty list is still
    // present in the result.
    auto& ids = s.wallets[wallet];
    for (const auto& e : list) {
      auto id = e.is_string() ? id_from_hex(e.get<std::string>()) : std::nullopt;
      if (!id) return bad("a wallet entry is malformed");
      ids.push_back(*id);
    }
  }
  return std::optional<StoredPolicies>(std::move(s));
}

}  // namespace tallowmar::wasm_loader
