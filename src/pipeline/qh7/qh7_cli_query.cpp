// The query front end: see qh7_cli_query.hpp.
#include "qh7_cli_query.hpp"
#include <unistd.h>
#include "common/errors.hpp"
#include "common/fileio.hpp"
#include "common/tmpwrite.hpp"
#include "common/utf8.hpp"
#include "qh7_cli_bytes.hpp"
#include "common/textfmt.hpp"
#include "format/damage_words.hpp"
#include "query/qpred/qpred.hpp"

namespace qh7::cli {

std::vector<std::string> split_exact(const std::string& text, char sep, long maxsplit, size_t want) {
    std::vector<std::string> parts;
    size_t at = 0;
    while (true) {
        size_t cut = maxsplit >= 0 && long(parts.size()) >= maxsplit ? std::string::npos : text.find(sep, at);
        if (cut == std::string::npos) {
            parts.push_back(text.substr(at));
            break;
        }
        parts.push_back(text.substr(at, cut - at));
        at = cut + 1;
    }
    const size_t n = parts.size();
    if (n > want) throw ValueError("too many values to unpack (expected " + std::to_string(want) + ")");
    if (n < want)
        throw ValueError("not enough values to unpack (expected " + std::to_string(want) + ", got " + std::to_string(n) +
                         ")");
    return parts;
}

namespace {

uint64_t resolve_or_exit(const QuerySteps& s, const std::string& ref) {
    try {
        return s.resolve(ref);
    } catch (...) {
        const Failure e = s.failure();
        if (!e.key_error) throw;
        throw Exit{"error: " + e.message, 2};
    }
}

// A bound on a column of numbers (the reader's rule, every door's: an int column, or one whose
// every cell but the empty ones is a number as DuckDB's read_csv reads one) is a number: a text
// that is no number could match no row, so it is the user's mistake (one line, status 2), not an
// empty answer. An empty side of a range is open. The bounds go to the reader as typed, which
// reads them as numbers there and as texts on a text column.
void require_numbers(const QuerySteps& s, uint64_t col, const std::string& ref, std::initializer_list<const std::string*> bounds,
                     bool eq) {
    auto no_number = [&](const std::string& b) { return (eq || !b.empty()) && !s.number(b); };
    bool texts = false;
    for (const std::string* b : bounds) texts = texts || no_number(*b);
    if (!texts || !s.numeric(col)) return;
    // the one sentence every door says, the column by its name
    const std::string label = s.label(col, ref);
    for (const std::string* b : bounds)
        if (no_number(*b)) throw Exit{"qh7: error: " + qpred::number_mistake(label, s.repr(*b)), 2};
}

}  // namespace

void query_command(const QueryArgs& a, const QuerySteps& s) {
    try {
        s.open();
    } catch (...) {
        const Failure e = s.failure();
        if (e.not_queryable) throw Exit{"qh7: error: " + e.message, 2};
        if (e.damage.empty()) throw;
        throw Exit{"qh7: error: " + e.damage, 2};
    }
    std::vector<QueryPred> preds;
    if (a.where)
        for (const std::string& w : *a.where) {
            std::vector<std::string> p = split_exact(w, ':', -1, 3);
            const uint64_t col = resolve_or_exit(s, p[0]);
            require_numbers(s, col, p[0], {&p[1], &p[2]}, false);
            preds.push_back({col, false, p[1], p[2]});
        }
    if (a.eq)
        for (const std::string& q : *a.eq) {
            std::vector<std::string> p = split_exact(q, ':', 1, 2);
            const uint64_t col = resolve_or_exit(s, p[0]);
            require_numbers(s, col, p[0], {&p[1]}, true);
            preds.push_back({col, true, p[1], ""});
        }
    std::optional<std::vector<uint64_t>> proj;
    if (a.select && !a.select->empty()) {
        proj.emplace();
        size_t at = 0;
        while (true) {
            size_t comma = a.select->find(',', at);
            proj->push_back(resolve_or_exit(s, a.select->substr(at, comma == std::string::npos ? comma : comma - at)));
            if (comma == std::string::npos) break;
            at = comma + 1;
        }
    }
    try {
        s.scan(preds, proj);
    } catch (...) {
        const std::string what = s.failure().damage;
        if (what.empty()) throw;
        throw Exit{"qh7: error: " + what, 2};
    }
    const QueryRows rows = s.found();
    std::optional<ScanStats> st;
    if (a.extract && !a.extract->empty()) {
        s.extract(extract_header(proj, s.names(), rows.width));
        st = s.stats();
        s.print("extracted " + fmt::grouped(st->matched) + " matching rows -> " + *a.extract +
                "  (a new verified, queryable .qh7 \xe2\x80\x94 source never rehydrated)");
    } else {
        // records without a field would print as empty lines: an archive of no columns has no answer
        if (rows.count && !rows.width) throw Exit{"qh7: error: " + a.input_repr + qh7damage::NO_FIELDS, 2};
        const uint64_t shown = s.shown(rows.count);
        s.print_rows(shown);
        if (rows.count > shown) s.print(more_rows_line(rows.count, shown));
    }
    if (!st) st = s.stats();
    s.print_err(scan_stats_line(*st));
}

void extract_rows(const ExtractSteps& s) {
    const std::string tmp = s.scratch();
    try {
        std::string csv;
        s.records(csv);
        io::write_atomic(tmp, csv);
        s.compress(tmp);
    } catch (...) {
        ::unlink(tmp.c_str());
        throw;
    }
    ::unlink(tmp.c_str());
}

uint64_t region_command(const std::string& region, const RegionSteps& s) {
    Region r;
    if (!parse_region(region, r)) throw QH7Error("bad region '" + region + "', expected CHR:START-END");
    std::string src = s.scratch(), filt;
    uint64_t kept = 0;
    try {
        filt = s.scratch();
        s.decompress(src);
        std::string text = io::read_file(src);
        if (!utf8::valid(text)) text = s.as_text(text);
        std::string cut;
        s.unlocked([&] {
            std::string norm = normalise_newlines(text);
            std::string().swap(text);
            kept = filter_vcf(norm, r, cut);
        });
        io::write_atomic(filt, cut);
        s.compress(filt);
    } catch (...) {
        ::unlink(src.c_str());
        if (!filt.empty()) ::unlink(filt.c_str());
        throw;
    }
    ::unlink(src.c_str());
    ::unlink(filt.c_str());
    return kept;
}

}  // namespace qh7::cli
