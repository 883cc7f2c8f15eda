// Bindings of qh7_table's readers: the current segments, the segments of a point of the history,
// scans (a column named as the table's first header names it is read by its index in every
// segment), extraction, and the small command line. A reader that finds a segment gone takes
// the manifest a compaction saved and reads again from the start, so every row is answered once.
// `qh7_catalog.QH7Catalog`, `qh7reader.QH7Reader`, `qh7._extract_rows` and this module's
// `AppendableTable` are looked up at call time.
#include <nanobind/nanobind.h>
#include <Python.h>
#include <signal.h>
#include <algorithm>
#include <optional>
#include <cstdint>
#include <string>
#include <vector>
#include "common/errors.hpp"
#include "common/ledger.hpp"
#include "common/spool.hpp"
#include "py/escapes.hpp"
#include "py/program_exit.hpp"
#include "py/json_py.hpp"
#include "py/binding_kit.hpp"
#include "py/stop_py.hpp"
#include "qh7_table.hpp"
#include "qh7_table_cli.hpp"
#include "qh7_table_manifest.hpp"
#include "qh7_table_py.hpp"

namespace qh7table_py {

using namespace qh7py;
namespace tb = qh7::table;
namespace lg = qh7::ledger;

nb::list segment_paths(Table& t) {
    nb::list out;
    for (nb::handle r : nb::iter(t.manifest["segments"])) {
        nb::object f = r["file"];
        out.append(join(t.dir, checked_name(f)));
    }
    return out;
}

nb::list segments_as_of(Table& t, nb::object event_idx) {
    // An integer outside every history stands for the end it is beyond.
    int64_t idx;
    if (PyLong_Check(event_idx.ptr())) {
        int overflow = 0;
        long long v = PyLong_AsLongLongAndOverflow(event_idx.ptr(), &overflow);
        if (v == -1 && PyErr_Occurred()) throw nb::python_error();
        idx = overflow > 0 ? INT64_MAX : overflow < 0 ? INT64_MIN : int64_t(v);
    } else {
        idx = nb::cast<int64_t>(event_idx);
    }
    tb::Node m = snapshot(t.manifest);
    std::string dir = path_of(t.dir);
    std::vector<std::string> paths = unlocked([&] { return tb::segments_as_of(dir, m, idx); });
    nb::list out;
    for (auto& p : paths) out.append(fs_str(p));
    return out;
}

namespace {

// The table's column names: those of its first batch's header (the first segment that has
// any). A later batch is normally appended without a header line, so its segment knows no
// names; a name given to a scan is turned into its column's index, which every segment reads.
nb::object table_names(nb::handle entries) {
    for (nb::handle e : nb::iter(entries)) {
        nb::object ns = e["names"];
        if (!ns.is_none() && nb::len(ns)) return ns;
    }
    return nb::none();
}

// A column reference as every segment reads it: one of the table's names as its index; any
// other (an index, digit text, "c" and an index, a name that no first header holds) as given.
nb::object by_index(nb::handle names, nb::handle ref) {
    if (names.is_none() || !PyUnicode_Check(ref.ptr())) return nb::borrow(ref);
    std::string s = text_of(ref);
    std::string digits = !s.empty() && s[0] == '-' ? s.substr(1) : s;
    if (!digits.empty() && digits.find_first_not_of("0123456789") == std::string::npos) return nb::borrow(ref);
    if (auto k = qh7py::name_index(names, ref)) return nb::int_(*k);
    return nb::borrow(ref);
}

// The predicate with the table's names turned into indexes.
nb::object where_by_index(nb::handle names, nb::handle where) {
    if (names.is_none() || !PyDict_Check(where.ptr())) return nb::borrow(where);
    nb::dict out;
    for (auto [k, v] : nb::cast<nb::dict>(where)) out[by_index(names, k)] = v;
    return out;
}

nb::object select_by_index(nb::handle names, nb::handle select) {
    if (names.is_none() || !(PyList_Check(select.ptr()) || PyTuple_Check(select.ptr()))) return nb::borrow(select);
    nb::list out;
    for (nb::handle c : nb::iter(select)) out.append(by_index(names, c));
    return out;
}

nb::tuple catalog_scan(nb::handle paths, nb::handle where, nb::handle select) {
    nb::object cat = imp("qh7_catalog").attr("QH7Catalog")(paths);
    nb::object names = table_names(cat.attr("entries"));
    nb::object res = cat.attr("scan")(nb::arg("where") = where_by_index(names, where),
                                      nb::arg("select") = select_by_index(names, select));
    return nb::make_tuple(res[nb::int_(0)], res[nb::int_(1)]);
}

// Takes the manifest on disk when it is another than the one this instance last loaded or
// saved; false when it is the same (or gone).
bool take_newer_manifest(Table& t) {
    auto now = lg::read_if_exists(path_of(t.mpath));
    if (!now || now == t.disk_text) return false;
    t.manifest = parse_text(*now);
    t.disk_text = *now;
    return true;
}

// Runs a reading of the current segments. A segment file that is gone (a compaction beside
// this reader saved a manifest that no longer lists it, then removed it) makes the reader
// take the new manifest and read again from the start, so every row is answered once, from
// the new list; a file missing while the manifest stays as it was is the error it is.
template <class F>
auto over_current_segments(Table& t, F&& f) -> decltype(f()) {
    for (int tries = 0;; ++tries) {
        try {
            return f();
        } catch (nb::python_error& e) {
            if (!e.matches(PyExc_FileNotFoundError) || tries >= 100 || !take_newer_manifest(t)) throw;
        }
    }
}

}  // namespace

nb::tuple scan(Table& t, nb::object where, nb::object select) {
    return over_current_segments(t, [&] {
        nb::list paths = segment_paths(t);
        nb::tuple rs = catalog_scan(paths, where, select);
        nb::dict st = nb::cast<nb::dict>(builtin("dict")(rs[1]));
        nb::object total = st.attr("pop")("files_total", nb::int_(nb::len(nb::object(t.manifest["segments"]))));
        nb::object skipped = st.attr("pop")("files_skipped", nb::int_(0));
        nb::object scanned = st.attr("pop")("files_scanned", nb::int_(0));
        st["segments_total"] = total;
        st["segments_skipped"] = skipped;
        st["segments_scanned"] = scanned;
        return nb::make_tuple(rs[0], st);
    });
}

nb::tuple scan_as_of(Table& t, nb::object event_idx, nb::object where, nb::object select) {
    imp("qh7_catalog");
    nb::list paths = segments_as_of(t, event_idx);
    nb::tuple rs = catalog_scan(paths, where, select);
    nb::dict st = nb::cast<nb::dict>(builtin("dict")(rs[1]));
    st["as_of_event"] = event_idx;
    return nb::make_tuple(rs[0], st);
}

nb::dict extract(Table& t, nb::object out_qh7, nb::object where, nb::object select, nb::object as_of) {
    nb::object qh7 = imp("qh7");
    if (PyUnicode_Check(select.ptr())) {
        nb::list items;
        for (nb::handle p : nb::iter(select.attr("split")(","))) items.append(p.attr("strip")());
        select = items;
    }
    // The rows, and the names of the first segment, from one list of segments.
    nb::object rows, st;
    nb::list header;
    over_current_segments(t, [&] {
        nb::tuple rs = as_of.is_none() ? scan(t, where, select) : scan_as_of(t, as_of, where, select);
        rows = rs[0];
        st = rs[1];
        header = nb::list();
        if (!select.is_none() && truthy(select)) {
            for (nb::handle c : nb::iter(select)) header.append(c);
        } else {
            nb::object reader = imp("qh7reader");
            nb::list paths = segment_paths(t);
            nb::object names = nb::list();
            if (nb::len(paths)) {
                names = reader.attr("QH7Reader")(paths[0]).attr("column_names");
                if (PyCallable_Check(names.ptr())) names = names();
            }
            if (truthy(names)) {
                for (nb::handle c : nb::iter(names)) header.append(c);
            } else if (truthy(rows)) {
                for (auto& c : tb::default_header(nb::len(nb::object(rows[nb::int_(0)])))) header.append(utf8_str(c));
            }
        }
    });
    qh7.attr("_extract_rows")(out_qh7, header, rows);
    nb::dict r;
    r["out"] = out_qh7;
    r["rows"] = nb::int_(nb::len(rows));
    r["matched"] = has_key(st, "matched") ? nb::object(st["matched"]) : nb::object(nb::int_(nb::len(rows)));
    return r;
}


namespace {

// ---------------------------------------------------------------- command line
const char* const TABLE_USAGE =
    "usage: qh7_table <dir> append <csv> [--delim D] [--again] | <dir> scan [col:lo:hi] | <dir> stats";

// A mistake in the command line: one line on standard error, status 2.
[[noreturn]] void usage_line(const std::string& what) {
    print_err("qh7_table: error: " + what);
    system_exit(2);
}

// The column of a command-line scan must be one of the table's: an index below the widest
// segment's column count, or a name (or "c" and an index) that some segment has.
void check_scan_column(nb::handle t, nb::handle col) {
    nb::object RR = imp("qh7_rangereader").attr("RangeReader");
    std::vector<tb::SegmentColumns> segs;
    for (nb::handle p : nb::cast<nb::list>(t.attr("segment_paths")())) {
        nb::object r = RR(p);
        // A segment of a batch without a header line has no names, only its columns.
        nb::object ns = r.attr("column_names")();
        tb::SegmentColumns s;
        s.ncols = nb::cast<size_t>(nb::object(r.attr("_meta"))["ncols"]);
        r.attr("close")();
        if (!ns.is_none()) {
            s.names.emplace();
            for (nb::handle n : ns) s.names->push_back(text_of(n));
        }
        segs.push_back(std::move(s));
    }
    std::string c = text_of(col);
    if (auto fault = tb::scan_column_fault(c, segs))
        usage_line("no column " + (fault.by_index ? c : qh7py::repr(col)) + fault.have);
}

}  // namespace

int table_main() {
    nb::object argv = imp("sys").attr("argv")[nb::slice(nb::int_(1), nb::none(), nb::none())];
    qh7py::check_plain_args(argv, "qh7_table", TABLE_USAGE, {"--delim", "--again"});
    std::vector<std::optional<std::string>> words = qh7py::words_of(argv);
    tb::TableCommand c;
    try {
        c = tb::parse_table_command(
            words, [&](size_t i) { return qh7py::repr(argv[nb::int_(i)]); },
            [](const std::string& d) { return delim_problem(utf8_str(d)); });
    } catch (const tb::CommandMistake& e) {
        if (e.with_usage) qh7py::usage_error("qh7_table", TABLE_USAGE, e.what());
        usage_line(e.what());
    }
    bool append = c.op == tb::TableCommand::APPEND, scanning = c.op == tb::TableCommand::SCAN;
    nb::object d = argv[nb::int_(0)];
    nb::object delim = c.delim_word ? nb::object(argv[nb::int_(*c.delim_word)])
                       : c.delim_text ? nb::object(utf8_str(*c.delim_text)) : nb::none();
    nb::list files;
    for (size_t i : c.files) files.append(argv[nb::int_(i)]);
    nb::object where = nb::none(), scan_col = nb::none();
    if (scanning && !c.files.empty()) {
        const auto& word = words[c.files[0]];
        if (!word) nb::object(files[0]).attr("split")(":");  // no text: the interpreter's own error
        auto parts = word ? tb::scan_range(*word) : std::nullopt;
        if (!parts) qh7py::usage_error("qh7_table", TABLE_USAGE, "a range is col:lo:hi, not " + qh7py::repr(files[0]));
        nb::object lo = qh7py::plain_number(utf8_str((*parts)[1]), "int", "lo", "qh7_table", TABLE_USAGE);
        nb::object hi = qh7py::plain_number(utf8_str((*parts)[2]), "int", "hi", "qh7_table", TABLE_USAGE);
        scan_col = utf8_str((*parts)[0]);
        nb::dict w;
        w[scan_col] = nb::make_tuple(lo, hi);
        where = w;
    }
    // Only append makes a table, and only from a batch it can read (one read once, such as
    // standard input, is opened only by the append itself); scan and stats read one that must
    // be there.
    if (append && !qh7spool::needs_spool(path_of(files[0]))) builtin("open")(files[0], "rb").attr("close")();
    else if (!append) qh7py::require_dir(d);
    // Ctrl-C and SIGTERM end the command within moments (the compressor child goes with it).
    qh7py::StopOnSignal stop_on_signal;
    nb::object t = mod_attr("AppendableTable")(d);
    if (append) {
        // Other writers may append between this open and the lock: the append takes the
        // manifest as it is once the lock is held. An interruption by the user ends it in
        // one line that says whether the batch went in, status 130 (143 after SIGTERM).
        nb::object rec;
        try {
            rec = t.attr("append_csv")(files[0], nb::arg("delim") = delim, nb::arg("reread") = true,
                                       nb::arg("again") = nb::bool_(c.again));
            print(qh7py::repr(rec));
            print(qh7py::repr(t.attr("stats")()));
        } catch (nb::python_error& e) {
            if (!e.matches(PyExc_KeyboardInterrupt)) throw;
            std::string said = text_of(builtin("str")(e.value()));
            print_err(tb::interrupted_line(said, rec.is_valid() ? std::optional(text_of(rec["file"])) : std::nullopt));
            system_exit(qh7py::stopped_by() == SIGTERM ? 143 : 130);
        }
        return 0;
    }
    if (scanning) {
        Table& tt = nb::cast<Table&>(t);
        nb::object rs = over_current_segments(tt, [&] {
            if (!where.is_none()) check_scan_column(t, scan_col);
            return nb::object(t.attr("scan")(nb::arg("where") = where));
        });
        nb::object rows = rs[nb::int_(0)];
        print(std::to_string(nb::len(rows)) + " rows; " + text_of(qh7py::json::dumps(rs[nb::int_(1)], qh7::json::Format(), JSON_DEPTH)));
    }
    print(qh7py::repr(t.attr("stats")()));
    return 0;
}


}  // namespace qh7table_py
