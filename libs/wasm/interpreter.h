// The interpreter loop behind Store::call. Internal to libs/wasm.
#pragma once

#include <optional>

#include "libs/wasm/runtime.h"

namespace wasm {

class Interpreter {
 private:
  static std::optional<Trap> execute(Store* store, FuncInst* f, std::uint64_t* args, const void* const** table_out);

 public:
  // Runs `f` with its arguments already in the store's stack at `args`; its results replace them.
  static std::optional<Trap> invoke(Store& store, FuncInst* f, std::uint64_t* args);
  // The handler address of every code op, indexed by op.
  static const void* const* handlers();
  static std::optional<Trap> call_host(Store& store, FuncInst* f, Instance* caller, std::uint64_t* args);
};

}  // namespace wasm
