// Python side of the shared JSON text helper (common/json.hpp): json.dumps of Python values
// through the one writer, and the translation of its reading errors.
#pragma once
#include <string>
#include <string_view>
#include "../common/json.hpp"
#include "binding_kit.hpp"

namespace qh7py::json {

// Registers the translation of qh7::json::DepthError (RecursionError) and ParseError
// (ValueError with the position); call once in the init of every module that uses them.
void install();

// json.dumps(v) with the layout of `f`: dict (str, int, float, bool and None keys, in
// insertion order), list and tuple, str, int (any size, int.__repr__), float, True, False,
// None; TypeError for anything else and for other key types, ValueError "Circular reference
// detected". Nesting beyond `max_depth` containers raises RecursionError. The text is UTF-8,
// lone surrogates in their three-byte form. `default_fn`, when given, is json.dumps'
// default=: called with each object of no JSON type, its result written in its place.
// f.sort_keys sorts each dict's items as json.dumps(sort_keys=True) does.
std::string dumps_utf8(nb::handle v, const qh7::json::Format& f, size_t max_depth,
                       nb::handle default_fn = nb::handle());
// The same as a str.
nb::str dumps(nb::handle v, const qh7::json::Format& f, size_t max_depth, nb::handle default_fn = nb::handle());

// json.loads(text) for a str: the same values, repeated keys keeping the first position with
// the last value, RecursionError past `max_depth` containers, json.JSONDecodeError (or the
// ValueError of int() past 4300 digits) with the interpreter's message and character position.
nb::object loads(nb::handle text, size_t max_depth);

// json.loads(data) for bytes: the text decoded in the encoding the interpreter finds for it (a
// byte-order mark, or where the zero bytes of the first characters sit; UTF-8 else, lone
// surrogates passed), then read as loads reads a str. UnicodeDecodeError for bytes that are no
// text of that encoding.
nb::object loads_bytes(std::string_view data, size_t max_depth);

// The nesting at which the interpreter's own reader and writer stop with a RecursionError (called
// from the top of a thread): a door that reads or writes as json.loads and json.dumps do takes these.
inline constexpr size_t LOADS_DEPTH = 9998;
inline constexpr size_t DUMPS_DEPTH = 9997;

// raise json.JSONDecodeError(e.what(), doc, e.pos)
[[noreturn]] void raise_decode_error(const qh7::json::ParseError& e, nb::handle doc);

}  // namespace qh7py::json
