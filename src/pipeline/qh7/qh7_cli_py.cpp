// The qh7 command line: the interpreter's argparse driven from here (a cold path), the shared
// values derived from the parsed record, and the glue of the subcommands that hand their work
// to the pipeline or to modules loaded by name.
#include "qh7_cli_py.hpp"
#include "auto_carryover_py.hpp"
#include "common/spool.hpp"
#include <nanobind/stl/string.h>
#include <cerrno>
#include <csignal>
#include <sys/stat.h>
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
#include "common/workfile.hpp"
#include "py/binding_kit.hpp"
#include "py/predicates.hpp"
#include "py/stop_py.hpp"
#include "qh7_cli_internal_py.hpp"
#include "qh7_cli_args.hpp"
#include "qh7_cli_tools.hpp"
#include "qh7_input.hpp"

namespace nb = nanobind;
using qh7py::print;
using qh7py::print_err;

namespace qh7cli {

static PyObject* g_qmod = nullptr;

nb::object qmod() { return nb::borrow(g_qmod); }
nb::object qattr(const char* name) { return qmod().attr(name); }
nb::object import(const char* name) { return nb::module_::import_(name); }

std::string text(nb::handle o) {
    PyObject* s = PyObject_Str(o.ptr());
    if (!s) throw nb::python_error();
    nb::object so = nb::steal(s);
    return qh7py::utf8_of(so);
}

std::string grouped(nb::handle n) { return text(nb::str("{:,}").attr("format")(n)); }
std::string grouped(unsigned long long n) { return grouped(nb::int_(n)); }

std::string kind_of(const nb::python_error& e) {
    return text(nb::handle(reinterpret_cast<PyObject*>(Py_TYPE(e.value().ptr()))).attr("__name__"));
}
std::string message_of(const nb::python_error& e) { return text(e.value()); }

void fail(const std::string& line, int status) {
    print_err(line);
    qh7py::system_exit(status);
}

std::string make_temp(nb::handle beside, const char* suffix) {
    std::string at = qh7py::path_of(beside);
    qh7::io::WorkPath w;
    {
        nb::gil_scoped_release g;
        // Beside a file, or a name still free; never in the folder of a device (/dev/stdout) or "-".
        struct stat st{};
        bool near = at != "-" && (::stat(at.c_str(), &st) != 0 || S_ISREG(st.st_mode));
        if (near) {
            try {
                w = qh7::io::WorkPath::create(qh7::io::folder_of(at), suffix);
            } catch (const qh7::OSError&) {
            }
        }
    }
    if (w) return w.release();
    // the temporary folder only where nothing beside the file takes one
    nb::gil_scoped_release g;
    w = qh7::io::WorkPath::create(qh7::io::system_temp_dir(), suffix);
    return w.release();
}

void remove_quietly(const std::string& path) { ::unlink(path.c_str()); }

}  // namespace qh7cli

using namespace qh7cli;

namespace {

// ---- the parser --------------------------------------------------------------------------------

namespace cli = qh7::cli;

// The one subcommand the words name, when they start with one: only its parser is built (the
// others' options are never read), so a command does not pay for building all of them.
const cli::Subcommand* g_only = nullptr;

nb::str str_of(std::string_view s) { return nb::str(s.data(), s.size()); }

nb::list domain_choices(bool with_auto) {
    nb::list l;
    for (nb::handle k : qattr("CODEC_ID")) l.append(k);
    if (with_auto) l.append("auto");
    return l;
}

// What the parser makes of `compress DOMAIN IN OUT` with no option: the subcommand's defaults.
nb::object plain_compress_args(nb::handle domain, nb::handle input, nb::handle output) {
    nb::dict kw;
    kw["cmd"] = nb::str("compress");
    for (const cli::Option& o : cli::subcommand("compress")->options) {
        std::string dest(o.name.substr(o.name.starts_with("--") ? 2 : 0));
        for (char& c : dest) c = c == '-' ? '_' : c;
        if (o.action == cli::Action::STORE_TRUE) kw[dest.c_str()] = nb::bool_(false);
        else if (o.dflt.kind == cli::Default::INT) kw[dest.c_str()] = nb::int_(o.dflt.i);
        else if (o.dflt.kind == cli::Default::TEXT) kw[dest.c_str()] = str_of(o.dflt.s);
        else kw[dest.c_str()] = nb::none();
    }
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

void add_option(nb::handle parser, const cli::Option& o, nb::handle argparse) {
    nb::dict kw;
    if (o.action == cli::Action::STORE_TRUE) kw["action"] = "store_true";
    if (o.action == cli::Action::APPEND) kw["action"] = "append";
    if (o.nargs == cli::Nargs::OPTIONAL) kw["nargs"] = "?";
    if (o.nargs == cli::Nargs::SOME) kw["nargs"] = "+";
    if (o.nargs == cli::Nargs::REST) kw["nargs"] = argparse.attr("REMAINDER");
    if (o.dflt.kind == cli::Default::NONE) kw["default"] = nb::none();
    if (o.dflt.kind == cli::Default::INT) kw["default"] = nb::int_(o.dflt.i);
    if (o.dflt.kind == cli::Default::TEXT) kw["default"] = str_of(o.dflt.s);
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

nb::object field(nb::handle args, const char* name, nb::handle fallback) {
    PyObject* v = PyObject_GetAttrString(args.ptr(), name);
    if (!v) {
        PyErr_Clear();
        return nb::borrow(fallback);
    }
    return nb::steal(v);
}

bool truthy(nb::handle o) {
    int r = PyObject_IsTrue(o.ptr());
    if (r < 0) throw nb::python_error();
    return r != 0;
}

bool eq(nb::handle a, const char* s) {
    int r = PyObject_RichCompareBool(a.ptr(), nb::str(s).ptr(), Py_EQ);
    if (r < 0) throw nb::python_error();
    return r != 0;
}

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

// The delimiter of a table codec named without --delim: found in the input as automatic
// selection finds it (the sniff of its first 64 KiB), and said. Only a regular file is sniffed
// (a pipe or a device is read once, by the codec); one that shows no table keeps the comma.
nb::object table_delim(nb::handle domain, nb::handle input, nb::object delim) {
    if (!nb::isinstance<nb::str>(input)) return delim;
    {
        std::string p;
        try {
            p = qh7py::path_of(input);
        } catch (nb::python_error&) {
            return delim;  // a name no file can have (os.path.isfile says no)
        }
        if (p.find('\0') != std::string::npos || qh7::pl::regular_size(p) < 0) return delim;
    }
    nb::object fam;
    try {
        fam = qattr("detect_family")(input);
    } catch (nb::python_error& e) {
        if (!e.matches(PyExc_OSError)) throw;
        return delim;  // the codec reports an input it cannot read
    }
    bool found = eq(fam[0], "table") && !nb::object(fam[1]).is_none();
    if (found) delim = fam[1];
    print("[" + text(domain) + "] delimiter=" + qh7py::repr(delim) +
          (found ? "  (found in the input; --delim sets another)" : "  (no other found in the input; --delim sets one)"));
    return delim;
}

// Runs `f` with the GIL released, again after an interruption (EINTR) once the signal
// handlers have run: an interruption by the user ends the command as it would anywhere else.
template <class F>
auto retry_interrupted(F&& f) -> decltype(f()) {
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

// Opens the spool of an input that is read only once; an interruption while a FIFO waits
// for its writer ends the command as one would anywhere else.
std::shared_ptr<qh7spool::InputSpool> open_spool(const std::string& in, const std::string& out) {
    return retry_interrupted([&] { return std::make_shared<qh7spool::InputSpool>(in, out); });
}

bool fill_spool(qh7spool::InputSpool& s, uint64_t limit) {
    return retry_interrupted([&] { return s.fill(limit); });
}

void fill_spool_lines(qh7spool::InputSpool& s, uint64_t lines) {
    retry_interrupted([&] { s.fill_lines(lines); });
}

bool streamable(nb::handle domain) { return truthy(qattr("STREAMABLE").attr("__contains__")(domain)); }

// A spooled input longer than the spool holds takes the streaming road: the spooled bytes
// and then the rest of the input, each read once, in chunks of bounded size. False when the
// codec needs the whole input in one file (the caller spools the rest, then goes the usual
// way, as for a regular file).
bool stream_spooled(nb::handle a, const std::shared_ptr<qh7spool::InputSpool>& spool, nb::object domain,
                    nb::object delim, bool quoted, int backend) {
    if (!a.attr("max_lines").is_none()) return false;
    nb::object policy = a.attr("optimize"), input = a.attr("input");
    if (eq(domain, "auto")) {
        nb::object pick = qattr("auto_select")(qh7py::utf8_str(spool->spill_path()), policy);
        nb::object dom = pick[0], dl = pick[1];
        // a queryable pick is streamed by its framed kin unless queries are asked for
        bool want_query = eq(policy, "query") || truthy(a.attr("keep_queryable"));
        if (!want_query && eq(dom, "qcolumnar")) dom = nb::str("columnar");
        else if (!want_query && (eq(dom, "qjson") || eq(dom, "qjson2"))) dom = nb::str("json");
        if (!streamable(dom)) return false;
        std::string line = "[auto] selected codec: " + text(pick[0]);
        if (!dl.is_none()) line += "  (delimiter=" + qh7py::repr(dl) + ")";
        line += "  [--optimize " + text(policy) + "]";
        print(line);
        domain = dom;
        if (!dl.is_none()) delim = dl;
    } else if (!streamable(domain)) {
        return false;
    }
    if (!truthy(a.attr("stream")))
        print("[stream] " + text(input) + " is no regular file and goes on past " +
              grouped(nb::cast<unsigned long long>(qattr("_SPOOL_LIMIT"))) + " bytes: streaming it as " + text(domain));
    try {
        call(qattr("compress_stream"),
             {domain, spooled_input(spool), a.attr("output"), a.attr("preset"), a.attr("chunk_lines"), delim,
              nb::bool_(quoted), nb::int_(backend)},
             {{"label", qh7py::utf8_str(spool->label())}});
    } catch (nb::python_error& e) {
        if (e.matches(PyExc_RecursionError)) fail("error: " + message_of(e), 1);
        if (!e.matches(qattr("QH7Error"))) throw;
        fail("error: " + message_of(e), 4);
    }
    return true;
}

void cmd_compress(nb::handle a, nb::object delim, bool delim_given, bool quoted, int backend) {
    nb::object domain = a.attr("domain"), input = a.attr("input"), output = a.attr("output");
    nb::object policy = a.attr("optimize");
    qh7py::refuse_same_file("qh7", input, output);
    // An input that can be read only once (a FIFO, a pipe, "-" for standard input, a device) is
    // read through a spool: one that ends within its limit is compressed from the spooled copy
    // as a regular file of the same bytes would be; a longer one streams (see stream_spooled).
    std::shared_ptr<qh7spool::InputSpool> spool;
    if (qh7spool::needs_spool(qh7py::path_of(input))) {
        spool = open_spool(qh7py::path_of(input), qh7py::path_of(output));
        uint64_t limit = nb::cast<uint64_t>(qattr("_SPOOL_LIMIT"));
        nb::object max_lines = a.attr("max_lines");
        if (!max_lines.is_none() && nb::cast<long long>(max_lines) >= 0) {
            // a line limit takes the first lines only: the rest of the input is never needed
            fill_spool_lines(*spool, uint64_t(nb::cast<long long>(max_lines)));
        } else if (!fill_spool(*spool, limit == 0 ? 1 : limit)) {
            // a named table codec finds its delimiter in the spooled head, as for a file
            if (!delim_given && (eq(domain, "columnar") || eq(domain, "qcolumnar"))) {
                delim = table_delim(domain, qh7py::utf8_str(spool->spill_path()), delim);
                delim_given = true;
            }
            if (stream_spooled(a, spool, domain, delim, quoted, backend)) return;
            fill_spool(*spool, 0);
        }
        input = qh7py::utf8_str(spool->spill_path());
    }
    struct Clear {
        ~Clear() { qh7reuse::clear(); }
    } clear_reuse;
    qh7reuse::mark_start();
    bool chosen = eq(domain, "auto");
    bool stream = truthy(a.attr("stream"));
    // A queryable table named as such takes the bounded-memory road the same way, where that road
    // writes what was asked for (it has no bloom filters, no zstd-only blocks).
    bool named_queryable = (eq(domain, "qcolumnar") || eq(domain, "qjson")) && !truthy(a.attr("bloom")) &&
                           eq(a.attr("block_backend"), "auto") && !quoted;
    // An input the in-memory road cannot hold here several times over takes the streaming road.
    bool roomless = (chosen || named_queryable) && !stream && !truthy(field(a, "in_memory", nb::bool_(false))) && a.attr("max_lines").is_none() &&
                    qh7reuse::too_large_to_hold(input);
    qh7reuse::size_to_input(input, stream || roomless);
    if (chosen) {
        if (!stream && !roomless) {
            // The RAW candidate of the whole input does not depend on the codec: it is
            // compressed while the codec is chosen, and the trials pack for this compress too.
            if (a.attr("max_lines").is_none()) qh7reuse::prefetch_raw(input, nb::int_(backend), a.attr("preset"), true);
            qh7reuse::hint_pack(nb::int_(backend), a.attr("preset"));
        }
        nb::object pick = qattr("auto_select")(input, policy);
        nb::object dom = pick[0], dl = pick[1];
        std::string line = "[auto] selected codec: " + text(dom);
        if (!dl.is_none()) line += "  (delimiter=" + qh7py::repr(dl) + ")";
        line += "  [--optimize " + text(policy) + "]";
        print(line);
        domain = dom;
        if (!dl.is_none()) delim = dl;
    } else if (!delim_given && (eq(domain, "columnar") || eq(domain, "qcolumnar"))) {
        delim = table_delim(domain, input, delim);
    }
    if (roomless) {
        // The framed file serves the streamable codecs; a queryable pick keeps its bounded-memory
        // road when the query policy or --keep-queryable asks for it, else its framed kin serves.
        bool want_query = !chosen || eq(policy, "query") || truthy(a.attr("keep_queryable"));
        if (!want_query && eq(domain, "qcolumnar")) domain = nb::str("columnar");
        else if (!want_query && (eq(domain, "qjson") || eq(domain, "qjson2"))) domain = nb::str("json");
        else if (eq(domain, "qjson2")) domain = nb::str("qjson");  // the streamed queryable road
        bool framed = truthy(qattr("STREAMABLE").attr("__contains__")(domain));
        bool queryable = eq(domain, "qcolumnar") || eq(domain, "qjson");
        if (framed || queryable) {
            stream = true;
            print("[auto] " + text(input) + " is more than this machine can hold in memory several times over: "
                  "streaming it as " + text(domain) + " (--in-memory to hold it whole)");
        }
    }
    nb::object bid = nb::int_(backend);
    // the goal "query" keeps the queryable encoding it chose, also where a raw one is smaller
    nb::object keep = (chosen && eq(policy, "query")) ? nb::object(nb::bool_(true)) : nb::object(a.attr("keep_queryable"));
    try {
        if (stream) {
            // the multi-template codec reads its input whole: the streamed queryable road is qjson
            if (chosen && eq(domain, "qjson2")) domain = nb::str("qjson");
            bool queryable = eq(domain, "qcolumnar") || eq(domain, "qjson");
            // An automatic choice keeps the size promise of the in-memory road when the whole
            // input is one chunk: the RAW container when it is smaller than what streaming wrote.
            // (Not for an input streamed for its size: its RAW body alone would be several times it.)
            bool fallback = chosen && !roomless && !(queryable && truthy(keep)) &&
                            qh7reuse::one_chunk(input, a.attr("chunk_lines"));
            if (fallback) qh7reuse::prefetch_raw(input, bid, a.attr("preset"));
            nb::object n;
            if (queryable)
                n = call(qattr("compress_queryable_streaming"),
                         {domain, input, output, a.attr("preset"), delim, bid, a.attr("row_group")});
            else
                n = call(qattr("compress_stream"), {domain, input, output, a.attr("preset"), a.attr("chunk_lines"),
                                                    delim, nb::bool_(quoted), bid});
            if (fallback) qh7reuse::stream_raw_fallback(input, output, bid, a.attr("preset"), n);
        } else if (truthy(field(a, "quiet", nb::bool_(false)))) {
            call(qattr("compress"),
                 {domain, input, output, a.attr("preset"), a.attr("templates"), a.attr("max_lines"), delim,
                  nb::bool_(quoted), bid, a.attr("row_group")},
                 {{"bloom", a.attr("bloom")}, {"keep_queryable", keep},
                  {"block_backend", a.attr("block_backend")}, {"quiet", nb::bool_(true)}});
        } else {
            call(qattr("compress"),
                 {domain, input, output, a.attr("preset"), a.attr("templates"), a.attr("max_lines"), delim,
                  nb::bool_(quoted), bid, a.attr("row_group")},
                 {{"bloom", a.attr("bloom")}, {"keep_queryable", keep},
                  {"block_backend", a.attr("block_backend")}});
        }
    } catch (nb::python_error& e) {
        // a line nested past the JSON codecs' ceiling is the input's limit, not a fault
        if (e.matches(PyExc_RecursionError)) fail("error: " + message_of(e), 1);
        if (!e.matches(qattr("QH7Error"))) throw;
        fail("error: " + message_of(e), 4);
    }
}

// The restored bytes on standard output: decoded and checked into a work file of the temporary
// folder first (nothing reaches the output before the bytes are proven), then copied there.
void decompress_to_stdout(nb::handle input) {
    nb::object id = qattr("qh7_codec_id")(input);
    if (!id.is_none() && id.equal(nb::int_(qh7::format::BUNDLE_ID)))
        fail("qh7: error: a bundle's files are restored into a folder, not to standard output", 2);
    qh7::io::WorkPath work = qh7::io::WorkPath::create(qh7::io::system_temp_dir(), ".out");
    call(qattr("decompress"), {input, qh7py::utf8_str(work.path())}, {{"quiet", nb::bool_(true)}});
    qh7::io::forget_committed(work.path());  // a step of the work, not an output
    nb::object f = import("io").attr("open")(qh7py::utf8_str(work.path()), "rb");
    try {
        // a reader that has gone takes no more: the copy ends there (the front door tells it)
        while (true) {
            qh7::stop::check();
            nb::object piece = f.attr("read")(size_t(1) << 20);
            if (!nb::len(piece)) break;
            if (!qh7py::write_stdout_bytes(qh7py::View(piece).sv())) break;
        }
    } catch (...) {
        f.attr("close")();
        throw;
    }
    f.attr("close")();
}

void cmd_decompress(nb::handle input_arg, nb::handle output) {
    const bool to_stdout = PyUnicode_Check(output.ptr()) && text(output) == "-";
    if (!to_stdout) qh7py::refuse_same_file("qh7", input_arg, output);
    // An archive that can be read only once is spooled whole first: a bundle's entries are read
    // from it again.
    nb::object input = nb::borrow(input_arg);
    std::shared_ptr<qh7spool::InputSpool> spool;
    if (PyUnicode_Check(input.ptr()) && qh7spool::needs_spool(qh7py::path_of(input))) {
        // the spool goes beside the output, or into the temporary folder for standard output
        std::string beside = to_stdout ? qh7::io::system_temp_dir() + "/-" : qh7py::path_of(output);
        spool = open_spool(qh7py::path_of(input), beside);
        fill_spool(*spool, 0);
        input = qh7py::utf8_str(spool->spill_path());
    }
    try {
        if (to_stdout) decompress_to_stdout(input);
        else qattr("decompress")(input, output);
    } catch (nb::python_error& e) {
        // A body past the decode ceiling, or memory running out, is no damage: each says so plainly.
        if (e.matches(qattr("QH7Error")) && message_of(e).ends_with("decoded size exceeds ceiling"))
            fail("error: " + message_of(e), 1);
        if (e.matches(PyExc_MemoryError) ||
            (e.matches(qattr("QH7Error")) && message_of(e).ends_with("(MemoryError)")))
            fail("error: MemoryError: not enough memory to decode " + text(input), 1);
        // a file that holds no archive at all is said so, as every door says it
        if (e.matches(qattr("QH7Error")) && message_of(e).starts_with("not an QH-7 file")) {
            std::string head = head_of(input).value_or("QH7");
            std::string_view magic = std::string_view(head).substr(0, 4);
            if (magic != qh7::format::MAGIC && magic != qh7::format::MAGIC_STREAM)
                fail("qh7: error: " + qh7py::repr(input_arg) + qh7damage::no_table(head), 2);
        }
        // any other failure of the archive's bytes is damage, said in one line
        std::string what = qh7damage::words_of_current();
        if (what.empty()) throw;
        fail("qh7: error: " + what, 2);
    }
}

// ---- query, sql, export and tools --------------------------------------------------------------

std::string friendly(nb::handle path) {
    std::string p = text(path);
    size_t slash = p.rfind('/');
    std::string name = slash == std::string::npos ? p : p.substr(slash + 1);
    nb::object id = qattr("qh7_codec_id")(path);
    std::optional<std::string> head = head_of(path);
    if (head && (head->empty() || head->starts_with(qh7::format::MAGIC_STREAM))) return name + qh7damage::no_table(*head);
    if (!id.is_none() && id.equal(nb::int_(qh7::format::BUNDLE_ID)))
        return name + " is a bundle of files. To search the PDFs/Word docs inside it, export a quarrendel-database "
                      "(.html) from it (Quarrendel DB tab / 'qh7 page'). To get the original files back, use 'decompress'.";
    return name + " can't be searched - it isn't tabular data. Query works on CSV/JSON-style data stored as a "
                  "queryable (qcolumnar/qjson) archive. This file holds documents or other files; use 'decompress' to "
                  "restore the originals, or export a quarrendel-database to full-text search documents.";
}

template <class F>
void catching_not_queryable(nb::handle input, F f) {
    try {
        f();
    } catch (nb::python_error& e) {
        if (!e.matches(qattr("_NotQueryableLike"))) throw;
        // a file that is no archive at all gets the line `info` gives it
        std::string line = no_archive_line(input);
        if (!line.empty()) fail(line, 2);
        fail("qh7: error: " + text(qattr("_friendly_not_queryable")(input, e.value())), 3);
    }
}

void cmd_query(nb::handle a, int backend) {
    nb::object input = a.attr("input"), region = a.attr("region"), extract = a.attr("extract");
    if (!extract.is_none()) qh7py::refuse_same_file("qh7", input, extract);
    catching_not_queryable(input, [&] {
        if (!region.is_none() && truthy(region)) {
            if (extract.is_none() || !truthy(extract)) fail("error: --region requires --extract OUT.qh7", 2);
            nb::object n = qattr("extract_vcf_region")(input, region, extract, nb::int_(backend));
            print("extracted " + grouped(n) + " variants in " + text(region) + " -> " + text(extract) +
                  "  (a new verified sub-cohort .qh7)");
            return;
        }
        call(qattr("query"), {input, a.attr("where"), a.attr("eq"), a.attr("select"), a.attr("limit")},
             {{"extract", extract}, {"backend", nb::int_(backend)}});
    });
}

void cmd_sql(nb::handle a, int backend) {
    nb::object input = a.attr("input"), query = a.attr("query"), extract = a.attr("extract");
    // "-": the query is standard input, read whole as an argument would have come (a text longer
    // than an argument may be, or one kept in a file)
    if (eq(query, "-")) {
        nb::object raw = import("sys").attr("stdin").attr("buffer").attr("read")();
        query = qh7py::fs_str(qh7py::View(raw).sv());
    }
    if (!extract.is_none()) qh7py::refuse_same_file("qh7", input, extract);
    nb::object sql = import("qh7_sql");
    catching_not_queryable(input, [&] {
        if (!extract.is_none() && truthy(extract)) {
            nb::object res;
            try {
                res = sql.attr("run_sql")(input, query);
            } catch (nb::python_error& e) {
                // a mistake in the query is one line and status 2
                if (!e.matches(PyExc_ValueError) && !e.matches(PyExc_KeyError)) throw;
                nb::object args = nb::borrow(e.value()).attr("args");
                std::string msg = text(nb::len(args) == 1 ? nb::object(args[0]) : nb::borrow(e.value()));
                if (e.matches(qattr("QH7Error")) && msg.starts_with("damaged archive: ")) fail("qh7: error: " + msg, 2);
                fail((qh7py::qpred::is_number_mistake(msg) ? "qh7: error: " : "error: ") + msg, 2);
            }
            nb::object rows = res[0][0], reader = res[1];
            nb::object names = reader.attr("column_names")();
            if (names.is_none() || !truthy(names)) names = nb::list();
            size_t width = nb::len(rows) ? size_t(nb::len(nb::object(rows[0]))) : 0;
            std::vector<std::string> cols;
            for (nb::handle n : names) cols.push_back(text(n));
            nb::list header;
            for (const std::string& c : cli::sql_header(qh7py::utf8_of(query), cols, width)) header.append(qh7py::utf8_str(c));
            call(qattr("_extract_rows"), {extract, header, rows, nb::int_(backend)});
            print("extracted " + grouped(nb::int_(nb::len(rows))) + " matching rows -> " + text(extract) +
                  "  (a new verified, queryable .qh7)");
            return;
        }
        nb::list words;  // read by position: a query that starts with '-' is no option there
        words.append("qh7_sql");
        words.append(input);
        words.append(query);
        nb::object status = sql.attr("main")(words);
        if (!status.is_none() && !status.equal(nb::int_(0))) qh7py::system_exit(nb::cast<int>(status));
    });
}

void cmd_arrow(nb::handle a) {
    nb::object mod = import("qh7_arrow");
    nb::object input = a.attr("input"), output = a.attr("output"), format = a.attr("format");
    nb::object out = (!output.is_none() && truthy(output))
                         ? output
                         : nb::object(qh7py::utf8_str(text(input) + (eq(format, "ipc") ? ".arrow" : ".feather")));
    qh7py::refuse_same_file("qh7", input, out);
    nb::object n;
    try {
        // records without a field have no column to export: said as the query doors say it
        nb::object schema;
        try {
            schema = import("qh7reader").attr("QH7Reader")(input).attr("schema");
        } catch (nb::python_error& e) {
            // a file that cannot be read, or holds no table, is the export's to report
            if (!e.matches(PyExc_OSError) && !e.matches(qattr("_NotQueryableLike"))) throw;
        }
        if (schema.is_valid() && nb::object(schema["columns"]).equal(nb::int_(0)) &&
            !nb::object(schema["rows"]).equal(nb::int_(0)))
            fail("qh7: error: " + qh7py::repr(input) + qh7damage::NO_FIELDS, 2);
        n = mod.attr(eq(format, "ipc") ? "write_ipc" : "write_feather")(input, out);
    } catch (nb::python_error& e) {
        if (e.matches(PyExc_KeyError)) throw;
        // no queryable table: the reader's sentence, with the program's name and no class name
        if (e.matches(qattr("_NotQueryableLike"))) fail("qh7: error: " + message_of(e), 1);
        std::string what = qh7damage::words_of_current();
        if (what.empty()) throw;
        fail("qh7: error: " + what, 2);
    }
    print("wrote " + grouped(n) + " bytes -> " + text(out) + "  (" + text(format) + ")");
}

void cmd_page(nb::handle a) {
    nb::object mod = import("qh7_page");
    nb::object input = a.attr("input"), output = a.attr("output");
    if (truthy(input.attr("endswith")(".qh7")) && !truthy(qattr("is_queryable_qh7")(input))) {
        nb::object id = qattr("qh7_codec_id")(input);
        if (id.is_none() || !id.equal(nb::int_(qh7::format::BUNDLE_ID))) fail("qh7: error: " + text(qattr("_friendly_not_queryable")(input)), 3);
    } else if (truthy(input.attr("endswith")(".qh7"))) {
        // an archive goes into the page as it is: one the page cannot open, or that fails its
        // integrity check, is refused here rather than written as a page that cannot answer
        try {
            mod.attr("_check_archive")(input);
        } catch (nb::python_error& e) {
            if (!e.matches(qattr("QH7Error"))) throw;
            if (message_of(e).starts_with("damaged archive: ")) fail("qh7: error: " + message_of(e), 2);
            fail("error: " + message_of(e), 1);
        }
    }
    nb::object out = (!output.is_none() && truthy(output))
                         ? output
                         : nb::object(qh7py::utf8_str(qh7::paths::without_extension(text(input)) + ".quarrendel.html"));
    qh7py::refuse_same_file("qh7", input, out);
    nb::object info;
    try {
        info = call(mod.attr("build"), {input, out}, {{"title", a.attr("title")}, {"subtitle", a.attr("subtitle")}});
    } catch (nb::python_error& e) {
        if (e.matches(qattr("_NotQueryableLike")))
            fail("qh7: error: " + text(qattr("_friendly_not_queryable")(input, e.value())), 3);
        if (e.matches(PyExc_RuntimeError)) fail("error: " + message_of(e), 3);
        throw;
    }
    size_t ncols = nb::len(nb::object(info["cols"]));
    print("quarrendel-database HTML written: " + text(out) + " (" + grouped(info["html_bytes"]) + " B self-contained; " +
          (ncols ? std::to_string(ncols) : std::string("?")) + " named cols)");
}

void cmd_bundle(nb::handle a) {
    nb::object mod = import("qh7_bundle");
    nb::object output = a.attr("output"), inputs = a.attr("inputs");
    for (nb::handle in : inputs) qh7py::refuse_same_file("qh7", in, output);
    mod.attr("create")(output, nb::list(inputs));
    print("bundle written: " + text(output) + " (" + std::to_string(nb::len(inputs)) + " entries)");
}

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

nb::object main_py(nb::handle argv) {
    const qh7::io::Committed before = qh7::io::committed_outputs();
    try {
        return main_words(argv);
    } catch (nb::python_error& e) {
        if (e.matches(PyExc_KeyboardInterrupt) && qh7::stop::g_flags->last.load(std::memory_order_relaxed) != 0) {
            nb::object words = argv.is_none()
                                   ? nb::object(import("sys").attr("argv")[nb::slice(nb::int_(1), nb::none(), nb::none())])
                                   : nb::borrow(argv);
            nb::error_scope keep;  // the interrupt stays what ends the program
            say_stopped(words, before);
        }
        throw;
    }
}

nb::object main_words(nb::handle argv) {
    nb::list words = argv.is_none() ? nb::list(import("sys").attr("argv")[nb::slice(nb::int_(1), nb::none(), nb::none())])
                                    : nb::list(argv);
    if (nb::len(words) > 0 && PyUnicode_Check(words[0].ptr()) && cli::reads_own_words(text(words[0])))
        return run_engine(*cli::subcommand(text(words[0]))->engine,
                          words.attr("__getitem__")(nb::slice(nb::int_(1), nb::none(), nb::none())));
    // `decompress IN OUT` with two words that are no option is exactly what the parser would make
    // of them: the parser, and the modules it imports, are left out of the commonest command.
    auto plain = [](nb::handle w) {
        return PyUnicode_Check(w.ptr()) && (PyUnicode_GetLength(w.ptr()) == 0 || PyUnicode_ReadChar(w.ptr(), 0) != '-');
    };
    if (nb::len(words) == 3 && PyUnicode_Check(words[0].ptr()) && eq(words[0], "decompress") && plain(words[1]) &&
        plain(words[2])) {
        qh7py::StopOnSignal stop_on_signal;
        cmd_decompress(words[1], words[2]);
        return nb::none();
    }
    // `compress DOMAIN IN OUT` likewise: with no option, the parser's answer is its defaults.
    if (nb::len(words) == 4 && PyUnicode_Check(words[0].ptr()) && eq(words[0], "compress") && plain(words[1]) &&
        plain(words[2]) && plain(words[3]) && truthy(domain_choices(true).attr("__contains__")(words[1]))) {
        nb::object a = plain_compress_args(words[1], words[2], words[3]);
        qh7py::StopOnSignal stop_on_signal;
        cmd_compress(a, nb::str(","), false, false, 0);
        return nb::none();
    }
    // The words name a subcommand: its parser alone parses them exactly as the whole one would
    // (help and usage errors of a subcommand show that subcommand only).
    g_only = nullptr;
    if (nb::len(words) > 0 && PyUnicode_Check(words[0].ptr()))
        if (const cli::Subcommand* s = cli::subcommand(text(words[0])); s && !s->engine) g_only = s;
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

    auto backend_id = [&]() -> int { return eq(field(a, "backend", nb::str("xz")), "zstd") ? 1 : 0; };
    auto check_chunks = [&] {
        nb::object cl = field(a, "chunk_lines", nb::none());
        if (!cl.is_none() && cl < nb::int_(1))
            usage_error(P, cmd, "argument --chunk-lines: must be at least 1, got " + text(cl));
    };
    nb::object raw_delim = field(a, "delim", nb::none());
    if (!raw_delim.is_none() && !truthy(raw_delim)) usage_error(P, cmd, "argument --delim: must not be empty");
    check_chunks();

    nb::object delim = nb::str(",");
    if (!raw_delim.is_none()) {
        std::string why;
        delim = qh7py::unescape(raw_delim, why);
        if (!delim.is_valid())
            usage_error(P, cmd, "argument --delim: invalid escape in " + qh7py::repr(raw_delim) + " (" + why + ")");
        if (!truthy(delim)) usage_error(P, cmd, "argument --delim: must not be empty");
        delim = qh7py::one_char_delim(delim);
        if (delim.is_none()) usage_error(P, cmd, "argument --delim: must be one character, got " + qh7py::repr(raw_delim));
    }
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
    g_qmod = m.ptr();
    m.def("main", &main_py, nb::arg("argv").none() = nb::none(),
          "The qh7 command: parses the command-line words (sys.argv[1:] when none are given) and runs one "
          "subcommand; returns its exit status or None.");
    qh7py::def_entry(m, "qh7");
    m.def("_friendly_not_queryable", [](nb::handle path, nb::handle) { return friendly(path); }, nb::arg("path"),
          nb::arg("err").none() = nb::none());
    register_tools(m);
    register_fetch(m);
}
