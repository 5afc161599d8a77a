// The synced program registry on disk, so that a restart enforces every wallet's programs at once
// while it catches up with the chain.
//
// Under <data dir>/policy_programs/: state.json (the registry it mirrors, the next block to read,
// whether a sync has ever reached the head, each program's deployment block and each wallet's list)
// and one <program id>.wasm per program. Every file is replaced atomically; a program file is
// written before the state that names it, so a crash leaves at worst a file nothing names yet.
// Programs are content-addressed: a stored copy counts only when its Keccak-256 is its id.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "libs/base/result.h"
#include "src/wasm_runtime/wasm_runtime.h"

namespace tallowmar::wasm_loader {

using wasm_runtime::ProgramId;

struct StoredPolicies {
  std::string registry;
  std::uint64_t next_block = 0;
  bool synchronised = false;
  std::map<ProgramId, std::uint64_t> programs;  // id -> block of its deployment
  std::map<std::string, std::vector<ProgramId>> wallets;
  bool operator==(const StoredPolicies&) const = default;
};

class PolicyStore {
 public:
  explicit PolicyStore(std::filesystem::path dir) : dir_(std::move(dir)) {}
  const std::filesystem::path& dir() const { return dir_; }

  base::Result<void> save_program(const ProgramId& id, std::span<const std::uint8_t> bytecode) const;
  // The stored bytes, checked against the id; an error says why there are none.
  base::Result<std::vector<std::uint8_t>> load_program(const ProgramId& id) const;
  void drop_program(const ProgramId& id) const;

  base::Result<void> save_state(const StoredPolicies& state) const;
  // None when nothing was stored yet; an error when the file is there and cannot be read.
  base::Result<std::optional<StoredPolicies>> load_state() const;

 private:
  std::filesystem::path program_path(const ProgramId& id) const;
  std::filesystem::path dir_;
};

}  // namespace tallowmar::wasm_loader
