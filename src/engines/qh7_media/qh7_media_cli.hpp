// The media command line without the interpreter: which operation takes which words, what it
// defaults, and the one line of result each says. The words are read, and the module's
// operations reached (through its attributes, at call time), by the caller's steps.
#pragma once
#include <cstddef>
#include <functional>
#include <optional>
#include <string>

namespace qh7::media {

extern const char* const CLI_USAGE;
extern const char* const QUERY_KINDS;

// A byte count in kilobytes as the result lines say it: bytes / 1000 to no decimals.
std::string kilobytes(double bytes);

// A container written: its frames (as the result says them) and its size.
struct Written {
    std::string frames;
    double bytes = 0;
};

// Verify's answer: whether the file is intact, and its first tampered frame.
struct Verified {
    std::string ok;
    std::optional<std::string> bad;
};

// A frame got: its digest, and the file it went to (none: it stayed in memory).
struct Got {
    std::string sha;
    std::optional<std::string> dest;
};

// Words are counted after the operation's own; asking for one past the last ends the program
// with the usage ("missing arguments"). An operation's step converts the words it takes.
struct CliSteps {
    size_t rest = 0;
    std::function<bool(const char*)> op_is;                 // the operation's word is this text
    std::function<std::string()> op_text;                   // the operation's word as said
    std::function<bool(size_t, const char*)> is;            // word k is this text
    std::function<std::string(size_t)> text;                // word k as said
    std::function<void(size_t, size_t)> refuse_same_file;   // words i and j naming one file end the program
    // build: word 0's frames (every word-2-th when `every`) into word 1
    std::function<Written(bool every)> build;
    std::function<std::string()> info;                      // info of word 0, as the interpreter writes it
    std::function<Verified()> verify;                       // verify of word 0
    std::function<bool()> verified_ok;                      // whether verify's `ok` is true
    std::function<Got(bool out)> get;                       // frame word 1 of word 0, into word 2 when `out`
    // the queries of word 0, each answer as the interpreter writes it
    std::function<std::string()> query_time;                // words 2 and 3
    std::function<std::string(bool z)> query_motion;        // word 2 when `z`
    std::function<std::string()> scene_cuts;
    std::function<std::string()> query_similar;             // the positions nearest frame word 2
    // clip, export, redact: word 2 read as a list of frames first, then word 0's frames into word 1
    std::function<void()> indices;
    std::function<Written()> clip;                          // frames: how many were listed
    std::function<void()> export_gif;
    std::function<std::string()> redact;                    // how many frames were blanked
    std::function<void(const std::string&)> out, err;       // one line on standard output, standard error
};

// Runs the operation; returns the exit status (2 for a tampered file, an unknown query kind or
// operation).
int cli(const CliSteps& s);

}  // namespace qh7::media
