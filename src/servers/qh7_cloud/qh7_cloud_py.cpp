// Bindings of the managed object store: CloudStore (the store of qh7_cloud_store.hpp with the
// memo of open readers), CloudService (the service of qh7_cloud_http.hpp), the command line and
// the constants. The SQL's bindings are in qh7_cloud_sql_py.cpp.
#include <nanobind/nanobind.h>
#include <nanobind/stl/string.h>

#include <cstring>
#include <malloc.h>
#include <map>
#include <optional>
#include <utility>

#include "common/errors.hpp"
#include "common/fileio.hpp"
#include "common/http_server.hpp"
#include "py/http_server_py.hpp"
#include "common/sha256.hpp"
#include "common/sigv4.hpp"
#include "common/stop.hpp"
#include "py/program_exit.hpp"
#include "py/binding_kit.hpp"
#include "py/json_py.hpp"
#include "py/service_stop.hpp"
#include "py/stop_py.hpp"
#include "qh7_cloud.hpp"
#include "qh7_cloud_http.hpp"
#include "qh7_cloud_select.hpp"
#include "qh7_cloud_sql.hpp"
#include "qh7_cloud_store.hpp"
#include "qh7_cloud_py.hpp"
#include "servers/s3_bridge/s3_bridge_py.hpp"

namespace nb = nanobind;
using namespace nb::literals;
namespace cl = qh7::cloud;
namespace sq = qh7::cloud::sql;
using namespace qh7::cloud::bind;

namespace qh7::cloud::bind {

std::string key_utf8(nb::handle key) {
    if (!PyUnicode_Check(key.ptr())) qh7py::raise_from(PyExc_TypeError, "key must be str");
    Py_ssize_t n;
    const char* s = PyUnicode_AsUTF8AndSize(key.ptr(), &n);
    if (!s) {
        PyErr_Clear();
        qh7py::raise_from(PyExc_ValueError, "invalid key");
    }
    return std::string(s, size_t(n));
}

nb::tuple reader_for_py(CloudStore& s, nb::handle key) {
    std::string keyb = key_utf8(key);
    auto held = s.readers.open_or_find(keyb, cl::key_path(s.root(), keyb, cl::QH7_SUFFIX),
                                       [](const std::string& path) -> std::optional<Opened> {
        nb::object reader = qh7::s3::bind::query_reader(qh7py::fs_str(path));
        if (reader.is_none()) return std::nullopt;
        return Opened{reader, reader.attr("column_names")()};
    });
    return held ? nb::make_tuple(held->reader, held->names) : nb::make_tuple(nb::none(), nb::none());
}

}  // namespace qh7::cloud::bind

namespace {

std::string path_for(CloudStore& s, nb::handle key, const char* suffix) {
    std::string k = key_utf8(key);
    return cl::key_path(s.root(), k, suffix);
}

nb::object qh7_attr(const char* name) { return nb::module_::import_("qh7").attr(name); }

nb::handle g_pipeline_decompress;  // the pipeline's own decompress, which can be quiet
cl::Pipeline pipeline(CloudStore* self) {
    cl::Pipeline p;
    p.encode = [](const std::string& in, const std::string& out) {
        return qh7py::with_gil([&] {
            nb::object sel = qh7_attr("auto_select")(qh7py::fs_str(in), "query");
            nb::object domain = sel[0];
            nb::object delim = sel[1];
            if (delim.is_none() || nb::len(delim) == 0) delim = nb::str(",");
            qh7_attr("compress")(domain, qh7py::fs_str(in), qh7py::fs_str(out), 9, nb::none(), nb::none(), delim, true,
                                 qh7_attr("B_XZ"), nb::none(), "quiet"_a = true, "keep_queryable"_a = true);
            return qh7py::utf8_of(domain);
        });
    };
    // A write's check is quiet: a server's standard output is no place for a line per upload.
    // A replacement of the pipeline's function is called with the two paths alone.
    p.decode = [](const std::string& in, const std::string& out, bool quiet) {
        qh7py::with_gil([&] {
            nb::object f = qh7_attr("decompress");
            if (quiet && f.is(g_pipeline_decompress)) f(qh7py::fs_str(in), qh7py::fs_str(out), "quiet"_a = true);
            else f(qh7py::fs_str(in), qh7py::fs_str(out));
        });
    };
    p.is_table = [](const std::string& in) {
        return qh7py::with_gil([&] {
            try {
                nb::object fam = qh7_attr("detect_family")(qh7py::fs_str(in));
                if (nb::len(fam) < 1) return false;
                nb::object f = fam[0];
                return PyUnicode_Check(f.ptr()) && qh7py::utf8_of(f) == "table";
            } catch (nb::python_error& e) {
                if (!e.matches(PyExc_Exception)) throw;
                return false;
            }
        });
    };
    // The pipeline refuses an object with SystemExit (status 2), QH7Error or RuntimeError; a
    // ValueError is a value it does not take.
    p.refusal = [](std::exception_ptr e) {
        try {
            std::rethrow_exception(e);
        } catch (const qh7py::PyFailure& f) {
            qh7py::GilHold g;
            nb::object qe = qh7_attr("QH7Error");
            PyObject* kind = reinterpret_cast<PyObject*>(Py_TYPE(f.exc.get()));
            if (PyErr_GivenExceptionMatches(kind, PyExc_SystemExit) || PyErr_GivenExceptionMatches(kind, qe.ptr()) ||
                PyErr_GivenExceptionMatches(kind, PyExc_RuntimeError))
                return cl::Refusal::VERIFY;
            if (PyErr_GivenExceptionMatches(kind, PyExc_ValueError)) return cl::Refusal::DENIED;
        } catch (...) {
        }
        return cl::Refusal::NONE;
    };
    if (self) p.changed = [self](const std::string& key) { qh7py::with_gil([&] { self->memo_drop(key); }); };
    return p;
}

// A record as the interpreter's dict of it: the members and order of its sidecar.
nb::object record_py(const cl::Record& r) { return qh7py::json::loads(qh7py::utf8_str(cl::sidecar_json(r)), JSON_DEPTH); }

// The encode of a child process (`_encode_child` of the encoder module); other errors than the
// pipeline's refusals leave with the interpreter's report.
int encode_child_py(nb::handle stage, nb::handle digest) {
    const std::string dir = qh7py::path_of(stage), sha = nb::cast<std::string>(digest);
    cl::Pipeline pipe = pipeline(nullptr);
    return released([&] { return cl::encode_child(pipe, dir, sha); });
}

nb::object put_py(CloudStore& s, nb::handle key, nb::handle data, nb::handle content_type) {
    std::string keyb = key_utf8(key);
    std::string ctype = content_type.is_none() ? std::string("application/octet-stream") : key_utf8(content_type);
    qh7py::View view(data);
    cl::Record r = released([&] { return s.s->put(keyb, view.sv(), ctype); });
    return record_py(r);
}

nb::object get_bytes(CloudStore& s, nb::handle key) {
    std::string keyb = key_utf8(key);
    auto c = released([&] { return s.s->decoded_copy(keyb); });
    if (!c) return nb::none();
    uint64_t n = c->size;
    // read straight into the bytes object: one copy of the object in memory
    PyObject* b = PyBytes_FromStringAndSize(nullptr, Py_ssize_t(n));
    if (!b) throw nb::python_error();
    nb::object out = nb::steal(b);
    {
        nb::gil_scoped_release rel;
        cl::read_copy(*c, PyBytes_AS_STRING(b), 0, n);
    }
    return out;
}

nb::object meta_py(CloudStore& s, nb::handle key) {
    std::string keyb = key_utf8(key);
    std::optional<std::string> text = released([&] { return s.s->record_json(keyb, JSON_DEPTH); });
    if (!text) return nb::none();
    return qh7py::json::loads(qh7py::utf8_str(*text), JSON_DEPTH);
}

bool delete_py(CloudStore& s, nb::handle key) {
    std::string keyb;
    try {
        keyb = key_utf8(key);
    } catch (nb::python_error&) {
        return false;
    }
    bool removed = false;
    released([&] { return s.s->delete_key(keyb, nullptr, removed); });
    return removed;
}


nb::dict stats_py(CloudStore& s) {
    cl::Counters c = s.s->counters();
    nb::dict d;
    for (size_t i = 0; i < cl::N_COUNTERS; ++i) d[cl::COUNTER_NAMES[i]] = nb::int_(c[i]);
    return d;
}

int64_t g_max_put_body = int64_t(512) << 20;
std::string g_max_put_text;  // the variable's text, for the refusal of a store that takes no upload

// The service's calls into the interpreter: the signature check of its verifier, the SQL runner
// and the select route.
cl::ServiceHooks service_hooks(PyObject* service, PyObject* verifier) {
    cl::ServiceHooks h;
    if (verifier != Py_None)
        h.verify = [verifier](const std::string& method, const std::string& raw_path, const std::string& raw_query,
                              const std::map<std::string, std::string>& hs, bool as_bytes) {
            return qh7py::with_gil([&] {
                nb::dict d;
                for (auto& [k, v] : hs) d[qh7py::latin1_str(k)] = as_bytes ? qh7py::utf8_str(v) : qh7py::latin1_str(v);
                nb::object verdict = nb::handle(verifier).attr("verify")(
                    qh7py::latin1_str(method), qh7py::latin1_str(raw_path), qh7py::latin1_str(raw_query), d);
                bool ok = nb::cast<bool>(nb::bool_(verdict[0]));
                return std::make_pair(ok, ok ? std::string() : qh7py::utf8_of(verdict[1]));
            });
        };
    h.sql = [service](const std::string& body) {
        return qh7py::with_gil([&] {
            std::optional<nb::python_error> interrupt;
            try {
                return cl::select::sql_reply(cl::select::body_text(body), [&](const std::string& sql) {
                    try {
                        nb::object text = nb::steal(PyUnicode_DecodeUTF8(sql.data(), Py_ssize_t(sql.size()), "surrogatepass"));
                        if (!text.is_valid()) throw nb::python_error();
                        return run_sql_json(nb::cast<CloudService&>(nb::handle(service)), text);
                    } catch (nb::python_error& e) {
                        if (e.matches(sql_error())) throw cl::select::SqlRefused{nb::cast<std::string>(nb::str(e.value()))};
                        if (e.matches(PyExc_Exception)) throw;
                        interrupt.emplace(std::move(e));
                        throw cl::select::Abandoned{};
                    }
                });
            } catch (const cl::select::Abandoned&) {
                throw std::move(*interrupt);
            }
        });
    };
    h.select = [service](const std::string& key, const std::string& body) {
        return qh7py::with_gil(
            [&] { return select_reply(nb::cast<CloudService&>(nb::handle(service)), qh7py::utf8_str(key), body); });
    };
    return h;
}

// How long a body may stall before it counts as incomplete: the module attribute _BODY_STALL_S,
// read when a service starts.
double body_stall_s() {
    nb::object v = nb::module_::import_("qh7_cloud").attr("_BODY_STALL_S");
    return cl::body_stall_of(nb::cast<double>(nb::module_::import_("builtins").attr("float")(v)));
}

std::string start_service(nb::handle self) {
    CloudService& sv = nb::cast<CloudService&>(self);
    cl::check_start(bool(sv.svc), sv.host, !sv.verifier.is_none(), g_max_put_body, g_max_put_text);
    cl::ServiceConfig cfg;
    cfg.bucket = sv.bucket;
    cfg.region = sv.region;
    if (!sv.sql_token.is_none()) cfg.token = qh7py::utf8_of(sv.sql_token);
    cfg.max_put_body = g_max_put_body;
    qh7::httpd::Options opt = cl::server_options(sv.host, sv.port, body_stall_s());
    nb::module_ self_mod = nb::module_::import_("qh7_cloud");
    auto num = [&](const char* name) { return nb::cast<double>(nb::module_::import_("builtins").attr("float")(self_mod.attr(name))); };
    cl::apply_times({num("_SPAWN_ENCODE_BYTES"), num("_ENCODE_WAIT_S"), num("_PUT_KEEPALIVE_S"), num("_PUT_ANSWER_S"),
                     num("_STOP_WAIT_S"), num("_WORKER_IDLE_S")},
                    cfg, opt);
    cfg.python = qh7py::path_of(nb::module_::import_("sys").attr("executable"));
    cfg.library = qh7py::path_of(self_mod.attr("__file__"));
    // handler threads may outlive the caller's references: the service and its verifier stay
    self.inc_ref();
    sv.verifier.inc_ref();
    auto svc = std::make_shared<cl::Service>(*store_of(sv).s, std::move(cfg), service_hooks(self.ptr(), sv.verifier.ptr()));
    qh7py::register_exit_guard();
    try {
        svc->start(opt, qh7py::report_hook());
    } catch (const qh7::httpd::SocketError& e) {
        qh7py::raise_socket_error(e);
    }
    sv.svc = svc;
    sv.port = svc->port();
    return "http://" + sv.host + ":" + std::to_string(sv.port);
}

// Stops serving: no new connections, the encodes under way cancelled (their uploads answered
// 503, their children killed) and uploads waiting for a slot refused; waits for the requests
// under way to end, then removes the store's work folder (staging, decoded copies, lock).
void stop_service(CloudService& sv) {
    CloudStore& st = store_of(sv);
    auto svc = sv.svc;
    nb::gil_scoped_release rel;
    cl::stop_serving(svc.get(), *st.s);
}

nb::object cloud_main(nb::handle argv) {
    // A store that takes no upload is no store: the user's mistake, one line and status 2 as for
    // every count the programs are given.
    if (auto why = cl::environment_refusal()) qh7py::refuse_environment("qh7-cloud", *why);
    nb::object argparse = nb::module_::import_("argparse");
    // the credentials' defaults: their variables as the interpreter reads the environment
    auto env = [](const char* name) -> nb::object {
        const char* v = std::getenv(name);
        return v ? qh7py::fs_str(v) : nb::none();
    };
    nb::object parser = argparse.attr("ArgumentParser")(
        "prog"_a = "qh7-cloud", "description"_a = "managed cloud: S3-compatible write + transparent read + SQL REST");
    nb::object sub = parser.attr("add_subparsers")("dest"_a = "cmd", "required"_a = true);
    nb::object s = sub.attr("add_parser")("serve");
    s.attr("add_argument")("root");
    s.attr("add_argument")("--bucket", "default"_a = "qh7");
    s.attr("add_argument")("--host", "default"_a = "127.0.0.1", "help"_a = "bind address; non-loopback requires credentials");
    s.attr("add_argument")("--port", "type"_a = qh7py::port_arg(), "default"_a = 9100);
    s.attr("add_argument")("--access-key", "default"_a = env("QH7_CLOUD_ACCESS_KEY"));
    s.attr("add_argument")("--secret-key", "default"_a = env("QH7_CLOUD_SECRET_KEY"));
    s.attr("add_argument")("--sql-token", "default"_a = env("QH7_CLOUD_TOKEN"));
    s.attr("add_argument")("--region", "default"_a = "us-east-1");
    nb::object a = parser.attr("parse_args")(argv.is_none() ? nb::object(nb::none()) : nb::borrow(argv));
    nb::object svc = nb::module_::import_("qh7_cloud").attr("CloudService")(
        a.attr("root"), "bucket"_a = a.attr("bucket"), "host"_a = a.attr("host"), "port"_a = a.attr("port"),
        "access_key"_a = a.attr("access_key"), "secret_key"_a = a.attr("secret_key"), "sql_token"_a = a.attr("sql_token"),
        "region"_a = a.attr("region"));
    // a supervisor's `kill -INT` stops it also when the shell that started it left SIGINT ignored
    qh7py::take_interrupt_signal();
    // Ctrl-C and SIGTERM (what service managers send) stop the service alike, and raise the stop
    // flag: the work that runs in this process (small uploads' encodes, copies, decodes of
    // reads, SQL scans) ends within moments, so that the service stops within a second; the
    // flag stays up until the service has stopped.
    qh7py::StopOnSignal stop_scope;
    std::string url = nb::cast<std::string>(svc.attr("start")());
    try {
        // from here on an interruption, wherever it lands, stops the service
        using qh7::s3::bind::given;
        std::string bucket = qh7py::utf8_of(a.attr("bucket")), root = qh7py::utf8_of(nb::str(a.attr("root")));
        bool s3_auth = given(a.attr("access_key")), sql_auth = given(a.attr("sql_token"));
        for (const std::string& line : cl::serving_lines(bucket, root, url, s3_auth, sql_auth)) qh7py::print(line);
        qh7py::flush_stdout();
        qh7py::wait_for_interrupt();
    } catch (nb::python_error& e) {
        if (!e.matches(PyExc_KeyboardInterrupt)) throw;
    }
    svc.attr("stop")();
    qh7py::print("\nstopped");
    nb::module_ sys = nb::module_::import_("sys");
    sys.attr("stdout").attr("flush")();
    int status = qh7py::stop_status();  // the status of a program ended by that signal
    CloudService& cs = nb::cast<CloudService&>(svc);
    if (cs.svc && cs.svc->busy() > 0) {
        // A request outlived stop()'s wait: the interpreter must not be torn down under it.
        sys.attr("stderr").attr("flush")();
        {
            nb::gil_scoped_release rel;
            cl::close_all_work_areas();
        }
        std::_Exit(status);
    }
    PyErr_SetObject(PyExc_SystemExit, nb::int_(status).ptr());
    throw nb::python_error();
}

}  // namespace

QH7_MODULE(qh7_cloud, m) {
    qh7py::install(m);
    qh7py::json::install();
    nb::set_leak_warnings(false);
    g_pipeline_decompress = nb::object(nb::module_::import_("qh7").attr("decompress")).release();
    {
        // The gateway helpers this module serves with; it does not load without them.
        nb::module_ s3 = nb::module_::import_("s3_bridge"), ib = nb::module_::import_("iceberg_bridge");
        for (const char* n : {"SigV4Verifier", "_xml_error", "_csv_cell"}) m.attr(n) = s3.attr(n);
        for (const char* n : {"parse_byte_range", "RangeNotSatisfiable"}) m.attr(n) = ib.attr(n);
    }
    m.attr("QH7_SUFFIX") = cl::QH7_SUFFIX;
    m.attr("META_SUFFIX") = cl::META_SUFFIX;
    int64_t mb = cl::env_limit("QH7_CLOUD_MAX_PUT_MB", 512);
    if (const char* v = std::getenv("QH7_CLOUD_MAX_PUT_MB")) g_max_put_text = v;
    m.attr("_MAX_PUT_BODY") = nb::int_(mb).attr("__lshift__")(20);
    g_max_put_body = cl::max_put_body_of(mb);
    m.attr("_MAX_SQL_BODY") = nb::int_(1048576);
    m.attr("_BODY_STALL_S") = nb::float_(60.0);
    // Uploads from this size on are encoded by a child process; the longest wait for an encode
    // slot; the pause between interim replies of a long encode; stop()'s wait for requests.
    m.attr("_SPAWN_ENCODE_BYTES") = nb::int_(int64_t(1) << 20);
    m.attr("_ENCODE_WAIT_S") = nb::float_(20.0);
    m.attr("_PUT_KEEPALIVE_S") = nb::float_(15.0);
    // A large upload whose encode runs longer is stored in a quick archive and answered; its
    // encode replaces that archive when it ends.
    m.attr("_PUT_ANSWER_S") = nb::float_(45.0);
    m.attr("_STOP_WAIT_S") = nb::float_(30.0);
    m.attr("_WORKER_IDLE_S") = nb::float_(30.0);  // a request thread without work this long ends
    // the work folders of the stores go with the process
    nb::module_::import_("atexit").attr("register")(nb::cpp_function([] {
        nb::gil_scoped_release rel;
        cl::close_all_work_areas();
    }));
    // Bound of the decoded copies a store keeps on disk for ranged and repeated reads.
    m.attr("_DECODED_CACHE_BYTES") = nb::int_(uint64_t(4) << 30);
    g_max_sql_rows = cl::env_limit("QH7_CLOUD_MAX_ROWS", 100000);
    def_sql(m);

    nb::class_<CloudStore>(m, "CloudStore")
        .def("__init__",
             [](CloudStore* self, nb::handle root) {
                 // the limits first: a variable that holds no count makes no folder
                 size_t slots = cl::default_encode_slots(g_max_put_body);
                 uint64_t budget = cl::default_encode_budget();
                 std::string r = qh7py::path_of(root);
                 uint64_t cache_max = nb::cast<uint64_t>(nb::module_::import_("qh7_cloud").attr("_DECODED_CACHE_BYTES"));
                 double t0 = nb::cast<double>(nb::module_::import_("time").attr("time")());
                 std::unique_ptr<cl::Store> store;
                 {
                     nb::gil_scoped_release rel;
                     r = cl::absolute_path(r);
                     cl::make_root(r);
                     // the memo it tells of changes is the object's, made just below
                     store = std::make_unique<cl::Store>(r, pipeline(self), cache_max, slots, budget, t0);
                 }
                 new (self) CloudStore();
                 self->s = std::move(store);
             },
             "root"_a)
        .def_prop_ro("root", [](CloudStore& s) { return qh7py::fs_str(s.root()); })
        .def_prop_ro("t0", [](CloudStore& s) { return s.s->t0; })
        .def_prop_ro("stats", &stats_py)
        .def_prop_ro("_readers", [](CloudStore& s) {
            nb::dict d;
            for (auto& [k, mtime, held] : s.readers.entries())
                d[qh7py::utf8_str(k)] = nb::make_tuple(mtime, held.reader, held.names);
            return d;
        })
        .def("_path", [](CloudStore& s, nb::handle key, nb::handle suffix) {
                 std::string suf = nb::cast<std::string>(suffix);
                 return qh7py::fs_str(path_for(s, key, suf.c_str()));
             }, "key"_a, "suffix"_a = cl::QH7_SUFFIX)
        .def("list_keys", [](CloudStore& s, nb::handle prefix) {
                 std::string p = key_utf8(prefix);
                 std::vector<std::string> ks;
                 {
                     nb::gil_scoped_release rel;
                     ks = cl::list_keys(s.root(), p);
                 }
                 nb::list out;
                 for (auto& k : ks) out.append(qh7py::utf8_str(k));
                 return out;
             }, "prefix"_a = "")
        .def("put", &put_py, "key"_a, "data"_a, "content_type"_a.none() = "application/octet-stream")
        .def("meta", &meta_py, "key"_a)
        .def("get", &get_bytes, "key"_a)
        .def("delete", &delete_py, "key"_a)
        .def("reader_for", &reader_for_py, "key"_a)
        .def_prop_ro("_encode_slots", [](CloudStore& s) { return s.s->gate().slots(); })
        .def_prop_ro("_encode_budget", [](CloudStore& s) { return s.s->gate().budget(); })
        .def_prop_ro("_work_dir", [](CloudStore& s) { return qh7py::fs_str(s.s->work().dir()); });

    nb::class_<CloudService>(m, "CloudService")
        .def("__init__",
             [](CloudService* self, nb::handle root, std::string bucket, std::string host, int port, nb::handle ak,
                nb::handle sk, nb::handle token, std::string region) {
                 const bool keys = qh7::s3::bind::keys_given(ak, sk);
                 nb::object store = nb::module_::import_("qh7_cloud").attr("CloudStore")(root);
                 nb::object ver = nb::none();
                 if (keys) ver = nb::module_::import_("s3_bridge").attr("SigV4Verifier")(ak, sk);
                 nb::object tok = qh7::s3::bind::given(token) ? nb::borrow(token) : nb::none();
                 new (self) CloudService{store, bucket, host, region, port, ver, tok};
             },
             "root"_a, "bucket"_a = "qh7", "host"_a = "127.0.0.1", "port"_a = 0, "access_key"_a.none() = nb::none(),
             "secret_key"_a.none() = nb::none(), "sql_token"_a.none() = nb::none(), "region"_a = "us-east-1")
        .def_prop_ro("store", [](CloudService& s) { return s.store; })
        .def_ro("bucket", &CloudService::bucket)
        .def_ro("host", &CloudService::host)
        .def_ro("port", &CloudService::port)
        .def_ro("region", &CloudService::region)
        .def_prop_ro("verifier", [](CloudService& s) { return s.verifier; })
        .def_prop_ro("sql_token", [](CloudService& s) { return s.sql_token; })
        .def_prop_ro("_httpd", [](CloudService& s) -> nb::object { return s.svc ? nb::object(nb::bool_(true)) : nb::none(); })
        .def("run_sql", [](CloudService& sv, nb::handle sql) -> nb::dict {
            return nb::borrow<nb::dict>(qh7py::json::loads(qh7py::utf8_str(run_sql_json(sv, sql)), JSON_DEPTH));
        }, "sql"_a)
        .def_prop_ro("_server_threads", [](CloudService& s) -> size_t { return s.svc ? s.svc->workers() : 0; })
        .def("start", &start_service)
        .def("stop", &stop_service);
    m.def("main", &cloud_main, "argv"_a.none() = nb::none());
    qh7py::def_entry(m, "qh7-cloud");
}

// The encoder module of the children that encode large uploads, loaded from this library's file
// under its own name: it loads the pipeline only, so a child holds no more than its encode needs.
QH7_MODULE(qh7_cloud_encoder, m) {
    qh7py::install(m);
    nb::set_leak_warnings(false);
    // Blocks of a megabyte and more are mapped on their own and go back to the system when freed,
    // so that what one step of the encode frees is not kept for the next.
    mallopt(M_MMAP_THRESHOLD, 1 << 20);
    nb::module_::import_("qh7");
    m.def("_encode_child", &encode_child_py, "stage"_a, "digest"_a);
}
