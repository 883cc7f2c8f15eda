/*
 * Helpers for a command that writes one self-contained HTML page from a data file or an archive.
 * Encoders (base64, ASCII-only JSON strings, placeholder substitution) prepare the embedded
 * payload and the page template, while the whitespace and name helpers derive column labels and a
 * title. POSIX readers fetch the first two lines of a file or copy it without its first line, and
 * delimiter probes either vote on a separator from those two lines or find a byte absent from the
 * whole file. Documents become tab-separated tables that table_text writes and table_rows reads,
 * and bundle_rows gathers them per file.
 */
#include "qh7_page.hpp"
#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include "common/errors.hpp"
#include "common/fileio.hpp"
#include "common/textfmt.hpp"
#include "common/tmpwrite.hpp"

namespace qh7::page {

// Standard padded base64: each full 3-byte group gives 4 characters, and a tail of 1 or 2 bytes is
// zero-extended and padded with "==" or "=". For example, "Ma" is 0x4d6100, whose 6-bit groups 19,
// 22 and 4 give "TWE=".
std::string base64(std::string_view data) {
    static const char A[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    // Exact output size: 4 characters per started group of 3 bytes.
    out.reserve((data.size() + 2) / 3 * 4);
    const auto* p = reinterpret_cast<const unsigned char*>(data.data());
    size_t n = data.size(), i = 0;
    for (; i + 3 <= n; i += 3) {
        uint32_t v = uint32_t(p[i]) << 16 | uint32_t(p[i + 1]) << 8 | p[i + 2];
        out += A[v >> 18];
        out += A[(v >> 12) & 63];
        out += A[(v >> 6) & 63];
        out += A[v & 63];
    }
    if (n - i == 1) {
        uint32_t v = uint32_t(p[i]) << 16;
        out += A[v >> 18];
        out += A[(v >> 12) & 63];
        out += "==";
    } else if (n - i == 2) {
        uint32_t v = uint32_t(p[i]) << 16 | uint32_t(p[i + 1]) << 8;
        out += A[v >> 18];
        out += A[(v >> 12) & 63];
        out += A[(v >> 6) & 63];
        out += '=';
    }
    return out;
}

// Replaces every occurrence of each key in tpl with its value in one left-to-right pass, so a
// value's text is never scanned again. At a position, the first key in subs order that matches
// wins, not the longest, so keys that share a prefix must be ordered with care. For example,
// "a{x}b" with {"{x}","1"} gives "a1b". Empty keys are ignored.
std::string fill(std::string_view tpl, const std::vector<std::pair<std::string, std::string>>& subs) {
    std::string starts;  // first characters of the keys, for a quick skip
    size_t extra = 0;
    for (auto& [k, v] : subs) {
        if (!k.empty() && starts.find(k[0]) == std::string::npos) starts += k[0];
        // Reserving template size plus all value sizes is only a guess, since a value may be used
        // zero or many times.
        extra += v.size();
    }
    std::string out;
    out.reserve(tpl.size() + extra);
    size_t i = 0;
    while (i < tpl.size()) {
        // Jumps to the next character that could start a key. Text between jumps is copied
        // unchanged.
        size_t j = tpl.find_first_of(starts, i);
        if (j == std::string_view::npos) break;
        out.append(tpl.substr(i, j - i));
        const std::pair<std::string, std::string>* hit = nullptr;
        for (auto& s : subs)
            if (!s.first.empty() && tpl.substr(j, s.first.size()) == s.first) {
                hit = &s;
                break;
            }
        if (hit) {
            out += hit->second;
            i = j + hit->first.size();
        } else {
            out += tpl[j];
            i = j + 1;
        }
    }
    // Copies the tail after the last possible key start, or the whole template when no key can
    // occur.
    if (i < tpl.size()) out.append(tpl.substr(i));
    return out;
}

namespace {
void put_u16(std::string& out, uint32_t u) {
    static const char H[] = "0123456789abcdef";
    out += "\\u";
    out += H[(u >> 12) & 15];
    out += H[(u >> 8) & 15];
    out += H[(u >> 4) & 15];
    out += H[u & 15];
}
}  // namespace

std::string json_string(std::u32string_view s) {
    std::string out = "\"";
    for (char32_t c : s) {
        switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            case '\b': out += "\\b"; break;
            case '\f': out += "\\f"; break;
            default:
                if (c < 0x20 || c == '<' || (c >= 0x7f && c <= 0xffff)) {
                    put_u16(out, uint32_t(c));
                } else if (c > 0xffff) {
                    uint32_t v = uint32_t(c) - 0x10000;
                    put_u16(out, 0xd800 | (v >> 10));
                    put_u16(out, 0xdc00 | (v & 0x3ff));
                } else {
                    out += char(c);
                }
        }
    }
    out += '"';
    return out;
}

std::string json_array(const std::vector<std::u32string>& items) {
    std::string out = "[";
    for (size_t i = 0; i < items.size(); ++i) {
        if (i) out += ", ";
        out += json_string(items[i]);
    }
    out += ']';
    return out;
}

// Treats as whitespace the ASCII controls 0x09–0x0d and 0x1c–0x1f, the space, NEL, NBSP, and the
// listed Unicode space and line or paragraph separators.
bool is_space(char32_t c) {
    return (c >= 0x09 && c <= 0x0d) || (c >= 0x1c && c <= 0x20) || c == 0x85 || c == 0xa0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200a) || c == 0x2028 || c == 0x2029 || c == 0x202f || c == 0x205f || c == 0x3000;
}

// Collapses each run of whitespace into one space and drops leading and trailing whitespace. For
// example, "  a \t b  " becomes "a b".
std::u32string normalise_ws(std::u32string_view s) {
    std::u32string out;
    out.reserve(s.size());
    bool gap = false;
    for (char32_t c : s) {
        if (is_space(c)) {
            // A gap is only remembered after some output, so leading spaces vanish. A trailing gap
            // is never written because no character follows it.
            gap = !out.empty();
            continue;
        }
        if (gap) out += U' ';
        gap = false;
        out += c;
    }
    return out;
}

std::u32string strip(std::u32string_view s) {
    size_t a = 0, b = s.size();
    while (a < b && is_space(s[a])) ++a;
    while (b > a && is_space(s[b - 1])) --b;
    return std::u32string(s.substr(a, b - a));
}

// Accepts a line's fields as column labels only if there are at least two of them and every one,
// once stripped and unquoted, is non-empty and not a number per is_number. Any failing field
// rejects the whole line with nullopt.
std::optional<std::vector<std::u32string>> header_labels(const std::vector<std::u32string>& fields,
                                                         const std::function<bool(const std::u32string&)>& is_number) {
    if (fields.size() < 2) return std::nullopt;
    std::vector<std::u32string> labels;
    for (const std::u32string& f : fields) {
        std::u32string s = strip(f);
        // A field wrapped in double quotes loses the outer pair, and each doubled quote inside
        // becomes one. For example, "x""y" with its outer quotes gives x"y.
        if (s.size() >= 2 && s.front() == U'"' && s.back() == U'"') {
            std::u32string inner;
            for (size_t i = 1; i + 1 < s.size(); ++i) {
                inner += s[i];
                if (s[i] == U'"' && i + 2 < s.size() && s[i + 1] == U'"') ++i;
            }
            s = std::move(inner);
        }
        if (s.empty() || is_number(s)) return std::nullopt;
        labels.push_back(std::move(s));
    }
    return labels;
}

// Index where the extension starts: the last dot, unless there is none or only dots precede it.
// For example, "a.b.csv" gives 3, while ".profile" and "data" give their full length, meaning no
// extension.
size_t ext_start(std::u32string_view name) {
    size_t dot = name.rfind(U'.');
    if (dot == std::u32string_view::npos) return name.size();
    for (size_t i = 0; i < dot; ++i)
        if (name[i] != U'.') return dot;
    return name.size();
}

// Makes a title from a file name: the extension is dropped, underscores and hyphens become spaces,
// and the ends are stripped. For example, "my_data-set.csv" gives "my data set". If nothing is
// left, fallback is used.
std::u32string title_rule(std::u32string_view name, std::u32string_view fallback) {
    std::u32string t(name.substr(0, ext_start(name)));
    for (char32_t& c : t)
        if (c == U'_' || c == U'-') c = U' ';
    t = strip(t);
    return t.empty() ? std::u32string(fallback) : t;
}

namespace {

// Owns one file descriptor, closed on destruction. Copying is deleted so the descriptor is closed
// only once. open and read are retried on EINTR, and any other failure throws OSError naming the
// path.
class Fd {
public:
    Fd(const std::string& path, int flags, mode_t mode = 0666) : path_(path) {
        do fd_ = ::open(path.c_str(), flags | O_CLOEXEC, mode);
        while (fd_ < 0 && errno == EINTR);
        if (fd_ < 0) throw OSError(errno, path);
    }
    ~Fd() {
        if (fd_ >= 0) ::close(fd_);
    }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    size_t read(char* buf, size_t n) {
        for (;;) {
            ssize_t r = ::read(fd_, buf, n);
            // A return of 0 means end of file, which callers use to stop reading.
            if (r >= 0) return size_t(r);
            if (errno != EINTR) throw OSError(errno, path_);
        }
    }

private:
    std::string path_;
    int fd_ = -1;
};

// Read buffer size: 1 MiB per read call.
constexpr size_t CHUNK = 1 << 20;

// End (one past the line end) of the line starting at `from`, or npos when the buffer does
// not show it yet; at the end of the file (`eof`) a line without a line end ends there.
size_t line_end(const std::string& buf, size_t from, bool eof) {
    size_t p = buf.find_first_of("\r\n", from);
    if (p == std::string::npos) return eof ? buf.size() : std::string::npos;
    if (buf[p] == '\n') return p + 1;
    // CRLF counts as one line end, and a lone CR ends a line too.
    if (p + 1 < buf.size()) return p + 1 + (buf[p + 1] == '\n');
    return eof ? p + 1 : std::string::npos;  // a CR at the end: is an LF next?
}

}  // namespace

// Returns the first two lines of a file, each with its line end, reading 1 MiB at a time only
// until the second line's end is known. A missing line comes back empty, so a one-line file gives
// an empty second string.
std::pair<std::string, std::string> read_head(const std::string& path) {
    Fd f(path, O_RDONLY);
    std::string buf;
    bool eof = false;
    size_t e1 = std::string::npos, e2 = std::string::npos;
    std::string chunk(CHUNK, '\0');
    for (;;) {
        // e1 is kept once found. Only the second line's end is searched again after each read.
        if (e1 == std::string::npos) e1 = line_end(buf, 0, eof);
        if (e1 != std::string::npos) e2 = line_end(buf, e1, eof);
        if (e2 != std::string::npos || eof) break;
        size_t n = f.read(chunk.data(), chunk.size());
        // On EOF the loop runs once more, so that a final unterminated line or a trailing CR can
        // be resolved with eof set.
        if (n == 0) eof = true;
        buf.append(chunk.data(), n);
    }
    if (e1 == std::string::npos) e1 = buf.size();
    if (e2 == std::string::npos) e2 = buf.size();
    return {buf.substr(0, e1), buf.substr(e1, e2 - e1)};
}

// Copies src to dst without its first line. The rest is streamed chunk by chunk through a TempFile
// that is committed only after the last byte is written. A file with no line end yields an empty
// output.
void headerless_copy(const std::string& src, const std::string& dst) {
    Fd in(src, O_RDONLY);
    qh7::io::TempFile out(dst);
    std::string buf, chunk(CHUNK, '\0');
    bool eof = false;
    size_t e1;
    for (;;) {
        e1 = line_end(buf, 0, eof);
        if (e1 != std::string::npos) break;
        size_t n = in.read(chunk.data(), chunk.size());
        if (n == 0) eof = true;
        // Keep only a trailing CR of what has been seen: the first line is dropped anyway.
        if (!buf.empty() && buf.back() == '\r') buf = "\r";
        else buf.clear();
        // e1 is measured within this small buffer, so substr(e1) is exactly the data after the
        // first line end.
        buf.append(chunk.data(), n);
    }
    out.write(std::string_view(buf).substr(e1));
    for (;;) {
        size_t n = in.read(chunk.data(), chunk.size());
        if (n == 0) break;
        out.write(std::string_view(chunk.data(), n));
    }
    out.commit();
}

// Tabs, CRs and LFs become spaces, so a field cannot break the tab and newline layout of
// table_text.
std::string clean_field(std::string_view s) {
    std::string out(s);
    for (char& c : out)
        if (c == '\t' || c == '\r' || c == '\n') c = ' ';
    return out;
}

// Writes the header and then each row, one line per record, with fields joined by tabs and each
// line ending in '\n'.
std::string table_text(const std::vector<std::string>& header, const std::vector<std::vector<std::string>>& rows) {
    std::string out;
    auto line = [&](const std::vector<std::string>& fields) {
        for (size_t i = 0; i < fields.size(); ++i) {
            if (i) out += '\t';
            out += clean_field(fields[i]);
        }
        out += '\n';
    };
    line(header);
    for (auto& r : rows) line(r);
    return out;
}

// Parses tab-separated text, skipping the first line as the header. Each later line is split on
// tabs, and only lines with at least two fields are kept, so callers may read f[0] and f[1]. Text
// without any '\n' yields no rows.
std::vector<std::vector<std::string>> table_rows(std::string_view text) {
    std::vector<std::vector<std::string>> rows;
    size_t i = text.find('\n');
    if (i == std::string_view::npos) return rows;
    ++i;
    while (i < text.size()) {
        size_t e = text.find('\n', i);
        std::string_view line = text.substr(i, e == std::string_view::npos ? std::string_view::npos : e - i);
        i = e == std::string_view::npos ? text.size() : e + 1;
        std::vector<std::string> f;
        size_t a = 0;
        for (;;) {
            size_t t = line.find('\t', a);
            f.emplace_back(line.substr(a, t == std::string_view::npos ? std::string_view::npos : t - a));
            if (t == std::string_view::npos) break;
            a = t + 1;
        }
        if (f.size() >= 2) rows.push_back(std::move(f));
    }
    return rows;
}

// Scans the whole file once to record which byte values occur. Any NUL marks it binary and returns
// 0. Otherwise it returns the first candidate byte, in table order, that never appears, or 0 when
// every candidate appears.
char line_table_delimiter(const std::string& path, bool& binary) {
    binary = false;
    bool seen[256] = {};
    io::read_pieces(path, [&](const char* p, size_t n) {
        for (size_t i = 0; i < n; ++i) seen[static_cast<unsigned char>(p[i])] = true;
    });
    if (seen[0]) {
        binary = true;
        return 0;
    }
    static const unsigned char candidates[] = {0x1f, 0x1e, 0x1d, 0x1c, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07,
                                               0x08, 0x0e, 0x0f, 0x10, 0x11, 0x12, 0x13, 0x14, 0x15, 0x16, 0x17,
                                               0x18, 0x19, 0x1a, 0x1b};
    for (unsigned char c : candidates)
        if (!seen[c]) return char(c);
    return 0;
}

bool holds_nul(const std::string& path) {
    bool nul = false;
    io::read_pieces(path, [&](const char* p, size_t n) {
        // After the first NUL the callback stops searching but still receives the remaining
        // pieces.
        if (!nul && std::memchr(p, 0, n)) nul = true;
    });
    return nul;
}

// Picks the delimiter that splits both head lines, line ends trimmed, into the same number of
// fields, more than one. For example, "a,b;c" and "1,2;3" both give 2 for ',' and for ';'. ',' is
// tried first, and ';' does not beat it, because a later delimiter must give strictly more fields.
// It returns 0 when no delimiter qualifies or a line is empty.
char head_delimiter(std::string_view first, std::string_view second) {
    auto body = [](std::string_view l) {
        while (!l.empty() && (l.back() == '\n' || l.back() == '\r')) l.remove_suffix(1);
        return l;
    };
    first = body(first);
    second = body(second);
    if (first.empty() || second.empty()) return 0;
    char best = 0;
    size_t most = 1;
    for (char d : {',', '\t', '|', ';'}) {
        size_t a = size_t(std::count(first.begin(), first.end(), d)) + 1;
        if (a > most && a == size_t(std::count(second.begin(), second.end(), d)) + 1) {
            best = d;
            most = a;
        }
    }
    return best;
}

const char* const USAGE =
    "usage: python -m qh7_page SRC OUT.html [--title TITLE] [--subtitle SUBTITLE]\n"
    "       python -m qh7_page ARCHIVE.qh7 OUT.html   (an existing zstd-profile archive)\n"
    "\n"
    "Writes one self-contained HTML file that embeds the WebAssembly block reader and the\n"
    "archive (base64) and gives a search interface over it: named columns, full-text search,\n"
    "typed filters, a sortable, paginated table and CSV export. It runs entirely in the\n"
    "browser and uploads nothing.\n"
    "\n"
    "\"Download .qh7\" on the page saves the embedded archive. An archive given as SRC is\n"
    "embedded unchanged. A data file is compressed with the queryable zstd profile through\n"
    "the verification gate, and its archive restores the file byte for byte; a label line,\n"
    "told as every reader of the archive tells it, names the columns. A PDF, a Word document\n"
    "or a bundle of them gives the text table extracted from it; the documents themselves\n"
    "are not inside. Only zstd-profile archives are supported.";

// True only for a non-empty string made of ASCII letters, digits, '.' and '-'. Once ok is false it
// stays false.
bool site_ok(std::string_view site) {
    bool ok = !site.empty();
    for (char c : site)
        ok = ok && ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '-');
    return ok;
}

// rest starts as the indices of all words. The first remaining --title and then the first
// remaining --subtitle each take the word after them and are removed with it. For example,
// ["a","--title","T","b"] gives title "T" and rest {0,3}. A flag in the last position sets missing
// and returns at once. A later repeat of a flag is left in rest.
Options take_options(const std::vector<std::optional<std::string>>& words) {
    Options o;
    for (size_t i = 0; i < words.size(); ++i) o.rest.push_back(i);
    for (auto [name, value] : {std::pair{"--title", &o.title}, std::pair{"--subtitle", &o.subtitle}}) {
        auto at = std::find_if(o.rest.begin(), o.rest.end(), [&](size_t w) { return words[w] == name; });
        if (at == o.rest.end()) continue;
        if (at + 1 == o.rest.end()) {
            o.missing = name;
            return o;
        }
        *value = at[1];
        o.rest.erase(at, at + 2);
    }
    return o;
}

// A column count of 0 is shown as "?".
std::string report_line(std::string_view out, int64_t html_bytes, int64_t archive_bytes, size_t cols) {
    return std::string(out) + ": " + fmt::grouped(html_bytes) + " B self-contained (archive " +
           fmt::grouped(archive_bytes) + " B + decoder); " + (cols ? std::to_string(cols) : std::string("?")) +
           " named cols; open it in any browser";
}

// Turns a document's texts, pages for ".pdf" and paragraphs for ".docx", into rows of number and
// text. The extension must match exactly. Empty texts are skipped: PDF rows keep their page
// position, while Word rows are renumbered. For example, ["a","","b"] gives pages 1 and 3 but
// paragraphs 1 and 2. name is only called for the error.
DocumentRows document_rows(std::string_view ext, const std::function<std::vector<std::string>(bool pdf)>& texts,
                           const std::function<std::string()>& name) {
    const bool pdf = ext == ".pdf";
    if (!pdf && ext != ".docx") throw RuntimeError("unsupported document type: " + std::string(ext));
    DocumentRows d;
    d.header = {pdf ? "page" : "paragraph", "text"};
    size_t place = 0;
    for (std::string& t : texts(pdf)) {
        ++place;
        if (!t.empty()) d.rows.push_back({std::to_string(pdf ? place : d.rows.size() + 1), std::move(t)});
    }
    if (d.rows.empty())
        throw RuntimeError("no searchable text in " + name() +
                           " \u2014 it looks scanned/image-only. OCR is out of scope; the file still compresses "
                           "byte-for-byte, it just isn't searchable.");
    return d;
}

// Collects rows of (entry base, number, text) from every .pdf or .docx entry of a bundle. An entry
// is skipped if its path holds a NUL, cannot be stat'ed, or gives no table. Each table file that
// document returns is read through table_rows and then unlinked. The function throws when no entry
// gives a row.
std::vector<std::vector<std::string>> bundle_rows(
    const std::string& folder, const std::vector<std::string>& exts, const std::function<BundleName(size_t entry)>& name_of,
    const std::string& bundle_name, const std::function<std::optional<std::string>(const std::string& file)>& document) {
    std::vector<std::vector<std::string>> rows;
    for (size_t i = 0; i < exts.size(); ++i) {
        if (exts[i] != ".pdf" && exts[i] != ".docx") continue;
        BundleName e = name_of(i);
        // os.path.join: a name that is absolute stands alone
        std::string file = !e.name.empty() && e.name[0] == '/' ? e.name
                           : folder.empty() || folder.back() == '/' ? folder + e.name
                                                                   : folder + "/" + e.name;
        struct stat st;
        if (file.find('\0') != std::string::npos || ::stat(file.c_str(), &st) != 0) continue;
        std::optional<std::string> table = document(file);
        if (!table) continue;
        // Unlinks the table file when this iteration ends, including when reading it throws.
        struct Remove {
            const std::string& path;
            ~Remove() { ::unlink(path.c_str()); }
        } remove{*table};
        for (auto& f : table_rows(io::read_file(*table))) rows.push_back({e.base, f[0], f[1]});
    }
    if (rows.empty())
        throw RuntimeError(bundle_name +
                           " has no searchable documents (PDF/Word with a text layer). Use 'decompress' to get "
                           "the original files back.");
    return rows;
}

}  // namespace qh7::page
