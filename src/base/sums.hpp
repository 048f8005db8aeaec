// Sums of floating-point values that do not depend on luck: Neumaier's compensated sum
// (the running error carried along, added once at the end) and the exactly rounded sum
// (the exact total of the values, rounded once to the nearest double, as Python's
// math.fsum gives it). Called where a stored number must come out the same bit for bit
// whatever the order of magnitudes summed: waveform loudness, sums of squared samples.
// Thread-safety: pure functions.
#pragma once

#include <span>

namespace base::sums {

// Neumaier's compensated sum, first value to last. 0.0 for no value.
double neumaier(std::span<const double> values);

// The exact sum of finite values rounded once to the nearest double (a tie to the even
// one). 0.0 for no value. An intermediate overflow gives an infinity, as the plain sum would.
double exact(std::span<const double> values);

}  // namespace base::sums
