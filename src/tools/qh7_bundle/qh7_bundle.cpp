/*
 * Builds and reads the pieces of a bundle container that need no interpreter: the head check and
 * atomic file write, entry naming against the working folder, the manifest shape check, one
 * entry's encode or restore, safe destination folders, and the output lines. encode_entry and
 * restore_entry take an EntryIo whose code callback does the real encode or decode on a temporary
 * archive path. A Temp guard unlinks that path when its block ends, even when the callback throws.
 * make_place and make_dirs_no_links refuse a symbolic link anywhere on the way to a destination,
 * and restore_entry deletes the restored file when its digest does not match.
 */
#include "qh7_bundle.hpp"
#include <cerrno>
#include <algorithm>
#include <climits>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>
#include "common/errors.hpp"
#include "common/fileio.hpp"
#include "common/paths.hpp"
#include "common/sha256.hpp"
#include "common/textfmt.hpp"
#include "common/tmpwrite.hpp"
#include "common/workfile.hpp"

namespace qh7::bundle {

bool is_bundle(std::string_view data, std::string_view magic) {
    return data.size() >= 5 && magic.size() == 4 && data.substr(0, 4) == magic && uint8_t(data[4]) == BUNDLE_ID;
}

std::string entry_name(std::string_view path, std::string_view cwd) {
    // An empty path skips the relative walk and takes its base name directly.
    if (path.empty()) return paths::basename(path);
    // Splits on '/' and drops empty pieces, so "/a//b/" gives {"a","b"}.
    auto parts = [](const std::string& p) {
        std::vector<std::string> out;
        for (size_t i = 0; i < p.size();) {
            size_t j = std::min(p.find('/', i), p.size());
            if (j > i) out.emplace_back(p.substr(i, j - i));
            i = j + 1;
        }
        return out;
    };
    std::string absolute = path[0] == '/' ? paths::normpath(path) : paths::normpath(paths::join(cwd, path));
    std::vector<std::string> start = parts(paths::normpath(cwd)), at = parts(absolute);
    size_t common = 0;
    while (common < start.size() && common < at.size() && start[common] == at[common]) ++common;
    std::string rel;
    // Example: cwd /home/u and path /home/u/d/f share 2 parts, so rel is "d/f". Path /home/v/f
    // gives "../v/f", which becomes "f" below. A path equal to cwd leaves rel empty and gives ".".
    for (size_t k = common; k < start.size(); ++k) rel += rel.empty() ? ".." : "/..";
    for (size_t k = common; k < at.size(); ++k) rel += (rel.empty() ? "" : "/") + at[k];
    if (rel.empty()) return ".";
    if (rel.starts_with("../")) return paths::basename(path);
    return rel;
}

std::string entry_stream(size_t i) { return "e" + std::to_string(i); }

void write_bundle(const std::string& out, std::string_view magic, std::string_view packed) {
    io::TempFile tf(out);
    tf.write(magic);
    tf.write(std::string_view("\x0c", 1));
    tf.write(packed);
    tf.commit();
}

namespace {
[[noreturn]] void malformed() { throw QH7Error("malformed bundle manifest"); }

// A temporary file removed when the step that made it ends, however it ends.
struct Temp {
    std::string path;
    ~Temp() {
        // An empty path means nothing was made. unlink's result is ignored, so a file already gone
        // is harmless.
        if (!path.empty()) ::unlink(path.c_str());
    }
};
}  // namespace

void check_manifest(const json::Node& m) {
    if (!m.is_array()) malformed();
    for (const json::Node& e : m.items) {
        if (!e.is_object()) malformed();
        const json::Node *name = e.find("name"), *sha = e.find("sha256"), *size = e.find("size");
        if (!name || !sha || !size) malformed();
        if (!name->is_string() || !sha->is_string() || !size->is_int()) malformed();
        std::optional<int64_t> v = size->as_int();
        // as_int is empty when the integer does not fit in int64_t, and LLONG_MAX itself is
        // refused.
        if (!v || *v < 0 || *v == LLONG_MAX) malformed();
    }
}

Encoded encode_entry(const std::string& input, const EntryIo& io) {
    Encoded e;
    {
        // The inner block ends the Temp before the input is read, so the temporary goes as soon as
        // its bytes are held.
        Temp tmp{io::make_temp_path(io.temp_dir(), "tmp", ".qh7")};
        io.code(tmp.path);
        e.inner = io::read_file(tmp.path);
    }
    // The input is read after the encode, so size and digest describe the file as it is then.
    std::string raw = io::read_file(input);
    e.size = raw.size();
    e.sha256 = sha256_hex(raw);
    return e;
}

bool inside_folder(std::string_view prefix, std::string_view abs_dst) {
    // Must be strictly longer than the prefix: with prefix "/out/", "/out/" and "/out" both fail.
    return abs_dst.size() > prefix.size() && abs_dst.substr(0, prefix.size()) == prefix &&
           abs_dst.find('\0') == std::string_view::npos;
}

bool make_place(const std::string& base, std::string_view prefix, std::string_view abs_dst, const std::string& file) {
    std::vector<std::string> parts;
    std::string_view rest = abs_dst.substr(prefix.size());
    size_t start = 0;
    // Only pieces followed by '/' are kept, so the final name is left out: "a/b/f" gives
    // {"a","b"}.
    for (size_t k; (k = rest.find('/', start)) != std::string_view::npos; start = k + 1)
        parts.emplace_back(rest.substr(start, k - start));
    if (!make_dirs_no_links(base, parts)) return false;
    struct stat st;
    // A missing file (lstat fails) passes; only a link at the entry's own place is removed.
    if (::lstat(file.c_str(), &st) == 0 && S_ISLNK(st.st_mode) && ::unlink(file.c_str()) != 0)
        throw OSError(errno, file);
    return true;
}

void restore_entry(std::string_view body, const std::string& dst, std::string_view sha256, std::string_view shown,
                   const EntryIo& io) {
    {
        Temp tmp{io::make_temp_path(io.temp_dir(), "tmp", ".qh7")};
        io::write_atomic(tmp.path, body);
        io.code(tmp.path);
    }
    // The whole restored file is read back and hashed; dst is unlinked before the error is raised.
    if (sha256_hex(io::read_file(dst)) != sha256) {
        ::unlink(dst.c_str());
        throw QH7Error("entry " + std::string(shown) + " failed manifest sha256");
    }
}

bool make_dirs_no_links(const std::string& base, const std::vector<std::string>& parts) {
    std::string cur = base;
    for (const std::string& part : parts) {
        // A separator is added only when needed, so an empty base gives the relative path "a".
        if (!cur.empty() && cur.back() != '/') cur += '/';
        cur += part;
        struct stat st;
        if (::lstat(cur.c_str(), &st) != 0) {
            if (errno != ENOENT) throw OSError(errno, cur);
            // EEXIST covers a folder made by someone else between lstat and mkdir; the next lstat
            // checks what is really there.
            if (::mkdir(cur.c_str(), 0777) != 0 && errno != EEXIST) throw OSError(errno, cur);
            if (::lstat(cur.c_str(), &st) != 0) throw OSError(errno, cur);
        }
        // Returning here makes nothing deeper than the link.
        if (S_ISLNK(st.st_mode)) return false;
        if (!S_ISDIR(st.st_mode)) throw OSError(ENOTDIR, cur);
    }
    return true;
}

std::string stopped_note(std::string_view cmd, size_t done, size_t todo) {
    std::string of = std::to_string(done) + " of " + std::to_string(todo);
    if (cmd == "create") return of + " files encoded, nothing written";
    if (cmd == "extract") return of + " entries extracted";
    if (cmd == "verify") return of + " entries checked, nothing verified";
    // Any other command, such as "list", gets an empty note.
    return "";
}

std::string bundle_line(size_t entries, uint64_t total, int64_t written) {
    return "bundle: " + std::to_string(entries) + " entries, " + fmt::grouped_u(total) + " -> " + fmt::grouped(written) +
           " B";
}

std::string verified_note(size_t entries) { return std::to_string(entries) + " entries byte-exact"; }

std::string added_line(std::string_view name, uint64_t size, uint64_t inner, std::string_view domain) {
    std::string s = "  + ";
    s += name;
    s += ": " + fmt::grouped_u(size) + " -> " + fmt::grouped_u(inner) + " B (";
    s += domain;
    s += ")";
    return s;
}

std::string restored_line(std::string_view name, std::string_view size_grouped) {
    std::string s = "  = ";
    s += name;
    s += " (";
    s += size_grouped;
    s += " B, sha256 verified)";
    return s;
}

std::string list_line(std::string_view name, std::string_view size_grouped, std::string_view inner_grouped,
                      std::string_view codec) {
    std::string s = fmt::left(name, 40) + " " + fmt::right(size_grouped, 12) + " -> " + fmt::right(inner_grouped, 10) +
                    " B  ";
    s += codec;
    return s;
}

}  // namespace qh7::bundle
