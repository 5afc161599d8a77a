// Counts every operator new of the program it is part of (libprotobuf's and the standard
// containers' included). It replaces the global operator new and delete, so exactly one source
// file of a program includes it.
#pragma once

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <new>

namespace bench_alloc {
inline std::atomic<std::uint64_t> count{0};
inline std::uint64_t allocations() { return count.load(std::memory_order_relaxed); }
}  // namespace bench_alloc

void* operator new(std::size_t n) {
  bench_alloc::count.fetch_add(1, std::memory_order_relaxed);
  if (void* p = std::malloc(n ? n : 1)) return p;
  throw std::bad_alloc{};
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
