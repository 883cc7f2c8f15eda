// OSM stream encoder and decoder, the vocabulary reader and the demo report.
#include <algorithm>
#include <cstring>
#include <unordered_map>
#include "common/decode_guard.hpp"
#include "common/errors.hpp"
#include "common/stop.hpp"
#include "common/textfmt.hpp"
#include "common/utf8.hpp"
#include "common/varint.hpp"
#include "exact_osm.hpp"

namespace qh7::osm {

namespace {

// Zigzag and plain varints the reader takes back: below 2^70.
constexpr i128 ZMAX = (i128(1) << 69) - 1, ZMIN = -(i128(1) << 69);
// Plain varints for versions must stay below 2^70.
constexpr u128 VMAX = (u128(1) << 70) - 1;
// Signed values must stay within [-2^69, 2^69 - 1], so that their zigzag form is below 2^70.
bool fits(i128 d) { return d >= ZMIN && d <= ZMAX; }

// -?(0|[1-9][0-9]*) (never "-0") or, unsigned, 0|[1-9][0-9]*; values up to 38 digits.
bool canonical_int(std::string_view s, bool allow_sign, i128& v) {
    // A leading minus is taken only when allow_sign is set; otherwise "-" fails the digit test
    // below.
    bool neg = allow_sign && !s.empty() && s[0] == '-';
    if (neg) s.remove_prefix(1);
    // Refuses empty text, leading zeros such as "012", and more than 38 digits. Thirty-eight
    // digits always fit in i128, so the loop below cannot overflow.
    if (s.empty() || s.size() > 38 || (s[0] == '0' && s.size() > 1)) return false;
    i128 x = 0;
    for (char c : s) {
        if (c < '0' || c > '9') return false;
        x = x * 10 + (c - '0');
    }
    // Refuses "-0", which would not print back the same way.
    if (neg && x == 0) return false;
    v = neg ? -x : x;
    return true;
}

// Digits as the renderer's integer (leading zeros allowed: the render check has refused them).
bool ref_value(std::string_view s, i128& v) {
    while (s.size() > 1 && s[0] == '0') s.remove_prefix(1);
    // Drops leading zeros but keeps one digit, so "007" gives 7 and "000" gives 0.
    return canonical_int(s, false, v);
}

// Accepts the text only when fmt_ts of the parsed value reproduces it exactly. A thrown Error
// gives false.
bool ts_value(std::string_view s, int64_t& v) {
    try {
        v = parse_ts(s);
        return fmt_ts(v) == s;
    } catch (const Error&) {
        return false;
    }
}

bool coord_value(std::string_view s, i128& v) {
    try {
        // The parsed coordinate is quantised; only its integer form is kept.
        double q = quant(parse_float(s));
        // The bound is 2^69. The negated comparison also refuses NaN.
        if (!(q >= -590295810358705651712.0 && q < 590295810358705651712.0)) return false;  // |q| < 2^69
        v = i128(q);  // an integer: -0.0 is 0
        // Refused unless formatting the integer reproduces the text exactly.
        if (fmt_coord(double(v)) != s) return false;
        return true;
    } catch (const Error&) {
        return false;
    }
}

// Text table with counts, in first-counted order: the instance's earlier counts first.
class Counter {
public:
    // Starts from the caller's keys and counts. Each earlier key keeps its position as its id.
    explicit Counter(Counted& base) : base_(base) {
        for (size_t i = 0; i < base.keys.size(); ++i) {
            index_.emplace(base.keys[i], uint32_t(i));
            keys_.push_back(base.keys[i]);
            counts_.push_back(base.counts[i]);
        }
    }
    // Returns the key's id, adding one to its count. A new key gets the next id with count 1.
    uint32_t add(std::string_view k) {
        auto it = index_.find(k);
        if (it != index_.end()) {
            ++counts_[it->second];
            return it->second;
        }
        if (keys_.size() >= UINT32_MAX) throw ValueError("osm: too many distinct tag keys or roles");
        uint32_t id = uint32_t(keys_.size());
        index_.emplace(k, id);
        keys_.push_back(k);
        counts_.push_back(1);
        return id;
    }
    // Ranked ids: by count, highest first, first counted first on a tie. Texts holding a zero
    // character cannot be read back from a vocabulary and are left out (no element refers to one).
    std::vector<uint32_t> rank(std::vector<std::string>& ranked) const {
        // Keys holding a zero byte get no rank. Their slot in the returned vector stays 0, which
        // is harmless because encode_lines refuses such keys and roles before they are counted.
        std::vector<uint32_t> order;
        for (uint32_t i = 0; i < keys_.size(); ++i)
            if (keys_[i].find('\0') == std::string_view::npos) order.push_back(i);
        // stable_sort keeps first-counted order among equal counts. For example, counts {5, 9, 5}
        // rank as ids 1, 0, 2.
        std::stable_sort(order.begin(), order.end(), [&](uint32_t a, uint32_t b) { return counts_[a] > counts_[b]; });
        std::vector<uint32_t> id(keys_.size(), 0);
        for (size_t r = 0; r < order.size(); ++r) {
            id[order[r]] = uint32_t(r);
            ranked.emplace_back(keys_[order[r]]);
        }
        return id;
    }
    // Writes the counts back: earlier keys in place, new keys appended in first-counted order.
    void store() {
        // Earlier keys are updated in place, so their positions and ids stay stable across calls.
        size_t old = base_.keys.size();
        for (size_t i = 0; i < old; ++i) base_.counts[i] = counts_[i];
        for (size_t i = old; i < keys_.size(); ++i) {
            base_.keys.emplace_back(keys_[i]);
            base_.counts.push_back(counts_[i]);
        }
    }

private:
    // The caller's table. It is changed only by store, which is why rank runs first in
    // encode_lines.
    Counted& base_;
    std::unordered_map<std::string_view, uint32_t> index_;
    std::vector<std::string_view> keys_;  // views into base_ (not changed until store) or the input
    std::vector<int64_t> counts_;
};

// One accepted element. tag0 to tag1 is its range in the tag list. kid0 to kid1 is its range in
// the nds or member list; the range is empty for nodes.
struct Elem {
    i128 id = 0;
    u128 version = 0;
    int64_t ts = 0;
    i128 lat = 0, lon = 0;
    size_t tag0 = 0, tag1 = 0, kid0 = 0, kid1 = 0;
};
// type is 0 for node, 1 for way and 2 for relation. role is the role counter's id.
struct Mem {
    uint8_t type;
    i128 ref;
    uint32_t role;
};

// A run of input lines: first line, line count, and for elements the index into the element list.
struct Block {
    uint8_t op;
    size_t first, count, elem;
};

// The running bases of one encode or decode.
struct Bases {
    // id and ts hold the last value per op code, so each kind's deltas are taken against the
    // previous element of the same kind. nd and mref run across all ways and all relations.
    i128 id[4] = {0, 0, 0, 0};
    i128 ts[4] = {0, 0, 0, 0};
    i128 nd = 0, mref = 0;
};

// Length as a varint, then the bytes, so the text may hold any byte.
void put_text(std::string& out, std::string_view s) {
    put_varint(out, s.size());
    out.append(s);
}

}  // namespace

EncodeOut encode_lines(const std::vector<std::string_view>& lines, bool trailing_nl, Counted& tag_counter,
                       Counted& role_counter) {
    EncodeOut out;
    // Counting continues from the caller's tables, so ranks reflect every call made on them.
    Counter tags_c(tag_counter), roles_c(role_counter);
    std::vector<Block> blocks;
    std::vector<Elem> elems;
    std::vector<std::pair<uint32_t, std::string_view>> tags;  // (counter id, value)
    std::vector<i128> nds;
    std::vector<Mem> mems;
    Bases b;
    Record rec;
    std::vector<std::string_view> block;
    const size_t n = lines.size();

    // First pass: cut blocks, keep the elements that re-render and whose values come back as written.
    size_t i = 0;
    while (i < n) {
        std::string_view s = lstrip(lines[i]);
        // rfind with position 0 is a prefix test.
        bool element = s.rfind("<node", 0) == 0 || s.rfind("<way", 0) == 0 || s.rfind("<relation", 0) == 0;
        if (!element) {
            // A line that doesn't start an element becomes a one-line verbatim block.
            blocks.push_back({uint8_t(OP_VERBATIM), i, 1, 0});
            ++i;
            continue;
        }
        size_t first = i;
        // A head ending in `/>` is a one-line element.
        if (rstrip(s).size() >= 2 && rstrip(s).substr(rstrip(s).size() - 2) == "/>") {
            ++i;
        } else {
            // The element name runs from after `<` to the first space or `>`.
            std::string_view name = s.substr(1);
            name = name.substr(0, name.find(' '));
            name = name.substr(0, name.find('>'));
            std::string closing = "</" + std::string(name) + ">";
            // Takes lines up to and including the first whose stripped text starts with the
            // closing tag. Without one, the block runs to the end of the input.
            while (i < n) {
                std::string_view l = lstrip(lines[i++]);
                if (l.rfind(closing, 0) == 0) break;
            }
        }
        block.assign(lines.begin() + long(first), lines.begin() + long(i));
        // A block becomes an element only when it parses and re-renders byte for byte. Passing the
        // re-render also means every attribute dereferenced below was found, since the rendered
        // head carries each of them.
        bool ok = parse_block(block, rec) && renders_back(rec, block);
        Elem e;
        // Bases move on a copy, so a refused block leaves the running bases as they were.
        Bases nb = b;
        // Start offsets are taken before anything is pushed, to mark this element's ranges.
        size_t t0 = tags.size(), nds0 = nds.size(), k0 = rec.op == OP_WAY ? nds.size() : mems.size();
        if (ok) {
            int k = rec.op;
            i128 idv, ver;
            // The id delta against the previous element of this kind must fit the zigzag range.
            // The version must be a plain integer below 2^70, and the timestamp must print back
            // unchanged.
            ok = canonical_int(*rec.id, true, idv) && fits(idv - nb.id[k]) && canonical_int(*rec.version, false, ver) &&
                 u128(ver) <= VMAX && ts_value(*rec.ts, e.ts);
            if (ok && k == OP_NODE) ok = coord_value(*rec.lat, e.lat) && coord_value(*rec.lon, e.lon);
            if (ok) {
                e.id = idv;
                e.version = u128(ver);
                nb.id[k] = idv;
                nb.ts[k] = e.ts;
            }
            // Refs are pushed directly into nds. On refusal they are cut back to nds0.
            for (auto ref : rec.nds) {
                i128 r;
                if (!ok || !ref_value(ref, r) || !fits(r - nb.nd)) {
                    ok = false;
                    break;
                }
                nds.push_back(r);
                nb.nd = r;
            }
            for (auto& m : rec.members) {
                i128 r;
                // Roles are stored zero-terminated in the vocabulary, so a role holding a zero
                // byte cannot be written and the element is refused.
                if (!ok || !ref_value(m.ref, r) || !fits(r - nb.mref) || m.role.find('\0') != std::string_view::npos) {
                    ok = false;
                    break;
                }
                nb.mref = r;
            }
            // Tag keys face the same rule. Values are length-prefixed and may hold zero bytes.
            for (auto& t : rec.tags)
                if (t.first.find('\0') != std::string_view::npos) ok = false;
        }
        // A refused element is kept as one verbatim block covering all of its lines. Tags and
        // members have not been pushed yet, so only nds needs rolling back.
        if (!ok) {
            nds.resize(nds0);
            blocks.push_back({uint8_t(OP_VERBATIM), first, i - first, 0});
            continue;
        }
        b = nb;
        for (auto& t : rec.tags) tags.emplace_back(tags_c.add(t.first), t.second);
        if (rec.op == OP_REL) {
            for (auto& m : rec.members) {
                i128 r;
                // This already succeeded in the first loop, so the result needs no check.
                ref_value(m.ref, r);
                uint8_t code = m.type == "node" ? 0 : m.type == "way" ? 1 : 2;
                mems.push_back({code, r, roles_c.add(m.role)});
            }
        }
        e.tag0 = t0;
        e.tag1 = tags.size();
        e.kid0 = k0;
        // Nodes get an empty child range.
        e.kid1 = rec.op == OP_WAY ? nds.size() : rec.op == OP_REL ? mems.size() : k0;
        blocks.push_back({uint8_t(rec.op), first, i - first, elems.size()});
        elems.push_back(e);
    }

    // Ranks come from the counts, including those of earlier calls. They must be taken before
    // store writes the counts back.
    std::vector<uint32_t> key_id = tags_c.rank(out.tag_keys), role_id = roles_c.rank(out.roles);
    tags_c.store();
    roles_c.store();

    // Second pass: the streams.
    std::string& meta = out.streams[0];
    // Stream layout: 0 is meta, 1 is one op byte per block, 2 and 3 are the key and role
    // vocabularies, 4 to 6 hold node, way and relation records, and 7 holds verbatim text.
    std::string& ops = out.streams[1];
    // Indexed by op code, in the same order as kind_names.
    std::string *ent[4] = {&out.streams[7], &out.streams[4], &out.streams[5], &out.streams[6]};
    // The first meta byte records whether the input ended in a line feed.
    meta.push_back(trailing_nl ? 1 : 0);
    ops.reserve(blocks.size());
    // Fresh bases replay the first pass in order. Refused blocks moved no bases there and move
    // none here, so the deltas match the checks already made.
    Bases w;
    static const char* kind_names[4] = {"verbatim", "nodes", "ways", "relations"};
    uint64_t counts[4] = {0, 0, 0, 0};
    int seen_order[4], nseen = 0;
    size_t done = 0;
    for (auto& bl : blocks) {
        // Checks for a stop request once every 4096 blocks.
        if ((done++ & 0xFFF) == 0) qh7::stop::check();
        ops.push_back(char(bl.op));
        // Records the order in which each kind first appears; stats follow it.
        if (!counts[bl.op]++) seen_order[nseen++] = bl.op;
        std::string& o = *ent[bl.op];
        if (bl.op == OP_VERBATIM) {
            // The block's lines are joined with line feeds. Lines "a" and "bc" give length 1 + 2 +
            // 1 = 4 and text "a\nbc".
            size_t len = bl.count - 1;
            for (size_t k = 0; k < bl.count; ++k) len += lines[bl.first + k].size();
            put_varint(o, len);
            for (size_t k = 0; k < bl.count; ++k) {
                if (k) o.push_back('\n');
                o.append(lines[bl.first + k]);
            }
            continue;
        }
        const Elem& e = elems[bl.elem];
        int k = bl.op;
        // Id and timestamp are written as deltas from the previous element of the same kind. The
        // version is written whole.
        put_svarint128(o, e.id - w.id[k]);
        w.id[k] = e.id;
        put_varint128(o, e.version);
        put_svarint128(o, e.ts - w.ts[k]);
        w.ts[k] = e.ts;
        if (k == OP_NODE) {
            // Coordinates are written whole, not as deltas.
            put_svarint128(o, e.lat);
            put_svarint128(o, e.lon);
        } else if (k == OP_WAY) {
            // Each way writes its ref count, then each ref as a delta from the last ref of any
            // way.
            put_varint(o, e.kid1 - e.kid0);
            for (size_t j = e.kid0; j < e.kid1; ++j) {
                put_svarint128(o, nds[j] - w.nd);
                w.nd = nds[j];
            }
        } else {
            put_varint(o, e.kid1 - e.kid0);
            for (size_t j = e.kid0; j < e.kid1; ++j) {
                const Mem& m = mems[j];
                // Each member writes its type code, its ref delta against the last member of any
                // relation, and its role's rank.
                put_varint(o, m.type);
                put_svarint128(o, m.ref - w.mref);
                w.mref = m.ref;
                put_varint(o, role_id[m.role]);
            }
        }
        // Tags: the count, then for each tag its key's rank and its value, length-prefixed.
        put_varint(o, e.tag1 - e.tag0);
        for (size_t j = e.tag0; j < e.tag1; ++j) {
            put_varint(o, key_id[tags[j].first]);
            put_text(o, tags[j].second);
        }
    }
    // A vocabulary is the entry count, then each entry followed by a zero byte.
    auto vocab = [](const std::vector<std::string>& v, std::string& s) {
        put_varint(s, v.size());
        for (auto& t : v) {
            s.append(t);
            s.push_back('\0');
        }
    };
    vocab(out.tag_keys, out.streams[2]);
    vocab(out.roles, out.streams[3]);
    for (int j = 0; j < nseen; ++j) out.stats.emplace_back(kind_names[seen_order[j]], counts[seen_order[j]]);
    return out;
}

std::vector<std::string_view> decode_vocab(std::string_view buf) {
    size_t pos = 0;
    // The count comes first. Each entry then runs to the next zero byte.
    u128 n = get_varint(buf, pos);
    std::vector<std::string_view> out;
    for (u128 i = 0; i < n; ++i) {
        // A missing terminator throws, whether the buffer ended early or has no zero byte left.
        const void* z = pos < buf.size() ? std::memchr(buf.data() + pos, 0, buf.size() - pos) : nullptr;
        if (!z) throw ValueError("subsection not found");
        size_t e = size_t(static_cast<const char*>(z) - buf.data());
        std::string_view entry = buf.substr(pos, e - pos);
        // Each entry must pass utf8::check_strict.
        utf8::check_strict(entry);
        out.push_back(entry);
        pos = e + 1;
    }
    return out;
}

namespace {

[[noreturn]] void index_error() { throw IndexError("list index out of range"); }

class Reader {
public:
    explicit Reader(std::string_view s) : s_(s) {}
    // v reads a plain varint and z a zigzag varint, both from the shared position.
    u128 v() { return get_varint(s_, p_); }
    i128 z() { return get_svarint(s_, p_); }
    // The next `len` bytes, or as many as remain; the position moves past them either way.
    std::string_view bytes(u128 len) {
        // Short input is clamped rather than refused. For example, asking for 10 bytes with 4 left
        // returns those 4 and moves to the end.
        size_t room = s_.size() - p_;
        size_t k = len > room ? room : size_t(len);
        std::string_view r = s_.substr(p_, k);
        p_ = len > room ? s_.size() : p_ + k;
        return r;
    }

private:
    std::string_view s_;
    size_t p_ = 0;
};

// Length of v in decimal, counting a minus sign. For example, -105 gives 4.
size_t dec_len(i128 v) {
    size_t n = v < 0 ? 2 : 1;
    // Computing -(v+1)+1 in unsigned form avoids overflow on the most negative i128.
    u128 u = v < 0 ? u128(-(v + 1)) + 1 : u128(v);
    while (u >= 10) {
        u /= 10;
        ++n;
    }
    return n;
}

void append_dec(std::string& out, i128 v) {
    // 48 bytes hold the 39 digits of any i128 plus a sign.
    char buf[48];
    char* e = buf + sizeof buf;
    char* p = e;
    bool neg = v < 0;
    u128 u = neg ? u128(-(v + 1)) + 1 : u128(v);
    // The do-while loop writes "0" for zero.
    do {
        *--p = char('0' + int(u % 10));
        u /= 10;
    } while (u);
    if (neg) *--p = '-';
    out.append(p, size_t(e - p));
}

i128 add(i128 a, i128 d) {
    i128 r;
    // A delta that overflows i128 throws instead of wrapping.
    if (__builtin_add_overflow(a, d, &r)) throw ValueError("osm: value out of range");
    return r;
}

std::string ts_text(i128 t) {
    // Timestamps outside the int64 range throw before formatting.
    if (t < INT64_MIN || t > INT64_MAX) throw ValueError("year is out of range");
    return fmt_ts(int64_t(t));
}

}  // namespace

std::string decode(const std::array<std::string_view, 8>& s, uint64_t ceiling) {
    // The meta stream must hold at least the trailing line feed flag.
    if (s[0].empty()) throw IndexError("index out of range");
    // Only a flag byte equal to 1 restores the final line feed.
    bool trailing = s[0][0] == 1;
    std::string_view ops = s[1];
    std::vector<std::string_view> keys = decode_vocab(s[2]), roles = decode_vocab(s[3]);
    // Readers are indexed by op code, in the same order as the encoder's streams.
    Reader rd[4] = {Reader(s[7]), Reader(s[4]), Reader(s[5]), Reader(s[6])};
    static const char* MTYPE[3] = {"node", "way", "relation"};
    // Each size is passed to guard.add before the matching text is appended to out.
    DecodeGuard guard("osm", ceiling);
    std::string out;
    Bases b;
    std::vector<std::pair<std::string_view, std::string_view>> tg;
    std::vector<i128> refs;
    std::vector<std::pair<uint8_t, std::string_view>> mem;  // member type code, role
    std::string head, lat, lon;
    for (size_t i = 0; i < ops.size(); ++i) {
        if ((i & 0xFFF) == 0) qh7::stop::check();
        uint8_t op = uint8_t(ops[i]);
        // Every block after the first is preceded by a line feed, which reverses the joining of
        // lines.
        if (i) {
            guard.add(1);
            out.push_back('\n');
        }
        if (op == OP_VERBATIM) {
            // A verbatim block's length comes from its own stream; its text must be strict UTF-8.
            std::string_view p = rd[0].bytes(rd[0].v());
            utf8::check_strict(p);
            guard.add(p.size());
            out.append(p);
            continue;
        }
        // Any op other than verbatim, node or way decodes as a relation.
        int k = op == OP_NODE ? OP_NODE : op == OP_WAY ? OP_WAY : OP_REL;
        Reader& r = rd[k];
        // Deltas accumulate per kind, in the same order the encoder wrote them.
        b.id[k] = add(b.id[k], r.z());
        u128 version = r.v();
        b.ts[k] = add(b.ts[k], r.z());
        std::string ts = ts_text(b.ts[k]);
        if (k == OP_NODE) {
            // For ways and relations, lat and lon keep older values, but head_line does not write
            // them.
            lat = fmt_coord(double(r.z()));
            lon = fmt_coord(double(r.z()));
        }
        refs.clear();
        mem.clear();
        if (k == OP_WAY) {
            for (u128 c = r.v(), j = 0; j < c; ++j) {
                b.nd = add(b.nd, r.z());
                refs.push_back(b.nd);
            }
        } else if (k == OP_REL) {
            for (u128 c = r.v(), j = 0; j < c; ++j) {
                u128 code = r.v();
                // A member type code above 2 throws KeyError naming the code, capped at 64 bits
                // for the message.
                if (code > 2) throw KeyError(std::to_string(uint64_t(code > UINT64_MAX ? UINT64_MAX : code)));
                b.mref = add(b.mref, r.z());
                u128 role = r.v();
                // A role rank outside the vocabulary throws IndexError.
                if (role >= roles.size()) index_error();
                refs.push_back(b.mref);
                mem.emplace_back(uint8_t(code), roles[size_t(role)]);
            }
        }
        tg.clear();
        for (u128 c = r.v(), j = 0; j < c; ++j) {
            u128 kid = r.v();
            // The value is read before its key index is checked.
            std::string_view v = r.bytes(r.v());
            utf8::check_strict(v);
            if (kid >= keys.size()) index_error();
            tg.emplace_back(keys[size_t(kid)], v);
        }
        // The element's size first, in checked steps, then its text.
        std::string id_txt, ver_txt;
        append_dec(id_txt, b.id[k]);
        append_dec(ver_txt, i128(version));
        head.clear();
        head_line(k, Texts{id_txt, ver_txt, ts, lat, lon}, head);
        size_t kids = refs.size() + tg.size();
        // Counts the head, plus 2 for `/>` or 1 for `>`.
        guard.add(head.size() + (kids ? 1 : 2));
        if (kids) {
            // The closing lines "\n  </node>", "\n  </way>" and "\n  </relation>" are 10, 9 and 14
            // bytes long.
            guard.add(k == OP_NODE ? 10 : k == OP_WAY ? 9 : 14);  // line feed and closing line
            for (size_t j = 0; j < refs.size(); ++j) {
                // A nd line has 17 fixed bytes plus its digits. A member line has 37 fixed bytes,
                // plus its digits, type and role.
                guard.add(1 + dec_len(refs[j]) + (k == OP_WAY ? 16 : 36));
                if (k == OP_REL) guard.add(std::strlen(MTYPE[mem[j].first]) + mem[j].second.size());
            }
            for (auto& [key, val] : tg) {
                // A tag line has 21 fixed bytes: "\n    <tag k=\"" is 13, "\" v=\"" is 5 and
                // "\"/>" is 3.
                guard.add(21);
                guard.add(key.size());
                guard.add(val.size());
            }
        }
        out.append(head);
        if (!kids) {
            out.append("/>");
            continue;
        }
        out.push_back('>');
        for (size_t j = 0; j < refs.size(); ++j) {
            if (k == OP_WAY) {
                out.append("\n    <nd ref=\"");
                append_dec(out, refs[j]);
                out.append("\"/>");
            } else {
                out.append("\n    <member type=\"");
                out.append(MTYPE[mem[j].first]);
                out.append("\" ref=\"");
                append_dec(out, refs[j]);
                out.append("\" role=\"");
                out.append(mem[j].second);
                out.append("\"/>");
            }
        }
        for (auto& [key, val] : tg) {
            out.append("\n    <tag k=\"");
            out.append(key);
            out.append("\" v=\"");
            out.append(val);
            out.append("\"/>");
        }
        out.append(k == OP_NODE ? "\n  </node>" : k == OP_WAY ? "\n  </way>" : "\n  </relation>");
    }
    if (trailing) {
        // The final line feed is counted and appended only when the meta flag was set.
        guard.add(1);
        out.push_back('\n');
    }
    return out;
}

std::vector<std::string> report_lines(const RunReport& r) {
    using namespace fmt;
    std::vector<std::string> L;
    L.push_back("");
    L.push_back("=== Lossless OSM: " + r.base_name + " (" + r.scope + ") ===");
    L.push_back("Original (scope):    " + right(grouped_u(r.raw_len), 14) + " bytes");
    // Counts are printed in the dict style `{'nodes': 3, 'ways': 1}`, in stats order.
    std::string counts = "{";
    for (size_t i = 0; i < r.counts.size(); ++i) {
        if (i) counts += ", ";
        counts += std::string("'") + r.counts[i].first + "': " + std::to_string(r.counts[i].second);
    }
    L.push_back("Counts: " + counts + "}");
    L.push_back("");
    L.push_back("Streams (raw -> lzma):");
    for (auto& [name, sz] : r.sizes)
        L.push_back("  " + left(name, 12) + " " + right(grouped_u(sz.first), 14) + " -> " +
                    right(grouped_u(sz.second), 12));
    L.push_back("");
    L.push_back("QH-7 lossless:       " + right(grouped_u(r.blob_len), 14) + " bytes  (" +
                fixed(double(r.blob_len) / 1048576.0, 2) + " MB)");
    for (auto& l : r.pbf_lines) L.push_back(l);
    L.push_back("");
    L.push_back(std::string("LOSSLESS (byte-for-byte): ") + (r.ok ? "True" : "False"));
    // The t_* values are cumulative, so each stage's time is the difference from the previous one.
    L.push_back("timings: encode " + fixed(r.t_enc, 1) + "s, +serialize " + fixed(r.t_ser - r.t_enc, 1) +
                "s, +decode/verify " + fixed(r.t_dec - r.t_ser, 1) + "s");
    if (!r.ok) {
        // Only the common prefix is searched, for the first differing byte.
        size_t common = std::min(r.raw.size(), r.decoded.size());
        for (size_t i = 0; i < common; ++i) {
            if (r.raw[i] == r.decoded[i]) continue;
            // Shows up to 40 bytes on each side of the first difference.
            size_t lo = i >= 40 ? i - 40 : 0;
            // The start is clamped to the data's size, and substr clamps the length at the end.
            auto cut = [&](std::string_view d) { return d.substr(std::min(lo, d.size()), i + 40 - lo); };
            L.push_back("  first diff at byte " + std::to_string(i) + ":");
            L.push_back("    orig: " + bytes_repr(cut(r.raw)));
            L.push_back("    dec : " + bytes_repr(cut(r.decoded)));
            break;
        }
        // Lengths are printed even when no byte differs, which happens when one text is a prefix
        // of the other.
        L.push_back("  len original=" + std::to_string(r.raw.size()) + " decoded=" + std::to_string(r.decoded.size()));
    }
    return L;
}

}  // namespace qh7::osm
