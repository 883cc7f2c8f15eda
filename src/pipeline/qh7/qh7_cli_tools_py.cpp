// Library operations of the command line: the query front end and its row extraction, the VCF
// region cut, the round-trip verification and benchmark, the information and integrity reports
// (their lines and checks are qh7_cli_tools.hpp's).
#include <nanobind/nanobind.h>
#include <nanobind/stl/string.h>
#include <optional>
#include <string>
#include <vector>
#include "common/fileio.hpp"
#include "common/paths.hpp"
#include "common/trailer.hpp"
#include "common/textfmt.hpp"
#include "py/damage_messages.hpp"
#include "py/binding_kit.hpp"
#include "py/predicates.hpp"
#include "qh7_cli_bytes.hpp"
#include "qh7_cli_tools.hpp"
#include "format/codec_table.hpp"
#include "qh7_cli_internal_py.hpp"
#include "qh7_input.hpp"
#include "format/qh7_format.hpp"

namespace nb = nanobind;
namespace cli = qh7::cli;
using qh7py::print;
using qh7py::print_err;

namespace qh7cli {

// The first five bytes of the file at `path` (none when it cannot be read).
std::optional<std::string> head_of(nb::handle path) {
    try {
        nb::object f = import("builtins").attr("open")(path, "rb");
        nb::object head = f.attr("read")(5);
        f.attr("close")();
        return std::string(qh7py::View(head).sv());
    } catch (nb::python_error& e) {
        if (!e.matches(PyExc_OSError)) throw;
        return std::nullopt;
    }
}

// The one line of a file that holds no archive at all (empty, or of other bytes), or "" for an
// archive (or a file that cannot be read: its own error is reported where it is read).
std::string no_archive_line(nb::handle path) {
    std::optional<std::string> head = head_of(path);
    if (!head) return std::string();
    std::string_view magic = std::string_view(*head).substr(0, 4);
    if (magic == qh7::format::MAGIC || magic == qh7::format::MAGIC_STREAM) return std::string();
    return "qh7: error: " + qh7py::repr(path) + qh7damage::no_table(*head);
}

namespace {

bool truthy(nb::handle o) {
    int r = PyObject_IsTrue(o.ptr());
    if (r < 0) throw nb::python_error();
    return r != 0;
}

bool less(nb::handle a, nb::handle b) {
    int r = PyObject_RichCompareBool(a.ptr(), b.ptr(), Py_LT);
    if (r < 0) throw nb::python_error();
    return r != 0;
}

std::string basename(nb::handle path) {
    nb::object p = nb::steal(PyOS_FSPath(path.ptr()));
    if (!p.is_valid()) throw nb::python_error();
    if (PyBytes_Check(p.ptr())) return text(p.attr("rsplit")(nb::bytes("/"), 1)[-1]);
    return qh7::paths::basename(text(p));
}

// ---- query ---------------------------------------------------------------------------------------

// Unpacking of a split as the interpreter words its failure.
nb::list split_exact(nb::handle item, const char* sep, long maxsplit, size_t want) {
    nb::list parts = nb::list(item.attr("split")(sep, maxsplit));
    size_t n = nb::len(parts);
    if (n > want) throw nb::value_error(("too many values to unpack (expected " + std::to_string(want) + ")").c_str());
    if (n < want)
        throw nb::value_error(("not enough values to unpack (expected " + std::to_string(want) + ", got " +
                               std::to_string(n) + ")")
                                  .c_str());
    return parts;
}

nb::object resolve_or_exit(nb::handle reader, nb::handle col) {
    try {
        return reader.attr("resolve")(col);
    } catch (nb::python_error& e) {
        if (!e.matches(PyExc_KeyError)) throw;
        fail("error: " + message_of(e), 2);
    }
}

// A bound on a column of numbers (the reader's rule, every door's: an int column, or one whose
// every cell but the empty ones is a number as DuckDB's read_csv reads one) is a number: a text
// that is no number could match no row, so it is the user's mistake (one line, status 2), not an
// empty answer. An empty side of a range is open. The bounds go to the reader as typed, which
// reads them as numbers there and as texts on a text column.
void require_numbers(nb::handle reader, nb::handle idx, nb::handle item,
                     std::initializer_list<nb::handle> bounds, bool eq) {
    auto no_number = [&](nb::handle b) {
        return PyUnicode_Check(b.ptr()) && (eq || PyUnicode_GetLength(b.ptr()) > 0) &&
               PyUnicode_Check(qh7py::qpred::number_of_text(b).ptr());
    };
    bool texts = false;
    for (nb::handle b : bounds) texts = texts || no_number(b);
    if (!texts || !truthy(reader.attr("_numeric")(idx))) return;
    // the one sentence every door says, the column by its name
    nb::object names = nb::getattr(reader, "column_names", nb::none());
    const std::string label =
        qh7py::qpred::column_label(names.is_none() ? names : names(), idx, nb::list(item.attr("split")(":"))[0]);
    for (nb::handle b : bounds)
        if (no_number(b)) fail("qh7: error: " + qh7py::qpred::number_mistake(label, b), 2);
}

// Lines of a table that no row of an answer holds (another field count). JSON lines kept
// verbatim are read and take part, so only a delimited table has such lines.
uint64_t lines_outside(nb::handle reader, nb::handle stats) {
    nb::object schema = nb::getattr(reader, "schema", nb::none());
    if (!nb::isinstance<nb::dict>(schema) || !schema.attr("get")("kind").equal(nb::str("qcolumnar"))) return 0;
    nb::object n = stats.attr("get")("verbatim_lines", 0);
    uint64_t v = 0;
    return nb::try_cast<uint64_t>(n, v) ? v : 0;
}

// A row as one printed record (append_csv_record), each cell's text as `cell_text` gives it.
void record_of(std::string& out, nb::handle row, std::string (*cell_text)(nb::handle));

nb::object query_py(nb::handle input, nb::handle where, nb::handle eqs, nb::handle select, nb::handle limit,
                    nb::handle extract, nb::handle backend) {
    nb::object mod = import("qh7reader");
    nb::object reader;
    try {
        reader = mod.attr("QH7Reader")(input);
    } catch (nb::python_error& e) {
        if (!e.matches(mod.attr("NotQueryable"))) {
            std::string what = qh7damage::words_of_current();
            if (what.empty()) throw;
            fail("qh7: error: " + what, 2);
        }
        fail("qh7: error: " + message_of(e), 2);
    }
    nb::dict preds;
    if (!where.is_none())
        for (nb::handle w : where) {
            nb::list p = split_exact(w, ":", -1, 3);
            nb::object col = resolve_or_exit(reader, p[0]), lo = p[1], hi = p[2];
            require_numbers(reader, col, w, {lo, hi}, false);
            preds[col] = nb::make_tuple(lo, hi);
        }
    if (!eqs.is_none())
        for (nb::handle q : eqs) {
            nb::list p = split_exact(q, ":", 1, 2);
            nb::object col = resolve_or_exit(reader, p[0]);
            require_numbers(reader, col, q, {p[1]}, true);
            preds[col] = nb::make_tuple("=", p[1]);
        }
    nb::object proj = nb::none();
    if (!select.is_none() && truthy(select)) {
        nb::list l;
        for (nb::handle c : select.attr("split")(",")) l.append(resolve_or_exit(reader, c));
        proj = l;
    }
    nb::object res;
    try {
        res = reader.attr("scan")(preds, proj);
    } catch (nb::python_error&) {
        std::string what = qh7damage::words_of_current();
        if (what.empty()) throw;
        fail("qh7: error: " + what, 2);
    }
    nb::object rows = res[0], stats = res[1];
    if (!extract.is_none() && truthy(extract)) {
        nb::object names = reader.attr("column_names")();
        if (names.is_none() || !truthy(names)) names = nb::list();
        nb::list header;
        if (!proj.is_none() && nb::len(proj) && nb::len(names)) {
            for (nb::handle i : proj) header.append(names[i]);
        } else if (nb::len(names)) {
            header = nb::list(names);
        } else if (nb::len(rows)) {
            for (const std::string& c : cli::extract_header(std::nullopt, {}, nb::len(nb::object(rows[0]))))
                header.append(qh7py::utf8_str(c));
        }
        call(qattr("_extract_rows"), {extract, header, rows, backend});
        print("extracted " + grouped(stats["matched"]) + " matching rows -> " + text(extract) +
              "  (a new verified, queryable .qh7 \xe2\x80\x94 source never rehydrated)");
    } else {
        nb::object lim = nb::borrow(limit);
        if (less(lim, nb::int_(0))) lim = nb::int_(0);
        size_t n = nb::len(rows);
        // records without a field would print as empty lines: an archive of no columns has no answer
        if (n && !nb::len(nb::object(rows[0])))
            fail("qh7: error: " + qh7py::repr(input) + qh7damage::NO_FIELDS, 2);
        size_t shown = less(lim, nb::int_(n)) ? size_t(nb::cast<long long>(lim)) : n;
        std::string out;
        for (size_t r = 0; r < shown; ++r) record_of(out, rows[r], text);
        if (!out.empty()) {
            out.pop_back();
            print(out);
        }
        if (n > shown) print(cli::more_rows_line(n, shown));
    }
    cli::ScanStats st{nb::cast<int64_t>(stats["matched"]), text(stats["groups_scanned"]), text(stats["total_groups"]),
                      text(stats["groups_skipped"]), nb::cast<int64_t>(stats["bytes_read"]),
                      nb::cast<int64_t>(stats["total_block_bytes"]), lines_outside(reader, stats)};
    print_err(cli::scan_stats_line(st));
    return nb::make_tuple(rows, stats);
}

// ---- row extraction --------------------------------------------------------------------------------

std::string cell_utf8(nb::handle c) {
    nb::object s = PyUnicode_Check(c.ptr()) ? nb::borrow(c) : nb::steal(PyObject_Str(c.ptr()));
    if (!s.is_valid()) throw nb::python_error();
    Py_ssize_t n;
    const char* p = PyUnicode_AsUTF8AndSize(s.ptr(), &n);
    if (!p) throw nb::python_error();
    return std::string(p, size_t(n));
}

void record_of(std::string& out, nb::handle row, std::string (*cell_text)(nb::handle)) {
    std::vector<std::string> keep;
    std::vector<std::optional<std::string_view>> cells;
    nb::object seq = nb::steal(PySequence_Fast(row.ptr(), "a row is a sequence of cells"));
    if (!seq.is_valid()) throw nb::python_error();
    Py_ssize_t n = PySequence_Fast_GET_SIZE(seq.ptr());
    keep.reserve(size_t(n));
    for (Py_ssize_t i = 0; i < n; ++i) {
        nb::handle c = PySequence_Fast_GET_ITEM(seq.ptr(), i);
        if (c.is_none()) {
            keep.emplace_back();
            cells.emplace_back(std::nullopt);
        } else {
            keep.push_back(cell_text(c));
            cells.emplace_back(std::string_view());
        }
    }
    for (Py_ssize_t i = 0; i < n; ++i)
        if (cells[size_t(i)]) cells[size_t(i)] = keep[size_t(i)];
    qh7::fmt::append_csv_record(out, cells);
}

void extract_rows_py(nb::handle out_path, nb::handle header, nb::handle rows, nb::handle backend, nb::handle preset) {
    std::string tmp = make_temp(out_path, ".csv");
    try {
        std::string text_out;
        record_of(text_out, header, cell_utf8);
        for (nb::handle r : rows) record_of(text_out, r, cell_utf8);
        qh7::io::write_atomic(tmp, text_out);
        nb::object none = nb::none();
        call(qattr("compress"), {nb::str("qcolumnar"), qh7py::utf8_str(tmp), out_path, preset, none, none, nb::str(","),
                                 nb::bool_(true), backend},
             {{"keep_queryable", nb::bool_(true)}});
    } catch (...) {
        remove_quietly(tmp);
        throw;
    }
    remove_quietly(tmp);
}

// ---- VCF region -------------------------------------------------------------------------------------

nb::object vcf_region_py(nb::handle input, nb::handle region, nb::handle out, nb::handle backend, nb::handle preset) {
    qh7::cli::Region r;
    if (!qh7::cli::parse_region(qh7py::utf8_of(nb::str(region)), r)) {
        std::string msg = "bad region '" + text(region) + "', expected CHR:START-END";
        nb::object err = qattr("QH7Error")(qh7py::utf8_str(msg));
        PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(err.ptr())), err.ptr());
        throw nb::python_error();
    }
    std::string src = make_temp(out, ".vcf"), filt;
    uint64_t kept = 0;
    try {
        filt = make_temp(out, ".vcf");
        qattr("decompress")(input, qh7py::utf8_str(src));
        std::string raw = qh7::io::read_file(src);
        std::string text_utf8;
        {
            PyObject* u = PyUnicode_DecodeUTF8(raw.data(), Py_ssize_t(raw.size()), "replace");
            if (!u) throw nb::python_error();
            nb::object uo = nb::steal(u);
            std::string().swap(raw);
            Py_ssize_t n;
            const char* p = PyUnicode_AsUTF8AndSize(u, &n);
            if (!p) throw nb::python_error();
            text_utf8.assign(p, size_t(n));
        }
        std::string cut;
        {
            nb::gil_scoped_release rel;
            std::string norm = qh7::cli::normalise_newlines(text_utf8);
            std::string().swap(text_utf8);
            kept = qh7::cli::filter_vcf(norm, r, cut);
        }
        qh7::io::write_atomic(filt, cut);
        nb::object none = nb::none();
        call(qattr("compress"), {nb::str("vcf"), qh7py::utf8_str(filt), out, preset, none, none, nb::str("\t"),
                                 nb::bool_(false), backend});
    } catch (...) {
        remove_quietly(src);
        if (!filt.empty()) remove_quietly(filt);
        throw;
    }
    remove_quietly(src);
    remove_quietly(filt);
    return nb::int_(kept);
}

// ---- verify and bench --------------------------------------------------------------------------------

struct RoundTrip {
    nb::object raw;      // bytes the codec encoded
    nb::object decoded;  // bytes decoded from the packed set
    size_t packed = 0;
    bool ok = false;
};

RoundTrip round_trip(nb::handle domain, nb::handle input, nb::handle tmpl, nb::handle preset, nb::handle max_lines,
                     nb::handle delimiter, nb::handle quote_aware) {
    nb::object codec = qattr("make_codec")(domain, tmpl, delimiter, quote_aware);
    nb::object enc = codec.attr("encode")(input, max_lines);
    RoundTrip rt;
    rt.raw = enc[2];
    nb::object packed = qattr("pack")(enc[0], preset)[0];
    rt.packed = nb::len(packed);
    nb::object fresh = call(qattr("make_codec"), {domain}, {{"delimiter", delimiter}});
    rt.decoded = fresh.attr("decode")(qattr("unpack")(packed));
    rt.ok = rt.decoded.equal(rt.raw) || [&] {
        qh7py::View a(rt.raw), b(rt.decoded);
        return a.sv() == b.sv();
    }();
    return rt;
}

nb::object verify_py(nb::handle domain, nb::handle input, nb::handle tmpl, nb::handle preset, nb::handle max_lines,
                     nb::handle delimiter, nb::handle quote_aware) {
    RoundTrip rt = round_trip(domain, input, tmpl, preset, max_lines, delimiter, quote_aware);
    qh7py::View a(rt.raw), b(rt.decoded);
    for (const std::string& line : cli::verify_lines(text(domain), basename(input), a.sv(), rt.ok ? a.sv() : b.sv(), rt.packed))
        print(line);
    if (rt.ok) return nb::bool_(true);
    qh7py::system_exit(2);
}

void bench_py(nb::handle domain, nb::handle input, nb::handle tmpl, nb::handle preset, nb::handle max_lines,
              nb::handle delimiter, nb::handle quote_aware) {
    RoundTrip rt = round_trip(domain, input, tmpl, preset, max_lines, delimiter, quote_aware);
    if (!rt.ok) qh7py::raise_from(PyExc_AssertionError, "QH-7 not lossless -- aborting bench");
    qh7py::View v(rt.raw);
    const uint32_t xp = qh7py::xz_preset(preset);
    const std::string d = text(domain), name = basename(input);
    const std::string extent = max_lines.is_none() ? std::string("full") : grouped(max_lines) + " lines";
    std::vector<std::string> lines;
    {
        nb::gil_scoped_release rel;
        lines = cli::bench_lines(d, name, extent, v.sv(), xp, rt.packed);
    }
    for (const std::string& line : lines) print(line);
}

// ---- info and integrity --------------------------------------------------------------------------------

nb::object read_all(nb::handle path) {
    nb::object f = import("io").attr("open")(path, "rb");
    nb::object data;
    try {
        data = f.attr("read")();
    } catch (...) {
        f.attr("close")();
        throw;
    }
    f.attr("close")();
    return data;
}

void info_py(nb::handle path) {
    nb::object data = read_all(path);
    nb::object split = qattr("_split_integrity")(data);
    const cli::Head h = cli::head_of_body(qh7py::View(split[0]).sv().substr(0, 5));
    const bool has_digest = !nb::object(split[1]).is_none();
    if (!h.archive) fail(no_archive_line(path), 2);
    if (!has_digest && (h.framed || h.id != qh7::trailer::BUNDLE_ID)) fail(std::string("qh7: error: ") + qh7::trailer::CUT, 2);
    for (const std::string& line : cli::info_lines(text(path), nb::len(data), h, has_digest)) print(line);
    if (h.id < 0 || !qh7::codecs::queryable_id(unsigned(h.id))) {
        print("queryable   : no (decompress to reconstruct the original)");
        return;
    }
    try {
        nb::object schema = import("qh7reader").attr("QH7Reader")(path).attr("schema");
        nb::object rows = schema["rows"];
        cli::Schema s{text(schema["kind"]), grouped(rows), grouped(schema.attr("get")("structured", rows)),
                      text(schema["columns"]), text(schema["row_groups"]), text(schema["row_group"]), {}};
        for (nb::handle t : schema["coltypes"]) s.coltypes.push_back(text(t));
        for (const std::string& line : cli::schema_lines(s)) print(line);
    } catch (nb::python_error& e) {
        if (!e.matches(PyExc_Exception)) throw;
        std::string what = qh7damage::words_of_current();
        if (!what.empty()) fail("qh7: error: " + what, 2);
        print("queryable   : yes, but schema read failed (" + kind_of(e) + ": " + message_of(e) + ")");
    }
}

void integrity_py(nb::handle path) {
    nb::object data = read_all(path);
    nb::object digest = qattr("_split_integrity")(data)[1];
    const bool archive_head = cli::needs_trailer(qh7py::View(data).sv());
    data = nb::none();
    if (digest.is_none() && archive_head) fail(std::string("qh7: error: ") + qh7::trailer::CUT, 2);
    if (digest.is_none()) {
        std::string line = no_archive_line(path);
        if (!line.empty()) fail(line, 1);
        print(cli::no_trailer_line(text(path)));
        qh7py::system_exit(1);
    }
    std::string tmp = make_temp(path, ".tmp");
    std::string got;
    std::string fail_kind;
    try {
        qattr("decompress")(path, qh7py::utf8_str(tmp));
        int err = 0;
        {
            nb::gil_scoped_release rel;
            got = cli::hash_file(tmp, err);
        }
        if (err) qh7py::raise_os_error(err);
    } catch (nb::python_error& e) {
        nb::object lzma_err = import("lzma").attr("LZMAError");
        // a closed output (| head) is no fault of the archive: the front door ends quietly
        if (e.matches(PyExc_BrokenPipeError)) {
            remove_quietly(tmp);
            throw;
        }
        std::string what = qh7damage::words_of_current();
        if (!what.empty()) {
            remove_quietly(tmp);
            fail("qh7: error: " + what, 2);
        }
        if (e.matches(qattr("QH7Error")) || e.matches(lzma_err) || e.matches(PyExc_ValueError) ||
            e.matches(PyExc_IndexError) || e.matches(PyExc_KeyError) || e.matches(PyExc_OSError)) {
            fail_kind = kind_of(e);
        } else {
            remove_quietly(tmp);
            throw;
        }
    } catch (...) {
        remove_quietly(tmp);
        throw;
    }
    remove_quietly(tmp);
    if (!fail_kind.empty()) fail(cli::integrity_fail_line(text(path), fail_kind), 2);
    bool ok = false;
    std::string line = cli::integrity_line(text(path), got, qh7py::View(digest).sv(), ok);
    if (!ok) fail(line, 2);
    print(line);
}

}  // namespace

void register_tools(nb::module_& m) {
    nb::object none = nb::none();
    nb::object B_XZ = nb::int_(0);
    m.def("query", &query_py, nb::arg("input_path"), nb::arg("where").none() = none, nb::arg("eq").none() = none,
          nb::arg("select").none() = none, nb::arg("limit") = 50, nb::arg("extract").none() = none,
          nb::arg("backend") = B_XZ);
    m.def("_extract_rows", &extract_rows_py, nb::arg("out_path"), nb::arg("header"), nb::arg("rows"),
          nb::arg("backend") = B_XZ, nb::arg("preset") = 9);
    m.def("extract_vcf_region", &vcf_region_py, nb::arg("input_qh7"), nb::arg("region"), nb::arg("out_qh7"),
          nb::arg("backend") = B_XZ, nb::arg("preset") = 9);
    m.def("verify", &verify_py, nb::arg("domain"), nb::arg("input_path"), nb::arg("template_csv").none() = none,
          nb::arg("preset") = 9, nb::arg("max_lines").none() = none, nb::arg("delimiter").none() = ",",
          nb::arg("quote_aware").none() = false);
    m.def("bench", &bench_py, nb::arg("domain"), nb::arg("input_path"), nb::arg("template_csv").none() = none,
          nb::arg("preset") = 9, nb::arg("max_lines").none() = none, nb::arg("delimiter").none() = ",",
          nb::arg("quote_aware").none() = false);
    m.def("_cli_info", &info_py, nb::arg("path"));
    m.def("_cli_integrity", &integrity_py, nb::arg("path"));
}

}  // namespace qh7cli
