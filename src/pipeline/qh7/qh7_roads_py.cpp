// Bindings of the pipeline's roads: the verified compress, the decompress road, the framed
// streaming file, the bounded-memory queryable compress and the streamed archive's RAW fallback.
// Each fills its road's interface (plain C++: qh7_compress.hpp, qh7_decompress.hpp,
// qh7_stream.hpp, qh7_frames.hpp) with the codec objects, and the one every road takes
// (qh7_road.hpp) with the module's functions, looked up at call time and called under the GIL, and
// runs the road with the GIL released.
#include "pipeline_glue_py.hpp"
#include "auto_carryover_py.hpp"
#include <nanobind/nanobind.h>
#include <nanobind/stl/string.h>
#include <algorithm>
#include <cstring>
#include <functional>
#include <memory>
#include <optional>
#include "common/errors.hpp"
#include "common/fileio.hpp"
#include "common/pool.hpp"
#include "common/sha256.hpp"
#include "common/tmpwrite.hpp"
#include "common/xz.hpp"
#include "py/binding_kit.hpp"
#include "py/damage_messages.hpp"
#include "py/native_frame.hpp"
#include "qh7.hpp"
#include "qh7_compress.hpp"
#include "qh7_decompress.hpp"
#include "qh7_input.hpp"
#include "qh7_stream.hpp"

namespace nb = nanobind;
namespace pl = qh7::pl;
namespace codecs = qh7::codecs;
using namespace qh7py;

namespace qh7bind {

// A candidate that did not decode back: its line, and status 2.
[[noreturn]] void refuse(const std::string& line) {
    // The line goes out through the module's print before system_exit, so it appears before the
    // exit with status 2.
    print(line);
    system_exit(2);
}

// A road run with the GIL released; a refusal is its line and status 2.
template <class F>
auto run_road(F&& f) {
    // The release guard lives inside the try block, so the GIL is taken back before the catch runs
    // and refuse can print through Python. A result, or any other exception, passes through
    // unchanged.
    try {
        nb::gil_scoped_release g;
        return f();
    } catch (const pl::Refused& r) {
        refuse(r.line);
    }
}

// A decoder's output object as bytes the logic can hold without the GIL: the object is let go
// under the GIL wherever the last holder drops it.
struct HeldObject {
    // Holding `obj` keeps the Python object alive, and with it the memory `buf` views, for as long
    // as any Held shares this record.
    nb::object obj;
    Buf buf;
};
struct HeldDrop {
    // Deleting the record drops the reference in `obj`, which needs the GIL. The last Held may be
    // released on a thread that runs without it.
    void operator()(const HeldObject* p) const {
        nb::gil_scoped_acquire g;
        delete p;
    }
};
// The returned view points into the object's own buffer, and no bytes are copied. The view is
// valid only while some copy of the returned owner lives.
pl::Held held(nb::handle o) {
    auto h = std::make_unique<HeldObject>();
    h->obj = nb::borrow(o);
    h->buf.set(o);
    std::string_view bytes = h->buf.sv;
    return pl::Held{bytes, std::shared_ptr<const void>(h.release(), HeldDrop{})};
}

// The object behind bytes held(): that very object; bytes made of them for any others.
nb::object object_of(const pl::Held& h) {
    // The deleter type marks an owner made by held(), and then the very Python object comes back.
    // Any other Held is copied into a new bytes object.
    if (h.owner)
        if (std::get_deleter<HeldDrop>(h.owner)) return static_cast<const HeldObject*>(h.owner.get())->obj;
    return to_bytes(h.bytes);
}

// The module's back-end and trailer functions and the report's lines, each under the GIL.
class PyRoad final : public pl::RoadOps {
public:
    // Only handles are kept, and they hold no reference. The caller's argument objects must
    // therefore outlive the road, as they do in each binding call below.
    PyRoad(nb::handle domain, nb::handle input_path, nb::handle backend, nb::handle preset)
        : domain_(domain), input_path_(input_path), backend_(backend), preset_(preset) {}
    uint8_t codec_id() override {
        nb::gil_scoped_acquire g;
        return codec_id_of(domain_);
    }
    std::string raw_body(const pl::Held& source) override {
        nb::gil_scoped_acquire g;
        // `_backend_compress` is looked up on the module at each call, so a replaced function is
        // the one used. The result is copied out before the GIL is let go.
        return std::string(Buf(attr("_backend_compress")(object_of(source), backend_, preset_)).sv);
    }
    bool raw_decodes(std::string_view body, const pl::Held& source) override {
        nb::gil_scoped_acquire g;
        // True only when the module's decompress of `body` reproduces the source byte for byte.
        return Buf(attr("_backend_decompress")(to_bytes(body), backend_)).sv == source.bytes;
    }
    pl::Held with_integrity(const std::string& container, const pl::Held& source) override {
        nb::gil_scoped_acquire g;
        return held(attr("_append_integrity")(to_bytes(container), object_of(source)));
    }
    std::string name() override {
        nb::gil_scoped_acquire g;
        return basename_text(input_path_);
    }
    void say(const std::string& line) override {
        nb::gil_scoped_acquire g;
        print(line);
    }

private:
    nb::handle domain_, input_path_, backend_, preset_;
};

// A callable the codec hands its output to piece by piece, each given to `piece` without the GIL.
nb::object piece_sink(const std::function<void(std::string_view)>& piece) {
    // `piece` is captured by reference, so the callable may be used only while the caller's
    // function object lives. The buffer view is taken under the GIL, and the GIL is released only
    // around `piece`, while `p` is still held by the codec's call.
    return nb::cpp_function([&piece](nb::handle p) {
        Buf b(p);
        nb::gil_scoped_release r;
        piece(b.sv);
    });
}

// ---- verified compress ------------------------------------------------------------------

// The verified compress's codec objects and the module's functions, each called under the GIL.
class PyCompressOps final : public pl::CompressOps {
public:
    nb::handle domain, input_path, preset, max_lines, delimiter, backend;
    std::function<nb::object()> make;  // the module's make_codec of the compress's options
    nb::object codec;
    std::unique_ptr<TrialKeep> kept;
    nb::object streams, stats, stored;

    // With `whole`, the trial's streams, stats and stored set stand in for an encode's own.
    // Otherwise only the trial's bytes are used and the stats are left empty.
    pl::Held take_kept(bool whole) override {
        nb::gil_scoped_acquire g;
        if (whole) {
            streams = kept->streams;
            stats = kept->stats;
            stored = kept->stored;
        } else {
            stats = nb::dict();
        }
        return held(kept->data);
    }
    pl::Held encode(qh7::TrialBound* bound, bool& given_up) override {
        nb::gil_scoped_acquire g;
        if (bound) {
            // The capsule is made with no destructor, so it never frees `bound`. The codec can
            // reach it through `_blocks_above` during this encode.
            nb::object cap = nb::steal(PyCapsule_New(bound, "qh7.blocks_above", nullptr));
            if (!cap.is_valid()) throw nb::python_error();
            nb::setattr(codec, "_blocks_above", cap);
        }
        pl::Held source;
        try {
            nb::tuple res = three_items(codec.attr("encode")(input_path, nb::arg("max_lines") = max_lines));
            streams = res[0];
            stats = res[1];
            source = held(res[2]);
            stored = stored_of(codec);
        } catch (nb::python_error& e) {
            if (!bound || !e.matches(PyExc_ValueError) ||
                !truth(nb::str(e.value()).attr("startswith")("qcolumnar encode given up")))
                throw;
            given_up = true;
            stats = nb::dict();
        }
        // The attribute is removed so that the next encode through this codec runs unbounded.
        if (bound) nb::delattr(codec, "_blocks_above");
        return source;
    }
    pl::Held pack(bool reused) override {
        nb::gil_scoped_acquire g;
        nb::object packed = pack_encoding(reused);
        // What the encode built beside the packed set (its streams, the codec's own state) is not
        // needed from here on: it goes before the check decodes and the RAW candidate is made.
        release();
        return held(packed);
    }
    bool verify(const pl::Held& packed, const pl::Held& source) override {
        nb::gil_scoped_acquire g;
        // A fresh codec with only the delimiter does the decoding, so the check does not lean on
        // any state the encoding codec kept.
        nb::object checker = attr("make_codec")(domain, nb::arg("delimiter") = delimiter);
        Buf dec(checker.attr("decode")(attr("unpack")(object_of(packed), 0)));
        return dec.sv == source.bytes;
    }
    void drop_encoding() override {
        nb::gil_scoped_acquire g;
        release();
    }
    void remake() override {
        nb::gil_scoped_acquire g;
        // The old codec is let go before the new one is made, so the two never live at once.
        release();
        codec = make();
    }
    std::string stats_text() override {
        nb::gil_scoped_acquire g;
        return stats.is_valid() ? qh7py::repr(stats) : std::string("{}");  // none: the encode was not made
    }
    // `stats` and `stored` are kept, because stats_text still reads the stats after the encoding
    // is gone.
    void release() {
        kept.reset();
        streams = nb::object();
        codec = nb::object();
    }

private:
    // The packing of the encoding: the one a trial ran ahead with the same options, the xz
    // bodies the codec made already, or the module's pack.
    nb::object pack_encoding(bool reused) {
        nb::object packed;
        // The trial's packing run ahead is taken only when all of these hold: this compress reuses
        // that trial, the module's pack is its own, and preset and backend equal the ones that
        // packing used.
        bool hinted = reused && original("pack") && kept->hint_preset.is_valid() && py_eq(preset, kept->hint_preset) &&
                      py_eq(backend, kept->hint_backend);
        if (hinted && kept->pack_ahead) {
            const std::string* ahead;
            {
                // The wait runs without the GIL, since the packing thread touches no Python. A
                // failed packing yields none, and the paths below are tried instead.
                nb::gil_scoped_release r;
                ahead = kept->pack_ahead->wait();
            }
            if (ahead) packed = to_bytes(*ahead);
        }
        // A codec may hand over the xz bodies it made of its streams already (`_xz_bodies`: name ->
        // (the stream's bytes object, preset, body)); one made with the very options of this pack
        // and of that very object is taken instead of being made again.
        nb::object made = packed.is_valid() ? nb::object(nb::none()) : nb::getattr(codec, "_xz_bodies", nb::none());
        if (!made.is_none() && PyDict_Check(made.ptr()) && PyDict_Size(made.ptr()) > 0 && original("pack") &&
            original("_backend_compress")) {
            PackJob j;
            pack_prepare(j, streams, backend, stored);
            j.p = preset_for(preset, j.need_xz, j.need_zstd);
            std::vector<nb::object> kept_bodies;  // held while the GIL is released
            for (size_t i = 0; i < j.items.size(); ++i) {
                // A missing key returns null with no error set, so only a set error is raised.
                PyObject* e = PyDict_GetItemWithError(made.ptr(), j.keys[i].ptr());  // borrowed
                if (!e && PyErr_Occurred()) throw nb::python_error();
                if (!e || !PyTuple_Check(e) || PyTuple_GET_SIZE(e) != 3) continue;
                nb::handle obj = PyTuple_GET_ITEM(e, 0), pre = PyTuple_GET_ITEM(e, 1), body = PyTuple_GET_ITEM(e, 2);
                qh7::u128 pv;
                // A stored body is offered only under two conditions: it was made of the very
                // bytes object this pack holds for the stream, compared by identity, and its
                // preset is an integer. take_ready then decides, against the pack's own preset,
                // whether it is taken.
                if (j.bufs[i].keep.ptr() == obj.ptr() && PyBytes_Check(body.ptr()) && is_int(pre) && int_to_u128(pre, pv) &&
                    pl::take_ready(j.items[i], j.need_xz, j.p, pv,
                                   std::string_view(PyBytes_AS_STRING(body.ptr()), size_t(PyBytes_GET_SIZE(body.ptr())))))
                    kept_bodies.push_back(nb::borrow(body));
            }
            {
                // pack_run compresses every stream not taken above, on the worker pool and without
                // the GIL.
                const unsigned workers = qh7::encode_workers();
                nb::gil_scoped_release r;
                pack_run(j, workers);
            }
            packed = pack_finish(j)[0];
        }
        // The dict of bodies is let go here, so it is not held through the module's pack.
        made = nb::object();
        // The module's pack is the last resort. It runs when no packing was run ahead, no usable
        // bodies were found, or the pack was replaced.
        if (!packed.is_valid())
            packed = attr("pack")(streams, nb::arg("preset") = preset, nb::arg("backend") = backend,
                                  nb::arg("stored") = stored)[0];
        return packed;
    }
};

nb::int_ compress_py(nb::handle domain, nb::handle input_path, nb::handle output_path, nb::handle preset,
                     nb::handle template_csv, nb::handle max_lines, nb::handle delimiter, nb::handle quote_aware,
                     nb::handle backend, nb::handle row_group, nb::handle bloom, nb::handle quiet,
                     nb::handle keep_queryable, nb::handle block_backend) {
    PyCompressOps ops;
    // Copies of the handles are captured, so remake rebuilds a codec with the same options, as
    // long as the caller's arguments live.
    ops.make = [=] {
        return attr("make_codec")(domain, template_csv, delimiter, quote_aware, row_group, nb::arg("bloom") = bloom,
                                  nb::arg("block_backend") = block_backend);
    };
    ops.codec = ops.make();
    ops.domain = domain, ops.input_path = input_path, ops.preset = preset, ops.max_lines = max_lines;
    ops.delimiter = delimiter, ops.backend = backend;
    pl::CompressPlan plan;
    plan.t0 = pl::work_start();
    const int64_t b = plan.backend = backend_id(backend);
    // The trial kept by a selection is taken over from the global and the global is cleared, so it
    // serves this compress only. The RAW hint is consumed the same way.
    ops.kept.reset(g_keep);
    g_keep = nullptr;
    plan.hint = std::move(g_raw_hint);  // a selection's word on this compress only
    g_raw_hint = RawHint{};
    plan.prefetch = &g_prefetch;
    plan.keep_queryable = truth(keep_queryable);
    plan.quiet = truth(quiet);
    plan.domain = str_of(domain);
    plan.queryable = codecs::queryable_name(plan.domain);
    plan.native = original("_backend_compress");
    plan.in_path = unless_raised([&] { return path_of(input_path); });
    // Measuring RAW beside a kept queryable encoding needs four things: the option, a queryable
    // form of the domain, a report to print into, and the module's own back-end.
    if (plan.keep_queryable && plan.queryable && !plan.quiet && plan.native) {
        plan.measure_xz = unless_raised([&] { return preset_for(preset, true, false).xz; });
        plan.measure_block = unless_raised([&] { return size_t(tunable_u64("_RAW_MEASURE_BLOCK")); });
    }
    // RAW is made later, rather than beside the encoding, when there is at most one worker or when
    // raw_waits says so for this input.
    plan.raw_later = qh7::encode_workers() <= 1 || raw_waits(input_path);
    if (plan.native) plan.raw_preset = unless_raised([&] { return raw_preset(preset, b); });
    TrialKeep* kept = ops.kept.get();
    // The trial is reused only when every codec option is at its default, the module's make_codec
    // is its own, and domain, delimiter and codec type equal the trial's. Otherwise its encoding
    // could differ from this one.
    if (kept && original("make_codec") && template_csv.is_none() && max_lines.is_none() && !truth(quote_aware) &&
        row_group.is_none() && !truth(bloom) && py_eq(block_backend, nb::str("auto")) && py_eq(domain, kept->domain) &&
        py_eq(delimiter, kept->delim) && (PyObject*)Py_TYPE(ops.codec.ptr()) == kept->codec_type.ptr()) {
        plan.kept = true;
        plan.kept_path = kept->path;
        plan.kept_data = held(kept->data);
        plan.kept_over_at = kept->over_at;
        plan.kept_over_estimated = kept->over_estimated;
    }
    // A bounded encode is allowed only for the qcolumnar domain, with no line limit and the
    // module's own make_codec.
    plan.may_bound = max_lines.is_none() && plan.domain == codecs::QCOLUMNAR.name && original("make_codec");
    plan.out_path = path_of(output_path);
    PyRoad road(domain, input_path, backend, preset);
    // The road runs without the GIL, and each callback of `ops` and `road` takes it back for its
    // own span.
    return nb::int_(run_road([&] { return pl::verified_compress(plan, ops, road); }));
}

// ---- decompress -------------------------------------------------------------------------

// The decompress road's codec objects and the module's functions, each called under the GIL.
class PyDecompressOps final : public pl::DecompressOps {
public:
    nb::handle input_path, output_path;
    bool quiet = false;
    // The archive's bytes move into one bytes object and the string is freed at once, so only one
    // copy stays. `core` and `expected` hold the split's results without copying them.
    void split(std::string&& archive, pl::Held& core, std::optional<pl::Held>& expected) override {
        nb::gil_scoped_acquire g;
        nb::object whole = to_bytes(archive);
        std::string().swap(archive);  // the bytes object holds the archive now
        nb::tuple sp = nb::borrow<nb::tuple>(attr("_split_integrity")(whole));
        core = held(sp[0]);
        if (!sp[1].is_none()) expected = held(sp[1]);
    }
    void decompress_stream(const pl::Held& core, const std::optional<pl::Held>& expected) override {
        nb::gil_scoped_acquire g;
        // The framed body is handed whole to the module's decompress_stream, with None where there
        // is no trailer.
        attr("decompress_stream")(object_of(core), output_path, expected_object(expected));
    }
    size_t extract_bundle() override {
        nb::gil_scoped_acquire g;
        nb::object extract = nb::module_::import_("qh7_bundle").attr("extract");
        // The quiet keyword is passed only when set, so otherwise the call is a plain extract of
        // input and output.
        nb::object paths = quiet ? extract(input_path, output_path, nb::arg("quiet") = true)
                                 : extract(input_path, output_path);
        return nb::len(paths);
    }
    uint64_t raw_ceiling() override {
        nb::gil_scoped_acquire g;
        // The ceiling is the tighter of the back-end's ceiling and the module's decode limit for
        // qh7.
        return std::min(backend_ceiling(), qh7py::max_decode_out("qh7"));
    }
    void out_of_memory() override {
        nb::gil_scoped_acquire g;
        raise_from(PyExc_MemoryError, "out of memory decoding the raw body");
    }
    pl::Held backend_decompress(std::string_view body, uint8_t backend) override {
        nb::gil_scoped_acquire g;
        return held(attr("_backend_decompress")(to_bytes(body), nb::int_(backend)));
    }
    bool open_codec(const std::string& domain, const pl::Held& core) override {
        nb::gil_scoped_acquire g;
        // The unpacked streams are kept for decode or decode_to. The return value tells whether
        // the codec can hand its output over piece by piece.
        streams_ = qh7damage::decoding([&] { return attr("unpack")(object_of(core), 5); });
        codec_ = attr("make_codec")(domain);
        return nb::hasattr(codec_, "_decode_to");
    }
    pl::Held decode() override {
        nb::gil_scoped_acquire g;
        return held(qh7damage::decoding([&] { return codec_.attr("decode")(streams_); }));
    }
    uint64_t decode_to(const std::function<void(std::string_view)>& piece) override {
        nb::gil_scoped_acquire g;
        // Returns the count that the codec's `_decode_to` reports, with each piece passed on
        // without the GIL.
        return qh7damage::decoding([&] { return nb::cast<uint64_t>(codec_.attr("_decode_to")(streams_, piece_sink(piece))); });
    }
    void verify_integrity(const pl::Held& decoded, const std::optional<pl::Held>& expected) override {
        nb::gil_scoped_acquire g;
        attr("_verify_integrity")(object_of(decoded), expected_object(expected), output_path);
    }

private:
    nb::object streams_, codec_;
    static nb::object expected_object(const std::optional<pl::Held>& e) { return e ? object_of(*e) : nb::none(); }
};

void decompress_py(nb::handle input_path, nb::handle output_path, bool quiet) {
    QuietScope hush(quiet);  // no progress lines, also from the framed decoder
    pl::DecompressPlan plan;
    plan.in_path = path_of(input_path);
    plan.out_path = path_of(output_path);
    plan.out_text = str_of(output_path);
    plan.native_raw = original("_backend_decompress");
    plan.native_verify = original("_verify_integrity");
    PyDecompressOps ops;
    ops.input_path = input_path, ops.output_path = output_path, ops.quiet = quiet;
    PyRoad road(nb::none(), input_path, nb::none(), nb::none());
    // The whole road runs without the GIL, and every `ops` and `road` call takes it back for its
    // own span.
    nb::gil_scoped_release g;
    pl::decompress(plan, ops, road);
}

// ---- framed streaming file --------------------------------------------------------------

// Device and inode of a path or an open stream, when there is one.
std::optional<pl::FileId> file_identity(nb::handle src) {
    // A str, bytes or path-like object is treated as a path. Anything else is identified by its
    // file descriptor.
    if (PyUnicode_Check(src.ptr()) || PyBytes_Check(src.ptr()) || PyObject_HasAttrString(src.ptr(), "__fspath__"))
        return pl::file_id(path_of(src));
    try {
        return pl::file_id(int(nb::cast<long>(src.attr("fileno")())));
    } catch (const std::exception&) {  // no descriptor, or none that is a number
        return std::nullopt;
    }
}

// The streaming compress's codec objects and the module's functions, each called under the GIL.
class PyStreamOps final : public pl::StreamOps {
public:
    nb::object input_path, chunk_lines, backend, preset, enc, chk;
    void start() override {
        nb::gil_scoped_acquire g;
        // The module's functions are looked up once here, so the stream uses one set of them
        // throughout.
        it_ = nb::iter(attr("_line_chunks")(input_path, chunk_lines));
        to_lines_ = attr("_chunk_to_lines");
        pack_ = attr("pack");
        unpack_ = attr("unpack");
    }
    bool next_chunk(pl::Held& chunk) override {
        nb::gil_scoped_acquire g;
        // PyIter_Next returns a new reference or null. Null with an error set is raised; null
        // without one means the chunks are exhausted.
        PyObject* ch = PyIter_Next(it_.ptr());
        if (!ch) {
            if (PyErr_Occurred()) throw nb::python_error();
            return false;
        }
        // The chunk's new reference is stolen, not borrowed, so it is released exactly once, with
        // the Held.
        chunk = held(nb::steal(ch));
        return true;
    }
    pl::ChunkStreams encode(const pl::Held& chunk) override {
        nb::gil_scoped_acquire g;
        nb::object st = streams_of(chunk);
        // The job stays alive through `out.owner`, whose deleter takes the GIL because the job
        // holds Python objects. The empty list stands in the place where the compress passes its
        // stored set.
        auto pj = std::make_unique<PackJob>();
        pack_prepare(*pj, st, backend, nb::list());
        pl::ChunkStreams out;
        out.preset = preset_for(preset, pj->need_xz, pj->need_zstd);
        out.items = pj->items;
        out.owner = std::shared_ptr<const void>(pj.release(), [](const PackJob* p) {
            nb::gil_scoped_acquire g;
            delete p;
        });
        return out;
    }
    pl::Held encode_packed(const pl::Held& chunk) override {
        nb::gil_scoped_acquire g;
        nb::object st = streams_of(chunk);
        return held(pack_(st, nb::arg("preset") = preset, nb::arg("backend") = backend)[0]);
    }
    bool decodes_to(const pl::Held& packed, const pl::Held& chunk) override {
        nb::gil_scoped_acquire g;
        // Decoding uses the separate checker codec `chk`, made without quote_aware, and never the
        // encoding one.
        Buf back(chk.attr("decode")(unpack_(object_of(packed))));
        return back.sv == chunk.bytes;
    }

private:
    nb::object it_, to_lines_, pack_, unpack_;
    nb::object streams_of(const pl::Held& chunk) {
        nb::tuple lt = nb::borrow<nb::tuple>(to_lines_(object_of(chunk)));
        // The chunk is turned into the pair that `_chunk_to_lines` returns, passed as two
        // arguments to encode_lines. The first item of encode_lines' result is the stream set.
        return nb::borrow<nb::tuple>(enc.attr("encode_lines")(lt[0], lt[1]))[0];
    }
};

nb::int_ compress_stream_py(nb::handle domain, nb::handle input_path, nb::handle output_path, nb::handle preset,
                            nb::handle chunk_lines, nb::handle delimiter, nb::handle quote_aware, nb::handle backend,
                            nb::handle label) {
    nb::object streamable = attr("STREAMABLE");
    // A result of -1 is an error from the containment test itself and is raised as it is.
    int in = PySequence_Contains(streamable.ptr(), domain.ptr());
    if (in < 0) throw nb::python_error();
    if (!in) {
        nb::object sorted = nb::module_::import_("builtins").attr("sorted")(streamable);
        raise_from(PyExc_ValueError, "domain '" + str_of(domain) + "' does not support streaming (use " +
                                         qh7py::repr(nb::list(sorted)) + ")");
    }
    pl::StreamSettings s;
    s.out_path = path_of(output_path);
    // Input and output are compared by device and inode, so two spellings of one file are caught
    // too.
    if (std::optional<pl::FileId> in = file_identity(input_path))
        if (std::optional<pl::FileId> out = file_identity(output_path); out && *in == *out)
            raise_from(PyExc_ValueError, "input and output are the same file: " + s.out_path);
    PyStreamOps ops;
    ops.enc = attr("make_codec")(domain, nb::arg("delimiter") = delimiter, nb::arg("quote_aware") = quote_aware);
    ops.chk = attr("make_codec")(domain, nb::arg("delimiter") = delimiter);
    s.t0 = pl::work_start();
    int64_t b = backend_id(backend);
    // The id must fit the byte it is stored in.
    if (b < 0 || b > 255) raise_from(PyExc_ValueError, pl::BACKEND_RANGE);
    if (!is_int(chunk_lines)) raise_from(PyExc_TypeError, "chunk_lines must be an integer");
    qh7::u128 cl;
    // A negative value or one wider than 64 bits is refused, while zero passes.
    if (!int_to_u128(chunk_lines, cl) || cl > UINT64_MAX) raise_from(PyExc_ValueError, "chunk_lines must be at least 0");
    s.chunk_lines = uint64_t(cl);
    s.backend = uint8_t(b);
    s.codec_id = codec_id_of(domain);
    s.domain = str_of(domain);
    ops.input_path = nb::borrow(input_path);
    ops.chunk_lines = nb::borrow(chunk_lines);
    ops.backend = nb::borrow(backend);
    ops.preset = nb::borrow(preset);
    // Native streaming needs both the module's back-end compress and its pack to be unreplaced.
    s.native = original("_backend_compress") && original("pack");
    if (s.native) s.raw_preset = raw_preset(preset, b);
    s.workers = qh7::encode_workers();
    // (lines of an iterable: no chunk is known to be the last)
    if (std::optional<std::string> in = unless_raised([&] { return path_of(input_path); })) s.whole = pl::regular_size(*in);
    // The name comes from a non-empty str label first, then from a path's base name, and otherwise
    // is the word stream.
    if (!label.is_none() && PyUnicode_Check(label.ptr()) && PyUnicode_GET_LENGTH(label.ptr()) > 0) s.name = str_of(label);
    else if (PyUnicode_Check(input_path.ptr()) || PyBytes_Check(input_path.ptr()) ||
             PyObject_HasAttrString(input_path.ptr(), "__fspath__"))
        s.name = basename_text(input_path);
    else s.name = "stream";
    PyRoad road(domain, input_path, backend, preset);
    return nb::int_(run_road([&] { return pl::compress_stream(s, ops, road); }));
}
// The codec objects that decode a framed file's stream sets: the module's codec on the calling
// thread, and for a domain decoded apart one codec per worker (or that codec's C++ decoder,
// which its module hands over in a capsule, py/native_frame.hpp).
class PyFrameCodec final : public pl::FrameCodec {
public:
    PyFrameCodec(std::string domain, nb::handle codec, bool apart)
        : domain_(std::move(domain)), codec_(nb::borrow(codec)), apart_(apart) {}
    bool apart() const override { return apart_; }
    // One codec is made per thread, so `threads` must be at least one, since the first codec's
    // class is read. The native decoder is taken only from a capsule of the expected name on that
    // class whose module name is a str. Its ceiling is that module's decode limit.
    bool make_workers(unsigned threads) override {
        nb::gil_scoped_acquire g;
        for (unsigned w = 0; w < threads; ++w) codecs_.push_back(attr("make_codec")(nb::str(domain_.c_str())));
        nb::handle cls = codecs_[0].type();
        native_cap_ = nb::getattr(cls, "_native_decode_to", nb::none());
        nb::object modname = nb::getattr(cls, "__module__", nb::none());
        if (PyCapsule_IsValid(native_cap_.ptr(), qh7py::NATIVE_FRAME_DECODER) && PyUnicode_Check(modname.ptr())) {
            native_ = static_cast<const qh7py::NativeFrameDecoder*>(
                PyCapsule_GetPointer(native_cap_.ptr(), qh7py::NATIVE_FRAME_DECODER));
            // The capsule stays held in `native_cap_`, which keeps the decoder pointer valid.
            native_ceiling_ = qh7py::max_decode_out(str_of(modname).c_str());
        }
        return native_ != nullptr;
    }
    pl::Held decode(const std::vector<pl::PackedEntry>& entries, std::vector<std::string>& bodies,
                    unsigned w) override {
        nb::gil_scoped_acquire g;
        // The bytes objects are made under the GIL and filled without it.
        std::vector<nb::object> objs;
        // All objects are made first, under the GIL. Each body string is freed right after its
        // bytes are copied.
        for (auto& b : bodies) {
            PyObject* o = PyBytes_FromStringAndSize(nullptr, Py_ssize_t(b.size()));
            if (!o) throw nb::python_error();
            objs.push_back(nb::steal(o));
        }
        {
            nb::gil_scoped_release r;
            for (size_t k = 0; k < bodies.size(); ++k) {
                // A bytes object made with null content is not yet shared with any other code, so
                // it may be filled without the GIL.
                std::memcpy(PyBytes_AS_STRING(objs[k].ptr()), bodies[k].data(), bodies[k].size());
                std::string().swap(bodies[k]);
            }
        }
        nb::dict d;
        // `entries` and `bodies` are aligned by index, and each body goes in under its entry's
        // name.
        for (size_t k = 0; k < entries.size(); ++k) d[utf8_str(entries[k].name)] = objs[k];
        objs.clear();
        // CALLER decodes with the codec made on the calling thread. Any other index uses worker
        // `w`'s codec from make_workers.
        return held((w == CALLER ? codec_ : codecs_[w]).attr("decode")(d));
    }
    int decode_native(const std::vector<pl::PackedEntry>& entries, const std::vector<std::string>& bodies,
                      unsigned workers, void* ctx, void (*sink)(void*, std::string&&),
                      std::string& error) noexcept override {
        try {
            // An allocation failure while matching the bodies to the decoder's names returns 2.
            std::vector<std::string_view> views = pl::bodies_by_name(entries, bodies, native_->names, native_->count);
            return native_->decode(views.data(), native_ceiling_, workers, ctx, sink, error);
        } catch (const std::bad_alloc&) {
            return 2;
        }
    }

private:
    std::string domain_;
    nb::object codec_;
    bool apart_;
    std::vector<nb::object> codecs_;
    nb::object native_cap_;
    const qh7py::NativeFrameDecoder* native_ = nullptr;
    uint64_t native_ceiling_ = 0;
};

void decompress_stream_py(nb::handle blob, nb::handle output_path, nb::handle expected) {
    // `b` holds the blob's buffer for the whole call, so `v` stays valid while the frames are
    // decoded without the GIL.
    Buf b(blob);
    std::string_view v = b.sv;
    const pl::FramedHead head = pl::framed_head(v);
    nb::object codec = attr("make_codec")(head.domain);
    nb::object unpack = attr("unpack"), bdec = attr("_backend_decompress");
    pl::FramedRestore r;
    r.domain = head.domain;
    r.out_path = path_of(output_path);
    // Both values are made lazily, so the output text and the expected digest are read only where
    // restore_framed asks for them.
    r.out_text = [&] { return str_of(output_path); };
    r.has_expected = !expected.is_none();
    r.expected = [&] { return std::string(Buf(expected).sv); };
    r.say = [](const std::string& line) { print(line); };
    r.unlocked = [](const std::function<void()>& f) {
        nb::gil_scoped_release g;
        f();
    };
    r.decode = [&](qh7::io::TempFile& tf, qh7::Sha256& sha) {
        // The threaded path is taken only when the module's unpack and back-end decompress are its
        // own. Otherwise each frame goes through the module's attributes on this thread.
        if (original("unpack") && original("_backend_decompress")) {
            qh7damage::decoding([&] {
                const uint64_t ceiling = backend_ceiling();
                const unsigned pool = qh7::env_workers("QH7_DECODE_WORKERS");
                // Decoding apart also needs the module's own make_codec, which make_workers uses
                // to build one codec per worker.
                PyFrameCodec fc(head.domain, codec, pl::frames_decode_apart(head.domain) && original("make_codec"));
                // Everything that needs the GIL is done first. decode_frames then runs without it,
                // and the frame codec takes it back for its Python calls.
                nb::gil_scoped_release g;
                pl::decode_frames(v, head.pos, fc, ceiling, pool, tf, sha);
            });
            return;
        }
        // Through the module's attributes (any of which a caller may have replaced), in order.
        qh7damage::decoding([&] {
            pl::decode_frames_inline(
                v, head.pos, [&](std::string_view body, uint8_t be) { return held(bdec(to_bytes(body), nb::int_(be))); },
                [&](std::string_view set) { return held(codec.attr("decode")(unpack(to_bytes(set)))); }, tf, sha);
        });
    };
    pl::restore_framed(r);
}

// ---- bounded-memory queryable compress --------------------------------------------------

// The bounded-memory compress's codec objects and the module's functions, each called under the GIL.
class PyBoundedOps final : public pl::BoundedOps {
public:
    nb::handle domain, input_path, preset, delimiter, backend, row_group;
    nb::object codec, stats;
    pl::Held encode_packed() override {
        nb::gil_scoped_acquire g;
        // The streaming encode reads from the path with the row group. The second item is kept as
        // the stats, and the first, the streams, is packed right away.
        nb::tuple t = three_items(codec.attr("encode_streaming")(input_path, nb::arg("row_group") = row_group));
        stats = t[1];
        return held(attr("pack")(t[0], nb::arg("preset") = preset, nb::arg("backend") = backend,
                                 nb::arg("stored") = stored_of(codec))[0]);
    }
    bool open_checker() override {
        nb::gil_scoped_acquire g;
        checker_ = attr("make_codec")(domain, nb::arg("delimiter") = delimiter);
        return nb::hasattr(checker_, "_decode_to") && original("_append_integrity");
    }
    void decode_to(const pl::Held& packed, const std::function<void(std::string_view)>& piece) override {
        nb::gil_scoped_acquire g;
        checker_.attr("_decode_to")(attr("unpack")(object_of(packed)), piece_sink(piece));
    }
    bool decodes_to(const pl::Held& packed, std::string_view source) override {
        nb::gil_scoped_acquire g;
        Buf d(checker_.attr("decode")(attr("unpack")(object_of(packed))));
        return d.sv == source;
    }
    std::string stats_text() override {
        nb::gil_scoped_acquire g;
        return qh7py::repr(stats);
    }

private:
    nb::object checker_;
};

nb::int_ compress_queryable_streaming_py(nb::handle domain, nb::handle input_path, nb::handle output_path,
                                         nb::handle preset, nb::handle delimiter, nb::handle backend,
                                         nb::handle row_group) {
    PyBoundedOps ops;
    ops.codec = attr("make_codec")(domain, nb::arg("delimiter") = delimiter, nb::arg("row_group") = row_group);
    ops.domain = domain, ops.input_path = input_path, ops.preset = preset, ops.delimiter = delimiter;
    ops.backend = backend, ops.row_group = row_group;
    pl::BoundedPlan plan;
    plan.t0 = pl::work_start();
    plan.domain = str_of(domain);
    plan.in_path = path_of(input_path);
    plan.out_path = path_of(output_path);
    PyRoad road(domain, input_path, backend, preset);
    return nb::int_(run_road([&] { return pl::compress_bounded(plan, ops, road); }));
}

void roads_register(nb::module_& m) {
    // Backend id 0 is the default backend of each compress below.
    nb::object B_XZ = nb::int_(0);
    m.def("compress", &compress_py, nb::arg("domain"), nb::arg("input_path"), nb::arg("output_path"),
          nb::arg("preset") = 9, nb::arg("template_csv").none() = nb::none(), nb::arg("max_lines").none() = nb::none(),
          nb::arg("delimiter").none() = ",", nb::arg("quote_aware").none() = false, nb::arg("backend") = B_XZ,
          nb::arg("row_group").none() = nb::none(), nb::arg("bloom").none() = false, nb::arg("quiet").none() = false,
          nb::arg("keep_queryable").none() = false, nb::arg("block_backend").none() = "auto");
    m.def("decompress", &decompress_py, nb::arg("input_path"), nb::arg("output_path"), nb::arg("quiet") = false);
    m.def("compress_stream", &compress_stream_py, nb::arg("domain"), nb::arg("input_path"), nb::arg("output_path"),
          nb::arg("preset") = 9, nb::arg("chunk_lines") = 500000, nb::arg("delimiter").none() = ",",
          nb::arg("quote_aware").none() = false, nb::arg("backend") = B_XZ, nb::arg("label").none() = nb::none());
    m.def("decompress_stream", &decompress_stream_py, nb::arg("blob"), nb::arg("output_path"),
          nb::arg("expected").none() = nb::none());
    m.def("compress_queryable_streaming", &compress_queryable_streaming_py, nb::arg("domain"), nb::arg("input_path"),
          nb::arg("output_path"), nb::arg("preset") = 9, nb::arg("delimiter").none() = ",", nb::arg("backend") = B_XZ,
          nb::arg("row_group").none() = nb::none());
}

}  // namespace qh7bind

namespace qh7reuse {

using namespace qh7bind;

// Returns the RAW fallback's size when one was written, otherwise `streamed` as it was given.
nb::object stream_raw_fallback(nb::handle input_path, nb::handle output_path, nb::handle backend, nb::handle preset,
                               nb::handle streamed) {
    int64_t b = backend_id(backend);
    // A backend id that does not fit a byte leaves the streamed archive in place, and its size is
    // returned unchanged.
    if (b < 0 || b > 255) return nb::borrow(streamed);
    pl::FallbackPlan plan;
    plan.in_path = path_of(input_path);
    plan.out_path = path_of(output_path);
    plan.backend = uint8_t(b);
    plan.preset = unless_raised([&] { return raw_preset(preset, b); });
    qh7::u128 n = 0;
    // A `streamed` that is not an integer, or does not convert, leaves `plan.streamed` at its
    // default.
    if (is_int(streamed) && int_to_u128(streamed, n)) plan.streamed = n;
    plan.prefetch = &g_prefetch;
    PyRoad road(nb::none(), input_path, backend, preset);
    std::optional<uint64_t> size;
    {
        // The fallback runs without the GIL, and the road takes it back for its own calls.
        nb::gil_scoped_release g;
        size = pl::raw_fallback(plan, road);
    }
    return size ? nb::object(nb::int_(*size)) : nb::borrow(streamed);
}

}  // namespace qh7reuse
