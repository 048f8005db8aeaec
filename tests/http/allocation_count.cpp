/*
 * Replaces the global operator new and delete so that allocations made through them update three
 * process-wide atomics, which the functions at the end read and reset. The largest figure records
 * sizes as requested, while live and peak count the usable size malloc reports.
 */
#include "http/allocation_count.hpp"

#include <malloc.h>

#include <atomic>
#include <cstdlib>
#include <new>

namespace {
std::atomic<std::size_t> largest_allocation{0};
std::atomic<std::size_t> live_bytes{0};
std::atomic<std::size_t> peak_bytes{0};

// A failed exchange reloads seen: with value 150 and seen 100, another thread storing 200 ends the
// loop and 200 stays.
void raise(std::atomic<std::size_t>& most, std::size_t value) {
  std::size_t seen = most.load(std::memory_order_relaxed);
  while (value > seen && !most.compare_exchange_weak(seen, value, std::memory_order_relaxed)) {
  }
}
}  // namespace

void* operator new(std::size_t size) {
  // Recorded before malloc, so a request that then fails still counts.
  raise(largest_allocation, size);
  // malloc(0) may return null, which would be taken for exhaustion below.
  void* p = std::malloc(size == 0 ? 1 : size);
  if (!p) throw std::bad_alloc();
  // fetch_add returns the old total, so the size is added again to get the new one.
  raise(peak_bytes, live_bytes.fetch_add(::malloc_usable_size(p), std::memory_order_relaxed) + ::malloc_usable_size(p));
  return p;
}
void operator delete(void* p) noexcept {
  if (!p) return;
  // The size must be read before free, while the block is still valid.
  live_bytes.fetch_sub(::malloc_usable_size(p), std::memory_order_relaxed);
  std::free(p);
}
void operator delete(void* p, std::size_t) noexcept { operator delete(p); }
// Every other form goes through the two above: a sanitizer's own forms would meet ours in
// a delete.
void* operator new[](std::size_t size) { return operator new(size); }
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
  try {
    return operator new(size);
  } catch (...) {
    return nullptr;
  }
}
void* operator new[](std::size_t size, const std::nothrow_t& tag) noexcept { return operator new(size, tag); }
void operator delete[](void* p) noexcept { operator delete(p); }
void operator delete[](void* p, std::size_t) noexcept { operator delete(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { operator delete(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { operator delete(p); }

namespace testing_support::allocations {

std::size_t largest() { return largest_allocation.load(); }
void reset_largest() { largest_allocation = 0; }
std::size_t live() { return live_bytes.load(); }
std::size_t peak() { return peak_bytes.load(); }
// Restarts from the bytes still held, since a peak can't be below them.
void reset_peak() { peak_bytes = live_bytes.load(); }

}  // namespace testing_support::allocations
