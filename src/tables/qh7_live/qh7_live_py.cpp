// Bindings of qh7_live: a line stream on standard input sealed into segments of an appendable
// table every N lines, or when a line comes S seconds or more after the last seal.
//
// Standard input is read as bytes (descriptor 0) without the interpreter lock. An interrupt
// stops the reading once every byte read is in the buffer and the seal under way is done, and
// what is buffered is sealed once more. A batch whose append fails, or whose final seal is
// interrupted, is kept in its file and named on standard error (the command then ends with
// status 1, or 130). `qh7_table.AppendableTable` is looked up per run.
#include <nanobind/nanobind.h>
#include <Python.h>
#include <unistd.h>
#include <algorithm>
#include <cerrno>
#include <string>
#include <vector>
#include "common/errors.hpp"
#include "common/ledger.hpp"
#include "common/sha256.hpp"
#include "common/tmpwrite.hpp"
#include "py/frontdoor.hpp"
#include "py/duration_py.hpp"
#include "py/kit.hpp"
#include "qh7_live.hpp"

namespace nb = nanobind;
using namespace qh7py;
namespace lv = qh7::live;

namespace {

nb::object imp(const char* name) { return nb::module_::import_(name); }

struct Run {
    nb::object t, dir, cls, row_group;
    std::string buf;  // the lines since the last seal, byte for byte
    size_t lines = 0;
    // A quoted field holding a line break keeps its record in one segment: the seal waits while
    // the double quotes since the last seal are odd in number (a record is open), for at most
    // one more batch of lines, as text that is not CSV would hold it open for good.
    bool open = false;
    size_t held = 0;
    double t_batch = 0, t0 = 0;
    nb::object total_rows = nb::int_(0), total_in = nb::int_(0), total_out = nb::int_(0);
    bool quiet = false;
    int interrupts = 0;  // counted by the run's own interrupt handler
    int seen = 0;        // how many of them had come when reading stopped
};

size_t n_segments(nb::handle t) { return nb::len(nb::object(nb::object(t.attr("manifest"))["segments"])); }

// The segment of the table (as its manifest on disk lists it) that was made from a batch of
// this name and digest, or "" when none was: whether a batch is in the table already.
// With `file` given, the segment of that file name and that segment digest instead (a record
// made by a table that notes no source).
std::string segment_made_from(nb::handle table_dir, const std::string& name, const std::string& digest,
                              const std::string& file = std::string()) {
    try {
        nb::object mp = imp("os.path").attr("join")(table_dir, imp("qh7_table").attr("MANIFEST"));
        auto text = qh7::ledger::read_if_exists(path_of(mp));
        if (!text) return "";
        nb::object m = imp("json").attr("loads")(decode_strict(*text, "utf-8"));
        for (nb::handle r : nb::iter(m.attr("get")("segments", nb::list()))) {
            if (!PyDict_Check(r.ptr())) continue;
            nb::object src = r.attr("get")("source"), f = r.attr("get")("file");
            if (!file.empty()) {
                nb::object h = r.attr("get")("sha256");
                if (PyUnicode_Check(f.ptr()) && PyUnicode_Check(h.ptr()) && utf8_of(f) == file && utf8_of(h) == name)
                    return file;
                continue;
            }
            if (!PyDict_Check(src.ptr()) || !PyUnicode_Check(f.ptr())) continue;
            nb::object n = src.attr("get")("name"), h = src.attr("get")("sha256");
            if (PyUnicode_Check(n.ptr()) && PyUnicode_Check(h.ptr()) && utf8_of(n) == name && utf8_of(h) == digest)
                return utf8_of(f);
        }
    } catch (nb::python_error& e) {
        if (!e.matches(PyExc_Exception)) throw;  // an unreadable manifest holds no batch
    }
    return "";
}

std::string base_name(const std::string& p) {
    size_t s = p.rfind('/');
    return s == std::string::npos ? p : p.substr(s + 1);
}

// Another writer appended to or compacted the table since this run last saw it: the table is
// opened afresh, and the append tried again on what the manifest now holds.
bool changed_by_another_writer(nb::python_error& e) {
    if (!e.matches(PyExc_RuntimeError)) return false;
    try {
        return utf8_of(nb::str(e.value())) == "manifest changed by another writer -- reopen the table";
    } catch (nb::python_error&) {
        return false;
    }
}

void flush_stdout() { imp("sys").attr("stdout").attr("flush")(); }

// While lines are read, an interrupt only raises the run's flag: wherever the signal lands
// (a read, a child's wait, the hashing or saving of an append, a destructor of the
// interpreter's), nothing is raised there, and the run acts on it at the points where it
// looks: after every read and after every seal. The previous handler comes back for the
// final seal, so that a second interrupt stops that one.
class InterruptFlag {
public:
    explicit InterruptFlag(Run& r) {
        nb::object th = imp("threading");
        if (!nb::object(th.attr("current_thread")()).is(th.attr("main_thread")())) return;
        sig_ = imp("signal");
        nb::object prev = sig_.attr("getsignal")(sig_.attr("SIGINT"));
        if (!PyCallable_Check(prev.ptr())) return;  // ignored or left to the system: not ours to change
        Run* run = &r;
        nb::object handler = nb::cpp_function([run](nb::args) { ++run->interrupts; });
        sig_.attr("signal")(sig_.attr("SIGINT"), handler);
        prev_ = prev;
    }
    // Puts the previous handler back (once).
    void restore() {
        if (!prev_.is_valid()) return;
        nb::object prev = prev_;
        prev_ = nb::object();
        sig_.attr("signal")(sig_.attr("SIGINT"), prev);
    }
    ~InterruptFlag() {
        if (!prev_.is_valid()) return;
        PyObject *type, *value, *tb;
        PyErr_Fetch(&type, &value, &tb);
        try {
            restore();
        } catch (nb::python_error&) {
        }
        PyErr_Restore(type, value, tb);
    }
private:
    nb::object sig_, prev_;
};

// Runs the signal handlers that are due; true when the run has been interrupted.
bool interrupted(Run& r) {
    if (PyErr_CheckSignals() != 0) throw nb::python_error();
    return r.interrupts > 0;
}

// After reading: the previous handler back, and an interrupt that came since reading stopped
// (while the last batch was being put in its file) raised now.
void hand_back(Run& r, InterruptFlag& flag) {
    flag.restore();
    if (PyErr_CheckSignals() != 0) throw nb::python_error();
    if (r.interrupts > r.seen) {
        PyErr_SetNone(PyExc_KeyboardInterrupt);
        throw nb::python_error();
    }
}

// Seals the buffered lines as one segment. `last`: the seal after reading has stopped; the
// interrupt handler goes back once its batch is in its file, and an interrupt from then on
// ends the run with the batch kept there.
void seal(Run& r, InterruptFlag* last = nullptr) {
    if (r.lines == 0) {
        if (last) hand_back(r, *last);
        return;
    }
    // The batch goes to a work file beside the table, locked as long as this run has it: a
    // batch that this run does not get into the table stays where later runs name it.
    nb::object os = imp("os");
    nb::object made = imp("tempfile").attr("mkstemp")(nb::arg("suffix") = ".batch", nb::arg("prefix") = ".live-",
                                                      nb::arg("dir") = r.dir);
    nb::object path = made[1];
    std::string p = path_of(path);
    struct Fd {
        int fd;
        ~Fd() { ::close(fd); }
    } held{nb::cast<int>(made[0])};
    try {
        nb::gil_scoped_release unlocked;
        lv::lock_batch(held.fd);  // fresh and unique: no one else has it
        lv::write_all(held.fd, r.buf, p);
    } catch (...) {
        ::unlink(p.c_str());
        throw;
    }
    size_t before = n_segments(r.t);
    // A line the user is told beside the error `e`: on standard error, or quiet, as a note on the error.
    auto tell = [&](nb::python_error& e, const std::string& line) {
        if (!r.quiet) {
            print_err(line);
        } else {
            try {
                e.value().attr("add_note")(utf8_str(line));
            } catch (nb::python_error&) {
            }
        }
    };
    // The batch stays in its file; the user learns where.
    auto kept = [&](nb::python_error& e, const char* why) {
        tell(e, std::string("qh7_live: ") + why + "; batch kept: " + utf8_of(path) + " (" +
                    std::to_string(r.lines) + " lines)");
    };
    // Whether the table took this batch, as its manifest on disk says: the name of the segment
    // made from it, or "".
    const std::string digest = qh7::sha256_hex(r.buf);
    auto taken = [&] { return segment_made_from(r.dir, base_name(p), digest); };
    nb::object rec;
    try {
        if (last) hand_back(r, *last);
        for (int tries = 0;; ++tries) {
            try {
                // Every batch of a stream is its own, also one whose lines repeat an earlier one's.
                rec = r.t.attr("append_csv")(path, nb::arg("again") = true);
                break;
            } catch (nb::python_error& e) {
                if (tries >= 100 || !changed_by_another_writer(e)) throw;
            }
            r.t = r.cls(r.dir, nb::arg("row_group") = r.row_group);
            before = n_segments(r.t);
        }
    } catch (nb::python_error& e) {
        bool recorded = n_segments(r.t) > before;
        std::string seg = e.matches(PyExc_Exception) || e.matches(PyExc_KeyboardInterrupt) ? taken() : std::string();
        if (seg.empty() && recorded) {
            nb::object mine = nb::object(nb::object(r.t.attr("manifest"))["segments"])[nb::int_(-1)];
            nb::object f = mine.attr("get")("file"), h = mine.attr("get")("sha256");
            if (PyUnicode_Check(f.ptr()) && PyUnicode_Check(h.ptr()))
                seg = segment_made_from(r.dir, utf8_of(h), "", utf8_of(f));
        }
        if (!seg.empty() && !e.matches(PyExc_KeyboardInterrupt)) {
            // The rows are in the table: the batch is done, whatever failed after.
            ::unlink(p.c_str());
            r.buf.clear();
            r.lines = 0;
            r.open = false;
            r.held = 0;
            std::string line = "qh7_live: the batch is in the table as " + seg +
                               "; the error below came after (nothing to append again)";
            tell(e, line);
            throw;
        }
        if (recorded && seg.empty()) {
            // The record is in this instance's memory only (its save did not reach the disk):
            // the table is opened afresh, so that no later save writes it along with these
            // lines appended again.
            try {
                r.t = r.cls(r.dir, nb::arg("row_group") = r.row_group);
            } catch (nb::python_error& again) {
                if (!again.matches(PyExc_Exception)) throw;
            }
        }
        recorded = !seg.empty();
        if (e.matches(PyExc_KeyboardInterrupt)) {
            if (recorded) {
                // The segment made it into the table: the batch is done.
                ::unlink(p.c_str());
                r.buf.clear();
                r.lines = 0;
                r.open = false;
                r.held = 0;
            } else if (last) {
                kept(e, "interrupted");
            } else {
                // The child is gone with its file; the lines stay buffered for the final seal.
                ::unlink(p.c_str());
            }
            throw;
        }
        // Any other failure keeps the batch where the user can find it.
        kept(e, "append failed");
        throw;
    }
    size_t in_bytes = r.buf.size();
    r.buf.clear();  // sealed: never appended again
    r.lines = 0;
    r.open = false;
    r.held = 0;
    if (::unlink(p.c_str()) != 0) throw qh7::OSError(errno, p);
    r.total_rows = r.total_rows + rec["rows"];
    r.total_in = r.total_in + nb::int_(in_bytes);
    r.total_out = r.total_out + rec["bytes"];
    if (!r.quiet) {
        double dt = lv::wall_clock() - r.t0;
        nb::object fmax = imp("builtins").attr("max");
        nb::object ratio = nb::steal(PyNumber_TrueDivide(r.total_in.ptr(), fmax(r.total_out, 1).ptr()));
        if (!ratio.is_valid()) throw nb::python_error();
        nb::object rate = nb::steal(PyNumber_TrueDivide(r.total_rows.ptr(), nb::float_(std::max(dt, 1e-9)).ptr()));
        if (!rate.is_valid()) throw nb::python_error();
        nb::object line = nb::str("\r  sealed seg {}: {:,} rows total, {:,} -> {:,} B ({:.1f}x), {:,.0f} rows/s, queryable NOW")
                              .attr("format")(rec["id"], r.total_rows, r.total_in, r.total_out, ratio, rate);
        print(utf8_of(line));
        flush_stdout();
    }
    r.t_batch = lv::wall_clock();
}

// The batches that earlier runs on this table left unappended (killed, or their append
// failed): lines that arrived but were never acknowledged. Each is named in one line until the
// user appends or removes it; none is appended unasked.
void name_unsealed(nb::handle table_dir) {
    nb::object join = imp("os.path").attr("join");
    nb::list names = nb::cast<nb::list>(imp("os").attr("listdir")(table_dir));
    names.sort();
    for (nb::handle nm : names) {
        std::string n = path_of(nm);
        if (!lv::is_batch_name(n)) continue;
        nb::object p = join(table_dir, nm);
        long long lines = lv::unheld_batch_lines(path_of(p));
        if (lines < 0) continue;  // another run's, still in hand
        std::string ps = utf8_of(p);
        // A batch whose segment the table took (a run killed after the save, before it removed
        // the batch) is done: it goes.
        std::string digest, pb = path_of(p);
        try {
            nb::gil_scoped_release unlocked;
            digest = qh7::sha256_file_hex(pb);
        } catch (const qh7::OSError&) {
        }
        std::string seg = digest.empty() ? std::string() : segment_made_from(table_dir, n, digest);
        if (!seg.empty()) {
            if (lv::unheld_batch_lines(pb) >= 0 && ::unlink(pb.c_str()) == 0)
                print_err("qh7_live: batch of an earlier run already in the table as " + seg + " (" +
                          std::to_string(lines) + " lines); removed " + ps);
            continue;
        }
        print_err("qh7_live: unsealed batch of an earlier run kept: " + ps + " (" + std::to_string(lines) +
                  " lines, never appended); append it with: qh7_table " + utf8_of(nb::str(table_dir)) + " append " +
                  ps + " -- then remove it");
    }
}

nb::object run(nb::object table_dir, nb::object batch_lines, nb::object batch_secs, nb::object row_group, bool quiet) {
    nb::object cls = imp("qh7_table").attr("AppendableTable");
    Run r;
    r.t = cls(table_dir, nb::arg("row_group") = row_group);
    r.dir = table_dir;
    r.cls = cls;
    r.row_group = row_group;
    imp("os").attr("makedirs")(table_dir, nb::arg("exist_ok") = true);
    // What killed writers of the table left (an append's work files) goes before this run
    // starts, as the table's next writer would remove it.
    if (PyObject_HasAttrString(r.t.ptr(), "_tidy")) r.t.attr("_tidy")();
    name_unsealed(table_dir);
    r.t_batch = lv::wall_clock();
    r.t0 = lv::wall_clock();
    r.quiet = quiet;
    double limit_secs = nb::cast<double>(nb::float_(batch_secs));
    nb::object limit_lines = batch_lines;
    long long lim = 0;
    bool big = false;
    {
        int overflow = 0;
        lim = PyLong_AsLongLongAndOverflow(nb::int_(limit_lines).ptr(), &overflow);
        if (PyErr_Occurred()) throw nb::python_error();
        if (overflow > 0) big = true;
        if (overflow < 0) lim = 0;
    }
    lv::LineSplitter split;
    std::vector<char> chunk(1 << 16);
    std::string line;
    // Everything read and not yet sealed goes to the buffer for the final seal.
    auto keep_rest = [&] {
        while (split.next(line)) {
            r.buf += line;
            ++r.lines;
        }
        if (split.tail(line)) {
            r.buf += line;
            ++r.lines;
        }
    };
    InterruptFlag flag(r);
    try {
        bool stop = false;
        while (!stop) {
            long got;
            int err = 0;
            {
                nb::gil_scoped_release unlocked;
                got = lv::read_once(0, chunk.data(), chunk.size());
                if (got < 0) err = errno;
            }
            // The bytes read join the buffer before any interrupt is acted on.
            if (got > 0) split.feed(std::string_view(chunk.data(), size_t(got)));
            if (interrupted(r)) break;
            if (got < 0) {
                if (err == EINTR) continue;
                throw qh7::OSError(err, "<stdin>");
            }
            if (got == 0) break;  // a last line without its line feed is sealed with the rest
            while (split.next(line)) {
                r.buf += line;
                ++r.lines;
                if (std::count(line.begin(), line.end(), '"') % 2) r.open = !r.open;
                r.held = r.open ? r.held + 1 : 0;
                bool full = !big && (long long)r.lines >= lim;
                bool whole = !r.open || (!big && (long long)r.held > lim);
                if (whole && (full || lv::wall_clock() - r.t_batch >= limit_secs)) {
                    seal(r);
                    if (interrupted(r)) {
                        stop = true;
                        break;
                    }
                }
            }
        }
    } catch (nb::python_error& e) {
        if (!e.matches(PyExc_KeyboardInterrupt)) throw;
    }
    r.seen = r.interrupts;
    keep_rest();
    seal(r, &flag);
    if (!quiet) {
        bool ok = nb::cast<bool>(r.t.attr("verify_chain")());
        nb::object text = nb::str("\nstream ended: {:,} rows in {} segment(s); chain verified: {}")
                              .attr("format")(r.total_rows, n_segments(r.t), ok ? "True" : "False");
        print(utf8_of(text));
        flush_stdout();
    }
    return r.t;
}

void live_main() {
    nb::object ap = imp("argparse").attr("ArgumentParser")(nb::arg("prog") = "qh7_live");
    nb::object builtins = imp("builtins");
    ap.attr("add_argument")("table_dir");
    ap.attr("add_argument")("--batch-lines", nb::arg("type") = builtins.attr("int"), nb::arg("default") = 50000);
    ap.attr("add_argument")("--batch-secs", nb::arg("type") = qh7py::duration_arg(), nb::arg("default") = 30.0);
    ap.attr("add_argument")("--row-group", nb::arg("type") = builtins.attr("int"), nb::arg("default") = nb::none());
    nb::object a = ap.attr("parse_args")();
    // A batch of no lines would seal a segment for every line.
    if (nb::cast<long long>(builtins.attr("max")(-1, builtins.attr("min")(a.attr("batch_lines"), 1))) < 1)
        ap.attr("error")("argument --batch-lines: must be at least 1");
    nb::object rg = a.attr("row_group");
    if (!rg.is_none() && nb::cast<long long>(builtins.attr("max")(-1, builtins.attr("min")(rg, 1))) < 1)
        ap.attr("error")("argument --row-group: must be at least 1");
    try {
        run(a.attr("table_dir"), a.attr("batch_lines"), a.attr("batch_secs"), a.attr("row_group"), false);
    } catch (nb::python_error& e) {
        // Interrupted after reading had stopped (the final seal or the end report).
        if (!e.matches(PyExc_KeyboardInterrupt)) throw;
        system_exit(130);
    }
}

}  // namespace

QH7_MODULE(qh7_live, m) {
    qh7py::install(m);
    nb::object os = imp("os");
    nb::object here = os.attr("path").attr("dirname")(
        os.attr("path").attr("dirname")(os.attr("path").attr("abspath")(m.attr("__file__"))));
    m.attr("HERE") = here;
    imp("sys").attr("path").attr("insert")(0, here);
    m.def("run", &run, nb::arg("table_dir"), nb::arg("batch_lines") = 50000, nb::arg("batch_secs") = 30.0,
          nb::arg("row_group").none() = nb::none(), nb::arg("quiet") = false);
    m.def("main", &live_main);
    qh7py::def_entry(m, "qh7_live");
}
