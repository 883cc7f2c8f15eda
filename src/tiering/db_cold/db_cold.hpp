// Relational cold tier: the archive job (recovery of interrupted runs, the export, the verified
// archive, the delete, the ledger line), the settling of interrupted runs for readers, the
// ledger's reading, and the text work of the command line (CSV export fields, archive file
// names, the status line). The database driver and the other modules the job calls are reached
// through the interfaces below, which the bindings (db_cold_py.cpp) fill.
#pragma once
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/errors.hpp"
#include "common/json_node.hpp"

namespace qh7::dbcold {

// One CSV field, minimal quoting with the comma and the double quote: quoted when it holds a
// comma, a double quote, a carriage return or a line feed (quotes inside doubled).
void put_field(std::string& out, std::string_view cell);
// A non-NULL value as its field: the empty text as `""`, so that it reads apart from NULL,
// which the export writes as the empty field.
inline void put_value(std::string& out, std::string_view cell) {
    if (cell.empty()) out += "\"\"";
    else put_field(out, cell);
}
inline bool needs_quote(std::string_view s) {
    return s.find_first_of(",\"\r\n") != std::string_view::npos;
}

// The table name as it enters a file name: "%" as "%25", "/" as "%2F", all else unchanged.
std::string file_part(std::string_view table);

// True when `name` is file_part(table) + "__" + 12 lower-case hex digits + ".qh7".
bool is_archive_name(std::string_view name, std::string_view table_part);

// Files a run keeps in the archive directory besides its archive, as suffixes of
// file_part(table) + "__" + 12 hex digits: the export and its decoded copy (removed when the run
// ends), the archive and its sidecar under their temporary names (renamed into the query path
// only after the ledger line), and the run's pending record (what a later run needs to finish
// or undo it), and the hidden temporaries that the safe writer makes beside any of them
// ("." + name + "." + 12 letters or digits + ".tmp"), which only a killed run leaves.
enum class RunFile { None, Export, Check, TempArchive, TempSidecar, Pending, Hidden };
inline constexpr std::string_view TEMP_SUFFIX = ".qh7.tmp";
inline constexpr std::string_view PENDING_SUFFIX = ".qh7.pending";
// Which of those `name` is for the table, with its base name (table part, "__", identifier).
RunFile run_file(std::string_view name, std::string_view table_part, std::string* base = nullptr);
// True when `name` is the pending record of a run of any table.
bool is_pending_name(std::string_view name);

// The kind of value a watermark column holds, from what the database says of the column; a
// text bound is read as this kind before it is bound.
enum class WmKind { Text, Integer, Decimal, Float, Date, Timestamp };
WmKind sqlite_kind(std::string_view declared);  // declared type, by SQLite's affinity rules
WmKind postgres_kind(long oid);                 // type OID of the result column
WmKind mysql_kind(long field_type);             // MySQL field type code of the result column
const char* kind_name(WmKind k);                // "an integer", "a decimal number", ...
// The text without surrounding blanks, tabs and line ends.
std::string_view trim(std::string_view s);
// An optional sign, digits with at most one decimal point (a digit on at least one side), an
// optional exponent; no blanks, no infinities or NaN.
bool reads_decimal(std::string_view s);

// "  archived 1,234 rows of events [lo..hi] -> name (8.125x)[  [deleted N from source]]"
std::string archived_line(int64_t rows, std::string_view table, std::string_view lo, std::string_view hi,
                          std::string_view name, std::string_view ratio, bool deleted, std::string_view deleted_n);

// Status line: table padded to 20, " [lo..hi]  ", rows grouped right-aligned in 8, " rows  ",
// ratio, "x  ", archive name.
std::string status_line(std::string_view table, std::string_view lo, std::string_view hi,
                        std::string_view rows_grouped, std::string_view ratio, std::string_view name);

// ---------------------------------------------------------------- connections
// The database a DSN names: "postgresql://" or "postgres://" a PostgreSQL server, "mysql://" a
// MySQL one, anything else a SQLite database.
enum class Server { Postgres, MySQL, SQLite };
Server server_of(std::string_view dsn);
// The SQLite database of a DSN: its first "sqlite://" taken out, wherever it is.
std::string sqlite_path(std::string_view dsn);
// Whether a SQLite database must be there before it is opened: it would otherwise be made,
// empty, in its place. Every path but "" and ":memory:".
bool sqlite_must_exist(std::string_view path);
// What a MySQL connection is opened with, from a "mysql://user:password@host:port/database"
// DSN: the port 3306 when it is not given (or 0), the database without its leading slashes. A
// DSN without a password takes DB_COLD_PASSWORD's, which the caller reads.
struct MysqlArgs {
    std::optional<std::string> host, user, password;
    int port = 3306;
    std::string database;
};
MysqlArgs mysql_args(std::string_view dsn);

// The dialect of a driver: its placeholder by the parameter style it declares ("%s" for
// "format" and "pyformat", else "?"), and its identifier quote by its family (the back quote
// for MySQL's drivers, else the double quote).
std::string_view placeholder_for(std::string_view paramstyle);
std::string_view quote_for(std::string_view family);
// The packages a driver's parameter style is looked for in: the module of the connection's
// class, then each parent package, nearest first ("a.b.c", "a.b", "a"); none for "".
std::vector<std::string> module_and_parents(std::string_view module);

// ---------------------------------------------------------------- values
// A bound the caller gave that its watermark column cannot hold (the module's UsageError).
struct UsageError : ValueError { using ValueError::ValueError; };
// A run stopped where a reader cannot answer for its rows (the module's InterruptedRun).
struct InterruptedRun : RuntimeError { using RuntimeError::RuntimeError; };

// A value as a driver handed it over, the caller gave it or the ledger holds it.
struct Scalar {
    enum Kind : unsigned char { Null, Bool, Int, Float, Text, Other };
    Kind kind = Null;
    std::string text;  // its text form: the export's, the identifier's, the log lines'
    std::string json;  // as the ledger writes it ("null" for Null)
    double num = 0;    // Float: the value (Int: its digits are in text)
    int ref = -1;      // >= 0: an object the connection side holds and binds as itself

    static Scalar null() { return Scalar{Null, "None", "null", 0, -1}; }
    static Scalar text_value(std::string t);
    static Scalar integer(int64_t v);
};
// A ledger value: null, booleans, numbers and texts as themselves; lists and objects as Other,
// with the interpreter's str() of them as text.
Scalar scalar_of(const json::Node& n);
// str() of a ledger value.
std::string text_form(const json::Node& n);
// The higher of two archived watermarks: numbers by value, texts by code points, anything
// else by text forms.
bool wm_above(const Scalar& v, const Scalar& cur);
// Whether the value is the whole number n (an integer, or a float of that value).
bool equals_int(const Scalar& v, int64_t n);

// A record as the ledger line holds it: keys in order, each with its value's JSON text.
using Record = json::Members;
void set(Record& r, const std::string& key, std::string json);
std::string json_text(std::string_view utf8);  // a JSON string literal (ensure_ascii)

// ---------------------------------------------------------------- the ledger
inline constexpr size_t JSON_DEPTH = 1000;
// Lines of the ledger at `path` that hold something, as read (strict UTF-8); none without a file.
std::optional<std::vector<json::Node>> ledger_records(const std::string& path);
// The highest wm_high of the "archived" lines of table and watermark; Null when none.
Scalar last_watermark(const std::string& ledger, const std::string& table, const std::string& watermark);
// Appends one chained line. The last line's chain is read first (a ledger whose last line does
// not read appends nothing), then the ledger is opened, creating it, and only then is the line
// made: `sorted_body()` the record's JSON with sorted keys (what the chain covers), `line(chain)`
// the line to write for the chain value.
void append_chained(const std::string& path, const std::function<std::string()>& sorted_body,
                    const std::function<std::string(const std::string& chain)>& line);

// ---------------------------------------------------------------- the driver
// Rows of one fetch, their cells' text forms side by side.
struct Batch {
    std::vector<uint32_t> widths;  // cells of each row
    std::string arena;             // the cells' text forms, one after another
    std::vector<uint32_t> ends;    // where each cell ends in arena
    std::vector<uint8_t> nulls;    // 1 for a NULL cell
    Scalar first_wm, last_wm;      // the watermark cells of the first and last row, when they have one
    void clear() {
        widths.clear();
        arena.clear();
        ends.clear();
        nulls.clear();
    }
};

struct RowCursor {
    virtual ~RowCursor() = default;
    // The result's column names.
    virtual std::vector<std::string> columns() = 0;
    // The next rows (a batch of the job's size); false when none came. `wpos` is the watermark
    // column's position.
    virtual bool fetch(size_t wpos, Batch& out) = 0;
};

// A database connection as the job uses it. Each statement runs on a cursor of its own.
struct Connection {
    virtual ~Connection() = default;
    // The top-level package of the driver ("sqlite3", "psycopg", "mysql", ...).
    virtual std::string family() = 0;
    // The dialect's quoted identifier and placeholder.
    virtual std::string quote(const std::string& name) = 0;
    virtual std::string placeholder() = 0;
    // The type code of the first result column of `sql`, when the driver gives a whole number.
    virtual std::optional<long> first_column_type(const std::string& sql) = 0;
    struct Column {
        std::string name, folded;
        std::optional<std::string> declared;
    };
    // SQLite's table_info of `table` by `sql` (its one parameter the table's name): names,
    // their case-folded forms, declared types.
    virtual std::vector<Column> sqlite_columns(const std::string& sql, const std::string& table) = 0;
    virtual std::string fold(const std::string& text) = 0;
    // SELECT COUNT(*)...: the count as a whole number.
    virtual int64_t count(const std::string& sql, const std::vector<Scalar>& params) = 0;
    // A statement that changes rows; its rowcount.
    virtual Scalar change(const std::string& sql, const std::vector<Scalar>& params) = 0;
    virtual std::unique_ptr<RowCursor> select(const std::string& sql, const std::vector<Scalar>& params) = 0;
    virtual void commit() = 0;
    virtual void rollback() = 0;
    // A text bound read as a number of `kind` (Integer, Float or Decimal: the driver's object).
    virtual Scalar number(WmKind kind, const std::string& text) = 0;
    // Whether `text` reads as an ISO date (Date) or date and time (Timestamp).
    virtual bool reads_iso(WmKind kind, const std::string& text) = 0;
};

// The interpreter's str() of a date ("2024-01-31") and of a date and time ("2024-01-31
// 09:05:00", microseconds when there are any, the UTC offset when it has one: "+05:30",
// "-00:00:30.000001").
void put_date(std::string& out, int year, int month, int day);
struct DateTime {
    int year, month, day, hour, minute, second, microsecond;
    std::optional<long long> offset_us;
};
void put_datetime(std::string& out, const DateTime& t);

// What the job calls besides the driver: the module's own replaceable functions and the pipeline.
struct Hooks {
    std::function<std::string()> ledger_path;
    std::function<Scalar()> last_watermark;
    std::function<void(const Record&)> append_ledger;
    // The queryable archive of the export and its decode.
    std::function<void(const std::string& csv, const std::string& archive)> compress;
    std::function<void(const std::string& archive, const std::string& out)> decompress;
    // A reader's check decode: false when it fails with an ordinary error.
    std::function<bool(const std::string& archive, const std::string& out)> decode_quietly;
    std::function<void(const std::string& line)> log;
    std::function<int64_t()> now;  // whole seconds since the epoch
};

// What the run under way has committed, as the line of an interrupt tells it.
std::string& committed_note();

struct Job {
    std::string table, watermark, out_dir;
    Scalar before;  // the caller's bound (Text: read as the column's kind)
    bool del = false;
};
// The archive run; nullopt when nothing is cold (the "noop" answer), else the ledger record.
std::optional<Record> archive(Connection& conn, Hooks& hooks, Job job);

// Before a query or status answers: the runs that stopped after their pending record, of the
// table whose file part is `part` (null: of every table), settled or refused (InterruptedRun).
void settle_for_readers(Hooks& hooks, const std::string& out_dir, const std::string* part);
// The archives of a table in `out_dir`, sorted; none for a folder that is not there.
std::vector<std::string> archives_of(const std::string& out_dir, const std::string& part);
// One archive as a query reads it (the reader and the rows it finds stay with the caller).
struct QueryArchive {
    virtual ~QueryArchive() = default;
    // The column names: the sidecar's where it names the columns, else the archive's own.
    virtual std::vector<std::string> names() = 0;
    // One scan with the predicates (a column index and the position of its entry in the
    // caller's `where`, in that order) and the projection (none: every column); the number of
    // rows it found.
    virtual size_t scan(const std::vector<std::pair<size_t, size_t>>& where,
                        const std::optional<std::vector<size_t>>& select) = 0;
};
// What a query over a table's archives gives: the rows taken from each archive scanned (in
// order), and the names of the columns they hold.
struct QueryAnswer {
    std::vector<size_t> taken;
    std::vector<std::string> columns;
    bool selection = false;  // the columns are the caller's selection, as given
};
// The rows of the archives in turn, up to `limit` (at least one row once any is found): a
// `where` or `select` name that an archive does not have is a KeyError; the columns are the
// selected ones as the archive that reached the limit names them, else the selection, else the
// first archive's that names any.
QueryAnswer query(const std::vector<std::string>& archives,
                  const std::function<std::unique_ptr<QueryArchive>(const std::string&)>& open,
                  const std::vector<std::string>& where, const std::optional<std::vector<std::string>>& select,
                  int64_t limit);

// One --where item of the command line, split as str.partition splits it: "col=VALUE", or
// "col=LO..HI" (a range when the value holds ".."; either side may be empty).
struct WhereItem {
    std::string name, value, lo, hi;
    bool range = false;
};
WhereItem parse_where(std::string_view item);
// Why a range item is refused before any archive is read: "'x' in a=x..3 is not a whole
// number" for the first side that `whole` (the interpreter's int()) does not read; none when
// both do or the item is no range.
std::optional<std::string> where_refusal(std::string_view item, const std::function<bool(std::string_view)>& whole);
// A row of a query's answer as RFC 4180 writes it: a cell holding a comma, a quote or a line
// break quoted; NULL as nothing.
std::string csv_line(const std::vector<std::optional<std::string>>& cells);
// The line on standard error after a query's rows: how many rows from how many archives.
std::string query_summary(size_t rows, size_t archives);

// The note under the command line's help: where a password comes from, and how --before reads.
inline constexpr const char* PASSWORD_NOTE =
    "A PostgreSQL or MySQL DSN without a password takes it from the environment variable DB_COLD_PASSWORD, "
    "so that it appears on no command line. --before is read as the watermark column's type (integer, "
    "decimal, date, timestamp); a value that does not read as it is refused before anything is exported.";

// os.path.join of a folder and a name.
std::string join(const std::string& dir, std::string_view name);
// The status lines of the ledger at `ledger`, one by one to `each`; false without a ledger.
bool status_lines(const std::string& ledger, const std::function<void(const std::string&)>& each);

}  // namespace qh7::dbcold
