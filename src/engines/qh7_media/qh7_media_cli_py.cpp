// The media command line: words checked and read as numbers the way argparse reads them, each
// operation reached through the module's attribute at call time, one line of result.
#include <nanobind/nanobind.h>
#include <nanobind/stl/string.h>
#include <cstring>
#include "common/textfmt.hpp"
#include "py/program_exit.hpp"
#include "py/binding_kit.hpp"
#include "qh7_media.hpp"
#include "qh7_media_py.hpp"

namespace nb = nanobind;
using namespace nb::literals;
using namespace qh7py;
namespace md = qh7::media;
using qh7::media::py::check;
using qh7::media::py::float_of;
using qh7::media::py::str_of;
using qh7::media::py::truth;

namespace {


std::string kb(nb::handle bytes) { return qh7::fmt::fixed(float_of(bytes) / 1000.0, 0); }

// ---- command line ---------------------------------------------------------------------------------

const char* USAGE = "usage: qh7 media build|info|query|get|clip|export|redact|verify ...";
const char* KINDS = "query kinds: time t0 t1 | motion [z] | cuts | similar i";

bool word_is(nb::handle w, const char* s) {
    int r = PyObject_RichCompareBool(w.ptr(), nb::str(s).ptr(), Py_EQ);
    if (r < 0) throw nb::python_error();
    return r != 0;
}

// A word of the command line that must be a number: usage error status 2 otherwise.
nb::object int_word(nb::handle w) { return qh7py::plain_number(w, "int", "", "qh7_media", USAGE); }
nb::object float_word(nb::handle w) { return qh7py::plain_number(w, "float", "", "qh7_media", USAGE); }

nb::list index_list(nb::handle w) {
    nb::list out;
    for (nb::handle piece : w.attr("split")(","))
        out.append(int_word(piece));
    return out;
}

nb::object item(nb::handle seq, size_t i) {
    Py_ssize_t n = PySequence_Size(seq.ptr());
    if (n >= 0 && Py_ssize_t(i) >= n) qh7py::usage_error("qh7_media", USAGE, "missing arguments");
    return check(PySequence_GetItem(seq.ptr(), Py_ssize_t(i)));
}

double without_gil_rate(const std::string& path) {
    nb::gil_scoped_release rel;
    return md::y4m_file_rate(path);
}

}  // namespace

int media_cli(nb::handle argv) {
    try {
        nb::module_::import_("sys").attr("stdout").attr("reconfigure")("encoding"_a = "utf-8");
    } catch (nb::python_error&) {
    }
    if (argv.is_none() || !truth(argv)) {
        print_err(USAGE);
        return 2;
    }
    qh7py::check_plain_args(argv, "qh7_media", USAGE);
    nb::object op = item(argv, 0);
    nb::object tail = check(PySequence_GetSlice(argv.ptr(), 1, PY_SSIZE_T_MAX));
    nb::list rest = nb::borrow<nb::list>(check(PySequence_List(tail.ptr())));
    size_t nrest = rest.size();
    nb::module_ m = nb::module_::import_("qh7_media");
    if (word_is(op, "build")) {
        nb::object src = item(rest, 0), out = item(rest, 1);
        qh7py::refuse_same_file("qh7_media", src, out);
        nb::object every = nrest >= 3 ? int_word(rest[2]) : nb::object(nb::int_(1));
        nb::object frames = m.attr("frames_from_video")(src, "every"_a = every);
        // a Y4M file says its frame rate; other videos are taken at the default
        nb::object fps = nb::none();
        nb::object fs = check(PyOS_FSPath(src.ptr()));
        if (PyUnicode_Check(fs.ptr()) && nb::cast<bool>(fs.attr("lower")().attr("endswith")(".y4m"))) {
            std::string p = path_of(fs);
            double rate = without_gil_rate(p);
            if (rate > 0) fps = nb::float_(rate);
        }
        nb::object r = fps.is_none() ? m.attr("build")(frames, out) : m.attr("build")(frames, out, fps);
        print("built " + str_of(r["frames"]) + " frames -> " + str_of(out) + " (" + kb(r["bytes"]) + " KB)");
        return 0;
    }
    if (word_is(op, "info")) {
        print(qh7py::repr(m.attr("info")(item(rest, 0))));
        return 0;
    }
    if (word_is(op, "verify")) {
        nb::object r = m.attr("verify")(item(rest, 0));
        nb::object ok = item(r, 0), bad = item(r, 1);
        std::string line = "verify: ok=" + str_of(ok);
        if (!bad.is_none()) line += ", tampered_frame=" + str_of(bad);
        print(line);
        return truth(ok) ? 0 : 2;
    }
    if (word_is(op, "get")) {
        nb::object word = item(rest, 1);
        nb::object i = int_word(word);
        nb::object out_file = nrest >= 3 ? nb::object(rest[2]) : nb::none();
        if (!out_file.is_none()) qh7py::refuse_same_file("qh7_media", item(rest, 0), out_file);
        nb::object r = m.attr("get")(item(rest, 0), i, out_file);
        std::string hexd = str_of(item(r, 1)).substr(0, 16);
        std::string dest = !out_file.is_none() && truth(out_file) ? str_of(out_file) : "(in-memory)";
        print("frame " + str_of(word) + " -> " + dest + "  sha256=" + hexd + "\u2026");
        return 0;
    }
    if (word_is(op, "query")) {
        nb::object kind = item(rest, 1);
        nb::object path = item(rest, 0);
        if (word_is(kind, "time")) {
            nb::object t0 = float_word(item(rest, 2)), t1 = float_word(item(rest, 3));
            print(qh7py::repr(m.attr("query_time")(path, t0, t1)));
        } else if (word_is(kind, "motion")) {
            nb::object z = nrest >= 3 ? float_word(rest[2]) : nb::object(nb::float_(1.0));
            print(qh7py::repr(m.attr("query_motion")(path, z)));
        } else if (word_is(kind, "cuts")) {
            print(qh7py::repr(m.attr("scene_cuts")(path)));
        } else if (word_is(kind, "similar")) {
            nb::object ref = int_word(item(rest, 2));
            nb::list out;
            for (nb::handle pair : m.attr("query_similar")(path, ref)) out.append(item(pair, 0));
            print(qh7py::repr(out));
        } else {
            print_err(KINDS);
            return 2;
        }
        return 0;
    }
    for (const char* name : {"clip", "export", "redact"}) {
        if (!word_is(op, name)) continue;
        nb::list idxs = index_list(item(rest, 2));
        nb::object src = item(rest, 0), out = item(rest, 1);
        qh7py::refuse_same_file("qh7_media", src, out);
        if (std::strcmp(name, "clip") == 0) {
            nb::object r = m.attr("clip")(src, idxs, out);
            print("clip " + std::to_string(idxs.size()) + " frames -> " + str_of(out) + " (" + kb(r["bytes"]) +
                  " KB, verified)");
        } else if (std::strcmp(name, "export") == 0) {
            m.attr("export_gif")(src, idxs, out);
            print("exported -> " + str_of(out));
        } else {
            nb::object r = m.attr("redact")(src, idxs, out);
            print("redacted " + str_of(r["redacted"]) + " frames -> " + str_of(out));
        }
        return 0;
    }
    print_err("unknown media op: " + str_of(op));
    return 2;
}

