// The desktop app server: one single-page UI at "/" and a small JSON API under "/api/", served
// on 127.0.0.1 only. Plain C++: the request rules (loopback Host guard, same-origin guard, body
// framing, routing), the key gate, the output folder, the road of an encode
// and the words of a failure (qh7_desktop_ops.cpp). The operations themselves (compress, page,
// schema, query) call into the pipeline and readers and live in the bindings, behind the `Api`
// interface.
#pragma once
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/http_server.hpp"
#include "common/tmpwrite.hpp"
#include "common/workfile.hpp"

namespace qh7::desktop {

inline constexpr int64_t MAX_UPLOAD = int64_t(1) << 31;  // 2 GiB: the largest body accepted
// The largest body of a JSON route ("/api/query", and any path that is not an upload's): such a
// body is held in memory whole, so a larger one is refused (413) and read no further.
inline constexpr int64_t MAX_JSON_BODY = int64_t(1) << 20;
inline constexpr const char* DEFAULT_NAME = "input.bin";

// The UI document served at "/" (UTF-8).
extern const char* const PAGE_HTML;

// Whether a Host header value names the loopback interface ("127.0.0.1", "localhost", "::1",
// with or without a port, any case, blanks around). An absent header never passes.
bool host_ok(const std::optional<std::string>& host);

// Whether a request may reach the API from where it came: an Origin header, when present, must
// be this server's own ("http://127.0.0.1:PORT" or "http://localhost:PORT"), and a Sec-Fetch-Site
// header, when present, must be "same-origin" or "none". A cross-site page can still make a
// browser send requests here; this refuses them.
bool same_origin(const httpd::Request& rq, int port);

// The last path component of an upload's X-Filename value ("/" and "\" both separate);
// "input.bin" when there is none, or it is empty, "." or "..".
std::string upload_name(const std::optional<std::string>& x_filename);

// Equality whose time depends only on the presented value's length, never on where the two
// values first differ.
bool same_secret(std::string_view presented, std::string_view expected);

// The page name stem of an upload: without a final ".qh7" (exactly that case), else the name.
std::string page_stem(const std::string& name);

// Whether a URL is http:// or https:// (scheme in any case).
bool http_url(std::string_view url);

// A reply an operation produced: status, body, content type.
struct Reply {
    int status = 200;
    std::string body;
    std::string ctype = "application/json";
};

// The JSON text {"error": message} for the handler's own (ASCII) messages, escaped as json.dumps writes them.
std::string error_json(std::string_view message);

// ---------------------------------------------------------------- the operations' rules
// The key gate of the API: open in dev mode without a key; otherwise the key must be presented.
struct Gate {
    bool dev = true;
    std::string key;  // empty: none set
    bool open() const;
    bool admits(const std::optional<std::string>& presented) const;
    std::string mode_word() const;
};

// The output folder: the configured one, or ~/QH7; made with its parents (OSError).
std::string out_dir(const std::string& configured);
// os.path.join of a folder and a name.
std::string join_path(const std::string& dir, const std::string& name);

// How an encode of a domain runs: a queryable archive kept, and the bounded-memory road of the
// codecs that read their input in passes.
struct Road {
    bool queryable = false, bounded = false;
};
Road road_of(std::string_view domain);

// Block encoders of a bounded-memory queryable encode of `n` bytes: as many as keep its peak
// within four times the upload and 128 MB above the app's start (the encode holds about the
// upload besides its encoders, each of which holds an xz -9 table of 64 MiB and its zstd -19
// twin's), one at least, the cores at most.
long bounded_workers(int64_t n);

// The JSON text of a query's body, as json.loads reads bytes: "{}" for an empty body, a UTF-8
// byte order mark skipped.
std::string query_text(std::string_view body);

// The rows a query returns: a limit above the cap (100,000) counts as the cap.
int64_t row_limit(int64_t given, bool above_cap);

// What an operation's failure is to the client: a missing file or an archive that is not
// queryable (404, the message as it is), a damaged archive (400, in the words of every door),
// a body that is not JSON, anything else (400).
enum class Failure { NOT_FOUND, DAMAGED, NOT_JSON, OTHER };
Reply failure_reply(Failure kind, std::string message);

// The work file an upload's body is written to as it arrives (beside the output folder's data),
// removed when the upload is done with.
class Upload {
public:
    virtual ~Upload() = default;
    // Appends body bytes; raises when they cannot be written.
    virtual void write(std::string_view piece) = 0;
};

// An upload's file: named as the upload, in a work folder of its own in the output folder `dir`
// (beside the archives it becomes; a run that was killed leaves it to the next run's sweep),
// written as the body arrives and removed with its folder when the upload is done with.
// OSError when the folder or the file cannot be made.
class UploadFile final : public Upload {
public:
    UploadFile(const std::string& dir, const std::string& name);
    void write(std::string_view piece) override;
    // The bytes in place under the upload's name.
    const std::string& finish();

private:
    io::WorkPath folder_;
    std::string path_;
    io::TempFile tf_;
};

// The work file of an upload named `name` in `dir`, `data` written to it and put in place: an
// in-process call's body.
std::unique_ptr<UploadFile> upload_of(const std::string& dir, const std::string& name, std::string_view data);

// The request's headers as they cross to the operations: of several of one name (in any case)
// the first, in the order they came.
std::vector<std::pair<std::string, std::string>> first_headers(const httpd::Request& rq);

// The listener's settings of the app on 127.0.0.1:`port`.
httpd::Options server_options(int port);
// The line the app prints once it listens at `port`.
std::string banner(int port, bool dev);

// What the handler calls for the API. Each call may raise: an exception ends the connection
// without an answer (the server reports it). An upload's body never lands in memory whole: the
// handler writes it piece by piece to the work file `open_upload` made, as it arrives with its
// Content-Length or in chunks; `n` is then the number of bytes the body held.
class Api {
public:
    virtual ~Api() = default;
    virtual std::string mode_word() = 0;
    virtual bool key_ok(const httpd::Request& rq) = 0;
    virtual int64_t max_upload() = 0;
    virtual Reply schema(const httpd::Request& rq) = 0;
    // The work file of an upload to "/api/page" (`page`) or "/api/compress"; null with the reply
    // to send when it cannot be made (the body then stays unread).
    virtual std::unique_ptr<Upload> open_upload(bool page, const httpd::Request& rq, Reply& refusal) = 0;
    virtual Reply compress(Upload& up, int64_t n, const httpd::Request& rq) = 0;
    virtual Reply page(Upload& up, int64_t n, const httpd::Request& rq) = 0;
    virtual Reply query(std::string body, const httpd::Request& rq) = 0;
};

struct Shared {
    std::shared_ptr<Api> api;
    int port = 0;  // the bound port, known once the listener is up
};

class DesktopHandler final : public httpd::Handler {
public:
    explicit DesktopHandler(std::shared_ptr<Shared> s) : s_(std::move(s)) {}
    bool serves(std::string_view method) const override { return method == "GET" || method == "POST"; }
    void handle(httpd::Connection& c) override;

private:
    std::shared_ptr<Shared> s_;
    void get(httpd::Connection& c);
    void post(httpd::Connection& c);
};

// Writes one complete reply: status line, Content-Type, Content-Length, body.
void send(httpd::Connection& c, int code, std::string_view body, std::string_view ctype = "application/json");

}  // namespace qh7::desktop
