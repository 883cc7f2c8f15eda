// Bindings of qh7: the module constants and error class, the back-ends, packed stream sets,
// the integrity trailer, the verified compress and decompress paths, the framed streaming
// file, the bounded-memory queryable compress, structural sniffing, automatic codec selection
// and the codec registry.
//
// Calls from one of these functions to another go through the module's attribute of that
// name at call time, so a caller can replace any of them; the byte work itself is C++ (qh7.hpp).
#include <malloc.h>
#include <nanobind/nanobind.h>
#include <nanobind/stl/string.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <functional>
#include <optional>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>
#include "common/errors.hpp"
#include "common/fileio.hpp"
#include "common/lines.hpp"
#include "common/paths.hpp"
#include "common/pool.hpp"
#include "common/sha256.hpp"
#include "common/textfmt.hpp"
#include "common/trial_bound.hpp"
#include "common/tmpwrite.hpp"
#include "common/varint.hpp"
#include "common/xz.hpp"
#include "common/zstd.hpp"
#include "py/binding_kit.hpp"
#include "py/native_frame.hpp"
#include "qh7.hpp"
#include "qh7_frames.hpp"
#include "qh7_input.hpp"
#include "qh7_restore.hpp"
#include "qh7_verdict.hpp"
#include "qh7_stream.hpp"
#include "qh7_compress.hpp"
#include "qh7_decompress.hpp"
#include "qh7_cli_py.hpp"
#include "pipeline_glue_py.hpp"
#include "auto_carryover_py.hpp"
#include "qh7_select_py.hpp"
#include "common/spool.hpp"
#include "qh7_cli_internal_py.hpp"
#include "py/damage_messages.hpp"
#include "format/codec_table.hpp"
#include "format/format_raise.hpp"

namespace nb = nanobind;
using namespace qh7py;
namespace pl = qh7::pl;

using namespace qh7bind;

namespace {

namespace codecs = qh7::codecs;

nb::str name_str(const codecs::Codec& c) { return nb::str(c.name.data(), c.name.size()); }

double now() {
    return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// The start of the work a report's time covers: `t` itself, or the earlier moment the command
// line began this compress (the codec's selection and the RAW candidate started then).
double work_start(double t) {
    double s = g_work_start;
    g_work_start = 0;
    return s > 0 && s < t ? s : t;
}

// From the input size `_RAW_WAIT_FROM` on (15 MiB) the RAW candidate waits for the structured one:
// one xz -9 encoder over the whole input holds about ten times it, so beside the encoders of the
// packed streams the peak would be twice that. After it, the encoder runs against the structured
// length from its start.
uint64_t raw_wait_from() {
    nb::object v = attr("_RAW_WAIT_FROM");
    qh7::u128 n;
    if (!is_int(v) || !int_to_u128(v, n)) raise_from(PyExc_ValueError, "_RAW_WAIT_FROM must be a non-negative int");
    return uint64_t(std::min<qh7::u128>(n, UINT64_MAX));
}
bool raw_waits(nb::handle path) {
    std::string in;
    try {
        in = path_of(path);
    } catch (nb::python_error&) {
        return false;
    }
    struct stat st{};
    return ::stat(in.c_str(), &st) == 0 && S_ISREG(st.st_mode) && uint64_t(st.st_size) >= raw_wait_from();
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

uint64_t backend_ceiling() {
    nb::object v = attr("_MAX_BACKEND_OUT");
    qh7::u128 u;
    if (!is_int(v) || !int_to_u128(v, u)) raise_from(PyExc_ValueError, "_MAX_BACKEND_OUT must be a non-negative int");
    return u > UINT64_MAX ? UINT64_MAX : uint64_t(u);
}

nb::bytes backend_compress_py(nb::handle data, nb::handle backend, nb::handle preset) {
    int64_t b = backend_id(backend);
    Buf d(data);
    pl::Preset p = preset_for(preset, b != 1 && b != 2, b == 1);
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
        size_t n = j.items.size();
        std::vector<std::string> bodies(n);
        for (size_t i = 0; i < n; ++i) {
            nb::object body = bc(to_bytes(j.items[i].data), nb::int_(j.items[i].backend), preset);
            Buf bb(body);
            bodies[i].assign(bb.sv);
        }
        qh7::put_varint(j.packed, n);
        for (size_t i = 0; i < n; ++i) {
            qh7::put_varint(j.packed, j.items[i].name.size());
            j.packed.append(j.items[i].name);
            j.packed.push_back(char(j.items[i].backend));
            qh7::put_varint(j.packed, bodies[i].size());
            j.packed.append(bodies[i]);
            j.lens.push_back(bodies[i].size());
        }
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
    Buf h(head);
    if (h.sv.size() >= 5 && (h.sv.substr(0, 4) == pl::MAGIC || h.sv.substr(0, 4) == pl::MAGIC_STREAM))
        return nb::int_(uint8_t(h.sv[4]));
    return nb::none();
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

// ---- verified compress ------------------------------------------------------------------

[[noreturn]] void refuse(const char* line) {
    print(line);
    system_exit(2);
}

bool is_queryable_domain(nb::handle domain) {
    for (const codecs::Codec& c : codecs::TABLE)
        if (c.queryable && py_eq(domain, name_str(c))) return true;
    return false;
}

std::string right14(uint64_t v) { return qh7::fmt::right(qh7::fmt::grouped_u(v), 14); }

void write_whole(nb::handle output_path, std::string_view data) {
    std::string out = path_of(output_path);
    nb::gil_scoped_release g;
    qh7::io::write_atomic(out, data, true);  // on disk before it takes the output's name
}

// A decoder's output object as bytes the logic can hold without the GIL: the object is let go
// under the GIL wherever the last holder drops it.
struct HeldObject {
    nb::object obj;
    Buf buf;
};
struct HeldDrop {
    void operator()(const HeldObject* p) const {
        nb::gil_scoped_acquire g;
        delete p;
    }
};
pl::Held held(nb::handle o) {
    auto h = std::make_unique<HeldObject>();
    h->obj = nb::borrow(o);
    h->buf.set(o);
    std::string_view bytes = h->buf.sv;
    return pl::Held{bytes, std::shared_ptr<const void>(h.release(), HeldDrop{})};
}

// The object behind bytes held(): that very object; bytes made of them for any others.
nb::object object_of(const pl::Held& h) {
    if (h.owner)
        if (std::get_deleter<HeldDrop>(h.owner)) return static_cast<const HeldObject*>(h.owner.get())->obj;
    return to_bytes(h.bytes);
}

// The verified compress's codec objects and the module's functions, each called under the GIL.
class PyCompressOps final : public pl::CompressOps {
public:
    nb::handle domain, input_path, preset, max_lines, delimiter, backend;
    nb::object codec;
    std::unique_ptr<TrialKeep> kept;
    nb::object streams, stats, stored;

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
        if (bound) nb::delattr(codec, "_blocks_above");
        return source;
    }
    pl::Held pack(bool reused) override {
        nb::gil_scoped_acquire g;
        nb::object packed = pack_encoding(reused);
        kept.reset();
        // What the encode built beside the packed set (its streams, the codec's own state) is not
        // needed from here on: it goes before the check decodes and the RAW candidate is made.
        streams = nb::object();
        codec = nb::object();
        return held(packed);
    }
    uint8_t codec_id() override {
        nb::gil_scoped_acquire g;
        return codec_id_of(domain);
    }
    bool verify(const pl::Held& packed, const pl::Held& source) override {
        nb::gil_scoped_acquire g;
        nb::object checker = attr("make_codec")(domain, nb::arg("delimiter") = delimiter);
        Buf dec(checker.attr("decode")(attr("unpack")(object_of(packed), 0)));
        return dec.sv == source.bytes;
    }
    void drop_encoding() override {
        nb::gil_scoped_acquire g;
        release();
    }
    std::string raw_body(const pl::Held& source) override {
        nb::gil_scoped_acquire g;
        Buf body(attr("_backend_compress")(object_of(source), backend, preset));
        return std::string(body.sv);
    }
    bool raw_decodes(std::string_view body, const pl::Held& source) override {
        nb::gil_scoped_acquire g;
        Buf back(attr("_backend_decompress")(to_bytes(body), backend));
        return back.sv == source.bytes;
    }
    pl::Held with_integrity(const std::string& container, const pl::Held& source) override {
        nb::gil_scoped_acquire g;
        return held(attr("_append_integrity")(to_bytes(container), object_of(source)));
    }
    std::string stats_text() override {
        nb::gil_scoped_acquire g;
        return qh7py::repr(stats);
    }
    std::string name() override {
        nb::gil_scoped_acquire g;
        return basename_text(input_path);
    }
    void say(const std::string& line) override {
        nb::gil_scoped_acquire g;
        print(line);
    }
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
        bool hinted = reused && original("pack") && kept->hint_preset.is_valid() && py_eq(preset, kept->hint_preset) &&
                      py_eq(backend, kept->hint_backend);
        if (hinted && kept->pack_ahead) {
            std::shared_ptr<PackState> ps = kept->pack_ahead;
            {
                nb::gil_scoped_release r;
                std::unique_lock<std::mutex> lk(ps->mu);
                ps->cv.wait(lk, [&] { return ps->done; });
            }
            if (ps->ok) packed = to_bytes(ps->packed);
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
            std::vector<nb::object> kept_bodies;
            for (size_t i = 0; i < j.items.size(); ++i) {
                PyObject* e = PyDict_GetItemWithError(made.ptr(), j.keys[i].ptr());  // borrowed
                if (!e) {
                    if (PyErr_Occurred()) throw nb::python_error();
                    continue;
                }
                if (!PyTuple_Check(e) || PyTuple_GET_SIZE(e) != 3 || j.items[i].backend != pl::B_XZ || !j.need_xz) continue;
                nb::handle obj = PyTuple_GET_ITEM(e, 0), pre = PyTuple_GET_ITEM(e, 1), body = PyTuple_GET_ITEM(e, 2);
                qh7::u128 pv;
                if (!j.bufs[i].keep.is_valid() || j.bufs[i].keep.ptr() != obj.ptr() || !PyBytes_Check(body.ptr()) ||
                    !is_int(pre) || !int_to_u128(pre, pv) || pv > 9 ||
                    !qh7::xz::same_stream(uint32_t(pv), j.p.xz, j.items[i].data.size()))
                    continue;
                kept_bodies.push_back(nb::borrow(body));
                j.items[i].has_ready = true;
                j.items[i].ready = std::string_view(PyBytes_AS_STRING(body.ptr()), size_t(PyBytes_GET_SIZE(body.ptr())));
            }
            {
                const unsigned workers = qh7::encode_workers();
                nb::gil_scoped_release r;
                pack_run(j, workers);
            }
            packed = pack_finish(j)[0];
        }
        made = nb::object();
        if (!packed.is_valid())
            packed = attr("pack")(streams, nb::arg("preset") = preset, nb::arg("backend") = backend,
                                  nb::arg("stored") = stored)[0];
        return packed;
    }
};

// An optional value of the Python side, none where working it out raised.
template <class F>
auto unless_raised(F&& f) -> std::optional<decltype(f())> {
    try {
        return f();
    } catch (nb::python_error&) {
        return std::nullopt;
    }
}

nb::int_ compress_py(nb::handle domain, nb::handle input_path, nb::handle output_path, nb::handle preset,
                     nb::handle template_csv, nb::handle max_lines, nb::handle delimiter, nb::handle quote_aware,
                     nb::handle backend, nb::handle row_group, nb::handle bloom, nb::handle quiet,
                     nb::handle keep_queryable, nb::handle block_backend) {
    PyCompressOps ops;
    ops.codec = attr("make_codec")(domain, template_csv, delimiter, quote_aware, row_group,
                                   nb::arg("bloom") = bloom, nb::arg("block_backend") = block_backend);
    ops.domain = domain, ops.input_path = input_path, ops.preset = preset, ops.max_lines = max_lines;
    ops.delimiter = delimiter, ops.backend = backend;
    pl::CompressPlan plan;
    plan.t0 = work_start(pl::now_seconds());
    const int64_t b = plan.backend = backend_id(backend);
    ops.kept.reset(g_keep);
    g_keep = nullptr;
    plan.hint = std::move(g_raw_hint);  // a selection's word on this compress only
    g_raw_hint = RawHint{};
    plan.prefetch = &g_prefetch;
    plan.keep_queryable = truth(keep_queryable);
    plan.quiet = truth(quiet);
    plan.queryable = is_queryable_domain(domain);
    plan.native = original("_backend_compress");
    plan.in_path = unless_raised([&] { return path_of(input_path); });
    if (plan.keep_queryable && plan.queryable && !plan.quiet && plan.native) {
        plan.measure_xz = unless_raised([&] { return preset_for(preset, true, false).xz; });
        plan.measure_block = unless_raised([&] {
            nb::object mb = attr("_RAW_MEASURE_BLOCK");
            qh7::u128 mbv;
            if (!is_int(mb) || !int_to_u128(mb, mbv))
                raise_from(PyExc_ValueError, "_RAW_MEASURE_BLOCK must be a non-negative int");
            return size_t(std::min<qh7::u128>(mbv, SIZE_MAX));
        });
    }
    plan.raw_later = qh7::encode_workers() <= 1 || raw_waits(input_path);
    if (plan.native) plan.raw_preset = unless_raised([&] { return preset_for(preset, b != 1 && b != 2, b == 1); });
    TrialKeep* kept = ops.kept.get();
    if (kept && original("make_codec") && template_csv.is_none() && max_lines.is_none() && !truth(quote_aware) &&
        row_group.is_none() && !truth(bloom) && py_eq(block_backend, nb::str("auto")) && py_eq(domain, kept->domain) &&
        py_eq(delimiter, kept->delim) && (PyObject*)Py_TYPE(ops.codec.ptr()) == kept->codec_type.ptr()) {
        plan.kept = true;
        plan.kept_path = kept->path;
        plan.kept_data = held(kept->data);
        plan.kept_over_at = kept->over_at;
    }
    plan.may_bound = max_lines.is_none() && py_eq(domain, name_str(codecs::QCOLUMNAR)) && original("make_codec");
    plan.no_bound = g_no_bound;
    plan.domain = str_of(domain);
    std::optional<uint64_t> size;
    try {
        plan.out_path = path_of(output_path);
        nb::gil_scoped_release g;
        size = pl::verified_compress(plan, ops);
    } catch (const pl::Refused& r) {
        refuse(r.line.c_str());
    }
    if (size) return nb::int_(*size);
    // RAW is not shorter than the blocks made: the structured candidate is made whole after all.
    ops.release();
    g_no_bound = true;
    struct Reset {
        ~Reset() { g_no_bound = false; }
    } reset;
    g_work_start = plan.t0;
    return compress_py(domain, input_path, output_path, preset, template_csv, max_lines, delimiter, quote_aware,
                       backend, row_group, bloom, quiet, keep_queryable, block_backend);
}

// ---- decompress -------------------------------------------------------------------------

// The decompress road's codec objects and the module's functions, each called under the GIL.
class PyDecompressOps final : public pl::DecompressOps {
public:
    nb::handle input_path, output_path;
    bool quiet = false;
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
        attr("decompress_stream")(object_of(core), output_path, expected_object(expected));
    }
    size_t extract_bundle() override {
        nb::gil_scoped_acquire g;
        nb::object extract = nb::module_::import_("qh7_bundle").attr("extract");
        nb::object paths = quiet ? extract(input_path, output_path, nb::arg("quiet") = true)
                                 : extract(input_path, output_path);
        return nb::len(paths);
    }
    uint64_t raw_ceiling() override {
        nb::gil_scoped_acquire g;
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
        return qh7damage::decoding([&] {
            nb::object write = nb::cpp_function([&](nb::handle p) {
                Buf b(p);
                nb::gil_scoped_release r;
                piece(b.sv);
            });
            return nb::cast<uint64_t>(codec_.attr("_decode_to")(streams_, write));
        });
    }
    void verify_integrity(const pl::Held& decoded, const std::optional<pl::Held>& expected) override {
        nb::gil_scoped_acquire g;
        attr("_verify_integrity")(object_of(decoded), expected_object(expected), output_path);
    }
    void say(const std::string& line) override {
        nb::gil_scoped_acquire g;
        print(line);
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
    nb::gil_scoped_release g;
    pl::decompress(plan, ops);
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
    if (!self.iter.is_valid()) {
        PyObject* it = PyObject_GetIter(self.src.ptr());
        if (!it) throw nb::python_error();
        self.iter = nb::steal(it);
    }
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
    std::vector<std::string_view> pieces;
    qh7::lines::split(c.sv, '\n', pieces);
    bool tnl = !c.sv.empty() && c.sv.back() == '\n';
    if (tnl) pieces.pop_back();
    nb::list out;
    for (auto p : pieces) out.append(latin1_str(p));
    return nb::make_tuple(out, nb::bool_(tnl));
}

// Device and inode of a path or an open stream, when there is one.
bool file_identity(nb::handle src, dev_t& dev, ino_t& ino) {
    struct stat st{};
    if (PyUnicode_Check(src.ptr()) || PyBytes_Check(src.ptr()) || PyObject_HasAttrString(src.ptr(), "__fspath__")) {
        if (::stat(path_of(src).c_str(), &st) != 0) return false;
    } else {
        PyObject* fn = PyObject_GetAttrString(src.ptr(), "fileno");
        if (!fn) {
            PyErr_Clear();
            return false;
        }
        PyObject* r = PyObject_CallNoArgs(fn);
        Py_DECREF(fn);
        if (!r) {
            PyErr_Clear();
            return false;
        }
        long fd = PyLong_AsLong(r);
        Py_DECREF(r);
        if (fd == -1 && PyErr_Occurred()) {
            PyErr_Clear();
            return false;
        }
        if (::fstat(int(fd), &st) != 0) return false;
    }
    dev = st.st_dev;
    ino = st.st_ino;
    return true;
}

// The streaming compress's codec objects and the module's functions, each called under the GIL.
class PyStreamOps final : public pl::StreamOps {
public:
    nb::object input_path, chunk_lines, backend, preset, enc, chk;
    void start() override {
        nb::gil_scoped_acquire g;
        nb::object chunks = attr("_line_chunks")(input_path, chunk_lines);
        it_ = nb::steal(PyObject_GetIter(chunks.ptr()));
        if (!it_.is_valid()) throw nb::python_error();
        to_lines_ = attr("_chunk_to_lines");
        pack_ = attr("pack");
        unpack_ = attr("unpack");
    }
    bool next_chunk(pl::Held& chunk) override {
        nb::gil_scoped_acquire g;
        PyObject* ch = PyIter_Next(it_.ptr());
        if (!ch) {
            if (PyErr_Occurred()) throw nb::python_error();
            return false;
        }
        chunk = held(nb::steal(ch));
        return true;
    }
    pl::ChunkStreams encode(const pl::Held& chunk) override {
        nb::gil_scoped_acquire g;
        nb::object st = streams_of(chunk);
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
        Buf back(chk.attr("decode")(unpack_(object_of(packed))));
        return back.sv == chunk.bytes;
    }
    std::string raw(const pl::Held& chunk) override {
        nb::gil_scoped_acquire g;
        Buf rb(attr("_backend_compress")(object_of(chunk), backend, preset));
        return std::string(rb.sv);
    }
    void say(const std::string& line) override {
        nb::gil_scoped_acquire g;
        print(line);
    }

private:
    nb::object it_, to_lines_, pack_, unpack_;
    nb::object streams_of(const pl::Held& chunk) {
        nb::tuple lt = nb::borrow<nb::tuple>(to_lines_(object_of(chunk)));
        return nb::borrow<nb::tuple>(enc.attr("encode_lines")(lt[0], lt[1]))[0];
    }
};

nb::int_ compress_stream_py(nb::handle domain, nb::handle input_path, nb::handle output_path, nb::handle preset,
                            nb::handle chunk_lines, nb::handle delimiter, nb::handle quote_aware, nb::handle backend,
                            nb::handle label) {
    nb::object streamable = attr("STREAMABLE");
    int in = PySequence_Contains(streamable.ptr(), domain.ptr());
    if (in < 0) throw nb::python_error();
    if (!in) {
        nb::object sorted = nb::module_::import_("builtins").attr("sorted")(streamable);
        raise_from(PyExc_ValueError, "domain '" + str_of(domain) + "' does not support streaming (use " +
                                         qh7py::repr(nb::list(sorted)) + ")");
    }
    pl::StreamSettings s;
    s.out_path = path_of(output_path);
    {
        dev_t d1, d2;
        ino_t i1, i2;
        if (file_identity(input_path, d1, i1) && file_identity(output_path, d2, i2) && d1 == d2 && i1 == i2)
            raise_from(PyExc_ValueError, "input and output are the same file: " + s.out_path);
    }
    PyStreamOps ops;
    ops.enc = attr("make_codec")(domain, nb::arg("delimiter") = delimiter, nb::arg("quote_aware") = quote_aware);
    ops.chk = attr("make_codec")(domain, nb::arg("delimiter") = delimiter);
    s.t0 = work_start(pl::now_seconds());
    int64_t b = backend_id(backend);
    if (b < 0 || b > 255) raise_from(PyExc_ValueError, "bytes must be in range(0, 256)");
    if (!is_int(chunk_lines)) raise_from(PyExc_TypeError, "chunk_lines must be an integer");
    qh7::u128 cl;
    if (!int_to_u128(chunk_lines, cl) || cl > UINT64_MAX) raise_from(PyExc_ValueError, "chunk_lines must be at least 0");
    s.chunk_lines = uint64_t(cl);
    s.backend = uint8_t(b);
    s.codec_id = codec_id_of(domain);
    s.domain = str_of(domain);
    ops.input_path = nb::borrow(input_path);
    ops.chunk_lines = nb::borrow(chunk_lines);
    ops.backend = nb::borrow(backend);
    ops.preset = nb::borrow(preset);
    s.native = original("_backend_compress") && original("pack");
    if (s.native) s.raw_preset = preset_for(preset, b != 1 && b != 2, b == 1);
    s.workers = qh7::encode_workers();
    try {
        s.whole = pl::regular_size(path_of(input_path));
    } catch (nb::python_error&) {
        // lines of an iterable: no chunk is known to be the last
    }
    if (!label.is_none() && PyUnicode_Check(label.ptr()) && PyUnicode_GET_LENGTH(label.ptr()) > 0) s.name = str_of(label);
    else if (PyUnicode_Check(input_path.ptr()) || PyBytes_Check(input_path.ptr()) ||
             PyObject_HasAttrString(input_path.ptr(), "__fspath__"))
        s.name = basename_text(input_path);
    else s.name = "stream";
    uint64_t size;
    try {
        nb::gil_scoped_release g;
        size = pl::compress_stream(s, ops);
    } catch (const pl::Refused& r) {
        refuse(r.line.c_str());
    }
    return nb::int_(size);
}
// The codec objects that decode a framed file's stream sets: the module's codec on the calling
// thread, and for a domain decoded apart one codec per worker (or that codec's C++ decoder,
// which its module hands over in a capsule, py/native_frame.hpp).
class PyFrameCodec final : public pl::FrameCodec {
public:
    PyFrameCodec(std::string domain, nb::handle codec, bool apart)
        : domain_(std::move(domain)), codec_(nb::borrow(codec)), apart_(apart) {}
    bool apart() const override { return apart_; }
    bool make_workers(unsigned threads) override {
        nb::gil_scoped_acquire g;
        for (unsigned w = 0; w < threads; ++w) codecs_.push_back(attr("make_codec")(nb::str(domain_.c_str())));
        nb::handle cls = codecs_[0].type();
        native_cap_ = nb::getattr(cls, "_native_decode_to", nb::none());
        nb::object modname = nb::getattr(cls, "__module__", nb::none());
        if (PyCapsule_IsValid(native_cap_.ptr(), qh7py::NATIVE_FRAME_DECODER) && PyUnicode_Check(modname.ptr())) {
            native_ = static_cast<const qh7py::NativeFrameDecoder*>(
                PyCapsule_GetPointer(native_cap_.ptr(), qh7py::NATIVE_FRAME_DECODER));
            native_ceiling_ = qh7py::max_decode_out(str_of(modname).c_str());
        }
        return native_ != nullptr;
    }
    pl::Held decode(const std::vector<pl::PackedEntry>& entries, std::vector<std::string>& bodies,
                    unsigned w) override {
        nb::gil_scoped_acquire g;
        // The bytes objects are made under the GIL and filled without it.
        std::vector<nb::object> objs;
        for (auto& b : bodies) {
            PyObject* o = PyBytes_FromStringAndSize(nullptr, Py_ssize_t(b.size()));
            if (!o) throw nb::python_error();
            objs.push_back(nb::steal(o));
        }
        {
            nb::gil_scoped_release r;
            for (size_t k = 0; k < bodies.size(); ++k) {
                std::memcpy(PyBytes_AS_STRING(objs[k].ptr()), bodies[k].data(), bodies[k].size());
                std::string().swap(bodies[k]);
            }
        }
        nb::dict d;
        for (size_t k = 0; k < entries.size(); ++k) d[utf8_str(entries[k].name)] = objs[k];
        objs.clear();
        return held((w == CALLER ? codec_ : codecs_[w]).attr("decode")(d));
    }
    int decode_native(const std::vector<pl::PackedEntry>& entries, const std::vector<std::string>& bodies,
                      unsigned workers, void* ctx, void (*sink)(void*, std::string&&),
                      std::string& error) noexcept override {
        try {
            std::vector<std::string_view> views(native_->count);
            for (size_t k = 0; k < entries.size(); ++k)
                for (size_t j = 0; j < native_->count; ++j)
                    if (entries[k].name == native_->names[j]) views[j] = bodies[k];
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
    Buf b(blob);
    std::string_view v = b.sv;
    if (v.size() < 5) throw qh7::QH7Error("not an QH-7 file (only " + std::to_string(v.size()) + " bytes)");
    std::string domain = pl::domain_of_id(uint8_t(v[4]));
    qh7::format::BufferSource head(v, qh7::format::HEAD_LEN);
    qh7::u128 chunk_lines;  // the writer's; the frames say where each ends
    qh7::format::check(qh7::format::read_chunk_lines(head, chunk_lines), qh7::format::Door::PIPELINE);
    size_t pos = head.pos;
    nb::object codec = attr("make_codec")(domain);
    nb::object unpack = attr("unpack"), bdec = attr("_backend_decompress");
    qh7::Sha256 sha;
    std::string out = path_of(output_path);
    if (expected.is_none()) {
        // Every framed file is closed by its trailer: without one it is a cut copy.
        throw qh7::QH7Error(qh7::trailer::CUT);
    }
    qh7::io::TempFile tf = [&] {
        nb::gil_scoped_release g;
        return qh7::io::TempFile(out);
    }();
    const bool native = original("unpack") && original("_backend_decompress");
    if (native) {
        qh7damage::decoding([&] {
            const uint64_t ceiling = backend_ceiling();
            const unsigned pool = qh7::env_workers("QH7_DECODE_WORKERS");
            PyFrameCodec fc(domain, codec, pl::frames_decode_apart(domain) && original("make_codec"));
            nb::gil_scoped_release g;
            pl::decode_frames(v, pos, fc, ceiling, pool, tf, sha);
        });
    } else {
        // Through the module's attributes (any of which a caller may have replaced), in order.
        qh7damage::decoding([&] {
            pl::decode_frames_inline(
                v, pos, [&](std::string_view body, uint8_t be) { return held(bdec(to_bytes(body), nb::int_(be))); },
                [&](std::string_view set) { return held(codec.attr("decode")(unpack(to_bytes(set)))); }, tf, sha);
        });
    }
    print("[" + domain + "/stream] decompressed -> " + str_of(output_path));
    Buf e(expected);
    if (sha.digest_bytes() != e.sv) {
        tf.discard();
        throw qh7::QH7Error("INTEGRITY CHECK FAILED -- decoded stream does not match the embedded SHA-256; output discarded");
    }
    tf.commit(true);
    print("  integrity: SHA-256 verified (decode == original)");
}

// ---- bounded-memory queryable compress --------------------------------------------------

// The bounded-memory compress's codec objects and the module's functions, each called under the GIL.
class PyBoundedOps final : public pl::BoundedOps {
public:
    nb::handle domain, input_path, preset, delimiter, backend, row_group;
    nb::object codec, stats;
    pl::Held encode_packed() override {
        nb::gil_scoped_acquire g;
        nb::tuple t = three_items(codec.attr("encode_streaming")(input_path, nb::arg("row_group") = row_group));
        stats = t[1];
        return held(attr("pack")(t[0], nb::arg("preset") = preset, nb::arg("backend") = backend,
                                 nb::arg("stored") = stored_of(codec))[0]);
    }
    uint8_t codec_id() override {
        nb::gil_scoped_acquire g;
        return codec_id_of(domain);
    }
    bool open_checker() override {
        nb::gil_scoped_acquire g;
        checker_ = attr("make_codec")(domain, nb::arg("delimiter") = delimiter);
        return nb::hasattr(checker_, "_decode_to") && original("_append_integrity");
    }
    void decode_to(const pl::Held& packed, const std::function<void(std::string_view)>& piece) override {
        nb::gil_scoped_acquire g;
        nb::object check = nb::cpp_function([&](nb::handle p) {
            Buf pc(p);
            nb::gil_scoped_release r;
            piece(pc.sv);
        });
        checker_.attr("_decode_to")(attr("unpack")(object_of(packed)), check);
    }
    bool decodes_to(const pl::Held& packed, std::string_view source) override {
        nb::gil_scoped_acquire g;
        Buf d(checker_.attr("decode")(attr("unpack")(object_of(packed))));
        return d.sv == source;
    }
    pl::Held with_integrity(const std::string& container, std::string_view source) override {
        nb::gil_scoped_acquire g;
        return held(attr("_append_integrity")(to_bytes(container), to_bytes(source)));
    }
    std::string stats_text() override {
        nb::gil_scoped_acquire g;
        return qh7py::repr(stats);
    }
    std::string name() override {
        nb::gil_scoped_acquire g;
        return basename_text(input_path);
    }
    void say(const std::string& line) override {
        nb::gil_scoped_acquire g;
        print(line);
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
    plan.t0 = work_start(pl::now_seconds());
    plan.domain = str_of(domain);
    plan.in_path = path_of(input_path);
    plan.out_path = path_of(output_path);
    uint64_t size = 0;
    try {
        nb::gil_scoped_release g;
        size = pl::compress_bounded(plan, ops);
    } catch (const pl::Refused& r) {
        refuse(r.line.c_str());
    }
    return nb::int_(size);
}

}  // namespace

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
    try {
        pl::Preset p = preset_for(preset, b != 1 && b != 2, b == 1);
        g_prefetch.start(path_of(path), b, p);
    } catch (nb::python_error&) {
        // compress meets the same value and reports it
    }
}

void mark_start() { g_work_start = now(); }

bool too_large_to_hold(nb::handle path) {
    std::string in;
    try {
        in = path_of(path);
    } catch (nb::python_error&) {
        return false;  // not a path: the in-memory road reports what it meets
    }
    nb::object fo = attr("_IN_MEMORY_FACTOR");
    qh7::u128 factor;
    if (!is_int(fo) || !int_to_u128(fo, factor)) raise_from(PyExc_ValueError, "_IN_MEMORY_FACTOR must be a non-negative int");
    const long long size = pl::regular_size(in);
    if (size < 0) return false;
    uint64_t avail = pl::available_memory();
    if (avail == 0) return false;
    return qh7::u128(uint64_t(size)) * factor > qh7::u128(avail);
}

void hint_pack(nb::handle backend, nb::handle preset) {
    delete g_hint;
    g_hint = new PackHint{nb::borrow(backend), nb::borrow(preset)};
}

bool one_chunk(nb::handle path, nb::handle chunk_lines) {
    qh7::u128 cl;
    if (!is_int(chunk_lines) || !int_to_u128(chunk_lines, cl)) return false;
    std::string in;
    try {
        in = path_of(path);
    } catch (nb::python_error&) {
        return false;  // an open stream: its length is not known beforehand
    }
    nb::gil_scoped_release g;
    return pl::fits_one_chunk(in, uint64_t(std::min<qh7::u128>(cl, UINT64_MAX)));
}

nb::object stream_raw_fallback(nb::handle input_path, nb::handle output_path, nb::handle backend, nb::handle preset,
                               nb::handle streamed) {
    int64_t b = backend_id(backend);
    if (b < 0 || b > 255) return nb::borrow(streamed);
    std::string in = path_of(input_path);
    std::string source;
    {
        nb::gil_scoped_release g;
        source = qh7::io::read_file(in);
    }
    std::string body;
    pl::Preset p;
    bool same_preset = false;
    try {
        p = preset_for(preset, b != 1 && b != 2, b == 1);
        same_preset = g_prefetch.preset.xz == p.xz && g_prefetch.preset.zstd == p.zstd;
    } catch (nb::python_error&) {
        // the back-end call below reports the preset
    }
    qh7::u128 n = 0;
    if (!is_int(streamed) || !int_to_u128(streamed, n)) return nb::borrow(streamed);
    // A RAW container no shorter than the streamed archive is not wanted: its body may stop there.
    if (n > 6 + pl::INTEG_LEN) g_prefetch.stop_at(size_t(std::min<qh7::u128>(n - 6 - pl::INTEG_LEN, SIZE_MAX)));
    else g_prefetch.stop_at(0);
    if (g_prefetch.started() && g_prefetch.path == in && g_prefetch.backend == b && same_preset &&
        wait_released(g_prefetch, source)) {
        if (!g_prefetch.st->whole) {
            g_prefetch.drop();
            return nb::borrow(streamed);
        }
        body.swap(g_prefetch.st->body);
    } else {
        Buf bb(attr("_backend_compress")(to_bytes(source), backend, preset));
        body.assign(bb.sv);
    }
    g_prefetch.drop();
    if (n <= qh7::u128(body.size()) + 6 + pl::INTEG_LEN)
        return nb::borrow(streamed);
    std::string raw(pl::MAGIC);
    raw.push_back(char(pl::RAW_ID));
    raw.push_back(char(uint8_t(b)));
    raw.append(body);
    body.clear();
    {
        // The RAW body is proven before it replaces the streamed archive.
        Buf back(attr("_backend_decompress")(to_bytes(std::string_view(raw).substr(6)), backend));
        if (back.sv != source) return nb::borrow(streamed);
    }
    std::string fin = pl::append_integrity(raw, source);
    write_whole(output_path, fin);
    print("  note: RAW fallback won on size -- wrote the RAW container (" + qh7::fmt::grouped_u(fin.size()) +
          " bytes) in place of the streamed archive of " + qh7::fmt::grouped_u(uint64_t(n)) + " bytes");
    return nb::int_(fin.size());
}

namespace {
bool g_workers_set = false;  // size_to_input set QH7_ENCODE_WORKERS for this compress
}

void size_to_input(nb::handle path, bool streamed) {
    std::string in;
    try {
        in = path_of(path);
    } catch (nb::python_error&) {
        return;  // an open stream: its length is not known beforehand
    }
    const long long size = pl::regular_size(in);
    if (size < 0) return;
    const pl::Sizing z = pl::sizing_for(uint64_t(size), streamed, streamed ? UINT64_MAX : raw_wait_from(),
                                        std::getenv("QH7_ENCODE_WORKERS") != nullptr, qh7::hardware_workers());
    if (z.map_large_blocks) mallopt(M_MMAP_THRESHOLD, 1 << 20);
    if (z.encoder_budget) qh7::xz::set_encoder_budget(z.encoder_budget);
    if (z.workers) {
        ::setenv("QH7_ENCODE_WORKERS", std::to_string(z.workers).c_str(), 1);
        g_workers_set = true;
    }
}

void clear() {
    g_work_start = 0;
    g_prefetch.drop();
    delete g_hint;
    g_hint = nullptr;
    delete g_keep;
    g_keep = nullptr;
    qh7::xz::set_encoder_budget(0);
    if (g_workers_set) ::unsetenv("QH7_ENCODE_WORKERS");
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
        struct Lazy {
            std::string_view name, module, attr;
        };
        // The varint helpers, the classes of the codec table's rows bound here, the reader's error.
        static const std::vector<Lazy> LAZY = [] {
            std::vector<Lazy> l{{"encode_varint", "qh7_core", "encode_varint"},
                                {"decode_varint", "exact_ssh", "decode_varint"}};
            for (const codecs::Codec& c : codecs::TABLE)
                if (c.bound_in_qh7) l.push_back({c.cls, c.module, c.cls});
            l.push_back({"_NotQueryableLike", "qh7reader", "NotQueryable"});
            return l;
        }();
        std::string n = PyUnicode_Check(name.ptr()) ? utf8_of(nb::str(name)) : std::string();
        nb::handle mod(g_module);
        for (const Lazy& l : LAZY) {
            if (n != l.name) continue;
            nb::object v;
            try {
                v = nb::module_::import_(std::string(l.module).c_str()).attr(std::string(l.attr).c_str());
            } catch (nb::python_error& e) {
                if (n != "_NotQueryableLike" || !e.matches(PyExc_Exception)) throw;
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
    m.attr("INTEG_LEN") = pl::INTEG_LEN;
    nb::dict codec_id, id_domain;
    for (const codecs::Codec& c : codecs::TABLE) codec_id[name_str(c)] = int(c.id);
    for (const codecs::Codec& c : codecs::TABLE) id_domain[nb::int_(c.id)] = name_str(c);
    m.attr("CODEC_ID") = codec_id;
    m.attr("ID_DOMAIN") = id_domain;
    m.attr("RAW_ID") = int(pl::RAW_ID);
    nb::object streamable = nb::steal(PySet_New(nullptr));
    for (const codecs::Codec& c : codecs::TABLE)
        if (c.streamable && PySet_Add(streamable.ptr(), name_str(c).ptr()) != 0) throw nb::python_error();
    m.attr("STREAMABLE") = streamable;
    m.attr("_AUTO_SLICE") = 4194304;
    // `compress auto` streams an input whose size times this exceeds the available memory.
    m.attr("_IN_MEMORY_FACTOR") = 32;
    // The command line compresses an input that is no regular file from a spooled copy when it
    // ends within this many bytes, and streams a longer one.
    m.attr("_SPOOL_LIMIT") = 33554432;
    // A chunk of such a stream ends, at the latest, at the last line end within its first this
    // many bytes (or there, when none is): an input without line ends (a device) is still taken
    // a bounded piece at a time.
    m.attr("_SPOOL_CHUNK_BYTES") = 67108864;
    // Where the RAW candidate is only measured (it cannot be written), the least block it is
    // measured in: an input of at most this many bytes is measured exactly.
    m.attr("_RAW_MEASURE_BLOCK") = 8 << 20;
    // From an input of this many bytes on, its RAW candidate is made after the structured one.
    m.attr("_RAW_WAIT_FROM") = 15 << 20;
    m.attr("B_XZ") = int(pl::B_XZ);
    m.attr("B_ZSTD") = int(pl::B_ZSTD);
    m.attr("B_STORED") = int(pl::B_STORED);
    m.attr("_MAX_BACKEND_OUT") = nb::int_(pl::MAX_BACKEND_OUT);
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
    m.def("compress", &compress_py, nb::arg("domain"), nb::arg("input_path"), nb::arg("output_path"),
          nb::arg("preset") = 9, nb::arg("template_csv").none() = nb::none(), nb::arg("max_lines").none() = nb::none(),
          nb::arg("delimiter").none() = ",", nb::arg("quote_aware").none() = false, nb::arg("backend") = B_XZ,
          nb::arg("row_group").none() = nb::none(), nb::arg("bloom").none() = false, nb::arg("quiet").none() = false,
          nb::arg("keep_queryable").none() = false, nb::arg("block_backend").none() = "auto");
    m.def("decompress", &decompress_py, nb::arg("input_path"), nb::arg("output_path"), nb::arg("quiet") = false);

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
    m.def("compress_stream", &compress_stream_py, nb::arg("domain"), nb::arg("input_path"), nb::arg("output_path"),
          nb::arg("preset") = 9, nb::arg("chunk_lines") = 500000, nb::arg("delimiter").none() = ",",
          nb::arg("quote_aware").none() = false, nb::arg("backend") = B_XZ, nb::arg("label").none() = nb::none());
    m.def("decompress_stream", &decompress_stream_py, nb::arg("blob"), nb::arg("output_path"),
          nb::arg("expected").none() = nb::none());
    // What this module's xz encoders (the RAW candidate, the packing, the trials') may hold at
    // once, in bytes (0: no bound); returns the bound it replaces. For a server that sizes an
    // encode to its input.
    m.def("_encoder_budget", [](uint64_t bytes) {
        uint64_t old = qh7::xz::encoder_budget();
        qh7::xz::set_encoder_budget(bytes);
        return old;
    }, nb::arg("bytes"));
    m.def("compress_queryable_streaming", &compress_queryable_streaming_py, nb::arg("domain"), nb::arg("input_path"),
          nb::arg("output_path"), nb::arg("preset") = 9, nb::arg("delimiter").none() = ",", nb::arg("backend") = B_XZ,
          nb::arg("row_group").none() = nb::none());

    qh7_select_register(m);

    nb::dict originals;
    for (const char* name : {"_backend_compress", "_backend_decompress", "_verify_integrity", "pack", "unpack",
                             "_append_integrity", "make_codec", "_trial_size"})
        originals[name] = m.attr(name);
    m.attr("_ORIGINALS") = originals;
    g_originals = originals.ptr();
    qh7_cli_register(m);
}
