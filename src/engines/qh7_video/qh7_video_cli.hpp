// The frame-sequence command line without the interpreter: its help and usage texts, the words
// each operation takes and what it does with them, over the steps its caller fills (the frames
// of an input file, the decoded sequence written as an array file, the decode limits, output).
#pragma once
#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <vector>
#include "qh7_video.hpp"

namespace qh7::video {

// The module's text, printed for -h / --help, and the usage line of every mistake.
extern const char* const HELP;
extern const char* const USAGE;

// A mistake in the command's words: said after the usage, with status 2.
struct UsageMistake {
    std::string message;
};

// The frames of a file, each held in the narrowest kind that holds its samples.
struct Frames {
    size_t h = 0, w = 0;
    std::vector<NarrowFrame> frames;
    std::vector<FrameView> views() const;
};

// What an operation takes from its caller. Words are counted after the program's name, the
// operation's own name being word 0.
struct CommandSteps {
    size_t words = 0;
    std::function<std::string()> op_repr;                 // word 0 as the interpreter writes it
    std::function<void()> refuse_same_file;               // words 1 and 2 naming one file end the program
    std::function<std::string(size_t)> path;              // word i as a file path
    std::function<Frames(size_t)> load;                   // the frames of word i's file
    std::function<Limits()> limits;                       // the decode limits, read when asked
    // Decodes a whole sequence into the caller's array, kept until it is written.
    std::function<Header(std::string_view blob)> decode;
    std::function<void(const std::string& name)> write;   // the kept array written as `name`
    std::function<void(const std::string&)> print;        // one line of output
};

// Runs `op` (compress IN OUT, decompress IN OUT, verify IN); UsageMistake for a wrong count of
// words or an unknown operation. Returns the exit status.
int command(const std::string& op, const CommandSteps& s);

}  // namespace qh7::video
