// The store's SQL runner (see qh7_cloud_query.hpp).
#include "qh7_cloud_query.hpp"

#include <algorithm>
#include <map>
#include <numeric>

#include "common/json.hpp"
#include "qh7_cloud.hpp"
#include "qh7_cloud_store.hpp"

namespace qh7::cloud::query {

namespace {

[[noreturn]] void fail_named(std::string head, const Text& quoted, std::string tail) {
    throw sql::SqlFailure{std::move(head), true, quoted, std::move(tail)};
}

}  // namespace

void require_whole_table(Store& store, Reader& reader, const Schema& schema, const Text& key, const std::string& keyb,
                         size_t nnames) {
    if (schema.kind != "qcolumnar") return;
    if (!schema.rows || !schema.structured || !(*schema.rows > *schema.structured)) return;  // every line is a row
    const std::string path = store.archive_path(keyb);
    FileSig sig;
    if (!file_sig(path, sig)) return;
    if (auto known = store.whole_known(path, sig)) {
        if (*known) return;
    } else {
        auto c = store.decoded_copy(keyb);
        if (!c) return;
        const uint64_t records = count_records(*c);
        const size_t got = reader.count_rows();
        const uint64_t data = records - (nnames > 0 && records > 0 ? 1 : 0);  // the reader gives no row for the names
        const bool whole = uint64_t(got) == data;
        store.set_whole(path, sig, whole);
        if (whole) return;
    }
    fail_named("object ", key,
               " holds rows with another number of cells than its " + std::to_string(schema.columns) +
                   " columns; a query would leave them out");
}

// Bounds are typed by their columns and compared exactly. A text range on a text column is no
// bound the compiler takes; the exact test alone applies it (and what a strict side excludes).
std::vector<WhereColumn> where_columns(Reader& reader, const Schema& schema, const std::vector<sql::Condition>& conds,
                                       const std::vector<int64_t>& cols, const sql::CharClass& cc,
                                       std::vector<sql::Literal>& typed) {
    typed.clear();
    for (auto& c : conds) typed.push_back(c.value);
    if (conds.empty()) return {};
    std::vector<int> codes;  // 0 text, 1 int, 2 dec, by column
    if (schema.coltypes)
        for (auto& t : *schema.coltypes) codes.push_back(t == "int" ? 1 : t == "dec" ? 2 : 0);
    // the comparing type, by the rule of every door: 0 text, 1 int, 2 numbers
    std::map<int64_t, int> comparing;
    auto type_of = [&](int64_t c) {
        auto it = comparing.find(c);
        if (it != comparing.end()) return it->second;
        const int stored = c >= 0 && size_t(c) < codes.size() ? codes[size_t(c)] : 0;
        const int t = !reader.numeric(c) ? 0 : stored == 1 ? 1 : 2;
        comparing[c] = t;
        return t;
    };
    std::map<int64_t, WhereColumn> compiled;
    for (size_t i = 0; i < conds.size(); ++i) {
        const sql::Condition& c = conds[i];
        const bool text = c.value.type == sql::Literal::TEXT;
        const int t = type_of(cols[i]);
        if (text && t == 0 && c.op != "=") continue;
        auto it = compiled.find(cols[i]);
        if (it == compiled.end()) it = compiled.emplace(cols[i], WhereColumn{cols[i], c.column, t, {}}).first;
        it->second.all.emplace_back(c.op, c.value);
        if (text && t != 0) {  // the number a text writes (the compiler refuses one that is none)
            std::string a;
            if (sql::number_text(c.value.text, cc, a)) {
                typed[i].type = sql::Literal::DEC;
                typed[i].digits = a;
            }
        }
    }
    std::vector<WhereColumn> out;
    for (auto& [col, w] : compiled) out.push_back(std::move(w));
    return out;
}

namespace {

Answer run(Store& store, Readers& readers, const Text& sqltext, const sql::CharClass& cc, int64_t max_rows) {
    sql::Parsed q = sql::parse(sqltext, cc);
    std::string keyb;
    std::shared_ptr<Reader> reader = readers.open(q.key, keyb);
    if (!reader) {
        const bool there = is_regular(store.archive_path(keyb));
        fail_named("object ", q.key, there ? " is not queryable (it holds no table)" : " not found");
    }
    const auto names = reader->names();
    const size_t nnames = names ? names->size() : 0;
    std::map<Text, int64_t> name_idx;
    for (size_t i = 0; i < nnames; ++i) name_idx[(*names)[i]] = int64_t(i);
    const Schema schema = reader->schema();
    require_whole_table(store, *reader, schema, q.key, keyb, nnames);
    auto resolve = [&](const Text& col) -> int64_t {
        auto it = name_idx.find(col);
        if (it != name_idx.end()) return it->second;
        if (auto c = reader->resolve(col)) return *c;
        fail_named("unknown column ", col, "");
    };
    std::vector<int64_t> cond_cols;
    for (auto& c : q.conditions) cond_cols.push_back(resolve(c.column));
    std::vector<int64_t> want;
    if (!q.select) {
        for (int64_t i = 0; i < schema.columns; ++i) want.push_back(i);
    } else {
        for (auto& c : *q.select) want.push_back(resolve(c));
    }
    std::vector<int64_t> need = want;
    need.insert(need.end(), cond_cols.begin(), cond_cols.end());
    std::sort(need.begin(), need.end());
    need.erase(std::unique(need.begin(), need.end()), need.end());
    std::map<int64_t, size_t> proj_pos;
    for (size_t i = 0; i < need.size(); ++i) proj_pos[need[i]] = i;
    // Each literal typed by its column, as the exact test below compares it: a number on any
    // column, a text on a text column, a text on a number column as the number it writes.
    std::vector<sql::Literal> typed;
    const std::vector<WhereColumn> where = where_columns(*reader, schema, q.conditions, cond_cols, cc, typed);
    Answer a;
    try {
        a.scan = reader->scan(where, need);
    } catch (const ScanFailed& e) {
        throw sql::SqlFailure{"query error: " + e.message(), false, std::nullopt, {}};
    }
    int64_t cap = max_rows;
    if (q.limit) {
        sql::Literal l;
        l.type = sql::Literal::INT;
        l.digits = *q.limit;
        sql::Literal c;
        c.type = sql::Literal::INT;
        c.digits = std::to_string(cap);
        if (sql::num_cmp(l, c) < 0) cap = std::stoll(*q.limit) < 0 ? 0 : std::stoll(*q.limit);
    }
    if (cap < 0) cap = 0;
    if (cap > 0) {
        // the cells the conditions test, each tested column fetched once, a stretch of rows at a
        // time: a query whose LIMIT is met early reads no further
        constexpr size_t STRETCH = 4096;
        std::vector<size_t> cond_pos;
        std::map<size_t, std::vector<std::optional<Text>>> tested;
        for (auto c : cond_cols) cond_pos.push_back(proj_pos[c]);
        const size_t n = a.scan->rows();
        bool full = false;
        std::vector<size_t> stretch;
        for (size_t from = 0; from < n && !full; from += STRETCH) {
            const size_t len = std::min(STRETCH, n - from);
            stretch.resize(len);
            std::iota(stretch.begin(), stretch.end(), from);
            tested.clear();
            for (auto pos : cond_pos)
                if (!tested.count(pos)) tested.emplace(pos, a.scan->cells(pos, stretch));
            for (size_t r = 0; r < len; ++r) {
                bool ok = true;
                for (size_t i = 0; i < q.conditions.size() && ok; ++i) {
                    const auto& cell = tested[cond_pos[i]][r];
                    ok = cell && sql::exact_ok(*cell, q.conditions[i].op, typed[i], cc);
                }
                if (!ok) continue;
                a.rows.push_back(from + r);
                if (int64_t(a.rows.size()) >= cap) {
                    full = true;
                    break;
                }
            }
        }
    }
    for (auto w : want) {
        a.cells.push_back(proj_pos[w]);
        if (w >= 0 && size_t(w) < nnames) a.columns.push_back((*names)[size_t(w)]);
        else {
            std::string c = "c" + std::to_string(w);
            a.columns.emplace_back(c.begin(), c.end());
        }
    }
    store.add({{SQL, 1},
               {SQL_ROWS, uint64_t(a.rows.size())},
               {SQL_BYTES_READ, a.scan->stat("bytes_read")},
               {SQL_BLOCK_BYTES, a.scan->stat("total_block_bytes")}});
    a.key = q.key;
    return a;
}

}  // namespace

std::string answer_json(Answer& a) {
    namespace J = qh7::json;
    std::string out;
    J::Writer w(out, J::Format{});
    auto text = [&](const Text& t) {
        w.before_value();
        J::put_string(out, reinterpret_cast<const uint32_t*>(t.data()), t.size(), true);
    };
    w.begin_object();
    w.key("columns");
    w.begin_array();
    for (const Text& c : a.columns) text(c);
    w.end_array();
    w.key("rows");
    std::vector<std::vector<std::optional<Text>>> by_cell;  // each cell's column of the rows shown
    for (size_t p : a.cells) by_cell.push_back(a.scan->cells(p, a.rows));
    w.begin_array();
    for (size_t r = 0; r < a.rows.size(); ++r) {
        w.begin_array();
        for (const auto& cells : by_cell) {
            if (cells[r]) text(*cells[r]);
            else w.null();
        }
        w.end_array();
    }
    w.end_array();
    w.key("row_count");
    w.integer(int64_t(a.rows.size()));
    w.key("object");
    text(a.key);
    w.key("stats");
    w.raw(a.scan->stats_json());
    w.end_object();
    return out;
}

// A damaged archive met anywhere in the query (its open, its column types, its scan) is the
// query's one line in the words of every door.
Answer run_sql(Store& store, Readers& readers, const Text& sqltext, const sql::CharClass& cc, int64_t max_rows) {
    try {
        return run(store, readers, sqltext, cc, max_rows);
    } catch (const Damaged& e) {
        throw sql::SqlFailure{e.message(), false, std::nullopt, {}};
    }
}

}  // namespace qh7::cloud::query
