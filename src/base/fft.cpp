#include "base/fft.hpp"

#include <map>

namespace base::fft {
namespace {

enum class Direction { kForward, kBackward };

fftw_plan plan_of(Direction direction, std::size_t n) {
  // Never destroyed: the plans live as long as the process, as FFTW's own planner does. A
  // table destroyed at exit would drop the only pointers to them while a thread may still
  // look one up or execute it.
  static auto* const plans = new std::map<std::pair<Direction, std::size_t>, fftw_plan>();
  std::lock_guard lock(planner_mutex());
  auto found = plans->find({direction, n});
  if (found == plans->end()) {
    auto real = fftw_buffer<double>(n);
    auto spectrum = fftw_buffer<fftw_complex>(n / 2 + 1);
    const int size = static_cast<int>(n);
    const fftw_plan plan = direction == Direction::kForward
                               ? fftw_plan_dft_r2c_1d(size, real.get(), spectrum.get(), FFTW_ESTIMATE)
                               : fftw_plan_dft_c2r_1d(size, spectrum.get(), real.get(), FFTW_ESTIMATE);
    found = plans->emplace(std::pair{direction, n}, plan).first;
  }
  return found->second;
}

}  // namespace

std::mutex& planner_mutex() {
  static std::mutex m;
  return m;
}

fftw_plan r2c_plan(std::size_t n) { return plan_of(Direction::kForward, n); }
fftw_plan c2r_plan(std::size_t n) { return plan_of(Direction::kBackward, n); }

}  // namespace base::fft
