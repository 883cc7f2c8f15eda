#include "db_cold.hpp"
#include <algorithm>
#include <cstdio>
#include "common/duration.hpp"
#include "common/textfmt.hpp"
#include "common/url.hpp"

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

RunFile run_file(std::string_view name, std::string_view table_part, std::string* base) {
    constexpr size_t ID = 2 + 12;
    constexpr std::string_view END = ".tmp";
    constexpr size_t RANDOM = 12;
    if (name.size() > 1 + 1 + RANDOM + END.size() && name[0] == '.' && name.substr(name.size() - END.size()) == END) {
        std::string_view inner = name.substr(1, name.size() - 1 - END.size() - RANDOM - 1);
        std::string_view rnd = name.substr(1 + inner.size() + 1, RANDOM);
        bool alnum = name[1 + inner.size()] == '.';
        for (char c : rnd) alnum = alnum && ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'));
        if (alnum && run_file(inner, table_part, base) != RunFile::None) return RunFile::Hidden;
    }
    if (name.size() <= table_part.size() + ID || name.substr(0, table_part.size()) != table_part) return RunFile::None;
    std::string_view rest = name.substr(table_part.size());
    if (rest.substr(0, 2) != "__") return RunFile::None;
    for (char c : rest.substr(2, 12))
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return RunFile::None;
    std::string_view tail = rest.substr(ID);
    RunFile k = RunFile::None;
    if (tail == ".csv") k = RunFile::Export;
    else if (tail == ".chk") k = RunFile::Check;
    else if (tail == TEMP_SUFFIX) k = RunFile::TempArchive;
    else if (tail == ".qh7.tmp.schema.json") k = RunFile::TempSidecar;
    else if (tail == PENDING_SUFFIX) k = RunFile::Pending;
    if (k != RunFile::None && base) *base = std::string(name.substr(0, table_part.size() + ID));
    return k;
}

bool is_pending_name(std::string_view name) {
    constexpr size_t ID = 2 + 12;
    if (name.size() <= ID + PENDING_SUFFIX.size()) return false;
    std::string_view head = name.substr(0, name.size() - PENDING_SUFFIX.size());
    if (name.substr(head.size()) != PENDING_SUFFIX) return false;
    return run_file(name, head.substr(0, head.size() - ID)) == RunFile::Pending;
}

namespace {
std::string upper(std::string_view s) {
    std::string u(s);
    for (char& c : u)
        if (c >= 'a' && c <= 'z') c = char(c - 'a' + 'A');
    return u;
}
bool has(const std::string& s, const char* part) { return s.find(part) != std::string::npos; }
}  // namespace

WmKind sqlite_kind(std::string_view declared) {
    std::string d = upper(declared);
    if (has(d, "INT")) return WmKind::Integer;
    if (has(d, "CHAR") || has(d, "CLOB") || has(d, "TEXT") || has(d, "BLOB") || d.empty()) return WmKind::Text;
    if (has(d, "REAL") || has(d, "FLOA") || has(d, "DOUB")) return WmKind::Float;
    if (has(d, "TIME")) return WmKind::Timestamp;
    if (has(d, "DATE")) return WmKind::Date;
    return WmKind::Decimal;  // NUMERIC affinity: NUMERIC, DECIMAL(10,5), BOOLEAN, ...
}

WmKind postgres_kind(long oid) {
    switch (oid) {
        case 20: case 21: case 23: case 26: return WmKind::Integer;  // int8, int2, int4, oid
        case 1700: return WmKind::Decimal;                            // numeric
        case 700: case 701: return WmKind::Float;                     // float4, float8
        case 1082: return WmKind::Date;
        case 1114: case 1184: return WmKind::Timestamp;               // timestamp, timestamptz
        default: return WmKind::Text;
    }
}

WmKind mysql_kind(long t) {
    switch (t) {
        case 1: case 2: case 3: case 8: case 9: case 13: return WmKind::Integer;  // TINY..LONGLONG, INT24, YEAR
        case 0: case 246: return WmKind::Decimal;                                 // DECIMAL, NEWDECIMAL
        case 4: case 5: return WmKind::Float;
        case 10: case 14: return WmKind::Date;                                    // DATE, NEWDATE
        case 7: case 12: return WmKind::Timestamp;                                // TIMESTAMP, DATETIME
        default: return WmKind::Text;
    }
}

const char* kind_name(WmKind k) {
    switch (k) {
        case WmKind::Integer: return "an integer";
        case WmKind::Decimal: return "a decimal number";
        case WmKind::Float: return "a number";
        case WmKind::Date: return "a date (YYYY-MM-DD)";
        case WmKind::Timestamp: return "a timestamp (YYYY-MM-DD HH:MM:SS)";
        default: return "text";
    }
}

std::string_view trim(std::string_view s) {
    auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; };
    while (!s.empty() && blank(s.front())) s.remove_prefix(1);
    while (!s.empty() && blank(s.back())) s.remove_suffix(1);
    return s;
}

bool reads_decimal(std::string_view s) {
    if (!s.empty() && (s[0] == '+' || s[0] == '-')) s.remove_prefix(1);
    return plain_number(s);
}

namespace {
void put_2(std::string& out, int v) {
    out.push_back(char('0' + v / 10));
    out.push_back(char('0' + v % 10));
}
void put_micro(std::string& out, long long us) {
    char buf[16];
    int n = std::snprintf(buf, sizeof buf, ".%06lld", us);
    out.append(buf, size_t(n));
}
}  // namespace

void put_date(std::string& out, int y, int m, int d) {
    char buf[16];
    int n = std::snprintf(buf, sizeof buf, "%04d-", y);
    out.append(buf, size_t(n));
    put_2(out, m);
    out.push_back('-');
    put_2(out, d);
}

void put_datetime(std::string& out, const DateTime& t) {
    put_date(out, t.year, t.month, t.day);
    out.push_back(' ');
    put_2(out, t.hour);
    out.push_back(':');
    put_2(out, t.minute);
    out.push_back(':');
    put_2(out, t.second);
    if (t.microsecond) put_micro(out, t.microsecond);
    if (!t.offset_us) return;
    long long total_us = *t.offset_us;
    out.push_back(total_us < 0 ? '-' : '+');
    if (total_us < 0) total_us = -total_us;
    long long secs = total_us / 1000000, us = total_us % 1000000;
    put_2(out, int(secs / 3600));
    out.push_back(':');
    put_2(out, int(secs / 60 % 60));
    if (secs % 60 || us) {
        out.push_back(':');
        put_2(out, int(secs % 60));
    }
    if (us) put_micro(out, us);
}

// ---------------------------------------------------------------- connections
Server server_of(std::string_view dsn) {
    if (dsn.starts_with("postgresql://") || dsn.starts_with("postgres://")) return Server::Postgres;
    if (dsn.starts_with("mysql://")) return Server::MySQL;
    return Server::SQLite;
}

std::string sqlite_path(std::string_view dsn) {
    std::string out(dsn);
    size_t at = out.find("sqlite://");
    if (at != std::string::npos) out.erase(at, 9);
    return out;
}

bool sqlite_must_exist(std::string_view path) { return !path.empty() && path != ":memory:"; }

MysqlArgs mysql_args(std::string_view dsn) {
    url::Parts u = url::split(dsn);
    MysqlArgs a;
    a.host = u.hostname();
    std::optional<uint16_t> port = u.port();
    if (port && *port != 0) a.port = *port;
    a.user = u.username();
    a.password = u.password();
    std::string_view path(u.path);
    a.database = std::string(path.substr(std::min(path.find_first_not_of('/'), path.size())));
    return a;
}

std::string_view placeholder_for(std::string_view paramstyle) {
    return paramstyle == "format" || paramstyle == "pyformat" ? "%s" : "?";
}

std::string_view quote_for(std::string_view family) {
    return family == "mysql" || family == "pymysql" || family == "MySQLdb" ? "`" : "\"";
}

std::vector<std::string> module_and_parents(std::string_view module) {
    std::vector<std::string> out;
    for (std::string name(module); !name.empty();) {
        out.push_back(name);
        size_t dot = name.rfind('.');
        name = dot == std::string::npos ? std::string() : name.substr(0, dot);
    }
    return out;
}

}  // namespace qh7::dbcold
