// The verified compress's choice between its candidates, without Python: the structured
// encoding or the RAW container, and the report that says which and why.
#pragma once
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace qh7::pl {

struct Candidates {
    size_t structured = 0;   // the structured container's length (0 where it was given up)
    size_t struct_over = 0;  // nonzero: the structured one was given up, its container past this
    bool struct_estimated = false;  // ... given up on an estimate of it (`struct_over`) from a sample
    size_t raw = 0;          // the RAW container's length (or its measure)
    bool raw_whole = true;   // false: the RAW candidate was given up, longer than `raw`
    bool raw_estimated = false;  // `raw` is estimated from a sample
};

struct Verdict {
    bool use_raw = false;
    std::string label;          // the report's name of what was written
    bool not_queryable = false;  // a queryable domain lost to RAW: the user is told
};

// RAW is written where it is whole and shorter (no longer than a structured candidate given up
// past `struct_over`), unless a queryable encoding is kept whatever its size.
Verdict choose(const Candidates& c, std::string_view domain, bool queryable, bool keep_queryable);

inline constexpr const char* NOT_QUERYABLE_NOTE =
    "  note: RAW fallback won on size -- this file will NOT be queryable in place "
    "(use keep_queryable/--keep-queryable to keep the queryable encoding)";

// The report's lines after the first ("[domain] name"): the sizes, the candidates, the stats
// (their text given) and the time.
std::vector<std::string> report_lines(size_t source, size_t written, const Verdict& v, const Candidates& c,
                                      const std::string& stats, double elapsed);

}  // namespace qh7::pl
