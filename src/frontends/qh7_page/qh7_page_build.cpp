// The page build (qh7_page.hpp): what goes into the archive a page embeds, how the page heads
// its table, and the page written whole.
#include <cstdlib>
#include "common/errors.hpp"
#include "common/sha256.hpp"
#include "common/tmpwrite.hpp"
#include "common/trailer.hpp"
#include "common/fileio.hpp"
#include "common/utf8.hpp"
#include "frontends/qh7_block/qh7_block.h"
#include "qh7_page.hpp"

namespace qh7::page {

std::u32string fs_text(std::string_view b) {
    std::u32string out;
    out.reserve(b.size());
    for (size_t i = 0, len; i < b.size(); i += len) out.push_back(char32_t(utf8::decode_escaped(b, i, len)));
    return out;
}

std::u32string cell_text(std::string_view b) {
    if (utf8::valid(b)) return fs_text(b);
    std::u32string l;
    for (unsigned char c : b) l.push_back(c);
    return l;
}

int table_head(const std::string& path, std::vector<std::string>& names) {
    int32_t h = qh7q_open(path.c_str());
    if (!h) return -1;
    int r = qh7q_header(h);
    if (r == 1) {
        const int32_t rows = qh7q_rows_in_group(h, 0), nc = qh7q_ncols(h);
        std::vector<uint32_t> offs(size_t(rows > 0 ? rows : 0) + 1);
        std::string bytes;
        for (int32_t c = 0; c < nc && r == 1; ++c) {
            int32_t need = 0;
            int32_t n = rows > 0 ? qh7q_decode_text(h, 0, c, offs.data(), rows + 1, nullptr, 0, &need) : QH7Q_EINVAL;
            if (n == QH7Q_ENEED) {
                bytes.assign(size_t(need > 0 ? need : 1), '\0');
                n = qh7q_decode_text(h, 0, c, offs.data(), rows + 1, reinterpret_cast<uint8_t*>(bytes.data()),
                                     int32_t(bytes.size()), &need);
            } else {
                bytes.clear();
            }
            if (n < 1) r = -1;
            else names.push_back(bytes.empty() ? std::string() : bytes.substr(offs[0], offs[1] - offs[0]));
        }
    }
    qh7q_close(h);
    return r;
}

std::string page_refusal(std::optional<int64_t> codec_id, const std::string& path) {
    if (!codec_id) return "is not an QH-7 archive";
    if (*codec_id == 8 || *codec_id == 11)
        return "is a JSON-lines archive: a page opens table archives (qcolumnar) only; build the page from the "
               "source file instead";
    if (*codec_id != 7) return "is not a queryable table archive (qcolumnar): a page cannot open it";
    std::string why;
    int32_t h = qh7q_open(path.c_str());
    const char* profile = "cannot be opened by the page: it is not of the zstd profile (streams and blocks in "
                          "zstd); build the page from the source file instead";
    if (!h) return qh7q_open_error() == 2 ? "damaged archive: its streams do not fit together" : profile;
    uint8_t* out = nullptr;
    uint32_t len = 0;
    uint8_t want[32];
    int32_t r = qh7q_restore(h, &out, &len);
    if (r == QH7Q_ENOMEM) why = "is too large for the page's block reader";
    else if (r == QH7Q_EXZ) why = profile;
    else if (r != 0) why = "damaged archive: a block disagrees with what the archive records";
    else if (!qh7q_digest(h, want)) why = trailer::CUT;  // every table archive carries its trailer
    else if (sha256_bytes(std::string_view(reinterpret_cast<char*>(out), len)) !=
             std::string_view(reinterpret_cast<char*>(want), 32))
        why = "damaged archive: its content does not match its integrity trailer";
    std::free(out);
    qh7q_close(h);
    return why;
}

void check_archive(std::optional<int64_t> codec_id, const std::string& path, const std::string& name) {
    std::string why = page_refusal(codec_id, path);
    if (why.starts_with("damaged archive: ")) throw QH7Error(why);
    if (!why.empty()) throw QH7Error(name + " " + why);
}

void check_damage(std::optional<int64_t> codec_id, const std::string& path) {
    std::string why = page_refusal(codec_id, path);
    if (why.starts_with("damaged archive: ")) throw QH7Error(why);
}

namespace {

const char* const NO_BINARY =
    " holds binary data (NUL bytes): a page searches the lines of a text file or the rows of a table; no page "
    "was written";

// A temporary file of the build, removed when the scope ends, normally or by an error.
struct Temp {
    BuildCalls& calls;
    std::string path;
    Temp(BuildCalls& c, std::string p) : calls(c), path(std::move(p)) {}
    Temp(const Temp&) = delete;
    Temp& operator=(const Temp&) = delete;
    ~Temp() { release(); }
    void release() noexcept {
        if (path.empty()) return;
        try {
            calls.remove(path);
        } catch (...) {
        }
        path.clear();
    }
};

std::string lower_ascii(std::u32string_view s) {
    std::string out;
    for (char32_t c : s) out += c < 0x80 ? char(c >= 'A' && c <= 'Z' ? c + 32 : c) : '\x80';
    return out;
}

std::u32string u32(std::string_view ascii) { return fs_text(ascii); }

}  // namespace

BuildResult build_page(const BuildInput& in, BuildCalls& calls) {
    std::string_view src = in.src;
    size_t slash = src.rfind('/');
    std::string name_b(slash == std::string_view::npos ? src : src.substr(slash + 1));
    std::u32string name = fs_text(name_b);
    std::string ext = lower_ascii(std::u32string_view(name).substr(ext_start(name)));
    std::optional<std::u32string> title = in.title, subtitle = in.subtitle;
    std::vector<std::u32string> cols;
    std::optional<Temp> doc_table;
    std::vector<std::u32string> forced;  // column names of a document table
    std::string restores;
    bool is_qh7 = src.ends_with(".qh7");
    // The page tells a header row by the readers' rule for a table, whether given as an archive or
    // built here from its source, but not when an archive's schema sidecar says it has none, nor
    // for a document table (its header line is taken off) or a table of lines.
    bool ask_header = false;

    if (is_qh7 && calls.codec_id(in.src) == 12) {
        Table t = calls.bundle(in.src);
        doc_table.emplace(calls, t.path);
        forced = std::move(t.cols);
        if (!title) title = title_rule(name, U"Documents");
        if (!subtitle) subtitle = fs_text("Full-text search across the documents in " + name_b + ".");
        restores = "an archive of the text table extracted from " + name_b + " (the documents themselves are not inside)";
    } else if (ext == ".pdf" || ext == ".docx") {
        Table t = calls.document(in.src);
        doc_table.emplace(calls, t.path);
        forced = std::move(t.cols);
        if (!title) title = title_rule(name, U"Document");
        if (!subtitle) subtitle = fs_text("Full-text search of " + name_b + " \u2014 every page, in one offline file.");
        restores = "an archive of the text table extracted from " + name_b + " (the document itself is not inside)";
    }

    std::string archive;
    std::u32string dl_name;
    {
        if (doc_table) {
            cols = forced;
            Temp copy(calls, calls.make_temp(".tsv"));
            headerless_copy(doc_table->path, copy.path);
            Temp arch(calls, calls.make_temp(".qh7"));
            calls.compress("qcolumnar", copy.path, arch.path, "\t", false);
            archive = io::read_file(arch.path);
            dl_name = name + U".qh7";
        } else if (is_qh7) {
            archive = io::read_file(in.src);
            // an archive that lost its end makes no page that would answer from it
            if (trailer::cut(archive)) throw QH7Error(trailer::CUT);
            ask_header = !calls.headerless(in.src);
            dl_name = name;
            restores = "the archive " + name_b + " itself, unchanged";
        } else {
            // The whole source goes into the archive, so its download restores the file byte for
            // byte, and the page heads and types the table as every door does: by the header rule
            // of the block core, which the page's reader runs too.
            auto [codec, delim] = calls.choose(in.src);
            if (delim.empty()) delim = ",";
            // every line of JSON lines is a record, never a label line
            bool json = codec == "json" || codec == "jsondoc" || codec == "qjson" || codec == "qjson2";
            bool table = codec == "qcolumnar", trial = false;
            if (!table && !json) {
                // Too few lines for codec selection to see a table: a head that one delimiter splits
                // alike is tried as one, and is one when the header rule finds its label line.
                std::pair<std::string, std::string> head = read_head(in.src);
                if (char d = head_delimiter(head.first, head.second)) {
                    table = trial = true;
                    delim = std::string(1, d);
                }
            }
            restores = "an archive that restores " + name_b + " byte for byte";
            Temp arch(calls, calls.make_temp(".qh7"));
            bool binary = false;
            if (table) {
                binary = holds_nul(in.src);
                if (binary) throw ValueError(name_b + NO_BINARY);
                calls.compress("qcolumnar", in.src, arch.path, delim, true);
                std::vector<std::string> names;
                int head = table_head(arch.path, names);
                if (trial && head != 1) {
                    table = false;  // no label line over those few lines: lines of text
                } else {
                    ask_header = true;
                    if (head == 1)
                        for (const std::string& n : names) cols.push_back(cell_text(n));
                }
            }
            if (!table) {
                // The page's block reader opens table archives only: a source that is no table
                // (JSON lines, a log) goes in as a table of one column, each of its lines one
                // cell, so the page searches and shows every line and its archive still
                // restores the file byte for byte. A file of binary data makes no page.
                char d = line_table_delimiter(in.src, binary);
                if (!d)
                    throw ValueError(name_b + (binary ? NO_BINARY : " holds every byte a line could be cut at: a page "
                                                                    "searches the lines of a text file or the rows of a "
                                                                    "table; no page was written"));
                cols.push_back(json ? U"record" : U"line");
                calls.compress("qcolumnar", in.src, arch.path, std::string(1, d), false);
            }
            archive = io::read_file(arch.path);
            dl_name = name + U".qh7";
        }
        // the archive is removed here, then the copy, then the document table
    }
    if (doc_table) doc_table->release();

    if (!title) {
        std::u32string base = dl_name;
        if (base.ends_with(U".qh7")) base.resize(base.size() - 4);
        title = title_rule(base, U"Quarrendel Database");
    }
    std::u32string sub = subtitle.value_or(std::u32string());

    std::string glue = calls.reader_file("qh7_block.js");
    std::string wasm = calls.reader_file("qh7_block.wasm");
    std::string tpl = calls.template_text();
    std::string site = calls.site();

    std::vector<std::pair<std::string, std::string>> subs = {
        {"__NAME__", json_string(dl_name)},
        {"__TITLE__", json_string(*title)},
        {"__SUBTITLE__", json_string(sub)},
        {"__COLS__", json_array(cols)},
        {"__HEADER__", ask_header ? "null" : "false"},
        {"__SITE__", json_string(u32(site))},
        {"__RESTORES__", json_string(fs_text(restores))},
        {"__DATA_B64__", base64(archive)},
        {"__WASM_B64__", base64(wasm)},
        {"/*__GLUE__*/", std::move(glue)},
    };
    BuildResult r;
    {
        std::string page = fill(tpl, subs);
        subs.clear();
        io::TempFile tf(in.out);
        tf.write(page);
        tf.commit();
    }
    r.html_bytes = int64_t(io::file_size(in.out));
    r.archive_bytes = int64_t(archive.size());
    r.dl_name = std::move(dl_name);
    r.cols = std::move(cols);
    return r;
}

}  // namespace qh7::page
