// Running a wallet's policy programs over a sign request.
//
// Wallet owners publish WebAssembly programs that every committee member runs before it lends its key
// share. A program imports at most env.host_log, env.host_keccak256 and env.host_get_time, exports
// "memory", evaluate(ptr, len) -> i32 and optionally alloc(len) -> i32, and sees the request as compact
// JSON. It answers 1 (approve) or 0 (reject, the reason being what it logged); anything else is an
// error, and the caller refuses on an error exactly as on a rejection.
//
// Every program is compiled once, at load, and instantiated afresh for each evaluation, so nothing
// carries over between requests or programs. Each program is bounded by its fuel and by a memory cap
// of max_pages plus the pages the context needs; all of one request's programs together share one
// wall-clock deadline (checked inside the interpreter: no thread, no shared tick another evaluation
// could fire), so a long list costs no more time than a short one. What a program logs is escaped
// and capped before it reaches the operator's log or the network.
//
// The table is not thread-safe: one caller at a time (the command loop). What prepare() takes from
// it is, so the evaluation itself may run on any thread while the table changes.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "libs/base/result.h"

namespace wasm {
struct Module;
class Engine;
}  // namespace wasm

namespace tallowmar::wasm_runtime {

using ProgramId = std::array<std::uint8_t, 32>;
// A checked, compiled program, ready to be instantiated; immutable, so it may be made on one thread
// and installed on another.
using CompiledProgram = std::shared_ptr<const wasm::Module>;

// 64 lower-case hex digits, no prefix: how ids appear in logs and messages.
std::string program_hex(const ProgramId& id);

// What a program sees of a sign request.
struct SigningContext {
  std::string wallet_id;
  std::string chain;   // of the stored wallet record; empty without one
  std::vector<std::uint8_t> message;
  std::string message_hex;
  std::uint64_t timestamp = 0;
  std::string signer;  // the stored wallet record's address; empty without one

  // Compact JSON with the keys in this order: wallet_id, chain, message, message_hex, timestamp, signer.
  std::string to_json() const;
};

struct PolicyVerdict {
  enum class Kind { Approved, Rejected, Error };
  Kind kind = Kind::Approved;
  std::string text;  // the reason of a rejection or the message of an error

  static PolicyVerdict approved() { return {}; }
  static PolicyVerdict rejected(std::string reason) { return {Kind::Rejected, std::move(reason)}; }
  static PolicyVerdict error(std::string message) { return {Kind::Error, std::move(message)}; }
  bool ok() const { return kind == Kind::Approved; }
};

struct RuntimeLimits {
  std::chrono::milliseconds deadline{5000};      // wall clock for all of one request's programs
  std::size_t max_module_bytes = 1 << 20;
  std::size_t max_programs_per_wallet = 16;       // a longer list denies every request
  std::size_t max_line_bytes = 256;               // one logged text, after escaping
  std::size_t max_lines = 16;                     // texts kept per evaluation
  std::size_t max_reason_bytes = 1024;            // the joined rejection reason
};

// A request's programs as the table held them at one moment, with what running them needs: it
// stays valid while the table changes, and may be evaluated on any thread.
struct PreparedList {
  std::vector<ProgramId> ids;
  std::vector<CompiledProgram> programs;  // null where the table held no program under the id
  std::shared_ptr<const wasm::Engine> engine;
  RuntimeLimits limits;
};

class WasmRuntime {
 public:
  explicit WasmRuntime(RuntimeLimits limits = {});
  ~WasmRuntime();
  WasmRuntime(const WasmRuntime&) = delete;
  WasmRuntime& operator=(const WasmRuntime&) = delete;

  // Compiles and checks a module; replaces any program already under `id`. The table is unchanged on failure.
  base::Result<void> load_program(const ProgramId& id, std::span<const std::uint8_t> bytecode);
  // The two halves of load_program, for compiling away from the runtime's thread.
  static base::Result<CompiledProgram> compile(std::span<const std::uint8_t> bytecode, const RuntimeLimits& limits);
  void install(const ProgramId& id, CompiledProgram program, std::size_t bytecode_size);
  void remove_program(const ProgramId& id);
  bool has_program(const ProgramId& id) const;
  std::size_t program_count() const { return programs_.size(); }

  // Runs the programs in order and stops at the first that does not approve.
  PolicyVerdict evaluate_all(const std::vector<ProgramId>& ids, const SigningContext& context, std::uint64_t fuel,
                             std::uint32_t max_pages) const;
  PolicyVerdict evaluate(const ProgramId& id, const SigningContext& context, std::uint64_t fuel,
                         std::uint32_t max_pages) const;
  // evaluate_all in two halves: the look-up, on the table's thread, and the run, on any.
  PreparedList prepare(const std::vector<ProgramId>& ids) const;
  static PolicyVerdict evaluate_prepared(const PreparedList& list, const SigningContext& context, std::uint64_t fuel,
                                         std::uint32_t max_pages);

  const RuntimeLimits& limits() const { return limits_; }

 private:
  RuntimeLimits limits_;
  std::shared_ptr<wasm::Engine> engine_;
  std::map<ProgramId, CompiledProgram> programs_;
};

}  // namespace tallowmar::wasm_runtime
