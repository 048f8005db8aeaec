// The one lock around FFTW's planner. FFTW keeps global planner state per library (double
// and single precision alike), so making or destroying a plan is not thread-safe, while
// executing a finished plan on fresh buffers is. Every module that plans takes this lock.
// Thread-safety: that is its purpose.
#pragma once

#include <mutex>

namespace tessera::fft {

// Held while creating or destroying any FFTW plan, of any precision.
std::mutex& planner_mutex();

}  // namespace tessera::fft
