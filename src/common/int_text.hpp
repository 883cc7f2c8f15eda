// Whether a text is an integer, in the three readings the system has, named for what each
// keeps. They differ only on signs and leading zeros:
//
//   text     exact   signed_zero   python_int
//   "5"      yes     yes           yes
//   "-5"     yes     yes           yes
//   "0"      yes     yes           yes
//   "-0"     no      yes           yes
//   "+5"     no      no            yes
//   "007"    no      no            yes
//   "", "-"  no      no            no
//
// Digits are ASCII only; no white space, no underscores, no size limit (a caller that stores
// the value checks its own range).
#pragma once
#include <string_view>

namespace qh7::num {

enum class IntText {
    // The text that the value prints back as, byte for byte: "0" or an optional "-" and
    // digits without a leading zero, "-0" excepted (a column kept as numbers restores it
    // from the value alone).
    exact,
    // The same with "-0" too: the typing of the queryable block core, where a cell is an
    // integer by its digits and keeps its own text beside its value.
    signed_zero,
    // What the interpreter's int() reads from ASCII digits: an optional "+" or "-" and one or
    // more digits, leading zeros allowed (database watermarks given on a command line).
    python_int,
};

constexpr bool is_digit(char c) { return c >= '0' && c <= '9'; }

constexpr bool int_text(std::string_view s, IntText form) {
    size_t i = 0;
    if (!s.empty() && (s[0] == '-' || (s[0] == '+' && form == IntText::python_int))) i = 1;
    if (i >= s.size()) return false;
    for (size_t k = i; k < s.size(); ++k)
        if (!is_digit(s[k])) return false;
    if (form == IntText::python_int) return true;
    if (s[i] == '0') return s.size() == i + 1 && (i == 0 || form == IntText::signed_zero);
    return true;
}

}  // namespace qh7::num
