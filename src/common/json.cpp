/*
 * Writes and reads JSON text. Floats print in repr form: the shortest digits, plain notation for
 * exponents -4 to 15. Strings are escaped from 8, 16 or 32-bit code units or from UTF-8. A Writer
 * emits values in order, and a stack of open levels decides where commas, newlines and indents go.
 * The reader helpers scan one string, number or constant at an index and throw ParseError with a
 * byte position, which decode_message turns into line and column. CanonicalChecker accepts an
 * object line only with no blanks, no duplicate keys, only the escapes the UTF-8 writer makes and
 * numbers that print back byte for byte; it records its tokens as offsets into the line.
 */
#include "json.hpp"
#include <charconv>
#include <cmath>
#include <memory>
#include <unordered_set>
#include "errors.hpp"
#include "textfmt.hpp"
#include "utf8.hpp"

namespace qh7::json {

std::string decode_message(std::string_view text, const ParseError& e) {
    std::string_view what = e.what();
    // The digit-limit error from scan_number is returned as it is, with no position.
    if (what.starts_with("Exceeds the limit")) return std::string(what);
    // characters (not bytes) before the error and before the last line end ahead of it
    size_t line = 1, chars = 0, nl_chars = 0;
    bool nl = false;
    // Counts every byte that is not a UTF-8 continuation byte (10xxxxxx) as one character, so a
    // multi-byte character moves the column by one.
    for (size_t i = 0; i < e.pos && i < text.size(); ++i) {
        if (text[i] == '\n') ++line, nl = true, nl_chars = chars;
        if ((uint8_t(text[i]) & 0xC0) != 0x80) ++chars;
    }
    // nl_chars is taken before the newline itself is counted. For "a\nbc" at byte 3 ('c'), chars
    // is 3 and nl_chars is 1, giving column 2; with no newline, byte 0 gives column 1.
    size_t col = nl ? chars - nl_chars : chars + 1;
    return std::string(what) + ": line " + std::to_string(line) + " column " + std::to_string(col) + " (char " +
           std::to_string(chars) + ")";
}

DepthError::DepthError(size_t limit)
    : std::runtime_error("JSON nesting deeper than " + fmt::grouped_u(limit) + " levels") {}

// ---------------------------------------------------------------- numbers

void put_repr_double(std::string& out, double v) {
    // NaN, the infinities and both zeros are written directly, because the digit and exponent
    // split below expects a non-zero finite value.
    if (std::isnan(v)) {
        out += "nan";
        return;
    }
    if (std::isinf(v)) {
        out += v > 0 ? "inf" : "-inf";
        return;
    }
    if (v == 0) {
        out += std::signbit(v) ? "-0.0" : "0.0";
        return;
    }
    char buf[40];
    // Scientific form with no precision gives the shortest digits that read back to v, e.g.
    // "1.23e+02" for 123.0.
    auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
    // buf: [-]d[.ddd]e(+|-)XX
    const char* p = buf;
    const char* end = r.ptr;
    if (*p == '-') {
        out.push_back('-');
        ++p;
    }
    // Mantissa digits without the point: at most 17 for a double, so 24 is enough.
    char digits[24];
    size_t nd = 0;
    while (p < end && *p != 'e') {
        if (*p != '.') digits[nd++] = *p;
        ++p;
    }
    ++p;  // 'e'
    bool eneg = *p == '-';
    ++p;
    int e = 0;
    while (p < end) e = e * 10 + (*p++ - '0');
    if (eneg) e = -e;
    // Exponents -4 to 15 are written in plain notation: "1.23e+02" becomes "123.0" (digits padded
    // with zeros up to e+1, then ".0"), 12345.678 keeps its point after 5 digits, and "1.2e-04"
    // becomes "0.00012". Others keep scientific form with at least two exponent digits, e.g. 1e16
    // becomes "1e+16" and 1.5e-5 becomes "1.5e-05".
    if (e >= -4 && e < 16) {
        if (e >= 0) {
            size_t ip = size_t(e) + 1;
            if (nd <= ip) {
                out.append(digits, nd);
                out.append(ip - nd, '0');
                out += ".0";
            } else {
                out.append(digits, ip);
                out.push_back('.');
                out.append(digits + ip, nd - ip);
            }
        } else {
            out += "0.";
            out.append(size_t(-e - 1), '0');
            out.append(digits, nd);
        }
    } else {
        out.push_back(digits[0]);
        if (nd > 1) {
            out.push_back('.');
            out.append(digits + 1, nd - 1);
        }
        out.push_back('e');
        out.push_back(e < 0 ? '-' : '+');
        int a = e < 0 ? -e : e;
        if (a < 10) out.push_back('0');
        out += std::to_string(a);
    }
}

std::string repr_double(double v) {
    std::string s;
    put_repr_double(s, v);
    return s;
}

// Non-finite values come out as the NaN and Infinity tokens that the reader's match_constant
// accepts; finite ones come out in repr form.
void put_float(std::string& out, double v) {
    if (std::isnan(v)) out += "NaN";
    else if (std::isinf(v)) out += v > 0 ? "Infinity" : "-Infinity";
    else put_repr_double(out, v);
}

void put_int(std::string& out, int64_t v) {
    // 24 bytes holds the longest int64 text, "-9223372036854775808" (20 chars).
    char buf[24];
    auto r = std::to_chars(buf, buf + sizeof buf, v);
    out.append(buf, size_t(r.ptr - buf));
}

// The fallback is used only when from_chars fails, e.g. result_out_of_range for "1e400". The
// value's order of magnitude then picks infinity or zero.
double parse_double(std::string_view t) {
    double v = 0;
    auto r = std::from_chars(t.data(), t.data() + t.size(), v);
    if (r.ec == std::errc()) return v;
    // Out of range: an infinity when the leading digit stands at or above the units place,
    // else a zero (the value lies beyond the largest double or below half the smallest).
    bool neg = !t.empty() && t[0] == '-';
    size_t i = neg ? 1 : 0;
    long long lead = 0;  // power of ten of the first non-zero digit, before the exponent
    bool found = false, point = false;
    long long intdigits = 0, zeros_after_point = 0;
    for (; i < t.size() && t[i] != 'e' && t[i] != 'E'; ++i) {
        char c = t[i];
        if (c == '.') {
            point = true;
            continue;
        }
        if (!found) {
            // For a first non-zero digit after the point, lead is its negative place: "0.05" has
            // one zero after the point, so lead is -2.
            if (c != '0') {
                found = true;
                lead = point ? -(zeros_after_point + 1) : 0;
            } else if (point) {
                ++zeros_after_point;
            }
        }
        if (!point && found) ++intdigits;
    }
    // A first non-zero digit before the point stands at place intdigits-1: "123e400" gives lead 2,
    // mag 402, and so infinity; "0.001e-400" gives lead -3, mag -403, and so zero.
    if (found && lead == 0) lead = intdigits - 1;
    long long ex = 0;
    bool eneg = false;
    if (i < t.size()) {
        ++i;
        if (i < t.size() && (t[i] == '+' || t[i] == '-')) eneg = t[i++] == '-';
        for (; i < t.size(); ++i) {
            // Stops growing once it reaches 1e9, so a long exponent cannot overflow long long but
            // still stays far past any double range.
            if (ex < 1000000000LL) ex = ex * 10 + (t[i] - '0');
        }
    }
    long long mag = lead + (eneg ? -ex : ex);
    double res = (found && mag >= 0) ? HUGE_VAL : 0.0;
    return neg ? -res : res;
}

// ---------------------------------------------------------------- strings

namespace {
const char HEX[] = "0123456789abcdef";

inline void put_u4(std::string& out, uint32_t c) {
    char b[6] = {'\\', 'u', HEX[(c >> 12) & 15], HEX[(c >> 8) & 15], HEX[(c >> 4) & 15], HEX[c & 15]};
    out.append(b, 6);
}

inline void put_utf8(std::string& out, uint32_t c) { utf8::put(out, c); }

// One code point that is not plain printable ASCII.
inline void put_special(std::string& out, uint32_t c, bool ascii) {
    switch (c) {
        case '"': out += "\\\""; return;
        case '\\': out += "\\\\"; return;
        case '\b': out += "\\b"; return;
        case '\f': out += "\\f"; return;
        case '\n': out += "\\n"; return;
        case '\r': out += "\\r"; return;
        case '\t': out += "\\t"; return;
        default: break;
    }
    if (c < 0x20 || (ascii && c >= 0x7F)) {
        if (c >= 0x10000) {
            uint32_t v = c - 0x10000;
            put_u4(out, 0xD800 | (v >> 10));
            put_u4(out, 0xDC00 | (v & 0x3FF));
        } else {
            put_u4(out, c);
        }
        return;
    }
    put_utf8(out, c);
}

// Printable ASCII that needs no escape. Runs of these are copied in bulk by the callers.
inline bool plain(uint32_t c) { return c >= 0x20 && c < 0x7F && c != '"' && c != '\\'; }

template <class T>
void put_string_t(std::string& out, const T* s, size_t n, bool ascii) {
    out.reserve(out.size() + n + 2);
    out.push_back('"');
    size_t i = 0;
    while (i < n) {
        size_t j = i;
        while (j < n && plain(uint32_t(s[j]))) ++j;
        if constexpr (sizeof(T) == 1) {
            out.append(reinterpret_cast<const char*>(s + i), j - i);
        } else {
            // Plain units are below 0x7F, so narrowing them to char keeps their value.
            for (size_t k = i; k < j; ++k) out.push_back(char(s[k]));
        }
        if (j == n) break;
        put_special(out, uint32_t(s[j]), ascii);
        i = j + 1;
    }
    out.push_back('"');
}

// Next code point of UTF-8 text (surrogates in three-byte form accepted); an invalid byte
// stands for itself.
inline uint32_t next_utf8(std::string_view s, size_t& i) {
    // Rejects overlong forms: lead bytes 0xC0 and 0xC1, three-byte values below 0x800, and
    // four-byte values outside 0x10000 to 0x10FFFF. Any byte that starts no valid sequence is
    // returned as its own value and consumed alone, e.g. 0xFF as U+00FF.
    uint8_t b = uint8_t(s[i]);
    auto cont = [&](size_t k) { return i + k < s.size() && (uint8_t(s[i + k]) & 0xC0) == 0x80; };
    if (b < 0x80) {
        ++i;
        return b;
    }
    if (b >= 0xC2 && b < 0xE0 && cont(1)) {
        uint32_t c = (uint32_t(b & 0x1F) << 6) | (uint8_t(s[i + 1]) & 0x3F);
        i += 2;
        return c;
    }
    if (b >= 0xE0 && b < 0xF0 && cont(1) && cont(2)) {
        uint32_t c = (uint32_t(b & 0x0F) << 12) | (uint32_t(uint8_t(s[i + 1]) & 0x3F) << 6) |
                     (uint8_t(s[i + 2]) & 0x3F);
        if (c >= 0x800) {
            i += 3;
            return c;
        }
    }
    if (b >= 0xF0 && b < 0xF5 && cont(1) && cont(2) && cont(3)) {
        uint32_t c = (uint32_t(b & 0x07) << 18) | (uint32_t(uint8_t(s[i + 1]) & 0x3F) << 12) |
                     (uint32_t(uint8_t(s[i + 2]) & 0x3F) << 6) | (uint8_t(s[i + 3]) & 0x3F);
        if (c >= 0x10000 && c < 0x110000) {
            i += 4;
            return c;
        }
    }
    ++i;
    return b;
}
}  // namespace

void put_string(std::string& out, const uint8_t* s, size_t n, bool a) { put_string_t(out, s, n, a); }
void put_string(std::string& out, const uint16_t* s, size_t n, bool a) { put_string_t(out, s, n, a); }
void put_string(std::string& out, const uint32_t* s, size_t n, bool a) { put_string_t(out, s, n, a); }

void put_string_utf8(std::string& out, std::string_view s, bool ascii) {
    out.reserve(out.size() + s.size() + 2);
    out.push_back('"');
    size_t i = 0;
    while (i < s.size()) {
        size_t j = i;
        while (j < s.size() && plain(uint8_t(s[j]))) ++j;
        out.append(s.data() + i, j - i);
        if (j == s.size()) break;
        i = j;
        uint32_t c = next_utf8(s, i);
        if (!ascii && c >= 0x80) out.append(s.data() + j, i - j);  // copied as written
        else put_special(out, c, ascii);
    }
    out.push_back('"');
}

// ---------------------------------------------------------------- writer

Format Format::compact(bool ensure_ascii) {
    // Separators with no spaces and no newlines.
    Format f;
    f.item_sep = ",";
    f.key_sep = ":";
    f.ensure_ascii = ensure_ascii;
    return f;
}

Format Format::indented(int spaces, bool ensure_ascii) {
    Format f;
    f.item_sep = ",";
    f.key_sep = ": ";
    f.indent_on = true;
    // A negative width counts as 0: items still go on new lines but are not indented.
    f.indent.assign(size_t(spaces < 0 ? 0 : spaces), ' ');
    f.ensure_ascii = ensure_ascii;
    return f;
}

void Writer::newline(size_t level) {
    out_.push_back('\n');
    for (size_t k = 0; k < level; ++k) out_ += f_.indent;
}

// A value right after a key takes no separator, because key_sep was already written. A top-level
// value takes none either. Inside a container, every item but the first is preceded by item_sep,
// and with indent_on by a newline at the depth of the stack.
void Writer::before_value() {
    if (after_key_) {
        after_key_ = false;
        return;
    }
    if (stack_.empty()) return;
    Level& l = stack_.back();
    if (!l.first) out_ += f_.item_sep;
    l.first = false;
    if (f_.indent_on) newline(stack_.size());
}

void Writer::begin_object() {
    before_value();
    out_.push_back('{');
    stack_.push_back({true, true});
}

void Writer::begin_array() {
    before_value();
    out_.push_back('[');
    stack_.push_back({false, true});
}

void Writer::end_object() {
    // Needs a matching begin_object. An empty container closes with no newline ("{}" even when
    // indented); a non-empty one puts its bracket on a new line at the parent's depth.
    Level l = stack_.back();
    stack_.pop_back();
    if (!l.first && f_.indent_on) newline(stack_.size());
    out_.push_back('}');
}

void Writer::end_array() {
    Level l = stack_.back();
    stack_.pop_back();
    if (!l.first && f_.indent_on) newline(stack_.size());
    out_.push_back(']');
}

// Separated like any item by before_value; after_key_ then keeps the following value from getting
// a comma of its own.
void Writer::key(std::string_view k) {
    before_value();
    put_string_utf8(out_, k, f_.ensure_ascii);
    out_ += f_.key_sep;
    after_key_ = true;
}

// `ready` must already be a quoted, escaped key; it is written unchanged.
void Writer::key_text(std::string_view ready) {
    before_value();
    out_ += ready;
    out_ += f_.key_sep;
    after_key_ = true;
}

void Writer::string(std::string_view s) {
    before_value();
    put_string_utf8(out_, s, f_.ensure_ascii);
}

// `t` is inserted unchecked, as one value in the item sequence.
void Writer::raw(std::string_view t) {
    before_value();
    out_ += t;
}

void Writer::integer(int64_t v) {
    before_value();
    put_int(out_, v);
}

void Writer::number(double v) {
    // Checked before before_value, so a refused value leaves the output unchanged. The message
    // shows repr text such as "nan" or "-inf".
    if (!f_.allow_nan && !std::isfinite(v))
        throw ValueError("Out of range float values are not JSON compliant: " + repr_double(v));
    before_value();
    put_float(out_, v);
}

// ---------------------------------------------------------------- reader

namespace detail {

namespace {
inline int hexval(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}
// Four hex digits from index i, upper or lower case; -1 when fewer than four bytes remain or any
// is not hex.
inline long hex4(std::string_view t, size_t i) {
    if (i + 4 > t.size()) return -1;
    long v = 0;
    for (size_t k = 0; k < 4; ++k) {
        int h = hexval(t[i + k]);
        if (h < 0) return -1;
        v = v * 16 + h;
    }
    return v;
}
inline bool is_digit(char c) { return c >= '0' && c <= '9'; }
}  // namespace

// t[i] must be the opening quote. Returns the index just past the closing quote; with out null the
// string is only checked. Raw bytes of 0x20 and above are copied with no UTF-8 check. A byte below
// 0x20 throws, and so does a missing closing quote, reported at the string's start.
size_t scan_string(std::string_view t, size_t i, std::string* out, bool latin1) {
    const size_t begin = i, n = t.size();
    ++i;
    for (;;) {
        size_t j = i;
        while (j < n && uint8_t(t[j]) >= 0x20 && t[j] != '"' && t[j] != '\\') ++j;
        if (out) out->append(t.data() + i, j - i);
        if (j >= n) throw ParseError("Unterminated string starting at", begin);
        char c = t[j];
        if (c == '"') return j + 1;
        if (c != '\\') throw ParseError("Invalid control character at", j);
        if (j + 1 >= n) throw ParseError("Unterminated string starting at", begin);
        char e = t[j + 1];
        char simple = 0;
        switch (e) {
            case '"': simple = '"'; break;
            case '\\': simple = '\\'; break;
            case '/': simple = '/'; break;
            case 'b': simple = '\b'; break;
            case 'f': simple = '\f'; break;
            case 'n': simple = '\n'; break;
            case 'r': simple = '\r'; break;
            case 't': simple = '\t'; break;
            case 'u': break;
            default: throw ParseError("Invalid \\escape", j);
        }
        if (simple) {
            if (out) out->push_back(simple);
            i = j + 2;
            continue;
        }
        // As the interpreter's reader: an escape that ends the text is an invalid one, and a
        // surrogate pair is joined only when something follows its second half.
        long cp = j + 6 < n ? hex4(t, j + 2) : -1;
        if (cp < 0) throw ParseError("Invalid \\uXXXX escape", j + 1);
        i = j + 6;
        if (cp >= 0xD800 && cp < 0xDC00 && i + 6 < n && t[i] == '\\' && t[i + 1] == 'u') {
            long lo = hex4(t, i + 2);
            if (lo < 0) throw ParseError("Invalid \\uXXXX escape", i + 1);
            if (lo >= 0xDC00 && lo < 0xE000) {
                cp = 0x10000 + ((cp - 0xD800) << 10) + (lo - 0xDC00);
                i += 6;
            }
        }
        if (out) {
            if (latin1) {
                // In Latin-1 mode each code point is one byte, so anything above U+00FF cannot be
                // stored and fails at the escape's backslash.
                if (cp > 0xFF) throw ParseError("code point beyond Latin-1 in \\u escape", j);
                out->push_back(char(cp));
            } else {
                put_utf8(*out, uint32_t(cp));
            }
        }
    }
}

// Needs i < t.size(). Follows the JSON grammar: a leading 0 ends the integer part, so "012" stops
// after "0". A point or an 'e' with no digit after it is left unread, so "1." and "1e" both end
// after "1"; the caller decides what the rest means.
size_t scan_number(std::string_view t, size_t i, bool& is_float) {
    const size_t st = i, n = t.size();
    is_float = false;
    if (t[i] == '-') ++i;
    if (i < n && t[i] == '0') {
        ++i;
    } else if (i < n && t[i] >= '1' && t[i] <= '9') {
        while (i < n && is_digit(t[i])) ++i;
    } else {
        throw ParseError("Expecting value", st);
    }
    // Integer digits only, without the sign; the fraction and exponent are not counted.
    size_t digits = i - st - (t[st] == '-' ? 1 : 0);
    if (i + 1 < n && t[i] == '.' && is_digit(t[i + 1])) {
        i += 2;
        while (i < n && is_digit(t[i])) ++i;
        is_float = true;
    }
    if (i < n && (t[i] == 'e' || t[i] == 'E')) {
        size_t k = i + 1;
        if (k < n && (t[k] == '+' || t[k] == '-')) ++k;
        if (k < n && is_digit(t[k])) {
            while (k < n && is_digit(t[k])) ++k;
            i = k;
            is_float = true;
        }
    }
    // Only integers are limited; a float with more digits passes.
    if (!is_float && digits > MAX_INT_DIGITS)
        throw ParseError("Exceeds the limit (4300 digits) for integer string conversion: value has " +
                             std::to_string(digits) + " digits; use sys.set_int_max_str_digits() to increase the limit",
                         st);
    return i;
}

// Returns the length of the first name that starts at index i, or 0; i must not be past the end of
// t.
size_t match_constant(std::string_view t, size_t i) {
    static const std::string_view names[] = {"true", "false", "null", "NaN", "Infinity", "-Infinity"};
    for (auto nm : names)
        if (t.substr(i, nm.size()) == nm) return nm.size();
    return 0;
}

}  // namespace detail

void unescape_string(std::string_view lit, std::string& out, bool latin1) {
    // The whole of `lit` must be one string literal; after it only what detail::skip_ws passes
    // over may follow, else "Extra data".
    if (lit.empty() || lit[0] != '"') throw ParseError("Expecting value", 0);
    size_t e = detail::scan_string(lit, 0, &out, latin1);
    e = detail::skip_ws(lit, e);
    if (e != lit.size()) throw ParseError("Extra data", e);
}

void unescape_canonical(std::string_view lit, std::string& out) {
    // lit is "..." with only \" \\ \b \f \n \r \t and \u00xx escapes.
    if (lit.size() < 2) return;
    size_t i = 1, n = lit.size() - 1;
    while (i < n) {
        const void* bs = std::memchr(lit.data() + i, '\\', n - i);
        size_t j = bs ? size_t(static_cast<const char*>(bs) - lit.data()) : n;
        out.append(lit.data() + i, j - i);
        if (j >= n) break;
        char e = lit[j + 1];
        switch (e) {
            case 'b': out.push_back('\b'); break;
            case 'f': out.push_back('\f'); break;
            case 'n': out.push_back('\n'); break;
            case 'r': out.push_back('\r'); break;
            case 't': out.push_back('\t'); break;
            case 'u':
                out.push_back(char(detail::hexval(lit[j + 4]) * 16 + detail::hexval(lit[j + 5])));
                i = j + 6;
                continue;
            default: out.push_back(e); break;
        }
        i = j + 2;
    }
}

// ---------------------------------------------------------------- canonical check

namespace {
// Bytes that end a run of plain string content: '"', '\\' and the controls.
struct StopTable {
    bool t[256];
    // t() zero-fills, so every byte not set here lets a run of plain content continue, non-ASCII
    // and DEL included.
    constexpr StopTable() : t() {
        for (int c = 0; c < 0x20; ++c) t[c] = true;
        t[int('"')] = true;
        t[int('\\')] = true;
    }
};
constexpr StopTable STOP{};

inline bool digit(char c) { return c >= '0' && c <= '9'; }

// A canonical string literal at s[i] == '"'; advances i past it.
inline bool canon_string(const char* s, size_t n, size_t& i) {
    ++i;
    for (;;) {
        while (i < n && !STOP.t[uint8_t(s[i])]) ++i;
        if (i >= n) return false;
        char c = s[i];
        if (c == '"') {
            ++i;
            return true;
        }
        // A backslash as the last byte, or a raw control byte, ends the check with false.
        if (c != '\\' || i + 1 >= n) return false;
        char e = s[i + 1];
        if (e == '"' || e == '\\' || e == 'b' || e == 'f' || e == 'n' || e == 'r' || e == 't') {
            i += 2;
            continue;
        }
        if (e != 'u' || i + 5 >= n || s[i + 2] != '0' || s[i + 3] != '0') return false;
        char h = s[i + 4], l = s[i + 5];
        int lv;
        if (l >= '0' && l <= '9') lv = l - '0';
        else if (l >= 'a' && l <= 'f') lv = l - 'a' + 10;
        else return false;
        if (h != '0' && h != '1') return false;
        int code = (h - '0') * 16 + lv;
        if (code == 8 || code == 9 || code == 10 || code == 12 || code == 13) return false;
        i += 6;
    }
}
}  // namespace

Verdict CanonicalChecker::check(std::string_view line, std::vector<Token>& tokens) {
    if (line.empty() || line[0] != '{') return Verdict::NOT_CANONICAL;
    // Token offsets and lengths are uint32_t, so longer lines are never scanned. DepthError from
    // scan or parse passes through; only ParseError is swallowed.
    if (line.size() < UINT32_MAX && scan(line, tokens)) return Verdict::CANONICAL;
    // Not canonical: read it as json.loads would, only so that nesting past the ceiling
    // fails the same way whether or not the line is canonical.
    NullHandler h;
    try {
        parse(line, h, max_depth_);
    } catch (const ParseError&) {
    }
    return Verdict::NOT_CANONICAL;
}

// A state machine with no white space allowed anywhere. OBJECT and ARRAY tokens get their member
// count in `a` when they close; LEAF and KEY tokens hold offset and length in the line; END closes
// a container. An empty container pushes no frame, only OBJECT or ARRAY then END, and its count
// stays 0.
bool CanonicalChecker::scan(std::string_view line, std::vector<Token>& tok) {
    tok.clear();
    stack_.clear();
    keys_.clear();
    sets_.clear();
    const char* s = line.data();
    const size_t n = line.size();
    size_t i = 0;
    enum { VALUE, KEY, AFTER } mode = VALUE;
    for (;;) {
        if (mode == VALUE) {
            if (i >= n) return false;
            char c = s[i];
            if (c == '{' || c == '[') {
                // Checked before any push, so with max_depth_ 1 "{}" passes but {"a":{}} throws.
                if (stack_.size() >= max_depth_) throw DepthError(max_depth_);
                bool obj = c == '{';
                tok.push_back({obj ? Token::OBJECT : Token::ARRAY, 0, 0});
                ++i;
                if (i < n && s[i] == (obj ? '}' : ']')) {
                    ++i;
                    tok.push_back({Token::END, 0, 0});
                    mode = AFTER;
                    continue;
                }
                // key_start marks where this object's keys begin in keys_; set -1 means no hash
                // set yet.
                stack_.push_back({uint32_t(tok.size() - 1), 0, uint32_t(keys_.size()), -1, obj});
                mode = obj ? KEY : VALUE;
                continue;
            }
            size_t start = i;
            if (c == '"') {
                if (!canon_string(s, n, i)) return false;
            } else if (c == '-' || digit(c)) {
                if (!canon_number(line, i)) return false;
            } else {
                size_t k = detail::match_constant(line, i);
                if (!k || c == '-') return false;
                i += k;
            }
            tok.push_back({Token::LEAF, uint32_t(start), uint32_t(i - start)});
            mode = AFTER;
            continue;
        }
        if (mode == KEY) {
            if (i >= n || s[i] != '"') return false;
            size_t start = i;
            if (!canon_string(s, n, i)) return false;
            std::string_view k(s + start, i - start);
            Frame& f = stack_.back();
            // Up to 15 keys are checked by a linear search. When the 16th arrives (have is 15), a
            // hash set is built from those 15 plus the new one, and later keys are checked only
            // against the set.
            size_t have = keys_.size() - f.key_start;
            if (f.set < 0) {
                for (size_t q = f.key_start; q < keys_.size(); ++q)
                    if (keys_[q] == k) return false;
                if (have + 1 >= 16) {
                    sets_.push_back(std::make_unique<std::unordered_set<std::string_view>>(
                        keys_.begin() + f.key_start, keys_.end()));
                    f.set = int32_t(sets_.size() - 1);
                    sets_.back()->insert(k);
                }
            } else if (!sets_[size_t(f.set)]->insert(k).second) {
                return false;
            }
            keys_.push_back(k);
            tok.push_back({Token::KEY, uint32_t(start), uint32_t(i - start)});
            if (i >= n || s[i] != ':') return false;
            ++i;
            mode = VALUE;
            continue;
        }
        // AFTER a value
        if (stack_.empty()) return i == n;
        Frame& f = stack_.back();
        // Counted once per value, never per key, so an object's count is its number of members.
        ++f.count;
        if (i >= n) return false;
        char c = s[i];
        if (c == ',') {
            ++i;
            mode = f.object ? KEY : VALUE;
            continue;
        }
        if (c != (f.object ? '}' : ']')) return false;
        ++i;
        tok[f.token].a = f.count;
        keys_.resize(f.key_start);
        // Only the innermost open object ever adds a set, so the last set in sets_ always belongs
        // to the frame being closed.
        if (f.set >= 0) sets_.pop_back();
        stack_.pop_back();
        tok.push_back({Token::END, 0, 0});
    }
}

// Reached with s[i] being '-' or a digit. Integers need no leading zero and at most MAX_INT_DIGITS
// digits. Floats must read back, through parse_double and put_float, to the same text: "1.0" and
// "1e+16" pass, while "1.00", "1e5", "1E+16" and "1e400" (which prints as Infinity) do not.
bool CanonicalChecker::canon_number(std::string_view line, size_t& i) {
    const char* s = line.data();
    const size_t n = line.size(), st = i;
    bool neg = s[i] == '-';
    if (neg) {
        ++i;
        // "-Infinity" is the one negative constant; "NaN" and "Infinity" reach scan through
        // match_constant.
        if (line.substr(i, 8) == "Infinity") {
            i += 8;
            return true;
        }
    }
    if (i >= n) return false;
    if (s[i] == '0') {
        ++i;
    } else if (s[i] >= '1' && s[i] <= '9') {
        while (i < n && digit(s[i])) ++i;
    } else {
        return false;
    }
    size_t int_digits = i - st - (neg ? 1 : 0);
    bool is_float = false;
    if (i < n && s[i] == '.') {
        ++i;
        if (i >= n || !digit(s[i])) return false;
        while (i < n && digit(s[i])) ++i;
        is_float = true;
    }
    if (i < n && (s[i] == 'e' || s[i] == 'E')) {
        ++i;
        if (i < n && (s[i] == '+' || s[i] == '-')) ++i;
        if (i >= n || !digit(s[i])) return false;
        while (i < n && digit(s[i])) ++i;
        is_float = true;
    }
    if (!is_float) {
        if (neg && int_digits == 1 && s[st + 1] == '0') return false;  // -0 reads as 0
        return int_digits <= MAX_INT_DIGITS;
    }
    std::string_view text = line.substr(st, i - st);
    if (text.size() > 32) return false;  // longer than any repr
    scratch_.clear();
    put_float(scratch_, parse_double(text));
    return scratch_ == text;
}

}  // namespace qh7::json
