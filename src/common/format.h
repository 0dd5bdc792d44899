#pragma once
// The number texts that messages and files use. Each rule exists once, here.
#include <string>

namespace veltrano {

// "{name:g}": general format, at most six significant digits, no trailing zeros nor trailing point
// (0.1, 2, 0.25, 1e+06). Infinities print "inf"/"-inf", any NaN prints "nan".
std::string format_g(double value);

// "{name}": the shortest decimal text that reads back to the same double, with one decimal for whole
// values (2.0, 0.1, 1e+16, 1.5e-05); exponent form below 1e-4 and from 1e16 on.
std::string format_repr(double value);

// "{value:.Nf}": fixed decimals, rounded correctly from the exact binary value (ties to even).
std::string format_fixed(double value, int decimals);

// Rounds to `decimals` decimals, to the nearest value and ties to even, judged on the exact binary value.
// Non-finite values come back unchanged.
double round_half_even(double value, int decimals);

}  // namespace veltrano
