// Bindings of qh7_media: argument conversion, the picture glue around Pillow, numpy and imageio
// (loaded inside the functions that use them), and the media command line. What is read, checked
// and written lives in qh7_media.cpp.
#include <nanobind/stl/string.h>
#include <array>
#include <cmath>
#include <memory>
#include <cstring>
#include <deque>
#include <map>
#include <set>
#include "common/decode_guard.hpp"
#include "common/pool.hpp"
#include "common/errors.hpp"
#include "common/tmpwrite.hpp"
#include "py/program_exit.hpp"
#include "qh7_media_py.hpp"

namespace {

// ---- interpreter helpers --------------------------------------------------------------------

nb::handle np_mod;  // numpy, loaded with the module and kept for the process

// Returns a new reference to the numpy module stored at module init; it assumes np_mod has been
// set, which QH7_MODULE does before any function is defined.
nb::object np() { return nb::borrow(np_mod); }
// Pillow is imported on each use rather than kept, so it is loaded only by functions that need
// pictures.
nb::object pil_image() { return nb::module_::import_("PIL.Image"); }
nb::object bytes_io(nb::handle data = nb::handle()) {
    nb::object io = nb::module_::import_("io");
    // With no data, an empty buffer to be written into; with data, a buffer to read from.
    return data.is_valid() ? io.attr("BytesIO")(data) : io.attr("BytesIO")();
}


// An integer-like value clamped to the 64-bit range (TypeError for others).
int64_t int64_clamped(nb::handle o) {
    // PyNumber_Index rejects floats and other non-integers with TypeError.
    nb::object i = check(PyNumber_Index(o.ptr()));
    int overflow = 0;
    long long v = PyLong_AsLongLongAndOverflow(i.ptr(), &overflow);
    // Out-of-range values clamp instead of raising: 2**70 gives INT64_MAX and -2**70 gives
    // INT64_MIN.
    if (overflow) return overflow > 0 ? INT64_MAX : INT64_MIN;
    // -1 is also a valid result, so only a pending error tells it apart from a failure.
    if (v == -1 && PyErr_Occurred()) throw nb::python_error();
    return v;
}

// A position applied with list-indexing rules: -1 .. -n count from the end.
size_t position(nb::handle o, size_t n) {
    // The TypeError text matches what a list gives for a bad index type.
    if (!PyIndex_Check(o.ptr()))
        raise_from(PyExc_TypeError,
                   std::string("list indices must be integers or slices, not ") + Py_TYPE(o.ptr())->tp_name);
    // An integer too large for Py_ssize_t raises IndexError here instead of being clamped.
    Py_ssize_t i = PyNumber_AsSsize_t(o.ptr(), PyExc_IndexError);
    if (i == -1 && PyErr_Occurred()) throw nb::python_error();
    // Example with n = 10: -1 becomes 9, and -11 becomes -1, which is refused; 10 is also refused.
    if (i < 0) i += Py_ssize_t(n);
    if (i < 0 || size_t(i) >= n) raise_from(PyExc_IndexError, "list index out of range");
    return size_t(i);
}

// Python int of any size -> i128 (fits false beyond).
std::pair<qh7::i128, bool> wide_int(nb::handle o) {
    // PyNumber_Long also accepts floats and truncates them, so a shape value of 3.7 becomes 3.
    nb::object i = check(PyNumber_Long(o.ptr()));
    qh7::i128 v = 0;
    bool fits = int_to_i128(i, v);
    return {v, fits};
}

nb::bytes bytes_of(std::string_view s) { return to_bytes(s); }

// The path is converted while the GIL is held; the file is opened and its index read without it.
std::unique_ptr<md::Reader> open_reader(nb::handle path, bool index_only = false) {
    std::string p = path_of(path);
    nb::gil_scoped_release g;
    auto rd = std::make_unique<md::Reader>(p);
    // Closing drops only the descriptor. The Index stays in memory, so queries still work but no
    // packet can be read.
    if (index_only) rd->close();  // a query reads the index alone
    return rd;
}

// The iterator's next item into `out`; false at its end (an error it raises goes on).
bool next_item(nb::handle it, nb::object& out) {
    // PyIter_Next returns null both at the end and on an error; only a pending error tells them
    // apart.
    PyObject* raw = PyIter_Next(it.ptr());
    if (!raw && PyErr_Occurred()) throw nb::python_error();
    if (raw) out = nb::steal(raw);
    return raw != nullptr;
}

// Each of `indices` at its place among `count` frames (list-indexing rules), in order.
template <class F>
void each_index(nb::handle indices, size_t count, F&& f) {
    // Positions are converted one by one as the iterator gives them. A bad one raises before later
    // items are looked at, and callers only collect positions here, so nothing is written by then.
    nb::object it = check(PyObject_GetIter(indices.ptr())), v;
    while (next_item(it, v)) f(position(v, count), v);
}

nb::object half_array(const std::vector<uint16_t>& v) {
    // The half values are copied into a new bytearray, so the returned array owns its own writable
    // memory. Its dtype is little-endian binary16.
    nb::object buf = check(PyByteArray_FromStringAndSize(reinterpret_cast<const char*>(v.data()),
                                                         Py_ssize_t(v.size() * 2)));
    return np().attr("frombuffer")(buf, "dtype"_a = "<f2");
}


// Zero fps: the division error of `i / fps` (int and float forms).
const char* zero_fps_text(nb::handle fps) { return PyLong_Check(fps.ptr()) ? "division by zero" : "float division by zero"; }

// ---- pictures (Pillow) ------------------------------------------------------------------------

nb::bytes png_encode(nb::handle fr) {
    nb::object Image = pil_image();
    // fromarray picks the image mode from the array's dtype and shape, so an H x W frame is stored
    // as a grey PNG and an H x W x 3 frame as an RGB PNG.
    nb::object img = Image.attr("fromarray")(fr);
    nb::object buf = bytes_io();
    // optimize=False keeps Pillow from spending extra compression passes on each frame.
    img.attr("save")(buf, "format"_a = "PNG", "optimize"_a = false);
    return nb::borrow<nb::bytes>(buf.attr("getvalue")());
}

nb::object png_decode(nb::handle b) {
    nb::object Image = pil_image();
    nb::object img = Image.attr("open")(bytes_io(b));
    // Ceiling on the decoded pixels, from the header before any pixel is decoded.
    nb::tuple size = nb::borrow<nb::tuple>(img.attr("size"));
    // Pillow has only read the header at this point, so the size and mode are known before any
    // pixel is decoded.
    uint64_t w = nb::cast<uint64_t>(size[0]), h = nb::cast<uint64_t>(size[1]);
    std::string mode = nb::cast<std::string>(img.attr("mode"));
    uint64_t px = mode == "I" || mode == "F" ? 4 : mode.rfind("I;16", 0) == 0 ? 2 : nb::len(img.attr("getbands")());
    qh7::DecodeGuard guard("qh7_media", max_decode_out("qh7_media"));
    // The guard refuses a picture over the ceiling before np.array forces the full decode.
    guard.add(w * h, px);
    return np().attr("array")(img);
}

std::vector<uint16_t> feat_impl(nb::handle fr) {
    nb::object Image = pil_image();
    nb::object a = np().attr("asarray")(fr);
    nb::object grey;
    // Fast path: contiguous 8-bit frames, channel mean rounded down (exact for 8-bit samples).
    Py_buffer view{};
    // The request fails for non-contiguous arrays; that error is cleared and the slow path below
    // is taken.
    if (PyObject_GetBuffer(a.ptr(), &view, PyBUF_C_CONTIGUOUS | PyBUF_FORMAT) == 0) {
        bool u8 = view.format && (std::strcmp(view.format, "B") == 0);
        // A 3-D frame with zero channels is left to the slow path, so grey_of never divides by a
        // zero channel count.
        if (u8 && (view.ndim == 2 || (view.ndim == 3 && view.shape[2] > 0))) {
            Py_ssize_t H = view.shape[0], W = view.shape[1];
            if (view.ndim == 2) {
                // The view is released before Pillow reads `a` through its own buffer.
                PyBuffer_Release(&view);
                // Pillow takes its size as (W, H), the reverse of the array's order.
                grey = Image.attr("frombytes")("L", nb::make_tuple(W, H), a);
            } else {
                // grey_of copies the channel means into a string, so the view can be released
                // before Pillow reads the pixels.
                std::string g = md::grey_of(static_cast<const unsigned char*>(view.buf), size_t(H * W),
                                            size_t(view.shape[2]));
                PyBuffer_Release(&view);
                grey = Image.attr("frombytes")("L", nb::make_tuple(W, H), bytes_of(g));
            }
        } else {
            PyBuffer_Release(&view);
        }
    } else {
        PyErr_Clear();
    }
    if (!grey.is_valid()) {
        long ndim = nb::cast<long>(a.attr("ndim"));
        // The slow path averages over axis 2, and astype then truncates the float means toward
        // zero. An array still not 2-D after averaging, such as a 4-D one, gets the ValueError
        // below.
        nb::object g = ndim == 2 ? a : a.attr("mean")("axis"_a = 2);
        g = np().attr("ascontiguousarray")(g.attr("astype")(np().attr("uint8")));
        if (nb::cast<long>(g.attr("ndim")) != 2)
            raise_from(PyExc_ValueError, "frame must be H x W or H x W x C");
        grey = Image.attr("fromarray")(g);
    }
    nb::tuple sz = nb::borrow<nb::tuple>(grey.attr("size"));
    // A picture that is already 8 x 8 skips the resize; any other size is resampled with Pillow's
    // default filter.
    if (nb::cast<long>(sz[0]) != 8 || nb::cast<long>(sz[1]) != 8) grey = grey.attr("resize")(nb::make_tuple(8, 8));
    View px(grey.attr("tobytes")());
    // The grey picture is always 8 x 8 in mode L by this point, so it always has the 64 samples
    // thumb_feature needs.
    return md::thumb_feature(px.sv());
}

// A frame as build stores it: a contiguous copy cast to uint8 element by element.
nb::object as_frame(nb::handle fr) {
    nb::object a = np().attr("asarray")(fr);
    // Already contiguous 8-bit samples: nothing to convert, and the frame is only read.
    Py_buffer view{};
    if (PyObject_GetBuffer(a.ptr(), &view, PyBUF_C_CONTIGUOUS | PyBUF_FORMAT) == 0) {
        bool u8 = view.format && std::strcmp(view.format, "B") == 0;
        PyBuffer_Release(&view);
        // A contiguous uint8 array is returned as it is, with no copy made.
        if (u8 && nb::cast<std::string>(a.attr("dtype").attr("str")) == "|u1") return a;
    } else {
        PyErr_Clear();
    }
    // Any other dtype or layout is cast by numpy's astype and made contiguous.
    return np().attr("ascontiguousarray")(a.attr("astype")(np().attr("uint8")));
}

// ---- writing ------------------------------------------------------------------------------------

nb::dict result_map(nb::handle out_path, size_t frames, uint64_t bytes) {
    nb::dict r;
    r["path"] = out_path;
    r["frames"] = frames;
    r["bytes"] = bytes;
    // payload_start assumes dimension 64, which is the only dimension build and build_payloads
    // write.
    r["payload_start"] = md::payload_start(frames);
    return r;
}

uint64_t write_gathered(md::Gatherer& g, nb::handle out_path) {
    std::string out = path_of(out_path);
    // Gatherer::write runs without the GIL; nothing else touches `g` while it runs.
    nb::gil_scoped_release rel;
    return g.write(out);
}

// One frame's packet and feature (run on the encode workers; Pillow releases the GIL while it
// compresses and resamples, so frames overlap).
nb::tuple encode_frame(nb::handle a) {
    // Runs on pool threads, or inline when there is no pool. The GIL is held here except where
    // Pillow releases it.
    nb::bytes pkt = png_encode(a);
    std::vector<uint16_t> feat = feat_impl(a);
    // The feature is passed as 128 raw bytes (64 native uint16), so a pool result is a plain
    // tuple; gather_frame copies them back.
    return nb::make_tuple(pkt, bytes_of(std::string_view(reinterpret_cast<const char*>(feat.data()), 128)));
}

struct Shape {
    uint16_t h, w;
    uint8_t c;
};

// Frame i as build stores it, with its checked shape.
nb::object prepare(nb::handle fr, Shape& s) {
    nb::object a = as_frame(fr);
    nb::tuple shape = nb::borrow<nb::tuple>(a.attr("shape"));
    // The message matches what a failed `H, W = shape` would raise for a 0-D or 1-D frame.
    if (shape.size() < 2)
        raise_from(PyExc_ValueError, "not enough values to unpack (expected 2, got " + std::to_string(shape.size()) + ")");
    auto H = wide_int(shape[0]), W = wide_int(shape[1]);
    // A 2-D frame counts as one channel. The checks raise the record-packing errors for H or W
    // over 65535, or for C over 255.
    auto C = shape.size() == 2 ? std::pair<qh7::i128, bool>{1, true} : wide_int(shape[2]);
    s = {md::check_u16(H.first, H.second), md::check_u16(W.first, W.second), md::check_u8(C.first, C.second)};
    return a;
}

void gather_frame(md::Gatherer& g, nb::handle encoded, const Shape& s, double t) {
    nb::tuple r = nb::borrow<nb::tuple>(encoded);
    nb::bytes pkt = nb::borrow<nb::bytes>(r[0]);
    nb::bytes fb = nb::borrow<nb::bytes>(r[1]);
    std::vector<uint16_t> feat(64);
    // Copies exactly 128 bytes, which is what encode_frame always produces.
    std::memcpy(feat.data(), fb.data(), 128);
    std::string_view pv(static_cast<const char*>(pkt.data()), pkt.size());
    // `pkt` stays alive through the released region, so `pv` keeps pointing at valid bytes while
    // g.add reads it.
    nb::gil_scoped_release rel;
    g.add(pv, t, s.h, s.w, s.c, std::move(feat));
}

nb::dict build(nb::handle frames, nb::handle out_path, nb::handle fps) {
    double rate = float_of(fps);
    md::Gatherer g(rate);
    nb::object it = check(PyObject_GetIter(frames.ptr()));
    // At most 8 workers are used. With one or none, no pool is made and each frame is encoded
    // inline when it is started.
    unsigned workers = std::min(qh7::encode_workers(), 8u);
    // Frames are taken, checked and gathered in order; up to 2 * workers are being encoded at once.
    // The first failing frame's error is the one raised, and nothing is written.
    nb::object pool, encode;
    if (workers > 1) {
        pool = nb::module_::import_("concurrent.futures").attr("ThreadPoolExecutor")(workers);
        encode = nb::cpp_function(&encode_frame);
    }
    // On every exit, errors included, the pool is shut down with wait and cancel_futures both
    // true. An error raised by the shutdown itself is cleared, so it cannot replace the error
    // being raised.
    struct Shutdown {
        nb::handle pool;
        ~Shutdown() {
            if (!pool.is_valid()) return;
            PyObject* r = PyObject_CallMethod(pool.ptr(), "shutdown", "OO", Py_True, Py_True);
            Py_XDECREF(r);
            if (PyErr_Occurred()) PyErr_Clear();
        }
    } shutdown{pool};
    // A FIFO queue in take order, so frames are gathered in input order whichever encode finishes
    // first. Each entry holds a future, or the finished tuple when there is no pool, along with
    // the frame's shape.
    std::deque<std::pair<nb::object, Shape>> inflight;
    nb::object a;  // the frame taken last
    Shape s;
    md::EncodeSteps steps;
    steps.take = [&] {
        nb::object fr;
        if (!next_item(it, fr)) return false;
        a = prepare(fr, s);
        return true;
    };
    steps.start = [&] {
        // The shape is copied alongside the frame, because `s` is overwritten by the next take.
        // Clearing `a` leaves the future as the only holder of the frame.
        inflight.emplace_back(pool.is_valid() ? pool.attr("submit")(encode, a) : nb::object(encode_frame(a)), s);
        a = nb::object();
    };
    steps.gather = [&](double t) {
        // For a pooled frame, result() waits for it and re-raises any error its worker raised.
        auto [done, shape] = std::move(inflight.front());
        inflight.pop_front();
        gather_frame(g, pool.is_valid() ? done.attr("result")() : done, shape, t);
    };
    md::encode_in_order(steps, pool.is_valid() ? 2 * size_t(workers) : 0, rate,
                        zero_fps_text(fps));
    // The file is written only after every frame has been gathered, so a failure in any frame
    // leaves nothing written.
    uint64_t bytes = write_gathered(g, out_path);
    return result_map(out_path, g.count(), bytes);
}

// Unpacks exactly three values from an iterable (the interpreter's messages).
std::array<nb::object, 3> three(nb::handle item) {
    // The error texts match those the interpreter gives for `a, b, c = item`.
    PyObject* itp = PyObject_GetIter(item.ptr());
    if (!itp) {
        PyErr_Clear();
        raise_from(PyExc_TypeError, std::string("cannot unpack non-iterable ") + Py_TYPE(item.ptr())->tp_name + " object");
    }
    nb::object it = nb::steal(itp);
    std::array<nb::object, 3> out;
    for (int k = 0; k < 3; ++k) {
        PyObject* v = PyIter_Next(it.ptr());
        if (!v) {
            if (PyErr_Occurred()) throw nb::python_error();
            raise_from(PyExc_ValueError, "not enough values to unpack (expected 3, got " + std::to_string(k) + ")");
        }
        out[size_t(k)] = nb::steal(v);
    }
    // A fourth value is an error; any further values are not consumed. An error raised while
    // fetching the fourth value is raised below.
    PyObject* extra = PyIter_Next(it.ptr());
    if (extra) {
        Py_DECREF(extra);
        raise_from(PyExc_ValueError, "too many values to unpack (expected 3)");
    }
    if (PyErr_Occurred()) throw nb::python_error();
    return out;
}

nb::dict build_payloads(nb::handle payloads, nb::handle out_path, nb::handle feats, nb::handle shapes, nb::handle fps) {
    double rate = float_of(fps);
    md::Gatherer g(rate);
    // None or an empty shapes sequence means no shapes; each packet then keeps the PayloadShape
    // defaults H = 0, W = 0, C = 1.
    bool use_shapes = truthy(shapes);
    const std::string zero = zero_fps_text(fps);
    nb::object it = check(PyObject_GetIter(payloads.ptr()));
    size_t i = 0;
    // The loop also stops on an iterator error, which is raised after the loop rather than
    // ignored.
    while (PyObject* raw = PyIter_Next(it.ptr())) {
        nb::object p = nb::steal(raw);
        View v(p);  // bytes, bytearray, memoryview, ...: stored byte for byte
        // A mutable buffer is copied first: the gathering below runs without the GIL.
        std::string copy;
        std::string_view packet = v.sv();
        // Bytes objects are immutable and are used in place. Any other buffer is copied, because
        // its contents could change while the GIL is released below.
        if (!PyBytes_Check(p.ptr())) packet = copy.assign(packet);
        md::PayloadShape shape;
        if (use_shapes) {
            // Shapes and feats are indexed by packet position, so a sequence shorter than the
            // payloads raises the lookup's own IndexError.
            nb::object item = check(PyObject_GetItem(shapes.ptr(), nb::int_(i).ptr()));
            auto vals = three(item);
            // wide_int records whether each value fit in 128 bits; add_payload then checks the
            // ranges, as described in its own comment.
            std::tie(shape.H, shape.fh) = wide_int(vals[0]);
            std::tie(shape.W, shape.fw) = wide_int(vals[1]);
            std::tie(shape.C, shape.fc) = wide_int(vals[2]);
        }
        std::string feat;  // the first values of the feature as float64
        if (!feats.is_none()) {
            nb::object item = check(PyObject_GetItem(feats.ptr(), nb::int_(i).ptr()));
            // The feature is flattened to contiguous float64, and only its first 64 values (8 * 64
            // bytes) are kept. A shorter feature is passed on with the values it has.
            nb::object arr = np().attr("ascontiguousarray")(np().attr("asarray")(item, "dtype"_a = "float64").attr("ravel")());
            View av(arr);
            feat.assign(av.sv().substr(0, 8 * md::FDIM));
        }
        {
            nb::gil_scoped_release rel;
            // A zero rate raises from add_payload, so the error appears only once a first packet
            // exists.
            md::add_payload(g, packet, i, rate, zero, shape,
                            feats.is_none() ? std::nullopt : std::optional<std::string_view>(feat));
        }
        ++i;
    }
    if (PyErr_Occurred()) throw nb::python_error();
    uint64_t bytes = write_gathered(g, out_path);
    return result_map(out_path, g.count(), bytes);
}

// ---- reading --------------------------------------------------------------------------------------

nb::list records(const md::Index& idx) {
    // All features in one float32 array; each record gets its slice.
    md::FeatureRun run = md::feature_run(idx);
    std::vector<float>& all = run.all;
    const auto& spans = run.spans;
    // All features are copied once into a bytearray. Each record's "feat" is a slice of that one
    // array, for example [0, 64) and [64, 128) for the first two records.
    nb::object buf = check(PyByteArray_FromStringAndSize(reinterpret_cast<const char*>(all.data()),
                                                         Py_ssize_t(all.size() * 4)));
    nb::object arr = np().attr("frombuffer")(buf, "dtype"_a = "<f4");
    nb::list recs;
    for (size_t k = 0; k < idx.count; ++k) {
        md::Record r = idx.rec(k);
        nb::dict d;
        d["off"] = r.off;
        d["ln"] = r.ln;
        // t is stored as float32 and widened here, so 1/30 shows up as its float32 value, not as
        // the double 1/30.
        d["t"] = double(r.t);
        d["H"] = r.H;
        d["W"] = r.W;
        d["C"] = r.C;
        // Shorter than 32 bytes only for an entry cut off by the end of the file.
        d["sha"] = bytes_of(r.sha);
        nb::object sl = check(PySlice_New(nb::int_(spans[k].first).ptr(), nb::int_(spans[k].second).ptr(), nullptr));
        d["feat"] = check(PyObject_GetItem(arr.ptr(), sl.ptr()));
        recs.append(d);
    }
    return recs;
}

nb::tuple index_py(nb::handle path) {
    // The file is opened through builtins.open because the caller receives the Python file object.
    // It is closed here only on error; on success it is returned, open and positioned at the
    // payload start.
    nb::object f = nb::module_::import_("builtins").attr("open")(path, "rb");
    md::Index idx;
    try {
        int fd = nb::cast<int>(f.attr("fileno")());
        nb::gil_scoped_release rel;
        // Index::read uses positioned reads only, so the file object's own position is untouched
        // until the seek below.
        idx = md::Index::read(fd);
    } catch (...) {
        f.attr("close")();
        throw;
    }
    f.attr("seek")(idx.ps);
    return nb::make_tuple(f, records(idx), bytes_of(idx.gh), idx.ps, double(idx.fps));
}

nb::bytes payload_py(nb::handle f, nb::handle ps, nb::handle r) {
    qh7::i128 p = 0, off = 0, ln = 0;
    bool pf = int_to_i128(check(PyNumber_Index(ps.ptr())), p);
    bool of = pf && int_to_i128(check(PyNumber_Index(nb::handle(r)["off"].ptr())), off);
    bool lf = of && int_to_i128(check(PyNumber_Index(nb::handle(r)["ln"].ptr())), ln);
    // Any negative field, or one beyond 128 bits, is passed to payload_span with size 0 so that it
    // raises its ValueError before the file is touched.
    if (!pf || !of || !lf || p < 0 || off < 0 || ln < 0) md::payload_span(p, pf, off, of, ln, lf, 0);
    // The file's size: the read never goes (or allocates) beyond its end.
    qh7::i128 size;
    {
        // Seeking to the end returns the file size and leaves the position at the end; the seeks
        // below set it again.
        nb::object end = f.attr("seek")(0, 2);
        // A size beyond 128 bits is treated as 0.
        if (!int_to_i128(end, size)) size = 0;
    }
    md::Span sp = md::payload_span(p, true, off, true, ln, true, size);
    // When the packet starts at or past the end, the file is left positioned there and empty bytes
    // are returned.
    if (sp.past_end) {
        f.attr("seek")(nb::int_(int64_t(sp.pos)));
        return nb::bytes("", 0);
    }
    f.attr("seek")(int_from_i128(sp.pos));
    // n has already been limited to what the file holds, so the read never asks past its end.
    return nb::borrow<nb::bytes>(f.attr("read")(int_from_i128(sp.n)));
}

nb::tuple verify_py(nb::handle path) {
    std::string p = path_of(path);
    std::pair<bool, std::optional<size_t>> r;
    {
        nb::gil_scoped_release rel;
        // The whole verification, reading and hashing included, runs without the GIL.
        r = md::verify(p);
    }
    return nb::make_tuple(nb::bool_(r.first), r.second ? nb::object(nb::int_(*r.second)) : nb::none());
}

nb::dict info_py(nb::handle path) {
    auto rd = open_reader(path, true);
    md::Summary s = md::summary(rd->index());
    nb::dict d;
    d["frames"] = s.frames;
    d["fps"] = s.fps;
    if (s.empty)
        d["duration_s"] = 0;
    else
        d["duration_s"] = s.duration_s;
    d["resolution"] = s.resolution;
    d["bytes"] = s.bytes;
    return d;
}

// ---- queries ----------------------------------------------------------------------------------------

nb::list positions_list(const std::vector<size_t>& v) {
    nb::list l;
    for (size_t x : v) l.append(x);
    return l;
}

nb::list ranked_list(const std::vector<std::pair<size_t, double>>& v) {
    nb::list l;
    for (auto& [i, d] : v) l.append(nb::make_tuple(i, d));
    return l;
}

// None means no limit. A value too large is clamped to INT64_MAX, and a negative value gives no
// results at all.
int64_t k_of(nb::handle k) { return k.is_none() ? INT64_MAX : int64_clamped(k); }

nb::list query_time(nb::handle path, nb::handle t0, nb::handle t1) {
    // Both times are converted before the file is opened, so a bad time raises without touching
    // it.
    double a = float_of(t0), b = float_of(t1);
    auto rd = open_reader(path, true);
    return positions_list(md::query_time(rd->index(), a, b));
}

nb::list query_similar(nb::handle path, nb::handle ref_i, nb::handle k) {
    auto rd = open_reader(path, true);
    const md::Index& idx = rd->index();
    // The reference frame follows list-indexing rules, so -1 is the last frame.
    size_t ref = position(ref_i, idx.count);
    int64_t kk = k_of(k);
    return ranked_list(md::similar(idx, ref, kk));
}

nb::list search_by_image(nb::handle path, nb::handle query_img, nb::handle k) {
    // The query is cast to uint8 and its feature is computed the same way a stored frame's is. Its
    // binary16 values are then widened for ranking.
    nb::object a = np().attr("ascontiguousarray")(np().attr("asarray")(query_img).attr("astype")(np().attr("uint8")));
    std::vector<uint16_t> h = feat_impl(a);
    std::vector<float> q(h.size());
    for (size_t j = 0; j < h.size(); ++j) q[j] = md::half_to_float(h[j]);
    int64_t kk = k_of(k);
    auto rd = open_reader(path, true);
    // The query always has 64 values, so a container of any other dimension is refused.
    md::require_fdim(rd->index(), "search_by_image");
    return ranked_list(md::rank(rd->index(), q.data(), q.size(), std::nullopt, kk));
}

nb::list steps(nb::handle path, nb::handle z) {
    double zz = float_of(z);
    auto rd = open_reader(path, true);
    // Shared by scene_cuts and query_motion, which differ only in their default z.
    return positions_list(md::step_outliers(rd->index(), zz));
}

// ---- retrieval, copies and export --------------------------------------------------------------------

nb::tuple get(nb::handle path, nb::handle i, nb::handle out_file) {
    // Opened with its descriptor kept, because the packet has to be read.
    auto rd = open_reader(path);
    const md::Index& idx = rd->index();
    size_t pos;
    try {
        pos = position(i, idx.count);
    } catch (nb::python_error& e) {
        // Only IndexError is rewritten to give the frame count; TypeError and other errors pass
        // through unchanged.
        if (!e.matches(PyExc_IndexError)) throw;
        // past either end: say how many frames there are
        raise_from(PyExc_IndexError, md::out_of_range(str_of(i), idx.count));
    }
    std::string label = str_of(i);
    std::pair<std::string, std::string> got;
    {
        nb::gil_scoped_release rel;
        // get_checked closes the reader once the packet is read.
        got = md::get_checked(*rd, pos, label);
    }
    if (!out_file.is_none() && truthy(out_file)) {
        std::string out = path_of(out_file);
        nb::gil_scoped_release rel;
        // The packet is saved before it is decoded, so a packet that is not a PNG, such as an
        // opaque one from build_payloads, is still written before the decode below raises.
        md::save_packet(out, got.first);
    }
    nb::object frame = png_decode(bytes_of(got.first));
    return nb::make_tuple(frame, got.second);
}

nb::dict clip(nb::handle path, nb::handle indices, nb::handle out_path) {
    auto rd = open_reader(path);
    const md::Index& idx = rd->index();
    // The dimension is checked before any index is converted.
    md::require_fdim(idx, "clip");
    std::vector<md::Pick> picks;
    // Picks keep the order and duplicates given, so the clip repeats a frame that is listed twice.
    each_index(indices, idx.count, [&](size_t pos, nb::handle v) { picks.push_back({pos, str_of(v)}); });
    std::string out = path_of(out_path);
    uint64_t bytes;
    {
        nb::gil_scoped_release rel;
        bytes = md::clip(*rd, picks, out);
    }
    nb::dict r;
    r["path"] = out_path;
    r["frames"] = picks.size();
    r["bytes"] = bytes;
    return r;
}

nb::dict redact(nb::handle path, nb::handle indices, nb::handle out_path) {
    auto rd = open_reader(path);
    const md::Index& idx = rd->index();
    md::require_fdim(idx, "redact");
    std::set<size_t> chosen;
    // The set removes duplicates and ignores order; only which frames are chosen matters.
    each_index(indices, idx.count, [&](size_t pos, nb::handle) { chosen.insert(pos); });
    // Runs with the GIL held and makes one all-zero picture per distinct shape. C = 1 gives a 2-D
    // array, so that picture is a grey PNG.
    std::map<size_t, std::string> blanks = md::blanks_for(idx, chosen, [](uint16_t H, uint16_t W, uint8_t C) {
        nb::object shape = C == 1 ? nb::object(nb::make_tuple(H, W)) : nb::object(nb::make_tuple(H, W, C));
        nb::bytes b = png_encode(np().attr("zeros")(shape, "dtype"_a = np().attr("uint8")));
        return std::string(static_cast<const char*>(b.data()), b.size());
    });
    std::string out = path_of(out_path);
    {
        nb::gil_scoped_release rel;
        md::redact(*rd, blanks, out);
    }
    nb::dict r;
    r["path"] = out_path;
    // The output keeps every source frame; "redacted" counts the distinct positions that were
    // blanked.
    r["frames"] = idx.count;
    r["redacted"] = chosen.size();
    return r;
}

nb::object export_gif(nb::handle path, nb::handle indices, nb::handle out_gif, nb::handle fps) {
    nb::object Image = pil_image();
    auto rd = open_reader(path);
    const md::Index& idx = rd->index();
    nb::list images;
    // All chosen frames stay decoded until the GIF is written: one running ceiling for them.
    qh7::DecodeGuard guard("qh7_media", max_decode_out("qh7_media"));
    each_index(indices, idx.count, [&](size_t pos, nb::handle v) {
        std::string label = str_of(v), pkt;
        {
            nb::gil_scoped_release rel;
            // The reader stays open across frames; each packet is checked against its digest
            // before it is decoded.
            pkt = md::checked_packet(*rd, pos, label);  // a frame whose packet fails its digest goes into no GIF
        }
        nb::object a = png_decode(bytes_of(pkt)).attr("astype")(np().attr("uint8"));
        guard.add(nb::cast<uint64_t>(a.attr("nbytes")));
        images.append(Image.attr("fromarray")(a));
    });
    // The reader is closed before the GIF is made, because no more packets are needed.
    rd->close();
    // An empty list of indices writes nothing and still returns the path.
    if (images.size() == 0) return nb::borrow(out_gif);
    // duration = int(1000 / fps): fps 10 gives 100 ms and fps 3 gives 333. A zero fps raises only
    // after every frame has been decoded.
    nb::object ms = check(PyNumber_TrueDivide(nb::int_(1000).ptr(), fps.ptr()));
    nb::object duration = check(PyNumber_Long(ms.ptr()));
    std::string target = path_of(out_gif);
    // The temporary file takes the target's extension, so Pillow chooses the format the target's
    // name asks for. It is committed only after save returns.
    qh7::io::TempFile tmp(target, md::extension(target));
    nb::list rest;
    for (size_t j = 1; j < images.size(); ++j) rest.append(images[j]);
    images[0].attr("save")(utf8_str(tmp.path()), "save_all"_a = true, "append_images"_a = rest,
                           "duration"_a = duration, "loop"_a = 0);
    tmp.commit(true);
    return nb::borrow(out_gif);
}

// ---- frame sources ---------------------------------------------------------------------------------

nb::list frames_from_video(nb::handle path, nb::handle max_frames, nb::handle every) {
    std::string p = path_of(path);
    // A huge max_frames or every is clamped instead of raising.
    int64_t limit = int64_clamped(max_frames);
    int64_t step = int64_clamped(every);
    nb::list frames;
    if (md::is_y4m(p)) {
        uint64_t ceiling = max_decode_out("qh7_media");
        md::Y4M y;
        {
            nb::gil_scoped_release rel;
            // The Y4M path is read natively without the GIL, limited by the same decode ceiling as
            // pictures.
            y = md::read_y4m(p, limit, ceiling);
        }
        for (auto& f : y.frames) {
            nb::object a = np().attr("frombuffer")(bytes_of(f), "dtype"_a = np().attr("uint8"));
            // Only luma is kept, so each frame is an H x W uint8 array.
            frames.append(a.attr("reshape")(nb::int_(y.H), nb::int_(y.W)));
            // Each string is freed once its frame has been converted, so the peak stays near one
            // extra copy of the frames.
            std::string().swap(f);
        }
        return frames;
    }
    nb::object iio = nb::module_::import_("imageio.v3");
    // imageio is given the original path object, not the converted string.
    nb::object it = iio.attr("imiter")(path);
    nb::object iter = check(PyObject_GetIter(it.ptr()));
    // Stopping early closes the reader (and the decoder process behind it), also on errors.
    struct Closer {
        nb::handle it;
        // Runs on return and on error alike. A missing close or an error raised by it is cleared,
        // so it never replaces the error being raised.
        ~Closer() {
            PyObject* close = PyObject_GetAttrString(it.ptr(), "close");
            if (close) {
                PyObject* r = PyObject_CallNoArgs(close);
                Py_XDECREF(r);
                Py_DECREF(close);
            }
            if (PyErr_Occurred()) PyErr_Clear();
        }
    } closer{iter};
    nb::object fr;  // the frame decoded last
    md::FrameSteps steps;
    steps.next = [&] { return next_item(iter, fr); };
    steps.keep = [&] {
        // Three-dimensional frames are cut to their first three channels with [:, :, :3], which
        // drops an alpha channel. Other frames are kept as decoded.
        long ndim = nb::cast<long>(np().attr("ndim")(fr));
        if (ndim == 3) {
            nb::object all = check(PySlice_New(nullptr, nullptr, nullptr));
            nb::object three = check(PySlice_New(nullptr, nb::int_(3).ptr(), nullptr));
            nb::object key = nb::make_tuple(all, all, three);
            frames.append(check(PyObject_GetItem(fr.ptr(), key.ptr())));
        } else {
            frames.append(fr);
        }
    };
    // pick_frames keeps every `step`-th frame until `limit` are kept; every = 0 raises once a
    // frame has been decoded.
    md::pick_frames(steps, limit, step);
    return frames;
}

}  // namespace

// The media command line (qh7_media_cli_py.cpp).
int media_cli(nb::handle argv);

QH7_MODULE(qh7_media, m) {
    install(m);
    nb::module_ numpy = nb::module_::import_("numpy");
    // release() keeps the module reference for the process; np() only borrows it.
    np_mod = numpy.release();  // kept for the life of the process
    init_max_decode_out(m);
    m.attr("MAGIC") = nb::bytes(md::MAGIC.data(), md::MAGIC.size());
    // The record format string is exposed next to its size of 21 bytes.
    m.attr("_REC") = "<QIfHHB";
    m.attr("_RSZ") = md::REC_SIZE;
    m.attr("_FDIM") = md::FDIM;

    // `.none()` lets None reach each function, so a None argument raises that function's own error
    // rather than the binding layer's.
    m.def("_png_encode", &png_encode, "fr"_a.none());
    m.def("_png_decode", &png_decode, "b"_a.none());
    m.def("_feat", [](nb::handle fr) { return half_array(feat_impl(fr)); }, "fr"_a.none());
    m.def("build", &build, "frames"_a.none(), "out_path"_a.none(), "fps"_a.none() = 30.0,
          "frames: iterable of HxW or HxWx3 uint8 arrays. Writes a single signed container file.");
    m.def("build_payloads", &build_payloads, "payloads"_a.none(), "out_path"_a.none(), "feats"_a.none() = nb::none(),
          "shapes"_a.none() = nb::none(), "fps"_a.none() = 30.0,
          "Build a container carrying OPAQUE packets verbatim (original H.264/AV1/DICOM bytes \u2014 NO re-encode,\n"
          "    so integrity is over the actual source files). `feats`: optional per-packet perceptual feature for\n"
          "    query-in-place; `shapes`: optional (H, W, C) per packet for the index.");
    m.def("_index", &index_py, "path"_a.none());
    m.def("_payload", &payload_py, "f"_a.none(), "ps"_a.none(), "r"_a.none());
    m.def("query_time", &query_time, "path"_a.none(), "t0"_a.none(), "t1"_a.none());
    m.def("query_similar", &query_similar, "path"_a.none(), "ref_i"_a.none(), "k"_a.none() = 5);
    // The same function is bound twice; only the default z (2.5 here, 1.0 below) differs.
    m.def("scene_cuts", &steps, "path"_a.none(), "z"_a.none() = 2.5);
    m.def("query_motion", &steps, "path"_a.none(), "z"_a.none() = 1.0,
          "Surveillance 'activity' query: frames whose change from the previous frame exceeds z sigma.");
    m.def("search_by_image", &search_by_image, "path"_a.none(), "query_img"_a.none(), "k"_a.none() = 5,
          "Visual search: find frames most similar to an external reference image.");
    m.def("get", &get, "path"_a.none(), "i"_a.none(), "out_file"_a.none() = nb::none(),
          "Pull ONE frame out, reading only its bytes. Returns (array, sha256_hex). Writes out_file if given.");
    m.def("clip", &clip, "path"_a.none(), "indices"_a.none(), "out_path"_a.none(),
          "Pull a SET of frames into a NEW verified container by COPYING their payload bytes \u2014 the source\n"
          "    file's other frames are never read or decoded (true range-GET extraction).");
    // The default fps 10 is an int, so the frame duration is int(1000 / 10) = 100 ms.
    m.def("export_gif", &export_gif, "path"_a.none(), "indices"_a.none(), "out_gif"_a.none(), "fps"_a.none() = 10);
    m.def("redact", &redact, "path"_a.none(), "indices"_a.none(), "out_path"_a.none(),
          "Produce a copy with `indices` blanked (black frame), integrity re-stamped \u2014 PII redaction with\n"
          "    a fresh, valid chain-of-custody.");
    m.def("verify", &verify_py, "path"_a.none(), "Recompute global + per-frame hashes. Returns (ok, first_bad_frame_or_None).");
    m.def("info", &info_py, "path"_a.none());
    m.def("frames_from_video", &frames_from_video, "path"_a.none(), "max_frames"_a.none() = 120, "every"_a.none() = 1,
          "Decode frames from any video imageio can read (mp4/avi/...) or a raw .y4m.");
    m.def("cli", &media_cli, "argv"_a.none());
    // The entry point registered for this module is its `cli` function.
    qh7py::def_entry(m, "qh7_media", "cli");
}
