/*
 * Reads, checks and derives facts from a table's JSON manifest: segment file names from ids, the
 * next free id, the hash chain of events, which segment files on disk no manifest accounts for,
 * which records already hold a batch of a given digest, a record's held header lines, and the
 * segment list as of an earlier event. Ids and row counts are read from a Node's digit text, so
 * less_digits and grouped_digits work on text rather than on parsed numbers. The sweep takes the
 * manifest text as read earlier and, under the manifest's lock, acts only while the file still
 * holds that same text. Held header lines are Latin-1 bytes in memory and UTF-8 text in the JSON,
 * converted both ways here.
 */
#include "qh7_table_manifest.hpp"
#include <cerrno>
#include <cstdlib>
#include <algorithm>
#include <map>
#include "common/json.hpp"
#include "common/ledger.hpp"
#include "common/paths.hpp"
#include "common/workfile.hpp"

namespace qh7::table {

namespace {

// Returns the same node so a caller can read .text in one expression; anything but a text throws
// TypeError.
const Node& text_field(const Node& v) {
    if (!v.is_string()) throw TypeError("a manifest field that must be a text is not one");
    return v;
}

// int() of a text: blanks around it, a sign, digits with single underscores between them.
std::optional<int64_t> int_of_text(std::string_view s) {
    // Trims blanks, keeps one leading sign and copies digits, dropping each underscore that sits
    // between two digits: "1_000" gives 1000, while "1__0", "_1", "1_", "+" and "" give none.
    auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; };
    while (!s.empty() && blank(s.front())) s.remove_prefix(1);
    while (!s.empty() && blank(s.back())) s.remove_suffix(1);
    std::string digits;
    size_t i = 0;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) digits += s[i++];
    bool last_digit = false;
    for (; i < s.size(); ++i) {
        char c = s[i];
        if (c >= '0' && c <= '9') {
            digits += c;
            last_digit = true;
        } else if (c == '_' && last_digit && i + 1 < s.size() && s[i + 1] >= '0' && s[i + 1] <= '9') {
            last_digit = false;
        } else {
            return std::nullopt;
        }
    }
    if (!last_digit) return std::nullopt;
    // errno is cleared first so that only this call's overflow is read; a value beyond int64 gives
    // none.
    errno = 0;
    long long v = std::strtoll(digits.c_str(), nullptr, 10);
    if (errno == ERANGE) return std::nullopt;
    return int64_t(v);
}

int64_t id_value(const Node& v) {
    // Only an int node whose value as_int can give passes; everything else throws TypeError.
    if (v.is_int())
        if (auto n = v.as_int()) return *n;
    throw TypeError("segment ids must be integers");
}

// The part of a text before its first ":".
std::string_view head_of(std::string_view detail) { return detail.substr(0, detail.find(':')); }

// Digit texts compared as the numbers they write ("-" first for a negative one).
bool less_digits(std::string_view a, std::string_view b) {
    // A negative sorts before a non-negative; two negatives compare their magnitudes reversed, so
    // "-5" < "-3". Leading zeros go (keeping one digit), then the longer text is larger and equal
    // lengths compare as text: "0012" > "9".
    bool na = !a.empty() && a[0] == '-', nb = !b.empty() && b[0] == '-';
    if (na != nb) return na;
    if (na) return less_digits(b.substr(1), a.substr(1));
    while (a.size() > 1 && a[0] == '0') a.remove_prefix(1);
    while (b.size() > 1 && b[0] == '0') b.remove_prefix(1);
    if (a.size() != b.size()) return a.size() < b.size();
    return a < b;
}

}  // namespace

std::string checked_name(const Node& name) {
    if (!name.is_string() || !safe_segment_name(name.text))
        throw ManifestFault("unsafe segment file name in manifest: ", name);
    return name.text;
}

// The width is 6 with the sign inside it: id 42 gives "seg_000042.qh7", id -7 gives
// "seg_-00007.qh7", and 1234567 keeps all its digits; the result still goes through checked_name.
std::string name_of_id(const Node& id) {
    if (!id.is_int()) throw ManifestFault("unsafe segment file name in manifest: ", id);
    // "seg_{:06d}.qh7": the sign counts in the width
    std::string d = id.text;
    bool neg = !d.empty() && d[0] == '-';
    std::string body = neg ? d.substr(1) : d;
    size_t width = neg ? 5 : 6;
    if (body.size() < width) body.insert(0, width - body.size(), '0');
    return checked_name(Node::string_of("seg_" + std::string(neg ? "-" : "") + body + ".qh7"));
}

// No next_id member is written, so peek_next_id derives it from the records and events.
Node new_manifest(const std::string& created) {
    Node m = Node::object();
    m.members.emplace_back("created", Node::string_of(created));
    m.members.emplace_back("segments", Node::array());
    m.members.emplace_back("events", Node::array());
    return m;
}

Node peek_next_id(const Node& m) {
    // A stored non-null next_id is returned as it stands, whatever its type; stale_segments checks
    // that it is an int.
    if (const Node* n = m.find("next_id"); n && !n->is_null()) return *n;
    // Otherwise one past the largest id among segment records and among event details whose head
    // is "seg_N.qh7" with N readable: records 3 and 5 plus an event naming seg_000009.qh7 give 10;
    // nothing at all gives 0. An id that only an event still names is thus not handed out again.
    bool any = false;
    int64_t top = 0;
    auto see = [&](int64_t v) {
        top = any ? std::max(top, v) : v;
        any = true;
    };
    for (const Node& r : m.at("segments").items) see(id_value(r.at("id")));
    for (const Node& e : m.get("events", json::empty_array()).items) {
        std::string_view head = head_of(text_field(e.at("detail")).text);
        // Fewer than 8 characters cannot hold both "seg_" and ".qh7".
        if (head.size() < 8 || head.substr(0, 4) != "seg_" || head.substr(head.size() - 4) != ".qh7") continue;
        if (auto v = int_of_text(head.substr(4, head.size() - 8))) see(*v);
    }
    return Node::integer(any ? top + 1 : 0);
}

// Each event's prev must equal the chain value before it (GENESIS for the first), and its chain
// must equal event_chain recomputed from prev, op, detail and at; the first mismatch gives false.
// A non-text op, detail or at throws TypeError instead, and a missing field throws from at.
bool verify_chain(const Node& m) {
    std::string prev(ledger::GENESIS);
    for (const Node& e : m.get("events", json::empty_array()).items) {
        const Node &p = e.at("prev"), &c = e.at("chain"), &op = e.at("op"), &d = e.at("detail"), &at = e.at("at");
        if (!p.is_string() || p.text != prev) return false;
        std::string want =
            ledger::event_chain(prev, text_field(op).text, text_field(d).text, text_field(at).text);
        if (!c.is_string() || c.text != want) return false;
        prev = want;
    }
    return true;
}

void add_segment_names(std::set<std::string>& out, const Node& m) {
    // Records without a text file member add nothing; a record that is no object throws TypeError.
    for (const Node& r : m.get("segments", json::empty_array()).items) {
        if (!r.is_object()) throw TypeError("a segment record must be an object");
        const Node& f = r.get("file", json::null_value());
        if (f.is_string()) out.insert(f.text);
    }
}

// A file neither manifest lists is dropped when a saved event names it or its id is not below the
// saved next id: with next id 10, an unlisted seg_000012.qh7 goes and an unlisted, unnamed
// seg_000004.qh7 stays. Without a saved manifest nothing is dropped.
std::set<std::string> stale_segments(const Node& current, const std::optional<Node>& disk,
                                     const std::vector<std::string>& files) {
    std::set<std::string> drop;
    if (!disk) return drop;
    try {
        std::set<std::string> keep, named;
        add_segment_names(keep, current);
        add_segment_names(keep, *disk);
        for (const Node& e : disk->get("events", json::empty_array()).items) {
            if (!e.is_object()) throw TypeError("an event must be an object");
            const Node& d = e.get("detail", json::null_value());
            if (d.is_string()) named.insert(std::string(head_of(d.text)));
        }
        Node next = peek_next_id(*disk);
        if (!next.is_int()) throw TypeError("next_id must be an integer");
        for (const std::string& f : files) {
            if (keep.count(f)) continue;
            if (named.count(f) || !less_digits(f.substr(4, f.size() - 8), next.text)) drop.insert(f);
        }
    } catch (const Error&) {
        drop.clear();  // a manifest the id scan cannot read judges no segment file
    }
    return drop;
}

void remove_left_behind(const std::string& dir, const std::string& manifest_name, const Node* current,
                        const std::optional<std::string>& disk_text, const timespec& before) {
    std::set<std::string> drop;
    // A saved text that does not parse leaves drop empty, but remove_stale and the spool sweep
    // still run.
    if (disk_text && current) {
        std::optional<Node> disk;
        try {
            disk = json::parse_node(*disk_text);
        } catch (const json::ParseError&) {
        } catch (const json::DepthError&) {
        }
        if (disk) drop = stale_segments(*current, disk, segment_files(dir));
    }
    try {
        remove_stale(dir, manifest_name, drop, before);
    } catch (const OSError&) {
        // An unreadable directory fails the operation itself soon enough.
    }
    io::sweep_work(dir);  // the input spools of appends that were killed
}

void sweep_leftovers(const std::string& dir, const std::string& manifest_path, const Node* current,
                     const std::optional<std::string>& disk_text) {
    // A cheap look first, without the lock: when there are no temporaries and no unlisted segment
    // file, it returns without locking.
    const std::string mname = paths::basename(manifest_path);
    std::set<std::string> keep;  // without a saved manifest no segment file is judged
    const bool judged = disk_text && current;
    if (judged) {
        try {
            add_segment_names(keep, *current);
        } catch (const Error&) {
            // A current manifest whose records cannot be read stops the whole sweep.
            return;
        }
    }
    bool left = false;
    try {
        left = has_temporaries(dir, mname);
        if (!left && judged)
            for (auto& f : segment_files(dir)) left = left || !keep.count(f);
    } catch (const OSError&) {
        return;  // a folder that cannot be listed has nothing this could remove
    }
    if (!left) return;
    FileLock lock(manifest_path + ".lock");
    // Another writer changed the manifest since it was read, so a judgement on the old text would
    // be wrong; the lock's time is passed on as `before`.
    if (ledger::read_if_exists(manifest_path) != disk_text) return;
    remove_left_behind(dir, mname, current, disk_text, lock.taken());
}

// True only when the text parses to an object one of whose segment records has both this file name
// and this digest; any parse or shape error gives false.
bool manifest_lists(const std::optional<std::string>& text, const std::string& seg, const std::string& digest) {
    if (!text) return false;
    try {
        Node disk = json::parse_node(*text);
        if (!disk.is_object()) return false;
        for (const Node& r : disk.get("segments", json::empty_array()).items) {
            if (!r.is_object()) return false;
            const Node &f = r.get("file", json::null_value()), &h = r.get("sha256", json::null_value());
            if (f.is_string() && h.is_string() && f.text == seg && h.text == digest) return true;
        }
    } catch (const Error&) {
    } catch (const json::ParseError&) {
    } catch (const json::DepthError&) {
    }
    return false;
}

// A record is kept when its source or any of its sources carries the digest; copies counts the
// matches and rows comes from source when it matched, else from the first matching sources entry.
std::vector<Holder> holders_of(const Node& m, const std::string& digest) {
    auto same = [&](const Node& src) {
        if (!src.is_object()) return false;
        const Node& h = src.get("sha256", json::null_value());
        return h.is_string() && h.text == digest;
    };
    std::vector<Holder> out;
    if (!m.is_object()) return out;
    for (const Node& r : m.get("segments", json::empty_array()).items) {
        if (!r.is_object()) continue;
        const Node& f = r.get("file", json::null_value());
        if (!f.is_string()) continue;
        Holder h{f.text, Node(), 0};
        if (same(r.get("source", json::null_value()))) {
            h.rows = r.get("rows", json::null_value());
            h.copies = 1;
        }
        const Node& many = r.get("sources", json::null_value());
        if (many.is_array())
            for (const Node& src : many.items)
                if (same(src)) {
                    if (!h.copies) h.rows = src.get("rows", json::null_value());
                    ++h.copies;
                }
        if (h.copies) out.push_back(std::move(h));
    }
    return out;
}

// Commas every three digits from the right, sign kept: "-1234567" gives "-1,234,567", "123" stays
// as is.
std::string grouped_digits(const std::string& digits) {
    bool neg = !digits.empty() && digits[0] == '-';
    std::string d = neg ? digits.substr(1) : digits, out;
    for (size_t i = 0; i < d.size(); ++i) {
        if (i && (d.size() - i) % 3 == 0) out += ',';
        out += d[i];
    }
    return (neg ? "-" : "") + out;
}

// Holders joined as "A, B and C"; rows that are no int show "?". E.g. seg_000001.qh7 with 1 row
// and seg_000003.qh7 with rows 2500 in 2 copies give "seg_000001.qh7 (1 row) and seg_000003.qh7 (2
// copies of 2,500 rows)".
std::string holders_text(const std::vector<Holder>& hs) {
    std::string out;
    for (size_t i = 0; i < hs.size(); ++i) {
        const Holder& h = hs[i];
        std::string n = h.rows.is_int() ? grouped_digits(h.rows.text) : std::string("?");
        std::string rows = n + (n == "1" ? " row" : " rows");
        if (i) out += i + 1 == hs.size() ? " and " : ", ";
        out += h.file + " (" + (h.copies > 1 ? std::to_string(h.copies) + " copies of " + rows : rows) + ")";
    }
    return out;
}

std::string latin1_to_utf8(std::string_view bytes) {
    std::string out;
    out.reserve(bytes.size());
    for (unsigned char c : bytes) {
        if (c < 0x80) {
            out += char(c);
        } else {
            // Each byte of 0x80 or more becomes two: 0xC0 with its top two bits, then 0x80 with
            // its low six; 0xE9 gives C3 A9.
            out += char(0xC0 | (c >> 6));
            out += char(0x80 | (c & 0x3F));
        }
    }
    return out;
}

bool utf8_to_latin1(std::string_view s, std::string& out) {
    out.clear();
    for (size_t i = 0; i < s.size(); ++i) {
        unsigned char c = static_cast<unsigned char>(s[i]);
        if (c < 0x80) {
            out += char(c);
        } else if ((c == 0xC2 || c == 0xC3) && i + 1 < s.size()) {
            // C3 A9 gives (3 << 6) | 0x29 = 0xE9, undoing latin1_to_utf8.
            out += char(((c & 0x03) << 6) | (static_cast<unsigned char>(s[++i]) & 0x3F));
        } else {
            return false;
        }
    }
    return true;
}

std::vector<HeldLine> held_lines(const Node& rec) {
    std::vector<HeldLine> out;
    const Node& hl = rec.get("header_lines", json::null_value());
    // An absent or null header_lines means nothing is held.
    if (hl.is_null()) return out;
    auto bad = [&]() { throw ManifestFault("bad header_lines in manifest for ", rec.get("file", json::null_value())); };
    if (!hl.is_array()) bad();
    // Each entry must be [int, text] whose text converts to Latin-1; any breach throws
    // ManifestFault naming the record's file.
    for (const Node& e : hl.items) {
        if (!e.is_array() || e.items.size() != 2) bad();
        const Node &n = e.items[0], &text = e.items[1];
        if (!n.is_int() || !text.is_string()) bad();
        auto v = n.as_int();
        std::string bytes;
        if (!v || !utf8_to_latin1(text.text, bytes)) bad();
        // Lines after the file's first, in ascending order, each but a last one ending with its LF.
        if (*v < 1 || bytes.empty() ||
            (!out.empty() && (uint64_t(*v) <= out.back().first || out.back().second.back() != '\n')))
            bad();
        out.emplace_back(uint64_t(*v), std::move(bytes));
    }
    return out;
}

Node held_lines_value(const std::vector<HeldLine>& held) {
    Node out = Node::array();
    for (auto& [n, text] : held)
        out.push(Node::array({Node::integer(int64_t(n)), Node::string_of(latin1_to_utf8(text))}));
    return out;
}

// False at the first record with an unsafe name, a missing file or a digest that differs; a
// missing file or sha256 member throws from at.
bool segments_intact(const std::string& dir, const Node& m) {
    for (const Node& r : m.at("segments").items) {
        const Node& f = r.at("file");
        if (!f.is_string() || !safe_segment_name(f.text)) return false;
        std::string p = join_path(dir, f.text);
        const Node& want = r.at("sha256");
        if (!exists(p)) return false;
        if (!want.is_string() || file_sha256(p) != want.text) return false;
    }
    return true;
}

// No segments gives a default fault. A name is known when some segment names it, when the
// quote-stripped name matches for a name quoted at both ends, or when it is cN with N below some
// segment's ncols.
ColumnFault scan_column_fault(const std::string& c, const std::vector<SegmentColumns>& segments) {
    ColumnFault fault;
    if (segments.empty()) return fault;
    size_t widest = 0;
    std::vector<std::string> names;
    bool known = false;
    const std::string unquoted = c.size() >= 2 && c.front() == '"' && c.back() == '"' ? c.substr(1, c.size() - 2) : c;
    for (const SegmentColumns& s : segments) {
        widest = std::max(widest, s.ncols);
        if (s.names)
            for (auto& n : *s.names) known = known || n == c || (unquoted.size() + 2 == c.size() && n == unquoted);
        for (size_t i = 0; i < s.ncols; ++i) {
            const std::string ci = "c" + std::to_string(i);
            if (c == ci) known = true;
            if (i >= names.size()) names.push_back(ci);
            // The names[i] == ci check lets the first segment that names a position keep it;
            // unnamed positions stay cN.
            if (s.names && i < s.names->size() && names[i] == ci) names[i] = (*s.names)[i];
        }
    }
    std::string list;
    for (size_t i = 0; i < names.size(); ++i) list += (i ? ", " : "") + names[i];
    const std::string have =
        " (the table has " + std::to_string(widest) + " column" + (widest == 1 ? "" : "s") + ": " + list + ")";
    std::string digits = c.size() > 1 && c[0] == '-' ? c.substr(1) : c;
    if (!digits.empty() && digits.find_first_not_of("0123456789") == std::string::npos) {
        // An all-digit name is judged as an index: negative, over 18 digits (so stoull cannot
        // overflow) or at least widest gives a fault with the flag true. With widest 3, "3" faults
        // and "2" passes whatever its name.
        if (c[0] == '-' || digits.size() > 18 || std::stoull(digits) >= widest) fault = {true, have};
        return fault;
    }
    // Any other text that matched nothing gives a fault with the flag false.
    if (!known) fault = {false, have};
    return fault;
}

std::string join_path(const std::string& dir, const std::string& name) {
    // An empty dir gives the bare name, and a trailing slash gets no second one.
    if (dir.empty()) return name;
    return dir.back() == '/' ? dir + name : dir + "/" + name;
}

std::vector<std::string> segments_as_of(const std::string& dir, const Node& m, int64_t upto) {
    // Replays events 0 to upto: an append adds its segment, a compact removes the segments its
    // from= ids name and adds the merged one last; upto = -1 replays nothing and gives an empty
    // list.
    if (!verify_chain(m)) throw RuntimeError("event chain verification failed -- history may be tampered");
    const std::vector<Node>& events = m.get("events", json::empty_array()).items;
    if (upto < -1 || upto >= int64_t(events.size()))
        throw IndexError("event_idx out of range (have " + std::to_string(events.size()) + " events)");
    std::vector<std::string> names;
    std::map<std::string, Node> digest;
    for (int64_t i = 0; i <= upto; ++i) {
        const Node& ev = events[size_t(i)];
        const std::string& detail = text_field(ev.at("detail")).text;
        size_t colon = detail.find(':');
        // The name is checked before the colon test, so a detail without a colon fails on the name
        // check when it is unsafe and with IndexError otherwise.
        std::string nm = checked_name(Node::string_of(detail.substr(0, colon)));
        if (colon == std::string::npos) throw IndexError("list index out of range");
        size_t next = detail.find(':', colon + 1);
        // The digest is the text between the first and the second colon:
        // "seg_000007.qh7:DIGEST:from=[1, 2]" gives DIGEST.
        digest[nm] = Node::string_of(detail.substr(colon + 1, next == std::string::npos ? next : next - colon - 1));
        const Node& op = ev.at("op");
        if (op.is_string() && op.text == "append") {
            names.push_back(nm);
        } else if (op.is_string() && op.text == "compact") {
            // The last from= is used, and single quotes become double ones so a list written
            // either way parses as JSON.
            size_t from = detail.rfind("from=");
            if (from == std::string::npos) throw IndexError("compact event without a from= list");
            std::string tail = detail.substr(from + 5);
            for (char& c : tail)
                if (c == '\'') c = '"';
            Node ids = json::parse_node(tail);
            if (!ids.is_array()) throw TypeError("the from= list of a compact event is no list");
            std::set<std::string> gone;
            for (const Node& id : ids.items) gone.insert(name_of_id(id));
            std::vector<std::string> keep;
            for (auto& s : names)
                if (!gone.count(s)) keep.push_back(s);
            // The merged segment goes after the survivors, keeping the replayed order.
            keep.push_back(nm);
            names.swap(keep);
        }
    }
    std::vector<std::string> missing;
    for (auto& s : names)
        if (!exists(join_path(dir, s))) missing.push_back(s);
    // Every missing file is gathered before the throw, listed as ['a', 'b'].
    if (!missing.empty()) {
        std::string lst = "[";
        for (size_t i = 0; i < missing.size(); ++i) lst += (i ? ", '" : "'") + missing[i] + "'";
        lst += "]";
        throw Reclaimed("time travel to event " + std::to_string(upto) + " needs reclaimed segment(s): " + lst);
    }
    std::vector<std::string> out;
    for (auto& s : names) {
        std::string p = join_path(dir, s);
        const Node& want = digest[s];
        // Each file must match the digest its latest event gave it.
        if (!want.is_string() || file_sha256(p) != want.text)
            throw RuntimeError("segment " + s + " does not match its chained digest -- refusing");
        out.push_back(p);
    }
    return out;
}

}  // namespace qh7::table
