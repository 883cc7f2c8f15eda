// Bindings of qh7reader: the exception NotQueryable (made first, before anything else loads)
// and the class QH7Reader. Nothing of qh7 is imported when this module loads; the qjson codec
// is imported when a qjson archive is opened.
#include <algorithm>
#include <nanobind/nanobind.h>
#include <nanobind/stl/string.h>
#include <memory>
#include <optional>
#include <string>
#include <vector>
#include "common/stop.hpp"
#include "py/damage_messages.hpp"
#include "py/binding_kit.hpp"
#include "py/predicates.hpp"
#include "py/pyops.hpp"
#include "qh7reader.hpp"
#include "qh7reader_ceiling_py.hpp"
#include "qh7reader_qjson2_py.hpp"
#include "qh7reader_plan.hpp"

namespace nb = nanobind;
using namespace qh7py;
namespace rd = qh7::reader;
namespace qc = qh7::qcol;

namespace {

PyObject* g_not_queryable = nullptr;
PyObject* g_module = nullptr;

uint64_t module_ceiling(const char* name) { return qh7reader_py::ceiling_of(g_module, name, "int"); }

// Everything a reader parsed at open; fixed afterwards and shared by every scan.
struct State {
    std::shared_ptr<rd::Archive> archive;
    bool qjson = false;
    bool qjson2 = false;           // a multi-template archive (qjson is true as well)
    rd::QcolInfo qcol;             // qcolumnar
    uint64_t ncols = 0;
    std::vector<int> coltypes;     // per column
    mutable nb::object names;      // list of str (qcolumnar: read when first asked for)
    nb::object schema;             // dict
    nb::object streams;            // qjson: dict of the non-block streams
    nb::object codec;              // qjson: QueryableJSON()
    qh7::u128 line_bytes = 0;      // qjson: stored bytes of the row modes and verbatim lines
    // What the cells say of each column's type, read once (from the archive's record of it, or
    // from one scan of an archive written before it had one) and kept for later calls.
    mutable std::optional<std::vector<qc::ColTraits>> traits;
};

struct QH7Reader {
    std::shared_ptr<const State> st;
    std::string path;
};

std::shared_ptr<const State> snap(QH7Reader& r) {
    if (!r.st) raise_from(PyExc_ValueError, "I/O operation on closed reader");
    return r.st;
}

[[noreturn]] void raise_unknown(nb::handle ref) {
    throw qh7::KeyError("unknown column/field " + qh7py::repr(ref));
}

// The column names; a qcolumnar reader reads them (its group-0 blocks) when first asked.
const nb::object& names_of(const State& s) {
    if (!s.names.is_valid()) {
        uint64_t ceiling = module_ceiling("_MAX_BLOCK_OUT");
        // a damaged archive met here is said as every door says it
        std::vector<std::string> got = qh7damage::at_door([&] {
            nb::gil_scoped_release rel;
            return rd::column_names(*s.archive, s.qcol, ceiling);
        });
        nb::list names;
        std::string scratch;
        for (size_t c = 0; c < got.size(); ++c)
            names.append(qpred::text_value(qc::read_cell(got[c], c + 1 == s.ncols, scratch).text));
        if (!s.names.is_valid()) s.names = names;
    }
    return s.names;
}

std::u32string u32_of(nb::handle s);

// A column reference: an integer, else its text as resolve_text reads it; outside the columns
// is unknown.
uint64_t resolve_ref(const State& s, nb::handle ref) {
    if (is_int(ref)) {
        qh7::i128 i;
        if (!int_to_i128(ref, i) || i < 0 || qh7::u128(i) >= qh7::u128(s.ncols)) raise_unknown(ref);
        return uint64_t(i);
    }
    nb::object text = PyUnicode_Check(ref.ptr()) ? nb::borrow(ref) : nb::object(nb::str(ref));
    std::vector<std::u32string> names;
    auto got = rd::resolve_text(u32_of(text), [&]() -> const std::vector<std::u32string>& {
        const nb::object& list = names_of(s);
        for (nb::handle n : list)  // a name that is no text is no text's name
            names.push_back(PyUnicode_Check(n.ptr()) ? u32_of(n) : std::u32string(1, char32_t(0xFFFFFFFF)));
        return names;
    }, s.ncols);
    if (!got) raise_unknown(ref);
    return *got;
}

// ---- bounds -------------------------------------------------------------------------------------

using rd::Bound;
using rd::Cond;

std::u32string u32_of(nb::handle s) { return qpred::code_points(s); }

nb::object str_of(const std::u32string& t) {
    PyObject* o = PyUnicode_FromKindAndData(PyUnicode_4BYTE_KIND, t.data(), Py_ssize_t(t.size()));
    if (!o) throw nb::python_error();
    return nb::steal(o);
}

qc::BigInt big_of(nb::handle pyint) {
    std::string s = nb::cast<std::string>(nb::str(pyint));
    qc::BigInt b;
    b.neg = !s.empty() && s[0] == '-';
    b.digits = b.neg ? s.substr(1) : s;
    return b;
}

nb::object int_of(const qc::BigInt& b) {
    std::string s = (b.neg ? "-" : "") + b.digits;
    PyObject* o = PyLong_FromString(s.c_str(), nullptr, 10);
    if (!o) throw nb::python_error();
    return nb::steal(o);
}

// A value as the plan takes it: a str read as a cell is, a number exactly.
Bound classify(nb::handle v) {
    if (v.is_none()) return Bound{};
    if (PyUnicode_Check(v.ptr())) return rd::bound_of_text(u32_of(v));
    Bound b;
    b.text = u32_of(nb::str(v));
    if (is_int(v)) {
        b.kind = Bound::INT;
        nb::int_ num(v);
        b.num = big_of(num);
        qpred::exact_bound(num, b.dec);
        return b;
    }
    b.kind = Bound::FLT;
    b.f = PyFloat_AS_DOUBLE(nb::float_(v).ptr());
    qpred::exact_bound(v, b.dec);
    return b;
}

std::vector<Cond> conditions(const State& s, nb::handle preds) {
    std::vector<Cond> out;
    if (preds.is_none() || !qh7py::ops::truthy(preds)) return out;
    nb::object items = preds.attr("items")();
    for (nb::handle kv : items) {
        nb::object key = kv[0], spec = kv[1];
        Cond c;
        c.col = resolve_ref(s, key);
        nb::object a, b;
        if (qpred::split_condition(spec, a, b)) {
            c.eq = true;
            c.val = classify(a);
        } else {
            c.lo = classify(a);
            c.hi = classify(b);
        }
        rd::add_condition(out, std::move(c));
    }
    return out;
}

std::vector<uint64_t> projection_of(const State& s, nb::handle proj) {
    std::vector<uint64_t> out;
    if (proj.is_none()) {
        for (uint64_t c = 0; c < s.ncols; ++c) out.push_back(c);
        return out;
    }
    for (nb::handle c : proj) out.push_back(resolve_ref(s, c));
    return out;
}

// A number side for the line scan: an int, or the exact value as a decimal.Decimal.
nb::object num_obj(const Bound& b) {
    if (b.kind == Bound::INT) return int_of(b.num);
    return qpred::decimal_object(b.dec);
}

nb::dict stats_dict(const rd::ScanStats& s) {
    nb::dict d;
    d["groups_scanned"] = nb::int_(s.groups_scanned);
    d["total_groups"] = nb::int_(s.total_groups);
    d["groups_skipped"] = nb::int_(s.groups_skipped);
    d["blocks_read"] = nb::int_(s.blocks_read);
    d["bytes_read"] = int_from_u128(s.bytes_read);
    d["total_block_bytes"] = int_from_u128(s.total_block_bytes);
    d["matched"] = nb::int_(s.matched);
    d["verbatim_lines"] = nb::int_(s.verbatim_lines);
    return d;
}

// A qcolumnar scan's plan (its predicates, text comparisons, ceiling and pool size), handed to
// `run` with the GIL released.
template <class Run>
rd::ScanStats scan_planned(const State& s, const std::vector<Cond>& cs, Run&& run) {
    std::vector<qc::Pred> preds;
    std::vector<rd::TextCond> conds;
    rd::plan_qcolumnar(s.coltypes, cs, preds, conds);
    uint64_t ceiling = module_ceiling("_MAX_BLOCK_OUT");
    const long workers = decode_workers();
    rd::ScanStats st;
    nb::gil_scoped_release rel;
    run(preds, conds, ceiling, workers, st);
    return st;
}

// The rows of a scan's cells: a tuple of texts (None for NULL) each.
nb::list rows_of(const rd::ScanRows& rows, uint64_t matched) {
    nb::list out;
    const size_t w = rows.width;
    for (uint64_t r = 0; r < matched; ++r) {
        if ((r & 0x3FFF) == 0x3FFF) qh7::stop::check();
        PyObject* t = PyTuple_New(Py_ssize_t(w));
        if (!t) throw nb::python_error();
        nb::object tup = nb::steal(t);
        for (size_t i = 0; i < w; ++i) {
            size_t at = size_t(r) * w + i;
            nb::object v = rows.nulls[at] ? nb::none() : qpred::text_value(rows.cell(at));
            PyTuple_SET_ITEM(t, Py_ssize_t(i), v.release().ptr());
        }
        out.append(tup);
    }
    return out;
}

nb::tuple scan_qcol(const State& s, const std::vector<Cond>& cs, const std::vector<uint64_t>& proj) {
    rd::ScanRows rows;
    rd::ScanStats st = scan_planned(s, cs, [&](auto& preds, auto& conds, uint64_t ceiling, long workers, rd::ScanStats& out) {
        rd::scan_qcolumnar(*s.archive, s.qcol, preds, conds, proj, ceiling, rows, out, workers);
    });
    return nb::make_tuple(rows_of(rows, st.matched), stats_dict(st));
}

// The same scan with its cells held as they are, in a capsule (SCAN_CELLS_CAPSULE).
nb::tuple scan_qcol_capsule(const State& s, const std::vector<Cond>& cs, const std::vector<uint64_t>& proj) {
    auto cells = std::make_unique<rd::ScanCells>();
    rd::ScanStats st =
        scan_planned(s, cs, [&](auto& preds, auto& conds, uint64_t ceiling, long workers, rd::ScanStats& out) {
            rd::scan_qcolumnar_cells(*s.archive, s.qcol, preds, conds, proj, ceiling, *cells, out, workers);
        });
    PyObject* cap = PyCapsule_New(cells.get(), rd::SCAN_CELLS_CAPSULE, [](PyObject* c) {
        delete static_cast<rd::ScanCells*>(PyCapsule_GetPointer(c, rd::SCAN_CELLS_CAPSULE));
    });
    if (!cap) throw nb::python_error();
    cells.release();
    return nb::make_tuple(nb::steal(cap), stats_dict(st));
}

const rd::ScanCells& cells_of(nb::handle cap) {
    void* p = PyCapsule_GetPointer(cap.ptr(), rd::SCAN_CELLS_CAPSULE);
    if (!p) throw nb::python_error();
    return *static_cast<const rd::ScanCells*>(p);
}

// A side as the line scan takes it: a number, a text, or None for an open side.
nb::object side_obj(const Bound& b, bool as_text) {
    if (b.kind == Bound::OPEN) return nb::none();
    if (as_text || b.kind == Bound::TXT) return str_of(b.text);
    return num_obj(b);
}

// The block reader a JSON-lines codec is handed: the archive's blocks by range, each held to
// this module's ceiling.
nb::object block_reader(const State& s) {
    std::shared_ptr<rd::Archive> a = s.archive;
    uint64_t ceiling = module_ceiling("_MAX_BLOCK_OUT");
    return nb::cpp_function([a, ceiling](nb::handle off, nb::handle clen) {
        qh7::u128 o, n;
        if (!int_to_u128(off, o) || !int_to_u128(clen, n)) raise_from(PyExc_ValueError, "block range outside blocks region");
        std::string raw;
        {
            nb::gil_scoped_release rel;
            raw = a->read_block(o, n);
            // The codec decodes the block under its own ceiling; this module's is checked first.
            rd::check_block(raw, ceiling);
        }
        return to_bytes(raw);
    });
}

bool numeric_col(const State& s, uint64_t c);

// Every line takes part: the structured lines from their blocks, the verbatim lines parsed.
nb::tuple scan_qjson(const State& s, const std::vector<Cond>& cs, const std::vector<uint64_t>& proj) {
    nb::dict preds;
    for (const Cond& given : cs) {
        int type = given.col < s.coltypes.size() ? s.coltypes[given.col] : qc::T_TEXT;
        nb::int_ key(given.col);
        if (given.eq) {
            preds[key] = nb::make_tuple("=", side_obj(given.val, given.val.given_as_text));
            continue;
        }
        // a text side on a field that is no field of numbers is a text, whatever type its blocks hold
        Cond c = rd::sides_for(given, numeric_col(s, given.col) ? type : qc::T_TEXT);
        preds[key] = nb::make_tuple(side_obj(c.lo, false), side_obj(c.hi, false));
    }
    nb::list ask;
    for (uint64_t c : proj) ask.append(nb::int_(c));
    nb::object reader = block_reader(s);
    nb::object res = s.qjson2 ? s.codec.attr("_scan_lines")(s.streams, preds, ask)
                              : s.codec.attr("_scan_lines")(s.streams, preds, ask, nb::arg("read_block") = reader);
    nb::object rows = res[0];
    nb::object st = res[1];
    // What was read: the blocks fetched, and the line streams when the verbatim lines took part.
    qh7::u128 total = s.line_bytes, read = 0;
    if (s.qjson2) int_to_u128(st["total_block_bytes"], total);
    int_to_u128(st["bytes_read"], read);
    rd::qjson_bytes(s.qjson2, s.line_bytes, s.archive->blocks_len(), !s.qjson2 && nb::cast<bool>(st["lines_read"]),
                    read, total);
    st["bytes_read"] = int_from_u128(read);
    st["total_block_bytes"] = int_from_u128(total);
    return nb::make_tuple(rows, st);
}

const std::vector<qc::ColTraits>& traits_of(const State& s) {
    if (s.traits) return *s.traits;
    std::vector<qc::ColTraits> t;
    if (!s.qjson) {
        uint64_t ceiling = module_ceiling("_MAX_BLOCK_OUT");
        const long workers = decode_workers();
        bool scanned = false;
        nb::gil_scoped_release rel;
        t = rd::column_traits(*s.archive, s.qcol, ceiling, workers, scanned);
    } else {
        // the codec reads them off every line: a JSON string is no number, whatever it holds
        nb::object stream = s.qjson2 ? s.codec.attr("_field_traits")(s.streams)
                                     : s.codec.attr("_field_traits")(s.streams, block_reader(s));
        t = qpred::column_traits(stream, size_t(s.ncols), false, [&] {
            std::vector<uint64_t> all;
            for (uint64_t c = 0; c < s.ncols; ++c) all.push_back(c);
            return nb::object(scan_qjson(s, {}, all)[0]);
        });
    }
    t.resize(size_t(s.ncols));
    if (!s.traits) s.traits = std::move(t);
    return *s.traits;
}

// Whether column c is one of numbers (its text bounds read as numbers): rd::numeric_of.
bool numeric_col(const State& s, uint64_t c) {
    return rd::numeric_of(c < s.coltypes.size() ? s.coltypes[c] : qc::T_TEXT, s.qjson, c, [&]() -> const auto& {
        return qh7damage::at_door([&]() -> const std::vector<qc::ColTraits>& { return traits_of(s); });
    });
}

// What a scan is asked: the conditions, every bound typed by its column as every door types it
// (`labelled`: a column named by its name in a mistake's message), and the columns it gives.
struct Asked {
    std::vector<Cond> conds;
    std::vector<uint64_t> proj;
};
Asked asked(const State& s, nb::handle preds, nb::handle proj, bool labelled) {
    nb::object typed = qpred::typed_predicates(
        preds, [&](nb::handle key) { return numeric_col(s, resolve_ref(s, key)); }, false,
        labelled ? std::function<std::string(nb::handle)>([&](nb::handle key) {
            return qpred::column_label(names_of(s), nb::int_(resolve_ref(s, key)), key);
        })
                 : nullptr);
    std::vector<Cond> cs = conditions(s, typed);
    return {std::move(cs), projection_of(s, proj)};
}

[[noreturn]] void refuse(nb::handle path, rd::Refused::Why why) {
    std::string msg = qh7py::repr(path) + (why == rd::Refused::NOT_QH7 ? qh7damage::no_table_of(path_of(path))
                                                                 : qh7damage::no_table(qh7::format::MAGIC));
    PyErr_SetString(g_not_queryable, msg.c_str());
    throw nb::python_error();
}

void open_reader(QH7Reader* self, nb::handle path);

// A damaged archive met while it is opened is said as every door says it.
void init_reader(QH7Reader* self, nb::handle path) {
    qh7damage::at_door([&] { open_reader(self, path); });
}

void open_reader(QH7Reader* self, nb::handle path) {
    std::string p = path_of(path);
    auto st = std::make_shared<State>();
    uint64_t sceil = module_ceiling("_MAX_STREAM_OUT");
    const bool headerless = qpred::sidecar_headerless(path);
    try {
        nb::gil_scoped_release rel;
        st->archive = std::make_shared<rd::Archive>(p, sceil);
        if (!st->archive->qjson() && !st->archive->qjson2())
            st->qcol = rd::open_qcolumnar(*st->archive, headerless);
    } catch (const rd::Refused& r) {
        refuse(path, r.why);
    }
    st->qjson2 = st->archive->qjson2();
    st->qjson = st->archive->qjson() || st->qjson2;
    nb::dict schema;
    nb::list names;
    if (!st->qjson) {
        const qc::Meta& m = st->qcol.meta;
        st->ncols = m.ncols > qh7::u128(UINT64_MAX) ? UINT64_MAX : uint64_t(m.ncols);
        for (uint8_t t : m.coltypes) st->coltypes.push_back(t);
        schema["kind"] = "qcolumnar";
        for (auto& [key, n] : rd::schema_counts(m)) schema[key] = int_from_u128(n);
    } else {
        nb::dict streams;
        for (auto& [name, data] : st->archive->streams()) streams[decode_strict(name, "utf-8")] = to_bytes(data);
        st->streams = streams;
        if (st->qjson2) {
            st->codec = nb::module_::import_("exact_qjson2").attr("MultiTemplateJSON")();
            nb::tuple sc = qpred::with_streams([&] { return nb::borrow<nb::tuple>(st->codec.attr("_schema")(streams)); });
            for (nb::handle n : sc[0]) names.append(n);
            for (nb::handle t : sc[1]) st->coltypes.push_back(nb::cast<int>(t));
            st->ncols = st->coltypes.size();
            schema["kind"] = "qjson2";
            schema.update(qh7reader_py::qjson2_schema(st->codec, streams));
        } else {
            st->codec = nb::module_::import_("exact_qjson").attr("QueryableJSON")();
            st->codec.attr("_check_counts")(streams);
            nb::object meta = st->codec.attr("_parse_meta")(streams["meta"]);
            qh7::u128 nc = 0;
            int_to_u128(meta["ncols"], nc);
            st->ncols = nc > qh7::u128(UINT64_MAX) ? UINT64_MAX : uint64_t(nc);
            for (nb::handle t : meta["coltypes"]) st->coltypes.push_back(nb::cast<int>(t));
            for (nb::handle n : st->codec.attr("field_names")(streams)) names.append(n);
            schema["kind"] = "qjson";
            for (const rd::SchemaField& f : rd::SCHEMA_FIELDS) schema[f.key] = meta[f.field];
        }
        st->line_bytes = st->archive->line_stream_bytes();
    }
    nb::list ct;
    for (uint64_t c = 0; c < st->ncols && c < st->coltypes.size(); ++c) ct.append(rd::type_word(st->coltypes[c]));
    schema["coltypes"] = ct;
    if (st->qjson) st->names = names;
    st->schema = schema;
    new (self) QH7Reader{std::move(st), p};
}

nb::object copy_schema(const State& s) {
    nb::object d = s.schema.attr("copy")();
    d["coltypes"] = nb::list(s.schema["coltypes"]);
    return d;
}

}  // namespace

QH7_MODULE(qh7reader, m) {
    // The refusal first: whatever else fails to load, importers that bind it find it.
    g_not_queryable = PyErr_NewExceptionWithDoc("qh7reader.NotQueryable",
                                                "The file is not a queryable (qcolumnar/qjson) QH-7 archive.",
                                                PyExc_Exception, nullptr);
    if (!g_not_queryable) throw nb::python_error();
    m.attr("NotQueryable") = nb::borrow(g_not_queryable);
    g_module = m.ptr();
    qh7py::install(m);
    m.attr("_MAX_STREAM_OUT") = nb::int_(rd::MAX_STREAM_OUT);
    m.attr("_MAX_BLOCK_OUT") = nb::int_(rd::MAX_BLOCK_OUT);

    nb::class_<QH7Reader>(m, "QH7Reader")
        .def("__init__", &init_reader, nb::arg("path"))
        .def_prop_ro("path", [](QH7Reader& r) { return r.path; })
        .def_prop_ro("kind", [](QH7Reader& r) { return snap(r)->qjson2 ? "qjson2" : snap(r)->qjson ? "qjson" : "qcolumnar"; })
        .def_prop_ro("schema", [](QH7Reader& r) { return copy_schema(*snap(r)); })
        .def("column_names", [](QH7Reader& r) { return nb::list(names_of(*snap(r))); })
        .def("fields", [](QH7Reader& r) { return nb::list(names_of(*snap(r))); })
        .def("resolve", [](QH7Reader& r, nb::handle col) { return resolve_ref(*snap(r), col); }, nb::arg("col").none())
        .def("scan",
             [](QH7Reader& r, nb::handle preds, nb::handle proj) {
                 std::shared_ptr<const State> s = snap(r);
                 Asked a = asked(*s, preds, proj, true);
                 return qh7damage::at_door([&] { return s->qjson ? scan_qjson(*s, a.conds, a.proj) : scan_qcol(*s, a.conds, a.proj); });
             },
             nb::arg("preds").none() = nb::none(), nb::arg("proj").none() = nb::none())
        // The Arrow bindings' scan: a qcolumnar scan's cells in a capsule with its statistics, so
        // that they are converted without a text object for each (None for a JSON-lines archive,
        // whose rows come from `scan`); `_cells_rows` gives the rows `scan` would have given.
        .def("_scan_cells",
             [](QH7Reader& r, nb::handle preds, nb::handle proj) -> nb::object {
                 std::shared_ptr<const State> s = snap(r);
                 if (s->qjson) return nb::none();
                 Asked a = asked(*s, preds, proj, false);
                 return qh7damage::at_door([&] { return scan_qcol_capsule(*s, a.conds, a.proj); });
             },
             nb::arg("preds").none() = nb::none(), nb::arg("proj").none() = nb::none())
        .def("_cells_rows",
             [](QH7Reader&, nb::handle cap) {
                 rd::ScanCells& c = const_cast<rd::ScanCells&>(cells_of(cap));
                 {
                     nb::gil_scoped_release rel;
                     rd::rows_of_groups(c);
                 }
                 return rows_of(c.rows, c.matched);
             })
        .def("_numeric", [](QH7Reader& r, nb::handle col) { return numeric_col(*snap(r), resolve_ref(*snap(r), col)); },
             nb::arg("col").none())
        .def("_column_traits",
             [](QH7Reader& r) {
                 nb::list out;
                 std::shared_ptr<const State> held = snap(r);
                 const State& s = *held;
                 // a damaged archive met in the cells read for them is said as every door says it
                 for (const qc::ColTraits& t :
                      qh7damage::at_door([&]() -> const std::vector<qc::ColTraits>& { return traits_of(s); })) {
                     nb::dict d;
                     d["any"] = nb::bool_(t.any);
                     d["nulls"] = nb::bool_(t.nulls);
                     d["ints"] = nb::bool_(t.ints);
                     d["exact"] = nb::bool_(t.exact);
                     d["numbers"] = nb::bool_(t.numbers);
                     out.append(d);
                 }
                 return out;
             })
        .def("close", [](QH7Reader& r) { r.st.reset(); })
        .def("__enter__", [](nb::handle self) { return nb::borrow(self); })
        .def("__exit__", [](QH7Reader& r, nb::args) { r.st.reset(); });
}
