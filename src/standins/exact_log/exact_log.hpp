// Line-oriented log codec: every line becomes a template (its text with digit runs and rare
// words cut out), and the cut-out pieces travel in streams of their own.
//
// Stream layout (in this order; a stream that would be empty is left out and reads as empty):
//   meta      varint layout version (1), varint line count, byte trailing-newline flag,
//             varint template count, byte number mode (0 nums holds deltas, 1 values)
//   templates per template: varint length, then the template bytes. In a template 0x01 stands
//             for a digit run, 0x02 for a variable word, 0x03 escapes the byte after it
//             (a literal 0x01, 0x02 or 0x03); every other byte is literal text.
//   tpl_ids   varint template index per line
//   numfmt    one byte per digit run: 0 the run has the form of the previous run at the same
//             digit slot of the same template (canonical before the first), else 1 + its form:
//             0 canonical (no leading zero, or "0"), 1..18 zero-padded to that width (a run of
//             exactly that many digits), 19 longer than 18 digits (its text is in bignums)
//   nums      per digit run of forms 0..18, in mode 0 the zigzag varint of the value minus the
//             previous value at the same digit slot of the same template (0 before the first),
//             in mode 1 the varint of the value
//   bignums   digit runs longer than 18 digits, each ended by a line feed
//   vars      variable words, each ended by a line feed
// Words are the runs between blanks, tabs and line feeds; a word is variable when its form with
// digit runs cut out occurs at most max(1, min(lines/64, 256)) times among the encoded words.
#pragma once
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>
#include "../standin_kit.hpp"

namespace qh7::logc {

struct Stats {
    uint64_t lines = 0, templates = 0, digit_runs = 0, variables = 0;
    standin::Counts counts() const {
        return {{"lines", lines}, {"templates", templates}, {"digit_runs", digit_runs}, {"variables", variables}};
    }
};

void encode_lines(const std::vector<std::string_view>& lines, bool trailing_nl, standin::Streams& out, Stats& st);

struct Views {
    std::string_view meta, templates, tpl_ids, numfmt, nums, bignums, vars;
};
std::string decode(const Views& v, uint64_t ceiling);
// The same bytes handed to `sink` in consecutive pieces as they are made, stretches of lines
// decoded on up to `workers` threads; returns their total length. A stream set that is not
// sound is decoded by `decode`, whose error it raises (possibly after pieces were handed on).
using Sink = std::function<void(std::string&&)>;
uint64_t decode_to(const Views& v, uint64_t ceiling, unsigned workers, const Sink& sink);
// The same, the pieces kept.
std::vector<std::string> decode_pieces(const Views& v, uint64_t ceiling, unsigned workers);

// The names of the streams, in the order of Views.
inline constexpr const char* STREAM_NAMES[7] = {"meta", "templates", "tpl_ids", "numfmt", "nums", "bignums", "vars"};
// The seven streams in the order of STREAM_NAMES.
inline Views views_of(const std::string_view* s) { return Views{s[0], s[1], s[2], s[3], s[4], s[5], s[6]}; }
// The seven streams, asked for in the order of STREAM_NAMES.
inline Views views(const standin::Fetch& stream) {
    std::string_view s[7];
    for (size_t i = 0; i < 7; ++i) s[i] = stream(STREAM_NAMES[i]);
    return views_of(s);
}

// decode_to over the streams in the order of STREAM_NAMES, for the framed restore: 0 once every
// piece went to sink(ctx, piece), else the kind of the error the Python decode raises (1 a
// ValueError, 2 a MemoryError, 3 a RuntimeError) with its message in `error`. Throws nothing.
int decode_frame(const std::string_view* streams, uint64_t ceiling, unsigned workers, void* ctx,
                 void (*sink)(void* ctx, std::string&& piece), std::string& error);

// Where each piece starts in the whole decode, and (last) the whole length.
std::vector<size_t> piece_offsets(const std::vector<std::string>& pieces);
// The pieces copied side by side into `dst` (piece_offsets' last many bytes) on up to `workers`
// threads, each piece freed once copied.
void copy_pieces(std::vector<std::string>& pieces, const std::vector<size_t>& at, char* dst, unsigned workers);

}  // namespace qh7::logc
