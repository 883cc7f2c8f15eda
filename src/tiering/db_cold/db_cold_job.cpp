// The archive job of the relational cold tier: recovery of interrupted runs, the export, the
// verified archive, the delete, the ledger line and the moves into the query path; the settling
// of interrupted runs for readers; the ledger's reading.
#include <openssl/sha.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdlib>

#include "common/fileio.hpp"
#include "common/int_text.hpp"
#include "common/json.hpp"
#include "common/ledger.hpp"
#include "common/paths.hpp"
#include "common/pyrepr.hpp"
#include "common/sha256.hpp"
#include "common/stop.hpp"
#include "common/textfmt.hpp"
#include "common/tmpwrite.hpp"
#include "common/utf8.hpp"
#include "common/workfile.hpp"
#include "db_cold.hpp"

namespace qh7::dbcold {
namespace lg = qh7::ledger;
using json::Node;

// ---------------------------------------------------------------- values
namespace {

// Compares canonical decimal integers ("-" first when negative, no leading zeros).
int compare_int_text(std::string_view a, std::string_view b) {
    bool na = !a.empty() && a[0] == '-', nbn = !b.empty() && b[0] == '-';
    if (na != nbn) return na ? -1 : 1;
    std::string_view da = na ? a.substr(1) : a, db = nbn ? b.substr(1) : b;
    int mag = da.size() != db.size() ? (da.size() < db.size() ? -1 : 1) : (da < db ? -1 : da > db ? 1 : 0);
    return na ? -mag : mag;
}

// An integer compared with a float, exactly; nullopt when the float is NaN.
std::optional<int> compare_int_float(std::string_view digits, double f) {
    if (std::isnan(f)) return std::nullopt;
    if (std::isinf(f)) return f > 0 ? -1 : 1;
    size_t len = digits.size() - (digits[0] == '-' ? 1 : 0);
    if (len <= 15) {
        double d = std::strtod(std::string(digits).c_str(), nullptr);  // exact below 2**53
        return d < f ? -1 : d > f ? 1 : 0;
    }
    double whole = std::trunc(f), frac = f - whole;
    int c = compare_int_text(digits, fmt::fixed(whole, 0));
    if (c != 0) return c;
    return frac > 0 ? -1 : frac < 0 ? 1 : 0;
}

bool is_number(const Scalar& v) { return v.kind == Scalar::Int || v.kind == Scalar::Float; }

bool number_above(const Scalar& a, const Scalar& b) {
    if (a.kind == Scalar::Int && b.kind == Scalar::Int) return compare_int_text(a.text, b.text) > 0;
    if (a.kind == Scalar::Float && b.kind == Scalar::Float) return a.num > b.num;
    if (a.kind == Scalar::Int) {
        auto c = compare_int_float(a.text, b.num);
        return c && *c > 0;
    }
    auto c = compare_int_float(b.text, a.num);
    return c && *c < 0;
}

// Python equality of two ledger values.
bool node_equal(const Node& a, const Node& b) {
    auto numeric = [](const Node& n) { return n.kind == Node::Bool || n.kind == Node::Int || n.kind == Node::Float; };
    if (numeric(a) && numeric(b)) {
        Scalar x = scalar_of(a), y = scalar_of(b);
        if (x.kind == Scalar::Bool) x = Scalar::integer(a.b ? 1 : 0);
        if (y.kind == Scalar::Bool) y = Scalar::integer(b.b ? 1 : 0);
        return !number_above(x, y) && !number_above(y, x) && !(x.kind == Scalar::Float && std::isnan(x.num)) &&
               !(y.kind == Scalar::Float && std::isnan(y.num));
    }
    if (a.kind != b.kind) return false;
    switch (a.kind) {
        case Node::Null: return true;
        case Node::String: return a.text == b.text;
        case Node::Array:
            if (a.items.size() != b.items.size()) return false;
            for (size_t i = 0; i < a.items.size(); ++i)
                if (!node_equal(a.items[i], b.items[i])) return false;
            return true;
        case Node::Object:
            if (a.members.size() != b.members.size()) return false;
            for (const auto& m : a.members) {
                const Node* o = b.find(m.first);
                if (!o || !node_equal(m.second, *o)) return false;
            }
            return true;
        default: return false;
    }
}

bool is_text(const Node* n, std::string_view t) { return n && n->kind == Node::String && n->text == t; }

// rec.get(...) of a ledger line: the interpreter's words for a line that is no object.
const Node* get(const Node& rec, std::string_view key) {
    if (rec.kind != Node::Object) throw TypeError(std::string("'") + rec.type_name() + "' object has no attribute 'get'");
    return rec.find(key);
}

Node parse_line(std::string_view line) {
    utf8::check_strict(line);
    return json::parse_node(line, JSON_DEPTH);
}

// format(v, ",") of a ledger value.
std::string grouped_form(const Node& n) {
    auto group = [](std::string_view digits) {
        std::string sign = !digits.empty() && digits[0] == '-' ? "-" : "";
        std::string_view d = sign.empty() ? digits : digits.substr(1);
        std::string out;
        for (size_t i = 0; i < d.size(); ++i) {
            if (i && (d.size() - i) % 3 == 0) out += ',';
            out += d[i];
        }
        return sign + out;
    };
    switch (n.kind) {
        case Node::Int: return group(n.text);
        case Node::Bool: return n.b ? "1" : "0";
        case Node::Float: {
            std::string r = json::repr_double(n.f);
            size_t end = r.find_first_of(".e");
            if (end == std::string::npos || !std::isfinite(n.f)) return r;
            return group(r.substr(0, end)) + r.substr(end);
        }
        case Node::String: throw ValueError("Cannot specify ',' with 's'.");
        default: throw TypeError(std::string("unsupported format string passed to ") + n.type_name() + ".__format__");
    }
}

std::string record_json(const Record& r) { return json::members_json(r); }

Record record_of(const Node& n) { return json::members_of(n); }

int64_t whole_number(const Node& n, const char* what) {
    if (n.kind == Node::Int) {
        errno = 0;
        char* end = nullptr;
        long long v = std::strtoll(n.text.c_str(), &end, 10);
        if (errno == 0 && end && *end == 0) return v;
    }
    throw TypeError(std::string(what) + " is not a whole number: " + json::py_repr(n));
}

}  // namespace

Scalar Scalar::text_value(std::string t) {
    Scalar s;
    s.kind = Text;
    s.json = json_text(t);
    s.text = std::move(t);
    return s;
}

Scalar Scalar::integer(int64_t v) {
    Scalar s;
    s.kind = Int;
    s.text = std::to_string(v);
    s.json = s.text;
    s.num = double(v);
    return s;
}

std::string text_form(const Node& n) { return json::py_str(n); }

Scalar scalar_of(const Node& n) {
    Scalar s;
    s.text = text_form(n);
    s.json = json::dump_node(n);
    switch (n.kind) {
        case Node::Null: s.kind = Scalar::Null; break;
        case Node::Bool: s.kind = Scalar::Bool; break;
        case Node::Int: s.kind = Scalar::Int; break;
        case Node::Float: s.kind = Scalar::Float; s.num = n.f; break;
        case Node::String: s.kind = Scalar::Text; break;
        default: s.kind = Scalar::Other; break;
    }
    return s;
}

bool wm_above(const Scalar& v, const Scalar& cur) {
    if (is_number(v) && is_number(cur)) return number_above(v, cur);
    if (v.kind == Scalar::Text && cur.kind == Scalar::Text) return v.text > cur.text;
    return v.text > cur.text;
}

bool equals_int(const Scalar& v, int64_t n) {
    if (v.kind == Scalar::Int) return v.text == std::to_string(n);
    if (v.kind == Scalar::Float) return v.num == double(n) && compare_int_float(std::to_string(n), v.num) == 0;
    if (v.kind == Scalar::Bool) return (v.text == "True" ? 1 : 0) == n;
    return false;
}

void set(Record& r, const std::string& key, std::string json) { json::set_member(r, key, std::move(json)); }

std::string json_text(std::string_view utf8) { return json::quoted(utf8); }

std::string join(const std::string& dir, std::string_view name) { return paths::join(dir, name); }

// ---------------------------------------------------------------- the ledger
std::optional<std::vector<Node>> ledger_records(const std::string& path) {
    auto text = lg::read_if_exists(path);
    if (!text) return std::nullopt;
    utf8::check_strict(*text);
    std::vector<Node> out;
    for (std::string_view line : lg::split_lines(*text)) {
        if (lg::is_blank(line)) continue;
        out.push_back(json::parse_node(line, JSON_DEPTH));
    }
    return out;
}

Scalar last_watermark(const std::string& ledger, const std::string& table, const std::string& watermark) {
    auto text = lg::read_if_exists(ledger);
    if (!text) return Scalar::null();
    utf8::check_strict(*text);
    std::optional<Scalar> result;
    for (std::string_view line : lg::split_lines(*text)) {
        if (lg::is_blank(line)) continue;
        Node rec = json::parse_node(line, JSON_DEPTH);
        if (!is_text(get(rec, "table"), table) || !is_text(get(rec, "watermark"), watermark) ||
            !is_text(get(rec, "action"), "archived"))
            continue;
        Scalar wm = scalar_of(rec.at("wm_high"));
        if (!result || result->kind == Scalar::Null || wm_above(wm, *result)) result = std::move(wm);
    }
    return result ? *result : Scalar::null();
}

void append_chained(const std::string& path, const std::function<std::string()>& sorted_body,
                    const std::function<std::string(const std::string& chain)>& line) {
    std::string prev;
    if (auto text = lg::read_if_exists(path)) {
        utf8::check_strict(*text);
        if (auto last = lg::last_nonblank(*text)) {
            Node rec = json::parse_node(*last, JSON_DEPTH);
            const Node& chain = rec.at("chain");
            if (chain.kind != Node::String) throw TypeError("ledger chain value is not text");
            prev = chain.text;
        }
    }
    lg::Appender out(path);
    std::string text = line(lg::record_chain(prev, sorted_body())) + "\n";
    out.write(text);
    out.close();
    // The line and the ledger's name are on disk before the step that relies on them.
    io::make_durable(path);
}

bool status_lines(const std::string& ledger, const std::function<void(const std::string&)>& each) {
    auto text = lg::read_if_exists(ledger);
    if (!text) return false;
    utf8::check_strict(*text);
    for (std::string_view line : lg::split_lines(*text)) {
        if (lg::is_blank(line)) continue;
        Node rec = json::parse_node(line, JSON_DEPTH);
        if (!is_text(get(rec, "action"), "archived")) continue;
        const Node &table = rec.at("table"), &lo = rec.at("wm_low"), &hi = rec.at("wm_high"), &rows = rec.at("rows");
        std::string grouped = grouped_form(rows);
        std::string ratio = json::dump_node(rec.at("ratio"));
        each(status_line(text_form(table), text_form(lo), text_form(hi), grouped, ratio, text_form(rec.at("qh7"))));
    }
    return true;
}

// ---------------------------------------------------------------- files
namespace {

std::string& committed() {
    static std::string note = "nothing archived";
    return note;
}

void remove_quietly(const std::string& path) { ::unlink(path.c_str()); }

bool exists(const std::string& path) {
    struct stat st;
    return ::stat(path.c_str(), &st) == 0;
}

void rename_into(const std::string& from, const std::string& to) {
    if (::rename(from.c_str(), to.c_str()) != 0) throw OSError(errno, from);
}

// A move a reader may have made already: done when the source is gone and the target is there.
void move_into(const std::string& from, const std::string& to) {
    if (::rename(from.c_str(), to.c_str()) == 0) return;
    int e = errno;
    if (e == ENOENT && exists(to)) return;
    throw OSError(e, from);
}

// The end of a run whose ledger line is written: the archive's new names are on disk before
// its pending record goes, and that removal is on disk before the run reports its end, so
// that no power cut leaves the range in neither place a later run or reader looks.
void settle_moves(const std::string& archive, const std::string& pending) {
    io::fsync_dir_of(archive);
    remove_quietly(pending);
    io::fsync_dir_of(pending);
}

std::vector<std::string> names_in(const std::string& dir) { return paths::list_dir(dir); }

// The same for a reader: none when the folder is not there.
std::optional<std::vector<std::string>> names_if_dir(const std::string& dir) {
    try {
        return names_in(dir);
    } catch (const OSError& e) {
        if (e.err == ENOENT || e.err == ENOTDIR) return std::nullopt;
        throw;
    }
}

std::string sha1_hex(std::string_view text) {
    unsigned char md[SHA_DIGEST_LENGTH];
    SHA1(reinterpret_cast<const unsigned char*>(text.data()), text.size(), md);
    return hex(std::string_view(reinterpret_cast<const char*>(md), sizeof md));
}

std::string list_repr(const std::vector<std::string>& names) {
    std::string s = "[";
    for (size_t i = 0; i < names.size(); ++i) {
        if (i) s += ", ";
        s += fmt::str_repr(names[i]);
    }
    return s + "]";
}

// Whether the ledger already holds the "archived" line of this archive (same name, same digest).
bool ledgered(Hooks& hooks, const Node& name, const Node& digest) {
    auto recs = ledger_records(hooks.ledger_path());
    if (!recs) return false;
    for (const Node& rec : *recs) {
        if (rec.kind != Node::Object) continue;
        const Node *a = rec.find("action"), *q = rec.find("qh7"), *s = rec.find("sha256");
        if (is_text(a, "archived") && node_equal(q ? *q : Node(), name) && node_equal(s ? *s : Node(), digest))
            return true;
    }
    return false;
}

// The range condition of a run: wq > ph AND wq < ph (the lower bound only with a cursor).
struct Range {
    std::string cond;
    std::vector<Scalar> params;
};

Range range_of(const std::string& wqs, const std::string& ph, const Scalar& after, const Scalar& before) {
    Range r;
    r.cond = wqs + " < " + ph;
    if (after.kind != Scalar::Null) {
        r.cond = wqs + " > " + ph + " AND " + r.cond;
        r.params.push_back(after);
    }
    r.params.push_back(before);
    return r;
}

std::string count_sql(const std::string& tqs, const std::string& cond) {
    return "SELECT COUNT(*) FROM " + tqs + " WHERE " + cond;
}

// A text bound read as the kind of value its watermark column holds, so that a typo ("5O" for
// 50) is refused instead of comparing as text with every row; a bound of any other type is the
// caller's own and bound as it is. A column whose kind is text, or unknown, takes any text.
Scalar typed_before(Connection& conn, const std::string& tqs, const std::string& wqs, const Job& job) {
    const Scalar& before = job.before;
    if (before.kind != Scalar::Text) return before;
    std::string family = conn.family();
    std::optional<long> code = conn.first_column_type("SELECT " + wqs + " FROM " + tqs + " WHERE 1 = 0");
    WmKind kind = WmKind::Text;
    if (family == "sqlite3") {
        std::optional<std::string> exact, folded;
        bool have_exact = false, have_folded = false;
        std::string want_folded = conn.fold(job.watermark);
        const char* info = "SELECT name, type FROM pragma_table_info(?)";
        for (const Connection::Column& c : conn.sqlite_columns(info, job.table)) {
            if (c.name == job.watermark && !have_exact) {
                exact = c.declared;
                have_exact = c.declared.has_value();
            }
            if (!have_folded && c.folded == want_folded) {
                folded = c.declared;
                have_folded = c.declared.has_value();
            }
        }
        const std::optional<std::string>& decl = have_exact ? exact : folded;
        if (decl) kind = sqlite_kind(*decl);
    } else if (code) {
        if (family == "psycopg" || family == "psycopg2") kind = postgres_kind(*code);
        else if (family == "mysql" || family == "pymysql" || family == "MySQLdb") kind = mysql_kind(*code);
    }
    if (kind == WmKind::Text) return before;
    std::string s(trim(before.text));
    bool ok = false;
    Scalar value;
    switch (kind) {
        case WmKind::Integer:
            if ((ok = num::int_text(s, num::IntText::python_int))) value = conn.number(WmKind::Integer, s);
            break;
        case WmKind::Float:
            if ((ok = reads_decimal(s))) value = conn.number(WmKind::Float, s);
            break;
        case WmKind::Decimal:
            if ((ok = reads_decimal(s))) {
                // SQLite binds no decimal objects; its numbers are integers and floats.
                if (family == "sqlite3") value = conn.number(num::int_text(s, num::IntText::python_int) ? WmKind::Integer : WmKind::Float, s);
                else value = conn.number(WmKind::Decimal, s);
            }
            break;
        case WmKind::Date:
        case WmKind::Timestamp:
            if ((ok = conn.reads_iso(kind, s))) value = Scalar::text_value(s);  // the database reads its own text form
            break;
        default:
            break;
    }
    if (!ok)
        throw UsageError("--before " + fmt::str_repr(before.text) + " does not read as " + kind_name(kind) +
                         ", the type of watermark column " + fmt::str_repr(job.watermark));
    return value;
}

struct PendingNote {
    Node record, after, before, del;
};

// Before a run starts: what earlier runs of this table left in the archive directory.
//  - A run that wrote its pending record got as far as the delete or the ledger. When the ledger
//    has its line, or its rows have left the source (the delete committed), it is finished: its
//    ledger line written when missing, its archive and sidecar renamed into the query path.
//    When all its rows are still in the source it is undone (its files removed), and this run
//    archives the rows again. Anything else is reported and nothing is touched.
//  - Exports, decoded copies and temporary archives of runs that ended earlier are removed.
//  - With delete, a ledger line that says its rows left the source while they are still there
//    (the delete did not commit) has the delete finished, when the source still holds exactly
//    the rows archived; otherwise it is reported.
void recover(Connection& conn, Hooks& hooks, const std::string& tqs, const std::string& wqs, const std::string& ph,
             const Job& job) {
    std::string part = file_part(job.table);
    std::vector<std::string> pending, stale;
    io::sweep_work(job.out_dir);  // the work files of dead runs (the safe writer's temporaries)
    for (const std::string& nm : names_in(job.out_dir)) {
        std::string base;
        RunFile k = run_file(nm, part, &base);
        if (k == RunFile::None) continue;
        std::string full = join(job.out_dir, nm);
        if (k == RunFile::Pending) pending.push_back(full.substr(0, full.size() - PENDING_SUFFIX.size()));
        else stale.push_back(full);
    }
    std::sort(pending.begin(), pending.end());
    for (const std::string& base : pending) {
        std::string pend = base + std::string(PENDING_SUFFIX);
        std::string tmp = base + std::string(TEMP_SUFFIX), fin = base + ".qh7";
        PendingNote note;
        try {
            auto text = lg::read_if_exists(pend);
            Node n = parse_line(text ? *text : std::string());
            note = PendingNote{n.at("record"), n.at("after"), n.at("before"), n.at("delete")};
        } catch (const json::ParseError&) {
            throw RuntimeError("the record of an interrupted run cannot be read: " + pend + "; its archive is left as it is");
        } catch (const ValueError&) {
            throw RuntimeError("the record of an interrupted run cannot be read: " + pend + "; its archive is left as it is");
        } catch (const KeyError&) {
            throw RuntimeError("the record of an interrupted run cannot be read: " + pend + "; its archive is left as it is");
        } catch (const TypeError&) {
            throw RuntimeError("the record of an interrupted run cannot be read: " + pend + "; its archive is left as it is");
        }
        const Node& rec = note.record;
        if (!is_text(&rec.at("watermark"), job.watermark))
            throw RuntimeError("an interrupted run over the watermark column " + text_form(rec.at("watermark")) +
                               " left " + pend + "; run again with that column to finish it");
        int64_t rows = whole_number(rec.at("rows"), "rows");
        bool in_ledger = ledgered(hooks, rec.at("qh7"), rec.at("sha256"));
        Range r = range_of(wqs, ph, scalar_of(note.after), scalar_of(note.before));
        int64_t left = in_ledger ? 0 : conn.count(count_sql(tqs, r.cond), r.params);
        if (in_ledger || left == 0) {
            if (!exists(tmp) && !exists(fin)) throw RuntimeError("the archive of an interrupted run is missing: " + tmp);
            if (!in_ledger) {
                Record out = record_of(rec);
                set(out, "deleted_from_source", std::to_string(note.del.truthy() ? rows : 0));
                set(out, "ts", std::to_string(hooks.now()));
                hooks.append_ledger(out);
            }
            if (exists(tmp + ".schema.json")) rename_into(tmp + ".schema.json", fin + ".schema.json");
            if (exists(tmp)) rename_into(tmp, fin);
            settle_moves(fin, pend);
            hooks.log("  finished an interrupted run: " +
                      archived_line(rows, text_form(rec.at("table")), text_form(rec.at("wm_low")),
                                    text_form(rec.at("wm_high")), text_form(rec.at("qh7")), text_form(rec.at("ratio")),
                                    false, "")
                          .substr(2));
        } else if (left == rows) {
            remove_quietly(tmp);
            remove_quietly(tmp + ".schema.json");
            remove_quietly(pend);
        } else {
            throw RuntimeError("an interrupted run archived " + std::to_string(rows) + " rows of " + job.table +
                               " but the source still holds " + std::to_string(left) + " of them; left as it is: " +
                               pend);
        }
    }
    for (const std::string& f : stale) remove_quietly(f);

    if (!job.del) return;
    auto recs = ledger_records(hooks.ledger_path());
    if (!recs) return;
    for (const Node& rec : *recs) {
        if (rec.kind != Node::Object) continue;
        const Node* dfs = rec.find("deleted_from_source");
        if (!is_text(rec.find("table"), job.table) || !is_text(rec.find("watermark"), job.watermark) ||
            !is_text(rec.find("action"), "archived") || !(dfs && dfs->truthy()))
            continue;
        std::string cond = wqs + " >= " + ph + " AND " + wqs + " <= " + ph;
        std::vector<Scalar> params = {scalar_of(rec.at("wm_low")), scalar_of(rec.at("wm_high"))};
        int64_t left = conn.count(count_sql(tqs, cond), params);
        if (left == 0) continue;
        int64_t rows = whole_number(rec.at("rows"), "rows");
        std::string range = "[" + text_form(rec.at("wm_low")) + ".." + text_form(rec.at("wm_high")) + "]";
        // The delete is finished only for an archive that is on disk.
        const Node& q = rec.at("qh7");
        if (q.kind != Node::String)
            throw TypeError(std::string("join() argument must be str, bytes, or os.PathLike object, not '") +
                            q.type_name() + "'");
        io::make_durable(join(job.out_dir, q.text));
        if (left != rows)
            throw RuntimeError("archived range " + range + " of " + job.table + " (" + q.text + ", " +
                               std::to_string(rows) + " rows) still holds " + std::to_string(left) +
                               " rows in the source; left as it is");
        Scalar rc = conn.change("DELETE FROM " + tqs + " WHERE " + cond, params);
        if (!equals_int(rc, rows)) {
            conn.rollback();
            throw RuntimeError("delete of archived range " + range + " would remove " + rc.text + " rows but " +
                               std::to_string(rows) + " were archived; rolled back -- source left intact");
        }
        conn.commit();
        hooks.log("  finished the delete of archived range " + range + " of " + job.table + ": " +
                  std::to_string(rows) + " rows removed from source");
    }
}

}  // namespace

std::string& committed_note() { return committed(); }

// ---------------------------------------------------------------- the archive run
std::optional<Record> archive(Connection& conn, Hooks& hooks, Job job) {
    std::string tqs = conn.quote(job.table);
    std::string wqs = conn.quote(job.watermark);
    std::string ph = conn.placeholder();
    job.before = typed_before(conn, tqs, wqs, job);
    const Scalar& before = job.before;
    // The folder is made once the names and the bound are taken: a refused one creates nothing.
    io::make_dirs(job.out_dir);
    recover(conn, hooks, tqs, wqs, ph, job);
    Scalar last = hooks.last_watermark();
    Range range = range_of(wqs, ph, last, before);
    const std::string& cond = range.cond;
    std::unique_ptr<RowCursor> cur = conn.select("SELECT * FROM " + tqs + " WHERE " + cond + " ORDER BY " + wqs,
                                                 range.params);

    std::vector<std::string> cols = cur->columns();
    auto wit = std::find(cols.begin(), cols.end(), job.watermark);
    if (wit == cols.end())
        throw ValueError("watermark column " + fmt::str_repr(job.watermark) + " is not among the result columns " +
                         list_repr(cols));
    size_t wpos = size_t(wit - cols.begin());

    std::string exp;
    int64_t n = 0;
    std::optional<Scalar> lo;
    Scalar hi;
    committed() = "nothing archived";
    Batch batch;
    while (true) {
        batch.clear();
        if (!cur->fetch(wpos, batch) || batch.widths.empty()) break;
        size_t cell = 0;
        for (size_t r = 0; r < batch.widths.size(); ++r) {
            if ((r & 0xFFF) == 0) stop::check();  // a batch of rows takes a while to write out
            size_t nc = batch.widths[r];
            size_t line_start = exp.size();
            for (size_t c = 0; c < nc; ++c, ++cell) {
                if (c) exp.push_back(',');
                if (batch.nulls[cell]) continue;  // NULL: the empty field
                size_t from = cell ? batch.ends[cell - 1] : 0;
                put_value(exp, std::string_view(batch.arena).substr(from, batch.ends[cell] - from));
            }
            if (nc == 1 && exp.size() == line_start) exp += "\"\"";
            exp.push_back('\n');
            if (wpos >= nc) throw IndexError("tuple index out of range");
            ++n;
        }
        if (!lo) lo = batch.first_wm;
        hi = batch.last_wm;
    }
    if (n == 0) {
        hooks.log("  nothing cold to archive for " + job.table + " (< " + before.text + ")");
        return std::nullopt;
    }

    const std::string& table = job.table;
    std::string ident = sha1_hex(table + ":" + lo->text + ":" + hi.text).substr(0, 12);
    std::string name = file_part(table) + "__" + ident + ".qh7";
    std::string base = join(job.out_dir, file_part(table) + "__" + ident);
    std::string csv_p = base + ".csv", qh7_p = base + ".qh7", chk_p = base + ".chk";
    // The archive and its sidecar enter the query path (their final names) only after the ledger
    // line: a run that fails before leaves nothing that a query reads.
    std::string tmp_p = base + std::string(TEMP_SUFFIX), pend_p = base + std::string(PENDING_SUFFIX);

    io::write_atomic(csv_p, exp);
    Record rec;
    int64_t deleted = 0;
    bool noted = false, deleting = false, in_ledger = false;
    try {
        hooks.compress(csv_p, tmp_p);
        hooks.decompress(tmp_p, chk_p);
        std::string back;
        {
            auto b = lg::read_if_exists(chk_p);
            if (!b) throw OSError(ENOENT, chk_p);
            back = std::move(*b);
        }
        std::string digest = sha256_hex(exp);
        if (sha256_hex(back) != digest) throw RuntimeError("archive failed byte-exact verification; source left intact");
        back.clear();
        back.shrink_to_fit();

        std::string sidecar;
        {
            json::Writer w(sidecar, json::Format{});
            w.begin_object();
            w.key("columns");
            w.begin_array();
            for (const std::string& c : cols) {
                w.begin_object();
                w.key("name");
                w.string(c);
                w.end_object();
            }
            w.end_array();
            w.key("rows");
            w.integer(n);
            w.key("header");
            w.boolean(false);
            w.end_object();
        }
        io::write_atomic(tmp_p + ".schema.json", sidecar);

        int64_t qh7_bytes = io::file_size(tmp_p);
        double raw_ratio = double(exp.size()) / double(qh7_bytes > 1 ? qh7_bytes : 1);
        double ratio = std::strtod(fmt::fixed(raw_ratio, 3).c_str(), nullptr);  // round(x, 3)
        std::string ratio_json;
        json::put_float(ratio_json, ratio);
        rec = {{"table", json_text(table)},
               {"watermark", json_text(job.watermark)},
               {"action", "\"archived\""},
               {"rows", std::to_string(n)},
               {"wm_low", lo->json},
               {"wm_high", hi.json},
               {"before", before.json},
               {"csv_bytes", std::to_string(exp.size())},
               {"qh7_bytes", std::to_string(qh7_bytes)},
               {"ratio", ratio_json},
               {"qh7", json_text(name)},
               {"deleted_from_source", "0"},
               {"sha256", json_text(digest)},
               {"ts", "0"}};

        // What a later run needs when this one stops between the delete and the rename.
        std::string note = "{\"record\": " + record_json(rec) + ", \"after\": " + last.json +
                           ", \"before\": " + before.json + ", \"delete\": " + (job.del ? "true" : "false") + "}";
        io::write_atomic(pend_p, note);
        noted = true;

        if (job.del) {
            // The rows leave the source only once their archive, its sidecar and this run's
            // record are on disk, names included.
            io::fsync_file(tmp_p);
            io::fsync_file(tmp_p + ".schema.json");
            io::fsync_file(pend_p);
            io::fsync_dir_of(tmp_p);
            deleting = true;
            Scalar rc = conn.change("DELETE FROM " + tqs + " WHERE " + cond, range.params);
            if (!equals_int(rc, n)) {
                conn.rollback();
                deleting = false;
                throw RuntimeError("delete would remove " + rc.text + " rows but " + std::to_string(n) +
                                   " were archived; rolled back -- source left intact");
            }
            conn.commit();
            deleted = n;
        }
        set(rec, "deleted_from_source", std::to_string(deleted));
        set(rec, "ts", std::to_string(hooks.now()));
        hooks.append_ledger(rec);
        in_ledger = true;
        committed() = std::to_string(n) + " rows of " + table + " archived as " + name;
        // A reader that met this run between the ledger line and here may have made the moves.
        move_into(tmp_p + ".schema.json", qh7_p + ".schema.json");
        move_into(tmp_p, qh7_p);
        settle_moves(qh7_p, pend_p);
        hooks.log(archived_line(n, table, lo->text, hi.text, name, json::repr_double(ratio), job.del,
                                std::to_string(deleted)));
    } catch (...) {
        remove_quietly(csv_p);
        remove_quietly(chk_p);
        if (deleting) {
            // The delete may or may not have committed: the next run counts the rows and finishes
            // or undoes this one from its pending record.
            committed() = "the delete of " + std::to_string(n) + " archived rows of " + table +
                          " may not have committed; the next run finishes or undoes it (" + pend_p + ")";
            try {
                conn.rollback();
            } catch (...) {
            }
        } else if (!in_ledger) {
            remove_quietly(tmp_p);
            remove_quietly(tmp_p + ".schema.json");
            if (noted) remove_quietly(pend_p);
        }
        throw;
    }
    remove_quietly(csv_p);
    remove_quietly(chk_p);
    return rec;
}

// ---------------------------------------------------------------- unfinished runs, for readers
namespace {

[[noreturn]] void refuse_unfinished(const std::string& table, const std::string& pend, const std::string& why) {
    throw InterruptedRun("an archive run of " + table + " was interrupted " + why + " (" + pend +
                         "); run db-cold archive on " + table + " again to finish it");
}

// Whether the decoded archive at `path` is the export whose digest the ledger records.
bool restores_to(Hooks& hooks, const std::string& path, const std::string& check, const Node& digest) {
    if (digest.kind != Node::String) return false;
    bool same = false;
    try {
        if (hooks.decode_quietly(path, check)) same = sha256_file_hex(check) == digest.text;
    } catch (const OSError&) {
    } catch (...) {
        remove_quietly(check);
        throw;
    }
    remove_quietly(check);
    return same;
}

}  // namespace

// A run whose ledger line is written and whose temporary archive decodes to the recorded export
// has its archive and sidecar moved into the query path here. A run that deleted rows from the
// source without getting as far as its ledger line holds rows that neither the source nor an
// archive answers for: refused, and so is a ledgered run whose archive cannot be put in place. A
// run without delete left its rows in the source, and is the next archive run's to finish or undo.
void settle_for_readers(Hooks& hooks, const std::string& out_dir, const std::string* part) {
    auto names = names_if_dir(out_dir);
    if (!names) return;
    std::vector<std::string> bases;
    for (const std::string& n : *names) {
        if (part ? run_file(n, *part) != RunFile::Pending : !is_pending_name(n)) continue;
        std::string full = join(out_dir, n);
        bases.push_back(full.substr(0, full.size() - PENDING_SUFFIX.size()));
    }
    std::sort(bases.begin(), bases.end());
    for (const std::string& base : bases) {
        std::string pend = base + std::string(PENDING_SUFFIX);
        std::string tmp = base + std::string(TEMP_SUFFIX), fin = base + ".qh7";
        size_t slash = base.rfind('/');
        std::string table = base.substr(slash == std::string::npos ? 0 : slash + 1);
        table = table.substr(0, table.size() - 14);
        Node rec;
        bool del = true;
        bool unreadable = false;
        try {
            auto text = lg::read_if_exists(pend);
            if (!text) continue;  // finished meanwhile
            Node note = parse_line(*text);
            rec = note.at("record");
            table = text_form(rec.at("table"));
            del = note.at("delete").truthy();
            (void)rec.at("qh7");
            (void)rec.at("sha256");
        } catch (const json::ParseError&) {
            unreadable = true;
        } catch (const ValueError&) {
            unreadable = true;
        } catch (const KeyError&) {
            unreadable = true;
        } catch (const TypeError&) {
            unreadable = true;
        }
        if (unreadable) refuse_unfinished(table, pend, "and its record cannot be read");
        if (!ledgered(hooks, rec.at("qh7"), rec.at("sha256"))) {
            if (!del) continue;
            refuse_unfinished(table, pend, "once its delete from the source had begun, before its ledger line");
        }
        try {
            if (exists(tmp)) {
                if (!restores_to(hooks, tmp, base + ".chk", rec.at("sha256")))
                    refuse_unfinished(table, pend, "and its archive does not restore what the ledger records");
                if (exists(tmp + ".schema.json")) move_into(tmp + ".schema.json", fin + ".schema.json");
                move_into(tmp, fin);
            } else if (!exists(fin)) {
                refuse_unfinished(table, pend, "and its archive is missing");
            }
        } catch (const OSError& e) {
            refuse_unfinished(table, pend, "before its archive was put in place, which this reader cannot do (" +
                                               std::string(e.what()) + ")");
        }
        // The run is finished: its export and decoded copy go too.
        remove_quietly(base + ".csv");
        remove_quietly(base + ".chk");
        remove_quietly(pend);
    }
}

std::vector<std::string> archives_of(const std::string& out_dir, const std::string& part) {
    std::vector<std::string> paths;
    auto names = names_if_dir(out_dir);
    if (!names) return paths;
    for (const std::string& n : *names)
        if (is_archive_name(n, part)) paths.push_back(join(out_dir, n));
    std::sort(paths.begin(), paths.end());
    return paths;
}

}  // namespace qh7::dbcold
