// The media command line's steps: words checked and read as numbers the way argparse reads them,
// each operation reached through the module's attribute at call time. Which operation takes
// which words, and the line of result, live in qh7_media_cli.cpp.
#include <nanobind/stl/string.h>
#include "py/program_exit.hpp"
#include "qh7_media_cli.hpp"
#include "qh7_media_py.hpp"

namespace {

// Compares through the interpreter's ==, so a word that is not a str simply compares unequal.
bool word_is(nb::handle w, const char* s) { return qh7py::ops::equal(w, nb::str(s)); }

// A word of the command line that must be a number: usage error status 2 otherwise.
nb::object int_word(nb::handle w) { return qh7py::plain_number(w, "int", "", "qh7_media", md::CLI_USAGE); }
nb::object float_word(nb::handle w) { return qh7py::plain_number(w, "float", "", "qh7_media", md::CLI_USAGE); }

// Splits word 2 on commas and reads each piece as an integer: "0,3,-1" gives [0, 3, -1]. Negative
// pieces are kept, and the operation applies them by list-indexing rules.
nb::list index_list(nb::handle w) {
    nb::list out;
    for (nb::handle piece : w.attr("split")(","))
        out.append(int_word(piece));
    return out;
}

// For a sized sequence, a missing word ends the program with the usage and "missing arguments"
// instead of raising IndexError. When the size cannot be taken, the item lookup raises its own
// error.
nb::object item(nb::handle seq, size_t i) {
    Py_ssize_t n = PySequence_Size(seq.ptr());
    if (n >= 0 && Py_ssize_t(i) >= n) qh7py::usage_error("qh7_media", md::CLI_USAGE, "missing arguments");
    return check(PySequence_GetItem(seq.ptr(), Py_ssize_t(i)));
}

}  // namespace

int media_cli(nb::handle argv) {
    try {
        // Standard output is switched to UTF-8 so that get's line, which holds an ellipsis
        // character, can be printed. A standard output that cannot be reconfigured is left as it
        // is.
        nb::module_::import_("sys").attr("stdout").attr("reconfigure")("encoding"_a = "utf-8");
    } catch (nb::python_error&) {
    }
    // A None or empty argv prints the usage on standard error and gives status 2 before any word
    // is checked.
    if (argv.is_none() || !truthy(argv)) {
        print_err(md::CLI_USAGE);
        return 2;
    }
    qh7py::check_plain_args(argv, "qh7_media", md::CLI_USAGE);
    nb::object op = item(argv, 0);
    // Slicing and then listing makes `rest` a list whatever sequence type argv is, so
    // `rest.size()` and `rest[k]` below work the same for tuples.
    nb::object tail = check(PySequence_GetSlice(argv.ptr(), 1, PY_SSIZE_T_MAX));
    nb::list rest = nb::borrow<nb::list>(check(PySequence_List(tail.ptr())));
    nb::module_ m = nb::module_::import_("qh7_media");
    // Words are fetched only when a step asks for them, so a missing word is reported at the point
    // where the operation needs it.
    auto word = [&](size_t k) { return item(rest, k); };
    md::CliSteps s;
    s.rest = rest.size();
    s.op_is = [&](const char* t) { return word_is(op, t); };
    s.op_text = [&] { return str_of(op); };
    s.is = [&](size_t k, const char* t) { return word_is(word(k), t); };
    s.text = [&](size_t k) { return str_of(word(k)); };
    s.refuse_same_file = [&](size_t a, size_t b) { qh7py::refuse_same_file("qh7_media", word(a), word(b)); };
    s.build = [&](bool given) {
        nb::object src = word(0), out = word(1);
        // `rest[2]` is read directly because `given` is true only when a third word exists.
        // Without it every frame is taken.
        nb::object every = given ? int_word(rest[2]) : nb::object(nb::int_(1));
        nb::object frames = m.attr("frames_from_video")(src, "every"_a = every);
        // a Y4M file says its frame rate; other videos are taken at the default
        nb::object fs = check(PyOS_FSPath(src.ptr()));
        std::optional<double> fps;
        if (PyUnicode_Check(fs.ptr()) && nb::cast<bool>(fs.attr("lower")().attr("endswith")(".y4m"))) {
            std::string p = path_of(fs);
            // The GIL is released while the Y4M header is read from the file.
            nb::gil_scoped_release rel;
            fps = md::stated_rate(p);
        }
        // With no stated rate, build is called without fps, so its own default applies.
        nb::object r = fps ? m.attr("build")(frames, out, *fps) : m.attr("build")(frames, out);
        return md::Written{str_of(r["frames"]), float_of(r["bytes"])};
    };
    s.info = [&] { return qh7py::repr(m.attr("info")(word(0))); };
    // The answer object outlives the verify step, so verified_ok can test its truth after the
    // result line is printed.
    nb::object ok;  // verify's answer, told once its line is out
    s.verify = [&] {
        nb::object r = m.attr("verify")(word(0));
        ok = item(r, 0);
        nb::object bad = item(r, 1);
        std::string said = str_of(ok);
        return md::Verified{said, bad.is_none() ? std::nullopt : std::optional<std::string>(str_of(bad))};
    };
    s.verified_ok = [&] { return truthy(ok); };
    s.get = [&](bool given) {
        nb::object i = int_word(word(1));
        nb::object out_file = given ? nb::object(rest[2]) : nb::none();
        // The same-file check runs only when an output file was given.
        if (!out_file.is_none()) qh7py::refuse_same_file("qh7_media", word(0), out_file);
        nb::object r = m.attr("get")(word(0), i, out_file);
        std::string sha = str_of(item(r, 1));
        // An empty out_file is treated like none: get writes nothing, and the line says the frame
        // stayed in memory.
        bool written = !out_file.is_none() && truthy(out_file);
        return md::Got{sha, written ? std::optional<std::string>(str_of(out_file)) : std::nullopt};
    };
    s.query_time = [&] {
        nb::object t0 = float_word(word(2)), t1 = float_word(word(3));
        return qh7py::repr(m.attr("query_time")(word(0), t0, t1));
    };
    s.query_motion = [&](bool given) {
        nb::object z = given ? float_word(rest[2]) : nb::object(nb::float_(1.0));
        return qh7py::repr(m.attr("query_motion")(word(0), z));
    };
    s.scene_cuts = [&] { return qh7py::repr(m.attr("scene_cuts")(word(0))); };
    s.query_similar = [&] {
        nb::object ref = int_word(word(2));
        nb::list out;
        // Only the positions are printed; the distance in each ranked pair is dropped.
        for (nb::handle pair : m.attr("query_similar")(word(0), ref)) out.append(item(pair, 0));
        return qh7py::repr(out);
    };
    nb::list idxs;
    // Filled before clip, export or redact runs, because cli calls indices first. Those steps read
    // this list.
    s.indices = [&] { idxs = index_list(word(2)); };
    s.clip = [&] {
        nb::object r = m.attr("clip")(word(0), idxs, word(1));
        // The count reported is the length of the list given, duplicates included.
        return md::Written{std::to_string(idxs.size()), float_of(r["bytes"])};
    };
    s.export_gif = [&] { m.attr("export_gif")(word(0), idxs, word(1)); };
    // Redact's count is its "redacted" entry, which is the number of distinct positions blanked.
    s.redact = [&] { return str_of(m.attr("redact")(word(0), idxs, word(1))["redacted"]); };
    s.out = [](const std::string& line) { print(line); };
    s.err = [](const std::string& line) { print_err(line); };
    return md::cli(s);
}
