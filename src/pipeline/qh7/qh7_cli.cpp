// The qh7 command's compress and decompress: see qh7_cli.hpp.
#include "qh7_cli.hpp"
#include "common/errors.hpp"
#include "common/fileio.hpp"
#include "common/paths.hpp"
#include "common/spool.hpp"
#include "common/stop.hpp"
#include "common/textfmt.hpp"
#include "common/tmpwrite.hpp"
#include "common/workfile.hpp"
#include "format/codec_table.hpp"
#include "format/qh7_format.hpp"
#include "qh7_cli_args.hpp"
#include "qh7_input.hpp"

namespace qh7::cli {

namespace {

namespace c = qh7::codecs;

bool table_codec(const std::string& d) { return d == c::COLUMNAR.name || d == c::QCOLUMNAR.name; }
bool queryable_streamed(const std::string& d) { return d == c::QCOLUMNAR.name || d == c::QJSON.name; }

// A mistake of the writers' said in one line: nesting past the JSON codecs' ceiling is the
// input's limit (status 1), an archive error status 4; anything else passes as it is.
[[noreturn]] void writer_failed(const Pipeline& p) {
    Failure f = p.failure();
    if (f.recursion) throw Exit{"error: " + f.message, 1};
    if (f.archive_error) throw Exit{"error: " + f.message, 4};
    throw;
}

// The delimiter of a table codec named without --delim: found in the input as automatic
// selection finds it (the sniff of its first 64 KiB), and said. Only a regular file is sniffed
// (a pipe or a device is read once, by the codec); one that shows no table keeps the comma.
std::string table_delim(const std::string& domain, const std::string& input, std::string delim, const Pipeline& p) {
    if (input.find('\0') != std::string::npos || qh7::pl::regular_size(input) < 0) return delim;
    std::optional<Pick> fam = p.detect_family(input);
    if (!fam) return delim;  // the codec reports an input it cannot read
    bool found = fam->first == "table" && fam->second;
    if (found) delim = *fam->second;
    p.print("[" + domain + "] delimiter=" + p.repr(delim) +
            (found ? "  (found in the input; --delim sets another)" : "  (no other found in the input; --delim sets one)"));
    return delim;
}

void say_pick(const Pick& pick, const std::string& policy, const Pipeline& p) {
    std::string line = "[auto] selected codec: " + pick.first;
    if (pick.second) line += "  (delimiter=" + p.repr(*pick.second) + ")";
    p.print(line + "  [--optimize " + policy + "]");
}

// A spooled input longer than the spool holds takes the streaming road: the spooled bytes and
// then the rest of the input, each read once, in chunks of bounded size. False when the codec
// needs the whole input in one file (the caller spools the rest, then goes the usual way, as
// for a regular file).
bool stream_spooled(const CompressArgs& a, const std::shared_ptr<qh7spool::InputSpool>& spool, const Pipeline& p) {
    if (a.max_lines) return false;
    std::string domain = a.domain, delim = a.delim;
    if (domain == "auto") {
        Pick pick = p.auto_select(spool->spill_path(), a.optimize);
        // a queryable pick is streamed by its framed kin unless queries are asked for
        bool want_query = a.optimize == "query" || a.keep_queryable;
        std::string dom = want_query ? pick.first : std::string(framed_kin(pick.first));
        if (!p.streamable(dom)) return false;
        say_pick(pick, a.optimize, p);
        domain = dom;
        if (pick.second) delim = *pick.second;
    } else if (!p.streamable(domain)) {
        return false;
    }
    if (!a.stream)
        p.print("[stream] " + a.input + " is no regular file and goes on past " + qh7::fmt::grouped_u(p.spool_limit()) +
                " bytes: streaming it as " + domain);
    try {
        p.compress_stream(domain, StreamSource{"", spool}, delim);
    } catch (const Exit&) {
        throw;
    } catch (...) {
        writer_failed(p);
    }
    return true;
}

}  // namespace

void compress_command(CompressArgs a, const Pipeline& p) {
    // An input that can be read only once (a FIFO, a pipe, "-" for standard input, a device) is
    // read through a spool: one that ends within its limit is compressed from the spooled copy
    // as a regular file of the same bytes would be; a longer one streams (see stream_spooled).
    std::shared_ptr<qh7spool::InputSpool> spool;
    if (qh7spool::needs_spool(a.input)) {
        p.blocking([&] { spool = std::make_shared<qh7spool::InputSpool>(a.input, a.output); });
        const uint64_t limit = p.spool_limit();
        bool ended = false;
        if (a.max_lines && *a.max_lines >= 0) {
            // a line limit takes the first lines only: the rest of the input is never needed
            p.blocking([&] { spool->fill_lines(uint64_t(*a.max_lines)); });
        } else {
            p.blocking([&] { ended = spool->fill(limit == 0 ? 1 : limit); });
            if (!ended) {
                // a named table codec finds its delimiter in the spooled head, as for a file
                if (!a.delim_given && table_codec(a.domain)) {
                    a.delim = table_delim(a.domain, spool->spill_path(), a.delim, p);
                    a.delim_given = true;
                }
                if (stream_spooled(a, spool, p)) return;
                p.blocking([&] { spool->fill(0); });
            }
        }
        a.input = spool->spill_path();
    }
    struct Clear {
        const Pipeline& p;
        ~Clear() { p.clear_reuse(); }
    } clear_reuse{p};
    p.mark_start();
    std::string domain = a.domain, delim = a.delim;
    const std::string& input = a.input;
    const bool chosen = domain == "auto";
    bool stream = a.stream;
    // A queryable table named as such takes the bounded-memory road the same way, where that road
    // writes what was asked for (it has no bloom filters, no zstd-only blocks).
    const bool named_queryable = queryable_streamed(domain) && !a.bloom && a.block_backend == "auto" && !a.quoted;
    // An input the in-memory road cannot hold here several times over takes the streaming road.
    const bool roomless = (chosen || named_queryable) && !stream && !a.in_memory && !a.max_lines &&
                          p.too_large_to_hold(input);
    p.size_to_input(input, stream || roomless);
    if (chosen) {
        if (!stream && !roomless) {
            // The RAW candidate of the whole input does not depend on the codec: it is
            // compressed while the codec is chosen, and the trials pack for this compress too.
            if (!a.max_lines) p.prefetch_raw(input, true);
            p.hint_pack();
        }
        Pick pick = p.auto_select(input, a.optimize);
        say_pick(pick, a.optimize, p);
        domain = pick.first;
        if (pick.second) delim = *pick.second;
    } else if (!a.delim_given && table_codec(domain)) {
        delim = table_delim(domain, input, delim, p);
    }
    if (roomless) {
        // The framed file serves the streamable codecs; a queryable pick keeps its bounded-memory
        // road when the query policy or --keep-queryable asks for it, else its framed kin serves.
        const bool want_query = !chosen || a.optimize == "query" || a.keep_queryable;
        if (!want_query) domain = std::string(framed_kin(domain));
        else if (domain == c::QJSON2.name) domain = c::QJSON.name;  // the streamed queryable road
        if (p.streamable(domain) || queryable_streamed(domain)) {
            stream = true;
            p.print("[auto] " + input + " is more than this machine can hold in memory several times over: "
                    "streaming it as " + domain + " (--in-memory to hold it whole)");
        }
    }
    // the goal "query" keeps the queryable encoding it chose, also where a raw one is smaller
    const bool keep = (chosen && a.optimize == "query") || a.keep_queryable;
    auto write = [&] {
        if (stream) {
            // the multi-template codec reads its input whole: the streamed queryable road is qjson
            if (chosen && domain == c::QJSON2.name) domain = c::QJSON.name;
            const bool queryable = queryable_streamed(domain);
            // An automatic choice keeps the size promise of the in-memory road when the whole
            // input is one chunk: the RAW container when it is smaller than what streaming wrote.
            // (Not for an input streamed for its size: its RAW body alone would be several times it.)
            const bool fallback = chosen && !roomless && !(queryable && keep) && p.one_chunk(input);
            if (fallback) p.prefetch_raw(input, false);
            uint64_t n = queryable ? p.compress_queryable_streaming(domain, input, delim)
                                   : p.compress_stream(domain, StreamSource{input, nullptr}, delim);
            if (fallback) p.stream_raw_fallback(input, n);
        } else {
            p.compress(domain, input, delim, keep, a.quiet);
        }
    };
    try {
        write();
    } catch (const Exit&) {
        throw;
    } catch (...) {
        // The trial saw only the input's head: an automatic pick whose codec refuses the whole
        // input (a JSON line past the head nested deeper than its ceiling) leaves it to the log
        // codec, which holds any bytes (or to RAW, where that is shorter). Nothing was written.
        Failure f = p.failure();
        if (!chosen || !f.recursion || domain == c::LOG.name) writer_failed(p);
        p.print("[auto] " + domain + " cannot hold this input (" + f.message + "): compressing it as " +
                std::string(c::LOG.name));
        domain = std::string(c::LOG.name);
        try {
            write();
        } catch (const Exit&) {
            throw;
        } catch (...) {
            writer_failed(p);
        }
    }
}

namespace {

// The restored bytes on standard output: decoded and checked into a work file of the temporary
// folder first (nothing reaches the output before the bytes are proven), then copied there.
void decompress_to_stdout(const std::string& input, const Pipeline& p) {
    std::optional<int> id = p.codec_id(input);
    if (id && *id == qh7::format::BUNDLE_ID)
        throw Exit{"qh7: error: a bundle's files are restored into a folder, not to standard output", 2};
    qh7::io::WorkPath work = qh7::io::WorkPath::create(qh7::io::system_temp_dir(), ".out");
    p.decompress(input, work.path(), true);
    qh7::io::forget_committed(work.path());  // a step of the work, not an output
    const int fd = qh7::io::open_for_pieces(work.path(), nullptr);
    try {
        // a reader that has gone takes no more: the copy ends there (the front door tells it)
        std::string buf(size_t(1) << 20, '\0');
        while (true) {
            qh7::stop::check();
            long n = qh7::io::read_piece(fd, work.path(), buf.data(), buf.size());
            if (n == 0 || !p.write_stdout(std::string_view(buf.data(), size_t(n)))) break;
        }
    } catch (...) {
        qh7::io::close_pieces(fd);
        throw;
    }
    qh7::io::close_pieces(fd);
}

}  // namespace

void decompress_command(const std::string& input_arg, const std::string& output, const Pipeline& p) {
    const bool to_stdout = output == "-";
    // An archive that can be read only once is spooled whole first: a bundle's entries are read
    // from it again.
    std::string input = input_arg;
    std::shared_ptr<qh7spool::InputSpool> spool;
    if (qh7spool::needs_spool(input)) {
        // the spool goes beside the output, or into the temporary folder for standard output
        std::string beside = to_stdout ? qh7::io::system_temp_dir() + "/-" : output;
        p.blocking([&] { spool = std::make_shared<qh7spool::InputSpool>(input, beside); });
        p.blocking([&] { spool->fill(0); });
        input = spool->spill_path();
    }
    try {
        if (to_stdout) decompress_to_stdout(input, p);
        else p.decompress(input, output, false);
    } catch (const Exit&) {
        throw;
    } catch (...) {
        Failure f = p.failure();
        // A body past the decode ceiling, or memory running out, is no damage: each says so plainly.
        if (f.archive_error && f.message.ends_with("decoded size exceeds ceiling")) throw Exit{"error: " + f.message, 1};
        if (f.memory || (f.archive_error && f.message.ends_with("(MemoryError)")))
            throw Exit{"error: MemoryError: not enough memory to decode " + input, 1};
        // a file that holds no archive at all is said so, as every door says it
        if (f.archive_error && f.message.starts_with("not an QH-7 file")) {
            std::string head = "QH7";
            try {
                head = qh7::io::read_range(input, 0, 5);
            } catch (const qh7::OSError&) {
            }
            std::string_view magic = std::string_view(head).substr(0, 4);
            if (magic != qh7::format::MAGIC && magic != qh7::format::MAGIC_STREAM)
                throw Exit{"qh7: error: " + p.repr(input_arg) + p.no_table(head), 2};
        }
        // any other failure of the archive's bytes is damage, said in one line
        if (f.damage.empty()) throw;
        throw Exit{"qh7: error: " + f.damage, 2};
    }
}

}  // namespace qh7::cli
