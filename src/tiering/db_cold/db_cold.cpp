#include "db_cold.hpp"
#include "common/textfmt.hpp"

namespace qh7::dbcold {

void put_field(std::string& out, std::string_view cell) {
    if (!needs_quote(cell)) {
        out.append(cell);
        return;
    }
    out.push_back('"');
    size_t start = 0;
    for (size_t i = 0; i < cell.size(); ++i) {
        if (cell[i] == '"') {
            out.append(cell.substr(start, i + 1 - start));
            out.push_back('"');
            start = i + 1;
        }
    }
    out.append(cell.substr(start));
    out.push_back('"');
}

std::string file_part(std::string_view table) {
    std::string out;
    out.reserve(table.size());
    for (char c : table) {
        if (c == '%') out += "%25";
        else if (c == '/') out += "%2F";
        else out.push_back(c);
    }
    return out;
}

bool is_archive_name(std::string_view name, std::string_view table_part) {
    constexpr size_t TAIL = 2 + 12 + 4;
    if (name.size() != table_part.size() + TAIL) return false;
    if (name.substr(0, table_part.size()) != table_part) return false;
    std::string_view rest = name.substr(table_part.size());
    if (rest.substr(0, 2) != "__" || rest.substr(14) != ".qh7") return false;
    for (char c : rest.substr(2, 12))
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
    return true;
}

std::string archived_line(int64_t rows, std::string_view table, std::string_view lo, std::string_view hi,
                          std::string_view name, std::string_view ratio, bool deleted, std::string_view deleted_n) {
    std::string s = "  archived ";
    s += fmt::grouped(rows);
    s += " rows of ";
    s += table;
    s += " [";
    s += lo;
    s += "..";
    s += hi;
    s += "] -> ";
    s += name;
    s += " (";
    s += ratio;
    s += "x)";
    if (deleted) {
        s += "  [deleted ";
        s += deleted_n;
        s += " from source]";
    }
    return s;
}

std::string status_line(std::string_view table, std::string_view lo, std::string_view hi,
                        std::string_view rows_grouped, std::string_view ratio, std::string_view name) {
    std::string s = fmt::left(table, 20);
    s += " [";
    s += lo;
    s += "..";
    s += hi;
    s += "]  ";
    s += fmt::right(rows_grouped, 8);
    s += " rows  ";
    s += ratio;
    s += "x  ";
    s += name;
    return s;
}

}  // namespace qh7::dbcold
