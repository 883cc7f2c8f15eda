// JSON text: the writer that reproduces the interpreter's json.dumps forms (string escapes
// with ensure_ascii on and off, float repr, separators, indentation), a reader with the
// acceptance rules of json.loads (NaN/Infinity, exact integers up to 4300 digits, a nesting
// ceiling met with an explicit stack), and a single-pass check that a line is one object in
// the canonical compact form json.dumps(v, ensure_ascii=False, separators=(",", ":")) writes.
//
// All texts are bytes. Writers append UTF-8; the reader and the checker work on UTF-8 or on
// Latin-1 text alike (bytes 0x80-0xFF are only ever copied through).
#pragma once
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <stdexcept>
#include <memory>
#include <type_traits>
#include <utility>
#include <unordered_set>
#include <string>
#include <string_view>
#include <vector>

namespace qh7::json {

// ---------------------------------------------------------------- errors
// Deliberately outside the qh7::Error family: bindings map them to RecursionError and to
// json.JSONDecodeError (src/py/json_py.hpp), which no generic translation may swallow first.
struct DepthError : std::runtime_error {
    explicit DepthError(size_t limit);
};
struct ParseError : std::runtime_error {
    size_t pos;
    ParseError(const std::string& msg, size_t p) : std::runtime_error(msg), pos(p) {}
};
// How the interpreter words a reading error of `text` (positions in characters): "MSG: line L
// column C (char P)"; the integer digit limit's message as it is.
std::string decode_message(std::string_view text, const ParseError& e);

// Integers beyond this many digits (sign not counted) are refused, as int() refuses them.
inline constexpr size_t MAX_INT_DIGITS = 4300;

// ---------------------------------------------------------------- numbers
// repr(float): shortest round-trip digits, fixed for 1e-4 <= |x| < 1e16 (with ".0" when
// integral), else d[.ddd]e+XX; "nan", "inf", "-inf"; "-0.0".
void put_repr_double(std::string& out, double v);
std::string repr_double(double v);
// The float text of json.dumps: repr, except "NaN", "Infinity", "-Infinity".
void put_float(std::string& out, double v);
void put_int(std::string& out, int64_t v);
// float() of a text that matches the JSON number grammar: correctly rounded, an exponent
// out of range gives +-inf or +-0.0.
double parse_double(std::string_view text);

// ---------------------------------------------------------------- strings
// A JSON string literal (quotes included) of the code points s[0..n), written as UTF-8.
// ensure_ascii: everything outside 0x20-0x7E becomes \uXXXX (surrogate pairs above U+FFFF);
// otherwise only '"', '\\' and the controls U+0000-U+001F are escaped. \b \f \n \r \t use
// their short forms, other controls \u00xx in lower case. Lone surrogates are written as
// their three-byte forms (decode the result with "surrogatepass").
void put_string(std::string& out, const uint8_t* s, size_t n, bool ensure_ascii);
void put_string(std::string& out, const uint16_t* s, size_t n, bool ensure_ascii);
void put_string(std::string& out, const uint32_t* s, size_t n, bool ensure_ascii);
// The same for UTF-8 text (lone surrogates in three-byte form accepted); a byte that starts
// no valid sequence is taken as the code point of its value.
void put_string_utf8(std::string& out, std::string_view s, bool ensure_ascii);
// Latin-1 text (one code point per byte).
inline void put_string_latin1(std::string& out, std::string_view s, bool ensure_ascii) {
    put_string(out, reinterpret_cast<const uint8_t*>(s.data()), s.size(), ensure_ascii);
}

// ---------------------------------------------------------------- structured writer
// json.dumps layout. Separators default as json.dumps has them (", " and ": " without indent,
// "," and ": " with one); `indent` is the text repeated per level, or none.
struct Format {
    std::string item_sep = ", ";
    std::string key_sep = ": ";
    bool indent_on = false;
    std::string indent;
    bool ensure_ascii = true;
    bool allow_nan = true;
    // For walkers of mappings (src/py/json_py.hpp): members in sorted key order. The Writer
    // itself writes members in the order it is given them.
    bool sort_keys = false;
    // json.dumps(v, ensure_ascii=..., separators=(",", ":"))
    static Format compact(bool ensure_ascii);
    // json.dumps(v, indent=n): "," and ": ", n spaces per level
    static Format indented(int spaces, bool ensure_ascii = true);
};

class Writer {
public:
    Writer(std::string& out, Format f) : out_(out), f_(std::move(f)) {}
    void begin_object();
    void end_object();
    void begin_array();
    void end_array();
    // Member keys: a text key (escaped) or a ready JSON text (int, float, true... keys are
    // quoted by the caller through key_text).
    void key(std::string_view utf8);
    void key_text(std::string_view ready);  // already a JSON string literal
    void string(std::string_view utf8);
    void raw(std::string_view json_text);  // a value already in JSON form
    void integer(int64_t v);
    // Throws qh7::ValueError when !allow_nan and v is not finite (json.dumps' message).
    void number(double v);
    void boolean(bool b) { raw(b ? "true" : "false"); }
    void null() { raw("null"); }
    // For callers that write a value's text themselves (e.g. put_string of UCS-4 data).
    void before_value();
    std::string& out() { return out_; }

private:
    struct Level {
        bool object, first;
    };
    void newline(size_t level);
    std::string& out_;
    const Format f_;
    std::vector<Level> stack_;
    bool after_key_ = false;
};

// ---------------------------------------------------------------- reader
// Events of the reader. Strings and keys arrive decoded: escapes resolved, raw bytes copied,
// \u escapes written as UTF-8 (surrogate pairs joined, lone surrogates in three-byte form),
// or in Latin-1 mode as one byte each (a code point above U+00FF is a ParseError there).
struct NullHandler {
    void begin_object() {}
    void key(std::string_view) {}
    void end_object(size_t) {}
    void begin_array() {}
    void end_array(size_t) {}
    void string(std::string_view) {}
    void integer(std::string_view) {}  // the digits as written
    void number(std::string_view) {}   // a number with fraction or exponent, as written
    void constant(std::string_view) {} // true false null NaN Infinity -Infinity
};

// Whether a decoded text must be built (a handler that ignores strings skips the copy).
template <class H>
concept WantsText = !std::is_same_v<H, NullHandler>;

// json.loads of `text` with events to `h`; one value surrounded by optional whitespace.
// Fails with ParseError (the interpreter's messages and positions) or DepthError past
// `max_depth` nested containers. Duplicate keys are reported as they come.
template <class H>
void parse(std::string_view text, H& h, size_t max_depth, bool latin1 = false);

// The string that a JSON string literal denotes (the literal may be followed by whitespace
// only), appended to out. Latin-1 mode writes code points up to U+00FF as single bytes and
// fails with ParseError for larger ones.
void unescape_string(std::string_view literal, std::string& out, bool latin1);
// Fast form for a literal known to be canonical (only the escapes the compact writer
// writes): no checks.
void unescape_canonical(std::string_view literal, std::string& out);

// ---------------------------------------------------------------- canonical check
// One token of a canonical object line, in document order.
struct Token {
    enum Kind : uint8_t { OBJECT, ARRAY, KEY, LEAF, END };
    Kind kind;
    uint32_t a;  // OBJECT/ARRAY: member or item count; KEY/LEAF: start offset
    uint32_t b;  // KEY/LEAF: length
};

enum class Verdict { CANONICAL, NOT_CANONICAL };

// The structured test: true when `line` begins with "{", is read by json.loads to an object,
// and equals that object's canonical compact text. Then `tokens` holds the object's tokens
// (containers carry their counts). A line that nests more than `max_depth` containers before
// any reading error throws DepthError, whether canonical or not.
class CanonicalChecker {
public:
    explicit CanonicalChecker(size_t max_depth) : max_depth_(max_depth) {}
    Verdict check(std::string_view line, std::vector<Token>& tokens);

private:
    bool scan(std::string_view line, std::vector<Token>& tokens);
    bool canon_number(std::string_view line, size_t& i);
    size_t max_depth_;
    struct Frame {
        uint32_t token;      // index of the container's token
        uint32_t count;      // members or items so far
        uint32_t key_start;  // first of this object's keys in keys_
        int32_t set;         // index in sets_ once the object has many keys, else -1
        bool object;
    };
    std::vector<Frame> stack_;
    std::vector<std::string_view> keys_;
    std::vector<std::unique_ptr<std::unordered_set<std::string_view>>> sets_;
    std::string scratch_;
};

// ---------------------------------------------------------------- reader internals
namespace detail {
inline bool is_ws(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
inline size_t skip_ws(std::string_view t, size_t i) {
    while (i < t.size() && is_ws(t[i])) ++i;
    return i;
}
// A string literal at t[i] == '"': the index after its closing quote; the decoded text is
// appended to *out when out is given.
size_t scan_string(std::string_view t, size_t i, std::string* out, bool latin1);
// A number at t[i]: the index after it; is_float when it has a fraction or an exponent.
size_t scan_number(std::string_view t, size_t i, bool& is_float);
// true/false/null/NaN/Infinity/-Infinity at t[i]: its length, or 0.
size_t match_constant(std::string_view t, size_t i);
}  // namespace detail

template <class H>
void parse(std::string_view t, H& h, size_t max_depth, bool latin1) {
    using detail::skip_ws;
    struct Frame {
        bool object;
        size_t count;
    };
    std::vector<Frame> st;
    std::string buf;
    std::string* bufp = nullptr;
    if constexpr (WantsText<H>) bufp = &buf;
    const size_t n = t.size();
    enum { VALUE, KEY, AFTER } mode = VALUE;
    size_t i = skip_ws(t, 0);
    for (;;) {
        if (mode == VALUE) {
            if (i >= n) throw ParseError("Expecting value", i);
            char c = t[i];
            if (c == '{' || c == '[') {
                if (st.size() >= max_depth) throw DepthError(max_depth);
                bool obj = c == '{';
                if (obj) h.begin_object();
                else h.begin_array();
                i = skip_ws(t, i + 1);
                if (i < n && t[i] == (obj ? '}' : ']')) {
                    if (obj) h.end_object(0);
                    else h.end_array(0);
                    ++i;
                    mode = AFTER;
                    continue;
                }
                st.push_back({obj, 0});
                mode = obj ? KEY : VALUE;
                continue;
            }
            if (c == '"') {
                buf.clear();
                size_t e = detail::scan_string(t, i, bufp, latin1);
                h.string(std::string_view(buf));
                i = e;
            } else if (size_t k = detail::match_constant(t, i)) {
                h.constant(t.substr(i, k));
                i += k;
            } else if (c == '-' || (c >= '0' && c <= '9')) {
                bool is_float;
                size_t e = detail::scan_number(t, i, is_float);
                if (is_float) h.number(t.substr(i, e - i));
                else h.integer(t.substr(i, e - i));
                i = e;
            } else {
                throw ParseError("Expecting value", i);
            }
            mode = AFTER;
            continue;
        }
        if (mode == KEY) {
            if (i >= n || t[i] != '"')
                throw ParseError("Expecting property name enclosed in double quotes", i);
            buf.clear();
            i = detail::scan_string(t, i, bufp, latin1);
            h.key(std::string_view(buf));
            i = skip_ws(t, i);
            if (i >= n || t[i] != ':') throw ParseError("Expecting ':' delimiter", i);
            i = skip_ws(t, i + 1);
            mode = VALUE;
            continue;
        }
        // AFTER a value
        if (st.empty()) {
            i = skip_ws(t, i);
            if (i != n) throw ParseError("Extra data", i);
            return;
        }
        Frame& f = st.back();
        ++f.count;
        i = skip_ws(t, i);
        char close = f.object ? '}' : ']';
        if (i < n && t[i] == close) {
            if (f.object) h.end_object(f.count);
            else h.end_array(f.count);
            st.pop_back();
            ++i;
            continue;
        }
        if (i >= n || t[i] != ',') throw ParseError("Expecting ',' delimiter", i);
        size_t comma = i;
        i = skip_ws(t, i + 1);
        if (i < n && t[i] == close)
            throw ParseError(f.object ? "Illegal trailing comma before end of object"
                                      : "Illegal trailing comma before end of array",
                             comma);
        mode = f.object ? KEY : VALUE;
    }
}

}  // namespace qh7::json

