// Bindings of qh7_doctor: candidates, bounded samples, the measurement through the real
// pipeline, the scan with its table and totals, the HTML page and the command line.
#include <nanobind/nanobind.h>
#include <nanobind/stl/string.h>
#include <string>
#include <vector>
#include "common/json.hpp"
#include "common/textfmt.hpp"
#include "common/tmpwrite.hpp"
#include "py/program_exit.hpp"
#include "py/binding_kit.hpp"
#include "qh7_doctor.hpp"
#include "tools/tools_glue_py.hpp"

namespace nb = nanobind;
using namespace qh7tools;
using qh7py::print;
namespace dr = qh7::doctor;

namespace {

// Looked up by name on each call, so scan and candidates use whatever SKIP_EXT, _candidates,
// measure and _write_html the module holds at that time.
nb::object mod() { return import("qh7_doctor"); }

// The walk runs with the GIL released, so the skipped callback takes the GIL back for every name
// it is asked about.
nb::list candidates(nb::handle root, nb::handle max_files) {
    nb::object osp = import("os.path");
    nb::object skip = mod().attr("SKIP_EXT");
    long long limit = clamp_ll(max_files);
    nb::object top = import("os").attr("fspath")(root);
    // Under a bytes top the walk's names and paths are bytes.
    const bool as_bytes = PyBytes_Check(top.ptr());
    // Each name and path goes back to Python as the same type as the top: bytes for a bytes root,
    // str otherwise.
    auto name_of = [&](const std::string& n) { return as_bytes ? nb::object(qh7py::to_bytes(n)) : qh7py::fs_str(n); };
    auto skipped = [&](const std::string& n) {
        nb::gil_scoped_acquire held;
        // splitext gives only the last suffix, lowercased, so "a.tar.GZ" tests as ".gz".
        nb::object ext = osp.attr("splitext")(name_of(n))[1].attr("lower")();
        return nb::cast<bool>(skip.attr("__contains__")(ext));
    };
    std::string r = qh7py::path_of(top);
    std::vector<std::string> found;
    {
        // Directory reads and stats run without the GIL.
        nb::gil_scoped_release g;
        found = dr::candidates(r, limit, skipped);
    }
    nb::list out;
    for (const std::string& p : found) out.append(name_of(p));
    return out;
}

nb::tuple sample_py(nb::handle path, nb::handle sample_bytes) {
    std::string p = qh7py::path_of(path);
    long long limit = clamp_ll(sample_bytes);
    dr::Sample s;
    {
        nb::gil_scoped_release g;
        s = dr::read_sample(p, limit);
    }
    // Returns the sample bytes and the file's size when it was read.
    return nb::make_tuple(qh7py::to_bytes(s.data), nb::int_(s.size));
}

nb::dict measure(nb::handle path, nb::handle sample_mb) {
    nb::object q = import("qh7");
    // The product is taken in Python and must be a whole number: 8 gives 8388608, while 0.5 gives
    // the float 524288.0, which PyNumber_Index refuses.
    nb::object limit = nb::steal(PyNumber_Index((sample_mb * nb::int_(1024 * 1024)).ptr()));
    if (!limit.is_valid()) throw nb::python_error();  // a sample size that is no whole number
    long long lim = clamp_ll(limit);
    std::string p = qh7py::path_of(path);
    // select fills these and compress and the result read them; capturing by reference holds
    // because dr::measure returns before this frame ends.
    nb::object domain, delim;
    dr::MeasureIo io;
    // Each callback is called from dr::measure with the GIL released, so each takes it back first.
    io.temp_dir = [] {
        nb::gil_scoped_acquire held;
        return qh7py::temp_dir();
    };
    io.select = [&](const std::string& src) {
        nb::gil_scoped_acquire held;
        std::tie(domain, delim) = codec_choice(q, qh7py::fs_str(src));
    };
    io.compress = [&](const std::string& src, const std::string& out) {
        nb::gil_scoped_acquire held;
        // Falls back to "," when the choice gave no delimiter, or one that is not a non-empty str.
        nb::object use = (nb::isinstance<nb::str>(delim) && nb::len(delim) > 0) ? delim : nb::str(",");
        dr::Encoded r;
        try {
            call(q.attr("compress"), {domain, qh7py::fs_str(src), qh7py::fs_str(out)},
                 {{"delimiter", use}, {"quiet", nb::bool_(true)}});
        } catch (nb::python_error& e) {
            // A SystemExit from compress counts as the verify gate's refusal, and any other
            // Exception as a failure named by its kind. Anything outside Exception, such as
            // KeyboardInterrupt, is rethrown through dr::measure, whose temporary files are still
            // removed.
            if (e.matches(PyExc_SystemExit)) {
                r.kind = dr::Encoded::Refused;
            } else {
                if (!e.matches(PyExc_Exception)) throw;
                r.kind = dr::Encoded::Failed;
                r.error = kind_of(e);
            }
        }
        return r;
    };
    dr::Measured m;
    {
        nb::gil_scoped_release g;
        m = dr::measure(p, lim, io);
    }
    nb::dict r;
    // The path object is kept as the caller gave it, so relpath later works on the same str or
    // bytes.
    r["file"] = path;
    r["size"] = nb::int_(m.size);
    // An error row holds only file, size and error; scan and write_html tell such rows apart by a
    // truthy "error".
    if (m.error) {
        r["error"] = nb::str(m.error->c_str());
        return r;
    }
    long long raw_id = clamp_ll(q.attr("RAW_ID"));
    r["sample"] = nb::int_(m.sample);
    r["out"] = nb::int_(m.out);
    r["ratio"] = nb::float_(m.ratio());
    r["codec"] = domain;
    // The fallback flag compares the archive's byte 4 with the pipeline's RAW_ID.
    r["raw_fallback"] = nb::bool_(m.id == raw_id);
    return r;
}

// An inserted text, HTML-escaped (html.escape with quote=True).
std::string esc(nb::handle s) { return text(call(import("html").attr("escape"), {s}, {{"quote", nb::bool_(true)}})); }

// Read through .get, so a missing key gives None, which tests false.
nb::object get(nb::handle row, const char* key) { return row.attr("get")(key); }
// An object whose truth test raises (-1) counts as false.
bool truthy(nb::handle o) { return PyObject_IsTrue(o.ptr()) == 1; }
// Converts through float(), so int sizes and totals are accepted.
double as_double(nb::handle o) { return nb::cast<double>(nb::float_(o)); }
std::string rate_text(nb::handle rate) { return qh7::json::repr_double(as_double(rate)); }

nb::object relpath(nb::handle file, nb::handle root) { return import("os.path").attr("relpath")(file, root); }

void write_html(nb::handle path, nb::handle root, nb::handle rows, nb::handle total, nb::handle est_after,
                nb::handle yearly, nb::handle rate, nb::handle sample_mb) {
    nb::object osp = import("os.path");
    std::vector<dr::PageRow> page;
    for (nb::handle r : nb::iter(rows)) {
        dr::PageRow row;
        row.file = esc(relpath(get(r, "file"), root));
        row.size = grouped_of(get(r, "size"));
        nb::object err = get(r, "error");
        if (truthy(err)) {
            row.error = esc(err);
        } else {
            row.raw_fallback = truthy(get(r, "raw_fallback"));
            // least is min(sample, size) as text, filled only for rows that are not raw ties.
            if (!row.raw_fallback) row.least = text(import("builtins").attr("min")(get(r, "sample"), get(r, "size")));
            row.codec = esc(get(r, "codec"));
            row.ratio = as_double(get(r, "ratio"));
        }
        page.push_back(std::move(row));
    }
    dr::Page p;
    // The title uses the last component of the absolute root, so "." shows the current folder's
    // name.
    p.folder = esc(osp.attr("basename")(osp.attr("abspath")(root)));
    p.sample_mb = text(sample_mb);
    p.total_gb = qh7::fmt::fixed(as_double(total) / 1e9, 3);
    p.after_gb = qh7::fmt::fixed(as_double(est_after) / 1e9, 3);
    p.yearly = grouped_fixed0(nb::float_(yearly));
    p.rate = rate_text(rate);
    p.rows = dr::page_rows(page);
    std::string html = dr::render_page(p);
    std::string target = qh7py::path_of(path);
    // Every Python value is converted before this point, so the GIL is released only for the
    // write.
    nb::gil_scoped_release g;
    qh7::io::write_atomic(target, html);
}

// How far the scan under way got, for its line at a stop: files measured of files to measure.
size_t g_measured = 0, g_to_measure = 0;

nb::object scan(nb::handle root, nb::handle sample_mb, nb::handle max_files, nb::handle rate, nb::handle report) {
    qh7py::require_dir(root);  // os.walk of a mistyped name would report an empty folder
    nb::object m = mod();
    // The file list comes through the module's _candidates, so it holds str or bytes paths to
    // match root.
    nb::list files = nb::borrow<nb::list>(m.attr("_candidates")(root, max_files));
    nb::list rows;
    nb::object time = import("time").attr("time");
    double t0 = nb::cast<double>(time());
    nb::object measure_fn = m.attr("measure");
    // Reset before measuring, so a stop message counts only this scan.
    g_measured = 0;
    g_to_measure = nb::len(files);
    for (nb::handle p : files) {
        rows.append(measure_fn(p, sample_mb));
        g_measured = nb::len(rows);
    }

    // The totals as the interpreter sums them: the quotients first (a float sum from 0), then
    // the sizes counted whole.
    nb::object total = nb::int_(0), whole = nb::int_(0), parts = nb::int_(0);
    // Rows with no ratio or a zero ratio, which includes every error row, count at full size. For
    // example, size 1000 at ratio 4.0 adds 250.0, an error row of 500 adds 500, so est is 750.0 of
    // a 1500 total.
    for (nb::handle r : rows) {
        nb::object size = get(r, "size"), ratio = get(r, "ratio");
        total = total + size;
        if (!ratio.is_none() && truthy(ratio)) parts = parts + size / ratio;
        else whole = whole + size;
    }
    nb::object est = parts + whole, diff = total - est;
    // Ratios below 1 can make est exceed total; savings are then floored at 0.
    nb::object saved = diff > nb::int_(0) ? diff : nb::object(nb::int_(0));
    // Saved decimal GB times the monthly rate times 12: 5e9 bytes saved at 0.023 gives 1.38.
    double yearly = as_double(saved) / 1e9 * as_double(rate) * 12;

    print(dr::table_header());
    for (nb::handle r : rows) {
        dr::TableRow row;
        nb::object rel = relpath(get(r, "file"), root);
        // The relative path is sliced [:50] in Python, so the cut counts characters, not bytes.
        row.name = text(rel.attr("__getitem__")(nb::slice(nb::none(), nb::int_(50), nb::none())));
        row.size = grouped_of(get(r, "size"));
        nb::object err = get(r, "error");
        if (truthy(err)) {
            row.error = text(err);
        } else {
            row.raw_fallback = truthy(get(r, "raw_fallback"));
            row.codec = text(get(r, "codec"));
            row.ratio = as_double(get(r, "ratio"));
        }
        print(dr::table_line(row));
    }
    double elapsed = nb::cast<double>(time()) - t0;
    print(dr::scanned_line(nb::len(rows), as_double(total), elapsed, text(sample_mb)));
    print(dr::projected_line(as_double(est), grouped_fixed0(nb::float_(yearly)), rate_text(rate)));
    // An empty string or other false report skips the page.
    if (!report.is_none() && truthy(report)) {
        m.attr("_write_html")(report, root, rows, total, est, nb::float_(yearly), rate, sample_mb);
        print("report written: " + text(report));
    }
    return rows;
}

void run_main();

// Ctrl-C or SIGTERM stops the scan within moments (each sample's encode looks at the stop flag,
// and its temporary files go); one line says how far it got.
void main_py() {
    // Zeroed first, so a stop before the scan begins reports 0 of 0.
    g_measured = g_to_measure = 0;
    stoppable_main("qh7_doctor", run_main, [] {
        return std::to_string(g_measured) + " of " + std::to_string(g_to_measure) + " files measured, no report written";
    }, true);
}

void run_main() {
    nb::object ap = import("argparse");
    nb::object b = import("builtins");
    nb::object parser = call(ap.attr("ArgumentParser"), {}, {{"prog", nb::str("qh7_doctor")}});
    nb::object subs = call(parser.attr("add_subparsers"), {}, {{"dest", nb::str("cmd")}});
    subs.attr("required") = true;
    nb::object s = subs.attr("add_parser")("scan");
    add(s, {"path"});
    add(s, {"--sample-mb"}, {{"type", b.attr("int")}, {"default", nb::int_(8)}});
    add(s, {"--max-files"}, {{"type", b.attr("int")}, {"default", nb::int_(200)}});
    add(s, {"--rate-storage"}, {{"type", b.attr("float")}, {"default", nb::float_(0.023)},
                                {"help", nb::str("$/GB-month (default 0.023 = S3 standard, docs/PRICING.md)")}});
    add(s, {"--report"}, {{"default", nb::none()}, {"help", nb::str("write a self-contained HTML report here")}});
    nb::object a = parser.attr("parse_args")(argv_tail());
    // argparse's error prints the usage and exits through SystemExit, so a sample size below 1
    // never reaches scan.
    if (clamp_ll(a.attr("sample_mb")) < 1) s.attr("error")("argument --sample-mb: must be at least 1");
    mod().attr("scan")(a.attr("path"), a.attr("sample_mb"), a.attr("max_files"), a.attr("rate_storage"),
                       a.attr("report"));
}

}  // namespace

QH7_MODULE(qh7_doctor, m) {
    qh7py::install(m);
    import("qh7");  // the pipeline must be there: loading fails without it
    // SKIP_EXT is exposed as a Python set of str; candidates reads the set back from the module on
    // each call.
    nb::object skip = nb::steal(PySet_New(nullptr));
    for (const char* e : dr::SKIP_EXT) PySet_Add(skip.ptr(), nb::str(e).ptr());
    m.attr("SKIP_EXT") = skip;
    m.def("_candidates", &candidates, nb::arg("root"), nb::arg("max_files"));
    m.def("_sample", &sample_py, nb::arg("path"), nb::arg("sample_bytes"),
          "First sample_bytes of the file, cut at a newline so line codecs see whole rows.");
    m.def("measure", &measure, nb::arg("path"), nb::arg("sample_mb") = 8,
          "Run the REAL pipeline (auto-select + gated compress) on a bounded sample.\n"
          "Returns dict(file, size, sample, out, ratio, codec, raw_fallback) or an error note.");
    m.def("_write_html", &write_html, nb::arg("path"), nb::arg("root"), nb::arg("rows"), nb::arg("total"),
          nb::arg("est_after"), nb::arg("yearly"), nb::arg("rate"), nb::arg("sample_mb"));
    // These defaults repeat the command line's, so scan() and "scan PATH" measure alike.
    m.def("scan", &scan, nb::arg("root"), nb::arg("sample_mb") = 8, nb::arg("max_files") = 200,
          nb::arg("rate_storage") = 0.023, nb::arg("report").none() = nb::none());
    m.def("main", &main_py);
    qh7py::def_entry(m, "qh7_doctor");
}
