// Rounding as the stored files and answers need it: halves go to the even neighbour,
// decided on the exact binary value of the double (2.675 is below the half and rounds
// to 2.67 at two decimals). Thread-safety: pure functions.
#pragma once

#include <cstdint>

namespace base {

// Nearest integer, halves to even: 0.5 -> 0, 1.5 -> 2, 2.5 -> 2, -0.5 -> 0.
// Requires a finite value within the range of int64; throws std::domain_error otherwise.
std::int64_t round_half_even(double x);

// Rounded to `ndigits` decimals (may be negative: tens, hundreds), halves to even on the
// exact binary value: the same double as Python's round(x, ndigits), sign of zero
// included (round(-0.4, 0) is -0.0). Non-finite values are returned unchanged; where
// Python raises OverflowError (rounding next to the largest double) this gives infinity.
double round_half_even(double x, int ndigits);

}  // namespace base
