// Bindings of qh7_live: a line stream on standard input sealed into segments of an appendable
// table every N lines, or when a line comes S seconds or more after the last seal.
//
// Standard input is read as bytes (descriptor 0) without the interpreter lock; an interrupt
// stops the reading, and what is buffered is sealed once. A batch whose append fails is kept
// in its file and named on standard error. `qh7_table.AppendableTable` is looked up per run.
#include <nanobind/nanobind.h>
#include <Python.h>
#include <unistd.h>
#include <algorithm>
#include <cerrno>
#include <string>
#include <vector>
#include "common/errors.hpp"
#include "common/tmpwrite.hpp"
#include "py/kit.hpp"
#include "qh7_live.hpp"

namespace nb = nanobind;
using namespace qh7py;
namespace lv = qh7::live;

namespace {

nb::object imp(const char* name) { return nb::module_::import_(name); }

struct Run {
    nb::object t;
    std::string buf;  // the lines since the last seal, byte for byte
    size_t lines = 0;
    double t_batch = 0, t0 = 0;
    nb::object total_rows = nb::int_(0), total_in = nb::int_(0), total_out = nb::int_(0);
    bool quiet = false;
};

size_t n_segments(nb::handle t) { return nb::len(nb::object(nb::object(t.attr("manifest"))["segments"])); }

void flush_stdout() { imp("sys").attr("stdout").attr("flush")(); }

void seal(Run& r) {
    if (r.lines == 0) return;
    nb::object os = imp("os");
    nb::object made = imp("tempfile").attr("mkstemp")(nb::arg("suffix") = ".batch");
    os.attr("close")(made[0]);
    nb::object path = made[1];
    std::string p = path_of(path);
    try {
        nb::gil_scoped_release unlocked;
        qh7::io::write_atomic(p, r.buf);
    } catch (...) {
        ::unlink(p.c_str());
        throw;
    }
    size_t before = n_segments(r.t);
    nb::object rec;
    try {
        rec = r.t.attr("append_csv")(path);
    } catch (nb::python_error& e) {
        bool recorded = n_segments(r.t) > before;
        if (e.matches(PyExc_KeyboardInterrupt)) {
            // Interrupted: the child is gone with its file. When the segment made it into the
            // table the batch is done; otherwise it stays buffered for the final seal.
            ::unlink(p.c_str());
            if (recorded) {
                r.buf.clear();
                r.lines = 0;
            }
            throw;
        }
        // Any other failure keeps the batch where the user can find it.
        if (!r.quiet)
            print_err("qh7_live: append failed; batch kept at " + utf8_of(path) + " (" + std::to_string(r.lines) +
                      " lines)");
        throw;
    }
    size_t in_bytes = r.buf.size();
    r.buf.clear();  // sealed: never appended again
    r.lines = 0;
    if (::unlink(p.c_str()) != 0) throw qh7::OSError(errno, p);
    r.total_rows = r.total_rows + rec["rows"];
    r.total_in = r.total_in + nb::int_(in_bytes);
    r.total_out = r.total_out + rec["bytes"];
    if (!r.quiet) {
        double dt = lv::wall_clock() - r.t0;
        nb::object fmax = imp("builtins").attr("max");
        nb::object ratio = nb::steal(PyNumber_TrueDivide(r.total_in.ptr(), fmax(r.total_out, 1).ptr()));
        if (!ratio.is_valid()) throw nb::python_error();
        nb::object rate = nb::steal(PyNumber_TrueDivide(r.total_rows.ptr(), nb::float_(std::max(dt, 1e-9)).ptr()));
        if (!rate.is_valid()) throw nb::python_error();
        nb::object line = nb::str("\r  sealed seg {}: {:,} rows total, {:,} -> {:,} B ({:.1f}x), {:,.0f} rows/s, queryable NOW")
                              .attr("format")(rec["id"], r.total_rows, r.total_in, r.total_out, ratio, rate);
        print(utf8_of(line));
        flush_stdout();
    }
    r.t_batch = lv::wall_clock();
}

nb::object run(nb::object table_dir, nb::object batch_lines, nb::object batch_secs, nb::object row_group, bool quiet) {
    nb::object cls = imp("qh7_table").attr("AppendableTable");
    Run r;
    r.t = cls(table_dir, nb::arg("row_group") = row_group);
    r.t_batch = lv::wall_clock();
    r.t0 = lv::wall_clock();
    r.quiet = quiet;
    double limit_secs = nb::cast<double>(nb::float_(batch_secs));
    nb::object limit_lines = batch_lines;
    long long lim = 0;
    bool big = false;
    {
        int overflow = 0;
        lim = PyLong_AsLongLongAndOverflow(nb::int_(limit_lines).ptr(), &overflow);
        if (PyErr_Occurred()) throw nb::python_error();
        if (overflow > 0) big = true;
        if (overflow < 0) lim = 0;
    }
    lv::LineSplitter split;
    std::vector<char> chunk(1 << 16);
    std::string line;
    auto take = [&](const std::string& l) {
        r.buf += l;
        ++r.lines;
        if (!big && (long long)r.lines >= lim) {
            seal(r);
        } else if (lv::wall_clock() - r.t_batch >= limit_secs) {
            seal(r);
        }
    };
    try {
        for (;;) {
            long got;
            int err = 0;
            {
                nb::gil_scoped_release unlocked;
                got = lv::read_once(0, chunk.data(), chunk.size());
                if (got < 0) err = errno;
            }
            if (PyErr_CheckSignals() != 0) throw nb::python_error();
            if (got < 0) {
                if (err == EINTR) continue;
                throw qh7::OSError(err, "<stdin>");
            }
            if (got == 0) break;
            split.feed(std::string_view(chunk.data(), size_t(got)));
            while (split.next(line)) take(line);
        }
        if (split.tail(line)) take(line);
    } catch (nb::python_error& e) {
        if (!e.matches(PyExc_KeyboardInterrupt)) throw;
        if (split.tail(line)) {
            r.buf += line;
            ++r.lines;
        }
    }
    seal(r);
    if (!quiet) {
        bool ok = nb::cast<bool>(r.t.attr("verify_chain")());
        nb::object text = nb::str("\nstream ended: {:,} rows in {} segment(s); chain verified: {}")
                              .attr("format")(r.total_rows, n_segments(r.t), ok ? "True" : "False");
        print(utf8_of(text));
        flush_stdout();
    }
    return r.t;
}

void live_main() {
    nb::object ap = imp("argparse").attr("ArgumentParser")(nb::arg("prog") = "qh7_live");
    nb::object builtins = imp("builtins");
    ap.attr("add_argument")("table_dir");
    ap.attr("add_argument")("--batch-lines", nb::arg("type") = builtins.attr("int"), nb::arg("default") = 50000);
    ap.attr("add_argument")("--batch-secs", nb::arg("type") = builtins.attr("float"), nb::arg("default") = 30.0);
    ap.attr("add_argument")("--row-group", nb::arg("type") = builtins.attr("int"), nb::arg("default") = nb::none());
    nb::object a = ap.attr("parse_args")();
    run(a.attr("table_dir"), a.attr("batch_lines"), a.attr("batch_secs"), a.attr("row_group"), false);
}

}  // namespace

QH7_MODULE(qh7_live, m) {
    qh7py::install(m);
    nb::object os = imp("os");
    nb::object here = os.attr("path").attr("dirname")(
        os.attr("path").attr("dirname")(os.attr("path").attr("abspath")(m.attr("__file__"))));
    m.attr("HERE") = here;
    imp("sys").attr("path").attr("insert")(0, here);
    m.def("run", &run, nb::arg("table_dir"), nb::arg("batch_lines") = 50000, nb::arg("batch_secs") = 30.0,
          nb::arg("row_group").none() = nb::none(), nb::arg("quiet") = false);
    m.def("main", &live_main);
}
