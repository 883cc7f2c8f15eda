// Bindings of qh7's structural sniffing and automatic codec selection: the family of an input
// from its head, the trial slice, the trials (the module's own ones all at once, with one RAW
// count of the slice) and the choice among their sizes.
#include <nanobind/nanobind.h>
#include <nanobind/stl/string.h>
#include <unistd.h>
#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <exception>
#include <optional>
#include <thread>
#include "common/errors.hpp"
#include "common/fileio.hpp"
#include "common/json.hpp"
#include "common/pool.hpp"
#include "common/stop.hpp"
#include "common/tmpwrite.hpp"
#include "common/trial_bound.hpp"
#include "common/workfile.hpp"
#include "common/xz.hpp"
#include "common/zstd.hpp"
#include "py/binding_kit.hpp"
#include "py/json_py.hpp"
#include "qh7.hpp"
#include "pipeline_glue_py.hpp"
#include "qh7_select_py.hpp"
#include "format/codec_table.hpp"

namespace nb = nanobind;
using namespace qh7py;
using namespace qh7bind;

namespace {

// ---- structural sniffing ----------------------------------------------------------------

nb::bytes read_head_py(nb::handle path, nb::handle n) {
    nb::object f = nb::module_::import_("builtins").attr("open")(path, "rb");
    nb::object data;
    try {
        data = f.attr("read")(n);
    } catch (...) {
        f.attr("close")();
        throw;
    }
    f.attr("close")();
    return nb::borrow<nb::bytes>(data);
}

nb::list nonblank_lines(nb::handle text, size_t limit) {
    nb::list out;
    for (nb::handle l : text.attr("splitlines")()) {
        if (nb::len(out) >= limit) break;
        if (truth(l.attr("strip")())) out.append(l);
    }
    return out;
}

nb::object detect_delim_py(nb::handle text) {
    nb::list lines = nonblank_lines(text, 200);
    size_t n = nb::len(lines);
    if (n < 3) return nb::none();
    static const char* const cands[4] = {",", "\t", ";", "|"};
    int best = -1;
    double best_score = 0.0;
    for (int c = 0; c < 4; ++c) {
        nb::str ch(cands[c]);
        std::vector<long long> counts;
        long long mx = 0;
        for (nb::handle l : lines) {
            long long k = nb::cast<long long>(l.attr("count")(ch));
            counts.push_back(k);
            mx = std::max(mx, k);
        }
        if (mx < 1) continue;
        // The modal count: the most frequent value, the first in line order on a tie.
        std::vector<std::pair<long long, size_t>> freq;  // value, count, in first-seen order
        for (long long k : counts) {
            auto it = std::find_if(freq.begin(), freq.end(), [&](auto& p) { return p.first == k; });
            if (it == freq.end()) freq.emplace_back(k, 1);
            else ++it->second;
        }
        long long modal = freq[0].first;
        size_t mf = freq[0].second;
        for (auto& [val, cnt] : freq)
            if (cnt > mf) {
                modal = val;
                mf = cnt;
            }
        if (modal < 1) continue;
        double score = double(mf) / double(n) * double(modal);
        if (score > best_score) {
            best = c;
            best_score = score;
        }
    }
    if (best < 0) return nb::none();
    return nb::str(cands[best]);
}

bool looks_like_json_py(nb::handle stripped) {
    if (!PyUnicode_Check(stripped.ptr())) return false;  // the reader takes the text of a head
    // Lone surrogates pass as their three-byte forms: the reader copies them like any other.
    nb::object b = nb::steal(PyUnicode_AsEncodedString(stripped.ptr(), "utf-8", "surrogatepass"));
    if (!b.is_valid()) throw nb::python_error();
    const std::string_view text(PyBytes_AS_STRING(b.ptr()), size_t(PyBytes_GET_SIZE(b.ptr())));
    try {
        qh7::json::NullHandler h;
        qh7::json::parse(text, h, qh7py::json::LOADS_DEPTH);  // deeper: no document, as json.loads
        return true;
    } catch (const qh7::json::ParseError&) {
    } catch (const qh7::json::DepthError&) {
    }
    nb::object head = nb::steal(PySequence_GetSlice(stripped.ptr(), 0, 8192));
    if (!head.is_valid()) throw nb::python_error();
    nb::object m = nb::module_::import_("re").attr("search")("\"[^\"\\n]{1,60}\"\\s*:", head);
    return !m.is_none();
}

// Whether a head, its leading whitespace stripped, opens as XML: an XML declaration, or a first
// line that begins with a tag (a letter or "!" after the "<") and ends with ">".
bool looks_like_markup(nb::handle stripped) {
    if (truth(stripped.attr("startswith")("<?xml"))) return true;
    nb::object lines = stripped.attr("split")("\n", 1);
    std::string first = utf8_of(nb::borrow(lines[0]).attr("rstrip")());
    if (first.size() < 3 || first[0] != '<' || first.back() != '>') return false;
    const unsigned char c = static_cast<unsigned char>(first[1]);
    return std::isalpha(c) || c == '!';
}

nb::tuple detect_family_py(nb::handle path) {
    nb::object head = attr("_read_head")(path, 65536);
    Buf h(head);
    if (h.sv.size() >= 132 && h.sv.substr(128, 4) == "DICM") return nb::make_tuple("dicom", nb::none());
    if (h.sv.substr(0, 6) == "\x93NUMPY") return nb::make_tuple("embed", nb::none());
    nb::object text = head.attr("decode")("utf-8", "replace");
    nb::object stripped = text.attr("lstrip")();
    if (truth(stripped.attr("startswith")("##fileformat=VCF"))) return nb::make_tuple("vcf", nb::none());
    if (truth(stripped.attr("startswith")(nb::make_tuple("{", "["))) && truth(attr("_looks_like_json")(stripped))) {
        nb::list lines = nonblank_lines(stripped, 5);
        bool nd = nb::len(lines) >= 2;
        for (nb::handle l : lines)
            if (!truth(l.attr("lstrip")().attr("startswith")("{"))) nd = false;
        return nb::make_tuple(nd ? "ndjson" : "jsondoc", nb::none());
    }
    // Markup is no table, however its indentation lines up (an OSM file's TABs): it is a log.
    if (looks_like_markup(stripped)) return nb::make_tuple("log", nb::none());
    nb::object d = attr("_detect_delim")(text);
    if (!d.is_none()) return nb::make_tuple("table", d);
    return nb::make_tuple("log", nb::none());
}

// ---- automatic codec selection ----------------------------------------------------------

std::string work_file_beside(const std::string& in_path, std::string_view bytes);

nb::object newline_slice_py(nb::handle path, nb::handle cap_obj) {
    uint64_t cap = nb::cast<uint64_t>(cap_obj);
    nb::object head = attr("_read_head")(path, nb::int_(cap + 1048576));
    Buf h(head);
    std::string_view keep = h.sv;
    if (h.sv.size() > cap) {
        std::string_view first = h.sv.substr(0, size_t(cap));
        size_t k = first.rfind('\n');
        keep = (k != std::string_view::npos && k > 0) ? first.substr(0, k) : first;
    }
    return utf8_str(work_file_beside(path_of(path), keep));
}

// `bytes` as a work file beside `in_path` (in the system's temporary folder when the input's
// folder takes no new files): a run killed during the trials leaves it where the next selection
// there removes it. Returns its path.
std::string work_file_beside(const std::string& in_path, std::string_view bytes) {
    std::string work;
    {
        qh7::io::WorkPath w;
        try {
            nb::gil_scoped_release g;
            w = qh7::io::WorkPath::create(qh7::io::folder_of(in_path), ".qh7autosel");
        } catch (const qh7::OSError&) {
            nb::gil_scoped_release g;
            w = qh7::io::WorkPath::create(qh7::io::system_temp_dir(), ".qh7autosel");
        }
        nb::gil_scoped_release g;
        size_t off = 0;
        while (off < bytes.size()) {
            ssize_t n = ::write(w.fd(), bytes.data() + off, std::min<size_t>(bytes.size() - off, size_t(1) << 30));
            if (n < 0) {
                if (errno == EINTR) continue;
                throw qh7::OSError(errno, w.path());  // the slice that could not be written goes
            }
            off += size_t(n);
        }
        work = w.release();
    }
    return work;
}

// The packing that the announced compress will ask for, started on a thread of its own, or
// none when no compress was announced or the streams cannot be packed so.
std::shared_ptr<PackState> start_hinted_pack(nb::handle streams, nb::handle stored) {
    if (!g_hint || !original("_backend_compress")) return nullptr;
    try {
        PackJob j;
        pack_prepare(j, streams, g_hint->backend, stored);
        j.p = preset_for(g_hint->preset, j.need_xz, j.need_zstd);
        unsigned workers = qh7::encode_workers();
        nb::gil_scoped_release g;
        return start_pack(j.items, j.p, workers);
    } catch (nb::python_error&) {
        // the compress packs for itself, and reports what it meets
    } catch (const std::system_error&) {
    }
    return nullptr;
}

// Whether the packing that the announced compress will ask for is byte for byte the trial's own
// `j6`: the xz back-end, and at the size of each body the announced preset makes the stream that
// preset 6 makes.
bool hinted_pack_is(const PackJob& j6) {
    if (!g_hint || !original("_backend_compress")) return false;
    try {
        if (backend_id(g_hint->backend) != pl::B_XZ) return false;
        pl::Preset p = preset_for(g_hint->preset, true, false);
        for (const auto& it : j6.items)
            if (it.backend != pl::B_STORED && !qh7::xz::same_stream(6, p.xz, it.data.size())) return false;
        return true;
    } catch (nb::python_error&) {
        return false;  // the compress meets the same value and reports it
    }
}

// What an encode of `domain` gave, kept for the compress that may follow.
TrialKeep keep_of(nb::handle domain, nb::handle delim, nb::handle codec, nb::tuple t, nb::handle stored,
                  std::shared_ptr<PackState> pack) {
    TrialKeep k;
    k.domain = nb::borrow(domain);
    k.delim = nb::borrow(delim);
    k.codec_type = nb::borrow((PyObject*)Py_TYPE(codec.ptr()));
    k.streams = t[0];
    k.stats = t[1];
    k.data = t[2];
    k.stored = nb::borrow(stored);
    k.pack_ahead = std::move(pack);
    if (g_hint) {
        k.hint_backend = g_hint->backend;
        k.hint_preset = g_hint->preset;
    }
    return k;
}

// A trial run for the selection itself: the RAW size is the selection's (one count of the
// slice serves every candidate), and what the encode gave is kept for the compress after it.
struct TrialCtx {
    size_t structured = 0;
    bool by_key = true;          // the archive answers by key: its lines went into columns
    bool data_is_slice = false;  // the encode's bytes are the slice's
    bool slice_is_input = false; // the slice is the whole input: the trial's work can serve its compress
    nb::object raw_size;         // the trial's own RAW size when they are not
    nb::object blocks_above;     // a bound its encode is wanted below (a capsule), if any
    std::optional<TrialKeep> keep;
    std::exception_ptr err;      // what escaped the trial (an interruption)
    bool given_up = false;       // its encode stopped at the bound it was given (`blocks_above`)
    nb::object codec_type;       // the type of the codec it made
};

// Whether a JSON-lines encode made columns to answer by key: a multi-template one with no
// template, or a single-template one with no column, keeps every line as it came.
bool answers_by_key(nb::handle stats) {
    if (!PyDict_Check(stats.ptr())) return true;
    for (const char* k : {"templates", "columns"}) {
        PyObject* v = PyDict_GetItemString(stats.ptr(), k);
        if (v && PyLong_Check(v) && PyLong_AsLongLong(v) == 0) return false;
    }
    return true;
}

nb::object trial_impl(nb::handle domain, nb::handle path, nb::handle delimiter, TrialCtx* ctx,
                      std::string_view slice) {
    try {
        nb::object delim = truth(delimiter) ? nb::borrow(delimiter) : nb::object(nb::str(","));
        nb::object codec = attr("make_codec")(domain, nb::arg("delimiter") = delim);
        if (ctx) ctx->codec_type = nb::borrow((PyObject*)Py_TYPE(codec.ptr()));
        if (ctx && ctx->blocks_above.is_valid()) nb::setattr(codec, "_blocks_above", ctx->blocks_above);
        RawJob job;
        if (!ctx && original("_backend_compress")) {
            pl::Preset p;
            p.xz = 6;
            try {
                job.start(path_of(path), pl::B_XZ, p);
            } catch (nb::python_error&) {
                // not a path: the RAW size is taken below
            }
        }
        nb::tuple t = three_items(codec.attr("encode")(path));
        nb::object stored = stored_of(codec);
        nb::object packed;
        std::shared_ptr<PackState> pack_ahead;
        if (ctx && original("pack")) {
            // The trial's pack and, for the compress that may follow, the pack it will ask for.
            PackJob j6;
            pack_prepare(j6, t[0], attr("B_XZ"), stored);
            j6.p = preset_for(nb::int_(6), j6.need_xz, j6.need_zstd);
            unsigned workers = qh7::encode_workers();
            // (Of a slice shorter than the input it would only hold its tables beside the trials.)
            // Where the two are the same bytes, the trial's pack serves the compress as it is.
            const bool same = ctx->slice_is_input && hinted_pack_is(j6);
            if (ctx->slice_is_input && !same) pack_ahead = start_hinted_pack(t[0], stored);
            {
                nb::gil_scoped_release g;
                pack_run(j6, workers);
            }
            if (same) {
                pack_ahead = std::make_shared<PackState>();
                pack_ahead->packed = j6.packed;
                pack_ahead->ok = pack_ahead->done = true;
            }
            packed = to_bytes(j6.packed);
        } else {
            packed = attr("pack")(t[0], nb::arg("preset") = 6, nb::arg("backend") = attr("B_XZ"),
                                  nb::arg("stored") = stored)[0];
        }
        size_t structured = 4 + 1 + nb::len(packed);
        if (ctx) {
            Buf data(t[2]);
            ctx->structured = structured;
            ctx->by_key = answers_by_key(t[1]);
            ctx->data_is_slice = data.sv == slice;
            if (!ctx->data_is_slice) ctx->raw_size = nb::int_(nb::len(attr("_backend_compress")(t[2], attr("B_XZ"), 6)));
            TrialKeep k = keep_of(domain, delim, codec, t, stored, pack_ahead);
            ctx->keep = std::move(k);
            return nb::int_(structured);
        }
        Buf data(t[2]);
        size_t raw = 4 + 2 + (wait_released(job, data.sv) ? job.st->body.size()
                                                     : nb::len(attr("_backend_compress")(t[2], attr("B_XZ"), 6)));
        return nb::int_(std::min(structured, raw));
    } catch (nb::python_error& e) {
        if (!e.matches(PyExc_Exception)) throw;
        if (ctx && ctx->blocks_above.is_valid() && e.matches(PyExc_ValueError)) {
            nb::object msg = nb::str(e.value());
            ctx->given_up = truth(msg.attr("startswith")("qcolumnar encode given up"));
        }
        return nb::none();
    } catch (const nb::builtin_exception&) {
        return nb::none();
    } catch (const qh7::Error&) {
        return nb::none();
    }
}

nb::object trial_size_py(nb::handle domain, nb::handle path, nb::handle delimiter) {
    return trial_impl(domain, path, delimiter, nullptr, {});
}

struct Result {
    uint64_t size;
    std::string domain;
    nb::object delim;
};

// The selection among the trial results: the smallest, unless a queryable one is within 10 %.
const Result& pick(std::vector<Result>& results) {
    std::stable_sort(results.begin(), results.end(), [](const Result& a, const Result& b) {
        if (a.size != b.size) return a.size < b.size;
        if (a.domain != b.domain) return a.domain < b.domain;
        std::string da = a.delim.is_none() ? "" : utf8_of(a.delim), db = b.delim.is_none() ? "" : utf8_of(b.delim);
        return da < db;
    });
    double best = double(results[0].size);
    for (auto& r : results)
        if (qh7::codecs::queryable_name(r.domain) && double(r.size) <= best * 1.1)
            return r;
    return results[0];
}

using Cands = std::vector<std::pair<std::string, nb::object>>;

// The trials' results with the RAW container of the slice at `raw` bytes (none: not known to
// be below any of them), as the pick sees them.
std::vector<Result> trial_results(const std::vector<TrialCtx>& ctx, const std::vector<nb::object>& sizes,
                                  const Cands& cands, nb::handle optimize, std::optional<size_t> raw) {
    std::vector<Result> results;
    // the goal "query" keeps the queryable encoding, so its own size is what counts
    const bool query = py_eq(optimize, nb::str("query"));
    // ... and one that answers by key, where a candidate does
    bool any_by_key = false;
    for (size_t i = 0; i < cands.size(); ++i)
        any_by_key = any_by_key || (sizes[i].is_valid() && !sizes[i].is_none() && ctx[i].by_key);
    for (size_t i = 0; i < cands.size(); ++i) {
        if (!sizes[i].is_valid() || sizes[i].is_none()) continue;
        if (query && any_by_key && !ctx[i].by_key) continue;
        size_t sz = ctx[i].structured;
        if (!query) {
            if (!ctx[i].data_is_slice) sz = std::min(sz, 6 + nb::cast<size_t>(ctx[i].raw_size));
            else if (raw) sz = std::min(sz, *raw);
        }
        results.push_back(Result{sz, cands[i].first, cands[i].second});
    }
    return results;
}

// The RAW count of the slice matters only while its result can still change the pick: the
// body length from which on every RAW size picks what the trials pick without it. The pick
// changes with the RAW size only where it meets a trial's size, one tenth above one or one
// eleventh below one (the queryable margin), so it is tried just around those points.
size_t raw_matters_below(const std::vector<TrialCtx>& ctx, const std::vector<nb::object>& sizes,
                         const Cands& cands, nb::handle optimize) {
    auto winner = [&](std::optional<size_t> raw) -> std::optional<std::pair<std::string, std::string>> {
        std::vector<Result> r = trial_results(ctx, sizes, cands, optimize, raw);
        if (r.empty()) return std::nullopt;
        const Result& w = pick(r);
        return std::make_pair(w.domain, w.delim.is_none() ? std::string() : utf8_of(w.delim));
    };
    const auto without = winner(std::nullopt);
    size_t below = 0;  // one past the largest body length that picks otherwise
    for (const Result& r : trial_results(ctx, sizes, cands, optimize, std::nullopt)) {
        const double s = double(r.size);
        for (double at : {s, s * 1.1, s / 1.1}) {
            for (int d = -3; d <= 3; ++d) {
                double total = std::floor(at) + d;
                if (total < 6) continue;
                size_t body = size_t(total) - 6;
                if (body >= below && winner(6 + body) != without) below = body + 1;
            }
        }
    }
    return below;
}

// A table's columnar container over n bytes, estimated from two samples of its slice, the
// second twice as long as the first: the second's bytes per input byte, improving by as much for
// each doubling of the input as they improved from the first to the second (never worsening).
struct SampleRate {
    double rate = 0;  // the second sample's bytes per input byte
    double gain = 1;  // the factor per doubling of the input
    double at = 0;    // the second sample's length
    double container(double n) const {
        return n <= at ? 5 + rate * n : 5 + rate * n * std::pow(gain, std::log2(n / at));
    }
};

// The smaller of two such estimates: one from the slice's head, one from pieces spread evenly over
// it (the first of them its head). The head alone misses a table whose later rows differ from its
// first ones; the pieces alone, one whose rows repeat runs of each other. A table that one stream
// over the whole input packs far better than its columns (rows repeated far apart) shows that
// only against the RAW count of the whole slice, which is why the samples are not compared with a
// RAW count of their own.
struct TableEstimate {
    SampleRate head, spread;
    bool ok = false;
    double container(double n) const { return std::min(head.container(n), spread.container(n)); }
};

// The slice's lines in `pieces` pieces of about `piece` bytes each, spread evenly over it.
std::string spread_sample(std::string_view slice, size_t pieces, size_t piece) {
    std::string out;
    for (size_t j = 0; j < pieces; ++j) {
        size_t a = size_t(double(slice.size()) * double(j) / double(pieces));
        if (j) {
            const size_t nl = slice.find('\n', a);
            if (nl == std::string_view::npos) break;
            a = nl + 1;
        }
        std::string_view p = slice.substr(a, piece);
        const size_t e = p.rfind('\n');
        if (e == std::string_view::npos || e == 0) continue;
        out.append(p.substr(0, e + 1));
    }
    return out;
}

nb::str codec_name(const qh7::codecs::Codec& c) { return nb::str(c.name.data(), c.name.size()); }

// The columnar container of `sample` (its trial's size), written beside the input for the codec.
size_t sample_container(const std::string& in_path, std::string_view sample, nb::handle delim) {
    const std::string work = work_file_beside(in_path, sample);
    struct Remove {
        std::string p;
        ~Remove() { ::unlink(p.c_str()); }
    } remove{work};
    nb::object codec = attr("make_codec")(codec_name(qh7::codecs::COLUMNAR), nb::arg("delimiter") = delim);
    nb::tuple t = three_items(codec.attr("encode")(utf8_str(work)));
    nb::object packed = attr("pack")(t[0], nb::arg("preset") = 6, nb::arg("backend") = attr("B_XZ"),
                                     nb::arg("stored") = stored_of(codec))[0];
    return 4 + 1 + nb::len(packed);
}

// Below this a slice's table trials always run: their work is small, and the samples tell little.
constexpr size_t SAMPLE_FROM = size_t(512) << 10;
constexpr size_t SAMPLE_BYTES = size_t(32) << 10;  // the first sample of each pair; the second twice as long
constexpr size_t SAMPLE_PIECES = 8;
// The table trials are not run where the estimate is this many times RAW's container or more.
constexpr double FAR_BEHIND = 1.5;
constexpr int FAST_LEVEL = 3;
constexpr uint32_t QUICK_PRESET = 1;
constexpr double XZ_AT_MOST_BETTER = 2.0;

SampleRate rate_of(const std::string& in_path, std::string_view a, std::string_view b, nb::handle delim) {
    SampleRate r;
    if (a.size() < SAMPLE_BYTES / 2 || b.size() <= a.size()) return r;
    const double ra = double(sample_container(in_path, a, delim)) / double(a.size());
    const double rb = double(sample_container(in_path, b, delim)) / double(b.size());
    r.rate = rb;
    r.gain = ra > 0 ? std::min(1.0, rb / ra) : 1.0;
    r.at = double(b.size());
    return r;
}

// The head of `slice` up to `n` bytes, cut after its last whole line.
std::string_view head_lines(std::string_view slice, size_t n) {
    if (slice.size() <= n) return slice;
    const size_t e = slice.substr(0, n).rfind('\n');
    return e == std::string_view::npos ? std::string_view() : slice.substr(0, e + 1);
}

TableEstimate estimate_table(const std::string& in_path, std::string_view slice, nb::handle delim) {
    TableEstimate e;
    if (slice.size() < SAMPLE_FROM) return e;
    try {
        e.head = rate_of(in_path, head_lines(slice, SAMPLE_BYTES), head_lines(slice, 2 * SAMPLE_BYTES), delim);
        const std::string a = spread_sample(slice, SAMPLE_PIECES, SAMPLE_BYTES / SAMPLE_PIECES);
        const std::string b = spread_sample(slice, SAMPLE_PIECES, 2 * SAMPLE_BYTES / SAMPLE_PIECES);
        e.spread = rate_of(in_path, a, b, delim);
        e.ok = e.head.at > 0 && e.spread.at > 0 && e.head.rate > 0 && e.spread.rate > 0;
    } catch (nb::python_error& err) {
        if (!err.matches(PyExc_Exception)) throw;  // an interruption ends the selection
    } catch (const nb::builtin_exception&) {
    } catch (const qh7::Error&) {
    }
    return e;
}

nb::tuple auto_select_py(nb::handle path, nb::handle optimize) {
    nb::tuple fam = nb::borrow<nb::tuple>(attr("detect_family")(path));
    std::string family = str_of(fam[0]);
    nb::object delim = fam[1];
    namespace codecs = qh7::codecs;
    const bool for_query = py_eq(optimize, nb::str("query"));
    // The family's candidates from the codec table, in their trial order. The goal "query" asks
    // for an archive that answers queries: a family with candidates of its own for that goal (the
    // JSON lines) tries those; any other tries its usual ones and takes the queryable one.
    std::vector<std::pair<int, const codecs::Codec*>> ranked;
    auto gather = [&](std::string_view fam_name, bool q) {
        for (const codecs::Codec& c : codecs::TABLE)
            if (int r = codecs::candidate_rank(c, fam_name, q); r >= 0) ranked.emplace_back(r, &c);
    };
    if (for_query) gather(family, true);
    const bool own_query = !ranked.empty();
    if (!own_query) gather(family, false);
    if (ranked.empty()) gather(codecs::LOG.space[0].family, false);  // any other family is a text to log
    std::stable_sort(ranked.begin(), ranked.end(), [](auto& a, auto& b) { return a.first < b.first; });
    std::vector<const codecs::Codec*> rows;
    for (auto& r : ranked) rows.push_back(r.second);
    // A family of one codec needs no trial.
    if (rows.size() == 1 && rows[0]->hint.empty()) {
        if (rows[0]->make == codecs::Make::DELIMITED || rows[0]->make == codecs::Make::QCOLUMNAR)
            return nb::make_tuple(nb::str(rows[0]->name.data(), rows[0]->name.size()), delim);
        return nb::make_tuple(fam[0], nb::none());
    }
    Cands cands;
    nb::object head_text;
    for (const codecs::Codec* c : rows) {
        if (!c->hint.empty()) {
            if (!head_text.is_valid())
                head_text = attr("_read_head")(path, 65536).attr("decode")("utf-8", "replace");
            if (!truth(head_text.attr("__contains__")(nb::str(c->hint.data(), c->hint.size())))) continue;
        }
        bool delimited = c->make == codecs::Make::DELIMITED || c->make == codecs::Make::QCOLUMNAR;
        cands.emplace_back(std::string(c->name), delimited ? delim : nb::none());
    }
    if (for_query && !own_query) {
        for (auto& c : cands)
            if (codecs::queryable_name(c.first)) return nb::make_tuple(c.first, c.second);
    }
    if (cands.size() == 1) return nb::make_tuple(cands[0].first, cands[0].second);
    nb::object cap = attr("_AUTO_SLICE");
    nb::object slice = attr("_newline_slice_to_tmp")(path, cap);
    struct Remove {
        std::string p;
        ~Remove() { ::unlink(p.c_str()); }
    } remove{path_of(slice)};
    std::vector<Result> results;
    const size_t n = cands.size();
    if (original("_trial_size")) {
        // The module's own trials: every candidate at once (each on a thread that takes the GIL
        // for its Python steps), and one RAW count of the slice for all of them, which stops
        // once it can no longer make any candidate smaller.
        std::string slice_bytes;
        {
            std::string sp = remove.p;
            nb::gil_scoped_release g;
            slice_bytes = qh7::io::read_file(sp);
        }
        std::vector<TrialCtx> ctx(n);
        std::vector<nb::object> sizes(n);
        const unsigned workers = qh7::encode_workers();
        // With cores to spare, an input larger than the slice (up to AHEAD_CAP, 16 MiB) is also encoded
        // whole by every candidate while the trials run, and packed for the compress that the
        // command line announced; the winner's work is kept, the others' dropped. (On a machine
        // that is busy already, the work dropped would only take cores from the rest.)
        const uint64_t AHEAD_CAP = uint64_t(16) << 20;
        std::string in_path;
        long long in_size = -1;
        try {
            in_path = path_of(path);
            in_size = qh7::io::file_size(in_path);
        } catch (...) {
            in_size = -1;
        }
        const bool ahead = g_hint && workers >= 4 && in_size > 0 && uint64_t(in_size) > slice_bytes.size() &&
                          uint64_t(in_size) <= AHEAD_CAP && original("pack") && original("_backend_compress") &&
                          original("make_codec") && qh7::cores_to_spare();
        struct AheadOut {
            std::optional<TrialKeep> keep;
            std::exception_ptr err;
        };
        std::vector<AheadOut> aheads(n);
        for (auto& c : ctx) c.slice_is_input = in_size >= 0 && uint64_t(in_size) == slice_bytes.size();
        // With cores to spare, everything but the RAW candidate of the whole input (which the
        // compress after this certainly needs, and which then takes longest) runs at a lower
        // priority on threads of its own. (Only on a machine that is otherwise quiet: beside
        // other programs it would hand them the cores instead. On fewer cores all of the work
        // competes for them anyway.)
        const int SIDE_WORK_NICE = qh7::hardware_workers() >= 4 && qh7::cores_to_spare() ? 10 : 0;
        auto run_ahead = [&](size_t i) {
            qh7::yield_priority(SIDE_WORK_NICE);
            nb::gil_scoped_acquire acq;
            try {
                nb::object delim = truth(cands[i].second) ? cands[i].second : nb::object(nb::str(","));
                nb::object codec = attr("make_codec")(nb::str(cands[i].first.c_str()), nb::arg("delimiter") = delim);
                nb::tuple t = three_items(codec.attr("encode")(path));
                nb::object stored = stored_of(codec);
                std::shared_ptr<PackState> pack = start_hinted_pack(t[0], stored);
                if (!pack) return;  // nothing to gain from the encoding alone
                TrialKeep k = keep_of(nb::str(cands[i].first.c_str()), delim, codec, t, stored, std::move(pack));
                aheads[i].keep = std::move(k);
            } catch (nb::python_error& e) {
                if (!e.matches(PyExc_Exception)) aheads[i].err = std::current_exception();
            } catch (const std::system_error&) {
                // no thread for the packing: the compress packs for itself
            } catch (const nb::builtin_exception&) {
            } catch (const qh7::Error&) {
            }
        };
        std::atomic<size_t> raw_stop{SIZE_MAX};
        size_t raw_len = 0;
        bool raw_native = original("_backend_compress");
        std::exception_ptr raw_err;
        // Where the command line's RAW candidate of the input is the very stream this count
        // would make (the slice is the whole input, and at its size the candidate's preset makes
        // the stream that 6 makes), that candidate tells the count: one encoder over the bytes.
        const bool raw_shared = raw_native && in_size >= 0 && uint64_t(in_size) == slice_bytes.size() &&
                                g_prefetch.started() && g_prefetch.path == in_path &&
                                qh7::xz::same_stream(6, g_prefetch.preset.xz, slice_bytes.size());
        std::atomic<size_t> raw_made{0};
        std::atomic<bool> raw_counted{false};
        std::atomic<bool> raw_running{false};  // the count runs on a thread of its own (else only at its join)
        // What the RAW count tells so far of a RAW size below `below` body bytes.
        auto raw_told = [&](size_t below, size_t& length) {
            if (raw_shared) return g_prefetch.peek(slice_bytes, below, length);
            if (!raw_native) return RawJob::Told::Unknown;
            if (raw_made.load() >= below) return RawJob::Told::AtLeast;
            if (!raw_counted.load()) return raw_running.load() ? RawJob::Told::Pending : RawJob::Told::Unknown;
            // (a count that ends between the two looks is taken as untold: the trial then runs whole)
            length = raw_made.load();
            return RawJob::Told::Known;
        };
        // A queryable table's trial is wanted only while it can still win. Once the columnar
        // trial has its size C and the RAW count is past C x 1.1 (so that RAW decides nothing
        // there), the queryable one loses exactly when its own size passes C x 1.1, and its
        // blocks alone put it past that: its encode is given up there (the candidate dropped,
        // which picks what its size would have picked).
        size_t col_at = n, qcol_at = n;
        for (size_t i = 0; i < n; ++i) {
            if (cands[i].first == qh7::codecs::COLUMNAR.name) col_at = i;
            if (cands[i].first == qh7::codecs::QCOLUMNAR.name) qcol_at = i;
        }
        qh7::TrialBound* blocks_bound = nullptr;
        if (col_at < n && qcol_at < n && !py_eq(optimize, nb::str("query"))) {
            blocks_bound = new qh7::TrialBound();
            PyObject* cap = PyCapsule_New(blocks_bound, "qh7.blocks_above", [](PyObject* c) {
                delete static_cast<qh7::TrialBound*>(PyCapsule_GetPointer(c, "qh7.blocks_above"));
            });
            if (!cap) {
                delete blocks_bound;
                throw nb::python_error();
            }
            ctx[qcol_at].blocks_above = nb::steal(cap);
        }
        std::atomic<bool> col_done{false}, qcol_done{false};
        // The samples' check of a large table (see below): not where the goal keeps the queryable
        // encoding, nor where every candidate encodes the whole input ahead on cores to spare.
        const bool far_check =
            col_at < n && qcol_at < n && raw_native && !ahead && !py_eq(optimize, nb::str("query"));
        nb::object col_delim = col_at < n && truth(cands[col_at].second) ? cands[col_at].second : nb::object(nb::str(","));
        TableEstimate estimate;
        bool far_behind = false;  // the table trials are not run: the estimate is far past RAW
        bool quick_told = false;  // ... told by the fast pass: the slice's count was given up
        size_t raw_bound = 0;  // the RAW container the queryable trial was bounded by (0: none)
        bool q_over_raw = false;  // ... and its encode stopped there
        // Once the columnar size is known, the queryable trial starts no block past L - 5 bytes
        // of blocks before RAW has answered (and on a machine without cores to spare, none
        // before that size is known): the blocks of a trial that loses are the most costly work
        // of a selection.
        auto bound_qcolumnar = [&] {
            struct Settle {  // however the watch ends, the queryable trial goes on from here
                qh7::TrialBound& b;
                ~Settle() { b.settle(); }
            } settle{*blocks_bound};
            while (!col_done.load() && !qcol_done.load()) {
                qh7::stop::check();
                std::this_thread::sleep_for(std::chrono::milliseconds(2));
            }
            if (qcol_done.load() || ctx[col_at].err || !sizes[col_at].is_valid() || sizes[col_at].is_none() ||
                !ctx[col_at].data_is_slice)
                return;
            // the largest size whose double is at most C x 1.1, as the pick compares them
            const double cap = double(ctx[col_at].structured) * 1.1;
            uint64_t L = uint64_t(cap);
            while (double(L + 1) <= cap) ++L;
            while (L > 0 && double(L) > cap) --L;
            if (L < 6) return;
            // RAW is past L when its body reaches L - 5 bytes (its container is 6 bytes more).
            // Without cores to spare the blocks wait for RAW's answer altogether: where RAW is
            // the smallest, they are wanted only up to its size, and RAW's count, which is
            // needed whatever the blocks make, runs meanwhile on the cores they would take.
            blocks_bound->hold_at(blocks_bound->wait_first.load() ? 0 : size_t(L - 5));
            size_t len = 0;
            while (!qcol_done.load()) {
                switch (raw_told(size_t(L - 5), len)) {
                    case RawJob::Told::AtLeast: blocks_bound->settle(size_t(L - 5)); return;
                    case RawJob::Told::Known:
                        // RAW is below L: whatever the queryable size, the pick is the queryable
                        // one, at the smaller of its size and RAW's. Past RAW's container its
                        // blocks only make a size that RAW's stands in for: it stops there.
                        raw_bound = 6 + len;
                        blocks_bound->settle(raw_bound);
                        return;
                    case RawJob::Told::Pending:
                        qh7::stop::check();
                        std::this_thread::sleep_for(std::chrono::milliseconds(2));
                        continue;
                    default: return;  // not told
                }
            }
        };
        {
            std::vector<std::thread> ts;
            nb::gil_scoped_release g;
            qh7::Background raw_bg, bound_bg;
            struct EndBound {  // however this block is left, the bound's watch ends first
                std::atomic<bool>& done;
                ~EndBound() { done.store(true); }
            } end_bound{qcol_done};
            if (raw_native && !raw_shared) {
                raw_running.store(true);
                raw_bg.start([&] {
                    struct Ended {  // a count that fails tells nothing: no one waits for it
                        std::atomic<bool>& running;
                        ~Ended() { running.store(false); }
                    } ended{raw_running};
                    qh7::yield_priority(SIDE_WORK_NICE);
                    qh7::xz::Compressor counter;
                    counter.count_into(slice_bytes, 6, raw_made, raw_stop);
                    raw_len = raw_made.load();
                    raw_counted.store(true);
                });
                if (!raw_bg.started()) raw_running.store(false);
            }
            // A large table's trials wait for its samples' word: where their estimate of the
            // columnar container is far past the RAW count of the slice, neither table trial is
            // run (the RAW count, needed whatever they make, runs meanwhile). Both then stand at
            // RAW's container, as trials given up there would, and the compress after this
            // makes no structured encode unless RAW turns out longer than the estimate.
            if (far_check) {
                {
                    nb::gil_scoped_acquire acq;
                    estimate = estimate_table(remove.p, slice_bytes, col_delim);
                }
                double lim = estimate.ok ? estimate.container(double(slice_bytes.size())) / FAR_BEHIND : 0;
                // No wait where RAW can hardly be that far below: xz seldom packs a slice to less
                // than half of what a fast zstd pass makes of it (where it does, the trials only
                // run as they always did).
                if (lim > 6.0) {
                    const size_t fast = qh7::zstd::Compressor().compress(slice_bytes, FAST_LEVEL).size();
                    if (double(fast) / XZ_AT_MOST_BETTER >= lim) lim = 0;
                }
                // Where the count is the slice's own (not the input's RAW candidate, which is
                // made anyway), a fast xz pass tells most such tables at a small part of its cost:
                // where even that pass stays below the limit, the count is given up. (Where it
                // does not, the count tells as before.)
                if (lim > 6.0 && lim < double(SIZE_MAX / 2) && !raw_shared) {
                    std::atomic<size_t> upto{size_t(lim) - 6};
                    const size_t quick = qh7::xz::Compressor().size_upto(slice_bytes, QUICK_PRESET, upto);
                    if (quick < upto.load()) {
                        far_behind = quick_told = true;
                        raw_bound = 6 + quick;
                        raw_stop.store(0);
                        lim = 0;
                    }
                }
                size_t len = 0;
                for (bool told = !(lim > 6.0 && lim < double(SIZE_MAX / 2)); !told;) {
                    switch (raw_told(size_t(lim) - 6, len)) {
                        case RawJob::Told::Known:
                            far_behind = true;
                            raw_bound = 6 + len;
                            told = true;
                            break;
                        case RawJob::Told::Pending:
                            qh7::stop::check();
                            std::this_thread::sleep_for(std::chrono::milliseconds(2));
                            break;
                        default: told = true;  // RAW is not that far below, or not told
                    }
                }
            }
            if (far_behind) {
                nb::gil_scoped_acquire acq;
                nb::object q = attr("make_codec")(codec_name(qh7::codecs::QCOLUMNAR), nb::arg("delimiter") = col_delim);
                ctx[qcol_at].codec_type = nb::borrow((PyObject*)Py_TYPE(q.ptr()));
                for (size_t i : {col_at, qcol_at}) {
                    ctx[i].structured = raw_bound;
                    ctx[i].by_key = true;
                    ctx[i].data_is_slice = true;
                    sizes[i] = nb::int_(raw_bound);
                }
                ctx[qcol_at].given_up = true;
                col_done.store(true);
                if (blocks_bound) blocks_bound->settle();
            }
            if (blocks_bound && !far_behind) {
                // Without cores to spare, the queryable blocks would take them from the columnar
                // trial and the RAW count, which tell whether the blocks are wanted at all.
                blocks_bound->wait_first.store(!(qh7::hardware_workers() >= 4 && qh7::cores_to_spare()));
                blocks_bound->settled.store(false);
                bound_bg.start(bound_qcolumnar);
                if (!bound_bg.started()) blocks_bound->settle();  // no watch: no wait for one
            }
            auto run = [&](size_t i) {
                if (far_behind && (i == col_at || i == qcol_at)) return;
                {
                    nb::gil_scoped_acquire acq;
                    try {
                        sizes[i] =
                            trial_impl(nb::str(cands[i].first.c_str()), slice, cands[i].second, &ctx[i], slice_bytes);
                    } catch (...) {
                        ctx[i].err = std::current_exception();
                    }
                }
                if (i == col_at) col_done.store(true);
                if (i == qcol_at) qcol_done.store(true);
            };
            size_t first_here = 0;  // the trials from this one on run on this thread
            if (workers >= 2) {
                for (size_t i = 0; i < n; ++i) {
                    try {
                        ts.emplace_back([&run, i, &SIDE_WORK_NICE] {
                            qh7::yield_priority(SIDE_WORK_NICE);
                            run(i);
                        });
                        first_here = i + 1;
                    } catch (const std::system_error&) {
                        break;  // the rest run here
                    }
                }
            }
            std::vector<std::thread> ahead_ts;
            if (ahead) {
                for (size_t i = 0; i < n; ++i) {
                    try {
                        ahead_ts.emplace_back(run_ahead, i);
                    } catch (const std::system_error&) {
                        break;  // nothing speculative for the rest
                    }
                }
            }
            for (size_t i = first_here; i < n; ++i) run(i);
            for (auto& t : ts) t.join();
            for (auto& t : ahead_ts) t.join();
            qcol_done.store(true);
            bound_bg.join();
            // The count goes on only while its result can still change the pick.
            {
                nb::gil_scoped_acquire acq;
                // A queryable trial stopped at RAW's container is longer than it: the pick takes
                // RAW's size for it, as it would have taken for its own, so that size stands in.
                q_over_raw = raw_bound > 0 && qcol_at < n && ctx[qcol_at].given_up && !ctx[qcol_at].err;
                if (q_over_raw) {
                    ctx[qcol_at].structured = raw_bound;
                    ctx[qcol_at].by_key = true;
                    ctx[qcol_at].data_is_slice = true;
                    sizes[qcol_at] = nb::int_(raw_bound);
                }
                if (!quick_told) raw_stop.store(raw_matters_below(ctx, sizes, cands, optimize));
            }
            if (raw_shared) {
                raw_bg.run_here([&] {
                    size_t len = 0;
                    switch (g_prefetch.length_below(slice_bytes, raw_stop.load(), len)) {
                        case RawJob::Told::Known: raw_len = len; break;
                        case RawJob::Told::AtLeast: raw_len = raw_stop.load(); break;
                        case RawJob::Told::Pending:  // never told by a wait; counted as unknown
                        case RawJob::Told::Unknown: {
                            qh7::xz::Compressor counter;
                            raw_len = counter.size_upto(slice_bytes, 6, raw_stop);
                        }
                    }
                });
            }
            raw_bg.join();
            raw_err = raw_bg.error();
        }
        for (size_t i = 0; i < n; ++i)
            if (ctx[i].err) std::rethrow_exception(ctx[i].err);

        for (size_t i = 0; i < n; ++i)
            if (aheads[i].err) std::rethrow_exception(aheads[i].err);
        bool raw_known = raw_native && !raw_err && raw_len < raw_stop.load();
        std::optional<size_t> raw_size;
        if (raw_known) raw_size = 6 + raw_len;
        else if (!raw_native || raw_err)
            raw_size = 6 + nb::len(attr("_backend_compress")(to_bytes(slice_bytes), attr("B_XZ"), 6));
        results = trial_results(ctx, sizes, cands, optimize, raw_size);
        // What the slice's RAW count tells of the whole input's, for a queryable encode of it to
        // be bounded by (scaled by the sizes: most tables pack a little better the longer they are).
        g_raw_hint = RawHint{};
        if ((raw_known || raw_bound) && qcol_at < n && in_size > 0 && !slice_bytes.empty()) {
            const size_t body = raw_bound ? raw_bound - 6 : raw_len;
            const double est = double(body) * double(in_size) / double(slice_bytes.size());
            if (est < double(SIZE_MAX / 2))
                g_raw_hint = RawHint{in_path, uint64_t(in_size), 6 + size_t(std::ceil(est)), q_over_raw};
            const double whole = far_behind ? estimate.container(double(in_size)) : 0;
            if (whole > double(g_raw_hint.estimate) && whole < double(SIZE_MAX / 2))
                g_raw_hint.struct_estimate = size_t(whole);
        }
        // The winner's encoding serves the compress that follows when the slice was the input.
        auto keep_for = [&](const std::string& dom, nb::handle dl) {
            if (ahead) {
                for (size_t i = 0; i < n; ++i)
                    if (cands[i].first == dom && py_eq(cands[i].second, dl) && aheads[i].keep) {
                        delete g_keep;
                        g_keep = new TrialKeep(std::move(*aheads[i].keep));
                        g_keep->path = in_path;
                    }
                return;
            }
            if (slice_bytes.size() > nb::cast<uint64_t>(cap)) return;
            long long fsize = -1;
            std::string in;
            try {
                in = path_of(path);
                fsize = qh7::io::file_size(in);
            } catch (...) {
                return;
            }
            if (fsize < 0 || uint64_t(fsize) != slice_bytes.size()) return;
            for (size_t i = 0; i < n; ++i) {
                if (!(cands[i].first == dom && py_eq(cands[i].second, dl))) continue;
                if (ctx[i].keep && ctx[i].data_is_slice) {
                    delete g_keep;
                    g_keep = new TrialKeep(std::move(*ctx[i].keep));
                    g_keep->path = in;
                } else if (i == qcol_at && q_over_raw && ctx[i].codec_type.is_valid()) {
                    // The input's own encode is known to lose to RAW: the compress need not
                    // make it again.
                    TrialKeep k;
                    k.domain = nb::str(dom.c_str());
                    k.delim = truth(dl) ? nb::borrow(dl) : nb::object(nb::str(","));
                    k.codec_type = ctx[i].codec_type;
                    k.data = to_bytes(slice_bytes);
                    k.over_at = raw_bound;
                    if (far_behind) {
                        // (the estimate of a structured container that was never made)
                        const double e = estimate.container(double(slice_bytes.size()));
                        if (e > double(raw_bound) && e < double(SIZE_MAX / 2)) k.over_at = size_t(e);
                        k.over_estimated = true;
                    }
                    delete g_keep;
                    g_keep = new TrialKeep(std::move(k));
                    g_keep->path = in;
                }
            }
        };
        // The others' packing for a compress that will not use it gives its cores back.
        struct CancelRest {
            std::vector<TrialCtx>& ctx;
            std::vector<AheadOut>& aheads;
            ~CancelRest() {
                for (auto& c : ctx)
                    if (c.keep && c.keep->pack_ahead) c.keep->pack_ahead->cancel();
                for (auto& a : aheads)
                    if (a.keep && a.keep->pack_ahead) a.keep->pack_ahead->cancel();
            }
        } cancel_rest{ctx, aheads};
        if (results.empty()) return nb::make_tuple(cands[0].first, cands[0].second);
        const Result& r = pick(results);
        keep_for(r.domain, r.delim);
        return nb::make_tuple(r.domain, r.delim);
    }
    nb::object trial = attr("_trial_size");
    for (auto& c : cands) {
        nb::object s = trial(c.first, slice, c.second);
        if (!s.is_none()) results.push_back(Result{nb::cast<uint64_t>(s), c.first, c.second});
    }
    if (results.empty()) return nb::make_tuple(cands[0].first, cands[0].second);
    const Result& r = pick(results);
    return nb::make_tuple(r.domain, r.delim);
}

}  // namespace

void qh7_select_register(nb::module_& m) {
    m.def("_read_head", &read_head_py, nb::arg("path"), nb::arg("n"));
    m.def("_detect_delim", &detect_delim_py, nb::arg("sample_text"));
    m.def("_looks_like_json", &looks_like_json_py, nb::arg("stripped"));
    m.def("detect_family", &detect_family_py, nb::arg("path"));
    m.def("auto_select", &auto_select_py, nb::arg("path"), nb::arg("optimize") = "size");
    m.def("_newline_slice_to_tmp", &newline_slice_py, nb::arg("path"), nb::arg("cap"));
    m.def("_trial_size", &trial_size_py, nb::arg("domain"), nb::arg("path"), nb::arg("delimiter").none());
}
