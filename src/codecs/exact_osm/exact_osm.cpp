/*
 * Converts OSM text values and ties together the codec's file-level steps. Timestamps are matched
 * by a backtracking walk over a fixed field table (fields, unit_ok, match_from) and then turned
 * into epoch seconds through days_from_civil. fmt_ts goes the other way through civil_from_days.
 * Coordinates go from text to double (parse_float), from double to a rounded integral count of
 * 1e-7 degrees (quant), and back to text (fmt_coord). element_lines, encode_file, fill_report and
 * fetch_streams connect these helpers to the line splitter, the encoder and the decoder declared
 * in the header.
 */
#include "exact_osm.hpp"
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <vector>
#include "common/errors.hpp"
#include "common/fileio.hpp"
#include "common/lines.hpp"
#include "common/utf8.hpp"
#include "common/textfmt.hpp"

namespace qh7::osm {

namespace {

inline bool dig(char c) { return c >= '0' && c <= '9'; }

// One field of the strptime pattern: its alternatives in order, each a list of character
// tests ('d' any digit, a literal otherwise, or a range "a-b").
using Alt = std::vector<std::string>;
// A field takes the first alternative that fits and still lets the rest of the pattern match.
// match_from tries alternatives in table order, so wider forms are listed before narrower ones.
struct Field {
    std::vector<Alt> alts;
};

// A unit of three characters with '-' in the middle is an inclusive character range, so "0-2"
// accepts '0', '1' and '2'. Any other unit compares only its first character, which is how
// one-character literals such as "-" or " " match.
bool unit_ok(const std::string& u, char c) {
    if (u == "d") return dig(c);
    if (u.size() == 3 && u[1] == '-') return c >= u[0] && c <= u[2];
    return c == u[0];
}

// Fields: Y - m - d T H : M : S Z. Literals are single-alternative fields.
const std::vector<Field>& fields() {
    // Alternatives run from widest to narrowest. The month accepts 10 to 12, 01 to 09 or one digit
    // 1 to 9. The day also accepts a space before one digit (" 5"). The seconds accept 60 and 61,
    // which parse_ts then refuses. Neither month nor day can be zero, so parse_ts's month index
    // and day check stay in range.
    static const std::vector<Field> F = {
        {{{"d", "d", "d", "d"}}},
        {{{"-"}}},
        {{{"1", "0-2"}, {"0", "1-9"}, {"1-9"}}},
        {{{"-"}}},
        {{{"3", "0-1"}, {"1-2", "d"}, {"0", "1-9"}, {"1-9"}, {" ", "1-9"}}},
        {{{"T"}}},
        {{{"2", "0-3"}, {"0-1", "d"}, {"d"}}},
        {{{":"}}},
        {{{"0-5", "d"}, {"d"}}},
        {{{":"}}},
        {{{"6", "0-1"}, {"0-5", "d"}, {"d"}}},
        {{{"Z"}}},
    };
    return F;
}

// Upper-cases ASCII letters only; match_from applies it to the T and Z units, so those literals
// also match t and z.
char fold(char c) { return (c >= 'a' && c <= 'z') ? char(c - 32) : c; }

// Backtracking match of the fields from field i at pos; records each field's span.
bool match_from(std::string_view s, size_t i, size_t pos, std::vector<std::string_view>& spans, size_t& end) {
    const auto& F = fields();
    // All fields matched: end records where the match stopped, and parse_ts compares it with the
    // text length to detect leftover text.
    if (i == F.size()) {
        end = pos;
        return true;
    }
    // Tried in table order. For "2024-1-5T…" the month's two-digit forms fail on '-', and the
    // single digit 1 is taken.
    for (const Alt& a : F[i].alts) {
        // An alternative longer than the remaining text is skipped, so the character tests never
        // read past the end.
        if (pos + a.size() > s.size()) continue;
        bool ok = true;
        for (size_t k = 0; k < a.size() && ok; ++k) {
            char c = s[pos + k];
            if (a[k] == "T" || a[k] == "Z") c = fold(c);
            ok = unit_ok(a[k], c);
        }
        if (!ok) continue;
        // The span is recorded before recursing. If the deeper match fails, the next alternative
        // tried here overwrites it.
        spans[i] = s.substr(pos, a.size());
        // Only a full match of every remaining field ends the search. A width that leaves the rest
        // unmatchable is abandoned and the next alternative is tried.
        if (match_from(s, i + 1, pos + a.size(), spans, end)) return true;
    }
    return false;
}

// Spaces are skipped, so the padded day " 7" reads as 7. Spans hold at most four digits, so the
// value cannot overflow.
int num(std::string_view f) {
    int v = 0;
    for (char c : f)
        if (c != ' ') v = v * 10 + (c - '0');
    return v;
}

// Days from 1970-01-01 to y-m-d in the proleptic Gregorian calendar.
int64_t days_from_civil(int64_t y, unsigned m, unsigned d) {
    // Years are counted from March so the leap day falls at the end of a year; January and
    // February belong to the previous year. Trace for 1970-01-01: y becomes 1969, era 4, yoe 369,
    // doy 306, doe 135080, and 4 * 146097 + 135080 - 719468 = 0.
    y -= m <= 2;
    // Floor division, so negative years land in the right era. Each era is 400 years, or 146097
    // days (400 * 365 + 97 leap days).
    const int64_t era = (y >= 0 ? y : y - 399) / 400;
    const unsigned yoe = unsigned(y - era * 400);
    // Day of the year counted from March 1, where month index 0 is March. (153 * index + 2) / 5
    // gives the days before each month of the 31/30 cycle.
    const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
    const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + int64_t(doe) - 719468;
}

void civil_from_days(int64_t z, int64_t& y, unsigned& m, unsigned& d) {
    // Applies the same offset as days_from_civil so day 0 is a March 1 that starts an era, then
    // reverses its steps. The yoe formula removes the era's leap days before dividing by 365.
    z += 719468;
    const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
    const unsigned doe = unsigned(z - era * 146097);
    const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    y = int64_t(yoe) + era * 400;
    const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const unsigned mp = (5 * doy + 2) / 153;
    d = doy - (153 * mp + 2) / 5 + 1;
    // mp values 0 to 9 are March to December; 10 and 11 are January and February, which belong to
    // the next calendar year.
    m = mp < 10 ? mp + 3 : mp - 9;
    y += m <= 2;
}

bool leap(int64_t y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }


}  // namespace

// Worked case: "1970-01-02T00:00:01Z" is day 1, giving 86400 + 1 = 86401. Text that fits no
// alternative raises TsFormatError. Text after the Z raises a plain ValueError.
int64_t parse_ts(std::string_view ts) {
    std::vector<std::string_view> spans(fields().size());
    size_t end = 0;
    std::string fmt = EPOCH_FMT;
    if (!match_from(ts, 0, 0, spans, end))
        throw TsFormatError("time data '" + std::string(ts) + "' does not match format '" + fmt + "'");
    if (end != ts.size()) throw ValueError("unconverted data remains: " + std::string(ts.substr(end)));
    int y = num(spans[0]), mo = num(spans[2]), d = num(spans[4]), h = num(spans[6]), mi = num(spans[8]),
        s = num(spans[10]);
    // The year is exactly four digits, so 0000 is the only year below 1.
    if (y < 1) throw ValueError("year 0 is out of range");
    static const int mdays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    // The pattern keeps mo in 1 to 12, so the index stays inside the table. February gets 29 days
    // only in a leap year, so 2023-02-29 fails and 2024-02-29 passes.
    int dim = mdays[mo - 1] + (mo == 2 && leap(y) ? 1 : 0);
    if (d > dim) throw ValueError("day is out of range for month");
    // Seconds 60 and 61 pass the pattern and are refused here.
    if (s > 59) throw ValueError("second must be in 0..59");
    // The Z is only matched, never applied as an offset, so the fields are taken as UTC.
    return days_from_civil(y, unsigned(mo), unsigned(d)) * 86400 + h * 3600 + mi * 60 + s;
}

std::string fmt_ts(int64_t epoch) {
    // 0001-01-01T00:00:00Z .. 9999-12-31T23:59:59Z
    constexpr int64_t lo = -62135596800LL, hi = 253402300799LL;
    // The bounds are the first and last seconds of years 1 to 9999, so the year below always has
    // exactly four digits.
    if (epoch < lo || epoch > hi) throw ValueError("year is out of range");
    // Floors the day for negative epochs so secs stays in 0 to 86399. Epoch -1 gives day -1 and
    // secs 86399, which is 1969-12-31T23:59:59Z.
    int64_t days = epoch >= 0 ? epoch / 86400 : -((-epoch + 86399) / 86400);
    int64_t secs = epoch - days * 86400;
    int64_t y;
    unsigned m, d;
    civil_from_days(days, y, m, d);
    char buf[21];
    auto put2 = [&](int at, int v) {
        buf[at] = char('0' + v / 10);
        buf[at + 1] = char('0' + v % 10);
    };
    int yy = int(y);
    // Writes the year right to left with leading zeros, so year 1 becomes 0001.
    for (int i = 3; i >= 0; --i, yy /= 10) buf[i] = char('0' + yy % 10);
    buf[4] = '-';
    put2(5, int(m));
    buf[7] = '-';
    put2(8, int(d));
    buf[10] = 'T';
    put2(11, int(secs / 3600));
    buf[13] = ':';
    put2(14, int(secs / 60 % 60));
    buf[16] = ':';
    put2(17, int(secs % 60));
    buf[19] = 'Z';
    // Only the 20 characters written are copied; no terminator is needed.
    return std::string(buf, 20);
}

// Worked cases: " +1_000.5 " becomes clean "+1000.5"; "1__0", "_1", "." and "1e" all fail; "-INF"
// returns negative infinity.
double parse_float(std::string_view raw) {
    auto bad = [&]() -> double {
        throw ValueError("could not convert string to float: '" + std::string(raw) + "'");
    };
    // White space here is space, tab through carriage return, and bytes 0x1C to 0x1F. Other white
    // space is not stripped.
    auto ws = [](char c) { return c == ' ' || (c >= '\t' && c <= '\r') || (c >= 0x1c && c <= 0x1f); };
    size_t a = 0, b = raw.size();
    while (a < b && ws(raw[a])) ++a;
    while (b > a && ws(raw[b - 1])) --b;
    std::string_view s = raw.substr(a, b - a);
    std::string clean;
    size_t i = 0;
    // The sign is copied into clean so strtod sees it. The infinity branch returns before strtod,
    // so it checks the sign itself.
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) clean.push_back(s[i++]);
    std::string rest;
    for (size_t k = i; k < s.size(); ++k) rest.push_back(char(std::tolower(uint8_t(s[k]))));
    // Matched case-insensitively on the text after the sign. "nan" returns the same NaN whatever
    // the sign.
    if (rest == "inf" || rest == "infinity") return clean == "-" ? -INFINITY : INFINITY;
    if (rest == "nan") return NAN;
    // digits [ . digits ] | . digits, then [ e [sign] digits ]; "_" only between digits.
    auto digits = [&](size_t& k) {
        size_t start = k;
        while (k < s.size()) {
            if (dig(s[k])) {
                clean.push_back(s[k++]);
            } else if (s[k] == '_' && k > start && dig(s[k - 1]) && k + 1 < s.size() && dig(s[k + 1])) {
                // An underscore is dropped only when a digit of this run comes before it and a
                // digit follows. So "1_0" reads as 10, while "1_", "_1" and "1__0" stop the run
                // early and fail later checks.
                ++k;
            } else {
                break;
            }
        }
        return k > start;
    };
    bool intpart = digits(i);
    bool frac = false;
    if (i < s.size() && s[i] == '.') {
        clean.push_back('.');
        ++i;
        frac = digits(i);
    }
    // At least one digit is needed on one side of the point: "5." and ".5" pass, "." fails.
    if (!intpart && !frac) bad();
    if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
        clean.push_back('e');
        ++i;
        if (i < s.size() && (s[i] == '+' || s[i] == '-')) clean.push_back(s[i++]);
        if (!digits(i)) bad();
    }
    // Any character left over, such as a second point or a letter, rejects the whole text.
    if (i != s.size()) bad();
    errno = 0;
    // clean holds only a sign, digits, a point, 'e' and an exponent sign, so strtod consumes all
    // of it.
    return std::strtod(clean.c_str(), nullptr);
}

// nearbyint uses the current rounding mode, which by default sends halves to even: an exact
// product of 2.5 becomes 2 and 3.5 becomes 4. Finite inputs above about 1.8e301 overflow to an
// infinite product and raise OverflowError too.
double quant(double d) {
    double p = d * 1e7;
    if (std::isinf(p)) throw OverflowError("cannot convert float infinity to integer");
    if (std::isnan(p)) throw ValueError("cannot convert float NaN to integer");
    return std::nearbyint(p);
}

// Fast path for integral q with magnitude below 5e15, formatted from the integer's digits. -0.0 is
// excluded so its sign reaches the fixed formatter.
std::string fmt_coord(double q) {
    // Below 2^29 degrees the quotient q / 1e7 lies within half a unit of the seventh decimal of
    // q * 10^-7, so the correctly rounded text is the integer's own digits with the point set.
    if (q == std::nearbyint(q) && std::fabs(q) < 5e15 && !(q == 0 && std::signbit(q))) {
        int64_t v = int64_t(q);
        char buf[32];
        char* e = buf + sizeof buf;
        char* p = e;
        // Works on the magnitude; the minus sign is prepended at the end.
        uint64_t u = v < 0 ? uint64_t(0) - uint64_t(v) : uint64_t(v);
        // Writes exactly seven fraction digits right to left, then the point, then at least one
        // integer digit. q = -12345 gives "-0.0012345", and q = 10000000 gives "1.0000000", which
        // is trimmed to "1".
        for (int i = 0; i < 7; ++i) {
            *--p = char('0' + u % 10);
            u /= 10;
        }
        *--p = '.';
        do {
            *--p = char('0' + u % 10);
            u /= 10;
        } while (u);
        if (v < 0) *--p = '-';
        while (e[-1] == '0') --e;
        // The zero-trimming loop above always stops at the point, and the point is then dropped,
        // so q = 0 gives "0", never an empty string.
        if (e[-1] == '.') --e;
        return std::string(p, size_t(e - p));
    }
    // Fractional, large, infinite and NaN values go through the fixed formatter and are then
    // trimmed of trailing zeros and points.
    std::string s = fmt::fixed(q / 1e7, 7);
    while (!s.empty() && s.back() == '0') s.pop_back();
    while (!s.empty() && s.back() == '.') s.pop_back();
    return s;
}

std::vector<std::string> element_lines(int op, const ElementTexts& e) {
    std::vector<std::string> kids;
    // Child lines come in this order: nd or member lines first, then tags. nds are read only for a
    // way and members only for a relation, so a node gets tag lines only.
    if (op == OP_WAY) {
        for (auto& r : e.nds) kids.push_back("    <nd ref=\"" + r + "\"/>");
    } else if (op == OP_REL) {
        for (auto& m : e.members)
            kids.push_back("    <member type=\"" + m[0] + "\" ref=\"" + m[1] + "\" role=\"" + m[2] + "\"/>");
    }
    for (auto& [k, v] : e.tags) kids.push_back("    <tag k=\"" + k + "\" v=\"" + v + "\"/>");
    std::string head;
    head_line(op, Texts{e.id, e.version, e.ts, e.lat, e.lon}, head);
    std::vector<std::string> out;
    // An element with no child lines closes on its head line.
    if (kids.empty()) {
        out.push_back(head + "/>");
        return out;
    }
    out.push_back(head + ">");
    for (auto& k : kids) out.push_back(std::move(k));
    out.push_back(op == OP_NODE ? "  </node>" : op == OP_WAY ? "  </way>" : "  </relation>");
    return out;
}

FileEncode encode_file(const std::string& path, std::optional<long long> max_lines, Counted& tag_counter,
                       Counted& role_counter) {
    FileEncode f;
    // The whole file is read and rejected before splitting unless it is strict UTF-8.
    f.data = qh7::io::read_file(path);
    qh7::utf8::check_strict(f.data);
    bool tnl;
    auto lines = qh7::lines::split_lines(f.data, tnl);
    if (max_lines) {
        // With a limit, only the kept lines are encoded, and source is rebuilt from them with the
        // same trailing-newline flag. reference() then gives the text a decode must reproduce.
        lines.resize(qh7::lines::kept(lines.size(), *max_lines));
        f.source = qh7::lines::join(lines, tnl);
        f.limited = true;
    }
    // The counters are updated in place, so repeated encodes against the same counters accumulate
    // counts.
    f.enc = encode_lines(lines, tnl, tag_counter, role_counter);
    return f;
}

void fill_report(RunReport& r, std::string_view path, std::string_view raw, std::string_view decoded) {
    // Byte-exact comparison. raw and decoded are stored as views, so their buffers must outlive
    // the report.
    r.ok = raw == decoded;
    // The base name is the text after the last '/', or the whole path when there is no '/'.
    size_t slash = path.rfind('/');
    r.base_name = std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
    r.raw_len = raw.size();
    r.raw = raw;
    r.decoded = decoded;
}

std::string cli_help() {
    return std::string(CLI_USAGE) +
           "\n\nSelf-check of the OSM codec: encodes the OSM XML file PATH (default sample.osm; its first\n"
           "LINES lines, 0 or none for all), packs the streams into one blob of xz-compressed streams,\n"
           "unpacks and decodes them, compares the result with the input byte for byte, and reports\n"
           "the sizes at PRESET (default 9), against PBF_SIZE bytes of the same data in PBF when given.\n"
           "Exits 1 when the round trip is not byte-exact.";
}

const char* count_kind(std::string_view stat) {
    // Returns the literal from this list, not stat's data, so the pointer stays valid after the
    // caller's temporary string is gone.
    for (const char* name : {"verbatim", "nodes", "ways", "relations"})
        if (stat == name) return name;
    return nullptr;
}

void fetch_streams(const std::function<std::string_view(size_t i)>& fetch, std::array<std::string_view, 8>& views) {
    // meta is fetched and checked before anything else. The two vocabularies are decoded here only
    // so a malformed one throws before streams 4 to 7 are requested; the parsed entries are
    // discarded.
    views[0] = fetch(0);
    if (views[0].empty()) throw IndexError("index out of range");
    for (size_t i = 1; i < 4; ++i) views[i] = fetch(i);
    decode_vocab(views[2]);
    decode_vocab(views[3]);
    for (size_t i = 4; i < 8; ++i) views[i] = fetch(i);
}

}  // namespace qh7::osm
