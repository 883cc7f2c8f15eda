/*
 * This code parses a CHR:START-END region, filters VCF text to that region, turns CR and CR LF
 * line ends into LF, and measures five general compressors over the same bytes. Positions are
 * compared as digit strings without leading zeros (by length, then lexically), so positions of any
 * length compare without integer overflow. bench_sizes runs its compressors either in sequence or
 * on one thread per compressor, and rethrows a failure only after every thread has joined.
 */
#include "qh7_cli_bytes.hpp"
#include <algorithm>
#include <exception>
#include <functional>
#include <thread>
#include "common/brotli.hpp"
#include "common/bz2.hpp"
#include "common/xz.hpp"
#include "common/zlib.hpp"
#include "common/zstd.hpp"

namespace qh7::cli {

static bool all_digits(std::string_view s) {
    return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// At least one character is kept: "000" becomes "0" and "007" becomes "7".
static std::string strip_zeros(std::string_view d) {
    size_t i = 0;
    while (i + 1 < d.size() && d[i] == '0') ++i;
    return std::string(d.substr(i));
}

// For example, "chr1:0100-200" gives chrom "chr1", start "100" and end "200". The chromosome ends
// at the first ':' and may not be empty. out is only written on success. A START above END is
// accepted; filter_vcf then keeps no data lines.
bool parse_region(std::string_view text, Region& out) {
    size_t colon = text.find(':');
    if (colon == 0 || colon == std::string_view::npos) return false;
    std::string_view rest = text.substr(colon + 1);
    size_t dash = rest.find('-');
    if (dash == std::string_view::npos) return false;
    std::string_view a = rest.substr(0, dash), b = rest.substr(dash + 1);
    if (!all_digits(a) || !all_digits(b)) return false;
    out.chrom = std::string(text.substr(0, colon));
    out.start = strip_zeros(a);
    out.end = strip_zeros(b);
    return true;
}

// The interpreter's white space among ASCII characters.
static bool py_space(char c) { return c == ' ' || (c >= '\t' && c <= '\r') || (c >= '\x1c' && c <= '\x1f'); }

// int() of a text: white space around, one sign, digits with single underscores between them.
static bool int_like(std::string_view s, bool& neg, std::string& digits) {
    // This mirrors int(). For example, " +1_000\n" gives neg false and digits "1000". "1__0", "_1"
    // and "1_" are refused, and "-0" gives "0" with neg false.
    size_t a = 0, b = s.size();
    while (a < b && py_space(s[a])) ++a;
    while (b > a && py_space(s[b - 1])) --b;
    s = s.substr(a, b - a);
    neg = false;
    if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
        neg = s[0] == '-';
        s.remove_prefix(1);
    }
    if (s.empty() || s.front() == '_' || s.back() == '_') return false;
    digits.clear();
    for (size_t i = 0; i < s.size(); ++i) {
        char c = s[i];
        if (c == '_') {
            // i is at least 1 here, because the first character was checked not to be '_'.
            if (s[i - 1] == '_') return false;
            continue;
        }
        if (c < '0' || c > '9') return false;
        digits.push_back(c);
    }
    digits = strip_zeros(digits);
    if (digits == "0") neg = false;
    return true;
}

// The result is only right for digit strings without leading zeros: a longer string is larger, and
// equal lengths compare lexically.
static int cmp_digits(const std::string& a, const std::string& b) {
    if (a.size() != b.size()) return a.size() < b.size() ? -1 : 1;
    return a.compare(b) < 0 ? -1 : (a == b ? 0 : 1);
}

// Lines keep their '\n'. A position field with no TAB after it runs to the line's end, and
// int_like trims that '\n' as white space. Header lines are copied whatever their chromosome and
// are not counted in kept.
uint64_t filter_vcf(std::string_view text, const Region& r, std::string& out) {
    uint64_t kept = 0;
    size_t pos = 0;
    std::string digits;
    while (pos < text.size()) {
        size_t nl = text.find('\n', pos);
        size_t end = nl == std::string_view::npos ? text.size() : nl + 1;
        std::string_view line = text.substr(pos, end - pos);
        pos = end;
        if (!line.empty() && line[0] == '#') {
            out.append(line);
            continue;
        }
        size_t t1 = line.find('\t');
        if (t1 == std::string_view::npos || line.substr(0, t1) != r.chrom) continue;
        size_t t2 = line.find('\t', t1 + 1);
        std::string_view field = line.substr(t1 + 1, t2 == std::string_view::npos ? std::string_view::npos : t2 - t1 - 1);
        bool neg;
        if (!int_like(field, neg, digits)) continue;
        if (neg && digits != "0") continue;  // below every START
        // For example, with start "100" and end "200", position "150" has the same length as both
        // bounds and lies between them lexically, so the line is kept.
        if (cmp_digits(r.start, digits) <= 0 && cmp_digits(digits, r.end) <= 0) {
            out.append(line);
            ++kept;
        }
    }
    return kept;
}

// For example, "a\r\nb\rc" becomes "a\nb\nc". The output is never longer than the input, so the
// reservation is enough.
std::string normalise_newlines(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (size_t i = 0; i < text.size(); ++i) {
        char c = text[i];
        if (c == '\r') {
            out.push_back('\n');
            if (i + 1 < text.size() && text[i + 1] == '\n') ++i;
        } else {
            out.push_back(c);
        }
    }
    return out;
}

// Each job writes only its own field of s. Any workers value above 1 starts five threads, one per
// job.
BenchSizes bench_sizes(std::string_view data, unsigned workers) {
    BenchSizes s;
    auto jobs = std::vector<std::function<void()>>{
        [&] { s.gzip = zlib::compress(data, 9, zlib::GZIP_WBITS).size(); },
        [&] { s.bzip2 = bz2::compress(data, 9).size(); },
        [&] { s.xz = xz::compress(data, 9).size(); },
        [&] { s.zstd = zstd::compress(data, 19).size(); },
        [&] { s.brotli = brotli::compress(data, 11).size(); },
    };
    if (workers <= 1) {
        for (auto& j : jobs) j();
        return s;
    }
    // An exception cannot leave a thread's function without ending the program, so each one is
    // caught into its job's slot. The first in job order is rethrown after every thread has
    // joined; the others are dropped.
    std::vector<std::exception_ptr> errs(jobs.size());
    std::vector<std::thread> ts;
    for (size_t i = 0; i < jobs.size(); ++i)
        ts.emplace_back([&, i] {
            try {
                jobs[i]();
            } catch (...) {
                errs[i] = std::current_exception();
            }
        });
    for (auto& t : ts) t.join();
    for (auto& e : errs)
        if (e) std::rethrow_exception(e);
    return s;
}

}  // namespace qh7::cli
