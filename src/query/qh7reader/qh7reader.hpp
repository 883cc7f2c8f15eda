// Reader of queryable archives (qcolumnar and qjson containers): parses the container head and
// stream directory once, keeps the file descriptor and reads blocks with pread, so a reader keeps
// answering after its file is replaced or removed, and many threads can scan one reader at once.
// Plain C++: the bindings live in qh7reader_py.cpp.
#pragma once
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>
#include "codecs/exact_qcolumnar/exact_qcolumnar.hpp"
#include "common/errors.hpp"
#include "common/varint.hpp"
#include "format/qh7_format.hpp"

namespace qh7::reader {

inline constexpr uint8_t ID_QCOLUMNAR = codecs::QCOLUMNAR.id, ID_QJSON = codecs::QJSON.id, ID_QJSON2 = codecs::QJSON2.id;
inline constexpr uint64_t MAX_STREAM_OUT = uint64_t(1) << 30;  // non-block streams
inline constexpr uint64_t MAX_BLOCK_OUT = uint64_t(1) << 28;   // one decoded block

// The file is not a queryable archive; the binding words the message with the path.
struct Refused : Error {
    enum Why { NOT_QH7, NOT_QUERYABLE } why;
    explicit Refused(Why w) : Error("refused"), why(w) {}
};

// The archive as opened: the descriptor, the decoded non-block streams and where the blocks lie.
class Archive {
public:
    // Throws Refused, OSError, or QH7Error for a damaged head or directory. Stream bodies decode
    // under `stream_ceiling` bytes each.
    Archive(const std::string& path, uint64_t stream_ceiling);
    ~Archive();
    Archive(const Archive&) = delete;
    Archive& operator=(const Archive&) = delete;

    bool qjson() const { return codec_id_ == ID_QJSON; }
    // A multi-template archive: every stream, the templates' blocks included, is held decoded.
    bool qjson2() const { return codec_id_ == ID_QJSON2; }
    uint64_t file_size() const { return file_size_; }
    u128 blocks_len() const { return blocks_len_; }
    const std::vector<std::pair<std::string, std::string>>& streams() const { return streams_; }
    // The stored (encoded) length of a stream's body as the directory gives it; 0 when absent.
    u128 stored_size(std::string_view name) const;
    // The stream's bytes, or nullptr.
    const std::string* stream(std::string_view name) const;
    // The stored bytes of a JSON-lines archive's line streams, which a scan reads where its
    // verbatim lines take part: the row modes and the verbatim lines; a multi-template
    // archive's line map, verbatim lines and key order.
    u128 line_stream_bytes() const;
    // Stored bytes of [off, off + clen) of the blocks body (short when the file ends first).
    // ValueError when the range leaves the body.
    std::string read_block(u128 off, u128 clen) const;

private:
    int fd_ = -1;
    uint64_t file_size_ = 0;
    uint8_t codec_id_ = 0;
    u128 blocks_off_ = 0, blocks_len_ = 0;
    std::vector<std::pair<std::string, std::string>> streams_;
    std::vector<std::pair<std::string, u128>> stored_;
};

// The row-group-0 blocks a reader has read, kept so that no block is read twice: the column
// names and the header test read them only when asked, and a scan takes them from here.
// Shared by the reader's scans (locked).
struct FirstBlocks {
    std::mutex mu;
    std::vector<std::string> raw;  // stored bytes, per column, once read
    std::vector<char> have;
    std::vector<std::string> cell;  // the first cell, per column, once decoded
    std::vector<char> have_cell;
    std::vector<char> unreported;  // read for the names or the header test, in no scan's statistics yet
    int header = -1;      // whether the first row is a header (-1: not known yet)
    bool names_known = false;
    std::vector<std::string> names;
};

// What a qcolumnar reader knows once opened (it reads no block to open).
struct QcolInfo {
    qcol::Meta meta;
    std::vector<qcol::Entry> entries;
    std::string bloom;
    std::shared_ptr<FirstBlocks> first;
};
// `headerless`: the table is known to have no header line (its sidecar says so): its first row
// is data and no block is read to tell.
QcolInfo open_qcolumnar(const Archive& a, bool headerless = false);
// Column names: the first row when it is the header (qcol::first_row_is_header), which is then no
// row of any answer; else empty. Reads the group-0 blocks it has not read yet.
std::vector<std::string> column_names(const Archive& a, const QcolInfo& info, uint64_t block_ceiling);

// Whether the first row of the blocks is the header (reads the group-0 blocks the rule asks).
bool first_row_header(const Archive& a, const QcolInfo& info, uint64_t block_ceiling);

// A comparison made by the reader on the read cell, by code point (a NULL cell passes none).
struct TextCond {
    uint64_t col;
    enum Op { GE, LE, EQ } op;
    std::u32string text;
};
bool text_holds(const TextCond& c, const qcol::CellText& cell);

struct ScanStats {
    uint64_t groups_scanned = 0, total_groups = 0, groups_skipped = 0, blocks_read = 0, matched = 0;
    uint64_t verbatim_lines = 0;  // lines outside every row (another field count)
    u128 bytes_read = 0, total_block_bytes = 0;
};
// Rows of a scan, flat: `width` cells per row, as read (quotes removed); `nulls` marks the
// NULL cells.
// The cells of a scan's rows, row after row: their texts back to back (a cell costs its bytes
// and its end, not a string of its own each), and whether each is NULL.
struct ScanRows {
    size_t width = 0;
    std::string text;
    std::vector<uint64_t> ends;  // cell i is text[ends[i - 1] (0 for the first), ends[i])
    std::vector<char> nulls;
    size_t size() const { return ends.size(); }
    std::string_view cell(size_t i) const {
        const uint64_t b = i ? ends[i - 1] : 0;
        return std::string_view(text).substr(size_t(b), size_t(ends[i] - b));
    }
    void add(std::string_view c, bool null) {
        text += c;
        ends.push_back(text.size());
        nulls.push_back(null);
    }
    void clear() {
        text.clear();
        ends.clear();
        nulls.clear();
    }
};
// A scan's cells as the reader hands them to the Arrow bindings without making a text object
// of each (a capsule of this name holds one): the rows matched, `width` cells each.
inline constexpr const char* SCAN_CELLS_CAPSULE = "qh7reader.scan_cells";
struct ScanCells {
    ScanRows rows;
    uint64_t matched = 0;
    // A scan may be held by its row groups instead (`by_groups`): the decoded blocks as they are
    // (not split into cells, not copied into `rows`), for a converter that goes group by group and
    // lets each group's blocks go once it has them.
    struct Group {
        size_t base;   // its first block in `out.content` (then one per needed column)
        uint64_t from, to;  // its rows of the answer: from..to-1 of its blocks, unless `picked`
        size_t picked = SIZE_MAX;  // else those in picks[picked, picked + to - from)
        uint64_t count() const { return to - from; }
        uint64_t row(const std::vector<uint64_t>& picks, uint64_t k) const {
            return picked == SIZE_MAX ? from + k : picks[picked + size_t(k)];
        }
    };
    bool by_groups = false;
    qcol::QueryOut out;
    std::vector<Group> groups;
    std::vector<uint64_t> picks;  // the rows of the groups a predicate thins out, group after group
    std::vector<size_t> ppos;  // for each projected column, its block within a group
    std::vector<char> last;    // for each projected column, whether it is the table's last
};
// The same scan for the Arrow bindings: held by its row groups (ScanCells::by_groups) when it
// has no text comparison of the reader's own and every row is one of the blocks' (no record read
// from verbatim lines), else its rows in `cells.rows`.
void scan_qcolumnar_cells(const Archive& a, const QcolInfo& info, const std::vector<qcol::Pred>& preds,
                          const std::vector<TextCond>& conds, const std::vector<uint64_t>& projection,
                          uint64_t block_ceiling, ScanCells& cells, ScanStats& stats, long workers = 1);
// A scan held by its row groups turned into its rows (`cells.rows`, as scan_qcolumnar gives
// them), each group's blocks let go once its rows are taken; nothing for a scan held by rows.
void rows_of_groups(ScanCells& cells);
// The blocks are read on this thread and decoded on up to `workers` threads.
void scan_qcolumnar(const Archive& a, const QcolInfo& info, const std::vector<qcol::Pred>& preds,
                    const std::vector<TextCond>& conds, const std::vector<uint64_t>& projection,
                    uint64_t block_ceiling, ScanRows& rows, ScanStats& stats, long workers = 1);

// The traits of every column, header row left out: from the archive's "traits" stream when it
// has one that fits, else read from its cells by one scan (`scanned` set).
std::vector<qcol::ColTraits> column_traits(const Archive& a, const QcolInfo& info, uint64_t block_ceiling,
                                           long workers, bool& scanned);

// A stored block checked against the decoded-size ceiling (QH7Error beyond), for block reads
// whose decoding happens elsewhere.
void check_block(std::string_view raw, uint64_t block_ceiling);

// Whether a cell of an int (dec) column passes that column's type test.
bool cell_fits(int coltype, std::string_view cell);

}  // namespace qh7::reader
