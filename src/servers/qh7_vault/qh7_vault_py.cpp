// Bindings of the query vault: cli, serve and _validate; one query's answer is built here, with
// the interpreter's json, the POST client of common/ (the control-plane exchange) and the SQL runner.
#include <nanobind/nanobind.h>
#include <nanobind/stl/string.h>

#include <cstdlib>
#include <optional>

#include "common/errors.hpp"
#include "common/http_post.hpp"
#include "common/sha256.hpp"
#include "common/stop.hpp"
#include "py/http_server_py.hpp"
#include "py/binding_kit.hpp"
#include "py/json_py.hpp"
#include "py/service_stop.hpp"
#include "py/stop_py.hpp"
#include "qh7_vault.hpp"

namespace nb = nanobind;
using namespace nb::literals;

namespace {

namespace vt = qh7::vault;

// The same nesting cap as parse_json, applied to the interpreter-side dumps and loads.
constexpr size_t JSON_DEPTH = 1000;

// If str() of the exception itself raises, that error is cleared and the message is empty.
std::string message_of(nb::python_error& e) {
    PyObject* t = PyObject_Str(e.value().ptr());
    if (!t) {
        PyErr_Clear();
        return {};
    }
    return qh7py::utf8_of(nb::steal(t));
}

std::string dumps(nb::handle v) { return qh7py::json::dumps_utf8(v, qh7::json::Format(), JSON_DEPTH); }
nb::object loads(const std::string& text) { return qh7py::json::loads(qh7py::utf8_str(text), JSON_DEPTH); }

// The control plane's decision on a token: (status, answer) (qh7_vault.cpp).
nb::tuple validate(nb::handle vault_url, nb::handle token, nb::handle container) {
    std::string url, request;
    // A token or container that dumps cannot serialize becomes (0, {"error": ...}), like an
    // unreachable control plane; errors outside Exception, such as KeyboardInterrupt, propagate.
    try {
        nb::dict body;
        body["token"] = token;
        if (!container.is_none()) body["container"] = container;
        url = qh7py::utf8_of(nb::str(vault_url));
        request = dumps(body);
    } catch (nb::python_error& e) {
        if (!e.matches(PyExc_Exception)) throw;
        nb::dict d;
        d["error"] = qh7py::utf8_str("control_plane_unreachable: " + message_of(e));
        return nb::make_tuple(0, d);
    }
    std::pair<int, std::string> r;
    {
        // The GIL is released for the blocking POST; url and request were copied into C++ strings
        // beforehand, so no interpreter object is touched inside.
        nb::gil_scoped_release unlocked;
        r = vt::validate(url, request);
    }
    // r.second is always JSON text written by dump_node and is returned as an interpreter object.
    return nb::make_tuple(r.first, loads(r.second));
}

struct Ctx {
    std::string container, vault_url, digest;
};

// The calls of one query: the module's _validate, looked up at call time, and the SQL runner.
vt::QueryCalls calls_of(const Ctx& ctx) {
    vt::QueryCalls c;
    // ctx is captured by reference; the hook that uses these calls holds the shared_ptr that keeps
    // Ctx alive.
    c.validate = [&ctx](const std::string& token) -> std::pair<int, std::optional<std::string>> {
        nb::gil_scoped_acquire g;
        // _validate is looked up on the module at each call, so a replacement assigned to
        // qh7_vault._validate is the one used.
        nb::module_ self = nb::module_::import_("qh7_vault");
        // The container argument is the file's sha256 digest, not its path.
        nb::object res = self.attr("_validate")(qh7py::utf8_str(ctx.vault_url), loads(token), qh7py::utf8_str(ctx.digest));
        int status = nb::cast<int>(res[0]);
        nb::object ans = res[1];
        // A non-dict answer becomes nullopt, which answer turns into 403.
        if (!nb::isinstance<nb::dict>(ans)) return {status, std::nullopt};
        return {status, dumps(ans)};
    };
    c.run = [&ctx](const std::string& sql, int64_t keep, bool aggregates) {
        nb::gil_scoped_acquire g;
        vt::RunResult r;
        nb::object run = nb::module_::import_("qh7_sql").attr("run_sql");
        nb::object rows, stats, reader;
        try {
            // The result is unpacked as ((rows, stats), reader); any Exception while calling or
            // unpacking becomes a failed run, which answer replies to as 400 query_failed.
            nb::object out = run(qh7py::utf8_str(ctx.container), loads(sql));
            rows = out[0][0];
            stats = out[0][1];
            reader = out[1];
        } catch (nb::python_error& e) {
            if (!e.matches(PyExc_Exception)) throw;
            r.failed = true;
            r.detail = message_of(e);
            return r;
        }
        // closer closes the reader on every return path after this point and swallows errors from
        // close.
        struct Close {
            nb::object r;
            ~Close() {
                if (r.is_valid() && nb::hasattr(r, "close")) {
                    try {
                        r.attr("close")();
                    } catch (nb::python_error&) {
                    }
                }
            }
        } closer{reader};
        bool has_stats = nb::isinstance<nb::dict>(stats);
        // Without a "matched" statistic the rows are counted with len.
        if (has_stats && nb::cast<bool>(stats.attr("__contains__")("matched"))) r.matched = dumps(stats.attr("get")("matched"));
        else r.row_count = int64_t(nb::len(rows));
        nb::handle b = nb::module_::import_("builtins");
        if (aggregates) {
            // Missing statistics fall back to 0 and 1, and max floors the bytes read at 1.
            r.file_size = nb::cast<double>(b.attr("float")(has_stats ? stats.attr("get")("file_size", 0) : nb::object(nb::int_(0))));
            nb::object fbr = has_stats ? stats.attr("get")("file_bytes_read", 1) : nb::object(nb::int_(1));
            r.file_bytes_read = nb::cast<double>(b.attr("float")(b.attr("max")(fbr, 1)));
        }
        int64_t k = 0;
        for (nb::handle row : rows) {
            // With keep 0 the loop stops before the first row; with keep 3 it collects rows 0, 1
            // and 2.
            if (k++ >= keep) break;
            std::vector<std::string> cells;
            // None cells are written as an empty JSON string, not as null.
            for (nb::handle cell : row) cells.push_back(cell.is_none() ? std::string("\"\"") : dumps(cell));
            r.rows.push_back(std::move(cells));
        }
        return r;
    };
    return c;
}

int serve(nb::handle container, nb::handle vault_url, int port, std::string host) {
    // A container that is not there (or a folder) is named as such, not as "not queryable".
    qh7py::require_file(container);
    // The result is coerced with bool(); a falsy one prints the error and returns 1 before
    // anything is bound.
    nb::object q = nb::module_::import_("qh7").attr("is_queryable_qh7")(container);
    if (!nb::cast<bool>(nb::bool_(q))) {
        qh7py::print("error: container is not a queryable .qh7 (compress with keep_queryable=True / --optimize query)");
        return 1;
    }
    // Shared so that the hook and every copy of it keep the context alive for as long as the
    // server runs.
    auto ctx = std::make_shared<Ctx>();
    ctx->container = qh7py::path_of(container);
    ctx->vault_url = qh7py::utf8_of(vault_url);
    {
        std::string path = qh7py::path_of(container);
        nb::gil_scoped_release unlocked;
        // The path is copied before the GIL is released, because hashing reads the whole file.
        ctx->digest = qh7::sha256_file_hex(path);
    }
    auto hook = [ctx](const std::string& body) {
        vt::QueryCalls calls = calls_of(*ctx);
        return vt::answer(body, calls);
    };
    std::unique_ptr<qh7::httpd::Server> srv;
    try {
        srv = vt::listen(host, port, hook, qh7py::report_hook());
    } catch (const qh7::httpd::SocketError& e) {
        qh7py::raise_socket_error(e);
    }
    qh7py::register_exit_guard();
    // srv->port() is the port actually bound, which differs from the one requested when that was
    // 0.
    for (const std::string& line : vt::serving_lines(ctx->container, ctx->vault_url, srv->port())) qh7py::print(line);
    qh7py::flush_stdout();
    try {
        // KeyboardInterrupt is caught so that Ctrl-C reaches the orderly stop below and serve
        // still returns 0.
        qh7py::serve_in_caller(*srv, 0.2);
    } catch (nb::python_error& e) {
        if (!e.matches(PyExc_KeyboardInterrupt)) throw;
    }
    {
        // The stop flag is still up: the queries waiting on the control plane give up at once.
        nb::gil_scoped_release rel;
        vt::stop(*srv);
    }
    qh7py::print("\nstopped");
    nb::module_::import_("sys").attr("stdout").attr("flush")();
    return 0;
}

int cli(nb::handle args) {
    nb::object argparse = nb::module_::import_("argparse");
    nb::object parser = argparse.attr("ArgumentParser")("prog"_a = "qh7 vault");
    nb::object sub = parser.attr("add_subparsers")("dest"_a = "op");
    nb::object s = sub.attr("add_parser")("serve", "help"_a = "self-host the clean-room query endpoint for a container");
    // QH7_VAULT_URL overrides the module default and is decoded with the filesystem encoding; the
    // check below raises if that decoding failed.
    const char* env = std::getenv("QH7_VAULT_URL");
    nb::object dflt = env ? nb::object(nb::steal(PyUnicode_DecodeFSDefault(env)))
                          : nb::object(nb::module_::import_("qh7_vault").attr("DEFAULT_VAULT_URL"));
    if (!dflt.is_valid()) throw nb::python_error();
    s.attr("add_argument")("container");
    s.attr("add_argument")("--vault-url", "default"_a = dflt, "help"_a = "QH-7 Vault control plane base URL");
    s.attr("add_argument")("--port", "type"_a = qh7py::port_arg(), "default"_a = 8799);
    s.attr("add_argument")("--host", "default"_a = "127.0.0.1", "help"_a = "bind address (default loopback only)");
    nb::object a = parser.attr("parse_args")(args);
    // Without a subcommand, the help is printed and the status is 1.
    if (a.attr("op").is_none()) {
        parser.attr("print_help")();
        return 1;
    }
    // Ctrl-C (also a supervisor's kill -INT) ends the command with status 130, SIGTERM with 143;
    // serve itself answers 0 when it stopped so.
    qh7py::take_interrupt_signal();
    qh7py::StopOnSignal stop_on_signal;
    int status = nb::cast<int>(nb::module_::import_("qh7_vault").attr("serve")(
        a.attr("container"), a.attr("vault_url"), "port"_a = a.attr("port"), "host"_a = a.attr("host")));
    return status == 0 ? qh7py::stop_status() : status;
}

}  // namespace

// DEFAULT_VAULT_URL and _validate are registered here because cli and calls_of look them up on the
// module at run time.
QH7_MODULE(qh7_vault, m) {
    qh7py::install(m);
    qh7py::json::install();
    m.attr("DEFAULT_VAULT_URL") = vt::DEFAULT_VAULT_URL;
    m.def("cli", &cli, "args"_a);
    m.def("serve", &serve, "container"_a, "vault_url"_a, "port"_a = 8799, "host"_a = "127.0.0.1");
    m.def("_validate", &validate, "vault_url"_a, "token"_a, "container"_a.none() = nb::none());
}
