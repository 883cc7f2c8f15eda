// Bindings of qh7_table: the appendable table (manifest, hash-chained history, appends through
// the command line as a child process, compaction, integrity and totals) and the module; the
// readers and the small command line are bound in qh7_table_read_py.cpp.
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
#include "common/fileio.hpp"
#include "common/json_node.hpp"
#include "common/ledger.hpp"
#include "common/paths.hpp"
#include "common/spool.hpp"
#include "common/stop.hpp"
#include "common/tmpwrite.hpp"
#include "common/workfile.hpp"
#include "py/program_exit.hpp"
#include "py/escapes.hpp"
#include "py/binding_kit.hpp"
#include "py/json_py.hpp"
#include "py/pyops.hpp"
#include "py/stop_py.hpp"
#include "qh7_table.hpp"
#include "qh7_table_manifest.hpp"
#include "qh7_table_run.hpp"
#include "qh7_table_compact.hpp"
#include "qh7_table_py.hpp"

namespace nb = nanobind;
using namespace qh7py;
namespace tb = qh7::table;
namespace lg = qh7::ledger;

namespace qh7table_py {

namespace {
PyObject* g_module = nullptr;
}  // namespace

nb::object mod_attr(const char* name) { return qh7py::ops::attr(g_module, name); }

bool has_key(nb::handle d, const char* k) {
    int t = PySequence_Contains(d.ptr(), nb::str(k).ptr());
    if (t < 0) throw nb::python_error();
    return t == 1;
}

qh7::json::Node snapshot(nb::handle v) {
    return qh7::json::parse_node(qh7py::json::dumps_utf8(v, qh7::json::Format::compact(false), JSON_DEPTH), JSON_DEPTH);
}
nb::object to_py(const qh7::json::Node& v) {
    return qh7py::json::loads(utf8_str(qh7::json::dump_node(v, qh7::json::Format::compact(false))), JSON_DEPTH);
}
nb::object parse_text(const std::string& text) { return qh7py::json::loads(decode_strict(text, "utf-8"), JSON_DEPTH); }
nb::object join(nb::handle dir, const std::string& name) { return fs_str(tb::join_path(path_of(dir), name)); }
std::string checked_name(nb::handle name) { return tb::checked_name(snapshot(name)); }

namespace {

std::string now_stamp() { return lg::utc_stamp(std::time(nullptr)); }


std::string join_path(nb::handle dir, nb::handle name) { return tb::join_path(path_of(dir), path_of(name)); }

uint64_t rows_of(const std::string& path) { return unlocked([&] { return tb::count_rows(path); }); }

// The manifest's faults said with the interpreter's repr of the value at fault; a time travel
// to a point whose segments are gone is a FileNotFoundError of its own sentence.
void translate_manifest_faults(const std::exception_ptr& p, void*) {
    try {
        std::rethrow_exception(p);
    } catch (const tb::ManifestFault& e) {
        std::string msg = e.head + qh7py::repr(to_py(e.value)) + e.tail;
        PyErr_SetString(PyExc_ValueError, msg.c_str());
    } catch (const tb::Reclaimed& e) {
        PyErr_SetString(PyExc_FileNotFoundError, e.what());
    }
}

// ---------------------------------------------------------------- the table
nb::object load(Table& t) {
    std::string mp = path_of(t.mpath);
    auto text = lg::read_if_exists(mp);
    if (text) {
        t.disk_text = *text;
        return parse_text(*text);
    }
    t.disk_text.reset();
    return to_py(tb::new_manifest(now_stamp()));
}

void save(Table& t) {
    std::string data = qh7py::json::dumps_utf8(t.manifest, qh7::json::Format::indented(2), JSON_DEPTH);
    std::string mp = path_of(t.mpath);
    unlocked([&] { qh7::io::write_atomic(mp, data, true); });
    // Renamed into place, the manifest is the table's: a failure to flush its folder from here
    // on no longer undoes the change, and this instance holds what the disk holds.
    t.disk_text = data;
    unlocked([&] { qh7::io::fsync_dir(tb::parent_dir(mp)); });
}

nb::object next_id(Table& t) {
    nb::object nid = to_py(tb::peek_next_id(snapshot(t.manifest)));
    t.manifest["next_id"] = nid + nb::int_(1);
    return nid;
}

void chain(Table& t, nb::handle op, nb::handle detail) {
    nb::object m = t.manifest;
    if (!has_key(m, "events")) m["events"] = nb::list();
    nb::object events = m["events"];
    std::string prev(lg::GENESIS);
    if (nb::len(events)) prev = text_of(events[nb::int_(-1)]["chain"]);
    std::string at = now_stamp(), o = text_of(op), d = text_of(detail);
    // the event as the ledger writes one: {"op", "detail", "prev", "chain", "at"}
    events.attr("append")(parse_text(lg::event_line(o, d, prev, lg::event_chain(prev, o, d, at), at)));
}

bool verify_chain(Table& t) { return tb::verify_chain(snapshot(t.manifest)); }

// The manifest in hand as the rules read it; none when it holds what no manifest holds.
std::optional<tb::Node> current_manifest(Table& t) {
    try {
        return snapshot(t.manifest);
    } catch (nb::python_error& e) {
        if (!(e.matches(PyExc_TypeError) || e.matches(PyExc_ValueError))) throw;
    }
    return std::nullopt;
}

// What killed writers left in the table directory, removed under the lock.
void remove_stale(Table& t, const tb::FileLock& lock) {
    std::string dir = path_of(t.dir), mp = path_of(t.mpath);
    auto cur = current_manifest(t);
    unlocked([&] { tb::remove_left_behind(dir, qh7::paths::basename(mp), cur ? &*cur : nullptr, t.disk_text, lock.taken()); });
}

// The writers' guard: the lock, then the manifest on disk compared with what this instance
// last loaded or saved (with `reread`, read afresh instead: a writer that holds nothing of the
// manifest it loaded, such as one append of the command line, takes what is there), then what
// killed writers before it left behind.
std::unique_ptr<tb::FileLock> writer_guard(Table& t, bool reread = false) {
    std::string lock_path = path_of(t.mpath) + ".lock";
    auto lock = unlocked([&] { return std::make_unique<tb::FileLock>(lock_path); });
    auto now = lg::read_if_exists(path_of(t.mpath));
    if (reread && now != t.disk_text) t.manifest = load(t);
    else if (now != t.disk_text)
        raise_from(PyExc_RuntimeError, tb::CHANGED_BY_ANOTHER_WRITER);
    remove_stale(t, *lock);
    return lock;
}

void sweep_leftovers(Table& t) {
    std::string dir = path_of(t.dir), mp = path_of(t.mpath);
    auto cur = current_manifest(t);
    unlocked([&] { tb::sweep_leftovers(dir, mp, cur ? &*cur : nullptr, t.disk_text); });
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

// Runs the interpreter's signal handlers that are due (from plain work without the lock): an
// error one of them raises ends that work.
void check_signals() {
    nb::gil_scoped_acquire held;
    if (PyErr_CheckSignals() != 0) throw nb::python_error();
}

nb::object segment_name_obj(nb::handle nid) { return nb::str("seg_{:06d}.qh7").attr("format")(nid); }

// ---------------------------------------------------------------- how a batch splits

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
}  // namespace

std::string delim_problem(nb::handle delim) {
    if (!truthy(delim)) return "must not be empty";
    nb::object c = delim_char(delim);
    if (c.is_none() || nb::len(c) != 1 || c.equal(nb::str("\n")) || c.equal(nb::str("\r")))
        return "must be one character other than a line end, not " + qh7py::repr(delim);
    return "";
}

namespace {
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
        return tb::manifest_lists(lg::read_if_exists(path_of(t.mpath)), seg, digest);
    } catch (const qh7::OSError&) {
        return false;
    }
}

// A failure after the manifest took the segment: the rows are in the table, and the error says
// so, so that nobody appends them again. An OSError keeps its errno.
[[noreturn]] void committed_failure(const std::string& seg, uint64_t rows, nb::object err, const std::string& why) {
    std::string msg = tb::committed_failure_text(seg, rows, why);
    if (err.is_valid() && !err.is_none()) qh7py::raise_os_error_saying(nb::cast<int>(err), msg);
    raise_from(PyExc_RuntimeError, msg);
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
        std::string beside = tb::join_path(path_of(t.dir), "batch");
        spool = unlocked([&] { return tb::spool_batch(given, beside, check_signals); });
        batch = fs_str(spool->spill_path());
        label = fs_str(spool->label());
    } else {
        builtin("open")(csv_path, "rb").attr("close")();
        label = fs_str(qh7::paths::basename(given));
    }
    std::string batch_digest;
    const std::string batch_path = path_of(batch);
    uint64_t rows = unlocked([&] { return tb::count_rows_sha256(batch_path, &batch_digest); });
    if (rows == 0) raise_from(PyExc_RuntimeError, text_of(label) + " is empty: no rows to append");
    auto lock = writer_guard(t, reread);
    // A batch the table holds already (appended twice, or appended again after a run that
    // was killed once its segment was in) is refused unless asked for.
    if (!again) {
        std::vector<tb::Holder> hs = tb::holders_of(snapshot(t.manifest), batch_digest);
        if (!hs.empty())
            raise_from(PyExc_RuntimeError, text_of(label) + " is already in the table as " + tb::holders_text(hs) +
                                               "; to take it once more, append it with --again");
    }
    nb::object nid = next_id(t);
    nb::object seg = segment_name_obj(nid);
    tb::SegmentJob job;
    job.segment = tb::join_path(path_of(t.dir), checked_name(seg));
    job.work = join_path(t.dir, nb::str(".append-{}-{}.tmp").attr("format")(nid, utf8_str(tb::random_hex(8))));
    std::string row_group;
    if (!t.row_group.is_none() && truthy(t.row_group)) row_group = path_of(builtin("str")(t.row_group));
    job.argv = tb::compress_argv(path_of(imp("sys").attr("executable")), batch_path, job.work,
                                 split_options(batch, delim, segment_paths(t)), row_group);
    job.env = tb::child_environment(path_of(mod_attr("HERE")));
    nb::object timeout = mod_attr("COMPRESS_TIMEOUT");
    job.timeout = timeout.is_none() ? -1.0 : nb::cast<double>(nb::float_(timeout));
    if (!timeout.is_none()) job.timeout_text = text_of(builtin("str")(timeout));
    tb::Made made = unlocked([&] {
        return tb::make_segment(job, check_signals, [](const std::string& b) {
            nb::gil_scoped_acquire held;  // the child's words as text, undecodable bytes replaced
            return text_of(nb::bytes(b.data(), b.size()).attr("decode")("utf-8", "replace"));
        });
    });
    const std::string& digest = made.sha256;
    nb::dict rec = nb::cast<nb::dict>(to_py(tb::append_record(snapshot(nid), text_of(seg), rows, made, now_stamp(), snapshot(label),
                                                               batch_digest)));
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

// How the answers of a merged file differ from the victims' (rows and column names): "" for none.
std::string answer_change(const Answer& after, nb::handle before_rows, nb::handle before_names) {
    size_t nb_ = nb::len(before_rows), na = nb::len(after.rows);
    if (!after.names.equal(before_names))
        return "the columns would be named " + qh7py::repr(after.names) + ", not " + qh7py::repr(before_names);
    if (na != nb_) return std::to_string(nb_) + " rows before, " + std::to_string(na) + " after";
    for (size_t i = 0; i < na; ++i) {
        if ((i & 0xFFF) == 0) qh7::stop::check();
        nb::object b = nb::borrow(before_rows)[i];
        if (!nb::object(after.rows[i]).equal(b))
            return "row " + std::to_string(i + 1) + " would read " + qh7py::repr(after.rows[i]) + ", not " + qh7py::repr(b);
    }
    return "";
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
    std::vector<tb::Node> vvals;
    for (nb::handle v : victims) vvals.push_back(snapshot(v));
    std::string dir = path_of(t.dir);
    std::vector<tb::Victim> vs = tb::victims_of(dir, vvals);
    nb::object want_rows = nb::int_(0);
    tb::Node idv = tb::Node::array();
    for (size_t i = 0; i < vvals.size(); ++i) {
        want_rows = want_rows + victims[i]["rows"];
        idv.push(vvals[i].at("id"));
    }
    // What the table answers of the victims now, and the names the first named one gives the
    // table's columns: the merged segment must answer the same.
    nb::list before_rows;
    nb::object before_names = nb::none();
    nb::object qh7 = imp("qh7");
    tb::CompactIo io;
    io.decompress = [&](const std::string& archive, const std::string& out) {
        nb::gil_scoped_acquire held;
        qh7.attr("decompress")(fs_str(archive), fs_str(out));
    };
    io.compress = [&](const std::string& in, const std::string& out, const std::vector<std::string>& victim_files) {
        nb::gil_scoped_acquire held;
        nb::list victim_paths;
        for (auto& v : victim_files) victim_paths.append(fs_str(v));
        Split sp = split_of(fs_str(in), nb::none(), victim_paths);  // the merged rows split as their batches did
        nb::dict how;
        how["row_group"] = t.row_group;
        how["keep_queryable"] = nb::bool_(true);
        how["quiet"] = nb::bool_(true);
        if (sp.ok && !sp.actual.equal(nb::str(","))) how["delimiter"] = sp.actual;
        qh7.attr("compress")("qcolumnar", fs_str(in), fs_str(out), **how);
    };
    io.answer_before = [&](const std::string& segment) {
        nb::gil_scoped_acquire held;
        Answer a = answer_of(fs_str(segment));
        before_rows.attr("extend")(a.rows);
        if (before_names.is_none()) before_names = a.names;
        return !a.names.is_none();
    };
    io.answer_change = [&](const std::string& merged) {
        nb::gil_scoped_acquire held;
        return answer_change(answer_of(fs_str(merged)), before_rows, before_names);
    };
    io.rows_match = [&](uint64_t lines) {
        nb::gil_scoped_acquire held;
        return nb::int_(lines).equal(want_rows);
    };
    io.want_rows_text = text_of(builtin("str")(want_rows));
    io.next_id = [&] {
        nb::gil_scoped_acquire held;
        return snapshot(next_id(t));
    };
    tb::Compacted c = unlocked([&] { return tb::compact_segments(dir, vs, io); });
    nb::object rec = to_py(tb::compacted_record(c, snapshot(want_rows), idv, vvals, now_stamp()));
    nb::list rest;
    rest.append(rec);
    for (nb::handle r : nb::iter(segs[nb::slice(upto, nb::none(), nb::none())])) rest.append(r);
    t.manifest["segments"] = rest;
    chain(t, nb::str("compact"), utf8_str(tb::compact_detail(c, idv)));
    save_via(t);
    // The compaction is made: a victim or work file that cannot be removed now (a victim
    // already gone is no failure) is left to the next writer, or the next compaction, whose
    // sweep takes it.
    for (auto& v : vs) ::unlink(v.path.c_str());
    return rec;
}

// Restores a current segment's batch (the joined batches of a merged one) to `out_path`.
void restore_segment(Table& t, nb::object file, nb::object out_path) {
    tb::Node rec = snapshot(record_of(t, file));
    std::string name = tb::checked_name(rec.at("file"));
    std::vector<tb::HeldLine> held = tb::held_lines(rec);
    nb::object qh7 = imp("qh7");
    nb::object seg = join(t.dir, name);
    if (held.empty()) {
        qh7.attr("decompress")(seg, out_path);
        return;
    }
    std::string dir = path_of(t.dir);
    unlocked([&] {
        tb::restore_held(
            dir, name, held,
            [&](const std::string& restore) {
                nb::gil_scoped_acquire held_lock;
                qh7.attr("decompress")(seg, fs_str(restore));
            },
            [&] {
                nb::gil_scoped_acquire held_lock;
                return path_of(out_path);
            });
    });
}

bool verify_immutable(Table& t) {
    tb::Node m = snapshot(t.manifest);
    std::string dir = path_of(t.dir);
    return unlocked([&] { return tb::segments_intact(dir, m); });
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
    qh7::io::make_dirs(path_of(directory));
    self->row_group = row_group;
    self->mpath = fs_str(join_path(directory, mod_attr("MANIFEST")));
    self->manifest = load(*self);
}

}  // namespace

}  // namespace qh7table_py

using namespace qh7table_py;

QH7_MODULE(qh7_table, m) {
    qh7py::install(m);
    g_module = m.ptr();
    qh7py::json::install();
    nb::register_exception_translator(translate_manifest_faults);
    nb::object here = fs_str(tb::modules_home(path_of(m.attr("__file__"))));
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
