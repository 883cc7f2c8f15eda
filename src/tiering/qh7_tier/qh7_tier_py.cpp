// Bindings of qh7_tier: cold objects of an S3-compatible bucket become verified archives
// beside them, recorded in a hash-chained ledger object at the bucket root.
//
// The boto3 client is driven from here; `qh7.auto_select`, `qh7.compress`, `qh7.decompress`
// and this module's own functions and constants are looked up at call time, so a caller can
// replace any of them.
#include <nanobind/nanobind.h>
#include <Python.h>
#include <datetime.h>
#include <optional>
#include <string>
#include <unordered_set>
#include <vector>
#include "common/json.hpp"
#include "common/ledger.hpp"
#include "common/workfile.hpp"
#include "common/textfmt.hpp"
#include "py/json_py.hpp"
#include "py/program_exit.hpp"
#include "py/duration_py.hpp"
#include "py/binding_kit.hpp"
#include "py/service_stop.hpp"
#include "py/stop_py.hpp"
#include "py/pyops.hpp"
#include "qh7_tier.hpp"

namespace nb = nanobind;
using namespace qh7py;
namespace lg = qh7::ledger;
namespace tr = qh7::tier;

namespace {

PyObject* g_module = nullptr;  // borrowed: the module lives as long as the interpreter
constexpr size_t JSON_DEPTH = 1000;

using qh7py::ops::equal;
using qh7py::ops::imp;
using qh7py::ops::str_of;
using qh7py::ops::truthy;
nb::object mod_attr(const char* name) { return qh7py::ops::attr(g_module, name); }

nb::str concat(nb::handle a, nb::handle b) {
    PyObject* r = PyUnicode_Concat(a.ptr(), b.ptr());
    if (!r) throw nb::python_error();
    return nb::steal<nb::str>(r);
}

nb::str concat(const char* a, nb::handle b) { return concat(nb::str(a), b); }

// A file-system path as the interpreter's str of it (os.fsdecode).
nb::str fs_str(const std::string& b) {
    PyObject* o = PyUnicode_DecodeFSDefaultAndSize(b.data(), Py_ssize_t(b.size()));
    if (!o) throw nb::python_error();
    return nb::steal<nb::str>(o);
}

// format(v, ",")
nb::str grouped(nb::handle v) {
    PyObject* r = PyObject_Format(v.ptr(), nb::str(",").ptr());
    if (!r) throw nb::python_error();
    return nb::steal<nb::str>(r);
}

// The message of an error as str() gives it.
std::string message_of(nb::python_error& e) { return utf8_of(str_of(e.value())); }

// ---------------------------------------------------------------- candidate rules
// Whole seconds of a duration (the forms every command line takes), a fraction cut off.
nb::object dur(nb::object value) {
    nb::object v = qh7py::duration_value(value);
    if (PyLong_Check(v.ptr())) return v;
    PyObject* r = PyLong_FromDouble(PyFloat_AS_DOUBLE(v.ptr()));
    if (!r) throw nb::python_error();
    return nb::steal(r);
}

nb::object epoch(nb::object value) {
    if (PyDateTime_Check(value.ptr())) return value.attr("timestamp")();
    PyObject* f = PyNumber_Float(value.ptr());
    if (!f) throw nb::python_error();
    return nb::steal(f);
}

nb::str sha256_file(nb::object path) {
    std::string p = path_of(path);
    std::string hex;
    {
        nb::gil_scoped_release unlocked;
        hex = tr::sha256_file(p);
    }
    return utf8_str(hex);
}

bool should_tier(nb::object key, nb::object includes) {
    if (!PyUnicode_Check(key.ptr())) raise_from(PyExc_TypeError, "key must be text");
    std::vector<std::string> pats;
    if (!includes.is_none())
        for (nb::handle p : nb::iter(includes)) pats.push_back(utf8_of(str_of(p)));
    // The suffix tests compare the key's own code points; keys are UTF-8 text of the store.
    return tr::should_tier(utf8_of(key), pats);
}

// ---------------------------------------------------------------- one object
// The working folder of one object: a work folder (common/workfile.hpp) in the system's
// temporary folder, locked while its run lives (the next run there removes those of killed
// runs) and removed however the tiering ends.
struct Workdir {
    qh7::io::WorkPath path;
    std::string dir;
    void make() {
        path = qh7::io::WorkPath::create(path_of(imp("tempfile").attr("gettempdir")()), ".qh7tier", true);
        dir = path.path();
    }
    std::string file(const char* name) { return dir + "/" + name; }
};

// Whether the archive at `archive` decodes to the bytes of digest `digest` (its decoded copy at
// `check`).
bool restores(const std::string& archive, const std::string& check, nb::handle digest) {
    try {
        imp("qh7").attr("decompress")(fs_str(archive), fs_str(check), nb::arg("quiet") = true);
    } catch (nb::python_error& e) {
        if (!e.matches(PyExc_Exception)) throw;
        return false;
    }
    return equal(mod_attr("_sha256_file")(fs_str(check)), digest);
}

// The ledger record of an object whose archive now stands in the store (stamped now).
nb::dict tiered_record(nb::object key, nb::object qkey, int64_t orig_bytes, int64_t compressed_bytes,
                       nb::object orig_sha, nb::object codec) {
    nb::dict rec;
    rec["key"] = key;
    rec["qh7_key"] = qkey;
    rec["action"] = "tiered";
    rec["orig_bytes"] = orig_bytes;
    rec["compressed_bytes"] = compressed_bytes;
    rec["ratio"] = tr::ratio(orig_bytes, compressed_bytes);
    rec["sha256"] = orig_sha;
    rec["codec"] = codec;
    PyObject* ts = PyNumber_Long(imp("time").attr("time")().ptr());
    if (!ts) throw nb::python_error();
    rec["ts"] = nb::steal(ts);
    return rec;
}

// With delete-original, an original found beside its archive: a run killed between the upload
// and the deletion left both. When the archive restores the original exactly (and the original
// has not changed meanwhile), the original goes and its ledger record is made; otherwise both
// stay. None when nothing was done.
nb::object finish_delete(nb::object s3, nb::object bucket, nb::object key, nb::str qkey, nb::object log,
                         nb::object record) {
    nb::object head = s3.attr("head_object")(nb::arg("Bucket") = bucket, nb::arg("Key") = key);
    nb::object etag = head.attr("get")("ETag");
    Workdir w;
    w.make();
    std::string in = w.file("in"), arc = w.file("out.qh7"), chk = w.file("chk");
    s3.attr("download_file")(bucket, key, fs_str(in));
    s3.attr("download_file")(bucket, qkey, fs_str(arc));
    nb::object orig_sha = mod_attr("_sha256_file")(fs_str(in));
    if (!restores(arc, chk, orig_sha)) return nb::none();
    nb::object again = s3.attr("head_object")(nb::arg("Bucket") = bucket, nb::arg("Key") = key);
    if (!equal(again.attr("get")("ETag"), etag)) return nb::none();  // written to meanwhile
    int64_t orig_bytes = tr::file_size(in), compressed_bytes = tr::file_size(arc);
    nb::object qh7 = imp("qh7");
    nb::object codec = codec_name(fs_str(arc));
    nb::dict rec = tiered_record(key, qkey, orig_bytes, compressed_bytes, orig_sha, codec);
    rec["original_deleted"] = true;
    if (!record.is_none()) record(rec);  // the ledger names the deletion before it is made
    s3.attr("delete_object")(nb::arg("Bucket") = bucket, nb::arg("Key") = key);
    log(concat("  finished (its archive restores it): ", key) + nb::str("  [original deleted]"));
    return rec;
}

bool client_error_code(nb::python_error& e, std::initializer_list<const char*> codes) {
    nb::object exc = imp("botocore.exceptions").attr("ClientError");
    if (!e.matches(exc)) return false;
    nb::object resp = nb::getattr(e.value(), "response", nb::none());
    if (!PyDict_Check(resp.ptr())) return false;
    nb::object err = resp.attr("get")("Error", nb::dict());
    if (!PyDict_Check(err.ptr())) return false;
    nb::object code = err.attr("get")("Code");
    for (const char* c : codes)
        if (equal(code, nb::str(c))) return true;
    return false;
}

// With `record` (a pass's), the record is handed to it as soon as it is final: before the
// deletion of the original, or once the archive is uploaded, so that the ledger holds every
// object as it completes and names every deletion before it is made.
nb::object tier_object(nb::object s3, nb::object bucket, nb::object key, nb::object delete_original,
                       nb::object dry_run, nb::object log, nb::object record) {
    nb::str qkey = concat(key, nb::str(".qh7"));
    bool present = false;
    try {
        s3.attr("head_object")(nb::arg("Bucket") = bucket, nb::arg("Key") = qkey);
        present = true;
    } catch (nb::python_error& e) {
        if (!e.matches(PyExc_Exception)) throw;  // any failed probe counts as no archive
    }
    if (present) {
        if (truthy(delete_original) && !truthy(dry_run)) {
            nb::object done = finish_delete(s3, bucket, key, qkey, log, record);
            if (!done.is_none()) return done;
        }
        log(concat("  skip (already tiered): ", key));
        return nb::none();
    }
    if (truthy(dry_run)) {
        log(concat("  would tier: ", key));
        nb::dict r;
        r["key"] = key;
        r["action"] = "would_tier";
        return r;
    }

    Workdir guard;
    guard.make();
    std::string in_b = guard.file("in"), out_b = guard.file("out.qh7"), chk_b = guard.file("chk");
    nb::object in = fs_str(in_b), out = fs_str(out_b), chk = fs_str(chk_b);

    s3.attr("download_file")(bucket, key, in);
    int64_t orig_bytes = tr::file_size(in_b);
    nb::object sha = mod_attr("_sha256_file");
    nb::object orig_sha = sha(in);

    nb::object qh7 = imp("qh7");
    nb::object choice = qh7.attr("auto_select")(in, nb::arg("optimize") = "query");
    nb::object codec = choice[nb::int_(0)], delim = choice[nb::int_(1)];
    nb::object d = truthy(delim) ? delim : nb::object(nb::str(","));
    qh7.attr("compress")(codec, in, out, 9, nb::none(), nb::none(), d, false, qh7.attr("B_XZ"), nb::none(),
                         nb::arg("keep_queryable") = true, nb::arg("quiet") = true);
    int64_t compressed_bytes = tr::file_size(out_b);

    qh7.attr("decompress")(out, chk);
    if (!equal(sha(chk), orig_sha)) {
        log(concat("  !! VERIFY FAILED, not tiering: ", key));
        nb::dict r;
        r["key"] = key;
        r["action"] = "verify_failed";
        return r;
    }

    s3.attr("upload_file")(out, bucket, qkey);

    nb::dict rec = tiered_record(key, qkey, orig_bytes, compressed_bytes, orig_sha, codec);

    bool del = truthy(delete_original);
    if (del) {
        // The archive object is the record of this object from here on: the original goes
        // only once the store holds the whole archive.
        nb::object head = s3.attr("head_object")(nb::arg("Bucket") = bucket, nb::arg("Key") = qkey);
        nb::object got = head.attr("get")("ContentLength");
        if (!equal(got, nb::int_(compressed_bytes)))
            raise_from(PyExc_RuntimeError, "uploaded archive size mismatch for " + utf8_of(qkey) + ": " +
                                               utf8_of(str_of(got)) + " != " + std::to_string(compressed_bytes));
        rec["original_deleted"] = true;
        if (!record.is_none()) record(rec);
        s3.attr("delete_object")(nb::arg("Bucket") = bucket, nb::arg("Key") = key);
    } else if (!record.is_none()) {
        record(rec);
    }
    log(utf8_str(tr::tiered_line(utf8_of(key), orig_bytes, compressed_bytes, tr::ratio(orig_bytes, compressed_bytes),
                                 del)));
    return rec;
}

// ---------------------------------------------------------------- listing
// The lazy listing of one iter_objects() call: a page is requested only once every entry of
// the one before it was handed out.
struct QH7TierListing {
    nb::object s3, bucket, prefix;
    nb::object token;  // none before the first page
    nb::object page;   // entries of the current page
    Py_ssize_t next = 0, size = 0;
    bool last = false;
};

nb::object listing_next(QH7TierListing& l) {
    for (;;) {
        if (l.next < l.size) return l.page[nb::int_(l.next++)];
        if (l.last) throw nb::stop_iteration();
        nb::dict kw;
        kw["Bucket"] = l.bucket;
        kw["Prefix"] = l.prefix;
        if (!l.token.is_none() && truthy(l.token)) kw["ContinuationToken"] = l.token;
        nb::object page = l.s3.attr("list_objects_v2")(**kw);
        nb::object contents = page.attr("get")("Contents");
        nb::object entries = nb::list();
        if (!contents.is_none()) entries = nb::list(contents);
        nb::object truncated = page.attr("get")("IsTruncated");
        if (truncated.is_none() || !truthy(truncated)) {
            l.last = true;
        } else {
            nb::object tok = page.attr("get")("NextContinuationToken");
            // Asking again without a token would start over at the first page.
            if (tok.is_none() || !truthy(tok)) {
                l.last = true;
                l.size = 0;
                raise_from(PyExc_RuntimeError, "listing truncated without a continuation token");
            }
            l.token = tok;
        }
        l.page = entries;
        l.next = 0;
        l.size = Py_ssize_t(nb::len(entries));
    }
}

nb::object iter_objects(nb::object s3, nb::object bucket, nb::object prefix) {
    QH7TierListing l;
    l.s3 = s3;
    l.bucket = bucket;
    l.prefix = prefix;
    l.token = nb::none();
    l.page = nb::list();
    return nb::cast(std::move(l));
}

// ---------------------------------------------------------------- ledger
[[noreturn]] void unreadable(const std::string& why) {
    raise_from(PyExc_RuntimeError, "ledger unreadable, not rewritten: " + why);
}

void append_ledger(nb::object s3, nb::object bucket, nb::object recs) {
    nb::list items(recs);
    if (nb::len(items) == 0) return;
    nb::object lkey = mod_attr("LEDGER_KEY");
    std::string stored;
    bool exists = true;
    try {
        nb::object resp = s3.attr("get_object")(nb::arg("Bucket") = bucket, nb::arg("Key") = lkey);
        nb::object body = resp["Body"].attr("read")();
        stored = std::string(View(body).sv());
    } catch (nb::python_error& e) {
        if (!e.matches(PyExc_Exception)) throw;
        if (client_error_code(e, {"NoSuchKey", "404", "NotFound"})) exists = false;
        else unreadable(message_of(e));
    }
    std::vector<std::string_view> kept;
    std::string prev;
    if (exists) {
        try {
            decode_strict(stored, "utf-8");
        } catch (nb::python_error& e) {
            if (!e.matches(PyExc_Exception)) throw;
            unreadable(message_of(e));
        }
        kept = lg::record_lines(stored);
        if (!kept.empty()) {
            nb::object rec;
            try {
                rec = qh7py::json::loads(decode_strict(kept.back(), "utf-8"), JSON_DEPTH);
            } catch (nb::python_error& e) {
                if (!e.matches(PyExc_Exception)) throw;
                unreadable("last line is not JSON: " + message_of(e));
            }
            PyObject* chain = PyDict_Check(rec.ptr()) ? PyDict_GetItemString(rec.ptr(), "chain") : nullptr;
            if (!chain || !PyUnicode_Check(chain)) unreadable("last line is not an object with a text chain");
            try {
                prev = encode_strict(nb::handle(chain), "utf-8");
            } catch (nb::python_error& e) {
                if (!e.matches(PyExc_Exception)) throw;
                unreadable(message_of(e));
            }
        }
    }
    qh7::json::Format plain, sorted;
    sorted.sort_keys = true;
    std::vector<std::string> added;
    for (nb::handle r : items) {
        std::string canon = qh7py::json::dumps_utf8(r, sorted, JSON_DEPTH);
        std::string chain = lg::record_chain(prev, canon);
        nb::dict line;
        PyObject* copied = PyDict_New();
        if (!copied) throw nb::python_error();
        line = nb::steal<nb::dict>(copied);
        if (PyDict_Update(line.ptr(), r.ptr()) < 0) throw nb::python_error();
        line["chain"] = utf8_str(chain);
        added.push_back(qh7py::json::dumps_utf8(line, plain, JSON_DEPTH));
        prev = chain;
    }
    std::string body = lg::record_text(kept, added);
    s3.attr("put_object")(nb::arg("Bucket") = bucket, nb::arg("Key") = lkey, nb::arg("Body") = to_bytes(body));
}

// The archives whose original's deletion the ledger names ("QH7_KEY\nSHA256"); none when the
// ledger cannot be read (append_ledger then says why).
std::unordered_set<std::string> deletions_named(nb::handle s3, nb::handle bucket) {
    std::unordered_set<std::string> out;
    try {
        nb::object resp = s3.attr("get_object")(nb::arg("Bucket") = bucket, nb::arg("Key") = mod_attr("LEDGER_KEY"));
        nb::object body = resp["Body"].attr("read")();
        std::string text(View(body).sv());
        decode_strict(text, "utf-8");
        for (std::string_view line : lg::record_lines(text)) {
            nb::object rec = qh7py::json::loads(decode_strict(line, "utf-8"), JSON_DEPTH);
            if (!PyDict_Check(rec.ptr()) || !truthy(rec.attr("get")("original_deleted", false))) continue;
            out.insert(utf8_of(str_of(rec.attr("get")("qh7_key"))) + "\n" + utf8_of(str_of(rec.attr("get")("sha256"))));
        }
    } catch (nb::python_error& e) {
        if (!e.matches(PyExc_Exception)) throw;
    }
    return out;
}

// ---------------------------------------------------------------- passes
nb::object opt(nb::handle options, const char* name) { return nb::getattr(options, name); }

// What the command's passes have done, as the line of an interrupt tells it: the objects
// tiered (each in the ledger), and the object under way ("" between objects).
int64_t g_tiered = 0;
std::string g_under_way;

nb::object run_once(nb::object s3, nb::object options, nb::object log) {
    if (log.is_none()) log = imp("builtins").attr("print");
    nb::object threshold = mod_attr("_dur")(opt(options, "older_than"));
    if (!truthy(opt(options, "dry_run"))) {
        std::string parent = path_of(imp("tempfile").attr("gettempdir")());
        nb::gil_scoped_release unlocked;
        qh7::io::sweep_work(parent);
    }
    nb::object now = opt(options, "now");
    if (now.is_none()) now = imp("time").attr("time")();
    nb::list patterns;
    nb::object inc = opt(options, "include");
    if (inc.is_none() || !truthy(inc)) inc = nb::str("");
    for (nb::handle part : nb::iter(inc.attr("split")(","))) {
        nb::object t = part.attr("strip")();
        if (truthy(t)) patterns.append(t);
    }
    nb::object bucket = opt(options, "bucket");
    nb::object prefix = opt(options, "prefix");
    if (prefix.is_none() || !truthy(prefix)) prefix = nb::str("");
    nb::object del = opt(options, "delete_original"), dry = opt(options, "dry_run");
    nb::object should = mod_attr("should_tier"), ep = mod_attr("_epoch"), tier = mod_attr("tier_object");
    nb::list results;
    // Each object's line is written as the object completes. A deletion that the ledger already
    // names (a pass killed between the line and the deletion, finished now) gets no second line.
    std::vector<PyObject*> recorded;  // the records written, held by `results` or `keep`
    nb::list keep;
    std::optional<std::unordered_set<std::string>> named;
    auto written = [&](nb::handle r) {
        for (PyObject* p : recorded)
            if (p == r.ptr()) return true;
        return false;
    };
    nb::object record = nb::cpp_function([&, s3, bucket](nb::dict rec) {
        if (truthy(rec.attr("get")("original_deleted", false))) {
            if (!named) named = deletions_named(s3, bucket);
            std::string id = utf8_of(str_of(rec["qh7_key"])) + "\n" + utf8_of(str_of(rec["sha256"]));
            if (!named->insert(id).second) {
                keep.append(rec);
                recorded.push_back(rec.ptr());
                return;
            }
        }
        mod_attr("append_ledger")(s3, bucket, nb::make_tuple(rec));
        keep.append(rec);
        recorded.push_back(rec.ptr());
    });
    for (nb::handle entry : mod_attr("iter_objects")(s3, bucket, prefix)) {
        nb::object key = entry[nb::str("Key")];
        if (!truthy(should(key, patterns))) continue;
        PyObject* age = PyNumber_Subtract(now.ptr(), ep(entry[nb::str("LastModified")]).ptr());
        if (!age) throw nb::python_error();
        int young = PyObject_RichCompareBool(age, threshold.ptr(), Py_LT);
        Py_DECREF(age);
        if (young < 0) throw nb::python_error();
        if (young) continue;
        g_under_way = utf8_of(str_of(key));
        nb::object r = truthy(dry) ? tier(s3, bucket, key, nb::arg("delete_original") = del, nb::arg("dry_run") = dry,
                                          nb::arg("log") = log)
                                   : tier(s3, bucket, key, nb::arg("delete_original") = del, nb::arg("dry_run") = dry,
                                          nb::arg("log") = log, nb::arg("record") = record);
        g_under_way.clear();
        if (r.is_none()) continue;
        results.append(r);
        // A result that was not handed to the ledger on its way (a tiering that takes no
        // recorder) is written now, before the next object.
        if (!truthy(dry) && equal(r.attr("get")("action"), nb::str("tiered")) && !written(r))
            mod_attr("append_ledger")(s3, bucket, nb::make_tuple(r));
        if (!truthy(dry) && equal(r.attr("get")("action"), nb::str("tiered"))) ++g_tiered;
    }
    nb::list done;
    nb::str tiered("tiered");
    for (nb::handle r : results)
        if (equal(r[nb::str("action")], tiered)) done.append(r);
    nb::object reclaimed = nb::int_(0);
    for (nb::handle r : done) {
        PyObject* diff = PyNumber_Subtract(r[nb::str("orig_bytes")].ptr(), r[nb::str("compressed_bytes")].ptr());
        if (!diff) throw nb::python_error();
        nb::object dd = nb::steal(diff);
        PyObject* sum = PyNumber_Add(reclaimed.ptr(), dd.ptr());
        if (!sum) throw nb::python_error();
        reclaimed = nb::steal(sum);
    }
    log(utf8_str("== tiered " + std::to_string(nb::len(done)) + " object(s); reclaimed " + utf8_of(grouped(reclaimed)) +
                 " bytes =="));
    return results;
}

nb::object make_client(nb::object options) {
    nb::dict kw;
    nb::object endpoint = opt(options, "endpoint"), region = opt(options, "region");
    if (!endpoint.is_none() && truthy(endpoint)) kw["endpoint_url"] = endpoint;
    if (!region.is_none() && truthy(region)) kw["region_name"] = region;
    nb::object environ = imp("os").attr("environ");
    auto pick = [&](const char* name, const char* env) {
        nb::object v = opt(options, name);
        if (v.is_none() || !truthy(v)) v = environ.attr("get")(env, "");
        return v;
    };
    nb::object ak = pick("access_key", "QH7_TIER_ACCESS_KEY"), sk = pick("secret_key", "QH7_TIER_SECRET_KEY");
    if (truthy(ak) && truthy(sk)) {
        kw["aws_access_key_id"] = ak;
        kw["aws_secret_access_key"] = sk;
    }
    return imp("boto3").attr("client")("s3", **kw);
}

nb::object build_parser() {
    nb::object argparse = imp("argparse");
    nb::object p = argparse.attr("ArgumentParser")(nb::arg("prog") = "qh7-tier",
                                                   nb::arg("description") = "Transparent S3 cold-tiering to QH-7");
    nb::object flt = nb::borrow(nb::handle((PyObject*)&PyFloat_Type));
    nb::object add = p.attr("add_argument");
    add("--bucket", nb::arg("required") = true);
    add("--endpoint");
    add("--region");
    add("--access-key");
    add("--secret-key");
    add("--prefix", nb::arg("default") = "");
    add("--older-than", nb::arg("type") = qh7py::duration_arg(), nb::arg("default") = "7d",
        nb::arg("help") = "age threshold, e.g. 7d / 12h / 30m / 0");
    add("--include", nb::arg("default") = "*.csv,*.tsv,*.log,*.json,*.ndjson,*.jsonl");
    add("--delete-original", nb::arg("action") = "store_true");
    // a loop with no pause between passes would only list the bucket over and over
    add("--interval", nb::arg("type") = qh7py::duration_arg(/*above_zero=*/true), nb::arg("default") = 300,
        nb::arg("help") = "seconds between scans (loop mode)");
    add("--once", nb::arg("action") = "store_true");
    add("--dry-run", nb::arg("action") = "store_true");
    add("--now", nb::arg("type") = flt, nb::arg("default") = nb::none(), nb::arg("help") = argparse.attr("SUPPRESS"));
    return p;
}

// Ctrl-C and SIGTERM end the command within moments, in a pass (the in-process compress and
// its check decode among it) or in the sleep between passes: one line that says what the run
// tiered, status 130 or 143. The object under way is left as it was (its work folder goes).
void main_py(nb::object argv) {
    g_tiered = 0;
    g_under_way.clear();
    try {
        nb::object args = build_parser().attr("parse_args")(argv);
        bool once = truthy(opt(args, "once"));
        if (!once) qh7py::take_interrupt_signal();  // a service, stopped by its supervisor's kill -INT
        qh7py::StopOnSignal stop_on_signal;
        nb::object s3 = mod_attr("make_client")(args);
        if (once) {
            mod_attr("run_once")(s3, args);
            return;
        }
        double interval = nb::cast<double>(nb::float_(opt(args, "interval")));
        // A pass that fails as the one before it did is not told again: the error is said once,
        // and again when it changes or comes back after a pass that went through.
        std::string said;
        for (;;) {
            try {
                mod_attr("run_once")(s3, args);
                said.clear();
            } catch (nb::python_error& e) {
                if (!e.matches(PyExc_Exception)) throw;
                std::string message = message_of(e);
                if (message != said) print_err("scan error: " + message);
                said = message;
            }
            // An interrupt caught by another thread (the transfer pool's) is looked for here too.
            qh7py::sleep_unless_stopped(interval);
        }
    } catch (nb::python_error& e) {
        if (!e.matches(PyExc_KeyboardInterrupt)) throw;
        if (PyErr_CheckSignals() != 0) PyErr_Clear();  // this interrupt, still pending
        std::string said = g_tiered ? std::to_string(g_tiered) + " object(s) tiered, each in the ledger"
                                    : std::string("nothing tiered");
        if (!g_under_way.empty()) said += "; " + g_under_way + " left as it was";
        print_err("qh7-tier: interrupted; " + said);
        system_exit(qh7py::stop_status());
    }
}

}  // namespace

QH7_MODULE(qh7_tier, m) {
    g_module = m.ptr();
    install(m);
    qh7py::json::install();
    PyDateTime_IMPORT;
    if (!PyDateTimeAPI) throw nb::python_error();
    m.attr("qh7") = imp("qh7");
    m.attr("LEDGER_KEY") = utf8_str(tr::LEDGER_KEY);
    nb::list already;
    for (std::string_view s : tr::ALREADY) already.append(utf8_str(s));
    m.attr("_ALREADY") = nb::tuple(already);
    m.def("_dur", &dur, nb::arg("value"));
    m.def("_epoch", &epoch, nb::arg("value"));
    m.def("_sha256_file", &sha256_file, nb::arg("path"));
    m.def("should_tier", &should_tier, nb::arg("key"), nb::arg("includes").none());
    m.def("tier_object", &tier_object, nb::arg("s3"), nb::arg("bucket"), nb::arg("key"),
          nb::arg("delete_original").none(), nb::arg("dry_run").none(), nb::arg("log"),
          nb::arg("record").none() = nb::none());
    nb::class_<QH7TierListing>(m, "_Listing")
        .def("__iter__", [](nb::handle self) { return nb::borrow(self); })
        .def("__next__", &listing_next);
    m.def("iter_objects", &iter_objects, nb::arg("s3"), nb::arg("bucket"), nb::arg("prefix") = nb::str(""));
    m.def("append_ledger", &append_ledger, nb::arg("s3"), nb::arg("bucket"), nb::arg("recs"));
    m.def("run_once", &run_once, nb::arg("s3"), nb::arg("options"), nb::arg("log").none() = nb::none());
    m.def("make_client", &make_client, nb::arg("options"));
    m.def("main", &main_py, nb::arg("argv").none() = nb::none());
    qh7py::def_entry(m, "qh7-tier");
}
