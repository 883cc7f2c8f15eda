/*
 * Converts between a Python mapping of stream names to bytes-like values and one serialized blob
 * made by qh7::blob. blob_serialize checks and encodes every name before taking any buffer view,
 * then serializes with the GIL released and returns the blob with each stream's raw and compressed
 * lengths. blob_deserialize decodes under a DecodeGuard whose ceiling is read from the module at
 * each call.
 */
#include "blob_py.hpp"
#include <memory>
#include "../common/decode_guard.hpp"
#include "../common/pool.hpp"
#include "binding_kit.hpp"

namespace qh7py {

nb::tuple blob_serialize(nb::handle streams, nb::handle preset, const std::vector<std::string>& fixed,
                         qh7::blob::Names enc) {
    std::vector<nb::object> keys;
    // With `fixed` empty the keys are the mapping's own, in its iteration order; otherwise `fixed`
    // gives the names and their order.
    if (fixed.empty()) {
        for (nb::handle k : streams) keys.push_back(nb::borrow(k));
    } else {
        for (const auto& n : fixed) keys.push_back(utf8_str(n));
    }
    std::vector<std::string> names;
    // View can be neither copied nor moved, so each sits behind a unique_ptr; every buffer stays
    // held until serialize returns, since `items` points into them.
    std::vector<std::unique_ptr<View>> views;
    std::vector<std::pair<std::string_view, std::string_view>> items;
    names.reserve(keys.size());
    for (auto& k : keys) {
        if (!PyUnicode_Check(k.ptr()))
            raise_from(PyExc_TypeError, std::string("stream name must be str, not '") + Py_TYPE(k.ptr())->tp_name + "'");
        names.push_back(encode_strict(k, qh7::blob::codec_name(enc)));
    }
    for (auto& k : keys) {
        nb::object o = streams[k];
        if (!PyObject_CheckBuffer(o.ptr()))
            raise_from(PyExc_TypeError, std::string("a bytes-like object is required, not '") +
                                            Py_TYPE(o.ptr())->tp_name + "'");
        views.push_back(std::make_unique<View>(o));
    }
    for (size_t i = 0; i < keys.size(); ++i) items.emplace_back(names[i], views[i]->sv());
    uint32_t p = xz_preset(preset);
    std::vector<qh7::blob::Sizes> sizes;
    std::string blob;
    {
        nb::gil_scoped_release nogil;
        blob = qh7::blob::serialize(items, p, qh7::hardware_workers(), sizes);
    }
    nb::dict sz;
    // Each key maps to (raw_len, comp_len) from `sizes` at the same position.
    for (size_t i = 0; i < keys.size(); ++i) sz[keys[i]] = nb::make_tuple(sizes[i].raw_len, sizes[i].comp_len);
    return nb::make_tuple(to_bytes(blob), sz);
}

nb::dict blob_deserialize(nb::handle blob, qh7::blob::Names enc, const char* module, const char* codec) {
    qh7::DecodeGuard guard(codec, max_decode_out(module));
    View v(blob);
    std::vector<std::pair<std::string, std::string>> entries;
    {
        nb::gil_scoped_release nogil;
        entries = qh7::blob::deserialize(v.sv(), enc, &guard);
    }
    nb::dict d;
    // A stored name that is invalid in the encoding raises UnicodeDecodeError instead of being
    // altered.
    for (auto& [n, b] : entries) d[decode_strict(n, qh7::blob::codec_name(enc))] = to_bytes(b);
    return d;
}

}  // namespace qh7py
