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
#include "py/pyops.hpp"
#include "../qh7_table/qh7_table.hpp"
#include "qh7_attest.hpp"

namespace nb = nanobind;
using namespace qh7py;
namespace at = qh7::attest;
namespace tb = qh7::table;

namespace {

PyObject* g_module = nullptr;
using qh7py::ops::imp;
using qh7py::ops::builtin;
nb::object mod_attr(const char* name) { return qh7py::ops::attr(g_module, name); }

std::string str_text(nb::handle o) { return utf8_of(builtin("str")(o)); }

bool safe_name(nb::handle f) { return PyUnicode_Check(f.ptr()) && tb::safe_segment_name(utf8_of(f)); }

// True when the file at `p` exists and hashes to `want` (a text).
bool matches(const std::string& p, nb::handle want) {
    if (!tb::exists(p)) return false;
    std::string got;
    int err = 0;
    {
        nb::gil_scoped_release unlocked;
        try {
            got = tb::file_sha256(p);
        } catch (const qh7::OSError& e) {
            err = e.err ? e.err : EIO;
        }
    }
    if (err) throw qh7::OSError(err, p);
    return PyUnicode_Check(want.ptr()) && utf8_of(want) == got;
}

nb::dict attest(nb::object table_dir, bool deep) {
    qh7py::require_dir(table_dir);  // a mistyped name is no table that verifies
    nb::object t = imp("qh7_table").attr("AppendableTable")(table_dir);
    nb::object man = t.attr("manifest");
    nb::object segs = man["segments"];
    nb::object events = man.attr("get")("events", nb::list());
    nb::object join = imp("os.path").attr("join");
    bool overall = true;
    nb::list checks;
    size_t nseg = nb::len(segs);

    nb::list mismatch;
    for (nb::handle s : nb::iter(segs)) {
        nb::object f = s["file"];
        bool pass = safe_name(f) && matches(path_of(join(table_dir, f)), s["sha256"]);
        if (!pass) mismatch.append(f);
    }
    bool st = nb::len(mismatch) == 0;
    overall = overall && st;
    std::string detail = std::to_string(nseg) + " segment(s) re-hashed against the manifest";
    if (!st) detail += "; MISMATCH: " + qh7py::repr(mismatch);
    checks.append(nb::make_tuple("contents", st, utf8_str(detail)));

    st = nb::cast<bool>(t.attr("verify_chain")());
    overall = overall && st;
    detail = "hash chain recomputed across " + std::to_string(nb::len(events)) + " event(s) (appends/compactions)";
    if (!st) detail += " -- CHAIN BROKEN";
    checks.append(nb::make_tuple("history", st, utf8_str(detail)));

    if (!deep) {
        checks.append(nb::make_tuple(
            "bytes", nb::none(), "NOT CHECKED (run with --deep to decompress and re-verify every segment byte-for-byte)"));
    } else {
        nb::object qh7 = imp("qh7");
        nb::list failed;
        for (nb::handle s : nb::iter(segs)) {
            nb::object f = s["file"];
            nb::object made = imp("tempfile").attr("mkstemp")();
            imp("os").attr("close")(made[0]);
            std::string tmp = path_of(made[1]);
            bool ok = safe_name(f);
            if (ok) {
                try {
                    qh7.attr("decompress")(join(table_dir, f), made[1]);
                } catch (nb::python_error& e) {
                    ::unlink(tmp.c_str());
                    if (!e.matches(PyExc_Exception) && !e.matches(PyExc_SystemExit)) throw;
                    ok = false;
                }
            }
            if (::unlink(tmp.c_str()) != 0 && errno != ENOENT) throw qh7::OSError(errno, tmp);
            if (!ok) failed.append(f);
        }
        st = nb::len(failed) == 0;
        overall = overall && st;
        detail = std::to_string(nseg) + " segment(s) decompressed; embedded SHA-256 trailer verified decode == original";
        if (!st) detail += "; FAILED: " + qh7py::repr(failed);
        checks.append(nb::make_tuple("bytes", st, utf8_str(detail)));
    }

    nb::list digests;
    nb::object rows = nb::int_(0);
    for (nb::handle s : nb::iter(segs)) {
        digests.append(s["sha256"]);
        rows = rows + s["rows"];
    }
    nb::dict body;
    body["segments"] = digests;
    body["chain_head"] = nb::len(events) ? nb::object(events[nb::int_(-1)]["chain"]) : nb::object(nb::str("genesis"));
    nb::object text = imp("json").attr("dumps")(body, nb::arg("sort_keys") = true);
    std::string root = qh7::sha256_hex(encode_strict(text, "utf-8"));

    nb::dict r;
    r["dir"] = imp("os.path").attr("abspath")(table_dir);
    r["at"] = utf8_str(qh7::ledger::utc_stamp(std::time(nullptr)));
    r["segments"] = nb::int_(nseg);
    r["rows"] = rows;
    r["events"] = nb::int_(nb::len(events));
    r["checks"] = checks;
    r["root_hash"] = utf8_str(root);
    r["verdict"] = nb::bool_(overall);
    return r;
}

void render(nb::dict r, nb::object path) {
    at::Page p;
    p.verdict = nb::cast<bool>(builtin("bool")(r["verdict"]));
    p.dir = str_text(r["dir"]);
    p.at = str_text(r["at"]);
    p.root_hash = str_text(r["root_hash"]);
    p.segments = str_text(r["segments"]);
    p.events = str_text(r["events"]);
    p.rows = utf8_of(nb::str("{:,}").attr("format")(r["rows"]));
    for (nb::handle c : nb::iter(r["checks"])) {
        at::Layer l;
        l.name = str_text(c[nb::int_(0)]);
        nb::object s = c[nb::int_(1)];
        if (!s.is_none()) l.status = nb::cast<bool>(builtin("bool")(s));
        l.detail = str_text(c[nb::int_(2)]);
        p.checks.push_back(std::move(l));
    }
    std::string page = at::render_page(p);
    qh7::io::write_atomic(path_of(path), page);
}

nb::bytes build_tsq(nb::handle digest32) {
    View v(digest32);
    if (v.sv().size() != 32) {
        PyErr_SetNone(PyExc_AssertionError);
        throw nb::python_error();
    }
    return to_bytes(at::build_tsq(v.sv()));
}

[[noreturn]] void raise_http(const qh7::http::Failure& f, const std::string& url) {
    nb::object err = imp("urllib.error");
    if (f.kind == "HTTPError" && f.status) {
        std::string m = f.message();
        std::string head = "HTTP Error " + std::to_string(f.status) + ": ";
        if (m.rfind(head, 0) == 0) m = m.substr(head.size());
        nb::object e = err.attr("HTTPError")(utf8_str(url), f.status, utf8_str(m), nb::none(), nb::none());
        PyErr_SetObject(e.type().ptr(), e.ptr());
        throw nb::python_error();
    }
    nb::object e = err.attr("URLError")(utf8_str(f.message()));
    PyErr_SetObject(e.type().ptr(), e.ptr());
    throw nb::python_error();
}

nb::tuple rfc3161_timestamp(nb::object root_hash_hex, nb::object out_path, nb::object tsa) {
    if (tsa.is_none()) tsa = mod_attr("DEFAULT_TSA_URL");
    nb::object digest = nb::borrow(nb::handle((PyObject*)&PyBytes_Type)).attr("fromhex")(root_hash_hex);
    nb::bytes body = build_tsq(digest);
    qh7::http::PostRequest req;
    req.url = utf8_of(tsa);
    req.headers.push_back({"Content-Type", "application/timestamp-query"});
    req.body.assign(body.c_str(), body.size());
    std::string token;
    bool failed = false, bad = false;
    qh7::http::Failure fail("URLError", "");
    std::string bad_msg;
    {
        nb::gil_scoped_release unlocked;
        try {
            token = qh7::http::post(req);
        } catch (const qh7::http::BadRequest& e) {
            bad = true;
            bad_msg = e.message();
        } catch (const qh7::http::Failure& e) {
            failed = true;
            fail = e;
        }
    }
    if (bad) raise_from(PyExc_ValueError, bad_msg);
    if (failed) raise_http(fail, req.url);
    View d(digest);
    bool ok = at::token_ok(token, d.sv());
    qh7::io::write_atomic(path_of(out_path), token);
    return nb::make_tuple(nb::bool_(ok), nb::int_(token.size()));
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
    for (nb::handle c : nb::iter(r["checks"])) {
        nb::object s = c[nb::int_(1)];
        const char* word = s.is_none() ? "NOT CHECKED" : (nb::cast<bool>(s) ? "VERIFIED   " : "FAILED     ");
        print(std::string(word) + " " + str_text(c[nb::int_(0)]) + ": " + str_text(c[nb::int_(2)]));
    }
    bool verdict = nb::cast<bool>(r["verdict"]);
    std::string root = str_text(r["root_hash"]);
    print("");
    print("root hash: " + root);
    print(std::string("verdict: ") + (verdict ? "ALL CHECKS VERIFIED" : "VERIFICATION FAILED"));
    nb::object report = a.attr("report");
    bool has_report = !report.is_none() && nb::len(report) > 0;
    if (has_report) {
        render(r, report);
        print("report: " + utf8_of(report));
    }
    if (nb::cast<bool>(builtin("bool")(a.attr("timestamp")))) {
        nb::object tok = (has_report ? report : nb::object(nb::str("attestation"))) + nb::str(".tsr");
        try {
            nb::object res = mod_attr("rfc3161_timestamp")(r["root_hash"], tok);
            bool ok = nb::cast<bool>(builtin("bool")(res[nb::int_(0)]));
            print("RFC 3161 token: " + utf8_of(tok) + " (" + str_text(res[nb::int_(1)]) +
                  " B, digest embedded + granted: " + (ok ? "True" : "False") + ")");
            print("verify: openssl ts -verify -digest " + root + " -in " + utf8_of(tok) + " -CAfile <TSA chain>");
        } catch (nb::python_error& e) {
            if (!e.matches(PyExc_Exception)) throw;
            nb::object v = nb::borrow(e.value());
            print("timestamp FAILED (" + utf8_of(nb::handle(v.type()).attr("__name__")) + ": " + str_text(v) +
                  ") -- attestation itself unaffected");
        }
    }
    return verdict ? 0 : 1;
}

}  // namespace

QH7_MODULE(qh7_attest, m) {
    qh7py::install(m);
    g_module = m.ptr();
    nb::object os = imp("os");
    nb::object here = os.attr("path").attr("dirname")(
        os.attr("path").attr("dirname")(os.attr("path").attr("abspath")(m.attr("__file__"))));
    m.attr("HERE") = here;
    imp("sys").attr("path").attr("insert")(0, here);
    m.attr("DEFAULT_TSA_URL") = "https://freetsa.org/tsr";
    m.def("attest", &attest, nb::arg("table_dir"), nb::arg("deep") = false);
    m.def("render", &render, nb::arg("r"), nb::arg("path"));
    m.def("_build_tsq", &build_tsq, nb::arg("digest32"));
    m.def("rfc3161_timestamp", &rfc3161_timestamp, nb::arg("root_hash_hex"), nb::arg("out_path"),
          nb::arg("tsa").none() = nb::none());
    m.def("main", &attest_main);
    qh7py::def_entry(m, "qh7_attest");
}
