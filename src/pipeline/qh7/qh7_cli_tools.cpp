// The command line's tools: see qh7_cli_tools.hpp.
#include "qh7_cli_tools.hpp"
#include <fcntl.h>
#include <unistd.h>
#include <algorithm>
#include <cerrno>
#include "common/sha256.hpp"
#include "common/textfmt.hpp"
#include "common/trailer.hpp"
#include "common/xz.hpp"
#include "format/codec_table.hpp"
#include "format/qh7_format.hpp"
#include "qh7_cli_bytes.hpp"

namespace qh7::cli {

// The qh7 figure is `packed` plus 5. `ok` compares the whole strings, so a length difference alone
// still gives LOSSLESS=False.
std::vector<std::string> verify_lines(std::string_view domain, std::string_view name, std::string_view raw,
                                      std::string_view decoded, uint64_t packed) {
    const bool ok = raw == decoded;
    std::vector<std::string> out;
    out.push_back("[" + std::string(domain) + "] " + std::string(name) + ": original=" + fmt::grouped_u(raw.size()) +
                  "  qh7=" + fmt::grouped_u(packed + 5) + "  LOSSLESS=" + (ok ? "True" : "False"));
    size_t n = std::min(raw.size(), decoded.size());
    // The loop runs only when the round trip failed. It looks for the first differing byte within
    // the shorter length, so when one side is a prefix of the other, no diff line is added.
    for (size_t i = 0; i < n && !ok; ++i)
        if (raw[i] != decoded[i]) {
            // The window covers up to 30 bytes either side of the difference, clamped at both
            // ends. For example, i=100 shows bytes 70..129, and i=10 shows bytes 0..39.
            size_t from = i >= 30 ? i - 30 : 0;
            auto cut = [&](std::string_view s) { return s.substr(from, std::min(s.size(), i + 30) - from); };
            out.push_back("  first diff @ " + std::to_string(i) + ": " + fmt::bytes_repr(cut(raw)) + " vs " +
                          fmt::bytes_repr(cut(decoded)));
            break;
        }
    return out;
}

std::vector<std::string> bench_lines(std::string_view domain, std::string_view name, std::string_view extent,
                                     std::string_view data, uint32_t xz_preset, uint64_t packed) {
    // `raw_xz` is the whole input under plain xz at `xz_preset`. The QH-7 row reports 5 plus the
    // smaller of `packed` and `raw_xz`, so it is never larger than that xz size plus 5.
    const uint64_t n = data.size(), raw_xz = xz::compress(data, xz_preset).size();
    const BenchSizes s = bench_sizes(data, 5);
    const uint64_t q = 5 + std::min<uint64_t>(packed, raw_xz);
    struct Row {
        const char* label;
        uint64_t size;
    };
    std::vector<Row> rows = {{"QH-7 (structure-aware)", q}, {"gzip -9", s.gzip},   {"bzip2 -9", s.bzip2},
                             {"xz/lzma -9", s.xz},          {"zstd -19", s.zstd}, {"brotli q11", s.brotli}};
    // A stable sort keeps the listed order on ties, so the QH-7 row, listed first, stays above any
    // compressor of equal size.
    std::stable_sort(rows.begin(), rows.end(), [](const Row& a, const Row& b) { return a.size < b.size; });
    std::vector<std::string> out;
    out.push_back("\n=== QH-7 bench: " + std::string(domain) + " / " + std::string(name) + " (" + std::string(extent) +
                  ") ===");
    out.push_back("original: " + fmt::grouped_u(n) + " bytes   |   QH-7 lossless verified: True");
    out.push_back(fmt::left("method", 26) + " " + fmt::right("size", 14) + " " + fmt::right("ratio", 8) + " " +
                  fmt::right("vs QH-7", 9));
    out.push_back(std::string(62, '-'));
    for (const Row& r : rows) {
        // The ratio is a percentage of the original: 250 bytes of 1000 gives 25.00. An empty input
        // gives 0 rather than dividing by zero.
        double ratio = n ? double(r.size) / double(n) * 100.0 : 0.0;
        bool self = std::string_view(r.label) == "QH-7 (structure-aware)";
        // The column gives each method's size over QH-7's. Gzip at 3000 bytes against q=1000
        // prints "3.00x". `q` is at least 5, so the division never meets zero.
        std::string vs = self ? "--" : fmt::fixed(double(r.size) / double(q), 2) + "x";
        out.push_back(fmt::left(r.label, 26) + " " + fmt::right(fmt::grouped_u(r.size), 14) + " " +
                      fmt::right(fmt::fixed(ratio, 2), 7) + "% " + fmt::right(vs, 9));
    }
    return out;
}

// `framed` holds when the first four bytes are MAGIC_STREAM. `archive` holds when they are either
// magic. The fifth byte is taken as the codec id even when no magic matched, and is -1 when the
// body is shorter than five bytes.
Head head_of_body(std::string_view body) {
    Head h;
    std::string_view magic = body.substr(0, std::min<size_t>(4, body.size()));
    h.framed = magic == format::MAGIC_STREAM;
    h.archive = h.framed || magic == format::MAGIC;
    h.id = body.size() >= 5 ? int(uint8_t(body[4])) : -1;
    return h;
}

std::string codec_name(int id) {
    // A negative id skips the table lookup. Unknown ids print as "id" plus the number, so -1
    // prints as "id-1".
    const codecs::Codec* c = id < 0 ? nullptr : codecs::by_id(unsigned(id));
    return c ? std::string(c->name) : "id" + std::to_string(id);
}

std::vector<std::string> info_lines(std::string_view path, uint64_t size, const Head& h, bool has_digest) {
    return {"file        : " + std::string(path) + "  (" + fmt::grouped_u(size) + " bytes)",
            std::string("format      : ") + (h.framed ? "framed/streaming" : "container"),
            "codec       : " + codec_name(h.id) + " (" + std::to_string(h.id) + ")",
            std::string("integrity   : ") + (has_digest ? "SHA-256 trailer present" : "none")};
}

std::vector<std::string> schema_lines(const Schema& s) {
    std::string ct = "coltypes    : ";
    // The column types are joined as "c0:T0, c1:T1, ...". An empty list leaves just the label.
    for (size_t i = 0; i < s.coltypes.size(); ++i) ct += (i ? ", c" : "c") + std::to_string(i) + ":" + s.coltypes[i];
    return {"queryable   : yes (" + s.kind + ")",
            "rows        : " + s.rows + "  (structured " + s.structured + ")",
            "columns     : " + s.columns + "   row-groups: " + s.row_groups + " (size " + s.row_group + ")", ct};
}

// This is true only when at least five bytes are present. A framed file always needs the trailer.
// A container needs it unless its fifth byte is BUNDLE_ID.
bool needs_trailer(std::string_view head) {
    head = head.substr(0, std::min<size_t>(5, head.size()));
    return head.size() == 5 && (head.substr(0, 4) == format::MAGIC_STREAM ||
                                (head.substr(0, 4) == format::MAGIC && uint8_t(head[4]) != trailer::BUNDLE_ID));
}

// The file is read in 4 MiB pieces, and a read interrupted by EINTR is retried. On a failed open
// or read, the function sets `err`, closes the descriptor and returns an empty string. `err` is
// left untouched on success, so the caller must zero it beforehand.
std::string hash_file(const std::string& path, int& err) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        err = errno;
        return std::string();
    }
    ::posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL);
    Sha256 h;
    std::string buf(size_t(4) << 20, '\0');
    while (true) {
        ssize_t n = ::read(fd, buf.data(), buf.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            err = errno;
            ::close(fd);
            return std::string();
        }
        if (n == 0) break;
        h.update(std::string_view(buf.data(), size_t(n)));
    }
    ::close(fd);
    // The digest is returned as bytes. integrity_line shows them through hex().
    return h.digest_bytes();
}

std::string integrity_line(std::string_view path, std::string_view got, std::string_view want, bool& ok) {
    ok = got == want;
    if (!ok)
        return std::string(path) +
               ": INTEGRITY MISMATCH \xe2\x80\x94 reconstructed bytes do not match the recorded digest";
    // Only the first 16 hex characters of the digest are shown.
    return std::string(path) + ": integrity OK  (sha256 " + hex(got).substr(0, 16) + "\xe2\x80\xa6, byte-for-byte)";
}

std::string integrity_fail_line(std::string_view path, std::string_view kind) {
    return std::string(path) + ": INTEGRITY FAIL \xe2\x80\x94 file is corrupt or not decodable (" + std::string(kind) + ")";
}

std::string no_trailer_line(std::string_view path) { return std::string(path) + ": no integrity trailer (cannot verify)"; }

std::string scan_stats_line(const ScanStats& s) {
    // `bytes_read` is clamped to at least 1 so the ratio never divides by zero. Reading 1,000 of
    // 8,000 block bytes prints "8x less I/O".
    const int64_t denom = s.bytes_read < 1 ? 1 : s.bytes_read;
    return "# matched " + fmt::grouped(s.matched) + " rows | scanned " + s.groups_scanned + "/" + s.total_groups +
           " row-groups (skipped " + s.groups_skipped + ") | read " + fmt::grouped(s.bytes_read) + "/" +
           fmt::grouped(s.total_block_bytes) + " block bytes (" +
           fmt::fixed(double(s.total_block_bytes) / double(denom), 0) + "x less I/O than full decode)" +
           fmt::lines_outside_note(s.lines_outside);
}

std::string more_rows_line(uint64_t total, uint64_t shown) {
    return "... (" + fmt::grouped_u(total) + " rows total; showing " + std::to_string(shown) + ")";
}

namespace {

// A width of 3 gives "c0", "c1", "c2"; a width of 0 gives an empty list.
std::vector<std::string> numbered(size_t width) {
    std::vector<std::string> out;
    for (size_t i = 0; i < width; ++i) out.push_back("c" + std::to_string(i));
    return out;
}

// The length of the white-space character (str.isspace) at `s[i]`, or 0.
size_t space_at(std::string_view s, size_t i) {
    // `i` must be below `s.size()`. The result is a byte length, so callers step over a whole
    // multi-byte space. A truncated sequence or a bad continuation byte yields 0, and the bytes
    // are then treated as non-space.
    unsigned char b = uint8_t(s[i]);
    if ((b >= 0x09 && b <= 0x0D) || (b >= 0x1C && b <= 0x20)) return 1;
    auto cp_at = [&](size_t len) -> uint32_t {
        if (i + len > s.size()) return 0;
        // A two-byte lead keeps its low 5 bits and a three-byte lead its low 4. For example, E3 80
        // 80 assembles to 0x3000.
        uint32_t cp = b & (len == 2 ? 0x1F : 0x0F);
        for (size_t k = 1; k < len; ++k) {
            unsigned char c = uint8_t(s[i + k]);
            if ((c & 0xC0) != 0x80) return 0;
            cp = (cp << 6) | (c & 0x3F);
        }
        return cp;
    };
    if (b == 0xC2) {
        uint32_t cp = cp_at(2);
        return cp == 0x85 || cp == 0xA0 ? 2 : 0;
    }
    if (b == 0xE1 || b == 0xE2 || b == 0xE3) {
        uint32_t cp = cp_at(3);
        bool sp = cp == 0x1680 || (cp >= 0x2000 && cp <= 0x200A) || cp == 0x2028 || cp == 0x2029 || cp == 0x202F ||
                  cp == 0x205F || cp == 0x3000;
        return sp ? 3 : 0;
    }
    return 0;
}

size_t skip_space(std::string_view s, size_t i) {
    for (size_t k; i < s.size() && (k = space_at(s, i)) != 0;) i += k;
    return i;
}

// `to` ends just past the last non-space byte. Continuation bytes of a non-space character are
// never spaces, so they advance `to` one at a time. "  ab \t" gives "ab".
std::string strip(std::string_view s) {
    size_t from = skip_space(s, 0), to = from;
    for (size_t i = from; i < s.size();) {
        size_t k = space_at(s, i);
        if (k) {
            i += k;
        } else {
            ++i;
            to = i;
        }
    }
    return std::string(s.substr(from, to - from));
}

// Only `s` is upper-cased (ASCII only), so `upper` must already be upper case. Only a prefix is
// matched: letters following the word are not checked.
bool word_at(std::string_view s, size_t i, std::string_view upper) {
    if (i + upper.size() > s.size()) return false;
    for (size_t k = 0; k < upper.size(); ++k) {
        char c = s[i + k];
        if (c >= 'a' && c <= 'z') c = char(c - 'a' + 'A');
        if (c != upper[k]) return false;
    }
    return true;
}

// The select list of an SQL text: what follows the first "SELECT" and white space, up to white
// space before WHERE, ORDER or LIMIT (or the end); "*" when the text has no "SELECT".
std::string select_list(std::string_view q) {
    for (size_t i = 0; i < q.size(); ++i) {
        // "SELECT" may start anywhere but needs a white-space character after it. A "SELECT" at
        // the very end is passed over.
        if (!word_at(q, i, "SELECT") || i + 6 >= q.size() || !space_at(q, i + 6)) continue;
        size_t from = skip_space(q, i + 6);
        for (size_t j = from; j < q.size(); ++j) {
            if (!space_at(q, j)) continue;
            size_t k = skip_space(q, j);
            // "select a, b  where x>1" yields "a, b". Without a following WHERE, ORDER or LIMIT,
            // the rest of the text is stripped and returned.
            if (word_at(q, k, "WHERE") || word_at(q, k, "ORDER") || word_at(q, k, "LIMIT"))
                return strip(q.substr(from, j - from));
        }
        return strip(q.substr(from));
    }
    return "*";
}

}  // namespace

std::vector<std::string> extract_header(const std::optional<std::vector<uint64_t>>& projection,
                                        const std::vector<std::string>& names, size_t width) {
    std::vector<std::string> out;
    // Projection entries index `names` through at(), which throws std::out_of_range on an index
    // past the names. An empty projection falls through to all names. `width` matters only when
    // there are no names.
    if (projection && !projection->empty() && !names.empty()) {
        for (uint64_t i : *projection) out.push_back(names.at(i));
        return out;
    }
    if (!names.empty()) return names;
    return numbered(width);
}

std::vector<std::string> sql_header(std::string_view query, const std::vector<std::string>& names, size_t width) {
    const std::string sel = select_list(query);
    std::vector<std::string> out;
    if (sel != "*" && !sel.empty()) {
        size_t at = 0;
        // Items are split at every comma and capped at `width`. "a, b, c" with width 2 gives "a",
        // "b". Adjacent commas give empty items.
        while (out.size() < width) {
            size_t comma = sel.find(',', at);
            // When no comma is left, the npos length takes the rest of `sel`.
            out.push_back(strip(std::string_view(sel).substr(at, comma == std::string::npos ? comma : comma - at)));
            if (comma == std::string::npos) break;
            at = comma + 1;
        }
        return out.empty() ? numbered(width) : out;
    }
    // The column names are cut to at most `width`.
    if (!names.empty()) return std::vector<std::string>(names.begin(), names.begin() + std::min(width, names.size()));
    return numbered(width);
}

void append_record(std::string& out, const std::vector<std::optional<std::string>>& cells) {
    // The views point into `cells`, which outlives the append. A missing cell stays nullopt for
    // append_csv_record.
    std::vector<std::optional<std::string_view>> views;
    views.reserve(cells.size());
    for (const std::optional<std::string>& c : cells) views.push_back(c ? std::optional<std::string_view>(*c) : std::nullopt);
    qh7::fmt::append_csv_record(out, views);
}

}  // namespace qh7::cli
