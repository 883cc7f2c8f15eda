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
#include "qh7_cli.hpp"
#include "pipeline_glue_py.hpp"
#include "auto_carryover.hpp"
#include "qh7_select.hpp"
#include "common/spool.hpp"
#include "qh7_cli_internal.hpp"
#include "py/damage_messages.hpp"

namespace nb = nanobind;
using namespace qh7py;
namespace pl = qh7::pl;

using namespace qh7bind;

namespace {

const char* const DOMAINS[12] = {"ssh", "json", "osm", "log", "columnar", "vcf",
                                 "jsondoc", "qcolumnar", "qjson", "dicom", "embed", "qjson2"};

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

// Whether the file at `path` holds exactly `data`, read a piece at a time (no second copy).
bool file_holds(const std::string& path, std::string_view data) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    std::string buf(size_t(1) << 20, '\0');
    size_t at = 0;
    bool same = true;
    while (same) {
        ssize_t k = ::read(fd, buf.data(), buf.size());
        if (k < 0 && errno == EINTR) continue;
        if (k < 0) same = false;
        if (k <= 0) break;
        same = at + size_t(k) <= data.size() && std::memcmp(buf.data(), data.data() + at, size_t(k)) == 0;
        at += size_t(k);
    }
    ::close(fd);
    return same && at == data.size();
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

std::string basename_text(nb::handle path) {
    nb::object b = nb::module_::import_("os").attr("path").attr("basename")(path);
    return str_of(b);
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

const char* const INTEGRITY_FAILED =
    "INTEGRITY CHECK FAILED -- decoded bytes do not match the embedded SHA-256 (corrupt file or tampered "
    "output); output discarded";

void verify_integrity_py(nb::handle decoded, nb::handle expected, nb::handle output_path) {
    if (expected.is_none()) {
        print("  (no integrity hash in file)");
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
        throw qh7::QH7Error(INTEGRITY_FAILED);
    }
    print("  integrity: SHA-256 verified (decode == original)");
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
    return py_eq(id, nb::int_(7)) || py_eq(id, nb::int_(8)) || py_eq(id, nb::int_(11));
}

// ---- codec registry ---------------------------------------------------------------------

nb::object make_codec_py(nb::handle domain, nb::handle template_csv, nb::handle delimiter, nb::handle quote_aware,
                         nb::handle row_group, nb::handle bloom, nb::handle block_backend) {
    int hit = -1;
    for (int i = 0; i < 12 && hit < 0; ++i) {
        // The order of the registry's comparisons.
        static const int order[12] = {0, 1, 2, 3, 4, 5, 6, 7, 8, 11, 9, 10};
        if (py_eq(domain, nb::str(DOMAINS[order[i]]))) hit = order[i];
    }
    nb::object obj;
    switch (hit) {
        case 0: obj = attr("LosslessSSH")(template_csv); break;
        case 1: obj = attr("ShredDeriveJSON")(); break;
        case 2: obj = attr("ColumnarOSM")(); break;
        case 3: obj = attr("LosslessLog")(); break;
        case 4: obj = attr("ColumnarDelimited")(delimiter, quote_aware); break;
        case 5: obj = attr("LosslessVCF")(); break;
        case 6: obj = attr("JSONDoc")(); break;
        case 7:
            obj = attr("QueryableColumnar")(delimiter, row_group, nb::arg("bloom") = bloom,
                                            nb::arg("quote_aware") = quote_aware);
            break;
        case 8: obj = attr("QueryableJSON")(row_group); break;
        case 11: obj = nb::module_::import_("exact_qjson2").attr("MultiTemplateJSON")(row_group); break;
        case 9: obj = nb::module_::import_("exact_dicom").attr("LosslessDICOM")(); break;
        case 10: obj = nb::module_::import_("exact_embed").attr("LosslessEmbed")(); break;
        default: raise_from(PyExc_ValueError, "unknown domain: " + str_of(domain));
    }
    if (hit == 7 || hit == 8 || hit == 11) obj.attr("block_backend") = block_backend;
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
    return py_eq(domain, nb::str("qcolumnar")) || py_eq(domain, nb::str("qjson")) || py_eq(domain, nb::str("qjson2"));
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
                reuse = file_holds(in, kd.sv);
            } catch (...) {
                reuse = false;  // the encode below meets the same failure and reports it
            }
        }
        if (reuse && kept->over_at) {
            // (only where RAW is certainly made here: a kept queryable encoding needs its own)
            if (raw_moot || measure.st || g_no_bound) reuse = false;
            else struct_over = kept->over_at;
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
        if (!raw_moot && !measure.st && !g_no_bound && max_lines.is_none() && py_eq(domain, nb::str("qcolumnar")) &&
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
        if (!in.empty() && job.st) {
            bound = std::make_unique<qh7::TrialBound>();
            bound->settled.store(false);
            if (estimate) bound->hold_at(estimate);
        } else if (!in.empty() && raw_after && estimate) {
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
        try {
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
        if (!measure.wait_for(src.sv)) {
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
    } else if (job.wait_for(src.sv)) {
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
    bool queryable = is_queryable_domain(domain);
    const size_t raw_len = measured != SIZE_MAX ? measured : raw.size();
    const std::string approx = measured != SIZE_MAX && measured_blocks > 1 ? "~" : "";
    // A RAW candidate given up early is longer than what it made, so never the shorter one.
    bool raw_shorter = raw_whole && (struct_over ? raw_len <= struct_over : raw_len < structured.size());
    bool keep = truth(keep_queryable) && queryable;
    bool q = truth(quiet);
    std::string dom = str_of(domain), label;
    bool use_raw = false;
    if (!raw_shorter) {
        label = dom + " transform";
    } else if (keep) {
        label = dom + " transform (kept queryable; raw would be " + approx + qh7::fmt::grouped_u(raw_len) + " B)";
    } else {
        label = "RAW-LZMA fallback";
        use_raw = true;
        if (queryable && !q)
            print("  note: RAW fallback won on size -- this file will NOT be queryable in place "
                  "(use keep_queryable/--keep-queryable to keep the queryable encoding)");
    }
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
        print("  original : " + right14(src.sv.size()) + " bytes");
        std::string ratio = src.sv.empty()
                                ? std::string("empty input")
                                : qh7::fmt::fixed(double(fin.sv.size()) / double(src.sv.size()) * 100.0, 2) +
                                      "% of original";
        print("  QH-7     : " + right14(fin.sv.size()) + " bytes  (" + ratio + ")  [" + label + "]");
        print("  vs structured " + (struct_over ? "> " + qh7::fmt::grouped_u(struct_over) : qh7::fmt::grouped_u(structured.size())) + " / raw-lzma " +
              (raw_whole ? approx : "> ") + qh7::fmt::grouped_u(raw_len));
        print("  stats    : " + qh7py::repr(stats));
        print("  LOSSLESS (byte-for-byte): True   (" + qh7::fmt::fixed(elapsed, 1) + "s)");
    }
    return nb::int_(fin.sv.size());
}

// ---- decompress -------------------------------------------------------------------------

std::string domain_of_id(uint8_t id) {
    if (id < 12) return DOMAINS[id];
    throw qh7::QH7Error("unknown codec id " + std::to_string(id));
}

// Puts the written temporary in place when the digest of what it holds matches the trailer's
// (or the archive has none); otherwise removes it and fails. Whatever was at the output path
// before stays as it was: the new bytes never reached it.
void settle(qh7::io::TempFile& tf, nb::handle expected, const std::string& /*out*/, const std::function<std::string()>& digest) {
    if (expected.is_none()) {
        {
            nb::gil_scoped_release g;
            tf.commit(true);
        }
        print("  (no integrity hash in file)");
        return;
    }
    Buf e(expected);
    bool match;
    {
        nb::gil_scoped_release g;
        match = digest() == e.sv;
        if (match) tf.commit(true);
        else tf.discard();
    }
    if (!match) throw qh7::QH7Error(INTEGRITY_FAILED);
    print("  integrity: SHA-256 verified (decode == original)");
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
    std::optional<qh7::io::TempFile> tf;
    std::string digest;
    {
        nb::gil_scoped_release g;
        // The digest is taken on a thread of its own while the bytes are written.
        std::thread hasher;
        std::exception_ptr hash_err;  // a stop asked for while it hashed
        if (!expected.is_none()) {
            try {
                hasher = std::thread([&] {
                    try {
                        digest = qh7::sha256_bytes(d.sv);
                    } catch (...) {
                        hash_err = std::current_exception();
                    }
                });
            } catch (const std::system_error&) {
                // no thread to spare: the digest is taken after the write
            }
        }
        try {
            tf.emplace(out);
            tf->write(d.sv);
        } catch (...) {
            if (hasher.joinable()) hasher.join();
            throw;
        }
        if (hasher.joinable()) hasher.join();
        if (hash_err) std::rethrow_exception(hash_err);
    }
    print(line);
    settle(*tf, expected, out, [&] { return digest.empty() ? qh7::sha256_bytes(d.sv) : digest; });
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
    settle(*tf, expected, out, [&] { return sha.digest_bytes(); });
}

// A RAW container's zstd or xz body goes to the temporary beside the output piece by piece as
// it decodes (and into the digest), so that memory stays one piece however large the body is.
// The ceiling is the lower of `_MAX_BACKEND_OUT` and `_MAX_DECODE_OUT`; a zstd frame that
// declares more fails before anything is decoded. Memory running out is reported as such,
// never as a damaged archive.
void decode_raw_streamed(std::string_view body, uint8_t backend, nb::handle expected, nb::handle output_path) {
    uint64_t ceiling = std::min(backend_ceiling(), qh7py::max_decode_out("qh7"));
    std::string out = path_of(output_path);
    std::optional<qh7::io::TempFile> tf;
    qh7::Sha256 sha;
    uint64_t size = 0;
    enum class End { Ok, Over, NoMemory, Damaged } end;
    {
        nb::gil_scoped_release g;
        tf.emplace(out);
        auto sink = [&](std::string_view piece) {
            tf->write(piece);
            sha.update(piece);
            size += piece.size();
        };
        if (backend == pl::B_ZSTD) {
            auto r = qh7::zstd::decode_first_to(body, ceiling, sink);
            end = r.status == qh7::zstd::Status::Ok            ? End::Ok
                  : r.status == qh7::zstd::Status::OverCeiling ? End::Over
                  : r.status == qh7::zstd::Status::NoMemory    ? End::NoMemory
                                                               : End::Damaged;
        } else {
            auto r = qh7::xz::decode_first_to(body, ceiling, sink);
            end = r.status == qh7::xz::Status::Ok            ? End::Ok
                  : r.status == qh7::xz::Status::OverCeiling ? End::Over
                  : r.status == qh7::xz::Status::NoMemory    ? End::NoMemory
                                                             : End::Damaged;
        }
        if (end != End::Ok) tf->discard();
    }
    switch (end) {
        case End::Ok: break;
        case End::Over: throw qh7::QH7Error("raw: decoded size exceeds ceiling");
        case End::NoMemory: raise_from(PyExc_MemoryError, "out of memory decoding the raw body");
        case End::Damaged:
            throw qh7::QH7Error(backend == pl::B_ZSTD ? "corrupt zstd stream" : "corrupt backend stream (LZMAError)");
    }
    print("[raw] decompressed -> " + str_of(output_path) + " (" + qh7::fmt::grouped_u(size) + " bytes)");
    settle(*tf, expected, out, [&] { return sha.digest_bytes(); });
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
    if (id == 12) {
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

// Lazy chunker: whole lines of a path (opened on the first request, closed at the end, on
// close() and when dropped), of a spooled input, or of any iterable of byte lines (never
// closed here).
struct Qh7LineChunks {
    nb::object src;
    nb::object iter;
    std::string path;
    bool is_path = false, opened = false, done = false;
    int fd = -1;
    uint64_t chunk_lines = 0;
    std::string buf;  // bytes read from the file and not yet handed out
    bool eof = false;
    std::shared_ptr<qh7spool::InputSpool> spool;
    size_t max_bytes = 0;  // 0: a chunk is cut by lines alone

    ~Qh7LineChunks() { close_fd(); }
    void close_fd() {
        if (fd >= 0) ::close(fd);
        fd = -1;
    }
    // Next chunk from the file, or false at the end.
    bool next_file(std::string& chunk) {
        if (!opened && spool) opened = true;
        if (!opened) {
            opened = true;
            fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
            if (fd < 0) throw qh7::OSError(errno, path);
            struct stat st{};
            if (::fstat(fd, &st) == 0 && S_ISDIR(st.st_mode)) {
                close_fd();
                throw qh7::OSError(EISDIR, path);
            }
        }
        uint64_t want = chunk_lines ? chunk_lines : 1;
        uint64_t lines = 0;
        size_t scan = 0;
        while (true) {
            while (lines < want) {
                const void* hit = scan < buf.size() ? std::memchr(buf.data() + scan, '\n', buf.size() - scan) : nullptr;
                if (!hit) break;
                scan = size_t(static_cast<const char*>(hit) - buf.data()) + 1;
                ++lines;
            }
            if (lines >= want) break;
            if (max_bytes && buf.size() >= max_bytes) {
                size_t k = std::string_view(buf.data(), max_bytes).rfind('\n');
                scan = k == std::string_view::npos ? max_bytes : k + 1;
                break;
            }
            if (eof) {
                scan = buf.size();
                break;
            }
            scan = buf.size();
            size_t old = buf.size();
            buf.resize(old + (1 << 20));
            ssize_t n;
            if (spool) {
                try {
                    n = ssize_t(spool->read(buf.data() + old, 1 << 20));
                } catch (...) {
                    buf.resize(old);
                    throw;
                }
            } else {
                do {
                    n = ::read(fd, buf.data() + old, 1 << 20);
                } while (n < 0 && errno == EINTR);
            }
            if (n < 0) {
                int e = errno;
                buf.resize(old);
                throw qh7::OSError(e, path);
            }
            buf.resize(old + size_t(n));
            if (n == 0) eof = true;
            scan = old;
        }
        if (scan == 0) {
            close_fd();
            return false;
        }
        chunk.assign(buf, 0, scan);
        buf.erase(0, scan);
        return true;
    }
};

nb::object line_chunks_py(nb::handle src, nb::handle chunk_lines) {
    nb::object cls = attr("_LineChunks");
    return cls(src, chunk_lines);
}

nb::object chunks_next(Qh7LineChunks& self) {
    if (self.done) throw nb::stop_iteration();
    if (self.is_path) {
        std::string chunk;
        bool got;
        {
            nb::gil_scoped_release g;
            got = self.next_file(chunk);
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
        std::string raw;
        // The RAW body is given up once it reaches the packed set's length less one: it could
        // no longer make the shorter frame.
        std::atomic<size_t> raw_stop{SIZE_MAX};
        bool raw_whole = true;
        std::exception_ptr err;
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
        if (j.err) std::rethrow_exception(j.err);
        if (native) j.packed = to_bytes(j.pj.packed);
        nb::object back = chk.attr("decode")(unpack(j.packed));
        {
            Buf bk(back);
            if (bk.sv != j.cb.sv) trusted = false;
        }
        if (!native) {
            Buf rb(attr("_backend_compress")(j.chunk, backend, preset));
            j.raw.assign(rb.sv);
        }
        Buf pb(j.packed);
        std::string frame;
        if (j.raw_whole && j.raw.size() + 1 < pb.sv.size()) {
            qh7::put_varint(frame, j.raw.size() + 2);
            frame.push_back('\x01');
            frame.push_back(char(uint8_t(b)));
            frame.append(j.raw);
            ++raw_frames;
        } else {
            qh7::put_varint(frame, pb.sv.size() + 1);
            frame.push_back('\x00');
            frame.append(pb.sv);
        }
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
                    qh7::Background raw;
                    std::vector<size_t> trace;
                    auto raw_body = [jp, b, pr, &trace] {
                        if (b == pl::B_ZSTD || b == pl::B_STORED) jp->raw = pl::backend_compress(jp->cb.sv, b, pr);
                        else
                            jp->raw_whole =
                                qh7::xz::Compressor().compress_upto(jp->cb.sv, pr.xz, jp->raw_stop, jp->raw, &trace);
                    };
                    if (beside) raw.start(raw_body);
                    try {
                        pack_run(jp->pj, workers);
                        jp->raw_stop.store(jp->pj.packed.empty() ? 0 : jp->pj.packed.size() - 1);
                    } catch (...) {
                        jp->err = std::current_exception();
                        jp->raw_stop.store(0);  // the chunk fails anyway
                    }
                    if (beside) raw.join();
                    else raw.run_here(raw_body);
                    if (!jp->err) jp->err = raw.error();
                    // Where the RAW body reached the length that stops it: the input read by then.
                    const size_t stop_at = jp->raw_stop.load(), n = jp->cb.sv.size();
                    if (!jp->err && !trace.empty()) {
                        size_t reached = n;
                        for (size_t i = 0; i + 1 < trace.size(); i += 2)
                            if (trace[i + 1] >= stop_at) {
                                reached = trace[i];
                                break;
                            }
                        verdict->store(reached <= n / 2);
                    }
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

// The frames of a framed file, decoded in order on the calling thread through the module's
// attributes (any of which a caller may have replaced), each written as it is decoded.
void decode_frames_inline(std::string_view v, size_t pos, nb::handle codec, nb::handle unpack, nb::handle bdec,
                          qh7::io::TempFile& tf, qh7::Sha256& sha) {
    while (pos < v.size()) {
        qh7::u128 L = qh7::get_varint(v, pos);
        if (L == 0 || qh7::u128(pos) + L > v.size()) throw qh7::QH7Error("frame length out of range");
        std::string_view frame = v.substr(pos, size_t(L));
        pos += size_t(L);
        nb::object chunk;
        if (frame[0] == '\x01') {
            if (frame.size() < 2) throw qh7::QH7Error("truncated raw frame");
            chunk = bdec(to_bytes(frame.substr(2)), nb::int_(uint8_t(frame[1])));
        } else {
            chunk = codec.attr("decode")(unpack(to_bytes(frame.substr(1))));
        }
        Buf c(chunk);
        nb::gil_scoped_release g;
        sha.update(c.sv);
        tf.write(c.sv);
    }
}

// The domains whose decoders keep nothing from one frame to the next: their frames are decoded
// whole on the worker threads, each worker with a codec of its own. (The SSH decoder carries its
// templates from the frame that lists them to the frames after it, so its stream sets are
// decoded in frame order on the calling thread, their bodies still on the workers.)
bool frames_decode_apart(const std::string& domain) {
    return domain == "log" || domain == "columnar" || domain == "vcf" || domain == "json";
}

// The frames decoded on a pool of QH7_DECODE_WORKERS threads (the cores by default) and written
// strictly in order. The pool's work is the frames' stream bodies, each frame's decode once its
// bodies are in (for a domain decoded apart) and the raw frames' bodies; a free worker always
// takes the work of the earliest frame that has any, the largest body first, so the frame to be
// written next gets the cores, and the frames after it those left over. A frame is taken up only
// while fewer than the pool's size of frames are decoded and not yet written, so memory stays a
// few chunks whatever the file holds. Every failure surfaces at its own frame, after the frames
// before it were written, as in line.
void decode_frames_parallel(std::string_view v, size_t pos, const std::string& domain, nb::handle codec,
                            qh7::io::TempFile& tf, qh7::Sha256& sha) {
    // The frames' places: a damaged length ends the table, its failure raised in its turn.
    std::vector<std::string_view> bodies;
    std::exception_ptr table_end;
    try {
        while (pos < v.size()) {
            qh7::u128 L = qh7::get_varint(v, pos);
            if (L == 0 || qh7::u128(pos) + L > v.size()) throw qh7::QH7Error("frame length out of range");
            std::string_view f = v.substr(pos, size_t(L));
            pos += size_t(L);
            bodies.push_back(f);
            if (f[0] == '\x01' && f.size() < 2) throw qh7::QH7Error("truncated raw frame");
        }
    } catch (...) {
        table_end = std::current_exception();
    }
    // A raw frame too short to hold its back-end byte is the table's last entry: it fails there.
    size_t n = bodies.size();
    if (table_end && n && bodies.back()[0] == '\x01' && bodies.back().size() < 2) --n;
    const uint64_t ceiling = backend_ceiling();
    const unsigned pool = std::max(1u, qh7::env_workers("QH7_DECODE_WORKERS"));
    const bool apart = frames_decode_apart(domain) && original("make_codec");
    struct Slot {
        bool raw_frame = false;
        std::vector<pl::PackedEntry> entries;
        std::exception_ptr headers_failure;
        std::vector<size_t> order;  // the bodies, largest first
        size_t taken = 0, left = 0;  // bodies handed out, bodies not yet decoded
        bool decode_taken = false, ready = false;
        std::string raw;
        std::vector<std::string> bodies;
        std::vector<std::exception_ptr> body_errs;
        nb::object chunk;  // decoded by a worker (touched with the GIL held only)
        std::deque<std::string> pieces;  // a native decoder's output so far (pushed with mu held)
        std::exception_ptr err;
    };
    std::vector<Slot> slots(n);
    size_t tasks = 0;
    for (size_t i = 0; i < n; ++i) {
        Slot& s = slots[i];
        if (bodies[i][0] == '\x01') {
            s.raw_frame = true;
            ++tasks;
            continue;
        }
        s.entries = pl::unpack_headers(bodies[i].substr(1), 0, s.headers_failure);
        s.bodies.resize(s.entries.size());
        s.body_errs.resize(s.entries.size());
        s.left = s.entries.size();
        for (size_t k = 0; k < s.entries.size(); ++k) s.order.push_back(k);
        std::stable_sort(s.order.begin(), s.order.end(),
                         [&](size_t x, size_t y) { return s.entries[x].body.size() > s.entries[y].body.size(); });
        tasks += s.entries.size() + 1;
    }
    const unsigned threads = unsigned(std::min<size_t>(pool, tasks));
    std::vector<nb::object> codecs;
    if (apart)
        for (unsigned w = 0; w < threads; ++w) codecs.push_back(attr("make_codec")(nb::str(domain.c_str())));
    // A codec whose module hands over its decoder in C++ (py/native_frame.hpp) has its frames
    // decoded without the interpreter, their output written piece by piece as it comes.
    const qh7py::NativeFrameDecoder* native = nullptr;
    nb::object native_cap;
    uint64_t native_ceiling = 0;
    if (apart && !codecs.empty()) {
        nb::handle cls = codecs[0].type();
        native_cap = nb::getattr(cls, "_native_decode_to", nb::none());
        nb::object modname = nb::getattr(cls, "__module__", nb::none());
        if (PyCapsule_IsValid(native_cap.ptr(), qh7py::NATIVE_FRAME_DECODER) && PyUnicode_Check(modname.ptr())) {
            native = static_cast<const qh7py::NativeFrameDecoder*>(
                PyCapsule_GetPointer(native_cap.ptr(), qh7py::NATIVE_FRAME_DECODER));
            native_ceiling = qh7py::max_decode_out(str_of(modname).c_str());
        }
    }
    std::mutex mu;
    std::condition_variable cv;
    size_t written = 0;
    bool stop = false;
    // The bodies of a frame are in: its failure (the first body's in stream order, else that of
    // its headers), or for a domain decoded apart the decode still to come.
    auto bodies_in = [&](Slot& s) {
        for (auto& e : s.body_errs)
            if (e && !s.err) s.err = e;
        if (!s.err && s.headers_failure && apart) s.err = s.headers_failure;
        if (!apart || s.err) s.ready = true;
    };
    for (Slot& s : slots)
        if (!s.raw_frame && s.entries.empty()) bodies_in(s);
    // A frame's decode on worker w: its bodies as a stream set, decoded by the worker's codec
    // (or by the codec's C++ decoder, the pieces kept as they come).
    struct SinkCtx {
        Slot* s;
        std::mutex* mu;
        std::condition_variable* cv;
        bool short_of_memory = false;
    };
    auto decode_native = [&](Slot& s) {
        std::vector<std::string_view> views(native->count);
        for (size_t k = 0; k < s.entries.size(); ++k)
            for (size_t j = 0; j < native->count; ++j)
                if (s.entries[k].name == native->names[j]) views[j] = s.bodies[k];
        SinkCtx ctx{&s, &mu, &cv};
        auto sink = [](void* c, std::string&& piece) {
            auto* x = static_cast<SinkCtx*>(c);
            std::lock_guard<std::mutex> lk(*x->mu);
            try {
                x->s->pieces.push_back(std::move(piece));
            } catch (...) {
                x->short_of_memory = true;
            }
            x->cv->notify_all();
        };
        std::string error;
        const int rc = native->decode(views.data(), native_ceiling, pool, &ctx, sink, error);
        std::vector<std::string>().swap(s.bodies);
        if (rc == 1) s.err = std::make_exception_ptr(qh7::ValueError(error));
        else if (rc == 2 || ctx.short_of_memory) s.err = std::make_exception_ptr(std::bad_alloc());
        else if (rc != 0) s.err = std::make_exception_ptr(std::runtime_error(error));
    };
    auto decode_set = [&](Slot& s, unsigned w) {
        if (native) return decode_native(s);
        nb::gil_scoped_acquire g;
        try {
            // The bytes objects are made under the GIL and filled without it.
            std::vector<nb::object> objs;
            for (auto& b : s.bodies) {
                PyObject* o = PyBytes_FromStringAndSize(nullptr, Py_ssize_t(b.size()));
                if (!o) throw nb::python_error();
                objs.push_back(nb::steal(o));
            }
            {
                nb::gil_scoped_release r;
                for (size_t k = 0; k < s.bodies.size(); ++k) {
                    std::memcpy(PyBytes_AS_STRING(objs[k].ptr()), s.bodies[k].data(), s.bodies[k].size());
                    std::string().swap(s.bodies[k]);
                }
            }
            nb::dict d;
            for (size_t k = 0; k < s.entries.size(); ++k) d[utf8_str(s.entries[k].name)] = objs[k];
            objs.clear();
            s.chunk = codecs[w].attr("decode")(d);
        } catch (...) {
            s.err = std::current_exception();
        }
    };
    // The next piece of work, the earliest frame's first (called with mu held): false when
    // there is none for now.
    struct Task {
        size_t frame;
        int kind;  // 0 a raw frame, 1 a body, 2 a frame's decode
        size_t body;
    };
    size_t first_open = 0;  // frames before it have no work left
    auto next_task = [&](Task& t) {
        const size_t end = std::min(n, written + pool);
        for (size_t i = first_open; i < end; ++i) {
            Slot& s = slots[i];
            if (s.raw_frame) {
                if (!s.decode_taken) {
                    s.decode_taken = true;
                    t = Task{i, 0, 0};
                    return true;
                }
            } else if (s.taken < s.order.size()) {
                t = Task{i, 1, s.order[s.taken++]};
                return true;
            } else if (s.left == 0 && !s.ready && !s.decode_taken) {
                s.decode_taken = true;
                t = Task{i, 2, 0};
                return true;
            }
            if (i == first_open && (s.ready || s.decode_taken || (s.raw_frame && s.decode_taken))) ++first_open;
        }
        return false;
    };
    auto run = [&](const Task& t, unsigned w) {
        Slot& s = slots[t.frame];
        std::string_view f = bodies[t.frame];
        if (t.kind == 0) {
            try {
                s.raw = pl::backend_decompress(f.substr(2), uint8_t(f[1]), ceiling);
            } catch (...) {
                s.err = std::current_exception();
            }
        } else if (t.kind == 1) {
            try {
                s.bodies[t.body] = pl::backend_decompress(s.entries[t.body].body, s.entries[t.body].backend, ceiling);
            } catch (...) {
                s.body_errs[t.body] = std::current_exception();
            }
        } else {
            decode_set(s, w);
        }
        std::lock_guard<std::mutex> lk(mu);
        if (t.kind == 1) {
            if (--s.left == 0) bodies_in(s);
        } else {
            s.ready = true;
        }
        cv.notify_all();
    };
    auto work = [&](unsigned w) {
        std::unique_lock<std::mutex> lk(mu);
        while (true) {
            Task t{};
            cv.wait(lk, [&] { return stop || first_open >= n || next_task(t); });
            if (stop || first_open >= n) return;
            lk.unlock();
            run(t, w);
            lk.lock();
        }
    };
    std::vector<std::thread> ts;
    // Stops the workers and waits for them (the GIL released, which they may be waiting for)
    // however this function is left; the slots and codecs outlive them.
    qh7::StopJoin<nb::gil_scoped_release> joiner{ts, mu, cv, stop};
    for (unsigned w = 0; w < threads; ++w) {
        try {
            ts.emplace_back(work, w);
        } catch (const std::system_error&) {
            break;  // fewer threads; none at all: the frames are decoded below, in line
        }
    }
    // Writes a piece and feeds it to the digest, a large one hashed on a thread of its own
    // while it is written (called without the GIL).
    auto put = [&](std::string_view piece) {
        std::thread hasher;
        if (piece.size() >= (size_t(1) << 20)) {
            try {
                hasher = std::thread([&] { sha.update(piece); });
            } catch (const std::system_error&) {
            }
        }
        try {
            tf.write(piece);
        } catch (...) {
            if (hasher.joinable()) hasher.join();
            throw;
        }
        if (hasher.joinable()) hasher.join();
        else sha.update(piece);
    };
    for (size_t i = 0; i < n; ++i) {
        Slot& s = slots[i];
        if (native && !s.raw_frame && !ts.empty()) {
            // The pieces of a frame under way are written as they come, and hashed in order on
            // a thread of their own behind the writes (each let go once hashed).
            nb::gil_scoped_release g;
            struct Hasher {
                qh7::Sha256& sha;
                std::mutex m{};
                std::condition_variable c{};
                std::deque<std::string*> queue{};
                bool end = false;
                std::thread t{};
                void push(std::string* p) {
                    if (!t.joinable()) {
                        sha.update(*p);
                        std::string().swap(*p);
                        return;
                    }
                    {
                        std::lock_guard<std::mutex> lk(m);
                        queue.push_back(p);
                    }
                    c.notify_one();
                }
                void run() {
                    while (true) {
                        std::string* p;
                        {
                            std::unique_lock<std::mutex> lk(m);
                            c.wait(lk, [&] { return end || !queue.empty(); });
                            if (queue.empty()) return;
                            p = queue.front();
                            queue.pop_front();
                        }
                        sha.update(*p);
                        std::string().swap(*p);
                    }
                }
                void finish() {
                    {
                        std::lock_guard<std::mutex> lk(m);
                        end = true;
                    }
                    c.notify_one();
                    if (t.joinable()) t.join();
                }
                ~Hasher() { finish(); }
            } hasher{sha};
            try {
                hasher.t = std::thread([&] { hasher.run(); });
            } catch (const std::system_error&) {
                // hashed in line
            }
            size_t done = 0;
            while (true) {
                std::vector<std::string*> batch;
                {
                    std::unique_lock<std::mutex> lk(mu);
                    cv.wait(lk, [&] { return s.ready || s.pieces.size() > done; });
                    for (size_t k = done; k < s.pieces.size(); ++k) batch.push_back(&s.pieces[k]);
                }
                if (batch.empty()) break;  // ready, and all of it written
                for (std::string* p : batch) {
                    tf.write(*p);
                    hasher.push(p);
                }
                done += batch.size();
            }
            hasher.finish();
            if (s.err) std::rethrow_exception(s.err);
            std::lock_guard<std::mutex> lk(mu);
            s.pieces.clear();
            written = i + 1;
            cv.notify_all();
            continue;
        }
        {
            nb::gil_scoped_release g;
            if (ts.empty()) {
                // No thread to be had: each frame's work in its turn, here.
                Task t;
                while (true) {
                    {
                        std::lock_guard<std::mutex> lk(mu);
                        if (s.ready || !next_task(t)) break;
                    }
                    run(t, 0);
                }
            } else {
                std::unique_lock<std::mutex> lk(mu);
                cv.wait(lk, [&] { return s.ready; });
            }
        }
        if (s.err) std::rethrow_exception(s.err);
        nb::object chunk;
        std::string_view piece;
        if (s.raw_frame) {
            piece = s.raw;
        } else if (s.chunk.is_valid()) {
            chunk = std::move(s.chunk);
        } else if (native) {
            // decoded in line into its pieces, written below
        } else {
            if (s.headers_failure) std::rethrow_exception(s.headers_failure);
            nb::dict d;
            for (size_t k = 0; k < s.entries.size(); ++k) d[utf8_str(s.entries[k].name)] = to_bytes(s.bodies[k]);
            std::vector<std::string>().swap(s.bodies);
            chunk = codec.attr("decode")(d);
        }
        Buf c;
        if (chunk.is_valid()) {
            c.set(chunk);
            piece = c.sv;
        }
        {
            nb::gil_scoped_release g;
            for (std::string& p : s.pieces) {
                put(p);
                std::string().swap(p);
            }
            put(piece);
            std::string().swap(s.raw);
            std::lock_guard<std::mutex> lk(mu);
            written = i + 1;
        }
        cv.notify_all();
    }
    if (table_end) std::rethrow_exception(table_end);
}

void decompress_stream_py(nb::handle blob, nb::handle output_path, nb::handle expected) {
    Buf b(blob);
    std::string_view v = b.sv;
    if (v.size() < 5) throw qh7::QH7Error("not an QH-7 file (only " + std::to_string(v.size()) + " bytes)");
    std::string domain = domain_of_id(uint8_t(v[4]));
    size_t pos = 5;
    qh7::get_varint(v, pos);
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
    if (native) qh7damage::decoding([&] { decode_frames_parallel(v, pos, domain, codec, tf, sha); });
    else qh7damage::decoding([&] { decode_frames_inline(v, pos, codec, unpack, bdec, tf, sha); });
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
        qh7::Sha256 sha;
        bool same = true;
        int fd = -1;
        {
            nb::gil_scoped_release g;
            fd = ::open(in.c_str(), O_RDONLY | O_CLOEXEC);
        }
        if (fd < 0) throw qh7::OSError(errno, in);
        struct FdClose {
            int fd;
            ~FdClose() { ::close(fd); }
        } closer{fd};
        std::string buf;
        auto read_exact = [&](size_t want) -> size_t {
            buf.resize(want);
            size_t got = 0;
            while (got < want) {
                ssize_t k = ::read(fd, buf.data() + got, want - got);
                if (k < 0 && errno == EINTR) continue;
                if (k < 0) throw qh7::OSError(errno, in);
                if (k == 0) break;
                got += size_t(k);
            }
            return got;
        };
        nb::object check = nb::cpp_function([&](nb::handle piece) {
            Buf pc(piece);
            nb::gil_scoped_release g;
            if (!same) return;
            size_t got = read_exact(pc.sv.size());
            if (got != pc.sv.size() || std::memcmp(buf.data(), pc.sv.data(), got) != 0) {
                same = false;
                return;
            }
            sha.update(pc.sv);
        });
        checker.attr("_decode_to")(attr("unpack")(packed), check);
        {
            nb::gil_scoped_release g;
            if (same && read_exact(1) != 0) same = false;  // the file holds more than was decoded
        }
        if (!same) refuse("  !! REFUSING TO TRUST THIS OUTPUT -- reconstruction mismatch");
        container.append(sha.digest_bytes());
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

// The memory the machine can give without swapping, in bytes (MemAvailable), or 0 when unknown.
static uint64_t available_memory() {
    uint64_t kb = 0;
    if (FILE* f = std::fopen("/proc/meminfo", "re")) {
        char line[256];
        while (std::fgets(line, sizeof line, f))
            if (std::sscanf(line, "MemAvailable: %" SCNu64 " kB", &kb) == 1) break;
        std::fclose(f);
    }
    if (kb) return kb * 1024;
    long pages = ::sysconf(_SC_AVPHYS_PAGES), page = ::sysconf(_SC_PAGESIZE);
    return pages > 0 && page > 0 ? uint64_t(pages) * uint64_t(page) : 0;
}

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
    struct stat st{};
    if (::stat(in.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
    uint64_t avail = available_memory();
    if (avail == 0) return false;
    return qh7::u128(uint64_t(st.st_size)) * factor > qh7::u128(avail);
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
    int fd = ::open(in.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    struct stat st{};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd);
        return false;
    }
    const qh7::u128 limit = cl ? cl : 1;
    qh7::u128 lines = 0;
    bool open_line = false;
    std::string buf(1 << 20, '\0');
    while (lines <= limit) {
        ssize_t k = ::read(fd, buf.data(), buf.size());
        if (k < 0 && errno == EINTR) continue;
        if (k <= 0) break;
        const char* p = buf.data();
        const char* e = p + k;
        for (const void* q; (q = std::memchr(p, '\n', size_t(e - p))); p = static_cast<const char*>(q) + 1) ++lines;
        open_line = p < e;
    }
    ::close(fd);
    if (open_line) ++lines;
    return lines <= limit;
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
        g_prefetch.wait_for(source)) {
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
    struct stat st{};
    if (::stat(in.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return;
    const uint64_t n = uint64_t(st.st_size), MB = 1000000;
    // A large input's encoders and streams are freed before its RAW candidate starts (see
    // raw_waits): blocks of a MiB or more are mapped on their own then, so that what is freed
    // goes back at once instead of staying in the allocator's heaps beside the RAW encoder.
    if (!streamed && n >= raw_wait_from()) mallopt(M_MMAP_THRESHOLD, 1 << 20);
    // What the encoders may hold together: the in-memory road holds the input a few times over
    // besides them (within 35 times it and 150 MB in all); the streaming road, on an input of
    // one chunk at most (64 MiB), holds that chunk, and one xz -9 encoder over it takes about
    // nine times it. (A longer input streams its chunks' encoders side by side, unbounded.)
    const uint64_t CHUNK = uint64_t(64) << 20;
    if (streamed && n > CHUNK) return;
    const uint64_t budget = streamed ? 9 * n + 96 * MB : 28 * n + 80 * MB;
    qh7::xz::set_encoder_budget(budget);
    // The block encoders of the codecs (other extensions, with encoders of their own) follow the
    // worker count. Each holds tables that follow the block it encodes (an xz one of about ten
    // times it, a zstd -19 one of about eighteen), so the blocks of an input the trials see whole
    // (at most 4 MiB) hold about thirty times what they are however many workers share them: such
    // an input keeps the workers it has. A larger one is also encoded whole beside the trials of
    // its slice, every candidate at once, so there the workers are as many as the budget holds at
    // 160 MiB each (unless QH7_ENCODE_WORKERS says otherwise).
    const uint64_t WHOLE_TRIAL = uint64_t(4) << 20;
    if (streamed || n <= WHOLE_TRIAL || std::getenv("QH7_ENCODE_WORKERS")) return;
    const uint64_t per_worker = uint64_t(160) << 20;
    const uint64_t w = std::max<uint64_t>(1, budget / per_worker);
    if (w >= qh7::hardware_workers()) return;
    ::setenv("QH7_ENCODE_WORKERS", std::to_string(w).c_str(), 1);
    g_workers_set = true;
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
            const char* name;
            const char* module;
            const char* attr;
        };
        static const Lazy LAZY[] = {{"encode_varint", "qh7_core", "encode_varint"},
                                    {"decode_varint", "exact_ssh", "decode_varint"},
                                    {"LosslessSSH", "exact_ssh", "LosslessSSH"},
                                    {"ShredDeriveJSON", "exact_json_v3", "ShredDeriveJSON"},
                                    {"ColumnarOSM", "exact_osm_v2", "ColumnarOSM"},
                                    {"LosslessLog", "exact_log", "LosslessLog"},
                                    {"ColumnarDelimited", "exact_columnar", "ColumnarDelimited"},
                                    {"LosslessVCF", "exact_vcf", "LosslessVCF"},
                                    {"JSONDoc", "exact_jsondoc", "JSONDoc"},
                                    {"QueryableColumnar", "exact_qcolumnar", "QueryableColumnar"},
                                    {"QueryableJSON", "exact_qjson", "QueryableJSON"},
                                    {"_NotQueryableLike", "qh7reader", "NotQueryable"}};
        std::string n = PyUnicode_Check(name.ptr()) ? utf8_of(nb::str(name)) : std::string();
        nb::handle mod(g_module);
        for (const Lazy& l : LAZY) {
            if (n != l.name) continue;
            nb::object v;
            try {
                v = nb::module_::import_(l.module).attr(l.attr);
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
    for (int i = 0; i < 12; ++i) codec_id[DOMAINS[i]] = i;
    for (int i = 0; i < 12; ++i) id_domain[nb::int_(i)] = DOMAINS[i];
    m.attr("CODEC_ID") = codec_id;
    m.attr("ID_DOMAIN") = id_domain;
    m.attr("RAW_ID") = int(pl::RAW_ID);
    nb::object streamable = nb::steal(PySet_New(nb::make_tuple("log", "columnar", "vcf", "ssh", "json").ptr()));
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
                     self->is_path = true;
                     self->spool = nb::cast<Qh7SpooledInput&>(src).spool;
                     self->path = self->spool->label();
                     uint64_t cap = nb::cast<uint64_t>(attr("_SPOOL_CHUNK_BYTES"));
                     self->max_bytes = size_t(cap ? cap : 1);
                 } else if (PyUnicode_Check(src.ptr()) || PyBytes_Check(src.ptr()) ||
                            PyObject_HasAttrString(src.ptr(), "__fspath__")) {
                     self->is_path = true;
                     self->path = path_of(src);
                 }
             })
        .def("__iter__", [](nb::handle self) { return nb::borrow(self); })
        .def("__next__", &chunks_next)
        .def("close", [](Qh7LineChunks& self) {
            self.close_fd();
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
