// The numeric engine's command line without the interpreter: which reader a file takes, the
// label line of a text table, the refusals and the result lines.
#include <charconv>
#include "common/errors.hpp"
#include "common/fileio.hpp"
#include "common/tmpwrite.hpp"
#include "engine_coding.hpp"
#include "qh7_optimize.hpp"

namespace qh7::optimize {

const char* const HELP =
    "qh7_optimize \xe2\x80\x94 QH-7 adaptive numeric/columnar compressor with a never-worse\n"
    "guarantee, a brotli back-end, signal predictors, and an auditable BOUNDED (lossy)\n"
    "mode.\n"
    "\n"
    "The gains come from a cheap transform stage (delta, double delta, a fixed-order linear\n"
    "predictor, a sparse spectrum) in front of a strong entropy back-end chosen per column\n"
    "(xz, zstd, bz2, zlib, brotli). The output is never larger than the column's plain varints\n"
    "under the best general-purpose back-end, and signal columns also get a linear-predictive\n"
    "or spectral model.\n"
    "\n"
    "Numeric columns may opt into the bounded mode with --bound F, F a fraction of the column's\n"
    "value range (0.01 = 1 %): values are rounded onto a grid whose step is 2 x F x range, so each\n"
    "comes back within F x range of what it was. The compress line shows the resulting absolute\n"
    "bound (max_err), and a certificate binds it to the exact container bytes. Nothing here is\n"
    "exotic: it is standard signal processing and entropy coding, and the container carries a\n"
    "SHA-256 integrity trailer like the rest of the system.\n"
    "\n"
    "CLI:  qh7-optimize compress  in.npy  out.qh7o  [--bound 0.01]\n"
    "      qh7-optimize decompress in.qh7o out.npy\n"
    "      qh7-optimize verify     in.qh7o\n";

const char* const USAGE = "usage: qh7-optimize compress IN OUT [--bound F] | decompress IN OUT | verify IN";

namespace {
// Matches the ending byte for byte and is case-sensitive. "IN.NPY" therefore does not match ".npy"
// and falls through to Source::Bytes.
bool ends_with(std::string_view s, std::string_view suffix) {
    return s.size() >= suffix.size() && s.compare(s.size() - suffix.size(), suffix.size(), suffix) == 0;
}
}  // namespace

// The reader is chosen only from the path's ending. Anything else, including a path with no
// extension, is read as raw bytes, one value per byte.
Source source_of(std::string_view path) {
    if (ends_with(path, ".npy")) return Source::Npy;
    if (ends_with(path, ".csv") || ends_with(path, ".txt")) return Source::Text;
    return Source::Bytes;
}

// Keeps the text up to the first newline, then cuts it at the first '#'. Each comma-separated
// field has spaces and tabs trimmed from both ends, plus a trailing '\r' so CRLF files work. Empty
// fields stay in the result but never count as text. Example: "time, value\r\n1,2" gives ["time",
// "value"], while "1, 2.5" gives an empty list because both fields read as numbers.
std::vector<std::string> label_fields(std::string_view head, const std::function<bool(std::string_view)>& is_number) {
    std::string_view line = head.substr(0, head.find('\n'));
    line = line.substr(0, line.find('#'));
    std::vector<std::string> fields;
    bool any_text = false;
    size_t at = 0;
    // A line without commas yields one field, and a trailing comma yields a final empty field.
    for (;;) {
        size_t comma = line.find(',', at);
        std::string_view f = line.substr(at, comma == std::string_view::npos ? std::string_view::npos : comma - at);
        while (!f.empty() && (f.front() == ' ' || f.front() == '\t')) f.remove_prefix(1);
        while (!f.empty() && (f.back() == ' ' || f.back() == '\t' || f.back() == '\r')) f.remove_suffix(1);
        fields.emplace_back(f);
        if (!f.empty() && !is_number(f)) any_text = true;
        if (comma == std::string_view::npos) break;
        at = comma + 1;
    }
    // If the first line is all numbers or blank, there are no labels, so the loader skips no rows.
    if (!any_text) return {};
    return fields;
}

std::vector<std::string> label_names(const std::string& path, const std::function<bool(std::string_view)>& is_number) {
    std::string head;
    try {
        // Only a bounded head of the file is read, so a large table is not read in full just to
        // find its label line.
        head = io::read_range(path, 0, 65536);
    } catch (const OSError&) {
        return {};  // the loader reports a file it cannot read
    }
    return label_fields(head, is_number);
}

// Range check for a one-byte container field. Values such as 256 or -1 raise StructError instead
// of wrapping around.
int ubyte_field(int64_t v) {
    if (v < 0 || v > 255) throw StructError("ubyte format requires 0 <= number <= 255");
    return int(v);
}

// std::to_chars writes at most 20 characters for an int64 (INT64_MIN is the longest), so the
// 24-byte buffer always fits. The reserve of 8 bytes per value is only a sizing hint.
std::string text_lines(const int64_t* v, size_t n) {
    std::string out;
    out.reserve(n * 8);
    char buf[24];
    for (size_t i = 0; i < n; ++i) {
        auto r = std::to_chars(buf, buf + sizeof buf, v[i]);
        out.append(buf, size_t(r.ptr - buf));
        out.push_back('\n');
    }
    return out;
}

// value and index arrive already formatted by the caller (a repr and an index text). The function
// never returns.
void refuse_inexact(const std::string& value, const std::string& index) {
    throw ValueError("qh7_optimize: lossless mode keeps int64 values exactly; value " + value + " at index " + index +
                     " is not an int64 (compress floats with --bound F)");
}

void refuse_unbounded(int64_t certified, const std::string& worst) {
    throw ValueError("qh7_optimize: bounded mode cannot keep max_abs_error " + std::to_string(certified) +
                     " on these values: the decoded integers differ from them by up to " + worst +
                     " (scale fractional data to integers first)");
}

const char* mode_name(const Info& i) { return i.bounded ? "bounded" : "lossless"; }

// Indexes METHOD_NAMES and BACKEND_NAMES directly, so i.method and i.backend must be ids the
// decoder has accepted. The output copies the interpreter's dict repr, with single-quoted strings.
std::string info_text(const Info& i) {
    return std::string("{'mode': '") + mode_name(i) + "', 'method': '" + METHOD_NAMES[i.method] + "', 'codec': '" +
           engine::BACKEND_NAMES[i.backend] + "', 'max_abs_error': " + std::to_string(i.max_abs_error()) + "}";
}

std::string certificate_text(const Certificate& c) {
    return "{'mode': '" + c.mode + "', 'max_abs_error': " + std::to_string(c.max_abs_error) + ", 'container_sha256': '" +
           c.container_sha256 + "', 'certificate_sha256': '" + c.certificate_sha256 + "'}";
}

// max_err is appended only in bounded mode. In lossless mode max_abs_error() is 0 and is left off
// the line.
std::string compress_line(const std::string& out, size_t bytes, const Info& i) {
    std::string line = "wrote " + out + "  " + std::to_string(bytes) + " bytes  method=" + METHOD_NAMES[i.method] +
                       " codec=" + engine::BACKEND_NAMES[i.backend] + " mode=" + mode_name(i);
    if (i.bounded) line += " max_err=" + std::to_string(i.max_abs_error());
    return line;
}

// Names are joined with ", ". Example: names ["t", "v"] with 6 values give "label line taken as
// names, not stored: t, v  (6 values follow it, row by row)".
std::string names_line(const std::vector<std::string>& names, size_t values) {
    std::string said;
    for (const std::string& nm : names) said += (said.empty() ? "" : ", ") + nm;
    return "label line taken as names, not stored: " + said + "  (" + std::to_string(values) +
           " values follow it, row by row)";
}

std::string decompress_line(const std::string& out, size_t values, const Info& i) {
    return "wrote " + out + "  " + std::to_string(values) + " values  (" + METHOD_NAMES[i.method] + "/" +
           engine::BACKEND_NAMES[i.backend] + ", " + mode_name(i) + ")";
}

std::string verify_line(size_t values, const Info& i) {
    return "OK  integrity verified  " + std::to_string(values) + " values  " + info_text(i);
}

// Scans every word, so the first "--bound" wins wherever it stands. A word that is no text never
// equals it. The result is the index of the bound's value, which the caller parses.
std::optional<size_t> bound_word(const std::vector<std::optional<std::string>>& words) {
    for (size_t i = 0; i < words.size(); ++i)
        if (words[i] == "--bound") {
            // Example: for the words [compress, a, b, --bound], i is 3 and the size is 4, so 4 >=
            // 4 throws.
            if (i + 1 >= words.size()) throw UsageMistake{"argument --bound: expected one argument"};
            return i + 1;
        }
    return std::nullopt;
}

int command(const std::string& op, const CommandSteps& s) {
    // The same-file check runs before any read or write, so an IN and OUT naming one file stop the
    // program before OUT could replace IN.
    if (op == "compress" || op == "decompress") s.refuse_same_file();
    if (op == "compress") {
        std::vector<std::string> names;
        Restored got;
        std::string blob = s.compress(names, got);  // proven before anything is written
        std::string out = s.path(2);
        io::write_atomic(out, blob);  // a temporary beside OUT, renamed over it
        // the container holds numbers only: the names are said, not kept
        if (!names.empty()) s.print(names_line(names, got.n));
        s.print(compress_line(out, blob.size(), got.info));
        // Only the first 16 hex digits of the certificate digest are shown here; verify prints the
        // whole certificate.
        if (got.info.bounded) s.print("certificate: " + certificate(blob, got.info).certificate_sha256.substr(0, 16) + " ...");
        return 0;
    }
    if (op == "decompress") {
        std::string blob = io::read_file(s.path(1));
        // decode keeps the restored array on the caller's side. values() and write_npy both read
        // that kept array, so decode must run before either.
        Restored got = s.decode(blob);
        std::string out = s.path(2);
        // Any OUT not ending in .npy, including .csv or no extension, is written as one decimal
        // value per line.
        if (source_of(out) == Source::Npy)
            s.write_npy(out);  // format 1.0, '<i8', one dimension
        else
            io::write_atomic(out, text_lines(s.values(), got.n));
        s.print(decompress_line(out, got.n, got.info));
        return 0;
    }
    // verify writes no file; it only decodes, which checks the container, and prints what the head
    // says.
    if (op == "verify") {
        std::string blob = io::read_file(s.path(1));
        Restored got = s.decode(blob);
        s.print(verify_line(got.n, got.info));
        if (got.info.bounded) s.print("bound certificate: " + certificate_text(certificate(blob, got.info)));
        return 0;
    }
    // op_repr gives word 0 as the interpreter writes it, so the message quotes the operation
    // exactly as it was typed.
    throw UsageMistake{"unknown operation " + s.op_repr()};
}

}  // namespace qh7::optimize
