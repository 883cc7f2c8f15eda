// The multi-template codec's encode over a caller's one-template codec, its stream sets as its
// callers hold them, and its reports.
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

#include "common/errors.hpp"
#include "common/fileio.hpp"
#include "common/workfile.hpp"
#include "exact_qjson2.hpp"

namespace qh7::qjson2 {

// The file's text is kept in out next to the plan computed from it, and plan also sets
// out.limited.
void read_plan(const std::string& path, std::optional<int64_t> max_lines, Planned& out) {
    out.text = qh7::io::read_file(path);
    out.plan = plan(out.text, max_lines, &out.limited);
}

// For each template, its text is written to a fresh work file, which the caller's encoder then
// encodes by path before the file is removed. The result is the sum of enc.encode's returns.
// Building the text, creating the work file and writing it run inside enc.unlocked; the encode
// call does not.
uint64_t encode_templates(const Plan& p, const std::string& input, const TemplateEncoder& enc) {
    uint64_t structured = 0;
    for (uint32_t i = 0; i < p.ntemplates; ++i) {
        std::string body;
        enc.unlocked([&] { body = template_text(p, i); });
        qh7::io::WorkPath work;
        enc.unlocked([&] { work = template_work_file(input, enc.temp_dir); });
        // the template's text through the work file's descriptor (the work file closes it)
        enc.unlocked([&] { write_all(work.fd(), work.path(), body); });
        // Swapping with an empty string releases body's buffer before the encoder runs.
        std::string().swap(body);
        structured += enc.encode(i, work.path());
        work.remove();
    }
    return structured;
}

// Builds one LineDecoder per template from that template's sub-set, all sharing one Budget bounded
// by ceiling. merge then combines them with the line map, verbatim lines and optional key order
// into emit. On each path that can fail (building a decoder, a missing stream, a bad key order),
// decoders built so far are drained first.
void decode(const SetSource& s, uint64_t ceiling, const Emit& emit) {
    MetaFields m = split_meta(s.set.get("meta"));
    qjson::Budget budget{ceiling};
    std::vector<std::unique_ptr<qjson::LineDecoder>> decs;
    std::vector<qjson::LineDecoder*> ptrs;
    // Drains every decoder built so far, inside s.unlocked.
    auto drain_all = [&] {
        s.unlocked([&] {
            for (auto& d : decs) d->drain();
        });
    };
    // every template needs streams of its own, so the count cannot outrun the stream set
    for (uint64_t t = 0; t < m.ntemplates; ++t) {
        try {
            qjson::StreamViews sv = qjson::decode_views(s.sub(t));
            decs.push_back(std::make_unique<qjson::LineDecoder>(sv, ceiling, &budget));
        } catch (...) {
            drain_all();
            throw;
        }
        ptrs.push_back(decs.back().get());
    }
    // If either stream is missing, the decoders are drained before the get of that stream below.
    for (const char* name : {"verbatim", "line_map"})
        if (!s.set.has(name)) drain_all();
    std::string_view verbatim = s.set.get("verbatim");
    std::string_view line_map = s.set.get("line_map");
    std::optional<std::vector<uint64_t>> order;
    if (m.key_order) {
        if (!s.set.has("key_order")) drain_all();
        std::string_view ko = s.set.get("key_order");
        // The key order is parsed against the line count, and a failure drains the decoders before
        // it propagates.
        try {
            s.unlocked([&] { order = parse_key_order(ko, m.nlines); });
        } catch (...) {
            drain_all();
            throw;
        }
    }
    // decs owns the decoders that ptrs point to, and lives until merge returns. The key order is
    // passed as a pointer, or nullptr when the archive has none.
    s.unlocked([&] { merge(m, ptrs, line_map, verbatim, order ? &*order : nullptr, ceiling, emit); });
}

// Reads the top meta, then each template's streams under the prefix "t<i>:" (for example
// "t0:meta") into a Sub. The line map is checked against the loaded templates last.
Loaded load(const codec::StreamSource& src) {
    MetaFields mf = split_meta(src.get("meta"));
    // Checked before the loop, so a damaged count cannot make the loop run past MAX_TEMPLATES
    // templates.
    if (mf.ntemplates > MAX_TEMPLATES) throw ValueError("qjson2: damaged archive (template count)");
    Loaded l;
    l.line_map = src.get("line_map");
    l.verbatim = src.get("verbatim");
    for (uint64_t t = 0; t < mf.ntemplates; ++t) {
        SubViews v;
        src.within("t" + std::to_string(t) + ":")
            .get_into(v, {{"meta", &SubViews::meta},
                          {"paths", &SubViews::paths},
                          {"index", &SubViews::index},
                          {"template", &SubViews::tmpl},
                          {"blocks", &SubViews::blocks},
                          {"row_modes", &SubViews::row_modes},
                          {"verbatim", &SubViews::verbatim}});
        l.subs.push_back(load_sub(v));
    }
    check_line_map(mf, l.line_map, l.subs.size());
    return l;
}

// Sums row groups and block bytes over all templates and hands them to the one-template
// statistics.
codec::Fields scan_stats(const Loaded& l, const qjson::ScanOut& out) {
    u128 total_groups = 0;
    size_t total_block_bytes = 0;
    for (const Sub& s : l.subs) {
        total_groups += s.meta.nrg;
        total_block_bytes += s.blocks.size();
    }
    return qjson::scan_stats(out, total_groups, total_block_bytes);
}

// Coverage is structured lines over all lines, rounded to three places. Example: 2 of 3 gives
// 0.6667, printed as "0.667" and read back as 0.667. No lines gives 1.0.
codec::Fields encode_stats(const Plan& p, uint64_t structured) {
    const size_t rows = p.lines.size();
    double coverage = 1.0;
    if (rows) {
        // round(structured / rows, 3) as the interpreter rounds: the exact value to three places
        // (ties to even), read back
        char text[32];
        std::snprintf(text, sizeof text, "%.3f", double(structured) / double(rows));
        coverage = std::strtod(text, nullptr);
    }
    return {{"rows", u128(rows)},
            {"templates", u128(p.ntemplates)},
            {"verbatim", u128(p.n_verbatim)},
            {"structured", u128(structured)},
            {"coverage", coverage}};
}

}  // namespace qh7::qjson2
