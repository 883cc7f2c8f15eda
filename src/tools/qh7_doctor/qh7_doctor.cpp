/*
 * Finds the files a scan measures, reads a bounded leading sample of each, and measures one file
 * without the interpreter: the sample goes to a temporary file, the codec choice and the encode
 * come back through the MeasureIo callbacks, and the archive is read back for its size and codec
 * byte. The remaining functions only assemble text: fixed-width table lines and totals for the
 * terminal, and an HTML page whose inserted values arrive already escaped and formatted. Fd and
 * TempFile close the descriptor and unlink the temporaries on every way out, including when an
 * exception propagates.
 */
#include "qh7_doctor.hpp"
#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <algorithm>
#include "common/errors.hpp"
#include "common/paths.hpp"
#include "common/fileio.hpp"
#include "common/textfmt.hpp"
#include "common/tmpwrite.hpp"
#include "common/workfile.hpp"
#include "tools/tools_walk.hpp"

namespace qh7::doctor {

namespace {
// Owns a descriptor for one scope; a negative value from a failed open is left alone, so
// read_sample can throw at any step after the open without leaking it.
struct Fd {
    int fd;
    ~Fd() {
        if (fd >= 0) ::close(fd);
    }
};
// A temporary file removed when the measurement ends, however it ends.
struct TempFile {
    // An empty path means nothing was made, so nothing is unlinked.
    std::string path;
    ~TempFile() {
        if (!path.empty()) ::unlink(path.c_str());
    }
};
}  // namespace

std::vector<std::string> candidates(const std::string& root, long long limit,
                                    const std::function<bool(const std::string& name)>& skipped) {
    std::vector<std::string> out;
    tools::walk(root, [&](const std::string& dir, const std::vector<std::string>& files) {
        // A copy, because the walk hands the names as const and they must be sorted.
        std::vector<std::string> names = files;
        std::sort(names.begin(), names.end(),
                  [](const std::string& a, const std::string& b) { return tools::text_less(a, b); });
        for (const std::string& n : names) {
            if (skipped(n)) continue;
            std::string p = paths::join(dir, n);
            struct stat st;
            // one that cannot be looked at is no file to measure
            if (::stat(p.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_size == 0) continue;
            out.push_back(std::move(p));
            // Returning false stops the walk: with limit 3 the third push ends it, and with a
            // limit of 0 or less the first one does.
            if ((long long)out.size() >= limit) return false;
        }
        return true;
    });
    return out;
}

Sample read_sample(const std::string& path, long long limit) {
    Fd f{::open(path.c_str(), O_RDONLY | O_CLOEXEC)};
    if (f.fd < 0) throw OSError(errno, path);
    struct stat st;
    if (::fstat(f.fd, &st) != 0) throw OSError(errno, path);
    if (S_ISDIR(st.st_mode)) throw OSError(EISDIR, path);
    Sample s;
    s.size = uint64_t(st.st_size);
    // A negative or zero limit gives want 0, so the loop never runs and the sample is empty.
    uint64_t want = limit <= 0 ? 0 : uint64_t(limit);
    // Room for what the file holds now; a file that grows is still read only up to the limit.
    s.data.resize(size_t(std::min<uint64_t>(want, s.size)));
    size_t got = 0;
    while (got < want) {
        // The buffer is full but want is not reached only when the file grew after fstat; it then
        // grows in 1 MiB steps capped at want, e.g. 100 bytes read of an 8 MiB limit grows it to
        // 100 + 1048576.
        if (got == s.data.size()) s.data.resize(size_t(std::min<uint64_t>(want, got + (1u << 20))));
        ssize_t n = ::read(f.fd, s.data.data() + got, s.data.size() - got);
        if (n < 0) {
            if (errno == EINTR) continue;
            throw OSError(errno, path);
        }
        // End of file, reached early when the file is smaller than the limit or shrank while being
        // read.
        if (n == 0) break;
        got += size_t(n);
    }
    // Drops the unread tail, so data.size() is the count of bytes actually read.
    s.data.resize(got);
    // Only a sample shorter than the file is cut: for the 10 bytes "ab\ncd\nefgh" the last line
    // feed is at 5, giving 6 bytes. A sample with no line feed, or whose only one is at byte 0, is
    // kept whole.
    if (s.size > s.data.size()) {
        size_t lf = s.data.rfind('\n');
        if (lf != std::string::npos && lf > 0) s.data.resize(lf + 1);
    }
    return s;
}

// Page fields go in verbatim with no escaping here, so the caller must escape every text.
std::string render_page(const Page& p) {
    std::string s;
    s += "<!DOCTYPE html><html><head><meta charset=\"utf-8\"><title>QH-7 savings scan</title>\n<style>";
    s += "body{font:14px/1.5 system-ui,sans-serif;max-width:900px;margin:2rem auto;color:#1b2733}\n"
         "table{border-collapse:collapse;width:100%;font-size:13px}td,th{border:1px solid #d4dde5;padding:.3rem "
         ".5rem;text-align:left}\n"
         ".tot{background:#f2f7fb;border:1px solid #d4dde5;border-radius:8px;padding:1rem;margin:1rem 0}";
    s += "</style></head><body>\n<h1>QH-7 savings scan \u2014 ";
    s += p.folder;
    s += "</h1>\n<p>Every ratio below was <b>measured</b>: the first ";
    s += p.sample_mb;
    s += " MB of each file was compressed\nthrough QH-7's verified pipeline (byte-exact gate). File-level totals are\n"
         "<b>extrapolated</b> from the measured sample ratio. Files where QH-7 only ties xz are shown, not "
         "hidden.</p>\n<div class=\"tot\"><b>";
    s += p.total_gb;
    s += " GB scanned</b> \u2192 projected <b>";
    s += p.after_gb;
    s += " GB</b> after QH-7\n\u2192 <b>~$";
    s += p.yearly;
    s += "/yr</b> storage saved at $";
    s += p.rate;
    s += "/GB-month (<i>rate is an assumption \u2014 your bill may differ</i>)</div>\n<table><tr><th>file</th><th>"
         "bytes</th><th>codec</th><th>sample ratio</th><th>provenance</th></tr>";
    s += p.rows;
    s += "</table>\n</body></html>";
    return s;
}

// Ratio inputs: m.sample is the bytes written to the temporary file, not the file's size, so an
// 8388608-byte sample encoded into 2097152 bytes gives ratio() 4.0.
Measured measure(const std::string& path, long long limit, const MeasureIo& io) {
    Sample smp = read_sample(path, limit);
    Measured m;
    m.size = smp.size;
    const std::string temp_dir = io.temp_dir();
    TempFile src{io::make_temp_path(temp_dir)};
    // Declared after src, so it is unlinked first.
    TempFile out{io::make_temp_path(temp_dir, "tmp", ".qh7")};
    // The sample goes to a file of its own because select and compress take paths, not bytes.
    io::write_atomic(src.path, smp.data);
    // The choice must come before the encode; it stays with the caller, since select returns
    // nothing.
    io.select(src.path);
    Encoded e = io.compress(src.path, out.path);
    // On either failure sample and out stay 0, so ratio() reads 0.0.
    if (e.kind == Encoded::Refused) {
        m.error = "did not verify (gate refused)";
        return m;
    }
    if (e.kind == Encoded::Failed) {
        m.error = e.error;
        return m;
    }
    std::string arc = io::read_file(out.path);
    m.sample = smp.data.size();
    m.out = (long long)arc.size();
    // Byte 4 of the archive is taken as the codec id; the uint8_t cast keeps it 0..255, and a
    // shorter archive leaves -1.
    if (arc.size() > 4) m.id = uint8_t(arc[4]);
    return m;
}

// The widths 50, 10, 9 and 12 match those table_line pads to.
std::string table_header() {
    return fmt::left("file", 50) + " " + fmt::right("size", 10) + " " + fmt::right("codec", 9) + " " +
           fmt::right("sample ratio", 12) + "  note";
}

std::string table_line(const TableRow& r) {
    std::string head = fmt::left(r.name, 50) + " " + fmt::right(r.size, 10) + " ";
    // A failed row shows dashes in the codec and ratio columns and puts the error text in the
    // note.
    if (r.error) return head + fmt::right("-", 9) + " " + fmt::right("-", 12) + "  " + *r.error;
    std::string note = r.raw_fallback ? "ties xz -- no structural win" : "measured";
    // The ratio is padded to 11 and then followed by "x", which fills the header's 12 columns.
    return head + fmt::right(r.codec, 9) + " " + fmt::right(fmt::fixed(r.ratio, 2), 11) + "x  " + note;
}

std::string scanned_line(size_t files, double total_bytes, double elapsed, std::string_view sample_mb) {
    // Bytes over 1e9 give decimal gigabytes to three places, and the elapsed seconds are shown
    // with no decimals.
    std::string s = "\nscanned " + std::to_string(files) + " file(s), " + fmt::fixed(total_bytes / 1e9, 3) + " GB in " +
                    fmt::fixed(elapsed, 0) + "s (sample=";
    s += sample_mb;
    s += " MB/file -- ratios measured, totals extrapolated)";
    return s;
}

std::string projected_line(double after_bytes, std::string_view yearly, std::string_view rate) {
    std::string s = "projected after QH-7: " + fmt::fixed(after_bytes / 1e9, 3) + " GB  -> ~$";
    s += yearly;
    s += "/yr storage at $";
    s += rate;
    s += "/GB-mo (assumption)";
    return s;
}

// Row texts are inserted verbatim; least is used only for rows that neither failed nor fell back
// to the raw tie.
std::string page_rows(const std::vector<PageRow>& rows) {
    std::string body;
    for (const PageRow& r : rows) {
        body += "<tr><td>" + r.file + "</td><td>" + r.size + "</td>";
        if (r.error) {
            body += "<td>-</td><td>-</td><td>" + *r.error + "</td>";
        } else {
            std::string prov =
                r.raw_fallback ? "ties xz \u2014 no structural win" : "measured on first " + r.least + " bytes";
            body += "<td>" + r.codec + "</td><td>" + fmt::fixed(r.ratio, 2) + "x</td><td>" + prov + "</td>";
        }
        body += "</tr>";
    }
    return body;
}

}  // namespace qh7::doctor
