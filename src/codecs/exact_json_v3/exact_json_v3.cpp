/*
 * Converts a text of JSON lines into named streams and back. On encoding, each line the canonical
 * checker accepts is shredded by Model into a tape of structure tokens (container member counts,
 * key ids, column ids or derivation rule ids), and each leaf text is appended to a column kept per
 * path; other lines go to the verbatim stream. encode_lines then serializes the tape, flags, keys,
 * rules and columns. decode replays the tape against those streams in the same order, so a derived
 * leaf is rebuilt from the last cell its source columns gave out, as on the encoder side. The rest
 * builds the self-check round trip, its report and the command texts.
 */
#include "exact_json_v3.hpp"
#include <algorithm>
#include <cstring>
#include <unordered_set>
#include "common/decode_guard.hpp"
#include "common/errors.hpp"
#include "common/fileio.hpp"
#include "common/lines.hpp"
#include "common/stop.hpp"
#include "common/textfmt.hpp"
#include "common/utf8.hpp"
#include "common/varint.hpp"
#include "common/xz.hpp"
#include "standins/standin_kit.hpp"

namespace qh7::jsondoc {

namespace J = qh7::json;

// Each rule's value is the quoted concatenation pieces[0] + content of source 0 + pieces[1] + … +
// pieces.back(), so pieces has one entry more than sources; for /repo/url a repo name content of
// "o/r" gives the quoted text RULE_API_BASE + "/repos/o/r".
const std::vector<Rule>& rules() {
    // A function-local static built by an immediately called lambda, so the table is made once and
    // every caller gets the same vector and the same rule indices.
    static const std::vector<Rule> R = [] {
        const std::string api = RULE_API_BASE, av = RULE_AVATAR_BASE, web = RULE_WEB_BASE;
        const std::string name = "/repo/name", num = "/payload/pull_request/number";
        const std::string pr = "/payload/pull_request/_links/";
        return std::vector<Rule>{
            {"/repo/url", {api + "/repos/", ""}, {name}},
            {"/actor/url", {api + "/users/", ""}, {"/actor/login"}},
            {"/actor/avatar_url", {av + "/u/", "?"}, {"/actor/id"}},
            {"/actor/display_login", {"", ""}, {"/actor/login"}},
            {"/org/url", {api + "/orgs/", ""}, {"/org/login"}},
            {"/org/avatar_url", {av + "/u/", "?"}, {"/org/id"}},
            {"/payload/commits/*/url", {api + "/repos/", "/commits/", ""}, {name, "/payload/commits/*/sha"}},
            {pr + "self/href", {api + "/repos/", "/pulls/", ""}, {name, num}},
            {pr + "html/href", {web + "/", "/pull/", ""}, {name, num}},
            {pr + "issue/href", {api + "/repos/", "/issues/", ""}, {name, num}},
            {pr + "comments/href", {api + "/repos/", "/issues/", "/comments"}, {name, num}},
            {pr + "review_comments/href", {api + "/repos/", "/pulls/", "/comments"}, {name, num}},
            {pr + "review_comment/href", {api + "/repos/", "/pulls/comments{/number}"}, {name}},
            {pr + "commits/href", {api + "/repos/", "/pulls/", "/commits"}, {name, num}},
            {pr + "statuses/href", {api + "/repos/", "/statuses/", ""}, {name, "/payload/pull_request/head/sha"}},
        };
    }();
    return R;
}

// ---------------------------------------------------------------- model

Model::Model(const Config& cfg) : cfg_(cfg) {
    nodes_.push_back({NONE, ""});  // node 0: the empty path of the top-level object
    // With derivation on, the target node of each rule records the rule index, and each source
    // node is marked so its column keeps unescaped content; rule_src_[r] lists source nodes in the
    // order of the rule's pieces.
    if (cfg_.derive) {
        const auto& R = rules();
        for (size_t r = 0; r < R.size(); ++r) {
            // leaf treats a negative rule as no rule, so only these target nodes are ever tested
            // for derivation.
            nodes_[intern_path(R[r].target)].rule = int16_t(r);
            rule_src_.emplace_back();
            for (auto& src : R[r].sources) {
                uint32_t n = intern_path(src);
                nodes_[n].source = true;
                rule_src_.back().push_back(n);
            }
        }
    }
}

// Interns the key exactly as written in the line, escapes included, giving dense ids in first-seen
// order; key_list_ in that order becomes the keyvocab stream, so an id is a line index there.
uint32_t Model::key_id(std::string_view t) {
    auto it = key_ids_.find(t);
    if (it != key_ids_.end()) return it->second;
    uint32_t id = uint32_t(key_list_.size());
    key_list_.emplace_back(t);
    key_ids_.emplace(std::string(t), id);
    return id;
}

// The lookup key is the four raw bytes of the parent id followed by the component, so each
// (parent, component) pair maps to one node; scratch_ is reused to avoid building a new string per
// lookup.
uint32_t Model::child_node(uint32_t parent, std::string_view comp) {
    scratch_.assign(reinterpret_cast<const char*>(&parent), sizeof parent);
    scratch_.append(comp);
    auto it = node_ids_.find(std::string_view(scratch_));
    if (it != node_ids_.end()) return it->second;
    uint32_t id = uint32_t(nodes_.size());
    nodes_.push_back({parent, std::string(comp)});
    node_ids_.emplace(scratch_, id);
    return id;
}

// Each '/'-separated part of content becomes one level, so a key whose content is "x/y" lands on
// the same node as key "x" holding key "y"; content with no '/' gives one child, even when empty.
uint32_t Model::child_text(uint32_t node, std::string_view content) {
    for (;;) {
        size_t k = content.find('/');
        node = child_node(node, content.substr(0, k));
        if (k == std::string_view::npos) return node;
        content.remove_prefix(k + 1);
    }
}

// For "/repo/name" the root is empty, so the walk starts at node 0 and then interns "repo" and
// "name" beneath it; a path without '/' returns the root node itself.
uint32_t Model::intern_path(std::string_view p) {
    // The text before the first "/" is the root segment; it is empty for every path the
    // walk makes, other roots come only from callers naming odd paths.
    size_t k = p.find('/');
    std::string_view root = p.substr(0, k);
    uint32_t node = root.empty() ? 0 : child_node(NONE, root);
    if (k == std::string_view::npos) return node;
    return child_text(node, p.substr(k + 1));
}

// Ancestors are gathered up to node 0 or NONE and written root first; a '/' goes before each
// component except a first one that hangs from NONE, so "/repo/name" comes back unchanged and node
// 0 gives "".
std::string Model::path_text(uint32_t node) const {
    std::vector<uint32_t> chain;
    for (uint32_t n = node; n != NONE && n != 0; n = nodes_[n].parent) chain.push_back(n);
    std::string out;
    for (size_t i = chain.size(); i-- > 0;) {
        const Node& nd = nodes_[chain[i]];
        if (i + 1 != chain.size() || nd.parent != NONE) out.push_back('/');
        out += nd.comp;
    }
    return out;
}

// Columns are made lazily, on a node's first leaf or source use, so column ids follow first use;
// tracked copies the node's source mark so only source columns spend time on content.
uint32_t Model::column_of(uint32_t node) {
    if (nodes_[node].col >= 0) return uint32_t(nodes_[node].col);
    uint32_t c = uint32_t(cols_.size());
    cols_.emplace_back();
    cols_.back().path = node;
    cols_.back().tracked = nodes_[node].source;
    nodes_[node].col = c;
    return c;
}

// The memo is keyed by parent and key id, so a repeated key skips unescaping; a kid of NONE maps
// to the "*" node, which all elements of an array share.
uint32_t Model::child(uint32_t parent, uint32_t kid, std::string_view key_text) {
    uint64_t k = (uint64_t(parent) << 32) | kid;
    auto it = child_.find(k);
    if (it != child_.end()) return it->second;
    uint32_t id;
    if (kid == NONE) {
        id = child_node(parent, "*");
    } else {
        std::string content;
        J::unescape_canonical(key_text, content);
        id = child_text(parent, content);
    }
    child_.emplace(k, id);
    return id;
}

// Tests whether leaf text t equals the rule's value built from the current content of its source
// columns; that content is whatever those columns last received, from this line or an earlier one,
// which decode mirrors with the last cell it gave out.
bool Model::matches(size_t r, std::string_view t) {
    const Rule& rule = rules()[r];
    const auto& src = rule_src_[r];
    for (uint32_t n : src) column_of(n);  // allocated in source order, kept if the test fails
    // Only a quoted string can match; the quotes are stripped and each literal and source content
    // must follow in turn, with nothing left over but the final piece.
    if (t.size() < 2 || t.front() != '"') return false;
    std::string_view x = t.substr(1, t.size() - 2);
    for (size_t i = 0; i < src.size(); ++i) {
        const std::string& lit = rule.pieces[i];
        if (x.substr(0, lit.size()) != lit) return false;
        x.remove_prefix(lit.size());
        const Column& c = cols_[size_t(nodes_[src[i]].col)];
        if (!c.has_content) return false;  // U+0000 never stands raw in a canonical text
        if (x.substr(0, c.content.size()) != c.content) return false;
        x.remove_prefix(c.content.size());
    }
    return x == rule.pieces.back();
}

// A matching leaf costs only a kind byte and a rule id, and its text is not stored; otherwise the
// text is appended to its path's column, with '\n' between cells, and the tape records the column
// id.
void Model::leaf(uint32_t path, std::string_view t, std::string& tape) {
    if (cfg_.derive) {
        int r = nodes_[path].rule;
        if (r >= 0 && matches(size_t(r), t)) {
            tape.push_back(char(T_DERIVED));
            put_varint(tape, uint64_t(r));
            ++derived_count;
            return;
        }
    }
    uint32_t c = column_of(path);
    tape.push_back(char(T_LEAF));
    put_varint(tape, c);
    Column& col = cols_[c];
    if (col.cells) col.blob.push_back('\n');
    col.last = col.blob.size();
    col.blob.append(t);
    ++col.cells;
    // Source columns keep the unescaped content of a string cell, or the raw text of a number or
    // literal, so a later rule test can compare against it.
    if (col.tracked) {
        col.content.clear();
        if (!t.empty() && t[0] == '"') J::unescape_canonical(t, col.content);
        else col.content.assign(t);
        col.has_content = true;
    }
}

// Rebuilds a derived value from column ids; a column with no content contributes a single '\0'
// byte, the same fallback decode uses.
std::string Model::derive(size_t r, const std::vector<uint64_t>& cols) const {
    const Rule& rule = rules().at(r);
    std::string out = "\"";
    for (size_t i = 0; i < cols.size(); ++i) {
        out += rule.pieces.at(i);
        if (cols[i] < cols_.size() && cols_[cols[i]].has_content) out += cols_[cols[i]].content;
        else out.push_back('\0');
    }
    out += rule.pieces.back();
    out.push_back('"');
    return out;
}

// Tokens arrive in document order; containers write their kind and member count, keys write only
// their id, since decode knows a key follows, and leaves go through leaf with the path of the
// innermost frame.
void Model::shred(std::string_view line, const std::vector<J::Token>& toks, std::string& tape) {
    stack_.clear();
    for (const J::Token& k : toks) {
        switch (k.kind) {
            case J::Token::OBJECT:
            case J::Token::ARRAY: {
                bool obj = k.kind == J::Token::OBJECT;
                tape.push_back(char(obj ? T_OBJECT : T_ARRAY));
                put_varint(tape, k.a);
                // The new frame's path is the parent's current child, or node 0 at top level; an
                // object's child is set by each KEY, while an array's child stays on the "*" node
                // for all its elements.
                uint32_t p = stack_.empty() ? 0 : stack_.back().child;
                stack_.push_back({p, obj ? 0 : child(p, UINT32_MAX, {})});
                break;
            }
            case J::Token::KEY: {
                std::string_view kt = line.substr(k.a, k.b);
                uint32_t kid = key_id(kt);
                put_varint(tape, kid);
                Frame& f = stack_.back();
                f.child = child(f.path, kid, kt);
                break;
            }
            case J::Token::LEAF: leaf(stack_.back().child, line.substr(k.a, k.b), tape); break;
            case J::Token::END: stack_.pop_back(); break;
        }
    }
}

// ---------------------------------------------------------------- encoder

void encode_lines(const std::vector<std::string_view>& lines, bool trailing_nl, Model& m, Streams& out,
                  Stats& st) {
    const Config& cfg = m.config();
    J::CanonicalChecker checker(cfg.max_depth);
    std::vector<J::Token> toks;
    std::string flags, tape, verbatim;
    flags.reserve(lines.size());
    uint64_t n_struct = 0, n_verb = 0;
    for (std::string_view line : lines) {
        // Checks for a stop request once every 16384 lines.
        if (((n_struct + n_verb) & 0x3FFF) == 0) qh7::stop::check();
        // Non-canonical lines are kept byte for byte in the verbatim stream, joined by '\n', with
        // a flag byte of 0 per line against 1 for shredded ones.
        if (checker.check(line, toks) == J::Verdict::CANONICAL) {
            m.shred(line, toks, tape);
            flags.push_back(1);
            ++n_struct;
        } else {
            flags.push_back(0);
            if (n_verb) verbatim.push_back('\n');
            verbatim.append(line);
            ++n_verb;
        }
    }
    std::string meta;
    // meta holds the line count as a varint and then one byte for whether the input ended with a
    // newline.
    put_varint(meta, lines.size());
    meta.push_back(trailing_nl ? 1 : 0);

    std::string keyvocab;
    const auto& keys = m.key_list();
    for (size_t i = 0; i < keys.size(); ++i) {
        if (i) keyvocab.push_back('\n');
        keyvocab += keys[i];
    }
    const auto& cols = m.columns();
    std::string index, values;
    // value_index holds the column count and each blob's length, and values holds the blobs joined
    // by '\0'; blobs "1\n2" and "\"a\"" give index 2,3,3 and values "1\n2\0\"a\"".
    put_varint(index, cols.size());
    size_t total = 0;
    for (auto& c : cols) total += c.blob.size() + 1;
    values.reserve(total);
    for (size_t i = 0; i < cols.size(); ++i) {
        put_varint(index, cols[i].blob.size());
        if (i) values.push_back('\0');
        values += cols[i].blob;
    }
    out.clear();
    out.emplace_back("meta", std::move(meta));
    out.emplace_back("flags", std::move(flags));
    out.emplace_back("tape", std::move(tape));
    out.emplace_back("keyvocab", std::move(keyvocab));
    // The rules stream repeats every rule's pieces and source column ids, so decode rebuilds
    // derived leaves from the streams alone.
    if (cfg.derive) {
        std::string rs;
        const auto& R = rules();
        put_varint(rs, R.size());
        for (size_t ri = 0; ri < R.size(); ++ri) {
            const Rule& r = R[ri];
            put_varint(rs, r.pieces.size());
            for (auto& p : r.pieces) {
                put_varint(rs, p.size());
                rs += p;
            }
            put_varint(rs, r.sources.size());
            for (size_t si = 0; si < r.sources.size(); ++si) {
                // The column the path has in this call, else 0 (then no node refers to it).
                int64_t c = m.source_column(ri, si);
                put_varint(rs, c < 0 ? 0 : uint64_t(c));
            }
        }
        out.emplace_back("rules", std::move(rs));
    }
    out.emplace_back("value_index", std::move(index));
    out.emplace_back("values", std::move(values));
    out.emplace_back("verbatim", std::move(verbatim));
    st.lines = lines.size();
    st.structured = n_struct;
    st.verbatim = n_verb;
    st.columns = cols.size();
    st.keys = keys.size();
    st.derived = m.derived_count;
}

// ---------------------------------------------------------------- decoder

namespace {

// Every malformed-stream failure in decode raises IndexError through this helper.
[[noreturn]] void index_error(const char* what) { throw IndexError(what); }

// Pieces of a text cut at "\n", handed out one by one.
struct Cells {
    std::string_view text;
    size_t pos = 0;
    bool done = false;
    // last, has_last and the content fields track the cell most recently given out, for derived
    // leaves that name this column as a source.
    std::string_view last{};
    bool has_last = false;
    bool content_ok = false;
    std::string content{};

    std::string_view next(const char* what) {
        if (done) index_error(what);
        const void* nl = pos < text.size() ? std::memchr(text.data() + pos, '\n', text.size() - pos) : nullptr;
        std::string_view c;
        if (nl) {
            size_t k = size_t(static_cast<const char*>(nl) - text.data());
            c = text.substr(pos, k - pos);
            pos = k + 1;
        } else {
            c = text.substr(pos);
            done = true;
        }
        return c;
    }
};

// Literals are views into the rules stream, so they stay valid only while that stream does.
struct DRule {
    std::vector<std::string_view> lits;
    std::vector<uint64_t> srcs;
};

}  // namespace

std::string decode(const DecodeInput& in, const Config& cfg, uint64_t ceiling) {
    // Every output byte is reported to the guard before it is appended, so the ceiling bounds the
    // decoded size.
    DecodeGuard guard(cfg.codec, ceiling);
    std::string_view meta = in.s[0], flags = in.s[1], tape = in.s[2], keyvocab = in.s[3], rules_s = in.s[4],
                     vindex = in.s[5], values = in.s[6], verbatim = in.s[7];
    size_t p = 0;
    uint64_t n_lines = get_varint64(meta, p);
    if (p >= meta.size()) index_error("index out of range");
    bool trailing = uint8_t(meta[p]) == 1;

    // In UTF-8 mode keys, verbatim lines and every column blob are checked strictly before use.
    if (cfg.utf8) {
        utf8::check_strict(keyvocab);
        utf8::check_strict(verbatim);
    }
    std::vector<std::string_view> keys;
    {
        Cells kc{keyvocab};
        while (!kc.done) keys.push_back(kc.next(""));
    }
    Cells verb{verbatim};

    std::vector<DRule> rules_d;
    if (cfg.derive) {
        size_t q = 0;
        uint64_t nr = get_varint64(rules_s, q);
        // The reservation is capped by the stream size, so a large rule count read from a short
        // stream cannot force a large allocation.
        rules_d.reserve(size_t(std::min<uint64_t>(nr, rules_s.size())));
        auto take = [&](uint64_t len) {
            // take clamps each literal to the bytes left in the stream.
            size_t k = len > rules_s.size() - q ? rules_s.size() - q : size_t(len);
            std::string_view r = rules_s.substr(q, k);
            q += k;
            return r;
        };
        for (uint64_t r = 0; r < nr; ++r) {
            DRule d;
            uint64_t nl = get_varint64(rules_s, q);
            for (uint64_t i = 0; i < nl; ++i) d.lits.push_back(take(get_varint64(rules_s, q)));
            uint64_t ns = get_varint64(rules_s, q);
            for (uint64_t i = 0; i < ns; ++i) d.srcs.push_back(get_varint64(rules_s, q));
            rules_d.push_back(std::move(d));
        }
    }

    std::vector<Cells> cols;
    {
        size_t q = 0;
        uint64_t nc = get_varint64(vindex, q);
        cols.reserve(size_t(std::min<uint64_t>(nc, vindex.size())));
        uint64_t off = 0;
        for (uint64_t i = 0; i < nc; ++i) {
            uint64_t len = get_varint64(vindex, q);
            std::string_view blob;
            // Each blob is clamped to the end of values, and a start beyond it gives an empty
            // blob.
            if (off < values.size()) blob = values.substr(size_t(off), size_t(std::min<uint64_t>(len, values.size() - off)));
            if (cfg.utf8) utf8::check_strict(blob);
            cols.push_back(Cells{blob});
            // The offset moves past the blob and its '\0' separator, saturating at UINT64_MAX;
            // with lengths 3 and 3 the second blob starts at 4.
            off = (len > UINT64_MAX - off - 1) ? UINT64_MAX : off + len + 1;
        }
    }

    // Unescapes a column's last cell once and caches it until the next cell; an unknown column or
    // one with no cell yet yields '\0', matching Model::derive.
    auto content_of = [&](uint64_t c) -> std::string_view {
        if (c >= cols.size() || !cols[c].has_last) return std::string_view("\0", 1);
        Cells& col = cols[c];
        if (!col.content_ok) {
            col.content.clear();
            if (!col.last.empty() && col.last[0] == '"') J::unescape_string(col.last, col.content, !cfg.utf8);
            else col.content.assign(col.last);
            col.content_ok = true;
        }
        return col.content;
    };

    std::string out;
    // At least every value and verbatim line comes out once (never past the ceiling).
    out.reserve(size_t(std::min<uint64_t>(ceiling, values.size() + verbatim.size() + tape.size())));
    auto emit = [&](std::string_view s) {
        guard.add(s.size());
        out.append(s);
    };
    auto emit_c = [&](char c) {
        guard.add(1);
        out.push_back(c);
    };

    struct Frame {
        uint64_t remaining;
        bool object;
    };
    std::vector<Frame> st;
    size_t tpos = 0;
    // Emits the next key id's text from the vocabulary followed by ':'.
    auto key = [&]() {
        uint64_t kid = get_varint64(tape, tpos);
        if (kid >= keys.size()) index_error("key id out of range");
        emit(keys[size_t(kid)]);
        emit_c(':');
    };
    // Walks the node at tpos with an explicit stack.
    auto walk = [&]() {
        st.clear();
        for (;;) {
            if (tpos >= tape.size()) index_error("tape index out of range");
            uint8_t kind = uint8_t(tape[tpos++]);
            // A leaf emits the next cell of its column and remembers it as that column's last,
            // clearing the cached content.
            if (kind == T_LEAF) {
                uint64_t c = get_varint64(tape, tpos);
                if (c >= cols.size()) index_error("column id out of range");
                Cells& col = cols[size_t(c)];
                std::string_view cell = col.next("cell index out of range");
                emit(cell);
                col.last = cell;
                col.has_last = true;
                col.content_ok = false;
            } else if (kind == T_DERIVED && cfg.derive) {
                uint64_t r = get_varint64(tape, tpos);
                if (r >= rules_d.size()) index_error("rule id out of range");
                const DRule& d = rules_d[size_t(r)];
                // A rule needs at least one more literal than sources, else the final piece would
                // be missing.
                if (d.lits.empty() || d.lits.size() < d.srcs.size()) index_error("rule literal out of range");
                emit_c('"');
                for (size_t i = 0; i < d.srcs.size(); ++i) {
                    emit(d.lits[i]);
                    emit(content_of(d.srcs[i]));
                }
                emit(d.lits.back());
                emit_c('"');
            } else {
                // Every kind byte other than a leaf or an honored derived id is read here, and
                // only T_OBJECT opens an object.
                bool obj = kind == T_OBJECT;
                uint64_t n = get_varint64(tape, tpos);
                // The depth limit is checked before a container opens, so nesting deeper than
                // cfg.max_depth fails with DepthError.
                if (st.size() >= cfg.max_depth) throw J::DepthError(cfg.max_depth);
                emit_c(obj ? '{' : '[');
                // An empty container closes at once and counts as a completed value; a non-empty
                // one is pushed and the loop goes on to read its first member.
                if (n == 0) {
                    emit_c(obj ? '}' : ']');
                } else {
                    st.push_back({n, obj});
                    if (obj) key();
                    continue;
                }
            }
            // A value is complete: close what it completes, or move to the next member.
            while (!st.empty()) {
                Frame& f = st.back();
                if (--f.remaining == 0) {
                    emit_c(f.object ? '}' : ']');
                    st.pop_back();
                    continue;
                }
                emit_c(',');
                if (f.object) key();
                break;
            }
            // A top-level scalar never pushes a frame, so the walk returns after its single value.
            if (st.empty()) return;
        }
    };

    for (uint64_t i = 0; i < n_lines; ++i) {
        if ((i & 0x3FFF) == 0) qh7::stop::check();
        if (i) emit_c('\n');
        if (i >= flags.size()) index_error("flags index out of range");
        // Flag 0 takes the next verbatim line; any other flag value replays one structure from the
        // tape.
        if (flags[size_t(i)] == 0) emit(verb.next("verbatim index out of range"));
        else walk();
    }
    if (trailing) emit_c('\n');
    return out;
}

// ---------------------------------------------------------------- self-check report

std::vector<std::string> report_lines(const RunReport& r) {
    using namespace fmt;
    std::vector<std::string> L;
    const char* tag = r.v2 ? "v2" : "v3";
    // Sizes are shown as a percentage of the original scope, with two decimals.
    auto pct = [&](uint64_t x) -> std::string {
        if (r.raw_len == 0) return "empty input";
        return fixed(double(x) / double(r.raw_len) * 100.0, 2) + "% of original";
    };
    L.push_back(std::string("\n=== Lossless JSON ") + (r.v2 ? "v2 (shredded): " : "v3 (shred+derive): ") + r.base_name +
                " (" + r.scope + ") ===");
    L.push_back("Original (scope):    " + right(grouped_u(r.raw_len), 14) + " bytes");
    std::string l3 = "Lines: " + grouped_u(r.stats.lines) + " | structured: " + grouped_u(r.stats.structured) +
                     " | verbatim: " + grouped_u(r.stats.verbatim) + " | columns: " + std::to_string(r.stats.columns);
    if (r.v2) l3 += " | keys: " + std::to_string(r.stats.keys);
    else l3 += " | derived leaves: " + grouped_u(r.stats.derived);
    L.push_back(l3);
    L.push_back("\nStreams (raw -> lzma):");
    std::vector<RunReport::Size> sz = r.sizes;
    // Streams are sorted by compressed size, largest first; stable_sort keeps packing order for
    // ties.
    std::stable_sort(sz.begin(), sz.end(), [](auto& a, auto& b) { return a.comp > b.comp; });
    for (auto& e : sz)
        L.push_back("  " + left(e.name, 14) + " " + right(grouped_u(e.raw), 14) + " -> " + right(grouped_u(e.comp), 12));
    L.push_back(std::string("\nQH-7 ") + tag + " lossless:    " + right(grouped_u(r.blob_len), 14) + " bytes  (" +
                pct(r.blob_len) + ")");
    L.push_back("plain LZMA (preset" + std::to_string(r.preset) + "): " + right(grouped_u(r.xz_len), 14) + " bytes  (" +
                pct(r.xz_len) + ")");
    double b = double(r.blob_len), x = double(r.xz_len);
    // With blob 50 and xz 100 this reads WINS by 100.0% (2.00x); otherwise the margin is LZMA's,
    // from the opposite ratio.
    if (r.blob_len < r.xz_len)
        L.push_back(std::string("Winner: QH-7 ") + tag + " WINS by " + fixed((x / b - 1) * 100, 1) + "%  (" +
                    fixed(x / b, 2) + "x)");
    else
        L.push_back("Winner: LZMA WINS by " + fixed((b / x - 1) * 100, 1) + "%");
    L.push_back(std::string("\nLOSSLESS (byte-for-byte): ") + (r.ok ? "True" : "False"));
    if (!r.ok) {
        // The diff shows up to 30 bytes on either side of the first differing byte; when one text
        // is a prefix of the other no diff line is printed and only the lengths tell them apart.
        size_t m = std::min(r.raw.size(), r.decoded.size());
        for (size_t i = 0; i < m; ++i) {
            if (r.raw[i] != r.decoded[i]) {
                size_t a = i >= 30 ? i - 30 : 0;
                L.push_back("  first diff @ " + std::to_string(i) + ": " + bytes_repr(r.raw.substr(a, i + 30 - a)) +
                            " vs " + bytes_repr(r.decoded.substr(a, i + 30 - a)));
                break;
            }
        }
        L.push_back("  len original=" + std::to_string(r.raw.size()) + " decoded=" + std::to_string(r.decoded.size()));
    }
    return L;
}

void fill_report(RunReport& r, std::string_view path, std::optional<long long> limit, std::string_view raw,
                 std::string_view decoded, uint32_t preset) {
    // Plain xz at the same preset gives the baseline the codec is compared with.
    r.xz_len = qh7::xz::compress(raw, preset).size();
    size_t slash = path.rfind('/');
    r.base_name = std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
    // The scope names the line limit when one is given, else the full file.
    r.scope = limit ? "first " + qh7::fmt::grouped(*limit) + " lines" : "full file";
    r.raw_len = raw.size();
    r.preset = preset;
    r.ok = raw == decoded;
    r.raw = raw;
    r.decoded = decoded;
}

// The streams are packed into one blob and unpacked again before decoding, so the comparison
// covers packing as well as the codec.
void check_round_trip(RunReport& r, const Config& cfg, const Streams& s, const Stats& st, std::string_view path,
                      std::optional<long long> limit, std::string_view raw, uint32_t preset, uint64_t ceiling,
                      std::string& decoded) {
    std::vector<std::pair<std::string_view, std::string_view>> items(s.begin(), s.end());
    const standin::Packed p = standin::pack_and_unpack(items, cfg.utf8 ? blob::Names::Utf8 : blob::Names::Latin1,
                                                       preset, cfg.codec, ceiling);
    decoded = decode(fetch_input(cfg, [&](const std::string& name) { return p[name]; }), cfg, ceiling);
    // A run without derivation is reported as v2.
    r.v2 = !cfg.derive;
    fill_report(r, path, limit, raw, decoded, preset);
    r.blob_len = p.blob.size();
    r.stats = st;
    r.sizes.clear();
    for (auto& e : p.sizes) r.sizes.push_back({e.name, e.raw_len, e.comp_len});
}

std::string cli_usage(const Config& cfg) { return std::string("usage: python -m ") + cfg.module + " [FILE [PRESET [MAX_LINES]]]"; }

std::string cli_help(const Config& cfg) {
    return cli_usage(cfg) + "\n\nSelf-check of the " + (cfg.derive ? "shred-and-derive" : "shredding") +
           " JSON codec: encodes FILE (default\n" + CLI_DEFAULT_INPUT +
           "; its first MAX_LINES lines, 0 or none for all),\npacks the streams into one blob of xz-compressed "
           "streams, unpacks and decodes them, compares\nthe result with the input byte for byte, and reports the "
           "sizes against plain xz at PRESET\n(default 9). Exits 1 when the round trip is not byte-exact.";
}

// Returns the text the decode must reproduce: the whole file, or with a line limit only the kept
// lines joined again with the same trailing-newline rule.
std::string encode_file(const std::string& path, std::optional<long long> limit, bool strict_utf8, Model& m,
                        Streams& out, Stats& stats) {
    std::string data = qh7::io::read_file(path);
    if (strict_utf8) qh7::utf8::check_strict(data);
    bool tnl;
    // The lines are views into data, which stays alive until encode_lines has copied what it keeps
    // into the model and streams.
    auto lines = qh7::lines::split_lines(data, tnl);
    std::string source;
    if (limit) {
        lines.resize(qh7::lines::kept(lines.size(), *limit));
        source = qh7::lines::join(lines, tnl);
    }
    encode_lines(lines, tnl, m, out, stats);
    return limit ? source : data;
}

// The rules stream is fetched only when derivation is on; otherwise its slot stays an empty view,
// which decode does not read.
DecodeInput fetch_input(const Config& cfg, const std::function<std::string_view(const std::string& name)>& stream) {
    DecodeInput in{};
    for (size_t i = 0; i < DECODE_NAMES.size(); ++i)
        if (cfg.derive || std::string_view(DECODE_NAMES[i]) != "rules") in.s[i] = stream(DECODE_NAMES[i]);
    return in;
}

std::string leaf_unescaped(std::string_view utf8) {
    std::string out;
    try {
        J::unescape_string(utf8, out, false);
    } catch (const J::ParseError& e) {
        // The parser's byte offset is turned into a character count by counting bytes that are not
        // UTF-8 continuation bytes; for "é" (two bytes) followed by "x", byte offset 3 becomes 2.
        size_t chars = 0;  // the position in characters, as the interpreter counts it
        for (size_t i = 0; i < e.pos && i < utf8.size(); ++i)
            if ((uint8_t(utf8[i]) & 0xC0) != 0x80) ++chars;
        throw J::ParseError(e.what(), chars);
    }
    return out;
}

}  // namespace qh7::jsondoc
