#include <cmath>
#include <cstdint>
#include <span>

#include "base/rounding.hpp"
#include "base/sums.hpp"
#include "formats/rekordbox/anlz_layout.hpp"
#include "zadidevi/rekordbox/anlz_io.hpp"
#include "zadidevi/rekordbox/waveform.hpp"

namespace zadidevi::rekordbox::waveform {

namespace {

namespace f = ::formats::rekordbox::anlz::layout;

// round(x) limited to `top`: every value is held to its field before it is placed, so a
// loud column, a huge gain quotient or an infinity ends at the limit instead of wrapping.
int bounded(double x, int top) {
  if (std::isnan(x)) throw std::domain_error("a waveform measure is not a number");
  if (x >= top) return top;
  return static_cast<int>(std::min<std::int64_t>(top, base::round_half_even(x)));
}

int floor_int(double x) { return static_cast<int>(std::floor(x)); }

void put_byte(Bytes& out, int value) { out.push_back(static_cast<char>(static_cast<unsigned char>(value))); }

void check(const Measured& m) {
  const std::size_t n = m.peak.size();
  if (n == 0) throw std::invalid_argument("a measured track needs at least one column");
  if (m.white.size() != n || m.bands.size() != n) {
    throw std::invalid_argument("white and bands must have one entry per column");
  }
  if (m.sumsq.size() < n || m.samples.size() < n) {
    throw std::invalid_argument("sumsq and samples must cover every column");
  }
}

// Each column's height and whiteness. Height grows with the square of the column's peak
// against the track's peak; whiteness falls as the low-passed peak nears the full-band one.
// Heights (up to 31) and whiteness (up to 7) are kept a byte each: an hour holds half a
// million columns of them beside the measures.
struct Shapes {
  std::vector<std::uint8_t> heights, whites;
};

Shapes column_shapes(const Measured& m) {
  const std::size_t n = m.peak.size();
  double track_peak = 0.0;
  for (const double p : m.peak) track_peak = std::max(track_peak, p);
  const auto height = [&](double p) {
    if (!(track_peak > 0.0)) return 0;
    const double ratio = p / track_peak;
    return std::min(31, floor_int(31.5 * (ratio * ratio)));
  };
  const auto whiteness = [](double low, double p) {
    if (p <= 0.0) return 7;
    return 7 - std::min(7, floor_int(8.0 * std::min(1.0, std::max(0.0, low / p))));
  };
  Shapes out{std::vector<std::uint8_t>(n), std::vector<std::uint8_t>(n)};
  for (std::size_t i = 0; i < n; ++i) {
    out.heights[i] = static_cast<std::uint8_t>(height(m.peak[i]));
    out.whites[i] = static_cast<std::uint8_t>(whiteness(m.white[i], m.peak[i]));
  }
  return out;
}

// Band envelopes: each band's peak held, falling by at most its release per column.
std::vector<std::array<double, 3>> band_envelopes(const Measured& m) {
  const std::size_t n = m.peak.size();
  std::vector<std::array<double, 3>> env(n);
  for (std::size_t j = 0; j < 3; ++j) env[0][j] = std::max(m.bands[0][j], 0.0);
  for (std::size_t i = 1; i < n; ++i) {
    for (std::size_t j = 0; j < 3; ++j) env[i][j] = std::max(m.bands[i][j], env[i - 1][j] * RELEASE[j]);
  }
  return env;
}

// Each band's gain between its floor and its cap.
std::array<int, 3> band_gains(const std::vector<std::array<double, 3>>& env) {
  std::array<int, 3> gains{};
  for (std::size_t j = 0; j < 3; ++j) {
    double top = 0.0;
    for (const auto& e : env) top = std::max(top, e[j]);
    gains[j] = top > 0.0 ? std::min(GAIN_CAP[j], std::max(GAIN_FLOOR[j], bounded(GAIN_TARGET[j] / top, GAIN_CAP[j])))
                         : GAIN_FLOOR[j];
  }
  return gains;
}

// The three-band detail into w.pwv7; answers its columns (each level up to 127, a byte),
// from which the three-band preview is drawn.
using DetailColumns = std::vector<std::array<std::uint8_t, 3>>;
DetailColumns three_band_detail(const std::vector<std::array<double, 3>>& env, Waveforms& w) {
  const std::size_t n = env.size();
  DetailColumns pwv7_cols(n);
  w.pwv7.reserve(3 * n);
  for (std::size_t i = 0; i < n; ++i) {
    for (std::size_t j = 0; j < 3; ++j) {
      pwv7_cols[i][j] = static_cast<std::uint8_t>(bounded(BAND_SCALE[j] * w.gains[j] * env[i][j], 127));
      put_byte(w.pwv7, pwv7_cols[i][j]);
    }
  }
  return pwv7_cols;
}

// The colour detail, from the measured band peaks (not the envelope).
void colour_detail(const Measured& m, const std::vector<std::uint8_t>& heights, Waveforms& w) {
  const std::size_t n = m.peak.size();
  const auto level = [](double x, double top) { return top <= 0.0 ? 0 : bounded(7.0 * std::sqrt(x / top), 7); };
  w.pwv5.reserve(2 * n);
  for (std::size_t i = 0; i < n; ++i) {
    const auto& band = m.bands[i];
    const double top = std::max({band[0], band[1], band[2]});
    const int word =
        level(band[0], top) * 8192 + level(band[1], top) * 1024 + level(band[2], top) * 128 + heights[i] * 4;
    put_byte(w.pwv5, word >> 8);
    put_byte(w.pwv5, word & 0xFF);
  }
}

// The loudness of `parts` ranges of columns; a range without samples is silent.
std::vector<double> loudness(const Measured& m, std::int64_t parts) {
  const auto count = static_cast<std::int64_t>(m.peak.size());
  const auto rms = [&](const std::pair<std::int64_t, std::int64_t>& r) {
    std::int64_t samples = 0;
    for (std::int64_t i = r.first; i < r.second; ++i) samples += m.samples[static_cast<std::size_t>(i)];
    if (samples == 0) return 0.0;
    const std::span<const double> squares(m.sumsq.data() + r.first, static_cast<std::size_t>(r.second - r.first));
    return std::sqrt(base::sums::neumaier(squares) / static_cast<double>(samples));
  };
  std::vector<double> out;
  out.reserve(static_cast<std::size_t>(parts));
  for (const auto& r : ranges(count, parts)) out.push_back(rms(r));
  return out;
}

double largest(const std::vector<double>& v) {
  double top = 0.0;
  for (const double x : v) top = std::max(top, x);
  return top;
}

// The monochrome preview (heights up to 24, one whiteness for two entries) and the small
// preview.
void previews(const Measured& m, const std::vector<std::uint8_t>& whites, Waveforms& w) {
  const auto count = static_cast<std::int64_t>(m.peak.size());
  const std::vector<double> rms400 = loudness(m, kPwavEntries);
  const double top400 = largest(rms400);
  std::vector<int> white200;
  for (const auto& [start, end] : ranges(count, kPwavWhiteEntries)) {
    std::int64_t sum = 0;
    for (std::int64_t i = start; i < end; ++i) sum += whites[static_cast<std::size_t>(i)];
    white200.push_back(bounded(static_cast<double>(sum) / static_cast<double>(end - start), 7));
  }
  w.pwav.reserve(kPwavEntries);
  for (std::size_t k = 0; k < static_cast<std::size_t>(kPwavEntries); ++k) {
    const int e = top400 != 0.0 ? bounded(24.0 * rms400[k] / top400, 31) : 0;
    put_byte(w.pwav, std::min(7, white200[k / 2]) * 32 + e);
  }

  const std::vector<double> rms100 = loudness(m, kPwv2Entries);
  const double top100 = largest(rms100);
  w.pwv2.reserve(kPwv2Entries);
  for (const double r : rms100) put_byte(w.pwv2, top100 != 0.0 ? bounded(15.0 * std::sqrt(r / top100), 15) : 0);
}

// The three-band preview, and the colour preview drawn from it.
void colour_previews(const DetailColumns& pwv7_cols, Waveforms& w) {
  const auto count = static_cast<std::int64_t>(pwv7_cols.size());
  w.pwv6.reserve(3 * kColourEntries);
  w.pwv4.reserve(6 * kColourEntries);
  for (const auto& [start, end] : ranges(count, kColourEntries)) {
    std::array<int, 3> c{};
    for (std::size_t j = 0; j < 3; ++j) {
      std::int64_t s = 0;
      for (std::int64_t i = start; i < end; ++i) s += pwv7_cols[static_cast<std::size_t>(i)][j];
      c[j] = bounded(PWV6_SCALE[j] * static_cast<double>(s) / static_cast<double>(end - start), 127);
      put_byte(w.pwv6, c[j]);
    }
    const int red = bounded(PWV4_SCALE[0] * c[0], 127);
    const int green = bounded(PWV4_SCALE[1] * c[1], 127);
    const int blue = bounded(PWV4_SCALE[2] * c[2], 127);
    int byte0 = 0, byte1 = 0, byte2 = 0;
    if (std::max({red, green, blue}) > 0) {
      byte2 = bounded(0.91 * std::sqrt(static_cast<double>(red * red + green * green + blue * blue)), 127);
      byte0 = bounded(0.88 * std::max({red, green, blue}) + 38.0, 127);
      byte1 = std::max(0, bounded(203.0 - 0.49 * byte0, 255));
    }
    for (const int b : {byte0, byte1, byte2, red, green, blue}) put_byte(w.pwv4, b);
  }
}

}  // namespace

Waveforms analyze(const Measured& m) {
  check(m);
  const Shapes shapes = column_shapes(m);
  Waveforms w;
  // Monochrome detail.
  w.pwv3.reserve(m.peak.size());
  for (std::size_t i = 0; i < m.peak.size(); ++i) put_byte(w.pwv3, shapes.whites[i] * 32 + shapes.heights[i]);
  DetailColumns pwv7_cols;
  {
    // The envelopes are the largest of the intermediates: gone before the next details.
    const std::vector<std::array<double, 3>> env = band_envelopes(m);
    w.gains = band_gains(env);
    pwv7_cols = three_band_detail(env, w);
  }
  colour_detail(m, shapes.heights, w);
  previews(m, shapes.whites, w);
  colour_previews(pwv7_cols, w);
  return w;
}

// ---------------------------------------------------------------------------------------
// Sections.

std::vector<Section> Waveforms::dat_sections() const {
  return {anlz::preview_section("PWAV", pwav), anlz::preview_section("PWV2", pwv2)};
}

Section Waveforms::pwv3_section() const { return anlz::detail_section("PWV3", 1, f::kPwv3Word, pwv3); }
Section Waveforms::pwv5_section() const { return anlz::detail_section("PWV5", 2, f::kPwv5Word, pwv5); }
Section Waveforms::pwv4_section() const { return anlz::detail_section("PWV4", 6, f::kPwv4Word, pwv4); }

std::vector<Section> Waveforms::two_ex_sections() const {
  Bytes pwv6_payload;
  anlz::io::put_u32(pwv6_payload, 3, "entry size");
  anlz::io::put_u32(pwv6_payload, static_cast<std::int64_t>(pwv6.size() / 3), "entry count");
  pwv6_payload += pwv6;
  Bytes pwvc_payload;
  anlz::io::put_u16(pwvc_payload, 0, "PWVC word");
  for (const int gain : gains) anlz::io::put_u16(pwvc_payload, gain, "band gain");
  return {anlz::detail_section("PWV7", 3, f::kPwv7Word, pwv7),
          Section::build("PWV6", f::kPwv6Header, pwv6_payload),
          Section::build("PWVC", f::kPwvcHeader, pwvc_payload)};
}

Waveforms placeholder(double duration_s) {
  if (!std::isfinite(duration_s)) throw std::domain_error("a track duration must be a finite number");
  const double columns = std::ceil(duration_s * COLUMNS_PER_SECOND);
  // About three years of audio: past that the bodies could not be held, let alone written.
  if (columns > 1.0e10) throw std::domain_error("a track duration too long for waveforms");
  const std::size_t n = columns < 1.0 ? 1 : static_cast<std::size_t>(columns);
  const auto repeat = [](std::size_t count, std::string_view entry) {
    Bytes out;
    out.reserve(count * entry.size());
    for (std::size_t i = 0; i < count; ++i) out.append(entry);
    return out;
  };
  Waveforms w;
  // Whiteness 4 and height 12; height 8; three colour levels of 3 and height 12 (0x6DB0).
  w.pwav = repeat(static_cast<std::size_t>(kPwavEntries), "\x8C");
  w.pwv2 = repeat(static_cast<std::size_t>(kPwv2Entries), "\x08");
  w.pwv3 = repeat(n, "\x8C");
  w.pwv4 = repeat(static_cast<std::size_t>(kColourEntries), std::string_view("\x50\xA4\x50\x28\x3C\x28", 6));
  w.pwv5 = repeat(n, "\x6D\xB0");
  w.pwv6 = repeat(static_cast<std::size_t>(kColourEntries), "\x1E\x1E\x1E");
  w.pwv7 = repeat(n, "\x28\x28\x28");
  w.gains = GAIN_FLOOR;
  return w;
}

}  // namespace zadidevi::rekordbox::waveform
