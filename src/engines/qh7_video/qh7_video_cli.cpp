// The frame-sequence command line: help and usage, the words of each operation and its steps.
#include "qh7_video_cli.hpp"
#include "common/errors.hpp"
#include "common/fileio.hpp"
#include "common/tmpwrite.hpp"
#include "common/pool.hpp"

namespace qh7::video {

const char* const HELP =
    "qh7_video \xe2\x80\x94 lossless video / frame-sequence codec (intra + temporal motion comp).\n"
    "\n"
    "On natural video, temporal prediction wins losslessly: most of a frame is the previous\n"
    "frame moved a little. Each frame is coded by the cheapest of three codings:\n"
    "\n"
    "    raw          \xe2\x80\x94 store the frame (fallback / scene cut),\n"
    "    intra_grad   \xe2\x80\x94 2-D gradient predictor (left+up-upleft), vectorizable both ways,\n"
    "    inter_motion \xe2\x80\x94 block motion compensation from the previous (exact) frame,\n"
    "\n"
    "The residuals are entropy-coded once for the whole sequence (brotli, xz or zstd, whichever is\n"
    "smallest), and the container carries a SHA-256 integrity trailer. The coding is bit-exact\n"
    "lossless: meant for archival, scientific, medical and forensic master video, not for\n"
    "perceptual streaming.\n"
    "\n"
    "Nothing here is exotic: gradient prediction, block matching and entropy coding.\n"
    "\n"
    "CLI:  qh7 video compress  in.y4m|in.npy  out.qh7v\n"
    "      qh7 video decompress in.qh7v       out.npy\n"
    "      qh7 video verify     in.qh7v\n";

const char* const USAGE =
    "usage: python -m qh7_video compress IN.y4m|IN.npy OUT.qh7v | decompress IN.qh7v OUT.npy | verify IN.qh7v";

std::vector<FrameView> Frames::views() const {
    std::vector<FrameView> v;
    for (auto& f : frames) v.push_back(f.view());
    return v;
}

// Runs one operation over the caller's steps. `words_of` gives 0 for an unknown name, which skips
// the count check and falls through to the final UsageMistake. Otherwise the count must match
// exactly: for example, "compress a.y4m" is 2 words against 3 and reports "missing arguments".
int command(const std::string& op, const CommandSteps& s) {
    size_t want = words_of(op);
    if (want && s.words != want) throw UsageMistake{s.words < want ? "missing arguments" : "too many arguments"};
    // Operations taking an input and an output path refuse a single file for both before anything
    // is read, so the input is never overwritten.
    if (want == 3) s.refuse_same_file();
    if (op == "compress") {
        Frames in = s.load(1);
        // An empty input is refused here with the same message the encoder would give, before
        // limits or workers are read.
        if (in.frames.empty()) throw IndexError("list index out of range");
        // The views point into `in`'s narrow stores, so `in` must outlive the compress call.
        const std::vector<FrameView> views = in.views();
        Limits lim = s.limits();
        unsigned workers = env_workers("QH7_ENCODE_WORKERS");
        Compressed c = compress_checked(views, in.h, in.w, lim, workers);
        // only verified bytes reach OUT: a temporary beside it, renamed over it
        std::string out = s.path(2);
        io::write_atomic(out, c.blob);
        s.print(compress_line(out, c, views.size() * in.h * in.w));
        return 0;
    }
    if (op == "decompress") {
        std::string blob = io::read_file(s.path(1));
        // every frame straight into one n x H x W array
        Header d = s.decode(blob);
        // Frees the container bytes before the array is written, so both are not held at once.
        std::string().swap(blob);
        std::string out = s.path(2);
        // `write` uses the array that `decode` kept, so it must come after `decode`. The printed
        // line still names `out` as given, not the ".npy" file.
        s.write(npy_name(out));
        s.print(decompress_line(out, d));
        return 0;
    }
    if (op == "verify") {
        std::string blob = io::read_file(s.path(1));
        Limits lim = s.limits();
        Header d = verify(blob, lim);  // nothing is kept
        s.print(verify_line(d));
        return 0;
    }
    throw UsageMistake{"unknown operation " + s.op_repr()};
}

}  // namespace qh7::video
