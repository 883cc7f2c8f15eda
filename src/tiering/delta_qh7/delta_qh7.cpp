/*
 * Helpers for tiering the data files of a Delta table: they recognise log file names, trim white
 * space, and turn file URIs into local paths. They also build and unpick the names of rehydrated
 * Parquet files, and write report lines, per-file statistics JSON and the sidecar schema text.
 * Almost all are functions of their arguments alone; rebuild_blocked and remove_stale touch the
 * file system, and RunLock holds a lock on a directory. RunLock keeps in `taken_` the realtime
 * clock read after its lock member is built, the same kind of timespec that remove_stale compares
 * modification times against.
 */
#include "delta_qh7.hpp"
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <dirent.h>
#include <climits>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>
#include "common/errors.hpp"
#include "common/paths.hpp"
#include "common/textfmt.hpp"
#include "common/tmpwrite.hpp"

namespace qh7::delta {

namespace {

bool ends_with(std::string_view s, std::string_view tail) {
    return s.size() >= tail.size() && s.substr(s.size() - tail.size()) == tail;
}

// Length of the white space character that starts at s[i] (0 when there is none).
size_t space_at(std::string_view s, size_t i) {
    auto u = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
    unsigned char c = u(i);
    // One byte each for ASCII space, tab through carriage return, and bytes 0x1c-0x1f. Two bytes
    // for U+0085 and U+00A0, and three for the listed characters. Any other byte gives 0, a lone
    // lead byte included.
    if (c == ' ' || (c >= 0x09 && c <= 0x0d) || (c >= 0x1c && c <= 0x1f)) return 1;
    size_t left = s.size() - i;
    if (c == 0xc2 && left >= 2 && (u(i + 1) == 0x85 || u(i + 1) == 0xa0)) return 2;
    if (left < 3) return 0;
    unsigned char c1 = u(i + 1), c2 = u(i + 2);
    if (c == 0xe1 && c1 == 0x9a && c2 == 0x80) return 3;                     // U+1680
    if (c == 0xe2 && c1 == 0x80 && ((c2 >= 0x80 && c2 <= 0x8a) || c2 == 0xa8 || c2 == 0xa9 || c2 == 0xaf))
        return 3;                                                             // U+2000-200A, 2028, 2029, 202F
    if (c == 0xe2 && c1 == 0x81 && c2 == 0x9f) return 3;                     // U+205F
    if (c == 0xe3 && c1 == 0x80 && c2 == 0x80) return 3;                     // U+3000
    return 0;
}

// Start of the UTF-8 character that ends at s[end - 1].
size_t char_start(std::string_view s, size_t end) {
    // Steps back over continuation bytes (10xxxxxx), at most three, so the result is never below
    // end - 4. For "é" (c3 a9) with end 2 it returns 0.
    size_t i = end - 1;
    size_t floor = end >= 4 ? end - 4 : 0;
    while (i > floor && (static_cast<unsigned char>(s[i]) & 0xc0) == 0x80) --i;
    return i;
}

int hexval(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// The scheme of a URI ("file" of "file:///x"), or empty text when the text has none.
std::string_view scheme_of(std::string_view s) {
    // A scheme is a letter followed by letters, digits, '+', '-' or '.' up to the first ':'. Text
    // that meets another character first, or ends without a ':', has none, so "/x:y" and "a b:c"
    // give empty.
    if (s.empty() || !((s[0] >= 'a' && s[0] <= 'z') || (s[0] >= 'A' && s[0] <= 'Z'))) return {};
    for (size_t i = 1; i < s.size(); ++i) {
        char c = s[i];
        if (c == ':') return s.substr(0, i);
        bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '+' ||
                  c == '-' || c == '.';
        if (!ok) return {};
    }
    return {};
}

// Case is folded for ASCII letters only.
bool iequals(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i) {
        char x = a[i], y = b[i];
        if (x >= 'A' && x <= 'Z') x = char(x - 'A' + 'a');
        if (y >= 'A' && y <= 'Z') y = char(y - 'A' + 'a');
        if (x != y) return false;
    }
    return true;
}

}  // namespace

// A name starting with '.' is never a commit or checkpoint file, whatever its ending.
bool is_commit_name(std::string_view name) {
    return !name.empty() && name[0] != '.' && ends_with(name, ".json");
}

bool is_checkpoint_name(std::string_view name) {
    return !name.empty() && name[0] != '.' && ends_with(name, ".checkpoint.parquet");
}

std::string_view strip(std::string_view s) {
    size_t b = 0, e = s.size();
    // Leading white space is consumed one whole character at a time.
    while (b < e) {
        size_t n = space_at(s, b);
        if (!n) break;
        b += n;
    }
    // At the end, the last character is removed only when it is white space reaching exactly to
    // `e`. `st < b` stops the walk at the part already stripped from the front.
    while (e > b) {
        size_t st = char_start(s, e);
        if (st < b || space_at(s, st) != e - st) break;
        e = st;
    }
    return s.substr(b, e - b);
}

std::string percent_decode(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    for (size_t i = 0; i < s.size(); ++i) {
        // An escape needs two hex digits after '%': "a%20b" gives "a b". "%zz", or a '%' too near
        // the end, is copied as it is, and decoded bytes are not examined again.
        if (s[i] == '%' && i + 2 < s.size()) {
            int hi = hexval(s[i + 1]), lo = hexval(s[i + 2]);
            if (hi >= 0 && lo >= 0) {
                out.push_back(char(hi * 16 + lo));
                i += 2;
                continue;
            }
        }
        out.push_back(s[i]);
    }
    return out;
}

LocalPath local_path(std::string_view text, bool decode_plain) {
    std::string_view scheme = scheme_of(text);
    // Text with no scheme is a plain local path, percent-decoded only when `decode_plain` asks.
    if (scheme.empty()) return {LocalPath::Local, decode_plain ? percent_decode(text) : std::string(text)};
    // Any scheme other than file, compared without regard to case, is Foreign with an empty path.
    if (!iequals(scheme, "file")) return {LocalPath::Foreign, {}};
    std::string_view rest = text.substr(scheme.size() + 1);
    if (rest.substr(0, 2) == "//") {
        rest.remove_prefix(2);
        size_t slash = rest.find('/');
        std::string_view host = rest.substr(0, slash);
        if (!host.empty() && !iequals(host, "localhost")) return {LocalPath::Foreign, {}};
        if (slash == std::string_view::npos) return {LocalPath::Foreign, {}};
        rest.remove_prefix(slash);
    }
    // Without an authority the path must itself start with '/', as in "file:/x". The query and
    // fragment are cut before decoding, so an encoded %3F stays in the path.
    if (rest.empty() || rest[0] != '/') return {LocalPath::Foreign, {}};
    size_t cut = rest.find_first_of("?#");
    return {LocalPath::Local, percent_decode(rest.substr(0, cut))};
}

// True only for a strict descendant: with root "/a", "/a/b" is inside, while "/a" and "/ab" are
// not. An empty root holds nothing.
bool inside(std::string_view root, std::string_view path) {
    if (root.empty()) return false;
    if (root.back() == '/') return path.size() > root.size() && path.substr(0, root.size()) == root;
    return path.size() > root.size() + 1 && path.substr(0, root.size()) == root && path[root.size()] == '/';
}

std::string tiered_line(std::string_view name, int64_t parquet_bytes, int64_t qh7_bytes, std::string_view ratio,
                        bool removed) {
    std::string s = "  tiered ";
    s += name;
    s += ": ";
    s += fmt::grouped(parquet_bytes);
    s += " -> ";
    s += fmt::grouped(qh7_bytes);
    s += " (";
    s += ratio;
    s += "x)";
    if (removed) s += "  [original removed]";
    return s;
}

std::string totals_line(int64_t count, int64_t reclaimed) {
    return "== tiered " + std::to_string(count) + " data file(s); reclaimed " + fmt::grouped(reclaimed) +
           " bytes ==";
}

std::string rehydrated_totals(int64_t n) { return "== rehydrated " + std::to_string(n) + " data file(s) =="; }

namespace {

constexpr std::string_view TAG_MID = "-rehydrated-", PARQUET = ".parquet";
constexpr size_t TAG_HEX = 16;

// The length of the "-rehydrated-<16 hex>" tag that ends `stem`, 0 when it ends in none (or is
// nothing but one).
size_t tag_at_end(std::string_view stem) {
    // The tag is 28 bytes: 12 of "-rehydrated-" and 16 lowercase hex digits. The stem must be
    // longer than that, so "x-rehydrated-0123456789abcdef" yields 28 but the tag alone yields 0.
    size_t tag = TAG_MID.size() + TAG_HEX;
    if (stem.size() <= tag) return 0;
    std::string_view hex = stem.substr(stem.size() - TAG_HEX);
    for (char c : hex)
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return 0;
    if (stem.substr(stem.size() - tag, TAG_MID.size()) != TAG_MID) return 0;
    return tag;
}

}  // namespace

std::string base_stem(std::string_view name) {
    std::string_view stem = name;
    if (ends_with(stem, PARQUET)) stem.remove_suffix(PARQUET.size());
    while (size_t t = tag_at_end(stem)) stem.remove_suffix(t);
    return std::string(stem);
}

// The tag is appended as given; base_stem peels it off again only when it is 16 lowercase hex
// digits.
std::string rehydrated_name(std::string_view stored_name, std::string_view tag) {
    std::string out = base_stem(stored_name);
    out += TAG_MID;
    out += tag;
    out += PARQUET;
    return out;
}

std::string fitted_rehydrated_name(std::string_view stored_name, std::string_view tag, size_t limit) {
    std::string stem = base_stem(stored_name);
    size_t room = TAG_MID.size() + tag.size() + PARQUET.size();
    // With limit 40 and a 16-character tag, room is 12 + 16 + 8 = 36, so the stem keeps 4 bytes,
    // or fewer if a character straddles byte 4. When room reaches the limit, the stem is dropped
    // entirely.
    if (stem.size() + room > limit) {
        size_t keep = limit > room ? limit - room : 0;
        // never through the middle of a UTF-8 character
        while (keep > 0 && keep < stem.size() && (static_cast<unsigned char>(stem[keep]) & 0xc0) == 0x80) --keep;
        stem.resize(keep);
    }
    return stem + std::string(TAG_MID) + std::string(tag) + std::string(PARQUET);
}

// Lists, nearest first, the names the file may have come from, each with and without ".parquet".
// "a-rehydrated-<hex>.parquet" gives {"a.parquet", "a"}, and a name not ending in ".parquet" gives
// none.
std::vector<std::string> rehydrated_origins(std::string_view name) {
    std::vector<std::string> out;
    if (!ends_with(name, PARQUET)) return out;
    std::string_view stem = name.substr(0, name.size() - PARQUET.size());
    while (size_t t = tag_at_end(stem)) {
        stem.remove_suffix(t);
        out.push_back(std::string(stem) + std::string(PARQUET));
        out.push_back(std::string(stem));
    }
    return out;
}

// Returns an empty string when a file of that name could be written into `dir`, and otherwise the
// error text. The length checks come first; then a trial temporary writer is created and
// discarded. Only OSError is turned into text.
std::string rebuild_blocked(const std::string& dir, const std::string& name) {
    std::string path = (dir.empty() ? std::string(".") : dir) + "/" + name;
    if (name.size() > qh7::paths::longest_name(dir) || path.size() >= PATH_MAX) return OSError(ENAMETOOLONG, path).what();
    try {
        io::TempFile trial(path);  // the writer a rehydration writes through; discarded unused
        trial.discard();
    } catch (const OSError& e) {
        return e.what();
    }
    return {};
}

// The directory is opened read-only as a directory for the lock. The clock is read only after
// `lock_` has been built with Wait::block.
RunLock::RunLock(const std::string& dir) : lock_(dir, lock::Wait::block, O_RDONLY | O_DIRECTORY) {
    ::clock_gettime(CLOCK_REALTIME, &taken_);
}

size_t remove_stale(const std::string& dir, std::string_view head, const std::vector<std::string_view>& endings,
                    const timespec& before) {
    // Matching names are collected first and removed only after the directory is closed, so no
    // unlink happens while readdir is walking it.
    std::vector<std::string> gone;
    if (DIR* d = ::opendir(dir.empty() ? "." : dir.c_str())) {
        while (struct dirent* e = ::readdir(d)) {
            std::string_view n = e->d_name;
            // A name must start with `head`, end with one of `endings`, and have at least one
            // character between them.
            if (n.size() <= head.size() || n.substr(0, head.size()) != head) continue;
            for (std::string_view end : endings)
                if (n.size() > head.size() + end.size() && ends_with(n, end)) {
                    gone.emplace_back(n);
                    break;
                }
        }
        ::closedir(d);
    }
    size_t n = 0;
    for (const std::string& name : gone) {
        std::string p = (dir.empty() ? std::string(".") : dir) + "/" + name;
        struct stat st;
        // lstat leaves symbolic links and other non-regular entries alone rather than following
        // them. Only files modified strictly before `before` are unlinked. The result counts
        // successful unlinks and is 0 when the directory cannot be opened.
        if (::lstat(p.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
        bool older = st.st_mtim.tv_sec < before.tv_sec ||
                     (st.st_mtim.tv_sec == before.tv_sec && st.st_mtim.tv_nsec < before.tv_nsec);
        if (older && ::unlink(p.c_str()) == 0) ++n;
    }
    return n;
}

std::string unmodelled_feature(const Protocol& p) {
    // Features that only constrain the values a writer may put in (the rebuilt file holds the
    // very values its archive was proven to hold) or that type a column (checked by the
    // verification like every other type).
    static const std::vector<std::string_view> reader_ok = {"timestampNtz"};
    static const std::vector<std::string_view> writer_ok = {"appendOnly", "invariants", "checkConstraints",
                                                            "changeDataFeed", "generatedColumns", "timestampNtz"};
    auto known = [](const std::vector<std::string_view>& ok, const std::string& f) {
        for (std::string_view k : ok)
            if (k == f) return true;
        return false;
    };
    // Returns the first thing not modelled, or an empty string, checked in this order: versions
    // above 3 and 7, then a column mapping other than none, then named features. Reader features
    // are consulted only at exactly reader 3, and writer features only at writer 7.
    if (p.min_reader > 3) return "reader version " + std::to_string(p.min_reader);
    if (p.min_writer > 7) return "writer version " + std::to_string(p.min_writer);
    if (!p.column_mapping.empty() && p.column_mapping != "none") return "columnMapping";
    if (p.min_reader == 3)
        for (const std::string& f : p.reader_features)
            if (!known(reader_ok, f)) return f;
    if (p.min_writer == 7)
        for (const std::string& f : p.writer_features)
            if (!known(writer_ok, f)) return f;
    // Versions before named features: 6 brings identity columns, whose high-water marks a
    // rewrite of the log must carry along.
    if (p.min_writer == 6) return "identityColumns";
    return {};
}

// `job` completes the sentence after "nothing", as in "nothing was rehydrated".
std::string feature_refusal(std::string_view feature, std::string_view job) {
    std::string s = "the table uses the Delta feature ";
    s += feature;
    s += ", which tiering does not model (a rebuilt data file would not read back as the original); nothing ";
    s += job;
    return s;
}

std::string iso_day(int64_t days) {
    // Days since 1970-01-01 to a proleptic Gregorian date.
    int64_t z = days + 719468;
    // The count is shifted to start on 0000-03-01 so that a leap day falls at the end of its year.
    // `era` is a 400-year cycle of 146097 days, `doe` the day within it and `yoe` the year within
    // it. `mp` counts months from March, so January and February belong to the next calendar year.
    // For days 0: era 4, doe 135080, yoe 369, doy 306, mp 10, giving 1970-01-01.
    int64_t era = floor_div(z, 146097);
    int64_t doe = z - era * 146097;
    int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    int64_t y = yoe + era * 400;
    int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    int64_t mp = (5 * doy + 2) / 153;
    int64_t d = doy - (153 * mp + 2) / 5 + 1;
    int64_t m = mp < 10 ? mp + 3 : mp - 9;
    if (m <= 2) ++y;
    char buf[64];  // room for any three 64-bit fields
    std::snprintf(buf, sizeof buf, "%04lld-%02lld-%02lld", (long long)y, (long long)m, (long long)d);
    return buf;
}

std::string iso_ms_utc(int64_t ms) {
    // floor_div keeps `rest` within 0..86399999 for instants before 1970: ms -1 gives day -1 and
    // "1969-12-31T23:59:59.999Z".
    int64_t days = floor_div(ms, 86400000);
    int64_t rest = ms - days * 86400000;
    char buf[32];
    std::snprintf(buf, sizeof buf, "T%02lld:%02lld:%02lld.%03lldZ", (long long)(rest / 3600000),
                  (long long)(rest / 60000 % 60), (long long)(rest / 1000 % 60), (long long)(rest % 1000));
    return iso_day(days) + buf;
}

// Nested columns are left out entirely. Every other column gets a null count, but min and max only
// when at least one of its `rows` values is not null. A floating column with an infinite or NaN
// bound gets neither. Integer and decimal bounds are written unquoted as their text, and text
// bounds are quoted.
std::string stats_json(int64_t rows, const std::vector<ColumnStats>& cols) {
    std::string mins, maxs, nulls;
    auto add = [](std::string& out, const std::string& name, const std::string& v) {
        if (!out.empty()) out += ", ";
        out += json::quoted(name) + ": " + v;
    };
    for (const ColumnStats& c : cols) {
        if (c.kind == ColumnStats::Nested) continue;
        add(nulls, c.name, std::to_string(c.nulls));
        if (c.nulls >= rows) continue;
        std::string a, b;
        switch (c.kind) {
            case ColumnStats::Integer:
            case ColumnStats::Decimal:
                a = c.lo;
                b = c.hi;
                break;
            case ColumnStats::Floating:
                if (!std::isfinite(c.flo) || !std::isfinite(c.fhi)) continue;
                a = json::repr_double(c.flo);
                b = json::repr_double(c.fhi);
                break;
            case ColumnStats::Text:
                a = json::quoted(c.lo);
                b = json::quoted(c.hi);
                break;
            case ColumnStats::Date:
                a = "\"" + iso_day(c.ilo) + "\"";
                b = "\"" + iso_day(c.ihi) + "\"";
                break;
            case ColumnStats::ZonedTime: {
                // Zoned times become milliseconds: ns and us are divided, and s is multiplied by
                // 1000. The minimum is floored and the maximum ceiled so the coarser bounds still
                // enclose every value; a maximum of 1500000 ns becomes 2 ms.
                int64_t per_ms = c.unit == "ns" ? 1000000 : c.unit == "us" ? 1000 : 1;
                int64_t mult = c.unit == "s" ? 1000 : 1;
                a = "\"" + iso_ms_utc(floor_div(c.ilo, per_ms) * mult) + "\"";
                b = "\"" + iso_ms_utc(ceil_div(c.ihi, per_ms) * mult) + "\"";
                break;
            }
            // Other kinds get a null count only.
            default:
                continue;
        }
        add(mins, c.name, a);
        add(maxs, c.name, b);
    }
    return "{\"numRecords\": " + std::to_string(rows) + ", \"minValues\": {" + mins + "}, \"maxValues\": {" + maxs +
           "}, \"nullCount\": {" + nulls + "}}";
}

bool int96_fit(Int96Reads& reads) {
    // A column is top-level when it has no repetition and no '.' in its path. Any other column is
    // grouped under the first segment of its path, and each such root must pass nested_holds.
    std::vector<std::string> top, nested;  // top-level columns; those that hold one deeper down
    for (const Int96Reads::Column& c : reads.columns()) {
        if (c.max_repetition == 0 && c.path.find('.') == std::string::npos) top.push_back(c.name);
        else nested.push_back(c.path.substr(0, c.path.find('.')));
    }
    for (const std::string& root : nested)
        if (!reads.nested_holds(root)) return false;
    // the nanosecond range, in milliseconds
    const int64_t lo = -9223372036854LL, hi = 9223372036854LL;
    // Each top-level column must pass in_both; a column with no range counts as in range. With the
    // archive unit empty or ns, its millisecond range must fit the signed 64-bit nanosecond range.
    // With us, ms or s, an in-range column must pass whole_at with `per`, the nanoseconds in one
    // unit. Out-of-range columns skip that test, and take_at is then called with the unit.
    for (const std::string& name : top) {
        if (!reads.in_both(name)) return false;
        std::optional<std::pair<int64_t, int64_t>> range = reads.ms_range(name);
        bool in_range = !range || (range->first >= lo && range->second <= hi);
        std::string unit = reads.archive_unit(name);
        if (unit.empty() || unit == "ns") {
            if (!in_range) return false;
            continue;
        }
        int64_t per = unit == "us" ? 1000 : unit == "ms" ? 1000000 : 1000000000;
        if (in_range && !reads.whole_at(name, per)) return false;
        reads.take_at(name, unit);
    }
    return true;
}

std::string sidecar_misfit(const std::string& archive, std::string why) {
    why = why.substr(0, why.find('\n'));
    // "CSV parse error: Expected N columns, got M: <the row>": the counts, not the row's cells
    size_t got = why.find(", got ");
    // 26 is the length of "CSV parse error: Expected ". So "CSV parse error: Expected 3 columns,
    // got 2: a,b" becomes "it names 3 columns where the archive's rows hold 2", which keeps the
    // row's cells out of the message. Any other reason longer than 300 characters is cut to 300
    // followed by "...".
    if (why.rfind("CSV parse error: Expected ", 0) == 0 && got != std::string::npos) {
        size_t end = why.find_first_not_of("0123456789", got + 6);
        std::string named = why.substr(26, why.find(' ', 26) - 26);
        std::string held = why.substr(got + 6, end == std::string::npos ? std::string::npos : end - got - 6);
        why = "it names " + named + " columns where the archive's rows hold " + held;
    } else if (why.size() > 300) {
        why = why.substr(0, 300) + "...";
    }
    return "the sidecar " + archive + ".schema.json does not fit the rows of its archive " + archive + ": " + why +
           "; nothing was rehydrated";
}

// Partition columns are left out of "columns". The keys follow in a fixed order, with `header`
// always false and `cluster_by` always null.
std::string sidecar_text(const TableSchema& schema, int64_t rows) {
    std::string out;
    json::Writer w(out, json::Format{});
    w.begin_object();
    w.key("columns");
    w.begin_array();
    for (const auto& [name, type] : schema.columns) {
        bool partition = false;
        for (const std::string& p : schema.partition_by) partition = partition || p == name;
        if (partition) continue;
        w.begin_object();
        w.key("name");
        w.string(name);
        w.key("type");
        w.string(type);
        w.end_object();
    }
    w.end_array();
    w.key("rows");
    w.integer(rows);
    w.key("header");
    w.boolean(false);
    w.key("cluster_by");
    w.null();
    w.end_object();
    return out;
}

}  // namespace qh7::delta
