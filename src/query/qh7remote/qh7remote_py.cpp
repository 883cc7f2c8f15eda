// Bindings of qh7remote: RemoteQH7 (directory parse over range requests, codec query with a
// block reader that fetches one range per block) and the command line.
#include <nanobind/nanobind.h>
#include <nanobind/stl/string.h>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>
#include "codecs/exact_qcolumnar/exact_qcolumnar.hpp"
#include "py/damage_messages.hpp"
#include "py/program_exit.hpp"
#include "py/binding_kit.hpp"
#include "py/json_py.hpp"
#include "py/predicates.hpp"
#include "format/qh7_format.hpp"
#include "query/qh7_rangereader/qh7_rangereader.hpp"
#include "query/qh7reader/qh7reader_ceiling_py.hpp"
#include "query/qh7reader/qh7reader_plan.hpp"
#include "query/qh7reader/qh7reader_qjson2_py.hpp"
#include "qh7remote.hpp"
#include "qh7remote_cli.hpp"
#include "qh7remote_read.hpp"

namespace nb = nanobind;
using namespace qh7py;
namespace rr = qh7::rangereader;
namespace rq = qh7::remote;

namespace {

nb::object mod(const char* name) { return nb::module_::import_(name); }

constexpr size_t JSON_DEPTH = 1000;  // containers nested in a command line's predicates

uint64_t u64_attr(const char* name) { return qh7reader_py::ceiling_of(mod("qh7remote"), name); }

[[noreturn]] void qh7_error(const std::string& msg) {
    nb::object cls = mod("qh7").attr("QH7Error");
    PyErr_SetObject(cls.ptr(), nb::str(msg.data(), msg.size()).ptr());
    throw nb::python_error();
}

// Runs the logic with the GIL released, a request's failure in the words callers catch.
template <class F>
auto remote_call(F&& f) -> decltype(f()) {
    try {
        nb::gil_scoped_release rel;
        return f();
    } catch (const rq::RangeRefused& e) {
        qh7_error(e.message());
    } catch (const rq::BadUrl& e) {
        raise_from(PyExc_ValueError, e.message());
    } catch (const rq::TransportError& e) {
        raise_from(PyExc_OSError, e.message());
    }
}

// A step that reads the archive's streams through its codec: what their damage makes the codec
// raise is said as every door says it, QH7Error "damaged archive: <plain words>"; the requests'
// own failures (a range refused, a short answer, the transport) and the ceilings pass as they are.
template <class F>
auto codec_step(F&& f) -> decltype(f()) {
    try {
        return qh7damage::decoding(std::forward<F>(f));
    } catch (const qh7::QH7Error& e) {
        if (!e.message().starts_with("damaged archive: ")) throw;
        throw qh7::QH7Error(qh7damage::damage_sentence(e.message()));
    }
}

// One range request of a reader, its time-out looked up at call time.
rq::Remote::Get range_get(std::string url, std::vector<std::pair<std::string, std::string>> hdrs) {
    return [url = std::move(url), hdrs = std::move(hdrs)](uint64_t start, uint64_t length) {
        long timeout;
        {
            nb::gil_scoped_acquire gil;
            timeout = long(std::min<uint64_t>(u64_attr("_TIMEOUT"), 86400));
        }
        return rq::fetch_range(url, hdrs, start, length, timeout);
    };
}

}  // namespace

struct QH7RemoteReader {
    nb::object url, headers, codec, streams, meta;
    std::shared_ptr<rq::Remote> remote;  // the range requests, their counters and the resource's size
    bool header = false;  // the table's first row is its column names (no row of an answer)
    bool qjson2 = false;  // a multi-template archive: every stream read with the directory
    // What the cells say of each column's type (read when a text bound meets a column the archive
    // types as text): the qcolumnar "traits" stream, else one query of every column, kept.
    std::optional<std::vector<qh7::qcol::ColTraits>> traits;
    nb::object qjson2_types;  // a multi-template archive's column types, from its schema, kept

    nb::bytes fetch(uint64_t start, uint64_t length) {
        return to_bytes(remote_call([&] { return remote->fetch(start, length); }));
    }

    nb::tuple parse_header(nb::handle buf0, uint64_t chunk) {
        const bool qjson = !qjson2 && nb::hasattr(codec, "_scan_lines");
        std::string buf(View(buf0).sv());
        uint64_t ceiling = u64_attr("_MAX_STREAM_OUT");
        rq::Head h;
        try {
            h = remote_call([&] { return rq::parse_head(*remote, std::move(buf), chunk, ceiling, qjson, qjson2); });
        } catch (const qh7::UnicodeDecodeError&) {
            qh7damage::rethrow_plain();  // a stream name that is no UTF-8: the archive's damage
        }
        nb::dict st;
        for (auto& [name, body] : h.streams) st[utf8_str(name)] = to_bytes(body);
        return nb::make_tuple(st, nb::int_(h.blocks_abs));
    }
};

static void read_table_head(QH7RemoteReader& t, const rq::HeadCodec& hc, const nb::bytes& buf);

static void init_remote(QH7RemoteReader* out, nb::handle url, nb::handle headers, nb::handle header_chunk) {
    QH7RemoteReader t;
    t.url = nb::borrow(url);
    const std::string url_s = nb::cast<std::string>(nb::str(url));
    std::vector<std::pair<std::string, std::string>> hdrs;
    nb::dict h;
    if (!headers.is_none() && nb::len(headers))
        for (nb::handle kv : headers.attr("items")()) {
            nb::object k = kv[0], v = kv[1];
            h[k] = v;
            std::string ks = nb::cast<std::string>(nb::str(k)), vs = nb::cast<std::string>(nb::str(v));
            if (!rq::header_ok(ks, vs))
                raise_from(PyExc_ValueError, "invalid request header " + qh7py::repr(nb::str(k)));
            hdrs.emplace_back(std::move(ks), std::move(vs));
        }
    t.headers = h;
    t.remote = std::make_shared<rq::Remote>(range_get(url_s, std::move(hdrs)));
    uint64_t chunk = 65536;
    if (!header_chunk.is_none()) {
        qh7::u128 c;
        if (!is_int(header_chunk) || !int_to_u128(header_chunk, c) || c == 0 || c > (qh7::u128(1) << 40))
            raise_from(PyExc_ValueError, "header_chunk must be a positive byte count");
        chunk = uint64_t(c);
    }
    nb::bytes buf = t.fetch(0, chunk);
    nb::object q = mod("qh7");
    View mv(q.attr("MAGIC"));
    nb::object ids = q.attr("CODEC_ID");
    const rq::HeadCodec hc =
        rq::head_codec(std::string_view(buf.c_str(), buf.size()), mv.sv(), rq::redact(url_s), nb::cast<int>(ids["qcolumnar"]),
                       nb::cast<int>(ids["qjson"]), nb::cast<int>(ids["qjson2"]));
    if (hc.kind == rq::HeadCodec::FAILED) qh7_error(hc.error);
    if (hc.kind == rq::HeadCodec::QCOLUMNAR) t.codec = mod("exact_qcolumnar").attr("QueryableColumnar")();
    else if (hc.kind == rq::HeadCodec::QJSON) t.codec = mod("exact_qjson").attr("QueryableJSON")();
    else t.qjson2 = true;
    nb::tuple r = t.parse_header(buf, chunk);
    t.streams = r[0];
    t.remote->blocks_abs = nb::cast<uint64_t>(r[1]);
    if (t.qjson2) {
        // every stream of a multi-template archive is read with the directory; the schema reads
        // every template's counts, so a stream set that does not fit fails here, once
        t.codec = mod("exact_qjson2").attr("MultiTemplateJSON")();
        codec_step([&] { return qh7py::qpred::with_streams([&] { return t.codec.attr("_schema")(t.streams); }); });
        t.meta = nb::none();
        new (out) QH7RemoteReader(std::move(t));
        return;
    }
    codec_step([&] { read_table_head(t, hc, buf); });
    new (out) QH7RemoteReader(std::move(t));
}

// The table's head a query needs, read from the streams of the directory: the counts, the meta
// record and, for a table, whether its first row names the columns.
static void read_table_head(QH7RemoteReader& t, const rq::HeadCodec& hc, const nb::bytes& buf) {
    if (hc.kind == rq::HeadCodec::QJSON) t.codec.attr("_check_counts")(t.streams);
    t.meta = t.codec.attr("_parse_meta")(t.streams["meta"]);
    if (hc.kind == rq::HeadCodec::QCOLUMNAR) {
        // Whether the first row names the columns, from the first cells of the numeric columns'
        // group-0 blocks: taken from the bytes already fetched where they lie there.
        View mv2(t.streams["meta"]);
        qh7::qcol::Meta m = qh7::qcol::parse_meta(mv2.sv());
        nb::object entries = t.codec.attr("_parse_index")(t.streams["index"], t.meta);
        View head(buf);
        uint64_t ceiling = u64_attr("_MAX_BLOCK_OUT");
        nb::object tr = t.streams.attr("get")("traits");
        std::string traits = tr.is_none() ? std::string() : std::string(View(tr).sv());
        t.header = qh7::qcol::first_row_is_header(m, traits, [&](uint64_t c) {
            nb::object e = entries[nb::int_(c)];
            qh7::u128 off, len;
            if (!int_to_u128(e[0], off) || !int_to_u128(e[1], len))
                raise_from(PyExc_ValueError, "block range outside the resource");
            return remote_call([&] { return rq::first_line(*t.remote, off, len, ceiling, head.sv()); });
        });
    }
}

// The block reader of one query: one range request per block, checked under the block ceiling.
struct QH7RemoteBlockFn {
    QH7RemoteReader* r;
    uint64_t ceiling;
    nb::bytes call(nb::handle o, nb::handle c) {
        qh7::u128 off, len;
        if (!int_to_u128(o, off) || !int_to_u128(c, len)) raise_from(PyExc_ValueError, "block range outside the resource");
        return to_bytes(remote_call([&] { return r->remote->checked_block(off, len, ceiling); }));
    }
};

static nb::tuple query(QH7RemoteReader& r, nb::handle predicates_given, nb::handle select);

// The head's streams with an empty "blocks" (its blocks come one range request each) and the
// block reader that fetches them.
static std::pair<nb::dict, nb::object> streams_and_block_reader(QH7RemoteReader& r) {
    nb::dict streams;
    for (auto [k, v] : nb::borrow<nb::dict>(r.streams)) streams[k] = v;
    streams["blocks"] = to_bytes("");
    auto fn = std::make_shared<QH7RemoteBlockFn>();
    fn->r = &r;
    fn->ceiling = u64_attr("_MAX_BLOCK_OUT");
    nb::object reader = nb::cpp_function([fn](nb::handle o, nb::handle c) { return fn->call(o, c); });
    return {streams, reader};
}

// The type code of every column: the head's, or a multi-template archive's from its schema.
static nb::object coltypes_of(QH7RemoteReader& r) {
    if (!r.qjson2) return r.meta["coltypes"];
    if (!r.qjson2_types.is_valid())
        r.qjson2_types = codec_step([&] {
            return qh7py::qpred::with_streams([&] { return nb::object(r.codec.attr("_schema")(r.streams)[1]); });
        });
    return r.qjson2_types;
}

static const std::vector<qh7::qcol::ColTraits>& traits_of(QH7RemoteReader& r) {
    if (r.traits) return *r.traits;
    const size_t C = nb::len(coltypes_of(r));
    // JSON lines record no traits: the codec reads them off every line (a JSON string is no number)
    nb::object stream = nb::none();
    if (r.qjson2) {
        stream = qh7py::qpred::with_streams([&] { return nb::object(r.codec.attr("_field_traits")(r.streams)); });
    } else if (nb::hasattr(r.codec, "_scan_lines")) {
        auto [streams, reader] = streams_and_block_reader(r);
        stream = r.codec.attr("_field_traits")(streams, reader);
    } else {
        stream = r.streams.attr("get")("traits");
    }
    auto t = qh7py::qpred::column_traits(stream, C, r.header, [&] {
        nb::list all;
        for (size_t c = 0; c < C; ++c) all.append(nb::int_(c));
        return nb::object(query(r, nb::none(), all)[0]);
    });
    if (!r.traits) r.traits = std::move(t);
    return *r.traits;
}

// Whether a column (an index; a column outside the table is left to the codec) is one of numbers.
static bool numeric_col(QH7RemoteReader& r, nb::handle key) {
    PyObject* ix = PyNumber_Index(key.ptr());
    if (!ix) {
        PyErr_Clear();
        return false;
    }
    nb::object io = nb::steal(ix);
    nb::object types = coltypes_of(r);
    Py_ssize_t i = PyLong_AsSsize_t(ix);
    if (i == -1 && PyErr_Occurred()) {
        PyErr_Clear();
        return false;
    }
    if (i < 0 || i >= Py_ssize_t(nb::len(types))) return false;
    return qh7::reader::numeric_of(nb::cast<int>(types[nb::int_(i)]), r.qjson2 || nb::hasattr(r.codec, "_scan_lines"),
                                   uint64_t(i), [&]() -> const auto& {
                                       using Traits = std::vector<qh7::qcol::ColTraits>;
                                       return codec_step([&]() -> const Traits& { return traits_of(r); });
                                   });
}

// The names of the columns, for a message: a JSON-lines archive's fields, a table's first row
// (the first cell of each column's first block) when it names the columns, else none.
static nb::object column_names(QH7RemoteReader& r) {
    if (r.qjson2) return r.codec.attr("_schema")(r.streams)[0];
    if (nb::hasattr(r.codec, "field_names")) return r.codec.attr("field_names")(r.streams);
    if (!r.header) return nb::none();
    nb::object entries = r.codec.attr("_parse_index")(r.streams["index"], r.meta);
    const size_t C = nb::cast<size_t>(r.meta["ncols"]);
    uint64_t ceiling = u64_attr("_MAX_BLOCK_OUT");
    std::vector<rq::BlockRange> blocks;
    for (size_t c = 0; c < C && c < nb::len(entries); ++c) {
        nb::object e = entries[nb::int_(c)];
        qh7::u128 off, len;
        blocks.push_back(int_to_u128(e[0], off) && int_to_u128(e[1], len) ? rq::BlockRange({off, len}) : std::nullopt);
    }
    auto cells = remote_call([&] { return rq::first_cells(*r.remote, blocks, C, ceiling); });
    if (!cells) return nb::none();
    nb::list names;
    for (const std::string& c : *cells) names.append(qh7py::qpred::text_value(c));
    return names;
}

static nb::tuple query(QH7RemoteReader& r, nb::handle predicates_given, nb::handle select) {
    // every bound typed by its column, as every door types it
    nb::object predicates =
        qh7py::qpred::typed_predicates(predicates_given, [&](nb::handle key) { return numeric_col(r, key); },
                                       !r.qjson2 && !nb::hasattr(r.codec, "_scan_lines"), [&](nb::handle key) {
                                           return qh7py::qpred::column_label(column_names(r), key, key);
                                       });
    uint64_t b0 = r.remote->http_bytes.load(), r0 = r.remote->http_requests.load();
    auto [streams, reader] = streams_and_block_reader(r);
    nb::kwargs kw;
    kw["read_block"] = reader;
    // JSON lines: every line takes part, the verbatim ones parsed from the head's streams
    const bool lines = nb::hasattr(r.codec, "_scan_lines");
    if (!lines) kw["header"] = nb::bool_(r.header);  // the column names are no row
    // a multi-template archive: the line scan over its streams, its statistics counting the templates' blocks
    nb::object res = codec_step([&] {
        if (r.qjson2)
            return qh7py::qpred::with_streams([&] { return r.codec.attr("_scan_lines")(r.streams, predicates, select); });
        return nb::object(r.codec.attr(lines ? "_scan_lines" : "query")(streams, predicates, select, **kw));
    });
    nb::object rows = res[0], st = res[1];
    // the blocks the codec was given are none of them: what a full decode reads is the stream's length
    if (!r.qjson2) st["total_block_bytes"] = int_from_u128(r.remote->blocks_len);
    st["http_bytes_fetched"] = nb::int_(r.remote->http_bytes.load() - b0);
    st["http_requests"] = nb::int_(r.remote->http_requests.load() - r0);
    auto fs = r.remote->file_size();
    st["file_bytes"] = fs ? nb::object(nb::int_(*fs)) : nb::none();
    return nb::make_tuple(rows, st);
}

// The archive's shape: a table's or JSON-lines archive's counts from its head.
static nb::dict schema(QH7RemoteReader& r) {
    if (r.qjson2) return qh7reader_py::qjson2_schema(r.codec, r.streams);
    nb::dict s;
    for (const qh7::reader::SchemaField& f : qh7::reader::SCHEMA_FIELDS) s[f.key] = r.meta[f.field];
    return s;
}

static int main_f(nb::handle argv) {
    auto out = [](nb::handle text) { qh7py::write_stdout(qh7py::utf8_of(text)); };
    const char* usage = rq::SHORT_USAGE;
    qh7py::check_plain_args(argv[nb::slice(nb::int_(1), nb::none(), nb::none())], "qh7remote", usage, {}, rq::USAGE);
    if (nb::len(argv) < 2) {
        out(nb::str(rq::USAGE));
        return 2;
    }
    nb::object preds = nb::none();
    // The predicates are read before anything is fetched: {"column index": [lo, hi], ...}.
    if (nb::len(argv) > 2) try {
        nb::object p = qh7py::json::loads(argv[2], JSON_DEPTH);
        if (PyObject_IsTrue(p.ptr()) == 1) {
            nb::dict d;
            for (nb::handle kv : p.attr("items")()) {
                nb::object i = nb::int_(nb::object(kv[0]));
                d[i] = nb::tuple(nb::object(kv[1]));
            }
            preds = d;
        }
    } catch (nb::python_error& e) {
        if (!e.matches(PyExc_ValueError) && !e.matches(PyExc_TypeError) && !e.matches(PyExc_AttributeError)) throw;
        qh7py::usage_error("qh7remote", usage,
                           "argument PREDICATES: expected JSON such as '{\"0\": [lo, null]}', not " + qh7py::repr(argv[2]));
    }
    // a head that does not read is said as every door says a damaged archive
    auto said = [](auto&& step) -> nb::object {
        try {
            return step();
        } catch (nb::python_error& e) {
            if (!e.matches(PyExc_ValueError)) throw;
            std::string msg = qh7py::utf8_of(nb::str(e.value()));
            if (!rq::head_damage(msg)) throw;
            throw qh7::QH7Error(qh7damage::damage_sentence(msg));
        }
    };
    nb::object reader = said([&] { return mod("qh7remote").attr("RemoteQH7")(argv[1]); });
    nb::object res = said([&] { return reader.attr("query")(preds, nb::none()); });
    nb::object rows = res[0], st = res[1];
    nb::object builtins = mod("builtins");
    nb::object rep = builtins.attr("repr");
    out(nb::str("schema: {}\n").attr("format")(rep(reader.attr("schema"))));
    size_t k = 0;
    for (nb::handle row : rows) {
        if (k++ >= 10) break;
        out(nb::str("{}\n").attr("format")(rep(builtins.attr("tuple")(row))));
    }
    nb::object fb = st["file_bytes"];
    auto text = [](nb::handle v) { return qh7py::utf8_of(nb::str(v)); };
    write_stdout(rq::summary_line(text(st["matched"]), text(st["http_bytes_fetched"]), text(st["http_requests"]),
                                  fb.is_none() ? std::nullopt : std::optional<std::string>(text(fb))));
    return 0;
}

QH7_MODULE(qh7remote, m) {
    install(m);
    qh7py::json::install();
    // A reader in a script's globals is freed when the interpreter clears them; it holds no
    // reference of its own past that. But a script that also runs a server on a daemon thread
    // (a redirect hop, a stand-in bucket) keeps those globals alive through that thread's
    // handler class, and the interpreter never clears them: the readers and their codecs are
    // then still there when the process ends, and nanobind would list each as "leaked" on
    // every exit. Nothing is lost there (the process is ending); the report is not printed.
    nb::set_leak_warnings(false);
    m.attr("__doc__") = rq::USAGE;
    mod("qh7");
    mod("exact_ssh");
    mod("exact_qcolumnar");
    mod("exact_qjson");
    m.attr("_HEADER_CHUNK") = 65536;
    m.attr("_TIMEOUT") = 60;
    m.attr("_MAX_STREAM_OUT") = nb::int_(uint64_t(1) << 30);
    m.attr("_MAX_BLOCK_OUT") = nb::int_(uint64_t(1) << 28);
    nb::class_<QH7RemoteReader> cls(m, "RemoteQH7", nb::dynamic_attr());
    cls.def("__init__", &init_remote, nb::arg("url"), nb::arg("headers").none() = nb::none(),
            nb::arg("header_chunk").none() = 65536);
    cls.def_prop_ro("url", [](QH7RemoteReader& r) { return r.url; });
    cls.def_prop_ro("headers", [](QH7RemoteReader& r) { return r.headers; });
    cls.def_prop_ro("http_bytes", [](QH7RemoteReader& r) { return r.remote->http_bytes.load(); });
    cls.def_prop_ro("http_requests", [](QH7RemoteReader& r) { return r.remote->http_requests.load(); });
    cls.def_prop_ro("_file_size", [](QH7RemoteReader& r) -> nb::object {
        auto fs = r.remote->file_size();
        return fs ? nb::object(nb::int_(*fs)) : nb::none();
    });
    cls.def_prop_ro("_codec", [](QH7RemoteReader& r) { return r.codec; });
    cls.def_prop_ro("_streams", [](QH7RemoteReader& r) { return r.streams; });
    cls.def_prop_ro("_blocks_abs", [](QH7RemoteReader& r) { return r.remote->blocks_abs; });
    cls.def_prop_ro("_meta", [](QH7RemoteReader& r) { return r.meta; });
    cls.def_prop_ro("schema", &schema);
    cls.def("_fetch", &QH7RemoteReader::fetch, nb::arg("start"), nb::arg("length"));
    cls.def("_parse_header", &QH7RemoteReader::parse_header, nb::arg("buf"), nb::arg("chunk"));
    cls.def("query", &query, nb::arg("predicates").none() = nb::none(), nb::arg("select").none() = nb::none());
    m.def("main", &main_f, nb::arg("argv"));
    qh7py::def_entry(m, "qh7remote");
}
