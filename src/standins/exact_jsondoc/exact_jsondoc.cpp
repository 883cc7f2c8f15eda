/*
 * Cuts JSON text into tokens in one pass of encode. Structure and blank bytes go into the skeleton
 * as they are, and every other token goes in as a one-letter code with its content appended to the
 * stream for its kind. Keys are gathered with their counts during the pass and ranked only after
 * it, so the keys stream holds ranks into a vocabulary sorted by count. decode walks the skeleton
 * and takes items from each stream in the same order, and fails if any stream holds bytes that no
 * code claimed. string_end is used on both sides, so a string ends at the same quote in the
 * document and in the streams.
 */
#include "exact_jsondoc.hpp"
#include <algorithm>
#include <cstring>
#include <numeric>
#include <unordered_map>
#include <vector>
#include "common/decode_guard.hpp"

namespace qh7::jsondoc {
namespace {

using standin::is_digit;
using standin::Reader;

inline bool is_ws(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
inline bool is_struct(char c) {
    return c == '{' || c == '}' || c == '[' || c == ']' || c == ':' || c == ',';
}
// Bytes that end a verbatim run: those that start a token of their own.
inline bool ends_verbatim(char c) { return is_ws(c) || is_struct(c) || c == '"'; }

// Position of the closing quote of a string whose content starts at `p`, or npos.
size_t string_end(std::string_view s, size_t p) {
    const size_t n = s.size();
    while (p < n) {
        const char* q = static_cast<const char*>(std::memchr(s.data() + p, '"', n - p));
        if (!q) return std::string_view::npos;
        size_t k = size_t(q - s.data());
        size_t bs = 0;
        while (k - bs > p && s[k - bs - 1] == '\\') ++bs;
        if (bs % 2 == 0) return k;
        p = k + 1;
    }
    return std::string_view::npos;
}

// Length of the JSON number at p (0 when there is none); *integer tells whether it has no
// fraction and no exponent.
size_t number_len(std::string_view s, size_t p, bool* integer) {
    size_t i = p, n = s.size();
    if (i < n && s[i] == '-') ++i;
    // *integer is written only once a digit has been found, so callers set it beforehand.
    if (i >= n || !is_digit(s[i])) return 0;
    // A leading 0 takes only one digit: "012" gives length 1, and the "12" is scanned as the next
    // token.
    if (s[i] == '0') ++i;
    else while (i < n && is_digit(s[i])) ++i;
    *integer = true;
    // A fraction needs a digit after the point: "1." stops after the 1, and the '.' later goes
    // verbatim.
    if (i + 1 < n && s[i] == '.' && is_digit(s[i + 1])) {
        *integer = false;
        i += 2;
        while (i < n && is_digit(s[i])) ++i;
    }
    if (i < n && (s[i] == 'e' || s[i] == 'E')) {
        size_t j = i + 1;
        if (j < n && (s[j] == '+' || s[j] == '-')) ++j;
        // An exponent with no digits, as in "1e", is not part of the number; the 'e' is left to
        // the next token.
        if (j < n && is_digit(s[j])) {
            *integer = false;
            i = j;
            while (i < n && is_digit(s[i])) ++i;
        }
    }
    return i - p;
}

struct SvHash {
    using is_transparent = void;
    size_t operator()(std::string_view s) const noexcept { return std::hash<std::string_view>{}(s); }
};

}  // namespace

void encode(std::string_view s, standin::Streams& out, Stats& st) {
    std::string skel, strings, ints, numbers, verbatim;
    // key_idx and key_list hold views into s, so s must outlive the ranking below. Keys are kept
    // with their escapes as written, so two spellings of one key are separate entries.
    std::unordered_map<std::string_view, uint32_t, SvHash, std::equal_to<>> key_idx;
    std::vector<std::string_view> key_list;
    std::vector<uint64_t> key_count;
    std::vector<uint32_t> key_seq;
    const size_t n = s.size();
    size_t i = 0;
    auto verbatim_run = [&](size_t from) {
        // Starting at from+1 takes at least the byte at from, so the scan always moves on. "-x"
        // becomes one run "-x" that ends at the next blank, structural byte or quote.
        size_t j = from + 1;
        while (j < n && !ends_verbatim(s[j])) ++j;
        skel.push_back('X');
        standin::put_bytes(verbatim, s.substr(from, j - from));
        st.verbatim_bytes += j - from;
        return j;
    };
    while (i < n) {
        char c = s[i];
        if (is_ws(c) || is_struct(c)) {
            skel.push_back(c);
            ++i;
            continue;
        }
        // Verbatim runs and unterminated strings count as tokens too.
        ++st.tokens;
        if (c == '"') {
            size_t e = string_end(s, i + 1);
            if (e == std::string_view::npos) {
                // An unterminated string: the rest travels verbatim.
                skel.push_back('X');
                standin::put_bytes(verbatim, s.substr(i));
                st.verbatim_bytes += n - i;
                break;
            }
            std::string_view body = s.substr(i + 1, e - i - 1);
            size_t k = e + 1;
            while (k < n && is_ws(s[k])) ++k;
            if (k < n && s[k] == ':') {
                auto it = key_idx.find(body);
                uint32_t id;
                if (it == key_idx.end()) {
                    id = uint32_t(key_list.size());
                    key_idx.emplace(body, id);
                    key_list.push_back(body);
                    key_count.push_back(0);
                } else {
                    id = it->second;
                }
                ++key_count[id];
                key_seq.push_back(id);
                skel.push_back('K');
                ++st.keys;
            } else {
                skel.push_back('S');
                // Value strings are not deduplicated. Each body is appended raw, and its closing
                // quote is the separator that string_end finds again at decode.
                strings.append(body);
                strings.push_back('"');
                ++st.strings;
            }
            i = e + 1;
            continue;
        }
        if (c == '-' || is_digit(c)) {
            bool integer = false;
            size_t len = number_len(s, i, &integer);
            if (len == 0) {
                i = verbatim_run(i);
                continue;
            }
            std::string_view num = s.substr(i, len);
            // The digit count leaves out the sign: "-123" gives 3.
            size_t digits = num.size() - (num[0] == '-');
            ++st.numbers;
            // Up to 18 digits always fits int64_t. "-0" stays text because it would come back as
            // "0". Leading zeros cannot reach this point, since number_len stops after a leading
            // 0. "-123" goes into ints as the zigzag varint of -123.
            if (integer && digits <= 18 && num != "-0") {
                int64_t v = 0;
                for (char d : num)
                    if (d != '-') v = v * 10 + (d - '0');
                if (num[0] == '-') v = -v;
                skel.push_back('I');
                put_svarint(ints, v);
            } else {
                skel.push_back('N');
                numbers.append(num);
                numbers.push_back(',');
            }
            i += len;
            continue;
        }
        // substr clips at the end of input, so a short tail such as "tru" fails the comparison and
        // goes verbatim.
        if (c == 't' && s.substr(i, 4) == "true") {
            skel.push_back('t');
            i += 4;
            continue;
        }
        if (c == 'f' && s.substr(i, 5) == "false") {
            skel.push_back('f');
            i += 5;
            continue;
        }
        if (c == 'n' && s.substr(i, 4) == "null") {
            skel.push_back('n');
            i += 4;
            continue;
        }
        i = verbatim_run(i);
    }

    // Rank the keys by count, ties in first-seen order.
    std::vector<uint32_t> order(key_list.size());
    std::iota(order.begin(), order.end(), 0);
    // stable_sort keeps first-seen order among equal counts. Counts a:2, b:3, c:2 give the order
    // b, a, c and the ranks a=1, b=0, c=2.
    std::stable_sort(order.begin(), order.end(), [&](uint32_t a, uint32_t b) { return key_count[a] > key_count[b]; });
    std::vector<uint32_t> rank(key_list.size());
    for (uint32_t r = 0; r < order.size(); ++r) rank[order[r]] = r;
    std::string vocab, keys;
    put_varint(vocab, order.size());
    for (uint32_t id : order) {
        vocab.append(key_list[id]);
        vocab.push_back('"');
    }
    // Ranks are written in document order, one per 'K' in the skeleton.
    for (uint32_t id : key_seq) put_varint(keys, rank[id]);
    st.distinct_keys = key_list.size();

    std::string meta;
    put_varint(meta, 1);
    // decode compares this length with the skeleton stream it is given, which reads as empty when
    // left out.
    put_varint(meta, skel.size());
    out.clear();
    out.emplace_back("meta", std::move(meta));
    auto add = [&](const char* name, std::string& v) {
        if (!v.empty()) out.emplace_back(name, std::move(v));
    };
    add("skeleton", skel);
    // vocab always holds at least its count varint; without this check an input with no keys would
    // still emit a one-byte keyvocab stream.
    if (!key_list.empty()) add("keyvocab", vocab);
    add("keys", keys);
    add("strings", strings);
    add("ints", ints);
    add("numbers", numbers);
    add("verbatim", verbatim);
}

Views views(const standin::Fetch& stream) {
    return Views{stream("meta"),    stream("skeleton"), stream("keyvocab"), stream("keys"),
                 stream("strings"), stream("ints"),     stream("numbers"),  stream("verbatim")};
}

std::string decode(const Views& v, uint64_t ceiling) {
    DecodeGuard guard("jsondoc", ceiling);
    Reader meta(v.meta, "jsondoc", "meta");
    if (meta.varint() != 1) meta.fail("unknown layout version");
    if (meta.varint() != v.skeleton.size()) meta.fail("skeleton length mismatch");

    std::vector<std::string_view> vocab;
    // With no keyvocab the vocabulary stays empty, so any 'K' fails the range check.
    if (!v.keyvocab.empty()) {
        Reader kv(v.keyvocab, "jsondoc", "keyvocab");
        uint64_t nk = kv.varint();
        std::string_view rest = kv.rest();
        size_t p = 0;
        for (uint64_t k = 0; k < nk; ++k) {
            // Keys are split with the same string_end used on the document, so the escapes kept in
            // a key do not end it early.
            size_t e = string_end(rest, p);
            if (e == std::string_view::npos) kv.fail("unterminated key");
            vocab.push_back(rest.substr(p, e - p));
            p = e + 1;
        }
        // The count must match the stored keys exactly, with no bytes left over.
        if (p != rest.size()) kv.fail("trailing bytes");
    }
    Reader keys(v.keys, "jsondoc", "keys"), ints(v.ints, "jsondoc", "ints"), verb(v.verbatim, "jsondoc", "verbatim"),
        nums(v.numbers, "jsondoc", "numbers");
    std::string_view strs = v.strings;
    size_t sp = 0;
    std::string out;
    char digits[24];
    // Each skeleton byte selects the stream it draws from; guard.add is always called before the
    // bytes are appended.
    for (char c : v.skeleton) {
        switch (c) {
            case '{': case '}': case '[': case ']': case ':': case ',':
            case ' ': case '\t': case '\n': case '\r':
                guard.add(1);
                out.push_back(c);
                break;
            case 'K': {
                uint64_t id = keys.varint();
                if (id >= vocab.size()) keys.fail("key index out of range");
                // The 2 covers the quotes that are put back around the key.
                guard.add(vocab[id].size() + 2);
                out.push_back('"');
                out.append(vocab[id]);
                out.push_back('"');
                break;
            }
            case 'S': {
                size_t e = string_end(strs, sp);
                if (e == std::string_view::npos)
                    throw ValueError("jsondoc: unterminated item in stream strings");
                guard.add(e - sp + 2);
                out.push_back('"');
                out.append(strs.substr(sp, e - sp));
                out.push_back('"');
                sp = e + 1;
                break;
            }
            case 'I': {
                i128 x = ints.svarint();
                // Only magnitudes that encode can produce are accepted, at most 18 nines. They fit
                // uint64_t and the 24-byte digit buffer.
                if (x > i128(999999999999999999ll) || x < -i128(999999999999999999ll)) ints.fail("value out of range");
                bool neg = x < 0;
                uint64_t u = uint64_t(neg ? -x : x);
                int nd = 0;
                // Digits come out least significant first and are pushed back in reverse. -120
                // fills '0','2','1' and writes "-120"; 0 still writes "0".
                do {
                    digits[nd++] = char('0' + u % 10);
                    u /= 10;
                } while (u);
                guard.add(uint64_t(nd) + neg);
                if (neg) out.push_back('-');
                while (nd) out.push_back(digits[--nd]);
                break;
            }
            case 'N': {
                std::string_view t = nums.until(',');
                guard.add(t.size());
                out.append(t);
                break;
            }
            case 't': guard.add(4); out.append("true"); break;
            case 'f': guard.add(5); out.append("false"); break;
            case 'n': guard.add(4); out.append("null"); break;
            case 'X': {
                // Each 'X' reads its varint length and then exactly that many bytes.
                std::string_view b = verb.take(verb.varint());
                guard.add(b.size());
                out.append(b);
                break;
            }
            default:
                throw ValueError("jsondoc: bad token code in stream skeleton");
        }
    }
    // Every stream must be used up exactly, so items beyond what the skeleton calls for are
    // rejected.
    if (!keys.done()) keys.fail("trailing bytes");
    if (!ints.done()) ints.fail("trailing bytes");
    if (!nums.done()) nums.fail("trailing bytes");
    if (!verb.done()) verb.fail("trailing bytes");
    // strings is read through its own position sp, which must end exactly at the stream's end.
    if (sp != strs.size()) throw ValueError("jsondoc: trailing bytes in stream strings");
    return out;
}

}  // namespace qh7::jsondoc
