// Stores, instances and the linker: everything around the interpreter loop.
#include "libs/wasm/runtime.h"

#include <algorithm>
#include <cstring>

#include <sys/mman.h>

#include "libs/wasm/interpreter.h"

namespace wasm {

// Linear memories live in an address range reserved once at full size, while stores own the
// functions, tables, memories, globals and instances that all other code refers to by raw pointer.
// Linker::instantiate resolves imports against the definitions gathered earlier, checks their
// types, builds an instance inside the store, fills it from the module's segments and finally runs
// the start function through Store::call. Store::call is the typed entry to the interpreter: it
// checks arguments, places them as 64-bit slots on the store's value stack and reads the results
// back from the same slots. Those raw pointers stay usable only as long as the store does.
MemoryInst::~MemoryInst() {
  if (data_) munmap(data_, reserved_);
}

// Maps the whole range up to max_pages without access rights, then opens just the first min_pages.
// The base address therefore never changes when the memory grows. With a minimum of 1 page and a
// maximum of 10, ten pages of addresses are taken but only one can be touched. max_pages must be
// set before this call.
bool MemoryInst::reserve(std::uint32_t min_pages) {
  reserved_ = std::uint64_t{max_pages} * kPageSize;
  if (reserved_ == 0) return min_pages == 0;
  void* p = mmap(nullptr, reserved_, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  if (p == MAP_FAILED) {
    reserved_ = 0;
    return false;
  }
  data_ = static_cast<std::uint8_t*>(p);
  if (min_pages == 0) return true;
  // On failure data_ and reserved_ stay set, so the destructor still unmaps the range.
  if (mprotect(data_, std::uint64_t{min_pages} * kPageSize, PROT_READ | PROT_WRITE) != 0) return false;
  size_ = std::uint64_t{min_pages} * kPageSize;
  return true;
}

std::optional<std::span<std::uint8_t>> MemoryInst::view(std::uint64_t offset, std::uint64_t len) {
  // Subtracting instead of adding keeps a huge offset or length from wrapping round. With size_
  // 65536 and offset 65530, a length of 10 fails because 10 > 6. An offset equal to size_ is
  // accepted with length 0.
  if (offset > size_ || len > size_ - offset) return std::nullopt;
  return std::span<std::uint8_t>(data_ + offset, len);
}

bool MemoryInst::read(std::uint64_t offset, std::span<std::uint8_t> out) {
  auto v = view(offset, out.size());
  if (!v) return false;
  // An empty span may carry a null pointer, which memcpy must not be given even for zero bytes.
  if (!out.empty()) std::memcpy(out.data(), v->data(), out.size());
  return true;
}

bool MemoryInst::write(std::uint64_t offset, std::span<const std::uint8_t> in) {
  auto v = view(offset, in.size());
  if (!v) return false;
  // memmove, because the source may itself be a view into this memory and overlap the destination.
  if (!in.empty()) std::memmove(v->data(), in.data(), in.size());
  return true;
}

// Returns the page count from before the growth, or nothing with the memory unchanged. Growing by
// 0 just reports the current size. The newly opened pages read as zero because they come from an
// anonymous mapping.
std::optional<std::uint32_t> MemoryInst::grow(std::uint32_t delta) {
  std::uint32_t old = pages();
  // The sum is taken in 64 bits so a large delta cannot wrap. For example, 3 pages plus 2 with
  // max_pages 4 gives 5 and is refused.
  if (std::uint64_t{old} + delta > max_pages) return std::nullopt;
  if (delta == 0) return old;
  // The core specification lets growth fail for lack of resources.
  if (mprotect(data_ + size_, std::uint64_t{delta} * kPageSize, PROT_READ | PROT_WRITE) != 0) return std::nullopt;
  // Updated only after mprotect succeeds, so view() never hands out pages that are still
  // inaccessible.
  size_ += std::uint64_t{delta} * kPageSize;
  return old;
}

std::optional<Extern> Instance::find_export(std::string_view name) const {
  const Export* e = module->find_export(name);
  if (!e) return std::nullopt;
  // Export indices count imports first, and instantiate fills the instance's vectors in that same
  // order, so they index directly. An instance has a single memory pointer, so a memory's index is
  // not needed.
  switch (e->kind) {
    case ExternKind::Func: return Extern{e->kind, funcs[e->index]};
    case ExternKind::Table: return Extern{e->kind, tables[e->index]};
    case ExternKind::Memory: return Extern{e->kind, memory};
    case ExternKind::Global: return Extern{e->kind, globals[e->index]};
  }
  return std::nullopt;
}

FuncInst* Instance::func(std::string_view name) const {
  auto e = find_export(name);
  return e ? e->func() : nullptr;
}

MemoryInst* Instance::memory_export(std::string_view name) const {
  auto e = find_export(name);
  return e ? e->memory() : nullptr;
}

MemoryInst* Caller::memory(std::string_view name) const {
  return instance_ ? instance_->memory_export(name) : nullptr;
}

Store::Store(const Engine& engine, StoreLimits limits)
    : engine_(engine),
      limits_(limits),
      stack_(new std::uint64_t[limits.max_stack_slots]),
      frames_(new CallFrame[limits.max_call_depth + 1]) {}

Store::~Store() = default;

// Passing no value turns metering off: the counter is set to its maximum and fuel() then reports
// nothing instead of that number.
void Store::set_fuel(std::optional<std::uint64_t> fuel) {
  metered_ = fuel.has_value();
  fuel_ = fuel.value_or(~std::uint64_t{0});
}

std::optional<std::uint64_t> Store::fuel() const {
  if (!metered_) return std::nullopt;
  return fuel_;
}

void Store::set_epoch_deadline(std::uint64_t ticks) {
  std::uint64_t now = engine_.epoch();
  // The deadline is relative to the current epoch and saturates. At epoch 5, a request for the
  // largest 64-bit tick count would wrap to 4, so it becomes the maximum instead.
  epoch_deadline_ = ticks > ~std::uint64_t{0} - now ? ~std::uint64_t{0} : now + ticks;
}

void Store::set_deadline(std::chrono::steady_clock::time_point when) { deadline_ = when; }

FuncInst* Store::add_host_func(FuncType type, HostFunc fn) {
  auto owned = std::make_shared<const FuncType>(std::move(type));
  FuncInst& f = funcs_.emplace_back();
  // f.type is the plain pointer used for signature checks, and owned_type keeps its target alive.
  // Moving the shared pointer afterwards does not move the type itself.
  f.type = owned.get();
  f.owned_type = std::move(owned);
  f.host = std::move(fn);
  return &f;
}

// The growth ceiling is the smaller of the declared maximum and the store's limit. The initial
// size is not compared with it here, so callers check that first, as instantiate does.
TableInst* Store::add_table(TableType type, std::uint64_t init) {
  TableInst& t = tables_.emplace_back();
  t.type = type;
  t.max_elems = std::min<std::uint64_t>(type.limits.max.value_or(0xFFFF'FFFFu), limits_.max_table_elements);
  t.elems.assign(type.limits.min, init);
  return &t;
}

MemoryInst* Store::add_memory(MemoryType type) {
  MemoryInst& m = memories_.emplace_back();
  m.type = type;
  // Without a declared maximum, 65536 pages is the most a 32-bit memory can address. The store's
  // limit can lower this and so also shrinks the range that is reserved.
  m.max_pages = std::min<std::uint32_t>(type.limits.max.value_or(65536), limits_.max_memory_pages);
  if (type.limits.min > m.max_pages || !m.reserve(type.limits.min)) {
    // Removing the new entry also runs its destructor, which releases a reservation that was only
    // partly set up.
    memories_.pop_back();
    return nullptr;
  }
  return &m;
}

GlobalInst* Store::add_global(GlobalType type, std::uint64_t value) {
  GlobalInst& g = globals_.emplace_back();
  g.type = type;
  g.value = value;
  return &g;
}

namespace {
// Clears the upper half of a slot holding a 32-bit value, since only the low half is meaningful.
// An I32 slot of 0xFFFFFFFF00000007 becomes 7, while 64-bit values and references pass unchanged.
std::uint64_t mask(ValType t, std::uint64_t bits) {
  return (t == ValType::I32 || t == ValType::F32) ? (bits & 0xFFFF'FFFFu) : bits;
}
}  // namespace

// Every failure sets last_trap_ as well as returning an error, and success leaves it empty. Calls
// refused before the interpreter runs are recorded as Host or CallStackExhausted.
base::Result<std::vector<Value>> Store::call(FuncInst* f, std::span<const Value> args) {
  last_trap_.reset();
  if (!f) {
    last_trap_ = TrapKind::Host;
    return base::Error{"no function to call"};
  }
  const FuncType& t = *f->type;
  if (args.size() != t.params.size()) {
    last_trap_ = TrapKind::Host;
    return base::Error{"argument count mismatch: expected " + std::to_string(t.params.size()) + ", got " +
                       std::to_string(args.size())};
  }
  for (std::size_t i = 0; i < args.size(); i++) {
    if (args[i].type != t.params[i]) {
      last_trap_ = TrapKind::Host;
      return base::Error{"argument " + std::to_string(i) + " has type " + name_of(args[i].type) + ", expected " +
                         name_of(t.params[i])};
    }
  }
  std::uint64_t* saved = stack_top_;
  // A non-null stack_top_ means slots below it are in use by an outer call, so a nested call
  // starts there rather than at the bottom.
  std::uint64_t* base = stack_top_ ? stack_top_ : stack_.get();
  std::uint64_t* end = stack_.get() + limits_.max_stack_slots;
  // Arguments and results share the slots from base, so the larger of the two counts must fit,
  // plus 16 spare. Two parameters and one result need 18 free slots.
  if (static_cast<std::size_t>(end - base) < std::max(t.params.size(), t.results.size()) + 16) {
    last_trap_ = TrapKind::CallStackExhausted;
    return base::Error{message_of(TrapKind::CallStackExhausted)};
  }
  for (std::size_t i = 0; i < args.size(); i++) base[i] = mask(args[i].type, args[i].bits);
  auto trap = Interpreter::invoke(*this, f, base);
  // Restored before the trap is examined, so the outer call finds its stack position again on
  // either outcome.
  stack_top_ = saved;
  if (trap) {
    last_trap_ = trap->kind;
    return base::Error{std::move(trap->message)};
  }
  std::vector<Value> out(t.results.size());
  for (std::size_t i = 0; i < out.size(); i++) out[i] = {t.results[i], mask(t.results[i], base[i])};
  return out;
}

base::Result<void> Linker::define_func(std::string module, std::string name, FuncType type, HostFunc fn) {
  if (!fn) return base::Error{"host function " + module + "." + name + " is empty"};
  auto key = std::make_pair(std::move(module), std::move(name));
  // Both maps are checked, so a host function and an extern cannot be defined under the same name
  // through these two methods.
  if (hosts_.count(key) || externs_.count(key)) return base::Error{"duplicate definition of " + key.first + "." + key.second};
  // Only the definition is kept, because a FuncInst belongs to one store and a linker may serve
  // several. instantiate creates the FuncInst.
  hosts_.emplace(std::move(key), HostDef{std::make_shared<const FuncType>(std::move(type)), std::move(fn)});
  return {};
}

base::Result<void> Linker::define(std::string module, std::string name, Extern ext) {
  auto key = std::make_pair(std::move(module), std::move(name));
  if (hosts_.count(key) || externs_.count(key)) return base::Error{"duplicate definition of " + key.first + "." + key.second};
  externs_.emplace(std::move(key), ext);
  return {};
}

// Publishes each export under the given module name. Unlike define, it replaces an extern already
// held under that name.
void Linker::define_instance(const std::string& module, const Instance& instance) {
  for (const auto& e : instance.module->exports) {
    auto ext = instance.find_export(e.name);
    externs_[{module, e.name}] = *ext;
  }
}

namespace {

// The provided object must be at least as large as asked and, if a maximum is asked for, must
// declare one no higher. Size 3 with maximum 10 satisfies minimum 2 with maximum 10, but size 3
// with no maximum does not.
bool limits_match(const Limits& actual, const Limits& want) {
  if (actual.min < want.min) return false;
  if (want.max) {
    if (!actual.max || *actual.max > *want.max) return false;
  }
  return true;
}

// Yields the raw slot value. Function references are FuncInst addresses and null is 0, so
// inst.funcs, and any global being read, must be filled in first.
std::uint64_t eval(const ConstExpr& e, const Instance& inst) {
  switch (e.op) {
    case ConstExpr::Op::Const: return e.value;
    case ConstExpr::Op::RefNull: return 0;
    case ConstExpr::Op::RefFunc: return reinterpret_cast<std::uint64_t>(inst.funcs[e.value]);
    case ConstExpr::Op::GlobalGet: return inst.globals[e.value]->value;
  }
  return 0;
}

}  // namespace

base::Result<Instance*> Linker::instantiate(Store& st, const std::shared_ptr<const Module>& module) const {
  const Module& m = *module;
  std::vector<Extern> resolved;
  resolved.reserve(m.imports.size());
  // Imports are resolved and checked in module order before the instance exists, and resolved
  // keeps that order because indices depend on it.
  for (const auto& im : m.imports) {
    auto key = std::make_pair(im.module, im.name);
    std::string where = "import " + im.module + "." + im.name;
    Extern ext;
    if (auto h = hosts_.find(key); h != hosts_.end()) {
      if (im.kind != ExternKind::Func) return base::Error{"incompatible import type: " + where + " is a function"};
      FuncInst& f = st.funcs_.emplace_back();
      f.type = h->second.type.get();
      f.owned_type = h->second.type;
      f.host = h->second.fn;
      ext = {ExternKind::Func, &f};
    } else if (auto e = externs_.find(key); e != externs_.end()) {
      ext = e->second;
    } else {
      return base::Error{"unknown import: " + where};
    }
    if (ext.kind != im.kind)
      return base::Error{std::string("incompatible import type: ") + where + " wants a " + name_of(im.kind) +
                         ", got a " + name_of(ext.kind)};
    switch (im.kind) {
      case ExternKind::Func:
        if (*ext.func()->type != m.types[im.func_type])
          return base::Error{"incompatible import type: " + where + " has another signature"};
        break;
      case ExternKind::Table: {
        TableInst* t = ext.table();
        // The current size counts, not the declared minimum: a table declared with 1 element and
        // since grown to 5 satisfies an import asking for 4. Memories are matched likewise.
        Limits actual{static_cast<std::uint32_t>(t->elems.size()), t->type.limits.max};
        if (t->type.elem != im.table.elem || !limits_match(actual, im.table.limits))
          return base::Error{"incompatible import type: " + where + " table type"};
        break;
      }
      case ExternKind::Memory: {
        MemoryInst* mem = ext.memory();
        Limits actual{mem->pages(), mem->type.limits.max};
        if (!limits_match(actual, im.memory.limits))
          return base::Error{"incompatible import type: " + where + " memory limits"};
        break;
      }
      case ExternKind::Global: {
        GlobalInst* g = ext.global();
        if (g->type.type != im.global.type || g->type.mut != im.global.mut)
          return base::Error{"incompatible import type: " + where + " global type"};
        break;
      }
    }
    resolved.push_back(ext);
  }

  // Resource limits first, so that a refused module allocates nothing.
  for (std::size_t i = m.num_imported_tables; i < m.tables.size(); i++)
    if (m.tables[i].limits.min > st.limits_.max_table_elements)
      return base::Error{"table of " + std::to_string(m.tables[i].limits.min) + " elements exceeds the limit of " +
                         std::to_string(st.limits_.max_table_elements)};
  for (std::size_t i = m.num_imported_memories; i < m.memories.size(); i++)
    if (m.memories[i].limits.min > st.limits_.max_memory_pages)
      return base::Error{"memory of " + std::to_string(m.memories[i].limits.min) + " pages exceeds the limit of " +
                         std::to_string(st.limits_.max_memory_pages)};

  // If a later step fails, the instance stays in the store. Its functions may by then have been
  // written into an imported table, where they must remain valid.
  Instance& inst = st.instances_.emplace_back();
  inst.module = module;
  for (const auto& ext : resolved) {
    switch (ext.kind) {
      case ExternKind::Func: inst.funcs.push_back(ext.func()); break;
      case ExternKind::Table: inst.tables.push_back(ext.table()); break;
      case ExternKind::Memory: inst.memory = ext.memory(); break;
      case ExternKind::Global: inst.globals.push_back(ext.global()); break;
    }
  }
  for (std::size_t i = 0; i < m.functions.size(); i++) {
    FuncInst& f = st.funcs_.emplace_back();
    // Points into the module's own type list, which inst.module keeps alive.
    f.type = &m.types[m.functions[i].type_index];
    f.instance = &inst;
    f.code = &m.functions[i];
    inst.funcs.push_back(&f);
  }
  try {
    for (std::size_t i = m.num_imported_tables; i < m.tables.size(); i++) inst.tables.push_back(st.add_table(m.tables[i]));
    for (std::size_t i = m.num_imported_memories; i < m.memories.size(); i++) {
      inst.memory = st.add_memory(m.memories[i]);
      if (!inst.memory) return base::Error{"cannot reserve address space for the module's memory"};
    }
  } catch (const std::bad_alloc&) {
    return base::Error{"out of memory allocating the module's tables or memory"};
  }
  // Globals are added one by one after all functions, so an initialiser can refer to any function
  // and to globals already present, such as imported ones.
  for (const auto& g : m.globals) inst.globals.push_back(st.add_global(g.type, eval(g.init, inst)));
  inst.elem_dropped.assign(m.elems.size(), 0);
  inst.data_dropped.assign(m.datas.size(), 0);

  for (std::size_t i = 0; i < m.elems.size(); i++) {
    const ElemSegment& seg = m.elems[i];
    if (seg.mode == SegmentMode::Active) {
      // Cut to 32 bits, then held in 64, so adding the item count cannot wrap. Offset 8 with 3
      // items needs 11 elements and fails on a table of 10 before any item is written. Segments
      // applied earlier stay applied.
      std::uint64_t offset = static_cast<std::uint32_t>(eval(seg.offset, inst));
      TableInst* t = inst.tables[seg.table];
      if (offset + seg.items.size() > t->elems.size()) return base::Error{message_of(TrapKind::TableOutOfBounds)};
      for (std::size_t k = 0; k < seg.items.size(); k++) t->elems[offset + k] = eval(seg.items[k], inst);
    }
    // Active segments are used up once copied and declarative ones are never copied, so both count
    // as dropped. Passive ones stay available.
    if (seg.mode != SegmentMode::Passive) inst.elem_dropped[i] = 1;
  }
  for (std::size_t i = 0; i < m.datas.size(); i++) {
    const DataSegment& seg = m.datas[i];
    if (seg.mode != SegmentMode::Active) continue;
    std::uint64_t offset = static_cast<std::uint32_t>(eval(seg.offset, inst));
    if (!inst.memory || !inst.memory->write(offset, seg.bytes))
      return base::Error{message_of(TrapKind::MemoryOutOfBounds)};
    inst.data_dropped[i] = 1;
  }
  // Runs last because the start function may use any table, memory or global. If it traps, the
  // store's last_trap_ keeps the kind.
  if (m.start) {
    auto r = st.call(inst.funcs[*m.start], {});
    if (!r) return base::Error{"start function: " + r.error()};
  }
  return &inst;
}

}  // namespace wasm
