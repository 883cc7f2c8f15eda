// Bindings of the desktop app: the settings, the API operations (key gate, compress, page,
// schema, query) over the pipeline and the readers, the handler's calls into them, and the
// command line that serves them on 127.0.0.1.
#include <nanobind/nanobind.h>
#include <nanobind/stl/string.h>

#include <cctype>
#include <cstdlib>
#include <functional>
#include <mutex>

#include "common/paths.hpp"
#include "common/query_string.hpp"
#include "common/fileio.hpp"
#include "py/http_server_py.hpp"
#include "py/program_exit.hpp"
#include "py/binding_kit.hpp"
#include "py/json_py.hpp"
#include "py/pyops.hpp"
#include "py/service_stop.hpp"
#include "py/stop_py.hpp"
#include "py/damage_messages.hpp"
#include "qh7_desktop.hpp"
#include "tools/tools_glue_py.hpp"

namespace nb = nanobind;
using namespace nb::literals;
namespace dk = qh7::desktop;

namespace {

using qh7py::ops::imp;
using qh7py::ops::truthy;

PyObject* g_module = nullptr;  // this module, for settings and operations looked up at call time
constexpr size_t JSON_DEPTH = 1000;

nb::object self_attr(const char* name) { return nb::borrow<nb::module_>(g_module).attr(name); }

nb::object cfg_get(const char* key, nb::handle dflt) { return self_attr("CFG").attr("get")(key, dflt); }

// The first header of that name in a headers mapping (any case), or None.
nb::object header_get(nb::handle headers, const char* name) {
    if (headers.is_none()) return nb::none();
    std::string want = name;
    for (auto& ch : want) ch = char(std::tolower((unsigned char)ch));
    nb::object items = headers.attr("items")();
    for (nb::handle kv : items) {
        nb::object k = kv[0];
        if (!nb::isinstance<nb::str>(k)) continue;
        if (nb::cast<std::string>(k.attr("lower")()) == want) return kv[1];
    }
    return nb::none();
}

// Header values cross as UTF-8 text (surrogate escapes keep any other byte as sent); of
// several headers of one name (in any case) the first is kept.
nb::dict headers_dict(const qh7::httpd::Request& rq) {
    nb::dict d;
    for (auto& [k, v] : dk::first_headers(rq)) d[qh7py::utf8_str(k)] = qh7py::utf8_str(v);
    return d;
}

std::string upload_name(nb::handle headers) {
    nb::object v = header_get(headers, "X-Filename");
    if (v.is_none()) return dk::upload_name(std::nullopt);
    std::string name = dk::upload_name(qh7py::utf8_of(nb::str(v)));
    // as open() refuses it: a NUL would cut the name the system sees
    if (name.find('\0') != std::string::npos) qh7py::raise_from(PyExc_ValueError, "embedded null byte");
    return name;
}

int64_t max_upload() {
    nb::object v = self_attr("MAX_UPLOAD");
    qh7::i128 n;
    if (!qh7py::is_int(v) || !qh7py::int_to_i128(v, n)) qh7py::raise_from(PyExc_TypeError, "MAX_UPLOAD must be an integer");
    if (n > qh7::i128(INT64_MAX)) return INT64_MAX;
    return int64_t(n);
}

nb::object pair(int status, nb::handle obj) { return nb::make_tuple(status, obj); }

nb::object error_pair(int status, const char* msg) {
    nb::dict d;
    d["error"] = msg;
    return pair(status, d);
}

// The C++ failures of the file work, as the interpreter's OSError (GIL held).
template <class F>
auto os_errors(F&& f) {
    try {
        return f();
    } catch (const qh7::OSError& e) {
        qh7py::raise_os_error(e.err, qh7py::utf8_str(e.filename));
    }
}

nb::object too_large() { return error_pair(413, "file too large for the desktop uploader"); }
nb::object refused() { return error_pair(422, "verification gate refused this file (no output written)"); }

// Output folder: CFG["outdir"], or ~/QH7; made with its parents.
nb::object out_dir() {
    nb::object od = cfg_get("outdir", nb::none());
    std::string configured = od.is_none() || !truthy(od) ? std::string() : qh7py::path_of(od);
    std::string made = os_errors([&] {
        nb::gil_scoped_release rel;
        return dk::out_dir(configured);
    });
    return configured.empty() ? nb::object(qh7py::fs_str(made)) : od;
}

using dk::UploadFile;

// The work file of an upload named `name` (GIL held).
std::unique_ptr<UploadFile> open_upload(const std::string& name) {
    std::string od = qh7py::path_of(out_dir());
    return os_errors([&] {
        nb::gil_scoped_release rel;
        return std::make_unique<UploadFile>(od, name);
    });
}

// An in-process call's body, written to its work file (GIL held; released for the writes).
std::unique_ptr<UploadFile> upload_of(std::string_view data, const std::string& name) {
    std::string od = qh7py::path_of(out_dir());
    return os_errors([&] {
        nb::gil_scoped_release rel;
        return dk::upload_of(od, name, data);
    });
}

std::string finished(UploadFile& up) {
    return os_errors([&]() -> std::string {
        nb::gil_scoped_release rel;
        return up.finish();
    });
}

// A page build or compress that refuses at its verification gate ends with SystemExit.
bool is_refusal(nb::python_error& e) { return e.matches(PyExc_SystemExit); }

// The bounded-memory road of a queryable pick: the codec reads the file in passes, one row
// group at a time, and the check reads it back beside the decoded pieces, so neither the
// upload nor its reconstruction is held; its block encoders are sized to the upload (unless
// QH7_ENCODE_WORKERS or the codec's ENCODE_WORKERS says otherwise), one such encode at a time.
// The archive is the one the in-memory road keeps for a queryable pick. Its report is not
// printed: the app writes no log.
std::mutex g_one_at_a_time;  // the app's one sized encode at a time

std::unique_lock<std::mutex> encode_turn() {
    std::unique_lock<std::mutex> lk(g_one_at_a_time, std::defer_lock);
    nb::gil_scoped_release rel;
    lk.lock();
    return lk;
}

// Undoes a setting when the scope ends, however it ends: a failure of the undoing is dropped, and
// an error on its way out stays the one raised.
struct AtEnd {
    std::function<void()> undo;
    ~AtEnd() {
        PyObject *t, *v, *tb;
        PyErr_Fetch(&t, &v, &tb);
        try {
            undo();
        } catch (nb::python_error&) {
        }
        PyErr_Restore(t, v, tb);
    }
};

void compress_bounded(nb::handle domain, nb::handle tmp, nb::handle out, nb::handle delim, int64_t n) {
    std::unique_lock<std::mutex> lk = encode_turn();
    nb::object qc = imp("exact_qcolumnar");
    int has = PyDict_Contains(PyModule_GetDict(qc.ptr()), nb::str("ENCODE_WORKERS").ptr());
    if (has < 0) throw nb::python_error();
    const bool sized = !has && !std::getenv("QH7_ENCODE_WORKERS");
    if (sized) qc.attr("ENCODE_WORKERS") = nb::int_(dk::bounded_workers(n));
    AtEnd workers{[&] {
        if (sized) nb::delattr(qc, "ENCODE_WORKERS");
    }};
    nb::object quiet = imp("contextlib").attr("redirect_stdout")(imp("io").attr("StringIO")());
    quiet.attr("__enter__")();
    AtEnd leave{[&] { quiet.attr("__exit__")(nb::none(), nb::none(), nb::none()); }};
    nb::object qh7 = imp("qh7");
    qh7.attr("compress_queryable_streaming")(domain, tmp, out, 9, delim, qh7.attr("B_XZ"), nb::none());
}

// The in-memory road of any other pick, one such encode at a time, its xz encoders (the RAW
// candidate, the packing of the streams) bounded together to the upload and 96 MB: the largest
// of them then runs alone, the others beside each other as they fit.
void compress_held(nb::handle domain, nb::handle tmp, nb::handle out, nb::handle delim, bool queryable, int64_t n) {
    std::unique_lock<std::mutex> lk = encode_turn();
    nb::object qh7 = imp("qh7");
    nb::object old = qh7.attr("_encoder_budget")(nb::int_(uint64_t(n) + uint64_t(96) * 1000000));
    AtEnd budget{[&] { qh7.attr("_encoder_budget")(old); }};
    qh7.attr("compress")(domain, tmp, out, "delimiter"_a = delim, "quiet"_a = true, "keep_queryable"_a = queryable);
}

// Compresses the upload at `up` (n bytes, named `name`) into the output folder: the codec
// chosen for queries, a queryable pick on the bounded-memory road.
nb::object compress_upload(UploadFile& up, int64_t in_bytes, const std::string& name) {
    nb::object tmp = qh7py::utf8_str(finished(up));
    nb::object domain, delim;
    std::tie(domain, delim) = qh7tools::codec_choice(imp("qh7"), tmp, "query");
    nb::object od = out_dir();
    nb::object out = qh7py::fs_str(dk::join_path(qh7py::path_of(od), name + ".qh7"));
    dk::Road road = nb::isinstance<nb::str>(domain) ? dk::road_of(nb::cast<std::string>(domain)) : dk::Road();
    bool queryable = road.queryable, bounded = road.bounded;
    nb::object dl = delim.is_none() ? nb::object(nb::str(",")) : delim;
    try {
        if (bounded) compress_bounded(domain, tmp, out, dl, in_bytes);
        else compress_held(domain, tmp, out, dl, queryable, in_bytes);
    } catch (nb::python_error& e) {
        if (is_refusal(e)) return refused();
        throw;
    }
    std::string out_path = qh7py::path_of(out);
    nb::object out_bytes = nb::int_(os_errors([&] { return qh7::io::file_size(out_path); }));
    nb::dict d;
    d["output"] = out;
    d["codec"] = domain;
    d["in_bytes"] = in_bytes;
    d["out_bytes"] = out_bytes;
    d["ratio"] = imp("builtins").attr("round")(nb::int_(in_bytes).attr("__truediv__")(out_bytes), 2);
    d["verified"] = true;
    d["queryable"] = queryable;
    return pair(200, d);
}

// An in-process call's body as the upload its headers name, handed to `then` with its size and
// name; a body above MAX_UPLOAD is refused (413) and nothing is written.
template <class F>
nb::object with_upload(nb::handle body, nb::handle headers, F&& then) {
    std::string name = upload_name(headers);
    qh7py::View v(body);
    std::string_view data = v.sv();
    if (int64_t(data.size()) > max_upload()) return too_large();
    std::unique_ptr<UploadFile> up = upload_of(data, name);
    return then(*up, int64_t(data.size()), name);
}

nb::object api_compress(nb::handle body, nb::handle headers) { return with_upload(body, headers, compress_upload); }

nb::object result_field(nb::handle res, const char* key) {
    if (PyMapping_Check(res.ptr()) && !PyUnicode_Check(res.ptr())) return res[key];
    return res.attr(key);
}

// Builds the page of the upload at `up` (named `name`) in the output folder.
nb::object page_upload(UploadFile& up, const std::string& name) {
    nb::object src = qh7py::utf8_str(finished(up));
    nb::object od = out_dir();
    nb::object page = qh7py::fs_str(dk::join_path(qh7py::path_of(od), dk::page_stem(name) + ".quarrendel.html"));
    nb::object res;
    nb::object builder = imp("qh7_page");
    builder.attr("_check_damage")(src);  // a damaged archive makes no page
    try {
        res = builder.attr("build")(src, page);
    } catch (nb::python_error& e) {
        if (is_refusal(e)) return refused();
        throw;
    }
    nb::dict d;
    d["output"] = page;
    for (const char* k : {"html_bytes", "archive_bytes", "name"}) d[k] = result_field(res, k);
    return pair(200, d);
}

nb::object api_page(nb::handle body, nb::handle headers) {
    return with_upload(body, headers, [](UploadFile& up, int64_t, const std::string& name) { return page_upload(up, name); });
}

// Whether a path names a regular file (a name the system cannot take names none); TypeError
// for what is no path.
bool file_there(nb::handle path) {
    std::string p;
    try {
        p = qh7py::path_of(path);
    } catch (nb::python_error& e) {
        if (e.matches(PyExc_ValueError)) return false;
        throw;
    }
    nb::gil_scoped_release rel;
    return qh7::paths::is_file(p);
}

nb::object reader_open(nb::handle path) {
    if (!file_there(path)) {
        PyErr_SetObject(PyExc_FileNotFoundError, nb::str(path).ptr());
        throw nb::python_error();
    }
    return self_attr("QH7Reader")(path);
}

// The reader of the archive a request names: the remote one at `url` (http or https only; any
// other scheme, file:, ftp:, ..., is refused), else the file at `path`. None, with the 400 reply
// in `refusal`, when it names neither.
nb::object reader_of(nb::handle url, nb::handle path, bool& remote, nb::object& refusal) {
    remote = !url.is_none() && truthy(url);
    if (remote && !(nb::isinstance<nb::str>(url) && dk::http_url(qh7py::utf8_of(url))))
        refusal = error_pair(400, "url must be http or https");
    else if (remote)
        return imp("qh7remote").attr("RemoteQH7")(url);
    else if (path.is_none() || !truthy(path))
        refusal = error_pair(400, "path or url required");
    else
        return self_attr("_reader")(path);
    return nb::object();
}

nb::object param(nb::handle params, const char* key) {
    if (params.is_none()) return nb::none();
    return params.attr("get")(key);
}

nb::object api_schema(nb::handle params) {
    bool remote;
    nb::object refusal, r = reader_of(param(params, "url"), param(params, "path"), remote, refusal);
    if (!r.is_valid()) return refusal;
    nb::dict d;
    d["schema"] = r.attr("schema");
    if (remote) {
        d["remote"] = true;
        d["header_bytes_fetched"] = r.attr("http_bytes");
    } else {
        nb::list names;
        names.append(r.attr("column_names")());
        d["columns"] = names[0];
        d["remote"] = false;
    }
    return pair(200, d);
}

// The column of a "where" key: digits after its leading "-" make it an integer.
nb::object where_column(nb::handle key) {
    if (!nb::isinstance<nb::str>(key)) return nb::borrow(key);
    nb::object rest = key.attr("lstrip")("-");
    if (truthy(rest) && truthy(rest.attr("isdigit")())) return imp("builtins").attr("int")(key);
    return nb::borrow(key);
}

// The readers compare and return text as users wrote it (UTF-8), so conditions pass unchanged.
nb::object where_condition(nb::handle value) {
    nb::tuple seq = nb::tuple(imp("builtins").attr("tuple")(value));
    // an "=" with no value is the request's mistake (IndexError, as indexing the tuple says it)
    if (nb::len(seq) > 0 && seq[0].equal(nb::str("="))) return nb::make_tuple(nb::str("="), seq.attr("__getitem__")(1));
    return seq;
}

nb::object api_query(nb::handle body) {
    qh7py::View v(body);
    nb::object req = qh7py::json::loads(qh7py::decode_strict(dk::query_text(v.sv()), "utf-8"), JSON_DEPTH);
    if (!nb::isinstance<nb::dict>(req)) qh7py::raise_from(PyExc_TypeError, "request must be a JSON object");
    nb::object where = req.attr("get")("where");
    nb::dict preds;
    if (!where.is_none()) {
        if (!nb::isinstance<nb::dict>(where)) qh7py::raise_from(PyExc_TypeError, "where must be a JSON object");
        for (nb::handle kv : where.attr("items")()) preds[where_column(kv[0])] = where_condition(kv[1]);
    }
    nb::object proj = req.attr("get")("select");
    // A limit above the row cap counts as the cap; a negative one is the request's mistake (400).
    nb::object given = req.attr("get")("limit", 1000);
    nb::object lim = imp("builtins").attr("int")(given);
    int above = 0;  // int() gives an int: read, it can only overflow
    long long n = PyLong_AsLongLongAndOverflow(lim.ptr(), &above);
    if (above < 0 || (!above && n < 0))
        qh7py::raise_from(PyExc_ValueError, "limit must be at least 0, not " + qh7py::repr(given));
    int64_t limit = dk::row_limit(n, above > 0);
    nb::object preds_arg = nb::len(preds) ? nb::object(preds) : nb::object(nb::none());
    bool remote;
    nb::object refusal, r = reader_of(req.attr("get")("url"), req.attr("get")("path"), remote, refusal);
    if (!r.is_valid()) return refusal;
    if (!remote && nb::len(preds)) {
        nb::object first = preds.keys()[0];
        if (!nb::isinstance<nb::int_>(first)) {
            nb::dict resolved;
            for (auto [k, c] : preds) resolved[r.attr("resolve")(k)] = c;
            preds_arg = resolved;
        }
    }
    nb::object result = remote ? r.attr("query")(preds_arg, proj) : r.attr("scan")(preds_arg, proj);
    nb::object rows = result[0], stats = result[1];
    size_t count = nb::len(rows);
    nb::dict d;
    d["rows"] = nb::list(rows[nb::slice(nb::int_(0), nb::int_(limit), nb::none())]);
    d["row_count"] = std::min<int64_t>(int64_t(count), limit);
    d["truncated"] = int64_t(count) > limit;
    d["stats"] = stats;
    return pair(200, d);
}

dk::Gate gate() {
    nb::object dev = cfg_get("dev", nb::bool_(true));
    nb::object key = cfg_get("key", nb::none());
    dk::Gate g;
    g.dev = truthy(dev);
    if (!key.is_none() && truthy(key)) g.key = qh7py::utf8_of(nb::str(key));
    return g;
}

bool key_ok(nb::handle headers) {
    dk::Gate g = gate();
    if (g.open()) return true;
    if (g.key.empty()) return false;
    nb::object got = header_get(headers, "X-QH7-Key");
    std::optional<std::string> presented;
    if (!got.is_none()) presented = qh7py::utf8_of(nb::str(got));
    return g.admits(presented);
}

// The kind of error the JSON reader raises for a text that is no JSON, taken from the reader.
nb::handle not_json_kind() {
    static nb::handle kind = [] {
        try {
            qh7py::json::loads(nb::str("x"), JSON_DEPTH);
        } catch (nb::python_error& e) {
            return nb::object(nb::borrow(e.type())).release();
        }
        return nb::handle(PyExc_ValueError);
    }();
    return kind;
}

// One operation's (status, object) pair as a reply; its failures as the handler maps them:
// a missing file or an archive that is not queryable is 404 with the message, any other error
// 400 with its kind and message. Writing the JSON text is part of the call.
template <class F>
dk::Reply run_op(F&& op) {
    return qh7py::with_gil([&]() -> dk::Reply {
        dk::Reply r;
        try {
            nb::object res = op();
            nb::object obj = res[1];
            r.status = nb::cast<int>(nb::int_(res[0]));
            if (nb::isinstance<nb::bytes>(obj)) r.body = std::string(qh7py::View(obj).sv());
            else r.body = qh7py::json::dumps_utf8(obj, qh7::json::Format(), JSON_DEPTH);
        } catch (nb::python_error& e) {
            if (!e.matches(PyExc_Exception)) throw;
            nb::object err = nb::borrow(e.value());
            std::string msg = qh7py::utf8_of(nb::str(err));
            dk::Failure kind = dk::Failure::OTHER;
            if (e.matches(PyExc_FileNotFoundError) || e.matches(self_attr("NotQueryable"))) {
                kind = dk::Failure::NOT_FOUND;
            } else if (e.matches(imp("qh7").attr("QH7Error")) && msg.starts_with("damaged archive: ")) {
                // the readers say a damaged archive as QH7Error "damaged archive: ..."
                kind = dk::Failure::DAMAGED;
                msg = qh7damage::plain(msg);  // a damaged archive in the words of every door
            } else {
                // the mistake in words, without the interpreter's class names
                nb::object args = err.attr("args");
                if (e.matches(PyExc_KeyError) && nb::len(args) == 1 && nb::isinstance<nb::str>(args[0]))
                    msg = qh7py::utf8_of(args[0]);
                if (e.matches(not_json_kind())) kind = dk::Failure::NOT_JSON;
            }
            r = dk::failure_reply(kind, msg);
        }
        return r;
    });
}

class PyApi final : public dk::Api {
public:
    std::string mode_word() override {
        return qh7py::with_gil([] { return gate().mode_word(); });
    }
    bool key_ok(const qh7::httpd::Request& rq) override {
        return qh7py::with_gil([&] { return truthy(self_attr("_key_ok")(headers_dict(rq))); });
    }
    int64_t max_upload() override {
        return qh7py::with_gil([] { return ::max_upload(); });
    }
    dk::Reply schema(const qh7::httpd::Request& rq) override {
        return run_op([&] {
            nb::dict params;
            for (auto& [k, v] : qh7::url::query_params(rq.query())) params[qh7py::utf8_str(k)] = qh7py::utf8_str(v);
            return self_attr("api_schema")(params);
        });
    }
    std::unique_ptr<dk::Upload> open_upload(bool, const qh7::httpd::Request& rq, dk::Reply& refusal) override {
        std::unique_ptr<UploadFile> up;
        dk::Reply r = run_op([&] {
            up = ::open_upload(upload_name(headers_dict(rq)));
            return pair(200, nb::none());
        });
        if (!up) refusal = r;
        return up;
    }
    dk::Reply compress(dk::Upload& up, int64_t n, const qh7::httpd::Request& rq) override {
        return run_op([&] { return compress_upload(static_cast<UploadFile&>(up), n, upload_name(headers_dict(rq))); });
    }
    dk::Reply page(dk::Upload& up, int64_t, const qh7::httpd::Request& rq) override {
        return run_op([&] { return page_upload(static_cast<UploadFile&>(up), upload_name(headers_dict(rq))); });
    }
    dk::Reply query(std::string body, const qh7::httpd::Request&) override {
        return run_op([&] { return self_attr("api_query")(qh7py::to_bytes(body)); });
    }
};

int desktop_main() {
    // Ctrl-C (also a supervisor's kill -INT) ends the app with status 130, SIGTERM with 143.
    qh7py::take_interrupt_signal();
    qh7py::StopOnSignal stop_on_signal;
    nb::object argparse = imp("argparse");
    nb::object builtins = imp("builtins");
    nb::object p = argparse.attr("ArgumentParser")("prog"_a = "qh7_desktop");
    p.attr("add_argument")("--port", "type"_a = qh7py::port_arg(), "default"_a = 8181);
    p.attr("add_argument")("--key", "default"_a = nb::none(), "help"_a = "require this key on every API call (SME mode)");
    p.attr("add_argument")("--outdir", "default"_a = nb::none(), "help"_a = "where .qh7 files are written (default ~/QH7)");
    p.attr("add_argument")("--no-browser", "action"_a = "store_true");
    nb::object a = p.attr("parse_args")();
    nb::object cfg = self_attr("CFG");
    nb::object key = a.attr("key");
    cfg["key"] = key;
    cfg["outdir"] = a.attr("outdir");
    bool dev = key.is_none() || !truthy(key);
    cfg["dev"] = dev;

    auto shared = std::make_shared<dk::Shared>();
    shared->api = std::make_shared<PyApi>();
    // --port's type takes 0 to 65535 only (its default among them)
    qh7::httpd::Options opt = dk::server_options(nb::cast<int>(a.attr("port")));
    std::unique_ptr<qh7::httpd::Server> srv;
    try {
        srv = std::make_unique<qh7::httpd::Server>(
            opt, [shared] { return std::make_unique<dk::DesktopHandler>(shared); }, qh7py::report_hook());
    } catch (const qh7::httpd::SocketError& e) {
        qh7py::raise_socket_error(e);
    }
    shared->port = srv->port();
    std::string url = "http://127.0.0.1:" + std::to_string(srv->port());
    qh7py::print(dk::banner(srv->port(), dev));
    qh7py::flush_stdout();
    if (!truthy(a.attr("no_browser"))) {
        nb::object open = nb::cpp_function([url] {
            try {
                imp("webbrowser").attr("open")(url);
            } catch (nb::python_error&) {
                // a browser that cannot be opened leaves the server running
            }
        });
        nb::object t = imp("threading").attr("Timer")(0.4, open);
        t.attr("daemon") = true;
        t.attr("start")();
    }
    qh7py::register_exit_guard();
    try {
        qh7py::serve_in_caller(*srv, 0.2);
    } catch (nb::python_error& e) {
        if (!e.matches(PyExc_KeyboardInterrupt)) throw;
        // The stop flag is still up: the uploads being received are dropped by the server's
        // end, the encodes under way unwind, and each takes its work folder with it.
        {
            nb::gil_scoped_release rel;
            srv->shutdown();
            srv->wait_idle(2.0);
        }
        qh7py::print("\nstopped");
        try {
            imp("sys").attr("stdout").attr("flush")();
        } catch (nb::python_error&) {
        }
        return qh7py::stop_status();
    }
    return 0;
}

}  // namespace

QH7_MODULE(qh7_desktop, m) {
    qh7py::install(m);
    qh7py::json::install();
    nb::set_leak_warnings(false);  // request threads may hold references at exit
    g_module = m.ptr();
    nb::object here = qh7py::fs_str(
        qh7::io::folder_of(qh7::io::folder_of(qh7::io::absolute_path(qh7py::path_of(m.attr("__file__"))))));
    m.attr("HERE") = here;
    nb::object path = imp("sys").attr("path");
    path.attr("insert")(0, here);
    m.attr("qh7") = imp("qh7");
    nb::object reader = imp("qh7reader");
    m.attr("QH7Reader") = reader.attr("QH7Reader");
    m.attr("NotQueryable") = reader.attr("NotQueryable");
    nb::dict cfg;
    cfg["key"] = nb::none();
    cfg["outdir"] = nb::none();
    cfg["dev"] = true;
    m.attr("CFG") = cfg;
    m.attr("MAX_UPLOAD") = nb::int_(dk::MAX_UPLOAD);
    m.attr("PAGE") = qh7py::utf8_str(dk::PAGE_HTML);

    m.def("_key_ok", &key_ok, "headers"_a.none());
    m.def("api_compress", &api_compress, "body"_a, "headers"_a.none());
    m.def("api_page", &api_page, "body"_a, "headers"_a.none());
    m.def("_reader", &reader_open, "path"_a);
    m.def("api_schema", &api_schema, "params"_a.none());
    m.def("api_query", &api_query, "body"_a);
    m.def("main", &desktop_main);
    qh7py::def_entry(m, "qh7_desktop");
}
