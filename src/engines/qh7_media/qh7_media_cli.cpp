// The media command line: the words of each operation and its result line.
#include "qh7_media_cli.hpp"
#include "common/textfmt.hpp"

namespace qh7::media {

const char* const CLI_USAGE = "usage: qh7 media build|info|query|get|clip|export|redact|verify ...";
const char* const QUERY_KINDS = "query kinds: time t0 t1 | motion [z] | cuts | similar i";

// Divides by 1000, not 1024, and keeps no decimals: 51200 bytes is 51.2 and is written with none
// of its fraction.
std::string kilobytes(double bytes) { return qh7::fmt::fixed(bytes / 1000.0, 0); }

namespace {

// Word 0 is the container and word 1 the query kind. An unknown kind writes only the list of
// kinds, on standard error, and gives status 2.
int query(const CliSteps& s) {
    if (s.is(1, "time")) {
        s.out(s.query_time());
    } else if (s.is(1, "motion")) {
        // Motion takes its z threshold from word 2 only when a third word exists; otherwise the
        // step uses its own default.
        s.out(s.query_motion(s.rest >= 3));
    } else if (s.is(1, "cuts")) {
        s.out(s.scene_cuts());
    } else if (s.is(1, "similar")) {
        s.out(s.query_similar());
    } else {
        s.err(QUERY_KINDS);
        return 2;
    }
    return 0;
}

}  // namespace

int cli(const CliSteps& s) {
    if (s.op_is("build")) {
        // The output must not name the input file; this is refused before any frame is read.
        s.refuse_same_file(0, 1);
        Written w = s.build(s.rest >= 3);
        s.out("built " + w.frames + " frames -> " + s.text(1) + " (" + kilobytes(w.bytes) + " KB)");
        return 0;
    }
    if (s.op_is("info")) {
        s.out(s.info());
        return 0;
    }
    if (s.op_is("verify")) {
        Verified v = s.verify();
        // `ok` is the interpreter's own text of the answer, so the line reads "ok=True" or
        // "ok=False"; the tampered frame is added only when verify named one.
        std::string line = "verify: ok=" + v.ok;
        if (v.bad) line += ", tampered_frame=" + *v.bad;
        s.out(line);
        // The status comes from the truth of verify's answer object, not from its text, so a
        // tampered file still prints its line before exiting with 2.
        return s.verified_ok() ? 0 : 2;
    }
    if (s.op_is("get")) {
        Got g = s.get(s.rest >= 3);
        // Only the first 16 hex characters of the digest are shown, followed by an ellipsis
        // character.
        s.out("frame " + s.text(1) + " -> " + g.dest.value_or("(in-memory)") + "  sha256=" + g.sha.substr(0, 16) +
              "\u2026");
        return 0;
    }
    if (s.op_is("query")) return query(s);
    // Clip, export and redact share one order of steps: word 2 is read as the frame list, then the
    // two file words are compared, then the operation runs. The first letter is enough to tell the
    // three names apart.
    for (const char* name : {"clip", "export", "redact"}) {
        if (!s.op_is(name)) continue;
        s.indices();
        s.refuse_same_file(0, 1);
        if (name[0] == 'c') {
            Written w = s.clip();
            s.out("clip " + w.frames + " frames -> " + s.text(1) + " (" + kilobytes(w.bytes) + " KB, verified)");
        } else if (name[0] == 'e') {
            s.export_gif();
            s.out("exported -> " + s.text(1));
        } else {
            std::string n = s.redact();
            s.out("redacted " + n + " frames -> " + s.text(1));
        }
        return 0;
    }
    s.err("unknown media op: " + s.op_text());
    return 2;
}

}  // namespace qh7::media
