/*
 * Turns a caught exception into the WHAT text of a failed request's log line, and builds that
 * line. failure_words rethrows the exception and lets the first matching handler pick the wording;
 * kind_of names the remaining system error kinds. one_line escapes and cuts each client-supplied
 * text before failure_line joins them.
 */
#include "http_failure.hpp"
#include <cstring>
#include "errors.hpp"
#include "stop.hpp"

namespace qh7::httpd {

namespace {

// The kind of a C++ error of the system as the interpreter would name it.
std::string kind_of(const qh7::Error& e) {
    // The first cast that succeeds names the kind, so a class listed here wins over any base of it
    // listed further down.
    if (dynamic_cast<const qh7::QH7Error*>(&e)) return "QH7Error";
    if (dynamic_cast<const qh7::UnicodeDecodeError*>(&e)) return "UnicodeError";
    if (dynamic_cast<const qh7::ValueError*>(&e)) return "ValueError";
    if (dynamic_cast<const qh7::TypeError*>(&e)) return "TypeError";
    if (dynamic_cast<const qh7::KeyError*>(&e)) return "KeyError";
    if (dynamic_cast<const qh7::IndexError*>(&e)) return "IndexError";
    if (dynamic_cast<const qh7::OverflowError*>(&e)) return "OverflowError";
    if (dynamic_cast<const qh7::OSError*>(&e)) return "OSError";
    return "RuntimeError";
}

}  // namespace

std::string damage_words(std::string_view message) {
    constexpr std::string_view prefix = "damaged archive: ";
    return message.starts_with(prefix) ? std::string(message) : std::string(prefix) + std::string(message);
}

std::string failure_words(std::exception_ptr ep) {
    try {
        // Handlers are tried in order: OSError and QH7Error must stay ahead of their general
        // qh7::Error handler, or they would get the plain "Kind: message" form.
        std::rethrow_exception(ep);
    } catch (const qh7::OSError& e) {
        return "OSError: [Errno " + std::to_string(e.err) + "] " + std::strerror(e.err) +
               (e.filename.empty() ? "" : ": '" + e.filename + "'");
    } catch (const qh7::QH7Error& e) {
        return damage_words(e.message());
    } catch (const qh7::Error& e) {
        return kind_of(e) + ": " + e.message();
    } catch (const std::exception& e) {
        return std::string("RuntimeError: ") + e.what();
    } catch (const qh7::Interrupted&) {
        return "KeyboardInterrupt: the work was stopped";
    } catch (...) {
        return "RuntimeError: unknown error";
    }
}

std::string one_line(std::string_view s, size_t max) {
    static const char* hex = "0123456789abcdef";
    std::string o;
    for (unsigned char c : s) {
        // The cap is checked before each byte, so with max 3 "abcd" becomes "abc..." while "abc"
        // stays "abc"; an escape can overshoot the cap by up to three bytes.
        if (o.size() >= max) {
            o += "...";
            break;
        }
        // Bytes from 0x80 up pass through unchanged; only C0 controls and DEL become
        // four-character escapes, e.g. a line feed as \x0a.
        if (c < 0x20 || c == 0x7f) {
            o += "\\x";
            o += hex[c >> 4];
            o += hex[c & 15];
        } else {
            o += char(c);
        }
    }
    return o;
}

// The server name and host are inserted as they are; only method, target and WHAT pass through
// one_line.
std::string failure_line(const Failure& f, std::string_view what) {
    return f.server + ": error: " + one_line(f.method) + " " + one_line(f.target) + " from " + f.host + ":" +
           std::to_string(f.port) + " failed: " + one_line(what) + "\n";
}

}  // namespace qh7::httpd
