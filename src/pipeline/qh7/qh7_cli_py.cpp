// The qh7 command line's binding: the interpreter's argparse built from the subcommands' table
// (qh7_cli_args.hpp), the parsed words turned into the commands' arguments, the pipeline's steps
// handed to compress and decompress (qh7_cli.hpp), and the steps of the subcommands that hand
// their work to modules loaded by name (qh7_cli_export.hpp).
#include "qh7_cli_py.hpp"
#include "auto_carryover_py.hpp"
#include "common/spool.hpp"
#include <nanobind/stl/string.h>
#include <cerrno>
#include <climits>
#include <functional>
#include <csignal>
#include <memory>
#include <optional>
#include <string>
#include <vector>
#include "py/damage_messages.hpp"
#include "py/escapes.hpp"
#include "py/program_exit.hpp"
#include "common/errors.hpp"
#include "common/paths.hpp"
#include "common/stop.hpp"
#include "common/tmpwrite.hpp"
#include "py/binding_kit.hpp"
#include "py/predicates.hpp"
#include "py/stop_py.hpp"
#include "qh7_cli_internal_py.hpp"
#include "qh7_cli.hpp"
#include "qh7_cli_args.hpp"
#include "qh7_cli_check.hpp"
#include "qh7_cli_export.hpp"
#include "qh7_cli_tools.hpp"
#include "qh7_input.hpp"

namespace nb = nanobind;
using qh7py::print;
using qh7py::print_err;

namespace qh7cli {

// The module registered by `qh7_cli_register`; a borrowed pointer that every `qattr` reads, so
// registration must come before any command runs.
static PyObject* g_qmod = nullptr;

// Looked up on each call, so an attribute replaced on the module is the one used.
nb::object qattr(const char* name) { return nb::borrow(g_qmod).attr(name); }
nb::object import(const char* name) { return nb::module_::import_(name); }

// A failed `str()` raises as a Python error; the new string is stolen so its reference is
// released.
std::string text(nb::handle o) {
    PyObject* s = PyObject_Str(o.ptr());
    if (!s) throw nb::python_error();
    nb::object so = nb::steal(s);
    return qh7py::utf8_of(so);
}

// For example, 1234567 gives "1,234,567".
std::string grouped(nb::handle n) { return text(nb::str("{:,}").attr("format")(n)); }

static std::string message_of(const nb::python_error& e) { return text(e.value()); }

// Raises SystemExit with `status` after the line is printed on standard error.
void fail(const std::string& line, int status) {
    print_err(line);
    qh7py::system_exit(status);
}

// The path is read while the lock is held; the search for a free name on the file system then runs
// with it released.
std::string make_temp(nb::handle beside, const char* suffix) {
    std::string at = qh7py::path_of(beside);
    nb::gil_scoped_release g;
    return qh7::cli::scratch_path(at, suffix);
}

// The interpreter's errors only; the system's own pass as they are.
qh7::cli::Failure failure_in_flight(bool reader_kinds) {
    qh7::cli::Failure f;
    try {
        throw;
    } catch (nb::python_error& e) {
        f.archive_error = e.matches(qattr("QH7Error"));
        f.recursion = e.matches(PyExc_RecursionError);
        f.memory = e.matches(PyExc_MemoryError);
        f.message = message_of(e);
        f.damage = qh7damage::words_of_current();
        f.exception = e.matches(PyExc_Exception);
        f.value_error = e.matches(PyExc_ValueError);
        f.key_error = e.matches(PyExc_KeyError);
        f.index_error = e.matches(PyExc_IndexError);
        f.os_error = e.matches(PyExc_OSError);
        f.broken_pipe = e.matches(PyExc_BrokenPipeError);
        f.runtime_error = e.matches(PyExc_RuntimeError);
        // no LZMAError is raised before its module is loaded
        if (nb::object lz = nb::steal(PyImport_GetModule(nb::str("lzma").ptr())); lz.is_valid())
            f.lzma_error = e.matches(lz.attr("LZMAError"));
        else if (PyErr_Occurred())
            throw nb::python_error();
        // Only with `reader_kinds`, because it looks up `_NotQueryableLike` on the module.
        if (reader_kinds) f.not_queryable = e.matches(qattr("_NotQueryableLike"));
        f.kind = text(nb::handle(reinterpret_cast<PyObject*>(Py_TYPE(e.value().ptr()))).attr("__name__"));
        nb::object args = nb::getattr(e.value(), "args", nb::none());
        // For an error built from a single argument, `arg` is that argument's text without the
        // quotes `str()` adds: for KeyError('x'), `message` is "'x'" and `arg` is "x".
        f.arg = f.message;
        try {
            if (nb::isinstance<nb::tuple>(args) && nb::len(args) == 1) f.arg = text(args[0]);
        } catch (nb::python_error&) {
            // an argument without a text: the error's own
        }
    } catch (...) {
    }
    return f;
}

}  // namespace qh7cli

using namespace qh7cli;

namespace {

// ---- the parser --------------------------------------------------------------------------------

namespace cli = qh7::cli;

// The one subcommand the words name, when they start with one: only its parser is built (the
// others' options are never read), so a command does not pay for building all of them.
const cli::Subcommand* g_only = nullptr;

nb::str str_of(std::string_view s) { return nb::str(s.data(), s.size()); }

// The module's `CODEC_ID` keys in iteration order, with "auto" appended when `with_auto` is set.
nb::list domain_choices(bool with_auto) {
    nb::list l;
    for (nb::handle k : qattr("CODEC_ID")) l.append(k);
    if (with_auto) l.append("auto");
    return l;
}

// An option's default as the parser keeps it (None where the table gives none).
nb::object default_of(const cli::Option& o) {
    // A default of any other kind becomes None, the value argparse gives an option it was not
    // given.
    if (o.dflt.kind == cli::Default::INT) return nb::int_(o.dflt.i);
    if (o.dflt.kind == cli::Default::TEXT) return str_of(o.dflt.s);
    return nb::none();
}

// What the parser makes of `compress DOMAIN IN OUT` with no option: the subcommand's defaults.
nb::object plain_compress_args(nb::handle domain, nb::handle input, nb::handle output) {
    // Builds the namespace argparse would give `compress DOMAIN IN OUT`: each option's attribute
    // set to its table default, store_true flags to False, then the three positionals. The later
    // code reads it as it reads a parsed one.
    nb::dict kw;
    kw["cmd"] = nb::str("compress");
    for (const cli::Option& o : cli::subcommand("compress")->options)
        kw[cli::dest_of(o).c_str()] = o.action == cli::Action::STORE_TRUE ? nb::bool_(false) : default_of(o);
    kw["domain"] = domain;
    kw["input"] = input;
    kw["output"] = output;
    PyObject* r = PyObject_Call(import("types").attr("SimpleNamespace").ptr(), nb::tuple().ptr(), kw.ptr());
    if (!r) throw nb::python_error();
    return nb::steal(r);
}

struct Parser {
    nb::object top;
    nb::dict subs;  // name -> subparser (for usage errors found after parsing)
};

// Turns one table entry into `add_argument` keywords. A default is set only when the table gives
// one; INT_FROM_0 and INT_FROM_1 take integers with those least values. The keywords vary, so the
// call goes through `PyObject_Call`, and its result is released.
void add_option(nb::handle parser, const cli::Option& o, nb::handle argparse) {
    nb::dict kw;
    if (o.action == cli::Action::STORE_TRUE) kw["action"] = "store_true";
    if (o.action == cli::Action::APPEND) kw["action"] = "append";
    if (o.nargs == cli::Nargs::OPTIONAL) kw["nargs"] = "?";
    if (o.nargs == cli::Nargs::SOME) kw["nargs"] = "+";
    if (o.nargs == cli::Nargs::REST) kw["nargs"] = argparse.attr("REMAINDER");
    if (o.dflt.kind != cli::Default::ABSENT) kw["default"] = default_of(o);
    if (o.type == cli::Type::INT) kw["type"] = nb::borrow(reinterpret_cast<PyObject*>(&PyLong_Type));
    if (o.type == cli::Type::INT_FROM_0) kw["type"] = qh7py::int_arg(0);
    if (o.type == cli::Type::INT_FROM_1) kw["type"] = qh7py::int_arg(1);
    if (o.choices == cli::Choices::DOMAINS || o.choices == cli::Choices::DOMAINS_AUTO)
        kw["choices"] = domain_choices(o.choices == cli::Choices::DOMAINS_AUTO);
    if (o.choices == cli::Choices::LIST) {
        nb::list l;
        for (std::string_view c : o.list) l.append(str_of(c));
        kw["choices"] = l;
    }
    if (!o.metavar.empty()) kw["metavar"] = str_of(o.metavar);
    if (o.help) kw["help"] = str_of(*o.help);
    PyObject* r = PyObject_Call(parser.attr("add_argument").ptr(), nb::make_tuple(str_of(o.name)).ptr(), kw.ptr());
    if (!r) throw nb::python_error();
    Py_DECREF(r);
}

// With `g_only` set, every other subcommand is skipped, so the parser knows only that one.
// `--version` reports "QH-7 " followed by the module's `QH7_VERSION`.
Parser build_parser() {
    nb::object ap = import("argparse");
    Parser P;
    P.top = call(ap.attr("ArgumentParser"), {}, {{"prog", nb::str(cli::PROG)}, {"description", nb::str(cli::DESCRIPTION)}});
    call(P.top.attr("add_argument"), {nb::str("--version")},
         {{"action", nb::str("version")}, {"version", qh7py::utf8_str("QH-7 " + text(qattr("QH7_VERSION")))}});
    nb::object subs = call(P.top.attr("add_subparsers"), {}, {{"dest", nb::str("cmd")}, {"required", nb::bool_(true)}});
    for (const cli::Subcommand& s : cli::subcommands()) {
        if (g_only && &s != g_only) continue;
        nb::object p = s.help ? call(subs.attr("add_parser"), {str_of(s.name)}, {{"help", str_of(*s.help)}})
                              : nb::object(subs.attr("add_parser")(str_of(s.name)));
        P.subs[str_of(s.name)] = p;
        for (const cli::Option& o : s.options) add_option(p, o, ap);
    }
    return P;
}

// Gives `fallback` when the attribute cannot be read, which is the case for an option the chosen
// subcommand does not have; the lookup's error is cleared.
nb::object field(nb::handle args, const char* name, nb::handle fallback) {
    PyObject* v = PyObject_GetAttrString(args.ptr(), name);
    if (!v) {
        PyErr_Clear();
        return nb::borrow(fallback);
    }
    return nb::steal(v);
}

// Python's `==` against a str; a comparison that raises becomes a Python error.
bool eq(nb::handle a, const char* s) {
    int r = PyObject_RichCompareBool(a.ptr(), nb::str(s).ptr(), Py_EQ);
    if (r < 0) throw nb::python_error();
    return r != 0;
}

// Reports through the subcommand's own parser when it is known, so the usage shown is that
// subcommand's, and through the top parser otherwise.
[[noreturn]] void usage_error(const Parser& P, nb::handle cmd, const std::string& msg) {
    nb::object p = P.subs.contains(cmd) ? nb::object(P.subs[cmd]) : P.top;
    p.attr("error")(qh7py::utf8_str(msg));
    qh7py::system_exit(2);  // error() exits; this only guards a replaced parser
}

// ---- engines -----------------------------------------------------------------------------------

nb::object run_engine(const cli::Engine& e, nb::handle rest) {
    nb::object mod;
    try {
        mod = import("importlib").attr("import_module")(str_of(e.module));
    } catch (nb::python_error& err) {
        if (!err.matches(PyExc_Exception)) throw;
        print_err(std::string(e.missing) + message_of(err) + ")");
        return nb::int_(1);
    }
    nb::object r = mod.attr(str_of(e.entry))(nb::list(rest));
    return r.is_none() ? nb::object(nb::int_(0)) : r;
}

// ---- compress and decompress -------------------------------------------------------------------

// Runs `f` with the GIL released, again after an interruption (EINTR) once the signal
// handlers have run: an interruption by the user ends the command as it would anywhere else.
void retry_interrupted(const std::function<void()>& f) {
    // The lock is released only inside the try block, so it is held again when signals are
    // checked; a handler that raises, such as Ctrl-C's KeyboardInterrupt, ends the loop as a
    // Python error.
    while (true) {
        try {
            nb::gil_scoped_release g;
            return f();
        } catch (const qh7::OSError& e) {
            if (e.err != EINTR) throw;
        }
        if (PyErr_CheckSignals() != 0) throw nb::python_error();
    }
}

nb::object fs(const std::string& path) { return qh7py::fs_str(path); }

// The first item is the codec's name; the second, when not None, is carried as text.
cli::Pick pick_of(nb::handle pick) {
    nb::object d = pick[1];
    return {text(pick[0]), d.is_none() ? std::nullopt : std::optional<std::string>(qh7py::utf8_of(d))};
}

// The pipeline's operations, each looked up on the module when called; `a` (the parsed words,
// or none) holds the settings the command line passes through as they were given.
cli::Pipeline pipeline(nb::handle a, int backend) {
    // The lambdas hold their own references to `args` and the backend number, so the Pipeline may
    // outlive the caller's handle.
    cli::Pipeline p;
    nb::object args = nb::borrow(a);
    nb::object bid = nb::int_(backend);
    auto arg = [args](const char* name) { return args.attr(name); };
    p.print = [](const std::string& s) { print(s); };
    p.repr = [](const std::string& s) { return qh7py::repr(qh7py::utf8_str(s)); };
    p.failure = [] { return failure_in_flight(); };
    p.blocking = &retry_interrupted;
    p.spool_limit = [] { return nb::cast<uint64_t>(qattr("_SPOOL_LIMIT")); };
    p.streamable = [](const std::string& d) { return truthy(qattr("STREAMABLE").attr("__contains__")(qh7py::utf8_str(d))); };
    p.auto_select = [](const std::string& in, const std::string& policy) {
        return pick_of(qattr("auto_select")(fs(in), qh7py::utf8_str(policy)));
    };
    p.detect_family = [](const std::string& in) -> std::optional<cli::Pick> {
        try {
            return pick_of(qattr("detect_family")(fs(in)));
        } catch (nb::python_error& e) {
            if (!e.matches(PyExc_OSError)) throw;
            return std::nullopt;
        }
    };
    p.mark_start = &qh7reuse::mark_start;
    p.clear_reuse = &qh7reuse::clear;
    p.too_large_to_hold = [](const std::string& in) { return qh7reuse::too_large_to_hold(fs(in)); };
    p.one_chunk = [arg](const std::string& in) { return qh7reuse::one_chunk(fs(in), arg("chunk_lines")); };
    p.size_to_input = [](const std::string& in, bool streamed) { qh7reuse::size_to_input(fs(in), streamed); };
    p.prefetch_raw = [arg, bid](const std::string& in, bool whole) { qh7reuse::prefetch_raw(fs(in), bid, arg("preset"), whole); };
    p.hint_pack = [arg, bid] { qh7reuse::hint_pack(bid, arg("preset")); };
    // A result that does not convert to an unsigned 64-bit integer (None, a negative number)
    // counts as 0.
    auto count = [](nb::handle n) {
        uint64_t v = 0;
        return nb::try_cast<uint64_t>(n, v) ? v : 0;
    };
    // A spooled input is read through the spool's object and named by the spool's label; otherwise
    // the compressor opens the input path itself.
    p.compress_stream = [arg, bid, count](const std::string& d, const cli::StreamSource& src, const std::string& delim) {
        nb::object dom = qh7py::utf8_str(d), dl = qh7py::utf8_str(delim), q = nb::bool_(truthy(arg("quoted")));
        if (src.spool)
            return count(call(qattr("compress_stream"),
                              {dom, spooled_input(src.spool), arg("output"), arg("preset"), arg("chunk_lines"), dl, q, bid},
                              {{"label", qh7py::utf8_str(src.spool->label())}}));
        return count(call(qattr("compress_stream"),
                          {dom, fs(src.input), arg("output"), arg("preset"), arg("chunk_lines"), dl, q, bid}));
    };
    p.compress_queryable_streaming = [arg, bid, count](const std::string& d, const std::string& in, const std::string& delim) {
        return count(call(qattr("compress_queryable_streaming"), {qh7py::utf8_str(d), fs(in), arg("output"), arg("preset"),
                                                                 qh7py::utf8_str(delim), bid, arg("row_group")}));
    };
    p.stream_raw_fallback = [arg, bid](const std::string& in, uint64_t n) {
        qh7reuse::stream_raw_fallback(fs(in), arg("output"), bid, arg("preset"), nb::int_(n));
    };
    p.compress = [arg, bid](const std::string& d, const std::string& in, const std::string& delim, bool keep, bool quiet) {
        // A keep asked for by the pipeline becomes True when the `keep_queryable` option is off;
        // otherwise the option's own value is passed as it is.
        nb::object keep_o = keep && !truthy(arg("keep_queryable")) ? nb::object(nb::bool_(true)) : arg("keep_queryable");
        nb::object pos = nb::make_tuple(qh7py::utf8_str(d), fs(in), arg("output"), arg("preset"), arg("templates"),
                                        arg("max_lines"), qh7py::utf8_str(delim), nb::bool_(truthy(arg("quoted"))), bid,
                                        arg("row_group"));
        nb::dict k;
        k["bloom"] = arg("bloom");
        k["keep_queryable"] = keep_o;
        k["block_backend"] = arg("block_backend");
        // `quiet` is passed only when set, so the operation's own default applies otherwise.
        if (quiet) k["quiet"] = nb::bool_(true);
        PyObject* r = PyObject_Call(qattr("compress").ptr(), pos.ptr(), k.ptr());
        if (!r) throw nb::python_error();
        Py_DECREF(r);
    };
    p.codec_id = [](const std::string& in) -> std::optional<int> {
        nb::object id = qattr("qh7_codec_id")(fs(in));
        return id.is_none() ? std::nullopt : std::optional<int>(nb::cast<int>(id));
    };
    p.decompress = [](const std::string& in, const std::string& out, bool quiet) {
        if (quiet) call(qattr("decompress"), {fs(in), fs(out)}, {{"quiet", nb::bool_(true)}});
        else qattr("decompress")(fs(in), fs(out));
    };
    p.write_stdout = [](std::string_view b) { return qh7py::write_stdout_bytes(b); };
    p.no_table = [](const std::string& head) { return qh7damage::no_table(head); };
    return p;
}

// Output and input are refused when they are the same file before anything else is read. An
// over-large `--max-lines` is clamped: 10**30 becomes LLONG_MAX.
void cmd_compress(nb::handle a, nb::handle delim, bool delim_given, bool quoted, int backend) {
    qh7py::refuse_same_file("qh7", a.attr("input"), a.attr("output"));
    cli::CompressArgs c;
    c.domain = text(a.attr("domain"));
    c.input = qh7py::path_of(a.attr("input"));
    c.output = qh7py::path_of(a.attr("output"));
    c.optimize = text(a.attr("optimize"));
    c.block_backend = text(a.attr("block_backend"));
    nb::object ml = a.attr("max_lines");
    if (!ml.is_none()) {
        int over = 0;
        long long v = PyLong_AsLongLongAndOverflow(ml.ptr(), &over);
        if (v == -1 && PyErr_Occurred()) throw nb::python_error();
        c.max_lines = over > 0 ? LLONG_MAX : over < 0 ? LLONG_MIN : v;
    }
    c.stream = truthy(a.attr("stream"));
    // `in_memory` and `quiet` read as False when the namespace lacks them.
    c.in_memory = truthy(field(a, "in_memory", nb::bool_(false)));
    c.bloom = truthy(a.attr("bloom"));
    c.keep_queryable = truthy(a.attr("keep_queryable"));
    c.quiet = truthy(field(a, "quiet", nb::bool_(false)));
    c.quoted = quoted;
    c.delim = qh7py::utf8_of(delim);
    c.delim_given = delim_given;
    cli::Pipeline p = pipeline(a, backend);
    // `running` turns a one-line mistake into that line on standard error and SystemExit with its
    // status.
    running([&] { cli::compress_command(std::move(c), p); });
}

void cmd_decompress(nb::handle input, nb::handle output) {
    // Only a str "-" means standard output, and then no same-file check is made.
    const bool to_stdout = PyUnicode_Check(output.ptr()) && text(output) == "-";
    if (!to_stdout) qh7py::refuse_same_file("qh7", input, output);
    // Decompress needs no parsed settings, so it gets no words and backend 0.
    cli::Pipeline p = pipeline(nb::none(), 0);
    running([&] { cli::decompress_command(qh7py::path_of(input), to_stdout ? "-" : qh7py::path_of(output), p); });
}

// ---- query, sql, export and tools --------------------------------------------------------------

std::string friendly(nb::handle path) {
    nb::object id = qattr("qh7_codec_id")(path);
    const bool bundle = !id.is_none() && id.equal(nb::int_(qh7::format::BUNDLE_ID));
    return cli::not_searchable(text(path), head_of(path), bundle);
}

// None and any falsy value, such as "", become an empty handle, which `text_of` then turns into no
// value.
nb::object given(nb::handle o) { return !o.is_none() && truthy(o) ? nb::borrow(o) : nb::object(); }
std::optional<std::string> text_of(nb::handle o) { return o.is_valid() ? std::optional<std::string>(text(o)) : std::nullopt; }

// The steps the doors share over the input `input`.
cli::ExportSteps export_steps(nb::handle input) {
    cli::ExportSteps s;
    nb::object in = nb::borrow(input);
    s.print = [](const std::string& l) { print(l); };
    s.failure = [] { return failure_in_flight(true); };
    s.no_archive_line = [in] { return no_archive_line(in); };
    // with the reader's error in flight, when there is one
    s.not_queryable_line = [in] {
        nb::object err = nb::none();
        if (std::current_exception()) {
            try {
                throw;
            } catch (nb::python_error& e) {
                err = nb::borrow(e.value());
            } catch (...) {
            }
        }
        return text(qattr("_friendly_not_queryable")(in, err));
    };
    return s;
}

void cmd_query(nb::handle a, int backend) {
    nb::object input = a.attr("input"), region = given(a.attr("region")), extract = a.attr("extract");
    if (!extract.is_none()) qh7py::refuse_same_file("qh7", input, extract);
    cli::ExportSteps s = export_steps(input);
    // The steps capture this function's locals by reference; they are only called within `running`
    // below, while those locals still exist.
    s.extract_region = [&] { return grouped(qattr("extract_vcf_region")(input, region, extract, nb::int_(backend))); };
    s.query = [&] {
        call(qattr("query"), {input, a.attr("where"), a.attr("eq"), a.attr("select"), a.attr("limit")},
             {{"extract", extract}, {"backend", nb::int_(backend)}});
    };
    running([&] { cli::query_command(text_of(region), text_of(given(extract)), s); });
}

void cmd_sql(nb::handle a, int backend) {
    nb::object input = a.attr("input"), query = a.attr("query"), extract = a.attr("extract");
    // "-": the query is standard input, read whole as an argument would have come (a text longer
    // than an argument may be, or one kept in a file)
    if (eq(query, "-")) {
        // Read as bytes and turned into a str the way a file-system argument would be.
        nb::object raw = import("sys").attr("stdin").attr("buffer").attr("read")();
        query = qh7py::fs_str(qh7py::View(raw).sv());
    }
    if (!extract.is_none()) qh7py::refuse_same_file("qh7", input, extract);
    nb::object sql = import("qh7_sql");
    cli::ExportSteps s = export_steps(input);
    nb::object res;
    // `res` holds the SQL result: `res[0][0]` is the row list and `res[1]` the reader. `sql_rows`
    // and `extract_rows` read it, so they must follow `run_sql`.
    s.run_sql = [&] { res = sql.attr("run_sql")(input, query); };
    s.sql_rows = [&] {
        nb::object rows = res[0][0];
        const size_t n = nb::len(rows);
        // The width is the length of the first row; with no rows it is 0.
        return cli::SqlRows{n, n ? size_t(nb::len(nb::object(rows[0]))) : 0, column_names(res[1])};
    };
    s.extract_rows = [&](const std::vector<std::string>& cols) {
        extract_found(extract, cols, res[0][0], nb::int_(backend));
    };
    s.sql_main = [&] {
        nb::list words;  // read by position: a query that starts with '-' is no option there
        words.append("qh7_sql");
        words.append(input);
        words.append(query);
        nb::object status = sql.attr("main")(words);
        // None or 0 means success; any other value must convert to an int.
        return status.is_none() || status.equal(nb::int_(0)) ? 0 : nb::cast<int>(status);
    };
    int status = 0;
    running([&] { status = cli::sql_command(qh7py::utf8_of(query), text_of(given(extract)), s); });
    // A non-zero status from the SQL command line ends the program with it.
    if (status) qh7py::system_exit(status);
}

void cmd_arrow(nb::handle a) {
    nb::object mod = import("qh7_arrow");
    nb::object input = a.attr("input"), format = a.attr("format");
    nb::object out = given(a.attr("output"));
    // With no output given, for example "data.qh7" with format "ipc" gives "data.qh7.arrow".
    if (!out.is_valid()) out = qh7py::utf8_str(cli::arrow_output(text(input), text(format)));
    cli::ExportSteps s = export_steps(input);
    s.refuse_same_file = [&](const std::string&) { qh7py::refuse_same_file("qh7", input, out); };
    // True only when the schema reports 0 columns but some rows.
    s.fieldless = [&]() -> std::optional<bool> {
        nb::object schema = import("qh7reader").attr("QH7Reader")(input).attr("schema");
        return nb::object(schema["columns"]).equal(nb::int_(0)) && !nb::object(schema["rows"]).equal(nb::int_(0));
    };
    // "ipc" writes through `write_ipc`; every other format through `write_feather`.
    s.write_arrow = [&] { return grouped(mod.attr(eq(format, "ipc") ? "write_ipc" : "write_feather")(input, out)); };
    running([&] { cli::arrow_command(qh7py::repr(input), text(out), text(format), s); });
}

void cmd_page(nb::handle a) {
    nb::object mod = import("qh7_page");
    nb::object input = a.attr("input");
    nb::object out = given(a.attr("output"));
    if (!out.is_valid()) out = qh7py::utf8_str(cli::page_output(text(input)));
    cli::ExportSteps s = export_steps(input);
    // Both checks go through module attributes looked up when called.
    s.queryable = [&] { return truthy(qattr("is_queryable_qh7")(input)); };
    s.bundle = [&] {
        nb::object id = qattr("qh7_codec_id")(input);
        return !id.is_none() && id.equal(nb::int_(qh7::format::BUNDLE_ID));
    };
    s.check_archive = [&] { mod.attr("_check_archive")(input); };
    s.refuse_same_file = [&](const std::string&) { qh7py::refuse_same_file("qh7", input, out); };
    s.build_page = [&] {
        nb::object info = call(mod.attr("build"), {input, out}, {{"title", a.attr("title")}, {"subtitle", a.attr("subtitle")}});
        return cli::PageInfo{size_t(nb::len(nb::object(info["cols"]))), grouped(info["html_bytes"])};
    };
    running([&] { cli::page_command(text(input), text(out), s); });
}

void cmd_bundle(nb::handle a) {
    nb::object mod = import("qh7_bundle");
    nb::object output = a.attr("output"), inputs = a.attr("inputs");
    // Every input is checked against the output before the bundle is created.
    for (nb::handle in : inputs) qh7py::refuse_same_file("qh7", in, output);
    mod.attr("create")(output, nb::list(inputs));
    print("bundle written: " + text(output) + " (" + std::to_string(nb::len(inputs)) + " entries)");
}

// The migrate tool reads `sys.argv`, so the words replace it; `--workers` is added only when given
// and non-zero. Only an integer non-zero result ends the program.
void cmd_migrate(nb::handle a) {
    nb::object mod = import("qh7_migrate");
    nb::list words;
    words.append("qh7_migrate");
    words.append(a.attr("src"));
    words.append(a.attr("dst"));
    nb::object w = a.attr("workers");
    if (!w.is_none() && truthy(w)) {
        words.append("--workers");
        words.append(nb::str(w));
    }
    import("sys").attr("argv") = words;
    nb::object status = mod.attr("main")();
    if (PyLong_Check(status.ptr()) && nb::cast<long>(status) != 0) qh7py::system_exit(int(nb::cast<long>(status)));
}

// ---- main ------------------------------------------------------------------------------------

// The line of a subcommand that a stop ended.
void say_stopped(nb::handle words, const qh7::io::Committed& before) {
    // The last stop's signal; SIGTERM is told apart from an interrupt, and the difference between
    // the two commit counts is the number of outputs committed during this run.
    const int sig = qh7::stop::g_flags->last.load(std::memory_order_relaxed);
    std::string first;
    if (nb::len(words) > 0 && PyUnicode_Check(nb::handle(words[0]).ptr())) first = text(words[0]);
    qh7::io::Committed now = qh7::io::committed_outputs();
    try {
        print_err(cli::stopped_line(first, sig == SIGTERM, now.count - before.count, now.last));
    } catch (nb::python_error&) {
        // standard error gone: the status says it
    }
}

nb::object main_words(nb::handle argv);

// The UTF-8 of any text, a lone surrogate as its own three bytes.
std::string any_text(nb::handle w) {
    // "surrogatepass" keeps a lone surrogate as its three bytes instead of failing.
    nb::object b = nb::steal(PyUnicode_AsEncodedString(w.ptr(), "utf-8", "surrogatepass"));
    if (!b.is_valid()) throw nb::python_error();
    return std::string(PyBytes_AS_STRING(b.ptr()), size_t(PyBytes_GET_SIZE(b.ptr())));
}

nb::object main_py(nb::handle argv) {
    // The commit count before the command, which the stopped line compares against.
    const qh7::io::Committed before = qh7::io::committed_outputs();
    auto tell = [&] {
        if (qh7::stop::g_flags->last.load(std::memory_order_relaxed) == 0) return;
        // The stop may still be pending with the interpreter too (a SIGTERM taken as an interrupt
        // trips it again): it is the one already in flight, and must not cut its own line short.
        if (PyErr_CheckSignals() != 0) PyErr_Clear();
        nb::object words = argv.is_none()
                               ? nb::object(import("sys").attr("argv")[nb::slice(nb::int_(1), nb::none(), nb::none())])
                               : nb::borrow(argv);
        say_stopped(words, before);
    };
    try {
        return main_words(argv);
    } catch (nb::python_error& e) {
        // The error scope keeps the KeyboardInterrupt set while `tell` calls the interpreter, and
        // restores it before it is rethrown.
        if (e.matches(PyExc_KeyboardInterrupt)) {
            nb::error_scope keep;  // the interrupt stays what ends the program
            tell();
        }
        throw;
    } catch (const qh7::Interrupted&) {
        // the work's own unwinding, made the interpreter's KeyboardInterrupt here, as the
        // bindings would make it as it leaves, so that its line is said first
        qh7py::raise_interrupted();
        {
            nb::error_scope keep;
            tell();
        }
        throw nb::python_error();
    }
}

nb::object main_words(nb::handle argv) {
    nb::list words = argv.is_none() ? nb::list(import("sys").attr("argv")[nb::slice(nb::int_(1), nb::none(), nb::none())])
                                    : nb::list(argv);
    // the first word as the parser reads it; the others only for what they start with (any text)
    std::vector<std::optional<std::string>> texts;
    for (nb::handle w : words) {
        // Words that are not str have no text, so `road_of` sees none for them.
        if (!PyUnicode_Check(w.ptr())) texts.emplace_back();
        else if (texts.empty()) texts.emplace_back(text(w));
        else texts.emplace_back(any_text(w));
    }
    // Engines and the plain `decompress IN OUT` and `compress DOMAIN IN OUT` forms run without
    // building any parser. The domain test includes "auto".
    const cli::Road road = cli::road_of(texts, [](const std::string& d) {
        return truthy(domain_choices(true).attr("__contains__")(qh7py::utf8_str(d)));
    });
    if (road.kind == cli::Road::ENGINE)
        return run_engine(*road.sub->engine, words.attr("__getitem__")(nb::slice(nb::int_(1), nb::none(), nb::none())));
    if (road.kind == cli::Road::DECOMPRESS) {
        qh7py::StopOnSignal stop_on_signal;
        cmd_decompress(words[1], words[2]);
        return nb::none();
    }
    if (road.kind == cli::Road::COMPRESS) {
        nb::object a = plain_compress_args(words[1], words[2], words[3]);
        qh7py::StopOnSignal stop_on_signal;
        // The plain form's settings: delimiter ",", not given, unquoted, backend 0.
        cmd_compress(a, nb::str(","), false, false, 0);
        return nb::none();
    }
    // `g_only` is set only while the parser is built; `Reset` clears it again even when building
    // throws.
    g_only = road.sub;
    Parser P = [&] {
        struct Reset {
            ~Reset() { g_only = nullptr; }
        } reset;
        return build_parser();
    }();
    nb::object a = P.top.attr("parse_args")(argv);
    nb::object cmd = a.attr("cmd");
    if (const cli::Subcommand* s = cli::subcommand(text(cmd)); s && s->engine) return run_engine(*s->engine, a.attr("rest"));
    // The subcommands' work stops within moments of Ctrl-C or SIGTERM (the engines and the
    // servers among them keep their own ways with signals).
    qh7py::StopOnSignal stop_on_signal;

    // "zstd" gives 1; any other value, or a subcommand without `--backend`, gives 0.
    auto backend_id = [&]() -> int { return eq(field(a, "backend", nb::str("xz")), "zstd") ? 1 : 0; };
    nb::object raw_delim = field(a, "delim", nb::none());
    if (!raw_delim.is_none() && !truthy(raw_delim)) usage_error(P, cmd, "argument --delim: must not be empty");
    if (nb::object cl = field(a, "chunk_lines", nb::none()); !cl.is_none() && cl < nb::int_(1))
        usage_error(P, cmd, "argument --chunk-lines: must be at least 1, got " + text(cl));

    nb::object delim = nb::str(",");
    if (!raw_delim.is_none()) {
        std::string why;
        // An invalid escape comes back as an empty handle with `why` filled in. The unescaped text
        // must then be non-empty and a single character, so "\t" passes and "ab" is refused.
        delim = qh7py::unescape(raw_delim, why);
        if (!delim.is_valid())
            usage_error(P, cmd, "argument --delim: invalid escape in " + qh7py::repr(raw_delim) + " (" + why + ")");
        if (!truthy(delim)) usage_error(P, cmd, "argument --delim: must not be empty");
        delim = qh7py::one_char_delim(delim);
        if (delim.is_none()) usage_error(P, cmd, "argument --delim: must be one character, got " + qh7py::repr(raw_delim));
    }
    // The fetch handler's own status is returned; a QH7Error raised from it ends the program with
    // status 4.
    if (eq(cmd, "fetch")) {
        try {
            nb::object r = call(qattr("_cli_fetch"), {a.attr("url"), a.attr("output"), a.attr("domain"), a.attr("preset"),
                                                     a.attr("chunk_lines"), delim, nb::int_(backend_id()),
                                                     a.attr("buffer")});
            return r;
        } catch (nb::python_error& e) {
            if (!e.matches(qattr("QH7Error"))) throw;
            fail("error: " + message_of(e), 4);
        }
    }

    bool quoted = truthy(field(a, "quoted", nb::bool_(false)));
    int backend = backend_id();

    if (eq(cmd, "compress")) cmd_compress(a, delim, !raw_delim.is_none(), quoted, backend);
    else if (eq(cmd, "decompress")) cmd_decompress(a.attr("input"), a.attr("output"));
    else if (eq(cmd, "verify") || eq(cmd, "bench"))
        call(qattr(eq(cmd, "verify") ? "verify" : "bench"),
             {a.attr("domain"), a.attr("input"), a.attr("templates"), a.attr("preset"), a.attr("max_lines"), delim,
              nb::bool_(quoted)});
    else if (eq(cmd, "query")) cmd_query(a, backend);
    else if (eq(cmd, "sql")) cmd_sql(a, backend);
    else if (eq(cmd, "info")) qattr("_cli_info")(a.attr("input"));
    else if (eq(cmd, "arrow")) cmd_arrow(a);
    else if (eq(cmd, "integrity")) qattr("_cli_integrity")(a.attr("input"));
    else if (eq(cmd, "page")) cmd_page(a);
    else if (eq(cmd, "bundle")) cmd_bundle(a);
    else if (eq(cmd, "migrate")) cmd_migrate(a);
    return nb::none();
}

}  // namespace

void qh7_cli_register(nb::module_& m) {
    // Set before anything else registers, since every `qattr` depends on it.
    g_qmod = m.ptr();
    m.def("main", &main_py, nb::arg("argv").none() = nb::none(),
          "The qh7 command: parses the command-line words (sys.argv[1:] when none are given) and runs one "
          "subcommand; returns its exit status or None.");
    qh7py::def_entry(m, "qh7");
    // The error argument is accepted but not used; the sentence is built from the path alone.
    m.def("_friendly_not_queryable", [](nb::handle path, nb::handle) { return friendly(path); }, nb::arg("path"),
          nb::arg("err").none() = nb::none());
    register_tools(m);
    register_fetch(m);
}
