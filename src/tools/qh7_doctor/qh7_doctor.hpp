// Savings scan: bounded leading samples of files, one file's measurement through the
// pipeline (behind an interface the binding fills), the lines of its table and totals, and
// the pieces of its HTML page.
#pragma once
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qh7::doctor {

// The extensions of files a scan passes over: those already compressed, archives and media.
inline constexpr const char* SKIP_EXT[] = {".gz",  ".zst", ".xz",  ".zip", ".bz2", ".7z",  ".qh7",  ".png",
                                           ".jpg", ".jpeg", ".mp4", ".pdf", ".gif", ".woff", ".woff2"};

// The files a scan measures under `root`: each folder's names in the interpreter's order
// (tools_walk.hpp), less those `skipped` refuses (asked of each name in turn) and those that
// are no regular file (links followed; one that cannot be looked at is none) or hold no byte,
// until `limit` are found (the first is taken before the limit is looked at).
std::vector<std::string> candidates(const std::string& root, long long limit,
                                    const std::function<bool(const std::string& name)>& skipped);

struct Sample {
    std::string data;
    uint64_t size = 0;  // the file's size when the sample was read
};

// At most `limit` leading bytes of the file (none for limit <= 0), cut just after the last line
// feed when the file goes on beyond the sample and that line feed is not its first byte.
Sample read_sample(const std::string& path, long long limit);

// The page around its inserted values (texts already escaped, numbers already formatted).
struct Page {
    std::string folder, sample_mb, total_gb, after_gb, yearly, rate, rows;
};
std::string render_page(const Page& p);

// What the pipeline did with a sample: encoded and verified, refused by the verify gate, or
// failed with an error (`error`: the error's kind).
struct Encoded {
    enum Kind { Ok, Refused, Failed } kind = Ok;
    std::string error;
};

// The pipeline as a measurement uses it: the folder for temporary files (asked for once the
// sample is read), the codec choice for the sample file (the caller keeps what it chose) and
// the encode of the sample into the archive file.
struct MeasureIo {
    std::function<std::string()> temp_dir;
    std::function<void(const std::string& sample)> select;
    std::function<Encoded(const std::string& sample, const std::string& archive)> compress;
};

// One file's measurement: the file's size, and either the note of why there is no ratio or the
// sample's size, the archive's size and its codec-id byte (-1 for an archive of 4 bytes or less).
struct Measured {
    uint64_t size = 0;
    std::optional<std::string> error;
    size_t sample = 0;
    long long out = 0;
    int id = -1;
    double ratio() const { return out == 0 ? 0.0 : double(sample) / double(out); }
};

// Reads the sample (read_sample), writes it to a new temporary file in io.temp_dir(), has the
// codec chosen and the sample encoded into a second one there, and measures the archive. Both
// temporary files are gone when it returns, however it ends. OSError when the file cannot be
// read or the temporaries made.
Measured measure(const std::string& path, long long limit, const MeasureIo& io);

// A line of the scan's table: the file's name (already cut to 50 characters), its size (already
// grouped), and the note of a failure or the codec, ratio and whether the archive only ties xz.
struct TableRow {
    std::string name, size;
    std::optional<std::string> error;
    std::string codec;
    double ratio = 0;
    bool raw_fallback = false;
};
std::string table_header();
std::string table_line(const TableRow& r);
// The two lines after the table: what was scanned in how long, and the projection.
std::string scanned_line(size_t files, double total_bytes, double elapsed, std::string_view sample_mb);
std::string projected_line(double after_bytes, std::string_view yearly, std::string_view rate);

// A row of the page's table, its texts already HTML-escaped (`least`: the bytes measured, the
// smaller of the sample and the file).
struct PageRow {
    std::string file, size;
    std::optional<std::string> error;
    std::string codec;
    double ratio = 0;
    bool raw_fallback = false;
    std::string least;
};
std::string page_rows(const std::vector<PageRow>& rows);

}  // namespace qh7::doctor
