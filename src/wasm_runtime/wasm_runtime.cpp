/*
 * Runs WebAssembly policy programs against a signing request and turns what they return into a
 * verdict. Bytecode is compiled once and kept by id; each evaluation serialises the request to
 * JSON, then gives a program a fresh store and instance, places the JSON in its memory and calls
 * its `evaluate` export. A return of 1 approves, 0 rejects with the logged lines as the reason,
 * and other codes, traps and set-up failures become errors. A list runs in order and stops at the
 * first verdict that is not ok. Preparing a list looks its programs up in the map first, so
 * evaluating it afterwards works from the list alone.
 */
#include "src/wasm_runtime/wasm_runtime.h"

#include <spdlog/spdlog.h>

#include <any>
#include <optional>

#include "libs/base/hex.h"
#include "libs/base/log_target.h"
#include "libs/base/log_text.h"
#include "libs/base/utf8.h"
#include "libs/ec/keccak.h"
#include "libs/wasm/module.h"
#include "libs/wasm/runtime.h"

namespace tallowmar::wasm_runtime {
namespace {

spdlog::logger* log() { return base::log_target<"tallowmar_agent::wasm_runtime">(); }

constexpr std::uint64_t kPage = wasm::MemoryInst::kPageSize;

// A clock set before 1970 gives 0 here; cast straight to unsigned, the negative count would become
// a huge time.
std::uint64_t unix_seconds() {
  auto s = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  return s < 0 ? 0 : static_cast<std::uint64_t>(s);
}

void append_json_string(std::string& out, std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  out.push_back('"');
  for (char ch : s) {
    // Where char is signed, a byte such as 0xe2 is negative; without this cast it would pass the
    // test below 0x20 and be escaped as a control character.
    auto c = static_cast<unsigned char>(ch);
    if (c == '"' || c == '\\') {
      out.push_back('\\');
      out.push_back(ch);
    } else if (c < 0x20) {
      out += "\\u00";
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    } else {
      out.push_back(ch);
    }
  }
  out.push_back('"');
}

// Cut on a UTF-8 character boundary, marking the cut.
std::string cut_text(std::string text, std::size_t max_bytes) {
  if (text.size() <= max_bytes) return text;
  // text[n] is the first byte to be dropped. If it is a continuation byte (10xxxxxx), the cut
  // would split a character, so n steps back to that character's lead byte. With "aé" (3 bytes)
  // and max_bytes 2, text[2] is the second byte of "é", n falls to 1 and the result is "a…".
  std::size_t n = max_bytes;
  while (n > 0 && (static_cast<unsigned char>(text[n]) & 0xc0) == 0x80) --n;
  text.resize(n);
  // The mark is added on top of max_bytes, so a cut text can be slightly longer than the limit.
  text += "…";
  return text;
}

// The host data of one evaluation: what the program logged, escaped and capped.
struct HostState {
  // Borrowed, not owned: host_log reads through it without a null check, so run() must set it and
  // the limits must outlive the store.
  const RuntimeLimits* limits = nullptr;
  std::vector<std::string> logs;
  // Counts the valid lines that arrived once logs was full; they are not stored, only mentioned in
  // a rejection's reason.
  std::size_t dropped = 0;
};

// The caller's memory range [p, p + n), or nothing for a negative or out-of-range one.
std::optional<std::span<std::uint8_t>> range(wasm::Caller& c, std::int32_t p, std::int32_t n) {
  // Addresses and lengths arrive as signed i32, so an address of 2 GiB or more looks negative and
  // is refused below. The upper bound is left to view().
  wasm::MemoryInst* mem = c.memory("memory");
  if (!mem || p < 0 || n < 0) return std::nullopt;
  return mem->view(static_cast<std::uint32_t>(p), static_cast<std::uint32_t>(n));
}

using wasm::FuncType;
using wasm::Value;
using wasm::ValType;

// Host functions never trap: a bad range or bad text is ignored and the program runs on.
base::Result<void> define_host_imports(wasm::Linker& linker) {
  auto r = linker.define_func(
      "env", "host_log", FuncType{{ValType::I32, ValType::I32}, {}},
      [](wasm::Caller& c, std::span<const Value> a, std::span<Value>) -> std::optional<wasm::Trap> {
        // Range and UTF-8 are checked before the line cap, so ignored text uses up no line and is
        // not counted as dropped.
        auto bytes = range(c, a[0].as_i32(), a[1].as_i32());
        if (!bytes) return std::nullopt;
        std::string_view text(reinterpret_cast<const char*>(bytes->data()), bytes->size());
        if (!base::valid_utf8(text)) return std::nullopt;
        // any_cast throws if the store's data is of another type, so this must stay in step with
        // what run() puts there.
        auto& state = std::any_cast<HostState&>(c.data());
        if (state.logs.size() >= state.limits->max_lines) {
          state.dropped++;
          return std::nullopt;
        }
        std::string line = base::log_safe(text, state.limits->max_line_bytes);
        log()->debug("WASM log: {}", line);
        state.logs.push_back(std::move(line));
        return std::nullopt;
      });
  if (!r) return base::Error{"Failed to define host_log: " + r.error()};
  r = linker.define_func("env", "host_keccak256", FuncType{{ValType::I32, ValType::I32, ValType::I32}, {}},
                         [](wasm::Caller& c, std::span<const Value> a, std::span<Value>) -> std::optional<wasm::Trap> {
                           auto in = range(c, a[0].as_i32(), a[1].as_i32());
                           // Both ranges are resolved before hashing, so a bad input range leaves
                           // the output buffer untouched.
                           auto out = range(c, a[2].as_i32(), 32);
                           if (!in || !out) return std::nullopt;
                           // The digest is a separate object, so input and output may overlap, as
                           // when a program hashes a buffer onto itself.
                           ec::Hash32 digest = ec::keccak256(std::span<const std::uint8_t>(*in));  // read before writing
                           std::copy(digest.begin(), digest.end(), out->begin());
                           return std::nullopt;
                         });
  if (!r) return base::Error{"Failed to define host_keccak256: " + r.error()};
  r = linker.define_func("env", "host_get_time", FuncType{{}, {ValType::I64}},
                         [](wasm::Caller&, std::span<const Value>, std::span<Value> res) -> std::optional<wasm::Trap> {
                           res[0] = Value::i64(static_cast<std::int64_t>(unix_seconds()));
                           return std::nullopt;
                         });
  if (!r) return base::Error{"Failed to define host_get_time: " + r.error()};
  return {};
}

// The trap kind recorded by the store decides the text for a passed deadline and for spent fuel;
// message is used for the rest, including when no trap was recorded.
std::string trap_text(const wasm::Store& store, const std::string& message) {
  if (auto kind = store.last_trap()) {
    if (*kind == wasm::TrapKind::Interrupted) return "WASM program timed out (5s wall-clock limit)";
    if (*kind == wasm::TrapKind::OutOfFuel) return "WASM program exceeded gas limit";
  }
  return "WASM runtime error: " + message;
}

// The order of the tests matters: e may be null, and its index refers to a function only once the
// kind is known. The signature must match exactly.
bool is_func(const wasm::Module& m, const wasm::Export* e, const FuncType& want) {
  return e && e->kind == wasm::ExternKind::Func && m.func_type(e->index) == want;
}

// Declared ahead because the member functions below call it; the later unnamed namespace that
// defines it is the same one as this.
PolicyVerdict run(const ProgramId& id, const wasm::Module& module, const std::shared_ptr<const wasm::Module>& program,
                  const wasm::Engine& engine, const RuntimeLimits& limits, std::chrono::steady_clock::time_point deadline,
                  const std::string& json, std::uint64_t fuel, std::uint32_t max_pages);

}  // namespace

std::string program_hex(const ProgramId& id) { return base::to_hex(id); }

// Programs may search this text byte for byte: the test policies look for a key as `"key":"`,
// which a space after the colon would break. Quotes inside a value are escaped, so a wallet_id
// cannot imitate another key in such a search. The message goes in as plain hex, which needs no
// escaping.
std::string SigningContext::to_json() const {
  std::string out;
  // The fixed keys and punctuation take 82 bytes, which leaves 14 of the 96 for the timestamp's
  // digits. Message bytes count double as hex. Escapes can exceed the estimate, at the cost of a
  // reallocation.
  out.reserve(96 + wallet_id.size() + chain.size() + signer.size() + 2 * message.size() + message_hex.size());
  out += "{\"wallet_id\":";
  append_json_string(out, wallet_id);
  out += ",\"chain\":";
  append_json_string(out, chain);
  out += ",\"message\":\"";
  out += base::to_hex(message);
  out += "\",\"message_hex\":";
  append_json_string(out, message_hex);
  out += ",\"timestamp\":";
  out += std::to_string(timestamp);
  out += ",\"signer\":";
  append_json_string(out, signer);
  out += "}";
  return out;
}

WasmRuntime::WasmRuntime(RuntimeLimits limits) : limits_(limits), engine_(std::make_shared<wasm::Engine>()) {}
WasmRuntime::~WasmRuntime() = default;

// The size is checked before any parsing. For `evaluate`, only its presence and its being a
// function are checked here; its exact signature and the `memory` export are checked by run(), so
// a module lacking those loads but gives an error when evaluated.
base::Result<CompiledProgram> WasmRuntime::compile(std::span<const std::uint8_t> bytecode, const RuntimeLimits& limits) {
  if (bytecode.size() > limits.max_module_bytes)
    return base::Error{"WASM compilation failed: module of " + std::to_string(bytecode.size()) +
                       " bytes exceeds the limit of " + std::to_string(limits.max_module_bytes) + " bytes"};
  auto module = wasm::compile(bytecode);
  if (!module) return base::Error{"WASM compilation failed: " + module.error()};
  const wasm::Export* e = module.value()->find_export("evaluate");
  if (!e || e->kind != wasm::ExternKind::Func) return base::Error{"WASM module must export `evaluate(i32, i32) -> i32`"};
  return CompiledProgram(std::move(module).value());
}

// Replaces any program already held under the id. A list prepared earlier keeps the module it
// looked up.
void WasmRuntime::install(const ProgramId& id, CompiledProgram program, std::size_t bytecode_size) {
  log()->info("Loaded WASM program {} ({} bytes)", program_hex(id), bytecode_size);
  programs_[id] = std::move(program);
}

// If compiling fails the map is not touched, so a program already loaded under this id stays in
// use.
base::Result<void> WasmRuntime::load_program(const ProgramId& id, std::span<const std::uint8_t> bytecode) {
  auto compiled = compile(bytecode, limits_);
  if (!compiled) return std::move(compiled).take_error();
  install(id, std::move(compiled).value(), bytecode.size());
  return {};
}

void WasmRuntime::remove_program(const ProgramId& id) {
  programs_.erase(id);
  log()->info("Removed WASM program {}", program_hex(id));
}

bool WasmRuntime::has_program(const ProgramId& id) const { return programs_.count(id) != 0; }

PolicyVerdict WasmRuntime::evaluate_all(const std::vector<ProgramId>& ids, const SigningContext& context,
                                        std::uint64_t fuel, std::uint32_t max_pages) const {
  return evaluate_prepared(prepare(ids), context, fuel, max_pages);
}

// Keeps programs index for index with ids. An unknown id gets a null entry instead of being
// skipped, so that evaluation reports it as an error.
PreparedList WasmRuntime::prepare(const std::vector<ProgramId>& ids) const {
  PreparedList list{ids, {}, engine_, limits_};
  list.programs.reserve(ids.size());
  for (const ProgramId& id : ids) {
    auto it = programs_.find(id);
    list.programs.push_back(it == programs_.end() ? nullptr : it->second);
  }
  return list;
}

PolicyVerdict WasmRuntime::evaluate_prepared(const PreparedList& list, const SigningContext& context,
                                             std::uint64_t fuel, std::uint32_t max_pages) {
  // No policies means approval, before the JSON is built or the clock is read.
  if (list.ids.empty()) return PolicyVerdict::approved();
  // Every program of the list runs against one deadline, so the cap bounds memory and log lines,
  // not time; a list longer than the cap is still refused outright.
  if (list.ids.size() > list.limits.max_programs_per_wallet)
    return PolicyVerdict::error("Wallet has " + std::to_string(list.ids.size()) + " policy programs (max " +
                                std::to_string(list.limits.max_programs_per_wallet) + ")");
  // Built once, so every program in the list judges the same bytes.
  const std::string json = context.to_json();
  const auto deadline = std::chrono::steady_clock::now() + list.limits.deadline;
  for (std::size_t i = 0; i < list.ids.size(); i++) {
    // Checked only when its turn comes, so a rejection by an earlier program is returned before a
    // missing later one is noticed.
    if (!list.programs[i]) return PolicyVerdict::error("Program " + program_hex(list.ids[i]) + " not loaded");
    // Unlike the deadline, fuel is not shared: each program starts with the full amount.
    PolicyVerdict v =
        run(list.ids[i], *list.programs[i], list.programs[i], *list.engine, list.limits, deadline, json, fuel, max_pages);
    if (!v.ok()) return v;
  }
  return PolicyVerdict::approved();
}

PolicyVerdict WasmRuntime::evaluate(const ProgramId& id, const SigningContext& context, std::uint64_t fuel,
                                    std::uint32_t max_pages) const {
  auto it = programs_.find(id);
  if (it == programs_.end()) return PolicyVerdict::error("Program " + program_hex(id) + " not loaded");
  return run(id, *it->second, it->second, *engine_, limits_, std::chrono::steady_clock::now() + limits_.deadline,
             context.to_json(), fuel, max_pages);
}

namespace {

// Runs one program in a store of its own, so memory, logs and fuel do not carry over to the next.
// module and program refer to the same module, once as a plain reference and once as its shared
// owner.
PolicyVerdict run(const ProgramId& id, const wasm::Module& module, const std::shared_ptr<const wasm::Module>& program,
                  const wasm::Engine& engine, const RuntimeLimits& limits, std::chrono::steady_clock::time_point deadline,
                  const std::string& json, std::uint64_t fuel, std::uint32_t max_pages) {
  using Verdict = PolicyVerdict;
  // An initial memory above the limit would be refused right after instantiation anyway; refusing it
  // first keeps the store from reserving it at all.
  for (std::size_t i = module.num_imported_memories; i < module.memories.size(); i++) {
    std::uint32_t min = module.memories[i].limits.min;
    if (min > max_pages)
      return Verdict::error("WASM memory " + std::to_string(min) + " pages exceeds limit " + std::to_string(max_pages));
  }
  // The memory may grow to the limit plus whatever the context needs beyond it, and no further:
  // neither the placement of the context nor the program's own memory.grow can pass that.
  const std::uint64_t ctx_pages = (json.size() + kPage - 1) / kPage;
  // 65536 pages is the whole 4 GiB of a 32-bit memory. The sum is 64-bit and cannot wrap. A
  // context of 70000 bytes takes 2 pages, so with max_pages 16 the store's limit becomes 18.
  if (max_pages + ctx_pages > 65536) return Verdict::error("Context JSON exceeds WASM memory");
  wasm::StoreLimits store_limits;
  store_limits.max_memory_pages = static_cast<std::uint32_t>(max_pages + ctx_pages);
  wasm::Store store(engine, store_limits);
  // Must be in place before instantiation, since a start function can already call host_log. Lines
  // logged by start and alloc also end up in a rejection's reason.
  store.data() = HostState{&limits, {}, 0};
  store.set_fuel(fuel);
  // The request's one deadline, for start, alloc and evaluate together.
  store.set_deadline(deadline);

  wasm::Linker linker;
  if (auto r = define_host_imports(linker); !r) return Verdict::error("Failed to define host imports: " + r.error());
  auto inst = linker.instantiate(store, program);
  if (!inst) return Verdict::error("WASM instantiation failed: " + inst.error());
  wasm::MemoryInst* mem = inst.value()->memory_export("memory");
  if (!mem) return Verdict::error("WASM module must export `memory`");
  // Needed besides the check before instantiation: the store's limit includes the context's pages,
  // so a start function could have grown memory past max_pages.
  if (mem->pages() > max_pages)
    return Verdict::error("WASM memory " + std::to_string(mem->pages()) + " pages exceeds limit " + std::to_string(max_pages));

  const wasm::Export* eval_export = module.find_export("evaluate");
  // The exact signature is what lets the call below pass two i32 values and read result 0 without
  // further checks.
  if (!is_func(module, eval_export, FuncType{{ValType::I32, ValType::I32}, {ValType::I32}}))
    return Verdict::error("Failed to get `evaluate` export: expected a function (i32, i32) -> i32");
  wasm::FuncInst* evaluate = inst.value()->func("evaluate");

  const auto len = static_cast<std::int32_t>(json.size());
  // Where the context goes: where alloc says, or else just past the end of memory, which no
  // compiler-laid-out data or stack can occupy.
  std::int64_t offset = static_cast<std::int64_t>(mem->size_bytes());
  // alloc is optional, and one with another signature is treated as absent.
  if (is_func(module, module.find_export("alloc"), FuncType{{ValType::I32}, {ValType::I32}})) {
    Value arg = Value::i32(len);
    auto r = store.call(inst.value()->func("alloc"), std::span<const Value>(&arg, 1));
    // If alloc traps, the size is read again, because alloc may have grown memory before it failed
    // and the earlier end would no longer be the end.
    if (r) offset = r.value()[0].as_i32();
    else offset = static_cast<std::int64_t>(mem->size_bytes());
  }
  // The result is read as signed, so an alloc that returns -1 for failure stops here, as does an
  // address of 2 GiB or more.
  if (offset < 0) return Verdict::error("Context JSON exceeds WASM memory");
  const std::uint64_t end = static_cast<std::uint64_t>(offset) + json.size();
  if (mem->size_bytes() < end) {
    // Rounds up to whole pages. With 2 pages (131072 bytes), no alloc and 300 bytes of JSON, end
    // is 131372 and delta is 1. When alloc returned room inside existing memory, this block is
    // skipped.
    const std::uint64_t delta = (end - mem->size_bytes() + kPage - 1) / kPage;
    // delta is bounded before the cast, so it cannot be truncated to a smaller 32-bit count.
    if (delta > 65536 || !mem->grow(static_cast<std::uint32_t>(delta)))
      return Verdict::error("Failed to grow WASM memory: growing by " + std::to_string(delta) +
                            " pages passes the limit of " + std::to_string(mem->max_pages) + " pages");
  }
  if (!mem->write(static_cast<std::uint64_t>(offset), base::as_bytes(json)))
    return Verdict::error("Context JSON exceeds WASM memory");

  const Value args[2] = {Value::i32(static_cast<std::int32_t>(offset)), Value::i32(len)};
  auto result = store.call(evaluate, args);
  if (!result) return Verdict::error(trap_text(store, result.error()));
  const std::int32_t code = result.value()[0].as_i32();
  // Only exactly 1 approves. A program returning 2 or -1 gets an error, not an approval or a
  // rejection.
  if (code == 1) {
    log()->debug("WASM program {} approved signing", program_hex(id));
    return Verdict::approved();
  }
  if (code != 0) return Verdict::error("WASM program returned unexpected code: " + std::to_string(code));
  auto& state = std::any_cast<HostState&>(store.data());
  std::string reason;
  for (std::size_t i = 0; i < state.logs.size(); i++) {
    if (i) reason += "; ";
    reason += state.logs[i];
  }
  // Two stored lines "a" and "b" with three dropped give "a; b; (3 more lines dropped)".
  if (state.dropped) reason += "; (" + std::to_string(state.dropped) + " more lines dropped)";
  // Reached when nothing was logged, and also when the one stored line is empty.
  if (reason.empty()) reason = "Policy rejected (no reason provided)";
  // Cut after joining, so the limit covers the whole reason, including the note on dropped lines
  // at its end.
  reason = cut_text(std::move(reason), limits.max_reason_bytes);
  // Logged before the return, which moves reason away.
  log()->warn("WASM program {} rejected signing: {}", program_hex(id), reason);
  return Verdict::rejected(std::move(reason));
}

}  // namespace

}  // namespace tallowmar::wasm_runtime
