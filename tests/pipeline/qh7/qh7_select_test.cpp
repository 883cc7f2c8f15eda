// compress auto's selection: the candidates of each family, the choice among the trials' sizes,
// the point from which the slice's RAW count no longer matters, and the samples' estimate of a
// large table that spares its trials, all through fakes of the encodes.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <stdexcept>
#include <optional>
#include <string>
#include <vector>

#include <unistd.h>

#include "common/fileio.hpp"
#include "common/xz.hpp"
#include "common/workfile.hpp"
#include "common/pool.hpp"
#include "format/codec_table.hpp"
#include "pipeline/qh7/qh7_select.hpp"

namespace sel = qh7::select;
using Told = qh7::pl::RawJob::Told;

namespace {

std::string names(const std::vector<sel::Cand>& cs) {
    std::string s;
    for (auto& c : cs) s += (s.empty() ? "" : " ") + c.domain + (c.delim ? "[" + *c.delim + "]" : "");
    return s;
}

TEST(SelectPlan, CandidatesOfEachFamily) {
    struct Case {
        std::string family;
        std::optional<std::string> delim;
        bool query, head_has_hint;
        std::string chosen, tried;  // chosen without a trial, or the candidates tried in order
    } cases[] = {
        {"table", ",", false, false, "", "columnar[,] qcolumnar[,]"},
        {"table", "\t", true, false, "qcolumnar[\t]", ""},  // the usual ones, the queryable taken
        {"log", std::nullopt, false, true, "", "log ssh"},
        {"log", std::nullopt, false, false, "log", ""},      // the hint absent: one candidate left
        {"ndjson", std::nullopt, false, false, "", "json jsondoc"},
        {"ndjson", std::nullopt, true, false, "", "qjson qjson2"},  // the family's own query ones
        {"vcf", std::nullopt, false, false, "vcf", ""},
        {"dicom", std::nullopt, true, false, "dicom", ""},  // nothing queryable: its own codec
        {"weird", std::nullopt, false, true, "", "log ssh"},  // any other family is a text to log
    };
    for (const Case& c : cases) {
        std::vector<std::string> asked;
        sel::Plan p = sel::plan_candidates(c.family, c.delim, c.query, [&](std::string_view h) {
            asked.emplace_back(h);
            return c.head_has_hint;
        });
        SCOPED_TRACE(c.family + (c.query ? " query" : ""));
        EXPECT_EQ(p.chosen ? names({*p.chosen}) : "", c.chosen);
        if (c.chosen.empty()) { EXPECT_EQ(names(p.cands), c.tried); }
        for (auto& h : asked) EXPECT_EQ(h, "sshd[");
    }
}

TEST(SelectPlan, SingleCodecFamilyAsksNoHead) {
    bool asked = false;
    sel::Plan p = sel::plan_candidates("embed", std::nullopt, false, [&](std::string_view) { return asked = true; });
    ASSERT_TRUE(p.chosen);
    EXPECT_EQ(p.chosen->domain, "embed");
    EXPECT_FALSE(asked);
}

sel::Trial trial(size_t structured, bool slice = true, std::optional<size_t> own_raw = std::nullopt,
                 bool by_key = true) {
    sel::Trial t;
    t.ok = true, t.structured = structured, t.data_is_slice = slice, t.own_raw = own_raw, t.by_key = by_key;
    return t;
}

std::string winner(const std::vector<sel::Trial>& ts, const std::vector<sel::Cand>& cs, bool query,
                   std::optional<size_t> raw) {
    auto r = sel::trial_results(ts, cs, query, raw);
    return r.empty() ? "" : sel::pick(r).domain;
}

TEST(SelectPick, SmallestUnlessQueryableWithinTenPercent) {
    const std::vector<sel::Cand> table{{"columnar", ","}, {"qcolumnar", ","}};
    const std::vector<sel::Cand> logs{{"log", std::nullopt}, {"ssh", std::nullopt}};
    sel::Trial failed;
    struct Case {
        std::vector<sel::Trial> ts;
        const std::vector<sel::Cand>* cs;
        bool query;
        std::optional<size_t> raw;
        std::string want;
    } cases[] = {
        {{trial(100), trial(110)}, &table, false, std::nullopt, "qcolumnar"},  // within 10 %
        {{trial(100), trial(111)}, &table, false, std::nullopt, "columnar"},
        {{trial(100), trial(200)}, &table, false, 60, "qcolumnar"},  // RAW stands in for both: a tie
        {{trial(100), trial(200)}, &table, true, 60, "columnar"},    // the goal counts no RAW
        {{failed, trial(500)}, &table, false, std::nullopt, "qcolumnar"},
        {{failed, failed}, &table, false, std::nullopt, ""},
        {{trial(100), trial(100)}, &logs, false, std::nullopt, "log"},  // a tie goes by name
        {{trial(100, false, 20), trial(90)}, &logs, false, std::nullopt, "log"},  // its own RAW counts
        {{trial(100, true, std::nullopt, false), trial(300)}, &logs, true, std::nullopt, "ssh"},  // by key
    };
    for (const Case& c : cases) EXPECT_EQ(winner(c.ts, *c.cs, c.query, c.raw), c.want);
}

TEST(SelectPick, RawMattersExactlyBelowItsBound) {
    const std::vector<sel::Cand> cs{{"columnar", ","}, {"qcolumnar", ","}, {"log", std::nullopt}};
    for (auto sizes : {std::vector<size_t>{1000, 1300, 5000}, {1000, 1090, 1500}, {40, 44, 47}, {3, 4, 5}}) {
        std::vector<sel::Trial> ts;
        for (size_t s : sizes) ts.push_back(trial(s));
        const size_t below = sel::raw_matters_below(ts, cs, false);
        const std::string without = winner(ts, cs, false, std::nullopt);
        // from `below` on, every RAW size picks what the trials pick without it
        for (size_t body = below; body < below + 3000; ++body) ASSERT_EQ(winner(ts, cs, false, 6 + body), without);
        if (below > 0) { EXPECT_NE(winner(ts, cs, false, 6 + below - 1), without); }
    }
}

TEST(SelectPick, AnswersByKey) {
    EXPECT_TRUE(sel::answers_by_key(std::nullopt, std::nullopt));
    EXPECT_TRUE(sel::answers_by_key(3, 2));
    EXPECT_FALSE(sel::answers_by_key(0, 4));
    EXPECT_FALSE(sel::answers_by_key(std::nullopt, 0));
}

// A table of about `bytes` bytes whose every line differs.
std::string table_text(size_t bytes) {
    std::string s = "id,name,value\n";
    for (size_t i = 0; s.size() < bytes; ++i) s += std::to_string(i) + ",name" + std::to_string(i * 7919 % 1000) + "," + std::to_string(i * i % 977) + "\n";
    return s;
}

TEST(SelectSamples, SamplesAreWholeLinesOfTheSlice) {
    const std::string slice = table_text(600 << 10);
    const std::string_view h = sel::head_lines(slice, sel::SAMPLE_BYTES);
    EXPECT_LE(h.size(), sel::SAMPLE_BYTES);
    EXPECT_EQ(h.back(), '\n');
    EXPECT_EQ(slice.compare(0, h.size(), h), 0);
    EXPECT_EQ(sel::head_lines("abc", 10), "abc");
    EXPECT_EQ(sel::head_lines("no newline at all", 5), "");
    const std::string spread = sel::spread_sample(slice, 8, 4096);
    EXPECT_GT(spread.size(), 8 * 4000u);
    EXPECT_LE(spread.size(), 8 * 4096u);
    size_t at = 0;
    while (at < spread.size()) {  // every line of the sample is a line of the slice
        const size_t e = spread.find('\n', at);
        ASSERT_NE(e, std::string::npos);
        ASSERT_NE(("\n" + slice).find("\n" + spread.substr(at, e - at + 1)), std::string::npos);
        at = e + 1;
    }
}

TEST(SelectSamples, EstimateFromTwoSamplesAndItsFailures) {
    // a slice too short asks for no sample
    int calls = 0;
    auto count = [&](std::string_view s) -> std::optional<size_t> { return ++calls, s.size() / 4; };
    EXPECT_FALSE(sel::estimate_table(table_text(100 << 10), count).ok);
    EXPECT_EQ(calls, 0);
    const std::string slice = table_text(1 << 20);
    sel::TableEstimate e = sel::estimate_table(slice, count);
    EXPECT_EQ(calls, 4);
    ASSERT_TRUE(e.ok);
    EXPECT_DOUBLE_EQ(e.head.rate, double(size_t(e.head.at) / 4) / e.head.at);
    EXPECT_NEAR(e.container(double(slice.size())), 5 + slice.size() / 4.0, 64);
    // a sample that packs better the longer it is makes the whole estimate smaller still
    sel::SampleRate r{0.2, 0.5, 1000};
    EXPECT_DOUBLE_EQ(r.container(500), 5 + 100);
    EXPECT_DOUBLE_EQ(r.container(2000), 5 + 0.2 * 2000 * 0.5);
    // a failed sample gives no estimate; an error of the system's kind neither
    EXPECT_FALSE(sel::estimate_table(slice, [](std::string_view) { return std::optional<size_t>(); }).ok);
    EXPECT_FALSE(sel::estimate_table(slice, [](std::string_view) -> std::optional<size_t> {
                     throw qh7::OSError(28, "beside");
                 }).ok);
    // ... while anything else (an interruption) ends the selection
    EXPECT_THROW(sel::estimate_table(slice, [](std::string_view) -> std::optional<size_t> { throw 7; }), int);
}

TEST(SelectSamples, FarBehindOnlyWhereRawIsTold) {
    const std::string slice = table_text(1 << 20);
    sel::TableEstimate far;  // an estimate far past anything xz makes of the slice
    far.ok = true;
    far.head = far.spread = sel::SampleRate{1.0, 1.0, 65536};
    sel::TableEstimate none;
    struct Case {
        const sel::TableEstimate* e;
        bool shared;
        Told told;
        size_t len;
        bool far_behind, quick;
    } cases[] = {
        {&none, true, Told::Known, 10, false, false},   // no estimate: the trials run
        {&far, false, Told::Unknown, 0, true, true},    // the fast pass tells, the count given up
        {&far, true, Told::Known, 1234, true, false},   // the shared count tells
        {&far, true, Told::AtLeast, 0, false, false},   // RAW is not that far below
        {&far, true, Told::Unknown, 0, false, false},
    };
    for (const Case& c : cases) {
        std::atomic<size_t> stop{SIZE_MAX};
        int asked = 0;
        sel::FarVerdict v = sel::far_check(slice, *c.e, c.shared, [&](size_t, size_t& len) {
            ++asked;
            len = c.len;
            return c.told;
        }, stop);
        EXPECT_EQ(v.far_behind, c.far_behind);
        EXPECT_EQ(v.quick_told, c.quick);
        EXPECT_EQ(stop.load(), c.quick ? 0 : SIZE_MAX);
        if (c.quick) { EXPECT_EQ(asked, 0); }
        if (c.far_behind && !c.quick) { EXPECT_EQ(v.raw_bound, 6 + c.len); }
    }
}

TEST(SelectBounds, BlocksBoundFollowsRawsWord) {
    struct Case {
        bool col_ok;
        Told told;
        size_t len;
        size_t above, raw_bound;
    } cases[] = {
        {true, Told::AtLeast, 0, 110 - 5, 0},  // RAW past C x 1.1: the blocks stop there
        {true, Told::Known, 50, 56, 56},       // RAW below: the blocks stop at its container
        {true, Told::Unknown, 0, SIZE_MAX, 0},
        {false, Told::Known, 50, SIZE_MAX, 0},  // no columnar size: no bound
    };
    for (const Case& c : cases) {
        qh7::TrialBound b;
        b.settled.store(false);
        std::atomic<bool> col_done{true}, qcol_done{false};
        sel::Trial col = trial(100);
        col.ok = c.col_ok;
        size_t raw_bound = 0;
        sel::watch_blocks_bound(b, col_done, qcol_done, col, nullptr, [&](size_t below, size_t& len) {
            EXPECT_EQ(below, 110u - 5);
            len = c.len;
            return c.told;
        }, raw_bound);
        EXPECT_TRUE(b.settled.load());
        EXPECT_EQ(b.above.load(), c.above);
        EXPECT_EQ(raw_bound, c.raw_bound);
    }
}

// What a run's outcome gives the pick and the compress after it: the slice's RAW size as the count
// told it, counted again where the count was not the module's own or failed, left out where the
// count stopped past every trial; and a hint of the whole input's RAW size only where one is known.
TEST(SelectBounds, OutcomeOfARun) {
    const std::string slice(250, 'x');
    sel::TrialRun run;
    run.slice = slice;
    run.cands = {{"columnar", ","}, {"qcolumnar", ","}};
    run.col_at = 0, run.qcol_at = 1;
    sel::TrialOutcome told;
    told.trials = {trial(100), trial(200)};
    told.raw_len = 40, told.raw_stop = 50;
    sel::TrialOutcome stopped = told;
    stopped.raw_len = 60;  // past raw_stop: RAW decides nothing
    sel::TrialOutcome failed = told;
    failed.raw_err = std::make_exception_ptr(std::runtime_error("count"));
    struct Case {
        const char* what;
        bool native;
        const sel::TrialOutcome* out;
        size_t want;             // the columnar result's size
        bool counted;            // the slice counted again
        uint64_t hint_estimate;  // 0: no hint
    } cases[] = {
        {"told", true, &told, 46, false, 6 + 160},
        {"stopped", true, &stopped, 100, false, 0},
        {"failed", true, &failed, 36, true, 0},
        {"not the module's own", false, &told, 36, true, 0},
    };
    for (const Case& c : cases) {
        run.raw_native = c.native;
        bool counted = false;
        const std::vector<sel::Result> r = sel::outcome_results(run, *c.out, [&] {
            counted = true;
            return size_t(30);
        });
        ASSERT_EQ(r.size(), 2u) << c.what;
        EXPECT_EQ(r[0].size, c.want) << c.what;
        EXPECT_EQ(counted, c.counted) << c.what;
        EXPECT_EQ(sel::hint_after(run, *c.out, "in.csv", 1000).estimate, c.hint_estimate) << c.what;
    }
    run.raw_native = true;
    sel::TrialOutcome bounded = stopped;  // the queryable trial was bounded by RAW's container
    bounded.raw_bound = 6 + 50, bounded.q_over_raw = true;
    const qh7::pl::RawHint h = sel::hint_after(run, bounded, "in.csv", 1000);
    EXPECT_EQ(h.estimate, 6u + 200);
    EXPECT_TRUE(h.raw_won);
    EXPECT_EQ(sel::hint_after(run, told, "in.csv", -1).estimate, 0u);  // the input's size unknown
    run.cands.pop_back(), run.qcol_at = 1;                              // no queryable candidate
    EXPECT_EQ(sel::hint_after(run, told, "in.csv", 1000).estimate, 0u);
}

TEST(SelectBounds, WholeInputHints) {
    qh7::pl::RawHint h = sel::raw_hint_of("in.csv", 100, 1000, 250, true, nullptr);
    EXPECT_EQ(h.path, "in.csv");
    EXPECT_EQ(h.size, 1000u);
    EXPECT_EQ(h.estimate, 6u + 400);
    EXPECT_TRUE(h.raw_won);
    EXPECT_EQ(h.struct_estimate, 0u);
    sel::TableEstimate e;
    e.ok = true;
    e.head = e.spread = sel::SampleRate{1.0, 1.0, 100};
    EXPECT_EQ(sel::raw_hint_of("in.csv", 100, 1000, 250, true, &e).struct_estimate, 1005u);
    EXPECT_EQ(sel::over_at_estimate(50, nullptr, 250), 50u);
    EXPECT_EQ(sel::over_at_estimate(50, &e, 250), 255u);
    EXPECT_EQ(sel::over_at_estimate(500, &e, 250), 500u);  // never below RAW's container
}

}  // namespace

namespace {

// The trials through fake encodes: every candidate runs once (on threads or here), what escapes
// one is kept for the caller, and the RAW count stops where it no longer matters.
TEST(SelectTrials, EveryCandidateOnceAndItsErrorsKept) {
    const std::string slice = table_text(64 << 10);
    for (unsigned workers : {1u, 4u}) {
        sel::TrialRun run;
        run.slice = slice;
        run.cands = {{"log", std::nullopt}, {"ssh", std::nullopt}, {"json", std::nullopt}};
        run.col_at = run.qcol_at = run.cands.size();
        run.raw_native = true;
        run.workers = workers;
        std::atomic<int> calls[3] = {0, 0, 0};
        sel::TrialHooks hooks;
        hooks.trial = [&](size_t i, std::exception_ptr& err) {
            ++calls[i];
            if (i == 2) err = std::make_exception_ptr(std::runtime_error("interrupted"));
            return i == 2 ? sel::Trial() : trial(1000 + i * 10);
        };
        sel::TrialOutcome out = sel::run_trials(run, hooks);
        for (auto& c : calls) EXPECT_EQ(c.load(), 1);
        EXPECT_TRUE(out.trials[0].ok);
        EXPECT_EQ(out.trials[1].structured, 1010u);
        EXPECT_FALSE(out.errs[0]);
        EXPECT_TRUE(out.errs[2]);
        EXPECT_FALSE(out.far.far_behind);
        // the count stops where it no longer changes the pick, and is known below that
        EXPECT_EQ(out.raw_stop, sel::raw_matters_below(out.trials, run.cands, false));
        if (out.raw_known(true)) { EXPECT_LT(out.raw_len, out.raw_stop); }
    }
}

TEST(SelectTrials, LargeTableFarPastRawIsSpared) {
    const std::string slice = table_text(1 << 20);
    sel::TrialRun run;
    run.slice = slice;
    run.cands = {{"columnar", ","}, {"qcolumnar", ","}, {"log", std::nullopt}};
    run.col_at = 0, run.qcol_at = 1;
    run.raw_native = true;
    run.far_check = true;
    run.workers = 2;
    qh7::TrialBound* bound = new qh7::TrialBound();
    run.blocks_bound = bound;
    bool spared = false;
    std::vector<size_t> ran;
    std::mutex mu;
    sel::TrialHooks hooks;
    hooks.sample_container = [](std::string_view s) { return std::optional<size_t>(s.size()); };  // no gain at all
    hooks.spared = [&] { spared = true; };
    hooks.trial = [&](size_t i, std::exception_ptr&) {
        std::lock_guard<std::mutex> g(mu);
        ran.push_back(i);
        return trial(900000);
    };
    sel::TrialOutcome out = sel::run_trials(run, hooks);
    EXPECT_TRUE(spared);
    EXPECT_TRUE(out.far.far_behind);
    EXPECT_EQ(ran, std::vector<size_t>{2});  // neither table trial ran
    ASSERT_GT(out.raw_bound, 6u);
    for (size_t i : {0, 1}) {
        EXPECT_TRUE(out.trials[i].ok);
        EXPECT_EQ(out.trials[i].structured, out.raw_bound);
    }
    EXPECT_TRUE(out.q_over_raw);
    EXPECT_TRUE(bound->settled.load());
    delete bound;
    // the same table whose samples pack well runs its trials
    run.blocks_bound = bound = new qh7::TrialBound();
    ran.clear();
    spared = false;
    hooks.sample_container = [](std::string_view s) { return std::optional<size_t>(s.size() / 1000 + 1); };
    out = sel::run_trials(run, hooks);
    EXPECT_FALSE(spared);
    std::sort(ran.begin(), ran.end());
    EXPECT_EQ(ran, (std::vector<size_t>{0, 1, 2}));
    EXPECT_TRUE(bound->settled.load());
    delete bound;
}

}  // namespace

namespace {

// What serves the compress after the pick: the encodes made ahead; else only while the slice is
// still the whole input, the trial's own encoding of it, or the queryable encode known to lose.
TEST(SelectServes, TheWholeInputsEncodingOnlyWhileTheSliceIsTheInput) {
    const std::string slice = "a,b\n1,2\n";
    const std::string in = qh7::io::system_temp_dir() + "/select-serves.csv";
    const std::string grown = qh7::io::system_temp_dir() + "/select-serves-grown.csv";
    qh7::io::write_atomic(in, slice, false);
    qh7::io::write_atomic(grown, slice + "3,4\n", false);
    sel::TrialRun run;
    run.slice = slice;
    run.cands = {{"columnar", ","}, {"qcolumnar", ","}};
    run.col_at = 0, run.qcol_at = 1;
    sel::TrialOutcome out;
    out.trials.resize(2);
    out.trials[0].data_is_slice = true;
    out.q_over_raw = true;
    using S = sel::Serves;
    struct Case {
        const char* what;
        bool ahead;
        size_t w;
        uint64_t cap;
        std::string path;
        bool kept, type_known;
        S want;
    } cases[] = {
        {"made ahead", true, 0, 1, "", false, false, S::AHEAD},
        {"the trial's own", false, 0, 1000, in, true, false, S::TRIAL},
        {"nothing kept", false, 0, 1000, in, false, true, S::NOTHING},
        {"the input grew", false, 0, 1000, grown, true, false, S::NOTHING},
        {"no such input", false, 0, 1000, in + ".gone", true, false, S::NOTHING},
        {"the slice past the cap", false, 0, slice.size() - 1, in, true, false, S::NOTHING},
        {"the queryable one loses", false, 1, 1000, in, false, true, S::OVER_RAW},
        {"of a codec not known", false, 1, 1000, in, false, false, S::NOTHING},
    };
    for (const Case& c : cases) {
        run.ahead = c.ahead;
        EXPECT_EQ(sel::what_serves(run, out, c.w, c.cap, c.path, c.kept, c.type_known), c.want) << c.what;
    }
    out.trials[1].data_is_slice = false;
    EXPECT_EQ(sel::what_serves(run, out, 1, 1000, in, true, true), S::OVER_RAW);  // its trial stopped short
    ::unlink(in.c_str());
    ::unlink(grown.c_str());
}

TEST(SelectSlice, CutAfterTheLastWholeLineAndWrittenBeside) {
    struct Case {
        std::string head;
        uint64_t cap;
        std::string want;
    } cases[] = {
        {"a\nb\nc\n", 100, "a\nb\nc\n"},  // the whole input
        {"a\nbb\ncc", 6, "a\nbb"},          // cut before the last newline within the cap
        {"\nabcdef", 4, "\nabc"},           // none past the first byte: cut at the cap
        {"abcdef", 3, "abc"},
    };
    for (const Case& c : cases) EXPECT_EQ(sel::slice_of_head(c.head, c.cap), c.want);
    const std::string in = qh7::io::system_temp_dir() + "/select-input.csv";
    const std::string work = sel::work_file_beside(in, "x,y\n1,2\n");
    EXPECT_EQ(qh7::io::folder_of(work), qh7::io::folder_of(in));
    EXPECT_NE(work.find(".qh7autosel"), std::string::npos);
    EXPECT_EQ(qh7::io::read_file(work), "x,y\n1,2\n");
    ::unlink(work.c_str());
}

}  // namespace

namespace {

TEST(SelectSniff, DelimiterOfATable) {
    std::string many;  // 200 lines with ";" first, then many more with ","
    for (int i = 0; i < 200; ++i) many += "a;b\n";
    for (int i = 0; i < 300; ++i) many += "a,b,c,d\n";
    struct Case {
        std::string text;
        std::optional<char> want;
    } cases[] = {
        {"a,b\nc,d\ne,f\n", ','},
        {"a,b\nc,d\n", std::nullopt},                  // fewer than three lines
        {"a,b\n \t\n\nc,d\n\u3000\ne,f", ','},         // blank lines (any white space) do not count
        {"a\tb\tc\nd\te\tf\ng\th\ti\n", '\t'},
        {"a;b;c\nd;e;f\ng,h\n", ';'},                  // the modal count times its share
        {"a,b|c|d\ne,f|g|h\ni,j|k|l\n", '|'},
        {"a,b\rc,d\u2028e,f\x1c", ','},                // every line boundary of the interpreter
        {"a,b,c\u2028d,e,f\u2028g,h,i", ','},
        {"one\ntwo\nthree\n", std::nullopt},
        {"a|b,c\nd|e,f\ng|h,i\n", ','},            // a tie: the first candidate
        {"a|b\nc,d\ne;f\n", std::nullopt},             // no count most lines share
        {many, ';'},                                   // only the first 200 lines
    };
    for (const Case& c : cases) EXPECT_EQ(sel::detect_delim(c.text), c.want) << c.text.substr(0, 40);
}

// The family of a head, at the edges the interpreter's text rules draw (white space and line
// boundaries of Unicode, the key sniff's bounds in characters, not bytes).
TEST(SelectSniff, FamilyOfAHead) {
    const std::string key60 = "\"" + std::string(60, 'k') + "\"";
    const std::string wide59 = "\"" + [] {
        std::string w;
        for (int i = 0; i < 59; ++i) w += "\u00e9";  // 59 characters of two bytes each
        return w;
    }() + "\"";
    struct Case {
        std::string head;
        std::string want;
        std::optional<char> delim;
    } cases[] = {
        {std::string(128, '\0') + "DICM", "dicom", {}},
        {"\x93NUMPY{\"a\": 1}", "embed", {}},
        {"\u3000\u2028##fileformat=VCFv4.3\n", "vcf", {}},       // Unicode white space before it
        {"{\"a\": 1}\u2028{\"b\": 2}", "ndjson", {}},             // lines as splitlines() cuts them
        {"{\"a\": 1}\r\n\u00a0\n {\"b\": 2}\r\n", "ndjson", {}},    // blank and indented lines
        {"{\"a\": 1}\n[2]\n", "jsondoc", {}},
        {"{" + key60 + ": [1, 2", "jsondoc", {}},                // cut off: its key still tells
        {"{\"" + std::string(61, 'k') + "\": [1, 2", "log", {}},  // a key too long to tell
        {"{" + wide59 + " \u3000: [", "jsondoc", {}},            // characters counted, not bytes
        {"{\"a\nb\": [", "log", {}},                             // no key across lines
        {"{" + std::string(8200, ' ') + "\"a\": [", "log", {}},  // past the first 8192 characters
        {std::string(10000, '[') + std::string(10000, ']'), "log", {}},  // deeper than a document
        {"<osm>\u3000\n\t<a,b>\n\t<c,d>\n\t<e,f>\n", "log", {}},     // a tag, white space after it
        {"<1,2>\n<3,4>\n<5,6>\n", "table", ','},                  // no tag: a table
        {"a,b\u2029c,d\u0085e,f", "table", ','},
        {"", "log", {}},
    };
    for (const Case& c : cases) {
        const sel::Family f = sel::family_of(c.head, c.head, 9998);
        EXPECT_EQ(f.name, c.want) << c.head.substr(0, 40);
        EXPECT_EQ(f.delim, c.delim) << c.head.substr(0, 40);
    }
    // the magic is read from the bytes, the rest from their text
    EXPECT_EQ(sel::family_of("\xff,\xff\n,\n,\n", "\ufffd,\ufffd\n,\n,\n", 9998).delim, ',');
}

// The run's setup: which functions it asks after, the table candidates' places, and the work it
// takes on only where the facts allow it (the machine's spare cores aside, which no case relies on).
TEST(SelectRun, SetUpFromTheFacts) {
    const std::string col(qh7::codecs::COLUMNAR.name), qcol(qh7::codecs::QCOLUMNAR.name);
    const std::vector<sel::Cand> tables{{col, ","}, {"log", std::nullopt}, {qcol, ","}};
    const std::string slice(1000, 'x');
    const uint64_t MiB = uint64_t(1) << 20;
    qh7::pl::RawJob job;
    job.st = std::make_shared<qh7::pl::RawState>();  // started (no thread: the run only reads its settings)
    job.path = "/in";
    job.preset.xz = 6;
    struct Case {
        const char* what;
        std::vector<sel::Cand> cands;
        long long in_size;
        bool for_query, hinted;
        unsigned workers;
        std::vector<std::string> disowned;
        std::string in_path;
        // what is wanted
        size_t col_at, qcol_at;
        bool raw_native, far_check, shared, bounds;
        std::vector<std::string> asked;
    } cases[] = {
        {"tables", tables, 1000, false, false, 8, {}, "/in", 0, 2, true, true, true, true, {"_backend_compress"}},
        {"for query", tables, 1000, true, false, 8, {}, "/in", 0, 2, true, false, true, false, {"_backend_compress"}},
        {"another input", tables, 1000, false, false, 8, {}, "/other", 0, 2, true, true, false, true, {"_backend_compress"}},
        {"larger input", tables, 5000, false, false, 8, {}, "/in", 0, 2, true, true, false, true, {"_backend_compress"}},
        {"replaced back-end", tables, 1000, false, false, 8, {"_backend_compress"}, "/in", 0, 2, false, false, false,
         true, {"_backend_compress"}},
        {"no tables", {{"log", std::nullopt}}, 1000, false, false, 8, {}, "/in", 1, 1, true, false, true, false,
         {"_backend_compress"}},
        {"columnar only", {{col, ","}}, 1000, false, false, 8, {}, "/in", 0, 1, true, false, true, false,
         {"_backend_compress"}},
        // hinted, but the input is the slice itself, too large, or the workers too few: no look at pack
        {"hinted slice", tables, 1000, false, true, 8, {}, "/in", 0, 2, true, true, true, true, {"_backend_compress"}},
        {"hinted large", tables, (long long)(17 * MiB), false, true, 8, {}, "/in", 0, 2, true, true, false, true,
         {"_backend_compress"}},
        {"hinted few", tables, 5000, false, true, 2, {}, "/in", 0, 2, true, true, false, true, {"_backend_compress"}},
        // hinted with a pack replaced: asked in order until one is not the module's own
        {"hinted replaced", tables, 5000, false, true, 8, {"pack"}, "/in", 0, 2, true, true, false, true,
         {"pack", "_backend_compress"}},
    };
    for (const Case& c : cases) {
        std::vector<std::string> asked;
        sel::RunFacts f{slice, c.in_path, c.in_size, c.for_query, c.hinted, c.workers, &job, [&](const char* name) {
                            asked.push_back(name);
                            return std::find(c.disowned.begin(), c.disowned.end(), name) == c.disowned.end();
                        }};
        const sel::TrialRun run = sel::plan_run(c.cands, f);
        EXPECT_EQ(run.cands, c.cands) << c.what;
        EXPECT_EQ(run.slice, slice) << c.what;
        EXPECT_EQ(run.workers, c.workers) << c.what;
        EXPECT_EQ(run.col_at, c.col_at) << c.what;
        EXPECT_EQ(run.qcol_at, c.qcol_at) << c.what;
        EXPECT_FALSE(run.ahead) << c.what;
        EXPECT_EQ(run.raw_native, c.raw_native) << c.what;
        EXPECT_EQ(run.far_check, c.far_check) << c.what;
        EXPECT_EQ(run.shared, c.shared ? &job : nullptr) << c.what;
        EXPECT_EQ(sel::bounds_blocks(run), c.bounds) << c.what;
        EXPECT_EQ(run.blocks_bound, nullptr) << c.what;
        EXPECT_EQ(run.side_nice == 0 || run.side_nice == 10, true) << c.what;
        EXPECT_EQ(asked, c.asked) << c.what;
    }
    // a preset that makes another stream than 6 at the slice's size, or no candidate started: not shared
    qh7::pl::RawJob other = job;
    other.preset.xz = 9;
    sel::RunFacts f{slice, "/in", 1000, false, false, 8, &other, [](const char*) { return true; }};
    EXPECT_EQ(sel::plan_run(tables, f).shared,
              qh7::xz::same_stream(6, 9, slice.size()) ? &other : nullptr);
    other.st.reset();
    EXPECT_EQ(sel::plan_run(tables, f).shared, nullptr);
    f.prefetch = nullptr;
    EXPECT_EQ(sel::plan_run(tables, f).shared, nullptr);
}

}  // namespace
