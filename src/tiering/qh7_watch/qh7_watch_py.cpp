// Bindings of qh7_watch: the watcher of one folder tree, its hash-chained ledger, the choice
// of settled files and the verified tiering of one file into an archive beside it.
//
// `qh7.auto_select`, `qh7.compress`, `qh7.decompress`, this module's `LEDGER` and `SKIP_EXT`
// and the watcher's own `_log` are looked up at call time, so a caller can replace them.
#include <nanobind/nanobind.h>
#include <Python.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <cerrno>
#include <ctime>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>
#include "common/errors.hpp"
#include "common/fileio.hpp"
#include "common/json.hpp"
#include "common/ledger.hpp"
#include "common/sha256.hpp"
#include "common/textfmt.hpp"
#include "common/workfile.hpp"
#include "py/json_py.hpp"
#include "py/program_exit.hpp"
#include "py/duration_py.hpp"
#include "py/binding_kit.hpp"
#include "py/service_stop.hpp"
#include "py/stop_py.hpp"
#include "py/pyops.hpp"
#include "qh7_watch.hpp"

namespace nb = nanobind;
using namespace qh7py;
namespace lg = qh7::ledger;
namespace wt = qh7::watch;

namespace {

PyObject* g_module = nullptr;  // borrowed: the module lives as long as the interpreter
constexpr size_t JSON_DEPTH = 1000;

using qh7py::ops::builtin;
using qh7py::ops::equal;
using qh7py::ops::imp;
using qh7py::ops::str_of;
using qh7py::ops::truthy;
nb::object mod_attr(const char* name) { return qh7py::ops::attr(g_module, name); }

// File-system text of a path str and back (the interpreter's os.fsencode / os.fsdecode).
std::string fs_bytes(nb::handle s) { return path_of(s); }
nb::str fs_str(std::string_view b) {
    PyObject* o = PyUnicode_DecodeFSDefaultAndSize(b.data(), Py_ssize_t(b.size()));
    if (!o) throw nb::python_error();
    return nb::steal<nb::str>(o);
}

// SHA-256 of a file's bytes, read with the interpreter released.
std::string file_sha256(const std::string& path) {
    nb::gil_scoped_release unlocked;
    return qh7::sha256_file_hex(path);
}

int64_t file_size(const std::string& path) {
    struct stat st;
    if (::stat(path.c_str(), &st) != 0) throw qh7::OSError(errno, path);
    return int64_t(st.st_size);
}

// ---------------------------------------------------------------- parse_age
// The seconds of an age threshold, as a float: the duration forms every command line takes.
nb::object parse_age(nb::object s) {
    return nb::float_(nb::cast<double>(nb::float_(qh7py::duration_value(s))));
}

// ---------------------------------------------------------------- the watcher
struct QH7WatchWatcher {
    nb::object root, older, include, delete_, dry, sizes, lpath;
};

void watcher_init(QH7WatchWatcher* w, nb::object root, nb::object older_than, nb::object include,
                  nb::object delete_original, nb::object dry_run) {
    nb::object path = imp("os.path");
    nb::object absroot = path.attr("abspath")(root);
    nb::list pats;
    if (!include.is_none() && truthy(include)) {
        for (nb::handle piece : nb::iter(include.attr("split")(","))) {
            nb::object t = piece.attr("strip")();
            if (truthy(t)) pats.append(t);
        }
    }
    nb::object lpath = path.attr("join")(absroot, mod_attr("LEDGER"));
    new (w) QH7WatchWatcher{absroot, older_than, pats, delete_original, dry_run, nb::dict(), lpath};
}

PyObject* g_damaged = nullptr;  // qh7_watch.LedgerDamaged, a ValueError

// "ledger damaged at line N: PATH" as LedgerDamaged, its `line` attribute the line number.
[[noreturn]] void damaged(const QH7WatchWatcher& w, size_t line) {
    nb::object e = nb::handle(g_damaged)(utf8_str("ledger damaged at line " + std::to_string(line) + ": " +
                                                  utf8_of(str_of(w.lpath))));
    e.attr("line") = nb::int_(int64_t(line));
    PyErr_SetObject(g_damaged, e.ptr());
    throw nb::python_error();
}

// Line `n` (counted from 1) of the ledger as an event: a JSON object whose five members are
// texts. A line cut short by a crash, a blank line or anything else is damage at that line.
nb::object event_at(const QH7WatchWatcher& w, std::string_view line, size_t n) {
    nb::object rec;
    try {
        rec = qh7py::json::loads(decode_strict(line, "utf-8"), JSON_DEPTH);
    } catch (nb::python_error& e) {
        if (!e.matches(PyExc_ValueError)) throw;
        damaged(w, n);
    }
    if (!PyDict_Check(rec.ptr())) damaged(w, n);
    for (const char* k : {"op", "detail", "prev", "chain", "at"}) {
        PyObject* v = PyDict_GetItemString(rec.ptr(), k);  // borrowed
        if (!v || !PyUnicode_Check(v)) damaged(w, n);
    }
    return rec;
}

std::vector<std::string_view> ledger_lines(const std::optional<std::string>& text) {
    return text ? lg::split_lines(*text) : std::vector<std::string_view>();
}

void watcher_log(QH7WatchWatcher& w, nb::object op, nb::object detail) {
    std::string path = fs_bytes(w.lpath);
    std::string prev(lg::GENESIS);
    if (auto text = lg::read_if_exists(path)) {
        auto lines = lg::split_lines(*text);
        if (!lines.empty()) {
            nb::object rec = event_at(w, lines.back(), lines.size());
            prev = encode_strict(str_of(rec["chain"]), "utf-8");
        }
    }
    std::string at = lg::utc_stamp(std::time(nullptr));
    std::string o = encode_strict(op, "utf-8"), d = encode_strict(detail, "utf-8");
    std::string chain = lg::event_chain(prev, o, d, at);
    std::string line = lg::event_line(o, d, prev, chain, at) + "\n";
    lg::Appender out(path);
    out.write(line);
    out.close();
}

bool watcher_verify(QH7WatchWatcher& w) {
    auto text = lg::read_if_exists(fs_bytes(w.lpath));
    if (!text) return true;
    std::string prev(lg::GENESIS);
    size_t n = 0;
    for (std::string_view line : lg::split_lines(*text)) {
        nb::object rec = event_at(w, line, ++n);
        if (!equal(rec["prev"], utf8_str(prev))) return false;
        nb::object chain = rec["chain"];
        std::string want = lg::event_chain(prev, encode_strict(str_of(rec["op"]), "utf-8"),
                                           encode_strict(str_of(rec["detail"]), "utf-8"),
                                           encode_strict(str_of(rec["at"]), "utf-8"));
        if (!equal(chain, utf8_str(want))) return false;
        prev = encode_strict(str_of(chain), "utf-8");
    }
    return true;
}

// Every line of the ledger reads as an event; the chain is not checked (that is verify_ledger).
void check_readable(QH7WatchWatcher& w) {
    auto text = lg::read_if_exists(fs_bytes(w.lpath));
    size_t n = 0;
    for (std::string_view line : ledger_lines(text)) event_at(w, line, ++n);
}

// The lazy walk of one candidates() call: state is fixed at the first step, as a generator's
// body starts at its first next().
struct QH7WatchCandidates {
    nb::object watcher;
    bool started = false, done = false;
    std::unique_ptr<wt::Walk> walk;
    double now = 0, older = 0;
    bool dry = false;
    nb::object older_obj, sizes;
    nb::list beside;  // the originals found beside an archive, as the watcher's `_beside`
    std::unordered_set<std::string> skip;  // SKIP_EXT as file-system bytes
    std::string ledger;
    std::vector<std::string> include;
};

void start(QH7WatchCandidates& c) {
    c.started = true;
    struct timespec ts;
    clock_gettime(CLOCK_REALTIME, &ts);
    c.now = double(ts.tv_sec) + double(ts.tv_nsec) * 1e-9;
    QH7WatchWatcher& w = nb::cast<QH7WatchWatcher&>(c.watcher);
    c.walk = std::make_unique<wt::Walk>(fs_bytes(w.root));
    c.older_obj = w.older;
    c.older = nb::cast<double>(nb::borrow(nb::handle((PyObject*)&PyFloat_Type))(w.older));
    c.sizes = w.sizes;
    c.dry = truthy(w.dry);
    nb::setattr(c.watcher, "_beside", c.beside);
    for (nb::handle e : nb::iter(mod_attr("SKIP_EXT")))
        if (PyUnicode_Check(e.ptr())) c.skip.insert(fs_bytes(e));
    c.ledger = fs_bytes(mod_attr("LEDGER"));
    for (nb::handle p : nb::iter(w.include)) c.include.push_back(fs_bytes(p));
}

nb::object candidates_next(QH7WatchCandidates& c) {
    if (c.done) throw nb::stop_iteration();
    if (!c.started) start(c);
    std::string dir, name;
    while (c.walk->next(dir, name)) {
        if (PyErr_CheckSignals() != 0) throw nb::python_error();
        if (name == c.ledger) continue;
        if (name.rfind(".qh7work.", 0) == 0) {
            // A run's work (a trial slice, a decoded copy): never a user file; a dead run's goes.
            if (!c.dry) qh7::io::sweep_work(dir);
            continue;
        }
        if (wt::work_file(name)) {
            // What a killed run of the watcher left: never a user file, and removed (the
            // watcher of a folder is alone in it).
            if (!c.dry) ::unlink(wt::join(dir, name).c_str());
            continue;
        }
        std::string suf = wt::lower_suffix(name);
        if (!suf.empty() && c.skip.count(suf)) continue;
        struct stat st;
        if (!c.walk->stat_here(name, st) || !S_ISREG(st.st_mode)) continue;  // also a file gone since the listing
        bool beside = c.walk->exists_here(name + ".qh7");
        if (st.st_size == 0) continue;
        if (!c.include.empty()) {
            bool any = false;
            for (const std::string& pat : c.include)
                if (wt::glob_match(name, pat)) {
                    any = true;
                    break;
                }
            if (!any) continue;
        }
        if (beside) {
            // Already tiered, or left by a run killed after its archive: for the scan to settle.
            if (PyList_Append(c.beside.ptr(), fs_str(wt::join(dir, name)).ptr()) < 0) throw nb::python_error();
            continue;
        }
        double mtime = double(st.st_mtim.tv_sec) + double(st.st_mtim.tv_nsec) * 1e-9;
        if (c.now - mtime < c.older) continue;
        nb::str key = fs_str(wt::join(dir, name));
        nb::int_ size(int64_t(st.st_size));
        PyObject* seen = PyDict_Check(c.sizes.ptr()) ? PyDict_GetItemWithError(c.sizes.ptr(), key.ptr()) : nullptr;
        if (!seen && PyErr_Occurred()) throw nb::python_error();
        if (seen && (PyLong_CheckExact(seen) ? PyLong_AsLongLong(seen) == int64_t(st.st_size) && !PyErr_Occurred()
                                              : equal(nb::handle(seen), size)))
            return key;
        PyErr_Clear();
        if (PyObject_SetItem(c.sizes.ptr(), key.ptr(), size.ptr()) < 0) throw nb::python_error();
    }
    c.done = true;
    c.walk.reset();
    throw nb::stop_iteration();
}

nb::object watcher_candidates(nb::handle self) {
    QH7WatchCandidates c;
    c.watcher = nb::borrow(self);
    return nb::cast(std::move(c));
}

// The original goes, intent before act: the archive and its folder are on disk first, then the
// "delete-original" line (flushed), then the deletion. A run killed between the line and the
// deletion leaves an original that the next run finds beside its archive and removes, its
// line already written.
void delete_original(QH7WatchWatcher& w, nb::handle log, const std::string& pb, const std::string& outb,
                     const std::string& file, const std::string& digest, bool noted) {
    {
        nb::gil_scoped_release unlocked;
        qh7::io::make_durable(outb);
    }
    if (!noted) {
        log("delete-original", utf8_str(file + ":" + digest));
        std::string lp = fs_bytes(w.lpath);
        nb::gil_scoped_release unlocked;
        try {
            qh7::io::sync_file(lp);
        } catch (const qh7::OSError& e) {
            if (e.err != ENOENT) throw;  // a logger of a caller's own that keeps no ledger file
        }
    }
    if (::unlink(pb.c_str()) != 0) throw qh7::OSError(errno, pb);
    nb::gil_scoped_release unlocked;
    qh7::io::sync_dir_of(pb);
}

// Whether the archive at `archive` decodes to bytes of digest `digest`. The decoded copy is a
// work file beside the archive, removed however the check ends (and, when the run is killed,
// by the next run that works in that folder).
bool restores(const std::string& archive, const std::string& digest) {
    qh7::io::WorkPath copy = qh7::io::WorkPath::create(qh7::io::folder_of(archive), ".tmp");
    imp("qh7").attr("decompress")(fs_str(archive), fs_str(copy.path()));
    return file_sha256(copy.path()) == digest;
}

nb::object watcher_tier(nb::handle self, nb::object p) {
    QH7WatchWatcher& w = nb::cast<QH7WatchWatcher&>(self);
    std::string pb = fs_bytes(p);
    std::string ps = utf8_of(p);
    if (truthy(w.dry)) {
        print("  would tier " + ps + " (" + qh7::fmt::grouped(file_size(pb)) + " B)");
        return nb::none();
    }
    std::string digest = file_sha256(pb);
    std::string outb = pb + ".qh7";
    nb::str out = fs_str(outb);
    nb::object qh7 = imp("qh7");
    nb::object domain, delim;
    try {
        nb::object sel = qh7.attr("auto_select")(p, nb::arg("optimize") = "query");
        domain = sel[0];
        delim = sel[1];
    } catch (nb::python_error& e) {
        if (!e.matches(PyExc_Exception)) throw;
        domain = nb::str("log");
        delim = nb::str(",");
    }
    static const char* queryable[] = {"qcolumnar", "qjson", "qjson2", "qlog"};
    bool keep = false;
    for (const char* q : queryable) keep = keep || equal(domain, nb::str(q));
    nb::object d = (PyUnicode_Check(delim.ptr()) && PyUnicode_GET_LENGTH(delim.ptr()) > 0) ? delim : nb::str(",");
    nb::object log = self.attr("_log");
    try {
        qh7.attr("compress")(domain, p, out, nb::arg("delimiter") = d, nb::arg("quiet") = true,
                             nb::arg("keep_queryable") = keep);
    } catch (nb::python_error& e) {
        if (!e.matches(PyExc_SystemExit)) throw;
        log("refused", utf8_str(ps + ":gate"));
        print("  !! gate refused " + ps + " (left untouched)");
        return nb::none();
    }
    nb::object rel = imp("os.path").attr("relpath")(p, w.root);
    int64_t in_bytes = file_size(pb), out_bytes = file_size(outb);
    nb::dict rec;
    rec["file"] = rel;
    rec["codec"] = domain;
    rec["in_bytes"] = in_bytes;
    rec["out_bytes"] = out_bytes;
    rec["sha256"] = utf8_str(digest);
    qh7::json::Format f;
    f.sort_keys = true;
    log("tier", qh7py::json::dumps(rec, f, JSON_DEPTH));
    std::string file = utf8_of(rel);
    bool removed = false;
    if (truthy(w.delete_)) {
        bool ok = restores(outb, digest);
        // The source is hashed once more just before its removal: a write after its encoding
        // keeps it.
        if (ok) ok = file_sha256(pb) == digest;
        if (ok) {
            delete_original(w, log, pb, outb, file, digest, false);
            removed = true;
        } else {
            log("delete-refused", utf8_str(file + ":verify-mismatch"));
            print("  !! re-verify failed for " + ps + "; original KEPT");
        }
    }
    print("  tiered " + file + ": " + qh7::fmt::grouped(in_bytes) + " -> " + qh7::fmt::grouped(out_bytes) + " B (" +
          qh7::fmt::fixed(double(in_bytes) / double(out_bytes), 1) + "x, " + utf8_of(str_of(domain)) +
          (removed ? ", original deleted" : "") + ")");
    return rec;
}

// ---------------------------------------------------------------- scans and the daemon

// The loops below run no bytecode of their own, so an interrupt that reached another thread of
// the process (a codec pool's, say) would wait for them forever: they look for it themselves,
// and for the stop flag that the command's signal handlers raise.
void check_signals() { qh7py::check_stop(); }

// The file the command's scan is tiering now ("" between files): what an interrupt left as it was.
std::string g_under_way;

// The originals that a killed run left beside their archives: one killed before the archive's
// "tier" line, or (with delete-original) before the deletion. When the archive restores its
// original exactly, the missing "tier" line is written, and with delete-original the original
// goes (its digest checked again just before) with its "delete-original" line. An archive that
// does not restore its original (the user's own, say) leaves both as they are, and is not
// decoded again until one of the two changes.
void finish_interrupted(QH7WatchWatcher& w, nb::handle self) {
    bool del = truthy(w.delete_);
    std::vector<std::string> found;
    nb::object beside = nb::getattr(self, "_beside", nb::none());
    if (!PyList_Check(beside.ptr())) return;
    for (nb::handle p : beside) found.push_back(fs_bytes(p));
    if (found.empty()) return;
    // The files and digests that have their "tier" line, and those whose deletion the ledger
    // names already (a run killed between that line and the deletion).
    std::unordered_set<std::string> tiered, tiered_files;
    std::unordered_map<std::string, time_t> deleted;  // file + "\n" + digest -> the line's time
    {
        auto text = lg::read_if_exists(fs_bytes(w.lpath));
        size_t n = 0;
        for (std::string_view line : ledger_lines(text)) {
            nb::object ev = event_at(w, line, ++n);
            if (equal(ev["op"], nb::str("delete-original"))) {
                std::string d = utf8_of(str_of(ev["detail"]));
                size_t colon = d.rfind(':');
                struct tm tm{};
                std::string at = utf8_of(str_of(ev["at"]));
                time_t when = ::strptime(at.c_str(), "%Y-%m-%dT%H:%M:%SZ", &tm) ? ::timegm(&tm) : time_t(0);
                if (colon != std::string::npos) deleted[d.substr(0, colon) + "\n" + d.substr(colon + 1)] = when;
                continue;
            }
            if (!equal(ev["op"], nb::str("tier"))) continue;
            try {
                nb::object d = qh7py::json::loads(nb::object(ev["detail"]), JSON_DEPTH);
                tiered.insert(utf8_of(str_of(d["file"])) + "\n" + utf8_of(str_of(d["sha256"])));
                tiered_files.insert(utf8_of(str_of(d["file"])));
            } catch (nb::python_error& e) {
                if (!e.matches(PyExc_Exception)) throw;
            }
        }
    }
    // The pairs already found not to match, with the state they had: the watcher's own memo.
    nb::object refuted = nb::getattr(self, "_refuted", nb::none());
    if (!PyDict_Check(refuted.ptr())) {
        refuted = nb::dict();
        nb::setattr(self, "_refuted", refuted);
    }
    nb::object log = self.attr("_log");
    for (const std::string& pb : found) {
        check_signals();
        std::string outb = pb + ".qh7";
        struct stat so, sa;
        if (!wt::stat_follow(pb, so) || !wt::stat_follow(outb, sa)) continue;
        nb::object memo_key = fs_str(pb);
        nb::object state = nb::make_tuple(int64_t(so.st_size), int64_t(so.st_mtim.tv_sec), int64_t(so.st_mtim.tv_nsec),
                                          int64_t(sa.st_size), int64_t(sa.st_mtim.tv_sec), int64_t(sa.st_mtim.tv_nsec));
        PyObject* seen = PyDict_GetItemWithError(refuted.ptr(), memo_key.ptr());
        if (!seen && PyErr_Occurred()) throw nb::python_error();
        if (seen && equal(nb::handle(seen), state)) continue;
        nb::str p = fs_str(pb);
        std::string file = utf8_of(imp("os.path").attr("relpath")(p, w.root));
        std::string digest = file_sha256(pb);
        // A deletion the ledger names is finished whatever this run was asked, for the file that
        // was there when the line was written (not one made again since).
        auto named = deleted.find(file + "\n" + digest);
        bool noted = named != deleted.end() && so.st_mtim.tv_sec <= named->second;
        bool go = del || noted;
        if (!go && tiered_files.count(file)) continue;  // tiered, the original kept as asked
        bool has_line = tiered.count(file + "\n" + digest) > 0;
        if (has_line && !go) continue;
        bool ok = false;
        try {
            ok = restores(outb, digest);
        } catch (nb::python_error& e) {
            if (!e.matches(PyExc_Exception)) throw;
        }
        if (!ok) {
            if (PyDict_SetItem(refuted.ptr(), memo_key.ptr(), state.ptr()) < 0) throw nb::python_error();
            continue;
        }
        if (!has_line) {
            nb::object qh7 = imp("qh7");
            nb::dict rec;
            rec["file"] = utf8_str(file);
            rec["codec"] = codec_name(fs_str(outb));
            rec["in_bytes"] = int64_t(so.st_size);
            rec["out_bytes"] = int64_t(sa.st_size);
            rec["sha256"] = utf8_str(digest);
            qh7::json::Format f;
            f.sort_keys = true;
            log("tier", qh7py::json::dumps(rec, f, JSON_DEPTH));
            if (!go) print("  finished " + file + ": its archive restores it");
        }
        if (!go || file_sha256(pb) != digest) continue;  // kept as asked, or written to meanwhile
        delete_original(w, log, pb, outb, file, digest, noted);
        print("  finished " + file + ": original deleted (its archive restores it)");
    }
}

nb::object watcher_scan_once(nb::handle self) {
    // A damaged ledger stops the scan before any archive is written: an archive must not exist
    // without its "tier" line, and no line can follow a damaged one.
    QH7WatchWatcher& w = nb::cast<QH7WatchWatcher&>(self);
    check_readable(w);
    // The whole walk (and its size memo) is done before the first archive is written; the
    // originals it finds beside archives are settled first.
    nb::object paths = builtin("list")(self.attr("candidates")());
    if (!truthy(w.dry)) finish_interrupted(w, self);
    nb::object tier = self.attr("tier");
    nb::list out;
    for (nb::handle p : paths) {
        check_signals();
        g_under_way = utf8_of(p);
        nb::object r = tier(p);
        g_under_way.clear();
        if (!r.is_none()) out.append(r);
    }
    return out;
}

nb::object add(nb::handle a, nb::handle b) {
    PyObject* r = PyNumber_Add(a.ptr(), b.ptr());
    if (!r) throw nb::python_error();
    return nb::steal(r);
}

nb::str concat(std::initializer_list<nb::handle> parts) {
    nb::list l;
    for (nb::handle h : parts) l.append(h);
    return nb::borrow<nb::str>(nb::str("").attr("join")(l));
}

nb::str format(nb::handle v, const char* spec) {
    PyObject* r = PyObject_Format(v.ptr(), nb::str(spec).ptr());
    if (!r) throw nb::python_error();
    return nb::steal<nb::str>(r);
}

void watcher_run(nb::handle self, nb::object interval) {
    nb::object print_fn = builtin("print");
    const char* mode = truthy(self.attr("dry")) ? "DRY RUN" : truthy(self.attr("delete")) ? "delete-original" : "keep originals";
    print_fn(concat({nb::str("qh7_watch: "), str_of(self.attr("root")), nb::str(" (older than "),
                     format(self.attr("older"), ".0f"), nb::str("s, every "), str_of(interval), nb::str("s, "),
                     nb::str(mode), nb::str(")")}));
    for (;;) {
        check_signals();
        nb::object res = self.attr("scan_once")();
        if (truthy(res)) {
            nb::object in = nb::int_(0), out = nb::int_(0);
            for (nb::handle r : res) {
                in = add(in, r[nb::str("in_bytes")]);
                out = add(out, r[nb::str("out_bytes")]);
            }
            print_fn(concat({nb::str("  scan: tiered "), str_of(nb::int_(nb::len(res))), nb::str(" file(s), "),
                             format(in, ","), nb::str(" -> "), format(out, ","), nb::str(" B")}));
        }
        // the interval's sleep, looked up when it is taken; a signal to the program wakes it
        imp("time").attr("sleep")(interval);
        check_signals();
    }
}

nb::object build_parser() {
    nb::object p = imp("argparse").attr("ArgumentParser")(nb::arg("prog") = "qh7_watch");
    nb::object add_arg = p.attr("add_argument");
    add_arg("dir");
    add_arg("--older-than", nb::arg("type") = qh7py::duration_arg(), nb::arg("default") = "7d",
            nb::arg("help") = "age threshold: 30m, 12h, 7d, 2w");
    add_arg("--interval", nb::arg("type") = qh7py::duration_arg(), nb::arg("default") = 60);
    add_arg("--include", nb::arg("default") = nb::none(), nb::arg("help") = "comma-separated glob patterns (default: all)");
    add_arg("--delete-original", nb::arg("action") = "store_true");
    add_arg("--dry-run", nb::arg("action") = "store_true");
    add_arg("--once", nb::arg("action") = "store_true", nb::arg("help") = "single scan, then exit");
    add_arg("--verify-ledger", nb::arg("action") = "store_true");
    return p;
}

// Ctrl-C, and SIGTERM (a service manager's stop), end the watcher within moments, in a scan or
// in its sleep, also inside the in-process compress of a file (the work under way undone as an
// interrupt undoes it, its decoded copy removed): one line on standard error, status 130 or 143.
int main_py() {
    qh7py::take_interrupt_signal();
    qh7py::StopOnSignal stop_on_signal;
    g_under_way.clear();
    try {
        nb::object a = build_parser().attr("parse_args")();
        qh7py::require_dir(a.attr("dir"));  // a mistyped folder is never watched as an empty one
        nb::object w = mod_attr("Watcher")(a.attr("dir"), nb::float_(a.attr("older_than")),
                                           a.attr("include"), a.attr("delete_original"), a.attr("dry_run"));
        if (truthy(a.attr("verify_ledger"))) {
            bool ok;
            try {
                ok = truthy(w.attr("verify_ledger")());
            } catch (nb::python_error& e) {
                if (!e.matches(g_damaged)) throw;
                builtin("print")(utf8_str("ledger damaged at line " + utf8_of(str_of(e.value().attr("line")))));
                return 1;
            }
            builtin("print")(nb::str(ok ? "ledger: VERIFIED (chain intact)" : "ledger: TAMPERED (chain broken)"));
            return ok ? 0 : 1;
        }
        if (truthy(a.attr("once"))) {
            // The first scan only weighs the files; the second archives those that kept their size.
            w.attr("scan_once")();
            w.attr("scan_once")();
            return 0;
        }
        w.attr("run")(a.attr("interval"));
        return 0;
    } catch (nb::python_error& e) {
        if (e.matches(g_damaged)) {
            print_err("qh7_watch: " + utf8_of(str_of(e.value())) + "; no scan runs until it is repaired");
            return 1;
        }
        if (!e.matches(PyExc_KeyboardInterrupt)) throw;
        if (PyErr_CheckSignals() != 0) PyErr_Clear();  // this interrupt, still pending
        print_err(g_under_way.empty() ? std::string("qh7_watch: interrupted")
                                      : "qh7_watch: interrupted; " + g_under_way + " left as it was");
        system_exit(qh7py::stop_status());
    }
}

}  // namespace

QH7_MODULE(qh7_watch, m) {
    g_module = m.ptr();
    install(m);
    qh7py::json::install();
    // The folder that holds this package goes first on the search path, so that the qh7 next
    // to it is the one that archives.
    nb::object ospath = imp("os.path");
    nb::object here = ospath.attr("dirname")(ospath.attr("dirname")(ospath.attr("abspath")(m.attr("__file__"))));
    m.attr("HERE") = here;
    imp("sys").attr("path").attr("insert")(0, here);
    m.attr("qh7") = imp("qh7");
    m.attr("LEDGER") = ".qh7_watch_ledger.jsonl";
    g_damaged = PyErr_NewExceptionWithDoc("qh7_watch.LedgerDamaged",
                                          "A ledger line that does not read as an event (its number is `line`).",
                                          PyExc_ValueError, nullptr);
    if (!g_damaged) throw nb::python_error();
    m.attr("LedgerDamaged") = nb::handle(g_damaged);
    nb::set skip;
    for (const char* e : {".qh7", ".gz", ".zst", ".xz", ".zip", ".bz2", ".7z", ".png", ".jpg", ".jpeg", ".mp4", ".pdf"})
        skip.add(nb::str(e));
    m.attr("SKIP_EXT") = skip;
    m.def("parse_age", &parse_age, nb::arg("s"));
    nb::class_<QH7WatchCandidates>(m, "_Candidates")
        .def("__iter__", [](nb::handle self) { return nb::borrow(self); })
        .def("__next__", &candidates_next);
    nb::class_<QH7WatchWatcher>(m, "Watcher", nb::dynamic_attr())
        .def("__init__", &watcher_init, nb::arg("root"), nb::arg("older_than"), nb::arg("include").none() = nb::none(),
             nb::arg("delete_original").none() = false, nb::arg("dry_run").none() = false)
        .def_rw("root", &QH7WatchWatcher::root)
        .def_rw("older", &QH7WatchWatcher::older)
        .def_rw("include", &QH7WatchWatcher::include)
        .def_rw("delete", &QH7WatchWatcher::delete_)
        .def_rw("dry", &QH7WatchWatcher::dry)
        .def_rw("sizes", &QH7WatchWatcher::sizes)
        .def_rw("lpath", &QH7WatchWatcher::lpath)
        .def("_log", &watcher_log, nb::arg("op"), nb::arg("detail"))
        .def("verify_ledger", &watcher_verify)
        .def("candidates", &watcher_candidates)
        .def("tier", &watcher_tier, nb::arg("p"))
        .def("scan_once", &watcher_scan_once)
        .def("run", &watcher_run, nb::arg("interval"));
    m.def("main", &main_py);
    qh7py::def_entry(m, "qh7_watch");
}
