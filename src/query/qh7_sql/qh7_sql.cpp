#include "qh7_sql.hpp"

namespace qh7::sql {

const char* const TOKEN_PATTERN =
    R"(\s*(>=|<=|=|>|<|,|\*|'[^']*'|"[^"]*"|[A-Za-z_][\w.]*|-?(?:\d+(?:\.\d*)?|\.\d+)(?:[eE][+-]?\d+)?))";

std::string usage_text() {
    static const char* const lines[] = {
        "",
        "A small SQL-ish front-end over queryable QH-7 files. Compiles a constrained",
        "SELECT ... WHERE into predicate/projection pushdown on the range-GET reader, so a",
        "query fetches only the touched blocks (and, on an object store, only those byte ranges).",
        "",
        "Supported grammar (case-insensitive keywords, conditions joined by AND):",
        "",
        "    SELECT * | col[, col...]",
        "    [ WHERE <cond> [ AND <cond> ]* ]",
        "    <cond> := col BETWEEN v AND v",
        "            | col (>= | <= | > | <) v          (numeric)",
        "            | col = v                          (numeric or 'string')",
        "",
        "`col` is a field/column name or index. Numbers (1e5 and -2.5E-3 too) compare as",
        "exact decimals on every column. Run:",
        "",
        "    qh7 sql trades.qh7 \"SELECT aggId, price WHERE ts BETWEEN 1704067200000 AND 1704067201000 AND price >= 42000\"",
        "",
    };
    std::string out;
    for (const char* l : lines) {
        out += l;
        out += '\n';
    }
    return out;
}

std::string grouped(std::string_view d) {
    std::string sign;
    if (!d.empty() && d[0] == '-') {
        sign = "-";
        d.remove_prefix(1);
    }
    std::string out;
    size_t n = d.size();
    for (size_t i = 0; i < n; ++i) {
        if (i && (n - i) % 3 == 0) out += ',';
        out += d[i];
    }
    return sign + out;
}

}  // namespace qh7::sql
