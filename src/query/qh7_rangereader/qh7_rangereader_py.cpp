// Bindings of qh7_rangereader: the class RangeReader over a local queryable archive.
#include <nanobind/nanobind.h>
#include <nanobind/stl/string.h>
#include <unistd.h>
#include <algorithm>
#include <cerrno>
#include <memory>
#include <optional>
#include <string>
#include "codecs/exact_qcolumnar/exact_qcolumnar.hpp"
#include "common/errors.hpp"
#include "common/fileio.hpp"
#include "py/damage_messages.hpp"
#include "py/binding_kit.hpp"
#include "py/predicates.hpp"
#include "query/qh7reader/qh7reader_ceiling_py.hpp"
#include "query/qh7reader/qh7reader_plan.hpp"
#include "qh7_rangereader.hpp"
#include "qh7_rangereader_ref_py.hpp"

namespace nb = nanobind;
using namespace qh7py;
namespace rr = qh7::rangereader;

namespace {

nb::handle g_not_queryable;  // kept for the life of the process

nb::object mod_attr(const char* mod, const char* name) { return nb::module_::import_(mod).attr(name); }

uint64_t ceiling_attr(const char* name) { return qh7reader_py::ceiling_of(nb::module_::import_("qh7_rangereader"), name); }

std::string pystr(nb::handle o) { return nb::cast<std::string>(nb::str(o)); }

// NotQueryable with the path's quoted form and `what`.
[[noreturn]] void refuse(nb::handle path, const char* what) {
    nb::object p = nb::isinstance<nb::str>(path) ? nb::borrow(path) : nb::steal(PyOS_FSPath(path.ptr()));
    if (!p.is_valid()) throw nb::python_error();
    std::string msg = qh7py::repr(p) + what;
    PyErr_SetObject(g_not_queryable.ptr(), nb::str(msg.data(), msg.size()).ptr());
    throw nb::python_error();
}

}  // namespace

struct QH7RangeReader {
    nb::object path, file_size, f, kind, streams, blocks_off, blocks_len, codec, meta, entries, header_bytes;
    nb::object names;  // the column names, read once (a name in a scan is resolved without reading again)
    int header_state = -1;  // whether the first row is the column names; -1 until known
    bool sidecar_asked = false;
    // The stored group-0 blocks read for the names: a scan takes them from there.
    std::shared_ptr<rr::FirstBlocks> first = std::make_shared<rr::FirstBlocks>();
    std::shared_ptr<rr::Fd> fd;
    qh7::u128 off = 0, len = 0;
    bool has_blocks = false;
    // What the cells say of each column's type (read when a text bound meets a column the archive
    // types as text): from the archive's record of it, else from one scan, kept for later calls.
    std::optional<std::vector<qh7::qcol::ColTraits>> traits;

    QH7RangeReader() = default;
    QH7RangeReader(QH7RangeReader&&) = default;
    ~QH7RangeReader() {
        // Discarded without close: the file is released with the reader. A reader that is not
        // kept in a variable goes while the error of its last call is being raised: that error is
        // put aside for the close and given back unchanged.
        if (f.is_valid()) {
            PyObject* pending = PyErr_GetRaisedException();
            try {
                f.attr("close")();
            } catch (...) {
            }
            PyErr_Clear();
            PyErr_SetRaisedException(pending);
        }
    }

    // The descriptor to read from; the interpreter's closed-file ValueError once closed.
    std::shared_ptr<rr::Fd> live_fd() const {
        f.attr("fileno")();
        return fd;
    }

    nb::bytes read_block(nb::handle o, nb::handle c) {
        if (!is_int(o) || !is_int(c)) raise_from(PyExc_TypeError, "block offset and length must be integers");
        nb::int_ zero(0);
        nb::object end = o + c;
        if (o < zero || c < zero || end > blocks_len)
            raise_from(PyExc_ValueError, "block range [" + pystr(o) + "," + pystr(end) + ") outside blocks region (len " +
                                             pystr(blocks_len) + ")");
        qh7::u128 uo, uc;
        int_to_u128(o, uo);
        int_to_u128(c, uc);
        std::shared_ptr<rr::Fd> h = live_fd();
        std::string data;
        {
            nb::gil_scoped_release rel;
            data = rr::pread_range(h->fd, off + uo, uc);
        }
        return to_bytes(data);
    }

    bool is(const char* k) const { return nb::cast<std::string>(kind) == k; }

    // A JSON-lines archive's fields; none for a table.
    nb::object fields() {
        if (is("qjson")) return codec.attr("field_names")(streams);
        if (is("qjson2")) return codec.attr("_schema")(streams)[0];
        return nb::none();
    }

    nb::object column_names() {
        if (!is("qcolumnar")) return fields();
        // a table whose first row is data names no columns
        if (!names.is_valid()) names = header() ? read_column_names() : nb::none();
        return names.is_none() ? names : nb::object(nb::list(names));  // the caller's own list
    }

    // Whether the first row of a qcolumnar table is known to be its header or data without
    // reading a block: asked of the table before, or a sidecar saying it has no header.
    bool header_known() {
        if (header_state < 0 && !sidecar_asked) {
            sidecar_asked = true;
            if (is("qcolumnar") && qh7py::qpred::sidecar_headerless(path)) header_state = 0;
        }
        return header_state >= 0;
    }

    // Whether the first row of a qcolumnar table is its header (the rule every door that names
    // columns keeps): asked once, from the first cells of its numeric columns' group-0 blocks.
    bool header() {
        if (!is("qcolumnar")) return false;
        if (!header_known()) {
            if (!(meta["nrg"] > nb::int_(0))) {
                header_state = 0;
            } else {
                View mv(streams["meta"]);
                qh7::qcol::Meta m = qh7::qcol::parse_meta(mv.sv());
                uint64_t ceiling = ceiling_attr("_MAX_BLOCK_OUT");
                nb::object tr = streams.attr("get")("traits");
                std::string traits = tr.is_none() ? std::string() : std::string(View(tr).sv());
                header_state = qh7::qcol::first_row_is_header(m, traits, [&](uint64_t c) { return first_line(Py_ssize_t(c), ceiling); });
            }
        }
        return header_state == 1;
    }

    // The first line of column i's group-0 block, as stored (read as FirstBlocks::first_line says).
    std::string first_line(Py_ssize_t i, uint64_t ceiling) {
        nb::object e = entries[nb::int_(i)];
        nb::object eo = e[0], ec = e[1];
        qh7::u128 o = 0, c = 0;
        if (!int_to_u128(eo, o) || !int_to_u128(ec, c)) {
            // no range of the body: the checked read says why
            nb::bytes blk = read_block(eo, ec);
            std::string_view sv(blk.c_str(), blk.size());
            std::string raw;
            {
                nb::gil_scoped_release rel;
                raw = rr::decode_block(sv, ceiling, "qh7_rangereader");
            }
            return raw.substr(0, raw.find('\n'));
        }
        // With the GIL held, as every change of `first` is (the names and the scans share it); a
        // read from the file lets it go.
        auto pread = [&](qh7::u128 at, qh7::u128 n) {
            std::shared_ptr<rr::Fd> h = live_fd();
            nb::gil_scoped_release rel;
            return rr::pread_range(h->fd, off + at, n);
        };
        auto checked = [&] {
            nb::bytes blk = read_block(eo, ec);
            return std::string(blk.c_str(), blk.size());
        };
        return first->first_line(o, c, len, ceiling, pread, checked);
    }

    nb::object read_column_names() {
        nb::object nrg = meta["nrg"];
        if (!(nrg > nb::int_(0))) return nb::none();
        nb::object ncols = meta["ncols"];
        Py_ssize_t n = PyLong_AsSsize_t(ncols.ptr());
        if (n == -1 && PyErr_Occurred()) throw nb::python_error();
        uint64_t ceiling = ceiling_attr("_MAX_BLOCK_OUT");
        nb::list names;
        for (Py_ssize_t i = 0; i < n; ++i) {
            std::string line = first_line(i, ceiling);
            // the name as the column's cells read: quotes removed, a CRLF line end's "\r" dropped
            std::string scratch;
            qh7::qcol::CellText c = qh7::qcol::read_cell(line, i + 1 == n, scratch);
            names.append(qh7py::qpred::text_value(c.text));
        }
        return names;
    }

    nb::object resolve(nb::handle col) {
        nb::object i = qh7rangereader_py::column_ref(col, [&] { return column_names(); },
                                                     [&] { return nb::object(meta["ncols"]); });
        if (i.is_none()) raise_from(PyExc_KeyError, "unknown column/field " + qh7py::repr(nb::str(col)));
        return i;
    }

    // The index a reference resolves to, when the table has that column; else IndexError
    // "column 9 is out of range: the table has 4 columns (0 to 3)".
    nb::object column(nb::handle col) {
        nb::object i = resolve(col);
        const size_t n = nb::len(nb::object(meta["coltypes"]));
        if (i < nb::int_(0) || !(i < nb::int_(n)))
            raise_from(PyExc_IndexError, rr::column_out_of_range(nb::cast<std::string>(nb::str(i)), n));
        return i;
    }

    nb::object coltype(nb::handle col) { return meta["coltypes"][column(col)]; }
};

// The block reader of one scan: counts the requested bytes, reads the range, and checks that
// the block decodes within the ceiling before the codec decodes it.
struct QH7RangeReaderBlockFn {
    QH7RangeReader* r;
    nb::object counter = nb::int_(0);
    uint64_t ceiling;
    nb::bytes call(nb::handle o, nb::handle c) {
        counter = counter + c;
        nb::bytes b = r->read_block(o, c);
        std::string_view sv(b.c_str(), b.size());
        {
            nb::gil_scoped_release rel;
            rr::check_block(sv, ceiling, "qh7_rangereader");
        }
        return b;
    }
    // A new one for a scan of `r`, and the callable the codec is handed.
    static std::pair<std::shared_ptr<QH7RangeReaderBlockFn>, nb::object> of(QH7RangeReader& r) {
        auto fn = std::make_shared<QH7RangeReaderBlockFn>();
        fn->r = &r;
        fn->ceiling = ceiling_attr("_MAX_BLOCK_OUT");
        return {fn, nb::cpp_function([fn](nb::handle o, nb::handle c) { return fn->call(o, c); })};
    }
};

// The block reader of one qcolumnar scan in C++ (handed to the codec in a capsule): the same
// range check and reads as `_read_block`, counting the requested bytes, with no interpreter, so
// the codec fetches the blocks and decodes them on its pool.
struct QH7RangeReaderNative {
    rr::BodyReads body;
    std::string why;
    qh7py::qpred::NativeReader api{};

    static const char* read(void* ctx, qh7::u128 o, qh7::u128 c, std::string& out, int& err) {
        auto* self = static_cast<QH7RangeReaderNative*>(ctx);
        return rr::read_reporting(self->body, o, c, out, err, self->why);
    }
};

static void init_reader(QH7RangeReader* out, nb::handle path) {
    // Built aside and moved in whole: a failed open leaves no reader and releases its file.
    QH7RangeReader tmp;
    QH7RangeReader* self = &tmp;
    self->path = nb::borrow(path);
    try {
        self->file_size = nb::int_(qh7::io::file_size(path_of(path)));
    } catch (const qh7::OSError& e) {
        qh7py::raise_os_error(e.err, path);  // named as the caller gave it
    }
    self->f = nb::module_::import_("builtins").attr("open")(path, "rb");
    int fd = ::dup(nb::cast<int>(self->f.attr("fileno")()));
    if (fd < 0) qh7py::raise_os_error(errno);
    self->fd = std::make_shared<rr::Fd>(fd);
    nb::object q = nb::module_::import_("qh7");
    nb::object magic = q.attr("MAGIC");
    View mv(magic);
    std::string magic_s(mv.sv());
    nb::object ids = q.attr("CODEC_ID");
    int idq = nb::cast<int>(ids["qcolumnar"]), idj = nb::cast<int>(ids["qjson"]), idj2 = nb::cast<int>(ids["qjson2"]);
    uint64_t ceiling = ceiling_attr("_MAX_STREAM_OUT");
    uint64_t size = nb::cast<uint64_t>(self->file_size);
    rr::Head h;
    try {
        nb::gil_scoped_release rel;
        h = rr::read_head(fd, size, magic_s, uint8_t(idq), uint8_t(idj), ceiling, uint8_t(idj2));
    } catch (const rr::EofError& e) {
        raise_from(PyExc_EOFError, e.message());
    }
    if (h.verdict == rr::Head::NOT_QH7) refuse(path, qh7damage::no_table_of(path_of(path)).c_str());
    if (h.verdict == rr::Head::NOT_QUERYABLE) refuse(path, qh7damage::no_table(qh7::format::MAGIC).c_str());
    bool qjson = h.codec_id == idj, qjson2 = h.codec_id == idj2;
    self->kind = nb::str(qjson2 ? "qjson2" : qjson ? "qjson" : "qcolumnar");
    nb::dict st;
    for (auto& [name, body] : h.streams) st[utf8_str(name)] = to_bytes(body);
    self->streams = st;
    if (qjson2) {
        // every stream is held decoded: the templates' blocks are sliced from them
        self->has_blocks = false;
        self->blocks_off = nb::none();
        self->blocks_len = nb::int_(0);
        self->codec = mod_attr("exact_qjson2", "MultiTemplateJSON")();
        nb::tuple sc = qh7py::qpred::with_streams([&] { return nb::borrow<nb::tuple>(self->codec.attr("_schema")(st)); });
        nb::dict meta;
        meta["ncols"] = nb::int_(nb::len(nb::object(sc[0])));
        meta["nlines"] = nb::tuple(self->codec.attr("_split_meta")(st))[0];
        meta["nrg"] = nb::int_(0);
        meta["coltypes"] = sc[1];
        self->meta = meta;
        self->entries = nb::list();
        self->header_bytes = int_from_u128(h.bytes_read);
        new (out) QH7RangeReader(std::move(tmp));
        return;
    }
    rr::require_streams(h, qjson);
    self->has_blocks = h.has_blocks;
    self->off = h.blocks_off;
    self->len = h.blocks_len;
    self->blocks_off = h.has_blocks ? int_from_u128(h.blocks_off) : nb::none();
    self->blocks_len = int_from_u128(h.blocks_len);
    self->codec = qjson ? mod_attr("exact_qjson", "QueryableJSON")() : mod_attr("exact_qcolumnar", "QueryableColumnar")();
    if (qjson) self->codec.attr("_check_counts")(st);
    self->meta = self->codec.attr("_parse_meta")(st["meta"]);
    self->entries = self->codec.attr("_parse_index")(st["index"], self->meta);
    self->header_bytes = int_from_u128(h.bytes_read);  // the trailer after the streams is never read
    new (out) QH7RangeReader(std::move(tmp));
}

static nb::object read_uvarint(nb::handle f) {
    nb::object v = nb::int_(0);
    uint64_t shift = 0;
    while (true) {
        nb::object b = f.attr("read")(1);
        if (!nb::len(b)) raise_from(PyExc_EOFError, "truncated varint");
        int byte = nb::cast<int>(b[0]);
        v = v | (nb::int_(byte & 127) << nb::int_(shift));
        shift += 7;
        if (!(byte & 128)) return v;
    }
}

static nb::tuple scan(nb::handle self_h, nb::handle where, nb::handle select);

// The traits of every column: the qcolumnar "traits" stream (header row left out) when the archive
// has one that fits, JSON lines' from the codec's scan of every line (which tells a JSON string
// from a number), else one scan of every column.
static const std::vector<qh7::qcol::ColTraits>& traits_of(nb::handle self_h) {
    QH7RangeReader& r = nb::cast<QH7RangeReader&>(self_h);
    if (r.traits) return *r.traits;
    const size_t C = nb::cast<size_t>(r.meta["ncols"]);
    nb::object stream = nb::none();
    if (r.is("qcolumnar")) {
        stream = r.streams.attr("get")("traits");
    } else if (r.is("qjson2")) {
        stream = r.codec.attr("_field_traits")(r.streams);
    } else {
        stream = r.codec.attr("_field_traits")(r.streams, QH7RangeReaderBlockFn::of(r).second);
    }
    auto t = qh7py::qpred::column_traits(stream, C, r.header(), [&] {
        nb::list all;
        for (size_t c = 0; c < C; ++c) all.append(nb::int_(c));
        return nb::object(scan(self_h, nb::none(), all)[0]);
    });
    if (!r.traits) r.traits = std::move(t);
    return *r.traits;
}

// Whether a column is one of numbers: an int column, else as its cells say (a decimal column
// whose cells write "007" or "+5" is text to compare, as DuckDB's read_csv reads it).
static bool numeric_col(nb::handle self_h, nb::handle idx) {
    QH7RangeReader& r = nb::cast<QH7RangeReader&>(self_h);
    nb::object types = r.meta["coltypes"];
    Py_ssize_t i = nb::cast<Py_ssize_t>(idx);
    if (i < 0 || i >= Py_ssize_t(nb::len(types))) return false;
    return qh7::reader::numeric_of(nb::cast<int>(types[nb::int_(i)]), !r.is("qcolumnar"), uint64_t(i),
                                   [&]() -> const auto& { return traits_of(self_h); });
}

static nb::tuple scan(nb::handle self_h, nb::handle where_given, nb::handle select) {
    QH7RangeReader& r = nb::cast<QH7RangeReader&>(self_h);
    // every bound typed by its column, as every door types it
    nb::object where = qh7py::qpred::typed_predicates(
        where_given, [&](nb::handle key) { return numeric_col(self_h, r.resolve(key)); },
        r.is("qcolumnar"), [&](nb::handle key) {
            return qh7py::qpred::column_label(self_h.attr("column_names")(), r.resolve(key), key);
        });
    nb::dict preds;
    if (!where.is_none() && nb::len(where))
        for (nb::handle kv : where.attr("items")()) {
            nb::object k = kv[0], v = kv[1];
            preds[r.column(k)] = v;
        }
    nb::object proj = nb::none();
    if (!select.is_none()) {
        nb::list l;
        for (nb::handle c : select) l.append(r.column(c));
        proj = l;
    }
    auto [fn, reader] = QH7RangeReaderBlockFn::of(r);
    const std::string kind = nb::cast<std::string>(r.kind);
    // qcolumnar: the codec reads through the reader's C++ block reader (the capsule lives as
    // long as this call)
    QH7RangeReaderNative* native = nullptr;
    if (kind == "qcolumnar") {
        auto own = std::make_unique<QH7RangeReaderNative>();
        own->body.fd = r.fd;  // none once the reader is closed: a block read then fails as on a closed file
        own->body.first = r.first;
        own->body.off = r.off;
        own->body.len = r.len;
        own->api = {&QH7RangeReaderNative::read, own.get(), fn->ceiling, "qh7_rangereader: decoded block exceeds ceiling"};
        PyObject* cap = PyCapsule_New(&own->api, qh7py::qpred::NATIVE_READER, [](PyObject* c) {
            auto* api = static_cast<qh7py::qpred::NativeReader*>(PyCapsule_GetPointer(c, qh7py::qpred::NATIVE_READER));
            delete static_cast<QH7RangeReaderNative*>(api->ctx);
        });
        if (!cap) throw nb::python_error();
        native = own.release();
        reader = nb::steal(cap);
    }
    nb::kwargs kw;
    kw["read_block"] = reader;
    // qjson: every line takes part, the verbatim lines parsed from their stream
    // a header not known yet is told apart by the codec, only when the first row is in its answer
    if (kind == "qcolumnar") kw["header"] = r.header_known() ? nb::object(nb::bool_(r.header_state == 1)) : nb::none();
    // a damaged archive met by the scan is said as every door says it
    nb::object res = qh7damage::at_door([&] {
        return kind == "qjson2" ? r.codec.attr("_scan_lines")(r.streams, preds, proj)
                                : r.codec.attr(kind == "qjson" ? "_scan_lines" : "query")(r.streams, preds, proj, **kw);
    });
    nb::object rows = res[0];
    nb::object stats = res[1];
    if (native && native->api.header >= 0 && r.header_state < 0) r.header_state = native->api.header;  // told once
    // a multi-template archive's block bytes are its templates' ones, as the codec counts them
    if (kind != "qjson2") stats["total_block_bytes"] = r.blocks_len;
    stats["file_size"] = r.file_size;
    nb::object counter = native ? nb::object(int_from_u128(native->body.counter)) : fn->counter;
    stats["file_bytes_read"] = r.header_bytes + counter;
    stats["block_bytes_read"] = counter;
    // what was read for the column names and is in no scan's blocks: counted once
    stats["names_bytes_read"] = int_from_u128(r.first->unreported());
    // the lines outside every row come last, after the reader's own counters
    if (nb::cast<bool>(stats.attr("__contains__")("verbatim_lines")))
        stats["verbatim_lines"] = stats.attr("pop")("verbatim_lines");
    return nb::make_tuple(rows, stats);
}

QH7_MODULE(qh7_rangereader, m) {
    install(m);
    m.attr("__doc__") =
        "Local range reader of queryable QH-7 archives (qcolumnar, qjson).\n\n"
        "    r = RangeReader('trades.qh7')\n"
        "    rows, stats = r.scan(where={'price': (42000, None)}, select=['aggId', 'price'])\n"
        "    print(stats['file_bytes_read'], 'of', r.file_size, 'bytes read')\n";
    g_not_queryable = nb::object(nb::module_::import_("qh7reader").attr("NotQueryable")).release();
    m.attr("_MAX_STREAM_OUT") = nb::int_(uint64_t(1) << 30);
    m.attr("_MAX_BLOCK_OUT") = nb::int_(uint64_t(1) << 28);
    m.def("_read_uvarint", &read_uvarint, nb::arg("f"));
    nb::class_<QH7RangeReader> cls(m, "RangeReader", nb::dynamic_attr());
    cls.def("__init__", &init_reader, nb::arg("path"));
    cls.def_prop_ro("path", [](QH7RangeReader& r) { return r.path; });
    cls.def_prop_ro("file_size", [](QH7RangeReader& r) { return r.file_size; });
    cls.def_prop_ro("_f", [](QH7RangeReader& r) { return r.f; });
    cls.def_prop_ro("kind", [](QH7RangeReader& r) { return r.kind; });
    cls.def_prop_ro("_streams", [](QH7RangeReader& r) { return r.streams; });
    cls.def_prop_ro("_blocks_off", [](QH7RangeReader& r) { return r.blocks_off; });
    cls.def_prop_ro("_blocks_len", [](QH7RangeReader& r) { return r.blocks_len; });
    cls.def_prop_ro("_codec", [](QH7RangeReader& r) { return r.codec; });
    cls.def_prop_ro("_meta", [](QH7RangeReader& r) { return r.meta; });
    cls.def_prop_ro("_entries", [](QH7RangeReader& r) { return r.entries; });
    cls.def_prop_ro("_header_bytes", [](QH7RangeReader& r) { return r.header_bytes; });
    cls.def("fields", &QH7RangeReader::fields);
    cls.def("column_names", &QH7RangeReader::column_names);
    cls.def("resolve", &QH7RangeReader::resolve, nb::arg("col").none());
    cls.def("coltype", &QH7RangeReader::coltype, nb::arg("col").none(),
            "0=text, 1=int, 2=decimal for a column reference (name or index).");
    cls.def("_numeric", [](nb::handle self, nb::handle col) {
        QH7RangeReader& r = nb::cast<QH7RangeReader&>(self);
        return numeric_col(self, r.resolve(col));
    }, nb::arg("col").none(), "Whether the column holds numbers (its text bounds compare as numbers).");
    cls.def("_read_block", &QH7RangeReader::read_block, nb::arg("off"), nb::arg("clen"));
    cls.def("scan", &scan, nb::arg("where").none() = nb::none(), nb::arg("select").none() = nb::none(),
            "Run a query reading only the touched block byte ranges from disk.");
    cls.def("close", [](QH7RangeReader& r) {
        r.f.attr("close")();
        r.fd.reset();
    });
}
