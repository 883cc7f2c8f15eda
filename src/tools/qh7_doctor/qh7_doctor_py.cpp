// Bindings of qh7_doctor: candidates, bounded samples, the measurement through the real
// pipeline, the scan with its table and totals, the HTML page and the command line.
#include <nanobind/nanobind.h>
#include <nanobind/stl/string.h>
#include <string>
#include "common/fileio.hpp"
#include "common/json.hpp"
#include "common/textfmt.hpp"
#include "common/tmpwrite.hpp"
#include "py/program_exit.hpp"
#include "common/stop.hpp"
#include "py/binding_kit.hpp"
#include "py/service_stop.hpp"
#include "py/stop_py.hpp"
#include "qh7_doctor.hpp"
#include "tools/tools_glue_py.hpp"

namespace nb = nanobind;
using namespace qh7tools;
using qh7py::print;
namespace dr = qh7::doctor;

namespace {

const char* const SKIP[] = {".gz",  ".zst", ".xz",  ".zip", ".bz2", ".7z",  ".qh7",  ".png",
                            ".jpg", ".jpeg", ".mp4", ".pdf", ".gif", ".woff", ".woff2"};

nb::object mod() { return import("qh7_doctor"); }

nb::list candidates(nb::handle root, nb::handle max_files) {
    nb::object os = import("os"), osp = import("os.path");
    nb::object skip = mod().attr("SKIP_EXT");
    long long limit = clamp_ll(max_files);
    nb::list out;
    for (nb::handle t : os.attr("walk")(root)) {
        nb::object dir = t[0];
        nb::list names = nb::borrow<nb::list>(import("builtins").attr("sorted")(t[2]));
        for (nb::handle n : names) {
            nb::object ext = osp.attr("splitext")(n)[1].attr("lower")();
            if (nb::cast<bool>(skip.attr("__contains__")(ext))) continue;
            nb::object p = osp.attr("join")(dir, n);
            if (!nb::cast<bool>(osp.attr("isfile")(p))) continue;
            if (clamp_ll(osp.attr("getsize")(p)) == 0) continue;
            out.append(p);
            if ((long long)nb::len(out) >= limit) return out;
        }
    }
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
    return nb::make_tuple(qh7py::to_bytes(s.data), nb::int_(s.size));
}

nb::dict measure(nb::handle path, nb::handle sample_mb) {
    nb::object q = import("qh7");
    nb::object mib = nb::int_(1024 * 1024);
    nb::object limit = nb::steal(PyNumber_Multiply(sample_mb.ptr(), mib.ptr()));
    if (!limit.is_valid()) throw nb::python_error();
    nb::tuple smp = sample_py(path, nb::steal(PyNumber_Index(limit.ptr())));
    nb::object data = smp[0], size = smp[1];
    nb::object src = make_temp();
    nb::object out;
    try {
        out = make_temp(".qh7");
    } catch (...) {
        remove_quietly(src);
        throw;
    }
    auto cleanup = [&] {
        remove_quietly(src);
        remove_quietly(out);
    };
    try {
        {
            qh7py::View dv(data);
            std::string sp = qh7py::path_of(src);
            nb::gil_scoped_release g;
            qh7::io::write_atomic(sp, dv.sv());
        }
        nb::object domain, delim;
        try {
            nb::tuple sel = nb::borrow<nb::tuple>(q.attr("auto_select")(src));
            domain = sel[0];
            delim = sel[1];
        } catch (nb::python_error& e) {
            if (!e.matches(PyExc_Exception)) throw;
            domain = nb::str("log");
            delim = nb::str(",");
        }
        nb::object use = (nb::isinstance<nb::str>(delim) && nb::len(delim) > 0) ? delim : nb::str(",");
        auto note = [&](const std::string& err) {
            nb::dict r;
            r["file"] = path;
            r["size"] = size;
            r["error"] = nb::str(err.c_str());
            return r;
        };
        try {
            call(q.attr("compress"), {domain, src, out}, {{"delimiter", use}, {"quiet", nb::bool_(true)}});
        } catch (nb::python_error& e) {
            if (e.matches(PyExc_SystemExit)) {
                nb::dict r = note("did not verify (gate refused)");
                cleanup();
                return r;
            }
            if (!e.matches(PyExc_Exception)) throw;
            nb::dict r = note(kind_of(e));
            cleanup();
            return r;
        }
        std::string op = qh7py::path_of(out);
        long long o;
        int id = -1;
        {
            nb::gil_scoped_release g;
            std::string arc = qh7::io::read_file(op);
            o = (long long)arc.size();
            if (arc.size() > 4) id = uint8_t(arc[4]);
        }
        long long raw_id = clamp_ll(q.attr("RAW_ID"));
        size_t n = nb::len(data);
        nb::dict r;
        r["file"] = path;
        r["size"] = size;
        r["sample"] = nb::int_(n);
        r["out"] = nb::int_(o);
        r["ratio"] = nb::float_(o == 0 ? 0.0 : double(n) / double(o));
        r["codec"] = domain;
        r["raw_fallback"] = nb::bool_(id == raw_id);
        cleanup();
        return r;
    } catch (...) {
        cleanup();
        throw;
    }
}

// An inserted text, HTML-escaped (html.escape with quote=True).
std::string esc(nb::handle s) { return text(call(import("html").attr("escape"), {s}, {{"quote", nb::bool_(true)}})); }

nb::object get(nb::handle row, const char* key) { return row.attr("get")(key); }
bool truthy(nb::handle o) { return PyObject_IsTrue(o.ptr()) == 1; }
double as_double(nb::handle o) { return nb::cast<double>(nb::float_(o)); }
std::string rate_text(nb::handle rate) { return qh7::json::repr_double(as_double(rate)); }
std::string grouped_int(nb::handle v) { return grouped_of(v); }

nb::object relpath(nb::handle file, nb::handle root) { return import("os.path").attr("relpath")(file, root); }

void write_html(nb::handle path, nb::handle root, nb::handle rows, nb::handle total, nb::handle est_after,
                nb::handle yearly, nb::handle rate, nb::handle sample_mb) {
    nb::object osp = import("os.path");
    std::string body;
    for (nb::handle r : nb::iter(rows)) {
        body += "<tr><td>" + esc(relpath(get(r, "file"), root)) + "</td><td>" + grouped_int(get(r, "size")) + "</td>";
        nb::object err = get(r, "error");
        if (truthy(err)) {
            body += "<td>-</td><td>-</td><td>" + esc(err) + "</td>";
        } else {
            std::string prov;
            if (truthy(get(r, "raw_fallback"))) {
                prov = "ties xz \u2014 no structural win";
            } else {
                nb::object smp = get(r, "sample"), size = get(r, "size");
                nb::object least = import("builtins").attr("min")(smp, size);
                prov = "measured on first " + text(least) + " bytes";
            }
            body += "<td>" + esc(get(r, "codec")) + "</td><td>" + qh7::fmt::fixed(as_double(get(r, "ratio")), 2) +
                    "x</td><td>" + prov + "</td>";
        }
        body += "</tr>";
    }
    dr::Page p;
    p.folder = esc(osp.attr("basename")(osp.attr("abspath")(root)));
    p.sample_mb = text(sample_mb);
    p.total_gb = qh7::fmt::fixed(as_double(total) / 1e9, 3);
    p.after_gb = qh7::fmt::fixed(as_double(est_after) / 1e9, 3);
    p.yearly = grouped_fixed0(nb::float_(yearly));
    p.rate = rate_text(rate);
    p.rows = std::move(body);
    std::string page = dr::render_page(p);
    std::string target = qh7py::path_of(path);
    nb::gil_scoped_release g;
    qh7::io::write_atomic(target, page);
}

// How far the scan under way got, for its line at a stop: files measured of files to measure.
size_t g_measured = 0, g_to_measure = 0;

nb::object scan(nb::handle root, nb::handle sample_mb, nb::handle max_files, nb::handle rate, nb::handle report) {
    qh7py::require_dir(root);  // os.walk of a mistyped name would report an empty folder
    nb::object m = mod();
    nb::list files = nb::borrow<nb::list>(m.attr("_candidates")(root, max_files));
    nb::list rows;
    nb::object time = import("time").attr("time");
    double t0 = nb::cast<double>(time());
    nb::object measure_fn = m.attr("measure");
    g_measured = 0;
    g_to_measure = nb::len(files);
    for (nb::handle p : files) {
        rows.append(measure_fn(p, sample_mb));
        g_measured = nb::len(rows);
    }

    // The totals as the interpreter sums them: the quotients first (a float sum from 0), then
    // the sizes counted whole.
    nb::object total = nb::int_(0), whole = nb::int_(0), parts = nb::int_(0);
    for (nb::handle r : rows) {
        nb::object size = get(r, "size"), ratio = get(r, "ratio");
        total = total + size;
        if (!ratio.is_none() && truthy(ratio)) parts = nb::steal(PyNumber_Add(parts.ptr(), nb::steal(PyNumber_TrueDivide(size.ptr(), ratio.ptr())).ptr()));
        else whole = whole + size;
        if (!parts.is_valid()) throw nb::python_error();
    }
    nb::object est = nb::steal(PyNumber_Add(parts.ptr(), whole.ptr()));
    nb::object diff = nb::steal(PyNumber_Subtract(total.ptr(), est.ptr()));
    nb::object saved = truthy(nb::steal(PyObject_RichCompare(diff.ptr(), nb::int_(0).ptr(), Py_GT))) ? diff : nb::object(nb::int_(0));
    double yearly = as_double(saved) / 1e9 * as_double(rate) * 12;

    print(qh7::fmt::left("file", 50) + " " + qh7::fmt::right("size", 10) + " " + qh7::fmt::right("codec", 9) + " " +
          qh7::fmt::right("sample ratio", 12) + "  note");
    for (nb::handle r : rows) {
        nb::object rel = relpath(get(r, "file"), root);
        std::string name = qh7::fmt::left(text(rel.attr("__getitem__")(nb::slice(nb::none(), nb::int_(50), nb::none()))), 50);
        std::string size = qh7::fmt::right(grouped_int(get(r, "size")), 10);
        nb::object err = get(r, "error");
        if (truthy(err)) {
            print(name + " " + size + " " + qh7::fmt::right("-", 9) + " " + qh7::fmt::right("-", 12) + "  " + text(err));
        } else {
            std::string note = truthy(get(r, "raw_fallback")) ? "ties xz -- no structural win" : "measured";
            print(name + " " + size + " " + qh7::fmt::right(text(get(r, "codec")), 9) + " " +
                  qh7::fmt::right(qh7::fmt::fixed(as_double(get(r, "ratio")), 2), 11) + "x  " + note);
        }
    }
    double elapsed = nb::cast<double>(time()) - t0;
    print("\nscanned " + std::to_string(nb::len(rows)) + " file(s), " + qh7::fmt::fixed(as_double(total) / 1e9, 3) +
          " GB in " + qh7::fmt::fixed(elapsed, 0) + "s (sample=" + text(sample_mb) +
          " MB/file -- ratios measured, totals extrapolated)");
    print("projected after QH-7: " + qh7::fmt::fixed(as_double(est) / 1e9, 3) + " GB  -> ~$" +
          grouped_fixed0(nb::float_(yearly)) + "/yr storage at $" + rate_text(rate) + "/GB-mo (assumption)");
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
    qh7py::StopOnSignal stop_on_signal;
    g_measured = g_to_measure = 0;
    auto stopped = [] {
        try {
            flush_stdout();
        } catch (nb::python_error&) {
        }
        qh7py::exit_stopped("qh7_doctor", std::to_string(g_measured) + " of " + std::to_string(g_to_measure) +
                                              " files measured, no report written");
    };
    try {
        run_main();
    } catch (nb::python_error& e) {
        if (!e.matches(PyExc_KeyboardInterrupt)) throw;
        stopped();
    } catch (const qh7::Interrupted&) {
        stopped();
    }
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
    nb::object a = parser.attr("parse_args")(
        import("sys").attr("argv").attr("__getitem__")(nb::slice(nb::int_(1), nb::none(), nb::none())));
    if (clamp_ll(a.attr("sample_mb")) < 1) s.attr("error")("argument --sample-mb: must be at least 1");
    mod().attr("scan")(a.attr("path"), a.attr("sample_mb"), a.attr("max_files"), a.attr("rate_storage"),
                       a.attr("report"));
}

}  // namespace

QH7_MODULE(qh7_doctor, m) {
    qh7py::install(m);
    import("qh7");  // the pipeline must be there: loading fails without it
    nb::object skip = nb::steal(PySet_New(nullptr));
    for (const char* e : SKIP) PySet_Add(skip.ptr(), nb::str(e).ptr());
    m.attr("SKIP_EXT") = skip;
    m.def("_candidates", &candidates, nb::arg("root"), nb::arg("max_files"));
    m.def("_sample", &sample_py, nb::arg("path"), nb::arg("sample_bytes"),
          "First sample_bytes of the file, cut at a newline so line codecs see whole rows.");
    m.def("measure", &measure, nb::arg("path"), nb::arg("sample_mb") = 8,
          "Run the REAL pipeline (auto-select + gated compress) on a bounded sample.\n"
          "Returns dict(file, size, sample, out, ratio, codec, raw_fallback) or an error note.");
    m.def("_write_html", &write_html, nb::arg("path"), nb::arg("root"), nb::arg("rows"), nb::arg("total"),
          nb::arg("est_after"), nb::arg("yearly"), nb::arg("rate"), nb::arg("sample_mb"));
    m.def("scan", &scan, nb::arg("root"), nb::arg("sample_mb") = 8, nb::arg("max_files") = 200,
          nb::arg("rate_storage") = 0.023, nb::arg("report").none() = nb::none());
    m.def("main", &main_py);
    qh7py::def_entry(m, "qh7_doctor");
}
