/*
 * Builds Arrow int64, float64 and UTF-8 columns from a scan's cell texts and hands them over
 * through the Arrow C data interface. A Column appends in row order, starts its validity bitmap at
 * the first null and moves to 64-bit offsets once its text passes INT32_MAX bytes; export_to moves
 * its buffers into a heap block that the array's release callback frees. Cells go through
 * cell_fast, else through the caller's SlowCell on the calling thread. Grouped scans convert each
 * group's slice of each column on workers, redo the declined slices here in row order, then join
 * the slices per column.
 */
#include "qh7_duckdb.hpp"
#include "qh7_duckdb_rows.hpp"
#include "codecs/exact_qcolumnar/exact_qcolumnar.hpp"
#include "codecs/exact_qcolumnar/qcol_core.hpp"
#include "common/errors.hpp"
#include "common/pool.hpp"
#include "common/stop.hpp"
#include "common/utf8.hpp"
#include <algorithm>
#include <atomic>
#include <mutex>
#include <charconv>
#include <climits>
#include <cstring>
#include <new>
#include <system_error>

namespace qh7::arrow {

Column::Column(Kind kind, size_t expected_rows) : kind_(kind) {
    switch (kind) {
    // At least one element is reserved, so there is storage even for a column expected to be
    // empty.
    case Kind::INT64: ints_.reserve(expected_rows ? expected_rows : 1); break;
    case Kind::FLOAT64: doubles_.reserve(expected_rows ? expected_rows : 1); break;
    case Kind::UTF8:
        offsets32_.reserve(expected_rows + 1);
        offsets32_.push_back(0);
        text_.reserve(expected_rows * 8 + 1);
        break;
    }
}

void Column::append_null() {
    if (!has_validity_) {
        // Every row so far holds a value.
        validity_.assign((length_ >> 3) + 1, 0);
        // Example: with 10 rows before the first null, byte 0 becomes 0xFF and byte 1 becomes (1
        // << 2) - 1 = 0x03; bit 10, the new null, stays clear.
        std::memset(validity_.data(), 0xFF, length_ >> 3);
        validity_[length_ >> 3] = uint8_t((1u << (length_ & 7)) - 1);
        has_validity_ = true;
    } else {
        // The new row's byte is added if missing and its bit is left clear, since bits past the
        // last row are always zero.
        set_null();
    }
    ++nulls_;
    // A null still takes a slot: 0, 0.0, or a repeated offset, which reads as an empty string.
    switch (kind_) {
    case Kind::INT64: ints_.push_back(0); break;
    case Kind::FLOAT64: doubles_.push_back(0.0); break;
    case Kind::UTF8:
        if (large_) offsets64_.push_back(int64_t(text_.size()));
        else offsets32_.push_back(int32_t(text_.size()));
        break;
    }
    ++length_;
}

void Column::append_text(std::string_view s) {
    if (has_validity_) set_valid();
    text_.insert(text_.end(), s.begin(), s.end());
    size_t end = text_.size();
    // Every earlier offset is at most INT32_MAX, so copying them into 64-bit ones loses nothing;
    // swapping with an empty vector frees the 32-bit storage.
    if (!large_ && end > size_t(INT32_MAX)) {
        // Past 2 GiB of text: 64-bit offsets from here on.
        offsets64_.reserve(offsets32_.capacity());
        offsets64_.assign(offsets32_.begin(), offsets32_.end());
        std::vector<int32_t>().swap(offsets32_);
        large_ = true;
    }
    if (large_) offsets64_.push_back(int64_t(end));
    else offsets32_.push_back(int32_t(end));
    ++length_;
}

void Column::reserve_rows(size_t rows) {
    // For text only the offsets get room here; the bytes themselves are reserved by reserve_text.
    switch (kind_) {
    case Kind::INT64: ints_.reserve(ints_.size() + rows); break;
    case Kind::FLOAT64: doubles_.reserve(doubles_.size() + rows); break;
    case Kind::UTF8:
        if (large_) offsets64_.reserve(offsets64_.size() + rows);
        else offsets32_.reserve(offsets32_.size() + rows);
        break;
    }
}

void Column::append_column(Column&& more) {
    const size_t n = more.length_;
    if (n == 0) return;
    // The existing rows get set bits as in append_null, so the shifted bits of more can be ORed in
    // after them.
    if (more.has_validity_ && !has_validity_) {
        // every row so far holds a value (as append_null begins the bitmap)
        validity_.assign((length_ >> 3) + 1, 0);
        std::memset(validity_.data(), 0xFF, length_ >> 3);
        validity_[length_ >> 3] = uint8_t((1u << (length_ & 7)) - 1);
        has_validity_ = true;
    }
    if (has_validity_) {
        // The bits of `more` (all set where it has no bitmap) after the first length_ bits, a
        // byte of them at a time; the bitmap keeps one byte for the bit after the last row.
        const size_t want = ((length_ + n) >> 3) + 1;
        if (validity_.size() < want) validity_.resize(want, 0);
        const unsigned shift = unsigned(length_ & 7);
        uint8_t* dst = validity_.data() + (length_ >> 3);
        const size_t nbytes = (n + 7) >> 3;
        // Example: length_ 10, n 11: shift 2, dst starts at byte 1, two source bytes; the second
        // is masked to its low 3 bits, so its spill is zero and nothing lands past byte 2, the
        // last of want = 3.
        for (size_t k = 0; k < nbytes; ++k) {
            uint8_t b = more.has_validity_ ? more.validity_[k] : uint8_t(0xFF);
            if (k + 1 == nbytes && (n & 7)) b &= uint8_t((1u << (n & 7)) - 1);  // no bit past its rows
            dst[k] |= uint8_t(b << shift);
            // the bits that spill into the next byte (none past the last row's byte)
            const uint8_t spill = shift ? uint8_t(b >> (8 - shift)) : uint8_t(0);
            if (spill) dst[k + 1] |= spill;
        }
    }
    nulls_ += more.nulls_;
    switch (kind_) {
    case Kind::INT64:
        if (ints_.empty()) ints_.swap(more.ints_);
        else ints_.insert(ints_.end(), more.ints_.begin(), more.ints_.end());
        break;
    case Kind::FLOAT64:
        if (doubles_.empty()) doubles_.swap(more.doubles_);
        else doubles_.insert(doubles_.end(), more.doubles_.begin(), more.doubles_.end());
        break;
    case Kind::UTF8: {
        // The offsets of more count from its own text start, so each is shifted by base; its
        // offset 0 is skipped because the last existing offset already equals base.
        const size_t base = text_.size();
        text_.insert(text_.end(), more.text_.begin(), more.text_.end());
        // Checked once for the whole appended text, before any shifted offset is stored, so every
        // offset pushed below fits the chosen width.
        if (!large_ && text_.size() > size_t(INT32_MAX)) {
            offsets64_.reserve(offsets32_.size() + n);
            offsets64_.assign(offsets32_.begin(), offsets32_.end());
            std::vector<int32_t>().swap(offsets32_);
            large_ = true;
        }
        for (size_t i = 1; i <= n; ++i) {
            const size_t end = base + size_t(more.large_ ? more.offsets64_[i] : more.offsets32_[i]);
            if (large_) offsets64_.push_back(int64_t(end));
            else offsets32_.push_back(int32_t(end));
        }
        break;
    }
    }
    length_ += n;
    // Resetting more frees whatever its vectors still hold and leaves it a valid empty column with
    // offset 0.
    more = Column(kind_, 0);
}

namespace {

// What an exported array owns: the buffers and the table of their addresses.
struct Owned {
    std::vector<uint8_t> validity;
    std::vector<int64_t> ints;
    std::vector<double> doubles;
    std::vector<int32_t> offsets32;
    std::vector<int64_t> offsets64;
    std::vector<char> text;
    // The address table lives inside Owned, so ArrowArray::buffers stays valid until release_array
    // deletes it.
    const void* buffers[3] = {nullptr, nullptr, nullptr};
};

void release_array(ArrowArray* a) {
    if (!a || !a->release) return;
    // A null release marks the structure released, so a second call returns at once.
    delete static_cast<Owned*>(a->private_data);
    a->private_data = nullptr;
    a->release = nullptr;
}

void release_schema(ArrowSchema* s) {
    if (!s || !s->release) return;
    // The schema owns nothing: its format is a string literal and its name the empty literal, so
    // releasing only marks it.
    s->release = nullptr;
}

}  // namespace

void Column::export_to(ArrowSchema* schema, ArrowArray* array) {
    auto own = std::make_unique<Owned>();
    // Format codes of the C data interface: l int64, g float64, u UTF-8 with 32-bit offsets, U
    // large UTF-8 with 64-bit offsets.
    const char* format = "l";
    int64_t n_buffers = 2;
    own->validity = std::move(validity_);
    if (!has_validity_) own->validity.clear();
    switch (kind_) {
    case Kind::INT64:
        own->ints = std::move(ints_);
        own->ints.reserve(1);
        own->buffers[1] = own->ints.data();
        break;
    case Kind::FLOAT64:
        format = "g";
        own->doubles = std::move(doubles_);
        own->doubles.reserve(1);
        own->buffers[1] = own->doubles.data();
        break;
    case Kind::UTF8:
        n_buffers = 3;
        own->text = std::move(text_);
        own->text.reserve(1);  // never a null address for the data, even when empty
        if (large_) {
            format = "U";
            own->offsets64 = std::move(offsets64_);
            own->buffers[1] = own->offsets64.data();
        } else {
            format = "u";
            own->offsets32 = std::move(offsets32_);
            own->buffers[1] = own->offsets32.data();
        }
        own->buffers[2] = own->text.data();
        break;
    }
    // With no nulls the validity buffer is null, which the interface allows when null_count is 0.
    own->buffers[0] = nulls_ ? own->validity.data() : nullptr;

    *schema = ArrowSchema{format, "", nullptr, ARROW_FLAG_NULLABLE, 0, nullptr, nullptr, &release_schema, nullptr};
    Owned* o = own.release();
    *array = ArrowArray{int64_t(length_), nulls_, 0, n_buffers, 0, o->buffers, nullptr, nullptr, &release_array, o};
    length_ = 0;
    nulls_ = 0;
    has_validity_ = false;
}

ExportedColumn::ExportedColumn(Column& c) : schema_(new ArrowSchema), array_(new ArrowArray) {
    c.export_to(schema_.get(), array_.get());
}

ExportedColumn::~ExportedColumn() {
    if (schema_ && schema_->release) schema_->release(schema_.get());
    if (array_ && array_->release) array_->release(array_.get());
}

// For a structure taken from an ExportedColumn: runs its release unless a consumer already did,
// then deletes the allocation made with new.
void free_schema(ArrowSchema* s) {
    if (!s) return;
    if (s->release) s->release(s);
    delete s;
}

void free_array(ArrowArray* a) {
    if (!a) return;
    if (a->release) a->release(a);
    delete a;
}

namespace {
inline bool ascii_space(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }
inline bool digit(char c) { return c >= '0' && c <= '9'; }

void trim(std::string_view& s) {
    size_t b = 0, e = s.size();
    while (b < e && ascii_space(s[b])) ++b;
    while (e > b && ascii_space(s[e - 1])) --e;
    s = s.substr(b, e - b);
}
}  // namespace

bool parse_int_fast(std::string_view s, int64_t& out) {
    trim(s);
    size_t i = 0, n = s.size();
    bool neg = false;
    if (i < n && (s[i] == '+' || s[i] == '-')) neg = s[i++] == '-';
    if (i >= n || !digit(s[i])) return false;
    uint64_t v = 0;
    // A negative value may reach 2^63, so INT64_MIN parses; the result is formed by unsigned
    // negation below.
    const uint64_t limit = neg ? uint64_t(INT64_MAX) + 1 : uint64_t(INT64_MAX);
    for (; i < n; ++i) {
        char c = s[i];
        // Examples: 1_000 parses as 1000; 1__0 and 1_ fail, and _1 already failed the
        // leading-digit check.
        if (c == '_') {
            // One underscore, between two digits.
            if (i + 1 >= n || !digit(s[i + 1])) return false;
            continue;
        }
        if (!digit(c)) return false;
        uint64_t d = uint64_t(c - '0');
        // Example: 9223372036854775808 fails at its last digit, as v = 922337203685477580 exceeds
        // (limit - 8) / 10 = 922337203685477579; with a minus sign the limit is one higher and it
        // parses.
        if (v > (limit - d) / 10) return false;  // beyond int64: the interpreter says how
        v = v * 10 + d;
    }
    out = neg ? int64_t(0 - v) : int64_t(v);
    return true;
}

bool parse_double_fast(std::string_view s, double& out) {
    trim(s);
    size_t n = s.size(), i = 0;
    // Accepted forms: optional sign, digits with an optional point (5. and .5 both pass), then an
    // optional exponent with digits; anything else, such as inf, nan or 1_0, goes to the
    // interpreter.
    if (i < n && (s[i] == '+' || s[i] == '-')) ++i;
    size_t int_digits = 0, frac_digits = 0;
    while (i < n && digit(s[i])) ++i, ++int_digits;
    if (i < n && s[i] == '.') {
        ++i;
        while (i < n && digit(s[i])) ++i, ++frac_digits;
    }
    if (int_digits + frac_digits == 0) return false;
    if (i < n && (s[i] == 'e' || s[i] == 'E')) {
        ++i;
        if (i < n && (s[i] == '+' || s[i] == '-')) ++i;
        size_t exp_digits = 0;
        while (i < n && digit(s[i])) ++i, ++exp_digits;
        if (!exp_digits) return false;
    }
    if (i != n) return false;
    const char* b = s.data();
    const char* e = b + n;
    // s is non-empty here, because at least one digit was required above.
    if (*b == '+') ++b;  // from_chars takes no plus sign
    auto r = std::from_chars(b, e, out, std::chars_format::general);
    // Overflow and underflow go to the interpreter (inf, 0.0 or a subnormal, as it rounds).
    return r.ec == std::errc() && r.ptr == e;
}

// ---------------------------------------------------------------- the reader's cells

Kind kind_of(Word w) { return w == Word::INT ? Kind::INT64 : w == Word::DOUBLE ? Kind::FLOAT64 : Kind::UTF8; }

std::vector<Column> fresh_columns(const std::vector<Word>& words, size_t rows) {
    std::vector<Column> v;
    v.reserve(words.size());
    for (Word w : words) v.emplace_back(kind_of(w), rows);
    return v;
}

bool cell_fast(std::string_view sv, bool null, Word w, bool typed, Column& col, std::string& latin1) {
    // NULL, and in a column its cells type the empty text too (a quoted empty cell)
    if (null || (typed && w != Word::TEXT && sv.empty())) {
        col.append_null();
        return true;
    }
    // The ASCII scan comes first, so plain text skips UTF-8 validation and only ASCII reaches the
    // number parsers.
    bool ascii = true;
    for (char ch : sv)
        if (uint8_t(ch) >= 0x80) {
            ascii = false;
            break;
        }
    if (ascii) {
        if (w == Word::TEXT) {
            col.append_text(sv);
            return true;
        }
        int64_t iv;
        double dv;
        if (w == Word::INT && parse_int_fast(sv, iv)) {
            col.append_int(iv);
            return true;
        }
        if (w == Word::DOUBLE && parse_double_fast(sv, dv)) {
            col.append_double(dv);
            return true;
        }
        // An ASCII cell the parsers decline, such as an empty untyped cell or 1e999, is left to
        // the interpreter.
        return false;
    }
    if (w != Word::TEXT) return false;
    // the text object is the UTF-8 it holds, or one character per byte (Latin-1)
    if (qh7::utf8::valid(sv)) {
        col.append_text(sv);
        return true;
    }
    latin1.clear();
    for (char ch : sv) {
        const uint8_t b = uint8_t(ch);
        if (b < 0x80) {
            latin1.push_back(ch);
        } else {
            // Each byte 0x80 and up becomes two UTF-8 bytes: 0xE9 gives 0xC3 0xA9.
            latin1.push_back(char(0xC0 | (b >> 6)));
            latin1.push_back(char(0x80 | (b & 0x3F)));
        }
    }
    col.append_text(latin1);
    return true;
}

namespace {

// One cell by the fast paths, else by the interpreter's conversion.
inline void cell_any(std::string_view sv, bool null, Word w, bool typed, Column& col, std::string& latin1,
                     bool& overflow, const SlowCell& slow) {
    if (cell_fast(sv, null, w, typed, col, latin1)) return;
    // overflow accumulates across cells, so the slow path records a too-large integer and
    // conversion goes on.
    slow(sv, w, typed, col, overflow);
}

// What Arrow says of a whole number beyond 64 bits, once every cell has parsed.
[[noreturn]] void too_large() { throw qh7::OverflowError("Python int too large to convert to C long"); }

}  // namespace

void build_from_cells(const qh7::reader::ScanCells& sc, size_t j, Word w, bool typed, Column& col,
                      const SlowCell& slow) {
    bool overflow = false;
    std::string latin1;
    const size_t width = sc.rows.width;
    if (w == Word::TEXT) {
        // the cells' bytes, so that the text is made in one piece (a Latin-1 byte may take two)
        size_t bytes = 0;
        // Cells are stored row-major, width per row, so column j of row i is at i * width + j.
        for (uint64_t i = 0; i < sc.matched; ++i) bytes += sc.rows.cell(size_t(i) * width + j).size();
        col.reserve_text(bytes + 1);
    }
    for (uint64_t i = 0; i < sc.matched; ++i) {
        const size_t at = size_t(i) * width + j;
        cell_any(sc.rows.cell(at), sc.rows.nulls[at], w, typed, col, latin1, overflow, slow);
    }
    // Raised only after the loop, so a conversion error from any cell, even a later one, comes
    // first.
    if (overflow) too_large();
}

std::vector<Column> build_from_groups(qh7::reader::ScanCells& sc, const std::vector<Word>& words,
                                      const std::vector<char>& typed, long workers, const SlowCell& slow) {
    namespace qc = qh7::qcol;
    const size_t m = words.size(), G = sc.groups.size(), nn = sc.out.needed.size();
    // parts holds one Column per group and column, at index g * m + j.
    std::vector<Column> parts;
    parts.reserve(G * m);
    for (size_t g = 0; g < G; ++g)
        for (size_t j = 0; j < m; ++j) parts.emplace_back(kind_of(words[j]), 0);
    std::vector<char> again(G * m, 0);  // parts the interpreter must make
    // left[g] counts group g's parts not yet made; the task that takes it to zero frees the
    // group's block contents unless keep[g] says a part must read them again.
    std::unique_ptr<std::atomic<size_t>[]> left(new std::atomic<size_t>[G]);
    std::vector<char> keep(G, 0);  // groups whose blocks a part made again still reads
    for (size_t g = 0; g < G; ++g) left[g].store(m, std::memory_order_relaxed);
    std::mutex keep_mu;
    auto release = [&](size_t g) {
        // Swapping with an empty string frees the storage of the group's needed blocks, nn of them
        // from its base.
        for (size_t k = 0; k < nn; ++k) std::string().swap(sc.out.content[sc.groups[g].base + k]);
    };
    auto make = [&](size_t g, size_t j, bool with_py, bool& overflow) {
        const auto& grp = sc.groups[g];
        std::vector<std::string_view> cells;
        // Column j's block in this group is split into cells, and grp.row maps each picked row k
        // to its cell.
        qc::core::payload_cells(sc.out.content[grp.base + sc.ppos[j]], cells);
        Column& col = parts[g * m + j];
        col = Column(kind_of(words[j]), size_t(grp.count()));
        if (words[j] == Word::TEXT) col.reserve_text(sc.out.content[grp.base + sc.ppos[j]].size() + 1);
        std::string scratch, latin1;
        const bool last = sc.last[j];
        for (uint64_t k = 0; k < grp.count(); ++k) {
            // True at k = 65535, 131071, ..., so the check runs once per 65536 cells.
            if ((k & 0xFFFF) == 0xFFFF) qh7::stop::check();
            qc::CellText t = qc::read_cell(cells[size_t(grp.row(sc.picks, k))], last, scratch);
            if (with_py) {
                cell_any(t.text, t.null, words[j], typed[j], col, latin1, overflow, slow);
            } else if (!cell_fast(t.text, t.null, words[j], typed[j], col, latin1)) {
                col = Column(kind_of(words[j]), 0);
                return false;
            }
        }
        return true;
    };
    {
        qh7::parallel_for(G * m, unsigned(std::clamp<long>(workers, 1, 64)), [&](size_t t) {
            const size_t g = t / m, j = t % m;
            bool unused = false;
            if (!make(g, j, false, unused)) {
                // keep[g] is set before this task's own decrement, so the task that finishes the
                // group sees it under the mutex and leaves the blocks.
                again[t] = 1;
                std::lock_guard<std::mutex> lk(keep_mu);
                keep[g] = 1;
            }
            if (left[g].fetch_sub(1) == 1) {
                std::lock_guard<std::mutex> lk(keep_mu);
                if (!keep[g]) release(g);
            }
        });
    }
    // Overflow is raised once per column, after all of its groups, as build_from_cells raises it
    // once per column.
    for (size_t j = 0; j < m; ++j) {
        bool overflow = false;
        for (size_t g = 0; g < G; ++g)
            if (again[g * m + j]) make(g, j, true, overflow);
        if (overflow) too_large();
    }
    for (size_t g = 0; g < G; ++g)
        if (keep[g]) release(g);
    std::vector<Column> out;
    out.reserve(m);
    for (size_t j = 0; j < m; ++j) out.emplace_back(kind_of(words[j]), 0);
    {
        // the largest columns first: the last one to start sets the time
        std::vector<size_t> rows(m, 0), bytes(m, 0), order(m);
        for (size_t j = 0; j < m; ++j) {
            order[j] = j;
            for (size_t g = 0; g < G; ++g) {
                rows[j] += parts[g * m + j].length();
                bytes[j] += parts[g * m + j].text_bytes();
            }
        }
        // The size estimate is text bytes plus 8 per row; the sort is stable, so equal sizes keep
        // column order.
        std::stable_sort(order.begin(), order.end(), [&](size_t a, size_t b) {
            return bytes[a] + 8 * rows[a] > bytes[b] + 8 * rows[b];
        });
        qh7::parallel_for(m, unsigned(std::clamp<long>(workers, 1, 64)), [&](size_t k) {
            const size_t j = order[k];
            // Parts are joined in group order; an empty target takes the first part's buffers by
            // swap, and later parts are appended.
            out[j].reserve_rows(rows[j]);
            if (words[j] == Word::TEXT) out[j].reserve_text(bytes[j] + 1);
            for (size_t g = 0; g < G; ++g) out[j].append_column(std::move(parts[g * m + j]));
        });
    }
    return out;
}

std::vector<Column> build_from_scan(qh7::reader::ScanCells& sc, const std::vector<Word>& words,
                                    const std::vector<char>& typed, long workers, const SlowCell& slow) {
    if (sc.by_groups) return build_from_groups(sc, words, typed, workers, slow);
    std::vector<Column> built = fresh_columns(words, size_t(sc.matched));
    for (size_t j = 0; j < words.size(); ++j) build_from_cells(sc, j, words[j], typed[j], built[j], slow);
    return built;
}

}  // namespace qh7::arrow
