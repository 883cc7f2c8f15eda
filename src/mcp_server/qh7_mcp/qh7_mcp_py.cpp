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
#include "common/workfile.hpp"
#include "py/pyops.hpp"
#include "py/service_stop.hpp"
#include "py/stop_py.hpp"
#include "common/stop.hpp"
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
    const std::string python = qh7py::path_of(exe);
    std::vector<std::string> words;
    for (nb::handle a : args) {
        words.push_back(qh7py::path_of(a));
        cmd.append(a);
    }
    const std::vector<std::string> argv = qh7mcp::child_argv(python, words);
    std::string root = qh7py::path_of(mod().attr("ROOT"));
    nb::object encoding = imp("locale").attr("getpreferredencoding")(false);
    std::string feed;
    if (!input.is_none()) {
        nb::object b = nb::steal(PyUnicode_EncodeFSDefault(input.ptr()));
        if (!b.is_valid()) throw nb::python_error();
        feed.assign(PyBytes_AS_STRING(b.ptr()), size_t(PyBytes_GET_SIZE(b.ptr())));
    }
    qh7mcp::ChildResult r;
    bool timed_out = false, interrupted = false;
    std::string t_out, t_err;
    {
        nb::gil_scoped_release unlocked;
        try {
            r = qh7mcp::run_child(argv, root, timeout, input.is_none() ? nullptr : &feed);
        } catch (qh7mcp::ChildTimeout& t) {
            timed_out = true;
            t_out = std::move(t.out);
            t_err = std::move(t.err);
        } catch (const qh7::Interrupted&) {
            interrupted = true;
        }
    }
    // the server is stopping: the call is answered as failed, and the server ends
    if (interrupted) return answer_of("qh7_mcp: interrupted", true);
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
qh7mcp::ToolCalls tool_calls(nb::handle sql) {
    qh7mcp::ToolCalls c;
    c.run = [sql](const std::vector<std::string>& args, const std::string* input) {
        if (input && !nb::isinstance<nb::str>(sql)) throw qh7::TypeError("sql must be a text");
        nb::object a = input ? mod().attr("_run")(as_list(args), "input"_a = sql) : mod().attr("_run")(as_list(args));
        return qh7mcp::ToolAnswer{qh7py::utf8_of(a), failed_answer(a)};
    };
    c.delimiter = [](const std::string& input) -> std::optional<std::string> {
        nb::object d = imp("qh7").attr("detect_family")(qh7py::utf8_str(input))[1];
        if (d.is_none()) return std::nullopt;
        return qh7py::utf8_of(nb::str(d));
    };
    return c;
}

nb::object relay(const qh7mcp::ToolAnswer& a) { return answer_of(a.text, a.failed); }

nb::object compress(nb::handle input_path, nb::handle output_path, nb::handle domain, bool queryable) {
    qh7mcp::ToolCalls calls = tool_calls(nb::none());
    return relay(qh7mcp::compress_tool(qh7py::path_of(input_path), qh7py::path_of(output_path),
                                       qh7py::utf8_of(nb::str(domain)), queryable, qh7mcp::cwd(), calls));
}

nb::object on_archive(nb::handle qh7_path, const char* subcommand, const nb::handle* sql) {
    qh7mcp::ToolCalls calls = tool_calls(sql ? *sql : nb::handle(Py_None));
    const std::string stdin_text;  // the SQL goes to `_run` as the caller gave it
    return relay(qh7mcp::archive_tool(qh7py::path_of(qh7_path), subcommand, sql ? &stdin_text : nullptr, qh7mcp::cwd(),
                                      calls));
}

nb::object info(nb::handle qh7_path) { return on_archive(qh7_path, "info", nullptr); }
nb::object query(nb::handle qh7_path, nb::handle sql) { return on_archive(qh7_path, "sql", &sql); }
nb::object verify(nb::handle qh7_path) { return on_archive(qh7_path, "integrity", nullptr); }

// Serves over standard input and output until the client closes the stream. Ctrl-C (also a
// supervisor's kill -INT) or SIGTERM ends the input and the tool runs under way, and then the
// server, within moments.
void serve() {
    qh7py::take_interrupt_signal();
    // The signals raise nothing where they land (the event loop would wait for the read of the
    // input that no signal ends); they raise the stop flag, which ends the input.
    qh7py::CountedSignals counted([](bool) {});
    qh7py::StopOnSignal stop_on_signal;
    {
        qh7mcp::StdinRelay relay;
        mod().attr("mcp").attr("run")();
    }
    if (qh7::stop::requested()) {
        qh7py::raise_interrupted();
        throw nb::python_error();
    }
}

// The program: -h prints what it is; any other word is refused before serving starts (the
// client, not the command line, says what to do).
void cli() {
    nb::object words = imp("sys").attr("argv")[nb::slice(nb::int_(1), nb::none(), nb::none())];
    qh7py::check_plain_args(words, "qh7_mcp", qh7mcp::CLI_USAGE, {}, qh7mcp::CLI_HELP);
    std::vector<std::string> given;
    for (nb::handle w : words) given.push_back(qh7py::utf8_of(w));
    const std::string refusal = qh7mcp::cli_refusal(given);
    if (!refusal.empty()) qh7py::usage_error("qh7_mcp", qh7mcp::CLI_USAGE, refusal);
    mod().attr("main")();
}

}  // namespace

QH7_MODULE(qh7_mcp, m) {
    qh7py::install(m);
    g_module = m.ptr();
    std::string here = qh7::io::folder_of(qh7::io::absolute_path(qh7py::path_of(m.attr("__file__"))));
    std::string root = qh7::io::folder_of(here);
    m.attr("HERE") = qh7py::fs_str(here);
    m.attr("ROOT") = qh7py::fs_str(root);
    m.attr("QH7") = qh7py::fs_str(qh7mcp::absolute("qh7.py", root));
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
