/*
 * Formats the one-line messages a program ends with, and answers two checks: whether debugging is
 * asked for and whether standard output's reader has gone. error_line flattens a message to one
 * line, stop_status and stop_line describe a signal stop, and stdout_lost_line says what output
 * was already committed.
 */
#include "exit_lines.hpp"
#include <poll.h>
#include <signal.h>
#include <unistd.h>
#include <cstdlib>

namespace qh7::exits {

namespace {
bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }
}  // namespace

bool debug_on() {
    const char* v = std::getenv("QH7_DEBUG");
    return v && *v && std::string_view(v) != "0";
}

std::string error_line(std::string_view program, std::string_view kind, std::string_view message) {
    std::string text;
    size_t i = 0;
    while (i < message.size()) {
        // Either \r or \n ends a line, so "\r\n" leaves an empty piece between them, which the
        // blank check then drops.
        size_t end = message.find_first_of("\r\n", i);
        if (end == std::string_view::npos) end = message.size();
        size_t a = i, b = end;
        while (a < b && is_space(message[a])) ++a;
        while (b > a && is_space(message[b - 1])) --b;
        if (b > a) {
            if (!text.empty()) text.push_back(' ');
            text.append(message.substr(a, b - a));
        }
        i = end + 1;
    }
    std::string line(program);
    line += ": error: ";
    line += kind;
    if (!text.empty()) line += ": " + text;
    return line;
}

// Every signal other than SIGTERM, not only SIGINT, gives 130.
int stop_status(int sig) { return sig == SIGTERM ? 143 : 130; }

std::string stop_line(std::string_view program, int status, std::string_view what) {
    std::string line(program);
    line += ": ";
    line += status == 143 ? "terminated" : "interrupted";
    if (!what.empty()) {
        line += "; ";
        line += what;
    }
    return line;
}

bool is_damage(std::string_view kind, std::string_view text) {
    return kind == "QH7Error" && text.starts_with("damaged archive: ");
}

std::string stdout_lost_line(const std::string& line, const qh7::io::Committed& done, bool reader_gone) {
    if (done.count == 1) return line + " (on standard output, after the output " + done.last + " was in place)";
    if (done.count > 1)
        return line + " (on standard output, after " + std::to_string(done.count) + " outputs were in place, the last " +
               done.last + ")";
    if (!reader_gone) return line + " (on standard output)";
    // The reader left and nothing was committed: the empty line tells the caller to print nothing.
    return "";
}

bool stdout_gone() {
    pollfd p{STDOUT_FILENO, POLLOUT, 0};
    // The zero timeout makes poll answer at once; only POLLERR counts, so a pipe that is merely
    // full is not taken as gone.
    return ::poll(&p, 1, 0) == 1 && (p.revents & POLLERR);
}

}  // namespace qh7::exits
