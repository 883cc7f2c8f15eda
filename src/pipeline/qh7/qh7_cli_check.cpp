// The command line's checks of an archive: see qh7_cli_check.hpp.
#include "qh7_cli_check.hpp"
#include <sys/stat.h>
#include <unistd.h>
#include "common/errors.hpp"
#include "common/trailer.hpp"
#include "common/workfile.hpp"
#include "format/codec_table.hpp"
#include "format/damage_words.hpp"

namespace qh7::cli {

std::string scratch_path(const std::string& at, const char* suffix) {
    // Beside a file, or a name still free; never in the folder of a device (/dev/stdout) or "-".
    struct stat st{};
    const bool near = at != "-" && (::stat(at.c_str(), &st) != 0 || S_ISREG(st.st_mode));
    if (near) {
        try {
            return io::WorkPath::create(io::folder_of(at), suffix).release();
        } catch (const OSError&) {
            // the temporary folder only where nothing beside the file takes one
        }
    }
    return io::WorkPath::create(io::system_temp_dir(), suffix).release();
}

std::string no_archive_line(const std::string& repr, std::string_view head) {
    const std::string_view magic = head.substr(0, 4);
    if (magic == format::MAGIC || magic == format::MAGIC_STREAM) return std::string();
    return "qh7: error: " + repr + qh7damage::no_table(head);
}

void info_command(const std::string& name, const CheckSteps& s) {
    const ArchiveFile f = s.read();
    const Head h = head_of_body(f.body_head);
    const bool has_digest = f.digest.has_value();
    if (!h.archive) throw Exit{s.no_archive_line(), 2};
    if (!has_digest && (h.framed || h.id != trailer::BUNDLE_ID)) throw Exit{std::string("qh7: error: ") + trailer::CUT, 2};
    for (const std::string& line : info_lines(name, f.size, h, has_digest)) s.print(line);
    if (h.id < 0 || !codecs::queryable_id(unsigned(h.id))) {
        s.print("queryable   : no (decompress to reconstruct the original)");
        return;
    }
    try {
        for (const std::string& line : schema_lines(s.schema())) s.print(line);
    } catch (const Exit&) {
        throw;
    } catch (...) {
        // a reader that fails on damage says so; any other failure is reported in the schema's place
        const Failure e = s.failure();
        if (!e.exception) throw;
        if (!e.damage.empty()) throw Exit{"qh7: error: " + e.damage, 2};
        s.print("queryable   : yes, but schema read failed (" + e.kind + ": " + e.message + ")");
    }
}

int integrity_command(const std::string& name, const CheckSteps& s) {
    const ArchiveFile f = s.read();
    if (!f.digest && needs_trailer(f.head)) throw Exit{std::string("qh7: error: ") + trailer::CUT, 2};
    if (!f.digest) {
        std::string line = s.no_archive_line();
        if (!line.empty()) throw Exit{line, 1};
        s.print(no_trailer_line(name));
        return 1;
    }
    const std::string tmp = s.scratch();
    std::string got, fail_kind;
    bool removed = false;
    try {
        s.decompress(tmp);
        got = s.hash(tmp);
    } catch (...) {
        const Failure e = s.failure();
        ::unlink(tmp.c_str());
        removed = true;
        // a closed output (| head) is no fault of the archive: the front door ends quietly
        if (e.broken_pipe) throw;
        if (!e.damage.empty()) throw Exit{"qh7: error: " + e.damage, 2};
        if (!(e.archive_error || e.lzma_error || e.value_error || e.index_error || e.key_error || e.os_error)) throw;
        fail_kind = e.kind;
    }
    if (!removed) ::unlink(tmp.c_str());
    if (!fail_kind.empty()) throw Exit{integrity_fail_line(name, fail_kind), 2};
    bool ok = false;
    std::string line = integrity_line(name, got, *f.digest, ok);
    if (!ok) throw Exit{line, 2};
    s.print(line);
    return 0;
}

}  // namespace qh7::cli
