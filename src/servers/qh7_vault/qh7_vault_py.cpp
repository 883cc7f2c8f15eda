// Bindings of the query vault: cli, serve and _validate; one query's answer is built here, with
// the interpreter's json, the POST client of common/ (the control-plane exchange) and the SQL runner.
#include <nanobind/nanobind.h>
#include <nanobind/stl/string.h>

#include <cmath>

#include "common/errors.hpp"
#include "common/http_post.hpp"
#include "common/sha256.hpp"
#include "common/stop.hpp"
#include "py/http_server_py.hpp"
#include "py/binding_kit.hpp"
#include "py/service_stop.hpp"
#include "py/stop_py.hpp"
#include "qh7_vault.hpp"
#include "servers/iceberg_bridge/iceberg_bridge.hpp"

namespace nb = nanobind;
using namespace nb::literals;

namespace {

const char* DEFAULT_VAULT_URL = "https://vault.qh7.invalid";

bool empty(nb::handle v) {
    if (!v.is_valid() || v.is_none()) return true;
    return !nb::cast<bool>(nb::bool_(nb::borrow(v)));
}

nb::object get(nb::handle d, const char* k) { return d.attr("get")(k); }

nb::dict err(const char* msg) {
    nb::dict d;
    d["error"] = msg;
    return d;
}

std::string message_of(nb::python_error& e) {
    PyObject* t = PyObject_Str(e.value().ptr());
    if (!t) {
        PyErr_Clear();
        return {};
    }
    return qh7py::utf8_of(nb::steal(t));
}

// The control plane's decision on a token: (status, answer). An error status keeps the answer
// its body holds (or {"error": "http_N"}); a control plane that cannot be reached, or a request
// cut short by the vault's own stop, gives (0, {"error": "control_plane_unreachable: ..."}).
nb::tuple validate(nb::handle vault_url, nb::handle token, nb::handle container) {
    nb::module_ json = nb::module_::import_("json");
    nb::dict body;
    body["token"] = token;
    if (!container.is_none()) body["container"] = container;
    auto unreachable = [](const std::string& why) {
        nb::dict d;
        d["error"] = qh7py::utf8_str("control_plane_unreachable: " + why);
        return nb::make_tuple(0, d);
    };
    qh7::http::PostRequest req;
    try {
        req.url = qh7py::utf8_of(nb::str(vault_url).attr("rstrip")("/")) + "/api/vault/validate";
        req.body = qh7py::utf8_of(json.attr("dumps")(body));
    } catch (nb::python_error& e) {
        if (!e.matches(PyExc_Exception)) throw;
        return unreachable(message_of(e));
    }
    req.headers.push_back({"Content-Type", "application/json"});
    req.connect_timeout_s = 10;
    req.read_timeout_s = 10;
    std::string reply, why;
    long status = 200;
    bool failed = false;
    {
        // Without the interpreter lock, and cut short by the stop: a query waiting on the
        // control plane never holds the vault's end back.
        nb::gil_scoped_release unlocked;
        try {
            reply = qh7::http::post(req);
        } catch (const qh7::http::BadRequest& e) {
            failed = true;
            why = e.message();
        } catch (const qh7::http::Failure& e) {
            if (e.kind == "HTTPError" && e.status != 0) {
                status = e.status;
                reply = e.body;
            } else {
                failed = true;
                why = e.message();
            }
        } catch (const qh7::Interrupted&) {
            failed = true;
            why = "the vault is stopping";
        }
    }
    if (failed) return unreachable(why);
    try {
        nb::object parsed = json.attr("loads")(nb::bytes(reply.data(), reply.size()));
        return nb::make_tuple(int(status), parsed);
    } catch (nb::python_error& e) {
        if (!e.matches(PyExc_Exception)) throw;
        if (status >= 200 && status < 300) return unreachable(message_of(e));
        nb::dict d;
        d["error"] = "http_" + std::to_string(status);
        return nb::make_tuple(int(status), d);
    }
}

struct Ctx {
    std::string container, vault_url, digest;
};

// max_rows as a whole number; false when it is none.
bool whole(nb::handle v, int64_t& out) {
    if (PyBool_Check(v.ptr())) return false;
    if (PyLong_Check(v.ptr())) {
        int overflow = 0;
        long long x = PyLong_AsLongLongAndOverflow(v.ptr(), &overflow);
        out = overflow ? (overflow > 0 ? INT64_MAX : INT64_MIN) : x;
        return true;
    }
    if (PyFloat_Check(v.ptr())) {
        double d = PyFloat_AsDouble(v.ptr());
        if (!std::isfinite(d)) return false;
        out = d >= 9.2e18 ? INT64_MAX : d <= -9.2e18 ? INT64_MIN : int64_t(d);
        return true;
    }
    if (PyUnicode_Check(v.ptr())) {
        std::string s = qh7py::utf8_of(v);
        if (s.empty()) return false;
        for (char c : s)
            if (c < '0' || c > '9') return false;
        out = s.size() > 18 ? INT64_MAX : std::stoll(s);
        return true;
    }
    return false;
}

std::pair<int, std::string> answer(const Ctx& ctx, const std::string& raw) {
    nb::module_ json = nb::module_::import_("json");
    auto send = [&](int code, nb::handle obj) { return std::make_pair(code, nb::cast<std::string>(json.attr("dumps")(obj))); };
    nb::object body;
    try {
        body = json.attr("loads")(raw.empty() ? nb::object(nb::str("{}")) : nb::object(qh7py::to_bytes(raw)));
    } catch (nb::python_error& e) {
        if (!e.matches(PyExc_ValueError) && !e.matches(PyExc_RecursionError)) throw;
        return send(400, err("invalid_body"));
    }
    if (!nb::isinstance<nb::dict>(body)) return send(400, err("invalid_body"));
    nb::object token = get(body, "token");
    nb::object sql = get(body, "sql");
    if (empty(sql)) sql = get(body, "query");
    if (empty(token)) return send(401, err("token required"));
    if (empty(sql)) return send(400, err("sql required"));
    nb::module_ self = nb::module_::import_("qh7_vault");
    nb::object res = self.attr("_validate")(qh7py::utf8_str(ctx.vault_url), token, qh7py::utf8_str(ctx.digest));
    int status = nb::cast<int>(res[0]);
    nb::object ans = res[1];
    if (!nb::isinstance<nb::dict>(ans)) return send(403, err("invalid grant"));
    bool ok2xx = status >= 200 && status < 300;
    nb::object allowed = get(ans, "allowed");
    if (!ok2xx || !allowed.is(nb::handle(Py_True))) {
        nb::object e = get(ans, "error");
        nb::dict d;
        if (!empty(e)) d["error"] = e;
        else if (!ok2xx) d["error"] = "http_" + std::to_string(status);
        else d["error"] = "denied";
        return send(403, d);
    }
    nb::object policy = get(ans, "policy");
    if (empty(policy)) policy = nb::dict();
    if (!nb::isinstance<nb::dict>(policy)) return send(403, err("invalid grant"));
    nb::object mode = nb::cast<bool>(policy.attr("__contains__")("mode")) ? get(policy, "mode") : nb::object(nb::str("aggregates"));
    int64_t max_rows = 1000;
    if (nb::cast<bool>(policy.attr("__contains__")("max_rows")) && !whole(get(policy, "max_rows"), max_rows))
        return send(403, err("invalid grant"));
    if (max_rows < 0) max_rows = 0;
    nb::object run = nb::module_::import_("qh7_sql").attr("run_sql");
    nb::object rows, stats, reader;
    try {
        nb::object out = run(qh7py::utf8_str(ctx.container), sql);
        rows = out[0][0];
        stats = out[0][1];
        reader = out[1];
    } catch (nb::python_error& e) {
        if (!e.matches(PyExc_Exception)) throw;
        nb::dict d;
        d["error"] = "query_failed";
        d["detail"] = nb::module_::import_("builtins").attr("str")(e.value());
        return send(400, d);
    }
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
    nb::object matched = nb::isinstance<nb::dict>(stats) && nb::cast<bool>(stats.attr("__contains__")("matched"))
                             ? get(stats, "matched") : nb::object(nb::int_(nb::len(rows)));
    nb::dict d;
    d["ok"] = true;
    d["mode"] = mode;
    if (mode.equal(nb::str("aggregates"))) {
        nb::handle b = nb::module_::import_("builtins");
        nb::object fs = nb::isinstance<nb::dict>(stats) ? stats.attr("get")("file_size", 0) : nb::object(nb::int_(0));
        nb::object fbr = nb::isinstance<nb::dict>(stats) ? stats.attr("get")("file_bytes_read", 1) : nb::object(nb::int_(1));
        nb::object q = b.attr("float")(fs) / b.attr("max")(fbr, 1);
        d["matched"] = matched;
        d["io_x"] = b.attr("float")(b.attr("round")(q, 1));
    } else {
        nb::list out;
        int64_t k = 0;
        for (nb::handle row : rows) {
            if (k++ >= max_rows) break;
            nb::list r;
            for (nb::handle cell : row) r.append(cell.is_none() ? nb::object(nb::str("")) : nb::borrow(cell));
            out.append(r);
        }
        d["rows"] = out;
        d["matched"] = matched;
    }
    return send(200, d);
}

int serve(nb::handle container, nb::handle vault_url, int port, std::string host) {
    // A container that is not there (or a folder) is named as such, not as "not queryable".
    qh7py::require_file(container);
    nb::object q = nb::module_::import_("qh7").attr("is_queryable_qh7")(container);
    if (!nb::cast<bool>(nb::bool_(q))) {
        qh7py::print("error: container is not a queryable .qh7 (compress with keep_queryable=True / --optimize query)");
        return 1;
    }
    auto ctx = std::make_shared<Ctx>();
    ctx->container = qh7py::utf8_of(nb::module_::import_("os").attr("fspath")(container));
    ctx->vault_url = qh7py::utf8_of(vault_url);
    {
        nb::object f = nb::module_::import_("builtins").attr("open")(container, "rb");
        qh7::Sha256 h;
        for (;;) {
            nb::object chunk = f.attr("read")(1 << 20);
            qh7py::View v(chunk);
            if (v.sv().empty()) break;
            h.update(v.sv());
        }
        f.attr("close")();
        ctx->digest = h.hexdigest();
    }
    qh7::httpd::Options opt;
    opt.host = host;
    opt.port = port;
    opt.http11 = false;
    std::unique_ptr<qh7::httpd::Server> srv;
    auto hook = [ctx](const std::string& body) { return qh7py::with_gil([&] { return answer(*ctx, body); }); };
    try {
        srv = std::make_unique<qh7::httpd::Server>(
            opt, [hook] { return std::make_unique<qh7::vault::VaultHandler>(hook); }, qh7py::report_hook());
    } catch (const qh7::httpd::SocketError& e) {
        qh7py::raise_socket_error(e);
    }
    qh7py::register_exit_guard();
    std::string p = std::to_string(srv->port());
    qh7py::print("QH-7 Vault self-host: serving " + ctx->container + " on :" + p);
    qh7py::print("  control plane: " + ctx->vault_url + "  \xC2\xB7  grantees POST {token, sql} to http://<this-host>:" + p +
                 "/query");
    qh7py::print("  the container never leaves this machine; only query results are returned");
    qh7py::flush_stdout();
    try {
        qh7py::serve_in_caller(*srv, 0.2);
    } catch (nb::python_error& e) {
        if (!e.matches(PyExc_KeyboardInterrupt)) throw;
    }
    {
        // The stop flag is still up: the queries waiting on the control plane give up at once.
        nb::gil_scoped_release rel;
        srv->shutdown();
        srv->wait_idle(2.0);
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
    nb::object os = nb::module_::import_("os");
    nb::object dflt = os.attr("environ").attr("get")("QH7_VAULT_URL", nb::module_::import_("qh7_vault").attr("DEFAULT_VAULT_URL"));
    s.attr("add_argument")("container");
    s.attr("add_argument")("--vault-url", "default"_a = dflt, "help"_a = "QH-7 Vault control plane base URL");
    s.attr("add_argument")("--port", "type"_a = qh7py::port_arg(), "default"_a = 8799);
    s.attr("add_argument")("--host", "default"_a = "127.0.0.1", "help"_a = "bind address (default loopback only)");
    nb::object a = parser.attr("parse_args")(args);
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

QH7_MODULE(qh7_vault, m) {
    qh7py::install(m);
    m.attr("DEFAULT_VAULT_URL") = DEFAULT_VAULT_URL;
    m.def("cli", &cli, "args"_a);
    m.def("serve", &serve, "container"_a, "vault_url"_a, "port"_a = 8799, "host"_a = "127.0.0.1");
    m.def("_validate", &validate, "vault_url"_a, "token"_a, "container"_a.none() = nb::none());
}
