// How the doors of an archive report it damaged. A codec's own decode fails as its stream set
// makes it fail (a missing stream is a key error naming it, a stream shorter than its counts an
// index error, a cut varint "truncated varint", bytes that are no UTF-8 a decoding error, a
// block that does not decode the block's own message), and callers of the codec may rely on
// those kinds. The archive's door says what they mean, in one line: QH7Error "damaged archive:
// ...". The pipeline's own QH7Error (integrity, the directory's bounds), decode ceilings,
// memory, file and interrupt errors pass as they are. A program's front door prints such an
// error as "PROGRAM: error: damaged archive: ..." (status 2), in words without the names of
// the error classes of codecs and back-ends (plain()). An archive that ends without its
// integrity trailer is refused by every door in the words of common/trailer.hpp (trailer::CUT),
// which plain C++ readers throw themselves.
#pragma once
#include <nanobind/nanobind.h>
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>
#include <utility>
#include "common/damage_rethrow.hpp"
#include "common/errors.hpp"
#include "common/trailer.hpp"
#include "format/damage_words.hpp"
#include "py/binding_kit.hpp"

namespace qh7damage {
namespace nb = nanobind;

// Called inside a catch: the current failure as a damaged archive, or as it is.
[[noreturn]] inline void rethrow() {
    try {
        throw;
    } catch (nb::python_error& e) {
        nb::object qh7err = nb::module_::import_("qh7").attr("QH7Error");
        if (e.matches(qh7err)) throw;
        nb::handle v = e.value();
        if (e.matches(PyExc_UnicodeDecodeError)) {
            nb::object obj = v.attr("object");
            size_t at = nb::cast<size_t>(v.attr("start"));
            unsigned char b = 0;
            if (PyBytes_Check(obj.ptr()) && at < size_t(PyBytes_GET_SIZE(obj.ptr())))
                b = (unsigned char)PyBytes_AS_STRING(obj.ptr())[at];
            throw qh7::QH7Error(not_utf8(b, at));
        }
        if (e.matches(PyExc_KeyError)) {
            nb::object args = v.attr("args");
            nb::object key = nb::len(args) ? nb::object(args[0]) : nb::object(nb::str(""));
            throw qh7::QH7Error(words("key", PyUnicode_Check(key.ptr()) ? qh7py::utf8_of(key) : qh7py::repr(key)));
        }
        std::string msg = qh7py::utf8_of(nb::str(v));
        if (e.matches(PyExc_IndexError)) throw qh7::QH7Error(words("index", msg));
        if (e.matches(PyExc_OverflowError)) throw qh7::QH7Error(words("overflow", msg));
        if (e.matches(PyExc_ValueError) && !no_damage(msg)) throw qh7::QH7Error(words("value", msg));
        throw;
    } catch (...) {
        rethrow_plain();
    }
}

// The damaged-archive words of the failure being handled (inside a catch), or "" when it is no
// damage (a ceiling, memory, a file error, an interrupt, any other kind).
inline std::string words_of_current() {
    try {
        rethrow();
    } catch (const qh7::QH7Error& e) {
        return damage_sentence(e.message());
    } catch (nb::python_error& e) {
        nb::object qh7err = nb::module_::import_("qh7").attr("QH7Error");
        nb::object lzma_err = nb::module_::import_("lzma").attr("LZMAError");
        if (e.matches(lzma_err) || e.matches(PyExc_EOFError)) return "damaged archive: a compressed stream that does not decode";
        if (!e.matches(qh7err)) return "";
        return damage_sentence(qh7py::utf8_of(nb::str(e.value())));
    } catch (...) {
        return "";
    }
}

// f() (an archive opened or read at a door), its damage a QH7Error "damaged archive: <words>";
// every other failure as it is. A door that names columns takes a KeyError as the name's: a
// column the archive does not have, the caller's mistake (a missing stream is the readers' own
// "damaged archive: no <name> stream").
template <class F>
auto at_door(F&& f) -> decltype(f()) {
    try {
        return f();
    } catch (nb::python_error& e) {
        if (e.matches(PyExc_KeyError)) throw;
        std::string w = words_of_current();
        if (w.empty()) throw;
        throw qh7::QH7Error(w);
    } catch (...) {
        std::string w = words_of_current();
        if (w.empty()) throw;
        throw qh7::QH7Error(w);
    }
}

// f() (a decode of an archive's stream sets), its failures said as above.
template <class F>
auto decoding(F&& f) -> decltype(f()) {
    try {
        return f();
    } catch (...) {
        rethrow();
    }
}

}  // namespace qh7damage
