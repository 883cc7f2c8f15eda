// Bindings of qh7_page: the page build, its input preparation (header sniff, number test,
// document and bundle tables) and the command line. The pipeline (qh7), the bundle module,
// the PDF library and the zip and XML readers are the interpreter's, looked up at call time.
#include <nanobind/nanobind.h>
#include <nanobind/stl/string.h>
#include <unistd.h>
#include <cstdlib>
#include <cerrno>
#include <string>
#include <utility>
#include <vector>
#include "common/errors.hpp"
#include "common/fileio.hpp"
#include "common/paths.hpp"
#include "common/tmpwrite.hpp"
#include "py/program_exit.hpp"
#include "common/workfile.hpp"
#include "py/binding_kit.hpp"
#include "py/pyops.hpp"
#include "py/predicates.hpp"
#include "qh7_page.hpp"
#include "tools/tools_glue_py.hpp"

namespace nb = nanobind;
namespace pg = qh7::page;
using namespace qh7tools;

namespace {

using qh7py::ops::truthy;

const char* const WML = "{http://schemas.openxmlformats.org/wordprocessingml/2006/main}";
const char* const DEFAULT_SITE = "qh7.example";

// str <-> UCS-4, so every code point (lone surrogates included) goes through unchanged.
std::u32string u32_of(nb::handle s) {
    if (!PyUnicode_Check(s.ptr())) throw qh7::TypeError("expected str");
    Py_ssize_t n = PyUnicode_GET_LENGTH(s.ptr());
    std::u32string out(size_t(n), U'\0');
    if (n && !PyUnicode_AsUCS4(s.ptr(), reinterpret_cast<Py_UCS4*>(out.data()), n, 0)) throw nb::python_error();
    return out;
}
nb::str str_of(const std::u32string& s) {
    PyObject* o = PyUnicode_FromKindAndData(PyUnicode_4BYTE_KIND, s.data(), Py_ssize_t(s.size()));
    if (!o) throw nb::python_error();
    return nb::steal<nb::str>(o);
}

bool has(nb::handle seq, nb::handle item) {
    int r = PySequence_Contains(seq.ptr(), item.ptr());
    if (r < 0) throw nb::python_error();
    return r == 1;
}

std::string read_whole(const std::string& path) {
    nb::gil_scoped_release g;
    return qh7::io::read_file(path);
}

void write_text_file(nb::handle path, const std::string& data) {
    std::string p = qh7py::path_of(path);
    nb::gil_scoped_release g;
    qh7::io::write_atomic(p, data);
}

// os.path.basename of a path text.
std::u32string base_of(nb::handle path_text) {
    std::u32string p = u32_of(path_text);
    size_t slash = p.rfind(U'/');
    return slash == std::u32string::npos ? p : p.substr(slash + 1);
}

// The extension of the last path component (from its last dot; a leading dot starts none),
// lower-cased.
nb::object ext_of(nb::handle path_text) {
    std::u32string n = base_of(path_text);
    return str_of(n.substr(pg::ext_start(n))).attr("lower")();
}

using qh7::paths::join;

// ---- input preparation ---------------------------------------------------------------

bool is_number(nb::handle s) {
    PyObject* r = PyNumber_Float(s.ptr());
    if (r) {
        Py_DECREF(r);
        return true;
    }
    if (PyErr_ExceptionMatches(PyExc_ValueError) || PyErr_ExceptionMatches(PyExc_TypeError)) {
        PyErr_Clear();
        return false;
    }
    throw nb::python_error();
}

nb::object sniff_header(nb::handle path, nb::handle delim) {
    std::string p = qh7py::path_of(path);
    std::pair<std::string, std::string> head;
    try {
        nb::gil_scoped_release g;
        head = pg::read_head(p);
    } catch (const qh7::OSError&) {
        return nb::none();
    }
    if (head.first.empty() || head.second.empty()) return nb::none();
    PyObject* d = PyUnicode_DecodeUTF8(head.first.data(), Py_ssize_t(head.first.size()), "replace");
    if (!d) throw nb::python_error();
    nb::object line = nb::steal(d).attr("rstrip")("\r\n");
    std::vector<std::u32string> fields;
    for (nb::handle f : line.attr("split")(delim)) fields.push_back(u32_of(f));
    auto labels = pg::header_labels(fields, [](const std::u32string& s) { return is_number(str_of(s)); });
    if (!labels) return nb::none();
    nb::list out;
    for (const std::u32string& s : *labels) out.append(str_of(s));
    return out;
}

// Writes the document table to a fresh temporary ".tsv" file and returns its path.
nb::object write_table(const std::vector<std::string>& header, const std::vector<std::vector<std::string>>& rows) {
    std::string text = pg::table_text(header, rows);
    nb::object p = make_temp(".tsv");
    try {
        write_text_file(p, text);
    } catch (...) {
        remove_quietly(p);  // no half-written table is left behind
        throw;
    }
    return p;
}

nb::list str_list(std::initializer_list<const char*> items) {
    nb::list l;
    for (const char* s : items) l.append(nb::str(s));
    return l;
}

std::string normalised(nb::handle text) {
    if (text.is_none()) return {};
    return qh7py::utf8_of(str_of(pg::normalise_ws(u32_of(text))));
}

nb::tuple extract_document(nb::handle src) {
    nb::object path = fs_text(src);
    auto texts = [&](bool pdf) {
        std::vector<std::string> out;
        if (pdf) {
            nb::object reader = import("pypdf").attr("PdfReader")(path);
            for (nb::handle page : nb::iter(reader.attr("pages"))) out.push_back(normalised(page.attr("extract_text")()));
            return out;
        }
        nb::object zf = import("zipfile").attr("ZipFile")(path);
        nb::object data;
        try {
            data = zf.attr("read")("word/document.xml");
        } catch (...) {
            zf.attr("close")();
            throw;
        }
        zf.attr("close")();
        nb::object root = import("xml.etree.ElementTree").attr("fromstring")(data);
        std::string ptag = std::string(WML) + "p", ttag = std::string(WML) + "t";
        for (nb::handle p : nb::iter(root.attr("iter")(ptag.c_str()))) {
            nb::list parts;
            for (nb::handle t : nb::iter(p.attr("iter")(ttag.c_str()))) {
                nb::object tx = t.attr("text");
                if (!tx.is_none()) parts.append(tx);
            }
            out.push_back(normalised(nb::str("").attr("join")(parts)));
        }
        return out;
    };
    pg::DocumentRows d =
        pg::document_rows(qh7py::utf8_of(ext_of(path)), texts, [&] { return qh7py::utf8_of(str_of(base_of(path))); });
    nb::list cols;
    for (auto& h : d.header) cols.append(nb::str(h.c_str()));
    return nb::make_tuple(write_table(d.header, d.rows), cols);
}

nb::object entry_name(nb::handle e) {
    if (nb::isinstance<nb::dict>(e)) return nb::borrow<nb::dict>(e)["name"];
    return e.attr("name");
}

nb::tuple extract_bundle_documents(nb::handle bundle_path) {
    nb::object bundle = import("qh7_bundle");
    nb::object entries = bundle.attr("list_entries")(bundle_path);
    FolderGone dir{qh7py::fs_str(qh7::io::make_temp_folder("", "qh7bundle_"))};
    std::string folder = qh7py::path_of(dir.path);
    call(bundle.attr("extract"), {bundle_path, dir.path}, {{"quiet", nb::bool_(true)}});
    std::vector<nb::object> names;
    std::vector<std::string> exts;
    for (nb::handle e : nb::iter(entries)) {
        names.push_back(entry_name(e));
        exts.push_back(qh7py::utf8_of(ext_of(names.back())));
    }
    auto name_of = [&](size_t i) {
        nb::handle name = names[i];
        return pg::BundleName{qh7py::path_of(name), qh7py::utf8_of(name.attr("rsplit")("/", 1)[-1])};
    };
    std::string bundle_name = qh7py::utf8_of(str_of(base_of(fs_text(bundle_path))));
    auto rows = pg::bundle_rows(folder, exts, name_of, bundle_name, [](const std::string& file) -> std::optional<std::string> {
        try {
            return qh7py::path_of(extract_document(qh7py::fs_str(file))[0]);
        } catch (nb::python_error& err) {
            if (!err.matches(PyExc_Exception)) throw;
        } catch (const std::exception&) {
        }
        return std::nullopt;
    });
    return nb::make_tuple(write_table({"file", "page", "text"}, rows), str_list({"file", "page", "text"}));
}

// ---- the page build --------------------------------------------------------------------

nb::object module_attr(const char* name) { return import("qh7_page").attr(name); }

// SITE is a bare host name: letters, digits, dots and hyphens.
std::string site_setting() {
    nb::object s = module_attr("SITE");
    if (!nb::isinstance<nb::str>(s)) throw qh7::TypeError("SITE must be a host name (str)");
    std::string v = qh7py::utf8_of(s);
    if (!pg::site_ok(v)) throw qh7::ValueError("SITE must be a bare host name without scheme or path: " + qh7py::repr(s));
    return v;
}

// A block reader file; a missing one is a FileNotFoundError that says how it comes to be.
std::string read_reader_file(const std::string& path) {
    if (!qh7::paths::is_file(path)) {
        nb::object err = nb::handle(PyExc_FileNotFoundError)(
            ENOENT, "block reader file missing (it is built with the Debian package emscripten installed)",
            qh7py::fs_str(path));
        PyErr_SetObject(PyExc_FileNotFoundError, err.ptr());
        throw nb::python_error();
    }
    return read_whole(path);
}



pg::Table table_of(nb::tuple got) {
    pg::Table t;
    t.path = qh7py::path_of(got[0]);
    for (nb::handle c : nb::iter(got[1])) t.cols.push_back(u32_of(c));
    return t;
}

nb::dict build(nb::handle src_arg, nb::handle out_arg, nb::handle title_arg, nb::handle subtitle_arg) {
    nb::object q = import("qh7");
    pg::BuildInput in;
    in.src = qh7py::path_of(fs_text(src_arg));
    in.out = qh7py::path_of(out_arg);
    if (!title_arg.is_none()) in.title = u32_of(title_arg);
    if (!subtitle_arg.is_none()) in.subtitle = u32_of(subtitle_arg);
    pg::BuildCalls c;
    c.codec_id = [q](const std::string& path) -> std::optional<int64_t> {
        nb::gil_scoped_acquire g;
        nb::object id = q.attr("qh7_codec_id")(qh7py::fs_str(path));
        if (!PyLong_Check(id.ptr())) return std::nullopt;
        return nb::cast<int64_t>(id);
    };
    c.choose = [q](const std::string& path) {
        nb::gil_scoped_acquire g;
        nb::object sel = call(q.attr("auto_select"), {qh7py::fs_str(path)}, {{"optimize", nb::str("query")}});
        nb::object codec = sel[0], delim = sel[1];
        std::string d = delim.is_none() || !truthy(delim) ? std::string() : qh7py::utf8_of(qh7py::ops::str_of(delim));
        return std::pair<std::string, std::string>(qh7py::utf8_of(qh7py::ops::str_of(codec)), d);
    };
    c.compress = [q](const std::string& codec, const std::string& input, const std::string& output,
                     const std::string& delim, bool quoted) {
        nb::gil_scoped_acquire g;
        // A table read as RFC 4180 text: a quoted cell that holds the delimiter keeps its row.
        call(q.attr("compress"), {nb::str(codec.c_str()), qh7py::fs_str(input), qh7py::fs_str(output)},
             {{"delimiter", nb::str(delim.data(), delim.size())},
              {"quote_aware", nb::bool_(quoted)},
              {"quiet", nb::bool_(true)},
              {"keep_queryable", nb::bool_(true)},
              {"backend", q.attr("B_ZSTD")},
              {"block_backend", nb::str("zstd")}});
    };
    c.document = [](const std::string& path) {
        nb::gil_scoped_acquire g;
        return table_of(extract_document(qh7py::fs_str(path)));
    };
    c.bundle = [](const std::string& path) {
        nb::gil_scoped_acquire g;
        return table_of(extract_bundle_documents(qh7py::fs_str(path)));
    };
    c.make_temp = [](const char* suffix) { return qh7::io::make_temp_path("", "tmp", suffix); };
    c.remove = [](const std::string& path) { ::unlink(path.c_str()); };
    c.headerless = [](const std::string& path) {
        nb::gil_scoped_acquire g;
        return qh7py::qpred::sidecar_headerless(qh7py::fs_str(path));
    };
    c.reader_file = [](const char* file) {
        nb::gil_scoped_acquire g;
        return read_reader_file(join(join(join(qh7py::path_of(module_attr("HERE")), "demo"), "wasm"), file));
    };
    c.template_text = [] {
        nb::gil_scoped_acquire g;
        return qh7py::utf8_of(module_attr("TEMPLATE"));
    };
    c.site = [] {
        nb::gil_scoped_acquire g;
        return site_setting();
    };
    pg::BuildResult res;
    {
        nb::gil_scoped_release unlocked;
        res = pg::build_page(in, c);
    }
    nb::list cols;
    for (const std::u32string& col : res.cols) cols.append(str_of(col));
    nb::dict r;
    r["archive_bytes"] = nb::int_(res.archive_bytes);
    r["html_bytes"] = nb::int_(res.html_bytes);
    r["name"] = str_of(res.dl_name);
    r["cols"] = cols;
    return r;
}

using pg::USAGE;

// The codec id of the archive at `src` for the checks below (-1 for an id that is no integer),
// none when it is no archive.
std::optional<int64_t> codec_of(nb::handle src) {
    nb::object id = import("qh7").attr("qh7_codec_id")(src);
    std::optional<int64_t> codec;
    if (!id.is_none()) codec = PyLong_Check(id.ptr()) ? nb::cast<int64_t>(id) : -1;
    return codec;
}

// Whether a page can serve an existing archive, as its block reader opens it: a queryable table
// archive of the zstd profile that restores to the bytes its integrity trailer records, every
// block checked on the way. QH7Error with one line saying why not.
void check_archive(nb::handle src_arg) {
    nb::object src = fs_text(src_arg);
    std::string path = qh7py::path_of(src);
    std::string name = qh7py::utf8_of(str_of(base_of(src)));
    std::optional<int64_t> codec = codec_of(src);
    nb::gil_scoped_release rel;
    pg::check_archive(codec, path, name);
}

// A source named .qh7 goes into its page as the archive it is: a damaged one is refused with
// the damaged-archive line of every door, before any page is written. Any other source, or an
// archive the page cannot open for another reason, passes (its page says so).
void check_damage(nb::handle src_arg) {
    nb::object src = fs_text(src_arg);
    std::string path = qh7py::path_of(src);
    if (!path.ends_with(".qh7")) return;
    std::optional<int64_t> codec = codec_of(src);
    nb::gil_scoped_release rel;
    pg::check_damage(codec, path);
}

void run_page_main();

// Ctrl-C or SIGTERM stops the build within moments (the encode looks at the stop flag; the page
// is written whole or not at all), with one line.
void page_main() { stoppable_main("qh7_page", run_page_main, [] { return std::string("no page written"); }); }

void run_page_main() {
    nb::object sys = import("sys");
    nb::list argv;
    bool first = true;
    for (nb::handle a : nb::iter(sys.attr("argv"))) {
        if (!first) argv.append(a);
        first = false;
    }
    pg::Options taken = pg::take_options(qh7py::words_of(argv));
    if (!taken.missing.empty()) {
        qh7py::print_err("qh7_page: error: " + taken.missing + " needs a value");
        qh7py::system_exit(2);
    }
    nb::object opts[2] = {nb::none(), nb::none()};
    if (taken.title) opts[0] = argv[*taken.title];
    if (taken.subtitle) opts[1] = argv[*taken.subtitle];
    nb::list args;
    for (size_t i : taken.rest) args.append(argv[i]);
    qh7py::check_plain_args(args, "qh7_page", USAGE);
    if (nb::len(args) != 2) qh7py::usage_error("qh7_page", USAGE, "expected SRC and OUT.html");
    nb::object out = args[1];
    qh7py::refuse_same_file("qh7_page", args[0], out);
    // As `qh7 page`: a file named .qh7 that is neither a queryable archive nor a bundle makes no page.
    nb::object q = import("qh7");
    if (truthy(nb::object(args[0]).attr("endswith")(".qh7")) && !truthy(q.attr("is_queryable_qh7")(args[0]))) {
        nb::object id = q.attr("qh7_codec_id")(args[0]);
        if (id.is_none() || !id.equal(nb::int_(12))) {
            qh7py::print_err("qh7_page: error: " + qh7py::utf8_of(q.attr("_friendly_not_queryable")(args[0], nb::none())));
            qh7py::system_exit(3);
        }
    }
    check_damage(args[0]);
    nb::dict r = build(args[0], out, opts[0], opts[1]);
    qh7py::print(pg::report_line(qh7py::utf8_of(fs_text(out)), nb::cast<int64_t>(r["html_bytes"]),
                                 nb::cast<int64_t>(r["archive_bytes"]), nb::len(nb::object(r["cols"]))));
}

}  // namespace

QH7_MODULE(qh7_page, m) {
    qh7py::install(m);
    std::string here_b = qh7::io::folder_of(qh7::io::absolute_path(qh7py::path_of(m.attr("__file__"))));
    nb::object here = qh7py::fs_str(here_b);
    m.attr("HERE") = here;
    // The sibling deliverables (qh7, qh7_bundle) are the packages beside this one.
    nb::object root = qh7py::fs_str(qh7::io::folder_of(here_b));
    nb::list path = nb::borrow<nb::list>(import("sys").attr("path"));
    if (!has(path, root)) path.insert(0, root);
    const char* site = std::getenv("QH7_PAGE_SITE");
    m.attr("SITE") = site ? qh7py::fs_str(site) : nb::object(nb::str(DEFAULT_SITE));
    m.attr("TEMPLATE") = qh7py::utf8_str(read_whole(join(here_b, "page_template.html")));
    m.attr("USAGE") = nb::str(USAGE);
    m.def("build", &build, nb::arg("src"), nb::arg("out_html"), nb::arg("title").none() = nb::none(),
          nb::arg("subtitle").none() = nb::none(),
          "Build one self-contained HTML page for SRC; returns {archive_bytes, html_bytes, name, cols}.");
    m.def("_is_number", &is_number, nb::arg("s").none());
    m.def("_sniff_header", &sniff_header, nb::arg("path"), nb::arg("delim"));
    m.def("_extract_document", &extract_document, nb::arg("src"));
    m.def("_extract_bundle_documents", &extract_bundle_documents, nb::arg("bundle_path"));
    m.def("_check_archive", &check_archive, nb::arg("src"));
    m.def("_check_damage", &check_damage, nb::arg("src"));
    m.def("main", &page_main);
    qh7py::def_entry(m, "qh7_page");
}
