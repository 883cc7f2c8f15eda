// Bindings of the S3 gateway: SigV4Verifier and its helpers, the XML and cell helpers,
// S3Gateway (object space, select, server) and the command line.
#include <nanobind/nanobind.h>
#include <nanobind/stl/string.h>

#include <chrono>
#include <cstdlib>
#include <optional>
#include <vector>

#include "common/json_node.hpp"
#include "py/http_server_py.hpp"
#include "py/json_py.hpp"
#include "py/program_exit.hpp"
#include "py/binding_kit.hpp"
#include "py/service_stop.hpp"
#include "py/stop_py.hpp"
#include "s3_bridge.hpp"
#include "s3_bridge_py.hpp"
#include "s3_bridge_select.hpp"
#include "servers/iceberg_bridge/iceberg_bridge_py.hpp"

namespace nb = nanobind;
using namespace nb::literals;
namespace s3 = qh7::s3;
namespace sigv4 = qh7::sigv4;
namespace sel = qh7::s3::select;

namespace {

// Wall-clock seconds, the clock used when s3_bridge._clock is None and for t0.
double wall() {
    return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// s3_bridge._clock, read at call time: None for the wall clock, else a callable (GIL held).
double server_clock() {
    // _clock is looked up on every call, so a value set after start takes effect at once; float()
    // accepts an int or other numeric result.
    nb::object clk = nb::module_::import_("s3_bridge").attr("_clock");
    if (clk.is_none()) return wall();
    return nb::cast<double>(nb::module_::import_("builtins").attr("float")(clk()));
}

// Holds only the key strings; each verify builds a new sigv4::Verifier from them.
struct S3BridgeSigV4Verifier {
    std::string access_key, secret_key;
};

nb::tuple verify_py(S3BridgeSigV4Verifier& v, nb::handle method, nb::handle raw_path, nb::handle raw_query,
                    nb::handle headers) {
    sigv4::HeaderMap hm;
    // Any mapping with items() works; names are used as given, not lowercased as route lowercases
    // them.
    nb::object items = headers.attr("items")();
    for (nb::handle kv : items) {
        nb::handle k = kv[0], val = kv[1];
        hm[qh7py::utf8_of(k)] = qh7py::utf8_of(val);
    }
    sigv4::Verifier ver(v.access_key, v.secret_key);
    auto r = ver.verify(qh7py::utf8_of(method), qh7py::utf8_of(raw_path), qh7py::utf8_of(raw_query), hm, server_clock());
    // The verdict as (ok, reason).
    return nb::make_tuple(r.ok, qh7py::utf8_str(r.reason));
}

// g is shared with the server's handlers; core and verifier are the Python objects the properties
// return; readers memoizes per key (mtime, reader, names); httpd is set by start.
struct S3BridgeGateway {
    std::shared_ptr<s3::Gateway> g;
    nb::object core, verifier;
    nb::dict readers;
    std::shared_ptr<qh7::httpd::Server> httpd;
};

nb::object stat_tuple(const s3::ObjectStat& st) {
    // mtime_ns is left out; Python sees (size, mtime, etag).
    return nb::make_tuple(st.size, st.mtime, qh7py::utf8_str(st.etag));
}

nb::object stat_py(S3BridgeGateway& self, const std::string& key) {
    // The GIL is released because stat may materialize the whole object.
    auto st = qh7::coldtier::bind::released([&] { return self.g->stat(key); });
    if (!st) return nb::none();
    return stat_tuple(*st);
}

// A value as the request's JSON gives it, and back.
qh7::json::Node node_of(nb::handle v) {
    // Round trip through JSON text, so a value the JSON dumper rejects fails here; the depth limit
    // applies both ways.
    return qh7::json::parse_node(qh7py::json::dumps_utf8(v, qh7::json::Format(), qh7py::json::LOADS_DEPTH),
                                 qh7py::json::LOADS_DEPTH);
}

nb::object py_of(const qh7::json::Node& n) {
    // Bool is tested before int so True stays a bool; ints are converted directly and all else
    // goes through json loads.
    if (n.is_bool()) return nb::bool_(n.b);
    if (auto i = n.is_int() ? n.as_int() : std::nullopt) return nb::int_(*i);
    return qh7py::json::loads(qh7py::utf8_str(qh7::json::dump_node(n)), qh7py::json::LOADS_DEPTH);
}

nb::tuple reader_for(S3BridgeGateway& self, nb::handle key) {
    auto archive = s3::reader_archive(self.g->core->root, qh7py::utf8_of(nb::str(key)),
                                      [&] { return qh7py::path_of(nb::str(key)); });
    if (!archive) return nb::make_tuple(nb::none(), nb::none());
    nb::object path = qh7py::fs_str(archive->path), mtime = nb::float_(archive->mtime);
    nb::object memo = self.readers.attr("get")(key);
    // The memo is reused only while the archive's mtime is equal to the one remembered; a
    // rewritten archive gets a fresh reader.
    if (!memo.is_none() && nb::cast<bool>(memo[0].equal(mtime))) return nb::make_tuple(memo[1], memo[2]);
    nb::object reader = s3::bind::query_reader(path);
    // A file without a query reader gives (None, None) and is not memoized, so it is asked again
    // next time.
    if (reader.is_none()) return nb::make_tuple(nb::none(), nb::none());
    nb::object schema = nb::module_::import_("parquet_bridge").attr("load_schema")(path), names;
    // Names from the schema sidecar win when sidecar_names finds them; otherwise the reader's own
    // column names are used.
    if (auto named = sel::sidecar_names(node_of(schema))) {
        nb::list l;
        for (const qh7::json::Node& n : *named) l.append(py_of(n));
        names = l;
    } else {
        names = reader.attr("column_names")();
    }
    // Stored under the key object as passed, so later lookups must use an equal key.
    self.readers[key] = nb::make_tuple(mtime, reader, names);
    return nb::make_tuple(reader, names);
}

// One object's query reader and the names its columns go by.
struct PySelectSource final : sel::Source {
    nb::object reader, names_;
    std::vector<qh7::json::Node> names() override {
        std::vector<qh7::json::Node> out;
        // A None names object gives an empty list.
        if (!names_.is_none())
            for (nb::handle n : names_) out.push_back(node_of(n));
        return out;
    }
    int64_t columns() override { return nb::cast<int64_t>(reader.attr("schema")["columns"]); }
    qh7::json::Node resolve(const qh7::json::Node& name) override {
        try {
            return node_of(reader.attr("resolve")(py_of(name)));
        } catch (nb::python_error& e) {
            // Only a KeyError becomes UnknownColumn, carrying its message; other Python errors
            // propagate unchanged.
            if (!e.matches(PyExc_KeyError)) throw;
            throw sel::UnknownColumn{qh7py::utf8_of(nb::str(e.value()))};
        }
    }
    sel::Scanned scan(const std::vector<sel::Predicate>& where, const std::optional<std::vector<qh7::json::Node>>& cols,
                      size_t limit) override {
        nb::object preds = nb::none(), proj = nb::none();
        if (!where.empty()) {
            nb::dict d;
            // Predicates go as a dict column to (first, second); a column named twice keeps its
            // last pair.
            for (const sel::Predicate& p : where) d[py_of(p.column)] = nb::make_tuple(py_of(p.first), py_of(p.second));
            preds = d;
        }
        // No projection passes None, not an empty list.
        if (cols) {
            nb::list l;
            for (const qh7::json::Node& c : *cols) l.append(py_of(c));
            proj = l;
        }
        nb::object rows, stats;
        try {
            nb::object res = reader.attr("scan")(preds, proj);
            rows = res[0];
            stats = res[1];
        } catch (nb::python_error& e) {
            // Any Exception subclass becomes ScanFailed with its type name and message;
            // BaseException-only errors such as KeyboardInterrupt propagate.
            if (!e.matches(PyExc_Exception)) throw;
            throw sel::ScanFailed{nb::cast<std::string>(nb::handle(e.type()).attr("__name__")),
                                  qh7py::utf8_of(nb::str(e.value()))};
        }
        // The row limit is applied by scanned, not by the reader.
        return s3::bind::scanned(rows, stats, limit);
    }
};

// S3Gateway.select(key, req) (GIL held): the request's members read as JSON.
sel::Answer select_of(nb::handle self_obj, nb::handle key, nb::handle req) {
    // Goes through the Python-visible _reader_for so the readers memo is shared with direct
    // callers.
    nb::tuple rn = nb::cast<nb::tuple>(self_obj.attr("_reader_for")(key));
    std::optional<PySelectSource> src;
    qh7::json::Node rq = qh7::json::Node::object();  // the members the select reads
    if (!rn[0].is_none()) {
        src.emplace();
        src->reader = rn[0];
        src->names_ = rn[1];
        // Only where, select and limit are copied; other members of the request are ignored, and
        // without a reader none are copied.
        for (const char* k : {"where", "select", "limit"})
            if (nb::cast<bool>(req.attr("__contains__")(k))) rq.set(k, node_of(req[k]));
    }
    // A key with no reader reaches answer with a null source.
    return sel::answer(src ? &*src : nullptr, rq, s3::MAX_SELECT_ROWS, s3::bind::charclass());
}

// Reply of a select request from a request thread: the body read as json.loads reads it.
s3::SelectResult select_hook(const std::shared_ptr<PyObject>& self_ref, const std::string& key, const std::string& body) {
    // Runs on a request thread, so it takes the GIL for the whole parse and select.
    return qh7py::with_gil([&] {
        s3::SelectResult r;
        nb::object req;
        try {
            // An empty body means an empty request.
            req = body.empty() ? nb::object(nb::dict()) : qh7py::json::loads_bytes(body, qh7py::json::LOADS_DEPTH);
        } catch (nb::python_error& e) {
            // ValueError and RecursionError from loads, or a DepthError, mark the body malformed,
            // which route answers 400; other Python errors propagate.
            if (!e.matches(PyExc_ValueError) && !e.matches(PyExc_RecursionError)) throw;
            r.malformed = true;
            return r;
        } catch (const qh7::json::DepthError&) {
            r.malformed = true;
            return r;
        }
        // Valid JSON that is not an object is treated as an empty request.
        if (!nb::isinstance<nb::dict>(req)) req = nb::dict();
        // self_ref keeps the Python gateway alive while a request uses it.
        sel::Answer a = select_of(nb::handle(self_ref.get()), qh7py::utf8_str(key), req);
        r.status = a.status;
        r.json = std::move(a.body);
        r.matched = a.matched;
        r.bytes_read = a.bytes_read;
        r.total_block_bytes = a.total_block_bytes;
        return r;
    });
}

void init_gateway(S3BridgeGateway* self, nb::handle root, std::string bucket, std::string host, int port,
                  nb::handle access_key, nb::handle secret_key, nb::handle cache_dir, nb::handle max_cache_mb,
                  std::string region) {
    const bool ak = s3::bind::keys_given(access_key, secret_key);
    nb::module_ mod = nb::module_::import_("s3_bridge");
    // The core is the Python ColdTierGateway; its capsule carries a pointer to its
    // shared_ptr<Core>, copied so both sides share one core.
    nb::object core = mod.attr("ColdTierGateway")(root, "cache_dir"_a = cache_dir, "max_cache_mb"_a = max_cache_mb);
    nb::object cap = core.attr("_capsule")();
    auto* sp = static_cast<std::shared_ptr<qh7::coldtier::Core>*>(PyCapsule_GetPointer(cap.ptr(), "qh7.coldtier.core"));
    // A null pointer leaves the capsule's Python error set, raised here.
    if (!sp) throw nb::python_error();
    auto g = std::make_shared<s3::Gateway>();
    g->core = *sp;
    g->bucket = bucket;
    g->host = host;
    g->port = port;
    g->region = region;
    nb::object verifier = nb::none();
    // The Python and C++ verifiers are built from the same keys, and only when keys_given accepts
    // them.
    if (ak) {
        verifier = mod.attr("SigV4Verifier")(access_key, secret_key);
        g->verifier = std::make_unique<sigv4::Verifier>(qh7py::utf8_of(access_key), qh7py::utf8_of(secret_key));
    }
    g->t0 = wall();
    // Placement construction, since nanobind hands __init__ uninitialized storage.
    new (self) S3BridgeGateway{g, core, verifier, nb::dict(), {}};
}

std::string start_py(nb::handle self_obj) {
    S3BridgeGateway& self = nb::cast<S3BridgeGateway&>(self_obj);
    auto& g = *self.g;
    // The credential check runs before any hook or socket exists.
    s3::check_start(g);
    PyObject* o = self_obj.ptr();
    Py_INCREF(o);
    // The hook's reference keeps the Python object alive while the server may call it; the deleter
    // takes the GIL to release it and skips the release during interpreter finalization.
    std::shared_ptr<PyObject> ref(o, [](PyObject* p) {
        if (Py_IsFinalizing()) return;
        PyGILState_STATE st = PyGILState_Ensure();
        Py_DECREF(p);
        PyGILState_Release(st);
    });
    // Hooks are installed before listen, so the first request already finds them.
    g.select = [ref](const std::string& key, const std::string& body) { return select_hook(ref, key, body); };
    // Each SigV4 check takes the GIL to read _clock.
    g.clock = [] { return qh7py::with_gil([] { return server_clock(); }); };
    std::shared_ptr<qh7::httpd::Server> srv;
    try {
        srv = s3::listen(self.g, qh7py::report_hook());
    } catch (const qh7::httpd::SocketError& e) {
        // A bind failure surfaces as a Python socket error.
        qh7py::raise_socket_error(e);
    }
    qh7py::register_exit_guard();
    nb::module_::import_("iceberg_bridge").attr("_exit_guard")();
    // Serving starts only after both exit guards are registered.
    srv->start();
    self.httpd = srv;
    // g.port was set by listen, so a requested port 0 yields the real one in the URL.
    return "http://" + g.host + ":" + std::to_string(g.port);
}

void stop_py(S3BridgeGateway& self) {
    // A gateway never started has nothing to stop.
    if (!self.httpd) return;
    auto srv = self.httpd;
    // The GIL is released while requests finish, since select and clock hooks need it.
    nb::gil_scoped_release rel;
    s3::stop(*srv, *self.g);
}

int cli(nb::handle argv) {
    // Ctrl-C (also a supervisor's kill -INT) ends the gateway with status 130, SIGTERM with 143.
    qh7py::take_interrupt_signal();
    qh7py::StopOnSignal stop_on_signal;
    nb::object argparse = nb::module_::import_("argparse");
    nb::object parser = argparse.attr("ArgumentParser")("prog"_a = "s3_bridge",
                                                        "description"_a = "read-only S3 API over the QH-7 cold tier");
    nb::object sub = parser.attr("add_subparsers")("dest"_a = "cmd", "required"_a = true);
    nb::object s = sub.attr("add_parser")("serve");
    nb::object int_t = nb::module_::import_("builtins").attr("int");
    auto env = [&](const char* name) -> nb::object {
        // An empty variable counts as unset, giving a None default.
        const char* v = std::getenv(name);  // decoded as the interpreter's os.environ decodes it
        if (!v || !*v) return nb::none();
        return qh7py::fs_str(v);
    };
    s.attr("add_argument")("root");
    s.attr("add_argument")("--bucket", "default"_a = "qh7");
    s.attr("add_argument")("--host", "default"_a = "127.0.0.1", "help"_a = "bind address; non-loopback requires credentials");
    s.attr("add_argument")("--port", "type"_a = qh7py::port_arg(), "default"_a = 9000);
    s.attr("add_argument")("--access-key", "default"_a = env("QH7_S3_ACCESS_KEY"));
    s.attr("add_argument")("--secret-key", "default"_a = env("QH7_S3_SECRET_KEY"));
    s.attr("add_argument")("--region", "default"_a = "us-east-1");
    s.attr("add_argument")("--cache", "default"_a = nb::none());
    s.attr("add_argument")("--max-cache-mb", "type"_a = int_t, "default"_a = 2048);
    // None lets argparse read sys.argv.
    nb::object a = parser.attr("parse_args")(argv.is_none() ? nb::object(nb::none()) : nb::borrow(argv));
    qh7py::require_dir(a.attr("root"));  // a mistyped root is never served as an empty bucket
    nb::module_ self = nb::module_::import_("s3_bridge");
    nb::object gw = self.attr("S3Gateway")(a.attr("root"), "bucket"_a = a.attr("bucket"), "host"_a = a.attr("host"),
                                           "port"_a = a.attr("port"), "access_key"_a = a.attr("access_key"),
                                           "secret_key"_a = a.attr("secret_key"), "cache_dir"_a = a.attr("cache"),
                                           "max_cache_mb"_a = a.attr("max_cache_mb"), "region"_a = a.attr("region"));
    std::string url = nb::cast<std::string>(gw.attr("start")());
    // The banner's auth flag follows whether an access key was given.
    bool auth = s3::bind::given(a.attr("access_key"));
    qh7py::print(s3::serving_line(nb::cast<std::string>(a.attr("bucket")), nb::cast<std::string>(a.attr("root")), url,
                                  auth));
    qh7py::print(s3::duckdb_line(nb::cast<std::string>(a.attr("host")), nb::cast<int>(gw.attr("port"))));
    qh7py::flush_stdout();
    // Blocks until an interrupt or stop signal, then stops the server and returns the status the
    // signal chose.
    qh7py::wait_for_interrupt();
    gw.attr("stop")();
    qh7py::print("\nstopped");
    return qh7py::stop_status();
}

}  // namespace

QH7_MODULE(s3_bridge, m) {
    qh7py::install(m);
    // Warnings are off since servers hold objects until process exit.
    nb::set_leak_warnings(false);  // servers live until the process ends
    nb::module_::import_("qh7");
    nb::module_ ib = nb::module_::import_("iceberg_bridge");
    // Re-exported under this module's names from iceberg_bridge.
    for (const char* n : {"ColdTierGateway", "parse_byte_range", "RangeNotSatisfiable", "QH7_SUFFIX"})
        m.attr(n) = ib.attr(n);
    m.attr("_MAX_SELECT_BODY") = s3::MAX_SELECT_BODY;
    m.attr("_MAX_SELECT_ROWS") = s3::MAX_SELECT_ROWS;
    m.attr("_CLOCK_SKEW") = int(sigv4::CLOCK_SKEW);
    m.attr("_TICKER_HTML") = qh7py::to_bytes(s3::TICKER_HTML);
    // None selects the wall clock; server_clock reads this attribute on every call.
    m.attr("_clock") = nb::none();

    m.def("_xml_error", [](nb::handle code, nb::handle msg) {
        return qh7py::to_bytes(s3::xml_error(qh7py::utf8_of(code), qh7py::utf8_of(msg)));
    }, "code"_a, "message"_a);
    m.def("_csv_cell", [](nb::handle v) { return qh7py::utf8_str(s3::csv_cell(qh7py::utf8_of(v))); }, "v"_a);
    m.def("_hmac", [](nb::handle key, nb::handle msg) {
        qh7py::View k(key);
        return qh7py::to_bytes(sigv4::hmac(k.sv(), qh7py::utf8_of(msg)));
    }, "key"_a, "msg"_a);
    m.def("_sigv4_signature", [](nb::handle secret, nb::handle, nb::handle scope_date, nb::handle region,
                                 nb::handle service, nb::handle sts) {
        return sigv4::signature(qh7py::utf8_of(secret), qh7py::utf8_of(scope_date), qh7py::utf8_of(region),
                                qh7py::utf8_of(service), qh7py::utf8_of(sts));
    }, "secret"_a, "amz_date"_a, "scope_date"_a, "region"_a, "service"_a, "string_to_sign"_a);
    m.def("_canonical_query", [](nb::handle q) { return qh7py::utf8_str(sigv4::canonical_query(qh7py::utf8_of(q))); },
          "raw_query"_a);

    nb::class_<S3BridgeSigV4Verifier>(m, "SigV4Verifier")
        .def("__init__", [](S3BridgeSigV4Verifier* v, nb::handle ak, nb::handle sk) {
            new (v) S3BridgeSigV4Verifier{qh7py::utf8_of(ak), qh7py::utf8_of(sk)};
        }, "access_key"_a, "secret_key"_a)
        .def_prop_ro("access_key", [](S3BridgeSigV4Verifier& v) { return qh7py::utf8_str(v.access_key); })
        .def_prop_ro("secret_key", [](S3BridgeSigV4Verifier& v) { return qh7py::utf8_str(v.secret_key); })
        .def("verify", &verify_py, "method"_a, "raw_path"_a, "raw_query"_a, "headers"_a);

    nb::class_<S3BridgeGateway>(m, "S3Gateway")
        .def("__init__", &init_gateway, "root"_a, "bucket"_a = "qh7", "host"_a = "127.0.0.1", "port"_a = 0,
             "access_key"_a.none() = nb::none(), "secret_key"_a.none() = nb::none(), "cache_dir"_a.none() = nb::none(),
             "max_cache_mb"_a = 2048, "region"_a = "us-east-1")
        .def_prop_ro("core", [](S3BridgeGateway& s) { return s.core; })
        .def_prop_ro("verifier", [](S3BridgeGateway& s) { return s.verifier; })
        .def_prop_ro("bucket", [](S3BridgeGateway& s) { return s.g->bucket; })
        .def_prop_ro("host", [](S3BridgeGateway& s) { return s.g->host; })
        .def_prop_ro("port", [](S3BridgeGateway& s) { return s.g->port; })
        .def_prop_ro("region", [](S3BridgeGateway& s) { return s.g->region; })
        .def_prop_ro("t0", [](S3BridgeGateway& s) { return s.g->t0; })
        .def_prop_ro("_readers", [](S3BridgeGateway& s) { return s.readers; })
        .def_prop_ro("_httpd", [](S3BridgeGateway& s) -> nb::object {
            // Reports only whether start has run: True or None.
            return s.httpd ? nb::object(nb::bool_(true)) : nb::object(nb::none());
        })
        .def_prop_ro("stats", [](S3BridgeGateway& s) {
            nb::dict d;
            // The lock is held while the dict is filled, so the counters are read as one
            // consistent set.
            std::lock_guard lk(s.g->lock);
            for (int i = 0; i < s3::N_COUNTERS; ++i) d[s3::COUNTER_NAMES[i]] = s.g->stats[i];
            return d;
        })
        .def_prop_ro("_sizes", [](S3BridgeGateway& s) {
            // Copied under the lock, then converted without it.
            std::map<std::string, s3::ObjectStat> copy;
            {
                std::lock_guard lk(s.g->lock);
                copy = s.g->sizes;
            }
            nb::dict d;
            for (auto& [k, v] : copy) d[qh7py::utf8_str(k)] = stat_tuple(v);
            return d;
        })
        .def("list_keys", [](S3BridgeGateway& s, const std::string& prefix) {
            nb::list l;
            for (auto& k : s.g->list_keys(prefix)) l.append(qh7py::utf8_str(k));
            return l;
        }, "prefix"_a = "")
        .def("stat", &stat_py, "key"_a)
        .def("_list_objects_xml", [](S3BridgeGateway& s, const std::string& prefix, int64_t max_keys) {
            // The GIL is released because listing may materialize unmemoized objects.
            return qh7py::to_bytes(qh7::coldtier::bind::released([&] { return s.g->list_objects_xml(prefix, max_keys); }));
        }, "prefix"_a, "max_keys"_a)
        .def("_reader_for", &reader_for, "key"_a)
        .def("select", [](nb::handle self, nb::handle key, nb::handle req) {
            sel::Answer a = select_of(self, key, req);
            // Answers (status, parsed body), the body read back from the JSON answer produces.
            return nb::make_tuple(a.status, qh7py::json::loads(qh7py::utf8_str(a.body), qh7py::json::LOADS_DEPTH));
        }, "key"_a, "req"_a)
        .def("_stats_document", [](S3BridgeGateway& s) { return s.g->stats_json(); })
        .def("start", [](nb::handle self) { return start_py(self); })
        .def("stop", &stop_py);

    // argv None reads the process arguments.
    m.def("main", &cli, "argv"_a.none() = nb::none());
    qh7py::def_entry(m, "s3_bridge");
}
