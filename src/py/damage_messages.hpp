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
#include "common/errors.hpp"
#include "common/trailer.hpp"
#include "py/binding_kit.hpp"

namespace qh7damage {
namespace nb = nanobind;

// The words for a failure of kind `kind` ("key", "index", "overflow", "value") with message
// `msg` (the key itself for "key").
inline std::string words(const std::string& kind, const std::string& msg) {
    const std::string head = "damaged archive: ";
    if (kind == "key") return head + "no " + msg + " stream";
    if (kind == "index") return head + "an index or count beyond what its streams hold";
    if (kind == "overflow") return head + "a number too large to hold (" + msg + ")";
    if (msg == "truncated varint") return head + "a number cut off at the end of its stream";
    if (msg == "varint too long") return head + "a number longer than ten bytes";
    if (msg.find(head) != std::string::npos) return msg;
    // "codec: damaged archive (what)" of a codec's own check
    size_t at = msg.find("damaged archive (");
    if (at != std::string::npos && !msg.empty() && msg.back() == ')') {
        std::string who = msg.substr(0, at);
        while (!who.empty() && (who.back() == ' ' || who.back() == ':')) who.pop_back();
        std::string what = msg.substr(at + 17, msg.size() - at - 18);
        return head + (who.empty() ? what : who + " " + what);
    }
    return head + msg;
}

inline std::string not_utf8(unsigned char byte, size_t at) {
    char b[8];
    std::snprintf(b, sizeof b, "0x%02x", byte);
    return "damaged archive: text that is not UTF-8 (byte " + std::string(b) + " at offset " + std::to_string(at) + ")";
}

// A limit of this machine or of its settings met by a sound archive: no damage.
inline bool no_damage(const std::string& msg) {
    return msg.ends_with("exceeds ceiling") || msg.ends_with("(MemoryError)");
}

// What a door says, after the file's name, of a file that holds no queryable table, from its
// first bytes (`head`, up to five; fewer when the file is shorter): one sentence per case in
// every door.
inline std::string no_table(std::string_view head) {
    if (head.empty()) return " is an empty file, not an QH-7 archive";
    std::string_view magic = head.substr(0, 4);
    if (magic == std::string_view("QH7\x03", 4))
        return " is a framed (--stream) archive, which has no queryable table (decompress it, or compress the "
               "source without --stream to query it)";
    if (magic == std::string_view("QH7\x02", 4)) return " is not a queryable (qcolumnar/qjson) file";
    return " is not an QH-7 file";
}

// The same read from the file at `path` (an unreadable file is worded as one that is no archive).
inline std::string no_table_of(const std::string& path) {
    char b[5];
    size_t n = 0;
    if (std::FILE* f = std::fopen(path.c_str(), "rb")) {
        n = std::fread(b, 1, sizeof b, f);
        std::fclose(f);
    } else {
        return " is not an QH-7 file";
    }
    return no_table(std::string_view(b, n));
}

// What a door says, after the archive's name, of a sound archive whose records hold no field
// (JSON lines none of which was stored as fields): there is no column to answer with.
inline constexpr const char* NO_FIELDS = " holds no columns to answer with: none of its lines was stored as fields";

// Called inside a catch: the current failure as a damaged archive, or as it is.
[[noreturn]] inline void rethrow() {
    try {
        throw;
    } catch (const qh7::QH7Error&) {
        throw;
    } catch (const qh7::UnicodeDecodeError& e) {
        unsigned char b = e.start < e.object.size() ? (unsigned char)e.object[e.start] : 0;
        throw qh7::QH7Error(not_utf8(b, e.start));
    } catch (const qh7::KeyError& e) {
        throw qh7::QH7Error(words("key", e.message()));
    } catch (const qh7::IndexError& e) {
        throw qh7::QH7Error(words("index", e.message()));
    } catch (const qh7::OverflowError& e) {
        throw qh7::QH7Error(words("overflow", e.message()));
    } catch (const qh7::ValueError& e) {
        if (no_damage(e.message())) throw;
        throw qh7::QH7Error(words("value", e.message()));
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
    }
}

// The words of a failure's message without the error classes that back-ends and codecs name in
// it ("corrupt backend stream (LZMAError)" is a compressed stream that does not decode).
inline std::string plain(std::string msg) {
    static const std::pair<const char*, const char*> SAID[] = {
        {"corrupt backend stream (LZMAError)", "a compressed stream that does not decode"},
        {"corrupt backend stream (EOFError)", "a compressed stream cut short"},
        {"corrupt qcolumnar block (LZMAError)", "a block that does not decode"},
        {"corrupt qcolumnar block (EOFError)", "a block cut short"},
    };
    for (const auto& [from, to] : SAID)
        for (size_t at; (at = msg.find(from)) != std::string::npos;) msg.replace(at, std::strlen(from), to);
    // any other "(SomeError)" of a message, and a leading "SomeError: "
    for (size_t at = 0; (at = msg.find('(', at)) != std::string::npos;) {
        size_t end = msg.find(')', at);
        if (end == std::string::npos) break;
        std::string_view in(msg.data() + at + 1, end - at - 1);
        bool name = in.size() > 5 && in.ends_with("Error");
        for (char c : in) name = name && ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'));
        if (!name) {
            ++at;
            continue;
        }
        size_t from = at;
        while (from > 0 && msg[from - 1] == ' ') --from;
        msg.erase(from, end + 1 - from);
        at = from;
    }
    size_t colon = msg.find(": ");
    if (colon != std::string::npos && colon > 5 && msg.compare(colon - 5, 5, "Error") == 0 &&
        msg.find(' ') > colon)
        msg.erase(0, colon + 2);
    return msg;
}

// The damaged-archive words of the failure being handled (inside a catch), or "" when it is no
// damage (a ceiling, memory, a file error, an interrupt, any other kind).
inline std::string words_of_current() {
    try {
        rethrow();
    } catch (const qh7::QH7Error& e) {
        std::string m = e.message();
        if (no_damage(m)) return "";
        const std::string head = "damaged archive: ";
        if (m.starts_with(head)) m.erase(0, head.size());
        return head + plain(m);
    } catch (nb::python_error& e) {
        nb::object qh7err = nb::module_::import_("qh7").attr("QH7Error");
        nb::object lzma_err = nb::module_::import_("lzma").attr("LZMAError");
        if (e.matches(lzma_err) || e.matches(PyExc_EOFError)) return "damaged archive: a compressed stream that does not decode";
        if (!e.matches(qh7err)) return "";
        std::string m = qh7py::utf8_of(nb::str(e.value()));
        if (no_damage(m)) return "";
        const std::string head = "damaged archive: ";
        if (m.starts_with(head)) m.erase(0, head.size());
        return head + plain(m);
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
