// The key order of the multi-template JSON-lines codec: a JSON object's top-level members cut
// out of a line, rearranged, and the permutations that put each line back as it came.
#include <algorithm>
#include <unordered_map>
#include "common/errors.hpp"
#include "common/stop.hpp"
#include "common/varint.hpp"
#include "exact_qjson2.hpp"

namespace qh7::qjson2 {

namespace {

// Newline does not count as white space here, so a line holding "\n" between tokens fails
// object_members.
bool is_ws(char c) { return c == ' ' || c == '\t' || c == '\r'; }

// Just past the string that opens at i (a quote), npos when it never closes.
size_t string_end(std::string_view s, size_t i) {
    // A backslash skips the character after it, so an escaped quote never ends the string: in
    // "a\"b" only the last quote closes it.
    for (size_t p = i + 1; p < s.size(); ++p) {
        if (s[p] == '\\') ++p;
        else if (s[p] == '"') return p + 1;
    }
    return std::string_view::npos;
}

// Just past the bracket that closes the one at i, npos when they never balance.
size_t bracket_end(std::string_view s, size_t i) {
    // Both kinds of bracket share one depth count, and quotes are passed through string_end so
    // brackets inside strings are not counted.
    size_t depth = 0;
    for (size_t p = i; p < s.size(); ++p) {
        char c = s[p];
        if (c == '"') {
            p = string_end(s, p);
            if (p == std::string_view::npos) return p;
            // p is now just past the closing quote; stepping back one lets the loop's ++p land
            // there.
            --p;
        } else if (c == '{' || c == '[') {
            ++depth;
        } else if (c == '}' || c == ']') {
            if (--depth == 0) return p + 1;
        }
    }
    return std::string_view::npos;
}

[[noreturn]] void damaged() { throw ValueError("qjson2: damaged archive (key order)"); }

}  // namespace

// Walks key, colon and value in turn, where a value is a string, a bracketed value or a bare
// token. Each span runs from the key's opening quote to the end of its value. For {"a":1, "b":[2]}
// the spans are (1,6) and (8,15).
bool object_members(std::string_view s, std::vector<Span>& members) {
    constexpr size_t npos = std::string_view::npos;
    members.clear();
    const size_t n = s.size();
    size_t p = 0;
    while (p < n && is_ws(s[p])) ++p;
    if (p >= n || s[p] != '{') return false;
    ++p;
    while (true) {
        while (p < n && is_ws(s[p])) ++p;
        // An empty object "{}" and a trailing comma both fail here, because a member must start
        // with a quote.
        if (p >= n || s[p] != '"') return false;
        const size_t start = p;
        p = string_end(s, p);
        if (p == npos) return false;
        while (p < n && is_ws(s[p])) ++p;
        if (p >= n || s[p] != ':') return false;
        ++p;
        while (p < n && is_ws(s[p])) ++p;
        if (p >= n) return false;
        if (s[p] == '"') {
            p = string_end(s, p);
        } else if (s[p] == '{' || s[p] == '[') {
            p = bracket_end(s, p);
        } else {
            // a bare value: up to the white space, comma or bracket that ends it
            const size_t v = p;
            // Bare values are not checked as numbers or literals. They only end at one of these
            // characters, and an empty one fails.
            while (p < n && !is_ws(s[p]) && s[p] != ',' && s[p] != '}' && s[p] != ']' && s[p] != '{' &&
                   s[p] != '[' && s[p] != '"' && s[p] != ':')
                ++p;
            if (p == v) return false;
        }
        // npos comes from a string or bracket that never closes.
        if (p == npos) return false;
        members.emplace_back(start, p);
        while (p < n && is_ws(s[p])) ++p;
        if (p >= n) return false;
        if (s[p] == ',') {
            ++p;
            continue;
        }
        if (s[p] != '}') return false;
        ++p;
        break;
    }
    while (p < n && is_ws(s[p])) ++p;
    // Only white space may follow the closing brace. One-member objects give false because there
    // is nothing to reorder.
    if (p != n || members.size() < 2) return false;
    // a key written twice has no one place
    std::vector<std::string_view> keys;
    keys.reserve(members.size());
    // Keys are compared with their quotes and escapes as written, so spellings of one key that
    // differ count as different keys.
    for (auto [a, b] : members) keys.push_back(s.substr(a, string_end(s, a) - a));
    std::sort(keys.begin(), keys.end());
    return std::adjacent_find(keys.begin(), keys.end()) == keys.end();
}

// Slot j gets member take[j], and the gap after slot j is the gap that followed member j in the
// line. For {"a":1, "b":2} with take {1,0} this gives {"b":2, "a":1}. It needs at least one member
// and take a permutation of their indices.
void rearrange(std::string_view s, const std::vector<Span>& m, const std::vector<uint32_t>& take, std::string& out) {
    const size_t k = m.size();
    out.append(s.substr(0, m[0].first));
    for (size_t j = 0; j < k; ++j) {
        const Span& t = m[take[j]];
        out.append(s.substr(t.first, t.second - t.first));
        const size_t to = j + 1 < k ? m[j + 1].first : s.size();
        out.append(s.substr(m[j].second, to - m[j].second));
    }
}

// A Lehmer code: for each position it counts the later entries that are smaller, and accumulates
// those counts in the factorial base. For {1,0,2}: j=0 gives 1, so rank 0*3+1=1; j=1 gives
// 1*2+0=2; j=2 gives 2*1+0=2, the rank of 102 among 012, 021, 102. The identity always ranks 0.
uint64_t perm_rank(const std::vector<uint32_t>& perm) {
    const size_t n = perm.size();
    uint64_t rank = 0;
    for (size_t j = 0; j < n; ++j) {
        uint64_t smaller = 0;
        for (size_t i = j + 1; i < n; ++i) smaller += perm[i] < perm[j];
        rank = rank * (n - j) + smaller;
    }
    return rank;
}

bool perm_of_rank(uint64_t rank, size_t n, std::vector<uint32_t>& perm) {
    if (n > MAX_ORDERED) return false;
    // the digits of the rank in the factorial base, the last one first
    std::vector<uint32_t> digit(n, 0);
    // Position j has base n-j, so the last digit has base 1. Rank 2 with n=3 gives digits {1,0,0};
    // taking left[1], then left[0], then left[0] from {0,1,2} gives {1,0,2}.
    for (size_t j = n; j-- > 0;) {
        const uint64_t base = n - j;
        digit[j] = uint32_t(rank % base);
        rank /= base;
    }
    // Anything left over means rank ≥ n!.
    if (rank) return false;
    std::vector<uint32_t> left(n);
    for (uint32_t i = 0; i < n; ++i) left[i] = i;
    perm.resize(n);
    for (size_t j = 0; j < n; ++j) {
        perm[j] = left[digit[j]];
        left.erase(left.begin() + digit[j]);
    }
    return true;
}

std::string write_key_order(const std::vector<uint64_t>& ranks) {
    std::string out;
    for (uint64_t r : ranks) put_varint(out, r);
    return out;
}

std::vector<uint64_t> parse_key_order(std::string_view blob, uint64_t nlines) {
    // each rank takes one byte at least
    if (nlines > blob.size()) damaged();
    std::vector<uint64_t> ranks(static_cast<size_t>(nlines));
    size_t p = 0;
    try {
        for (auto& r : ranks) {
            u128 v = get_varint(blob, p);
            if (v > UINT64_MAX) damaged();
            r = uint64_t(v);
        }
    } catch (const ValueError&) {
        // Any ValueError from get_varint, such as a varint cut off at the blob's end, is reported
        // as the same key-order damage.
        damaged();
    }
    // Bytes left after nlines ranks also count as damage.
    if (p != blob.size()) damaged();
    return ranks;
}

void restore_order(std::string_view line, uint64_t rank, std::vector<Span>& scratch, std::vector<uint32_t>& perm,
                   std::string& out) {
    // The stored line must cut into members again, and its rank must fit its member count.
    // Otherwise the archive is taken as damaged.
    if (!object_members(line, scratch) || !perm_of_rank(rank, scratch.size(), perm)) damaged();
    // place j takes back the stored member perm[j]
    rearrange(line, scratch, perm, out);
}

}  // namespace qh7::qjson2

namespace qh7::qjson2 {

namespace {
// The length prefix keeps signatures apart: keys "ab","c" and "a","bc" would otherwise both write
// abc.
void put_key(std::string& sig, std::string_view key) {
    put_varint(sig, key.size());
    sig.append(key);
}
std::string_view key_at(std::string_view line, const Span& m) {
    return line.substr(m.first, string_end(line, m.first) - m.first);
}
}  // namespace

// Makes two passes. The first gives every object line a key-set number and a key-order number and
// counts each order. After choosing each set's stored order, the second pass rewrites the lines in
// any other order and records the rank that restores them. Every other line keeps its view into
// the input.
Reordered reorder_lines(const std::vector<std::string_view>& in) {
    constexpr uint32_t NONE = UINT32_MAX;
    const size_t N = in.size();
    Reordered r;
    r.lines = in;
    r.rank.assign(N, 0);
    r.text = std::make_unique<std::string>();
    struct Order {
        uint64_t count = 0;
        size_t first = 0;
    };
    struct Set {
        std::unordered_map<std::string, uint32_t> ids;  // the key order as written -> its number
        std::vector<Order> orders;
        uint32_t best = 0;
        std::unordered_map<std::string_view, uint32_t> place;  // key -> its place in the best order
    };
    std::unordered_map<std::string, uint32_t> set_ids;
    std::vector<Set> sets;
    // of[k] is the (key set, key order) of line k; the set is NONE for a line object_members
    // rejects.
    std::vector<std::pair<uint32_t, uint32_t>> of(N, {NONE, 0});
    std::vector<Span> m;
    std::vector<std::string_view> keys;
    std::string set_sig, order_sig;
    for (size_t k = 0; k < N; ++k) {
        // The stop check runs once every 16384 lines.
        if ((k & 0x3FFF) == 0) qh7::stop::check();
        if (!object_members(in[k], m)) continue;
        keys.clear();
        order_sig.clear();
        for (auto& s : m) {
            keys.push_back(key_at(in[k], s));
            put_key(order_sig, keys.back());
        }
        std::sort(keys.begin(), keys.end());
        set_sig.clear();
        for (auto key : keys) put_key(set_sig, key);
        auto [si, fresh] = set_ids.try_emplace(set_sig, uint32_t(sets.size()));
        if (fresh) sets.emplace_back();
        Set& st = sets[si->second];
        auto [oi, new_order] = st.ids.try_emplace(order_sig, uint32_t(st.orders.size()));
        if (new_order) st.orders.push_back(Order{0, k});
        ++st.orders[oi->second].count;
        of[k] = {si->second, oi->second};
    }
    // the order each key set takes most often (on equal counts the one seen first) is the stored one
    for (Set& st : sets) {
        // The comparison is strict and orders are numbered by first appearance, so on equal counts
        // the earliest order wins.
        for (uint32_t o = 1; o < st.orders.size(); ++o)
            if (st.orders[o].count > st.orders[st.best].count) st.best = o;
        // A set with one order leaves place empty. Every line of such a set has the best order, so
        // the second pass skips it before looking place up.
        if (st.orders.size() < 2) continue;
        std::string_view line = in[st.orders[st.best].first];
        object_members(line, m);
        for (uint32_t j = 0; j < m.size(); ++j) st.place.emplace(key_at(line, m[j]), j);
    }
    std::vector<std::pair<size_t, size_t>> at(N, {0, std::string::npos});  // (offset, length) in text
    std::vector<uint32_t> perm, take;
    std::vector<Span> back;
    std::string stored, restored;
    for (size_t k = 0; k < N; ++k) {
        if ((k & 0x3FFF) == 0) qh7::stop::check();
        if (of[k].first == NONE) continue;
        const Set& st = sets[of[k].first];
        if (of[k].second == st.best) continue;
        object_members(in[k], m);
        const size_t n = m.size();
        // A line with more than MAX_ORDERED members stays as written with rank 0, since its rank
        // might not fit 64 bits.
        if (n > MAX_ORDERED) continue;
        perm.assign(n, 0);
        take.assign(n, 0);
        // perm[j] is the stored slot of the line's member j, and take is its inverse: stored slot
        // perm[j] takes member j.
        for (uint32_t j = 0; j < n; ++j) {
            perm[j] = st.place.at(key_at(in[k], m[j]));
            take[perm[j]] = j;
        }
        stored.clear();
        rearrange(in[k], m, take, stored);
        // kept only where the stored line gives the line back exactly
        restored.clear();
        if (!object_members(stored, back) || back.size() != n) continue;
        rearrange(stored, back, perm, restored);
        if (restored != in[k]) continue;
        r.rank[k] = perm_rank(perm);
        // Offsets are kept rather than views, because text reallocates as it grows. The views are
        // taken only once every line is appended.
        at[k] = {r.text->size(), stored.size()};
        r.text->append(stored);
    }
    const std::string_view all(*r.text);
    for (size_t k = 0; k < N; ++k)
        if (at[k].second != std::string::npos) r.lines[k] = all.substr(at[k].first, at[k].second);
    return r;
}

}  // namespace qh7::qjson2
