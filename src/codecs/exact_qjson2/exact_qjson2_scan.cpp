// The line scan of the multi-template JSON-lines codec.
#include <algorithm>
#include <map>
#include "common/errors.hpp"
#include "common/lines.hpp"
#include "exact_qjson2.hpp"

namespace qh7::qjson2 {

namespace qj = qh7::qjson;

namespace {
// Each archive-consistency failure below is raised as a ValueError whose text names the check that
// failed.
[[noreturn]] void damaged(const char* what) { throw ValueError(std::string("qjson2: damaged archive (") + what + ")"); }
}  // namespace

// Builds one template's state from its raw stream views. The counts are checked against the
// template, paths and row modes before parse_index reads the index with the meta's nrg, ncols and
// column types. Column names come from the template's text segments when ncols fits within them,
// otherwise from the paths stream. When both fail, names stays empty and schema_of falls back to
// "[c]" names.
Sub load_sub(const SubViews& v) {
    Sub s;
    s.tmpl = v.tmpl;
    s.blocks = v.blocks;
    s.ls = qjson::LineStreams{s.tmpl, v.row_modes, v.verbatim};
    s.meta = qjson::parse_meta(v.meta);
    qjson::check_counts(s.meta, v.index, s.tmpl, &v.paths, &s.ls.row_modes);
    std::vector<int> types(s.meta.coltypes.begin(), s.meta.coltypes.end());
    s.entries = qjson::parse_index(v.index, s.meta.nrg, s.meta.ncols, types);
    // the names by the template, as the one-template codec gives them
    {
        std::vector<std::string> segs = qjson::parse_texts(s.tmpl);
        // The template names columns only when it has at least ncols segments: with ncols 5 and 3
        // segments, the names come from the paths stream below instead.
        if (s.meta.ncols <= u128(segs.size())) s.names = qjson::field_names(segs, size_t(s.meta.ncols));
    }
    if (s.names.empty() && !v.paths.empty()) s.names = qjson::parse_texts(v.paths);
    return s;
}

// Merges every template's columns into one table. Columns whose JSON path (from column_paths)
// matches one already seen share that union column; a type disagreement turns it into T_TEXT.
// Columns without paths always open a new union column. local[t][u] holds template t's own column
// for union column u, or -1 when there is none. Example: t0 has a:int and b:int, t1 has b:text and
// c:int. The union is a, b:T_TEXT, c, with local[0] = {0,1,-1} and local[1] = {-1,0,1}.
Schema schema_of(const std::vector<Sub>& subs) {
    Schema sc;
    std::map<std::string, size_t> by_path;
    sc.local.resize(subs.size());
    for (size_t t = 0; t < subs.size(); ++t) {
        const size_t C = size_t(subs[t].meta.ncols);
        std::vector<std::string> paths;
        const bool have = C && qj::column_paths(subs[t].tmpl, C, paths);
        std::vector<size_t> where(C);
        for (size_t c = 0; c < C; ++c) {
            // Columns beyond the meta's type list are taken as T_TEXT.
            int type = c < subs[t].meta.coltypes.size() ? subs[t].meta.coltypes[c] : qcol::T_TEXT;
            size_t u;
            // When the template gives no paths, the lookup is skipped, so none of its columns can
            // merge with another template's column.
            auto it = have ? by_path.find(paths[c]) : by_path.end();
            if (it != by_path.end()) {
                u = it->second;
                if (sc.types[u] != type) sc.types[u] = qcol::T_TEXT;
            } else {
                u = sc.names.size();
                sc.names.push_back(c < subs[t].names.size() ? subs[t].names[c] : "[" + std::to_string(c) + "]");
                sc.types.push_back(type);
                sc.paths.push_back(have ? paths[c] : std::string());
                if (have) by_path.emplace(paths[c], u);
            }
            where[c] = u;
        }
        // Sized after this template has added its own columns, so every union column it lacks
        // stays -1.
        sc.local[t].assign(sc.names.size(), -1);
        for (size_t c = 0; c < C; ++c) {
            if (sc.local[t].size() < sc.names.size()) sc.local[t].resize(sc.names.size(), -1);
            sc.local[t][where[c]] = int64_t(c);
        }
    }
    // Maps of earlier templates were sized before later templates added columns; padding with -1
    // makes every map cover all union columns.
    for (auto& l : sc.local) l.resize(sc.names.size(), -1);
    // one name per column across the templates too
    qj::unique_names(sc.names);
    return sc;
}

// The line map holds one byte per input line: 0 marks a verbatim line, and k in 1..nsubs marks a
// line of template k-1. A byte above nsubs, a length different from nlines, or a template count
// that disagrees with the subs or exceeds MAX_TEMPLATES is rejected.
void check_line_map(const MetaFields& m, std::string_view line_map, size_t nsubs) {
    if (m.ntemplates != nsubs || nsubs > MAX_TEMPLATES) damaged("template count");
    if (uint64_t(line_map.size()) != m.nlines) damaged("line map does not fit the lines");
    for (char c : line_map)
        if (uint8_t(c) > nsubs) damaged("line map names no template");
}

// Takes predicate and projection columns in union numbering. Each template is scanned separately
// with its own column numbers. The line map is then walked in input order, interleaving each
// template's matches with the verbatim lines, which are parsed and tested here. Output cells are
// row-major, w per matched line.
void scan(const std::vector<Sub>& subs, const Schema& sc, std::string_view line_map, std::string_view verbatim,
          const std::vector<qj::LinePred>& preds, const std::vector<uint64_t>& projection, uint64_t ceiling,
          qj::ScanOut& out) {
    const size_t U = sc.names.size(), w = projection.size();
    for (auto& p : preds)
        if (p.col >= U) throw IndexError("column index out of range");
    for (uint64_t c : projection)
        if (c >= U) throw IndexError("column index out of range");
    // Copied as unsigned bytes so that map values above 127 compare as template numbers rather
    // than negative chars.
    std::vector<uint8_t> lm(line_map.begin(), line_map.end());
    // per template: its matches (line within its text, cells)
    std::vector<qj::ScanOut> per(subs.size());
    for (size_t t = 0; t < subs.size(); ++t) {
        const Sub& s = subs[t];
        std::vector<qj::LinePred> lp;
        bool none = false;
        // Predicates are taken by value, so rewriting p.col into template numbering leaves the
        // caller's preds untouched.
        for (auto p : preds) {
            int64_t c = sc.local[t][p.col];
            // When a template lacks a predicated column, none of its lines can match. Its scan is
            // skipped and per[t] stays empty, so the merge below never takes a match from it.
            if (c < 0) {
                none = true;  // a NULL passes no test
                break;
            }
            p.col = uint64_t(c);
            lp.push_back(std::move(p));
        }
        if (none) continue;
        std::vector<uint64_t> lproj;
        // Projection columns the template lacks are dropped here, so lproj can be narrower than w.
        for (uint64_t c : projection)
            if (sc.local[t][c] >= 0) lproj.push_back(uint64_t(sc.local[t][c]));
        qj::ScanOut o;
        // Each match's line number within the template's own text is needed so the merge can align
        // matches with the line map's positions.
        o.want_lines = true;
        qj::scan_lines(s.meta, s.entries, s.blocks, s.ls, lp, lproj, nullptr, ceiling, o);
        out.groups_scanned += o.groups_scanned;
        out.bytes_read += o.bytes_read;
        out.blocks_read += o.blocks_read;
        out.verbatim_lines += o.verbatim_lines;
        out.lines_read = out.lines_read || o.lines_read;
        // back to the table's projection, NULL where the template has no such column
        qj::ScanOut wide;
        wide.lines = std::move(o.lines);
        const size_t lw = lproj.size();
        // o.cells holds lw cells per match. Each row is widened to w, with a NULL cell where the
        // template lacks the column. Example: projection (a,b,c) on a template without b gives lw
        // = 2, and row r becomes o.cells[2r], NULL, o.cells[2r+1].
        wide.cells.reserve(wide.lines.size() * w);
        for (size_t r = 0; r < wide.lines.size(); ++r) {
            size_t k = 0;
            for (uint64_t c : projection) {
                if (sc.local[t][c] >= 0) wide.cells.push_back(std::move(o.cells[r * lw + k++]));
                else wide.cells.push_back(qj::Cell{true, false, {}});
            }
        }
        per[t] = std::move(wide);
    }
    // the lines of no template, each parsed once
    std::vector<size_t> needed;
    // Verbatim lines are parsed only for the columns the query touches: the projection and
    // predicate columns, sorted and deduplicated. row holds one cell per entry of needed.
    for (uint64_t c : projection) needed.push_back(c);
    for (auto& p : preds) needed.push_back(p.col);
    std::sort(needed.begin(), needed.end());
    needed.erase(std::unique(needed.begin(), needed.end()), needed.end());
    // Path-to-slot pairs, sorted, for cells_at. Columns without a path have no entry.
    std::vector<std::pair<std::string_view, size_t>> by_path;
    for (size_t i = 0; i < needed.size(); ++i)
        if (!sc.paths[needed[i]].empty()) by_path.emplace_back(sc.paths[needed[i]], i);
    std::sort(by_path.begin(), by_path.end());
    std::vector<size_t> ppos(preds.size()), jpos(w);
    // ppos and jpos give the slot in needed of each predicate and projection column. Example: with
    // needed {2,5,7}, column 5 sits at slot 1.
    for (size_t i = 0; i < preds.size(); ++i)
        ppos[i] = size_t(std::lower_bound(needed.begin(), needed.end(), preds[i].col) - needed.begin());
    for (size_t i = 0; i < w; ++i)
        jpos[i] = size_t(std::lower_bound(needed.begin(), needed.end(), projection[i]) - needed.begin());
    // The verbatim stream is split only when the map has verbatim lines. Checking the count up
    // front keeps vl[vi] in range, since vi advances once per zero byte.
    const size_t nverb = size_t(std::count(lm.begin(), lm.end(), uint8_t(0)));
    std::vector<std::string_view> vl;
    if (nverb) {
        out.lines_read = true;
        lines::split(verbatim, '\n', vl);
        if (vl.size() < nverb) damaged("fewer verbatim lines than the line map asks for");
    }
    std::vector<qj::Cell> row(needed.size());
    // cur[t] is template t's next unconsumed match; pos[t] is the current line number within
    // template t's text, counted by map bytes equal to t+1.
    std::vector<size_t> cur(subs.size(), 0), pos(subs.size(), 0);
    size_t vi = 0;
    for (uint8_t k : lm) {
        if (k == 0) {
            ++out.verbatim_lines;
            // A blank verbatim line still counts as a verbatim line read, but yields no row and
            // cannot match.
            if (qj::blank_line(vl[vi])) {  // no record
                ++vi;
                continue;
            }
            qj::cells_at(vl[vi++], by_path, row);
            // Predicates keep their union numbering here; ppos maps each one to its cell in row.
            if (!qj::row_passes(preds, ppos, row)) continue;
            ++out.matched;
            for (size_t i = 0; i < w; ++i) out.cells.push_back(row[jpos[i]]);
            continue;
        }
        const size_t t = k - 1;
        qj::ScanOut& o = per[t];
        // A template line is a match when the next recorded match's line number equals pos[t];
        // matches are consumed one by one in map order.
        if (cur[t] < o.lines.size() && o.lines[cur[t]] == pos[t]) {
            for (size_t i = 0; i < w; ++i) out.cells.push_back(std::move(o.cells[cur[t] * w + i]));
            ++out.matched;
            ++cur[t];
        }
        ++pos[t];
    }
}

}  // namespace qh7::qjson2
