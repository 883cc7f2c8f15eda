// The command's compress and decompress through a fake pipeline: the road each input takes, the
// reports, and the one-line mistakes.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "format/qh7_format.hpp"
#include "pipeline/qh7/qh7_cli.hpp"

namespace {

using namespace qh7::cli;

// Thrown by the fake's compress, stream and decompress hooks; a test that catches a Boom instead
// of an Exit sees that the command let the error through unchanged.
struct Boom {};  // an error of the fake pipeline's

// Each hook records its name and arguments into calls, and each printed line into printed, so a
// test can compare the whole sequence; the other fields set what each hook answers.
struct Fake {
    // printed holds every line given to print; calls holds one entry per recorded hook, in the
    // order the command made them.
    std::vector<std::string> printed, calls;
    // Gathers every piece passed to write_stdout, in order.
    std::string out_bytes;
    // What auto_select hands back for any input and policy: a codec name and its delimiter.
    Pick pick{"columnar", "\t"};
    // What detect_family answers for every input; nullopt plays an input the sniff cannot read.
    std::optional<Pick> family = Pick{"table", ";"};
    // The answer too_large_to_hold gives for every input; true sends the command down the streamed
    // road.
    bool too_large = false;
    // What the failure hook returns; the command reads it after a throw to choose between an Exit
    // line and letting the error pass.
    Failure failure;
    // When set, compress or decompress throws Boom for every codec, not only the one named in
    // refuses.
    bool compress_throws = false, decompress_throws = false;
    std::string refuses;  // the codec whose compress of the input fails
    // What codec_id returns for any path; nullopt unless a test sets it.
    std::optional<int> id;

    // Every lambda captures this, so the returned Pipeline is only valid while this Fake lives;
    // each test builds it right at the call.
    Pipeline pipeline() {
        Pipeline p;
        p.print = [this](const std::string& s) { printed.push_back(s); };
        p.repr = [](const std::string& s) { return "'" + s + "'"; };
        p.failure = [this] { return failure; };
        // Runs the work at once on the calling thread, so the hooks' records land in calls in the
        // order they happen.
        p.blocking = [](const std::function<void()>& f) { f(); };
        // A spool limit of 1 << 20, that is 1,048,576 bytes.
        p.spool_limit = [] { return uint64_t(1 << 20); };
        // Only these three domain names count as streamable.
        p.streamable = [](const std::string& d) { return d == "columnar" || d == "json" || d == "log"; };
        p.auto_select = [this](const std::string& in, const std::string& policy) {
            calls.push_back("auto_select " + in + " " + policy);
            return pick;
        };
        p.detect_family = [this](const std::string&) { return family; };
        p.mark_start = [this] { calls.push_back("mark_start"); };
        p.clear_reuse = [this] { calls.push_back("clear"); };
        p.too_large_to_hold = [this](const std::string&) { return too_large; };
        // No input counts as a single chunk here.
        p.one_chunk = [](const std::string&) { return false; };
        // Records "size streamed" when the command says the input will be streamed, and "size"
        // otherwise.
        p.size_to_input = [this](const std::string&, bool s) { calls.push_back(s ? "size streamed" : "size"); };
        p.prefetch_raw = [this](const std::string&, bool whole) { calls.push_back(whole ? "prefetch whole" : "prefetch"); };
        p.hint_pack = [this] { calls.push_back("hint_pack"); };
        // A refused codec throws before anything is recorded, so it never appears in calls; each
        // successful stream reports 10 bytes written.
        p.compress_stream = [this](const std::string& d, const StreamSource& s, const std::string& delim) {
            if (d == refuses) throw Boom{};
            calls.push_back("stream " + d + " " + s.input + " " + delim);
            return uint64_t(10);
        };
        p.compress_queryable_streaming = [this](const std::string& d, const std::string& in, const std::string& delim) {
            calls.push_back("queryable stream " + d + " " + in + " " + delim);
            return uint64_t(10);
        };
        p.stream_raw_fallback = [this](const std::string&, uint64_t) { calls.push_back("fallback"); };
        // The keep and quiet flags show up as suffixes on the recorded line; a throw happens
        // before the record, so a failed compress leaves no entry.
        p.compress = [this](const std::string& d, const std::string& in, const std::string& delim, bool keep, bool quiet) {
            if (compress_throws || d == refuses) throw Boom{};
            calls.push_back("compress " + d + " " + in + " " + delim + (keep ? " keep" : "") + (quiet ? " quiet" : ""));
        };
        p.codec_id = [this](const std::string&) { return id; };
        // Writes a fixed "restored" to the output path, which the standard-output test expects to
        // see passed on to write_stdout.
        p.decompress = [this](const std::string& in, const std::string& out, bool quiet) {
            if (decompress_throws) throw Boom{};
            calls.push_back("decompress " + in + (quiet ? " quiet" : ""));
            std::ofstream(out) << "restored";
        };
        // Always reports success, so no test here covers a failed write to standard output.
        p.write_stdout = [this](std::string_view b) {
            out_bytes += b;
            return true;
        };
        // Builds the tail of the not-an-archive message from the byte count of the head the
        // command passes in.
        p.no_table = [](const std::string& head) { return " holds " + std::to_string(head.size()) + " bytes"; };
        return p;
    }
};

// mkdtemp makes a fresh directory for each call, so every input can share the name in.txt without
// clashing; the bytes are written in binary mode.
std::string temp_file(const std::string& bytes) {
    std::string dir = ::testing::TempDir() + "qh7_cli_testXXXXXX";
    // mkdtemp replaces the trailing XXXXXX inside the buffer itself, which is why dir.data() is
    // passed; a failure throws.
    if (!::mkdtemp(dir.data())) throw std::runtime_error("mkdtemp");
    std::string path = dir + "/in.txt";
    std::ofstream(path, std::ios::binary) << bytes;
    return path;
}

// The output is the input path plus ".qh7"; every other field keeps its default.
CompressArgs args(const std::string& domain, const std::string& input) {
    CompressArgs a;
    a.domain = domain;
    a.input = input;
    a.output = input + ".qh7";
    return a;
}

// With "auto" and the default policy the expected order is: mark the start, size the input,
// prefetch it whole, hint the pack, select, compress, then clear the carry-over; the printed
// delimiter is the pick's tab, quoted by repr.
TEST(CliCompress, AutomaticChoiceSaysItsPickAndCompressesInMemory) {
    const std::string in = temp_file("a\tb\n1\t2\n");
    Fake f;
    compress_command(args("auto", in), f.pipeline());
    EXPECT_EQ(f.printed, std::vector<std::string>{"[auto] selected codec: columnar  (delimiter='\t')  [--optimize size]"});
    EXPECT_EQ(f.calls, (std::vector<std::string>{"mark_start", "size", "prefetch whole", "hint_pack",
                                                 "auto_select " + in + " size", "compress columnar " + in + " \t", "clear"}));
}

// Four cases: a family with a delimiter has it reported as found; a family without one falls back
// to ',' and says so; a sniff that reads nothing prints nothing and uses ','; a delimiter the user
// gave wins and nothing is printed.
TEST(CliCompress, ANamedTableCodecFindsItsDelimiterUnlessGiven) {
    const std::string in = temp_file("a;b\n");
    struct Case {
        std::optional<Pick> family;
        bool given;
        std::string line, delim;
    } cases[] = {
        {Pick{"table", ";"}, false, "[columnar] delimiter=';'  (found in the input; --delim sets another)", ";"},
        {Pick{"log", std::nullopt}, false, "[columnar] delimiter=','  (no other found in the input; --delim sets one)", ","},
        {std::nullopt, false, "", ","},  // an input the sniff cannot read is the codec's to report
        {Pick{"table", ";"}, true, "", "|"},
    };
    // A fresh Fake per case, so the calls and printed lines of one case do not leak into the next.
    for (const Case& c : cases) {
        Fake f;
        f.family = c.family;
        CompressArgs a = args("columnar", in);
        // The comma operator sets both the delimiter and the flag that marks it as given.
        if (c.given) a.delim = "|", a.delim_given = true;
        compress_command(a, f.pipeline());
        EXPECT_EQ(f.printed, c.line.empty() ? std::vector<std::string>{} : std::vector<std::string>{c.line});
        // For a named codec the compress is the third recorded call, right after mark_start and
        // size.
        EXPECT_EQ(f.calls.at(2), "compress columnar " + in + " " + c.delim);
    }
}

// Expected streams by case: with the size policy an automatic pick streams as its plain kin
// (qcolumnar as columnar, qjson2 as json); the query policy or keep_queryable takes the queryable
// streamer; a named qjson also streams queryable. A pick without a delimiter streams with ','.
TEST(CliCompress, AnInputTooLargeToHoldStreamsAsTheFramedKin) {
    const std::string in = temp_file("x\n");
    struct Case {
        std::string domain, policy;
        bool keep;
        Pick pick;
        std::string call;
    } cases[] = {
        {"auto", "size", false, {"qcolumnar", ","}, "stream columnar " + in + " ,"},
        {"auto", "size", false, {"qjson2", std::nullopt}, "stream json " + in + " ,"},
        {"auto", "query", false, {"qjson2", std::nullopt}, "queryable stream qjson " + in + " ,"},
        {"auto", "size", true, {"qcolumnar", ";"}, "queryable stream qcolumnar " + in + " ;"},
        {"qjson", "size", false, {"", std::nullopt}, "queryable stream qjson " + in + " ,"},
    };
    for (const Case& c : cases) {
        Fake f;
        f.too_large = true;
        f.pick = c.pick;
        CompressArgs a = args(c.domain, in);
        a.optimize = c.policy;
        a.keep_queryable = c.keep;
        a.delim_given = true;
        compress_command(a, f.pipeline());
        ASSERT_FALSE(f.printed.empty());
        EXPECT_NE(f.printed.back().find("is more than this machine can hold"), std::string::npos) << c.call;
        // The stream call is second from the end because "clear" always follows it.
        EXPECT_EQ(f.calls.at(f.calls.size() - 2), c.call);
        // The sizing step is told up front that this input will be streamed.
        EXPECT_EQ(f.calls.at(1), "size streamed");
    }
}

// A failure flagged in its first field exits with status 4 and one flagged in its second with
// status 1, each as "error: " plus its message; with neither flag set the Boom reaches the caller
// unchanged.
TEST(CliCompress, TheWritersMistakesInOneLine) {
    const std::string in = temp_file("x\n");
    struct Case {
        Failure failure;
        std::optional<Exit> exit;
    } cases[] = {
        {{true, false, false, "bad input", ""}, Exit{"error: bad input", 4}},
        {{false, true, false, "nested too deep", ""}, Exit{"error: nested too deep", 1}},
        {{false, false, false, "other", ""}, std::nullopt},
    };
    for (const Case& c : cases) {
        Fake f;
        f.compress_throws = true;
        f.failure = c.failure;
        CompressArgs a = args("log", in);
        try {
            compress_command(a, f.pipeline());
            ADD_FAILURE() << "no error";
        } catch (const Exit& e) {
            ASSERT_TRUE(c.exit);
            EXPECT_EQ(e.line, c.exit->line);
            EXPECT_EQ(e.status, c.exit->status);
        } catch (const Boom&) {
            EXPECT_FALSE(c.exit);  // anything else passes as it is
        }
        // This check runs after both catch branches, so it holds for Exit and Boom alike.
        EXPECT_EQ(f.calls.back(), "clear");  // the carry-over dropped either way
    }
}

// An automatic json pick refused with the deep-nesting failure is retried as log, on the same road
// (compress or stream) and with a line saying why; a named json, a log that fails too, or any
// other failure is not retried.
TEST(CliCompress, AnAutomaticPickThatCannotHoldTheInputLeavesItToTheLogCodec) {
    const std::string in = temp_file("{\"a\":1}\n");
    const Failure deep{false, true, false, "JSON nesting deeper than 1,000,000 levels", ""};
    const std::string said =
        "[auto] json cannot hold this input (JSON nesting deeper than 1,000,000 levels): compressing it as log";
    struct Case {
        std::string domain;
        bool stream;
        Failure failure;
        std::string refuses, call;  // the call that wrote the archive, or none
        std::optional<Exit> exit;   // else the mistake said
    } cases[] = {
        {"auto", false, deep, "json", "compress log " + in + " ,", std::nullopt},
        {"auto", true, deep, "json", "stream log " + in + " ,", std::nullopt},
        {"json", false, deep, "json", "", Exit{"error: JSON nesting deeper than 1,000,000 levels", 1}},
        {"auto", false, deep, "", "", Exit{"error: JSON nesting deeper than 1,000,000 levels", 1}},  // log too
        {"auto", false, {false, false, false, "other", ""}, "json", "", std::nullopt},               // passes as it is
    };
    for (const Case& c : cases) {
        Fake f;
        f.pick = {"json", std::nullopt};
        f.failure = c.failure;
        f.refuses = c.refuses;
        // An empty refuses makes every compress throw, so the log retry fails as well and the
        // deep-nesting Exit comes out.
        f.compress_throws = c.refuses.empty();
        CompressArgs a = args(c.domain, in);
        a.stream = c.stream;
        try {
            compress_command(a, f.pipeline());
            // Only reached when nothing was thrown; a case that expects an error has an empty
            // call, so this reports an archive written after all.
            ASSERT_FALSE(c.call.empty()) << "written after all";
            EXPECT_EQ(f.printed.back(), said);
            // The writing call sits just before the final "clear".
            EXPECT_EQ(f.calls.at(f.calls.size() - 2), c.call);
        } catch (const Exit& e) {
            ASSERT_TRUE(c.exit) << e.line;
            EXPECT_EQ(e.line, c.exit->line);
            EXPECT_EQ(e.status, c.exit->status);
        } catch (const Boom&) {
            EXPECT_TRUE(c.call.empty() && !c.exit);
        }
        EXPECT_EQ(f.calls.back(), "clear");
    }
}

// Expected lines by case: a first-field failure gives its message with status 1; the third field
// gives a MemoryError line naming the input; "not an QH-7 file" on a non-archive gives the repr'd
// path and the no_table tail with status 2; any non-empty last field is printed as it stands with
// status 2; otherwise the Boom passes.
TEST(CliDecompress, FailuresSaidInOneLine) {
    const std::string other = temp_file("PK\x03\x04zz");
    // Starts with the format's container magic, so it counts as an archive when the failure is
    // explained.
    const std::string archive = temp_file(std::string(qh7::format::MAGIC) + "\x04");
    struct Case {
        std::string input;
        Failure failure;
        std::optional<Exit> exit;
    } cases[] = {
        {other, {true, false, false, "x: decoded size exceeds ceiling", ""}, Exit{"error: x: decoded size exceeds ceiling", 1}},
        {other, {false, false, true, "", ""}, Exit{"error: MemoryError: not enough memory to decode " + other, 1}},
        {other, {true, false, false, "not an QH-7 file", ""}, Exit{"qh7: error: '" + other + "' holds 5 bytes", 2}},
        {archive, {true, false, false, "not an QH-7 file", "damaged archive: cut"}, Exit{"qh7: error: damaged archive: cut", 2}},
        {archive, {false, false, false, "k", "damaged archive: no k stream"}, Exit{"qh7: error: damaged archive: no k stream", 2}},
        {archive, {false, false, false, "other", ""}, std::nullopt},
    };
    for (const Case& c : cases) {
        Fake f;
        f.decompress_throws = true;
        f.failure = c.failure;
        try {
            // The output path is the input path plus ".out".
            decompress_command(c.input, c.input + ".out", f.pipeline());
            ADD_FAILURE() << "no error";
        } catch (const Exit& e) {
            ASSERT_TRUE(c.exit) << e.line;
            EXPECT_EQ(e.line, c.exit->line);
            EXPECT_EQ(e.status, c.exit->status);
        } catch (const Boom&) {
            EXPECT_FALSE(c.exit);
        }
    }
}

// Output "-" sends the restored bytes to write_stdout, and the decompress is run quiet so no
// report mixes with those bytes.
TEST(CliDecompress, ToStandardOutputAfterTheBytesAreProven) {
    const std::string in = temp_file("archive");
    Fake f;
    decompress_command(in, "-", f.pipeline());
    EXPECT_EQ(f.out_bytes, "restored");
    EXPECT_EQ(f.calls, std::vector<std::string>{"decompress " + in + " quiet"});
    Fake bundle;
    // When codec_id reports the bundle id, standard output is refused with status 2 before
    // decompress is ever called, so calls stays empty.
    bundle.id = qh7::format::BUNDLE_ID;
    try {
        decompress_command(in, "-", bundle.pipeline());
        ADD_FAILURE() << "a bundle restored to standard output";
    } catch (const Exit& e) {
        EXPECT_EQ(e.status, 2);
        EXPECT_EQ(e.line, "qh7: error: a bundle's files are restored into a folder, not to standard output");
    }
    EXPECT_TRUE(bundle.calls.empty());
}

}  // namespace
