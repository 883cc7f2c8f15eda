// The typing of an archive's columns for Arrow and DuckDB.
#include "qh7_duckdb.hpp"

namespace qh7::arrow {

bool NumberKind::add(std::string_view sv) {
    if (text_) return false;
    any_ = true;
    if (!csv_number_form(sv)) {
        text_ = true;
        return false;
    }
    if (ints_) {
        int64_t iv;
        if (!parse_int_fast(sv, iv) && !judges_.int_fits(sv)) ints_ = false;
    }
    if (dbl_) {
        // float() must take the cell (its white space is narrower than a cell test's)
        double dv;
        if (!parse_double_fast(sv, dv) && !judges_.float_reads(sv)) dbl_ = false;
        dbl_ = dbl_ && double_exact(sv);
    }
    if (!ints_ && !dbl_) text_ = true;
    return !text_;
}

Word archive_word(std::string_view t) { return t == "int" ? Word::INT : t == "dec" ? Word::DOUBLE : Word::TEXT; }

Word traits_word(bool any, bool ints, bool exact, Word archive) {
    return !any ? archive : ints ? Word::INT : exact ? Word::DOUBLE : Word::TEXT;
}

Word override_word(std::string_view t) {
    return t == "int" ? Word::INT : (t == "double" || t == "float") ? Word::DOUBLE : Word::TEXT;
}

const char* duckdb_type(Word w) { return w == Word::INT ? "BIGINT" : w == Word::DOUBLE ? "DOUBLE" : "VARCHAR"; }

std::string default_name(size_t i) { return "c" + std::to_string(i); }

}  // namespace qh7::arrow
