// The allocations made through operator new in a test program that links allocation_count.cpp
// (which replaces it): the largest single one, and the bytes live at once. Such a program
// runs its memory tests alone.
#pragma once

#include <cstddef>

namespace testing_support::allocations {

// The largest single allocation since reset_largest().
std::size_t largest();
void reset_largest();
// The bytes allocated and not yet freed, and the most of them at once since reset_peak().
std::size_t live();
std::size_t peak();
void reset_peak();

}  // namespace testing_support::allocations
