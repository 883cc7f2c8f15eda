// Bindings of qh7_migrate: the walk, the one-file job (picklable by name, so a process pool
// can send it), the formatters and the command line that runs the jobs on a pool.
#include <nanobind/nanobind.h>
#include <nanobind/stl/string.h>
#include <optional>
#include <string>
#include <vector>
#include "common/json.hpp"
#include "common/tmpwrite.hpp"
#include "py/json_py.hpp"
#include "py/program_exit.hpp"
#include "py/binding_kit.hpp"
#include "qh7_migrate.hpp"
#include "tools/tools_glue_py.hpp"

namespace nb = nanobind;
using namespace qh7tools;
using qh7py::print;
namespace mg = qh7::migrate;

namespace {

double now() { return nb::cast<double>(import("time").attr("time")()); }

nb::list walk(nb::handle src, nb::handle exts) {
    std::vector<nb::object> ex;
    for (nb::handle e : nb::iter(exts)) ex.push_back(nb::borrow(e));
    nb::object top = import("os").attr("fspath")(src);
    const bool as_bytes = PyBytes_Check(top.ptr());
    // A name as the walk of `top` gives it: bytes under a bytes top, which no text suffix
    // matches (the interpreter says so).
    auto name_of = [&](const std::string& fn) { return as_bytes ? nb::object(qh7py::to_bytes(fn)) : qh7py::fs_str(fn); };
    std::function<bool(const std::string&)> wanted;
    if (as_bytes || !ex.empty())
        wanted = [&](const std::string& fn) {
            nb::gil_scoped_acquire held;
            nb::object name = name_of(fn);
            if (as_bytes) name.attr("endswith")(".qh7");
            nb::object low = name.attr("lower")();
            for (auto& e : ex)
                if (nb::cast<bool>(low.attr("endswith")(e))) return true;
            return false;
        };
    std::string root = qh7py::path_of(top);
    std::vector<std::string> found;
    {
        nb::gil_scoped_release g;
        found = mg::files_under(root, wanted);
    }
    nb::list out;
    for (const std::string& f : found) out.append(name_of(f));
    return out;
}

struct Qh7MigrateEncodeOne {};

// The result of a file that was not migrated: its source and the error in words.
nb::dict failed_result(nb::handle src, const std::string& err) {
    nb::dict r;
    r["src"] = src;
    r["ok"] = false;
    r["err"] = nb::str(err.c_str());
    return r;
}

nb::dict encode_one(nb::handle job) {
    nb::object src = job[0], dst = job[1], codec = job[2], optimize = job[3];
    double t0 = now();
    // In a worker process the job runs on its main thread: the parent's SIGTERM at a stop ends
    // the encode within moments, its partial archive removed, and then the worker (on a worker
    // thread this does nothing; the parent's own stop flag ends the encode there).
    qh7py::StopOnSignal stop_on_signal;
    try {
        nb::object q = import("qh7");
        nb::object os = import("os"), osp = import("os.path");
        nb::object domain, delim;
        if (codec.equal(nb::str("auto"))) {
            nb::object sel = call(q.attr("auto_select"), {src}, {{"optimize", optimize}});
            domain = sel[0];
            delim = sel[1];
        } else {
            domain = codec;
            delim = nb::str(",");
        }
        nb::object folder = osp.attr("dirname")(dst);
        if (!PyObject_IsTrue(folder.ptr())) folder = nb::str(".");
        call(os.attr("makedirs"), {folder}, {{"exist_ok", nb::bool_(true)}});
        nb::object outlen =
            call(q.attr("compress"), {domain, src, dst}, {{"delimiter", delim}, {"quiet", nb::bool_(true)}});
        nb::dict r;
        r["src"] = src;
        r["dst"] = dst;
        r["codec"] = domain;
        r["orig"] = osp.attr("getsize")(src);
        r["qh7"] = outlen;
        r["sec"] = now() - t0;
        r["ok"] = true;
        return r;
    } catch (nb::python_error& e) {
        std::string err;
        if (e.matches(PyExc_SystemExit)) err = "exit " + text(e.value().attr("code")) + " (verify)";
        else if (e.matches(PyExc_Exception)) err = kind_of(e) + ": " + text(e.value());
        else throw;  // a keyboard interrupt ends the run
        nb::dict r = failed_result(src, err);
        r["sec"] = now() - t0;
        return r;
    }
}

std::string human_py(nb::handle n) { return mg::human(nb::cast<double>(nb::float_(n))); }
std::string fmt_dur_py(nb::handle s) { return mg::fmt_dur(nb::cast<double>(nb::float_(s))); }

// A failed result's error as its text; none when it holds none.
std::optional<std::string> error_of(nb::dict d) {
    if (!d.contains("err")) return std::nullopt;
    nb::object err = d["err"];
    if (err.is_none()) return std::nullopt;
    return text(err);
}

void println(const std::string& line) {
    print(line);
    flush_stdout();
}

// Status 0 when every file was migrated and verified, 1 when any failed.
int run_main() {
    nb::object os = import("os"), osp = import("os.path"), cf = import("concurrent.futures");
    nb::object mod = import("qh7_migrate");
    nb::object ap = import("argparse");
    nb::object parser =
        call(ap.attr("ArgumentParser"), {},
             {{"prog", nb::str("qh7_migrate")}, {"description", nb::str("Bulk parallel migration of a data estate to QH-7.")}});
    nb::object cpus = os.attr("cpu_count")();
    long long ncpu = cpus.is_none() ? 2 : clamp_ll(cpus);
    if (ncpu < 1) ncpu = 1;
    nb::object t_float = import("builtins").attr("float");
    add(parser, {"src"});
    add(parser, {"dst"});
    // a pool needs a worker: 0 or fewer is a usage error, before anything is made
    add(parser, {"--workers"}, {{"type", qh7py::int_arg(1)}, {"default", nb::int_(ncpu)}});
    add(parser, {"--mode"}, {{"choices", nb::make_tuple("thread", "process")}, {"default", nb::str("thread")}});
    add(parser, {"--codec"}, {{"default", nb::str("auto")}, {"help", nb::str("'auto' (default) or a codec name")}});
    add(parser, {"--optimize"},
        {{"choices", nb::make_tuple("query", "size")}, {"default", nb::str("query")},
         {"help", nb::str("auto policy: 'query' keeps files searchable (default), 'size' smallest")}});
    add(parser, {"--project-tb"}, {{"type", t_float}, {"default", nb::float_(600.0)}});
    add(parser, {"--ext"}, {{"default", nb::str("")},
                            {"help", nb::str("comma list of extensions (default: common data types)")}});
    // a time-out of 0 or less would fail every file before it started
    add(parser, {"--timeout"}, {{"type", qh7py::float_above_arg(0)}, {"default", nb::float_(600.0)},
                                {"help", nb::str("per-file timeout (s)")}});
    add(parser, {"--manifest"}, {{"default", nb::str("")}});
    nb::object a = parser.attr("parse_args")(argv_tail());

    nb::object src = a.attr("src"), dst = a.attr("dst"), mode = a.attr("mode"), codec = a.attr("codec"),
               optimize = a.attr("optimize"), workers = a.attr("workers");
    std::vector<std::string> ext_list = mg::extensions(qh7py::utf8_of(a.attr("ext")));
    nb::list exts;
    for (const std::string& e : ext_list) exts.append(qh7py::fs_str(e));
    qh7py::require_dir(src);  // a mistyped source folder is no empty estate
    nb::list files = nb::borrow<nb::list>(mod.attr("_walk")(src, exts));
    if (nb::len(files) == 0) {
        println(mg::no_files_line(text(src), ext_list));
        qh7py::system_exit(1);
    }
    // The destination is made before any work starts: one that cannot be (a file in its way)
    // fails here once rather than for every file.
    const bool dst_existed = nb::cast<bool>(osp.attr("exists")(dst));
    call(os.attr("makedirs"), {dst}, {{"exist_ok", nb::bool_(true)}});
    size_t nfiles = nb::len(files);
    nb::list jobs;
    for (nb::handle f : files) {
        nb::object rel = osp.attr("relpath")(f, src);
        nb::object target = osp.attr("join")(dst, rel) + nb::str(".qh7");
        jobs.append(nb::make_tuple(f, target, codec, optimize));
    }
    println(mg::start_line({nfiles, text(src), text(dst), text(mode), text(workers), text(codec), text(optimize)}));

    nb::list results;
    double t0 = now();
    nb::object pool;
    if (text(mode) == "thread") {
        pool = call(cf.attr("ThreadPoolExecutor"), {}, {{"max_workers", workers}});
    } else {
        nb::object ctx = import("multiprocessing").attr("get_context")("forkserver");
        pool = call(cf.attr("ProcessPoolExecutor"), {}, {{"max_workers", workers}, {"mp_context", ctx}});
    }
    nb::object encode = mod.attr("_encode_one");
    nb::object queue = import("queue").attr("SimpleQueue")();
    nb::dict place_of;  // future -> its job's place
    nb::list futures;
    mg::TimedOut timed_out;
    size_t migrated = 0;
    // At a stop: the jobs not started are dropped and the pool is wound down (a worker process
    // is sent SIGTERM: its encode unwinds, taking its partial archive along, and it ends), then
    // the archives in place are counted and the folders this run made and left empty go.
    auto wind_down = [&] {
        try {
            nb::list procs;
            nb::object held = nb::getattr(pool, "_processes", nb::none());
            if (!held.is_none()) procs = nb::list(held.attr("values")());
            call(pool.attr("shutdown"), {}, {{"wait", nb::bool_(false)}, {"cancel_futures", nb::bool_(true)}});
            for (nb::handle proc : procs) {
                try {
                    proc.attr("terminate")();
                } catch (nb::python_error&) {
                }
            }
            call(pool.attr("shutdown"), {}, {{"wait", nb::bool_(true)}});
        } catch (nb::python_error&) {
        }
        for (size_t k = 0; k < nb::len(futures); ++k) {
            nb::object f = futures[k];
            try {
                if (!nb::cast<bool>(f.attr("done")()) || nb::cast<bool>(f.attr("cancelled")())) continue;
                if (!f.attr("exception")().is_none()) continue;
                nb::dict r = nb::borrow<nb::dict>(f.attr("result")());
                if (!r.contains("ok") || PyObject_IsTrue(r["ok"].ptr()) != 1) continue;
                if (timed_out.contains(k)) remove_quietly(r["dst"]);
                else ++migrated;
            } catch (nb::python_error&) {
            }
        }
        if (!dst_existed) {
            std::string d = qh7py::path_of(dst);
            nb::gil_scoped_release g;
            mg::remove_empty_dirs(d);
        }
    };
    auto stopped = [&] {
        wind_down();
        exit_after_stop("qh7_migrate", std::to_string(migrated) + " of " + std::to_string(nfiles) + " files migrated",
                        true);
    };
    try {
        for (nb::handle job : jobs) {
            nb::object fut = pool.attr("submit")(encode, job);
            place_of[fut] = nb::int_(nb::len(futures));
            futures.append(fut);
            fut.attr("add_done_callback")(queue.attr("put"));
        }
    } catch (nb::python_error& e) {
        if (e.matches(PyExc_KeyboardInterrupt)) stopped();
        call(pool.attr("shutdown"), {}, {{"wait", nb::bool_(false)}, {"cancel_futures", nb::bool_(true)}});
        throw;
    } catch (...) {
        call(pool.attr("shutdown"), {}, {{"wait", nb::bool_(false)}, {"cancel_futures", nb::bool_(true)}});
        throw;
    }

    // Gather in completion order. A job that the pool reports running for longer than the
    // time-out gets its failure record at once; its late result is dropped after the drain.
    double timeout = nb::cast<double>(a.attr("timeout"));
    std::string timeout_err = "timeout >" + general(a.attr("timeout")) + "s";
    nb::object Empty = import("queue").attr("Empty");
    // A result as the progress line reads it, once it is among the results.
    auto reported = [&](nb::handle r) {
        results.append(r);
        nb::dict d = nb::borrow<nb::dict>(r);
        mg::Reported rep;
        rep.outcome.ok = PyObject_IsTrue(d["ok"].ptr()) == 1;
        if (rep.outcome.ok) rep.outcome.orig = clamp_ll(d["orig"]);
        nb::object base = osp.attr("basename")(d["src"]);
        rep.name = text(base.attr("__getitem__")(nb::slice(nb::none(), nb::int_(40), nb::none())));
        if (!rep.outcome.ok) rep.outcome.err = error_of(d);
        return rep;
    };
    mg::Pool pl;
    pl.next_ended = [&](double wait) -> std::optional<size_t> {
        try {
            nb::object fut = call(queue.attr("get"), {}, {{"timeout", nb::float_(wait)}});
            return nb::cast<size_t>(place_of[fut]);
        } catch (nb::python_error& e) {
            if (!e.matches(Empty.ptr())) throw;
        }
        return std::nullopt;
    };
    pl.running = [&](size_t k) { return nb::cast<bool>(nb::object(futures[k]).attr("running")()); };
    pl.ended = [&](size_t k) {
        nb::object fut = futures[k];
        nb::object exc = fut.attr("exception")();
        if (exc.is_none()) return reported(fut.attr("result")());
        // A stop that ended the job (its KeyboardInterrupt) ends the run, as encode_one lets it.
        if (PyObject_IsInstance(exc.ptr(), PyExc_Exception) == 0) {
            PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(exc.ptr())), exc.ptr());
            throw nb::python_error();
        }
        return reported(failed_result(nb::object(jobs[k])[0], kind_name(exc) + ": " + text(exc)));
    };
    pl.failed = [&](size_t k, const std::string& err) { return reported(failed_result(nb::object(jobs[k])[0], err)); };
    pl.now = now;
    pl.say = println;
    try {
        mg::gather(nfiles, timeout, timeout_err, t0, pl, timed_out);
        call(pool.attr("shutdown"), {}, {{"wait", nb::bool_(true)}});
    } catch (nb::python_error& e) {
        if (e.matches(PyExc_KeyboardInterrupt)) stopped();
        throw;
    }
    // Late results of timed-out jobs: their archives go, so the destination holds exactly the
    // archives the results list as ok.
    for (size_t k : timed_out.order) {
        nb::object f = futures[k];
        if (!f.attr("exception")().is_none()) continue;
        nb::dict r = nb::borrow<nb::dict>(f.attr("result")());
        if (r.contains("ok") && PyObject_IsTrue(r["ok"].ptr()) == 1 && r.contains("dst")) remove_quietly(r["dst"]);
    }

    double wall = now() - t0;
    std::vector<mg::Outcome> outcomes;
    for (nb::handle r : results) {
        nb::dict d = nb::borrow<nb::dict>(r);
        mg::Outcome o;
        o.ok = PyObject_IsTrue(d["ok"].ptr()) == 1;
        if (o.ok) {
            o.orig = clamp_ll(d["orig"]);
            o.arc = clamp_ll(d["qh7"]);
        } else {
            o.src = text(d["src"]);
            o.err = error_of(d);
        }
        outcomes.push_back(std::move(o));
    }
    mg::Totals tot = mg::totals_of(outcomes, wall);
    mg::RunSettings rs;
    rs.nfiles = nfiles;
    rs.workers = clamp_ll(workers);
    rs.workers_text = text(workers);
    rs.mode = text(mode);
    if (tot.agg != 0) {
        rs.project_tb = nb::cast<double>(a.attr("project_tb"));
        rs.project_text = general(a.attr("project_tb"));
    }
    for (const std::string& line : mg::summary_lines(tot, rs, outcomes)) print(line);
    nb::object mpath = a.attr("manifest");
    if (PyObject_IsTrue(mpath.ptr())) {
        nb::dict man;
        man["wall"] = nb::float_(wall);
        man["agg_mbps"] = nb::float_(tot.agg);
        man["ratio"] = nb::float_(tot.ratio);
        man["ok"] = nb::int_(tot.ok);
        man["failed"] = nb::int_(tot.failed);
        man["mode"] = mode;
        man["workers"] = workers;
        man["results"] = results;
        std::string body = qh7py::json::dumps_utf8(man, qh7::json::Format::indented(1), 64);  // json.dump(indent=1)
        std::string target = qh7py::path_of(mpath);
        {
            nb::gil_scoped_release g;
            qh7::io::write_atomic(target, body);
        }
        print("  manifest -> " + text(mpath));
    }
    return tot.failed ? 1 : 0;
}

// Ctrl-C or SIGTERM: the jobs under way see the stop flag and unwind (their partial archives go
// with them), the jobs not started are dropped, the archives already in place stay, and one line
// says how many (run_main's pool phase); before the pool runs, nothing was migrated.
int main_py() {
    return stoppable_main("qh7_migrate", run_main, [] { return std::string("nothing migrated"); });
}

}  // namespace

QH7_MODULE(qh7_migrate, m) {
    qh7py::install(m);
    qh7py::json::install();
    // One thread per file inside the codecs: the file-level pool is the only parallelism.
    import("os").attr("environ").attr("setdefault")("QH7_ENCODE_WORKERS", "1");
    nb::list exts;
    for (const char* e : mg::DEFAULT_EXTS) exts.append(nb::str(e));
    m.attr("DEFAULT_EXTS") = nb::tuple(exts);
    m.def("_walk", &walk, nb::arg("src"), nb::arg("exts"));
    m.def("_human", &human_py, nb::arg("n"));
    m.def("_fmt_dur", &fmt_dur_py, nb::arg("sec"));
    nb::class_<Qh7MigrateEncodeOne>(m, "_EncodeOne", "Encode one file to .qh7 (auto-codec by default), verified byte-exact.")
        .def("__call__", [](Qh7MigrateEncodeOne&, nb::handle job) { return encode_one(job); }, nb::arg("job"))
        .def("__reduce__", [](Qh7MigrateEncodeOne&) { return std::string("_encode_one"); });
    m.attr("_encode_one") = nb::cast(Qh7MigrateEncodeOne{});
    m.def("main", &main_py);
    qh7py::def_entry(m, "qh7_migrate");
}
