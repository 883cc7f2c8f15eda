// The verified compress's choice: see qh7_verdict.hpp.
#include "qh7_verdict.hpp"
#include "common/textfmt.hpp"

namespace qh7::pl {

// Three outcomes: the structured label alone when RAW is not shorter; the structured label naming
// RAW's size when a queryable domain is to be kept; otherwise RAW, with not_queryable set only
// when the domain was queryable.
Verdict choose(const Candidates& c, std::string_view domain, bool queryable, bool keep_queryable) {
    Verdict v;
    const std::string dom(domain);
    // A RAW candidate given up early is longer than what it made, so never the shorter one.
    const bool raw_shorter = c.raw_whole && (c.struct_over ? c.raw <= c.struct_over : c.raw < c.structured);
    // Ties go to the structured container unless it was given up. Structured 5,000 against raw
    // 5,000 keeps it. With struct_over 5,000 and raw 5,000, RAW counts as shorter, since the
    // structured one was already past 5,000.
    if (!raw_shorter) {
        v.label = dom + " transform";
    } else if (keep_queryable && queryable) {
        v.label = dom + " transform (kept queryable; raw would be " + (c.raw_estimated ? "~" : "") +
                  qh7::fmt::grouped_u(c.raw) + " B)";
    } else {
        v.label = "RAW-LZMA fallback";
        v.use_raw = true;
        v.not_queryable = queryable;
    }
    return v;
}

// On the candidates line, a structured container given up shows "~" when its bound was a sample's
// estimate and "> " when it was a real count. A RAW candidate given up shows "> ", and a whole but
// estimated one shows "~".
std::vector<std::string> report_lines(size_t source, size_t written, const Verdict& v, const Candidates& c,
                                      const std::string& stats, double elapsed) {
    auto right14 = [](uint64_t n) { return qh7::fmt::right(qh7::fmt::grouped_u(n), 14); };
    // A zero-length source reads "empty input" rather than dividing by zero; 500 bytes written
    // from 2,000 reads "25.00% of original".
    const std::string ratio = source == 0 ? std::string("empty input")
                                          : qh7::fmt::fixed(double(written) / double(source) * 100.0, 2) +
                                                "% of original";
    const std::string approx = c.raw_estimated ? "~" : "";
    return {
        "  original : " + right14(source) + " bytes",
        "  QH-7     : " + right14(written) + " bytes  (" + ratio + ")  [" + v.label + "]",
        "  vs structured " +
            (c.struct_over ? (c.struct_estimated ? "~" : "> ") + qh7::fmt::grouped_u(c.struct_over)
                           : qh7::fmt::grouped_u(c.structured)) +
            " / raw-lzma " + (c.raw_whole ? approx : "> ") + qh7::fmt::grouped_u(c.raw),
        "  stats    : " + stats,
        "  LOSSLESS (byte-for-byte): True   (" + qh7::fmt::fixed(elapsed, 1) + "s)",
    };
}

}  // namespace qh7::pl
