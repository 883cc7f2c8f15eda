// Bindings of qh7_video: back-end table, integer coding and predictors over arrays, the QH7V
// codec into arrays, the frame sources (numpy) and the command line's conversions. The proven
// compress, the checks and the result lines live in qh7_video.cpp.
#include <nanobind/nanobind.h>
#include "common/errors.hpp"
#include "common/pool.hpp"
#include "../qh7_optimize/engine_py.hpp"
#include "qh7_video.hpp"
#include "qh7_video_cli.hpp"
#include "py/program_exit.hpp"
#include "py/binding_kit.hpp"

namespace nb = nanobind;
using namespace nb::literals;
using namespace qh7py;
using namespace qh7py::engine;
namespace vid = qh7::video;

namespace {

const char* MOD = "qh7_video";

nb::object np() { return numpy_of(MOD); }

// np.asarray(v, dtype=np.int64) C-ordered: a private copy, or without `copy` the array itself
// when it already is one.
nb::object as_i64(nb::handle v, bool copy = true) {
    nb::object n = np();
    return n.attr("array")(v, "dtype"_a = n.attr("int64"), "order"_a = "C", "copy"_a = copy ? nb::object(nb::bool_(true)) : nb::none());
}

struct Frame {
    nb::object obj;
    std::unique_ptr<Array> arr;
    size_t h = 0, w = 0;
    explicit Frame(nb::handle v, bool copy = true) : obj(as_i64(v, copy)) {
        nb::tuple shape = nb::tuple(obj.attr("shape"));
        if (nb::len(shape) != 2)
            raise_from(PyExc_ValueError, "not enough values to unpack (expected 2, got " + std::to_string(nb::len(shape)) + ")");
        h = nb::cast<size_t>(shape[0]), w = nb::cast<size_t>(shape[1]);
        arr.reset(new Array(obj));
    }
    const int64_t* data() const { return arr->data(); }
};

nb::object plane_out(const vid::Plane& p, size_t h, size_t w) {
    nb::object a = new_array(np(), {h, w});
    Array out(a);
    if (!p.empty()) std::memcpy(out.data(), p.data(), p.size() * 8);
    return a;
}

// ---- integer coding ----

nb::object zig(nb::handle v) { return zig_in_place(np(), as_i64(v)); }
nb::object unzig(nb::handle z) { return unzig_of(np(), z); }
nb::bytes varint(nb::handle vals) { return varints_of(as_i64(vals)); }

nb::tuple unvarint(nb::handle buf, nb::handle n_obj, nb::handle pos_obj) {
    uint64_t n = count_arg(n_obj);
    int64_t pos = i64_arg(pos_obj, "pos");
    std::string b = bytes_copy(buf);
    if (pos < 0) pos = std::max<int64_t>(0, int64_t(b.size()) + pos);  // bytes indexing from the end
    if (uint64_t(pos) > b.size() || n > b.size() - uint64_t(pos)) throw qh7::IndexError("index out of range");
    nb::object a = new_array(np(), {size_t(n)});
    Array arr(a);
    size_t next = without_gil([&] { return qh7::engine::get_svarints(b, size_t(pos), n, arr.data()); });
    return nb::make_tuple(a, nb::int_(next));
}

// ---- predictors ----

nb::object grad_fwd(nb::handle x) {
    Frame f(x);
    return plane_out(without_gil([&] { return vid::grad_fwd(f.data(), f.h, f.w); }), f.h, f.w);
}

nb::object grad_inv(nb::handle r) {
    Frame f(r);
    return plane_out(without_gil([&] { return vid::grad_inv(f.data(), f.h, f.w); }), f.h, f.w);
}

void same_shape(const Frame& a, const Frame& b) { vid::same_shape({a.h, a.w}, {b.h, b.w}); }

nb::tuple motion_predict(nb::handle cur, nb::handle prev, nb::handle block, nb::handle search) {
    Frame c(cur), p(prev);
    same_shape(c, p);
    int64_t bl = i64_arg(block, "block"), se = i64_arg(search, "search");
    vid::Motion m = without_gil([&] { return vid::motion_predict(c.data(), p.data(), c.h, c.w, bl, se); });
    return nb::make_tuple(plane_out(m.pred, c.h, c.w), array_of(np(), m.mvs.data(), m.mvs.size()));
}

nb::object motion_reconstruct(nb::handle prev, nb::handle mvs, nb::handle residual, nb::handle block) {
    Frame p(prev), r(residual);
    same_shape(p, r);
    nb::object mv = as_i64(mvs).attr("ravel")();
    Array mva(mv);
    int64_t bl = i64_arg(block, "block");
    vid::Plane out = without_gil([&] {
        return vid::motion_reconstruct(p.data(), p.h, p.w, mva.data(), mva.size(), r.data(), bl);
    });
    return plane_out(out, p.h, p.w);
}

// ---- codec ----

// Each frame is copied first, a snapshot that no other thread can change while the GIL is
// released.
std::string encode_impl(nb::handle frames_obj) {
    std::vector<std::unique_ptr<Frame>> frames;
    nb::object seq = nb::list(nb::iter(frames_obj));
    for (nb::handle f : seq) frames.emplace_back(new Frame(f));
    std::vector<vid::Dims> shapes;
    std::vector<const int64_t*> ptrs;
    for (auto& f : frames) shapes.push_back({f->h, f->w}), ptrs.push_back(f->data());
    vid::check_shapes(shapes);
    size_t h = shapes[0].h, w = shapes[0].w;
    uint64_t cap = module_cap(MOD, "_MAX_STREAM");
    unsigned workers = qh7::env_workers("QH7_ENCODE_WORKERS");
    return without_gil([&] { return vid::encode_frames(ptrs, h, w, cap, workers); });
}

nb::bytes encode_frames(nb::handle frames) { return to_bytes(encode_impl(frames)); }

// The module's decode limits, read at call time.
vid::Limits limits() { return {assertions_on(), module_cap(MOD, "_MAX_STREAM"), max_decode_out(MOD)}; }

// Decodes into `sink` with the module's caps, the GIL released (a sink takes it to make arrays).
vid::Header decode_into(std::string_view blob, vid::FrameSink& sink) {
    vid::Limits lim = limits();
    return without_gil([&] { return vid::decode_frames(blob, lim.check_magic, lim.max_stream, lim.max_out, sink); });
}

// Each frame decoded straight into an array of its own: the list returned is the only copy.
struct ArraysSink : vid::FrameSink {
    size_t h = 0, w = 0;
    nb::list frames;
    std::vector<std::unique_ptr<Array>> held;
    void begin(const vid::Header& d) override { h = d.h, w = d.w; }
    int64_t* frame(uint32_t, size_t) override {
        nb::gil_scoped_acquire g;
        held.push_back(std::make_unique<Array>(new_array(np(), {h, w})));
        frames.append(held.back()->obj);
        if (held.size() > 1) held[held.size() - 2].reset();  // only the previous frame is read again
        return held.back()->data();
    }
    ~ArraysSink() override {
        nb::gil_scoped_acquire g;
        held.clear();
        frames = nb::list();
    }
};

nb::list decode_frames(nb::handle blob) {
    std::string b = bytes_copy(blob);
    ArraysSink sink;
    decode_into(b, sink);
    nb::list out = sink.frames;
    return out;
}

// ---- frame sources ----

nb::list read_y4m(nb::handle path_obj) {
    std::string path = path_of(path_obj);
    vid::Y4M y = without_gil([&] { return vid::read_y4m(path); });
    nb::list out;
    for (auto& f : y.frames) {
        nb::object a = new_array(np(), {y.h, y.w});
        Array arr(a);
        vid::widen(f.view(), y.h * y.w, arr.data());
        out.append(a);
        f = vid::NarrowFrame();  // each plane is held once: here or in its array
    }
    return out;
}

nb::object load_array(nb::handle path_obj) {
    nb::object a = np().attr("load")(path_obj);
    if (!nb::hasattr(a, "ndim") || nb::cast<int>(a.attr("ndim")) != 3)
        raise_from(PyExc_ValueError, "expect .y4m or a 3-D .npy (frames x H x W)");
    return a;
}

nb::list load(nb::handle path_obj) {
    std::string path = path_of(path_obj);
    if (vid::ends_with(path, ".y4m")) return read_y4m(path_obj);
    nb::object a = load_array(path_obj);
    nb::list out;
    size_t t = nb::cast<size_t>(a.attr("shape")[0]);
    for (size_t i = 0; i < t; ++i) out.append(a[nb::int_(i)].attr("astype")(np().attr("int64")));
    return out;
}

// The frames of a file as `load` gives them, each held in the narrowest kind that holds its
// samples: a Y4M file's at 8 or 16 bits as read; an array file's converted to 64 bits one
// frame at a time (NumPy's conversion, as `load` does) and then narrowed. An array file whose
// frames lie one after another is read a frame at a time, so the whole array is never held.
using vid::Frames;

Frames load_narrow(nb::handle path_obj) {
    std::string path = path_of(path_obj);
    Frames out;
    if (vid::ends_with(path, ".y4m")) {
        vid::Y4M y = without_gil([&] { return vid::read_y4m(path); });
        out.h = y.h, out.w = y.w, out.frames = std::move(y.frames);
        return out;
    }
    nb::object n = np();
    auto take = [&](nb::handle frame) {
        nb::object wide = frame.attr("astype")(n.attr("int64"), "order"_a = "C");
        Array arr(wide);
        out.frames.push_back(without_gil([&] { return vid::narrow(arr.data(), arr.size()); }));
    };
    nb::object mm;
    try {
        mm = n.attr("load")(path_obj, "mmap_mode"_a = "r");
    } catch (nb::python_error&) {
        mm = nb::object();  // not a plain array file: the ordinary loader gives its own answer
    }
    if (mm.is_valid() && nb::hasattr(mm, "offset") && nb::cast<int>(mm.attr("ndim")) == 3 &&
        nb::cast<bool>(mm.attr("flags").attr("c_contiguous"))) {
        nb::tuple shape = nb::tuple(mm.attr("shape"));
        size_t t = nb::cast<size_t>(shape[0]);
        out.h = nb::cast<size_t>(shape[1]), out.w = nb::cast<size_t>(shape[2]);
        nb::object dtype = mm.attr("dtype"), offset = mm.attr("offset");
        mm = nb::object();  // the mapping is dropped: the samples are read, not mapped
        nb::object fh = nb::module_::import_("builtins").attr("open")(path_obj, "rb");
        try {
            fh.attr("seek")(offset);
            nb::tuple fshape = nb::make_tuple(out.h, out.w);
            for (size_t i = 0; i < t; ++i) take(n.attr("fromfile")(fh, dtype, "count"_a = out.h * out.w).attr("reshape")(fshape));
        } catch (...) {
            fh.attr("close")();
            throw;
        }
        fh.attr("close")();
        return out;
    }
    mm = nb::object();
    nb::object a = load_array(path_obj);
    nb::tuple shape = nb::tuple(a.attr("shape"));
    size_t t = nb::cast<size_t>(shape[0]);
    out.h = nb::cast<size_t>(shape[1]), out.w = nb::cast<size_t>(shape[2]);
    for (size_t i = 0; i < t; ++i) take(a[nb::int_(i)]);
    return out;
}

// ---- command line ----

// Every decoded frame straight into one n x H x W array, kept until it is written.
struct Whole : vid::FrameSink {
    nb::object arr;
    std::unique_ptr<Array> a;
    size_t spf = 0;
    void begin(const vid::Header& d) override {
        nb::gil_scoped_acquire g;
        arr = new_array(np(), {d.n, d.h, d.w});
        a = std::make_unique<Array>(arr);
        spf = size_t(d.h) * d.w;
    }
    int64_t* frame(uint32_t i, size_t) override { return a->data() + size_t(i) * spf; }
    ~Whole() override {
        nb::gil_scoped_acquire g;
        a.reset();
        arr = nb::object();
    }
};

int main_impl(nb::handle argv_obj) {
    Command cmd{"qh7_video", vid::USAGE, {}};
    if (!cmd.read(argv_obj, vid::HELP)) return 0;
    std::string op = utf8_of(nb::str(cmd.at(0)));
    Whole whole;
    vid::Header decoded;
    vid::CommandSteps s;
    s.words = nb::len(cmd.argv);
    cmd.fill(s);
    s.load = with_gil([&](size_t i) { return load_narrow(cmd.at(i)); });
    s.limits = with_gil([] { return limits(); });
    s.decode = with_gil([&](std::string_view blob) { return decoded = decode_into(blob, whole); });
    s.write = with_gil([&](const std::string& name) {
        const int64_t* v = whole.a->data();
        const size_t total = size_t(decoded.n) * whole.spf;
        bool small = without_gil([&] { return vid::fits_u8(v, total); });
        nb::object arr = whole.arr;
        whole.a.reset();
        whole.arr = nb::object();
        if (small) arr = arr.attr("astype")(np().attr("uint8"));  // 8-bit samples stay 8-bit; nothing is reduced
        write_npy(name, arr);
    });
    return cmd.run<vid::UsageMistake>([&] { return vid::command(op, s); });
}

}  // namespace

QH7_MODULE(qh7_video, m) {
    install(m);
    init_max_decode_out(m);
    m.attr("__doc__") = vid::HELP;
    m.attr("np") = import_optional("numpy");
    m.attr("MAGIC") = nb::bytes(vid::MAGIC, 4);
    m.attr("VERSION") = vid::VERSION;
    m.attr("BLOCK") = vid::BLOCK;
    m.attr("SEARCH") = vid::SEARCH;
    m.attr("M_RAW") = vid::M_RAW;
    m.attr("M_INTRA") = vid::M_INTRA;
    m.attr("M_INTER") = vid::M_INTER;
    bind_backends(m, MOD, /*extreme=*/false, /*named=*/false);

    m.def("_zig", &zig, "v"_a);
    m.def("_unzig", &unzig, "z"_a);
    m.def("_varint", &varint, "vals"_a);
    m.def("_unvarint", &unvarint, "buf"_a, "n"_a, "pos"_a = 0);
    m.def("_grad_fwd", &grad_fwd, "x"_a);
    m.def("_grad_inv", &grad_inv, "r"_a);
    m.def("_motion_predict", &motion_predict, "cur"_a, "prev"_a, "block"_a = vid::BLOCK, "search"_a = vid::SEARCH,
          "Return (predicted_frame, motion_vectors). predicted = prev with each grid\n"
          "    block replaced by its best match in prev; remainder strip stays = prev.");
    m.def("_motion_reconstruct", &motion_reconstruct, "prev"_a, "mvs"_a, "residual"_a, "block"_a = vid::BLOCK);
    m.def("encode_frames", &encode_frames, "frames"_a,
          "frames: list of 2-D int arrays (equal H x W). Returns container bytes.");
    m.def("decode_frames", &decode_frames, "blob"_a);
    m.def("_read_y4m", &read_y4m, "path"_a);
    m.def("_load", &load, "path"_a);
    m.def("main", &main_impl, "argv"_a.none() = nb::none());
    qh7py::def_entry(m, "qh7_video");
}
