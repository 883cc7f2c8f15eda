// One HTTP request to a server of this machine on a connection of its own, the whole reply read
// back (the tests of the gateways' C++ servers).
#pragma once
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <cstdlib>
#include <map>
#include <string>
#include <utility>
#include <vector>

namespace qh7test {

struct HttpReply {
    int status = 0;
    std::map<std::string, std::string> headers;  // names in lower case
    std::string body;
    std::string header(const std::string& n) const {
        auto it = headers.find(n);
        return it == headers.end() ? "" : it->second;
    }
};

// `head` is sent as it is after the request line (each line ending in CRLF), then the body;
// `half_close`: the sending side is closed after it, as a client that has nothing more to send.
inline HttpReply exchange(int port, const std::string& request_line, const std::string& head,
                          const std::string& body = "", bool half_close = false) {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(uint16_t(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    timeval tv{20, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    HttpReply r;
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        ::close(fd);
        ADD_FAILURE() << "connect";
        return r;
    }
    std::string rq = request_line + "\r\n" + head + "\r\n" + body;
    for (size_t at = 0; at < rq.size();) {
        ssize_t n = ::write(fd, rq.data() + at, rq.size() - at);
        if (n <= 0) break;
        at += size_t(n);
    }
    if (half_close) ::shutdown(fd, SHUT_WR);
    std::string raw;
    char buf[65536];
    for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) raw.append(buf, size_t(n));
    ::close(fd);
    size_t end = raw.find("\r\n\r\n");
    if (end == std::string::npos) {
        ADD_FAILURE() << "no reply head: " << raw;
        return r;
    }
    r.status = std::atoi(raw.c_str() + raw.find(' ') + 1);
    for (size_t at = raw.find("\r\n") + 2; at < end;) {
        size_t nl = raw.find("\r\n", at), colon = raw.find(':', at);
        if (colon < nl) {
            std::string k = raw.substr(at, colon - at), v = raw.substr(colon + 1, nl - colon - 1);
            for (char& ch : k) ch = char(std::tolower((unsigned char)ch));
            while (!v.empty() && v.front() == ' ') v.erase(0, 1);
            r.headers[k] = v;
        }
        at = nl + 2;
    }
    r.body = raw.substr(end + 4);
    return r;
}

}  // namespace qh7test
