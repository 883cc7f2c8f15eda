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

nb::int_ compress_py(nb::handle domain, nb::handle input_path, nb::handle output_path, nb::handle preset,
                     nb::handle template_csv, nb::handle max_lines, nb::handle delimiter, nb::handle quote_aware,
                     nb::handle backend, nb::handle row_group, nb::handle bloom, nb::handle quiet,
                     nb::handle keep_queryable, nb::handle block_backend) {
    nb::object codec = attr("make_codec")(domain, template_csv, delimiter, quote_aware, row_group,
                                          nb::arg("bloom") = bloom, nb::arg("block_backend") = block_backend);
    double t0 = work_start(now());
    int64_t b = backend_id(backend);
    std::unique_ptr<TrialKeep> kept(g_keep);
    g_keep = nullptr;
    const RawHint hint = std::move(g_raw_hint);  // a selection's word on this compress only
    g_raw_hint = RawHint{};
    RawJob job;
    // A queryable encoding that is kept whatever RAW would give, with no report to name RAW's
    // size in, needs no RAW candidate: none is made (it would cost a whole-input encode).
    bool raw_moot = truth(keep_queryable) && truth(quiet) && is_queryable_domain(domain);
    // Where the RAW candidate cannot be the one written (a queryable encoding kept whatever its
    // size), its xz body is only measured (estimated from a sample of a large input: see
    // RawBlocksState), and never held.
    RawBlocksJob measure;
    const bool kept_queryable = truth(keep_queryable) && is_queryable_domain(domain);
    uint32_t measure_preset = 0;
    size_t measure_block = size_t(8) << 20;
    if (!raw_moot && kept_queryable && original("_backend_compress") && b != pl::B_ZSTD && b != pl::B_STORED && b >= 0 &&
        b <= 255) {
        try {
            measure_preset = preset_for(preset, true, false).xz;
            nb::object mb = attr("_RAW_MEASURE_BLOCK");
            qh7::u128 mbv;
            if (!is_int(mb) || !int_to_u128(mb, mbv))
                raise_from(PyExc_ValueError, "_RAW_MEASURE_BLOCK must be a non-negative int");
            measure_block = size_t(std::min<qh7::u128>(mbv, SIZE_MAX));
            std::string in = path_of(input_path);
            g_prefetch.stop_at(0);
            g_prefetch.drop();
            measure.start(in, measure_preset, measure_block);
        } catch (nb::python_error&) {
            // Not a path or a preset the back-end refuses: the RAW candidate is made below.
        }
    }
    // With one encode worker, or an input of `_RAW_WAIT_FROM` bytes or more, the RAW candidate is made
    // after the structured one, from the bytes the codec read, and given up as soon as it reaches
    // that one's length: one encoder's tables and one copy of the input at a time.
    const bool raw_later = qh7::encode_workers() <= 1 || raw_waits(input_path);
    std::optional<uint32_t> raw_after;  // the xz preset of a RAW candidate made after the structured one
    if (!raw_moot && !measure.st && original("_backend_compress") && b >= 0 && b <= 255) {
        // The file's bytes are usually the source bytes: compress them meanwhile, or take
        // the job that the command line started while the codec was being chosen.
        try {
            pl::Preset p = preset_for(preset, b != 1 && b != 2, b == 1);
            std::string in = path_of(input_path);
            if (g_prefetch.started() && g_prefetch.path == in && g_prefetch.backend == b &&
                g_prefetch.preset.xz == p.xz && g_prefetch.preset.zstd == p.zstd)
                job = std::move(g_prefetch);
            else if (!raw_later) job.start(in, b, p);
            else if (b == pl::B_XZ) raw_after = p.xz;
        } catch (nb::python_error&) {
            // Not a path or a preset the back-end refuses: the RAW candidate is made below.
        }
    }
    g_prefetch.drop();
    // A trial that encoded this very input with these very settings already holds its encoding
    // (or knows that the encoding loses to RAW).
    bool reuse = false;
    size_t struct_over = 0;  // nonzero: the structured candidate was given up, its container past this
    bool struct_estimated = false;  // ... on an estimate from a sample (`struct_over` is that estimate)
    if (kept && original("make_codec") && template_csv.is_none() && max_lines.is_none() && !truth(quote_aware) &&
        row_group.is_none() && !truth(bloom) && py_eq(block_backend, nb::str("auto")) && py_eq(domain, kept->domain) &&
        py_eq(delimiter, kept->delim) && (PyObject*)Py_TYPE(codec.ptr()) == kept->codec_type.ptr()) {
        std::string in;
        try {
            in = path_of(input_path);
        } catch (nb::python_error&) {
        }
        if (!in.empty() && in == kept->path) {
            Buf kd(kept->data);
            nb::gil_scoped_release g;
            try {
                reuse = pl::file_holds(in, kd.sv);
            } catch (...) {
                reuse = false;  // the encode below meets the same failure and reports it
            }
        }
        if (reuse && kept->over_at) {
            // (only where RAW is certainly made here: a kept queryable encoding needs its own)
            if (raw_moot || measure.st || g_no_bound) reuse = false;
            else {
                struct_over = kept->over_at;
                struct_estimated = kept->over_estimated;
            }
        }
    }
    nb::object streams, stats, source, stored;
    if (struct_over) {
        source = kept->data;
        stats = nb::dict();
    } else if (reuse) {
        streams = kept->streams;
        stats = kept->stats;
        source = kept->data;
        stored = kept->stored;
    } else {
        // A queryable table's encode that its selection's trial found losing to RAW is wanted
        // only while it can still be shorter than the RAW candidate: it is given a bound that it
        // stops at, between blocks. Where RAW is made beside it, the bound is RAW's container once
        // that is known (the trial's estimate of it is what the blocks may reach before: past it
        // they wait for RAW); where RAW is made after it, the estimate itself, and a RAW candidate
        // then longer than the blocks made has the encode made again, whole. (Other encodes keep
        // their blocks streaming from group to group, unbounded.)
        std::unique_ptr<qh7::TrialBound> bound;
        std::string in;
        if (!raw_moot && !measure.st && !g_no_bound && max_lines.is_none() && py_eq(domain, name_str(codecs::QCOLUMNAR)) &&
            b == pl::B_XZ && (job.st || raw_after) && original("make_codec")) {
            try {
                in = path_of(input_path);
            } catch (nb::python_error&) {
            }
        }
        size_t estimate = 0;
        if (!in.empty() && hint.path == in) {
            long long fs = -1;
            try {
                fs = qh7::io::file_size(in);
            } catch (...) {
            }
            if (fs >= 0 && uint64_t(fs) == hint.size && hint.raw_won) estimate = hint.estimate;
        }
        if (!estimate) in.clear();
        // The selection's sample put the structured container far past RAW's: the encode is not
        // made (should the RAW candidate be longer than that estimate, it is made whole below).
        if (!in.empty() && hint.struct_estimate) {
            struct_over = hint.struct_estimate;
            struct_estimated = true;
        }
        if (!struct_over && !in.empty() && job.st) {
            bound = std::make_unique<qh7::TrialBound>();
            bound->settled.store(false);
            if (estimate) bound->hold_at(estimate);
        } else if (!struct_over && !in.empty() && raw_after && estimate) {
            bound = std::make_unique<qh7::TrialBound>();
            bound->above.store(estimate);
        }
        std::atomic<bool> encoded{false};
        qh7::Background watch;
        if (bound && !bound->settled.load()) {
            std::shared_ptr<RawState> st = job.st;
            qh7::TrialBound* tb = bound.get();
            watch.start([st, tb, &encoded] {
                struct Settle {  // however the watch ends, the encode goes on from here
                    qh7::TrialBound& b;
                    ~Settle() { b.settle(); }
                } settle{*tb};
                std::unique_lock<std::mutex> lk(st->mu);
                while (!encoded.load()) {
                    if (st->done) {
                        if (st->ok && st->whole && st->read) tb->settle(6 + st->body.size());
                        return;
                    }
                    st->cv.wait_for(lk, std::chrono::milliseconds(5));
                }
            });
            if (!watch.started()) bound->settle();
        }
        struct EndWatch {
            std::atomic<bool>& done;
            qh7::Background& w;
            ~EndWatch() {
                done.store(true);
                nb::gil_scoped_release g;
                w.join();
            }
        };
        if (bound) {
            nb::object cap = nb::steal(PyCapsule_New(bound.get(), "qh7.blocks_above", nullptr));
            if (!cap.is_valid()) throw nb::python_error();
            nb::setattr(codec, "_blocks_above", cap);
        }
        if (!struct_over) try {
            EndWatch end{encoded, watch};
            nb::tuple res = three_items(codec.attr("encode")(input_path, nb::arg("max_lines") = max_lines));
            streams = res[0];
            stats = res[1];
            source = res[2];
            stored = stored_of(codec);
        } catch (nb::python_error& e) {
            if (!bound || !e.matches(PyExc_ValueError) ||
                !truth(nb::str(e.value()).attr("startswith")("qcolumnar encode given up")))
                throw;
            // its blocks passed the bound: its container is longer than the bound and RAW's head
            struct_over = bound->above.load() + 6;
        }
        if (bound) nb::delattr(codec, "_blocks_above");
        if (struct_over) {
            stats = nb::dict();
            if (job.st && job.st->read) source = to_bytes(job.st->file);
            else {
                std::string file;
                {
                    nb::gil_scoped_release g;
                    file = qh7::io::read_file(in);
                }
                source = to_bytes(file);
            }
        }
    }
    nb::object packed;
    const size_t RAW_HEAD = pl::MAGIC.size() + 2;
    std::string structured;
    if (!struct_over) {
    bool hinted = reuse && original("pack") && kept->hint_preset.is_valid() && py_eq(preset, kept->hint_preset) &&
                  py_eq(backend, kept->hint_backend);
    if (hinted && kept->pack_ahead) {
        std::shared_ptr<PackState> ps = kept->pack_ahead;
        {
            nb::gil_scoped_release g;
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
        std::vector<nb::object> held;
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
            held.push_back(nb::borrow(body));
            j.items[i].has_ready = true;
            j.items[i].ready = std::string_view(PyBytes_AS_STRING(body.ptr()), size_t(PyBytes_GET_SIZE(body.ptr())));
        }
        {
            const unsigned workers = qh7::encode_workers();
            nb::gil_scoped_release g;
            pack_run(j, workers);
        }
        packed = pack_finish(j)[0];
    }
    made = nb::object();
    if (!packed.is_valid())
        packed = attr("pack")(streams, nb::arg("preset") = preset, nb::arg("backend") = backend,
                              nb::arg("stored") = stored)[0];
    kept.reset();
    // What the encode built beside the packed set (its streams, the codec's own state) is not
    // needed from here on: it goes before the check decodes and the RAW candidate is made.
    streams = nb::object();
    codec = nb::object();
    uint8_t id = codec_id_of(domain);
    {
        Buf pk(packed);
        structured.reserve(5 + pk.sv.size());
        structured.append(pl::MAGIC);
        structured.push_back(char(id));
        structured.append(pk.sv);
    }
    // The RAW candidate matters only while it can still be the shorter one: its encoder stops
    // once its body reaches the structured candidate's length less the RAW head (the magic, its
    // id and the back-end byte). It is told so now, while the structured one is verified.
    job.stop_at(structured.size() - RAW_HEAD);
    measure.stop_at(structured.size() - RAW_HEAD);

    // Verification gate: a fresh codec decodes the unpacked set.
    nb::object checker = attr("make_codec")(domain, nb::arg("delimiter") = delimiter);
    nb::object decoded = checker.attr("decode")(attr("unpack")(packed, 0));
    {
        Buf dec(decoded);
        Buf src(source);
        if (dec.sv != src.sv) refuse("  !! REFUSING TO TRUST THIS OUTPUT -- reconstruction mismatch");
    }
    decoded = nb::object();
    checker = nb::object();
    packed = nb::object();  // the structured candidate holds its bytes
    } else {
        kept.reset();
        streams = nb::object();
        codec = nb::object();
        job.stop_at(struct_over - RAW_HEAD + 1);
    }
    Buf src(source);

    std::string raw;
    raw.append(pl::MAGIC);
    raw.push_back(char(pl::RAW_ID));
    if (b < 0 || b > 255) raise_from(PyExc_ValueError, "bytes must be in range(0, 256)");
    raw.push_back(char(uint8_t(b)));
    bool raw_whole = true;
    // The measured length (blocks > 1: an estimate) stands in for the body's.
    size_t measured = SIZE_MAX, measured_blocks = 1;
    if (raw_moot) {
        raw_whole = false;  // never the shorter one: the queryable encoding is kept
    } else if (measure.st) {
        std::shared_ptr<RawBlocksState> ms = measure.st;
        if (!wait_released(measure, src.sv)) {
            // Not the file's bytes (a line limit), or no thread to spare: measured here.
            ms = std::make_shared<RawBlocksState>();
            ms->set_stop(structured.size() - RAW_HEAD);
            nb::gil_scoped_release g;
            raw_blocks_count(src.sv, measure_preset, measure_block, *ms);
        }
        measured = RAW_HEAD + ms->total.load();
        measured_blocks = ms->blocks;
        raw_whole = ms->whole;
        measure.drop();
    } else if (wait_released(job, src.sv)) {
        raw.append(job.st->body);
        raw_whole = job.st->whole;
    } else if (raw_after && !job.st) {
        // (against a structured candidate given up, up to the length it was given up past)
        std::atomic<size_t> stop{struct_over ? struct_over - RAW_HEAD + 1 : structured.size() - RAW_HEAD};
        std::string body;
        {
            nb::gil_scoped_release g;
            // what the encode and the check freed goes back before the one encoder that holds
            // most (about ten times the input) starts
            malloc_trim(0);
            raw_whole = qh7::xz::Compressor().compress_upto(src.sv, *raw_after, stop, body);
        }
        raw.append(body);
    } else {
        Buf body(attr("_backend_compress")(source, backend, preset));
        raw.append(body.sv);
    }
    job.drop();

    if (struct_over && !(raw_whole && raw.size() <= struct_over)) {
        // RAW is not shorter than the blocks made: the structured candidate is made whole after all.
        job.drop();
        kept.reset();
        codec = nb::object();
        source = nb::object();
        raw = std::string();
        g_no_bound = true;
        struct Reset {
            ~Reset() { g_no_bound = false; }
        } reset;
        g_work_start = t0;
        return compress_py(domain, input_path, output_path, preset, template_csv, max_lines, delimiter, quote_aware,
                           backend, row_group, bloom, quiet, keep_queryable, block_backend);
    }
    const bool queryable = is_queryable_domain(domain);
    pl::Candidates cand;
    cand.structured = structured.size();
    cand.struct_over = struct_over;
    cand.struct_estimated = struct_estimated;
    cand.raw = measured != SIZE_MAX ? measured : raw.size();
    cand.raw_whole = raw_whole;
    cand.raw_estimated = measured != SIZE_MAX && measured_blocks > 1;
    const bool keep = truth(keep_queryable);
    const bool q = truth(quiet);
    const std::string dom = str_of(domain);
    const pl::Verdict verdict = pl::choose(cand, dom, queryable, keep);
    const bool use_raw = verdict.use_raw;
    if (verdict.not_queryable && !q) print(pl::NOT_QUERYABLE_NOTE);
    if (use_raw) {
        // The RAW body is proven too before it is written.
        Buf back(attr("_backend_decompress")(to_bytes(std::string_view(raw).substr(6)), backend));
        if (back.sv != src.sv) refuse("  !! REFUSING TO TRUST THIS OUTPUT -- reconstruction mismatch");
    }
    const std::string& chosen = use_raw ? raw : structured;
    nb::object final_obj = attr("_append_integrity")(to_bytes(chosen), source);
    Buf fin(final_obj);
    write_whole(output_path, fin.sv);
    double elapsed = now() - t0;
    if (!q) {
        print("[" + dom + "] " + basename_text(input_path));
        for (const std::string& line : pl::report_lines(src.sv.size(), fin.sv.size(), verdict, cand, qh7py::repr(stats), elapsed))
            print(line);
    }
    return nb::int_(fin.sv.size());
}

// ---- decompress -------------------------------------------------------------------------

std::string domain_of_id(uint8_t id) {
    if (const codecs::Codec* c = codecs::by_id(id)) return std::string(c->name);
    throw qh7::QH7Error("unknown codec id " + std::to_string(id));
}

// The trailer's digest as the restore takes it (none: no trailer).
std::optional<std::string_view> expected_of(nb::handle expected, Buf& keep) {
    if (expected.is_none()) return std::nullopt;
    keep.set(expected);
    return keep.sv;
}

// Puts the written temporary in place once its digest matches the trailer's (pl::settle) and
// reports it.
void settle(qh7::io::TempFile& tf, nb::handle expected, const std::function<std::string()>& digest) {
    Buf e;
    std::optional<std::string_view> want = expected_of(expected, e);
    const char* line;
    {
        nb::gil_scoped_release g;
        line = pl::settle(tf, want, digest);
    }
    print(line);
}

// Writes the decoded bytes to a temporary beside the output, checks them against the trailer
// and only then puts them in place. A digest mismatch leaves the output path as it was.
void write_checked(nb::handle decoded, nb::handle expected, nb::handle output_path, const std::string& line) {
    Buf d(decoded);
    std::string out = path_of(output_path);
    if (!original("_verify_integrity")) {
        write_whole(output_path, d.sv);
        print(line);
        attr("_verify_integrity")(decoded, expected, output_path);
        return;
    }
    std::string digest;
    std::optional<qh7::io::TempFile> tf;
    {
        nb::gil_scoped_release g;
        tf.emplace(pl::write_hashing(out, d.sv, !expected.is_none(), digest));
    }
    print(line);
    settle(*tf, expected, [&] { return digest.empty() ? qh7::sha256_bytes(d.sv) : digest; });
}

// The same for a codec that hands its output over in pieces: each piece goes to the temporary
// (and the digest) as it comes, so the whole output is never held.
void decode_checked(nb::handle codec, nb::handle streams, nb::handle expected, nb::handle output_path,
                    const std::string& domain) {
    std::string out = path_of(output_path);
    std::optional<qh7::io::TempFile> tf;
    qh7::Sha256 sha;
    {
        nb::gil_scoped_release g;
        tf.emplace(out);
    }
    nb::object write = nb::cpp_function([&](nb::handle piece) {
        Buf b(piece);
        nb::gil_scoped_release g;
        tf->write(b.sv);
        sha.update(b.sv);
    });
    nb::object n = codec.attr("_decode_to")(streams, write);
    print("[" + domain + "] decompressed -> " + str_of(output_path) + " (" + qh7::fmt::grouped_u(nb::cast<uint64_t>(n)) +
          " bytes)");
    settle(*tf, expected, [&] { return sha.digest_bytes(); });
}

// A RAW container's zstd or xz body goes to the temporary beside the output piece by piece as
// it decodes (pl::decode_raw_to). The ceiling is the lower of `_MAX_BACKEND_OUT` and
// `_MAX_DECODE_OUT`.
void decode_raw_streamed(std::string_view body, uint8_t backend, nb::handle expected, nb::handle output_path) {
    uint64_t ceiling = std::min(backend_ceiling(), qh7py::max_decode_out("qh7"));
    std::string out = path_of(output_path);
    std::optional<qh7::io::TempFile> tf;
    qh7::Sha256 sha;
    uint64_t size;
    bool no_memory = false;
    {
        nb::gil_scoped_release g;
        tf.emplace(out);
        size = pl::decode_raw_to(body, backend, ceiling, *tf, sha, no_memory);
    }
    if (no_memory) raise_from(PyExc_MemoryError, "out of memory decoding the raw body");
    print("[raw] decompressed -> " + str_of(output_path) + " (" + qh7::fmt::grouped_u(size) + " bytes)");
    settle(*tf, expected, [&] { return sha.digest_bytes(); });
}

void decompress_py(nb::handle input_path, nb::handle output_path, bool quiet) {
    QuietScope hush(quiet);  // no progress lines, also from the framed decoder
    std::string in = path_of(input_path);
    std::string data;
    {
        nb::gil_scoped_release g;
        data = qh7::io::read_file(in);
    }
    nb::tuple sp = nb::borrow<nb::tuple>(attr("_split_integrity")(to_bytes(data)));
    std::string().swap(data);  // the bytes object holds the archive now: one copy, not two
    nb::object core = sp[0], expected = sp[1];
    Buf c(core);
    if (c.sv.size() < 5) throw qh7::QH7Error("not an QH-7 file (only " + std::to_string(c.sv.size()) + " bytes)");
    // Every archive but a bundle ends with its trailer: one without it lost its end, and is
    // refused before anything is written.
    if (expected.is_none() && (c.sv.substr(0, 4) == pl::MAGIC_STREAM ||
                               (c.sv.substr(0, 4) == pl::MAGIC && uint8_t(c.sv[4]) != qh7::trailer::BUNDLE_ID)))
        throw qh7::QH7Error(qh7::trailer::CUT);
    if (c.sv.substr(0, 4) == pl::MAGIC_STREAM) {
        attr("decompress_stream")(core, output_path, expected);
        return;
    }
    if (c.sv.substr(0, 4) != pl::MAGIC)
        throw qh7::QH7Error("not an QH-7 file (bad magic " + qh7::fmt::bytes_repr(c.sv.substr(0, 4)) + ")");
    uint8_t id = uint8_t(c.sv[4]);
    if (id == codecs::BUNDLE_ID) {
        nb::object extract = nb::module_::import_("qh7_bundle").attr("extract");
        nb::object paths = quiet ? extract(input_path, output_path, nb::arg("quiet") = true)
                                 : extract(input_path, output_path);
        print("[bundle] extracted " + std::to_string(nb::len(paths)) + " entries -> " + str_of(output_path));
        return;
    }
    if (id == pl::RAW_ID) {
        if (c.sv.size() < 6) throw qh7::QH7Error("truncated raw container");
        if (uint8_t(c.sv[5]) != pl::B_STORED && original("_backend_decompress") && original("_verify_integrity")) {
            decode_raw_streamed(c.sv.substr(6), uint8_t(c.sv[5]), expected, output_path);
            return;
        }
        nb::object result = attr("_backend_decompress")(to_bytes(c.sv.substr(6)), nb::int_(uint8_t(c.sv[5])));
        Buf r(result);
        write_checked(result, expected, output_path,
                      "[raw] decompressed -> " + str_of(output_path) + " (" + qh7::fmt::grouped_u(r.sv.size()) +
                          " bytes)");
        return;
    }
    std::string domain = domain_of_id(id);
    if (std::string fault = pl::directory_fault(c.sv, 5, id); !fault.empty()) throw qh7::QH7Error(fault);
    nb::object streams = qh7damage::decoding([&] { return attr("unpack")(core, 5); });
    nb::object codec = attr("make_codec")(domain);
    if (nb::hasattr(codec, "_decode_to") && original("_verify_integrity")) {
        qh7damage::decoding([&] { decode_checked(codec, streams, expected, output_path, domain); });
        return;
    }
    nb::object result = qh7damage::decoding([&] { return codec.attr("decode")(streams); });
    Buf r(result);
    write_checked(result, expected, output_path,
                  "[" + domain + "] decompressed -> " + str_of(output_path) + " (" +
                      qh7::fmt::grouped_u(r.sv.size()) + " bytes)");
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
    std::string out_path = path_of(output_path);
    {
        dev_t d1, d2;
        ino_t i1, i2;
        if (file_identity(input_path, d1, i1) && file_identity(output_path, d2, i2) && d1 == d2 && i1 == i2)
            raise_from(PyExc_ValueError, "input and output are the same file: " + out_path);
    }
    nb::object enc = attr("make_codec")(domain, nb::arg("delimiter") = delimiter, nb::arg("quote_aware") = quote_aware);
    nb::object chk = attr("make_codec")(domain, nb::arg("delimiter") = delimiter);
    double t0 = work_start(now());
    uint64_t in_bytes = 0, frames = 0, raw_frames = 0, size = 0;
    bool trusted = true;
    qh7::Sha256 sha;
    int64_t b = backend_id(backend);
    if (b < 0 || b > 255) raise_from(PyExc_ValueError, "bytes must be in range(0, 256)");
    if (!is_int(chunk_lines)) raise_from(PyExc_TypeError, "chunk_lines must be an integer");
    qh7::u128 cl;
    if (!int_to_u128(chunk_lines, cl) || cl > UINT64_MAX) raise_from(PyExc_ValueError, "chunk_lines must be at least 0");
    qh7::io::TempFile tf = [&] {
        nb::gil_scoped_release g;  // opening a FIFO waits for its reader
        return qh7::io::TempFile(out_path);
    }();
    std::string head(pl::MAGIC_STREAM);
    head.push_back(char(codec_id_of(domain)));
    qh7::put_varint(head, uint64_t(cl));
    tf.write(head);
    size += head.size();
    nb::object chunks = attr("_line_chunks")(input_path, chunk_lines);
    nb::object it = nb::steal(PyObject_GetIter(chunks.ptr()));
    if (!it.is_valid()) throw nb::python_error();
    nb::object to_lines = attr("_chunk_to_lines"), pack = attr("pack"), unpack = attr("unpack");
    // With the module's own back-ends, a chunk's packing and RAW body are made on a thread of
    // their own while the next chunks are read and encoded; frames are still checked and
    // written strictly in order, so the file is the same for any number of workers.
    const bool native = original("_backend_compress") && original("pack");
    pl::Preset pr;
    if (native) pr = preset_for(preset, b != 1 && b != 2, b == 1);
    const unsigned workers = qh7::encode_workers();
    // Two chunks at most: one packing while the next is encoded (memory stays near two chunks).
    const size_t depth = native && workers >= 2 ? 2 : 1;
    struct Job {
        nb::object chunk;
        Buf cb;
        PackJob pj;
        nb::object packed;  // the packed set, when packed through the module attribute
        pl::ChunkPack cp;   // the packed set and the RAW body by the module's own back-ends
        std::thread t;
        ~Job() {
            if (t.joinable()) t.join();
        }
    };
    // Whether the chunks' RAW bodies follow their packing (see below); set by each chunk that
    // ends. (Declared before the jobs, which use it until they are joined.)
    std::atomic<bool> raw_after{false};
    std::deque<std::unique_ptr<Job>> flight;
    // A regular input file's size (else -1): the chunk that reaches it is the last.
    long long whole = -1;
    try {
        struct stat fst{};
        std::string ip = path_of(input_path);
        if (::stat(ip.c_str(), &fst) == 0 && S_ISREG(fst.st_mode)) whole = (long long)fst.st_size;
    } catch (nb::python_error&) {
        // lines of an iterable: no chunk is known to be the last
    }
    uint64_t read = 0;
    auto finish = [&](Job& j) {
        if (j.t.joinable()) {
            nb::gil_scoped_release g;
            j.t.join();
        }
        if (j.cp.err) std::rethrow_exception(j.cp.err);
        if (native) j.packed = to_bytes(j.cp.packed);
        nb::object back = chk.attr("decode")(unpack(j.packed));
        {
            Buf bk(back);
            if (bk.sv != j.cb.sv) trusted = false;
        }
        if (!native) {
            Buf rb(attr("_backend_compress")(j.chunk, backend, preset));
            j.cp.raw.assign(rb.sv);
        }
        Buf pb(j.packed);
        bool is_raw;
        std::string frame = pl::frame_of(pb.sv, j.cp.raw, j.cp.raw_whole, uint8_t(b), is_raw);
        if (is_raw) ++raw_frames;
        {
            nb::gil_scoped_release g;
            tf.write(frame);
        }
        size += frame.size();
        in_bytes += j.cb.sv.size();
        ++frames;
    };
    try {
        while (true) {
            PyObject* ch = PyIter_Next(it.ptr());
            if (!ch) {
                if (PyErr_Occurred()) throw nb::python_error();
                break;
            }
            auto job = std::make_unique<Job>();
            job->chunk = nb::steal(ch);
            job->cb.set(job->chunk);
            sha.update(job->cb.sv);
            read += job->cb.sv.size();
            const bool last = whole >= 0 && read >= uint64_t(whole);
            nb::tuple lt = nb::borrow<nb::tuple>(to_lines(job->chunk));
            nb::object st = nb::borrow<nb::tuple>(enc.attr("encode_lines")(lt[0], lt[1]))[0];
            if (native) {
                pack_prepare(job->pj, st, backend, nb::list());
                job->pj.p = preset_for(preset, job->pj.need_xz, job->pj.need_zstd);
                Job* jp = job.get();
                // A chunk's RAW body is made beside its packing. Where the chunks pack well, though,
                // the RAW body could be given up early, within the first half of its chunk, if it
                // knew the packed length from the start: there it follows the packing (one xz
                // table at a time, and seldom more than a few megabytes of RAW work), while the next
                // chunk's packing keeps the cores busy. The chunks that end tell which way they
                // went; the last chunk, with nothing after it, always has it beside.
                const bool beside = workers > 1 && (last || !raw_after.load());
                std::atomic<bool>* verdict = &raw_after;
                auto work = [jp, b, pr, workers, beside, verdict] {
                    pl::pack_chunk(jp->pj.items, jp->pj.p, jp->cb.sv, b, pr, workers, beside, jp->cp, verdict);
                };
                if (depth > 1) {
                    try {
                        job->t = std::thread(work);
                    } catch (const std::system_error&) {
                        work();
                    }
                } else {
                    nb::gil_scoped_release g;
                    work();
                }
            } else {
                job->packed = pack(st, nb::arg("preset") = preset, nb::arg("backend") = backend)[0];
            }
            flight.push_back(std::move(job));
            while (flight.size() >= depth) {
                finish(*flight.front());
                flight.pop_front();
            }
        }
        while (!flight.empty()) {
            finish(*flight.front());
            flight.pop_front();
        }
        std::string tail = sha.digest_bytes();
        tail.append(pl::INTEG_MAGIC);
        tf.write(tail);
        size += tail.size();
    } catch (...) {
        tf.discard();
        throw;
    }
    double elapsed = now() - t0;
    std::string name;
    if (!label.is_none() && PyUnicode_Check(label.ptr()) && PyUnicode_GET_LENGTH(label.ptr()) > 0) name = str_of(label);
    else if (PyUnicode_Check(input_path.ptr()) || PyBytes_Check(input_path.ptr()) ||
             PyObject_HasAttrString(input_path.ptr(), "__fspath__"))
        name = basename_text(input_path);
    else name = "stream";
    print("[" + str_of(domain) + "/stream] " + name);
    print("  original : " + right14(in_bytes) + " bytes   (" + std::to_string(frames) + " frames x " +
          qh7::fmt::grouped_u(uint64_t(cl)) + " lines, " + std::to_string(raw_frames) + " raw-fallback)");
    std::string ratio = in_bytes ? qh7::fmt::fixed(100.0 * double(size) / double(in_bytes), 2) + "% of original"
                                 : std::string("empty input");
    print("  QH-7     : " + right14(size) + " bytes  (" + ratio + ")");
    print(std::string("  LOSSLESS (byte-for-byte): ") + (trusted ? "True" : "False") + "   (" +
          qh7::fmt::fixed(elapsed, 1) + "s, peak memory ~ one chunk)");
    if (!trusted) {
        tf.discard();
        refuse("  !! REFUSING TO TRUST THIS OUTPUT");
    }
    {
        nb::gil_scoped_release g;
        tf.commit(true);
    }
    return nb::int_(size);
}

// A decoder's output object as bytes the frame writer can hold without the GIL: the object is
// let go under the GIL wherever the last holder drops it.
pl::Held held(nb::handle o) {
    auto b = std::make_unique<Buf>(o);
    std::string_view bytes = b->sv;
    std::shared_ptr<const void> owner(b.release(), [](const Buf* p) {
        nb::gil_scoped_acquire g;
        delete p;
    });
    return pl::Held{bytes, std::move(owner)};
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
    std::string domain = domain_of_id(uint8_t(v[4]));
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

nb::int_ compress_queryable_streaming_py(nb::handle domain, nb::handle input_path, nb::handle output_path,
                                         nb::handle preset, nb::handle delimiter, nb::handle backend,
                                         nb::handle row_group) {
    nb::object codec = attr("make_codec")(domain, nb::arg("delimiter") = delimiter, nb::arg("row_group") = row_group);
    double t0 = work_start(now());
    nb::object res = codec.attr("encode_streaming")(input_path, nb::arg("row_group") = row_group);
    nb::tuple t = three_items(res);
    nb::object streams = t[0], stats = t[1];
    nb::object packed = attr("pack")(streams, nb::arg("preset") = preset, nb::arg("backend") = backend,
                                     nb::arg("stored") = stored_of(codec))[0];
    Buf pk(packed);
    std::string container(pl::MAGIC);
    container.push_back(char(codec_id_of(domain)));
    container.append(pk.sv);
    std::string in = path_of(input_path);
    nb::object checker = attr("make_codec")(domain, nb::arg("delimiter") = delimiter);
    nb::object fin_obj;
    if (nb::hasattr(checker, "_decode_to") && original("_append_integrity")) {
        // The decoded pieces are held against the file read again beside them, and the digest is
        // taken as it is read: neither the whole input nor its whole reconstruction is held.
        std::optional<pl::InputCheck> against;
        {
            nb::gil_scoped_release g;
            against.emplace(in);
        }
        nb::object check = nb::cpp_function([&](nb::handle piece) {
            Buf pc(piece);
            nb::gil_scoped_release g;
            against->feed(pc.sv);
        });
        checker.attr("_decode_to")(attr("unpack")(packed), check);
        bool same;
        {
            nb::gil_scoped_release g;
            same = against->finish();
        }
        if (!same) refuse("  !! REFUSING TO TRUST THIS OUTPUT -- reconstruction mismatch");
        container.append(against->digest());
        container.append(pl::INTEG_MAGIC);
        fin_obj = to_bytes(container);
        std::string().swap(container);
    } else {
        std::string source;
        {
            nb::gil_scoped_release g;
            source = qh7::io::read_file(in);
        }
        nb::object decoded = checker.attr("decode")(attr("unpack")(packed));
        {
            Buf d(decoded);
            if (d.sv != source) refuse("  !! REFUSING TO TRUST THIS OUTPUT -- reconstruction mismatch");
        }
        nb::object src_obj = to_bytes(source);
        source.clear();
        fin_obj = attr("_append_integrity")(to_bytes(container), src_obj);
    }
    Buf fin(fin_obj);
    write_whole(output_path, fin.sv);
    long long fsize = qh7::io::file_size(in);
    double elapsed = now() - t0;
    print("[" + str_of(domain) + " stream] " + basename_text(input_path));
    print("  original : " + right14(uint64_t(fsize)) + " bytes");
    std::string ratio = fsize ? qh7::fmt::fixed(100.0 * double(fin.sv.size()) / double(fsize), 2) + "% of original"
                              : std::string("empty input");
    print("  QH-7     : " + right14(fin.sv.size()) + " bytes  (" + ratio + ")  [bounded-memory]");
    print("  stats    : " + qh7py::repr(stats));
    print("  LOSSLESS (byte-for-byte): True   (" + qh7::fmt::fixed(elapsed, 1) + "s)");
    return nb::int_(fin.sv.size());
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
