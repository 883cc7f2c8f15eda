#include "qh7reader.hpp"
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <algorithm>
#include <cerrno>
#include <new>
#include "common/stop.hpp"
#include "common/stream_body.hpp"
#include "common/trailer.hpp"
#include "common/utf8.hpp"
#include "common/xz.hpp"
#include "common/zstd.hpp"
#include "format/format_raise.hpp"

namespace qh7::reader {
namespace qc = qh7::qcol;

namespace {

std::string decode_body(const std::string& body, uint8_t backend, uint64_t ceiling) {
    return decode_stream_body(body, backend, ceiling);
}

const char* const BLOCK_OVER = "qh7reader: decoded block exceeds ceiling";

std::string decode_block(std::string_view raw, uint64_t ceiling) {
    try {
        return qc::block_decompress(raw, std::min(ceiling, qc::MAX_BLOCK_OUT), BLOCK_OVER);
    } catch (const ValueError& e) {
        if (e.message() == BLOCK_OVER || e.message().find("exceeds decode ceiling") != std::string::npos)
            throw QH7Error(BLOCK_OVER);
        throw;
    }
}

std::string_view first_cell(std::string_view block) {
    size_t nl = block.find('\n');
    return nl == std::string_view::npos ? block : block.substr(0, nl);
}

}  // namespace

Archive::Archive(const std::string& path, uint64_t stream_ceiling) {
    fd_ = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd_ < 0) throw OSError(errno, path);
    try {
        struct stat st;
        if (::fstat(fd_, &st) != 0) throw OSError(errno, path);
        file_size_ = uint64_t(st.st_size);
        namespace fmt = qh7::format;
        fmt::PreadSource r(fd_, file_size_, path);
        uint8_t id = 0;
        fmt::Fault f = fmt::read_magic(r, id);
        if (f == fmt::Fault::NOT_QH7) throw Refused(Refused::NOT_QH7);
        if (f != fmt::Fault::NONE || !codecs::queryable_id(id)) throw Refused(Refused::NOT_QUERYABLE);
        codec_id_ = id;
        bool has_blocks = false;
        struct Hooks : fmt::Hooks {
            Archive& a;
            fmt::PreadSource& r;
            bool& has_blocks;
            uint64_t ceiling;
            Hooks(Archive& ar, fmt::PreadSource& src, bool& hb, uint64_t c) : a(ar), r(src), has_blocks(hb), ceiling(c) {}
            fmt::Fault entry(fmt::Entry& e) {
                if (!utf8::valid(e.name)) {  // names no stream: what the archive lacks is told below
                    r.skip(e.body_len);
                    return fmt::Fault::NONE;
                }
                if (e.name == "blocks" ? has_blocks : a.stream(e.name) != nullptr) throw QH7Error(fmt::twice_named(e.name));
                if (e.name == "blocks") {
                    has_blocks = true;
                    a.blocks_off_ = r.position();
                    a.blocks_len_ = e.body_len;
                    r.skip(e.body_len);
                    return fmt::Fault::NONE;
                }
                std::string body;
                r.take(e.body_len, body);
                a.stored_.emplace_back(e.name, e.body_len);
                std::string data = decode_body(body, e.backend, ceiling);
                auto it = std::find_if(a.streams_.begin(), a.streams_.end(), [&](auto& s) { return s.first == e.name; });
                if (it != a.streams_.end()) it->second = std::move(data);
                else a.streams_.emplace_back(e.name, std::move(data));
                return fmt::Fault::NONE;
            }
        } hooks(*this, r, has_blocks, stream_ceiling);
        fmt::check(fmt::read_directory(r, hooks), fmt::Door::READER);
        trailer::require_room(r.position(), file_size_);
        std::vector<std::string> names;
        for (auto& s : streams_) names.push_back(s.first);
        if (has_blocks) names.emplace_back("blocks");
        std::string lost = qcol::missing_in_directory(id, names);
        if (!lost.empty()) throw QH7Error(fmt::no_stream(lost));
    } catch (...) {
        ::close(fd_);
        fd_ = -1;
        throw;
    }
}

Archive::~Archive() {
    if (fd_ >= 0) ::close(fd_);
}

u128 Archive::stored_size(std::string_view name) const {
    u128 n = 0;
    for (auto& s : stored_)
        if (s.first == name) n = s.second;
    return n;
}

u128 Archive::line_stream_bytes() const {
    if (qjson2()) return stored_size("line_map") + stored_size("verbatim") + stored_size("key_order");
    return stored_size("row_modes") + stored_size("verbatim");
}

const std::string* Archive::stream(std::string_view name) const {
    for (auto& s : streams_)
        if (s.first == name) return &s.second;
    return nullptr;
}

static std::string u128_text(u128 v) {
    if (v == 0) return "0";
    std::string s;
    while (v) {
        s.push_back(char('0' + int(v % 10)));
        v /= 10;
    }
    std::reverse(s.begin(), s.end());
    return s;
}

std::string Archive::read_block(u128 off, u128 clen) const {
    if (off > blocks_len_ || clen > blocks_len_ - off)
        throw ValueError("block range [" + u128_text(off) + "," + u128_text(off + clen) +
                         ") outside blocks region (len " + u128_text(blocks_len_) + ")");
    u128 at = blocks_off_ + off;
    if (at >= u128(file_size_)) return std::string();
    return format::pread_range(fd_, at, clen);
}

void check_block(std::string_view raw, uint64_t block_ceiling) {
    if (!raw.empty()) decode_block(raw, block_ceiling);
}

bool cell_fits(int coltype, std::string_view cell) { return qc::cell_fits(coltype, cell); }

QcolInfo open_qcolumnar(const Archive& a, bool headerless) {
    QcolInfo info;
    info.meta = qc::parse_meta(*a.stream("meta"));
    info.entries = qc::parse_index(*a.stream("index"), info.meta.nrg, info.meta.ncols, info.meta.coltypes);
    if (const std::string* b = a.stream("bloom")) info.bloom = *b;
    info.first = std::make_shared<FirstBlocks>();
    const size_t C = info.meta.nrg == 0 ? 0 : size_t(std::min<u128>(info.meta.ncols, info.entries.size()));
    info.first->raw.resize(C);
    info.first->have.assign(C, 0);
    info.first->cell.resize(C);
    info.first->have_cell.assign(C, 0);
    info.first->unreported.assign(C, 0);
    if (headerless) info.first->header = 0;
    return info;
}

namespace {

// The stored bytes of column c's group-0 block (f.mu held): from the cache, else read and kept
// (and marked as read outside any scan's blocks until a scan counts it).
const std::string& first_raw(const Archive& a, const QcolInfo& info, size_t c) {
    FirstBlocks& f = *info.first;
    if (!f.have[c]) {
        const qc::Entry& e = info.entries[c];
        f.raw[c] = a.read_block(e.off, e.clen);
        f.have[c] = 1;
        f.unreported[c] = 1;
    }
    return f.raw[c];
}

// Column c's first cell as stored (f.mu held); `decoded`, when given, is the block's payload.
const std::string& first_of(const Archive& a, const QcolInfo& info, size_t c, uint64_t ceiling,
                            std::string_view decoded = {}, bool have_decoded = false) {
    FirstBlocks& f = *info.first;
    if (!f.have_cell[c]) {
        if (have_decoded) {
            f.cell[c] = std::string(first_cell(decoded));
        } else {
            const std::string& raw = first_raw(a, info, c);
            if (u128(raw.size()) < info.entries[c].clen) throw ValueError("corrupt qcolumnar block (EOFError)");
            f.cell[c] = std::string(first_cell(decode_block(raw, ceiling)));
        }
        f.have_cell[c] = 1;
    }
    return f.cell[c];
}

// Whether the first row is the header (f.mu held), by qcol::first_row_is_header: only the
// group-0 blocks of numeric columns are asked, until one first cell fails its type.
// `payload(c)` gives a block the caller has decoded already, or nullptr.
template <class Payload>
bool header_row(const Archive& a, const QcolInfo& info, uint64_t ceiling, Payload&& payload) {
    FirstBlocks& f = *info.first;
    if (f.header >= 0) return f.header == 1;
    const qc::Meta& m = info.meta;
    const size_t C = f.raw.size();
    bool header = false;
    const std::string* tr = a.stream("traits");
    if (C != 0 && C >= size_t(std::min<u128>(m.ncols, SIZE_MAX)))
        header = qc::first_row_is_header(m, tr ? std::string_view(*tr) : std::string_view(), [&](uint64_t c) -> std::string {
            const std::string* p = payload(size_t(c));
            return first_of(a, info, size_t(c), ceiling, p ? std::string_view(*p) : std::string_view(), p);
        });
    f.header = header;
    return header;
}

}  // namespace

std::vector<std::string> column_names(const Archive& a, const QcolInfo& info, uint64_t block_ceiling) {
    FirstBlocks& f = *info.first;
    std::lock_guard<std::mutex> lock(f.mu);
    if (f.names_known) return f.names;
    const qc::Meta& m = info.meta;
    const size_t C = f.raw.size();
    if (C == 0 || C < size_t(std::min<u128>(m.ncols, SIZE_MAX))) {
        f.names_known = true;
        return f.names;
    }
    bool header = header_row(a, info, block_ceiling, [](size_t) -> const std::string* { return nullptr; });
    std::vector<std::string> names;
    if (header)
        for (size_t c = 0; c < C; ++c) names.push_back(first_of(a, info, c, block_ceiling));
    f.names = std::move(names);
    f.names_known = true;
    return f.names;
}

bool first_row_header(const Archive& a, const QcolInfo& info, uint64_t block_ceiling) {
    std::lock_guard<std::mutex> lock(info.first->mu);
    return header_row(a, info, block_ceiling, [](size_t) -> const std::string* { return nullptr; });
}

std::vector<qc::ColTraits> column_traits(const Archive& a, const QcolInfo& info, uint64_t block_ceiling,
                                         long workers, bool& scanned) {
    const size_t C = size_t(std::min<u128>(info.meta.ncols, SIZE_MAX));
    qc::CellTraits rec;
    scanned = false;
    if (const std::string* t = a.stream("traits"))
        if (qc::CellTraits::parse(*t, info.meta.ncols, rec)) return rec.columns(first_row_header(a, info, block_ceiling));
    scanned = true;
    std::vector<qc::ColTraits> out(C);
    // a column at a time: what is held is one column's cells
    for (size_t c = 0; c < C; ++c) {
        ScanRows rows;
        ScanStats st;
        scan_qcolumnar(a, info, {}, {}, {uint64_t(c)}, block_ceiling, rows, st, workers);
        // a read cell that is empty and not NULL is a quoted empty one (""), NULL to the typing
        for (size_t i = 0; i < rows.size(); ++i) {
            if ((i & 0xFFFF) == 0xFFFF) qh7::stop::check();
            out[c].add(rows.nulls[i] || rows.cell(i).empty(), rows.cell(i));
        }
    }
    return out;
}

// The code points of a read cell's bytes: UTF-8 when they are UTF-8, else one per byte.
static std::u32string code_points(std::string_view b) {
    std::u32string out;
    out.reserve(b.size());
    if (!qc::utf8_valid(b)) {
        for (char c : b) out.push_back(char32_t(uint8_t(c)));
        return out;
    }
    for (size_t i = 0; i < b.size();) {
        uint8_t c = uint8_t(b[i]);
        size_t len = c < 0x80 ? 1 : c < 0xE0 ? 2 : c < 0xF0 ? 3 : 4;
        char32_t cp = len == 1 ? c : len == 2 ? (c & 0x1F) : len == 3 ? (c & 0x0F) : (c & 0x07);
        for (size_t k = 1; k < len; ++k) cp = (cp << 6) | (uint8_t(b[i + k]) & 0x3F);
        out.push_back(cp);
        i += len;
    }
    return out;
}

bool text_holds(const TextCond& c, const qc::CellText& cell) {
    if (cell.null) return false;
    std::u32string v = code_points(cell.text);
    int r = v.compare(c.text);
    switch (c.op) {
        case TextCond::GE: return r >= 0;
        case TextCond::LE: return r <= 0;
        default: return r == 0;
    }
}

static void scan_impl(const Archive& a, const QcolInfo& info, const std::vector<qc::Pred>& preds,
                      const std::vector<TextCond>& conds, const std::vector<uint64_t>& projection,
                      uint64_t block_ceiling, ScanRows& rows, ScanCells* held, ScanStats& stats, long workers) {
    const qc::Meta& m = info.meta;
    // Columns the reader itself needs: those of its text comparisons. The header row (the
    // column names) is no row of the answer.
    std::vector<uint64_t> proj(projection);
    std::vector<uint64_t> extra;
    for (auto& c : conds) extra.push_back(c.col);
    std::vector<uint64_t> ask(proj);
    ask.insert(ask.end(), extra.begin(), extra.end());
    if (proj.empty() && preds.empty() && conds.empty()) ask.clear();  // nothing asked, nothing read
    // Blocks come from the file once: a group-0 block the reader has read already (for the
    // names) is taken from its cache, and one read here is kept there.
    FirstBlocks& f = *info.first;
    const size_t C0 = f.raw.size();
    qc::BlockReader rb = [&](u128 off, u128 clen) -> std::string {
        if (C0 && off < info.entries[C0 - 1].off + info.entries[C0 - 1].clen) {
            for (size_t c = 0; c < C0; ++c)
                if (info.entries[c].off == off && info.entries[c].clen == clen) {
                    std::lock_guard<std::mutex> lock(f.mu);
                    std::string raw = first_raw(a, info, c);
                    f.unreported[c] = 0;  // a block of this scan: in its bytes_read
                    return raw;
                }
        }
        return a.read_block(off, clen);
    };
    qc::QueryOut out;
    const std::string *modes = a.stream("row_modes"), *verb = a.stream("verbatim");
    qc::LineStreams ls;
    if (modes && verb) ls = {*modes, *verb};
    // Held by groups: a scan whose rows are all the blocks' (a record over several lines is read
    // from the verbatim lines only where they hold a quote) and whose texts the reader does not
    // compare itself.
    const bool by_groups = held && conds.empty() && !proj.empty() &&
                           !(modes && verb && verb->find('"') != std::string::npos);
    // a column the traits show without NaN keeps its zone maps for ranges open above
    std::vector<qc::Pred> ps(preds);
    qc::CellTraits recorded;
    if (const std::string* t = a.stream("traits"))
        if (qc::CellTraits::parse(*t, m.ncols, recorded) && recorded.kinds)
            for (qc::Pred& p : ps)
                if (p.col < recorded.rest.size()) p.nan_free = !recorded.first[p.col].nan && !recorded.rest[p.col].nan;
    qc::query(m, info.entries, std::string_view(), info.bloom, ps, ask, &rb, workers, out, uint64_t(1) << 32,
              modes && verb ? &ls : nullptr, false, UINT64_MAX, nullptr, !by_groups);
    for (auto& c : out.content)
        if (c.size() > block_ceiling) throw QH7Error(BLOCK_OVER);
    // The first row of group 0 is the only row that can be the header: it is told apart only
    // when it is in the answer so far, from the blocks the query decoded where it has them
    // (a table whose sidecar says it has none reads nothing for it).
    bool drop_first = false;
    u128 unreported = 0;  // group-0 blocks read for the names or the header test, counted once
    {
        // the first kept group's jobs come first; group 0 has all its needed blocks decoded
        // when one of its rows is in the answer
        const bool g0 = !out.kept.empty() && out.kept[0] == 0;
        bool first_in = false;
        for (const auto& mt : out.matches)
            if (g0 && mt.base == 0 && mt.row == 0) first_in = true;
        std::lock_guard<std::mutex> lock(f.mu);
        if (first_in && C0)
            drop_first = header_row(a, info, block_ceiling, [&](size_t c) -> const std::string* {
                auto it = std::lower_bound(out.needed.begin(), out.needed.end(), uint64_t(c));
                if (it == out.needed.end() || *it != c) return nullptr;
                return &out.content[size_t(it - out.needed.begin())];
            });
        for (size_t c = 0; c < C0; ++c)
            if (f.unreported[c]) {
                unreported += info.entries[c].clen;
                f.unreported[c] = 0;
            }
    }
    auto pos_of = [&](uint64_t col) {
        return size_t(std::lower_bound(out.needed.begin(), out.needed.end(), col) - out.needed.begin());
    };
    std::vector<size_t> ppos(proj.size());
    for (size_t i = 0; i < proj.size(); ++i) ppos[i] = pos_of(proj[i]);
    auto fill_stats = [&](uint64_t matched) {
        stats.groups_scanned = out.groups_scanned;
        stats.total_groups = out.total_groups;
        stats.groups_skipped = out.total_groups - out.groups_scanned;
        stats.blocks_read = out.blocks_read;
        stats.bytes_read = out.bytes_read + unreported;  // its blocks, and what was read for the names
        stats.total_block_bytes = a.blocks_len();
        stats.matched = matched;
        stats.verbatim_lines = out.verbatim_lines;
    };
    if (by_groups && out.joined.empty()) {
        // every match is a row of a kept group, the groups in order and their rows in order; a
        // group's rows are a range where they follow one another (all of them, without predicates)
        uint64_t matched = 0;
        held->groups.clear();
        held->picks.clear();
        auto close = [&] {
            if (held->groups.empty()) return;
            ScanCells::Group& g = held->groups.back();
            const size_t n = held->picks.size() - g.picked;
            if (n && held->picks.back() - held->picks[g.picked] + 1 == n) {
                g.from = held->picks[g.picked];
                g.to = g.from + n;
                held->picks.resize(g.picked);
                g.picked = SIZE_MAX;
            } else {
                g.from = 0;
                g.to = n;
            }
            matched += g.count();
        };
        for (const auto& mt : out.matches) {
            if (drop_first && mt.base == 0 && mt.row == 0) continue;  // the column names
            if (held->groups.empty() || held->groups.back().base != mt.base) {
                close();
                held->groups.push_back({mt.base, 0, 0, held->picks.size()});
            }
            held->picks.push_back(mt.row);
        }
        close();
        // the blocks of groups that give no row, and the cells a predicate split, go now
        {
            const size_t nn = out.needed.size();
            std::vector<char> listed(out.content.size(), 0);
            for (const auto& g : held->groups)
                for (size_t k = 0; k < nn; ++k) listed[g.base + k] = 1;
            for (size_t t = 0; t < out.content.size(); ++t) {
                if (!listed[t]) std::string().swap(out.content[t]);
                std::vector<std::string_view>().swap(out.cells[t]);
            }
        }
        std::vector<qc::QueryOut::Match>().swap(out.matches);
        held->ppos = ppos;
        held->last.assign(proj.size(), 0);
        for (size_t i = 0; i < proj.size(); ++i) held->last[i] = u128(proj[i]) + 1 == m.ncols;
        fill_stats(matched);
        held->matched = matched;
        held->out = std::move(out);
        held->by_groups = true;
        rows.width = proj.size();
        rows.clear();
        return;
    }
    std::vector<size_t> cpos(conds.size());
    for (size_t i = 0; i < conds.size(); ++i) cpos[i] = pos_of(conds[i].col);
    rows.width = proj.size();
    rows.clear();
    {
        // at most every row a match, and the cells at most their blocks' bytes: room made once
        // rather than by doubling (which would hold up to twice the table's cells)
        const size_t cells = out.matches.size() * proj.size();
        const size_t nn = out.needed.size();
        std::vector<size_t> per_pos(nn, 0);  // the bytes of each needed column's blocks
        for (size_t k = 0; nn && k < out.content.size(); ++k) per_pos[k % nn] += out.content[k].size();
        size_t bytes = 0;
        for (size_t i = 0; i < proj.size(); ++i)
            if (ppos[i] < nn) bytes += per_pos[ppos[i]];
        rows.ends.reserve(cells);
        rows.nulls.reserve(cells);
        rows.text.reserve(bytes);
    }
    // The blocks of a group whose rows are all taken go at once: the rows come in line order,
    // group after group, so the cells are never held twice over.
    size_t freed_upto = 0;  // jobs before this one are released
    uint64_t matched = 0, seen = 0;
    std::string scratch;
    for (const auto& mt : out.matches) {
        if ((++seen & 0xFFFF) == 0) qh7::stop::check();
        if (mt.base != qc::QueryOut::JOINED && mt.base > freed_upto) {
            for (size_t k = freed_upto; k < mt.base && k < out.content.size(); ++k) {
                std::string().swap(out.content[k]);
                std::vector<std::string_view>().swap(out.cells[k]);
            }
            freed_upto = mt.base;
        }
        // the label row is a structured row; a row read from its lines is always data
        if (drop_first && mt.base == 0 && mt.row == 0) continue;
        bool ok = true;
        for (size_t i = 0; i < conds.size() && ok; ++i) ok = text_holds(conds[i], out.read(mt, cpos[i], scratch));
        if (!ok) continue;
        ++matched;
        for (size_t i = 0; i < proj.size(); ++i) {
            qc::CellText c = out.read(mt, ppos[i], scratch);
            rows.add(c.text, c.null);
        }
    }
    fill_stats(matched);
    if (held) held->matched = matched;
}

void rows_of_groups(ScanCells& c) {
    if (!c.by_groups) return;
    ScanRows& rows = c.rows;
    rows.clear();
    rows.width = c.ppos.size();
    const size_t nn = c.out.needed.size();
    std::vector<std::vector<std::string_view>> cells(c.ppos.size());
    std::string scratch;
    uint64_t seen = 0;
    for (const ScanCells::Group& g : c.groups) {
        for (size_t i = 0; i < c.ppos.size(); ++i) qc::core::payload_cells(c.out.content[g.base + c.ppos[i]], cells[i]);
        for (uint64_t k = 0; k < g.count(); ++k) {
            if ((++seen & 0xFFFF) == 0) qh7::stop::check();
            const uint64_t r = g.row(c.picks, k);
            for (size_t i = 0; i < c.ppos.size(); ++i) {
                qc::CellText t = qc::read_cell(cells[i][size_t(r)], c.last[i], scratch);
                rows.add(t.text, t.null);
            }
        }
        for (size_t k = 0; k < nn; ++k) std::string().swap(c.out.content[g.base + k]);
    }
    c.groups.clear();
    std::vector<uint64_t>().swap(c.picks);
    c.by_groups = false;
}

void scan_qcolumnar(const Archive& a, const QcolInfo& info, const std::vector<qc::Pred>& preds,
                    const std::vector<TextCond>& conds, const std::vector<uint64_t>& projection,
                    uint64_t block_ceiling, ScanRows& rows, ScanStats& stats, long workers) {
    scan_impl(a, info, preds, conds, projection, block_ceiling, rows, nullptr, stats, workers);
}

void scan_qcolumnar_cells(const Archive& a, const QcolInfo& info, const std::vector<qc::Pred>& preds,
                          const std::vector<TextCond>& conds, const std::vector<uint64_t>& projection,
                          uint64_t block_ceiling, ScanCells& cells, ScanStats& stats, long workers) {
    scan_impl(a, info, preds, conds, projection, block_ceiling, cells.rows, &cells, stats, workers);
}

}  // namespace qh7::reader
