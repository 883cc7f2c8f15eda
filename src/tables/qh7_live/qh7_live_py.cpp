// Bindings of qh7_live: a line stream on standard input sealed into segments of an appendable
// table every N lines, or when a line comes S seconds or more after the last seal.
//
// Standard input is read as bytes (descriptor 0) without the interpreter lock, and every
// whole line read is in its batch's file before anything else happens. An interrupt (Ctrl-C,
// or SIGTERM) stops the reading at once, also while the producer keeps the stream open and
// sends nothing; what was read is then sealed once more, unless the interrupt stopped a seal
// under way: that batch and the lines after it stay in one batch file, named on standard
// error, so that the run ends within moments. A batch whose append fails, or whose final
// seal is interrupted, is kept in its file and named likewise. The command ends with status
// 1 after a failure, 130 after Ctrl-C and 143 after SIGTERM. `qh7_table.AppendableTable` is
// looked up per run.
#include <nanobind/nanobind.h>
#include <Python.h>
#include <unistd.h>
#include <algorithm>
#include <cerrno>
#include <deque>
#include <string>
#include <vector>
#include "common/errors.hpp"
#include "common/ledger.hpp"
#include "common/paths.hpp"
#include "common/sha256.hpp"
#include "common/stop.hpp"
#include "common/fileio.hpp"
#include "common/tmpwrite.hpp"
#include "py/program_exit.hpp"
#include "py/duration_py.hpp"
#include "py/binding_kit.hpp"
#include "py/service_stop.hpp"
#include "py/stop_py.hpp"
#include "qh7_live.hpp"
#include "../qh7_table/qh7_table_manifest.hpp"
#include "../qh7_table/qh7_table_run.hpp"

namespace nb = nanobind;
using namespace qh7py;
namespace lv = qh7::live;

namespace {

nb::object imp(const char* name) { return nb::module_::import_(name); }

using lv::Batch;


struct Run {
    nb::object t, dir, cls, row_group;
    std::string dirp;          // the table folder's path
    Batch cur;                 // the batch being filled
    std::deque<Batch> ready;   // batches that are full and wait for their seal, oldest first
    lv::Sealer sealer;         // the seals, their totals and what the user is told of them
    nb::object rec;            // what the table said of the segment of the last append
    bool quiet = false;
    int interrupts = 0;  // counted by the run's own interrupt handler (SIGINT, SIGTERM)
    int seen = 0;        // how many of them had come when reading stopped
    bool terminated = false;  // one of them was SIGTERM
    std::optional<lv::Batching> batching;
};

// Whether the last run of this process was stopped by SIGTERM or by SIGINT (its command then
// ends with 143 or 130).
bool g_terminated = false;
bool g_interrupted = false;

size_t n_segments(nb::handle t) { return nb::len(nb::object(nb::object(t.attr("manifest"))["segments"])); }

// The table's manifest file in `table_dir`.
std::string manifest_path(nb::handle table_dir) {
    return qh7::table::join_path(path_of(table_dir), path_of(imp("qh7_table").attr("MANIFEST")));
}

// Another writer appended to or compacted the table since this run last saw it: the table is
// opened afresh, and the append tried again on what the manifest now holds.
bool changed_by_another_writer(nb::python_error& e) {
    if (!e.matches(PyExc_RuntimeError)) return false;
    try {
        return utf8_of(nb::str(e.value())) == qh7::table::CHANGED_BY_ANOTHER_WRITER;
    } catch (nb::python_error&) {
        return false;
    }
}

// A line added to the notes of an error being raised; a note that cannot be added is left out.
void add_note(nb::python_error& e, const std::string& line) {
    try {
        e.value().attr("add_note")(utf8_str(line));
    } catch (nb::python_error&) {
    }
}

// While the run lasts, an interrupt (SIGINT, and SIGTERM, a service manager's stop) raises
// nothing where the signal lands (a read, a child's wait, the hashing or saving of an append,
// a destructor of the interpreter's): the run's handler counts it, and the process's stop
// flag goes up at once (common/stop.hpp), which wakes the read of standard input and stops
// the compressor child of a seal under way. The run acts on it at the points where it looks:
// after every read and after every seal. A second interrupt during the final seal stops that
// one. SIGINT is taken over also when the run was started with it ignored (a supervisor's
// `kill -INT` of a job that a shell put in the background is how such a service is stopped),
// SIGTERM from the system's default; a SIGTERM ignored or handled otherwise is not this
// run's to change.
class InterruptFlag : public qh7py::CountedSignals {
public:
    explicit InterruptFlag(Run& r)
        : qh7py::CountedSignals([run = &r](bool term) {
              ++run->interrupts;
              if (term) run->terminated = g_terminated = true;
              else g_interrupted = true;
          }) {}
};

// Runs the signal handlers that are due; true when the run has been interrupted.
bool interrupted(Run& r) {
    if (PyErr_CheckSignals() != 0) throw nb::python_error();
    return r.interrupts > 0 || qh7::stop::requested();
}

// Before the final seal: an interrupt that came since reading stopped is raised now; one that
// comes during the seal stops it.
void hand_back(Run& r) {
    if (PyErr_CheckSignals() != 0) throw nb::python_error();
    if (r.interrupts > r.seen || qh7::stop::requested()) {
        PyErr_SetNone(PyExc_KeyboardInterrupt);
        throw nb::python_error();
    }
}

// Puts what a batch holds and its file does not yet into its file, made with its first bytes.
void store(Run& r, Batch& b) {
    nb::gil_scoped_release unlocked;
    lv::store(r.dirp, b);
}

// A batch that is done with: in the table, or kept in its file and named.
void drop(Batch& b) { b = Batch(); }

// Seals a batch as one segment (qh7::live::Sealer). `last`: the seal after reading has stopped;
// the interrupt handlers go back first, and an interrupt from then on ends the run with the
// batch kept in its file.
void seal(Run& r, Batch& b, bool last = false) {
    nb::gil_scoped_release unlocked;
    r.sealer.seal(b, *r.batching, last);
}

// The table of a run as its seals use it, each call with the interpreter lock.
void fill_sealer(Run& r) {
    lv::Sealer& s = r.sealer;
    s.dir = r.dirp;
    s.quiet = r.quiet;
    s.manifest_path = [&r] {
        nb::gil_scoped_acquire held;
        return manifest_path(r.dir);
    };
    s.hand_back = [&r] {
        nb::gil_scoped_acquire held;
        hand_back(r);
    };
    s.append = [&r](const std::string& batch) {
        nb::gil_scoped_acquire held;
        // Every batch of a stream is its own, also one whose lines repeat an earlier one's.
        r.rec = r.t.attr("append_csv")(fs_str(batch), nb::arg("again") = true);
    };
    s.sealed = [&r] {
        nb::gil_scoped_acquire held;
        nb::object rec = std::move(r.rec);
        nb::object seg_rows = rec["rows"], seg_bytes = rec["bytes"], seg_id = rec["id"];
        return lv::Sealed{nb::cast<uint64_t>(seg_rows), nb::cast<uint64_t>(seg_bytes), utf8_of(nb::str(seg_id))};
    };
    s.segments = [&r] {
        nb::gil_scoped_acquire held;
        return n_segments(r.t);
    };
    s.reopen = [&r] {
        nb::gil_scoped_acquire held;
        r.t = r.cls(r.dir, nb::arg("row_group") = r.row_group);
    };
    s.newest = [&r]() -> std::optional<std::pair<std::string, std::string>> {
        nb::gil_scoped_acquire held;
        nb::object mine = nb::object(nb::object(r.t.attr("manifest"))["segments"])[nb::int_(-1)];
        nb::object f = mine.attr("get")("file"), h = mine.attr("get")("sha256");
        if (PyUnicode_Check(f.ptr()) && PyUnicode_Check(h.ptr())) return std::make_pair(utf8_of(f), utf8_of(h));
        return std::nullopt;
    };
    s.fault_of = [](const std::exception_ptr& e) {
        nb::gil_scoped_acquire held;
        try {
            std::rethrow_exception(e);
        } catch (nb::python_error& err) {
            if (err.matches(PyExc_KeyboardInterrupt)) return lv::Fault::Interrupt;
            if (changed_by_another_writer(err)) return lv::Fault::Changed;
            return err.matches(PyExc_Exception) ? lv::Fault::Error : lv::Fault::Other;
        } catch (...) {
        }
        return lv::Fault::Foreign;
    };
    s.say_err = [](const std::string& line) {
        nb::gil_scoped_acquire held;
        print_err(line);
    };
    s.note = [](const std::exception_ptr& e, const std::string& line) {
        nb::gil_scoped_acquire held;
        try {
            std::rethrow_exception(e);
        } catch (nb::python_error& err) {
            add_note(err, line);
        } catch (...) {
        }
    };
    s.say = [](const std::string& line) {
        nb::gil_scoped_acquire held;
        print(line);
        qh7py::flush_stdout();
    };
}

// A run that ends by an error names every batch it read and could not seal: each stays in its file.
void name_kept(Run& r, nb::python_error* e) {
    for (const std::string& line : lv::release_kept(r.ready, r.cur)) {
        if (!r.quiet) {
            print_err(line);
        } else if (e) {
            add_note(*e, line);
        }
    }
}

// The batches that earlier runs on this table left unappended, each named in one line until
// the user appends or removes it; none is appended unasked.
void name_unsealed(nb::handle table_dir) {
    std::string dir = path_of(table_dir), text = utf8_of(nb::str(table_dir)), mp = manifest_path(table_dir);
    std::vector<std::string> said;
    {
        nb::gil_scoped_release unlocked;
        said = lv::earlier_batches(dir, text, mp);
    }
    for (auto& line : said) print_err(line);
}

nb::object run(nb::object table_dir, nb::object batch_lines, nb::object batch_secs, nb::object row_group, bool quiet) {
    nb::object cls = imp("qh7_table").attr("AppendableTable");
    Run r;
    r.t = cls(table_dir, nb::arg("row_group") = row_group);
    r.dir = table_dir;
    r.cls = cls;
    r.row_group = row_group;
    r.dirp = path_of(table_dir);
    qh7::io::make_dirs(r.dirp);
    // What killed writers of the table left (an append's work files) goes before this run
    // starts, as the table's next writer would remove it.
    if (PyObject_HasAttrString(r.t.ptr(), "_tidy")) r.t.attr("_tidy")();
    name_unsealed(table_dir);
    r.sealer.t0 = lv::wall_clock();
    r.quiet = quiet;
    fill_sealer(r);
    double limit_secs = nb::cast<double>(nb::float_(batch_secs));
    std::optional<long long> lim;  // none: no batch is ever full by its lines
    {
        int overflow = 0;
        long long v = PyLong_AsLongLongAndOverflow(nb::int_(batch_lines).ptr(), &overflow);
        if (PyErr_Occurred()) throw nb::python_error();
        if (overflow <= 0) lim = overflow < 0 ? 0 : v;
    }
    r.batching.emplace(lim, limit_secs);
    lv::LineSplitter split;
    lv::ReadHooks hooks;
    hooks.read = [](char* buf, size_t n, int& err) {
        nb::gil_scoped_release unlocked;
        long got = lv::read_unless_stopped(0, buf, n);
        if (got < 0) err = errno;
        return got;
    };
    hooks.interrupted = [&] { return interrupted(r); };
    hooks.store = [&](Batch& b) { store(r, b); };
    hooks.seal = [&](Batch& b) { seal(r, b); };
    InterruptFlag flag(r);
    // The signals also raise the stop flag, at once, whatever the interpreter is doing.
    qh7py::StopOnSignal stop_on_signal;
    try {
        try {
            lv::read_batches(*r.batching, split, r.cur, r.ready, hooks);
        } catch (nb::python_error& e) {
            if (!e.matches(PyExc_KeyboardInterrupt)) throw;
        }
        r.seen = r.interrupts;
        // What is left (full batches that an interrupt kept from their seals, the batch being
        // filled, a last line without its line feed) is sealed once, as one batch, in the file
        // of the oldest of them.
        {
            nb::gil_scoped_release unlocked;
            lv::gather_left(r.dirp, split, r.cur, r.ready, [&](Batch& b) { lv::store(r.dirp, b); });
        }
        if (r.sealer.abandoned) {
            // A seal under way was stopped: sealing it again now would take as long as it did.
            // Every line read stays in one batch file, which later runs name until it is
            // appended.
            std::string line =
                r.cur.written ? lv::kept_line("interrupted", r.cur.path, r.cur.lines_in_file()) : std::string();
            drop(r.cur);
            PyErr_SetNone(PyExc_KeyboardInterrupt);
            nb::python_error stopped;
            if (!line.empty() && !r.quiet) print_err(line);
            else if (!line.empty()) stopped.value().attr("add_note")(utf8_str(line));
            throw stopped;
        }
        // A later interrupt stops the final seal; the user is told so before it starts.
        qh7::stop::g_flags->requested.store(0);
        if (r.interrupts > 0 && !r.quiet && r.cur.lines > 0)
            print_err(lv::sealing_line(r.terminated, uint64_t(r.cur.lines)));
        seal(r, r.cur, true);
    } catch (nb::python_error& e) {
        name_kept(r, &e);
        throw;
    } catch (...) {
        name_kept(r, nullptr);
        throw;
    }
    if (!quiet) {
        bool ok = nb::cast<bool>(r.t.attr("verify_chain")());
        print(r.sealer.totals.ended_line(n_segments(r.t), ok));
        qh7py::flush_stdout();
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
        g_terminated = g_interrupted = false;
        run(a.attr("table_dir"), a.attr("batch_lines"), a.attr("batch_secs"), a.attr("row_group"), false);
    } catch (nb::python_error& e) {
        // Interrupted during a seal, or after reading had stopped (the final seal, the end report).
        if (!e.matches(PyExc_KeyboardInterrupt)) throw;
        system_exit(g_terminated ? 143 : 130);
    }
    // Stopped by a signal: everything read is sealed, and the status says how the run ended.
    if (g_terminated) system_exit(143);
    if (g_interrupted) system_exit(130);
}

}  // namespace

QH7_MODULE(qh7_live, m) {
    qh7py::install(m);
    nb::object here = fs_str(qh7::table::modules_home(path_of(m.attr("__file__"))));
    m.attr("HERE") = here;
    imp("sys").attr("path").attr("insert")(0, here);
    m.def("run", &run, nb::arg("table_dir"), nb::arg("batch_lines") = 50000, nb::arg("batch_secs") = 30.0,
          nb::arg("row_group").none() = nb::none(), nb::arg("quiet") = false);
    m.def("main", &live_main);
    qh7py::def_entry(m, "qh7_live");
}
