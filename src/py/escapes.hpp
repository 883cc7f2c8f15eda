// The backslash escapes of a delimiter option (--delim '\t', a codec's DELIMITER word): the
// option's UTF-8 bytes read back with the interpreter's escapes decoded (backslash and a, b, f,
// n, r, t, v, a backslash or a quote; up to three octal digits; x and two hex digits, u and
// four, U and eight; N and a character name in braces), every other byte the character of its
// code. An escape the interpreter does not know ('\q', an octal value above 0o377) is refused
// here, with the reason, instead of passing as it is with a warning.
#pragma once
#include <nanobind/nanobind.h>
#include <string>

namespace qh7py {

// The text `text` (a str) stands for; an invalid object, with `why` set, when one of its
// escapes is unknown or incomplete.
nanobind::object unescape(nanobind::handle text, std::string& why);

// A delimiter, its escapes decoded, as the codecs take it (one character a byte): one byte, or
// the UTF-8 bytes of one character (a character beyond ASCII typed on the command line arrives
// so; one beyond U+00FF named by an escape is turned into them). None for anything else (empty,
// two characters or more): every delimiter of every command line is one character.
nanobind::object one_char_delim(nanobind::handle d);

}  // namespace qh7py
