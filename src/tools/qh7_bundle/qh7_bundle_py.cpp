// Bindings of qh7_bundle: create, open, list, extract, subset, verify and the command line.
// Every input and every entry goes through the pipeline module qh7, looked up at call time.
#include <nanobind/nanobind.h>
#include <nanobind/stl/string.h>
#include <string>
#include <vector>
#include "common/errors.hpp"
#include "common/fileio.hpp"
#include "common/paths.hpp"
#include "py/json_py.hpp"
#include "py/program_exit.hpp"
#include "common/stop.hpp"
#include "py/binding_kit.hpp"
#include "py/damage_messages.hpp"
#include "qh7_bundle.hpp"
#include "tools/tools_glue_py.hpp"

namespace nb = nanobind;
using namespace qh7tools;
using qh7py::print;
namespace bd = qh7::bundle;

namespace {

constexpr size_t MAX_JSON_DEPTH = 64;
const char* const QUERYABLE[] = {"qcolumnar", "qjson", "qjson2", "qlog"};

nb::object qh7mod() { return import("qh7"); }

// The folder of temporary files, as the interpreter names it now (called without the lock).
std::string temp_folder() {
    nb::gil_scoped_acquire held;
    return qh7py::temp_dir();
}

std::string read_whole(const std::string& path) {
    nb::gil_scoped_release g;
    return qh7::io::read_file(path);
}

// The naming rule (bd::entry_name) against the working folder as the interpreter finds it.
nb::object entry_name(nb::handle p) {
    std::string path = qh7py::path_of(p), cwd;
    try {
        cwd = qh7::paths::getcwd();
    } catch (const qh7::OSError& e) {
        qh7py::raise_os_error(e.err, nb::handle());
    }
    return qh7py::fs_str(bd::entry_name(path, cwd));
}

// How far the command under way got, for its line at a stop: entries done of entries to do.
size_t g_done = 0, g_todo = 0;

[[noreturn]] void raise_obj(PyObject* type, nb::handle value) {
    PyErr_SetObject(type, value.ptr());
    throw nb::python_error();
}

nb::list create(nb::handle out_path, nb::handle inputs, bool quiet) {
    nb::object q = qh7mod();
    nb::object osp = import("os.path");
    std::string out = qh7py::path_of(out_path);

    // Every input is checked and named before any is encoded: a missing file or a name that
    // would come twice refuses the whole bundle with nothing written.
    std::vector<nb::object> paths, names;
    nb::dict seen;
    for (nb::handle item : nb::iter(inputs)) {
        nb::object p = fs_text(item);
        if (!nb::cast<bool>(osp.attr("isfile")(p))) raise_obj(PyExc_FileNotFoundError, p);
        nb::object name = entry_name(p);
        if (seen.contains(name)) throw qh7::ValueError("duplicate entry name " + quoted(name));
        seen[name] = nb::none();
        paths.push_back(p);
        names.push_back(name);
    }

    nb::dict streams;
    nb::list manifest, stored;
    uint64_t total = 0;
    g_done = 0;
    g_todo = paths.size();
    for (size_t i = 0; i < paths.size(); ++i) {
        g_done = i;
        nb::handle p = paths[i];
        nb::object domain, delim;
        bd::EntryIo io;
        io.temp_dir = temp_folder;
        io.code = [&](const std::string& tmp) {
            nb::gil_scoped_acquire held;
            std::tie(domain, delim) = codec_choice(q, p, "query");
            bool keep = false;
            if (nb::isinstance<nb::str>(domain))
                for (const char* d : QUERYABLE) keep = keep || nb::cast<std::string>(domain) == d;
            nb::object use_delim = (delim.is_valid() && PyObject_IsTrue(delim.ptr()) == 1) ? delim : nb::str(",");
            call(q.attr("compress"), {domain, p, qh7py::fs_str(tmp)},
                 {{"delimiter", use_delim}, {"quiet", nb::bool_(true)}, {"keep_queryable", nb::bool_(keep)}});
        };
        std::string raw_path = qh7py::path_of(p);
        bd::Encoded enc;
        {
            nb::gil_scoped_release g;
            enc = bd::encode_entry(raw_path, io);
        }
        std::string sname = bd::entry_stream(i);
        streams[sname.c_str()] = qh7py::to_bytes(enc.inner);
        stored.append(nb::str(sname.c_str()));
        nb::dict e;
        e["name"] = names[i];
        e["size"] = nb::int_(enc.size);
        e["sha256"] = nb::str(enc.sha256.c_str());
        e["codec"] = domain;
        e["qh7_bytes"] = nb::int_(enc.inner.size());
        manifest.append(e);
        total += enc.size;
        if (!quiet) print(bd::added_line(qh7py::utf8_of(names[i]), enc.size, enc.inner.size(), text(domain)));
    }

    qh7::json::Format f;  // json.dumps' defaults: ", " and ": ", ASCII only
    std::string mtext = qh7py::json::dumps_utf8(manifest, f, MAX_JSON_DEPTH);
    streams["manifest"] = qh7py::to_bytes(mtext);
    nb::object packed = call(q.attr("pack"), {streams}, {{"stored", stored}})[0];
    nb::object magic = q.attr("MAGIC");
    {
        qh7py::View pv(packed), mv(magic);
        nb::gil_scoped_release g;
        bd::write_bundle(out, mv.sv(), pv.sv());
    }
    if (!quiet) {
        print(bd::bundle_line(paths.size(), total, qh7::io::file_size(out)));
    }
    return manifest;
}

[[noreturn]] void malformed() { throw qh7::QH7Error("malformed bundle manifest"); }

nb::tuple open_bundle(nb::handle path) {
    nb::object q = qh7mod();
    nb::object name = fs_text(path);
    std::string data = read_whole(qh7py::path_of(path));
    {
        nb::object magic = q.attr("MAGIC");
        qh7py::View mv(magic);
        if (!bd::is_bundle(data, mv.sv())) throw qh7::QH7Error(quoted(name) + " is not an QH-7 bundle");
    }
    nb::object streams = q.attr("unpack")(qh7py::to_bytes(data), 5);
    data.clear();
    data.shrink_to_fit();
    nb::object mbytes = streams[nb::str("manifest")];
    nb::object manifest;
    try {
        nb::object mtext = mbytes.attr("decode")("utf-8");
        manifest = qh7py::json::loads(mtext, MAX_JSON_DEPTH);
    } catch (nb::python_error& e) {
        if (!e.matches(PyExc_ValueError) && !e.matches(PyExc_RecursionError) && !e.matches(PyExc_AttributeError))
            throw;
        malformed();
    } catch (const qh7::json::ParseError&) {
        malformed();
    } catch (const qh7::json::DepthError&) {
        malformed();
    }
    {
        // the manifest's rules read the text that gave the value
        qh7py::View mv(mbytes);
        qh7::json::Node tree;
        try {
            tree = qh7::json::parse_node(mv.sv(), MAX_JSON_DEPTH);
        } catch (const qh7::json::ParseError&) {
            malformed();
        } catch (const qh7::json::DepthError&) {
            malformed();
        }
        bd::check_manifest(tree);
    }
    return nb::make_tuple(manifest, streams);
}

nb::object list_entries(nb::handle path) { return open_bundle(path)[0]; }

nb::list extract(nb::handle path, nb::handle outdir_arg, nb::handle entry, bool quiet) {
    nb::object q = qh7mod();
    nb::tuple opened = open_bundle(path);
    nb::object manifest = opened[0], streams = opened[1];
    nb::object os = import("os"), osp = import("os.path");
    nb::object outdir = fs_text(outdir_arg);
    call(os.attr("makedirs"), {outdir}, {{"exist_ok", nb::bool_(true)}});

    nb::object sep = os.attr("sep");
    nb::object out_norm = osp.attr("normpath")(outdir);
    std::string abs_out = nb::cast<std::string>(osp.attr("abspath")(outdir));
    std::string prefix = abs_out;
    if (prefix.empty() || prefix.back() != '/') prefix += '/';

    nb::list written;
    nb::dict done;  // absolute destinations this call wrote
    size_t i = 0;
    g_done = 0;
    g_todo = entry.is_none() ? size_t(nb::len(manifest)) : 1;
    for (nb::handle eh : manifest) {
        size_t pos = i++;
        nb::dict e = nb::borrow<nb::dict>(eh);
        nb::object name = e["name"];
        if (!entry.is_none() && !name.equal(entry)) continue;
        nb::object dst = osp.attr("normpath")(osp.attr("join")(outdir, name.attr("replace")("/", sep)));
        nb::object abs_dst = osp.attr("abspath")(dst);
        std::string ad = qh7py::utf8_of(abs_dst);
        if (!bd::inside_folder(prefix, ad)) throw qh7::QH7Error("unsafe entry path " + quoted(name));
        if (done.contains(abs_dst)) throw qh7::QH7Error("duplicate entry path " + quoted(name));
        // The folders on the way are made one level at a time, never through a link (their
        // names the UTF-8 of the surrogate-escaped text, as path_of gives for the whole path).
        std::string base = qh7py::path_of(out_norm), file = qh7py::path_of(abs_dst);
        bool safe;
        {
            nb::gil_scoped_release g;
            safe = bd::make_place(base, prefix, ad, file);
        }
        if (!safe) throw qh7::QH7Error("unsafe entry path " + quoted(name));
        std::string sname = bd::entry_stream(pos);
        nb::object body = streams[nb::str(sname.c_str())];
        bd::EntryIo io;
        io.temp_dir = temp_folder;
        io.code = [&](const std::string& tmp) {
            nb::gil_scoped_acquire held;
            // Quiet all the way down: the decompressor's own progress lines too.
            if (quiet) q.attr("decompress")(qh7py::fs_str(tmp), dst, nb::arg("quiet") = true);
            else q.attr("decompress")(qh7py::fs_str(tmp), dst);
        };
        {
            qh7py::View bv(body);
            std::string dp = qh7py::path_of(dst), want = qh7py::utf8_of(e["sha256"]), shown = quoted(name);
            nb::gil_scoped_release g;
            bd::restore_entry(bv.sv(), dp, want, shown, io);
        }
        done[abs_dst] = nb::none();
        if (!quiet) print(bd::restored_line(qh7py::utf8_of(name), grouped_of(e["size"])));
        written.append(dst);
        g_done = nb::len(written);
    }
    if (!entry.is_none() && nb::len(written) == 0)
        raise_obj(PyExc_KeyError, nb::str(("no entry named " + quoted(entry)).c_str()));
    return written;
}

nb::list subset(nb::handle in_path, nb::handle out_path, nb::handle sel, bool quiet) {
    nb::list names;
    for (nb::handle e : list_entries(in_path)) names.append(nb::borrow<nb::dict>(e)["name"]);
    nb::list want;
    for (nb::handle s : nb::iter(sel)) {
        if (PyLong_Check(s.ptr())) want.append(names.attr("__getitem__")(s));
        else want.append(s);
    }
    FolderGone tmp{qh7py::make_temp_folder()};
    nb::object os = import("os"), osp = import("os.path");
    nb::list paths;
    for (nb::handle w : want) {
        extract(in_path, tmp.path, w, true);
        paths.append(osp.attr("normpath")(osp.attr("join")(tmp.path, w.attr("replace")("/", os.attr("sep")))));
    }
    create(out_path, paths, quiet);
    return want;
}

nb::tuple verify(nb::handle path) {
    FolderGone tmp{qh7py::make_temp_folder("", "qh7b")};
    size_t n = nb::len(list_entries(path));
    extract(path, tmp.path, nb::none(), true);
    return nb::make_tuple(true, nb::str(bd::verified_note(n).c_str()));
}

void run_main(std::string& cmd);

// Called inside a catch: a bundle that list, extract or verify found damaged (a stream missing or
// cut, a malformed manifest, an entry that does not decode or fails its digest) is said as damage,
// one line and status 2 from the front door; the user's own mistakes (a file that is no bundle, an
// entry the bundle does not hold) and the system's errors pass as they are.
void damage(const std::string& cmd, nb::python_error* e) {
    if (cmd == "create" || cmd.empty()) return;
    if (e && e->matches(PyExc_KeyError)) {
        nb::object args = e->value().attr("args");
        if (nb::len(args) && PyUnicode_Check(nb::object(args[0]).ptr()) &&
            qh7py::utf8_of(args[0]).starts_with("no entry named "))
            return;
    }
    std::string what = qh7damage::words_of_current();
    if (what.empty() || what.ends_with(" is not an QH-7 bundle")) return;
    throw qh7::QH7Error(what);
}

// Ctrl-C or SIGTERM stops the command within moments (the encodes and decodes look at the stop
// flag); what it leaves is undone as for any error, and one line says how far it got.
void main_py() {
    std::string cmd;
    g_done = g_todo = 0;
    stoppable_main("qh7_bundle", [&] {
        try {
            run_main(cmd);
        } catch (nb::python_error& e) {
            if (e.matches(PyExc_KeyboardInterrupt)) throw;
            damage(cmd, &e);
            throw;
        } catch (const qh7::Interrupted&) {
            throw;
        } catch (...) {
            damage(cmd, nullptr);
            throw;
        }
    }, [&] { return bd::stopped_note(cmd, g_done, g_todo); });
}

void run_main(std::string& cmd) {
    nb::object ap = import("argparse");
    nb::object parser = call(ap.attr("ArgumentParser"), {}, {{"prog", nb::str("qh7_bundle")}});
    nb::object subs = call(parser.attr("add_subparsers"), {}, {{"dest", nb::str("cmd")}});
    subs.attr("required") = true;
    nb::object c = subs.attr("add_parser")("create");
    add(c, {"out"});
    add(c, {"inputs"}, {{"nargs", nb::str("+")}});
    nb::object l = subs.attr("add_parser")("list");
    add(l, {"bundle"});
    nb::object x = subs.attr("add_parser")("extract");
    add(x, {"bundle"});
    add(x, {"entry"}, {{"nargs", nb::str("?")}});
    add(x, {"-C", "--outdir"}, {{"default", nb::str(".")}});
    nb::object v = subs.attr("add_parser")("verify");
    add(v, {"bundle"});

    nb::object a = parser.attr("parse_args")(argv_tail());
    cmd = nb::cast<std::string>(a.attr("cmd"));
    if (cmd == "create") {
        for (nb::handle in : a.attr("inputs")) qh7py::refuse_same_file("qh7_bundle", in, a.attr("out"));
        create(a.attr("out"), a.attr("inputs"), false);
    } else if (cmd == "list") {
        for (nb::handle eh : list_entries(a.attr("bundle"))) {
            nb::dict e = nb::borrow<nb::dict>(eh);
            nb::object inner = e.contains("qh7_bytes") ? nb::object(e["qh7_bytes"]) : nb::object(nb::none());
            nb::object codec = e.contains("codec") ? nb::object(e["codec"]) : nb::object(nb::none());
            print(bd::list_line(qh7py::utf8_of(e["name"]), grouped_of(e["size"]), grouped_of(inner), text(codec)));
        }
    } else if (cmd == "extract") {
        extract(a.attr("bundle"), a.attr("outdir"), a.attr("entry"), false);
    } else {
        nb::tuple r = verify(a.attr("bundle"));
        print("OK: " + text(r[1]));
        qh7py::system_exit(0);
    }
}

}  // namespace

QH7_MODULE(qh7_bundle, m) {
    qh7py::install(m);
    qh7py::json::install();
    import("qh7");  // the pipeline must be there: loading fails without it
    m.attr("BUNDLE_ID") = bd::BUNDLE_ID;
    m.def("create", &create, nb::arg("out_path"), nb::arg("inputs"), nb::arg("quiet") = false,
          "Bundle the input files into one archive; returns the manifest (one BundleEntry per input).");
    m.def("_open", &open_bundle, nb::arg("path"));
    m.def("list_entries", &list_entries, nb::arg("path"));
    m.def("extract", &extract, nb::arg("path"), nb::arg("outdir") = ".", nb::arg("entry").none() = nb::none(),
          nb::arg("quiet") = false);
    m.def("subset", &subset, nb::arg("in_path"), nb::arg("out_path"), nb::arg("sel"), nb::arg("quiet") = false);
    m.def("verify", &verify, nb::arg("path"));
    m.def("main", &main_py);
    qh7py::def_entry(m, "qh7_bundle");
}
