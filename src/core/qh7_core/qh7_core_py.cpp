// Bindings of qh7_core: varint writers, typed record fields, vocabularies, the xz stream
// helper, the component file and the domain adapter framework.
#include <nanobind/nanobind.h>
#include <nanobind/stl/string.h>
#include <algorithm>
#include <climits>
#include "common/decode_guard.hpp"
#include <chrono>
#include "common/errors.hpp"
#include "common/fileio.hpp"
#include "common/textfmt.hpp"
#include "common/varint.hpp"
#include "common/xz.hpp"
#include "common/zstd.hpp"
#include "py/binding_kit.hpp"
#include "qh7_core.hpp"

namespace nb = nanobind;
using namespace qh7py;

namespace {

const char* const FIELD_TYPES[] = {"ENUM", "VOCAB_ID", "DELTA_INT", "TIMESTAMP_DELTA", "RAW_BYTES", "FIXED_INT", "VARINT"};

[[noreturn]] void type_error_int(nb::handle v) {
    raise_from(PyExc_TypeError, std::string("'") + Py_TYPE(v.ptr())->tp_name +
                                    "' object cannot be interpreted as an integer");
}

// Varint of a non-negative Python int of any size.
void varint_obj(std::string& out, nb::handle v) {
    if (!is_int(v)) type_error_int(v);
    qh7::u128 u;
    if (int_to_u128(v, u)) {
        qh7::put_varint128(out, u);
        return;
    }
    int neg = PyObject_RichCompareBool(v.ptr(), nb::int_(0).ptr(), Py_LT);
    if (neg < 0) throw nb::python_error();
    if (neg) raise_from(PyExc_ValueError, "bytes must be in range(0, 256)");
    // Beyond 128 bits: shift with the interpreter's integers.
    nb::object x = nb::borrow(v);
    nb::object mask = nb::int_(127), seven = nb::int_(7), lim = nb::int_(128);
    while (true) {
        int ge = PyObject_RichCompareBool(x.ptr(), lim.ptr(), Py_GE);
        if (ge < 0) throw nb::python_error();
        if (!ge) break;
        nb::object low = nb::steal(PyNumber_And(x.ptr(), mask.ptr()));
        out.push_back(char(nb::cast<long>(low) | 128));
        x = nb::steal(PyNumber_Rshift(x.ptr(), seven.ptr()));
    }
    out.push_back(char(nb::cast<long>(x)));
}

void svarint_obj(std::string& out, nb::handle v) {
    if (!is_int(v)) type_error_int(v);
    qh7::i128 s;
    if (int_to_i128(v, s)) {
        qh7::put_varint128(out, qh7::zigzag(s));
        return;
    }
    int neg = PyObject_RichCompareBool(v.ptr(), nb::int_(0).ptr(), Py_LT);
    if (neg < 0) throw nb::python_error();
    nb::object two = nb::int_(2), one = nb::int_(1);
    nb::object z;
    if (!neg) z = nb::steal(PyNumber_Multiply(v.ptr(), two.ptr()));
    else {
        nb::object m = nb::steal(PyNumber_Negative(v.ptr()));
        nb::object d = nb::steal(PyNumber_Multiply(m.ptr(), two.ptr()));
        z = nb::steal(PyNumber_Subtract(d.ptr(), one.ptr()));
    }
    varint_obj(out, z);
}

nb::bytes encode_varint(nb::handle value) {
    std::string out;
    varint_obj(out, value);
    return to_bytes(out);
}

nb::bytes encode_signed_varint(nb::handle value) {
    std::string out;
    svarint_obj(out, value);
    return to_bytes(out);
}

void append_bytes_like(std::string& out, nb::handle v) {
    if (PyUnicode_Check(v.ptr())) {
        PyObject* b = PyUnicode_AsUTF8String(v.ptr());
        if (!b) throw nb::python_error();
        out.append(PyBytes_AS_STRING(b), size_t(PyBytes_GET_SIZE(b)));
        Py_DECREF(b);
        return;
    }
    if (!PyObject_CheckBuffer(v.ptr()))
        raise_from(PyExc_TypeError, std::string("can't concat ") + Py_TYPE(v.ptr())->tp_name + " to bytes");
    View view(v);
    out.append(view.sv());
}

void field_into(std::string& out, nb::handle value, nb::handle field_type, nb::handle state) {
    std::string ft;
    if (PyUnicode_Check(field_type.ptr())) ft = utf8_of(field_type);
    if (ft == "ENUM" || ft == "VOCAB_ID" || ft == "VARINT") {
        varint_obj(out, value);
    } else if (ft == "FIXED_INT") {
        if (!is_int(value)) raise_from(nb::module_::import_("struct").attr("error").ptr(),
                                       "required argument is not an integer");
        qh7::u128 u;
        if (!int_to_u128(value, u) || u > 0xFFFFFFFFu)
            raise_from(nb::module_::import_("struct").attr("error").ptr(),
                       "'I' format requires 0 <= number <= 4294967295");
        for (int i = 0; i < 4; ++i) out.push_back(char((uint32_t(u) >> (8 * i)) & 0xFF));
    } else if (ft == "DELTA_INT" || ft == "TIMESTAMP_DELTA") {
        const char* key = ft == "DELTA_INT" ? "_delta_key" : "_ts_key";
        if (state.is_none()) raise_from(PyExc_AttributeError, "'NoneType' object has no attribute 'get'");
        nb::object prev = state.attr("get")(key, 0);
        if (!is_int(value) || !is_int(prev))
            raise_from(PyExc_TypeError, std::string("unsupported operand type(s) for -: '") +
                                            Py_TYPE(value.ptr())->tp_name + "' and '" +
                                            Py_TYPE(prev.ptr())->tp_name + "'");
        nb::object diff = nb::steal(PyNumber_Subtract(value.ptr(), prev.ptr()));
        if (!diff.is_valid()) throw nb::python_error();
        if (PyObject_SetItem(state.ptr(), nb::str(key).ptr(), value.ptr()) != 0) throw nb::python_error();
        svarint_obj(out, diff);
    } else if (ft == "RAW_BYTES") {
        append_bytes_like(out, value);
        out.push_back('\0');
    } else {
        raise_from(PyExc_ValueError, "Unknown field type: " + utf8_of(nb::str(field_type)));
    }
}

nb::bytes encode_field(nb::handle value, nb::handle field_type, nb::handle state) {
    std::string out;
    field_into(out, value, field_type, state);
    return to_bytes(out);
}

nb::bytes encode_records(nb::handle records, nb::handle field_specs, nb::handle state) {
    nb::object st = state.is_none() ? nb::object(nb::dict()) : nb::borrow(state);
    // Unpack the field list once; every entry must hold exactly two items.
    std::vector<std::pair<nb::object, nb::object>> specs;
    for (nb::handle entry : field_specs) {
        nb::object seq = nb::steal(PySequence_Fast(entry.ptr(), "cannot unpack non-iterable object"));
        if (!seq.is_valid()) throw nb::python_error();
        Py_ssize_t n = PySequence_Fast_GET_SIZE(seq.ptr());
        if (n != 2) {
            if (n < 2)
                raise_from(PyExc_ValueError, "not enough values to unpack (expected 2, got " + std::to_string(n) + ")");
            raise_from(PyExc_ValueError, "too many values to unpack (expected 2)");
        }
        specs.emplace_back(nb::borrow(PySequence_Fast_GET_ITEM(seq.ptr(), 0)),
                           nb::borrow(PySequence_Fast_GET_ITEM(seq.ptr(), 1)));
    }
    std::string out;
    nb::object zero = nb::int_(0);
    for (nb::handle rec : records) {
        nb::object get = rec.attr("get");
        for (auto& [name, ft] : specs) field_into(out, get(name, zero), ft, st);
    }
    return to_bytes(out);
}

nb::tuple build_vocab(nb::handle items, nb::handle min_count) {
    nb::dict counts;
    for (nb::handle it : items) {
        PyObject* cur = PyDict_GetItemWithError(counts.ptr(), it.ptr());
        if (!cur && PyErr_Occurred()) throw nb::python_error();
        long c = cur ? PyLong_AsLong(cur) : 0;
        if (PyDict_SetItem(counts.ptr(), it.ptr(), nb::int_(c + 1).ptr()) != 0) throw nb::python_error();
    }
    std::vector<std::pair<long, nb::object>> ranked;
    for (auto [k, v] : counts) ranked.emplace_back(nb::cast<long>(v), nb::borrow(k));
    std::stable_sort(ranked.begin(), ranked.end(), [](auto& a, auto& b) { return a.first > b.first; });
    nb::list lst;
    nb::dict map;
    long idx = 0;
    // count >= min_count as the interpreter compares (min_count may be any comparable value).
    long long threshold = 0;
    bool native = PyLong_Check(min_count.ptr());
    if (native) {
        int overflow = 0;
        threshold = PyLong_AsLongLongAndOverflow(min_count.ptr(), &overflow);
        if (overflow) threshold = overflow > 0 ? LLONG_MAX : LLONG_MIN;
    }
    for (auto& [c, k] : ranked) {
        if (native) {
            if (c < threshold) continue;
        } else {
            int ge = PyObject_RichCompareBool(nb::int_(c).ptr(), min_count.ptr(), Py_GE);
            if (ge < 0) throw nb::python_error();
            if (!ge) continue;
        }
        lst.append(k);
        map[k] = nb::int_(idx++);
    }
    return nb::make_tuple(map, lst);
}

nb::bytes encode_vocab(nb::handle vocab_list) {
    std::string out;
    qh7::put_varint(out, uint64_t(nb::len(vocab_list)));
    for (nb::handle e : vocab_list) {
        nb::object s = PyUnicode_Check(e.ptr()) ? nb::borrow(e) : nb::object(nb::str(e));
        append_bytes_like(out, s);
        out.push_back('\0');
    }
    return to_bytes(out);
}

nb::bytes compress_stream(nb::handle data, nb::handle preset) {
    uint32_t p = xz_preset(preset);
    View v(data);
    std::string out;
    {
        nb::gil_scoped_release nogil;
        out = qh7::xz::compress(v.sv(), p);
    }
    return to_bytes(out);
}

// Development check of the shared first-stream decoders (backend 0: xz/.lzma, 1: zstd):
// (status, input bytes used, output, message).
nb::tuple first_stream(nb::handle data, int backend, uint64_t ceiling) {
    View v(data);
    std::string out;
    int status;
    size_t used;
    std::string msg;
    {
        nb::gil_scoped_release nogil;
        if (backend == 1) {
            auto r = qh7::zstd::decode_first(v.sv(), ceiling, out);
            status = int(r.status), used = r.used, msg = std::move(r.message);
        } else {
            auto r = qh7::xz::decode_first(v.sv(), ceiling, out);
            status = int(r.status), used = r.used, msg = std::move(r.message);
        }
    }
    static const char* const names[] = {"ok", "cut", "damaged", "over_ceiling", "no_memory"};
    return nb::make_tuple(names[status], used, to_bytes(out), utf8_str(msg));
}

// Component: a named byte stream with its xz form.
struct Component {
    nb::object name, raw, compressed;
};

size_t comp_size(const Component& c) {
    if (c.compressed.is_none()) return 0;
    return nb::len(c.compressed);
}

double now() {
    using namespace std::chrono;
    return duration<double>(system_clock::now().time_since_epoch()).count();
}

void write_qh7_file(nb::handle output_path, nb::handle components) {
    std::string path = path_of(output_path);
    std::vector<qh7::core::ComponentRecord> recs;
    for (nb::handle c : components) {
        qh7::core::ComponentRecord r;
        // Strict UTF-8: a name the reader could not decode is refused before anything is written.
        r.name = encode_strict(c.attr("name"), "utf-8");
        nb::object comp = c.attr("compressed");
        if (comp.is_none() || !PyObject_CheckBuffer(comp.ptr()))
            raise_from(PyExc_TypeError, std::string("a bytes-like object is required, not '") +
                                            Py_TYPE(comp.ptr())->tp_name + "'");
        View v(comp);
        r.compressed = std::string(v.sv());
        nb::object rs = c.attr("raw_size");
        qh7::u128 u;
        if (!int_to_u128(rs, u) || u > UINT64_MAX) u = UINT64_MAX;
        r.raw_size = uint64_t(u);
        recs.push_back(std::move(r));
    }
    std::string file = qh7::core::build_component_file(recs);
    nb::gil_scoped_release nogil;
    qh7::io::write_atomic(path, file);
}

nb::list read_qh7_file(nb::handle input_path) {
    std::string path = path_of(input_path);
    bool check = assertions_on();
    qh7::DecodeGuard guard("component file", max_decode_out("qh7_core"));
    std::vector<std::pair<std::string, std::string>> items;
    {
        nb::gil_scoped_release nogil;
        std::string data = qh7::io::read_file(path);
        items = qh7::core::parse_component_file(data, check, guard);
    }
    nb::list out;
    for (auto& [n, d] : items) out.append(nb::make_tuple(utf8_str(n), to_bytes(d)));
    return out;
}

std::string text_of(nb::handle o) { return utf8_of(nb::str(o)); }

nb::object component_ratio(const Component& c) {
    size_t raw = nb::len(c.raw);
    if (raw == 0) return nb::int_(0);
    return nb::float_(double(comp_size(c)) / double(raw) * 100.0);
}

nb::object adapter_compress(nb::handle self, nb::handle input_path, nb::handle output_path, nb::handle preset) {
    double start = now();
    print(qh7::core::parsing_line(text_of(self.attr("name")), text_of(input_path)));
    nb::object parsed = self.attr("parse")(input_path);
    double pt = now() - start;
    print(qh7::core::parsed_line(nb::len(parsed), pt));

    nb::module_ core = nb::module_::import_("qh7_core");
    std::vector<std::pair<nb::object, nb::object>> vocabs;
    nb::object vmap = self.attr("get_vocabs")();
    for (nb::handle kv : vmap.attr("items")()) {
        nb::object name = kv[0];
        nb::tuple ranked = build_vocab(kv[1], nb::int_(1));
        vocabs.emplace_back(name, ranked[1]);
    }
    nb::object specs = self.attr("get_field_specs")();
    nb::list comps;
    nb::object component_cls = core.attr("Component");
    for (nb::handle kv : specs.attr("items")()) {
        nb::object et = kv[0], fields = kv[1];
        int has = PySequence_Contains(parsed.ptr(), et.ptr());
        if (has < 0) throw nb::python_error();
        if (!has) continue;
        nb::object recs = parsed[et];
        if (!PyObject_IsTrue(recs.ptr())) continue;
        nb::bytes stream = encode_records(recs, fields, nb::dict());
        nb::object comp = component_cls(et, stream);
        comp.attr("compress")(preset);
        Component& c = nb::cast<Component&>(comp);
        print(qh7::core::component_line(text_of(et), nb::len(c.raw), comp_size(c),
                                        nb::cast<double>(component_ratio(c)), false));
        comps.append(comp);
    }
    for (auto& [name, lst] : vocabs) {
        std::string cname = "vocab_" + text_of(name);
        nb::object comp = component_cls(utf8_str(cname), encode_vocab(lst));
        comp.attr("compress")(preset);
        Component& c = nb::cast<Component&>(comp);
        print(qh7::core::component_line(cname, nb::len(c.raw), comp_size(c),
                                        nb::cast<double>(component_ratio(c)), true));
        comps.append(comp);
    }
    core.attr("write_qh7_file")(output_path, comps);
    long long out_size = qh7::io::file_size(path_of(output_path));
    for (const std::string& line : qh7::core::output_lines(out_size, now() - start)) print(line);
    core.attr("read_qh7_file")(output_path);
    print(qh7::core::INTEGRITY_OK);
    return nb::int_(out_size);
}

void print_results(nb::handle label, nb::handle input_size, nb::handle output_size, nb::handle baseline_size) {
    using R = qh7::core::ResultsTable;
    auto size = [=](R::Row r) { return r == R::INPUT ? input_size : r == R::OUTPUT ? output_size : baseline_size; };
    R t;
    t.grouped = [=](R::Row r) { return utf8_of(nb::str("{:,}").attr("format")(size(r))); };
    t.value = [=](R::Row r) { return nb::cast<double>(nb::float_(size(r))); };
    t.label = [=] { return text_of(label); };
    t.has_baseline = [=] { return !baseline_size.is_none() && PyObject_IsTrue(baseline_size.ptr()); };
    t.out = [](const std::string& line) { print(line); };
    qh7::core::results_table(t);
}

struct Adapter {};

}  // namespace

NB_MODULE(qh7_core, m) {
    install(m);
    init_max_decode_out(m);
    for (const char* ft : FIELD_TYPES) m.attr(ft) = ft;
    m.def("encode_varint", &encode_varint, nb::arg("value").none());
    m.def("encode_signed_varint", &encode_signed_varint, nb::arg("value").none());
    m.def("encode_field", &encode_field, nb::arg("value").none(), nb::arg("field_type").none(),
          nb::arg("state").none() = nb::none());
    m.def("encode_records", &encode_records, nb::arg("records").none(), nb::arg("field_specs").none(),
          nb::arg("state").none() = nb::none());
    m.def("build_vocab", &build_vocab, nb::arg("items").none(), nb::arg("min_count").none() = 1);
    m.def("encode_vocab", &encode_vocab, nb::arg("vocab_list").none());
    m.def("compress_stream", &compress_stream, nb::arg("data").none(), nb::arg("preset").none() = 9);
    m.def("_first_stream", &first_stream, nb::arg("data").none(), nb::arg("backend"), nb::arg("ceiling"));

    nb::class_<Component>(m, "Component", nb::dynamic_attr())
        .def("__init__",
             [](Component* c, nb::object name, nb::object data) {
                 new (c) Component{std::move(name), std::move(data), nb::none()};
             },
             nb::arg("name").none(), nb::arg("data").none())
        .def_prop_rw("name", [](Component& c) { return c.name; },
                     [](Component& c, nb::object v) { c.name = std::move(v); }, nb::arg("value").none())
        .def_prop_rw("raw", [](Component& c) { return c.raw; },
                     [](Component& c, nb::object v) { c.raw = std::move(v); }, nb::arg("value").none())
        .def_prop_rw("compressed", [](Component& c) { return c.compressed; },
                     [](Component& c, nb::object v) { c.compressed = std::move(v); }, nb::arg("value").none())
        .def("compress", [](Component& c, nb::handle preset) { c.compressed = compress_stream(c.raw, preset); return c.compressed; },
             nb::arg("preset").none() = 9)
        .def_prop_ro("raw_size", [](const Component& c) { return nb::len(c.raw); })
        .def_prop_ro("comp_size", [](const Component& c) { return comp_size(c); })
        .def_prop_ro("ratio", &component_ratio);

    m.attr("MAGIC") = to_bytes(qh7::core::FRM_MAGIC);
    m.def("write_qh7_file", &write_qh7_file, nb::arg("output_path").none(), nb::arg("components").none());
    m.def("read_qh7_file", &read_qh7_file, nb::arg("input_path").none());


    nb::class_<Adapter> adapter(m, "Adapter",
                                "Base class for domain adapters. Subclasses implement parse(), "
                                "get_field_specs(), and optionally get_vocabs().",
                                nb::dynamic_attr());
    adapter.def(nb::init<>())
        .def("parse", [](nb::handle, nb::handle) -> nb::object { throw qh7::NotImplementedError(); },
             nb::arg("input_path").none(), "Parse input file into structured records.")
        .def("get_field_specs", [](nb::handle) -> nb::object { throw qh7::NotImplementedError(); },
             "Return the field layout of each element type.")
        .def("get_vocabs", [](nb::handle) { return nb::dict(); },
             "Return vocabulary lists. Override if adapter uses vocabularies.")
        .def("compress", &adapter_compress, nb::arg("input_path").none(), nb::arg("output_path").none(),
             nb::arg("preset").none() = 9, "Full compression pipeline: parse -> encode -> compress -> write.");
    adapter.attr("name") = "base";
    m.def("print_results", &print_results, nb::arg("label").none(), nb::arg("input_size").none(),
          nb::arg("output_size").none(), nb::arg("baseline_size").none() = nb::none(), "Print comparison table.");
}
