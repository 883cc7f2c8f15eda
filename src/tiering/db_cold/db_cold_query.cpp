// A query over a table's archives: names resolved in each archive, rows taken up to the limit.
#include <algorithm>
#include <unordered_map>

#include "db_cold.hpp"
#include "common/errors.hpp"

namespace qh7::dbcold {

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
        std::vector<std::pair<size_t, size_t>> preds;
        for (size_t k = 0; k < where.size(); ++k) preds.emplace_back(at(where[k]), k);
        std::optional<std::vector<size_t>> proj;
        if (have_select) {
            proj.emplace();
            for (const std::string& n : *select) proj->push_back(at(n));
        }
        size_t found = archive->scan(preds, proj);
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
    if (have_select) {
        a.columns = *select;
        a.selection = true;
    }
    return a;
}

}  // namespace qh7::dbcold
