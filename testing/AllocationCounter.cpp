// SPDX-License-Identifier: MIT
#include "testing/AllocationCounter.h"

#include <atomic>
#include <cstdlib>
#include <new>

namespace {
// Shared by every thread; relaxed increments are enough because only the running total is ever
// read.
std::atomic<std::size_t> allocations{0};
}  // namespace

void* operator new(std::size_t size) {
  allocations.fetch_add(1, std::memory_order_relaxed);
  // malloc(0) may return null, so a zero-byte request asks for one byte and the caller gets either
  // a usable pointer or bad_alloc.
  if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
  throw std::bad_alloc();
}
// The array and sized forms route to the plain ones, so each allocation is counted once and every
// block is released by free.
void* operator new[](std::size_t size) { return ::operator new(size); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { ::operator delete(p); }
void operator delete(void* p, std::size_t) noexcept { ::operator delete(p); }
void operator delete[](void* p, std::size_t) noexcept { ::operator delete(p); }

namespace sensornet::testing {

std::size_t allocationCount() { return allocations.load(); }

}  // namespace sensornet::testing
