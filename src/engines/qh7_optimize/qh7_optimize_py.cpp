// Bindings of qh7_optimize: back-end table, integer coding, the five methods and the QH7O
// container functions over arrays, the file loader (numpy) and the command line's conversions.
// The engine lives in qh7_optimize.cpp, the command line's files, refusals and lines in
// qh7_optimize_cli.cpp.
#include <nanobind/nanobind.h>
#include <string_view>
#include <vector>
#include "common/errors.hpp"
#include "common/fileio.hpp"
#include "common/pool.hpp"
#include "engine_py.hpp"
#include "qh7_optimize.hpp"
#include "py/program_exit.hpp"
#include "py/binding_kit.hpp"

namespace nb = nanobind;
using namespace nb::literals;
using namespace qh7py;
using namespace qh7py::engine;
namespace opt = qh7::optimize;

namespace {

const char* MOD = "qh7_optimize";

nb::object np() { return numpy_of(MOD); }

unsigned workers() { return qh7::env_workers("QH7_ENCODE_WORKERS"); }

// ---- integer coding ----

nb::object zig(nb::handle v) { return zig_in_place(np(), as_i64_copy(np(), v)); }
nb::object unzig(nb::handle z) { return unzig_of(np(), z); }
nb::bytes varint(nb::handle vals) { return varints_of(as_i64_copy(np(), vals)); }

nb::tuple unvarint(nb::handle buf, nb::handle n_obj) {
    uint64_t n = count_arg(n_obj);
    std::string b = bytes_copy(buf);
    nb::object n_ = np();
    if (n > b.size()) throw qh7::IndexError("index out of range");
    nb::object a = new_array(n_, {size_t(n)});
    Array arr(a);
    size_t used = without_gil([&] { return qh7::engine::get_svarints(b, 0, n, arr.data()); });
    return nb::make_tuple(a, nb::int_(used));
}

// ---- methods ----

struct Column {
    nb::object obj;
    std::unique_ptr<Array> arr;
    explicit Column(nb::handle x) : obj(as_i64_copy(np(), x).attr("ravel")()), arr(new Array(obj)) {}
    const int64_t* data() const { return arr->data(); }
    size_t size() const { return arr->size(); }
};

nb::object col_out(const opt::Col& c) { return array_of(np(), c.data(), c.size()); }

nb::tuple enc_result(opt::Encoded& e) { return nb::make_tuple(to_bytes(e.params), col_out(e.residual)); }

nb::tuple m_identity_e(nb::handle x) { return nb::make_tuple(nb::bytes("", 0), nb::borrow(x)); }
nb::object m_identity_d(nb::handle, nb::handle r, nb::handle) { return nb::borrow(r); }

nb::object ddelta_pack(nb::handle x) {
    Column c(x);
    return col_out(without_gil([&] { return opt::ddelta_pack(c.data(), c.size()); }));
}
nb::object ddelta_unpack(nb::handle r) {
    Column c(r);
    return col_out(without_gil([&] { return opt::ddelta_unpack(c.data(), c.size()); }));
}
nb::tuple m_delta_e(nb::handle x) {
    Column c(x);
    opt::Col r = without_gil([&] { return opt::delta_pack(c.data(), c.size()); });
    return nb::make_tuple(nb::bytes("", 0), col_out(r));
}
nb::object m_delta_d(nb::handle, nb::handle r, nb::handle) {
    Column c(r);
    return col_out(without_gil([&] { return opt::delta_unpack(c.data(), c.size()); }));
}
nb::tuple m_ddelta_e(nb::handle x) { return nb::make_tuple(nb::bytes("", 0), ddelta_pack(x)); }
nb::object m_ddelta_d(nb::handle, nb::handle r, nb::handle) { return ddelta_unpack(r); }

nb::tuple m_arlpc_e(nb::handle x, nb::handle p_obj) {
    Column c(x);
    int64_t p = i64_arg(p_obj, "order");
    if (p > INT32_MAX || p < INT32_MIN) raise_from(PyExc_OverflowError, "order out of range");
    opt::Encoded e = without_gil([&] { return opt::arlpc_encode(c.data(), c.size(), int(p)); });
    return enc_result(e);
}
// A method's decode of its params and residuals into n values.
template <class Decode>
nb::object decoded(nb::handle params, nb::handle r, nb::handle n_obj, Decode decode) {
    std::string p = bytes_copy(params);
    uint64_t n = count_arg(n_obj);
    Column c(r);
    return col_out(without_gil([&] { return decode(p, c.data(), c.size(), size_t(n)); }));
}
nb::object m_arlpc_d(nb::handle params, nb::handle r, nb::handle n) { return decoded(params, r, n, opt::arlpc_decode); }
nb::tuple m_fft_e(nb::handle x, nb::handle k_obj) {
    Column c(x);
    int64_t k = i64_arg(k_obj, "k");
    opt::Encoded e = without_gil([&] { return opt::fft_encode(c.data(), c.size(), k); });
    return enc_result(e);
}
nb::object m_fft_d(nb::handle params, nb::handle r, nb::handle n) { return decoded(params, r, n, opt::fft_decode); }

// ---- container ----

int small_field(nb::handle v) { return opt::ubyte_field(i64_arg(v, "field")); }

nb::bytes pack(nb::handle mode, nb::handle method, nb::handle codec, nb::handle params, nb::handle payload,
               nb::handle n_obj, nb::handle step_obj, nb::handle original) {
    int mo = small_field(mode), me = small_field(method), co = small_field(codec);
    std::string p = bytes_copy(params), pl = bytes_copy(payload);
    PyObject* ni = PyNumber_Index(n_obj.ptr());
    if (!ni) throw nb::python_error();
    qh7::u128 n;
    bool ok = int_to_u128(nb::steal(ni), n) && n <= UINT64_MAX;
    if (!ok) throw qh7::StructError("argument out of range");
    PyObject* si = PyNumber_Index(step_obj.ptr());
    if (!si) throw nb::python_error();
    qh7::i128 st;
    if (!int_to_i128(nb::steal(si), st) || st < INT64_MIN || st > INT64_MAX) throw qh7::StructError("argument out of range");
    Column c(original);
    std::string out = without_gil([&] {
        return opt::pack(mo, me, co, p, pl, uint64_t(n), int64_t(st), c.data(), c.size());
    });
    return to_bytes(out);
}

nb::object try_all(nb::handle x) {
    Column c(x);
    uint64_t cap = module_cap(MOD, "_MAX_STREAM");
    unsigned w = workers();
    std::optional<opt::Candidate> b = without_gil([&] { return opt::try_all(c.data(), c.size(), cap, w); });
    if (!b) return nb::none();
    return nb::make_tuple(nb::int_(b->total), nb::int_(b->method), nb::int_(b->backend), to_bytes(b->params),
                          to_bytes(b->payload));
}

double bound_of(nb::handle bound) {
    PyObject* f = PyNumber_Float(bound.ptr());
    if (!f) throw nb::python_error();
    double d = PyFloat_AS_DOUBLE(f);
    Py_DECREF(f);
    return d;
}

std::string compress_impl(nb::handle x, double bound) {
    Column c(x);
    uint64_t cap = module_cap(MOD, "_MAX_STREAM");
    unsigned w = workers();
    return without_gil([&] { return opt::compress_column(c.data(), c.size(), bound, cap, w); });
}

nb::bytes compress_column(nb::handle x, nb::handle bound) { return to_bytes(compress_impl(x, bound_of(bound))); }

// The values restored straight into the array returned: it is the only copy.
struct Decoded {
    nb::object arr;
    size_t n = 0;
    opt::Info info;
};

Decoded decode(std::string_view blob) {
    bool check = assertions_on();
    uint64_t cap = module_cap(MOD, "_MAX_STREAM");
    uint64_t out_cap = max_decode_out(MOD);
    Decoded d;
    std::unique_ptr<Array> view;  // released with the GIL held, when this returns
    without_gil([&] {
        opt::decompress_column_into(blob, check, cap, out_cap, d.info, [&](size_t n) {
            nb::gil_scoped_acquire g;
            d.arr = new_array(np(), {n});
            d.n = n;
            view = std::make_unique<Array>(d.arr);
            return view->data();
        });
    });
    return d;
}

nb::dict info_dict(const opt::Info& i) {
    nb::dict d;
    d["mode"] = opt::mode_name(i);
    d["method"] = opt::METHOD_NAMES[i.method];
    d["codec"] = qh7::engine::BACKEND_NAMES[i.backend];
    d["max_abs_error"] = nb::int_(i.max_abs_error());
    return d;
}

nb::tuple decompress_column(nb::handle blob) {
    std::string b = bytes_copy(blob);
    Decoded d = decode(b);
    return nb::make_tuple(d.arr, info_dict(d.info));
}

nb::dict cert_dict(const opt::Certificate& c) {
    nb::dict d;
    d["mode"] = c.mode.c_str();
    d["max_abs_error"] = nb::int_(c.max_abs_error);
    d["container_sha256"] = c.container_sha256.c_str();
    d["certificate_sha256"] = c.certificate_sha256.c_str();
    return d;
}

nb::dict bound_certificate(nb::handle blob) {
    std::string b = bytes_copy(blob);
    Decoded d = decode(b);
    return cert_dict(opt::certificate(b, d.info));
}

// ---- files and command line ----

// Whether a field of a label line is a number as float() reads it (decoded with replacement).
bool is_number(std::string_view f) {
    nb::object text = nb::steal(PyUnicode_DecodeUTF8(f.data(), Py_ssize_t(f.size()), "replace"));
    if (!text.is_valid()) throw nb::python_error();
    try {
        nb::module_::import_("builtins").attr("float")(text);
    } catch (nb::python_error& e) {
        if (!e.matches(PyExc_ValueError)) throw;
        return false;
    }
    return true;
}

// The file's values as stored (any element type), before the cast to int64. A text table's
// label line is taken as its names (`names`, when asked for), not as values.
nb::object load_raw(nb::handle path_obj, std::vector<std::string>* names = nullptr) {
    nb::object n = np();
    std::string path = path_of(path_obj);
    opt::Source src = opt::source_of(path);
    if (src == opt::Source::Npy) return n.attr("load")(path_obj);
    if (src == opt::Source::Text) {
        std::vector<std::string> labels = without_gil([&] {
            return opt::label_names(path, [](std::string_view f) {
                nb::gil_scoped_acquire g;
                return is_number(f);
            });
        });
        // Whole numbers are read as int64 first: through float64 a value past 2**53 would come
        // back as its neighbour and pass as exact. A table with any other number is read as floats.
        auto read_as = [&](nb::handle dtype) {
            return n.attr("loadtxt")(path_obj, "delimiter"_a = ",", "skiprows"_a = labels.empty() ? 0 : 1,
                                     "dtype"_a = dtype);
        };
        nb::object raw;
        try {
            raw = read_as(n.attr("int64"));
        } catch (nb::python_error& e) {
            if (!e.matches(PyExc_ValueError)) throw;
            raw = read_as(n.attr("float64"));
        }
        if (names) *names = std::move(labels);
        return raw;
    }
    std::string data = without_gil([&] { return qh7::io::read_file(path); });
    return n.attr("frombuffer")(to_bytes(data), "dtype"_a = n.attr("uint8"));
}

nb::object as_column(nb::handle raw) { return raw.attr("astype")(np().attr("int64")).attr("ravel")(); }

nb::object load(nb::handle path_obj) { return as_column(load_raw(path_obj)); }

// Lossless mode stores int64 values exactly, so it takes only input that the cast keeps: a
// value with a fraction, NaN, an infinity or one outside the int64 range is refused, naming
// the first such value (floats are what the bounded mode is for).
void check_exact(nb::handle raw, nb::handle col) {
    nb::object n = np();
    nb::object flat = raw.attr("ravel")();
    nb::object kept = n.attr("equal")(col, flat);
    int all = PyObject_IsTrue(kept.attr("all")().ptr());
    if (all < 0) throw nb::python_error();
    if (all) return;
    nb::object at = n.attr("flatnonzero")(n.attr("logical_not")(kept))[nb::int_(0)];
    nb::object v = flat[at].attr("item")();
    opt::refuse_inexact(qh7py::repr(v), utf8_of(nb::str(at)));
}

// Bounded mode on values that are no integers: the container holds integers, so each value is
// first rounded to the nearest one. The certificate promises what the decoded values keep, so
// the error is measured on them against the values as given; when it passes the certified
// bound (a column whose fractions matter at the size of its step) nothing is written.
void check_bound_on_real_values(nb::handle raw, nb::handle decoded, int64_t certified) {
    nb::object n = np();
    nb::object real = raw.attr("ravel")().attr("astype")(n.attr("float64"));
    nb::object err = n.attr("abs")(real - nb::borrow(decoded).attr("astype")(n.attr("float64")));
    double worst = nb::cast<double>(nb::float_(err.attr("max")()));
    if (worst <= double(certified)) return;  // NaN fails too
    opt::refuse_unbounded(certified, qh7py::repr(nb::float_(worst)));
}

int main_impl(nb::handle argv_obj) {
    Command cmd{"qh7-optimize", opt::USAGE, {}};
    if (!cmd.read(argv_obj, opt::HELP, {"--bound"})) return 0;
    if (nb::module_::import_(MOD).attr("np").is_none()) {
        print_err("error: `qh7 optimize` needs numpy \xe2\x80\x94 install it with: pip install numpy");
        return 1;
    }
    nb::list& argv = cmd.argv;
    std::string op = utf8_of(nb::str(cmd.at(0)));
    Decoded kept;  // the values decompress and verify decode, held until written
    opt::CommandSteps s;
    cmd.fill(s);
    s.compress = with_gil([&](std::vector<std::string>& names, opt::Restored& got) {
        nb::object in = cmd.at(1);
        cmd.at(2);
        double bound = 0.0;
        if (std::optional<size_t> at = opt::bound_word(qh7py::words_of(argv)))
            bound = nb::cast<double>(qh7py::plain_number(argv[*at], "float", "--bound", "qh7-optimize", opt::USAGE));
        nb::object raw = load_raw(in, &names);
        // Bounded mode rounds values with fractions to the nearest integer (the cast truncates).
        nb::object kind = raw.attr("dtype").attr("kind");
        bool fractional = bound > 0 && !(kind.equal(nb::str("i")) || kind.equal(nb::str("u")) || kind.equal(nb::str("b")));
        nb::object given;  // the values as given, that the decoded ones are measured against
        if (fractional) {
            given = raw;
            raw = np().attr("rint")(raw);
        }
        nb::object x;
        {
            // the cast of a NaN or an infinity warns; lossless mode refuses those values below
            nb::object quiet = np().attr("errstate")("invalid"_a = "ignore");
            quiet.attr("__enter__")();
            try {
                x = as_column(raw);
            } catch (...) {
                quiet.attr("__exit__")(nb::none(), nb::none(), nb::none());
                throw;
            }
            quiet.attr("__exit__")(nb::none(), nb::none(), nb::none());
        }
        if (!(bound > 0)) check_exact(raw, x);
        raw = nb::object();
        std::string blob = compress_impl(x, bound);
        Decoded d = decode(blob);
        if (fractional) check_bound_on_real_values(given, d.arr, d.info.max_abs_error());
        got = {d.n, d.info};
        return blob;
    });
    s.decode = with_gil([&](std::string_view blob) {
        kept = decode(blob);
        return opt::Restored{kept.n, kept.info};
    });
    s.values = with_gil([&] { return static_cast<const int64_t*>(Array(kept.arr).data()); });
    s.write_npy = with_gil([&](const std::string& out) { write_npy(out, kept.arr); });
    return cmd.run<opt::UsageMistake>([&] { return opt::command(op, s); });
}

}  // namespace

QH7_MODULE(qh7_optimize, m) {
    install(m);
    init_max_decode_out(m);
    m.attr("__doc__") = opt::HELP;
    m.attr("np") = import_optional("numpy");
    m.attr("MAGIC") = nb::bytes(opt::MAGIC, 4);
    m.attr("VERSION") = opt::VERSION;
    bind_backends(m, MOD, /*extreme=*/true, /*named=*/true);

    m.def("_zig", &zig, "v"_a);
    m.def("_unzig", &unzig, "z"_a);
    m.def("_varint", &varint, "vals"_a);
    m.def("_unvarint", &unvarint, "buf"_a, "n"_a);
    m.def("_unvarint_decode", &unzig, "z"_a);

    m.def("m_identity_e", &m_identity_e, "x"_a);
    m.def("m_identity_d", &m_identity_d, "p"_a, "r"_a, "n"_a);
    m.def("m_delta_e", &m_delta_e, "x"_a);
    m.def("m_delta_d", &m_delta_d, "p"_a, "r"_a, "n"_a);
    m.def("_ddelta_pack", &ddelta_pack, "x"_a);
    m.def("_ddelta_unpack", &ddelta_unpack, "r"_a);
    m.def("m_ddelta_e", &m_ddelta_e, "x"_a);
    m.def("m_ddelta_d", &m_ddelta_d, "p"_a, "r"_a, "n"_a);
    m.def("m_arlpc_e", &m_arlpc_e, "x"_a, "p"_a = opt::DEFAULT_ORDER);
    m.def("m_arlpc_d", &m_arlpc_d, "params"_a, "r"_a, "n"_a);
    m.def("m_fft_e", &m_fft_e, "x"_a, "k"_a = opt::DEFAULT_BINS);
    m.def("m_fft_d", &m_fft_d, "params"_a, "r"_a, "n"_a);
    nb::object dd_e = nb::cpp_function([](nb::handle x) { return m_ddelta_e(x); }, nb::name("<lambda>"), "x"_a);
    nb::object dd_d = nb::cpp_function([](nb::handle p, nb::handle r, nb::handle n) { return m_ddelta_d(p, r, n); },
                                       nb::name("<lambda>"), "p"_a, "r"_a, "n"_a);
    nb::dict methods;
    methods[nb::int_(0)] = nb::make_tuple("identity", m.attr("m_identity_e"), m.attr("m_identity_d"));
    methods[nb::int_(1)] = nb::make_tuple("delta", m.attr("m_delta_e"), m.attr("m_delta_d"));
    methods[nb::int_(2)] = nb::make_tuple("double_delta", dd_e, dd_d);
    methods[nb::int_(3)] = nb::make_tuple("ar_lpc", m.attr("m_arlpc_e"), m.attr("m_arlpc_d"));
    methods[nb::int_(4)] = nb::make_tuple("fft_sparse", m.attr("m_fft_e"), m.attr("m_fft_d"));
    m.attr("METHODS") = methods;

    m.def("_pack", &pack, "mode"_a, "method"_a, "codec"_a, "params"_a, "payload"_a, "n"_a, "bound_step"_a, "original"_a);
    m.def("_try_all", &try_all, "x"_a);
    m.def("compress_column", &compress_column, "x"_a, "bound_frac"_a = 0.0);
    m.def("decompress_column", &decompress_column, "blob"_a);
    m.def("bound_certificate", &bound_certificate, "blob"_a);
    m.def("_load", &load, "path"_a);
    m.def("main", &main_impl, "argv"_a.none() = nb::none());
    qh7py::def_entry(m, "qh7-optimize");
}
