/*
 * Splits a NumPy array file into named streams: "meta", "header", one byte plane "p<b>" per byte
 * of an item, and a leftover "tail". For fixed-width integer items, each item is first replaced by
 * its difference from the previous one. Input whose header does not parse is kept whole as
 * "header", with width 1 and zero items. `views` fetches the streams by name, taking the plane
 * count from meta. `decode` checks meta against them, interleaves the planes, undoes the
 * differences and appends the tail.
 */
#include "exact_embed.hpp"
#include <cstring>
#include "common/decode_guard.hpp"

namespace qh7::embed {
namespace {

using standin::Reader;

// `transform` is 0 for none, 1 for little-endian differences and 2 for big-endian ones. `ok` is
// false when the input is no usable array file.
struct Layout {
    size_t data_start = 0;
    uint64_t width = 1;
    uint8_t transform = 0;
    bool ok = false;
};

// The header of a NumPy array file, when `d` starts with one whose descr is one plain type.
Layout parse(std::string_view d) {
    Layout L;
    if (d.size() < 10 || d.substr(0, 6) != "\x93NUMPY") return L;
    uint8_t major = uint8_t(d[6]);
    size_t hlen, off;
    if (major == 1) {
        // Version 1 keeps the header length in two little-endian bytes, while versions 2 and 3 use
        // four.
        hlen = uint8_t(d[8]) | size_t(uint8_t(d[9])) << 8;
        off = 10;
    } else if (major == 2 || major == 3) {
        if (d.size() < 12) return L;
        hlen = uint8_t(d[8]) | size_t(uint8_t(d[9])) << 8 | size_t(uint8_t(d[10])) << 16 |
               size_t(uint8_t(d[11])) << 24;
        off = 12;
    } else {
        return L;
    }
    // The header must fit within the data.
    if (hlen > d.size() - off) return L;
    std::string_view h = d.substr(off, hlen);
    size_t k = h.find("'descr':");
    if (k == std::string_view::npos) return L;
    k += 8;
    while (k < h.size() && h[k] == ' ') ++k;
    if (k >= h.size() || h[k] != '\'') return L;
    size_t e = h.find('\'', k + 1);
    if (e == std::string_view::npos) return L;
    // The descr is the quoted text right after the key, e.g. '<i4'.
    std::string_view descr = h.substr(k + 1, e - k - 1);
    // [<>|=]? kind digits
    size_t p = 0;
    char order = '=';
    if (p < descr.size() && (descr[p] == '<' || descr[p] == '>' || descr[p] == '|' || descr[p] == '=')) order = descr[p++];
    if (p >= descr.size()) return L;
    char kind = descr[p++];
    // One to four digits must follow the kind.
    if (p >= descr.size() || descr.size() - p > 4) return L;
    uint64_t n = 0;
    for (; p < descr.size(); ++p) {
        if (!standin::is_digit(descr[p])) return L;
        n = n * 10 + uint64_t(descr[p] - '0');
    }
    // A 'U' descr counts characters of four bytes each, so '<U10' gives width 40.
    if (kind == 'U') n *= 4;
    if (n == 0 || n > MAX_WIDTH) return L;
    L.data_start = off + hlen;
    L.width = n;
    // Only 1-, 2-, 4- and 8-byte integers are differenced. '>' with more than one byte is
    // big-endian (2), and any other order, '=' included, takes 1.
    if ((kind == 'i' || kind == 'u') && (n == 1 || n == 2 || n == 4 || n == 8))
        L.transform = (order == '>' && n > 1) ? 2 : 1;
    L.ok = true;
    return L;
}

inline uint64_t load(const char* p, uint64_t w, bool be) {
    uint64_t v = 0;
    for (uint64_t b = 0; b < w; ++b) {
        // Byte b of the value comes from p[b], or from p[w-1-b] for big-endian.
        uint64_t byte = uint8_t(p[be ? w - 1 - b : b]);
        v |= byte << (8 * b);
    }
    return v;
}
inline void store(char* p, uint64_t w, bool be, uint64_t v) {
    for (uint64_t b = 0; b < w; ++b) p[be ? w - 1 - b : b] = char(uint8_t(v >> (8 * b)));
}
// Width 8 is special-cased, since shifting a 64-bit value by 64 is undefined. Width 2 gives
// 0xFFFF.
inline uint64_t mask_of(uint64_t w) { return w >= 8 ? ~uint64_t(0) : (uint64_t(1) << (8 * w)) - 1; }

}  // namespace

void encode(std::string_view d, standin::Streams& out, Stats& st) {
    Layout L = parse(d);
    std::string meta;
    put_varint(meta, 1);
    out.clear();
    // The fallback meta is version 1, width 1, transform 0 and zero items, and an empty input
    // writes no header stream.
    if (!L.ok) {
        put_varint(meta, 1);
        meta.push_back(0);
        put_varint(meta, 0);
        out.emplace_back("meta", std::move(meta));
        if (!d.empty()) out.emplace_back("header", std::string(d));
        st.header_bytes = d.size();
        st.item_width = 1;
        return;
    }
    const uint64_t w = L.width;
    std::string_view body = d.substr(L.data_start);
    // A body of 10 bytes at width 4 gives 2 items and a 2-byte tail.
    const uint64_t n = body.size() / w;
    std::string items(body.substr(0, size_t(n * w)));
    if (L.transform) {
        bool be = L.transform == 2;
        uint64_t prev = 0, m = mask_of(w);
        for (uint64_t i = 0; i < n; ++i) {
            char* p = &items[size_t(i * w)];
            uint64_t v = load(p, w, be);
            // Differences wrap modulo the item width. For one-byte items 5,7,6, the stored values
            // are 5,2,0xFF.
            store(p, w, be, (v - prev) & m);
            prev = v;
        }
    }
    // Plane b holds byte b of every item, in item order.
    std::vector<std::string> planes(size_t(w), std::string(size_t(n), '\0'));
    for (uint64_t i = 0; i < n; ++i) {
        const char* p = items.data() + i * w;
        for (uint64_t b = 0; b < w; ++b) planes[size_t(b)][size_t(i)] = p[b];
    }
    put_varint(meta, w);
    meta.push_back(char(L.transform));
    put_varint(meta, n);
    out.emplace_back("meta", std::move(meta));
    out.emplace_back("header", std::string(d.substr(0, L.data_start)));
    for (uint64_t b = 0; b < w; ++b)
        if (n) out.emplace_back("p" + std::to_string(b), std::move(planes[size_t(b)]));
    std::string_view tail = body.substr(size_t(n * w));
    if (!tail.empty()) out.emplace_back("tail", std::string(tail));
    st.array_file = true;
    st.header_bytes = L.data_start;
    st.item_width = w;
    st.items = n;
    st.tail_bytes = tail.size();
}

uint64_t item_width(std::string_view meta) {
    Reader r(meta, "embed", "meta");
    if (r.varint() != 1) r.fail("unknown layout version");
    uint64_t w = r.varint();
    if (w == 0 || w > MAX_WIDTH) r.fail("bad item width");
    return w;
}

Views views(const standin::Fetch& stream) {
    // The planes are fetched only after meta gives their count.
    Views v{stream("meta"), stream("header"), stream("tail"), {}};
    const uint64_t w = item_width(v.meta);
    for (uint64_t b = 0; b < w; ++b) v.planes.push_back(stream("p" + std::to_string(b)));
    return v;
}

std::string decode(const Views& v, uint64_t ceiling) {
    DecodeGuard guard("embed", ceiling);
    Reader meta(v.meta, "embed", "meta");
    if (meta.varint() != 1) meta.fail("unknown layout version");
    uint64_t w = meta.varint();
    // The width must match the number of planes fetched.
    if (w == 0 || w > MAX_WIDTH || w != v.planes.size()) meta.fail("bad item width");
    uint8_t transform = meta.byte();
    // The same rules as `parse`: a transform of at most 2, and a nonzero one only for widths 1, 2,
    // 4 and 8.
    if (transform > 2 || (transform && w != 1 && w != 2 && w != 4 && w != 8)) meta.fail("bad transform");
    uint64_t n = meta.varint();
    if (!meta.done()) meta.fail("trailing bytes");
    for (auto& p : v.planes)
        if (p.size() != n) throw ValueError("embed: byte plane size mismatch");
    // The guard is given each part's size before the output is reserved.
    guard.add(v.header.size());
    guard.add(n, w);
    guard.add(v.tail.size());
    std::string out;
    out.reserve(v.header.size() + size_t(n * w) + v.tail.size());
    out.append(v.header);
    size_t base = out.size();
    out.resize(base + size_t(n * w));
    char* items = out.data() + base;
    for (uint64_t b = 0; b < w; ++b) {
        const char* pl = v.planes[size_t(b)].data();
        for (uint64_t i = 0; i < n; ++i) items[i * w + b] = pl[i];
    }
    if (transform) {
        bool be = transform == 2;
        uint64_t prev = 0, m = mask_of(w);
        for (uint64_t i = 0; i < n; ++i) {
            char* p = items + i * w;
            // A running sum undoes the differences, so 5,2,0xFF become 5,7,6 again at width 1.
            prev = (prev + load(p, w, be)) & m;
            store(p, w, be, prev);
        }
    }
    out.append(v.tail);
    return out;
}

}  // namespace qh7::embed
