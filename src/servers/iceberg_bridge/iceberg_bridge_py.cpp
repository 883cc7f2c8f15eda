// Bindings of the range gateway: ColdTierGateway, parse_byte_range, RangeNotSatisfiable,
// tier_dir_to_qh7 and the command line.
#include <nanobind/nanobind.h>
#include <nanobind/stl/optional.h>
#include <nanobind/stl/string.h>

#include <vector>

#include "iceberg_bridge.hpp"
#include "iceberg_bridge_py.hpp"
#include "py/arrow_plain.hpp"
#include "py/http_server_py.hpp"
#include "py/program_exit.hpp"
#include "py/binding_kit.hpp"
#include "py/service_stop.hpp"
#include "py/stop_py.hpp"

namespace nb = nanobind;
using namespace nb::literals;
using qh7::coldtier::Core;

namespace {

// Set once by module init to the runtime-built RangeNotSatisfiable class, whose reference is
// released there and never dropped. parse_range_py raises it by pointer, so it stays valid for
// every later call in the process.
PyObject* g_rns = nullptr;  // RangeNotSatisfiable (kept for the life of the process)

// Python-side state of one gateway. The core is shared with any capsule handed out. start_gw reads
// host and port, then writes back the bound port. httpd stays null until a start succeeds, and
// stop_gw uses that null to mean "never started".
struct IcebergColdTierGateway {
    std::shared_ptr<Core> core;
    std::string host;
    int port = 0;
    std::shared_ptr<qh7::httpd::Server> httpd;
};

// The Rebuild given to the core. The core calls it from request threads with the GIL released, so
// it takes the GIL itself. It reads the archive as a pyarrow table through parquet_bridge and
// writes that table as Parquet into an in-memory buffer. The bytes are then copied into a
// std::string, so nothing Python-owned outlives the GIL scope.
std::string rebuild_parquet(const std::string& src) {
    return qh7py::with_gil([&]() -> std::string {
        nb::object pb = nb::module_::import_("parquet_bridge");
        nb::object table = pb.attr("from_qh7")(qh7py::utf8_str(src), "as_table"_a = true);
        nb::object pa = nb::module_::import_("pyarrow");
        nb::object pq = nb::module_::import_("pyarrow.parquet");
        nb::object buf = pa.attr("BufferOutputStream")();
        pq.attr("write_table")(table, buf);
        nb::object b = buf.attr("getvalue")();
        // The view borrows the buffer's memory. The copy on the next line is made while `b` is
        // still alive inside the lambda.
        qh7py::View v(b);
        return std::string(v.sv());
    });
}

// The GIL is released around the core's work (a disk read or a rebuild), and a rebuild takes it
// back on its own. A Python error raised inside a rebuild is restored by `released`. A null result
// (neither file under the root) becomes None; otherwise the shared bytes are copied into a Python
// bytes object.
nb::object materialize_py(IcebergColdTierGateway& g, const std::string& key) {
    qh7::coldtier::Bytes b = qh7::coldtier::bind::released([&] { return g.core->materialize(key); });
    if (!b) return nb::none();
    return qh7py::to_bytes(*b);
}

// None stands for "no Range header" and is passed on as an empty optional. The header text is
// taken as Latin-1, as HTTP header bytes are. A range comes back as a (first, last) tuple exactly
// as parse_byte_range returns it, and "whole entity" comes back as None.
nb::object parse_range_py(nb::handle rng, nb::handle total) {
    std::optional<std::string> r;
    if (!rng.is_none()) r = qh7py::latin1_of(rng);
    int64_t t = nb::cast<int64_t>(total);
    try {
        auto res = qh7::coldtier::parse_byte_range(r, t);
        if (!res) return nb::none();
        return nb::make_tuple(res->first, res->second);
    } catch (const qh7::coldtier::RangeNotSatisfiable&) {
        // The module's own exception class is raised with no arguments. PyErr_SetNone leaves it
        // pending, and nb::python_error picks up that pending error.
        PyErr_SetNone(g_rns);
        throw nb::python_error();
    }
}

// Each step lambda takes the GIL for its own Python calls, while tier_dir itself runs with the GIL
// released. The lambdas capture by reference; this holds because tier_dir returns before this
// frame ends. row_group is handed to parquet_bridge.to_qh7 unchanged, including None.
nb::object tier_dir(nb::handle root, nb::handle row_group) {
    qh7::coldtier::TierSteps steps;
    steps.encode = [&](const std::string& p, const std::string& out) {
        nb::gil_scoped_acquire gil;
        nb::module_::import_("parquet_bridge").attr("to_qh7")(qh7py::fs_str(p), qh7py::fs_str(out), "row_group"_a = row_group);
    };
    // Two reads are compared: the archive read back as a table, and the source read as the bridge
    // reads it. Row counts are compared first, then full table equality.
    steps.same = [&](const std::string& p, const std::string& out) {
        nb::gil_scoped_acquire gil;
        try {
            nb::object pb = nb::module_::import_("parquet_bridge");
            nb::object got = pb.attr("from_qh7")(qh7py::fs_str(out), "as_table"_a = true);
            // the source as the bridge reads it: INT96 instants at a unit that holds them, view
            // columns under their plain types (the same values), as the archive holds them
            nb::object want = qh7py::plain_view_types(pb.attr("_read_table")(qh7py::fs_str(p)));
            return nb::cast<int64_t>(got.attr("num_rows")) == nb::cast<int64_t>(want.attr("num_rows")) &&
                   nb::cast<bool>(got.attr("equals")(want));
        } catch (nb::python_error& e) {
            // Only Exception subclasses count as "not the same", which makes tier_dir delete the
            // archive and keep the file. KeyboardInterrupt and SystemExit are rethrown, so they
            // end the whole tiering run.
            if (!e.matches(PyExc_Exception)) throw;
            return false;
        }
    };
    steps.warn = [](const std::string& line) {
        nb::gil_scoped_acquire gil;
        qh7py::print_err(line);
    };
    // The path is resolved while the GIL is still held, because path_of calls into Python.
    const std::string r = qh7py::path_of(root);
    qh7::coldtier::TierTotals t;
    {
        // Released so that other Python threads run during the long encode and verify work. The
        // steps take the GIL back one call at a time.
        nb::gil_scoped_release rel;
        t = qh7::coldtier::tier_dir(r, steps);
    }
    nb::dict d;
    d["files"] = t.files;
    d["parquet_bytes"] = t.parquet_bytes;
    d["qh7_bytes"] = t.qh7_bytes;
    // With no archive bytes (nothing tiered) the ratio is 0, which avoids a division by zero.
    // Otherwise Python's round to two places is used, e.g. 1234 / 567 = 2.176… becomes 2.18.
    if (t.qh7_bytes == 0) d["ratio"] = 0;
    else d["ratio"] = nb::module_::import_("builtins").attr("round")(double(t.parquet_bytes) / double(t.qh7_bytes), 2);
    return d;
}

// The order is bind, record the bound port, register the exit guard, start, then store the server.
// The guard is in place before any request thread can run a rebuild. A bind failure becomes the
// Python socket error. The URL uses the host exactly as given.
std::string start_gw(IcebergColdTierGateway& g) {
    std::shared_ptr<qh7::httpd::Server> srv;
    try {
        srv = qh7::coldtier::listen(g.core, g.host, g.port, qh7py::report_hook());
    } catch (const qh7::httpd::SocketError& e) {
        qh7py::raise_socket_error(e);
    }
    // Port 0 asks for a free port, and here it is replaced by the port actually bound. The
    // returned URL and the `port` attribute then show the real one.
    g.port = srv->port();
    qh7py::register_exit_guard();
    srv->start();
    // httpd is set only after start() returns, so a start that throws leaves the gateway looking
    // unstarted.
    g.httpd = srv;
    return "http://" + g.host + ":" + std::to_string(g.port);
}

// Does nothing before a successful start. The GIL is released because stop waits for requests
// under way, and their rebuilds need the GIL. Holding it here would leave those requests, and so
// this wait, unable to finish. The shared_ptr copy keeps the server alive through the call.
void stop_gw(IcebergColdTierGateway& g) {
    if (!g.httpd) return;
    auto srv = g.httpd;
    nb::gil_scoped_release rel;
    qh7::coldtier::stop(*srv, *g.core);
}

// Parses `serve` or `tier`. `tier` goes through the module's own tier_dir_to_qh7 and prints its
// summary line. `serve` enforces the loopback rule, builds and starts a ColdTierGateway, prints
// where it serves, then blocks until a signal, stops it and returns the signal's status.
int cli(nb::handle argv) {
    // Ctrl-C (also a supervisor's kill -INT) ends the gateway with status 130, SIGTERM with 143.
    qh7py::take_interrupt_signal();
    qh7py::StopOnSignal stop_on_signal;
    nb::object argparse = nb::module_::import_("argparse");
    nb::object parser = argparse.attr("ArgumentParser")(
        "prog"_a = "iceberg_bridge",
        "description"_a = "QH-7 cold-tier gateway: store Parquet 2-7x smaller as QH-7, serve it on read.");
    nb::object sub = parser.attr("add_subparsers")("dest"_a = "cmd", "required"_a = true);
    nb::object s = sub.attr("add_parser")("serve", "help"_a = "run the HTTP gateway over a directory of *.parquet.qh7 files");
    nb::object builtins = nb::module_::import_("builtins");
    nb::object int_t = builtins.attr("int");
    s.attr("add_argument")("root");
    s.attr("add_argument")("--host", "default"_a = "127.0.0.1");
    s.attr("add_argument")("--port", "type"_a = qh7py::port_arg(), "default"_a = 8088);
    s.attr("add_argument")("--cache", "default"_a = nb::none());
    s.attr("add_argument")("--max-cache-mb", "type"_a = int_t, "default"_a = 2048);
    s.attr("add_argument")("--allow-remote", "action"_a = "store_true",
                           "help"_a = "allow binding a non-loopback address (no authentication!)");
    nb::object t = sub.attr("add_parser")("tier", "help"_a = "cold-tier every *.parquet under a directory to *.parquet.qh7");
    t.attr("add_argument")("root");
    t.attr("add_argument")("--row-group", "type"_a = qh7py::int_arg(1), "default"_a = nb::none());
    // Passing None to parse_args makes argparse read sys.argv.
    nb::object a = parser.attr("parse_args")(argv.is_none() ? nb::object(nb::none()) : nb::borrow(argv));
    // The module imports itself so that both subcommands go through the same Python-visible entry
    // points that library callers use.
    nb::module_ self = nb::module_::import_("iceberg_bridge");
    std::string cmd = nb::cast<std::string>(a.attr("cmd"));
    // Checked for both subcommands, before either one does any work.
    qh7py::require_dir(a.attr("root"));  // neither tiers nor serves a folder that is not there
    if (cmd == "tier") {
        nb::object res = self.attr("tier_dir_to_qh7")(a.attr("root"), "row_group"_a = a.attr("row_group"));
        // The dict's counts are turned back into TierTotals so that tiered_line formats them. The
        // ratio is passed as its Python repr, e.g. 2.18 or 0.
        qh7::coldtier::TierTotals t{nb::cast<int64_t>(res["files"]), nb::cast<int64_t>(res["parquet_bytes"]),
                                    nb::cast<int64_t>(res["qh7_bytes"])};
        qh7py::print(qh7::coldtier::tiered_line(t, qh7py::repr(res["ratio"])));
        return 0;
    }
    std::string host = nb::cast<std::string>(a.attr("host"));
    // The host is checked as a name by is_loopback_name. Any other host needs --allow-remote,
    // because the gateway has no authentication.
    if (!qh7::coldtier::is_loopback_name(host) && !nb::cast<bool>(a.attr("allow_remote")))
        qh7py::raise_from(PyExc_RuntimeError, "refusing to bind non-loopback host without --allow-remote");
    // Passed by keyword. A --cache left out arrives as None, which gives the gateway a work folder
    // of its own for this run.
    nb::object gw = self.attr("ColdTierGateway")(a.attr("root"), "host"_a = a.attr("host"), "port"_a = a.attr("port"),
                                                 "cache_dir"_a = a.attr("cache"), "max_cache_mb"_a = a.attr("max_cache_mb"));
    std::string url = nb::cast<std::string>(gw.attr("start")());
    qh7py::print(qh7::coldtier::serving_line(nb::cast<std::string>(a.attr("root")), url));
    qh7py::print(qh7::coldtier::example_line(url, nb::cast<std::string>(gw.attr("cache_dir"))));
    qh7py::flush_stdout();
    // Blocks until a signal ends the wait. The gateway is then stopped before the final line is
    // printed.
    qh7py::wait_for_interrupt();
    gw.attr("stop")();
    qh7py::print("\nstopped");
    // The exit status is taken from the signal that ended the wait.
    return qh7py::stop_status();
}

}  // namespace

QH7_MODULE(iceberg_bridge, m) {
    qh7py::install(m);
    nb::set_leak_warnings(false);  // servers live until the process ends
    // pyarrow is imported when the module loads, so a missing pyarrow fails the import instead of
    // the first rebuild inside a request thread.
    nb::module_::import_("pyarrow");
    nb::module_::import_("pyarrow.parquet");
    m.attr("QH7_SUFFIX") = qh7::coldtier::QH7_SUFFIX;
    nb::object builtins = nb::module_::import_("builtins");
    nb::dict ns;
    ns["__doc__"] = "The range is syntactically valid but lies outside the entity (HTTP 416).";
    ns["__module__"] = "iceberg_bridge";
    // The exception class is built at runtime with type() as an Exception subclass. Setting its
    // __module__ makes it print as iceberg_bridge.RangeNotSatisfiable.
    nb::object rns = builtins.attr("type")("RangeNotSatisfiable", nb::make_tuple(builtins.attr("Exception")), ns);
    // release() gives up ownership of the one reference, so the class stays alive for the process
    // and the raw pointer stays usable.
    g_rns = rns.release().ptr();
    m.attr("RangeNotSatisfiable") = nb::handle(g_rns);
    // `.none()` lets None through to parse_range_py instead of nanobind rejecting it.
    m.def("parse_byte_range", &parse_range_py, "rng"_a.none(), "total"_a);

    nb::class_<IcebergColdTierGateway>(m, "ColdTierGateway")
        .def("__init__",
             [](IcebergColdTierGateway* self, nb::handle root, std::string host, int port, nb::handle cache_dir,
                nb::handle max_cache_mb) {
                 // `given` stays empty when cache_dir is None. The empty string is what open_core
                 // and prepare_cache_dir read as "no directory given".
                 std::string r = qh7py::path_of(root), given;
                 if (!cache_dir.is_none()) given = qh7py::path_of(cache_dir);
                 // The value goes through Python's int(), so anything int() accepts works, e.g.
                 // 2048.0 becomes 2048. Per open_core, a count below 1 leaves the caches
                 // unbounded.
                 int64_t mb = nb::cast<int64_t>(nb::module_::import_("builtins").attr("int")(max_cache_mb));
                 // The temp directory is looked up only when a run-owned folder will be made.
                 std::string tmp = given.empty() ? qh7py::temp_dir() : std::string();  // only where the cache goes
                 // Placement-new into nanobind's storage. If open_core throws, no object is
                 // constructed and the error reaches the caller of ColdTierGateway().
                 new (self) IcebergColdTierGateway{qh7::coldtier::open_core(r, given, tmp, mb, rebuild_parquet), host, port, {}};
             },
             "root"_a, "host"_a = "127.0.0.1", "port"_a = 0, "cache_dir"_a.none() = nb::none(), "max_cache_mb"_a = 2048)
        .def_prop_ro("root", [](IcebergColdTierGateway& g) { return nb::borrow<nb::str>(qh7py::fs_str(g.core->root)); })
        .def_prop_ro("cache_dir",
                     [](IcebergColdTierGateway& g) { return nb::borrow<nb::str>(qh7py::fs_str(g.core->cache_dir)); })
        .def_rw("host", &IcebergColdTierGateway::host)
        .def_rw("port", &IcebergColdTierGateway::port)
        .def_prop_ro("max_cache", [](IcebergColdTierGateway& g) { return g.core->max_cache; })
        .def_prop_ro("max_mem", [](IcebergColdTierGateway& g) { return g.core->max_cache; })
        .def_prop_ro("hits", [](IcebergColdTierGateway& g) { std::lock_guard lk(g.core->mu); return g.core->hits; })
        .def_prop_ro("misses", [](IcebergColdTierGateway& g) { std::lock_guard lk(g.core->mu); return g.core->misses; })
        .def_prop_ro("_mem_bytes", [](IcebergColdTierGateway& g) { std::lock_guard lk(g.core->mu); return g.core->mem_bytes; })
        .def_prop_ro("_mem", [](IcebergColdTierGateway& g) {
            // memory() copies the entries under the lock, and the conversion to bytes happens
            // after the lock is gone. The dict keeps the least-recent-first order.
            nb::dict d;
            for (auto& [k, v] : g.core->memory()) d[qh7py::utf8_str(k)] = qh7py::to_bytes(*v);
            return d;
        })
        .def_prop_ro("_httpd", [](IcebergColdTierGateway& g) -> nb::object {
            // Exposes only whether the gateway was started, not the server object itself.
            return g.httpd ? nb::object(nb::bool_(true)) : nb::object(nb::none());
        })
        .def("_cache_path", [](IcebergColdTierGateway& g, const std::string& key) { return g.core->cache_path(key); })
        .def("_materialize", &materialize_py, "key"_a)
        .def("_evict_if_needed", [](IcebergColdTierGateway& g) {
            // Eviction may delete disk cache files, so it runs with the GIL released.
            nb::gil_scoped_release rel;
            g.core->evict_if_needed();
        })
        .def("_capsule", [](IcebergColdTierGateway& g) {
            // A heap copy of the shared_ptr rides in the capsule, and the core stays alive as long
            // as any holder of the capsule does. The capsule's destructor deletes that copy. A
            // reader must ask for the same capsule name.
            auto* p = new std::shared_ptr<Core>(g.core);
            return nb::capsule(p, "qh7.coldtier.core", [](void* q) noexcept { delete static_cast<std::shared_ptr<Core>*>(q); });
        })
        .def("start", &start_gw)
        .def("stop", &stop_gw);

    // the disk caches of this run's own go when the interpreter ends, also those of gateways
    // never stopped
    nb::module_::import_("atexit").attr("register")(nb::cpp_function([] {
        // Runs at interpreter exit and removes the run-owned disk caches of every live core,
        // including gateways never stopped. The GIL is released while files are removed.
        nb::gil_scoped_release rel;
        qh7::coldtier::Core::drop_all_disk_caches();
    }));
    // A row_group of None lets parquet_bridge choose the row grouping.
    m.def("tier_dir_to_qh7", &tier_dir, "root"_a, "row_group"_a.none() = nb::none());
    // the exit guard of this module's request-thread calls (rebuilds), for gateways built on the core
    m.def("_exit_guard", [] { qh7py::register_exit_guard(); });
    m.def("main", &cli, "argv"_a.none() = nb::none());
    qh7py::def_entry(m, "iceberg_bridge");
}
