// URL ingest's choices: see qh7_fetch.hpp.
#include "qh7_fetch.hpp"
#include <unistd.h>
#include <algorithm>
#include <cerrno>
#include "common/errors.hpp"
#include "common/paths.hpp"
#include "common/textfmt.hpp"
#include "common/workfile.hpp"
#include "common/url.hpp"
#include "format/codec_table.hpp"

namespace qh7::fetch {

namespace {

// Copies the string and lowers only the bytes 'A' to 'Z'. Every other byte, including the parts of
// multi-byte UTF-8 characters, passes through unchanged.
std::string ascii_lower(std::string s) {
    for (char& c : s)
        if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
    return s;
}

}  // namespace

std::optional<std::string> infer_domain(std::string_view url, std::string_view content_type) {
    // (only ASCII letters lower to the letters of these endings and types)
    std::string path = ascii_lower(qh7::url::split(url).path);
    // Only one trailing ".gz" is set aside. For example, "/d/Sample.VCF.GZ" lowers to
    // "/d/sample.vcf.gz", trims to "/d/sample.vcf" and matches ".vcf".
    if (path.ends_with(".gz")) path.resize(path.size() - 3);
    namespace c = qh7::codecs;
    static constexpr std::pair<std::string_view, const c::Codec*> ENDINGS[] = {
        {".vcf", &c::VCF}, {".ndjson", &c::JSON},    {".jsonl", &c::JSON},
        {".log", &c::LOG}, {".tsv", &c::COLUMNAR}, {".csv", &c::COLUMNAR}};
    for (auto& [ending, codec] : ENDINGS)
        if (path.ends_with(ending)) return std::string(codec->name);
    // The Content-Type is consulted only when no path ending matched, so the extension always
    // wins. It is a substring test, so "text/csv; charset=utf-8" picks COLUMNAR, and "csv" is
    // tested before "ndjson".
    const std::string ct = ascii_lower(std::string(content_type));
    if (ct.find("csv") != std::string::npos) return std::string(c::COLUMNAR.name);
    if (ct.find("ndjson") != std::string::npos) return std::string(c::JSON.name);
    return std::nullopt;
}

std::optional<std::string> header_value(const http::Headers& headers, std::string_view name) {
    auto lower = [](unsigned char c) { return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : char(c); };
    for (const auto& [k, v] : headers) {
        // The lengths are compared first, which keeps name[i] in range in the loop below. When
        // several headers match, the one met first in the container's iteration order is returned.
        if (k.size() != name.size()) continue;
        size_t i = 0;
        while (i < k.size() && lower(k[i]) == lower(name[i])) ++i;
        if (i == k.size()) return v;
    }
    return std::nullopt;
}

std::string label(std::string_view url) {
    const std::string path = qh7::url::split(url).path;
    // For example, the path "/a/b/data.csv" gives "data.csv". A path ending in '/', or an empty
    // path, leaves `last` empty, so the whole URL is the label.
    const size_t k = path.rfind('/');
    std::string last = k == std::string::npos ? path : path.substr(k + 1);
    return last.empty() ? std::string(url) : last;
}

}  // namespace qh7::fetch

namespace qh7::fetch {

http::Request request(std::string url, long timeout, std::optional<std::pair<uint64_t, std::optional<uint64_t>>> range) {
    http::Request rq;
    rq.url = std::move(url);
    rq.headers = {{"User-Agent", "qh7-fetch/1.0"}, {"Accept-Encoding", "identity"}};
    rq.connect_timeout_s = timeout;
    // A single `timeout` serves both for connecting and for the longest wait without a byte.
    rq.stall_timeout_s = timeout;
    rq.range = range;
    return rq;
}

// Callers hold mu_. Each call appends at most 256 KiB, after compacting the buffer so it does not
// grow without bound.
bool Body::pull() {
    if (eof_ || !resp_) return false;
    // When everything is consumed, the buffer is simply cleared. Otherwise the consumed prefix is
    // erased once it reaches 1 MiB: with pos_ at 1,048,576 and 1,200,000 bytes held, 151,424
    // unread bytes move to the front.
    if (pos_ > 0 && pos_ == buf_.size()) {
        buf_.clear();
        pos_ = 0;
    } else if (pos_ >= (size_t(1) << 20)) {
        buf_.erase(0, pos_);
        pos_ = 0;
    }
    size_t old = buf_.size();
    buf_.resize(old + 262144);
    size_t k = 0;
    try {
        k = resp_->read(buf_.data() + old, 262144);
    } catch (const http::Failure& f) {
        // On failure the unread region shrinks back to its old size and the message is kept for
        // why() before rethrowing.
        buf_.resize(old);
        failure_ = f.message();
        throw;
    }
    buf_.resize(old + k);
    received_ += k;
    // A zero-byte read marks the end for good, so later calls return false without reading.
    if (k == 0) eof_ = true;
    return k > 0;
}

bool Body::line(std::string& out) {
    std::lock_guard<std::mutex> lk(mu_);
    size_t scan = pos_;
    while (true) {
        size_t nl = buf_.find('\n', scan);
        if (nl != std::string::npos) {
            out.assign(buf_, pos_, nl + 1 - pos_);
            pos_ = nl + 1;
            return true;
        }
        // The next search starts at the old end, so bytes already searched are not searched again.
        scan = buf_.size();
        size_t before = pos_;
        if (!pull()) {
            // At the end of the body, false comes only when no unread byte is left. Otherwise the
            // remainder is returned as a final line without "\n".
            if (buf_.size() <= pos_) return false;
            out.assign(buf_, pos_, std::string::npos);
            pos_ = buf_.size();
            return true;
        }
        // This shifts `scan` by however far pull moved the data. For example, with pos_ at
        // 1,048,576 and scan at 1,100,000, a compaction leaves scan at 51,424; after a full clear
        // it becomes 0.
        scan -= before - pos_;  // pull may move the unread bytes to the front
    }
}

std::string Body::read(long long n) {
    std::lock_guard<std::mutex> lk(mu_);
    std::string out;
    while (n < 0 || out.size() < size_t(n)) {
        // More is pulled only once the buffer is consumed. With n == 0 the loop never runs and ""
        // is returned.
        if (pos_ == buf_.size() && !pull()) break;
        size_t have = buf_.size() - pos_;
        size_t k = n < 0 ? have : std::min(have, size_t(n) - out.size());
        out.append(buf_, pos_, k);
        pos_ += k;
    }
    return out;
}

uint64_t Body::drain(int fd, int& werr, std::optional<std::string>& failure) {
    std::lock_guard<std::mutex> lk(mu_);
    uint64_t count = 0;
    std::string piece;
    // Bytes already buffered go out first. From then on, 1 MiB pieces are read straight from the
    // response, bypassing buf_.
    if (buf_.size() > pos_) piece.assign(buf_, pos_, std::string::npos);
    pos_ = buf_.size();
    try {
        while (true) {
            if (piece.empty()) {
                piece.resize(size_t(1) << 20);
                size_t k = 0;
                try {
                    k = resp_ ? resp_->read(piece.data(), piece.size()) : 0;
                } catch (const http::Failure& f) {
                    failure_ = f.message();
                    throw;
                }
                piece.resize(k);
                received_ += k;
                if (k == 0) break;
            }
            size_t done = 0;
            while (done < piece.size()) {
                // Short writes resume where they stopped, and EINTR retries the same write.
                ssize_t w = ::write(fd, piece.data() + done, piece.size() - done);
                if (w < 0) {
                    if (errno == EINTR) continue;
                    werr = errno;
                    // The returned count covers only pieces written in full, not a piece that
                    // failed partway.
                    return count;
                }
                done += size_t(w);
            }
            count += piece.size();
            piece.clear();
        }
    } catch (const http::Failure& f) {
        // The break is recorded both in failure_ (inner catch) and in the caller's `failure`, and
        // the bytes written so far are returned.
        failure = f.message();
    }
    return count;
}

void Body::close() {
    std::lock_guard<std::mutex> lk(mu_);
    // With resp_ gone, pull returns false and drain reads zero bytes, so the body reads as ended.
    resp_.reset();
}

std::string interrupted_line(uint64_t received, const std::string& why) {
    return "error: download interrupted after " + fmt::grouped_u(received) + " bytes (" + why + ")";
}

}  // namespace qh7::fetch

namespace qh7::fetch {

int fetch_command(const std::string& url, const std::string& output, const std::optional<std::string>& domain,
                  std::string delim,
                  bool force_buffer, Body& body, const FetchSteps& s) {
    std::optional<std::string> dom = domain;
    if (domain == "auto") dom = s.infer_domain();  // none: chosen once the body is in
    // `force_buffer` sends even a streamable codec down the spill path. An empty `dom` (inference
    // found nothing) also goes there.
    if (dom && s.streamable(*dom) && !force_buffer) {
        s.print("[fetch] streaming " + url + "\n        -> " + output + "   (codec=" + *dom +
                "; raw plaintext never stored)");
        try {
            s.compress_stream(*dom, label(url));
        } catch (...) {
            s.close();
            // Only an interpreter error while the body had broken off becomes status 1 with the
            // interrupted line. Any other error is rethrown.
            if (s.interpreter_error() && body.why()) {
                s.print_err(interrupted_line(body.received(), *body.why()));
                return 1;
            }
            throw;
        }
        s.close();
        return 0;
    }
    s.print("[fetch] codec '" + dom.value_or("auto") +
            "' is not line-streamable; downloading to a temp file, compressing, then deleting it (raw plaintext is on "
            "disk only transiently).");
    // The spill: a work file beside the output (mode 0600), which the next run there removes
    // when this one is killed.
    std::string spill;
    int fd = -1;
    try {
        fd = qh7::io::create_work_file(qh7::io::folder_of(output), ".rawtmp", 0600, spill);
    } catch (...) {
        s.close();
        throw;
    }
    auto remove_spill = [&] { ::unlink(spill.c_str()); };
    try {
        std::optional<std::string> broke;
        int werr = 0;
        uint64_t count = 0;
        // The drain runs inside `unlocked`, so other work proceeds while it waits on the network
        // and the disk.
        s.unlocked([&] { count = body.drain(fd, werr, broke); });
        ::close(fd);
        // Setting fd to -1 keeps the catch below from closing it a second time.
        fd = -1;
        if (broke) {
            s.close();
            remove_spill();
            s.print_err(interrupted_line(body.received(), body.why().value_or("")));
            return 1;
        }
        // A failed write is raised as an OSError naming the spill; the catch removes the file.
        if (werr) throw qh7::OSError(werr, spill);
        s.close();
        s.print("[fetch] downloaded " + fmt::grouped_u(count) + " bytes; compressing\xe2\x80\xa6");
        if (!dom) {
            auto pick = s.auto_select(spill);
            dom = pick.first;
            // The detected delimiter replaces `delim` only when it is present and non-empty.
            if (pick.second && !pick.second->empty()) delim = *pick.second;
            s.print("[auto] selected codec: " + *dom);
        }
        s.compress(*dom, spill, delim);
    } catch (...) {
        // Every failure path closes the response, removes the spill, and rethrows.
        if (fd >= 0) ::close(fd);
        s.close();
        remove_spill();
        throw;
    }
    remove_spill();
    return 0;
}

}  // namespace qh7::fetch
