// Bindings of qh7's structural sniffing and automatic codec selection: the family of an input
// from its head, the trial slice, the trials (the module's own ones all at once, with one RAW
// count of the slice) and the choice among their sizes.
#include <nanobind/nanobind.h>
#include <nanobind/stl/string.h>
#include <unistd.h>
#include <algorithm>
#include <exception>
#include <optional>
#include "common/errors.hpp"
#include "common/fileio.hpp"
#include "common/pool.hpp"
#include "common/xz.hpp"
#include "py/binding_kit.hpp"
#include "py/json_py.hpp"
#include "qh7.hpp"
#include "pipeline_glue_py.hpp"
#include "qh7_select.hpp"
#include "qh7_select_py.hpp"
#include "format/codec_table.hpp"

namespace nb = nanobind;
using namespace qh7py;
using namespace qh7bind;

nb::bytes qh7_read_head(nb::handle path, nb::handle n) {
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

namespace {

// ---- structural sniffing ----------------------------------------------------------------

// A str's UTF-8 bytes, lone surrogates as their three-byte forms (the readers copy them like any other).
nb::bytes utf8_pass(nb::handle text) {
    nb::object b = nb::steal(PyUnicode_AsEncodedString(text.ptr(), "utf-8", "surrogatepass"));
    if (!b.is_valid()) throw nb::python_error();
    return nb::borrow<nb::bytes>(b);
}

nb::object detect_delim_py(nb::handle text) {
    if (!PyUnicode_Check(text.ptr())) throw nb::type_error("the sample text must be a str");
    const nb::bytes b = utf8_pass(text);
    const std::optional<char> d = qh7::select::detect_delim(std::string_view(b.c_str(), b.size()));
    if (!d) return nb::none();
    return nb::str(&*d, 1);
}

bool looks_like_json_py(nb::handle stripped) {
    if (!PyUnicode_Check(stripped.ptr())) return false;  // the reader takes the text of a head
    const nb::bytes b = utf8_pass(stripped);
    return qh7::select::looks_like_json(std::string_view(b.c_str(), b.size()), qh7py::json::LOADS_DEPTH);
}

nb::tuple detect_family_py(nb::handle path) {
    nb::object head = attr("_read_head")(path, 65536);
    const std::string text = utf8_of(head.attr("decode")("utf-8", "replace"));
    const qh7::select::Family f = qh7::select::family_of(Buf(head).sv, text, qh7py::json::LOADS_DEPTH);
    return nb::make_tuple(f.name, f.delim ? nb::object(nb::str(&*f.delim, 1)) : nb::none());
}

// ---- automatic codec selection ----------------------------------------------------------

// `bytes` as a work file beside `in_path` (see qh7_select.hpp). Returns its path.
std::string work_file_beside(const std::string& in_path, std::string_view bytes) {
    nb::gil_scoped_release g;
    return qh7::select::work_file_beside(in_path, bytes);
}

nb::object newline_slice_py(nb::handle path, nb::handle cap_obj) {
    uint64_t cap = nb::cast<uint64_t>(cap_obj);
    nb::object head = attr("_read_head")(path, nb::int_(cap + 1048576));
    Buf h(head);
    return utf8_str(work_file_beside(path_of(path), qh7::select::slice_of_head(h.sv, cap)));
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

namespace sel = qh7::select;

// A delimiter as the codecs take it: none for a codec of no table.
nb::object delim_obj(const std::optional<std::string>& d) { return d ? nb::object(nb::str(d->c_str())) : nb::none(); }
// ... and as a codec is made with it: "," for none.
nb::object codec_delim(const std::optional<std::string>& d) { return d && !d->empty() ? delim_obj(d) : nb::str(","); }
std::optional<std::string> delim_of(nb::handle d) {
    if (d.is_none()) return std::nullopt;
    return utf8_of(d);
}

// A trial run for the selection itself: the RAW size is the selection's (one count of the
// slice serves every candidate), and what the encode gave is kept for the compress after it.
struct TrialCtx {
    sel::Trial t;
    bool slice_is_input = false; // the slice is the whole input: the trial's work can serve its compress
    nb::object blocks_above;     // a bound its encode is wanted below (a capsule), if any
    std::optional<TrialKeep> keep;
    std::exception_ptr err;      // what escaped the trial (an interruption)
    nb::object codec_type;       // the type of the codec it made
};

bool answers_by_key(nb::handle stats) {
    if (!PyDict_Check(stats.ptr())) return true;
    auto int_of = [&](const char* k) -> std::optional<long long> {
        PyObject* v = PyDict_GetItemString(stats.ptr(), k);
        if (v && PyLong_Check(v)) return PyLong_AsLongLong(v);
        return std::nullopt;
    };
    return sel::answers_by_key(int_of("templates"), int_of("columns"));
}

// The structured container of an encode's streams as a trial packs them (xz at preset 6): the
// magic, the codec's byte and the packed set.
size_t packed_size(nb::handle streams, nb::handle stored) {
    nb::object packed = attr("pack")(streams, nb::arg("preset") = 6, nb::arg("backend") = attr("B_XZ"),
                                     nb::arg("stored") = stored)[0];
    return 4 + 1 + nb::len(packed);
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
        size_t structured;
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
            if (same) pack_ahead = pl::packed_already(j6.packed);
            structured = 5 + j6.packed.size();
        } else {
            structured = packed_size(t[0], stored);
        }
        if (ctx) {
            Buf data(t[2]);
            ctx->t.structured = structured;
            ctx->t.by_key = answers_by_key(t[1]);
            ctx->t.data_is_slice = data.sv == slice;
            if (!ctx->t.data_is_slice) ctx->t.own_raw = nb::len(attr("_backend_compress")(t[2], attr("B_XZ"), 6));
            ctx->keep = keep_of(domain, delim, codec, t, stored, pack_ahead);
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
            ctx->t.given_up = truth(msg.attr("startswith")("qcolumnar encode given up"));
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

nb::str codec_name(const qh7::codecs::Codec& c) { return nb::str(c.name.data(), c.name.size()); }

// The columnar container of `sample` (its trial's size), written beside the input for the codec
// (none where its encode fails; an interruption ends the selection).
std::optional<size_t> sample_container(const std::string& in_path, std::string_view sample, nb::handle delim) {
    try {
        const std::string work = work_file_beside(in_path, sample);
        struct Remove {
            std::string p;
            ~Remove() { ::unlink(p.c_str()); }
        } remove{work};
        nb::object codec = attr("make_codec")(codec_name(qh7::codecs::COLUMNAR), nb::arg("delimiter") = delim);
        return packed_size(three_items(codec.attr("encode")(utf8_str(work)))[0], stored_of(codec));
    } catch (nb::python_error& err) {
        if (!err.matches(PyExc_Exception)) throw;
    } catch (const nb::builtin_exception&) {
    } catch (const qh7::Error&) {
    }
    return std::nullopt;
}

nb::tuple result_tuple(const sel::Cand& c) { return nb::make_tuple(c.domain, delim_obj(c.delim)); }
nb::tuple result_tuple(const sel::Result& r) { return nb::make_tuple(r.domain, delim_obj(r.delim)); }

nb::tuple auto_select_py(nb::handle path, nb::handle optimize) {
    nb::tuple fam = nb::borrow<nb::tuple>(attr("detect_family")(path));
    const std::string family = str_of(fam[0]);
    const bool for_query = py_eq(optimize, nb::str("query"));
    nb::object head_text;
    const sel::Plan plan = sel::plan_candidates(family, delim_of(fam[1]), for_query, [&](std::string_view hint) {
        if (!head_text.is_valid()) head_text = attr("_read_head")(path, 65536).attr("decode")("utf-8", "replace");
        return truth(head_text.attr("__contains__")(nb::str(hint.data(), hint.size())));
    });
    if (plan.chosen) return result_tuple(*plan.chosen);
    const std::vector<sel::Cand>& cands = plan.cands;
    nb::object cap = attr("_AUTO_SLICE");
    nb::object slice = attr("_newline_slice_to_tmp")(path, cap);
    struct Remove {
        std::string p;
        ~Remove() { ::unlink(p.c_str()); }
    } remove{path_of(slice)};
    const size_t n = cands.size();
    if (!original("_trial_size")) {
        std::vector<sel::Result> results;
        nb::object trial = attr("_trial_size");
        for (auto& c : cands) {
            nb::object s = trial(c.domain, slice, delim_obj(c.delim));
            if (!s.is_none()) results.push_back(sel::Result{nb::cast<uint64_t>(s), c.domain, c.delim});
        }
        if (results.empty()) return result_tuple(cands[0]);
        return result_tuple(sel::pick(results));
    }
    // The module's own trials: every candidate at once (each on a thread that takes the GIL for
    // its Python steps), and one RAW count of the slice for all of them, which stops once it can
    // no longer make any candidate smaller.
    std::string slice_bytes;
    {
        std::string sp = remove.p;
        nb::gil_scoped_release g;
        slice_bytes = qh7::io::read_file(sp);
    }
    std::vector<TrialCtx> ctx(n);
    const unsigned workers = qh7::encode_workers();
    std::string in_path;
    long long in_size = -1;
    try {
        in_path = path_of(path);
        in_size = qh7::io::file_size(in_path);
    } catch (...) {
        in_size = -1;
    }
    sel::TrialRun run = sel::plan_run(cands, {slice_bytes, in_path, in_size, for_query, g_hint != nullptr, workers,
                                              &g_prefetch, [](const char* name) { return original(name); }});
    struct AheadOut {
        std::optional<TrialKeep> keep;
        std::exception_ptr err;
    };
    std::vector<AheadOut> aheads(n);
    for (auto& c : ctx) c.slice_is_input = in_size >= 0 && uint64_t(in_size) == slice_bytes.size();
    auto run_ahead = [&](size_t i) {
        qh7::yield_priority(run.side_nice);
        nb::gil_scoped_acquire acq;
        try {
            nb::object delim = codec_delim(cands[i].delim);
            nb::object codec = attr("make_codec")(nb::str(cands[i].domain.c_str()), nb::arg("delimiter") = delim);
            nb::tuple t = three_items(codec.attr("encode")(path));
            nb::object stored = stored_of(codec);
            std::shared_ptr<PackState> pack = start_hinted_pack(t[0], stored);
            if (!pack) return;  // nothing to gain from the encoding alone
            aheads[i].keep = keep_of(nb::str(cands[i].domain.c_str()), delim, codec, t, stored, std::move(pack));
        } catch (nb::python_error& e) {
            if (!e.matches(PyExc_Exception)) aheads[i].err = std::current_exception();
        } catch (const std::system_error&) {
            // no thread for the packing: the compress packs for itself
        } catch (const nb::builtin_exception&) {
        } catch (const qh7::Error&) {
        }
    };
    // A queryable table's trial is wanted only while it can still win. Once the columnar trial
    // has its size C and the RAW count is past C x 1.1 (so that RAW decides nothing there), the
    // queryable one loses exactly when its own size passes C x 1.1, and its blocks alone put it
    // past that: its encode is given up there (the candidate dropped, which picks what its size
    // would have picked).
    const size_t col_at = run.col_at, qcol_at = run.qcol_at;
    if (sel::bounds_blocks(run)) {
        run.blocks_bound = new qh7::TrialBound();
        PyObject* capsule = PyCapsule_New(run.blocks_bound, "qh7.blocks_above", [](PyObject* c) {
            delete static_cast<qh7::TrialBound*>(PyCapsule_GetPointer(c, "qh7.blocks_above"));
        });
        if (!capsule) {
            delete run.blocks_bound;
            throw nb::python_error();
        }
        ctx[qcol_at].blocks_above = nb::steal(capsule);
    }
    nb::object col_delim = codec_delim(col_at < n ? cands[col_at].delim : std::nullopt);
    sel::TrialHooks hooks;
    hooks.sample_container = [&](std::string_view s) {
        nb::gil_scoped_acquire acq;
        return sample_container(remove.p, s, col_delim);
    };
    hooks.spared = [&] {
        nb::gil_scoped_acquire acq;
        nb::object q = attr("make_codec")(codec_name(qh7::codecs::QCOLUMNAR), nb::arg("delimiter") = col_delim);
        ctx[qcol_at].codec_type = nb::borrow((PyObject*)Py_TYPE(q.ptr()));
    };
    hooks.trial = [&](size_t i, std::exception_ptr& err) {
        nb::gil_scoped_acquire acq;
        try {
            nb::object s = trial_impl(nb::str(cands[i].domain.c_str()), slice, delim_obj(cands[i].delim), &ctx[i],
                                      slice_bytes);
            ctx[i].t.ok = !s.is_none();
        } catch (...) {
            err = std::current_exception();
        }
        return ctx[i].t;
    };
    hooks.ahead = run_ahead;
    sel::TrialOutcome out;
    {
        nb::gil_scoped_release g;
        out = sel::run_trials(run, hooks);
    }
    for (size_t i = 0; i < n; ++i)
        if (out.errs[i]) std::rethrow_exception(out.errs[i]);
    for (size_t i = 0; i < n; ++i)
        if (aheads[i].err) std::rethrow_exception(aheads[i].err);
    std::vector<sel::Result> results = sel::outcome_results(run, out, [&] {
        return nb::len(attr("_backend_compress")(to_bytes(slice_bytes), attr("B_XZ"), 6));
    });
    g_raw_hint = sel::hint_after(run, out, in_path, in_size);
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
    if (results.empty()) return result_tuple(cands[0]);
    const sel::Result& r = sel::pick(results);
    // The winner's encoding serves the compress that follows when the slice was the input (the
    // input's size taken again: one that grew during the trials is encoded anew).
    const size_t w = size_t(std::find(cands.begin(), cands.end(), sel::Cand{r.domain, r.delim}) - cands.begin());
    std::optional<TrialKeep> kept;
    const sel::Serves serves = sel::what_serves(run, out, w, nb::cast<uint64_t>(cap), in_path, ctx[w].keep.has_value(),
                                                ctx[w].codec_type.is_valid());
    if (serves == sel::Serves::AHEAD) {
        kept = std::move(aheads[w].keep);
    } else if (serves == sel::Serves::TRIAL) {
        kept = std::move(ctx[w].keep);
    } else if (serves == sel::Serves::OVER_RAW) {
        // The input's own encode is known to lose to RAW: the compress need not make it again.
        kept.emplace();
        kept->domain = nb::str(r.domain.c_str());
        kept->delim = codec_delim(r.delim);
        kept->codec_type = ctx[w].codec_type;
        kept->data = to_bytes(slice_bytes);
        // (past the estimate of a structured container that was never made, where it is one)
        kept->over_at = sel::over_at_estimate(out.raw_bound, out.far.far_behind ? &out.estimate : nullptr,
                                              slice_bytes.size());
        kept->over_estimated = out.far.far_behind;
    }
    if (kept) {
        delete g_keep;
        g_keep = new TrialKeep(std::move(*kept));
        g_keep->path = in_path;
    }
    return result_tuple(r);
}

}  // namespace

void qh7_select_register(nb::module_& m) {
    m.def("_read_head", &qh7_read_head, nb::arg("path"), nb::arg("n"));
    m.def("_detect_delim", &detect_delim_py, nb::arg("sample_text"));
    m.def("_looks_like_json", &looks_like_json_py, nb::arg("stripped"));
    m.def("detect_family", &detect_family_py, nb::arg("path"));
    m.def("auto_select", &auto_select_py, nb::arg("path"), nb::arg("optimize") = "size");
    m.def("_newline_slice_to_tmp", &newline_slice_py, nb::arg("path"), nb::arg("cap"));
    m.def("_trial_size", &trial_size_py, nb::arg("domain"), nb::arg("path"), nb::arg("delimiter").none());
}
