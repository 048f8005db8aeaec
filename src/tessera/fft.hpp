// FFTW as the modules share it: the one lock around its planner and its aligned buffers.
// FFTW keeps global planner state per library (double and single precision alike), so
// making or destroying a plan is not thread-safe, while executing a finished plan on fresh
// buffers is. Every module that plans takes this lock.
// Thread-safety: that is its purpose.
#pragma once

#include <fftw3.h>

#include <cstddef>
#include <memory>
#include <mutex>
#include <new>

namespace tessera::fft {

// Double-precision buffers with FFTW's alignment, freed by FFTW.
struct FftwFree {
  void operator()(void* p) const { fftw_free(p); }
};
template <typename T>
using FftwBuffer = std::unique_ptr<T[], FftwFree>;

// `count` uninitialised elements; throws std::bad_alloc.
template <typename T>
FftwBuffer<T> fftw_buffer(std::size_t count) {
  auto* p = static_cast<T*>(fftw_malloc(sizeof(T) * count));
  if (p == nullptr) throw std::bad_alloc();
  return FftwBuffer<T>(p);
}

// Held while creating or destroying any FFTW plan, of any precision.
std::mutex& planner_mutex();

}  // namespace tessera::fft
