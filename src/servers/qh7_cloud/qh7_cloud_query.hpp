// The store's SQL runner: a query of the dialect (qh7_cloud_sql.hpp) answered over the reader
// of the object it names. The readers are the caller's (the query reader of the interpreter);
// this file sees them through the small interface below, which gives C++ values only: the
// schema, column names and types, the block plan's scan and the cells it returns.
#pragma once
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/errors.hpp"
#include "qh7_cloud_sql.hpp"

namespace qh7::cloud {
class Store;
}

namespace qh7::cloud::query {

using sql::Text;

// A reader's failure that is a damaged archive ("damaged archive: ..."): the query's one line.
struct Damaged : qh7::QH7Error {
    using qh7::QH7Error::QH7Error;
};
// A where map the compiler refuses, or a scan that fails otherwise: "query error: " + message.
struct ScanFailed : qh7::ValueError {
    using qh7::ValueError::ValueError;
};

// What the reader's schema tells.
struct Schema {
    std::string kind;                    // "qcolumnar", "qjson", ...
    int64_t columns = 0;                 // the table's width
    std::optional<int64_t> rows;         // records of a table (rows and other lines)
    std::optional<int64_t> structured;   // the records that are rows
    std::optional<std::vector<std::string>> coltypes;  // "int", "dec", "str"... by column
};

// One column's conditions as the where compiler takes them: (op, literal), the literal a text
// ("str") or a number ("num", its digits), under the column's name as the query first wrote it;
// `type` is the column's comparing type (0 text, 1 int, 2 numbers).
struct WhereColumn {
    int64_t col = 0;
    Text name;
    int type = 0;
    std::vector<std::pair<std::string, sql::Literal>> all;
};

// A scan's answer: rows of cells at the projected positions.
struct Scan {
    virtual ~Scan() = default;
    virtual size_t rows() = 0;
    // The cells at one projected position of `rows` (each within the rows): a text, or none for
    // a cell that is no text.
    virtual std::vector<std::optional<Text>> cells(size_t pos, const std::vector<size_t>& rows) = 0;
    // A count of the scan's statistics; 0 when it holds none.
    virtual uint64_t stat(const char* name) = 0;
    // The statistics as a JSON text.
    virtual std::string stats_json() = 0;
};

// A reader of one archive. A damaged archive met in any call throws Damaged.
struct Reader {
    virtual ~Reader() = default;
    virtual Schema schema() = 0;
    // The archive's column names, or none.
    virtual std::optional<std::vector<Text>> names() = 0;
    // A column named other than by its header (c0, a number...); nullopt for no such column.
    virtual std::optional<int64_t> resolve(const Text& name) = 0;
    // Whether the column compares as numbers (empty cells are nulls; a cell such as "007" makes
    // it text).
    virtual bool numeric(int64_t col) = 0;
    // The scan of `cols` where the compiled `where` holds (empty: every row); ScanFailed for a
    // map the compiler refuses or a scan that fails.
    virtual std::unique_ptr<Scan> scan(const std::vector<WhereColumn>& where, const std::vector<int64_t>& cols) = 0;
    // The rows a scan of every row gives (errors as the reader raises them).
    virtual size_t count_rows() = 0;
};

// The readers of the store's objects.
struct Readers {
    virtual ~Readers() = default;
    // The reader of key's archive, null when there is none or it holds no table; `keyb` gets the
    // key's UTF-8 form.
    virtual std::shared_ptr<Reader> open(const Text& key, std::string& keyb) = 0;
};

// A query's answer: the reply's columns, and the rows (indexes into `scan`) with the positions
// of their cells, in the order of the columns.
struct Answer {
    Text key;
    std::vector<Text> columns;
    std::vector<size_t> rows;
    std::vector<size_t> cells;
    std::unique_ptr<Scan> scan;
};

// The answer as JSON: {"columns": [...], "rows": [[cell...]...], "row_count": n, "object": key,
// "stats": the scan's statistics}, a cell that is no text written as null.
std::string answer_json(Answer& a);

// Runs one query; the store's counters count it. Throws sql::SqlFailure for what the query's one
// line says (a damaged archive among them).
Answer run_sql(Store& store, Readers& readers, const Text& sql, const sql::CharClass& cc, int64_t max_rows);

// The where map of the conditions as every SQL door compiles them, by column (in column order);
// `typed` gets each condition's literal typed by its column, as the exact test compares it.
std::vector<WhereColumn> where_columns(Reader& reader, const Schema& schema, const std::vector<sql::Condition>& conds,
                                       const std::vector<int64_t>& cols, const sql::CharClass& cc,
                                       std::vector<sql::Literal>& typed);

// A table whose codec kept some records as plain lines cannot be answered whole: SqlFailure.
// Judged once per archive file (the store remembers it).
void require_whole_table(Store& store, Reader& reader, const Schema& schema, const Text& key, const std::string& keyb,
                         size_t nnames);

}  // namespace qh7::cloud::query
