// A compiled WebAssembly module: the decoded, validated and pre-processed form of one binary.
//
// compile() is the only way to get a Module, so every Module that exists has passed full validation
// of the WebAssembly 2.0 core (without SIMD): running one never meets an ill-typed instruction. Its
// function bodies are already lowered to the interpreter's own code form (code.h) with branch targets
// and stack adjustments resolved, so nothing is re-decoded at run time. A Module is immutable and may
// be instantiated any number of times, from any thread.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "libs/base/result.h"

namespace wasm {

enum class ValType : std::uint8_t {
  I32 = 0x7F,
  I64 = 0x7E,
  F32 = 0x7D,
  F64 = 0x7C,
  FuncRef = 0x70,
  ExternRef = 0x6F,
};

const char* name_of(ValType t);
inline bool is_ref(ValType t) { return t == ValType::FuncRef || t == ValType::ExternRef; }

struct FuncType {
  std::vector<ValType> params;
  std::vector<ValType> results;
  bool operator==(const FuncType&) const = default;
};

struct Limits {
  std::uint32_t min = 0;
  std::optional<std::uint32_t> max;
};
struct TableType {
  ValType elem = ValType::FuncRef;
  Limits limits;
};
struct MemoryType {
  Limits limits;
};
struct GlobalType {
  ValType type = ValType::I32;
  bool mut = false;
};

enum class ExternKind : std::uint8_t { Func = 0, Table = 1, Memory = 2, Global = 3 };
const char* name_of(ExternKind k);

struct Import {
  std::string module;
  std::string name;
  ExternKind kind = ExternKind::Func;
  std::uint32_t func_type = 0;  // for functions: index into Module::types
  TableType table;
  MemoryType memory;
  GlobalType global;
};

struct Export {
  std::string name;
  ExternKind kind = ExternKind::Func;
  std::uint32_t index = 0;
};

// Constant expressions hold a single instruction (extended-const is not supported).
struct ConstExpr {
  enum class Op : std::uint8_t { Const, RefNull, RefFunc, GlobalGet } op = Op::Const;
  std::uint64_t value = 0;  // the constant's bits, or the function / global index
};

struct Global {
  GlobalType type;
  ConstExpr init;
};

enum class SegmentMode : std::uint8_t { Active, Passive, Declarative };

struct ElemSegment {
  SegmentMode mode = SegmentMode::Passive;
  std::uint32_t table = 0;
  ConstExpr offset;
  ValType type = ValType::FuncRef;
  std::vector<ConstExpr> items;
};

struct DataSegment {
  SegmentMode mode = SegmentMode::Passive;
  ConstExpr offset;
  std::vector<std::uint8_t> bytes;
};

// One instruction of the internal code form; `op` is an Op from code.h.
// `handler` is the interpreter's code address for `op`, filled in when the function is compiled,
// so dispatch is one indirect jump with no table look-up.
struct Instr {
  std::uint32_t op;
  std::uint32_t a;
  std::uint64_t b;
  const void* handler = nullptr;
};

// A br_table entry, resolved: where to jump and how to reshape the value stack.
struct BranchTarget {
  std::uint32_t pc;
  std::uint32_t height;  // slots above the frame base the label's values land at
  std::uint32_t arity;
  std::uint32_t move;  // nonzero when values must be moved down
};

struct Function {
  std::uint32_t type_index = 0;
  std::uint32_t num_params = 0;
  std::uint32_t num_results = 0;
  std::uint32_t num_locals = 0;  // parameters included
  std::uint32_t max_stack = 0;   // operand slots above the locals, at most
  std::vector<Instr> code;
  std::vector<BranchTarget> branch_tables;
  std::vector<std::uint32_t> copies;  // runs of local copies, source << 16 | destination each
};

struct Module {
  std::vector<FuncType> types;
  std::vector<Import> imports;
  std::vector<std::uint32_t> func_types;  // every function, imported ones first
  std::uint32_t num_imported_funcs = 0;
  std::vector<TableType> tables;  // imported ones first
  std::uint32_t num_imported_tables = 0;
  std::vector<MemoryType> memories;
  std::uint32_t num_imported_memories = 0;
  std::vector<GlobalType> global_types;  // imported ones first
  std::uint32_t num_imported_globals = 0;
  std::vector<Global> globals;  // the defined ones
  std::vector<Export> exports;
  std::optional<std::uint32_t> start;
  std::vector<ElemSegment> elems;
  std::vector<DataSegment> datas;
  std::vector<Function> functions;  // the defined ones, in order

  const Export* find_export(std::string_view name) const;
  const FuncType& func_type(std::uint32_t func_index) const { return types[func_types[func_index]]; }
};

// Decodes, validates and compiles a binary module. Errors name the fault ("unsupported ..." for the
// features this engine leaves out: SIMD, threads, memory64, multiple memories, exceptions, tail calls).
base::Result<std::shared_ptr<const Module>> compile(std::span<const std::uint8_t> bytes);

}  // namespace wasm
