// Bindings of exact_qcolumnar: the codec class QueryableColumnar and the module-level helpers
// that the JSON-lines codecs, the pipeline and the range readers import by name.
#include <nanobind/nanobind.h>
#include <nanobind/stl/string.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <optional>

#include "block_codec_py.hpp"
#include "codecs/growing_bytes_py.hpp"
#include "common/errors.hpp"
#include "common/stop.hpp"
#include "common/trial_bound.hpp"
#include "exact_qcolumnar.hpp"
#include "exact_qcolumnar_streams.hpp"
#include "py/binding_kit.hpp"
#include "py/predicates.hpp"
#include "py/pyops.hpp"

namespace nb = nanobind;
using namespace qh7py;
namespace qc = qh7::qcol;
using qh7py::qpred::latin1_replace;
using qh7py::qpred::latin1_try;
using qh7py::qpred::require_str;
using qh7py::block_codec::dict_of;
using qh7py::block_codec::int_list;
using qh7py::block_codec::PyStreams;
using qh7py::block_codec::zstd_only_of;
using qh7py::ops::equal;
using qh7py::ops::truthy;

namespace {

// Set once the module is built; module_workers and settings_of read attributes through it, so a
// value set on the module and the module's __getattr__ fallback are both seen.
PyObject* g_module = nullptr;  // the module object (kept alive by sys.modules)

// f(item) for every item of an iterable.
template <class F>
void each_item(nb::handle seq, F&& f) {
    // PyObject_GetIter returns a new reference or null with an error set; steal takes that
    // reference without adding one.
    nb::object it = nb::steal(PyObject_GetIter(seq.ptr()));
    if (!it) throw nb::python_error();
    while (PyObject* x = PyIter_Next(it.ptr())) f(nb::steal(x));
    // PyIter_Next returns null both at the end and on an error raised by the iterator, so the
    // error state is what tells the two apart.
    if (PyErr_Occurred()) throw nb::python_error();
}

nb::list bytes_list(const std::vector<std::string>& v) {
    nb::list out;
    for (auto& r : v) out.append(to_bytes(r));
    return out;
}

// ---- argument helpers --------------------------------------------------------------------

// A cell that holds characters beyond Latin-1 passes no numeric test.
std::string cell_of(nb::handle s) {
    // Exactly one string is produced per item, so the cell list stays as long as the input and
    // positions keep lining up.
    std::string out;
    if (!latin1_try(s, out)) out = "\x01";
    return out;
}

bool eq_int(nb::handle o, long v) { return equal(o, nb::int_(v)); }

qh7::u128 u128_arg(nb::handle v, const char* what) {
    // Non-integers raise TypeError; an integer that int_to_u128 cannot hold raises ValueError.
    if (!is_int(v)) raise_from(PyExc_TypeError, std::string(what) + " must be an integer");
    qh7::u128 u;
    if (!int_to_u128(v, u)) raise_from(PyExc_ValueError, std::string(what) + " out of range");
    return u;
}

uint64_t u64_arg(nb::handle v, const char* what) {
    qh7::u128 u = u128_arg(v, what);
    // A value that fits 128 bits but not 64 bits, such as 2**64, passes u128_arg and is refused
    // here with OverflowError.
    if (u > UINT64_MAX) raise_from(PyExc_OverflowError, std::string(what) + " too large");
    return uint64_t(u);
}

// A block preset argument, past 32 bits the largest.
uint32_t preset_arg(nb::handle v, const char* what) { return uint32_t(std::min<uint64_t>(u64_arg(v, what), UINT32_MAX)); }

long module_workers(const char* name) {
    // The attribute is looked up on the module, so a value assigned there wins over the
    // environment-backed __getattr__.
    nb::object v = nb::borrow(g_module).attr(name);
    long long w = PyLong_AsLongLong(v.ptr());
    // PyLong_AsLongLong fails for non-integers and for integers past long long; the second case is
    // saturated by sign, so 10**30 gives 4096 and -10**30 gives -1.
    if (w == -1 && PyErr_Occurred()) {
        PyErr_Clear();
        qh7::i128 x;
        if (is_int(v) && int_to_i128(v, x)) w = x < 0 ? -1 : 4096;
        else raise_from(PyExc_TypeError, std::string(name) + " must be an integer");
    }
    // Every result lies in [-1, 4096]; for example 9000 becomes 4096 and -7 becomes -1.
    return long(std::clamp<long long>(w, -1, 4096));
}

// Holds a byte view of every element of a sequence of bytes-like objects.
struct ViewList {
    // objs keeps each element alive, and each View is boxed so that its address stays fixed while
    // the vectors grow; sv points into those views and is valid only while this ViewList lives.
    std::vector<nb::object> objs;
    std::vector<std::unique_ptr<View>> views;
    std::vector<std::string_view> sv;
    explicit ViewList(nb::handle seq) {
        each_item(seq, [&](nb::object x) {
            // The object is stored before its View is made from objs.back(), so the view refers to
            // the reference held here, not to the loop's temporary.
            objs.push_back(x);
            views.push_back(std::make_unique<View>(objs.back()));
            sv.push_back(views.back()->sv());
        });
    }
};

// ---- stream sets -----------------------------------------------------------------------------

void set_stored(nb::handle self, const qc::Encoded& e) {
    nb::list names;
    // Names come from stored_streams: "blocks", plus "traits" when the encoded traits are small
    // enough.
    for (const std::string& n : qc::stored_streams(e)) names.append(nb::str(n.c_str(), n.size()));
    self.attr("stored_streams") = nb::tuple(names);
}

nb::dict streams_dict(qc::Encoded& e) {
    // The table passes pointers to fields of e, so e must outlive the call.
    return qh7py::block_codec::streams_dict(
        {{"meta", &e.meta}, {"row_modes", &e.row_modes}, {"verbatim", &e.verbatim}, {"index", &e.index}, {"traits", &e.traits}},
        e.block_parts);
}

// ---- codec settings read from the instance at the time of the call -----------------------

struct QColumnarCodec {};

// The bound an instance's encode is wanted below, when its caller gave one (the size trials of
// automatic selection): the instance's `_blocks_above`, a capsule of the name below holding a
// qh7::TrialBound that the caller owns and may lower while the encode runs.
const qh7::TrialBound* blocks_bound_of(nb::handle self) {
    // This returns a new reference to the instance dict, or null; a failure is cleared and treated
    // as no bound.
    PyObject* d = PyObject_GenericGetDict(self.ptr(), nullptr);
    if (!d) {
        PyErr_Clear();
        return nullptr;
    }
    nb::object dict = nb::steal(d);
    // PyDict_GetItemString returns a borrowed reference and sets no error when the key is missing.
    PyObject* cap = PyDict_GetItemString(dict.ptr(), "_blocks_above");
    // Checking the capsule name means a value of any other kind under this key is ignored rather
    // than cast.
    if (!cap || !PyCapsule_IsValid(cap, "qh7.blocks_above")) return nullptr;
    // The pointer is only valid while the caller's TrialBound lives; nothing here takes ownership.
    return static_cast<const qh7::TrialBound*>(PyCapsule_GetPointer(cap, "qh7.blocks_above"));
}

// Settings are read from the instance at each call, so attributes changed between encodes take
// effect on the next one.
qc::EncodeSettings settings_of(nb::handle self, nb::handle row_group) {
    qc::EncodeSettings s;
    nb::object delim = self.attr("delim");
    // The delimiter must be a str; its Latin-1 form is what the core splits on.
    require_str(delim);
    s.delim = latin1_of(delim);
    s.quote_aware = truthy(self.attr("quote_aware"));
    s.bloom = truthy(self.attr("bloom"));
    nb::object rg = qh7py::block_codec::chosen_row_group(self, row_group);
    if (!is_int(rg)) raise_from(PyExc_TypeError, "row group size must be an integer");
    qh7::i128 r;
    // An integer too wide for i128 becomes nullopt, which row_group_of rejects with OverflowError;
    // zero or negative sizes get ValueError.
    s.row_group = qc::row_group_of(int_to_i128(rg, r) ? std::optional<qh7::i128>(r) : std::nullopt);
    nb::object preset = self.attr("block_preset");
    // The preset is masked to its low 32 bits, so 2**32 + 6 gives 6 here, while preset_arg would
    // clamp it to UINT32_MAX.
    s.preset = uint32_t(u64_arg(preset, "block_preset") & 0xFFFFFFFFu);
    s.zstd_only = zstd_only_of(qh7py::block_codec::block_backend_of(self));
    s.workers = module_workers("ENCODE_WORKERS");
    // A batch of zero is raised to 1, so the encoder always takes at least one item per batch.
    s.batch = size_t(std::max<uint64_t>(u64_arg(nb::borrow(g_module).attr("_ENCODE_BATCH"), "_ENCODE_BATCH"), 1));
    s.blocks_above = blocks_bound_of(self);
    return s;
}

nb::dict stats_dict(const qc::Encoded& e, uint64_t R, const char* last_key, bool last) {
    // The encode counts come first, then one boolean entry under last_key.
    qh7::codec::Fields st = qh7::codec::fields_of(qc::encode_stats(e, R));
    st.emplace_back(last_key, last);
    return dict_of(st);
}

nb::tuple encode_m(nb::handle self, nb::handle input_path, nb::handle max_lines, nb::handle row_group) {
    qc::EncodeSettings s = settings_of(self, row_group);
    qc::Encoded e;
    // The callback runs the core encode on the text that encode_input supplies, with the given
    // line limit.
    nb::object raw = qh7py::block_codec::encode_input(input_path, max_lines, e, [&](auto text, auto ml, auto* kept) {
        return qc::encode(text, ml, s, kept);
    });
    set_stored(self, e);
    nb::dict streams = streams_dict(e);
    // A bloom stream is added only when the encode produced one, so the key is absent when bloom
    // was off or yielded nothing.
    if (!e.bloom.empty()) streams["bloom"] = to_bytes(e.bloom);
    // The result is (streams, stats, raw): the stats end with "bloom" set to the instance's bloom
    // setting.
    return nb::make_tuple(streams, stats_dict(e, s.row_group, "bloom", s.bloom), raw);
}

nb::tuple encode_streaming_m(nb::handle self, nb::handle input_path, nb::handle row_group) {
    qc::EncodeSettings s = settings_of(self, row_group);
    // Bloom is turned off for streaming encodes, whatever the instance says.
    s.bloom = false;
    qc::Encoded e;
    qh7py::block_codec::encode_path(input_path, e, [&](const std::string& path) { return qc::encode_streaming(path, s); });
    set_stored(self, e);
    // The third item is None, and the stats end with "streaming": True.
    return nb::make_tuple(streams_dict(e), stats_dict(e, s.row_group, "streaming", true), nb::none());
}

// A bytes object as the target of a decode, decoded in place.
using BytesSink = qh7py::GrowingBytes<qc::BlockSink>;

// The five streams a decode reads, held and viewed for the length of a GIL-released decode.
struct DecodeStreams {
    // held keeps the Python stream objects alive; sv is built from held, and members are set up in
    // the order they are declared, so held must stay above sv.
    PyStreams held;
    qc::StreamViews sv;
    long workers;
    uint64_t ceiling;
    explicit DecodeStreams(nb::handle streams)
        : held(streams), sv(qc::decode_views(held.source())), workers(module_workers("DECODE_WORKERS")),
          ceiling(max_decode_out("exact_qcolumnar")) {}
};

// The views, worker count and ceiling are all taken while the GIL is held; only the core decode
// runs without it.
nb::bytes decode_m(nb::handle, nb::handle streams) {
    DecodeStreams ds(streams);
    BytesSink sink;
    size_t n;
    {
        nb::gil_scoped_release rel;
        n = qc::decode_into(ds.sv, ds.workers, ds.ceiling, sink);
    }
    // decode_into reports the number of bytes written, and finish hands back the bytes object for
    // exactly that many.
    return sink.finish(n);
}

// The decode handed to write(piece) as it is built, for a caller that writes it out (the
// container's decompress to a file); returns the decoded length.
nb::int_ decode_to_m(nb::handle, nb::handle streams, nb::handle write) {
    // The same stream set-up as decode_m, but output goes to the Python callable through write_to,
    // not into one bytes object.
    DecodeStreams ds(streams);
    uint64_t n;
    {
        nb::gil_scoped_release rel;
        n = qc::decode_to(ds.sv, ds.workers, ds.ceiling, qh7py::block_codec::write_to(write));
    }
    return nb::int_(n);
}

// ---- layout parsers -------------------------------------------------------------------------------

nb::dict parse_meta_f(nb::handle meta) {
    View v(meta);
    // The meta bytes are parsed and turned into a dict whose keys are given by meta_fields.
    return dict_of(qc::meta_fields(qc::parse_meta(v.sv())));
}

qh7::u128 count_of(nb::handle v, const char* what) {
    if (!is_int(v)) raise_from(PyExc_TypeError, std::string(what) + " must be an integer");
    qh7::i128 s;
    // A negative count stands for an empty range and yields 0, for example -3 gives 0; a
    // non-negative value past 128 bits raises OverflowError.
    if (int_to_i128(v, s) && s < 0) return 0;  // an empty range
    qh7::u128 u;
    if (!int_to_u128(v, u)) raise_from(PyExc_OverflowError, std::string(what) + " too large");
    return u;
}

using qh7py::qpred::entries_list;

nb::list parse_index_m(nb::handle, nb::handle index, nb::handle m) {
    View v(index);
    // nrg and ncols are read from the parsed-meta dict; parse_index_typed checks them against the
    // column types.
    qh7::u128 nrg = count_of(m["nrg"], "nrg"), ncols = count_of(m["ncols"], "ncols");
    std::vector<uint8_t> ct =
        qh7py::block_codec::type_codes<uint8_t>(m["coltypes"], {qc::T_TEXT, qc::T_INT, qc::T_DEC}, 255, false);
    return entries_list(qc::parse_index_typed(v.sv(), nrg, ncols, ct));
}

// ---- query ------------------------------------------------------------------------------------------

nb::tuple query_m(nb::handle /*self*/, nb::handle streams, nb::handle predicates, nb::handle projection,
                  nb::handle read_block, nb::handle header_h) {
    // held keeps the stream objects alive across the GIL-released query, since src and the views
    // taken from it point into them.
    PyStreams held(streams);
    qh7::codec::StreamSource src = held.source();
    // Meta and index are fetched with get; blocks, bloom and traits may be missing and then read
    // as empty.
    std::string_view meta = src.get("meta");
    qc::QueryLayout layout = qc::open_query(meta, src.get("index"));
    qc::QueryAsk ask;
    ask.blocks = src.get_or_empty("blocks");
    ask.bloom = src.get_or_empty("bloom");
    ask.traits = src.get_or_empty("traits");
    std::vector<qc::Pred> preds =
        qh7py::qpred::query_preds(predicates, int_list(layout.m.coltypes), true);
    // row_modes and verbatim are optional; answer_query uses the line streams only when both are
    // present.
    ask.row_modes = src.find("row_modes");
    ask.verbatim = src.find("verbatim");
    // With no projection, answer_query projects every column in order.
    if (!projection.is_none()) ask.projection = qh7py::block_codec::projection_of(projection, layout.m.ncols);
    // None maps to tell, True to yes and False to no.
    ask.header = header_h.is_none()       ? qc::HeaderMode::tell
                 : nb::cast<bool>(header_h) ? qc::HeaderMode::yes
                                            : qc::HeaderMode::no;
    ask.workers = module_workers("DECODE_WORKERS");
    ask.ceiling = max_decode_out("exact_qcolumnar");
    nb::object rb = nb::borrow(read_block);
    // The Python callable is wrapped as a C++ reader; with read_block None the query reads from
    // the in-memory blocks stream.
    qc::BlockReader reader = qh7py::block_codec::reader_of(rb);
    // A range reader's own reader in C++: the blocks are fetched without the interpreter.
    const qh7py::qpred::NativeReader* native = qh7py::qpred::native_reader(rb);
    // When the callable is a native range reader, the C++ reader replaces the wrapper, and its
    // block ceiling and over-limit message travel with it.
    if (native) reader = qc::native_block_reader(native->read, native->ctx);
    if (!rb.is_none()) ask.src.reader = &reader;
    if (native) {
        ask.src.block_ceiling = native->block_ceiling;
        ask.src.over = native->over;
    }
    qc::QueryAnswer a;
    {
        nb::gil_scoped_release rel;
        // preds is moved in; it is not used again after this call.
        a = qc::answer_query(layout, std::move(preds), ask);
    }
    // The header decision is written back to the native reader only when the query made one in
    // tell mode.
    if (native && a.header_told) native->header = *a.header_told ? 1 : 0;
    // One scratch buffer is reused by every cell read.
    std::string scratch;
    // Row r is match r and column i reads the block at positions[i]; with 2 matches and projection
    // [3, 1] there are 2 rows of 2 cells.
    nb::list rows = qh7py::block_codec::rows_of(a.out.matches.size(), a.positions.size(), [&](uint64_t r, size_t i) {
        return qh7py::qpred::cell_value(a.out.read(a.out.matches[size_t(r)], a.positions[i], scratch));
    });
    // The stats dict carries the group, block and byte counts that run_query filled in.
    return nb::make_tuple(rows, dict_of(qh7::codec::fields_of(qc::stat_fields(a.stats))));
}

// ---- worker pools -------------------------------------------------------------------------------------

struct BlockPool {
    // The worker count that compress_many_f uses; the bound class gives it shutdown and with-block
    // methods that only set shut.
    long workers;
    bool shut = false;
};

nb::object make_pool_f(nb::handle nblocks) {
    long w = module_workers("ENCODE_WORKERS");
    // No pool is made when fewer than 2 encode workers are configured.
    if (w < 2) return nb::none();
    nb::int_ lim(32);
    // The block count is compared through Python's >= against 32, so any comparable number works;
    // for example 4 workers and 40 blocks give a pool of 4.
    int ge = PyObject_RichCompareBool(nblocks.ptr(), lim.ptr(), Py_GE);
    if (ge < 0) throw nb::python_error();
    if (!ge) return nb::none();
    return nb::cast(BlockPool{w, false});
}

nb::list compress_many_f(nb::handle payloads, nb::handle preset, nb::handle pool, nb::handle backend) {
    // All payloads are viewed while the GIL is held; vl keeps them alive while compression runs
    // without it.
    ViewList vl(payloads);
    uint32_t pr = preset_arg(preset, "preset");
    bool zo = zstd_only_of(backend);
    // Without a pool the blocks are compressed on one worker.
    long workers = 1;
    if (!pool.is_none()) {
        BlockPool& bp = nb::cast<BlockPool&>(pool);
        // A shut pool refuses new work with RuntimeError, as an executor would after shutdown.
        if (bp.shut) raise_from(PyExc_RuntimeError, "cannot schedule new futures after shutdown");
        workers = bp.workers;
    }
    std::vector<std::string> res;
    {
        nb::gil_scoped_release rel;
        res = qc::compress_many(vl.sv, pr, workers, zo);
    }
    return bytes_list(res);
}

nb::object compress_within_f(nb::handle payloads, nb::handle preset, long workers, uint64_t above) {
    ViewList vl(payloads);
    uint32_t pr = preset_arg(preset, "preset");
    std::optional<std::vector<std::string>> res;
    {
        nb::gil_scoped_release rel;
        // compress_within yields nullopt once the blocks go over the bound above, and the caller
        // then gets None.
        res = qc::compress_within(vl.sv, pr, workers, above);
    }
    if (!res) return nb::none();
    return bytes_list(*res);
}

// `cancelled` None: made without a cancel flag; else with one raised or not.
nb::object block_forms_f(nb::handle payload, uint32_t preset, nb::handle cancelled) {
    View v(nb::borrow(payload));
    const bool with_flag = !cancelled.is_none();
    // The flag is set once from cancelled's truth before the GIL is released; nothing here changes
    // it afterwards.
    std::atomic<bool> flag{with_flag && truthy(cancelled)};
    std::optional<std::pair<std::string, std::string>> forms;
    {
        nb::gil_scoped_release rel;
        // A null flag pointer is passed when cancelled was None, so the compressors see no flag at
        // all.
        forms = qc::block_forms(v.sv(), preset, with_flag ? &flag : nullptr);
    }
    // block_forms gives nullopt when a compressor gives up, and the caller then gets None;
    // otherwise the result is the (xz, zstd) pair.
    if (!forms) return nb::none();
    return nb::make_tuple(to_bytes(forms->first), to_bytes(forms->second));
}

// ---- the chunked line reader -----------------------------------------------------------------------

nb::str line_next(qc::LineCursor& ls) {
    // begin copies what the pull needs from the cursor while the GIL is held; nullopt means the
    // stream is finished.
    std::optional<qc::LineCursor::Pull> p = ls.begin();
    if (!p) throw nb::stop_iteration();
    std::string line;
    bool got;
    try {
        nb::gil_scoped_release rel;
        // The read runs without the GIL, serialised by the cursor's mutex inside run.
        got = qc::LineCursor::run(*p, line);
    } catch (...) {
        // The failed pull is reported to the cursor before the error reaches Python.
        ls.failed(*p);
        throw;
    }
    // end publishes the reader opened on the first pull and closes the cursor when no line came,
    // which ends the iteration.
    if (!ls.end(*p, got)) throw nb::stop_iteration();
    // Each byte of the line becomes one character, since the line is read as Latin-1.
    return latin1_str(line);
}

// ---- text helpers with the interpreter's str at the boundary -------------------------------------

nb::list split_text(nb::handle line, nb::handle delim, bool qa) {
    require_str(line);
    require_str(delim);
    std::string l, d;
    // Both strings must be Latin-1 for the byte-per-character path; otherwise both switch to UTF-8
    // so that the delimiter and the line share one encoding.
    const bool latin1 = latin1_try(line, l) && latin1_try(delim, d);
    // Characters beyond Latin-1: cut the UTF-8 form, whose code points never straddle a match.
    if (!latin1) {
        l = utf8_of(line);
        d = utf8_of(delim);
    }
    nb::list out;
    // Fields are turned back into str with the encoding they were cut in: "a;€" split on ";" goes
    // through UTF-8 and gives "a" and "€".
    for (auto x : qc::split_fields(l, d, qa)) out.append(latin1 ? latin1_str(x) : utf8_str(x));
    return out;
}

nb::object unquote_f(nb::handle v) {
    require_str(v);
    Py_ssize_t n = PyUnicode_GET_LENGTH(v.ptr());
    // Quotes are stripped only as a pair at both ends of a value of two or more characters: '"12"'
    // gives '12', while '"' and '"12' come back unchanged.
    if (n >= 2 && PyUnicode_READ_CHAR(v.ptr(), 0) == '"' && PyUnicode_READ_CHAR(v.ptr(), n - 1) == '"') {
        PyObject* s = PyUnicode_Substring(v.ptr(), 1, n - 1);
        if (!s) throw nb::python_error();
        return nb::steal(s);
    }
    // The unchanged case returns the same object, not a copy.
    return nb::borrow(v);
}

double as_float_f(nb::handle v) {
    nb::object u = unquote_f(v);
    std::string t;
    // A value that is not Latin-1, or that parse_float rejects, falls through to ValueError.
    if (latin1_try(u, t))
        if (auto f = qc::parse_float(t)) return *f;
    // The message shows the value after unquoting.
    raise_from(PyExc_ValueError, "could not convert string to float: " + qh7py::repr(u));
}

std::vector<std::string> cells_of(nb::handle vals) {
    std::vector<std::string> out;
    each_item(vals, [&](nb::object o) { out.push_back(cell_of(o)); });
    return out;
}

std::vector<std::string_view> views_of(const std::vector<std::string>& v) {
    // The views point into v's strings, so v must outlive the result.
    return std::vector<std::string_view>(v.begin(), v.end());
}

void append_to(nb::handle index, const std::string& bytes) {
    // Empty output touches neither a bytearray nor another target.
    if (bytes.empty()) return;
    if (PyByteArray_Check(index.ptr())) {
        // A bytearray is grown in place and filled by memcpy; any other target receives a bytes
        // object through its extend method.
        Py_ssize_t n = PyByteArray_GET_SIZE(index.ptr());
        if (PyByteArray_Resize(index.ptr(), n + Py_ssize_t(bytes.size())) < 0) throw nb::python_error();
        std::memcpy(PyByteArray_AS_STRING(index.ptr()) + n, bytes.data(), bytes.size());
        return;
    }
    index.attr("extend")(to_bytes(bytes));
}

qh7::u128 bloom_size_arg(nb::handle m) {
    if (!is_int(m)) raise_from(PyExc_TypeError, "bloom filter size must be an integer");
    qh7::i128 s;
    // Negative sizes raise ValueError; integers past 128 bits raise OverflowError.
    if (int_to_i128(m, s) && s < 0) raise_from(PyExc_ValueError, "bloom filter size must be positive");
    qh7::u128 u;
    if (!int_to_u128(m, u)) raise_from(PyExc_OverflowError, "bloom filter size too large");
    return u;
}

std::vector<std::string> texts_of(nb::handle seq) {
    std::vector<std::string> out;
    // Each item is converted with latin1_replace.
    each_item(seq, [&](nb::object o) { out.push_back(latin1_replace(o)); });
    return out;
}

nb::bytes build_bloom_stream_f(nb::handle cols, nb::handle coltypes, nb::handle nrg, nb::handle rg,
                               nb::handle n_struct) {
    std::vector<size_t> text_cols;
    Py_ssize_t nct = PyObject_Length(coltypes.ptr());
    if (nct < 0) throw nb::python_error();
    // Only columns whose type code equals T_TEXT get bloom filters.
    for (Py_ssize_t c = 0; c < nct; ++c) {
        nb::object t = coltypes[nb::int_(c)];
        if (eq_int(t, qc::T_TEXT)) text_cols.push_back(size_t(c));
    }
    uint64_t G = u64_arg(nrg, "nrg"), R = u64_arg(rg, "rg"), S = u64_arg(n_struct, "n_struct");
    qc::ColumnCells cc;
    // Column lengths and cells are fetched through these callbacks when build_bloom_stream asks
    // for them; the GIL stays held throughout, and cols is captured by reference.
    cc.length = [&](size_t c) {
        Py_ssize_t len = PyObject_Length(nb::object(cols[nb::int_(c)]).ptr());
        if (len < 0) throw nb::python_error();
        return uint64_t(len);
    };
    cc.cells = [&](size_t c, uint64_t lo, uint64_t hi) {
        // Each request slices rows lo to hi of one column and converts them to Latin-1 text.
        PyObject* sl = PySequence_GetSlice(nb::object(cols[nb::int_(c)]).ptr(), Py_ssize_t(lo), Py_ssize_t(hi));
        if (!sl) throw nb::python_error();
        return texts_of(nb::steal(sl));
    };
    return to_bytes(qc::build_bloom_stream(text_cols, G, R, S, cc));
}

nb::dict parse_bloom_stream_f(nb::handle blob) {
    nb::dict d;
    // None gives an empty dict.
    if (blob.is_none()) return d;
    View v(blob);
    for (auto& f : qc::parse_bloom_stream(v.sv()))
        d[nb::make_tuple(int_from_u128(f.g), int_from_u128(f.c))] = nb::make_tuple(int_from_u128(f.m), to_bytes(f.bits));
    return d;
}

nb::object worker_count(const char* var) {
    try {
        return nb::int_(qc::worker_count(var));
    } catch (const qh7::ValueError& e) {
        raise_from(PyExc_ValueError, e.message());
    }
}

// ENCODE_WORKERS and DECODE_WORKERS are no stored attributes but come from the environment
// when read (one set on the module takes their place).
nb::object module_getattr(nb::handle name) {
    // Python calls a module's __getattr__ only when normal lookup fails, so these names are read
    // from the environment afresh on each access unless set on the module.
    std::string n = utf8_of(name);
    if (n == "ENCODE_WORKERS") return worker_count("QH7_ENCODE_WORKERS");
    if (n == "DECODE_WORKERS") return worker_count("QH7_DECODE_WORKERS");
    raise_from(PyExc_AttributeError, "module 'exact_qcolumnar' has no attribute '" + n + "'");
}

}  // namespace

QH7_MODULE(exact_qcolumnar, m) {
    qh7py::install(m);
    qh7py::init_max_decode_out(m);
    nb::module_::import_("qh7_core");
    nb::module_::import_("exact_ssh");
    nb::module_::import_("exact_osm");
    // g_module is set before any function is bound, so every later call sees it.
    g_module = m.ptr();

    m.attr("T_TEXT") = qc::T_TEXT;
    m.attr("T_INT") = qc::T_INT;
    m.attr("T_DEC") = qc::T_DEC;
    m.attr("_BLOOM_K") = qc::BLOOM_K;
    // The largest 64-bit unsigned value as a Python int.
    m.attr("_U64") = nb::int_(UINT64_MAX);
    m.attr("B_BLK_XZ") = qc::B_BLK_XZ;
    m.attr("B_BLK_ZSTD") = qc::B_BLK_ZSTD;
    m.attr("_MAX_BLOCK_OUT") = nb::int_(qc::MAX_BLOCK_OUT);
    // The default batch is taken from a default-built EncodeSettings, the same value settings_of
    // reads back.
    m.attr("_ENCODE_BATCH") = nb::int_(qc::EncodeSettings().batch);
    m.def("__getattr__", &module_getattr, nb::arg("name"));

    // cell tests
    m.def("_unquote", &unquote_f, nb::arg("v"));
    // This helper always splits with quote awareness on.
    m.def("_split_quote_aware", [](nb::handle line, nb::handle delim) { return split_text(line, delim, true); },
          nb::arg("line"), nb::arg("delim"));
    m.def("_as_float", &as_float_f, nb::arg("v"));
    m.def("_is_canonical_int", [](nb::handle v) {
        std::string t;
        // A value that is not Latin-1 is never a canonical int.
        return latin1_try(v, t) && qc::is_canonical_int(t);
    }, nb::arg("v"));
    m.def("_col_type", [](nb::handle vals) {
        std::vector<std::string> cells = cells_of(vals);
        // cells_of turns each non-Latin-1 cell into the byte 0x01, which the core's type test does
        // not read as a number.
        return qc::col_type(views_of(cells));
    }, nb::arg("vals"));
    m.def("_encode_zonemap", [](nb::handle coltype, nb::handle vals, nb::handle index) {
        // Only integer type codes equal to T_INT or T_DEC have zone maps; any other code appends
        // nothing.
        int t = is_int(coltype) && eq_int(coltype, qc::T_INT) ? qc::T_INT
                : is_int(coltype) && eq_int(coltype, qc::T_DEC) ? qc::T_DEC : -1;
        if (t < 0) return;
        std::vector<std::string> cells = cells_of(vals);
        std::string out;
        qc::encode_zonemap(t, views_of(cells), out);
        append_to(index, out);
    }, nb::arg("coltype"), nb::arg("vals"), nb::arg("index"));

    // bloom filters
    m.def("_bloom_m", [](nb::handle n) {
        if (!is_int(n)) raise_from(PyExc_TypeError, "bloom distinct count must be an integer");
        qh7::i128 v;
        // Counts past 2**100, or too wide for i128, raise OverflowError; negative counts are
        // treated as 0.
        if (!int_to_i128(n, v) || v > (qh7::i128(1) << 100)) raise_from(PyExc_OverflowError, "distinct count too large");
        return int_from_u128(qc::bloom_m(v < 0 ? 0 : qh7::u128(v)));
    }, nb::arg("n"));
    m.def("_fnv1a", [](nb::handle data, nb::handle seed) {
        View v(data);
        if (!is_int(seed)) raise_from(PyExc_TypeError, "seed must be an integer");
        // The seed is masked to 64 bits, so -1 becomes 2**64 - 1 and 2**64 + 5 becomes 5.
        unsigned long long s = PyLong_AsUnsignedLongLongMask(seed.ptr());
        // An all-ones result is a valid seed, so only an error that is actually set counts as a
        // failure.
        if (s == (unsigned long long)-1 && PyErr_Occurred()) throw nb::python_error();
        return nb::int_(qc::fnv1a(v.sv(), s));
    }, nb::arg("data"), nb::arg("seed"));
    m.def("_bloom_hashes", [](nb::handle value, nb::handle mm) {
        qh7::u128 msz = bloom_size_arg(mm);
        std::string t = latin1_replace(value);
        // There is one slot for each of the BLOOM_K hash positions, returned as an iterator over
        // ints.
        uint64_t pos[qc::BLOOM_K];
        qc::bloom_hashes(t, msz, pos);
        return nb::iter(int_list(pos));
    }, nb::arg("value"), nb::arg("m"));
    m.def("_bloom_build", [](nb::handle distinct, nb::handle mm) {
        qh7::u128 msz = bloom_size_arg(mm);
        std::vector<std::string> texts = texts_of(distinct);
        std::string bits = qc::bloom_build(views_of(texts), msz);
        // The bits come back as a mutable bytearray.
        PyObject* ba = PyByteArray_FromStringAndSize(bits.data(), Py_ssize_t(bits.size()));
        if (!ba) throw nb::python_error();
        return nb::steal(ba);
    }, nb::arg("distinct"), nb::arg("m"));
    m.def("_bloom_maybe", [](nb::handle bits, nb::handle mm, nb::handle value) {
        View v(bits);
        qh7::u128 msz = bloom_size_arg(mm);
        return qc::bloom_maybe(v.sv(), msz, latin1_replace(value));
    }, nb::arg("bits"), nb::arg("m"), nb::arg("value"));
    m.def("_build_bloom_stream", &build_bloom_stream_f, nb::arg("cols"), nb::arg("coltypes"), nb::arg("nrg"),
          nb::arg("rg"), nb::arg("n_struct"));
    m.def("_parse_bloom_stream", &parse_bloom_stream_f, nb::arg("blob").none());

    // blocks and pools
    m.def("_block_compress", [](nb::handle raw, nb::handle preset, nb::handle backend) {
        View v(raw);
        // The preset is clamped to 32 bits by preset_arg.
        uint32_t pr = preset_arg(preset, "xz_preset");
        bool zo = zstd_only_of(backend);
        std::string out;
        {
            nb::gil_scoped_release rel;
            out = qc::block_compress(v.sv(), pr, zo);
        }
        return to_bytes(out);
    }, nb::arg("raw"), nb::arg("xz_preset"), nb::arg("block_backend").none() = "auto");
    m.def("_block_decompress", [](nb::handle blk) {
        View v(blk);
        // Decoded bytes are written straight into the bytes object that is returned.
        BytesSink sink;  // decoded in place into the bytes object returned
        size_t n;
        {
            nb::gil_scoped_release rel;
            n = qc::block_decompress_into(v.sv(), sink);
        }
        return sink.finish(n);
    }, nb::arg("blk"));
    // shutdown ignores its two arguments, and __exit__ returns False so that exceptions raised
    // inside a with-block propagate.
    nb::class_<BlockPool>(m, "_BlockPool")
        .def_prop_ro("_max_workers", [](BlockPool& p) { return p.workers; })
        .def("shutdown", [](BlockPool& p, bool, bool) { p.shut = true; }, nb::arg("wait") = true,
             nb::arg("cancel_futures") = false)
        .def("__enter__", [](nb::handle self) { return nb::borrow(self); })
        .def("__exit__", [](BlockPool& p, nb::args) {
            p.shut = true;
            return false;
        });
    m.def("_make_pool", &make_pool_f, nb::arg("nblocks"));
    m.def("_compress_many", &compress_many_f, nb::arg("payloads"), nb::arg("preset"), nb::arg("pool").none(),
          nb::arg("block_backend").none() = "auto");
    m.def("_compress_many_within", &compress_within_f, nb::arg("payloads"), nb::arg("preset"), nb::arg("workers"),
          nb::arg("above"));
    m.def("_block_forms", &block_forms_f, nb::arg("payload"), nb::arg("preset"), nb::arg("cancelled").none());

    nb::class_<qc::LineCursor>(m, "_LineStream")
        .def("__iter__", [](nb::handle self) { return nb::borrow(self); })
        .def("__next__", &line_next)
        .def("close", [](qc::LineCursor& ls) { ls.close(); });
    m.def("_stream_lines", [](nb::handle path, nb::handle chunk) {
        qc::LineCursor ls;
        // A chunk of 0 raises ValueError; larger chunks are capped at 2**40 bytes.
        ls.chunk = qc::line_chunk(u64_arg(chunk, "chunk"));
        ls.path = path_of(path);
        // No file is opened here; the first __next__ opens it.
        return ls;
    }, nb::arg("path"), nb::arg("chunk") = 1048576);

    // the codec class
    nb::class_<QColumnarCodec> cls(m, "QueryableColumnar", nb::dynamic_attr());
    cls.attr("block_preset") = 6;
    cls.attr("default_row_group") = 16384;
    cls.def("__init__", [](QColumnarCodec* self, nb::handle delimiter, nb::handle row_group, nb::handle bloom,
                           nb::handle block_backend, nb::handle quote_aware) {
        // The C++ object is built in place first, then nb::find gives its Python object so that
        // attributes can be set on it.
        new (self) QColumnarCodec();
        nb::handle h = nb::find(self);
        h.attr("delim") = delimiter;
        // Any false row_group, None or 0, takes the class default_row_group.
        h.attr("row_group") = truthy(row_group) ? nb::borrow(row_group) : h.attr("default_row_group");
        h.attr("block_backend") = block_backend;
        h.attr("bloom") = bloom;
        h.attr("quote_aware") = quote_aware;
        // This holds until an encode replaces it with set_stored.
        h.attr("stored_streams") = nb::make_tuple("blocks");
    }, nb::arg("delimiter").none() = ",", nb::arg("row_group").none() = nb::none(), nb::arg("bloom").none() = false,
       nb::arg("block_backend").none() = "auto", nb::arg("quote_aware").none() = false);
    cls.def("_split", [](nb::handle self, nb::handle ln) {
        // The instance's delim and quote_aware are read at each call.
        return split_text(ln, self.attr("delim"), truthy(self.attr("quote_aware")));
    }, nb::arg("ln"));
    cls.def("encode", &encode_m, nb::arg("input_path"), nb::arg("max_lines").none() = nb::none(),
            nb::arg("row_group").none() = nb::none());
    cls.def("encode_streaming", &encode_streaming_m, nb::arg("input_path"), nb::arg("row_group").none() = nb::none());
    cls.def("decode", &decode_m, nb::arg("streams"));
    cls.def("_decode_to", &decode_to_m, nb::arg("streams"), nb::arg("write"));
    cls.def_static("_parse_meta", &parse_meta_f, nb::arg("meta"));
    cls.def("_parse_index", &parse_index_m, nb::arg("index"), nb::arg("m"));
    cls.def_static("_norm_predicates", [](nb::handle predicates, nb::handle coltypes) {
        return qh7py::qpred::norm_predicates(predicates, coltypes);
    }, nb::arg("predicates").none(), nb::arg("coltypes"));
    // header: the first row of the blocks is the column names, no row of the answer (the readers
    // that name columns pass what first_row_is_header finds); None: the query tells by that rule,
    // reading group-0 blocks for it only when the first row is in the answer
    cls.def("query", &query_m, nb::arg("streams"), nb::arg("predicates").none() = nb::none(),
            nb::arg("projection").none() = nb::none(), nb::arg("read_block").none() = nb::none(),
            nb::kw_only(), nb::arg("header").none() = false);
}
