// Bindings of exact_dicom: the codec class LosslessDICOM. The data set is read with pydicom and
// the image codestreams come from imagecodecs (both called from here, once per file); the
// transforms, their scoring and their inverses are the C++ of exact_dicom.cpp. Each library is
// loaded only where a file needs it: a file that cannot be a DICOM file loads none, and a
// decode loads none unless it decodes an image codestream.
#include <nanobind/nanobind.h>
#include <nanobind/stl/string.h>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>
#include "common/errors.hpp"
#include "common/fileio.hpp"
#include "common/pool.hpp"
#include "exact_dicom.hpp"
#include "py/binding_kit.hpp"
#include "py/pyops.hpp"

namespace nb = nanobind;
using namespace qh7py;
using qh7py::ops::truthy;
namespace dcm = qh7::dicom;
using u128 = unsigned __int128;

namespace {

struct ExactDicomLosslessDICOM {
    nb::object stored_streams = nb::list();
    nb::object image_codecs = nb::bool_(false);
    // The .xz streams the last encode made of its own streams while scoring: name -> (the
    // stream's bytes object, preset, stream). The container takes such a body in place of
    // compressing the stream again where its own options make the very same stream.
    nb::object xz_bodies = nb::dict();
};

// A non-negative Python int as the encoder uses it; larger than 64 bits saturates (no view,
// no size can match), a negative one is refused as the varint writer refuses it.
u128 count_of(nb::handle v) {
    if (!PyLong_Check(v.ptr())) {
        nb::object i = nb::steal(PyNumber_Index(v.ptr()));
        if (!i.is_valid()) throw nb::python_error();
        return count_of(i);
    }
    u128 u;
    if (int_to_u128(v, u)) return u;
    int neg = PyObject_RichCompareBool(v.ptr(), nb::int_(0).ptr(), Py_LT);
    if (neg < 0) throw nb::python_error();
    if (neg) raise_from(PyExc_ValueError, "varint of a negative value");
    return ~u128(0);
}
uint64_t u64_of(u128 v) { return v > UINT64_MAX ? UINT64_MAX : uint64_t(v); }

nb::object int_of(u128 v) { return int_from_u128(v); }

// Whether the array library is loaded: 1, marked missing (None in sys.modules): 0, not loaded: -1.
int numpy_loaded() {
    PyObject* loaded = PyImport_GetModule(nb::str("numpy").ptr());  // new reference, or none
    if (!loaded) {
        if (PyErr_Occurred()) PyErr_Clear();
        return -1;
    }
    Py_DECREF(loaded);
    return loaded != Py_None;
}

// _try_numpy() of the module, looked up when it is needed so that it can be replaced.
nb::object numpy_now() {
    nb::object mod = nb::module_::import_("exact_dicom");
    nb::object f = nb::getattr(mod, "_try_numpy", nb::none());
    if (f.is_none()) return nb::none();
    return f();
}

// The module's own _try_numpy (replacing it changes what the codec finds).
PyObject* g_own_try_numpy = nullptr;

// Whether the array library is there, where only that matters (the transforms and their
// inverses are this module's own C++): a replaced _try_numpy is asked; otherwise the library
// counts as there when it is loaded already or installed where an import would find it, and
// it is not loaded for this (its load alone costs many times a short decode).
bool numpy_present() {
    nb::object mod = nb::module_::import_("exact_dicom");
    nb::object f = nb::getattr(mod, "_try_numpy", nb::none());
    if (f.is_none()) return false;
    if (f.ptr() != g_own_try_numpy) return !f().is_none();
    if (int loaded = numpy_loaded(); loaded >= 0) return loaded == 1;
    try {
        return !nb::module_::import_("importlib.util").attr("find_spec")("numpy").is_none();
    } catch (nb::python_error& e) {
        if (!e.matches(PyExc_Exception)) throw;
        return false;
    }
}

// The array library's BLAS starts a thread for every core, each spinning a while for work that
// this codec never gives it: many times the CPU of a short encode. Where the codec loads that
// library it comes up with one thread (dcm::OneBlasThread).
nb::object try_numpy() {
    try {
        dcm::OneBlasThread one(numpy_loaded() >= 0);
        return nb::module_::import_("numpy");
    } catch (nb::python_error& e) {
        if (!e.matches(PyExc_Exception)) throw;
        return nb::none();
    }
}

nb::object sample_dtype(nb::handle np, uint64_t bits) {
    return np.attr("dtype")(bits == 16 ? "<u2" : "u1");
}

// Decoded samples laid out contiguously, row-major, 16-bit samples little-endian.
nb::bytes sample_bytes(nb::handle np, nb::handle arr) {
    nb::object a = np.attr("asarray")(arr);
    nb::object dt = a.attr("dtype").attr("newbyteorder")("<");
    return nb::cast<nb::bytes>(np.attr("ascontiguousarray")(a, nb::arg("dtype").none() = dt).attr("tobytes")());
}

nb::tuple as2d(nb::handle np, nb::handle region, nb::handle rows, nb::handle cols, nb::handle samples,
               nb::handle bits) {
    (void)rows;
    uint64_t b = u64_of(count_of(bits)), c = u64_of(count_of(cols)), s = u64_of(count_of(samples));
    if (np.is_none()) return nb::make_tuple(nb::none(), nb::none());
    nb::object dt = sample_dtype(np, b);
    size_t len;
    {
        View v(region);
        len = v.sv().size();
    }
    if (!dcm::has_view(len, c, s, b)) return nb::make_tuple(nb::none(), dt);
    nb::object view = np.attr("frombuffer")(region, nb::arg("dtype").none() = dt).attr("reshape")(-1, int_of(u128(c) * s));
    return nb::make_tuple(view, dt);
}

// _candidates: (tid, payload) pairs, each computed when the previous one has been taken.
struct ExactDicomCandidates {
    nb::object region;
    bool transforms = false;
    uint64_t cols = 0, samples = 0, bits = 0;
    int next = 0;
};

nb::tuple candidates_next(ExactDicomCandidates& it) {
    if (size_t(it.next) >= dcm::candidate_count(it.transforms, it.bits)) throw nb::stop_iteration();
    int tid = dcm::CANDIDATES[size_t(it.next++)];
    if (tid == dcm::T_RAW) return nb::make_tuple(tid, it.region);
    View v(it.region);
    std::string out;
    {
        nb::gil_scoped_release nogil;
        out = dcm::transform(tid, v.sv(), it.cols, it.samples, it.bits);
    }
    return nb::make_tuple(tid, to_bytes(out));
}

ExactDicomCandidates candidates(ExactDicomLosslessDICOM&, nb::handle np, nb::handle region, nb::handle rows,
                                nb::handle cols, nb::handle samples, nb::handle bits) {
    (void)rows;
    ExactDicomCandidates it;
    it.region = nb::borrow(region);
    it.cols = u64_of(count_of(cols));
    it.samples = u64_of(count_of(samples));
    it.bits = u64_of(count_of(bits));
    View v(region);
    it.transforms = !np.is_none() && dcm::has_view(v.sv().size(), it.cols, it.samples, it.bits);
    return it;
}

nb::bytes untransform(nb::handle np, nb::handle tid, nb::handle payload, nb::handle rows, nb::handle cols,
                      nb::handle samples, nb::handle bits) {
    (void)np;
    (void)rows;
    u128 t = count_of(tid);
    View v(payload);
    std::string out;
    uint64_t c = u64_of(count_of(cols)), s = u64_of(count_of(samples)), b = u64_of(count_of(bits));
    {
        nb::gil_scoped_release nogil;
        out = dcm::untransform(t > 255 ? 255 : int(t), v.sv(), c, s, b);
    }
    return to_bytes(out);
}

nb::object image_candidate(ExactDicomLosslessDICOM&, nb::handle np, nb::handle ds, nb::handle region,
                           nb::handle rows, nb::handle cols, nb::handle samples, nb::handle bits) {
    (void)ds;
    nb::object ic;
    try {
        ic = nb::module_::import_("imagecodecs");
    } catch (nb::python_error& e) {
        if (!e.matches(PyExc_Exception)) throw;
        return nb::none();
    }
    nb::object view;
    try {
        nb::object dt = sample_dtype(np, u64_of(count_of(bits)));
        nb::object flat = np.attr("frombuffer")(region, nb::arg("dtype").none() = dt);
        if (count_of(samples) > 1) view = flat.attr("reshape")(rows, cols, samples);
        else view = flat.attr("reshape")(-1, cols);
    } catch (nb::python_error& e) {
        if (!e.matches(PyExc_Exception)) throw;
        return nb::none();
    }
    nb::object fns[4] = {ic.attr("jpeg2k_encode"), ic.attr("jpeg2k_decode"), ic.attr("jpegls_encode"),
                         ic.attr("jpegls_decode")};
    View rv(region);
    nb::object best;
    int best_tid = 0;
    for (int k = 0; k < 2; ++k) {
        try {
            nb::object cs = nb::steal(PyBytes_FromObject(fns[2 * k](view, nb::arg("level").none() = 0).ptr()));
            if (!cs.is_valid()) throw nb::python_error();
            nb::bytes back = sample_bytes(np, fns[2 * k + 1](cs));
            if (std::string_view(back.c_str(), back.size()) != rv.sv()) continue;
            if (!best.is_valid() || nb::len(cs) < nb::len(best)) {
                best = cs;
                best_tid = k == 0 ? dcm::T_IMG_J2K : dcm::T_IMG_JLS;
            }
        } catch (nb::python_error& e) {
            if (!e.matches(PyExc_Exception)) throw;
        }
    }
    if (!best.is_valid()) return nb::none();
    return nb::make_tuple(best_tid, best, nb::len(best));
}

nb::bytes decode_image(nb::handle tid, nb::handle blob, nb::handle, nb::handle, nb::handle, nb::handle) {
    nb::object ic = nb::module_::import_("imagecodecs");
    nb::object np = nb::module_::import_("numpy");
    bool j2k = nb::int_(dcm::T_IMG_J2K).equal(tid);
    nb::object arr;
    try {
        arr = ic.attr(j2k ? "jpeg2k_decode" : "jpegls_decode")(blob);
    } catch (nb::python_error& e) {
        // the image library's own error of a codestream that does not decode is the payload's damage
        if (!e.matches(PyExc_Exception) || e.matches(PyExc_MemoryError)) throw;
        raise_from(PyExc_ValueError, "dicom: image codestream does not decode");
    }
    return sample_bytes(np, arr);
}

nb::tuple verbatim(ExactDicomLosslessDICOM&, nb::handle raw, nb::handle reason) {
    nb::dict s, st;
    s["meta"] = nb::bytes("\x00", 1);
    s["raw"] = raw;
    st["mode"] = "verbatim";
    st["reason"] = reason;
    return nb::make_tuple(s, st);
}

// The split set of a file and its stats; "pix" is among the stored streams where `store_pix`.
nb::tuple split_set(ExactDicomLosslessDICOM& self, std::string_view meta, nb::handle prefix, nb::handle suffix,
                    nb::handle pix, bool store_pix, nb::handle stats) {
    nb::dict s;
    s["meta"] = to_bytes(meta);
    s["pre"] = prefix;
    s["suf"] = suffix;
    s["pix"] = pix;
    nb::list stored;
    if (store_pix) stored.append("pix");
    self.stored_streams = stored;
    return nb::make_tuple(s, nb::borrow(stats));
}

nb::tuple split_streams(ExactDicomLosslessDICOM& self, nb::handle prefix, nb::handle suffix, nb::handle tid,
                        nb::handle dc, nb::handle rows, nb::handle cols, nb::handle samples, nb::handle bits,
                        nb::handle pad, nb::handle pix, nb::handle store_pix, nb::handle stats) {
    View pv(pad);
    u128 t = count_of(tid), d = count_of(dc);
    if (t > 255 || d > 255) raise_from(PyExc_ValueError, "byte must be in range(0, 256)");
    std::string meta = dcm::meta_record(int(t), int(d), count_of(rows), count_of(cols), count_of(samples),
                                        count_of(bits), pv.sv());
    return split_set(self, meta, prefix, suffix, pix, truthy(store_pix), stats);
}

bool compressed_syntax(nb::handle ds) {
    try {
        return truthy(ds.attr("file_meta").attr("TransferSyntaxUID").attr("is_compressed"));
    } catch (nb::python_error& e) {
        if (!e.matches(PyExc_Exception)) throw;
        return true;  // unreadable: counts as encapsulated
    }
}

// While the reader loads in one of this project's programs, two modules that it imports whole at
// its own start and never calls in a read are found as modules that load on their first use: the
// HTTP client of its test-file downloader (urllib.request, and with it the mail, socket and TLS
// modules) and its module of example data sets (which looks up its files on the disk as it
// loads). A later use of either anywhere loads it then, whole.
struct DeferredImports {};

nb::object deferred_spec(DeferredImports&, nb::handle name, nb::handle path, nb::handle) {
    if (!nb::str("urllib.request").equal(name) && !nb::str("pydicom.examples").equal(name)) return nb::none();
    try {
        nb::object spec = nb::module_::import_("importlib.machinery").attr("PathFinder").attr("find_spec")(name, path);
        if (spec.is_none() || !nb::hasattr(spec.attr("loader"), "exec_module")) return nb::none();
        spec.attr("loader") = nb::module_::import_("importlib.util").attr("LazyLoader")(spec.attr("loader"));
        return spec;
    } catch (nb::python_error& e) {
        if (!e.matches(PyExc_Exception)) throw;
        return nb::none();  // the other finders load it as usual
    }
}

nb::module_ import_reader() {
    nb::object mods = nb::module_::import_("sys").attr("modules");
    if (PyMapping_HasKeyString(mods.ptr(), "pydicom")) return nb::module_::import_("pydicom");
    // The reader's package loads its pixel, data and example modules too, and with them the array
    // and imaging libraries and an HTTP client (for its test files), none of which this codec
    // calls: its image candidates load the array library themselves. In a process that runs one
    // of this project's programs, where nothing else reads pixels, those libraries count as
    // missing while the reader loads (if not loaded yet), the reader leaves the pixel decoders
    // that need them off, and its HTTP client and example data wait for their first use; in a
    // user's own program the reader loads whole, as its author expects. The collector stays out
    // of the load, and what it made is kept out of later collections.
    std::vector<std::string> blocked;
    nb::object finder;
    nb::object meta_path = nb::module_::import_("sys").attr("meta_path");
    if (qh7py::program_runs()) {
        for (const char* m : {"numpy", "PIL", "requests"})
            if (!PyMapping_HasKeyString(mods.ptr(), m) && PyMapping_SetItemString(mods.ptr(), m, Py_None) == 0)
                blocked.emplace_back(m);
        finder = nb::cast(DeferredImports{});
        meta_path.attr("insert")(0, finder);
    }
    nb::module_ gc = nb::module_::import_("gc");
    const bool collecting = truthy(gc.attr("isenabled")());
    // What the load changed goes back as it was, however the load ends.
    auto quietly = [](PyObject* r) {
        if (!r) PyErr_Clear();
        Py_XDECREF(r);
    };
    struct Restore {
        std::function<void()> undo;
        ~Restore() { undo(); }
    } restore{[&] {
        for (auto& m : blocked) {
            PyObject* v = PyMapping_GetItemString(mods.ptr(), m.c_str());
            if (!v) PyErr_Clear();
            else if (v == Py_None && PyMapping_DelItemString(mods.ptr(), m.c_str()) != 0) PyErr_Clear();
            Py_XDECREF(v);
        }
        if (finder.is_valid()) quietly(PyObject_CallMethod(meta_path.ptr(), "remove", "O", finder.ptr()));
        if (collecting) quietly(PyObject_CallMethod(gc.ptr(), "enable", nullptr));
    }};
    gc.attr("disable")();
    nb::module_ reader = nb::module_::import_("pydicom");
    gc.attr("freeze")();
    return reader;
}

// The data set reader, the array library and the image codecs as the encode's libraries; each
// call takes the GIL (the encode runs without it). `ds` holds the data set read.
dcm::Libraries libraries_of(ExactDicomLosslessDICOM& self, nb::handle raw, nb::object& ds) {
    dcm::Libraries libs;
    libs.numpy_present = [] {
        nb::gil_scoped_acquire gil;
        return numpy_present();
    };
    libs.read = [raw, &ds](std::string& pixel_data, std::string& failure) {
        nb::gil_scoped_acquire gil;
        nb::module_ warnings = nb::module_::import_("warnings");
        nb::object guard = warnings.attr("catch_warnings")();
        guard.attr("__enter__")();
        nb::object pd_obj;
        try {
            warnings.attr("simplefilter")("ignore");
            nb::module_ pydicom = import_reader();
            nb::object stream = nb::module_::import_("io").attr("BytesIO")(raw);
            ds = pydicom.attr("dcmread")(stream);
            pd_obj = nb::steal(PyBytes_FromObject(ds.attr("PixelData").ptr()));
            if (!pd_obj.is_valid()) throw nb::python_error();
        } catch (nb::python_error& e) {
            if (!e.matches(PyExc_Exception)) {
                guard.attr("__exit__")(nb::none(), nb::none(), nb::none());
                throw;
            }
            failure = nb::cast<std::string>(nb::handle(e.type()).attr("__name__"));
        }
        guard.attr("__exit__")(nb::none(), nb::none(), nb::none());
        if (!failure.empty()) return false;
        pixel_data.assign(PyBytes_AS_STRING(pd_obj.ptr()), size_t(PyBytes_GET_SIZE(pd_obj.ptr())));
        return true;
    };
    libs.geometry = [&ds] {
        nb::gil_scoped_acquire gil;
        // an attribute zero or empty counts as absent
        return dcm::geometry_of(compressed_syntax(ds), [&](const char* name) -> std::optional<u128> {
            nb::object v = nb::getattr(ds, name, nb::none());
            if (v.is_none() || !truthy(v)) return std::nullopt;
            return count_of(nb::module_::import_("builtins").attr("int")(v));
        });
    };
    libs.image_codecs = [&self] {
        nb::gil_scoped_acquire gil;
        return truthy(self.image_codecs);
    };
    libs.image = [&self, &ds](std::string_view region, const dcm::Geometry& g) -> std::optional<dcm::ImageCode> {
        nb::gil_scoped_acquire gil;
        nb::object np = numpy_now();
        if (np.is_none()) return std::nullopt;
        nb::object img = image_candidate(self, np, ds, to_bytes(region), int_of(g.rows), int_of(g.cols),
                                         int_of(g.samples), int_of(g.bits));
        if (img.is_none()) return std::nullopt;
        View cs(img[1]);
        return dcm::ImageCode{nb::cast<int>(img[0]), std::string(cs.sv())};
    };
    return libs;
}

nb::tuple encode_bytes(ExactDicomLosslessDICOM& self, nb::handle raw) {
    self.xz_bodies = nb::dict();
    std::unique_ptr<View> rv;
    std::string_view file;
    if (PyObject_CheckBuffer(raw.ptr())) {
        rv = std::make_unique<View>(raw);
        file = rv->sv();
    }
    nb::object ds;
    dcm::Libraries libs = libraries_of(self, raw, ds);
    const unsigned workers = std::min(4u, qh7::encode_workers());
    dcm::Plan plan;
    {
        nb::gil_scoped_release nogil;
        plan = dcm::plan_encode(rv ? &file : nullptr, workers, libs);
    }
    nb::dict st;
    for (auto& [k, v] : plan.stats()) st[k] = std::visit([](auto& x) { return nb::cast(x); }, v);
    if (plan.mode == dcm::Plan::VERBATIM) return verbatim(self, raw, st["reason"]);
    nb::bytes pix = to_bytes(plan.mode == dcm::Plan::NATIVE ? std::string_view(plan.pix) : plan.pixel_data);
    if (!plan.body.empty()) {
        nb::dict made;
        made["pix"] = nb::make_tuple(pix, 6, to_bytes(plan.body));
        self.xz_bodies = made;
    }
    return split_set(self, plan.meta(), to_bytes(plan.pre), to_bytes(plan.suf), pix, plan.store_pix(), st);
}

nb::tuple encode(ExactDicomLosslessDICOM& self, nb::handle input_path, nb::handle max_lines) {
    (void)max_lines;
    std::string path = path_of(input_path);
    std::string data;
    {
        nb::gil_scoped_release nogil;
        data = qh7::io::read_file(path);
    }
    self.stored_streams = nb::list();
    nb::bytes raw = to_bytes(data);
    nb::tuple r = encode_bytes(self, raw);
    return nb::make_tuple(r[0], r[1], raw);
}

// The decode runs without the GIL; each step that needs the interpreter takes it. The streams
// looked up stay held (and viewed) until the decode is done.
nb::bytes decode(ExactDicomLosslessDICOM&, nb::handle streams) {
    std::deque<nb::object> held;
    std::deque<View> views;
    nb::object pix;
    dcm::DecodeSteps steps;
    steps.stream = [&](const char* name) {
        nb::gil_scoped_acquire gil;
        held.push_back(streams[nb::str(name)]);
        if (std::string_view(name) == "pix") pix = held.back();
        return views.emplace_back(held.back()).sv();
    };
    steps.ceiling = [] {
        nb::gil_scoped_acquire gil;
        return max_decode_out("exact_dicom");
    };
    steps.numpy_present = [] {
        nb::gil_scoped_acquire gil;
        return numpy_present();
    };
    steps.image = [&](const dcm::Meta& m) {
        nb::gil_scoped_acquire gil;
        nb::object region = decode_image(nb::int_(m.tid), pix, int_of(m.rows), int_of(m.cols), int_of(m.samples),
                                         int_of(m.bits));
        View v(region);
        return std::string(v.sv());
    };
    std::string out;
    std::string_view verbatim;
    bool as_is;
    {
        nb::gil_scoped_release nogil;
        as_is = dcm::decode(steps, out, verbatim);
    }
    return to_bytes(as_is ? verbatim : std::string_view(out));
}

}  // namespace

NB_MODULE(exact_dicom, m) {
    install(m);
    nb::module_::import_("qh7_core");
    nb::module_::import_("exact_ssh");
    init_max_decode_out(m);
    m.attr("T_RAW") = dcm::T_RAW;
    m.attr("T_HDELTA") = dcm::T_HDELTA;
    m.attr("T_VDELTA") = dcm::T_VDELTA;
    m.attr("T_BYTEPLANE") = dcm::T_BYTEPLANE;
    m.attr("T_IMG_J2K") = dcm::T_IMG_J2K;
    m.attr("T_IMG_JLS") = dcm::T_IMG_JLS;
    m.attr("DC_BYTELEVEL") = dcm::DC_BYTELEVEL;
    m.attr("DC_IMAGE") = dcm::DC_IMAGE;
    m.def("_try_numpy", &try_numpy);
    g_own_try_numpy = m.attr("_try_numpy").ptr();
    Py_INCREF(g_own_try_numpy);  // kept for the module's lifetime, also when replaced

    nb::class_<DeferredImports>(m, "_DeferredImports")
        .def("find_spec", &deferred_spec, nb::arg("name").none(), nb::arg("path").none() = nb::none(),
             nb::arg("target").none() = nb::none());

    nb::class_<ExactDicomCandidates>(m, "_ExactDicomCandidates")
        .def("__iter__", [](nb::handle self) { return nb::borrow(self); })
        .def("__next__", &candidates_next);

    nb::class_<ExactDicomLosslessDICOM>(m, "LosslessDICOM")
        .def("__init__",
             [](ExactDicomLosslessDICOM* self) {
                 new (self) ExactDicomLosslessDICOM();
                 self->image_codecs = nb::bool_(dcm::image_codecs_default());
             })
        .def_prop_rw("stored_streams", [](ExactDicomLosslessDICOM& s) { return s.stored_streams; },
                     [](ExactDicomLosslessDICOM& s, nb::handle v) { s.stored_streams = nb::borrow(v); }, nb::arg("value").none())
        .def_prop_ro("_xz_bodies", [](ExactDicomLosslessDICOM& s) { return s.xz_bodies; })
        .def_prop_rw("image_codecs", [](ExactDicomLosslessDICOM& s) { return s.image_codecs; },
                     [](ExactDicomLosslessDICOM& s, nb::handle v) { s.image_codecs = nb::borrow(v); }, nb::arg("value").none())
        .def("encode", &encode, nb::arg("input_path").none(), nb::arg("max_lines").none() = nb::none())
        .def("decode", &decode, nb::arg("streams").none())
        .def("_verbatim", &verbatim, nb::arg("raw").none(), nb::arg("reason").none())
        .def("_encode_bytes", &encode_bytes, nb::arg("raw").none())
        .def("_candidates", &candidates, nb::arg("np").none(), nb::arg("region").none(), nb::arg("rows").none(), nb::arg("cols").none(),
             nb::arg("samples").none(), nb::arg("bits").none())
        .def("_image_candidate", &image_candidate, nb::arg("np").none(), nb::arg("ds").none(), nb::arg("region").none(),
             nb::arg("rows").none(), nb::arg("cols").none(), nb::arg("samples").none(), nb::arg("bits").none())
        .def("_split_streams", &split_streams, nb::arg("prefix").none(), nb::arg("suffix").none(), nb::arg("tid").none(), nb::arg("dc").none(),
             nb::arg("rows").none(), nb::arg("cols").none(), nb::arg("samples").none(), nb::arg("bits").none(), nb::arg("pad").none(), nb::arg("pix").none(),
             nb::arg("store_pix").none(), nb::arg("stats").none())
        .def_static("_as2d", &as2d, nb::arg("np").none(), nb::arg("region").none(), nb::arg("rows").none(),
                    nb::arg("cols").none(), nb::arg("samples").none(), nb::arg("bits").none())
        .def_static("_untransform", &untransform, nb::arg("np").none(), nb::arg("tid").none(), nb::arg("payload").none(),
                    nb::arg("rows").none(), nb::arg("cols").none(), nb::arg("samples").none(), nb::arg("bits").none())
        .def_static("_decode_image", &decode_image, nb::arg("tid").none(), nb::arg("blob").none(), nb::arg("rows").none(),
                    nb::arg("cols").none(), nb::arg("samples").none(), nb::arg("bits").none());
}
