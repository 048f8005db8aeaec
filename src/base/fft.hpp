// FFTW as the modules share it: the one lock around its planner, its aligned buffers and
// the double-precision real transforms made once per size.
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

namespace base::fft {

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

// The out-of-place real-to-complex (r2c) or complex-to-real (c2r) double-precision plan of
// `n` points, made at the first call for that size and kept for the process. Callers only
// execute it (fftw_execute_dft_r2c / fftw_execute_dft_c2r) on FFTW-aligned buffers of
// their own. FFTW_ESTIMATE: a measured plan may pick another algorithm in each process,
// and then the same track would not always give the same bits. Thread-safe.
fftw_plan r2c_plan(std::size_t n);
fftw_plan c2r_plan(std::size_t n);

}  // namespace base::fft
