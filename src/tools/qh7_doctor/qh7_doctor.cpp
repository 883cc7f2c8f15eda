#include "qh7_doctor.hpp"
#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include "common/errors.hpp"

namespace qh7::doctor {

namespace {
struct Fd {
    int fd;
    ~Fd() {
        if (fd >= 0) ::close(fd);
    }
};
}  // namespace

Sample read_sample(const std::string& path, long long limit) {
    Fd f{::open(path.c_str(), O_RDONLY | O_CLOEXEC)};
    if (f.fd < 0) throw OSError(errno, path);
    struct stat st;
    if (::fstat(f.fd, &st) != 0) throw OSError(errno, path);
    if (S_ISDIR(st.st_mode)) throw OSError(EISDIR, path);
    Sample s;
    s.size = uint64_t(st.st_size);
    uint64_t want = limit <= 0 ? 0 : uint64_t(limit);
    // Room for what the file holds now; a file that grows is still read only up to the limit.
    s.data.resize(size_t(std::min<uint64_t>(want, s.size)));
    size_t got = 0;
    while (got < want) {
        if (got == s.data.size()) s.data.resize(size_t(std::min<uint64_t>(want, got + (1u << 20))));
        ssize_t n = ::read(f.fd, s.data.data() + got, s.data.size() - got);
        if (n < 0) {
            if (errno == EINTR) continue;
            throw OSError(errno, path);
        }
        if (n == 0) break;
        got += size_t(n);
    }
    s.data.resize(got);
    if (s.size > s.data.size()) {
        size_t lf = s.data.rfind('\n');
        if (lf != std::string::npos && lf > 0) s.data.resize(lf + 1);
    }
    return s;
}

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

}  // namespace qh7::doctor
