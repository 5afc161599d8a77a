// Running compiled modules: engine, stores, instances, the host-function linker.
//
// An Engine is shared and long-lived; it owns nothing but the epoch counter that other threads may
// advance. A Store is one run's world: it owns every instance, memory, table, global and function
// created in it, its fuel, its deadlines and its resource limits, and is used from one thread at a
// time. Every failure while running — a trap, exhausted fuel, an interruption, a limit — comes back
// as an error value whose kind is in Store::last_trap(); none of them can crash the host. Memory and
// tables only grow as far as the store's limits allow, and the call depth and value stack are bounded.
//
// One policy evaluation, as the policy runtime runs it:
//
//   auto module = wasm::compile(bytecode);                 // once, at load
//   wasm::Store store(engine, {.max_memory_pages = 16});   // per evaluation; nothing carries over
//   store.set_fuel(10'000'000);                            // covers start, alloc and evaluate
//   store.set_epoch_deadline(1);                           // and/or store.set_deadline(now + 5s)
//   wasm::Linker linker;
//   linker.define_func("env", "host_log", {{I32, I32}, {}}, log_fn);   // log, keccak, time
//   auto inst = linker.instantiate(store, module.value());  // unknown or mistyped imports fail here
//   auto r = store.call(inst.value()->func("evaluate"), args);
//   if (!r) switch (*store.last_trap()) { case TrapKind::Interrupted: ...; case TrapKind::OutOfFuel: ...; }
//
// Host functions read the caller's memory through Caller::memory("memory"), whose view/read/write
// refuse any range not wholly inside it.
#pragma once

#include <any>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "libs/base/result.h"
#include "libs/wasm/module.h"

namespace wasm {

enum class TrapKind : std::uint8_t {
  Unreachable,
  MemoryOutOfBounds,
  TableOutOfBounds,
  UndefinedElement,
  UninitializedElement,
  IndirectCallTypeMismatch,
  IntegerDivideByZero,
  IntegerOverflow,
  InvalidConversion,
  CallStackExhausted,
  OutOfFuel,
  Interrupted,
  Host,  // raised by a host function, or a bad call from the embedder (wrong argument types)
};
const char* message_of(TrapKind kind);

struct Trap {
  TrapKind kind;
  std::string message;
};

// A typed value as the embedder sees it. References are opaque: 0 is null.
struct Value {
  ValType type = ValType::I32;
  std::uint64_t bits = 0;

  static Value i32(std::int32_t v) { return {ValType::I32, static_cast<std::uint32_t>(v)}; }
  static Value i64(std::int64_t v) { return {ValType::I64, static_cast<std::uint64_t>(v)}; }
  static Value f32_bits(std::uint32_t b) { return {ValType::F32, b}; }
  static Value f64_bits(std::uint64_t b) { return {ValType::F64, b}; }
  std::int32_t as_i32() const { return static_cast<std::int32_t>(static_cast<std::uint32_t>(bits)); }
  std::int64_t as_i64() const { return static_cast<std::int64_t>(bits); }
};

class Store;
struct Instance;

// What a host function sees of its call: the store, the calling instance and its exports.
class Caller;
using HostFunc = std::function<std::optional<Trap>(Caller&, std::span<const Value> args, std::span<Value> results)>;

struct FuncInst {
  const FuncType* type = nullptr;
  Instance* instance = nullptr;   // null for host functions
  const Function* code = nullptr;  // null for host functions
  HostFunc host;
  std::shared_ptr<const FuncType> owned_type;  // host functions keep their own signature
};

struct TableInst {
  TableType type;
  std::vector<std::uint64_t> elems;  // FuncInst* for funcref; embedder tokens for externref; 0 = null
  std::uint32_t max_elems = 0;       // after the store's limit
};

// A linear memory: its maximum is reserved as address space up front and pages are made accessible
// as it grows, so growth never copies, the base never moves, and untouched pages cost nothing.
class MemoryInst {
 public:
  static constexpr std::uint64_t kPageSize = 65536;

  MemoryInst() = default;
  MemoryInst(const MemoryInst&) = delete;
  MemoryInst& operator=(const MemoryInst&) = delete;
  ~MemoryInst();

  std::uint32_t pages() const { return static_cast<std::uint32_t>(size_ / kPageSize); }
  std::uint64_t size_bytes() const { return size_; }
  std::uint8_t* data() { return data_; }
  // The bytes [offset, offset + len) if they lie wholly inside the memory.
  std::optional<std::span<std::uint8_t>> view(std::uint64_t offset, std::uint64_t len);
  bool read(std::uint64_t offset, std::span<std::uint8_t> out);
  bool write(std::uint64_t offset, std::span<const std::uint8_t> in);
  // Grows by `delta` pages; the old size in pages, or nothing beyond the maximum or the store's limit.
  std::optional<std::uint32_t> grow(std::uint32_t delta);

  MemoryType type;
  std::uint32_t max_pages = 0;  // after the store's limit

 private:
  friend class Store;
  bool reserve(std::uint32_t min_pages);

  std::uint8_t* data_ = nullptr;
  std::uint64_t size_ = 0;
  std::uint64_t reserved_ = 0;
};

struct GlobalInst {
  GlobalType type;
  std::uint64_t value = 0;
};

struct Extern {
  ExternKind kind = ExternKind::Func;
  void* ptr = nullptr;  // FuncInst*, TableInst*, MemoryInst* or GlobalInst*
  FuncInst* func() const { return kind == ExternKind::Func ? static_cast<FuncInst*>(ptr) : nullptr; }
  TableInst* table() const { return kind == ExternKind::Table ? static_cast<TableInst*>(ptr) : nullptr; }
  MemoryInst* memory() const { return kind == ExternKind::Memory ? static_cast<MemoryInst*>(ptr) : nullptr; }
  GlobalInst* global() const { return kind == ExternKind::Global ? static_cast<GlobalInst*>(ptr) : nullptr; }
};

struct Instance {
  std::shared_ptr<const Module> module;
  std::vector<FuncInst*> funcs;
  std::vector<TableInst*> tables;
  MemoryInst* memory = nullptr;
  std::vector<GlobalInst*> globals;
  std::vector<std::uint8_t> elem_dropped;
  std::vector<std::uint8_t> data_dropped;

  std::optional<Extern> find_export(std::string_view name) const;
  FuncInst* func(std::string_view name) const;
  MemoryInst* memory_export(std::string_view name) const;
};

// The counter behind epoch interruption. Other threads may advance it; a store whose epoch deadline
// it reaches stops at its next loop head or call.
class Engine {
 public:
  std::uint64_t epoch() const { return epoch_.load(std::memory_order_relaxed); }
  void increment_epoch() { epoch_.fetch_add(1, std::memory_order_relaxed); }
  const std::atomic<std::uint64_t>* epoch_counter() const { return &epoch_; }

 private:
  std::atomic<std::uint64_t> epoch_{0};
};

struct StoreLimits {
  std::uint32_t max_memory_pages = 65536;
  std::uint32_t max_table_elements = 1'000'000;  // 8 MiB of references
  std::uint32_t max_call_depth = 10'000;
  std::uint32_t max_stack_slots = 1u << 20;  // 8 MiB of operand and local slots
};

// One suspended caller in the interpreter's explicit call stack.
struct CallFrame {
  const Instr* ret;
  std::uint64_t* fp;
  const Function* fn;
  Instance* inst;
};

class Store {
 public:
  explicit Store(const Engine& engine, StoreLimits limits = {});
  ~Store();
  Store(const Store&) = delete;
  Store& operator=(const Store&) = delete;

  // Fuel: one unit per executed instruction. Without a budget the store runs unmetered.
  void set_fuel(std::optional<std::uint64_t> fuel);
  std::optional<std::uint64_t> fuel() const;
  // Interruption when the engine's epoch reaches its current value plus `ticks`.
  void set_epoch_deadline(std::uint64_t ticks);
  // Interruption at a point in time, checked by this store alone: nothing outside it can stop it.
  void set_deadline(std::chrono::steady_clock::time_point when);
  std::any& data() { return data_; }
  const StoreLimits& limits() const { return limits_; }

  // Calls `f` with `args` (types checked). On failure, last_trap() says what kind of failure it was.
  base::Result<std::vector<Value>> call(FuncInst* f, std::span<const Value> args);
  std::optional<TrapKind> last_trap() const { return last_trap_; }

  // Owned objects, for the linker and for embedders building imports.
  FuncInst* add_host_func(FuncType type, HostFunc fn);
  TableInst* add_table(TableType type, std::uint64_t init = 0);
  MemoryInst* add_memory(MemoryType type);  // null if the address space cannot be reserved
  GlobalInst* add_global(GlobalType type, std::uint64_t value);

 private:
  friend class Linker;
  friend class Interpreter;
  friend class Caller;

  const Engine& engine_;
  StoreLimits limits_;
  std::any data_;
  std::uint64_t fuel_ = ~std::uint64_t{0};
  bool metered_ = false;
  std::uint64_t epoch_deadline_ = ~std::uint64_t{0};
  std::optional<std::chrono::steady_clock::time_point> deadline_;
  std::optional<TrapKind> last_trap_;

  std::deque<FuncInst> funcs_;
  std::deque<TableInst> tables_;
  std::deque<MemoryInst> memories_;
  std::deque<GlobalInst> globals_;
  std::deque<Instance> instances_;

  std::unique_ptr<std::uint64_t[]> stack_;
  std::uint64_t* stack_top_ = nullptr;  // first free slot, between nested calls
  std::unique_ptr<CallFrame[]> frames_;  // indexed by call depth
  std::uint32_t depth_ = 0;
};

class Caller {
 public:
  Caller(Store& store, Instance* instance) : store_(store), instance_(instance) {}
  Store& store() { return store_; }
  std::any& data() { return store_.data(); }
  // The calling instance's export `name` if it is a memory; null otherwise or for calls from the embedder.
  MemoryInst* memory(std::string_view name) const;

 private:
  Store& store_;
  Instance* instance_;
};

// Resolves imports by (module, name). Host functions are created afresh in each store instantiated
// into; externs from a store are taken as they are (the store must be that same store).
class Linker {
 public:
  base::Result<void> define_func(std::string module, std::string name, FuncType type, HostFunc fn);
  base::Result<void> define(std::string module, std::string name, Extern ext);
  // Every export of `instance` under the module name `module`.
  void define_instance(const std::string& module, const Instance& instance);

  // Instantiation: imports checked against their declared types, segments applied, start run.
  base::Result<Instance*> instantiate(Store& store, const std::shared_ptr<const Module>& module) const;

 private:
  struct HostDef {
    std::shared_ptr<const FuncType> type;
    HostFunc fn;
  };
  std::map<std::pair<std::string, std::string>, HostDef> hosts_;
  std::map<std::pair<std::string, std::string>, Extern> externs_;
};

}  // namespace wasm
