// The command line's doors that hand an archive to another module, without Python: query's VCF
// region and the query itself, sql (its rows extracted, or its own command line), the Arrow
// export and the HTML page; what each says of a file that holds no queryable table, of damage
// and of its other mistakes. Their steps, each looked up by the caller when called, come
// through `ExportSteps`.
#pragma once
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>
#include "qh7_cli.hpp"

namespace qh7::cli {

// What the doors say after a file's name of one that cannot be searched: a framed or empty file
// by its first bytes `head` (none: unreadable), a bundle, anything else.
std::string not_searchable(const std::string& path, const std::optional<std::string>& head, bool bundle);

// The names an export writes when no output is given.
std::string arrow_output(const std::string& input, const std::string& format);
std::string page_output(const std::string& input);

// What an SQL text selected: its rows, the width of the first, the reader's column names.
struct SqlRows {
    uint64_t rows = 0;
    size_t width = 0;
    std::vector<std::string> names;
};

// What a built page holds.
struct PageInfo {
    size_t columns = 0;
    std::string html_bytes;  // with its thousands grouped
};

struct ExportSteps {
    std::function<void(const std::string&)> print;
    std::function<Failure()> failure;  // of the error in flight (inside a catch), the reader's kinds told
    // Of the input: the one line of a file that holds no archive at all ("" for an archive), and
    // what the doors say of it when it holds no queryable table (the error in flight told).
    std::function<std::string()> no_archive_line, not_queryable_line;
    std::function<void(const std::string& output)> refuse_same_file;

    // query: the rows of a VCF region extracted (their number with its thousands grouped), or the query run.
    std::function<std::string()> extract_region;
    std::function<void()> query;
    // sql: the query run, what it selected, those rows extracted under `header`; or its own
    // command line run (its status).
    std::function<void()> run_sql;
    std::function<SqlRows()> sql_rows;
    std::function<void(const std::vector<std::string>& header)> extract_rows;
    std::function<int()> sql_main;
    // arrow: whether the reader sees rows without a field (none when it cannot read the file or
    // finds no table), then the export (the bytes written, grouped).
    std::function<std::optional<bool>()> fieldless;
    std::function<std::string()> write_arrow;
    // page: whether the input is a queryable archive, a bundle; the check of an archive; the page.
    std::function<bool()> queryable, bundle;
    std::function<void()> check_archive;
    std::function<PageInfo()> build_page;
};

// `qh7 query`: a region's rows extracted when `region` is given (`extract` is then required),
// else the query itself.
void query_command(const std::optional<std::string>& region, const std::optional<std::string>& extract,
                   const ExportSteps& s);
// `qh7 sql`: the query's rows extracted to `extract` when given, else the SQL command line run;
// the status (non-zero: the program ends with it).
int sql_command(const std::string& query, const std::optional<std::string>& extract, const ExportSteps& s);
// `qh7 arrow`: the export of the input (named `input_repr` in a mistake) to `output` as `format`.
void arrow_command(const std::string& input_repr, const std::string& output, const std::string& format,
                   const ExportSteps& s);
// `qh7 page`: the page of the input `input` written to `output`.
void page_command(const std::string& input, const std::string& output, const ExportSteps& s);

}  // namespace qh7::cli
