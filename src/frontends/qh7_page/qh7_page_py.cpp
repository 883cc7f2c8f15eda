// Bindings of qh7_page: the page build, its input preparation (header sniff, number test,
// document and bundle tables) and the command line. The pipeline (qh7), the bundle module,
// the PDF library and the zip and XML readers are the interpreter's, looked up at call time.
#include <nanobind/nanobind.h>
#include "common/trailer.hpp"
#include <nanobind/stl/string.h>
#include <cerrno>
#include <string>
#include <utility>
#include <vector>
#include "common/errors.hpp"
#include "common/fileio.hpp"
#include "common/sha256.hpp"
#include "common/textfmt.hpp"
#include "common/tmpwrite.hpp"
#include "py/program_exit.hpp"
#include "common/stop.hpp"
#include "py/binding_kit.hpp"
#include "py/service_stop.hpp"
#include "py/stop_py.hpp"
#include "py/pyops.hpp"
#include "py/predicates.hpp"
#include "frontends/qh7_block/qh7_block.h"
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

// Removes a temporary file when the scope ends, normally or by an error.
struct TempGuard {
    nb::object path;
    TempGuard() = default;
    explicit TempGuard(nb::object p) : path(std::move(p)) {}
    TempGuard(const TempGuard&) = delete;
    TempGuard& operator=(const TempGuard&) = delete;
    ~TempGuard() { release(); }
    void release() noexcept {
        if (path.is_valid() && !path.is_none()) remove_quietly(path);
        path = nb::object();
    }
};

struct DirGuard {
    nb::object path;
    ~DirGuard() {
        if (path.is_valid()) rmtree_quietly(path);
    }
};

// The extension of the last path component (from its last dot; a leading dot starts none),
// lower-cased.
nb::object ext_of(nb::handle path_text) {
    nb::object name = import("os.path").attr("basename")(path_text);
    std::u32string n = u32_of(name);
    return str_of(n.substr(pg::ext_start(n))).attr("lower")();
}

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
    nb::list fields = nb::borrow<nb::list>(line.attr("split")(delim));
    if (nb::len(fields) < 2) return nb::none();
    nb::list labels;
    for (nb::handle f : fields) {
        nb::object s = f.attr("strip")();
        // a quoted label reads without its quotes, as the cells below it do
        Py_ssize_t n = PyUnicode_GET_LENGTH(s.ptr());
        if (n >= 2 && PyUnicode_READ_CHAR(s.ptr(), 0) == '"' && PyUnicode_READ_CHAR(s.ptr(), n - 1) == '"')
            s = s[nb::slice(nb::int_(1), nb::int_(-1), nb::none())].attr("replace")("\"\"", "\"");
        if (!truthy(s) || is_number(s)) return nb::none();
        labels.append(s);
    }
    return labels;
}

// Writes the document table to a fresh temporary ".tsv" file and returns its path.
nb::object write_table(const std::vector<std::string>& header, const std::vector<std::vector<std::string>>& rows) {
    std::string text = pg::table_text(header, rows);
    TempGuard g(make_temp(".tsv"));
    write_text_file(g.path, text);
    nb::object p = g.path;
    g.path = nb::object();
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
    nb::object ext = ext_of(path);
    std::string e = qh7py::utf8_of(ext);
    std::vector<std::vector<std::string>> rows;
    std::vector<std::string> header;
    if (e == ".pdf") {
        header = {"page", "text"};
        nb::object reader = import("pypdf").attr("PdfReader")(path);
        size_t no = 0;
        for (nb::handle page : nb::iter(reader.attr("pages"))) {
            ++no;
            std::string t = normalised(page.attr("extract_text")());
            if (!t.empty()) rows.push_back({std::to_string(no), std::move(t)});
        }
    } else if (e == ".docx") {
        header = {"paragraph", "text"};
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
        size_t counter = 0;
        for (nb::handle p : nb::iter(root.attr("iter")(ptag.c_str()))) {
            nb::list parts;
            for (nb::handle t : nb::iter(p.attr("iter")(ttag.c_str()))) {
                nb::object tx = t.attr("text");
                if (!tx.is_none()) parts.append(tx);
            }
            std::string t = normalised(nb::str("").attr("join")(parts));
            if (!t.empty()) rows.push_back({std::to_string(++counter), std::move(t)});
        }
    } else {
        throw qh7::RuntimeError("unsupported document type: " + e);
    }
    if (rows.empty()) {
        std::string base = qh7py::utf8_of(import("os.path").attr("basename")(path));
        throw qh7::RuntimeError("no searchable text in " + base +
                                " \u2014 it looks scanned/image-only. OCR is out of scope; the file still compresses "
                                "byte-for-byte, it just isn't searchable.");
    }
    nb::list cols;
    for (auto& h : header) cols.append(nb::str(h.c_str()));
    return nb::make_tuple(write_table(header, rows), cols);
}

nb::object entry_name(nb::handle e) {
    if (nb::isinstance<nb::dict>(e)) return nb::borrow<nb::dict>(e)["name"];
    return e.attr("name");
}

nb::tuple extract_bundle_documents(nb::handle bundle_path) {
    nb::object bundle = import("qh7_bundle");
    nb::object entries = bundle.attr("list_entries")(bundle_path);
    nb::object os = import("os"), osp = import("os.path");
    DirGuard dir;
    dir.path = call(import("tempfile").attr("mkdtemp"), {}, {{"prefix", nb::str("qh7bundle_")}});
    call(bundle.attr("extract"), {bundle_path, dir.path}, {{"quiet", nb::bool_(true)}});
    std::vector<std::vector<std::string>> rows;
    for (nb::handle e : nb::iter(entries)) {
        nb::object name = entry_name(e);
        std::string ext = qh7py::utf8_of(ext_of(name));
        if (ext != ".pdf" && ext != ".docx") continue;
        nb::object file = osp.attr("join")(dir.path, name.attr("replace")("/", os.attr("sep")));
        if (!truthy(osp.attr("exists")(file))) continue;
        nb::tuple got;
        try {
            got = extract_document(file);
        } catch (nb::python_error& err) {
            if (!err.matches(PyExc_Exception)) throw;
            continue;
        } catch (const std::exception&) {
            continue;
        }
        TempGuard table(got[0]);
        std::string text = read_whole(qh7py::path_of(table.path));
        std::string base = qh7py::utf8_of(name.attr("rsplit")("/", 1)[-1]);
        for (auto& f : pg::table_rows(text)) rows.push_back({base, f[0], f[1]});
    }
    if (rows.empty()) {
        std::string base = qh7py::utf8_of(osp.attr("basename")(fs_text(bundle_path)));
        throw qh7::RuntimeError(base +
                                " has no searchable documents (PDF/Word with a text layer). Use 'decompress' to get "
                                "the original files back.");
    }
    return nb::make_tuple(write_table({"file", "page", "text"}, rows), str_list({"file", "page", "text"}));
}

// ---- the page build --------------------------------------------------------------------

nb::object module_attr(const char* name) { return import("qh7_page").attr(name); }

// SITE is a bare host name: letters, digits, dots and hyphens.
std::string site_setting() {
    nb::object s = module_attr("SITE");
    if (!nb::isinstance<nb::str>(s)) throw qh7::TypeError("SITE must be a host name (str)");
    std::string v = qh7py::utf8_of(s);
    bool ok = !v.empty();
    for (char c : v) ok = ok && ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '-');
    if (!ok) throw qh7::ValueError("SITE must be a bare host name without scheme or path: " + qh7py::repr(s));
    return v;
}

// A block reader file; a missing one is a FileNotFoundError that says how it comes to be.
std::string read_reader_file(nb::handle path) {
    if (!truthy(import("os.path").attr("isfile")(path))) {
        nb::object err = nb::handle(PyExc_FileNotFoundError)(
            ENOENT, "block reader file missing (it is built with the Debian package emscripten installed)", path);
        PyErr_SetObject(PyExc_FileNotFoundError, err.ptr());
        throw nb::python_error();
    }
    return read_whole(qh7py::path_of(path));
}

std::string cat(const char* a, nb::handle b, const char* c = "") { return a + qh7py::utf8_of(b) + c; }

const char* const NO_BINARY =
    " holds binary data (NUL bytes): a page searches the lines of a text file or the rows of a table; no page "
    "was written";

// How every door heads the table archive at `path`, by the header rule the page's block reader
// runs: 1 with the cells of the header row in `names`, 0 when the first row is a row, -1 when the
// reader cannot open the archive or decode its first blocks.
int table_head(const std::string& path, std::vector<std::string>& names) {
    int32_t h = qh7q_open(path.c_str());
    if (!h) return -1;
    int r = qh7q_header(h);
    if (r == 1) {
        const int32_t rows = qh7q_rows_in_group(h, 0), nc = qh7q_ncols(h);
        std::vector<uint32_t> offs(size_t(rows > 0 ? rows : 0) + 1);
        std::string bytes;
        for (int32_t c = 0; c < nc && r == 1; ++c) {
            int32_t need = 0;
            int32_t n = rows > 0 ? qh7q_decode_text(h, 0, c, offs.data(), rows + 1, nullptr, 0, &need) : QH7Q_EINVAL;
            if (n == QH7Q_ENEED) {
                bytes.assign(size_t(need > 0 ? need : 1), '\0');
                n = qh7q_decode_text(h, 0, c, offs.data(), rows + 1, reinterpret_cast<uint8_t*>(bytes.data()),
                                     int32_t(bytes.size()), &need);
            } else {
                bytes.clear();
            }
            if (n < 1) r = -1;
            else names.push_back(bytes.empty() ? std::string() : bytes.substr(offs[0], offs[1] - offs[0]));
        }
    }
    qh7q_close(h);
    return r;
}

nb::dict build(nb::handle src_arg, nb::handle out_arg, nb::handle title_arg, nb::handle subtitle_arg) {
    nb::object q = import("qh7");
    nb::object osp = import("os.path");
    nb::object src = fs_text(src_arg);
    std::string out_path = qh7py::path_of(out_arg);
    nb::object name = osp.attr("basename")(src);
    std::string ext = qh7py::utf8_of(ext_of(src));
    nb::object title = nb::borrow(title_arg), subtitle = nb::borrow(subtitle_arg);
    nb::list cols;
    nb::object forced;  // column names of a document table
    TempGuard doc_table;
    std::string restores;
    bool is_qh7 = truthy(src.attr("endswith")(".qh7"));
    // The page tells a header row by the readers' rule for a table, whether given as an archive or
    // built here from its source, but not when an archive's schema sidecar says it has none, nor
    // for a document table (its header line is taken off) or a table of lines.
    bool ask_header = false;

    if (is_qh7 && q.attr("qh7_codec_id")(src).equal(nb::int_(12))) {
        nb::tuple got = extract_bundle_documents(src);
        doc_table.path = got[0];
        forced = got[1];
        if (title.is_none()) title = str_of(pg::title_rule(u32_of(name), U"Documents"));
        if (subtitle.is_none()) subtitle = nb::str(cat("Full-text search across the documents in ", name, ".").c_str());
        restores = cat("an archive of the text table extracted from ", name, " (the documents themselves are not inside)");
    } else if (ext == ".pdf" || ext == ".docx") {
        nb::tuple got = extract_document(src);
        doc_table.path = got[0];
        forced = got[1];
        if (title.is_none()) title = str_of(pg::title_rule(u32_of(name), U"Document"));
        if (subtitle.is_none())
            subtitle = nb::str(cat("Full-text search of ", name, " \u2014 every page, in one offline file.").c_str());
        restores = cat("an archive of the text table extracted from ", name, " (the document itself is not inside)");
    }

    std::string archive;
    nb::object dl_name;
    {
        // A table read as RFC 4180 text: a quoted cell that holds the delimiter keeps its row.
        auto compress = [&](nb::handle codec, nb::handle input, nb::handle output, nb::handle delim, bool quoted) {
            call(q.attr("compress"), {codec, input, output},
                 {{"delimiter", delim},
                  {"quote_aware", nb::bool_(quoted)},
                  {"quiet", nb::bool_(true)},
                  {"keep_queryable", nb::bool_(true)},
                  {"backend", q.attr("B_ZSTD")},
                  {"block_backend", nb::str("zstd")}});
        };
        if (doc_table.path.is_valid() && !doc_table.path.is_none()) {
            for (nb::handle c : nb::iter(forced)) cols.append(c);
            TempGuard copy(make_temp(".tsv"));
            {
                std::string a = qh7py::path_of(doc_table.path), b = qh7py::path_of(copy.path);
                nb::gil_scoped_release g;
                pg::headerless_copy(a, b);
            }
            TempGuard arch(make_temp(".qh7"));
            compress(nb::str("qcolumnar"), copy.path, arch.path, nb::str("\t"), false);
            archive = read_whole(qh7py::path_of(arch.path));
            dl_name = nb::str(cat("", name, ".qh7").c_str());
        } else if (is_qh7) {
            archive = read_whole(qh7py::path_of(src));
            // an archive that lost its end makes no page that would answer from it
            if (qh7::trailer::cut(archive)) throw qh7::QH7Error(qh7::trailer::CUT);
            ask_header = !qh7py::qpred::sidecar_headerless(src);
            dl_name = name;
            restores = cat("the archive ", name, " itself, unchanged");
        } else {
            // The whole source goes into the archive, so its download restores the file byte for
            // byte, and the page heads and types the table as every door does: by the header rule
            // of the block core, which the page's reader runs too.
            nb::object sel = call(q.attr("auto_select"), {src}, {{"optimize", nb::str("query")}});
            nb::object codec = sel[0], delim = sel[1];
            if (delim.is_none() || !truthy(delim)) delim = nb::str(",");
            // every line of JSON lines is a record, never a label line
            bool json = false;
            for (const char* j : {"json", "jsondoc", "qjson", "qjson2"}) json = json || codec.equal(nb::str(j));
            bool table = codec.equal(nb::str("qcolumnar")), trial = false;
            const std::string path = qh7py::path_of(src);
            if (!table && !json) {
                // Too few lines for codec selection to see a table: a head that one delimiter splits
                // alike is tried as one, and is one when the header rule finds its label line.
                std::pair<std::string, std::string> head;
                {
                    nb::gil_scoped_release g;
                    head = pg::read_head(path);
                }
                if (char d = pg::head_delimiter(head.first, head.second)) {
                    table = trial = true;
                    delim = nb::str(&d, 1);
                }
            }
            restores = cat("an archive that restores ", name, " byte for byte");
            TempGuard arch(make_temp(".qh7"));
            bool binary = false;
            if (table) {
                {
                    nb::gil_scoped_release g;
                    binary = pg::holds_nul(path);
                }
                if (binary) throw qh7::ValueError(qh7py::utf8_of(name) + NO_BINARY);
                compress(nb::str("qcolumnar"), src, arch.path, delim, true);
                std::vector<std::string> names;
                int head;
                {
                    std::string a = qh7py::path_of(arch.path);
                    nb::gil_scoped_release g;
                    head = table_head(a, names);
                }
                if (trial && head != 1) {
                    table = false;  // no label line over those few lines: lines of text
                } else {
                    ask_header = true;
                    if (head == 1)
                        for (const std::string& n : names) cols.append(qh7py::qpred::text_value(n));
                }
            }
            if (!table) {
                // The page's block reader opens table archives only: a source that is no table
                // (JSON lines, a log) goes in as a table of one column, each of its lines one
                // cell, so the page searches and shows every line and its archive still
                // restores the file byte for byte. A file of binary data makes no page.
                char d;
                {
                    nb::gil_scoped_release g;
                    d = pg::line_table_delimiter(path, binary);
                }
                if (!d)
                    throw qh7::ValueError(qh7py::utf8_of(name) +
                                          (binary ? NO_BINARY : " holds every byte a line could be cut at: a page "
                                                                "searches the lines of a text file or the rows of a "
                                                                "table; no page was written"));
                cols.append(nb::str(json ? "record" : "line"));
                compress(nb::str("qcolumnar"), src, arch.path, nb::str(&d, 1), false);
            }
            archive = read_whole(qh7py::path_of(arch.path));
            dl_name = nb::str(cat("", name, ".qh7").c_str());
        }
        // the archive is removed here, then the copy, then the document table
    }
    doc_table.release();

    if (title.is_none()) {
        nb::object base = dl_name;
        if (truthy(base.attr("endswith")(".qh7"))) base = base[nb::slice(0, -4)];
        title = str_of(pg::title_rule(u32_of(base), U"Quarrendel Database"));
    }
    std::u32string sub = subtitle.is_none() ? std::u32string() : u32_of(subtitle);

    nb::object here = module_attr("HERE");
    nb::object wasm_dir = osp.attr("join")(here, "demo", "wasm");
    std::string glue = read_reader_file(osp.attr("join")(wasm_dir, "qh7_block.js"));
    std::string wasm = read_reader_file(osp.attr("join")(wasm_dir, "qh7_block.wasm"));
    nb::object tpl = module_attr("TEMPLATE");
    std::string tpl_text = qh7py::utf8_of(tpl);

    std::vector<std::u32string> colv;
    for (nb::handle c : cols) colv.push_back(u32_of(c));
    std::vector<std::pair<std::string, std::string>> subs = {
        {"__NAME__", pg::json_string(u32_of(dl_name))},
        {"__TITLE__", pg::json_string(u32_of(title))},
        {"__SUBTITLE__", pg::json_string(sub)},
        {"__COLS__", pg::json_array(colv)},
        {"__HEADER__", ask_header ? "null" : "false"},
        {"__SITE__", pg::json_string(u32_of(nb::str(site_setting().c_str())))},
        {"__RESTORES__", pg::json_string(u32_of(qh7py::utf8_str(restores)))},
        {"__DATA_B64__", std::string()},
        {"__WASM_B64__", std::string()},
        {"/*__GLUE__*/", std::move(glue)},
    };
    long long html_bytes;
    {
        nb::gil_scoped_release g;
        subs[7].second = pg::base64(archive);
        subs[8].second = pg::base64(wasm);
        std::string page = pg::fill(tpl_text, subs);
        subs.clear();
        qh7::io::TempFile tf(out_path);
        tf.write(page);
        tf.commit();
        html_bytes = qh7::io::file_size(out_path);
    }
    nb::dict r;
    r["archive_bytes"] = nb::int_(archive.size());
    r["html_bytes"] = nb::int_(html_bytes);
    r["name"] = dl_name;
    r["cols"] = cols;
    return r;
}

const char* const USAGE =
    "usage: python -m qh7_page SRC OUT.html [--title TITLE] [--subtitle SUBTITLE]\n"
    "       python -m qh7_page ARCHIVE.qh7 OUT.html   (an existing zstd-profile archive)\n"
    "\n"
    "Writes one self-contained HTML file that embeds the WebAssembly block reader and the\n"
    "archive (base64) and gives a search interface over it: named columns, full-text search,\n"
    "typed filters, a sortable, paginated table and CSV export. It runs entirely in the\n"
    "browser and uploads nothing.\n"
    "\n"
    "\"Download .qh7\" on the page saves the embedded archive. An archive given as SRC is\n"
    "embedded unchanged. A data file is compressed with the queryable zstd profile through\n"
    "the verification gate, and its archive restores the file byte for byte; a label line,\n"
    "told as every reader of the archive tells it, names the columns. A PDF, a Word document\n"
    "or a bundle of them gives the text table extracted from it; the documents themselves\n"
    "are not inside. Only zstd-profile archives are supported.";

void run_page_main();

// Ctrl-C or SIGTERM stops the build within moments (the encode looks at the stop flag; the page
// is written whole or not at all), with one line.
void page_main() {
    qh7py::StopOnSignal stop_on_signal;
    try {
        run_page_main();
    } catch (nb::python_error& e) {
        if (!e.matches(PyExc_KeyboardInterrupt)) throw;
        qh7py::exit_stopped("qh7_page", "no page written");
    } catch (const qh7::Interrupted&) {
        qh7py::exit_stopped("qh7_page", "no page written");
    }
}

void run_page_main() {
    nb::object sys = import("sys");
    nb::list args;
    bool first = true;
    for (nb::handle a : nb::iter(sys.attr("argv"))) {
        if (!first) args.append(a);
        first = false;
    }
    nb::object opts[2];
    const char* names[2] = {"--title", "--subtitle"};
    for (int k = 0; k < 2; ++k) {
        opts[k] = nb::none();
        nb::str key(names[k]);
        if (!has(args, key)) continue;
        Py_ssize_t i = nb::cast<Py_ssize_t>(args.attr("index")(key));
        if (i + 1 >= Py_ssize_t(nb::len(args))) {
            qh7py::print_err(std::string("qh7_page: error: ") + names[k] + " needs a value");
            qh7py::system_exit(2);
        }
        opts[k] = args[size_t(i + 1)];
        args.attr("__delitem__")(nb::slice(i, i + 2));
    }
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
    nb::dict r = build(args[0], out, opts[0], opts[1]);
    size_t ncols = nb::len(nb::object(r["cols"]));
    qh7py::print(qh7py::utf8_of(fs_text(out)) + ": " + grouped_of(r["html_bytes"]) + " B self-contained (archive " +
                 grouped_of(r["archive_bytes"]) + " B + decoder); " + (ncols ? std::to_string(ncols) : std::string("?")) +
                 " named cols; open it in any browser");
}

// Whether a page can serve an existing archive, as its block reader opens it: a queryable table
// archive of the zstd profile that restores to the bytes its integrity trailer records, every
// block checked on the way. QH7Error with one line saying why not.
void check_archive(nb::handle src_arg) {
    nb::object src = fs_text(src_arg);
    std::string path = qh7py::path_of(src);
    std::string name = qh7py::utf8_of(import("os.path").attr("basename")(src));
    nb::object id = import("qh7").attr("qh7_codec_id")(src);
    auto refuse = [&](const std::string& why) { throw qh7::QH7Error(name + " " + why); };
    if (id.is_none()) refuse("is not an QH-7 archive");
    if (id.equal(nb::int_(8)) || id.equal(nb::int_(11)))
        refuse("is a JSON-lines archive: a page opens table archives (qcolumnar) only; build the page from the "
               "source file instead");
    if (!id.equal(nb::int_(7))) refuse("is not a queryable table archive (qcolumnar): a page cannot open it");
    std::string why;
    {
        nb::gil_scoped_release rel;
        int32_t h = qh7q_open(path.c_str());
        const char* profile = "cannot be opened by the page: it is not of the zstd profile (streams and blocks in "
                              "zstd); build the page from the source file instead";
        if (!h) {
            why = qh7q_open_error() == 2 ? "damaged archive: its streams do not fit together" : profile;
        } else {
            uint8_t* out = nullptr;
            uint32_t len = 0;
            uint8_t want[32];
            int32_t r = qh7q_restore(h, &out, &len);
            if (r == QH7Q_ENOMEM) why = "is too large for the page's block reader";
            else if (r == QH7Q_EXZ) why = profile;
            else if (r != 0) why = "damaged archive: a block disagrees with what the archive records";
            else if (!qh7q_digest(h, want)) why = qh7::trailer::CUT;  // every table archive carries its trailer
            else if (qh7::sha256_bytes(std::string_view(reinterpret_cast<char*>(out), len)) !=
                     std::string_view(reinterpret_cast<char*>(want), 32))
                why = "damaged archive: its content does not match its integrity trailer";
            std::free(out);
            qh7q_close(h);
        }
    }
    // a damaged archive in the words of every door; a form the page cannot take names the file
    if (why.starts_with("damaged archive: ")) throw qh7::QH7Error(why);
    if (!why.empty()) refuse(why);
}

}  // namespace

QH7_MODULE(qh7_page, m) {
    qh7py::install(m);
    nb::object os = import("os"), osp = import("os.path");
    nb::object here = osp.attr("dirname")(osp.attr("abspath")(m.attr("__file__")));
    m.attr("HERE") = here;
    // The sibling deliverables (qh7, qh7_bundle) are the packages beside this one.
    nb::object root = osp.attr("dirname")(here);
    nb::list path = nb::borrow<nb::list>(import("sys").attr("path"));
    if (!has(path, root)) path.insert(0, root);
    nb::object site = call(os.attr("environ").attr("get"), {nb::str("QH7_PAGE_SITE"), nb::str(DEFAULT_SITE)});
    m.attr("SITE") = site;
    m.attr("TEMPLATE") = qh7py::utf8_str(read_whole(qh7py::path_of(osp.attr("join")(here, "page_template.html"))));
    m.attr("USAGE") = nb::str(USAGE);
    m.def("build", &build, nb::arg("src"), nb::arg("out_html"), nb::arg("title").none() = nb::none(),
          nb::arg("subtitle").none() = nb::none(),
          "Build one self-contained HTML page for SRC; returns {archive_bytes, html_bytes, name, cols}.");
    m.def("_is_number", &is_number, nb::arg("s").none());
    m.def("_sniff_header", &sniff_header, nb::arg("path"), nb::arg("delim"));
    m.def("_extract_document", &extract_document, nb::arg("src"));
    m.def("_extract_bundle_documents", &extract_bundle_documents, nb::arg("bundle_path"));
    m.def("_check_archive", &check_archive, nb::arg("src"));
    m.def("main", &page_main);
    qh7py::def_entry(m, "qh7_page");
}
