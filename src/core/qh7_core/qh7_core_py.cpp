// Bindings of qh7_core: varint writers, typed record fields, vocabularies, the xz stream
// helper, the component file and the domain adapter framework.
#include <nanobind/nanobind.h>
#include <nanobind/stl/string.h>
#include <algorithm>
#include <chrono>
#include <climits>
#include "common/decode_guard.hpp"
#include "common/errors.hpp"
#include "common/fileio.hpp"
#include "common/varint.hpp"
#include "common/xz.hpp"
#include "py/binding_kit.hpp"
#include "py/pyops.hpp"
#include "qh7_core.hpp"

namespace nb = nanobind;
using namespace qh7py;

namespace {

namespace core = qh7::core;
using qh7py::ops::compare;

// Raises TypeError with the same wording Python itself uses for a non-integer passed where an int
// is needed.
[[noreturn]] void type_error_int(nb::handle v) {
    raise_from(PyExc_TypeError, std::string("'") + Py_TYPE(v.ptr())->tp_name +
                                    "' object cannot be interpreted as an integer");
}

// The little-endian two's complement of an int of any size.
std::string int_le(nb::handle v) {
    // The first call, with a null buffer and size 0, only asks for the byte count the signed value
    // needs. The second call fills a buffer of exactly that size.
    const int flags = Py_ASNATIVEBYTES_LITTLE_ENDIAN;
    Py_ssize_t n = PyLong_AsNativeBytes(v.ptr(), nullptr, 0, flags);
    if (n < 0) throw nb::python_error();
    std::string b(size_t(n), '\0');
    if (PyLong_AsNativeBytes(v.ptr(), b.data(), n, flags) < 0) throw nb::python_error();
    return b;
}

// Varint of a non-negative Python int of any size.
void varint_obj(std::string& out, nb::handle v) {
    // Rejects anything that is not an int before any bytes are written to `out`.
    if (!is_int(v)) type_error_int(v);
    qh7::u128 u;
    // Fast path: any value that fits in an unsigned 128-bit integer is written directly. Only
    // values beyond that reach the arbitrary-size path, once negatives have been refused.
    if (int_to_u128(v, u)) return qh7::put_varint128(out, u);
    // Negative values raise ValueError here, so put_varint_le only ever sees a non-negative value.
    if (compare(v, nb::int_(0), Py_LT)) raise_from(PyExc_ValueError, "bytes must be in range(0, 256)");
    core::put_varint_le(out, int_le(v));
}

void svarint_obj(std::string& out, nb::handle v) {
    if (!is_int(v)) type_error_int(v);
    qh7::i128 s;
    // Values that fit in i128 are zigzagged natively. Larger magnitudes are zigzagged over their
    // two's-complement bytes, and both paths give the same varint.
    if (int_to_i128(v, s)) return qh7::put_varint128(out, qh7::zigzag(s));
    core::put_varint_le(out, core::zigzag_le(int_le(v)));
}

// A writer of `out` as a function that returns its bytes.
template <auto F, class... A>
nb::bytes bytes_of(A... a) {
    // Turns a writer of the form F(std::string&, args...) into a function that returns bytes. The
    // module uses this to expose varint_obj, svarint_obj and field_into.
    std::string out;
    F(out, a...);
    return to_bytes(out);
}

void append_bytes_like(std::string& out, nb::handle v) {
    // A str contributes its UTF-8 bytes, and any buffer-protocol object contributes its raw bytes.
    // Everything else raises TypeError before anything is appended.
    if (PyUnicode_Check(v.ptr())) return qh7py::ops::put_utf8(out, v.ptr());
    if (!PyObject_CheckBuffer(v.ptr()))
        raise_from(PyExc_TypeError, std::string("can't concat ") + Py_TYPE(v.ptr())->tp_name + " to bytes");
    View view(v);
    out.append(view.sv());
}

void field_into(std::string& out, nb::handle value, nb::handle field_type, nb::handle state) {
    std::optional<core::Field> f;
    // A field_type that is not a str, or a str not listed in FIELD_NAMES, leaves `f` empty and
    // raises ValueError showing str(field_type).
    if (PyUnicode_Check(field_type.ptr())) f = core::field_of(utf8_of(field_type));
    if (!f) raise_from(PyExc_ValueError, "Unknown field type: " + utf8_of(nb::str(field_type)));
    switch (*f) {
        // These three types share one encoding: an unsigned varint, so negative values raise
        // ValueError.
        case core::Field::ENUM: case core::Field::VOCAB_ID: case core::Field::VARINT: return varint_obj(out, value);
        case core::Field::FIXED_INT: {
            if (!is_int(value)) throw qh7::StructError("required argument is not an integer");
            qh7::u128 u;
            // An int that cannot be converted to u128, or one above 64 bits, is passed as
            // UINT64_MAX, which put_u32 refuses with its range StructError.
            return core::put_u32(out, int_to_u128(value, u) && u <= UINT64_MAX ? uint64_t(u) : UINT64_MAX);
        }
        case core::Field::DELTA_INT: case core::Field::TIMESTAMP_DELTA: {
            // Each delta type has one slot per state. Two DELTA_INT fields in the same spec
            // therefore take their differences against each other's last value.
            const std::string_view slot = core::delta_slot(*f);
            nb::str key(slot.data(), slot.size());
            if (state.is_none()) raise_from(PyExc_AttributeError, "'NoneType' object has no attribute 'get'");
            // A slot not yet set defaults to 0, so the first value is written as itself. Example:
            // 100, 105, 103 give diffs 100, 5, -2, which are written as zigzag 200, 10, 3.
            nb::object prev = state.attr("get")(key, 0);
            if (!is_int(value) || !is_int(prev))
                raise_from(PyExc_TypeError, std::string("unsupported operand type(s) for -: '") +
                                                Py_TYPE(value.ptr())->tp_name + "' and '" + Py_TYPE(prev.ptr())->tp_name + "'");
            // The difference is computed with Python subtraction, so ints of any size work and
            // there is no overflow.
            nb::object diff = nb::steal(PyNumber_Subtract(value.ptr(), prev.ptr()));
            if (!diff.is_valid()) throw nb::python_error();
            // The new value is stored before the difference is encoded, so the next record's delta
            // is taken from this one.
            if (PyObject_SetItem(state.ptr(), key.ptr(), value.ptr()) != 0) throw nb::python_error();
            return svarint_obj(out, diff);
        }
        // Raw bytes are written followed by a NUL terminator, so a value that itself contains a
        // zero byte cannot be told apart from its end.
        case core::Field::RAW_BYTES:
            append_bytes_like(out, value);
            out.push_back('\0');
    }
}

nb::bytes encode_records(nb::handle records, nb::handle field_specs, nb::handle state) {
    // Without a caller state, each call starts with a fresh dict, and every delta slot begins at
    // 0.
    nb::object st = state.is_none() ? nb::object(nb::dict()) : nb::borrow(state);
    // Unpack the field list once; every entry must hold exactly two items.
    std::vector<std::pair<nb::object, nb::object>> specs;
    // All specs are unpacked and validated before any record is encoded, so a malformed spec fails
    // without partial output.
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
        // A field missing from a record is encoded as 0 through get's default. Records are written
        // back to back, with fields in spec order and no separators.
        for (auto& [name, ft] : specs) field_into(out, get(name, zero), ft, st);
    }
    return to_bytes(out);
}

nb::tuple build_vocab(nb::handle items, nb::handle min_count) {
    // Counting uses a Python dict, so the items must be hashable, and first occurrence fixes their
    // insertion order.
    nb::dict counts;
    for (nb::handle it : items) {
        PyObject* cur = PyDict_GetItemWithError(counts.ptr(), it.ptr());
        if (!cur && PyErr_Occurred()) throw nb::python_error();
        long c = cur ? PyLong_AsLong(cur) : 0;
        if (PyDict_SetItem(counts.ptr(), it.ptr(), nb::int_(c + 1).ptr()) != 0) throw nb::python_error();
    }
    std::vector<std::pair<long, nb::object>> ranked;
    for (auto [k, v] : counts) ranked.emplace_back(nb::cast<long>(v), nb::borrow(k));
    // stable_sort by descending count keeps first-seen order among ties. Example: a, b, a, c gives
    // list [a, b, c] and map {a: 0, b: 1, c: 2}.
    std::stable_sort(ranked.begin(), ranked.end(), [](auto& a, auto& b) { return a.first > b.first; });
    nb::list lst;
    nb::dict map;
    long idx = 0;
    // count >= min_count as the interpreter compares (min_count may be any comparable value).
    long long threshold = 0;
    // An int min_count is compared natively. Any other value goes through Python's >= per count,
    // so its own comparison rules apply.
    bool native = PyLong_Check(min_count.ptr());
    if (native) {
        int overflow = 0;
        threshold = PyLong_AsLongLongAndOverflow(min_count.ptr(), &overflow);
        // A min_count past the long long range is clamped: a huge positive value then filters out
        // every item, and a huge negative one keeps them all.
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
    // The layout is the entry count as a varint, then each entry's UTF-8 text with a NUL
    // terminator.
    qh7::put_varint(out, uint64_t(nb::len(vocab_list)));
    for (nb::handle e : vocab_list) {
        // Entries that are not strings are written as their str() form.
        nb::object s = PyUnicode_Check(e.ptr()) ? nb::borrow(e) : nb::object(nb::str(e));
        append_bytes_like(out, s);
        out.push_back('\0');
    }
    return to_bytes(out);
}

nb::bytes compress_stream(nb::handle data, nb::handle preset) {
    // The preset is converted and the buffer view is taken while the GIL is held. Only the xz
    // compression itself runs without it.
    uint32_t p = xz_preset(preset);
    View v(data);
    std::string out;
    {
        nb::gil_scoped_release nogil;
        out = qh7::xz::compress(v.sv(), p);
    }
    return to_bytes(out);
}

// Development helper: returns (status, bytes used, decoded bytes, message) from the shared
// first-stream decoders.
nb::tuple first_stream(nb::handle data, int backend, uint64_t ceiling) {
    View v(data);
    core::FirstStream r;
    {
        nb::gil_scoped_release nogil;
        r = core::first_stream(v.sv(), backend, ceiling);
    }
    return nb::make_tuple(r.status, r.used, to_bytes(r.out), utf8_str(r.message));
}

// Component: a named byte stream with its xz form.
struct Component {
    // `compressed` stays None until compress() runs. comp_size and the ratio treat that state as
    // size 0.
    nb::object name, raw, compressed;
};

size_t comp_size(const Component& c) {
    if (c.compressed.is_none()) return 0;
    return nb::len(c.compressed);
}

// Wall-clock seconds as a double; only differences between two calls are used, as elapsed times.
double now() {
    using namespace std::chrono;
    return duration<double>(system_clock::now().time_since_epoch()).count();
}

// Every component is validated and copied before the file is built. A bad entry therefore raises
// before the output path is touched.
void write_qh7_file(nb::handle output_path, nb::handle components) {
    std::string path = path_of(output_path);
    std::vector<core::ComponentRecord> recs;
    for (nb::handle c : components) {
        core::ComponentRecord r;
        // Strict UTF-8: a name the reader could not decode is refused before anything is written.
        r.name = encode_strict(c.attr("name"), "utf-8");
        nb::object comp = c.attr("compressed");
        // None and objects without the buffer protocol both raise TypeError naming their type.
        if (comp.is_none() || !PyObject_CheckBuffer(comp.ptr()))
            raise_from(PyExc_TypeError, std::string("a bytes-like object is required, not '") +
                                            Py_TYPE(comp.ptr())->tp_name + "'");
        View v(comp);
        r.compressed = std::string(v.sv());
        nb::object rs = c.attr("raw_size");
        qh7::u128 u;
        // A raw_size that cannot be represented in 64 bits becomes UINT64_MAX, so
        // build_component_file raises its range StructError.
        if (!int_to_u128(rs, u) || u > UINT64_MAX) u = UINT64_MAX;
        r.raw_size = uint64_t(u);
        recs.push_back(std::move(r));
    }
    std::string file = core::build_component_file(recs);
    // The atomic write runs without the GIL; the file contents are already fully built at this
    // point.
    nb::gil_scoped_release nogil;
    qh7::io::write_atomic(path, file);
}

nb::list read_qh7_file(nb::handle input_path) {
    std::string path = path_of(input_path);
    // Reads the interpreter's assertion switch, so the magic and size checks run exactly when
    // Python asserts are enabled.
    bool check = assertions_on();
    // The guard caps the total decoded output at the module's configured limit for qh7_core.
    qh7::DecodeGuard guard("component file", max_decode_out("qh7_core"));
    std::vector<std::pair<std::string, std::string>> items;
    {
        // Reading and parsing run without the GIL. Python objects are only created after it is
        // held again.
        nb::gil_scoped_release nogil;
        std::string data = qh7::io::read_file(path);
        items = core::parse_component_file(data, check, guard);
    }
    nb::list out;
    for (auto& [n, d] : items) out.append(nb::make_tuple(utf8_str(n), to_bytes(d)));
    return out;
}

std::string text_of(nb::handle o) { return utf8_of(nb::str(o)); }

nb::object component_ratio(const Component& c) {
    size_t raw = nb::len(c.raw);
    // An empty raw stream returns the int 0 instead of a float, which avoids dividing by zero.
    if (raw == 0) return nb::int_(0);
    return nb::float_(double(comp_size(c)) / double(raw) * 100.0);
}

// The steps run in a fixed order: parse, build vocabularies, encode and compress each element
// type, write the file, report, then read the file back. The read-back raises before the OK line
// is printed if the file does not parse.
nb::object adapter_compress(nb::handle self, nb::handle input_path, nb::handle output_path, nb::handle preset) {
    double start = now();
    print(core::parsing_line(text_of(self.attr("name")), text_of(input_path)));
    nb::object parsed = self.attr("parse")(input_path);
    double pt = now() - start;
    print(core::parsed_line(nb::len(parsed), pt));

    nb::module_ core_mod = nb::module_::import_("qh7_core");
    std::vector<std::pair<nb::object, nb::object>> vocabs;
    // Each vocabulary is ranked with min_count 1. Only its ordered list is kept, and the index map
    // is discarded.
    nb::object vmap = self.attr("get_vocabs")();
    for (nb::handle kv : vmap.attr("items")()) {
        nb::object name = kv[0];
        // A min_count of 1 keeps every item that occurs, since every count is at least 1.
        nb::tuple ranked = build_vocab(kv[1], nb::int_(1));
        vocabs.emplace_back(name, ranked[1]);
    }
    nb::object specs = self.attr("get_field_specs")();
    nb::list comps;
    nb::object component_cls = core_mod.attr("Component");
    // each component compressed and reported as it is made
    auto add = [&](nb::handle name, nb::handle stream, bool vocab) {
        nb::object comp = component_cls(name, stream);
        comp.attr("compress")(preset);
        Component& c = nb::cast<Component&>(comp);
        print(core::component_line(text_of(name), nb::len(c.raw), comp_size(c), nb::cast<double>(component_ratio(c)), vocab));
        comps.append(comp);
    };
    // Element types follow the spec's order. Types that are absent from `parsed`, or that have no
    // records, produce no component.
    for (nb::handle kv : specs.attr("items")()) {
        nb::object et = kv[0], fields = kv[1];
        int has = PySequence_Contains(parsed.ptr(), et.ptr());
        if (has < 0) throw nb::python_error();
        if (!has) continue;
        nb::object recs = parsed[et];
        if (!qh7py::ops::truthy(recs)) continue;
        // A fresh state dict per element type makes every type's delta fields start from 0.
        add(et, encode_records(recs, fields, nb::dict()), false);
    }
    // Vocabulary components come after all record components and are named "vocab_" followed by
    // the vocabulary's name.
    for (auto& [name, lst] : vocabs) add(utf8_str(core::vocab_component(text_of(name))), encode_vocab(lst), true);
    // Writing and reading go through the module's attributes, so they are looked up at call time
    // rather than bound here.
    core_mod.attr("write_qh7_file")(output_path, comps);
    long long out_size = qh7::io::file_size(path_of(output_path));
    for (const std::string& line : core::output_lines(out_size, now() - start)) print(line);
    // Decoding the file back with the assertion checks counts as the integrity check; its result
    // is discarded.
    core_mod.attr("read_qh7_file")(output_path);
    print(core::INTEGRITY_OK);
    return nb::int_(out_size);
}

void print_results(nb::handle label, nb::handle input_size, nb::handle output_size, nb::handle baseline_size) {
    using R = core::ResultsTable;
    // Each row maps to one of the three handles passed in. The callbacks capture these handles and
    // convert them only when the table asks.
    auto size = [=](R::Row r) { return r == R::INPUT ? input_size : r == R::OUTPUT ? output_size : baseline_size; };
    R t;
    t.grouped = [=](R::Row r) { return utf8_of(nb::str("{:,}").attr("format")(size(r))); };
    t.value = [=](R::Row r) { return nb::cast<double>(nb::float_(size(r))); };
    t.label = [=] { return text_of(label); };
    // Both None and a falsy baseline, such as 0, drop the baseline line and the comparison.
    t.has_baseline = [=] { return !baseline_size.is_none() && PyObject_IsTrue(baseline_size.ptr()); };
    t.out = [](const std::string& line) { print(line); };
    core::results_table(t);
}

// Holds no state of its own; dynamic_attr lets subclasses and instances carry their own
// attributes.
struct Adapter {};

}  // namespace

NB_MODULE(qh7_core, m) {
    // Sets up the module, including the decode-size limit that read_qh7_file uses.
    install(m);
    init_max_decode_out(m);
    // Each field type becomes a module constant whose value is its own name, the string field_into
    // looks up.
    for (std::string_view ft : core::FIELD_NAMES) m.attr(std::string(ft).c_str()) = nb::str(ft.data(), ft.size());
    // .none() lets None reach the functions themselves, so they raise their own TypeError or
    // ValueError instead of nanobind rejecting the argument.
    m.def("encode_varint", &bytes_of<varint_obj, nb::handle>, nb::arg("value").none());
    m.def("encode_signed_varint", &bytes_of<svarint_obj, nb::handle>, nb::arg("value").none());
    m.def("encode_field", &bytes_of<field_into, nb::handle, nb::handle, nb::handle>, nb::arg("value").none(), nb::arg("field_type").none(),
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
                 // A new Component holds the given name and data as its raw stream, with no
                 // compressed form yet.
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

    m.attr("MAGIC") = to_bytes(core::FRM_MAGIC);
    m.def("write_qh7_file", &write_qh7_file, nb::arg("output_path").none(), nb::arg("components").none());
    m.def("read_qh7_file", &read_qh7_file, nb::arg("input_path").none());


    // The base class leaves parse and get_field_specs to subclasses, which raise
    // NotImplementedError if not overridden. get_vocabs defaults to an empty dict, and compress
    // runs adapter_compress.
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
    // Subclasses override this name; it labels the "[name] Parsing" line.
    adapter.attr("name") = "base";
    m.def("print_results", &print_results, nb::arg("label").none(), nb::arg("input_size").none(),
          nb::arg("output_size").none(), nb::arg("baseline_size").none() = nb::none(), "Print comparison table.");
}
