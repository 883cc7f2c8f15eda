// Bindings of the MCP tool server: the module constants, `_run` and the tool bodies the
// functions of _tools.py hand their calls to, and `main`. The tool functions themselves live in
// _tools.py because the MCP kit reads their Python signatures and documentation texts.
#include <nanobind/nanobind.h>
#include <nanobind/stl/string.h>
#include <string>
#include <vector>
#include "common/errors.hpp"
#include "py/program_exit.hpp"
#include "py/binding_kit.hpp"
#include "py/pyops.hpp"
#include "qh7_mcp.hpp"

namespace nb = nanobind;
using namespace nb::literals;

namespace {

using qh7py::ops::imp;

PyObject* g_module = nullptr;  // the module object (kept alive by sys.modules)

nb::object mod() { return nb::borrow(g_module); }

// A tool's answer: its text, as a str, marked `failed` when the command failed (its child ended
// with a non-zero status) or the tool refused before starting one. The MCP layer sends a failed
// answer as an error result of the same text; to any other caller it is the text.
nb::object answer_of(const std::string& text, bool failed) {
    nb::object a = mod().attr("Answer")(qh7py::utf8_str(text));
    a.attr("failed") = nb::bool_(failed);
    return a;
}

// Whether an answer `_run` gave is marked failed (a `_run` put in its place may give plain text).
bool failed_answer(nb::handle a) {
    nb::object f = nb::getattr(a, "failed", nb::bool_(false));
    return qh7py::ops::truthy(f);
}
// Captured bytes as the platform's default text encoding reads them. A byte that does not
// decode shows as its \xNN escape instead of failing the whole tool call.
std::string decoded(const std::string& bytes, nb::handle encoding) {
    nb::object b = nb::steal(PyBytes_FromStringAndSize(bytes.data(), Py_ssize_t(bytes.size())));
    if (!b.is_valid()) throw nb::python_error();
    nb::object s = b.attr("decode")(encoding, "backslashreplace");
    return qh7mcp::universal_newlines(qh7py::utf8_of(s));
}

// `input`: a text for the child's standard input, in the file-system encoding the child reads
// its arguments in; None for none.
nb::object run(nb::handle args, double timeout, nb::handle input) {
    nb::object sys = imp("sys");
    nb::object exe = sys.attr("executable");
    nb::list cmd;  // as text, for the time-out error
    cmd.append(exe);
    cmd.append("-m");
    cmd.append("qh7");
    std::vector<std::string> argv{qh7py::path_of(exe), "-m", "qh7"};
    for (nb::handle a : args) {
        argv.push_back(qh7py::path_of(a));
        cmd.append(a);
    }
    std::string root = qh7py::path_of(mod().attr("ROOT"));
    nb::object encoding = imp("locale").attr("getpreferredencoding")(false);
    std::string feed;
    if (!input.is_none()) {
        nb::object b = imp("os").attr("fsencode")(input);
        feed.assign(PyBytes_AS_STRING(b.ptr()), size_t(PyBytes_GET_SIZE(b.ptr())));
    }
    qh7mcp::ChildResult r;
    bool timed_out = false;
    std::string t_out, t_err;
    {
        nb::gil_scoped_release unlocked;
        try {
            r = qh7mcp::run_child(argv, root, timeout, input.is_none() ? nullptr : &feed);
        } catch (qh7mcp::ChildTimeout& t) {
            timed_out = true;
            t_out = std::move(t.out);
            t_err = std::move(t.err);
        }
    }
    if (timed_out) {
        nb::object exc = imp("subprocess").attr("TimeoutExpired")(
            cmd, timeout, "output"_a = qh7py::to_bytes(t_out), "stderr"_a = qh7py::to_bytes(t_err));
        PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(exc.ptr())), exc.ptr());
        throw nb::python_error();
    }
    return answer_of(qh7mcp::answer(decoded(r.out, encoding), decoded(r.err, encoding), r.status), r.status != 0);
}

nb::list as_list(const std::vector<std::string>& args) {
    nb::list l;
    for (const std::string& a : args) l.append(qh7py::utf8_str(a));
    return l;
}

// The tools call `_run` through the module attribute, so a caller can put another in its place.
struct RunAnswer {
    std::string text;
    bool failed;
};
RunAnswer run_text(const std::vector<std::string>& args, nb::handle input = nb::handle()) {
    nb::object a = input.is_valid() ? mod().attr("_run")(as_list(args), "input"_a = input)
                                    : mod().attr("_run")(as_list(args));
    return {qh7py::utf8_of(a), failed_answer(a)};
}

nb::object relay(const RunAnswer& a) { return answer_of(a.text, a.failed); }

nb::object compress(nb::handle input_path, nb::handle output_path, nb::handle domain, bool queryable) {
    qh7mcp::CompressPlan p = qh7mcp::plan_compress(qh7py::path_of(input_path), qh7py::path_of(output_path),
                                                   qh7py::utf8_of(nb::str(domain)), queryable, qh7mcp::cwd());
    if (!p.refusal.empty()) return answer_of(p.refusal, true);
    if (queryable) {
        // The table's delimiter as automatic selection finds it (a ';' table keeps its decimal commas).
        const std::string& input = p.args[p.args.size() - 2];
        nb::object fam = imp("qh7").attr("detect_family")(qh7py::utf8_str(input));
        nb::object d = fam[1];
        // named always, so the compressor takes this one and says nothing of its own
        {
            std::vector<std::string> args{"compress", "--delim", d.is_none() ? std::string(",") : qh7py::utf8_of(nb::str(d))};
            args.insert(args.end(), p.args.begin() + 1, p.args.end());
            p.args = std::move(args);
        }
    }
    RunAnswer a = run_text(p.args);
    // Whether or not the command succeeded: a file left at the output path is reported.
    if (auto size = qh7mcp::regular_file_size(p.output)) a.text += "\n" + qh7mcp::output_line(p.output, *size);
    return relay(a);
}

nb::object on_archive(nb::handle qh7_path, const char* subcommand, const nb::handle* sql) {
    qh7mcp::PathPlan p = qh7mcp::plan_archive(qh7py::path_of(qh7_path), qh7mcp::cwd());
    if (!p.refusal.empty()) return answer_of(p.refusal, true);
    if (sql) {
        if (!nb::isinstance<nb::str>(*sql)) throw qh7::TypeError("sql must be a text");
        return relay(run_text(qh7mcp::sql_args(p.path), *sql));
    }
    return relay(run_text(qh7mcp::path_args(subcommand, p.path)));
}

nb::object info(nb::handle qh7_path) { return on_archive(qh7_path, "info", nullptr); }
nb::object query(nb::handle qh7_path, nb::handle sql) { return on_archive(qh7_path, "sql", &sql); }
nb::object verify(nb::handle qh7_path) { return on_archive(qh7_path, "integrity", nullptr); }

// Serves over standard input and output until the client closes the stream.
void serve() { mod().attr("mcp").attr("run")(); }

const char* const CLI_USAGE = "usage: python -m qh7_mcp";
const char* const CLI_HELP =
    "usage: python -m qh7_mcp\n"
    "\n"
    "MCP tool server over standard input and output: an MCP client starts it and calls its tools\n"
    "qh7_compress, qh7_info, qh7_query and qh7_verify_integrity, each one run of the qh7 command\n"
    "line. It takes no arguments.";

// The program: -h prints what it is; any other word is refused before serving starts (the
// client, not the command line, says what to do).
void cli() {
    nb::object words = imp("sys").attr("argv")[nb::slice(nb::int_(1), nb::none(), nb::none())];
    qh7py::check_plain_args(words, "qh7_mcp", CLI_USAGE, {}, CLI_HELP);
    if (nb::len(words)) qh7py::usage_error("qh7_mcp", CLI_USAGE, "unrecognized arguments: " + qh7py::utf8_of(nb::str(" ").attr("join")(words)));
    mod().attr("main")();
}

}  // namespace

QH7_MODULE(qh7_mcp, m) {
    qh7py::install(m);
    g_module = m.ptr();
    nb::object path = imp("os").attr("path");
    nb::object here = path.attr("dirname")(path.attr("abspath")(m.attr("__file__")));
    nb::object root = path.attr("dirname")(here);
    m.attr("HERE") = here;
    m.attr("ROOT") = root;
    m.attr("QH7") = path.attr("join")(root, "qh7.py");
    {
        nb::dict ns;
        ns["__module__"] = "qh7_mcp";
        ns["__doc__"] = "A tool's answer text; `failed` is true when its command failed or never started.";
        ns["failed"] = false;
        m.attr("Answer") = imp("builtins").attr("type")("Answer", nb::make_tuple(nb::handle((PyObject*)&PyUnicode_Type)), ns);
    }
    m.def("_run", &run, "args"_a, "timeout"_a = 600.0, "input"_a.none() = nb::none());
    m.def("_compress", &compress, "input_path"_a, "output_path"_a, "domain"_a, "queryable"_a);
    m.def("_info", &info, "qh7_path"_a);
    m.def("_query", &query, "qh7_path"_a, "sql"_a);
    m.def("_verify", &verify, "qh7_path"_a);
    m.def("main", &serve);
    m.def("_cli", &cli);
    qh7py::def_entry(m, "qh7_mcp", "_cli");
    // The server object and its four tools, registered in order by the tool decorator.
    nb::object tools = imp("qh7_mcp._tools");
    for (const char* name : {"mcp", "qh7_compress", "qh7_info", "qh7_query", "qh7_verify_integrity"})
        m.attr(name) = tools.attr(name);
}
