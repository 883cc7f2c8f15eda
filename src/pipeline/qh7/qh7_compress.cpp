// The verified compress: see qh7_compress.hpp.
#include "qh7_compress.hpp"
#include <malloc.h>
#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include "common/errors.hpp"
#include "common/fileio.hpp"
#include "common/pool.hpp"
#include "common/textfmt.hpp"
#include "common/xz.hpp"
#include "qh7_input.hpp"
#include "qh7_stream.hpp"
#include "qh7_verdict.hpp"

namespace qh7::pl {

namespace {

// The bound's watch: it settles the bound at RAW's container once the RAW job is done.
void watch_raw(const std::shared_ptr<RawState>& st, qh7::TrialBound& tb, const std::atomic<bool>& encoded) {
    struct Settle {  // however the watch ends, the encode goes on from here
        qh7::TrialBound& b;
        ~Settle() { b.settle(); }
    } settle{tb};
    std::unique_lock<std::mutex> lk(st->mu);
    while (!encoded.load()) {
        if (st->done) {
            if (st->ok && st->whole && st->read) tb.settle(6 + st->body.size());
            return;
        }
        st->cv.wait_for(lk, std::chrono::milliseconds(5));
    }
}

// One making of the verified compress; none where the structured candidate was given up but RAW
// is not shorter after all.
std::optional<uint64_t> compress_once(CompressPlan& plan, CompressOps& ops, RoadOps& road) {
    const int64_t b = plan.backend;
    const double t0 = plan.t0;
    const RawHint hint = std::move(plan.hint);
    RawJob job;
    // A queryable encoding that is kept whatever RAW would give, with no report to name RAW's
    // size in, needs no RAW candidate: none is made (it would cost a whole-input encode).
    const bool raw_moot = plan.keep_queryable && plan.quiet && plan.queryable;
    // Where the RAW candidate cannot be the one written (a queryable encoding kept whatever its
    // size), its xz body is only measured (estimated from a sample of a large input: see
    // RawBlocksState), and never held.
    RawBlocksJob measure;
    const bool kept_queryable = plan.keep_queryable && plan.queryable;
    uint32_t measure_preset = 0;
    size_t measure_block = size_t(8) << 20;
    if (!raw_moot && kept_queryable && plan.native && b != B_ZSTD && b != B_STORED && b >= 0 && b <= 255 &&
        plan.measure_xz && plan.measure_block && plan.in_path) {
        measure_preset = *plan.measure_xz;
        measure_block = *plan.measure_block;
        plan.prefetch->stop_at(0);
        plan.prefetch->drop();
        measure.start(*plan.in_path, measure_preset, measure_block);
    }
    // With one encode worker, or an input of `_RAW_WAIT_FROM` bytes or more, the RAW candidate is made
    // after the structured one, from the bytes the codec read, and given up as soon as it reaches
    // that one's length: one encoder's tables and one copy of the input at a time.
    std::optional<uint32_t> raw_after;  // the xz preset of a RAW candidate made after the structured one
    if (!raw_moot && !measure.st && plan.native && b >= 0 && b <= 255 && plan.raw_preset && plan.in_path) {
        // The file's bytes are usually the source bytes: compress them meanwhile, or take
        // the job that the command line started while the codec was being chosen.
        const Preset p = *plan.raw_preset;
        const std::string& in = *plan.in_path;
        RawJob& pre = *plan.prefetch;
        if (pre.started() && pre.path == in && pre.backend == b && pre.preset.xz == p.xz && pre.preset.zstd == p.zstd)
            job = std::move(pre);
        else if (!plan.raw_later) job.start(in, b, p);
        else if (b == B_XZ) raw_after = p.xz;
    }
    plan.prefetch->drop();
    // A trial that encoded this very input with these very settings already holds its encoding
    // (or knows that the encoding loses to RAW).
    bool reuse = false;
    size_t struct_over = 0;  // nonzero: the structured candidate was given up, its container past this
    bool struct_estimated = false;  // ... on an estimate from a sample (`struct_over` is that estimate)
    if (plan.kept && plan.in_path && !plan.in_path->empty() && *plan.in_path == plan.kept_path) {
        try {
            reuse = file_holds(*plan.in_path, plan.kept_data.bytes);
        } catch (...) {
            reuse = false;  // the encode below meets the same failure and reports it
        }
        if (reuse && plan.kept_over_at) {
            // (only where RAW is certainly made here: a kept queryable encoding needs its own)
            if (raw_moot || measure.st || plan.no_bound) reuse = false;
            else {
                struct_over = plan.kept_over_at;
                struct_estimated = plan.kept_over_estimated;
            }
        }
    }
    plan.kept_data = Held{};
    Held source;
    if (struct_over) {
        source = ops.take_kept(false);
    } else if (reuse) {
        source = ops.take_kept(true);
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
        if (!raw_moot && !measure.st && !plan.no_bound && plan.may_bound && b == B_XZ && (job.st || raw_after) &&
            plan.in_path)
            in = *plan.in_path;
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
            watch.start([st, tb, &encoded] { watch_raw(st, *tb, encoded); });
            if (!watch.started()) bound->settle();
        }
        struct EndWatch {
            std::atomic<bool>& done;
            qh7::Background& w;
            ~EndWatch() {
                done.store(true);
                w.join();
            }
        };
        bool given_up = false;
        if (!struct_over) {
            EndWatch end{encoded, watch};
            source = ops.encode(bound.get(), given_up);
        }
        // its blocks passed the bound: its container is longer than the bound and RAW's head
        if (given_up) struct_over = bound->above.load() + 6;
        if (struct_over) {
            if (job.st && job.st->read) source = Held{job.st->file, job.st};
            else {
                auto file = std::make_shared<std::string>(qh7::io::read_file(in));
                source = Held{*file, file};
            }
        }
    }
    const size_t RAW_HEAD = MAGIC.size() + 2;
    std::string structured;
    if (!struct_over) {
        Held packed = ops.pack(reuse);
        const uint8_t id = road.codec_id();
        structured.reserve(5 + packed.bytes.size());
        structured.append(MAGIC);
        structured.push_back(char(id));
        structured.append(packed.bytes);
        // The RAW candidate matters only while it can still be the shorter one: its encoder stops
        // once its body reaches the structured candidate's length less the RAW head (the magic, its
        // id and the back-end byte). It is told so now, while the structured one is verified.
        job.stop_at(structured.size() - RAW_HEAD);
        measure.stop_at(structured.size() - RAW_HEAD);
        // Verification gate: a fresh codec decodes the unpacked set.
        if (!ops.verify(packed, source)) throw Refused{MISMATCH_REFUSAL};
    } else {
        ops.drop_encoding();
        job.stop_at(struct_over - RAW_HEAD + 1);
    }
    const std::string_view src = source.bytes;

    std::string raw;
    raw.append(MAGIC);
    raw.push_back(char(RAW_ID));
    if (b < 0 || b > 255) throw qh7::ValueError("bytes must be in range(0, 256)");
    raw.push_back(char(uint8_t(b)));
    bool raw_whole = true;
    // The measured length (blocks > 1: an estimate) stands in for the body's.
    size_t measured = SIZE_MAX, measured_blocks = 1;
    if (raw_moot) {
        raw_whole = false;  // never the shorter one: the queryable encoding is kept
    } else if (measure.st) {
        std::shared_ptr<RawBlocksState> ms = measure.st;
        if (!measure.wait_for(src)) {
            // Not the file's bytes (a line limit), or no thread to spare: measured here.
            ms = std::make_shared<RawBlocksState>();
            ms->set_stop(structured.size() - RAW_HEAD);
            raw_blocks_count(src, measure_preset, measure_block, *ms);
        }
        measured = RAW_HEAD + ms->total.load();
        measured_blocks = ms->blocks;
        raw_whole = ms->whole;
        measure.drop();
    } else if (job.wait_for(src)) {
        raw.append(job.st->body);
        raw_whole = job.st->whole;
    } else if (raw_after && !job.st) {
        // (against a structured candidate given up, up to the length it was given up past)
        std::atomic<size_t> stop{struct_over ? struct_over - RAW_HEAD + 1 : structured.size() - RAW_HEAD};
        std::string body;
        // what the encode and the check freed goes back before the one encoder that holds
        // most (about ten times the input) starts
        malloc_trim(0);
        raw_whole = qh7::xz::Compressor().compress_upto(src, *raw_after, stop, body);
        raw.append(body);
    } else {
        raw.append(road.raw_body(source));
    }
    job.drop();

    // RAW is not shorter than the blocks made: the structured candidate is made whole after all.
    if (struct_over && !(raw_whole && raw.size() <= struct_over)) return std::nullopt;
    Candidates cand;
    cand.structured = structured.size();
    cand.struct_over = struct_over;
    cand.struct_estimated = struct_estimated;
    cand.raw = measured != SIZE_MAX ? measured : raw.size();
    cand.raw_whole = raw_whole;
    cand.raw_estimated = measured != SIZE_MAX && measured_blocks > 1;
    const Verdict verdict = choose(cand, plan.domain, plan.queryable, plan.keep_queryable);
    if (verdict.not_queryable && !plan.quiet) road.say(NOT_QUERYABLE_NOTE);
    // The RAW body is proven too before it is written.
    if (verdict.use_raw && !road.raw_decodes(std::string_view(raw).substr(6), source)) throw Refused{MISMATCH_REFUSAL};
    Held fin = road.with_integrity(verdict.use_raw ? raw : structured, source);
    qh7::io::write_atomic(plan.out_path, fin.bytes, true);  // on disk before it takes the output's name
    const double elapsed = now_seconds() - t0;
    if (!plan.quiet) {
        road.say("[" + plan.domain + "] " + road.name());
        for (const std::string& line : report_lines(src.size(), fin.bytes.size(), verdict, cand, ops.stats_text(), elapsed))
            road.say(line);
    }
    return fin.bytes.size();
}

}  // namespace

uint64_t verified_compress(CompressPlan& plan, CompressOps& ops, RoadOps& road) {
    if (std::optional<uint64_t> size = compress_once(plan, ops, road)) return *size;
    // RAW is not shorter than the blocks made: the structured candidate is made whole after all,
    // by a fresh codec (neither a trial's encoding nor the selection's word applies to it).
    plan.no_bound = true;
    plan.kept = false;
    plan.hint = RawHint{};
    ops.remake();
    return *compress_once(plan, ops, road);  // unbounded, the encode is never given up
}

uint64_t compress_bounded(const BoundedPlan& plan, BoundedOps& ops, RoadOps& road) {
    Held packed = ops.encode_packed();
    std::string container(MAGIC);
    container.push_back(char(road.codec_id()));
    container.append(packed.bytes);
    Held fin;
    if (ops.open_checker()) {
        // The decoded pieces are held against the file read again beside them, and the digest is
        // taken as it is read.
        InputCheck against(plan.in_path);
        ops.decode_to(packed, [&](std::string_view piece) { against.feed(piece); });
        if (!against.finish()) throw Refused{MISMATCH_REFUSAL};
        container.append(against.digest());
        container.append(INTEG_MAGIC);
        fin = Held{container, nullptr};
    } else {
        std::string source = qh7::io::read_file(plan.in_path);
        if (!ops.decodes_to(packed, source)) throw Refused{MISMATCH_REFUSAL};
        fin = road.with_integrity(container, Held{source, nullptr});
        std::string().swap(container);
    }
    packed = Held{};
    qh7::io::write_atomic(plan.out_path, fin.bytes, true);  // on disk before it takes the output's name
    const long long fsize = qh7::io::file_size(plan.in_path);
    const double elapsed = now_seconds() - plan.t0;
    auto right14 = [](uint64_t n) { return qh7::fmt::right(qh7::fmt::grouped_u(n), 14); };
    road.say("[" + plan.domain + " stream] " + road.name());
    road.say("  original : " + right14(uint64_t(fsize)) + " bytes");
    std::string ratio = fsize ? qh7::fmt::fixed(100.0 * double(fin.bytes.size()) / double(fsize), 2) + "% of original"
                              : std::string("empty input");
    road.say("  QH-7     : " + right14(fin.bytes.size()) + " bytes  (" + ratio + ")  [bounded-memory]");
    road.say("  stats    : " + ops.stats_text());
    road.say("  LOSSLESS (byte-for-byte): True   (" + qh7::fmt::fixed(elapsed, 1) + "s)");
    return fin.bytes.size();
}

std::optional<uint64_t> raw_fallback(const FallbackPlan& plan, RoadOps& road) {
    // (no length to beat: the input is not read)
    if (!plan.streamed) return std::nullopt;
    RawJob& pre = *plan.prefetch;
    const qh7::u128 n = *plan.streamed;
    // A RAW container no shorter than the streamed archive is not wanted: its body may stop there
    // (told before the input is read, so that the job stops the sooner).
    if (n > 6 + INTEG_LEN) pre.stop_at(size_t(std::min<qh7::u128>(n - 6 - INTEG_LEN, SIZE_MAX)));
    else pre.stop_at(0);
    const std::string source = qh7::io::read_file(plan.in_path);
    const bool same_preset = plan.preset && pre.preset.xz == plan.preset->xz && pre.preset.zstd == plan.preset->zstd;
    std::string body;
    if (pre.started() && pre.path == plan.in_path && pre.backend == plan.backend && same_preset && pre.wait_for(source)) {
        if (!pre.st->whole) {
            pre.drop();
            return std::nullopt;
        }
        body.swap(pre.st->body);
    } else {
        body = road.raw_body(Held{source, nullptr});
    }
    pre.drop();
    if (n <= qh7::u128(body.size()) + 6 + INTEG_LEN) return std::nullopt;
    std::string raw(MAGIC);
    raw.push_back(char(RAW_ID));
    raw.push_back(char(plan.backend));
    raw.append(body);
    std::string().swap(body);
    // The RAW body is proven before it replaces the streamed archive.
    if (!road.raw_decodes(std::string_view(raw).substr(6), Held{source, nullptr})) return std::nullopt;
    const std::string fin = append_integrity(raw, source);
    qh7::io::write_atomic(plan.out_path, fin, true);  // on disk before it takes the output's name
    road.say("  note: RAW fallback won on size -- wrote the RAW container (" + qh7::fmt::grouped_u(fin.size()) +
        " bytes) in place of the streamed archive of " + qh7::fmt::grouped_u(uint64_t(n)) + " bytes");
    return fin.size();
}

}  // namespace qh7::pl
