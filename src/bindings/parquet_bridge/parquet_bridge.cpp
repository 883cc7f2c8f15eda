/*
 * Puts a table into a CSV-text archive with a JSON sidecar, by checks no column can skip, and
 * holds the helpers the command and restore use. `describe` turns a probe's answers into a
 * `TypeInfo`, and `no_text`, `text_bounds` and `read_as` then decide whether a column is refused,
 * whether it is written as plain integers, and what the reader is asked for. `write_archive` runs
 * these in order: it sorts by the cluster keys, plans the columns, switches to integer text where
 * needed, writes the rows to a work file, reads them back and compares them, and only then
 * compresses and writes the sidecar. All pyarrow work comes in through the `TypeProbe`,
 * `Int96Reads`, `SourceColumns` and `WriteCalls` interfaces.
 */
#include "parquet_bridge.hpp"

#include <algorithm>
#include <climits>
#include <cctype>
#include <cstdio>
#include <cstring>
#include <unistd.h>

#include "codecs/exact_qcolumnar/exact_qcolumnar.hpp"
#include "common/errors.hpp"
#include "common/stop.hpp"
#include "common/json.hpp"
#include "common/json_node.hpp"
#include "common/workfile.hpp"
#include "common/textfmt.hpp"
#include "common/tmpwrite.hpp"

namespace qh7::pqb {

// ---------------------------------------------------------------- types

TypeInfo describe(TypeProbe& t) {
    // `kind` starts as OTHER. For an extension type the loop and the nested test are both skipped,
    // so it stays OTHER whatever it stores.
    TypeInfo i;
    i.text = t.text();
    const bool ext = t.extension();
    // Order matters because the first test that holds wins: `is_dictionary` comes first, so a
    // dictionary of strings is DICTIONARY, not STRING.
    static const std::pair<const char*, Kind> kinds[] = {
        {"is_dictionary", Kind::DICTIONARY}, {"is_integer", Kind::INTEGER}, {"is_floating", Kind::FLOATING},
        {"is_boolean", Kind::BOOLEAN}, {"is_string", Kind::STRING}, {"is_large_string", Kind::STRING},
        {"is_binary", Kind::BINARY}, {"is_large_binary", Kind::BINARY}, {"is_fixed_size_binary", Kind::FIXED_BINARY},
        {"is_decimal", Kind::DECIMAL}, {"is_date32", Kind::DATE32}, {"is_date64", Kind::DATE64},
        {"is_time", Kind::TIME}, {"is_timestamp", Kind::TIMESTAMP}, {"is_duration", Kind::DURATION},
        {"is_null", Kind::NULLTYPE}};
    if (!ext)
        for (auto& [test, kind] : kinds)
            if (t.is(test)) {
                i.kind = kind;
                break;
            }
    // NESTED is only asked once every flat test has failed.
    if (i.kind == Kind::OTHER && !ext && t.is("is_nested")) i.kind = Kind::NESTED;
    // The value type is described by the same rules, so a dictionary whose values are a dictionary
    // recurses once more.
    if (i.kind == Kind::DICTIONARY) i.value = std::make_shared<TypeInfo>(describe(*t.value_type()));
    if (i.kind == Kind::TIME || i.kind == Kind::TIMESTAMP || i.kind == Kind::DURATION) i.unit = t.unit();
    if (i.kind == Kind::TIMESTAMP) i.zoned = t.zoned();
    // The probe is only asked about float16 or decimal128 when the kind already matches.
    i.float16 = i.kind == Kind::FLOATING && t.is("is_float16");
    i.decimal128 = i.kind == Kind::DECIMAL && t.is("is_decimal128");
    return i;
}

bool narrow_storage(const TypeInfo& t) {
    // date32, time32[s] and time32[ms] are stored as int32; every other temporal type here is
    // stored as int64.
    return t.kind == Kind::DATE32 || (t.kind == Kind::TIME && (t.unit == "s" || t.unit == "ms"));
}

std::string no_text(const TypeInfo& t) {
    const std::string cannot = "holds " + t.text + ", which CSV text cannot hold";
    switch (t.kind) {
    case Kind::DICTIONARY:
        // A dictionary is refused when it has no value type or its values are themselves a
        // dictionary; otherwise its value type decides, but the message still names the
        // dictionary's own text.
        if (!t.value || t.value->kind == Kind::DICTIONARY) return cannot;
        return no_text(*t.value).empty() ? std::string() : cannot;
    case Kind::NESTED:
        return "holds " + t.text + ", whose nested values CSV text cannot hold";
    case Kind::OTHER:
        return cannot;
    // Every flat kind passes here, binary included; `plan_columns` checks binary's UTF-8
    // separately.
    default:
        return {};
    }
}

std::optional<Bounds> text_bounds(const TypeInfo& t) {
    // dates and instants within the years 1 to 9999 (a zoned instant a day inside, its text being
    // local time; nanoseconds two days inside their range), date64 values on whole days (its text
    // is the day alone), times within the day
    if (!temporal(t)) return std::nullopt;
    const int64_t day_ms = 86400000;
    if (t.kind == Kind::DATE32) return Bounds{-719162, 2932896, 1};
    // date64 uses the date32 day bounds scaled to milliseconds, with step one day. A value of
    // 129600000 (a day and a half) is inside the bounds but fails the multiples test.
    if (t.kind == Kind::DATE64) return Bounds{-719162 * day_ms, 2932896 * day_ms, day_ms};
    // `f` is ticks per second of the unit. For "us" it is 1000000, so a time64[us] holds 0 to
    // 86399999999.
    const int64_t f = t.unit == "s" ? 1 : t.unit == "ms" ? 1000 : t.unit == "us" ? 1000000 : 1000000000;
    if (t.kind == Kind::TIME) return Bounds{0, 86400 * f - 1, 1};
    if (t.unit == "ns") {
        // every nanosecond instant lies within 1677-2262, but the reader's sum of seconds and
        // fraction overflows at the very ends of the range
        return Bounds{INT64_MIN + 2 * 86400 * f, INT64_MAX - 2 * 86400 * f, 1};
    }
    Bounds b{-62135596800LL * f, 253402300800LL * f - 1, 1};
    // A zoned instant loses one day at each end. In seconds, lo becomes -62135596800 + 86400 =
    // -62135510400.
    if (t.zoned) b.lo += 86400 * f, b.hi -= 86400 * f;
    return b;
}

ReadAs read_as(const TypeInfo& t, bool integer_text) {
    // With integer text, a temporal column is read as its storage integer, for example date32 as
    // INT32 and timestamp as INT64.
    if (integer_text && temporal(t)) return narrow_storage(t) ? ReadAs::INT32 : ReadAs::INT64;
    if (t.float16) return ReadAs::FLOAT64;
    if (t.kind == Kind::DICTIONARY) {
        if (!t.value) return ReadAs::SELF;
        ReadAs v = read_as(*t.value, false);
        // A dictionary is read the way its values are. If the values need nothing special, the
        // answer is VALUE (read as the value type). A dictionary of halffloat therefore gives
        // FLOAT64.
        return v == ReadAs::SELF ? ReadAs::VALUE : v;
    }
    // Only decimal128 is read back as itself; every other decimal width is read as text.
    if (t.kind == Kind::DECIMAL && !t.decimal128) return ReadAs::STRING;
    return ReadAs::SELF;
}

std::string_view py_strip(std::string_view s) {
    // the code points str.isspace() takes, in UTF-8: its length there, 0 for none
    auto space_at = [](std::string_view s, size_t i) -> size_t {
        const auto b = [&](size_t k) { return i + k < s.size() ? uint8_t(s[i + k]) : 0; };
        uint8_t c = b(0);
        // ASCII tab through carriage return, plus 0x1C to space, are one-byte spaces.
        if ((c >= 0x09 && c <= 0x0D) || (c >= 0x1C && c <= 0x20)) return 1;
        if (c == 0xC2 && (b(1) == 0x85 || b(1) == 0xA0)) return 2;
        if (c == 0xE1 && b(1) == 0x9A && b(2) == 0x80) return 3;  // U+1680
        if (c == 0xE2 && b(1) == 0x80 && ((b(2) >= 0x80 && b(2) <= 0x8A) || b(2) == 0xA8 || b(2) == 0xA9 || b(2) == 0xAF))
            return 3;  // U+2000-200A, U+2028, U+2029, U+202F
        if (c == 0xE2 && b(1) == 0x81 && b(2) == 0x9F) return 3;  // U+205F
        if (c == 0xE3 && b(1) == 0x80 && b(2) == 0x80) return 3;  // U+3000
        return 0;
    };
    size_t i = 0;
    while (size_t n = space_at(s, i)) i += n;
    s.remove_prefix(i);
    // from the end: the last code point's start, then whether it is a space
    for (;;) {
        if (s.empty()) return s;
        size_t start = s.size() - 1;
        while (start > 0 && (uint8_t(s[start]) & 0xC0) == 0x80 && s.size() - start < 4) --start;
        // Strips only when a space spans exactly from `start` to the end. For "a" followed by C2
        // A0, start is 1, `space_at` gives 2, which equals 3 - 1, so "a" is left.
        if (space_at(s, start) != s.size() - start) return s;
        s.remove_suffix(s.size() - start);
    }
}

namespace {

// text[10:-1] of the interpreter: by code points.
std::string_view inner_cut(std::string_view text) {
    std::vector<size_t> starts;  // byte offsets of the code points
    for (size_t i = 0; i < text.size(); ++i)
        if ((uint8_t(text[i]) & 0xC0) != 0x80) starts.push_back(i);
    // With 11 or fewer code points the slice is empty. "timestamp[us]" has 13, and starts[10] = 10
    // and the last start is 12, giving "us".
    if (starts.size() <= 11) return {};
    size_t from = starts[10], to = starts.back();
    return text.substr(from, to - from);
}

std::pair<std::string_view, std::optional<std::string_view>> split_once(std::string_view s, char sep) {
    size_t at = s.find(sep);
    // No separator gives nullopt as the second part, which tells "a" apart from "a," (empty second
    // part).
    if (at == std::string_view::npos) return {s, std::nullopt};
    return {s.substr(0, at), s.substr(at + 1)};
}

}  // namespace

std::optional<TypeSpec> parse_type(std::string_view tv) {
    auto spec = [](std::string factory, std::string unit = "") {
        TypeSpec s;
        s.factory = std::move(factory);
        s.unit = std::move(unit);
        return s;
    };
    const std::string t(tv);
    static const char* const plain[][2] = {
        {"int8", "int8"},       {"int16", "int16"},   {"int32", "int32"},     {"int64", "int64"},
        {"uint8", "uint8"},     {"uint16", "uint16"}, {"uint32", "uint32"},   {"uint64", "uint64"},
        {"float", "float32"},   {"double", "float64"}, {"halffloat", "float16"}, {"string", "string"},
        {"large_string", "large_string"}, {"bool", "bool_"}, {"date32[day]", "date32"}, {"date64[ms]", "date64"},
        {"binary", "binary"},   {"large_binary", "large_binary"}, {"null", "null"},
    };
    // Only a whole-text match counts.
    for (auto& p : plain)
        if (t == p[0]) return spec(p[1]);
    auto inner_of = [&](std::string_view head, char close) -> std::optional<std::string> {
        // Needs at least one character between the head and the closing sign, so "time32[]"
        // matches nothing.
        if (t.size() > head.size() + 1 && t.starts_with(head) && t.back() == close)
            return t.substr(head.size(), t.size() - head.size() - 1);
        return std::nullopt;
    };
    if (t.size() >= 11 && t.starts_with("timestamp[") && t.ends_with("]")) {
        // The unit is the stripped text before the first comma, so "timestamp[ us, tz=UTC]" gives
        // "us". The zone is read by `timestamp_zone`.
        std::string_view unit = py_strip(split_once(std::string_view(t).substr(10, t.size() - 11), ',').first);
        for (const char* u : {"s", "ms", "us", "ns"})
            if (unit == u) return spec("timestamp", u);
    }
    // "time32[s]", "time64[ns]", "duration[ms]": the units each of them takes
    static const char* const united[][3] = {
        {"time32[", "time32", "s ms"}, {"time64[", "time64", "us ns"}, {"duration[", "duration", "s ms us ns"}};
    for (auto& u : united) {
        auto unit = inner_of(u[0], ']');
        if (!unit) continue;
        // The unit list is padded with spaces so that a unit matches only as a whole word. A unit
        // containing a space is refused, because "s ms" would otherwise match across words.
        std::string units = std::string(" ") + u[2] + " ";
        if (!unit->empty() && unit->find(' ') == std::string::npos && units.find(" " + *unit + " ") != std::string::npos)
            return spec(u[1], *unit);
    }
    if (auto width = inner_of("fixed_size_binary[", ']')) {
        int n = 0;
        char tail = 0;
        // `sscanf` returns 1 only when nothing follows the digits, and the `to_string` round trip
        // rejects forms such as "+5" or "016". "16" gives factory "binary" with width 16.
        if (std::sscanf(width->c_str(), "%d%c", &n, &tail) == 1 && n >= 0 && std::to_string(n) == *width)
        {
            TypeSpec b = spec("binary");
            b.width = n;
            return b;
        }
    }
    // "decimal128(10, 2)" / "decimal256(40, 5)": read back as the same decimal, so that values
    // compare as the numbers they are.
    for (const char* d : {"decimal32(", "decimal64(", "decimal128(", "decimal256("}) {
        auto inner = inner_of(d, ')');
        if (!inner) continue;
        int prec = 0, scale = 0;
        char tail = 0;
        // Spaces in the format match any run of white space, including none, so "10,2" and "10, 2"
        // both read. A return of 3 means trailing text, which is refused.
        if (std::sscanf(inner->c_str(), "%d , %d%c", &prec, &scale, &tail) == 2 && prec > 0) {
            // The factory is the head without its "(", for example "decimal128".
            TypeSpec s = spec(std::string(d, std::strlen(d) - 1));
            s.precision = prec, s.scale = scale;
            return s;
        }
    }
    // "dictionary<values=string, indices=int32, ordered=0>": its two inner texts, and its order
    if (auto inner = inner_of("dictionary<values=", '>')) {
        // The last ", indices=" is taken, so a value text that contains that phrase stays whole.
        // Both markers are 10 characters long.
        size_t at = inner->rfind(", indices=");
        if (at != std::string::npos) {
            std::string rest = inner->substr(at + 10);
            size_t comma = rest.find(", ordered=");
            if (comma != std::string::npos) {
                std::string ordered = rest.substr(comma + 10);
                TypeSpec s = spec("dictionary");
                s.values = inner->substr(0, at);
                s.indices = rest.substr(0, comma);
                if (ordered != "0" && ordered != "1") s.factory = "dictionary?";  // inner texts read, then none
                s.ordered = ordered == "1";
                return s;
            }
        }
    }
    return std::nullopt;
}

std::optional<std::string> timestamp_zone(std::string_view text) {
    auto [first, rest] = split_once(inner_cut(text), ',');
    (void)first;
    // A text without a comma inside the brackets has no zone.
    if (!rest) return std::nullopt;
    std::string_view zone = py_strip(*rest);
    if (!zone.starts_with("tz=")) return std::nullopt;
    // "timestamp[us, tz=UTC]" gives inner text "us, tz=UTC", rest " tz=UTC", and zone "UTC".
    zone = py_strip(zone.substr(3));
    if (zone.empty()) return std::nullopt;
    return std::string(zone);
}

// ---------------------------------------------------------------- INT96 instants

void refuse_column(const std::string& label, const std::string& why) {
    throw qh7::ValueError("column " + label + " " + why);
}

void exact_int96(Int96Reads& r) {
    const std::vector<ParquetLeaf> leaves = r.leaves();
    std::vector<size_t> int96;  // the leaf positions of the top-level INT96 columns
    for (size_t i = 0; i < leaves.size(); ++i) {
        const ParquetLeaf& l = leaves[i];
        // Only non-repeated INT96 leaves at the top level (no "." in the path) are read again.
        if (l.physical == "INT96" && l.max_repetition == 0 && l.path.find('.') == std::string::npos)
            int96.push_back(i);
    }
    if (int96.empty()) return;
    // each leaf's top-level field: the fields in order, each spanning its leaves
    std::vector<int64_t> field_of;
    const std::vector<int64_t> spans = r.field_leaves();
    // Maps each leaf to its top-level field: spans {1, 3, 1} give {0, 1, 1, 1, 2}.
    for (size_t f = 0; f < spans.size(); ++f) field_of.insert(field_of.end(), size_t(spans[f]), int64_t(f));
    // The int64 nanosecond limit divided by a million. Milliseconds within it mean the nanosecond
    // read did not wrap.
    const int64_t ns_lo = -9223372036854LL, ns_hi = 9223372036854LL;        // the nanosecond range, in ms
    const int64_t us_lo = -9223372036854775LL, us_hi = 9223372036854775LL;  // the microsecond range, in ms
    for (size_t leaf : int96) {
        const ParquetLeaf& l = leaves[leaf];
        const int64_t idx = leaf < field_of.size() ? field_of[leaf] : -1;
        // The leaf's field must sit at the same position in the read table under the same name.
        if (idx < 0 || idx >= r.columns() || r.column_name(idx) != l.name)
            refuse_column(l.label, "holds INT96 instants whose column the read table does not show where the file has it");
        std::optional<Range> ms = r.read_ms(int64_t(leaf));
        // A leaf with no values, or with every instant in nanosecond range, keeps the plain read.
        if (!ms || (ms->lo >= ns_lo && ms->hi <= ns_hi)) continue;
        Range sub = r.sub_ms(idx);
        // Each remainder must be a real count of nanoseconds within one millisecond, 0 to 999999.
        if (sub.lo < 0 || sub.hi >= 1000000)
            refuse_column(l.label, "holds INT96 instants that its nanosecond and millisecond reads do not agree on");
        // Microseconds are tried first. Milliseconds are used only when every remainder is zero,
        // since `sub.lo` is already known to be at least 0.
        if (r.sub_whole_us() && ms->lo >= us_lo && ms->hi <= us_hi)
            r.set_us(idx);
        else if (sub.hi == 0)
            r.set_ms(idx);
        else
            refuse_column(l.label, "holds INT96 instants with nanoseconds outside the years 1677-2262, which no "
                                   "timestamp unit holds");
    }
}

// ---------------------------------------------------------------- the columns' checks

std::vector<Entry> plan_columns(SourceColumns& t) {
    std::vector<Entry> out;
    for (int64_t i = 0, n = t.count(); i < n; ++i) {
        FieldInfo f = t.field(i);
        std::string why = no_text(f.type);
        if (!why.empty()) refuse_column(f.label, why);
        // A dictionary's UTF-8 test is made on its value type.
        const TypeInfo& vt = f.type.kind == Kind::DICTIONARY && f.type.value ? *f.type.value : f.type;
        if (binary_kind(vt) && !t.binary_is_utf8(i)) refuse_column(f.label, "holds binary that is not UTF-8");
        Entry e{f.name, f.type.text, f.nullable, false};
        // whether the CSV writer's text of a date, time or instant reads back as its values
        if (auto b = text_bounds(f.type)) {
            if (auto r = t.storage_range(i)) {
                // Holds when the stored range lies inside the bounds and, for a step above 1,
                // every value is a multiple of it. With no values the range is none and the column
                // keeps its own text.
                bool holds = r->lo >= b->lo && r->hi <= b->hi && (b->step == 1 || t.storage_multiples(i, b->step));
                e.integer_text = !holds;
            }
        }
        out.push_back(std::move(e));
    }
    return out;
}

std::string sidecar_json(const std::vector<Entry>& cols, int64_t rows,
                         const std::optional<std::vector<std::string>>& cluster_by) {
    std::string s;
    json::Writer w(s, json::Format{});
    w.begin_object();
    w.key("columns");
    w.begin_array();
    for (const Entry& e : cols) {
        w.begin_object();
        w.key("name");
        w.string(e.name);
        w.key("type");
        w.string(e.type);
        // Keys are written only when they differ from the reader's defaults: nullable only when
        // false, text only when integer.
        if (!e.nullable) {
            w.key("nullable");
            w.boolean(false);
        }
        if (e.integer_text) {
            w.key("text");
            w.string("integer");
        }
        w.end_object();
    }
    w.end_array();
    w.key("rows");
    w.integer(rows);
    w.key("header");
    // Always false, because `write_csv` writes the rows without a header.
    w.boolean(false);
    w.key("cluster_by");
    if (cluster_by) {
        w.begin_array();
        for (auto& c : *cluster_by) w.string(c);
        w.end_array();
    } else {
        w.null();
    }
    w.end_object();
    return s;
}

int64_t csv_error_column(std::string_view m) {
    size_t at = m.find("CSV column #");
    if (at == std::string_view::npos) return -1;
    int64_t n = 0;
    // 12 is the length of "CSV column #". "In CSV column #3: ..." gives 3.
    size_t i = at + 12;
    if (i >= m.size() || !std::isdigit((unsigned char)m[i])) return -1;
    for (; i < m.size() && std::isdigit((unsigned char)m[i]); ++i) n = n * 10 + (m[i] - '0');
    return n;
}

void write_archive(SourceColumns& t, const std::string& out, const std::optional<std::vector<std::string>>& cluster,
                   const WriteCalls& c) {
    if (cluster) {
        // The cluster names are checked before sorting, so an unknown name gives the listed
        // message rather than a sort error.
        check_cluster_by(c.names(), *cluster);
        c.sort_by(*cluster);
    }
    // What CSV text cannot hold at all is refused before anything is written; a date, time or
    // instant whose text the writer cannot hold is written as its integer, and the sidecar says so.
    const std::vector<Entry> entries = plan_columns(t);
    const int64_t n = int64_t(entries.size());
    // Integer text is switched on before the sidecar is built and the rows are written, so both
    // agree.
    for (int64_t i = 0; i < n; ++i)
        if (entries[size_t(i)].integer_text) c.integer_text(i);
    const std::string side = sidecar_json(entries, c.rows(), cluster);
    {
        RemoveAtEnd work{work_beside(out, ".parqcsv", c.temp_dir)};
        c.write_csv(work.path);
        if (int64_t at = c.read_back(work.path, side); at >= 0) {
            FieldInfo f = t.field(at);
            refuse_column(f.label, "does not read back from its CSV text as " + f.type.text);
        }
        auto [cols, rows] = c.back_size();
        // Column and row counts are compared before values, so a short read-back is named as such.
        if (cols != n || rows != c.rows())
            throw ValueError("the table does not read back from its CSV text with its rows and columns");
        for (int64_t i = 0; i < n; ++i)
            if (!c.same_column(i)) {
                FieldInfo f = t.field(i);
                refuse_column(f.label, "does not read back from its CSV text as the " + f.type.text + " values it holds");
            }
        // The archive is written only after every column has read back the same.
        c.compress(work.path);
    }
    // The sidecar comes last, so an archive that failed to compress has no sidecar.
    io::write_atomic(out + ".schema.json", side);
}

// ---------------------------------------------------------------- the command

std::pair<std::string, std::string> split_ext(const std::string& p) {
    const size_t sep = p.rfind('/'), dot = p.rfind('.');
    if (dot == std::string::npos || (sep != std::string::npos && dot < sep)) return {p, ""};
    // A last name made only of dots before its final dot keeps no extension. "dir/a.b.parquet"
    // gives "dir/a.b" and ".parquet"; "dir/.hidden" and "..x" stay whole.
    for (size_t i = sep == std::string::npos ? 0 : sep + 1; i < dot; ++i)
        if (p[i] != '.') return {p.substr(0, dot), p.substr(dot)};
    return {p, ""};
}

std::string lower_ascii(std::string s) {
    for (char& c : s)
        if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
    return s;
}

Args take_cluster_by(std::vector<std::string> argv) {
    Args a;
    // `i + 1 < size` leaves a trailing "--cluster-by" with nothing after it in `rest`.
    for (size_t i = 0; i + 1 < argv.size(); ++i) {
        if (argv[i] != "--cluster-by") continue;
        std::vector<std::string> names;
        const std::string& v = argv[i + 1];
        size_t start = 0;
        for (;;) {
            size_t comma = v.find(',', start);
            // "a,,b" gives "a", "", "b".
            names.push_back(v.substr(start, comma == std::string::npos ? std::string::npos : comma - start));
            if (comma == std::string::npos) break;
            start = comma + 1;
        }
        a.cluster = std::move(names);
        // Takes out both the option and its value, then stops, so later "--cluster-by" words stay
        // in `rest`.
        argv.erase(argv.begin() + long(i), argv.begin() + long(i) + 2);
        break;
    }
    a.rest = std::move(argv);
    return a;
}

std::string to_line(std::string_view src, std::string_view out, int64_t rows, int64_t cols, int64_t source_bytes,
                    int64_t qh7_bytes, double ratio) {
    std::string s;
    s.append(src).append(" -> ").append(out).append(": ");
    s += fmt::grouped(rows);
    s += " rows x " + std::to_string(cols) + " cols  parquet ";
    s += fmt::grouped(source_bytes);
    s += " -> qh7 ";
    s += fmt::grouped(qh7_bytes);
    s += "  (" + fmt::fixed(ratio, 2) + "x)";
    return s;
}

std::string default_output(std::string_view cmd, const std::string& src) {
    // "data/x.parquet" gives "data/x.qh7" for `to`, and "data/x.parquet.csv" for any other
    // command.
    return cmd == "to" ? split_ext(src).first + ".qh7" : src + ".csv";
}

void check_cluster_by(const std::vector<std::string>& names, const std::vector<std::string>& cluster) {
    json::Node missing = json::Node::array();
    for (const std::string& c : cluster)
        if (std::find(names.begin(), names.end(), c) == names.end()) missing.push(json::Node::string_of(c));
    if (!missing.items.empty()) throw ValueError("cluster_by columns not in table: " + json::py_repr(missing));
}

std::string work_beside(const std::string& beside, std::string_view ending,
                        const std::function<std::string()>& fallback) {
    std::string at = io::absolute_path(beside);
    size_t cut = beside.rfind('/');
    // "dir/a.qh7" with ending ".parqcsv" gives ".a.qh7.parqcsv"; when too long, only its last
    // `WORK_ENDING_ROOM` characters are kept.
    std::string end = "." + beside.substr(cut == std::string::npos ? 0 : cut + 1) + std::string(ending);
    if (end.size() > io::WORK_ENDING_ROOM) end = end.substr(end.size() - io::WORK_ENDING_ROOM);
    io::WorkPath w;
    try {
        w = io::WorkPath::create(io::folder_of(at), end);
    } catch (const OSError&) {
        w = io::WorkPath::create(fallback(), end);
    }
    // `release` hands the path to the caller, who must remove the file, for example with
    // `RemoveAtEnd`.
    return w.release();
}

RemoveAtEnd::~RemoveAtEnd() {
    // `unlink`'s result is not checked.
    if (!path.empty()) ::unlink(path.c_str());
}

Inferred infer_text(const std::vector<TextChunk>& chunks) {
    qcol::ColTraits tr;
    for (const TextChunk& c : chunks) {
        // Stop requests are checked once per chunk, not per cell.
        stop::check();
        for (int64_t i = 0; i < c.length; ++i) {
            int64_t j = c.offset + i;
            // Bit j of the bitmap, least significant first. With no bitmap, no cell is null.
            bool null = c.validity && !((c.validity[j >> 3] >> (j & 7)) & 1);
            // A null cell, or a chunk without offsets, is added as an empty view.
            std::string_view cell = null || !c.offsets ? std::string_view()
                                    : std::string_view(c.data ? c.data + c.offsets[j] : "",
                                                       size_t(c.offsets[j + 1] - c.offsets[j]));
            tr.add(null, cell);
        }
    }
    // The int64 test comes first, so a column that passes both tests is INT64.
    if (tr.any && tr.numbers && tr.ints) return Inferred::INT64;
    if (tr.any && tr.numbers && tr.exact) return Inferred::FLOAT64;
    return Inferred::TEXT;
}

}  // namespace qh7::pqb
