// Helpers shared by the parts of the queryable block core (not part of its interface).
#pragma once
#include <string>
#include <string_view>
#include <vector>
#include "exact_qcolumnar.hpp"

namespace qh7::qcol {

// Fields of a line, quote-aware or plain.
void split_line(std::string_view line, std::string_view delim, bool qa, std::vector<std::string_view>& out);
// Cells of a block payload (the cells joined by "\n").
using core::payload_cells;
// ValueError "corrupt qcolumnar block (<kind>)".
[[noreturn]] void corrupt(const char* kind);

// A std::string as the target of a block decode.
struct StringSink : BlockSink {
    std::string s;
    char* grow(size_t n) override {
        s.resize(n);
        return s.data();
    }
};

}  // namespace qh7::qcol
