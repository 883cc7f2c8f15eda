// The decisions of `qh7 compress auto`'s selection (see qh7_select.hpp).
#include "qh7_select.hpp"
#include <unistd.h>
#include <algorithm>
#include <array>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <thread>
#include <utility>
#include "common/errors.hpp"
#include "common/fileio.hpp"
#include "common/json.hpp"
#include "common/pool.hpp"
#include "common/stop.hpp"
#include "common/workfile.hpp"
#include "common/xz.hpp"
#include "common/zstd.hpp"
#include "format/codec_table.hpp"

namespace qh7::select {

namespace codecs = qh7::codecs;
using Told = pl::RawJob::Told;

Plan plan_candidates(std::string_view family, const std::optional<std::string>& delim, bool for_query,
                     const std::function<bool(std::string_view)>& head_has) {
    Plan plan;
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
    auto delimited = [](const codecs::Codec& c) {
        return c.make == codecs::Make::DELIMITED || c.make == codecs::Make::QCOLUMNAR;
    };
    // A family of one codec needs no trial.
    if (ranked.size() == 1 && ranked[0].second->hint.empty()) {
        const codecs::Codec& c = *ranked[0].second;
        plan.chosen = delimited(c) ? Cand{std::string(c.name), delim} : Cand{std::string(family), std::nullopt};
        return plan;
    }
    for (auto& [rank, c] : ranked) {
        if (!c->hint.empty() && !head_has(c->hint)) continue;
        plan.cands.push_back(Cand{std::string(c->name), delimited(*c) ? delim : std::nullopt});
    }
    if (for_query && !own_query) {
        for (const Cand& c : plan.cands)
            if (codecs::queryable_name(c.domain)) {
                plan.chosen = c;
                return plan;
            }
    }
    if (plan.cands.size() == 1) plan.chosen = plan.cands[0];
    return plan;
}

namespace {

// The next code point of `s` at `i` (a byte taken alone where no sequence is whole).
char32_t next_cp(std::string_view s, size_t& i) {
    const unsigned char c = static_cast<unsigned char>(s[i]);
    const size_t len = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 1;
    if (len == 1 || i + len > s.size()) return ++i, c;
    char32_t cp = c & (0x7f >> len);
    for (size_t k = 1; k < len; ++k) cp = (cp << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3f);
    i += len;
    return cp;
}

bool line_break(char32_t c) {
    return (c >= 0x0a && c <= 0x0d) || (c >= 0x1c && c <= 0x1e) || c == 0x85 || c == 0x2028 || c == 0x2029;
}

bool white(char32_t c) {
    return (c >= 0x09 && c <= 0x0d) || (c >= 0x1c && c <= 0x20) || c == 0x85 || c == 0xa0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200a) || c == 0x2028 || c == 0x2029 || c == 0x202f || c == 0x205f || c == 0x3000;
}

}  // namespace

std::optional<char> detect_delim(std::string_view text) {
    static constexpr char CANDS[4] = {',', '\t', ';', '|'};
    std::vector<std::array<long long, 4>> lines;  // each non-blank line's count of each candidate
    std::array<long long, 4> cur{};
    bool blank = true;
    auto end_line = [&] {
        if (!blank) lines.push_back(cur);
        cur = {};
        blank = true;
    };
    for (size_t i = 0; i < text.size() && lines.size() < 200;) {
        const char32_t c = next_cp(text, i);
        if (line_break(c)) {
            if (c == '\r' && i < text.size() && text[i] == '\n') ++i;
            end_line();
            continue;
        }
        if (!white(c)) blank = false;
        for (int k = 0; k < 4; ++k) cur[k] += c == char32_t(CANDS[k]);
    }
    if (lines.size() < 200) end_line();
    const size_t n = lines.size();
    if (n < 3) return std::nullopt;
    int best = -1;
    double best_score = 0.0;
    for (int k = 0; k < 4; ++k) {
        long long mx = 0;
        for (auto& l : lines) mx = std::max(mx, l[k]);
        if (mx < 1) continue;
        // The modal count: the most frequent value, the first in line order on a tie.
        std::vector<std::pair<long long, size_t>> freq;  // value, count, in first-seen order
        for (auto& l : lines) {
            auto it = std::find_if(freq.begin(), freq.end(), [&](auto& p) { return p.first == l[k]; });
            if (it == freq.end()) freq.emplace_back(l[k], 1);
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
        const double score = double(mf) / double(n) * double(modal);
        if (score > best_score) {
            best = k;
            best_score = score;
        }
    }
    if (best < 0) return std::nullopt;
    return CANDS[best];
}

namespace {

// `t` without its leading (and, with `tail`, its trailing) white space.
std::string_view stripped(std::string_view t, bool tail = false) {
    size_t i = 0, from = t.size(), to = 0;
    while (i < t.size()) {
        const size_t at = i;
        if (!white(next_cp(t, i))) {
            from = std::min(from, at);
            to = i;
            if (!tail) break;
        }
    }
    if (from == t.size()) return {};
    return tail ? t.substr(from, to - from) : t.substr(from);
}

// The first `limit` non-blank lines of `t`, each as it stands (lines as str.splitlines() cuts them).
std::vector<std::string_view> nonblank_lines(std::string_view t, size_t limit) {
    std::vector<std::string_view> out;
    size_t start = 0, i = 0;
    auto end_line = [&](size_t end) {
        std::string_view l = t.substr(start, end - start);
        if (out.size() < limit && !stripped(l).empty()) out.push_back(l);
    };
    while (i < t.size()) {
        const size_t at = i;
        if (!line_break(next_cp(t, i))) continue;
        end_line(at);
        if (t[at] == '\r' && i < t.size() && t[i] == '\n') ++i;
        start = i;
    }
    if (start < t.size()) end_line(t.size());
    return out;
}

// Whether a stripped head opens as XML: a declaration, or a first line that begins with a tag (a
// letter or "!" after the "<") and ends with ">".
bool looks_like_markup(std::string_view t) {
    if (t.starts_with("<?xml")) return true;
    const std::string_view first = stripped(t.substr(0, t.find('\n')), true);  // t starts with no white space
    if (first.size() < 3 || first[0] != '<' || first.back() != '>') return false;
    const unsigned char c = static_cast<unsigned char>(first[1]);
    return std::isalpha(c) || c == '!';
}

}  // namespace

bool looks_like_json(std::string_view text, size_t json_depth) {
    try {
        json::NullHandler h;
        json::parse(text, h, json_depth);  // deeper: no document, as json.loads
        return true;
    } catch (const json::ParseError&) {
    } catch (const json::DepthError&) {
    }
    std::vector<char32_t> cps;
    for (size_t i = 0; i < text.size() && cps.size() < 8192;) cps.push_back(next_cp(text, i));
    for (size_t q = 0; q < cps.size(); ++q) {
        if (cps[q] != '"') continue;
        size_t e = q + 1;
        while (e < cps.size() && cps[e] != '"' && cps[e] != '\n') ++e;
        if (e == cps.size() || cps[e] != '"' || e - q - 1 < 1 || e - q - 1 > 60) continue;
        size_t k = e + 1;
        while (k < cps.size() && white(cps[k])) ++k;
        if (k < cps.size() && cps[k] == ':') return true;
    }
    return false;
}

Family family_of(std::string_view head, std::string_view text, size_t json_depth) {
    if (head.size() >= 132 && head.substr(128, 4) == "DICM") return {"dicom", {}};
    if (head.starts_with("\x93NUMPY")) return {"embed", {}};
    const std::string_view s = stripped(text);
    if (s.starts_with("##fileformat=VCF")) return {"vcf", {}};
    if ((s.starts_with('{') || s.starts_with('[')) && looks_like_json(s, json_depth)) {
        const std::vector<std::string_view> lines = nonblank_lines(s, 5);
        bool nd = lines.size() >= 2;
        for (std::string_view l : lines)
            if (!stripped(l).starts_with('{')) nd = false;
        return {nd ? "ndjson" : "jsondoc", {}};
    }
    if (looks_like_markup(s)) return {"log", {}};
    if (std::optional<char> d = detect_delim(text)) return {"table", d};
    return {"log", {}};
}

std::string_view slice_of_head(std::string_view head, uint64_t cap) {
    if (head.size() <= cap) return head;
    std::string_view first = head.substr(0, size_t(cap));
    const size_t k = first.rfind('\n');
    return (k != std::string_view::npos && k > 0) ? first.substr(0, k) : first;
}

std::string work_file_beside(const std::string& in_path, std::string_view bytes) {
    qh7::io::WorkPath w;
    try {
        w = qh7::io::WorkPath::create(qh7::io::folder_of(in_path), ".qh7autosel");
    } catch (const qh7::OSError&) {
        w = qh7::io::WorkPath::create(qh7::io::system_temp_dir(), ".qh7autosel");
    }
    size_t off = 0;
    while (off < bytes.size()) {
        ssize_t n = ::write(w.fd(), bytes.data() + off, std::min<size_t>(bytes.size() - off, size_t(1) << 30));
        if (n < 0) {
            if (errno == EINTR) continue;
            throw qh7::OSError(errno, w.path());  // the slice that could not be written goes
        }
        off += size_t(n);
    }
    return w.release();
}

bool answers_by_key(std::optional<long long> templates, std::optional<long long> columns) {
    return !(templates && *templates == 0) && !(columns && *columns == 0);
}

const Result& pick(std::vector<Result>& results) {
    std::stable_sort(results.begin(), results.end(), [](const Result& a, const Result& b) {
        if (a.size != b.size) return a.size < b.size;
        if (a.domain != b.domain) return a.domain < b.domain;
        return a.delim.value_or("") < b.delim.value_or("");
    });
    double best = double(results[0].size);
    for (auto& r : results)
        if (codecs::queryable_name(r.domain) && double(r.size) <= best * 1.1) return r;
    return results[0];
}

std::vector<Result> trial_results(const std::vector<Trial>& trials, const std::vector<Cand>& cands, bool query,
                                  std::optional<size_t> raw) {
    std::vector<Result> results;
    // the goal "query" keeps the queryable encoding, so its own size is what counts, and one
    // that answers by key, where a candidate does
    bool any_by_key = false;
    for (size_t i = 0; i < cands.size(); ++i) any_by_key = any_by_key || (trials[i].ok && trials[i].by_key);
    for (size_t i = 0; i < cands.size(); ++i) {
        const Trial& t = trials[i];
        if (!t.ok) continue;
        if (query && any_by_key && !t.by_key) continue;
        size_t sz = t.structured;
        if (!query) {
            if (!t.data_is_slice) sz = std::min(sz, 6 + t.own_raw.value_or(0));
            else if (raw) sz = std::min(sz, *raw);
        }
        results.push_back(Result{sz, cands[i].domain, cands[i].delim});
    }
    return results;
}

// The pick changes with the RAW size only where it meets a trial's size, one tenth above one or
// one eleventh below one (the queryable margin), so it is tried just around those points.
size_t raw_matters_below(const std::vector<Trial>& trials, const std::vector<Cand>& cands, bool query) {
    auto winner = [&](std::optional<size_t> raw) -> std::optional<Cand> {
        std::vector<Result> r = trial_results(trials, cands, query, raw);
        if (r.empty()) return std::nullopt;
        const Result& w = pick(r);
        return Cand{w.domain, std::string(w.delim.value_or(""))};
    };
    const auto without = winner(std::nullopt);
    size_t below = 0;  // one past the largest body length that picks otherwise
    for (const Result& r : trial_results(trials, cands, query, std::nullopt)) {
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

double SampleRate::container(double n) const {
    return n <= at ? 5 + rate * n : 5 + rate * n * std::pow(gain, std::log2(n / at));
}

double TableEstimate::container(double n) const { return std::min(head.container(n), spread.container(n)); }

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

std::string_view head_lines(std::string_view slice, size_t n) {
    if (slice.size() <= n) return slice;
    const size_t e = slice.substr(0, n).rfind('\n');
    return e == std::string_view::npos ? std::string_view() : slice.substr(0, e + 1);
}

namespace {

struct SampleFailed {};

SampleRate rate_of(std::string_view a, std::string_view b, const SampleContainer& container) {
    SampleRate r;
    if (a.size() < SAMPLE_BYTES / 2 || b.size() <= a.size()) return r;
    auto size_of = [&](std::string_view s) {
        std::optional<size_t> c = container(s);
        if (!c) throw SampleFailed{};
        return double(*c);
    };
    const double ra = size_of(a) / double(a.size());
    const double rb = size_of(b) / double(b.size());
    r.rate = rb;
    r.gain = ra > 0 ? std::min(1.0, rb / ra) : 1.0;
    r.at = double(b.size());
    return r;
}

}  // namespace

TableEstimate estimate_table(std::string_view slice, const SampleContainer& container) {
    TableEstimate e;
    if (slice.size() < SAMPLE_FROM) return e;
    try {
        e.head = rate_of(head_lines(slice, SAMPLE_BYTES), head_lines(slice, 2 * SAMPLE_BYTES), container);
        const std::string a = spread_sample(slice, SAMPLE_PIECES, SAMPLE_BYTES / SAMPLE_PIECES);
        const std::string b = spread_sample(slice, SAMPLE_PIECES, 2 * SAMPLE_BYTES / SAMPLE_PIECES);
        e.spread = rate_of(a, b, container);
        e.ok = e.head.at > 0 && e.spread.at > 0 && e.head.rate > 0 && e.spread.rate > 0;
    } catch (const SampleFailed&) {
        // no estimate: the trials run
    } catch (const qh7::Error&) {
    }
    return e;
}

FarVerdict far_check(std::string_view slice, const TableEstimate& estimate, bool raw_shared, const RawTold& told,
                     std::atomic<size_t>& raw_stop) {
    FarVerdict v;
    double lim = estimate.ok ? estimate.container(double(slice.size())) / FAR_BEHIND : 0;
    // No wait where RAW can hardly be that far below: xz seldom packs a slice to less than half
    // of what a fast zstd pass makes of it (where it does, the trials only run as they always did).
    if (lim > 6.0) {
        const size_t fast = qh7::zstd::Compressor().compress(slice, FAST_LEVEL).size();
        if (double(fast) / XZ_AT_MOST_BETTER >= lim) lim = 0;
    }
    // Where the count is the slice's own (not the input's RAW candidate, which is made anyway),
    // a fast xz pass tells most such tables at a small part of its cost: where even that pass
    // stays below the limit, the count is given up. (Where it does not, the count tells as before.)
    if (lim > 6.0 && lim < double(SIZE_MAX / 2) && !raw_shared) {
        std::atomic<size_t> upto{size_t(lim) - 6};
        const size_t quick = qh7::xz::Compressor().size_upto(slice, QUICK_PRESET, upto);
        if (quick < upto.load()) {
            v.far_behind = v.quick_told = true;
            v.raw_bound = 6 + quick;
            raw_stop.store(0);
            lim = 0;
        }
    }
    size_t len = 0;
    for (bool done = !(lim > 6.0 && lim < double(SIZE_MAX / 2)); !done;) {
        switch (told(size_t(lim) - 6, len)) {
            case Told::Known:
                v.far_behind = true;
                v.raw_bound = 6 + len;
                done = true;
                break;
            case Told::Pending:
                qh7::stop::check();
                std::this_thread::sleep_for(std::chrono::milliseconds(2));
                break;
            default: done = true;  // RAW is not that far below, or not told
        }
    }
    return v;
}

void watch_blocks_bound(TrialBound& bound, const std::atomic<bool>& col_done, const std::atomic<bool>& qcol_done,
                        const Trial& col, const std::exception_ptr& col_err, const RawTold& told, size_t& raw_bound) {
    struct Settle {  // however the watch ends, the queryable trial goes on from here
        TrialBound& b;
        ~Settle() { b.settle(); }
    } settle{bound};
    while (!col_done.load() && !qcol_done.load()) {
        qh7::stop::check();
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    if (qcol_done.load() || col_err || !col.ok || !col.data_is_slice) return;
    // the largest size whose double is at most C x 1.1, as the pick compares them
    const double cap = double(col.structured) * 1.1;
    uint64_t L = uint64_t(cap);
    while (double(L + 1) <= cap) ++L;
    while (L > 0 && double(L) > cap) --L;
    if (L < 6) return;
    // RAW is past L when its body reaches L - 5 bytes (its container is 6 bytes more). Without
    // cores to spare the blocks wait for RAW's answer altogether: where RAW is the smallest, they
    // are wanted only up to its size, and RAW's count, which is needed whatever the blocks make,
    // runs meanwhile on the cores they would take.
    bound.hold_at(bound.wait_first.load() ? 0 : size_t(L - 5));
    size_t len = 0;
    while (!qcol_done.load()) {
        switch (told(size_t(L - 5), len)) {
            case Told::AtLeast: bound.settle(size_t(L - 5)); return;
            case Told::Known:
                // RAW is below L: whatever the queryable size, the pick is the queryable one, at
                // the smaller of its size and RAW's. Past RAW's container its blocks only make a
                // size that RAW's stands in for: it stops there.
                raw_bound = 6 + len;
                bound.settle(raw_bound);
                return;
            case Told::Pending:
                qh7::stop::check();
                std::this_thread::sleep_for(std::chrono::milliseconds(2));
                continue;
            default: return;  // not told
        }
    }
}

pl::RawHint raw_hint_of(const std::string& in_path, size_t body, uint64_t in_size, size_t slice_size, bool raw_won,
                        const TableEstimate* spared) {
    pl::RawHint h;
    const double est = double(body) * double(in_size) / double(slice_size);
    if (est < double(SIZE_MAX / 2)) h = pl::RawHint{in_path, in_size, 6 + size_t(std::ceil(est)), raw_won};
    const double whole = spared ? spared->container(double(in_size)) : 0;
    if (whole > double(h.estimate) && whole < double(SIZE_MAX / 2)) h.struct_estimate = size_t(whole);
    return h;
}

size_t over_at_estimate(size_t raw_bound, const TableEstimate* spared, size_t slice_size) {
    if (!spared) return raw_bound;
    const double e = spared->container(double(slice_size));
    return e > double(raw_bound) && e < double(SIZE_MAX / 2) ? size_t(e) : raw_bound;
}

}  // namespace qh7::select

namespace qh7::select {

TrialOutcome run_trials(const TrialRun& r, const TrialHooks& hooks) {
    const size_t n = r.cands.size();
    const std::string_view slice = r.slice;
    TrialOutcome out;
    out.trials.resize(n);
    out.errs.resize(n);
    std::atomic<size_t> raw_stop{SIZE_MAX};
    std::atomic<size_t> raw_made{0};
    std::atomic<bool> raw_counted{false};
    std::atomic<bool> raw_running{false};  // the count runs on a thread of its own (else only at its join)
    const RawTold raw_told = [&](size_t below, size_t& length) {
        if (r.shared) return r.shared->peek(slice, below, length);
        if (!r.raw_native) return Told::Unknown;
        if (raw_made.load() >= below) return Told::AtLeast;
        if (!raw_counted.load()) return raw_running.load() ? Told::Pending : Told::Unknown;
        // (a count that ends between the two looks is taken as untold: the trial then runs whole)
        length = raw_made.load();
        return Told::Known;
    };
    std::atomic<bool> col_done{false}, qcol_done{false};
    // Once the columnar size is known, the queryable trial starts no block past L - 5 bytes of
    // blocks before RAW has answered (and on a machine without cores to spare, none before that
    // size is known): the blocks of a trial that loses are the most costly work of a selection.
    auto bound_qcolumnar = [&] {
        watch_blocks_bound(*r.blocks_bound, col_done, qcol_done, out.trials[r.col_at], out.errs[r.col_at], raw_told,
                           out.raw_bound);
    };
    std::vector<std::thread> ts;
    qh7::Background raw_bg, bound_bg;
    struct EndBound {  // however this is left, the bound's watch ends first
        std::atomic<bool>& done;
        ~EndBound() { done.store(true); }
    } end_bound{qcol_done};
    if (r.raw_native && !r.shared) {
        raw_running.store(true);
        raw_bg.start([&] {
            struct Ended {  // a count that fails tells nothing: no one waits for it
                std::atomic<bool>& running;
                ~Ended() { running.store(false); }
            } ended{raw_running};
            qh7::yield_priority(r.side_nice);
            qh7::xz::Compressor counter;
            counter.count_into(slice, 6, raw_made, raw_stop);
            out.raw_len = raw_made.load();
            raw_counted.store(true);
        });
        if (!raw_bg.started()) raw_running.store(false);
    }
    // A large table's trials wait for its samples' word: where their estimate of the columnar
    // container is far past the RAW count of the slice, neither table trial is run (the RAW count,
    // needed whatever they make, runs meanwhile). Both then stand at RAW's container, as trials
    // given up there would, and the compress after this makes no structured encode unless RAW
    // turns out longer than the estimate.
    if (r.far_check) {
        out.estimate = estimate_table(slice, hooks.sample_container);
        out.far = far_check(slice, out.estimate, r.shared != nullptr, raw_told, raw_stop);
        if (out.far.far_behind) out.raw_bound = out.far.raw_bound;
    }
    const bool spared = out.far.far_behind;
    if (spared) {
        hooks.spared();
        for (size_t i : {r.col_at, r.qcol_at}) {
            out.trials[i].structured = out.raw_bound;
            out.trials[i].by_key = true;
            out.trials[i].data_is_slice = true;
            out.trials[i].ok = true;
        }
        out.trials[r.qcol_at].given_up = true;
        col_done.store(true);
        if (r.blocks_bound) r.blocks_bound->settle();
    }
    if (r.blocks_bound && !spared) {
        // Without cores to spare, the queryable blocks would take them from the columnar trial
        // and the RAW count, which tell whether the blocks are wanted at all.
        r.blocks_bound->wait_first.store(!(qh7::hardware_workers() >= 4 && qh7::cores_to_spare()));
        r.blocks_bound->settled.store(false);
        bound_bg.start(bound_qcolumnar);
        if (!bound_bg.started()) r.blocks_bound->settle();  // no watch: no wait for one
    }
    auto run = [&](size_t i) {
        if (spared && (i == r.col_at || i == r.qcol_at)) return;
        out.trials[i] = hooks.trial(i, out.errs[i]);
        if (i == r.col_at) col_done.store(true);
        if (i == r.qcol_at) qcol_done.store(true);
    };
    size_t first_here = 0;  // the trials from this one on run on this thread
    if (r.workers >= 2) {
        for (size_t i = 0; i < n; ++i) {
            try {
                ts.emplace_back([&run, i, nice = r.side_nice] {
                    qh7::yield_priority(nice);
                    run(i);
                });
                first_here = i + 1;
            } catch (const std::system_error&) {
                break;  // the rest run here
            }
        }
    }
    std::vector<std::thread> ahead_ts;
    if (r.ahead) {
        for (size_t i = 0; i < n; ++i) {
            try {
                ahead_ts.emplace_back(hooks.ahead, i);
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
    // A queryable trial stopped at RAW's container is longer than it: the pick takes RAW's size
    // for it, as it would have taken for its own, so that size stands in.
    out.q_over_raw = out.raw_bound > 0 && r.qcol_at < n && out.trials[r.qcol_at].given_up && !out.errs[r.qcol_at];
    if (out.q_over_raw) {
        Trial& q = out.trials[r.qcol_at];
        q.structured = out.raw_bound;
        q.by_key = true;
        q.data_is_slice = true;
        q.ok = true;
    }
    // The count goes on only while its result can still change the pick.
    if (!out.far.quick_told) raw_stop.store(raw_matters_below(out.trials, r.cands, r.for_query));
    if (r.shared) {
        raw_bg.run_here([&] {
            size_t len = 0;
            switch (r.shared->length_below(slice, raw_stop.load(), len)) {
                case Told::Known: out.raw_len = len; break;
                case Told::AtLeast: out.raw_len = raw_stop.load(); break;
                case Told::Pending:  // never told by a wait; counted as unknown
                case Told::Unknown: {
                    qh7::xz::Compressor counter;
                    out.raw_len = counter.size_upto(slice, 6, raw_stop);
                }
            }
        });
    }
    raw_bg.join();
    out.raw_err = raw_bg.error();
    out.raw_stop = raw_stop.load();
    return out;
}

TrialRun plan_run(const std::vector<Cand>& cands, const RunFacts& f) {
    TrialRun run;
    run.slice = f.slice;
    run.cands = cands;
    run.for_query = f.for_query;
    run.workers = f.workers;
    const size_t n = cands.size();
    const uint64_t slice_size = f.slice.size();
    // With cores to spare, an input larger than the slice (up to AHEAD_CAP, 16 MiB) is also encoded
    // whole by every candidate while the trials run, and packed for the compress that the command
    // line announced; the winner's work is kept, the others' dropped. (On a machine that is busy
    // already, the work dropped would only take cores from the rest.)
    const uint64_t AHEAD_CAP = uint64_t(16) << 20;
    run.ahead = f.hinted && f.workers >= 4 && f.in_size > 0 && uint64_t(f.in_size) > slice_size &&
                uint64_t(f.in_size) <= AHEAD_CAP && f.own("pack") && f.own("_backend_compress") && f.own("make_codec") &&
                qh7::cores_to_spare();
    // With cores to spare, everything but the RAW candidate of the whole input (which the compress
    // after this certainly needs, and which then takes longest) runs at a lower priority on threads
    // of its own. (Only on a machine that is otherwise quiet: beside other programs it would hand
    // them the cores instead. On fewer cores all of the work competes for them anyway.)
    run.side_nice = qh7::hardware_workers() >= 4 && qh7::cores_to_spare() ? 10 : 0;
    run.raw_native = f.own("_backend_compress");
    // Where the command line's RAW candidate of the input is the very stream this count would
    // make (the slice is the whole input, and at its size the candidate's preset makes the stream
    // that 6 makes), that candidate tells the count: one encoder over the bytes.
    const bool raw_shared = run.raw_native && f.in_size >= 0 && uint64_t(f.in_size) == slice_size && f.prefetch &&
                            f.prefetch->started() && f.prefetch->path == f.in_path &&
                            qh7::xz::same_stream(6, f.prefetch->preset.xz, f.slice.size());
    run.shared = raw_shared ? f.prefetch : nullptr;
    run.col_at = run.qcol_at = n;
    for (size_t i = 0; i < n; ++i) {
        if (cands[i].domain == codecs::COLUMNAR.name) run.col_at = i;
        if (cands[i].domain == codecs::QCOLUMNAR.name) run.qcol_at = i;
    }
    // The samples' check of a large table: not where the goal keeps the queryable encoding, nor
    // where every candidate encodes the whole input ahead on cores to spare.
    run.far_check = run.col_at < n && run.qcol_at < n && run.raw_native && !run.ahead && !f.for_query;
    return run;
}

bool bounds_blocks(const TrialRun& run) {
    return run.col_at < run.cands.size() && run.qcol_at < run.cands.size() && !run.for_query;
}

std::vector<Result> outcome_results(const TrialRun& run, const TrialOutcome& out,
                                    const std::function<size_t()>& raw_body) {
    std::optional<size_t> raw;
    if (out.raw_known(run.raw_native)) raw = 6 + out.raw_len;
    else if (!run.raw_native || out.raw_err) raw = 6 + raw_body();
    return trial_results(out.trials, run.cands, run.for_query, raw);
}

pl::RawHint hint_after(const TrialRun& run, const TrialOutcome& out, const std::string& in_path, long long in_size) {
    if (!(out.raw_known(run.raw_native) || out.raw_bound) || run.qcol_at >= run.cands.size() || in_size <= 0 ||
        run.slice.empty())
        return {};
    return raw_hint_of(in_path, out.raw_bound ? out.raw_bound - 6 : out.raw_len, uint64_t(in_size), run.slice.size(),
                       out.q_over_raw, out.far.far_behind ? &out.estimate : nullptr);
}

Serves what_serves(const TrialRun& run, const TrialOutcome& out, size_t w, uint64_t cap, const std::string& in_path,
                   bool trial_kept, bool type_known) {
    if (run.ahead) return Serves::AHEAD;
    const bool whole = run.slice.size() <= cap && [&] {
        try {
            return qh7::io::file_size(in_path) == (long long)run.slice.size();
        } catch (const qh7::Error&) {
            return false;  // no path, or none that can be read
        }
    }();
    if (!whole) return Serves::NOTHING;
    if (trial_kept && out.trials[w].data_is_slice) return Serves::TRIAL;
    if (w == run.qcol_at && out.q_over_raw && type_known) return Serves::OVER_RAW;
    return Serves::NOTHING;
}

}  // namespace qh7::select
