// Latin-1 views of a sequence of str, for C++ code that reads many texts at once (lines,
// cells). One-byte strings are viewed in place; others are converted (UnicodeEncodeError for
// characters above U+00FF). Every item is kept alive while the list lives, so the views stay
// valid after the GIL is released, even if the caller's sequence is changed meanwhile.
#pragma once
#include <nanobind/nanobind.h>
#include <deque>
#include <string>
#include <string_view>
#include <vector>

namespace qh7py {
namespace nb = nanobind;

struct TextList {
    std::vector<nb::object> keep;
    std::deque<std::string> copies;
    std::vector<std::string_view> views;
    // TypeError "expected a sequence of str" for a non-sequence, "expected str, got <type>"
    // for an item that is not a str.
    explicit TextList(nb::handle seq);
};

}  // namespace qh7py
