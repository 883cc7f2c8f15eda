// The store's memo of open readers: per key, the modification time of the archive a reader was
// opened from and what was opened (the caller's own values: the interpreter's reader and its
// column names). A reader of an archive that changed since is not given out again; past the
// memo's bound the entry put longest ago goes. What the memo lets go of is handed back, so that
// the caller releases it outside the memo's lock (releasing a reader may run the interpreter).
#pragma once
#include <cerrno>
#include <cstddef>
#include <list>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "common/errors.hpp"
#include "qh7_cloud.hpp"

namespace qh7::cloud {

template <class Held>
class ReaderMemo {
public:
    static constexpr size_t DEFAULT_MAX = 256;
    explicit ReaderMemo(size_t max = DEFAULT_MAX) : max_(max) {}

    // What is held for `key` when it was opened from the archive of modification time `mtime`.
    std::optional<Held> find(const std::string& key, double mtime) const {
        std::lock_guard lk(mu_);
        auto it = entries_.find(key);
        if (it == entries_.end() || it->second.mtime != mtime) return std::nullopt;
        return it->second.held;
    }

    // What is held for `key`, whose archive is at `path`: the entry opened from the archive as it
    // is now, else what `open(path)` gives (std::optional<Held>), held from here on; none when
    // there is no archive or `open` gives none. An archive that goes between the look and the
    // reading of its time is an OSError. What the memo lets go of is released after its lock.
    template <class Open>
    std::optional<Held> open_or_find(const std::string& key, const std::string& path, Open&& open) {
        if (!is_regular(path)) return std::nullopt;
        double mt;
        if (!mtime_of(path, mt)) throw qh7::OSError(ENOENT, path);
        if (auto held = find(key, mt)) return held;
        std::optional<Held> opened = open(path);
        if (opened) put(key, mt, *opened);
        return opened;
    }

    // Holds `held` for `key`, in place of what was held for it, as the newest entry; gives back
    // what it no longer holds (the entry replaced, the oldest past the bound).
    std::vector<Held> put(const std::string& key, double mtime, Held held) {
        std::vector<Held> out;
        std::lock_guard lk(mu_);
        auto it = entries_.find(key);
        if (it != entries_.end()) {
            out.push_back(std::move(it->second.held));
            it->second = Entry{mtime, std::move(held)};
            order_.remove(key);
        } else {
            entries_.emplace(key, Entry{mtime, std::move(held)});
        }
        order_.push_back(key);
        if (entries_.size() > max_) {
            auto victim = entries_.find(order_.front());
            out.push_back(std::move(victim->second.held));
            entries_.erase(victim);
            order_.pop_front();
        }
        return out;
    }

    // Forgets what is held for `key` (its archive changed or went) and gives it back.
    std::optional<Held> drop(const std::string& key) {
        std::lock_guard lk(mu_);
        auto it = entries_.find(key);
        if (it == entries_.end()) return std::nullopt;
        std::optional<Held> out(std::move(it->second.held));
        entries_.erase(it);
        order_.remove(key);
        return out;
    }

    // (key, modification time, held) of every entry, in key order.
    std::vector<std::tuple<std::string, double, Held>> entries() const {
        std::vector<std::tuple<std::string, double, Held>> out;
        std::lock_guard lk(mu_);
        for (const auto& [k, e] : entries_) out.emplace_back(k, e.mtime, e.held);
        return out;
    }

private:
    struct Entry {
        double mtime;
        Held held;
    };
    mutable std::mutex mu_;
    std::map<std::string, Entry> entries_;
    std::list<std::string> order_;  // oldest first
    size_t max_;
};

}  // namespace qh7::cloud
