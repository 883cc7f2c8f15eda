// Bindings of qh7_attest: three verification layers of an appendable table (contents against
// the recorded digests, the hash-chained history, and on request every segment decoded against
// its integrity trailer), the root hash over recorded digests and chain head, the HTML page,
// RFC 3161 time-stamp requests and the command line.
//
// `qh7_table.AppendableTable`, `qh7.decompress` and this module's `DEFAULT_TSA_URL` are looked
// up at call time.
#include <nanobind/nanobind.h>
#include <Python.h>
#include <unistd.h>
#include <cerrno>
#include <ctime>
#include <string>
#include "common/errors.hpp"
#include "common/http_post.hpp"
#include "common/ledger.hpp"
#include "common/sha256.hpp"
#include "common/tmpwrite.hpp"
#include "py/program_exit.hpp"
#include "py/binding_kit.hpp"
#include "common/workfile.hpp"
#include "py/json_py.hpp"
#include "py/pyops.hpp"
#include "../qh7_table/qh7_table.hpp"
#include "../qh7_table/qh7_table_run.hpp"
#include "qh7_attest.hpp"

namespace nb = nanobind;
using namespace qh7py;
namespace at = qh7::attest;
namespace tb = qh7::table;

namespace {

// Set once at module setup. mod_attr reads this module's attributes at call time, so a reassigned
// DEFAULT_TSA_URL or rfc3161_timestamp is the one that gets used.
PyObject* g_module = nullptr;
using qh7py::ops::imp;
using qh7py::ops::builtin;
nb::object mod_attr(const char* name) { return qh7py::ops::attr(g_module, name); }

// The nesting limit passed to both JSON conversions below.
constexpr size_t JSON_DEPTH = 1000;


std::string str_text(nb::handle o) { return utf8_of(builtin("str")(o)); }

// Copies a Python value into a json::Node by dumping it to compact JSON text and parsing it back,
// both under JSON_DEPTH. This lets the C++ checks read the manifest while the GIL is released.
qh7::json::Node snapshot(nb::handle v) {
    return qh7::json::parse_node(qh7py::json::dumps_utf8(v, qh7::json::Format::compact(false), JSON_DEPTH), JSON_DEPTH);
}
// The reverse trip, so repr_list can repr real Python values.
nb::object to_py(const qh7::json::Node& v) {
    return qh7py::json::loads(utf8_str(qh7::json::dump_node(v, qh7::json::Format::compact(false))), JSON_DEPTH);
}

nb::dict attest(nb::object table_dir, bool deep) {
    qh7py::require_dir(table_dir);  // a mistyped name is no table that verifies
    nb::object t = imp("qh7_table").attr("AppendableTable")(table_dir);
    nb::object man = t.attr("manifest");
    // at::attest reads only this snapshot; the live manifest object is read again afterwards for
    // the row count.
    qh7::json::Node m = snapshot(man);
    at::Sources src;
    // at::attest runs with the GIL released, so each callback takes the GIL back before touching
    // Python. verify_chain captures t by reference, and t lives until this function returns.
    src.verify_chain = [&] {
        nb::gil_scoped_acquire held;
        return nb::cast<bool>(t.attr("verify_chain")());
    };
    src.decodes = [](const std::string& segment, const std::string& out) {
        nb::gil_scoped_acquire held;
        try {
            // qh7.decompress is imported on each call, so whatever module is importable under that
            // name at that moment does the decode.
            imp("qh7").attr("decompress")(fs_str(segment), fs_str(out));
            return true;
        } catch (nb::python_error& e) {
            // Any Exception or SystemExit counts as a failed decode; other BaseExceptions, such as
            // KeyboardInterrupt, propagate out through at::attest.
            if (!e.matches(PyExc_Exception) && !e.matches(PyExc_SystemExit)) throw;
            return false;
        }
    };
    src.repr_list = [](const std::vector<qh7::json::Node>& vs) {
        nb::gil_scoped_acquire held;
        nb::list l;
        for (auto& v : vs) l.append(to_py(v));
        // The report names failing files by Python's repr of the list of their manifest values.
        return qh7py::repr(l);
    };
    std::string dir = path_of(table_dir);
    at::Report rep;
    {
        nb::gil_scoped_release unlocked;
        rep = at::attest(dir, m, deep, src);
    }
    nb::list checks;
    for (auto& c : rep.checks)
        checks.append(nb::make_tuple(utf8_str(c.name), c.status ? nb::object(nb::bool_(*c.status)) : nb::none(),
                                     utf8_str(c.detail)));
    // Rows are added with Python's +, so any numeric types work. A segment record without rows
    // raises KeyError here, after the checks have already run.
    nb::object rows = nb::int_(0);
    for (nb::handle s : nb::iter(man["segments"])) rows = rows + s["rows"];
    nb::dict r;
    r["dir"] = fs_str(qh7::io::absolute_path(dir));
    // The time is taken when the report is assembled, after all layers have run.
    r["at"] = utf8_str(qh7::ledger::utc_stamp(std::time(nullptr)));
    r["segments"] = nb::int_(rep.segments);
    r["rows"] = rows;
    r["events"] = nb::int_(rep.events);
    r["checks"] = checks;
    r["root_hash"] = utf8_str(rep.root_hash);
    r["verdict"] = nb::bool_(rep.verdict);
    return r;
}

// The layers of an attestation's report, as `attest` gives them: (name, status or None, detail).
std::vector<at::Layer> layers_of(nb::handle r) {
    std::vector<at::Layer> layers;
    // Each check is indexed as a sequence, so lists work as well as the tuples attest builds.
    for (nb::handle c : nb::iter(r["checks"])) {
        at::Layer l;
        l.name = str_text(c[nb::int_(0)]);
        nb::object s = c[nb::int_(1)];
        // Any truthy status counts as passed and any falsy one as failed; only None means not
        // checked.
        if (!s.is_none()) l.status = nb::cast<bool>(builtin("bool")(s));
        l.detail = str_text(c[nb::int_(2)]);
        layers.push_back(std::move(l));
    }
    return layers;
}

void render(nb::dict r, nb::object path) {
    at::Page p;
    p.verdict = nb::cast<bool>(builtin("bool")(r["verdict"]));
    p.dir = str_text(r["dir"]);
    p.at = str_text(r["at"]);
    p.root_hash = str_text(r["root_hash"]);
    p.segments = str_text(r["segments"]);
    p.events = str_text(r["events"]);
    // Python's "{:,}" format adds thousands separators, so 1234567 rows show as 1,234,567; the
    // other counts go through str unchanged.
    p.rows = utf8_of(nb::str("{:,}").attr("format")(r["rows"]));
    p.checks = layers_of(r);
    std::string page = at::render_page(p);
    qh7::io::write_atomic(path_of(path), page);
}

// The 32 bytes of a SHA-256 digest (a bare AssertionError for any other length).
std::string digest_of(nb::handle digest32) {
    // Accepts any object that View can read as a buffer, not only bytes.
    View v(digest32);
    if (v.sv().size() != 32) {
        // The AssertionError is raised with no message.
        PyErr_SetNone(PyExc_AssertionError);
        throw nb::python_error();
    }
    return std::string(v.sv());
}

nb::bytes build_tsq(nb::handle digest32) { return to_bytes(at::build_tsq(digest_of(digest32))); }

// A failed request as urllib says it: HTTPError with the authority's status, else URLError.
[[noreturn]] void raise_http(const qh7::http::Failure& f, const std::string& url) {
    nb::object err = imp("urllib.error");
    // Raises HTTPError only when the client labelled the failure HTTPError and gave a nonzero
    // status. Its reason has the "HTTP Error N: " prefix stripped, and its headers and body are
    // None; every other failure becomes URLError with the full message.
    nb::object e = f.kind == "HTTPError" && f.status
                       ? err.attr("HTTPError")(utf8_str(url), f.status, utf8_str(at::http_reason(f.message(), f.status)),
                                               nb::none(), nb::none())
                       : err.attr("URLError")(utf8_str(f.message()));
    PyErr_SetObject(e.type().ptr(), e.ptr());
    throw nb::python_error();
}

nb::tuple rfc3161_timestamp(nb::object root_hash_hex, nb::object out_path, nb::object tsa) {
    // None picks up the module's DEFAULT_TSA_URL as it stands at this call.
    if (tsa.is_none()) tsa = mod_attr("DEFAULT_TSA_URL");
    // bytes.fromhex turns a 64-character hex root hash into 32 bytes. Bad hex raises fromhex's
    // ValueError, and any other byte length raises digest_of's bare AssertionError.
    std::string digest32 = digest_of(nb::borrow(nb::handle((PyObject*)&PyBytes_Type)).attr("fromhex")(root_hash_hex));
    std::string url = utf8_of(tsa), out = path_of(out_path);
    std::pair<bool, size_t> got;
    try {
        // The guard's scope ends before the handlers run, so the request goes without the GIL
        // while raise_from and raise_http run with it held.
        nb::gil_scoped_release unlocked;
        got = at::timestamp(digest32, url, out);
    } catch (const qh7::http::BadRequest& e) {
        // A request the client rejects up front surfaces as ValueError carrying the client's
        // message.
        raise_from(PyExc_ValueError, e.message());
    } catch (const qh7::http::Failure& e) {
        raise_http(e, url);
    }
    return nb::make_tuple(nb::bool_(got.first), nb::int_(got.second));
}

int attest_main() {
    nb::object ap = imp("argparse").attr("ArgumentParser")(nb::arg("prog") = "qh7_attest");
    ap.attr("add_argument")("table_dir");
    ap.attr("add_argument")("--deep", nb::arg("action") = "store_true");
    ap.attr("add_argument")("--report");
    ap.attr("add_argument")("--timestamp", nb::arg("action") = "store_true",
                            nb::arg("help") = "get an RFC 3161 token for the root hash from a public TSA");
    nb::object a = ap.attr("parse_args")();
    nb::dict r = attest(a.attr("table_dir"), nb::cast<bool>(builtin("bool")(a.attr("deep"))));
    std::vector<at::Layer> layers = layers_of(r);
    bool verdict = nb::cast<bool>(r["verdict"]);
    std::string root = str_text(r["root_hash"]);
    for (const std::string& line : at::report_lines(layers, root, verdict)) print(line);
    nb::object report = a.attr("report");
    // An empty --report string is treated the same as no report.
    bool has_report = !report.is_none() && nb::len(report) > 0;
    if (has_report) {
        render(r, report);
        print("report: " + utf8_of(report));
    }
    if (nb::cast<bool>(builtin("bool")(a.attr("timestamp")))) {
        // The token is saved next to the report as <report>.tsr, or as attestation.tsr in the
        // working folder when there is no report.
        nb::object tok = (has_report ? report : nb::object(nb::str("attestation"))) + nb::str(".tsr");
        try {
            // Called through the module attribute, so a replaced rfc3161_timestamp is used; the
            // root hash goes in as its hex text.
            nb::object res = mod_attr("rfc3161_timestamp")(r["root_hash"], tok);
            bool ok = nb::cast<bool>(builtin("bool")(res[nb::int_(0)]));
            for (const std::string& line : at::token_lines(utf8_of(tok), str_text(res[nb::int_(1)]), ok, root)) print(line);
        } catch (nb::python_error& e) {
            // Only Exception subclasses are caught. The failure is printed as one line, and the
            // exit status still follows the verdict.
            if (!e.matches(PyExc_Exception)) throw;
            nb::object v = nb::borrow(e.value());
            print(at::token_failed_line(utf8_of(nb::handle(v.type()).attr("__name__")), str_text(v)));
        }
    }
    // The exit status is 0 when every layer that ran verified, and 1 otherwise.
    return verdict ? 0 : 1;
}

}  // namespace

QH7_MODULE(qh7_attest, m) {
    qh7py::install(m);
    g_module = m.ptr();
    qh7py::json::install();
    nb::object here = fs_str(qh7::table::modules_home(path_of(m.attr("__file__"))));
    m.attr("HERE") = here;
    // HERE goes to the front of sys.path, so the qh7_table and qh7 imports made at call time
    // search that folder first.
    imp("sys").attr("path").attr("insert")(0, here);
    m.attr("DEFAULT_TSA_URL") = "https://freetsa.org/tsr";
    // deep defaults to false, which leaves the bytes layer unchecked.
    m.def("attest", &attest, nb::arg("table_dir"), nb::arg("deep") = false);
    m.def("render", &render, nb::arg("r"), nb::arg("path"));
    m.def("_build_tsq", &build_tsq, nb::arg("digest32"));
    m.def("rfc3161_timestamp", &rfc3161_timestamp, nb::arg("root_hash_hex"), nb::arg("out_path"),
          nb::arg("tsa").none() = nb::none());
    m.def("main", &attest_main);
    qh7py::def_entry(m, "qh7_attest");
}
