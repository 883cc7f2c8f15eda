// The command line's tools without Python: the reports of verify, bench, info, integrity and
// query, the checks of an archive's head, and the hash of a restored file.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qh7::cli {

// ---- verify and bench ----

// verify's lines: "[DOMAIN] NAME: original=... qh7=... LOSSLESS=...", then where the round trip
// differs, the first difference with 30 bytes either side.
std::vector<std::string> verify_lines(std::string_view domain, std::string_view name, std::string_view raw,
                                      std::string_view decoded, uint64_t packed);

// bench's table over `data` (the codec's `packed` body beside the whole input under xz at
// `xz_preset`, and the general compressors); `extent` is "full" or "N lines".
std::vector<std::string> bench_lines(std::string_view domain, std::string_view name, std::string_view extent,
                                     std::string_view data, uint32_t xz_preset, uint64_t packed);

// ---- info and integrity ----

// What the first bytes of an archive's body say.
struct Head {
    bool archive = false;  // a container or framed file
    bool framed = false;
    int id = -1;  // the codec-id byte of a container (-1 when the body ends before it)
};
Head head_of_body(std::string_view body);

// The name `info` gives a codec id: its codec's, or "idN".
std::string codec_name(int id);

// The first lines of `info` (file, format, codec, integrity).
std::vector<std::string> info_lines(std::string_view path, uint64_t size, const Head& h, bool has_digest);

// What the reader's schema of a queryable archive says, for `info`.
struct Schema {
    std::string kind;
    std::string rows, structured;                // with their thousands grouped
    std::string columns, row_groups, row_group;  // as the reader gives them
    std::vector<std::string> coltypes;
};
std::vector<std::string> schema_lines(const Schema& s);

// Whether a whole file (its first bytes `head`) must end with the integrity trailer: a container
// or framed file, a bundle aside.
bool needs_trailer(std::string_view head);

// SHA-256 of a file read in pieces; `err` receives the errno of a failed open or read.
std::string hash_file(const std::string& path, int& err);

// integrity's last line: OK, or the mismatch (`ok` false).
std::string integrity_line(std::string_view path, std::string_view got, std::string_view want, bool& ok);
std::string integrity_fail_line(std::string_view path, std::string_view kind);
std::string no_trailer_line(std::string_view path);

// ---- query ----

struct ScanStats {
    int64_t matched = 0;
    std::string groups_scanned, total_groups, groups_skipped;
    int64_t bytes_read = 0, total_block_bytes = 0;
    uint64_t lines_outside = 0;  // lines of a delimited table in no row (another field count)
};
std::string scan_stats_line(const ScanStats& s);

// One printed row of an answer (append_csv_record of common/textfmt.hpp): nothing for a missing cell.
void append_record(std::string& out, const std::vector<std::optional<std::string>>& cells);

// The line after the rows shown when there are more.
std::string more_rows_line(uint64_t total, uint64_t shown);

// The header of extracted rows: the named columns of the projection (all when none), else
// "c0", "c1", ... for `width` columns.
std::vector<std::string> extract_header(const std::optional<std::vector<uint64_t>>& projection,
                                        const std::vector<std::string>& names, size_t width);

// The header of rows an SQL text selected: the select list's items, else the column names,
// else "c0", "c1", ...; `width` of them at most.
std::vector<std::string> sql_header(std::string_view query, const std::vector<std::string>& names, size_t width);

}  // namespace qh7::cli
