// Bindings of qh7_table: the appendable table (manifest, hash-chained history, appends through
// the command line as a child process, time travel, scans, extraction, compaction, integrity
// and totals) and its small command line.
//
// `qh7.compress`, `qh7.decompress`, `qh7._extract_rows`, `qh7_catalog.QH7Catalog`,
// `qh7reader.QH7Reader` and this module's `MANIFEST` and `COMPRESS_TIMEOUT` are looked up at call
// time, so a caller can replace them, and saves go through the instance's `_save`. Writers hold
// an exclusive lock on the manifest's lock file, refuse to go on when the manifest on disk is no
// longer the one they loaded or saved, and first remove what a killed writer left behind. The
// compressor child of an append dies with the thread that waits for it. A reader that finds a
// segment gone takes the manifest a compaction saved and reads again. A compaction keeps every
// answer: the header lines of its later batches stay out of the merged file's rows, held in
// the merged record, and the merged segment must answer what its victims answered.
#include <nanobind/nanobind.h>
#include <nanobind/stl/string.h>
#include <Python.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>
#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>
#include "common/errors.hpp"
#include "common/ledger.hpp"
#include "common/sha256.hpp"
#include "common/spool.hpp"
#include "common/stop.hpp"
#include "common/tmpwrite.hpp"
#include "common/workfile.hpp"
#include "py/program_exit.hpp"
#include "py/escapes.hpp"
#include "py/binding_kit.hpp"
#include "py/pyops.hpp"
#include "py/stop_py.hpp"
#include "qh7_table.hpp"

namespace nb = nanobind;
using namespace qh7py;
namespace tb = qh7::table;
namespace lg = qh7::ledger;

namespace {

PyObject* g_module = nullptr;
using qh7py::ops::imp;
using qh7py::ops::builtin;
using qh7py::ops::truthy;
nb::object mod_attr(const char* name) { return qh7py::ops::attr(g_module, name); }


bool has_key(nb::handle d, const char* k) {
    int t = PySequence_Contains(d.ptr(), nb::str(k).ptr());
    if (t < 0) throw nb::python_error();
    return t == 1;
}
nb::object get_or(nb::handle d, const char* k, nb::handle dflt) { return d.attr("get")(k, dflt); }
std::string text_of(nb::handle s) { return utf8_of(s); }  // TypeError for a non-str
std::string now_stamp() { return lg::utc_stamp(std::time(nullptr)); }

nb::object join(nb::handle a, nb::handle b) { return imp("os.path").attr("join")(a, b); }

nb::str fs_str(std::string_view b) {
    PyObject* o = PyUnicode_DecodeFSDefaultAndSize(b.data(), Py_ssize_t(b.size()));
    if (!o) throw nb::python_error();
    return nb::steal<nb::str>(o);
}

// Removes a temporary file when the operation ends, however it ends (a cleared path: kept).
struct TempGuard {
    std::string p;
    ~TempGuard() {
        if (!p.empty()) ::unlink(p.c_str());
    }
};
struct FdGuard {
    int fd;
    ~FdGuard() {
        if (fd >= 0) ::close(fd);
    }
};

// Removes a file; a file already gone is no error.
void remove_quiet(const std::string& path) {
    if (::unlink(path.c_str()) != 0 && errno != ENOENT) throw qh7::OSError(errno, path);
}

[[noreturn]] void unsafe_name(nb::handle name) {
    raise_from(PyExc_ValueError, "unsafe segment file name in manifest: " + qh7py::repr(name));
}
// A segment file name taken from the manifest, checked.
std::string checked_name(nb::handle name) {
    if (!PyUnicode_Check(name.ptr())) unsafe_name(name);
    std::string s = text_of(name);
    if (!tb::safe_segment_name(s)) unsafe_name(name);
    return s;
}
// The file name of a segment id read from the manifest (an int, not a bool).
std::string name_of_id(nb::handle id) {
    if (!PyLong_Check(id.ptr()) || PyBool_Check(id.ptr())) unsafe_name(id);
    nb::object s = nb::str("seg_{:06d}.qh7").attr("format")(id);
    return checked_name(s);
}

std::string sha_file(const std::string& path) {
    std::string r;
    int err = 0;
    std::string msg;
    {
        nb::gil_scoped_release unlocked;
        try {
            r = tb::file_sha256(path);
        } catch (const qh7::OSError& e) {
            err = e.err;
        }
    }
    if (err) throw qh7::OSError(err, path);
    return r;
}

uint64_t rows_of(const std::string& path) {
    uint64_t n = 0;
    int err = 0;
    {
        nb::gil_scoped_release unlocked;
        try {
            n = tb::count_rows(path);
        } catch (const qh7::OSError& e) {
            err = e.err;
        }
    }
    if (err) throw qh7::OSError(err, path);
    return n;
}

// The line count and the SHA-256 of a batch, from one read.
uint64_t rows_and_digest(const std::string& path, std::string& digest) {
    uint64_t n = 0;
    int err = 0;
    {
        nb::gil_scoped_release unlocked;
        try {
            n = tb::count_rows_sha256(path, &digest);
        } catch (const qh7::OSError& e) {
            err = e.err;
        }
    }
    if (err) throw qh7::OSError(err, path);
    return n;
}

void sync_file_and_dir(const std::string& file) {
    nb::gil_scoped_release unlocked;
    tb::fsync_path(file, false);
    tb::fsync_path(tb::parent_dir(file), true);
}

// A fresh empty work file of a compaction in the table directory, its descriptor closed. Kept
// beside the segments, under the writers' lock, a file that a killed compaction leaves is
// known to be the table's own and is removed by the next writer.
std::string make_temp(nb::handle dir, const char* suffix) {
    nb::object pair = imp("tempfile").attr("mkstemp")(nb::arg("suffix") = suffix, nb::arg("prefix") = ".compact-",
                                                      nb::arg("dir") = dir);
    imp("os").attr("close")(pair[0]);
    return path_of(pair[1]);
}

// ---------------------------------------------------------------- the table
struct QH7TableAppendableTable {
    nb::object dir, row_group, mpath, manifest;
    std::optional<std::string> disk_text;  // the manifest file as last loaded or saved
};
using Table = QH7TableAppendableTable;

nb::object load(Table& t) {
    std::string mp = path_of(t.mpath);
    auto text = lg::read_if_exists(mp);
    if (text) {
        t.disk_text = *text;
        return imp("json").attr("loads")(decode_strict(*text, "utf-8"));
    }
    t.disk_text.reset();
    nb::dict m;
    m["created"] = utf8_str(now_stamp());
    m["segments"] = nb::list();
    m["events"] = nb::list();
    return m;
}

void save(Table& t) {
    nb::object text = imp("json").attr("dumps")(t.manifest, nb::arg("indent") = 2);
    std::string data = utf8_of(text);
    std::string mp = path_of(t.mpath);
    {
        nb::gil_scoped_release unlocked;
        qh7::io::write_atomic(mp, data, true);
    }
    // Renamed into place, the manifest is the table's: a failure to flush its folder from here
    // on no longer undoes the change, and this instance holds what the disk holds.
    t.disk_text = data;
    nb::gil_scoped_release unlocked;
    tb::fsync_path(tb::parent_dir(mp), true);
}

// The id that the next allocation on manifest m hands out, m left as it is.
nb::object peek_next_id(nb::handle m) {
    nb::object nid;
    if (has_key(m, "next_id") && !nb::object(m["next_id"]).is_none()) {
        nid = m["next_id"];
    } else {
        nb::list ids;
        for (nb::handle r : nb::iter(m["segments"])) ids.append(r["id"]);
        for (nb::handle e : nb::iter(get_or(m, "events", nb::list()))) {
            nb::object head = nb::object(e["detail"]).attr("split")(":")[nb::int_(0)];
            if (truthy(head.attr("startswith")("seg_")) && truthy(head.attr("endswith")(".qh7"))) {
                nb::object mid = head[nb::slice(nb::int_(4), nb::int_(-4), nb::none())];
                PyObject* v = PyLong_FromUnicodeObject(mid.ptr(), 10);
                if (!v) {
                    PyErr_Clear();
                    continue;
                }
                ids.append(nb::steal(v));
            }
        }
        nid = nb::len(ids) ? builtin("max")(ids) + nb::int_(1) : nb::int_(0);
    }
    return nid;
}

nb::object next_id(Table& t) {
    nb::object nid = peek_next_id(t.manifest);
    t.manifest["next_id"] = nid + nb::int_(1);
    return nid;
}

void chain(Table& t, nb::handle op, nb::handle detail) {
    nb::object m = t.manifest;
    if (!has_key(m, "events")) m["events"] = nb::list();
    nb::object events = m["events"];
    std::string prev(lg::GENESIS);
    if (nb::len(events)) prev = text_of(events[nb::int_(-1)]["chain"]);
    std::string at = now_stamp();
    std::string c = lg::event_chain(prev, text_of(op), text_of(detail), at);
    nb::dict ev;
    ev["op"] = op;
    ev["detail"] = detail;
    ev["prev"] = utf8_str(prev);
    ev["chain"] = utf8_str(c);
    ev["at"] = utf8_str(at);
    events.attr("append")(ev);
}

bool verify_chain(Table& t) {
    std::string prev(lg::GENESIS);
    for (nb::handle e : nb::iter(get_or(t.manifest, "events", nb::list()))) {
        nb::object p = e["prev"], c = e["chain"], op = e["op"], d = e["detail"], at = e["at"];
        if (!PyUnicode_Check(p.ptr()) || text_of(p) != prev) return false;
        std::string want = lg::event_chain(prev, text_of(op), text_of(d), text_of(at));
        if (!PyUnicode_Check(c.ptr()) || text_of(c) != want) return false;
        prev = want;
    }
    return true;
}

void add_segment_names(std::set<std::string>& out, nb::handle manifest) {
    nb::object segs = get_or(manifest, "segments", nb::list());
    for (nb::handle r : nb::iter(segs)) {
        nb::object f = get_or(r, "file", nb::none());
        if (PyUnicode_Check(f.ptr())) out.insert(text_of(f));
    }
}

// What an earlier writer that was killed left in the table directory: its work files, and
// the segment files that no manifest lists but that the history names (victims of a
// compaction that saved but did not get to remove them) or that carry an id the saved
// manifest never handed out (an append or compaction that did not get to save). Only files
// older than the lock's stamp go, so nothing of the present holder's is touched; without a
// saved manifest no segment file is judged at all.
void remove_stale(Table& t, const tb::FileLock& lock) {
    std::string dir = path_of(t.dir);
    std::set<std::string> drop;
    if (t.disk_text) {
        try {
            nb::object disk = imp("json").attr("loads")(decode_strict(*t.disk_text, "utf-8"));
            std::set<std::string> keep, named;
            add_segment_names(keep, t.manifest);
            add_segment_names(keep, disk);
            for (nb::handle e : nb::iter(get_or(disk, "events", nb::list()))) {
                nb::object d = get_or(e, "detail", nb::none());
                if (PyUnicode_Check(d.ptr())) named.insert(text_of(d.attr("split")(":")[nb::int_(0)]));
            }
            nb::object next = peek_next_id(disk);
            std::vector<std::string> files;
            {
                nb::gil_scoped_release unlocked;
                files = tb::segment_files(dir);
            }
            for (auto& f : files) {
                if (keep.count(f)) continue;
                nb::object id = nb::steal(PyLong_FromString(f.substr(4, f.size() - 8).c_str(), nullptr, 10));
                if (!id.is_valid()) throw nb::python_error();
                if (named.count(f) || !(id < next)) drop.insert(f);
            }
        } catch (nb::python_error& e) {
            // A manifest the id scan cannot read judges no segment file; anything else (an
            // interrupt above all) passes on.
            if (!(e.matches(PyExc_KeyError) || e.matches(PyExc_TypeError) || e.matches(PyExc_ValueError) ||
                  e.matches(PyExc_IndexError) || e.matches(PyExc_AttributeError)))
                throw;
            drop.clear();
        }
    }
    std::string mp = path_of(t.mpath);
    std::string mname = mp.substr(mp.rfind('/') == std::string::npos ? 0 : mp.rfind('/') + 1);
    nb::gil_scoped_release unlocked;
    try {
        tb::remove_stale(dir, mname, drop, lock.taken());
    } catch (const qh7::OSError&) {
        // An unreadable directory fails the operation itself soon enough.
    }
    qh7::io::sweep_work(dir);  // the input spools of appends that were killed
}

// The writers' guard: the lock, then the manifest on disk compared with what this instance
// last loaded or saved (with `reread`, read afresh instead: a writer that holds nothing of the
// manifest it loaded, such as one append of the command line, takes what is there), then what
// killed writers before it left behind.
std::unique_ptr<tb::FileLock> writer_guard(Table& t, bool reread = false) {
    std::string lock_path = path_of(t.mpath) + ".lock";
    std::unique_ptr<tb::FileLock> lock;
    {
        nb::gil_scoped_release unlocked;
        lock = std::make_unique<tb::FileLock>(lock_path);
    }
    auto now = lg::read_if_exists(path_of(t.mpath));
    if (reread && now != t.disk_text) t.manifest = load(t);
    else if (now != t.disk_text)
        raise_from(PyExc_RuntimeError, "manifest changed by another writer -- reopen the table");
    remove_stale(t, *lock);
    return lock;
}

// What a compaction with nothing to merge still does: a compaction that saved but could not
// remove its work files (which hold the victims' rows as plain text) or its victims left them
// to the next writer, and a table compacted down to one segment may see no other. They go under
// the writers' lock, as a writer's guard removes them; a manifest changed by another writer
// since this instance loaded it is left to that writer's successors.
void sweep_leftovers(Table& t) {
    std::string dir = path_of(t.dir), mp = path_of(t.mpath);
    std::string mname = mp.substr(mp.rfind('/') == std::string::npos ? 0 : mp.rfind('/') + 1);
    std::set<std::string> keep;  // without a saved manifest no segment file is judged
    if (t.disk_text) add_segment_names(keep, t.manifest);
    bool judged = bool(t.disk_text), left = false;
    {
        nb::gil_scoped_release unlocked;
        try {
            left = tb::has_temporaries(dir, mname);
            if (!left && judged)
                for (auto& f : tb::segment_files(dir)) left = left || !keep.count(f);
        } catch (const qh7::OSError&) {
            return;  // a folder that cannot be listed has nothing this could remove
        }
    }
    if (!left) return;
    std::unique_ptr<tb::FileLock> lock;
    {
        nb::gil_scoped_release unlocked;
        lock = std::make_unique<tb::FileLock>(mp + ".lock");
    }
    if (lg::read_if_exists(mp) != t.disk_text) return;
    remove_stale(t, *lock);
}

// _save looked up on the instance, so that a subclass sees every save.
void save_via(Table& t) {
    nb::handle self = nb::find(&t);
    if (self.is_valid()) {
        self.attr("_save")();
    } else {
        save(t);
    }
}

// Runs the compressor as a child and waits for it, the interpreter's signal handlers run
// between steps of the wait: an interrupt (or any error a handler raises, or a raised stop
// flag) kills and reaps the child and passes on; a child that outlives `timeout` seconds (none: no limit) is
// killed too. Returns the child with its output.
std::unique_ptr<tb::Child> run_child(const std::vector<std::string>& argv, const std::vector<std::string>& env,
                                     nb::handle timeout, const std::string& cleanup) {
    std::unique_ptr<tb::Child> child;
    int err = 0;
    {
        nb::gil_scoped_release unlocked;
        try {
            child = std::make_unique<tb::Child>(argv, env);
        } catch (const qh7::OSError& e) {
            err = e.err ? e.err : EIO;
        }
    }
    if (err) throw qh7::OSError(err, argv[0]);
    double limit = timeout.is_none() ? -1.0 : nb::cast<double>(nb::float_(timeout));
    timespec t0;
    clock_gettime(CLOCK_MONOTONIC, &t0);
    for (;;) {
        bool done = false;
        {
            nb::gil_scoped_release unlocked;
            done = child->wait_for(200);
        }
        if (PyErr_CheckSignals() != 0) {
            child->kill();
            ::unlink(cleanup.c_str());  // the pending error is the one to report
            qh7::io::sweep_dead_work(qh7::io::folder_of(cleanup));  // what the killed child left
            throw nb::python_error();
        }
        if (qh7::stop::requested()) {
            // A stop asked for by a signal whose handler raises nothing (a service's own)
            child->kill();
            ::unlink(cleanup.c_str());
            qh7::io::sweep_dead_work(qh7::io::folder_of(cleanup));
            throw qh7::Interrupted{};
        }
        if (done) return child;
        timespec now;
        clock_gettime(CLOCK_MONOTONIC, &now);
        double spent = double(now.tv_sec - t0.tv_sec) + double(now.tv_nsec - t0.tv_nsec) * 1e-9;
        if (limit >= 0 && spent >= limit) {
            child->kill();
            remove_quiet(cleanup);
            qh7::io::sweep_dead_work(qh7::io::folder_of(cleanup));
            raise_from(PyExc_RuntimeError,
                       "segment compress failed: no result within " + text_of(builtin("str")(timeout)) + " s");
        }
    }
}

// What a failed child said, as one line: killed by a signal, that signal; else the last line
// of its error report without the child's own "PROGRAM: error: " opening, else its refusal
// line, else its exit status. What it prints as it goes (the delimiter it took, say) is no
// reason.
std::string child_reason(const std::string& out, const std::string& err, int status) {
    if (WIFSIGNALED(status)) {
        int sig = WTERMSIG(status);
        const char* abbrev = ::sigabbrev_np(sig);
        return "the compressor was killed by signal " + std::to_string(sig) +
               (abbrev ? std::string(" (SIG") + abbrev + ")" : std::string());
    }
    auto last_line = [](const std::string& s) {
        size_t e = s.find_last_not_of(" \t\r\n");
        if (e == std::string::npos) return std::string();
        size_t b = s.find_last_of('\n', e);
        return s.substr(b == std::string::npos ? 0 : b + 1, e + 1 - (b == std::string::npos ? 0 : b + 1));
    };
    std::string line = last_line(err);
    if (line.empty()) {
        size_t at = out.find("REFUSING TO TRUST");
        if (at != std::string::npos) {
            size_t b = out.rfind('\n', at), e = out.find('\n', at);
            b = b == std::string::npos ? 0 : b + 1;
            line = out.substr(b, (e == std::string::npos ? out.size() : e) - b);
            size_t lead = line.find_first_not_of(" !"), tail = line.find_last_not_of(" \t\r");
            line = line.substr(lead, tail + 1 - lead);
        }
    }
    size_t at = line.find("error: ");
    if (at != std::string::npos &&
        (at == 0 || (at >= 2 && line.compare(at - 2, 2, ": ") == 0 && line.find(':') == at - 2)))
        line = line.substr(at + 7);
    if (!line.empty()) return line;
    if (WIFEXITED(status) && WEXITSTATUS(status) != 0)
        return "the compressor ended with status " + std::to_string(WEXITSTATUS(status)) + " and no report";
    return "the compressor exited without a report";
}

std::string fs_bytes(nb::handle p) {
    nb::object b = imp("os").attr("fsencode")(p);
    return std::string(PyBytes_AS_STRING(b.ptr()), size_t(PyBytes_GET_SIZE(b.ptr())));
}

nb::object segment_name_obj(nb::handle nid) { return nb::str("seg_{:06d}.qh7").attr("format")(nid); }

// ---------------------------------------------------------------- how a batch splits

nb::list segment_paths(Table& t);

// The delimiter of a batch as automatic selection finds a table's (from the first 64 KiB);
// when the head is too short to tell, the delimiter of the table's last segment, else ",".
nb::object detected_delim(nb::handle csv_path, nb::handle segments) {
    nb::object qh7 = imp("qh7");
    nb::object head = qh7.attr("_read_head")(csv_path, 65536);
    nb::object d = qh7.attr("_detect_delim")(head.attr("decode")("utf-8", "replace"));
    if (!d.is_none()) return d;
    if (!segments.is_none() && nb::len(segments)) {
        nb::object r = imp("qh7_rangereader").attr("RangeReader")(segments[nb::len(segments) - 1]);
        nb::object meta = r.attr("_meta");
        r.attr("close")();
        nb::object dl = meta.attr("get")("delim");
        if (nb::isinstance<nb::str>(dl) && truthy(dl)) return dl;
    }
    return nb::str(",");
}

// How a batch splits as a table reads it: the delimiter (given, else detected; `given` as the
// text the compressor's --delim takes, `actual` the character it stands for). Whether the split
// is quote-aware the compressor decides itself, by whether a double quote opens a field. A batch
// that cannot be read gets the compressor's defaults (`ok` false): the compressor then reports why.
struct Split {
    bool ok = false;
    nb::object given, actual;
};
// The character a delimiter text stands for, as the compressor reads --delim (an escape such
// as "\t" for its character); none when it stands for no character.
nb::object delim_char(nb::handle given) {
    std::string why;
    nb::object c = qh7py::unescape(given, why);
    return c.is_valid() ? c : nb::none();
}
// What is wrong with a given delimiter text, or "" when it is one character (no line end).
std::string delim_problem(nb::handle delim) {
    if (!truthy(delim)) return "must not be empty";
    nb::object c = delim_char(delim);
    if (c.is_none() || nb::len(c) != 1 || c.equal(nb::str("\n")) || c.equal(nb::str("\r")))
        return "must be one character other than a line end, not " + qh7py::repr(delim);
    return "";
}
void check_delim(nb::handle delim) {
    if (!delim.is_none()) {
        if (!nb::isinstance<nb::str>(delim)) raise_from(PyExc_TypeError, "delim must be a str");
        std::string why = delim_problem(delim);
        if (!why.empty()) raise_from(PyExc_ValueError, "delim " + why);
    }
}
Split split_of(nb::handle csv_path, nb::handle delim, nb::handle segments) {
    check_delim(delim);
    Split sp;
    try {
        sp.given = delim.is_none() ? detected_delim(csv_path, segments) : nb::borrow(delim);
        // escapes such as "\t" stand for their character, as the compressor reads --delim
        sp.actual = delim_char(sp.given);
        sp.ok = true;
    } catch (nb::python_error& e) {
        if (!e.matches(PyExc_OSError)) throw;
    } catch (const qh7::OSError&) {
    }
    return sp;
}

// The compressor's options for that split.
std::vector<std::string> split_options(nb::handle csv_path, nb::handle delim, nb::handle segments) {
    Split sp = split_of(csv_path, delim, segments);
    std::vector<std::string> out;
    if (!sp.ok) return out;
    if (!sp.actual.equal(nb::str(","))) {
        out.push_back("--delim");
        out.push_back(text_of(sp.given));
    }
    return out;
}

// Whether the manifest on disk lists segment `seg` with digest `digest`: after a failed save,
// whether the change is in the table all the same (the manifest was renamed into place before
// the failure).
bool manifest_holds(Table& t, const std::string& seg, const std::string& digest) {
    try {
        auto text = lg::read_if_exists(path_of(t.mpath));
        if (!text) return false;
        nb::object disk = imp("json").attr("loads")(decode_strict(*text, "utf-8"));
        for (nb::handle r : nb::iter(get_or(disk, "segments", nb::list()))) {
            nb::object f = get_or(r, "file", nb::none()), h = get_or(r, "sha256", nb::none());
            if (PyUnicode_Check(f.ptr()) && PyUnicode_Check(h.ptr()) && text_of(f) == seg && text_of(h) == digest)
                return true;
        }
    } catch (nb::python_error& e) {
        if (!e.matches(PyExc_Exception)) throw;
    } catch (const qh7::OSError&) {
    }
    return false;
}

// A failure after the manifest took the segment: the rows are in the table, and the error says
// so, so that nobody appends them again. An OSError keeps its errno.
[[noreturn]] void committed_failure(const std::string& seg, uint64_t rows, nb::object err, const std::string& why) {
    std::string msg = "the batch is in the table as " + seg + " (" + std::to_string(rows) + " row" +
                      (rows == 1 ? "" : "s") + "; do not append it again), but saving the manifest then failed: " + why;
    if (err.is_valid() && !err.is_none()) {
        nb::object exc = nb::handle(PyExc_OSError)(err, utf8_str(msg));
        PyErr_SetObject(PyExc_OSError, exc.ptr());
        throw nb::python_error();
    }
    raise_from(PyExc_RuntimeError, msg);
}

// Runs `f` without the interpreter lock; an interruption of a wait (EINTR) runs the signal
// handlers, so that a Ctrl-C while a FIFO waits for its writer ends the append, and then `f`
// goes on where it was.
template <class F>
auto unlocked_until_done(F&& f) -> decltype(f()) {
    for (;;) {
        try {
            nb::gil_scoped_release unlocked;
            return f();
        } catch (const qh7::OSError& e) {
            if (e.err != EINTR) throw;
        }
        if (PyErr_CheckSignals() != 0) throw nb::python_error();
    }
}

// The segments that hold a batch of this SHA-256, in manifest order: each segment's file,
// the batch's rows and how many copies of it the segment holds (an append's own record, or
// the batches a compacted segment was made from).
struct Holder {
    std::string file;
    nb::object rows;
    size_t copies = 0;
};
std::vector<Holder> holders_of(nb::handle manifest, const std::string& digest) {
    auto same = [&](nb::handle src) {
        if (!PyDict_Check(src.ptr())) return false;
        nb::object h = get_or(src, "sha256", nb::none());
        return PyUnicode_Check(h.ptr()) && text_of(h) == digest;
    };
    std::vector<Holder> out;
    for (nb::handle r : nb::iter(get_or(manifest, "segments", nb::list()))) {
        if (!PyDict_Check(r.ptr())) continue;
        nb::object f = get_or(r, "file", nb::none());
        if (!PyUnicode_Check(f.ptr())) continue;
        Holder h{text_of(f), nb::object(), 0};
        if (same(get_or(r, "source", nb::none()))) {
            h.rows = get_or(r, "rows", nb::none());
            h.copies = 1;
        }
        nb::object many = get_or(r, "sources", nb::none());
        if (PyList_Check(many.ptr()))
            for (nb::handle src : nb::iter(many))
                if (same(src)) {
                    if (!h.copies) h.rows = get_or(src, "rows", nb::none());
                    ++h.copies;
                }
        if (h.copies) out.push_back(std::move(h));
    }
    return out;
}

// "seg_000000.qh7 (4 rows)", "seg_000003.qh7 (2 copies of 4 rows)", joined by ", " and "and".
std::string holders_text(const std::vector<Holder>& hs) {
    std::string out;
    for (size_t i = 0; i < hs.size(); ++i) {
        const Holder& h = hs[i];
        std::string n = h.rows.is_valid() && PyLong_Check(h.rows.ptr()) && !PyBool_Check(h.rows.ptr())
                            ? text_of(nb::str("{:,}").attr("format")(h.rows))
                            : std::string("?");
        std::string rows = n + (n == "1" ? " row" : " rows");
        if (i) out += i + 1 == hs.size() ? " and " : ", ";
        out += h.file + " (" + (h.copies > 1 ? std::to_string(h.copies) + " copies of " + rows : rows) + ")";
    }
    return out;
}

nb::dict append_csv(Table& t, nb::object csv_path, nb::object /*header*/, nb::object delim, bool reread, bool again) {
    // An input that can be read only once (standard input as "-", a pipe, a FIFO, a device) is
    // read once, into a work folder beside the segments, before the lock is taken: every later
    // step (the split, the digest and the line count, the compressor) reads that copy. Any
    // other batch that cannot be read fails as opening it fails, before any child is started.
    check_delim(delim);
    std::shared_ptr<qh7spool::InputSpool> spool;
    nb::object batch = csv_path;
    nb::object label;
    std::string given = path_of(csv_path);
    if (qh7spool::needs_spool(given)) {
        std::string beside = path_of(join(t.dir, nb::str("batch")));
        spool = unlocked_until_done([&] { return std::make_shared<qh7spool::InputSpool>(given, beside); });
        unlocked_until_done([&] { return spool->fill(0); });
        batch = fs_str(spool->spill_path());
        label = fs_str(spool->label());
    } else {
        builtin("open")(csv_path, "rb").attr("close")();
        label = imp("os.path").attr("basename")(imp("os").attr("fsdecode")(csv_path));
    }
    std::string batch_digest;
    uint64_t rows = rows_and_digest(path_of(batch), batch_digest);
    if (rows == 0) raise_from(PyExc_RuntimeError, text_of(label) + " is empty: no rows to append");
    auto lock = writer_guard(t, reread);
    // A batch the table holds already (appended twice, or appended again after a run that
    // was killed once its segment was in) is refused unless asked for.
    if (!again) {
        std::vector<Holder> hs = holders_of(t.manifest, batch_digest);
        if (!hs.empty())
            raise_from(PyExc_RuntimeError, text_of(label) + " is already in the table as " + holders_text(hs) +
                                               "; to take it once more, append it with --again");
    }
    nb::object nid = next_id(t);
    nb::object seg = segment_name_obj(nid);
    checked_name(seg);
    nb::object segpath = join(t.dir, seg);
    std::string segp = path_of(segpath);
    remove_quiet(segp);  // a stale file at this name is never taken for the new segment
    nb::object os = imp("os");
    nb::object tmp = join(t.dir, nb::str(".append-{}-{}.tmp").attr("format")(nid, os.attr("urandom")(8).attr("hex")()));
    std::string tmpp = path_of(tmp);
    nb::object sys = imp("sys");
    std::vector<std::string> argv;
    for (nb::handle a : {nb::object(sys.attr("executable")), nb::object(nb::str("-P")), nb::object(nb::str("-m")),
                         nb::object(nb::str("qh7")), nb::object(nb::str("compress")), nb::object(nb::str("qcolumnar")),
                         batch, tmp, nb::object(nb::str("--keep-queryable")), nb::object(nb::str("--quiet"))})
        argv.push_back(fs_bytes(a));
    for (std::string& o : split_options(batch, delim, segment_paths(t))) argv.push_back(std::move(o));
    if (!t.row_group.is_none() && truthy(t.row_group)) {
        argv.push_back("--row-group");
        argv.push_back(fs_bytes(builtin("str")(t.row_group)));
    }
    nb::dict env = nb::cast<nb::dict>(builtin("dict")(os.attr("environ")));
    nb::object here = mod_attr("HERE");
    nb::object old = env.attr("get")("PYTHONPATH", "");
    env["PYTHONPATH"] = truthy(old) ? nb::object(here + os.attr("pathsep") + old) : here;
    std::vector<std::string> envv;
    for (auto [k, v] : env) envv.push_back(fs_bytes(k) + "=" + fs_bytes(v));
    auto child = run_child(argv, envv, mod_attr("COMPRESS_TIMEOUT"), tmpp);
    auto decode = [](const std::string& b) { return nb::bytes(b.data(), b.size()).attr("decode")("utf-8", "replace"); };
    nb::object out = decode(child->out), err = decode(child->err);
    int st = child->status();
    bool ok = WIFEXITED(st) && WEXITSTATUS(st) == 0;
    if (!ok || !tb::exists(tmpp)) {
        remove_quiet(tmpp);
        raise_from(PyExc_RuntimeError, "segment compress failed: " + child_reason(text_of(out), text_of(err), st));
    }
    sync_file_and_dir(tmpp);
    if (::rename(tmpp.c_str(), segp.c_str()) != 0) {
        int e = errno;
        remove_quiet(tmpp);
        throw qh7::OSError(e, segp);
    }
    {
        nb::gil_scoped_release unlocked;
        tb::fsync_path(tb::parent_dir(segp), true);
    }
    std::string digest = sha_file(segp);
    nb::dict rec;
    rec["id"] = nid;
    rec["file"] = seg;
    rec["rows"] = nb::int_(rows);
    rec["bytes"] = nb::int_(tb::file_size(segp));
    rec["sha256"] = utf8_str(digest);
    rec["added"] = utf8_str(now_stamp());
    // What the segment was made from, so that a later run that finds the batch still kept
    // knows its rows are in.
    nb::dict source;
    source["name"] = label;
    source["sha256"] = utf8_str(batch_digest);
    rec["source"] = source;
    t.manifest["segments"].attr("append")(rec);
    chain(t, nb::str("append"), seg + nb::str(":") + utf8_str(digest));
    std::string segs = text_of(seg);
    try {
        save_via(t);
    } catch (nb::python_error& e) {
        if (e.matches(PyExc_KeyboardInterrupt) && manifest_holds(t, segs, digest)) {
            // interrupted once the manifest took the segment: the rows are in
            PyErr_SetObject(PyExc_KeyboardInterrupt, utf8_str("the batch is in the table as " + segs).ptr());
            throw nb::python_error();
        }
        if (!e.matches(PyExc_Exception) || !manifest_holds(t, segs, digest)) throw;
        committed_failure(segs, rows, e.matches(PyExc_OSError) ? nb::object(e.value().attr("errno")) : nb::object(),
                          text_of(builtin("str")(e.value())));
    } catch (const qh7::OSError& e) {
        if (!manifest_holds(t, segs, digest)) throw;
        committed_failure(segs, rows, nb::int_(e.err), e.what());
    }
    return rec;
}

nb::list segment_paths(Table& t) {
    nb::list out;
    for (nb::handle r : nb::iter(t.manifest["segments"])) {
        nb::object f = r["file"];
        checked_name(f);
        out.append(join(t.dir, f));
    }
    return out;
}

nb::list segments_as_of(Table& t, nb::object event_idx) {
    if (!verify_chain(t)) raise_from(PyExc_RuntimeError, "event chain verification failed -- history may be tampered");
    nb::object events = get_or(t.manifest, "events", nb::list());
    nb::object n = nb::int_(nb::len(events));
    if (!(nb::int_(-1) <= event_idx && event_idx < n))
        raise_from(PyExc_IndexError, "event_idx out of range (have " + std::to_string(nb::len(events)) + " events)");
    long upto = nb::cast<long>(event_idx);
    std::vector<std::string> names;
    nb::dict digest;
    for (long i = 0; i <= upto; ++i) {
        nb::object ev = events[nb::int_(i)];
        nb::object detail = ev["detail"];
        nb::object parts = detail.attr("split")(":");
        nb::object name = parts[nb::int_(0)];
        std::string nm = checked_name(name);
        digest[name] = parts[nb::int_(1)];
        nb::object op = ev["op"];
        if (op.equal(nb::str("append"))) {
            names.push_back(nm);
        } else if (op.equal(nb::str("compact"))) {
            if (!has_key(detail, "from=")) raise_from(PyExc_IndexError, "compact event without a from= list");
            nb::object tail = detail.attr("rsplit")("from=", 1)[nb::int_(-1)];
            nb::object ids = imp("json").attr("loads")(tail.attr("replace")("'", "\""));
            std::vector<std::string> gone;
            for (nb::handle id : nb::iter(ids)) gone.push_back(name_of_id(id));
            std::vector<std::string> keep;
            for (auto& s : names) {
                bool drop = false;
                for (auto& g : gone) drop = drop || g == s;
                if (!drop) keep.push_back(s);
            }
            keep.push_back(nm);
            names.swap(keep);
        }
    }
    std::string dirb = path_of(t.dir);
    std::vector<std::string> missing;
    for (auto& s : names)
        if (!tb::exists(path_of(join(t.dir, utf8_str(s))))) missing.push_back(s);
    if (!missing.empty()) {
        std::string lst = "[";
        for (size_t i = 0; i < missing.size(); ++i) lst += (i ? ", '" : "'") + missing[i] + "'";
        lst += "]";
        raise_from(PyExc_FileNotFoundError, "time travel to event " + std::to_string(upto) +
                                                " needs reclaimed segment(s): " + lst);
    }
    nb::list out;
    for (auto& s : names) {
        nb::object p = join(t.dir, utf8_str(s));
        nb::object want = digest[utf8_str(s)];
        if (!PyUnicode_Check(want.ptr()) || sha_file(path_of(p)) != text_of(want))
            raise_from(PyExc_RuntimeError, "segment " + s + " does not match its chained digest -- refusing");
        out.append(p);
    }
    return out;
}

// The table's column names: those of its first batch's header (the first segment that has
// any). A later batch is normally appended without a header line, so its segment knows no
// names; a name given to a scan is turned into its column's index, which every segment reads.
nb::object table_names(nb::handle entries) {
    for (nb::handle e : nb::iter(entries)) {
        nb::object ns = e["names"];
        if (!ns.is_none() && nb::len(ns)) return ns;
    }
    return nb::none();
}

// A column reference as every segment reads it: one of the table's names as its index; any
// other (an index, digit text, "c" and an index, a name that no first header holds) as given.
nb::object by_index(nb::handle names, nb::handle ref) {
    if (names.is_none() || !PyUnicode_Check(ref.ptr())) return nb::borrow(ref);
    std::string s = text_of(ref);
    std::string digits = !s.empty() && s[0] == '-' ? s.substr(1) : s;
    if (!digits.empty() && digits.find_first_not_of("0123456789") == std::string::npos) return nb::borrow(ref);
    if (auto k = qh7py::name_index(names, ref)) return nb::int_(*k);
    return nb::borrow(ref);
}

// The predicate with the table's names turned into indexes.
nb::object where_by_index(nb::handle names, nb::handle where) {
    if (names.is_none() || !PyDict_Check(where.ptr())) return nb::borrow(where);
    nb::dict out;
    for (auto [k, v] : nb::cast<nb::dict>(where)) out[by_index(names, k)] = v;
    return out;
}

nb::object select_by_index(nb::handle names, nb::handle select) {
    if (names.is_none() || !(PyList_Check(select.ptr()) || PyTuple_Check(select.ptr()))) return nb::borrow(select);
    nb::list out;
    for (nb::handle c : nb::iter(select)) out.append(by_index(names, c));
    return out;
}

nb::tuple catalog_scan(nb::handle paths, nb::handle where, nb::handle select) {
    nb::object cat = imp("qh7_catalog").attr("QH7Catalog")(paths);
    nb::object names = table_names(cat.attr("entries"));
    nb::object res = cat.attr("scan")(nb::arg("where") = where_by_index(names, where),
                                      nb::arg("select") = select_by_index(names, select));
    return nb::make_tuple(res[nb::int_(0)], res[nb::int_(1)]);
}

// Takes the manifest on disk when it is another than the one this instance last loaded or
// saved; false when it is the same (or gone).
bool take_newer_manifest(Table& t) {
    auto now = lg::read_if_exists(path_of(t.mpath));
    if (!now || now == t.disk_text) return false;
    t.manifest = imp("json").attr("loads")(decode_strict(*now, "utf-8"));
    t.disk_text = *now;
    return true;
}

// Runs a reading of the current segments. A segment file that is gone (a compaction beside
// this reader saved a manifest that no longer lists it, then removed it) makes the reader
// take the new manifest and read again from the start, so every row is answered once, from
// the new list; a file missing while the manifest stays as it was is the error it is.
template <class F>
auto over_current_segments(Table& t, F&& f) -> decltype(f()) {
    for (int tries = 0;; ++tries) {
        try {
            return f();
        } catch (nb::python_error& e) {
            if (!e.matches(PyExc_FileNotFoundError) || tries >= 100 || !take_newer_manifest(t)) throw;
        }
    }
}

nb::tuple scan(Table& t, nb::object where, nb::object select) {
    return over_current_segments(t, [&] {
        nb::list paths = segment_paths(t);
        nb::tuple rs = catalog_scan(paths, where, select);
        nb::dict st = nb::cast<nb::dict>(builtin("dict")(rs[1]));
        nb::object total = st.attr("pop")("files_total", nb::int_(nb::len(nb::object(t.manifest["segments"]))));
        nb::object skipped = st.attr("pop")("files_skipped", nb::int_(0));
        nb::object scanned = st.attr("pop")("files_scanned", nb::int_(0));
        st["segments_total"] = total;
        st["segments_skipped"] = skipped;
        st["segments_scanned"] = scanned;
        return nb::make_tuple(rs[0], st);
    });
}

nb::tuple scan_as_of(Table& t, nb::object event_idx, nb::object where, nb::object select) {
    imp("qh7_catalog");
    nb::list paths = segments_as_of(t, event_idx);
    nb::tuple rs = catalog_scan(paths, where, select);
    nb::dict st = nb::cast<nb::dict>(builtin("dict")(rs[1]));
    st["as_of_event"] = event_idx;
    return nb::make_tuple(rs[0], st);
}

nb::dict extract(Table& t, nb::object out_qh7, nb::object where, nb::object select, nb::object as_of) {
    nb::object qh7 = imp("qh7");
    if (PyUnicode_Check(select.ptr())) {
        nb::list items;
        for (nb::handle p : nb::iter(select.attr("split")(","))) items.append(p.attr("strip")());
        select = items;
    }
    // The rows, and the names of the first segment, from one list of segments.
    nb::object rows, st;
    nb::list header;
    over_current_segments(t, [&] {
        nb::tuple rs = as_of.is_none() ? scan(t, where, select) : scan_as_of(t, as_of, where, select);
        rows = rs[0];
        st = rs[1];
        header = nb::list();
        if (!select.is_none() && truthy(select)) {
            for (nb::handle c : nb::iter(select)) header.append(c);
        } else {
            nb::object reader = imp("qh7reader");
            nb::list paths = segment_paths(t);
            nb::object names = nb::list();
            if (nb::len(paths)) {
                names = reader.attr("QH7Reader")(paths[0]).attr("column_names");
                if (PyCallable_Check(names.ptr())) names = names();
            }
            if (truthy(names)) {
                for (nb::handle c : nb::iter(names)) header.append(c);
            } else if (truthy(rows)) {
                size_t n = nb::len(nb::object(rows[nb::int_(0)]));
                for (size_t i = 0; i < n; ++i) header.append(utf8_str("c" + std::to_string(i)));
            }
        }
    });
    qh7.attr("_extract_rows")(out_qh7, header, rows);
    nb::dict r;
    r["out"] = out_qh7;
    r["rows"] = nb::int_(nb::len(rows));
    r["matched"] = has_key(st, "matched") ? nb::object(st["matched"]) : nb::object(nb::int_(nb::len(rows)));
    return r;
}

// ---------------------------------------------------------------- held header lines

// The lines of a segment's batch that its file does not hold (the header lines of the later
// batches of a merged segment): its record's "header_lines", [number, text] pairs, the text
// the line's bytes as Latin-1 with its line end. A record without them holds every line.
std::vector<tb::HeldLine> held_lines(nb::handle rec) {
    std::vector<tb::HeldLine> out;
    nb::object hl = get_or(rec, "header_lines", nb::none());
    if (hl.is_none()) return out;
    auto bad = [&] {
        raise_from(PyExc_ValueError, "bad header_lines in manifest for " + qh7py::repr(get_or(rec, "file", nb::none())));
    };
    if (!PyList_Check(hl.ptr())) bad();
    for (nb::handle e : nb::iter(hl)) {
        if (!PyList_Check(e.ptr()) || nb::len(e) != 2) bad();
        nb::object n = e[0], text = e[1];
        if (!PyLong_Check(n.ptr()) || PyBool_Check(n.ptr()) || !PyUnicode_Check(text.ptr())) bad();
        long long v = PyLong_AsLongLong(n.ptr());
        if (v == -1 && PyErr_Occurred()) {
            PyErr_Clear();
            bad();
        }
        std::string bytes;
        try {
            bytes = latin1_of(text);
        } catch (nb::python_error& err) {
            if (!err.matches(PyExc_UnicodeError)) throw;
            bad();
        }
        // Lines after the file's first, in ascending order, each but a last one ending with its LF.
        if (v < 1 || bytes.empty() || (!out.empty() && (uint64_t(v) <= out.back().first || out.back().second.back() != '\n')))
            bad();
        out.emplace_back(uint64_t(v), std::move(bytes));
    }
    return out;
}

nb::list held_lines_obj(const std::vector<tb::HeldLine>& held) {
    nb::list out;
    for (auto& [n, text] : held) {
        nb::list e;
        e.append(nb::int_(n));
        e.append(latin1_str(text));
        out.append(e);
    }
    return out;
}

// The record of a current segment by its file name.
nb::object record_of(Table& t, nb::handle file) {
    for (nb::handle r : nb::iter(t.manifest["segments"]))
        if (nb::object(r["file"]).equal(file)) return nb::borrow(r);
    raise_from(PyExc_ValueError, "no segment " + qh7py::repr(file) + " in the table");
}

// The rows that one file answers to a full scan, and its column names (none for a
// file whose first line is data, or that no reader takes).
struct Answer {
    nb::object rows, names;
};
Answer answer_of(nb::handle path) {
    nb::list one;
    one.append(path);
    nb::object cat = imp("qh7_catalog").attr("QH7Catalog")(one);
    nb::object entries = cat.attr("entries");
    nb::object names = nb::none();
    if (nb::len(entries)) {
        nb::object ns = nb::object(entries[0])["names"];
        if (!ns.is_none() && nb::len(ns)) names = builtin("list")(ns);
    }
    nb::object res = cat.attr("scan")();
    return {builtin("list")(res[nb::int_(0)]), names};
}

nb::object compact(Table& t, nb::object upto) {
    // Ctrl-C or SIGTERM stops the work under way (the in-process compress and decodes, the
    // passes over the joined batches) within moments: the table stays as it was, and the work
    // files go as on any other failure.
    qh7py::StopOnSignal stop_on_signal;
    nb::object segs = t.manifest["segments"];
    size_t nseg = nb::len(segs);
    if (upto.is_none()) upto = nb::int_(nseg);
    nb::list victims;
    if (!(upto < nb::int_(2))) victims = nb::cast<nb::list>(segs[nb::slice(nb::none(), upto, nb::none())]);
    if (nb::len(victims) < 2) {
        sweep_leftovers(t);
        return nb::none();
    }
    auto lock = writer_guard(t);
    std::vector<std::string> vpaths;
    std::vector<std::vector<tb::HeldLine>> vheld;
    for (nb::handle v : victims) {
        vpaths.push_back(path_of(join(t.dir, utf8_str(checked_name(v["file"])))));
        vheld.push_back(held_lines(v));
    }
    for (size_t i = 0; i < vpaths.size(); ++i) {
        nb::object want = victims[i]["sha256"];
        if (!PyUnicode_Check(want.ptr()) || sha_file(vpaths[i]) != text_of(want))
            raise_from(PyExc_RuntimeError, "segment " + text_of(victims[i]["file"]) +
                                               " does not match its recorded digest -- table unchanged");
    }
    nb::object qh7 = imp("qh7");
    // The victims' batches, joined: each restored whole, the lines its record holds apart
    // put back, one LF between two batches where the earlier lacks its own.
    std::string concat = make_temp(t.dir, ".csv");
    TempGuard concat_guard{concat};
    std::vector<uint64_t> vlines;
    {
        int fd = ::open(concat.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC);
        if (fd < 0) throw qh7::OSError(errno, concat);
        FdGuard fdg{fd};
        bool prev_nl = true;
        for (size_t i = 0; i < vpaths.size(); ++i) {
            std::string restore = make_temp(t.dir, ".restore");
            TempGuard rg{restore};
            qh7.attr("decompress")(fs_str(vpaths[i]), fs_str(restore));
            int err = 0;
            std::string bad;
            tb::Appended a{prev_nl, 0};
            {
                nb::gil_scoped_release unlocked;
                try {
                    const tb::Appended r = tb::append_batch(fd, restore, prev_nl, vheld[i]);
                    a = r;  // through a local: GCC 12 otherwise takes a.lines for unset
                } catch (const qh7::OSError& e) {
                    err = e.err ? e.err : EIO;
                } catch (const qh7::ValueError& e) {
                    bad = e.message();
                }
            }
            if (err) throw qh7::OSError(err, concat);
            if (!bad.empty())
                raise_from(PyExc_ValueError, "bad header_lines in manifest for " + text_of(victims[i]["file"]) + ": " + bad);
            prev_nl = a.ends_nl;
            vlines.push_back(a.lines);
        }
        fdg.fd = -1;
        if (::close(fd) != 0) throw qh7::OSError(errno, concat);
    }
    nb::object want_rows = nb::int_(0);
    nb::list ids;
    for (nb::handle v : victims) {
        want_rows = want_rows + v["rows"];
        ids.append(v["id"]);
    }
    nb::object got_rows = nb::int_(rows_of(concat));
    if (!got_rows.equal(want_rows))
        raise_from(PyExc_RuntimeError, "compaction row-count mismatch (" + text_of(builtin("str")(got_rows)) + " != " +
                                           text_of(builtin("str")(want_rows)) + "); table unchanged");
    // What the table answers of the victims now, segment by segment: their rows, and the
    // names the first named one gives the table's columns. A batch whose segment reads its
    // first line as its header has that line in no answer; in the merged segment it would be
    // a row, so the merged file leaves out the first line of every later batch whose segment
    // named its columns, and the record holds those lines, to put them back on a restore.
    nb::list before_rows;
    nb::object before_names = nb::none();
    std::vector<uint64_t> drop;
    uint64_t base = 0;
    bool first = true;
    for (size_t i = 0; i < vpaths.size(); ++i) {
        Answer a = answer_of(fs_str(vpaths[i]));
        before_rows.attr("extend")(a.rows);
        if (before_names.is_none()) before_names = a.names;
        for (auto& h : vheld[i]) drop.push_back(base + h.first);
        if (vlines[i] > 0) {
            if (!first && !a.names.is_none()) drop.push_back(base);
            first = false;
        }
        base += vlines[i];
    }
    std::sort(drop.begin(), drop.end());
    drop.erase(std::unique(drop.begin(), drop.end()), drop.end());
    std::string input = concat;  // what the merged file holds
    std::vector<tb::HeldLine> held;
    std::string stripped;
    if (!drop.empty()) {
        stripped = make_temp(t.dir, ".csv");
    }
    TempGuard stripped_guard{stripped};
    if (!drop.empty()) {
        int fd = ::open(stripped.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC);
        if (fd < 0) throw qh7::OSError(errno, stripped);
        FdGuard fdg{fd};
        int err = 0;
        {
            nb::gil_scoped_release unlocked;
            try {
                held = tb::copy_without_lines(concat, fd, drop);
            } catch (const qh7::OSError& e) {
                err = e.err ? e.err : EIO;
            }
        }
        if (err) throw qh7::OSError(err, stripped);
        fdg.fd = -1;
        if (::close(fd) != 0) throw qh7::OSError(errno, stripped);
        input = stripped;
    }
    nb::object nid = next_id(t);
    nb::object name = segment_name_obj(nid);
    checked_name(name);
    std::string merged = path_of(join(t.dir, name));
    nb::object tmp = join(t.dir, nb::str(".compact-{}-{}.tmp").attr("format")(nid, imp("os").attr("urandom")(8).attr("hex")()));
    std::string tmpp = path_of(tmp);
    TempGuard tmp_guard{tmpp};
    // the merged rows split as their batches did
    nb::list victim_paths;
    for (auto& v : vpaths) victim_paths.append(fs_str(v));
    Split sp = split_of(fs_str(input), nb::none(), victim_paths);
    nb::dict how;
    how["row_group"] = t.row_group;
    how["keep_queryable"] = nb::bool_(true);
    how["quiet"] = nb::bool_(true);
    if (sp.ok && !sp.actual.equal(nb::str(","))) how["delimiter"] = sp.actual;
    qh7.attr("compress")("qcolumnar", fs_str(input), tmp, **how);
    {
        // The merged segment restores, its held lines put back, to the joined batches exactly.
        std::string vf = make_temp(t.dir, ".verify");
        TempGuard vg{vf};
        std::string back = make_temp(t.dir, ".verify");
        TempGuard bg{back};
        qh7.attr("decompress")(tmp, fs_str(vf));
        bool same = false;
        int err = 0;
        {
            nb::gil_scoped_release unlocked;
            try {
                int fd = ::open(back.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC);
                if (fd < 0) throw qh7::OSError(errno, back);
                FdGuard fdg{fd};
                tb::append_batch(fd, vf, true, held);
                same = tb::files_equal(back, concat);
            } catch (const qh7::OSError& e) {
                err = e.err ? e.err : EIO;
            } catch (const qh7::ValueError&) {
                same = false;
            }
        }
        if (err) throw qh7::OSError(err, back);
        if (!same) raise_from(PyExc_RuntimeError, "compaction verify failed; table unchanged");
    }
    {
        // ... and answers what the victims answered.
        Answer after = answer_of(tmp);
        std::string why;
        size_t nb_ = nb::len(before_rows), na = nb::len(after.rows);
        if (!after.names.equal(before_names)) {
            why = "the columns would be named " + qh7py::repr(after.names) + ", not " + qh7py::repr(before_names);
        } else if (na != nb_) {
            why = std::to_string(nb_) + " rows before, " + std::to_string(na) + " after";
        } else {
            for (size_t i = 0; i < na; ++i) {
                if ((i & 0xFFF) == 0) qh7::stop::check();
                if (!nb::object(after.rows[i]).equal(before_rows[i])) {
                    why = "row " + std::to_string(i + 1) + " would read " + qh7py::repr(after.rows[i]) + ", not " +
                          qh7py::repr(before_rows[i]);
                    break;
                }
            }
        }
        if (!why.empty())
            raise_from(PyExc_RuntimeError, "compaction would change what the table answers (" + why + "); table unchanged");
    }
    sync_file_and_dir(tmpp);
    if (::rename(tmpp.c_str(), merged.c_str()) != 0) throw qh7::OSError(errno, merged);
    tmp_guard.p.clear();
    {
        nb::gil_scoped_release unlocked;
        tb::fsync_path(tb::parent_dir(merged), true);
    }
    std::string digest = sha_file(merged);
    nb::dict rec;
    rec["id"] = nid;
    rec["file"] = name;
    rec["rows"] = want_rows;
    rec["bytes"] = nb::int_(tb::file_size(merged));
    rec["sha256"] = utf8_str(digest);
    rec["added"] = utf8_str(now_stamp());
    rec["compacted_from"] = ids;
    // The batches it holds, each with its rows, so that none of them is taken again unasked.
    nb::list sources;
    for (nb::handle v : victims) {
        nb::object many = get_or(v, "sources", nb::none()), one = get_or(v, "source", nb::none());
        if (PyList_Check(many.ptr())) {
            for (nb::handle src : nb::iter(many)) sources.append(src);
        } else if (PyDict_Check(one.ptr())) {
            nb::dict src = nb::cast<nb::dict>(builtin("dict")(one));
            src["rows"] = v["rows"];
            sources.append(src);
        }
    }
    if (nb::len(sources)) rec["sources"] = sources;
    if (!held.empty()) rec["header_lines"] = held_lines_obj(held);
    nb::list rest;
    rest.append(rec);
    for (nb::handle r : nb::iter(segs[nb::slice(upto, nb::none(), nb::none())])) rest.append(r);
    t.manifest["segments"] = rest;
    nb::object detail = name + nb::str(":") + utf8_str(digest) + nb::str(":from=") + imp("json").attr("dumps")(ids);
    chain(t, nb::str("compact"), detail);
    save_via(t);
    // The compaction is made: a victim or work file that cannot be removed now (a victim
    // already gone is no failure) is left to the next writer, or the next compaction, whose
    // sweep takes it.
    for (auto& p : vpaths) ::unlink(p.c_str());
    return rec;
}

// Restores a current segment's batch (the joined batches of a merged one) to `out_path`.
void restore_segment(Table& t, nb::object file, nb::object out_path) {
    nb::object rec = record_of(t, file);
    std::string name = checked_name(rec["file"]);
    std::vector<tb::HeldLine> held = held_lines(rec);
    nb::object qh7 = imp("qh7");
    nb::object seg = join(t.dir, utf8_str(name));
    if (held.empty()) {
        qh7.attr("decompress")(seg, out_path);
        return;
    }
    std::string restore = make_temp(t.dir, ".restore");
    TempGuard rg{restore};
    qh7.attr("decompress")(seg, fs_str(restore));
    std::string out = path_of(out_path);
    int err = 0;
    std::string bad;
    {
        nb::gil_scoped_release unlocked;
        try {
            qh7::io::TempFile tf(out);
            tb::append_batch(tf.fd(), restore, true, held);
            tf.commit();
        } catch (const qh7::OSError& e) {
            err = e.err ? e.err : EIO;
        } catch (const qh7::ValueError& e) {
            bad = e.message();
        }
    }
    if (err) throw qh7::OSError(err, out);
    if (!bad.empty()) raise_from(PyExc_ValueError, "bad header_lines in manifest for " + name + ": " + bad);
}

bool verify_immutable(Table& t) {
    for (nb::handle r : nb::iter(t.manifest["segments"])) {
        nb::object f = r["file"];
        if (!PyUnicode_Check(f.ptr()) || !tb::safe_segment_name(text_of(f))) return false;
        std::string p = path_of(join(t.dir, f));
        nb::object want = r["sha256"];
        if (!tb::exists(p)) return false;
        if (!PyUnicode_Check(want.ptr()) || sha_file(p) != text_of(want)) return false;
    }
    return true;
}

nb::dict stats(Table& t) {
    nb::object segs = t.manifest["segments"];
    nb::object rows = nb::int_(0), bytes = nb::int_(0);
    for (nb::handle r : nb::iter(segs)) {
        rows = rows + r["rows"];
        bytes = bytes + r["bytes"];
    }
    nb::dict d;
    d["segments"] = nb::int_(nb::len(segs));
    d["rows"] = rows;
    d["bytes"] = bytes;
    return d;
}

void table_init(Table* self, nb::object directory, nb::object row_group) {
    new (self) Table{directory, nb::none(), nb::none(), nb::none(), std::nullopt};
    imp("os").attr("makedirs")(directory, nb::arg("exist_ok") = true);
    self->row_group = row_group;
    self->mpath = join(directory, mod_attr("MANIFEST"));
    self->manifest = load(*self);
}

// ---------------------------------------------------------------- command line
const char* const TABLE_USAGE =
    "usage: qh7_table <dir> append <csv> [--delim D] [--again] | <dir> scan [col:lo:hi] | <dir> stats";

// A mistake in the command line: one line on standard error, status 2.
[[noreturn]] void usage_line(const std::string& what) {
    print_err("qh7_table: error: " + what);
    system_exit(2);
}

// The column of a command-line scan must be one of the table's: an index below the widest
// segment's column count, or a name (or "c" and an index) that some segment has.
void check_scan_column(nb::handle t, nb::handle col) {
    nb::list paths = nb::cast<nb::list>(t.attr("segment_paths")());
    if (!nb::len(paths)) return;
    nb::object RR = imp("qh7_rangereader").attr("RangeReader");
    std::string c = text_of(col);
    size_t widest = 0;
    std::vector<std::string> names;
    bool known = false;
    for (nb::handle p : paths) {
        nb::object r = RR(p);
        // A segment of a batch without a header line has no names, only its columns.
        nb::object ns = r.attr("column_names")();
        size_t ncols = nb::cast<size_t>(nb::object(r.attr("_meta"))["ncols"]);
        r.attr("close")();
        widest = std::max(widest, ncols);
        if (qh7py::name_index(ns, col)) known = true;
        for (size_t i = 0; i < ncols; ++i) {
            if (c == "c" + std::to_string(i)) known = true;
            if (i >= names.size()) names.push_back("c" + std::to_string(i));
            if (!ns.is_none() && i < nb::len(ns) && names[i] == "c" + std::to_string(i)) names[i] = text_of(ns[i]);
        }
    }
    std::string list;
    for (size_t i = 0; i < names.size(); ++i) list += (i ? ", " : "") + names[i];
    const std::string have = " (the table has " + std::to_string(widest) + " column" + (widest == 1 ? "" : "s") +
                             ": " + list + ")";
    std::string digits = c.size() > 1 && c[0] == '-' ? c.substr(1) : c;
    if (!digits.empty() && digits.find_first_not_of("0123456789") == std::string::npos) {
        if (c[0] == '-' || digits.size() > 18 || std::stoull(digits) >= widest)
            usage_line("no column " + c + have);
        return;
    }
    if (!known) usage_line("no column " + qh7py::repr(col) + have);
}

int table_main() {
    nb::object argv = imp("sys").attr("argv")[nb::slice(nb::int_(1), nb::none(), nb::none())];
    qh7py::check_plain_args(argv, "qh7_table", TABLE_USAGE, {"--delim", "--again"});
    size_t n = nb::len(argv);
    if (n < 2) qh7py::usage_error("qh7_table", TABLE_USAGE, "a table folder and an operation are required");
    nb::object d = argv[nb::int_(0)], op = argv[nb::int_(1)];
    bool append = op.equal(nb::str("append")), scanning = op.equal(nb::str("scan"));
    if (!append && !scanning && !op.equal(nb::str("stats")))
        qh7py::usage_error("qh7_table", TABLE_USAGE, "unknown operation " + qh7py::repr(op));
    // An append's batch may name its delimiter (--delim D or --delim=D); the other words are files.
    // --again takes a batch that the table holds already once more.
    nb::object delim = nb::none();
    bool again = false;
    nb::list files;
    for (size_t i = 2; i < n; ++i) {
        nb::object w = argv[nb::int_(i)];
        std::string a = nb::isinstance<nb::str>(w) ? text_of(w) : std::string();
        if (a == "--again") {
            if (!append) qh7py::usage_error("qh7_table", TABLE_USAGE, "unrecognized arguments: " + a);
            again = true;
        } else if (a == "--delim" || a.rfind("--delim=", 0) == 0) {
            if (!append) qh7py::usage_error("qh7_table", TABLE_USAGE, "unrecognized arguments: " + a);
            if (a == "--delim" && i + 1 >= n) usage_line("argument --delim: expected one argument");
            delim = a == "--delim" ? nb::object(argv[nb::int_(++i)]) : nb::object(nb::str(a.c_str() + 8));
            std::string why = nb::isinstance<nb::str>(delim) ? delim_problem(delim) : std::string();
            if (!why.empty()) usage_line("argument --delim: " + why);
        } else {
            files.append(w);
        }
    }
    const size_t nf = nb::len(files);
    if (append ? nf != 1 : nf > (scanning ? 1u : 0u))
        qh7py::usage_error("qh7_table", TABLE_USAGE, append ? "append takes one CSV file" : "too many arguments");
    nb::object where = nb::none(), scan_col = nb::none();
    if (scanning && nf) {
        nb::list parts = nb::cast<nb::list>(nb::object(files[0]).attr("split")(":"));
        if (nb::len(parts) != 3)
            qh7py::usage_error("qh7_table", TABLE_USAGE, "a range is col:lo:hi, not " + qh7py::repr(files[0]));
        nb::object lo = qh7py::plain_number(parts[1], "int", "lo", "qh7_table", TABLE_USAGE);
        nb::object hi = qh7py::plain_number(parts[2], "int", "hi", "qh7_table", TABLE_USAGE);
        scan_col = parts[0];
        nb::dict w;
        w[parts[0]] = nb::make_tuple(lo, hi);
        where = w;
    }
    // Only append makes a table, and only from a batch it can read (one read once, such as
    // standard input, is opened only by the append itself); scan and stats read one that must
    // be there.
    if (append && !qh7spool::needs_spool(path_of(files[0]))) builtin("open")(files[0], "rb").attr("close")();
    else if (!append) qh7py::require_dir(d);
    // Ctrl-C and SIGTERM end the command within moments (the compressor child goes with it).
    qh7py::StopOnSignal stop_on_signal;
    nb::object t = mod_attr("AppendableTable")(d);
    if (append) {
        // Other writers may append between this open and the lock: the append takes the
        // manifest as it is once the lock is held. An interruption by the user ends it in
        // one line that says whether the batch went in, status 130 (143 after SIGTERM).
        nb::object rec;
        try {
            rec = t.attr("append_csv")(files[0], nb::arg("delim") = delim, nb::arg("reread") = true,
                                       nb::arg("again") = nb::bool_(again));
            print(qh7py::repr(rec));
            print(qh7py::repr(t.attr("stats")()));
        } catch (nb::python_error& e) {
            if (!e.matches(PyExc_KeyboardInterrupt)) throw;
            std::string said = text_of(builtin("str")(e.value()));
            if (rec.is_valid())
                said = "the batch is in the table as " + text_of(rec["file"]);
            else if (said.empty())
                said = "nothing appended";
            print_err("qh7_table: interrupted; " + said);
            system_exit(qh7py::stopped_by() == SIGTERM ? 143 : 130);
        }
        return 0;
    }
    if (scanning) {
        Table& tt = nb::cast<Table&>(t);
        nb::object rs = over_current_segments(tt, [&] {
            if (!where.is_none()) check_scan_column(t, scan_col);
            return nb::object(t.attr("scan")(nb::arg("where") = where));
        });
        nb::object rows = rs[nb::int_(0)];
        print(std::to_string(nb::len(rows)) + " rows; " + text_of(imp("json").attr("dumps")(rs[nb::int_(1)])));
    }
    print(qh7py::repr(t.attr("stats")()));
    return 0;
}

}  // namespace

QH7_MODULE(qh7_table, m) {
    qh7py::install(m);
    g_module = m.ptr();
    nb::object os = imp("os");
    nb::object file = m.attr("__file__");
    nb::object here = os.attr("path").attr("dirname")(os.attr("path").attr("dirname")(os.attr("path").attr("abspath")(file)));
    m.attr("MANIFEST") = "_manifest.json";
    m.attr("HERE") = here;
    m.attr("COMPRESS_TIMEOUT") = 3600.0;
    nb::object path = imp("sys").attr("path");
    path.attr("insert")(0, here);

    nb::class_<Table>(m, "AppendableTable")
        .def("__init__", &table_init, nb::arg("directory"), nb::arg("row_group").none() = nb::none())
        .def_rw("dir", &Table::dir)
        .def_rw("row_group", &Table::row_group)
        .def_rw("mpath", &Table::mpath)
        .def_rw("manifest", &Table::manifest)
        .def("_load", [](Table& t) { return load(t); })
        .def("_save", [](Table& t) { save(t); })
        .def("_next_id", [](Table& t) { return next_id(t); })
        .def("_chain", [](Table& t, nb::object op, nb::object detail) { chain(t, op, detail); }, nb::arg("op"),
             nb::arg("detail"))
        .def("verify_chain", &verify_chain)
        .def("_tidy", [](Table& t) { writer_guard(t, true); })
        .def("append_csv", &append_csv, nb::arg("csv_path"), nb::arg("header").none() = false,
             nb::arg("delim").none() = nb::none(), nb::kw_only(), nb::arg("reread") = false,
             nb::arg("again") = false)
        .def("segment_paths", &segment_paths)
        .def("segments_as_of", &segments_as_of, nb::arg("event_idx"))
        .def("scan_as_of", &scan_as_of, nb::arg("event_idx"), nb::arg("where").none() = nb::none(),
             nb::arg("select").none() = nb::none())
        .def("scan", &scan, nb::arg("where").none() = nb::none(), nb::arg("select").none() = nb::none())
        .def("extract", &extract, nb::arg("out_qh7"), nb::arg("where").none() = nb::none(),
             nb::arg("select").none() = nb::none(), nb::arg("as_of").none() = nb::none())
        .def("compact", &compact, nb::arg("upto").none() = nb::none())
        .def("restore_segment", &restore_segment, nb::arg("file"), nb::arg("out_path"))
        .def("verify_immutable", &verify_immutable)
        .def("stats", &stats);

    m.def("_count_rows", [](nb::object csv_path) { return rows_of(path_of(csv_path)); }, nb::arg("csv_path"));
    m.def("main", &table_main);
    qh7py::def_entry(m, "qh7_table");
}
