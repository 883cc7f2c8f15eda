// Bindings of qh7_tier: cold objects of an S3-compatible bucket become verified archives
// beside them, recorded in a hash-chained ledger object at the bucket root (qh7_tier.cpp).
//
// The boto3 client is driven from here; `qh7.auto_select`, `qh7.compress`, `qh7.decompress`
// and this module's own functions and constants are looked up at call time, so a caller can
// replace any of them. The logic runs with the interpreter released; each call back into it
// takes the interpreter again.
#include <nanobind/nanobind.h>
#include <Python.h>
#include <datetime.h>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>
#include "common/workfile.hpp"
#include "py/json_py.hpp"
#include "py/program_exit.hpp"
#include "py/duration_py.hpp"
#include "py/binding_kit.hpp"
#include "py/service_stop.hpp"
#include "py/stop_py.hpp"
#include "py/pyops.hpp"
#include "qh7_tier.hpp"
#include "tiering/tiering_py.hpp"

namespace nb = nanobind;
using namespace qh7py;
namespace tr = qh7::tier;

namespace {

// The module's own handle: functions and constants are looked up through it at call time, so
// replacing an attribute on the module changes what the calls use.
tierpy::Module mod_attr;

using qh7py::ops::equal;
using qh7py::ops::imp;
using qh7py::ops::str_of;
using qh7py::ops::truthy;

// The message of an error as str() gives it.
std::string message_of(nb::python_error& e) { return utf8_of(str_of(e.value())); }
// Any object is converted with str() and read as UTF-8.
std::string text_of(nb::handle o) { return utf8_of(str_of(o)); }

// ---------------------------------------------------------------- candidate rules
// Whole seconds of a duration (the forms every command line takes), a fraction cut off.
nb::object dur(nb::object value) {
    nb::object v = qh7py::duration_value(value);
    // duration_value gives an int or a float; an int passes unchanged.
    if (PyLong_Check(v.ptr())) return v;
    // A float is truncated toward zero (90.7 gives 90); an infinity or NaN raises the error that
    // int() would raise.
    PyObject* r = PyLong_FromDouble(PyFloat_AS_DOUBLE(v.ptr()));
    if (!r) throw nb::python_error();
    return nb::steal(r);
}

nb::object epoch(nb::object value) {
    // A datetime gives its timestamp(); anything else goes through float() and raises the
    // TypeError or ValueError that float() would.
    if (PyDateTime_Check(value.ptr())) return value.attr("timestamp")();
    PyObject* f = PyNumber_Float(value.ptr());
    if (!f) throw nb::python_error();
    return nb::steal(f);
}

double as_double(nb::handle v) {
    double d = PyFloat_Check(v.ptr()) ? PyFloat_AS_DOUBLE(v.ptr()) : PyFloat_AsDouble(v.ptr());
    // The -1.0 test together with the pending error tells a failed conversion apart from the value
    // -1.0.
    if (d == -1.0 && PyErr_Occurred()) throw nb::python_error();
    return d;
}

bool should_tier(nb::object key, nb::object includes) {
    // A non-text key raises TypeError; includes of None gives no patterns, which makes every
    // non-excluded key a candidate.
    if (!PyUnicode_Check(key.ptr())) raise_from(PyExc_TypeError, "key must be text");
    std::vector<std::string> pats;
    if (!includes.is_none())
        for (nb::handle p : nb::iter(includes)) pats.push_back(text_of(p));
    // The suffix tests compare the key's own code points; keys are UTF-8 text of the store.
    return tr::should_tier(utf8_of(key), pats);
}

// ---------------------------------------------------------------- the client and the pipeline
bool client_error_code(nb::python_error& e, std::initializer_list<const char*> codes) {
    nb::object exc = imp("botocore.exceptions").attr("ClientError");
    // Only a botocore ClientError whose response["Error"]["Code"] equals one of `codes` counts; a
    // response or "Error" member that is not a dict answers false.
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

// The bucket calls through the client `s3` (both handles outlive the calls).
tr::Bucket bucket_of(nb::handle s3, nb::handle bucket) {
    // s3.OP(Bucket=bucket, Key=key)
    auto keyed = [s3, bucket](const char* op, const std::string& key) {
        return s3.attr(op)(nb::arg("Bucket") = bucket, nb::arg("Key") = utf8_str(key));
    };
    tr::Bucket b;
    b.has = tierpy::held([keyed](const std::string& key) {
        try {
            keyed("head_object", key);
            return true;
        } catch (nb::python_error& e) {
            // Exceptions that are not Exception subclasses, such as KeyboardInterrupt, still
            // propagate.
            if (!e.matches(PyExc_Exception)) throw;  // any failed probe counts as no archive
            return false;
        }
    });
    b.head = tierpy::held([keyed](const std::string& key) {
        nb::object head = keyed("head_object", key);
        tr::Head h;
        nb::object etag = head.attr("get")("ETag"), length = head.attr("get")("ContentLength");
        if (!etag.is_none()) h.etag = text_of(etag);
        // Only an int ContentLength that fits in 64 bits sets `length`; on overflow the pending
        // error is cleared and `length` stays empty.
        if (PyLong_Check(length.ptr())) {
            int overflow = 0;
            long long v = PyLong_AsLongLongAndOverflow(length.ptr(), &overflow);
            if (!overflow && !(v == -1 && PyErr_Occurred())) h.length = int64_t(v);
            PyErr_Clear();
        }
        // The text form keeps whatever the response held, so the size-mismatch error can show it.
        h.length_text = text_of(length);
        return h;
    });
    b.download = tierpy::held([s3, bucket](const std::string& key, const std::string& path) {
        s3.attr("download_file")(bucket, utf8_str(key), fs_str(path));
    });
    b.upload = tierpy::held([s3, bucket](const std::string& path, const std::string& key) {
        s3.attr("upload_file")(fs_str(path), bucket, utf8_str(key));
    });
    b.remove = tierpy::held([keyed](const std::string& key) { keyed("delete_object", key); });
    b.get = tierpy::held([keyed](const std::string& key) {
        tr::Got got;
        try {
            // The whole body is read into memory.
            nb::object body = keyed("get_object", key)["Body"].attr("read")();
            got.text = std::string(View(body).sv());
            got.kind = tr::Got::BODY;
        } catch (nb::python_error& e) {
            if (!e.matches(PyExc_Exception)) throw;
            // A missing object answers ABSENT; any other Exception becomes FAILED with its
            // message, which append_ledger raises instead of writing.
            if (client_error_code(e, {"NoSuchKey", "404", "NotFound"})) {
                got.kind = tr::Got::ABSENT;
            } else {
                got.kind = tr::Got::FAILED;
                got.text = message_of(e);
            }
        }
        return got;
    });
    b.put = tierpy::held([s3, bucket](const std::string& key, const std::string& body) {
        s3.attr("put_object")(nb::arg("Bucket") = bucket, nb::arg("Key") = utf8_str(key),
                              nb::arg("Body") = to_bytes(body));
    });
    return b;
}

// The archive pipeline as the qh7 module and this one name it at call time.
tr::Pipeline pipeline() {
    tr::Pipeline p;
    // The module's "_sha256_file" is looked up on every call, so replacing it takes effect.
    p.sha256 = tierpy::held([](const std::string& path) { return text_of(mod_attr("_sha256_file")(fs_str(path))); });
    p.choose = tierpy::held([](const std::string& path) {
        nb::object choice = imp("qh7").attr("auto_select")(fs_str(path), nb::arg("optimize") = "query");
        nb::object codec = choice[nb::int_(0)], delim = choice[nb::int_(1)];
        // A falsy delimiter (None or "") becomes "", which tier_object then replaces with ",".
        return std::pair<std::string, std::string>(text_of(codec), truthy(delim) ? text_of(delim) : std::string());
    });
    p.compress = [](const std::string& codec, const std::string& in, const std::string& out, const std::string& delim) {
        // This call takes the interpreter itself, since the core calls it with the interpreter
        // released.
        nb::gil_scoped_acquire g;
        nb::object qh7 = imp("qh7");
        // The numeric and constant arguments are passed to qh7.compress as they stand, with
        // keep_queryable and quiet set.
        qh7.attr("compress")(utf8_str(codec), fs_str(in), fs_str(out), 9, nb::none(), nb::none(), utf8_str(delim), false,
                             qh7.attr("B_XZ"), nb::none(), nb::arg("keep_queryable") = true, nb::arg("quiet") = true);
    };
    p.decompress = tierpy::decompress;
    p.decodes = tierpy::decodes_quietly;
    p.codec_name = tierpy::codec_of;
    p.temp_dir = [] { return qh7::io::system_temp_dir(); };
    return p;
}

tr::Log log_to(nb::handle log) {
    return [log](const std::string& line) {
        // Each line takes the interpreter for the call to `log`.
        nb::gil_scoped_acquire g;
        log(utf8_str(line));
    };
}

// ---------------------------------------------------------------- one object
nb::dict record_dict(const tr::Record& r) { return tierpy::dict_of(tr::record_fields(r)); }

// With `record` (a pass's), the record is handed to it as soon as it is final: before the
// deletion of the original, or once the archive is uploaded. The dict handed over is the one
// returned.
nb::object tier_object(nb::object s3, nb::object bucket, nb::object key, nb::object delete_original,
                       nb::object dry_run, nb::object log, nb::object record) {
    if (!PyUnicode_Check(key.ptr())) raise_from(PyExc_TypeError, "can only concatenate str (not \"" +
                                                                     std::string(Py_TYPE(key.ptr())->tp_name) +
                                                                     "\") to str");
    std::string k = utf8_of(key);
    bool del = truthy(delete_original), dry = truthy(dry_run);
    tr::Bucket b = bucket_of(s3, bucket);
    tr::Pipeline pipe = pipeline();
    tr::Log say = log_to(log);
    // The dict handed to `record` is the one returned, so run_once's slot_of finds it by identity
    // and gives both the same slot.
    nb::object handed;  // the dict given to `record`
    tr::Recorder rec = tierpy::held([&](const tr::Record& r) {
        handed = record_dict(r);
        record(handed);
    });
    std::optional<tr::Record> r;
    {
        nb::gil_scoped_release unlocked;
        // The recorder is given only when a `record` callable was passed.
        r = tr::tier_object(b, pipe, k, del, dry, say, record.is_none() ? nullptr : &rec);
    }
    if (!r) return nb::none();
    // Without a recorder call (no recorder, a dry run or a failed verify), a fresh dict is built
    // from the returned record.
    return handed.is_valid() ? handed : nb::object(record_dict(*r));
}

// ---------------------------------------------------------------- listing
// The lazy listing of one iter_objects() call: a page is requested only once every entry of
// the one before it was handed out.
struct QH7TierListing {
    nb::object s3, bucket, prefix;
    // Kept between calls so listing_next can index into the entries of the page Listing is handing
    // out.
    nb::object page;  // entries of the page fetched last
    tr::Listing listing;
};

nb::object listing_next(QH7TierListing& l) {
    size_t at = 0;
    bool more = l.listing.next(
        [&](const std::optional<std::string>& token) {
            nb::dict kw;
            kw["Bucket"] = l.bucket;
            kw["Prefix"] = l.prefix;
            if (token) kw["ContinuationToken"] = utf8_str(*token);
            // The prefix and the token go to list_objects_v2 as keyword arguments.
            nb::object page = l.s3.attr("list_objects_v2")(**kw);
            nb::object contents = page.attr("get")("Contents");
            nb::object entries = contents.is_none() ? nb::object(nb::list()) : nb::object(nb::list(contents));
            nb::object truncated = page.attr("get")("IsTruncated"), tok = page.attr("get")("NextContinuationToken");
            tr::ListPage p;
            // An absent IsTruncated counts as the last page.
            p.truncated = !truncated.is_none() && truthy(truncated);
            if (p.truncated && !tok.is_none() && truthy(tok)) p.token = text_of(tok);
            // A truncated page without a token keeps the old page and reports no entries; Listing
            // then raises and ends the listing.
            if (!p.truncated || p.token) {
                l.page = entries;
                p.entries = nb::len(entries);
            }
            return p;
        },
        at);
    // StopIteration ends a Python for loop over the listing.
    if (!more) throw nb::stop_iteration();
    return l.page[nb::int_(at)];
}

nb::object iter_objects(nb::object s3, nb::object bucket, nb::object prefix) {
    // Nothing is fetched until the first __next__.
    QH7TierListing l;
    l.s3 = s3;
    l.bucket = bucket;
    l.prefix = prefix;
    l.page = nb::list();
    return nb::cast(std::move(l));
}


// ---------------------------------------------------------------- ledger
void append_ledger(nb::object s3, nb::object bucket, nb::object recs) {
    tierpy::LedgerTexts t{nb::list(recs)};
    // An empty `recs` returns before any client call.
    if (nb::len(t.items) == 0) return;
    tr::Bucket b = bucket_of(s3, bucket);
    tr::LedgerItems li;
    li.count = nb::len(t.items);
    li.canonical = [&](size_t i) { return t.sorted(i); };
    li.line = [&](size_t i, const std::string& chain) { return t.line(i, chain); };
    // The interpreter stays released until the function returns, through the whole read and write
    // of the ledger.
    nb::gil_scoped_release unlocked;
    tr::append_ledger(b, li);
}

// ---------------------------------------------------------------- passes
nb::object opt(nb::handle options, const char* name) { return nb::getattr(options, name); }

nb::object run_once(nb::object s3, nb::object options, nb::object log) {
    if (log.is_none()) log = imp("builtins").attr("print");
    tr::PassOptions po;
    // The threshold passes through the module's "_dur", so it is whole seconds.
    po.threshold = as_double(mod_attr("_dur")(opt(options, "older_than")));
    po.dry_run = truthy(opt(options, "dry_run"));
    nb::object now = opt(options, "now");
    if (!now.is_none()) po.now = as_double(now);
    nb::object inc = opt(options, "include");
    // An empty or absent --include leaves no patterns, so every key that is not excluded is a
    // candidate.
    if (!inc.is_none() && truthy(inc)) po.patterns = tr::include_patterns(text_of(inc));
    nb::list patterns;
    // The module's should_tier gets this list on each call; the pattern vector that run_pass
    // passes back is not used.
    for (const std::string& p : po.patterns) patterns.append(utf8_str(p));
    nb::object bucket = opt(options, "bucket");
    nb::object prefix = opt(options, "prefix");
    // An absent or empty prefix lists the whole bucket.
    if (prefix.is_none() || !truthy(prefix)) prefix = nb::str("");
    nb::object del = opt(options, "delete_original"), dry = opt(options, "dry_run");
    // These are looked up once per pass; a replacement made during a pass takes effect in the next
    // one.
    nb::object should = mod_attr("should_tier"), ep = mod_attr("_epoch"), tier = mod_attr("tier_object");

    tr::Bucket b = bucket_of(s3, bucket);
    // The results by slot; a record handed to the ledger on its way keeps its slot when the
    // tiering then returns it.
    std::vector<nb::object> slots;
    // Results are matched by object identity; a new object is borrowed so the slot keeps it alive
    // until the pass returns.
    auto slot_of = [&](nb::handle r) {
        for (size_t i = 0; i < slots.size(); ++i)
            if (slots[i].ptr() == r.ptr()) return i;
        slots.push_back(nb::borrow(r));
        return slots.size() - 1;
    };
    // Set by calls.tier just before each recorded tiering, so `record` reaches the recorder of the
    // running pass.
    const std::function<void(const tr::Recorded&)>* pass_record = nullptr;
    nb::object record = nb::cpp_function([&](nb::dict rec) {
        tr::Recorded r;
        r.slot = slot_of(rec);
        // A dict without "original_deleted" counts as not deleted, and its key and hash are not
        // read.
        r.original_deleted = truthy(rec.attr("get")("original_deleted", false));
        if (r.original_deleted) {
            r.qh7_key = text_of(rec["qh7_key"]);
            r.sha256 = text_of(rec["sha256"]);
        }
        (*pass_record)(r);
    });
    nb::object listing = nb::iter(mod_attr("iter_objects")(s3, bucket, prefix));
    nb::object entry;
    tr::PassCalls calls;
    calls.next = tierpy::held([&](std::string& key) {
        PyObject* e = PyIter_Next(listing.ptr());
        if (!e) {
            // A null return without a pending error is the end of the listing; with one, the error
            // propagates.
            if (PyErr_Occurred()) throw nb::python_error();
            return false;
        }
        // The current entry stays here because run_pass calls modified() right after next() for
        // the same entry.
        entry = nb::steal(e);
        key = utf8_of(entry[nb::str("Key")]);
        return true;
    });
    // LastModified passes through the module's "_epoch", so a datetime and a number are both
    // accepted.
    calls.modified = tierpy::held([&] { return as_double(ep(entry[nb::str("LastModified")])); });
    calls.should_tier = tierpy::held([&](const std::string& key, const std::vector<std::string>&) {
        return truthy(should(utf8_str(key), patterns));
    });
    calls.tier = [&](const std::string& key,
                     const std::function<void(const tr::Recorded&)>* rec) -> std::optional<tr::Outcome> {
        nb::gil_scoped_acquire g;
        nb::dict kw;
        kw["delete_original"] = del;
        kw["dry_run"] = dry;
        kw["log"] = log;
        // `record` is passed only when run_pass gives a recorder, that is, outside a dry run.
        if (rec) {
            kw["record"] = record;
            pass_record = rec;
        }
        nb::object r = tier(s3, bucket, utf8_str(key), **kw);
        if (r.is_none()) return std::nullopt;
        tr::Outcome o;
        o.slot = slot_of(r);
        nb::object action = r.attr("get")("action");
        // Only a "tiered" result carries sizes; another text action is copied, and a non-text
        // action leaves it empty.
        if (equal(action, nb::str("tiered"))) {
            o.action = "tiered";
            o.orig_bytes = nb::cast<int64_t>(r[nb::str("orig_bytes")]);
            o.compressed_bytes = nb::cast<int64_t>(r[nb::str("compressed_bytes")]);
        } else if (PyUnicode_Check(action.ptr())) {
            o.action = utf8_of(action);
        }
        return o;
    };
    calls.append = tierpy::held([&](size_t slot) {
        // Each result is appended alone, as a one-element tuple, through the module's
        // "append_ledger".
        mod_attr("append_ledger")(s3, bucket, nb::make_tuple(slots[slot]));
    });
    calls.sweep = [] { qh7::io::sweep_work(qh7::io::system_temp_dir()); };
    tr::Log say = log_to(log);
    std::vector<size_t> results;
    {
        nb::gil_scoped_release unlocked;
        // The pass runs with the interpreter released; each callback above takes it again.
        results = tr::run_pass(b, calls, po, say);
    }
    nb::list out;
    // The results are returned as the very dicts tier_object gave, in pass order.
    for (size_t s : results) out.append(slots[s]);
    return out;
}

nb::object make_client(nb::object options) {
    nb::dict kw;
    nb::object endpoint = opt(options, "endpoint"), region = opt(options, "region");
    // Endpoint and region are passed only when given and non-empty.
    if (!endpoint.is_none() && truthy(endpoint)) kw["endpoint_url"] = endpoint;
    if (!region.is_none() && truthy(region)) kw["region_name"] = region;
    auto pick = [&](const char* name, const char* env) {
        nb::object v = opt(options, name);
        if (v.is_none() || !truthy(v)) {
            const char* e = std::getenv(env);
            // An option left empty falls back to its environment variable, and an unset variable
            // gives "".
            v = fs_str(e ? e : "");
        }
        return v;
    };
    nb::object ak = pick("access_key", "QH7_TIER_ACCESS_KEY"), sk = pick("secret_key", "QH7_TIER_SECRET_KEY");
    // Keys are passed only as a pair; otherwise boto3 finds credentials in its own way.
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
    // The float type itself, so --now parses as a number of epoch seconds.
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
    // --now is hidden from the help and fixes the clock of each pass.
    add("--now", nb::arg("type") = flt, nb::arg("default") = nb::none(), nb::arg("help") = argparse.attr("SUPPRESS"));
    return p;
}

// Ctrl-C and SIGTERM end the command within moments, in a pass (the in-process compress and
// its check decode among it) or in the sleep between passes: one line that says what the run
// tiered, status 130 or 143. The object under way is left as it was (its work folder goes).
void main_py(nb::object argv) {
    tr::Progress& progress = tr::progress();
    // Reset so the interrupt line counts only this command's tiering.
    progress = tr::Progress();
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
        // The interval parses as a duration above zero, so the loop always pauses between passes.
        double interval = nb::cast<double>(nb::float_(opt(args, "interval")));
        tr::PassErrors errors;
        for (;;) {
            try {
                mod_attr("run_once")(s3, args);
                // A pass that goes through clears the last error, so the same error is printed
                // again if it comes back.
                errors.passed();
            } catch (nb::python_error& e) {
                // Only Exception subclasses are reported and retried; a KeyboardInterrupt reaches
                // the outer handler.
                if (!e.matches(PyExc_Exception)) throw;
                std::string line = errors.failed(message_of(e));
                if (!line.empty()) print_err(line);
            }
            // An interrupt caught by another thread (the transfer pool's) is looked for here too.
            qh7py::sleep_unless_stopped(interval);
        }
    } catch (nb::python_error& e) {
        if (!e.matches(PyExc_KeyboardInterrupt)) throw;
        // The interrupt line is built from Progress, so it names the count and any object under
        // way.
        tierpy::end_interrupted(tr::interrupted_line(progress));
    }
}

}  // namespace

QH7_MODULE(qh7_tier, m) {
    // The handle is set before anything else, so every mod_attr lookup made afterward finds this
    // module.
    mod_attr.m = m.ptr();
    install(m);
    qh7py::json::install();
    // The datetime C API must be loaded before _epoch can use PyDateTime_Check.
    PyDateTime_IMPORT;
    if (!PyDateTimeAPI) throw nb::python_error();
    m.attr("qh7") = imp("qh7");
    m.attr("LEDGER_KEY") = utf8_str(tr::LEDGER_KEY);
    nb::list already;
    for (std::string_view s : tr::ALREADY) already.append(utf8_str(s));
    m.attr("_ALREADY") = nb::tuple(already);
    m.def("_dur", &dur, nb::arg("value"));
    m.def("_epoch", &epoch, nb::arg("value"));
    m.def("_sha256_file", &tierpy::sha256_file, nb::arg("path"));
    // `includes` accepts None, which means no patterns.
    m.def("should_tier", &should_tier, nb::arg("key"), nb::arg("includes").none());
    m.def("tier_object", &tier_object, nb::arg("s3"), nb::arg("bucket"), nb::arg("key"),
          nb::arg("delete_original").none(), nb::arg("dry_run").none(), nb::arg("log"),
          nb::arg("record").none() = nb::none());
    // The listing object is its own iterator; each __next__ hands out one entry and fetches pages
    // as needed.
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
