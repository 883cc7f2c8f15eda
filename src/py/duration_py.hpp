// Durations at the Python boundary: one reader for every command line's time options, in the
// forms of common/duration.hpp.
#pragma once
#include <nanobind/nanobind.h>

namespace qh7py {
namespace nb = nanobind;

// The seconds a duration stands for, given as text or as a number (an int or a float; not a
// bool, not negative, finite): an int when whole, else a float. ValueError naming the value
// and the accepted forms otherwise.
nb::object duration_value(nb::handle v);

// The `type=` of an argparse option that takes a duration: a refused value is an
// argparse.ArgumentTypeError, so that the usage error names the option and the accepted forms.
// With `above_zero`, a duration of 0 is refused too ("must be more than 0 seconds, not '0'"):
// the pause of a loop, that would otherwise run without rest.
nb::object duration_arg(bool above_zero = false);

}  // namespace qh7py
