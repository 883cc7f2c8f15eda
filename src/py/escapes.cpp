/*
 * Checks the escapes of a delimiter option before the interpreter's unicode_escape codec decodes
 * them, then reduces the result to one delimiter as the codecs take it. unknown_escape scans the
 * UTF-8 text for the first escape the codec would pass with only a warning. unescape refuses on
 * that escape or on the codec's own decode error. one_char_delim accepts one byte or the UTF-8
 * bytes of one character.
 */
#include "escapes.hpp"
#include <string_view>
#include "binding_kit.hpp"

namespace qh7py {
namespace nb = nanobind;

namespace {
bool octal(char c) { return c >= '0' && c <= '7'; }

// The first escape of `s` that the interpreter warns of, as its own message words; "" if none.
std::string unknown_escape(std::string_view s) {
    for (size_t i = 0; i < s.size(); ++i) {
        if (s[i] != '\\' || i + 1 >= s.size()) continue;  // a lone final backslash: the codec says so
        char c = s[++i];
        // These escapes are known by their first character, including a backslash before a
        // newline. For x, u, U and N, the codec checks the digits or name itself.
        if (std::string_view("\\'\"abfnrtv\nxuUN").find(c) != std::string_view::npos) continue;
        if (octal(c)) {
            unsigned v = unsigned(c - '0');
            size_t k = 1;
            while (k < 3 && i + 1 < s.size() && octal(s[i + 1])) v = v * 8 + unsigned(s[++i] - '0'), ++k;
            if (v > 0377) return "invalid octal escape sequence '\\" + std::string(s.substr(i + 1 - k, k)) + "'";
            continue;
        }
        // one character, whole: its UTF-8 bytes
        size_t n = 1;
        unsigned char b = static_cast<unsigned char>(c);
        // The lead byte fixes the length of the character, so the message quotes it whole: 0xC3
        // gives 2 bytes, 0xE2 gives 3 and 0xF0 gives 4. The count is cut short at the end of the
        // text.
        if (b >= 0xC0) n = b >= 0xF0 ? 4 : b >= 0xE0 ? 3 : 2;
        return "invalid escape sequence '\\" + std::string(s.substr(i, std::min(n, s.size() - i))) + "'";
    }
    return "";
}
}  // namespace

nb::object unescape(nb::handle text, std::string& why) {
    nb::object raw = nb::borrow(text).attr("encode")("utf-8");
    why = unknown_escape(utf8_of(text));
    if (!why.empty()) return nb::object();
    try {
        return nb::module_::import_("codecs").attr("decode")(raw, "unicode_escape");
    } catch (nb::python_error& e) {
        if (!e.matches(PyExc_UnicodeDecodeError)) throw;
        nb::object v = nb::borrow(e.value());
        // Only the codec's reason is kept, not its position, and an empty result tells the caller
        // to refuse.
        why = utf8_of(nb::str(v.attr("reason")));
        return nb::object();
    }
}

nb::object one_char_delim(nb::handle d) {
    if (!PyUnicode_Check(d.ptr())) return nb::none();
    Py_ssize_t n = PyUnicode_GET_LENGTH(d.ptr());
    if (n == 0) return nb::none();
    if (n == 1) {
        Py_UCS4 c = PyUnicode_READ_CHAR(d.ptr(), 0);
        // A character below 256 already stands for one byte, so it is returned as given.
        if (c < 256) return nb::borrow(d);
        if (c >= 0xD800 && c <= 0xDFFF) return nb::none();  // a lone surrogate is no character
        // A character above U+00FF that is not a surrogate becomes a str of its UTF-8 bytes, one
        // character per byte.
        return latin1_str(utf8_of(d));
    }
    // Several characters, all below 256, are kept only when their bytes form exactly one UTF-8
    // character, which is how a non-ASCII character typed on the command line arrives. For
    // example, 0xC3 0xA9 decodes to one character and is kept as given.
    for (Py_ssize_t i = 0; i < n; ++i)
        if (PyUnicode_READ_CHAR(d.ptr(), i) > 255) return nb::none();
    std::string bytes = latin1_of(d);
    nb::object text = nb::steal(PyUnicode_DecodeUTF8(bytes.data(), Py_ssize_t(bytes.size()), "strict"));
    if (!text.is_valid()) {
        // Bytes that are not valid UTF-8 make no delimiter, and this is not raised as an error.
        PyErr_Clear();
        return nb::none();
    }
    return PyUnicode_GET_LENGTH(text.ptr()) == 1 ? nb::borrow(d) : nb::none();
}

}  // namespace qh7py
