// Library operations of the command line: the query front end and the VCF region cut over the
// reader and the pipeline (qh7_cli_query.hpp), the row extraction, the round-trip verification and
// benchmark, the information and integrity reports (qh7_cli_check.hpp; their lines are
// qh7_cli_tools.hpp's).
#include <nanobind/nanobind.h>
#include <nanobind/stl/string.h>
#include <optional>
#include <string>
#include <vector>
#include "py/binding_kit.hpp"
#include "py/predicates.hpp"
#include "qh7_cli_tools.hpp"
#include "qh7_cli_check.hpp"
#include "qh7_cli_query.hpp"
#include "qh7_cli_internal_py.hpp"
#include "qh7_select_py.hpp"

namespace nb = nanobind;
namespace cli = qh7::cli;
using qh7py::print;
using qh7py::print_err;

namespace qh7cli {

// The first five bytes of the file at `path` (none when it cannot be read).
std::optional<std::string> head_of(nb::handle path) {
    try {
        // At most five bytes are read. Only an OSError becomes "none"; any other Python error
        // propagates.
        return std::string(qh7py::View(qh7_read_head(path, nb::int_(5))).sv());
    } catch (nb::python_error& e) {
        if (!e.matches(PyExc_OSError)) throw;
        return std::nullopt;
    }
}

// (A file that cannot be read: its own error is reported where it is read.)
std::string no_archive_line(nb::handle path) {
    std::optional<std::string> head = head_of(path);
    // An unreadable file gives an empty line here, leaving its error to be reported where it is
    // read.
    return head ? cli::no_archive_line(qh7py::repr(path), *head) : std::string();
}

std::vector<std::string> column_names(nb::handle reader) {
    nb::object names = reader.attr("column_names")();
    std::vector<std::string> out;
    // None or an empty value gives no names, which the header builders treat as "use c0, c1, ...".
    if (!names.is_none() && truthy(names))
        for (nb::handle n : names) out.push_back(text(n));
    return out;
}

void extract_found(nb::handle out, const std::vector<std::string>& cols, nb::handle rows, nb::handle backend) {
    nb::list header;
    for (const std::string& c : cols) header.append(qh7py::utf8_str(c));
    // The rows go through the module attribute "_extract_rows" (registered below as
    // extract_rows_py), looked up by qattr at call time.
    call(qattr("_extract_rows"), {out, header, rows, backend});
}

namespace {

// Python's own `<` is used, so the limit may be any Python object comparable with an int.
bool less(nb::handle a, nb::handle b) { return qh7py::ops::compare(a, b, Py_LT); }

// ---- query ---------------------------------------------------------------------------------------

// Lines of a table that no row of an answer holds (another field count). JSON lines kept
// verbatim are read and take part, so only a delimited table has such lines.
uint64_t lines_outside(nb::handle reader, nb::handle stats) {
    nb::object schema = nb::getattr(reader, "schema", nb::none());
    // Only a dict schema whose kind is "qcolumnar" counts. A missing "verbatim_lines" gives 0, and
    // so does a value that does not fit uint64_t, such as a negative one.
    if (!nb::isinstance<nb::dict>(schema) || !schema.attr("get")("kind").equal(nb::str("qcolumnar"))) return 0;
    nb::object n = stats.attr("get")("verbatim_lines", 0);
    uint64_t v = 0;
    return nb::try_cast<uint64_t>(n, v) ? v : 0;
}

// A row as one printed record (append_csv_record), each cell's text as `cell_text` gives it.
void record_of(std::string& out, nb::handle row, std::string (*cell_text)(nb::handle));

std::optional<std::vector<std::string>> texts_of(nb::handle l) {
    // None stays distinct from an empty list: nullopt means the option was not given.
    if (l.is_none()) return std::nullopt;
    std::vector<std::string> out;
    for (nb::handle t : l) out.push_back(qh7py::utf8_of(t));
    return out;
}

nb::object query_py(nb::handle input, nb::handle where, nb::handle eqs, nb::handle select, nb::handle limit,
                    nb::handle extract, nb::handle backend) {
    nb::object mod = import("qh7reader");
    nb::object reader, res, rows, stats;
    auto fs = [](const std::string& t) { return qh7py::fs_str(t); };
    cli::QuerySteps s;
    s.print = [](const std::string& l) { print(l); };
    s.print_err = [](const std::string& l) { print_err(l); };
    s.repr = [fs](const std::string& t) { return qh7py::repr(fs(t)); };
    // This rethrows the exception in flight to classify it, so it may only be called inside a
    // handler. It marks `not_queryable` when the Python error is qh7reader.NotQueryable.
    s.failure = [&] {
        cli::Failure f = failure_in_flight();
        try {
            throw;
        } catch (nb::python_error& e) {
            f.not_queryable = e.matches(mod.attr("NotQueryable"));
        } catch (...) {
        }
        return f;
    };
    s.open = [&] { reader = mod.attr("QH7Reader")(input); };
    s.resolve = [&](const std::string& ref) { return nb::cast<uint64_t>(reader.attr("resolve")(fs(ref))); };
    s.numeric = [&](uint64_t col) { return truthy(reader.attr("_numeric")(col)); };
    s.label = [&](uint64_t col, const std::string& ref) {
        nb::object names = nb::getattr(reader, "column_names", nb::none());
        return qh7py::qpred::column_label(names.is_none() ? names : names(), nb::int_(col), fs(ref));
    };
    // A text counts as a number when number_of_text gives back something other than a str.
    s.number = [fs](const std::string& t) { return !PyUnicode_Check(qh7py::qpred::number_of_text(fs(t)).ptr()); };
    s.scan = [&](const std::vector<cli::QueryPred>& preds, const std::optional<std::vector<uint64_t>>& projection) {
        nb::dict pd;
        for (const cli::QueryPred& p : preds)
            pd[nb::int_(p.col)] = p.eq ? nb::make_tuple("=", fs(p.lo)) : nb::make_tuple(fs(p.lo), fs(p.hi));
        nb::object proj = nb::none();
        if (projection) {
            nb::list l;
            for (uint64_t c : *projection) l.append(c);
            proj = l;
        }
        res = reader.attr("scan")(pd, proj);
    };
    s.found = [&] {
        rows = res[0];
        stats = res[1];
        size_t n = nb::len(rows);
        // The width is the first row's cell count, and 0 when there are no rows.
        return cli::QueryRows{n, n ? size_t(nb::len(nb::object(rows[0]))) : 0};
    };
    s.names = [&] { return column_names(reader); };
    s.extract = [&](const std::vector<std::string>& cols) { extract_found(extract, cols, rows, backend); };
    // A negative limit is clamped to 0, then the smaller of limit and row count is used. With
    // limit 50 and 120 rows, 50 are shown; with limit 500, 120 are shown.
    s.shown = [&](uint64_t n) -> uint64_t {
        nb::object lim = nb::borrow(limit);
        if (less(lim, nb::int_(0))) lim = nb::int_(0);
        return less(lim, nb::int_(n)) ? uint64_t(nb::cast<long long>(lim)) : n;
    };
    s.print_rows = [&](uint64_t shown) {
        std::string out;
        for (size_t r = 0; r < shown; ++r) record_of(out, rows[r], text);
        if (!out.empty()) {
            // The final character appended after the last record is dropped before printing, so
            // the block prints as one line set.
            out.pop_back();
            print(out);
        }
    };
    s.stats = [&] {
        return cli::ScanStats{nb::cast<int64_t>(stats["matched"]), text(stats["groups_scanned"]), text(stats["total_groups"]),
                              text(stats["groups_skipped"]), nb::cast<int64_t>(stats["bytes_read"]),
                              nb::cast<int64_t>(stats["total_block_bytes"]), lines_outside(reader, stats)};
    };
    // `select` and `extract` count only when truthy, so an empty string is the same as not given.
    cli::QueryArgs a{qh7py::repr(input), texts_of(where), texts_of(eqs),
                     !select.is_none() && truthy(select) ? std::optional<std::string>(qh7py::utf8_of(select)) : std::nullopt,
                     !extract.is_none() && truthy(extract) ? std::optional<std::string>(text(extract)) : std::nullopt};
    running([&] { cli::query_command(a, s); });
    return nb::make_tuple(rows, stats);
}

// ---- row extraction --------------------------------------------------------------------------------

std::string cell_utf8(nb::handle c) {
    // A str cell is used as it is; any other cell goes through str(). A failing conversion
    // surfaces as the pending Python error.
    nb::object s = PyUnicode_Check(c.ptr()) ? nb::borrow(c) : nb::steal(PyObject_Str(c.ptr()));
    if (!s.is_valid()) throw nb::python_error();
    Py_ssize_t n;
    const char* p = PyUnicode_AsUTF8AndSize(s.ptr(), &n);
    if (!p) throw nb::python_error();
    return std::string(p, size_t(n));
}

void record_of(std::string& out, nb::handle row, std::string (*cell_text)(nb::handle)) {
    std::vector<std::optional<std::string>> cells;
    // A list or tuple is used directly, and any other iterable is copied. A non-iterable raises
    // with this message.
    nb::object seq = nb::steal(PySequence_Fast(row.ptr(), "a row is a sequence of cells"));
    if (!seq.is_valid()) throw nb::python_error();
    Py_ssize_t n = PySequence_Fast_GET_SIZE(seq.ptr());
    cells.reserve(size_t(n));
    for (Py_ssize_t i = 0; i < n; ++i) {
        nb::handle c = PySequence_Fast_GET_ITEM(seq.ptr(), i);
        // A None cell becomes a missing cell rather than the text "None".
        cells.push_back(c.is_none() ? std::nullopt : std::optional<std::string>(cell_text(c)));
    }
    cli::append_record(out, cells);
}

void extract_rows_py(nb::handle out_path, nb::handle header, nb::handle rows, nb::handle backend, nb::handle preset) {
    cli::ExtractSteps s;
    // The records are the header first and then each row. They are compressed as "qcolumnar" with
    // a "," delimiter and keep_queryable, so the output can be queried again.
    s.scratch = [&] { return make_temp(out_path, ".csv"); };
    s.records = [&](std::string& out) {
        record_of(out, header, cell_utf8);
        for (nb::handle r : rows) record_of(out, r, cell_utf8);
    };
    s.compress = [&](const std::string& csv) {
        nb::object none = nb::none();
        call(qattr("compress"), {nb::str("qcolumnar"), qh7py::utf8_str(csv), out_path, preset, none, none, nb::str(","),
                                 nb::bool_(true), backend},
             {{"keep_queryable", nb::bool_(true)}});
    };
    cli::extract_rows(s);
}

// ---- VCF region -------------------------------------------------------------------------------------

nb::object vcf_region_py(nb::handle input, nb::handle region, nb::handle out, nb::handle backend, nb::handle preset) {
    cli::RegionSteps s;
    s.scratch = [&] { return make_temp(out, ".vcf"); };
    s.decompress = [&](const std::string& into) { qattr("decompress")(input, qh7py::utf8_str(into)); };
    s.as_text = [](const std::string& raw) {
        // Invalid UTF-8 is replaced rather than failing, so the cut always gets text.
        nb::object u = nb::steal(PyUnicode_DecodeUTF8(raw.data(), Py_ssize_t(raw.size()), "replace"));
        if (!u.is_valid()) throw nb::python_error();
        return qh7py::utf8_of(u);
    };
    // `f` runs with the GIL released, so it must not touch Python objects.
    s.unlocked = [](const std::function<void()>& f) {
        nb::gil_scoped_release rel;
        f();
    };
    s.compress = [&](const std::string& cut) {
        nb::object none = nb::none();
        call(qattr("compress"), {nb::str("vcf"), qh7py::utf8_str(cut), out, preset, none, none, nb::str("\t"),
                                 nb::bool_(false), backend});
    };
    // The region command's integer result is returned to Python.
    return nb::int_(cli::region_command(qh7py::utf8_of(nb::str(region)), s));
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
    // A fresh codec without the template decodes the packed set. Decoding therefore cannot lean on
    // state or the template left in the encoding codec.
    nb::object codec = qattr("make_codec")(domain, tmpl, delimiter, quote_aware);
    nb::object enc = codec.attr("encode")(input, max_lines);
    RoundTrip rt;
    // `raw` is the third element of the encoding result, the bytes actually encoded (which
    // `max_lines` can limit), not the whole file.
    rt.raw = enc[2];
    nb::object packed = qattr("pack")(enc[0], preset)[0];
    rt.packed = nb::len(packed);
    nb::object fresh = call(qattr("make_codec"), {domain}, {{"delimiter", delimiter}});
    rt.decoded = fresh.attr("decode")(qattr("unpack")(packed));
    // Python equality is tried first. Otherwise the underlying bytes are compared, so equal
    // content held in different types still passes.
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
    // When the round trip passed, `raw` is passed for both sides so no diff search is made.
    for (const std::string& line : cli::verify_lines(text(domain), qh7bind::basename_text(input), a.sv(), rt.ok ? a.sv() : b.sv(), rt.packed))
        print(line);
    if (rt.ok) return nb::bool_(true);
    // A lossy round trip exits with status 2 after the lines are printed.
    qh7py::system_exit(2);
}

void bench_py(nb::handle domain, nb::handle input, nb::handle tmpl, nb::handle preset, nb::handle max_lines,
              nb::handle delimiter, nb::handle quote_aware) {
    RoundTrip rt = round_trip(domain, input, tmpl, preset, max_lines, delimiter, quote_aware);
    // A lossy round trip stops the bench, so the table's "lossless verified: True" always holds.
    if (!rt.ok) qh7py::raise_from(PyExc_AssertionError, "QH-7 not lossless -- aborting bench");
    qh7py::View v(rt.raw);
    const uint32_t xp = qh7py::xz_preset(preset);
    const std::string d = text(domain), name = qh7bind::basename_text(input);
    // `extent` is "full" without a line limit, otherwise for example "1,000 lines".
    const std::string extent = max_lines.is_none() ? std::string("full") : grouped(max_lines) + " lines";
    std::vector<std::string> lines;
    {
        // The compressors run without the GIL. `v` views `rt.raw`, which stays alive in `rt` for
        // the whole block.
        nb::gil_scoped_release rel;
        lines = cli::bench_lines(d, name, extent, v.sv(), xp, rt.packed);
    }
    for (const std::string& line : lines) print(line);
}

// ---- info and integrity --------------------------------------------------------------------------------

// The steps of info and integrity over the file at `path`.
cli::CheckSteps check_steps(nb::handle path) {
    cli::CheckSteps s;
    // Each callback holds its own reference to the path, so the steps stay usable after this
    // returns.
    nb::object p = nb::borrow(path);
    s.print = [](const std::string& l) { print(l); };
    s.failure = [] { return failure_in_flight(); };
    s.read = [p] {
        // The whole file is read (length -1), then the integrity trailer is split off. `head` is
        // taken from the file and `body_head` from the body before the trailer. Either is shorter
        // than five bytes for a short input.
        nb::object data = qh7_read_head(p, nb::int_(-1));
        nb::object split = qattr("_split_integrity")(data);
        nb::object digest = split[1];
        cli::ArchiveFile f;
        f.size = nb::len(data);
        f.head = std::string(qh7py::View(data).sv().substr(0, 5));
        f.body_head = std::string(qh7py::View(split[0]).sv().substr(0, 5));
        if (!digest.is_none()) f.digest = std::string(qh7py::View(digest).sv());
        return f;
    };
    s.no_archive_line = [p] { return no_archive_line(p); };
    s.schema = [p] {
        nb::object schema = import("qh7reader").attr("QH7Reader")(p).attr("schema");
        nb::object rows = schema["rows"];
        // "structured" defaults to the row count when the schema lacks it.
        cli::Schema sc{text(schema["kind"]), grouped(rows), grouped(schema.attr("get")("structured", rows)),
                       text(schema["columns"]), text(schema["row_groups"]), text(schema["row_group"]), {}};
        for (nb::handle t : schema["coltypes"]) sc.coltypes.push_back(text(t));
        return sc;
    };
    s.scratch = [p] { return make_temp(p, ".tmp"); };
    s.decompress = [p](const std::string& into) { qattr("decompress")(p, qh7py::utf8_str(into)); };
    // The file is hashed without the GIL. A nonzero errno is raised as OSError once the GIL is
    // held again.
    s.hash = [](const std::string& file) {
        int err = 0;
        std::string got;
        {
            nb::gil_scoped_release rel;
            got = cli::hash_file(file, err);
        }
        if (err) qh7py::raise_os_error(err);
        return got;
    };
    return s;
}

void info_py(nb::handle path) {
    running([&] { cli::info_command(text(path), check_steps(path)); });
}

void integrity_py(nb::handle path) {
    int status = 0;
    running([&] { status = cli::integrity_command(text(path), check_steps(path)); });
    // A nonzero integrity status becomes a SystemExit with that status.
    if (status) qh7py::system_exit(status);
}

}  // namespace

void register_tools(nb::module_& m) {
    nb::object none = nb::none();
    // Backend 0 is the default for every command below, as are preset 9 and a query limit of 50
    // rows.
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
