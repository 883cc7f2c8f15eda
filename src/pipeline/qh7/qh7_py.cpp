// Bindings of qh7: the module constants and error class, the back-ends, packed stream sets,
// the integrity trailer, the codec registry, the line chunks of the streaming road, the work one
// step of `qh7 compress auto` leaves for the next, and the module itself (its roads are bound in
// qh7_roads_py.cpp, structural sniffing and automatic codec selection in qh7_select_py.cpp).
//
// Calls from one of these functions to another go through the module's attribute of that
// name at call time, so a caller can replace any of them; the byte work itself is C++ (qh7.hpp).
#include <nanobind/nanobind.h>
#include <nanobind/stl/string.h>
#include <algorithm>
#include <memory>
#include <optional>
#include <string>
#include <vector>
#include "common/errors.hpp"
#include "common/fileio.hpp"
#include "common/lines.hpp"
#include "common/paths.hpp"
#include "common/pool.hpp"
#include "common/sha256.hpp"
#include "common/spool.hpp"
#include "common/textfmt.hpp"
#include "common/xz.hpp"
#include "format/codec_table.hpp"
#include "py/binding_kit.hpp"
#include "qh7.hpp"
#include "qh7_input.hpp"
#include "qh7_restore.hpp"
#include "qh7_select.hpp"
#include "qh7_compress.hpp"
#include "qh7_stream.hpp"
#include "qh7_cli_py.hpp"
#include "pipeline_glue_py.hpp"
#include "auto_carryover_py.hpp"
#include "qh7_select_py.hpp"

namespace nb = nanobind;
using namespace qh7py;
namespace pl = qh7::pl;

using namespace qh7bind;

namespace qh7bind {

namespace codecs = qh7::codecs;

nb::str name_str(const codecs::Codec& c) { return nb::str(c.name.data(), c.name.size()); }

bool raw_waits(nb::handle path) {
    const std::optional<std::string> in = unless_raised([&] { return path_of(path); });
    const long long size = in ? pl::regular_size(*in) : -1;
    return size >= 0 && uint64_t(size) >= tunable_u64("_RAW_WAIT_FROM");
}

// The name a report gives an input: its path's last part (bytes shown as the interpreter shows them).
std::string basename_text(nb::handle path) {
    nb::object p = nb::steal(PyOS_FSPath(path.ptr()));
    if (!p.is_valid()) throw nb::python_error();
    if (PyBytes_Check(p.ptr())) {
        std::string name = qh7::paths::basename(std::string_view(PyBytes_AS_STRING(p.ptr()), size_t(PyBytes_GET_SIZE(p.ptr()))));
        return str_of(nb::bytes(name.data(), name.size()));
    }
    return qh7::paths::basename(str_of(p));
}

// ---- back-ends --------------------------------------------------------------------------

uint64_t backend_ceiling() { return tunable_u64("_MAX_BACKEND_OUT"); }

nb::bytes backend_compress_py(nb::handle data, nb::handle backend, nb::handle preset) {
    int64_t b = backend_id(backend);
    Buf d(data);
    pl::Preset p = raw_preset(preset, b);
    std::string out;
    {
        nb::gil_scoped_release g;
        out = pl::backend_compress(d.sv, b, p);
    }
    return to_bytes(out);
}

nb::bytes backend_decompress_py(nb::handle data, nb::handle backend) {
    int64_t b = backend_id(backend);
    Buf d(data);
    uint64_t ceiling = backend_ceiling();
    std::string out;
    {
        nb::gil_scoped_release g;
        out = pl::backend_decompress(d.sv, b, ceiling);
    }
    return to_bytes(out);
}

// ---- packed stream set ------------------------------------------------------------------

nb::tuple pack_finish(PackJob& j) {
    nb::dict report;
    for (size_t i = 0; i < j.items.size(); ++i)
        report[j.keys[i]] = nb::make_tuple(nb::int_(j.items[i].data.size()), nb::int_(j.lens[i]));
    return nb::make_tuple(to_bytes(j.packed), report);
}

nb::tuple pack_py(nb::handle streams, nb::handle preset, nb::handle backend, nb::handle stored) {
    PackJob j;
    pack_prepare(j, streams, backend, stored);
    if (original("_backend_compress")) {
        j.p = preset_for(preset, j.need_xz, j.need_zstd);
        unsigned workers = qh7::encode_workers();
        nb::gil_scoped_release g;
        pack_run(j, workers);
    } else {
        nb::object bc = attr("_backend_compress");
        j.packed = pl::pack_with(j.items, [&](const pl::PackItem& it) {
            return std::string(Buf(bc(to_bytes(it.data), nb::int_(it.backend), preset)).sv);
        }, &j.lens);
    }
    return pack_finish(j);
}

nb::dict unpack_py(nb::handle blob, nb::handle pos_obj) {
    Buf b(blob);
    size_t pos = 0;
    if (!is_int(pos_obj)) raise_from(PyExc_TypeError, "pos must be an integer");
    qh7::i128 pv;
    if (!int_to_i128(pos_obj, pv) || pv < 0 || pv > qh7::i128(b.sv.size())) pos = b.sv.size() + 1;
    else pos = size_t(pv);
    std::exception_ptr failure;
    std::vector<pl::PackedEntry> entries;
    std::vector<std::string> bodies;
    if (original("_backend_decompress")) {
        uint64_t ceiling = backend_ceiling();
        unsigned workers = qh7::env_workers("QH7_DECODE_WORKERS");
        nb::gil_scoped_release g;
        entries = pl::unpack_headers(b.sv, pos, failure);
        bodies = pl::decode_bodies(entries, ceiling, workers);
    } else {
        entries = pl::unpack_headers(b.sv, pos, failure);
        nb::object bd = attr("_backend_decompress");
        for (auto& e : entries) {
            Buf r(bd(to_bytes(e.body), nb::int_(e.backend)));
            bodies.emplace_back(r.sv);
        }
    }
    if (failure) std::rethrow_exception(failure);
    nb::dict d;
    for (size_t i = 0; i < entries.size(); ++i) d[utf8_str(entries[i].name)] = to_bytes(bodies[i]);
    return d;
}

// ---- integrity trailer ------------------------------------------------------------------

nb::bytes append_integrity_py(nb::handle archive, nb::handle source) {
    Buf a(archive), s(source);
    std::string out;
    {
        nb::gil_scoped_release g;
        out = pl::append_integrity(a.sv, s.sv);
    }
    return to_bytes(out);
}

nb::tuple split_integrity_py(nb::handle archive) {
    Buf a(archive);
    std::string_view digest;
    std::string_view core = pl::split_integrity(a.sv, &digest);
    if (core.size() == a.sv.size()) return nb::make_tuple(to_bytes(core), nb::none());
    return nb::make_tuple(to_bytes(core), to_bytes(digest));
}

// A failed output is removed only when it is a regular file: /dev/null and FIFOs stay.
void remove_quietly(const std::string& path) { qh7::io::remove_output(path); }

void verify_integrity_py(nb::handle decoded, nb::handle expected, nb::handle output_path) {
    if (expected.is_none()) {
        print(pl::NO_HASH_LINE);
        return;
    }
    Buf d(decoded), e(expected);
    std::string dig;
    {
        nb::gil_scoped_release g;
        dig = qh7::sha256_bytes(d.sv);
    }
    if (dig != e.sv) {
        remove_quietly(path_of(output_path));
        throw qh7::QH7Error(pl::INTEGRITY_FAILED);
    }
    print(pl::VERIFIED_LINE);
}

nb::object codec_id_py(nb::handle path) {
    nb::object head;
    try {
        nb::object f = nb::module_::import_("builtins").attr("open")(path, "rb");
        try {
            head = f.attr("read")(5);
        } catch (...) {
            f.attr("close")();
            throw;
        }
        f.attr("close")();
    } catch (nb::python_error& e) {
        if (e.matches(PyExc_OSError)) return nb::none();
        throw;
    }
    std::optional<uint8_t> id = pl::codec_id_of_head(Buf(head).sv);
    return id ? nb::object(nb::int_(*id)) : nb::none();
}

bool is_queryable_py(nb::handle path) {
    nb::object id = attr("qh7_codec_id")(path);
    if (id.is_none()) return false;
    for (const codecs::Codec& c : codecs::TABLE)
        if (c.queryable && py_eq(id, nb::int_(c.id))) return true;
    return false;
}

// ---- codec registry ---------------------------------------------------------------------

nb::object make_codec_py(nb::handle domain, nb::handle template_csv, nb::handle delimiter, nb::handle quote_aware,
                         nb::handle row_group, nb::handle bloom, nb::handle block_backend) {
    const codecs::Codec* hit = nullptr;
    for (const codecs::Codec& c : codecs::TABLE)
        if (!hit && py_eq(domain, name_str(c))) hit = &c;
    if (!hit) raise_from(PyExc_ValueError, "unknown domain: " + str_of(domain));
    std::string cls(hit->cls);
    nb::object klass = hit->bound_in_qh7 ? attr(cls.c_str())
                                         : nb::module_::import_(std::string(hit->module).c_str()).attr(cls.c_str());
    nb::object obj;
    switch (hit->make) {
        case codecs::Make::PLAIN: obj = klass(); break;
        case codecs::Make::TEMPLATES: obj = klass(template_csv); break;
        case codecs::Make::DELIMITED: obj = klass(delimiter, quote_aware); break;
        case codecs::Make::QCOLUMNAR:
            obj = klass(delimiter, row_group, nb::arg("bloom") = bloom, nb::arg("quote_aware") = quote_aware);
            break;
        case codecs::Make::ROW_GROUP: obj = klass(row_group); break;
    }
    if (hit->queryable) obj.attr("block_backend") = block_backend;
    return obj;
}

// The codec-id byte of a domain, from the module's CODEC_ID (KeyError for a domain it lacks).
uint8_t codec_id_of(nb::handle domain) {
    nb::object id = attr("CODEC_ID")[domain];
    qh7::i128 v;
    if (!is_int(id) || !int_to_i128(id, v) || v < 0 || v > 255) raise_from(PyExc_ValueError, "bytes must be in range(0, 256)");
    return uint8_t(v);
}

// ---- framed streaming file --------------------------------------------------------------

// An input read once through a spool (see common/spool.hpp), as the streaming road takes it.
struct Qh7SpooledInput {
    std::shared_ptr<qh7spool::InputSpool> spool;
};

// Lazy chunker: whole lines of a path or of a spooled input (pl::LineChunker), or of any
// iterable of byte lines (never closed here).
struct Qh7LineChunks {
    nb::object src;
    nb::object iter;
    std::optional<pl::LineChunker> file;  // a path's or a spool's
    bool done = false;
    uint64_t chunk_lines = 0;
};

nb::object line_chunks_py(nb::handle src, nb::handle chunk_lines) {
    nb::object cls = attr("_LineChunks");
    return cls(src, chunk_lines);
}

nb::object chunks_next(Qh7LineChunks& self) {
    if (self.done) throw nb::stop_iteration();
    if (self.file) {
        std::string chunk;
        bool got;
        {
            nb::gil_scoped_release g;
            got = self.file->next(chunk);
        }
        // An input may never end (a device): Ctrl-C is seen between chunks.
        if (PyErr_CheckSignals() != 0) throw nb::python_error();
        if (!got) {
            self.done = true;
            throw nb::stop_iteration();
        }
        return to_bytes(chunk);
    }
    if (!self.iter.is_valid()) self.iter = nb::iter(self.src);
    nb::list pending;
    uint64_t want = self.chunk_lines ? self.chunk_lines : 1;
    while (uint64_t(nb::len(pending)) < want) {
        PyObject* line = PyIter_Next(self.iter.ptr());
        if (!line) {
            if (PyErr_Occurred()) throw nb::python_error();
            break;
        }
        pending.append(nb::steal(line));
    }
    if (nb::len(pending) == 0) {
        self.done = true;
        throw nb::stop_iteration();
    }
    return nb::bytes("").attr("join")(pending);
}

nb::tuple chunk_to_lines_py(nb::handle chunk) {
    Buf c(chunk);
    bool tnl = false;
    nb::list out;
    for (auto p : qh7::lines::split_lines(c.sv, tnl)) out.append(latin1_str(p));
    return nb::make_tuple(out, nb::bool_(tnl));
}

}  // namespace qh7bind

namespace qh7cli {
nb::object spooled_input(std::shared_ptr<qh7spool::InputSpool> spool) {
    return nb::cast(Qh7SpooledInput{std::move(spool)});
}
}  // namespace qh7cli

namespace qh7reuse {

void prefetch_raw(nb::handle path, nb::handle backend, nb::handle preset, bool in_memory) {
    // (the in-memory road makes the RAW candidate of a large input after the structured one)
    if (!original("_backend_compress") || (in_memory && raw_waits(path))) return;
    int64_t b = backend_id(backend);
    if (b < 0 || b > 255) return;
    // (a preset or path that does not convert: compress meets the same value and reports it)
    std::optional<pl::Preset> p = unless_raised([&] { return raw_preset(preset, b); });
    std::optional<std::string> in = p ? unless_raised([&] { return path_of(path); }) : std::nullopt;
    if (in) g_prefetch.start(*in, b, *p);
}

void mark_start() { pl::mark_work_start(); }

bool too_large_to_hold(nb::handle path) {
    const std::optional<std::string> in = unless_raised([&] { return path_of(path); });
    // (not a path: the in-memory road reports what it meets)
    return in && pl::too_large_to_hold(*in, tunable("_IN_MEMORY_FACTOR"));
}

void hint_pack(nb::handle backend, nb::handle preset) {
    delete g_hint;
    g_hint = new PackHint{nb::borrow(backend), nb::borrow(preset)};
}

bool one_chunk(nb::handle path, nb::handle chunk_lines) {
    qh7::u128 cl;
    if (!is_int(chunk_lines) || !int_to_u128(chunk_lines, cl)) return false;
    const std::optional<std::string> in = unless_raised([&] { return path_of(path); });
    if (!in) return false;  // an open stream: its length is not known beforehand
    nb::gil_scoped_release g;
    return pl::fits_one_chunk(*in, uint64_t(std::min<qh7::u128>(cl, UINT64_MAX)));
}

namespace {
bool g_workers_set = false;  // size_to_input set QH7_ENCODE_WORKERS for this compress
}

void size_to_input(nb::handle path, bool streamed) {
    const std::optional<std::string> in = unless_raised([&] { return path_of(path); });
    const long long size = in ? pl::regular_size(*in) : -1;  // (an open stream: its length is not known)
    if (size < 0) return;
    if (pl::apply_sizing(uint64_t(size), streamed, streamed ? UINT64_MAX : tunable_u64("_RAW_WAIT_FROM")))
        g_workers_set = true;
}

void clear() {
    pl::clear_work_start();
    g_prefetch.drop();
    delete g_hint;
    g_hint = nullptr;
    delete g_keep;
    g_keep = nullptr;
    pl::unsize(g_workers_set);
    g_workers_set = false;
}

}  // namespace qh7reuse

QH7_MODULE(qh7, m) {
    g_module = m.ptr();
    // The error class first, so that every error translated from here on finds it.
    PyObject* err = PyErr_NewExceptionWithDoc(
        "qh7.QH7Error", "Malformed/untrusted QH-7 input -- rejected cleanly (never a raw traceback).",
        PyExc_ValueError, nullptr);
    if (!err) throw nb::python_error();
    m.attr("QH7Error") = nb::steal(err);
    qh7py::install(m);

    // The codec classes and the varint helpers live in modules of their own, loaded when a name
    // is first asked for (and then kept on this module), so a command loads only the codecs it
    // uses. The reader of queryable archives may be missing: its error class is then none.
    m.def("__getattr__", [](nb::handle name) -> nb::object {
        std::string n = PyUnicode_Check(name.ptr()) ? utf8_of(nb::str(name)) : std::string();
        nb::handle mod(g_module);
        for (const pl::LazyAttr& l : pl::lazy_attrs()) {
            if (n != l.name) continue;
            nb::object v;
            try {
                v = nb::module_::import_(std::string(l.module).c_str()).attr(std::string(l.attr).c_str());
            } catch (nb::python_error& e) {
                if (n != pl::LAZY_MAY_FAIL || !e.matches(PyExc_Exception)) throw;
                v = nb::tuple();
            }
            nb::setattr(mod, name, v);
            return v;
        }
        PyErr_Format(PyExc_AttributeError, "module 'qh7' has no attribute %R", name.ptr());
        throw nb::python_error();
    }, nb::arg("name"));

    m.attr("MAGIC") = to_bytes(pl::MAGIC);
    m.attr("MAGIC_STREAM") = to_bytes(pl::MAGIC_STREAM);
    m.attr("INTEG_MAGIC") = to_bytes(pl::INTEG_MAGIC);
    nb::dict codec_id, id_domain;
    for (const codecs::Codec& c : codecs::TABLE) codec_id[name_str(c)] = int(c.id);
    for (const codecs::Codec& c : codecs::TABLE) id_domain[nb::int_(c.id)] = name_str(c);
    m.attr("CODEC_ID") = codec_id;
    m.attr("ID_DOMAIN") = id_domain;
    nb::object streamable = nb::steal(PySet_New(nullptr));
    for (const codecs::Codec& c : codecs::TABLE)
        if (c.streamable && PySet_Add(streamable.ptr(), name_str(c).ptr()) != 0) throw nb::python_error();
    m.attr("STREAMABLE") = streamable;
    // The tunables, each as its plain default (qh7_select.hpp, qh7_input.hpp) until replaced.
    m.attr("_AUTO_SLICE") = qh7::select::AUTO_SLICE;
    for (const pl::ModuleNumber& n : pl::module_numbers()) m.attr(std::string(n.name).c_str()) = n.value;
    qh7py::init_max_decode_out(m);
    m.attr("QH7_VERSION") = "0.2.3";

    nb::object B_XZ = nb::int_(0);
    m.def("_backend_compress", &backend_compress_py, nb::arg("data"), nb::arg("backend"), nb::arg("preset"));
    m.def("_backend_decompress", &backend_decompress_py, nb::arg("data"), nb::arg("backend"));
    m.def("pack", &pack_py, nb::arg("streams"), nb::arg("preset") = 9, nb::arg("backend") = B_XZ,
          nb::arg("stored").none() = nb::tuple());
    m.def("unpack", &unpack_py, nb::arg("blob"), nb::arg("pos") = 0);
    m.def("_append_integrity", &append_integrity_py, nb::arg("archive"), nb::arg("source"));
    m.def("_split_integrity", &split_integrity_py, nb::arg("archive"));
    m.def("_verify_integrity", &verify_integrity_py, nb::arg("decoded"), nb::arg("expected").none(),
          nb::arg("output_path"));
    m.def("qh7_codec_id", &codec_id_py, nb::arg("path"));
    m.def("is_queryable_qh7", &is_queryable_py, nb::arg("path"));
    m.def("make_codec", &make_codec_py, nb::arg("domain"), nb::arg("template_csv").none() = nb::none(),
          nb::arg("delimiter").none() = ",", nb::arg("quote_aware").none() = false, nb::arg("row_group").none() = nb::none(),
          nb::arg("bloom").none() = false, nb::arg("block_backend").none() = "auto");
    roads_register(m);

    nb::class_<Qh7SpooledInput>(m, "_SpooledInput");
    nb::class_<Qh7LineChunks>(m, "_LineChunks")
        .def("__init__",
             [](Qh7LineChunks* self, nb::handle src, nb::handle chunk_lines) {
                 new (self) Qh7LineChunks();
                 self->src = nb::borrow(src);
                 qh7::u128 cl = 0;
                 if (!is_int(chunk_lines) || !int_to_u128(chunk_lines, cl) || cl > UINT64_MAX)
                     raise_from(PyExc_ValueError, "chunk_lines must be a whole number of at least 0");
                 self->chunk_lines = uint64_t(cl);
                 if (nb::isinstance<Qh7SpooledInput>(src)) {
                     std::shared_ptr<qh7spool::InputSpool> spool = nb::cast<Qh7SpooledInput&>(src).spool;
                     uint64_t cap = nb::cast<uint64_t>(attr("_SPOOL_CHUNK_BYTES"));
                     self->file.emplace(std::move(spool), self->chunk_lines, size_t(cap ? cap : 1));
                 } else if (PyUnicode_Check(src.ptr()) || PyBytes_Check(src.ptr()) ||
                            PyObject_HasAttrString(src.ptr(), "__fspath__")) {
                     self->file.emplace(path_of(src), self->chunk_lines);
                 }
             })
        .def("__iter__", [](nb::handle self) { return nb::borrow(self); })
        .def("__next__", &chunks_next)
        .def("close", [](Qh7LineChunks& self) {
            if (self.file) self.file->close();
            self.done = true;
        });
    m.def("_line_chunks", &line_chunks_py, nb::arg("src"), nb::arg("chunk_lines"));
    m.def("_chunk_to_lines", &chunk_to_lines_py, nb::arg("chunk"));
    // What this module's xz encoders (the RAW candidate, the packing, the trials') may hold at
    // once, in bytes (0: no bound); returns the bound it replaces. For a server that sizes an
    // encode to its input.
    m.def("_encoder_budget", [](uint64_t bytes) {
        uint64_t old = qh7::xz::encoder_budget();
        qh7::xz::set_encoder_budget(bytes);
        return old;
    }, nb::arg("bytes"));

    qh7_select_register(m);

    nb::dict originals;
    for (const char* name : {"_backend_compress", "_backend_decompress", "_verify_integrity", "pack", "unpack",
                             "_append_integrity", "make_codec", "_trial_size"})
        originals[name] = m.attr(name);
    m.attr("_ORIGINALS") = originals;
    g_originals = originals.ptr();
    qh7_cli_register(m);
}
