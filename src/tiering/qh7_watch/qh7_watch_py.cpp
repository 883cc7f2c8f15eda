// Bindings of qh7_watch: the watcher of one folder tree (qh7_watch.cpp: the walk, the choice of
// settled files, the event ledger, the tiering of one file and the settling of what a killed
// run left).
//
// `qh7.auto_select`, `qh7.compress`, `qh7.decompress`, this module's `LEDGER` and `SKIP_EXT`
// and the watcher's own `_log`, `candidates`, `tier` and `scan_once` are looked up at call
// time, so a caller can replace them.
#include <nanobind/nanobind.h>
#include <Python.h>
#include <cerrno>
#include <ctime>
#include <optional>
#include <string>
#include <vector>
#include "common/errors.hpp"
#include "common/filelock.hpp"
#include "common/workfile.hpp"
#include "py/json_py.hpp"
#include "py/program_exit.hpp"
#include "py/duration_py.hpp"
#include "py/binding_kit.hpp"
#include "py/service_stop.hpp"
#include "py/stop_py.hpp"
#include "py/pyops.hpp"
#include "qh7_watch.hpp"
#include "tiering/tiering_py.hpp"

namespace nb = nanobind;
using namespace qh7py;
namespace wt = qh7::watch;

namespace {

tierpy::Module mod_attr;

using qh7py::ops::builtin;
using qh7py::ops::equal;
using qh7py::ops::imp;
using qh7py::ops::str_of;
using qh7py::ops::truthy;

// ---------------------------------------------------------------- parse_age
// The seconds of an age threshold, as a float: the duration forms every command line takes.
nb::object parse_age(nb::object s) {
    return nb::float_(nb::cast<double>(nb::float_(qh7py::duration_value(s))));
}

// ---------------------------------------------------------------- the watcher
struct QH7WatchWatcher {
    nb::object root, older, include, delete_, dry, sizes, lpath;
    wt::Refuted refuted;  // pairs found not to match, with the state they had
};

void watcher_init(QH7WatchWatcher* w, nb::object root, nb::object older_than, nb::object include,
                  nb::object delete_original, nb::object dry_run) {
    std::string absroot = qh7::io::absolute_path(path_of(root));
    nb::list pats;
    if (!include.is_none() && truthy(include)) {
        for (nb::handle piece : nb::iter(include.attr("split")(","))) {
            nb::object t = piece.attr("strip")();
            if (truthy(t)) pats.append(t);
        }
    }
    nb::object lpath = fs_str(wt::path_join(absroot, path_of(mod_attr("LEDGER"))));
    new (w) QH7WatchWatcher{fs_str(absroot), older_than, pats, delete_original, dry_run, nb::dict(), lpath, {}};
}

PyObject* g_damaged = nullptr;  // qh7_watch.LedgerDamaged, a ValueError

// LedgerDamaged with its `line` attribute.
void translate_damage(const std::exception_ptr& p, void*) {
    try {
        std::rethrow_exception(p);
    } catch (const wt::LedgerDamaged& d) {
        nb::object e = nb::handle(g_damaged)(utf8_str(d.what()));
        e.attr("line") = nb::int_(int64_t(d.line));
        PyErr_SetObject(g_damaged, e.ptr());
    }
}

void watcher_log(QH7WatchWatcher& w, nb::object op, nb::object detail) {
    std::string path = path_of(w.lpath);
    std::string o = encode_strict(op, "utf-8"), d = encode_strict(detail, "utf-8");
    nb::gil_scoped_release unlocked;
    wt::append_event(path, o, d, std::time(nullptr));
}

bool watcher_verify(QH7WatchWatcher& w) {
    std::string path = path_of(w.lpath);
    nb::gil_scoped_release unlocked;
    return wt::verify_events(path);
}

// The lazy walk of one candidates() call: its settings are read at the first step, as a
// generator's body starts at its first next().
struct QH7WatchCandidates {
    nb::object watcher, sizes;
    nb::list beside;  // the originals found beside an archive, as the watcher's `_beside`
    std::optional<wt::Candidates> walk;
    bool done = false;
};

void start(QH7WatchCandidates& c) {
    QH7WatchWatcher& w = nb::cast<QH7WatchWatcher&>(c.watcher);
    wt::ScanSettings s;
    s.root = path_of(w.root);
    s.older = nb::cast<double>(nb::borrow(nb::handle((PyObject*)&PyFloat_Type))(w.older));
    c.sizes = w.sizes;
    s.dry = truthy(w.dry);
    nb::setattr(c.watcher, "_beside", c.beside);
    for (nb::handle e : nb::iter(mod_attr("SKIP_EXT")))
        if (PyUnicode_Check(e.ptr())) s.skip.insert(path_of(e));
    s.ledger_name = path_of(mod_attr("LEDGER"));
    for (nb::handle p : nb::iter(w.include)) s.include.push_back(path_of(p));
    wt::ScanCalls calls;
    calls.check = tierpy::held([] {
        if (PyErr_CheckSignals() != 0) throw nb::python_error();
    });
    calls.beside = tierpy::held([&c](const std::string& path) {
        if (PyList_Append(c.beside.ptr(), fs_str(path).ptr()) < 0) throw nb::python_error();
    });
    calls.settled = tierpy::held([&c](const std::string& path, int64_t bytes) {
        nb::object key = fs_str(path);
        nb::int_ size(bytes);
        PyObject* sizes = c.sizes.ptr();
        PyObject* seen = PyDict_Check(sizes) ? PyDict_GetItemWithError(sizes, key.ptr()) : nullptr;
        if (!seen && PyErr_Occurred()) throw nb::python_error();
        if (seen && (PyLong_CheckExact(seen) ? PyLong_AsLongLong(seen) == bytes && !PyErr_Occurred()
                                              : equal(nb::handle(seen), size)))
            return true;
        PyErr_Clear();
        if (PyObject_SetItem(sizes, key.ptr(), size.ptr()) < 0) throw nb::python_error();
        return false;
    });
    c.walk.emplace(std::move(s), std::move(calls));
}

nb::object candidates_next(QH7WatchCandidates& c) {
    if (c.done) throw nb::stop_iteration();
    if (!c.walk) start(c);
    std::string path;
    bool more;
    {
        nb::gil_scoped_release unlocked;
        more = c.walk->next(path);
    }
    if (more) return fs_str(path);
    c.done = true;
    c.walk.reset();
    throw nb::stop_iteration();
}

nb::object watcher_candidates(nb::handle self) {
    QH7WatchCandidates c;
    c.watcher = nb::borrow(self);
    return nb::cast(std::move(c));
}

// The loops below run no bytecode of their own, so an interrupt that reached another thread of
// the process (a codec pool's, say) would wait for them forever: they look for it themselves
// (check_stop), and for the stop flag that the command's signal handlers raise.

// The pipeline and the watcher's logger as they are named now.
wt::TierCalls tier_calls(QH7WatchWatcher& w, nb::handle log) {
    wt::TierCalls t;
    t.choose = tierpy::held([](const std::string& path) -> std::optional<std::pair<std::string, std::string>> {
        try {
            nb::object sel = imp("qh7").attr("auto_select")(fs_str(path), nb::arg("optimize") = "query");
            nb::object domain = sel[0], delim = sel[1];
            std::string d = PyUnicode_Check(delim.ptr()) ? utf8_of(delim) : std::string();
            return std::pair<std::string, std::string>(utf8_of(str_of(domain)), d);
        } catch (nb::python_error& e) {
            if (!e.matches(PyExc_Exception)) throw;
            return std::nullopt;
        }
    });
    t.compress = [](const std::string& domain, const std::string& in, const std::string& out, const std::string& delim,
                    bool keep) {
        nb::gil_scoped_acquire g;
        try {
            imp("qh7").attr("compress")(utf8_str(domain), fs_str(in), fs_str(out), nb::arg("delimiter") = utf8_str(delim),
                                        nb::arg("quiet") = true, nb::arg("keep_queryable") = keep);
            return true;
        } catch (nb::python_error& e) {
            if (!e.matches(PyExc_SystemExit)) throw;
            return false;
        }
    };
    t.decompress = tierpy::decompress;
    t.decodes = [](const std::string& archive, const std::string& out) { return tierpy::decodes(archive, out, false); };
    t.codec_name = tierpy::codec_of;
    t.log = tierpy::held([log](const std::string& op, const std::string& detail) {
        log(utf8_str(op), utf8_str(detail));
    });
    t.print = tierpy::held([](const std::string& line) { print(line); });
    t.check = tierpy::held([] { qh7py::check_stop(); });
    t.ledger_path = tierpy::held([&w] { return path_of(w.lpath); });
    return t;
}

wt::WatchOptions options_of(QH7WatchWatcher& w) {
    return wt::WatchOptions{path_of(w.root), truthy(w.delete_), truthy(w.dry)};
}

nb::object watcher_tier(nb::handle self, nb::object p) {
    QH7WatchWatcher& w = nb::cast<QH7WatchWatcher&>(self);
    std::string pb = path_of(p);
    wt::WatchOptions o = options_of(w);
    nb::object log = o.dry ? nb::none() : nb::object(self.attr("_log"));
    wt::TierCalls calls = tier_calls(w, log);
    std::optional<wt::TierRecord> r;
    {
        nb::gil_scoped_release unlocked;
        r = wt::tier_file(o, calls, pb);
    }
    if (!r) return nb::none();
    nb::dict rec;
    rec["file"] = utf8_str(r->file);
    rec["codec"] = utf8_str(r->codec);
    rec["in_bytes"] = r->in_bytes;
    rec["out_bytes"] = r->out_bytes;
    rec["sha256"] = utf8_str(r->sha256);
    return rec;
}

// ---------------------------------------------------------------- scans and the daemon

// The file the command's scan is tiering now ("" between files): what an interrupt left as it was.
std::string g_under_way;

nb::object watcher_scan_once(nb::handle self) {
    // A damaged ledger stops the scan before any archive is written: an archive must not exist
    // without its "tier" line, and no line can follow a damaged one.
    QH7WatchWatcher& w = nb::cast<QH7WatchWatcher&>(self);
    // One scan of a folder at a time: another watcher of it (a --once run beside the daemon)
    // waits for the scan under way, then finds its files tiered. A folder that cannot be
    // opened has nothing to scan.
    std::optional<qh7::lock::FileLock> alone;
    if (!truthy(w.dry)) {
        std::string root = path_of(w.root);
        nb::gil_scoped_release unlocked;
        try {
            alone.emplace(root, qh7::lock::Wait::until_stop, O_RDONLY | O_DIRECTORY);
        } catch (const qh7::OSError& e) {
            if (e.err != ENOENT && e.err != ENOTDIR && e.err != EACCES) throw;
        }
    }
    {
        std::string lp = path_of(w.lpath);
        nb::gil_scoped_release unlocked;
        wt::read_events(lp);
    }
    // The whole walk (and its size memo) is done before the first archive is written; the
    // originals it finds beside archives are settled first.
    nb::object paths = builtin("list")(self.attr("candidates")());
    if (!truthy(w.dry)) {
        nb::object beside = nb::getattr(self, "_beside", nb::none());
        if (PyList_Check(beside.ptr()) && nb::len(beside)) {
            std::vector<std::string> found;
            for (nb::handle p : beside) found.push_back(path_of(p));
            wt::WatchOptions o = options_of(w);
            nb::object log = self.attr("_log");
            wt::TierCalls calls = tier_calls(w, log);
            nb::gil_scoped_release unlocked;
            wt::finish_interrupted(o, calls, found, w.refuted);
        }
    }
    nb::object tier = self.attr("tier");
    nb::list out;
    for (nb::handle p : paths) {
        qh7py::check_stop();
        g_under_way = utf8_of(p);
        nb::object r = tier(p);
        g_under_way.clear();
        if (!r.is_none()) out.append(r);
    }
    return out;
}

nb::str format(nb::handle v, const char* spec) {
    PyObject* r = PyObject_Format(v.ptr(), nb::str(spec).ptr());
    if (!r) throw nb::python_error();
    return nb::steal<nb::str>(r);
}

void watcher_run(nb::handle self, nb::object interval) {
    nb::object print_fn = builtin("print");
    const char* mode = wt::run_mode(truthy(self.attr("dry")), truthy(self.attr("delete")));
    std::string banner = wt::banner_line(utf8_of(str_of(self.attr("root"))), utf8_of(format(self.attr("older"), ".0f")),
                                         utf8_of(str_of(interval)), mode);
    wt::RunCalls calls;
    calls.print = tierpy::held([&](const std::string& line) { print_fn(utf8_str(line)); });
    calls.scan = tierpy::held([self] {
        std::vector<std::pair<int64_t, int64_t>> tiered;
        nb::object res = self.attr("scan_once")();
        if (truthy(res))
            for (nb::handle r : res)
                tiered.emplace_back(nb::cast<int64_t>(r["in_bytes"]), nb::cast<int64_t>(r["out_bytes"]));
        return tiered;
    });
    // the interval's sleep, looked up when it is taken; a signal to the program wakes it
    calls.rest = tierpy::held([&] { imp("time").attr("sleep")(interval); });
    calls.check = tierpy::held([] { qh7py::check_stop(); });
    nb::gil_scoped_release unlocked;
    wt::run(calls, banner);
}

nb::object build_parser() {
    nb::object p = imp("argparse").attr("ArgumentParser")(nb::arg("prog") = "qh7_watch");
    nb::object add_arg = p.attr("add_argument");
    add_arg("dir");
    add_arg("--older-than", nb::arg("type") = qh7py::duration_arg(), nb::arg("default") = "7d",
            nb::arg("help") = "age threshold: 30m, 12h, 7d, 2w");
    // a loop with no pause between scans would only walk the folder over and over
    add_arg("--interval", nb::arg("type") = qh7py::duration_arg(/*above_zero=*/true), nb::arg("default") = 60);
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
            builtin("print")(nb::str(wt::verify_line(ok)));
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
            print_err(wt::damaged_line(utf8_of(str_of(e.value()))));
            return 1;
        }
        if (!e.matches(PyExc_KeyboardInterrupt)) throw;
        tierpy::end_interrupted(wt::interrupted_line(g_under_way));
    }
}

}  // namespace

QH7_MODULE(qh7_watch, m) {
    mod_attr.m = m.ptr();
    install(m);
    qh7py::json::install();
    // The folder that holds this package goes first on the search path, so that the qh7 next
    // to it is the one that archives.
    nb::object here = fs_str(qh7::io::folder_of(qh7::io::folder_of(qh7::io::absolute_path(path_of(m.attr("__file__"))))));
    m.attr("HERE") = here;
    imp("sys").attr("path").attr("insert")(0, here);
    m.attr("qh7") = imp("qh7");
    m.attr("LEDGER") = utf8_str(wt::LEDGER);
    g_damaged = tierpy::def_error(m, "LedgerDamaged",
                                  "A ledger line that does not read as an event (its number is `line`).", PyExc_ValueError);
    nb::register_exception_translator(&translate_damage);
    nb::set skip;
    for (std::string_view e : wt::SKIP_EXT) skip.add(utf8_str(e));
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
