// A query over a table's archives: names resolved in each archive, rows taken up to the limit.
#include <algorithm>
#include <unordered_map>

#include "db_cold.hpp"
#include "common/errors.hpp"
#include "common/json_node.hpp"
#include "common/textfmt.hpp"

namespace qh7::dbcold {

// Walks the archives in order and stops at the first one whose matches bring the running total to
// `limit`. `taken` gets one count per archive opened: with limit 10, archives finding 6 and then 7
// give {6, 4}. Each archive resolves the where and select names against its own columns, and a
// name it lacks throws KeyError.
QueryAnswer query(const std::vector<std::string>& archives,
                  const std::function<std::unique_ptr<QueryArchive>(const std::string&)>& open,
                  const std::vector<std::string>& where, const std::optional<std::vector<std::string>>& select,
                  int64_t limit) {
    QueryAnswer a;
    const bool have_select = select && !select->empty();
    int64_t total = 0;
    for (const std::string& path : archives) {
        std::unique_ptr<QueryArchive> archive = open(path);
        std::vector<std::string> names = archive->names();
        if (a.columns.empty()) a.columns = names;
        std::unordered_map<std::string, size_t> idx;  // a repeated name: its last column
        for (size_t i = 0; i < names.size(); ++i) idx[names[i]] = i;
        auto at = [&](const std::string& name) {
            auto it = idx.find(name);
            if (it == idx.end()) throw KeyError(name);
            return it->second;
        };
        // Each predicate pairs this archive's column index with the position k of its item in
        // `where`.
        std::vector<std::pair<size_t, size_t>> preds;
        for (size_t k = 0; k < where.size(); ++k) preds.emplace_back(at(where[k]), k);
        std::optional<std::vector<size_t>> proj;
        if (have_select) {
            proj.emplace();
            for (const std::string& n : *select) proj->push_back(at(n));
        }
        size_t found = archive->scan(preds, proj);
        // An archive that finds nothing never ends the walk, even when `limit` is already met. At
        // limit 0 the first archive with matches still gets 1, through the max.
        if (found > 0 && total + int64_t(found) >= limit) {
            // rows are taken one by one, and the limit looked at after each
            a.taken.push_back(size_t(std::max<int64_t>(1, limit - total)));
            if (proj) {
                // the selected names as this archive holds them: its column order may differ
                // from the first archive's, and its projection indexes are its own
                a.columns.clear();
                for (size_t k : *proj) a.columns.push_back(names[k]);
            }
            return a;
        }
        a.taken.push_back(found);
        total += int64_t(found);
    }
    // Only a walk that passes every archive sets `selection`, and it reports the names as the
    // caller wrote them.
    if (have_select) {
        a.columns = *select;
        a.selection = true;
    }
    return a;
}

// Splits at the first '='; with no '=', the whole item is the name and the value is empty. The
// value is then split at its first '..': "age=3..7" is a range with lo "3" and hi "7", and
// "age=..7" has an empty lo.
WhereItem parse_where(std::string_view item) {
    WhereItem w;
    size_t eq = item.find('=');
    w.name = std::string(item.substr(0, eq));
    w.value = eq == std::string_view::npos ? std::string() : std::string(item.substr(eq + 1));
    size_t dots = w.value.find("..");
    if (dots != std::string::npos) {
        w.range = true;
        w.lo = w.value.substr(0, dots);
        w.hi = w.value.substr(dots + 2);
    }
    return w;
}

// Only range items are checked. An empty side counts as open and passes, and the first side that
// `whole` rejects is named in the refusal.
std::optional<std::string> where_refusal(std::string_view item, const std::function<bool(std::string_view)>& whole) {
    WhereItem w = parse_where(item);
    if (!w.range) return std::nullopt;
    for (const std::string& side : {w.lo, w.hi})
        if (!side.empty() && !whole(side))
            return json::py_repr(json::Node::string_of(side)) + " in " + std::string(item) + " is not a whole number";
    return std::nullopt;
}

std::string query_summary(size_t rows, size_t archives) {
    return "-- " + std::to_string(rows) + " rows from " + std::to_string(archives) + " archive(s)";
}

// An absent cell and an empty string give the same empty field.
std::string csv_line(const std::vector<std::optional<std::string>>& cells) {
    std::string line;
    for (size_t i = 0; i < cells.size(); ++i) {
        if (i) line.push_back(',');
        fmt::append_csv_field(line, cells[i] ? *cells[i] : std::string());
    }
    return line;
}

}  // namespace qh7::dbcold
