// Frame analysis of the Mixed In Key-like energy model: per-frame loudness, A-weighted
// spectrum loudness and, per band, onset strength and rest energy.
#include <fftw3.h>

#include <algorithm>
#include <array>
#include <bit>
#include <cstring>
#include <cmath>
#include <memory>
#include <mutex>
#include <atomic>
#include <exception>
#include <system_error>
#include <thread>
#include <vector>

#include "base/fft.hpp"
#include <numbers>

#include "tessera/analysis/energy_mik.hpp"
#include "tessera/analysis/energy_mik_internal.hpp"

namespace tessera::energy_mik {

namespace {

constexpr int kMinFrames = 8;

struct FftwFree {
  void operator()(void* p) const { fftwf_free(p); }
};
using RealBuffer = std::unique_ptr<float, FftwFree>;
using ComplexBuffer = std::unique_ptr<fftwf_complex, FftwFree>;

// The 2048-point real FFT plan, made once and then only executed (new-array execution on
// buffers of the caller, allocated with fftwf_malloc so their alignment fits the plan).
// FFTW_ESTIMATE: a measured plan may pick another algorithm in each process, and then the
// same track would not always give the same bits.
fftwf_plan r2c_plan() {
  std::lock_guard lock(base::fft::planner_mutex());
  static fftwf_plan plan = [] {
    RealBuffer in(fftwf_alloc_real(FFT_SIZE));
    ComplexBuffer out(fftwf_alloc_complex(N_BINS));
    return fftwf_plan_dft_r2c_1d(FFT_SIZE, in.get(), out.get(), FFTW_ESTIMATE);
  }();
  return plan;
}

struct Fixed {
  std::array<float, FFT_SIZE> window{};
  std::array<float, N_BINS> gain{};
  std::vector<std::pair<int, int>> bins;
  int kept = 0;  // W: bins of the smoothed spectrum
  std::array<double, N_BANDS> tilt{};
};

const Fixed& fixed() {
  static const Fixed f = [] {
    Fixed out;
    for (int j = 0; j < FFT_SIZE; ++j)
      out.window[static_cast<std::size_t>(j)] =
          static_cast<float>(0.5 - 0.5 * std::cos(2.0 * std::numbers::pi * j / FFT_SIZE));
    Eigen::ArrayXd freqs(N_BINS);
    for (int k = 0; k < N_BINS; ++k) freqs[k] = static_cast<double>(k) * SAMPLE_RATE / FFT_SIZE;
    const Eigen::ArrayXd g = a_weighting(freqs);
    for (int k = 0; k < N_BINS; ++k) out.gain[static_cast<std::size_t>(k)] = static_cast<float>(g[k]);
    out.bins = band_bins();
    int top = 0;
    for (const auto& [lo, hi] : out.bins) top = std::max(top, hi);
    out.kept = std::min(top + SPECTRUM_HALF + 1, N_BINS);
    for (std::size_t b = 0; b < N_BANDS; ++b) {
      const double centre = (BANDS[b].first + BANDS[b].second) / 2.0;
      out.tilt[b] = 0.5 * std::pow(centre / 16000.0, -0.5);
    }
    return out;
  }();
  return f;
}

// Frames [first, end) of the analysis over rows whose samples `sample(row, channel)` gives,
// written into `out`. A frame's onsets need the smoothed spectra of the three frames before
// it, zero before the track: those are measured again here, so that any range gives the
// same bits as a reading from the first frame.
template <typename Sample>
void analyse_range(Eigen::Index first, Eigen::Index end, const Sample& sample, Frames& out) {
  const Fixed& f = fixed();
  const fftwf_plan plan = r2c_plan();
  const int kept = f.kept;

  RealBuffer in(fftwf_alloc_real(FFT_SIZE));
  ComplexBuffer left(fftwf_alloc_complex(N_BINS));
  ComplexBuffer right(fftwf_alloc_complex(N_BINS));
  if (!in || !left || !right) throw std::bad_alloc();
  Eigen::VectorXf spectrum(N_BINS);  // S[t, k]
  Eigen::VectorXf flux(kept);       // D[t, k]
  // Smoothed spectra of the three frames before the current one, zero before the track.
  std::array<Eigen::VectorXf, 3> history{Eigen::VectorXf::Zero(kept), Eigen::VectorXf::Zero(kept),
                                         Eigen::VectorXf::Zero(kept)};

  for (Eigen::Index t = std::max<Eigen::Index>(0, first - 3); t < end; ++t) {
    const bool measured = t >= first;  // the frames before `first` only fill the history
    const Eigen::Index base = t * HOP;
    if (measured) {
      double energy = 0.0;
      for (Eigen::Index j = 0; j < HOP; ++j) {
        const double l = sample(base + j, 0);
        const double r = sample(base + j, 1);
        energy += l * l + r * r;
      }
      out.rms_time[t] = static_cast<float>(std::sqrt(energy / (2.0 * HOP)));
    }

    for (int channel = 0; channel < 2; ++channel) {
      float* data = in.get();
      for (int j = 0; j < FFT_SIZE; ++j)
        data[j] = f.window[static_cast<std::size_t>(j)] * sample(base + j, channel);
      fftwf_execute_dft_r2c(plan, data, channel == 0 ? left.get() : right.get());
    }
    double spec_energy = 0.0;
    for (int k = 0; k < N_BINS; ++k) {
      const fftwf_complex& xl = left.get()[k];
      const fftwf_complex& xr = right.get()[k];
      const double power = static_cast<double>(xl[0]) * xl[0] + static_cast<double>(xl[1]) * xl[1] +
                           static_cast<double>(xr[0]) * xr[0] + static_cast<double>(xr[1]) * xr[1];
      const float magnitude = static_cast<float>(std::sqrt(2.0 * power));
      const float s = f.gain[static_cast<std::size_t>(k)] * magnitude;
      spectrum[k] = s;
      spec_energy += static_cast<double>(s) * s;
    }
    if (measured) out.rms_spec[t] = static_cast<float>(std::sqrt(spec_energy / N_BINS));

    Eigen::VectorXf smoothed = sliding_quantile(Eigen::VectorXf(spectrum.head(kept)), SPECTRUM_HALF, SPECTRUM_QUANTILE);
    if (measured) {
      for (int k = 0; k < kept; ++k) {
        const float recent = std::max(smoothed[k], history[0][k]);
        const float before = std::max(history[1][k], history[2][k]);
        flux[k] = std::max(recent - before, 0.0f);
      }
    }
    // history[0] is F[t-1], history[1] F[t-2], history[2] F[t-3].
    history[2].swap(history[1]);
    history[1].swap(history[0]);
    history[0].swap(smoothed);
    if (!measured) continue;

    for (std::size_t b = 0; b < N_BANDS; ++b) {
      const auto [lo, hi] = f.bins[b];
      if (hi <= lo) continue;
      double band = 0.0;
      double onset = 0.0;
      for (int k = lo; k < hi; ++k) {
        band += spectrum[k];
        onset += flux[k];
      }
      out.onset(t, static_cast<Eigen::Index>(b)) = static_cast<float>(f.tilt[b] * onset);
      out.rest(t, static_cast<Eigen::Index>(b)) = static_cast<float>(f.tilt[b] * (band - onset));
    }
  }
}

// The analysis over `total` rows whose samples `sample(row, channel)` gives. A long track
// is measured in ranges of frames by a few threads side by side, each range written in its
// own rows; the first failure in frame order is raised.
template <typename Sample>
Frames analyse_frames(Eigen::Index total, const Sample& sample, const detail::FrameSplit& split) {
  if (total < FFT_SIZE + (kMinFrames - 1) * HOP) throw AudioError("audio trop court");
  const Eigen::Index n = (total - FFT_SIZE) / HOP + 1;

  Frames out;
  out.rms_time.resize(n);
  out.rms_spec.resize(n);
  out.onset = Eigen::MatrixXf::Zero(n, N_BANDS);
  out.rest = Eigen::MatrixXf::Zero(n, N_BANDS);

  const Eigen::Index range = std::max<Eigen::Index>(1, split.frames);
  const std::size_t ranges = static_cast<std::size_t>((n + range - 1) / range);
  const std::size_t threads = std::min(ranges, std::max<std::size_t>(1, split.threads));
  if (threads <= 1) {
    analyse_range(0, n, sample, out);
    return out;
  }
  std::vector<std::exception_ptr> failures(ranges);
  std::atomic<std::size_t> next{0};
  const auto work = [&] {
    for (std::size_t r = next.fetch_add(1); r < ranges; r = next.fetch_add(1)) {
      const Eigen::Index first = static_cast<Eigen::Index>(r) * range;
      try {
        analyse_range(first, std::min(n, first + range), sample, out);
      } catch (...) {
        failures[r] = std::current_exception();
      }
    }
  };
  {
    std::vector<std::jthread> helpers;
    for (std::size_t i = 1; i < threads; ++i) {
      try {
        helpers.emplace_back(work);
      } catch (const std::system_error&) {
        break;  // fewer threads: this one takes what is left
      }
    }
    work();
  }
  for (const std::exception_ptr& failure : failures)
    if (failure) std::rethrow_exception(failure);
  return out;
}

}  // namespace

detail::FrameSplit detail::default_split() {
  const unsigned cores = std::thread::hardware_concurrency();
  return FrameSplit{std::clamp<std::size_t>(cores, 1, 4), 2048};
}

Frames frame_analysis(const Stereo& stereo) { return detail::frame_analysis(stereo, detail::default_split()); }

Frames detail::frame_analysis(const Stereo& stereo, const FrameSplit& split) {
  return analyse_frames(
      stereo.rows(), [&](Eigen::Index row, int channel) { return stereo(row, channel); }, split);
}

Frames detail::frame_analysis_raw(const Decoded& bytes, Eigen::Index rows) {
  if (static_cast<std::size_t>(rows) * 2 * sizeof(float) > bytes.size())
    throw std::invalid_argument("frame_analysis_raw: fewer bytes than rows");
  return analyse_frames(rows, [&bytes](Eigen::Index row, int channel) {
    return bytes.value(static_cast<std::size_t>(2 * row + channel));
  }, default_split());
}

Eigen::ArrayXd read_series(const Eigen::Ref<const Eigen::VectorXf>& series, const Eigen::ArrayXd& pos) {
  const Eigen::Index n = series.size();
  Eigen::ArrayXd out(pos.size());
  for (Eigen::Index j = 0; j < pos.size(); ++j) {
    const double p = pos[j];
    const double i_f = std::floor(p);
    // Comparing as reals first keeps huge or NaN positions away from the integer cast.
    if (!(i_f >= 0.0) || !(i_f + 1.0 < static_cast<double>(n))) {
      out[j] = 0.0;
      continue;
    }
    const Eigen::Index i = static_cast<Eigen::Index>(i_f);
    const double frac = p - i_f;
    out[j] = static_cast<double>(series[i]) * (1.0 - frac) + static_cast<double>(series[i + 1]) * frac;
  }
  return out;
}

}  // namespace tessera::energy_mik
