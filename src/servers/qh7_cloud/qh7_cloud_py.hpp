// What the two binding files of the store share: the store and service objects of the
// interpreter, the memo of open readers, and the conversions both use.
#pragma once
#include <nanobind/nanobind.h>

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "py/http_server_py.hpp"
#include "servers/iceberg_bridge/iceberg_bridge_py.hpp"
#include "qh7_cloud_http.hpp"
#include "qh7_cloud_memo.hpp"
#include "qh7_cloud_select.hpp"
#include "qh7_cloud_store.hpp"

namespace qh7::cloud::bind {

namespace nb = nanobind;
namespace cl = qh7::cloud;

constexpr size_t JSON_DEPTH = 1000;  // the interpreter's own bound on nested containers
extern int64_t g_max_sql_rows;       // QH7_CLOUD_MAX_ROWS, read when the module loads

// What the memo holds for a key: the interpreter's reader and its column names.
struct Opened {
    nb::object reader, names;
};

// The store object of the interpreter: the store itself and the memo of open readers.
struct CloudStore {
    std::unique_ptr<cl::Store> s;
    cl::ReaderMemo<Opened> readers;

    const std::string& root() const { return s->root; }
    // GIL held (the memo holds interpreter objects; the reader let go of is released here).
    void memo_drop(const std::string& key) { readers.drop(key); }
};

struct CloudService {
    nb::object store;  // CloudStore
    std::string bucket, host, region;
    int port = 0;
    nb::object verifier, sql_token;
    std::shared_ptr<cl::Service> svc{};
};

inline CloudStore& store_of(CloudService& sv) { return nb::cast<CloudStore&>(sv.store); }

// A key's UTF-8 form (TypeError for no str, ValueError "invalid key" for one that has none).
std::string key_utf8(nb::handle key);
// The memoised reader of key's archive and its column names; (None, None) when there is no
// archive or it holds no table.
nb::tuple reader_for_py(CloudStore& s, nb::handle key);

using qh7::coldtier::bind::released;

// CloudService.run_sql: the answer as JSON; SqlError for what the query's one line says.
std::string run_sql_json(CloudService& sv, nb::handle sql);
// The select of an object (its key, the request's body): status, body, whether it is XML.
cl::select::Reply select_reply(CloudService& sv, nb::handle key, std::string_view body);
// The SqlError kind (made by def_sql).
nb::handle sql_error();
// The SQL dialect's functions, SqlError, the object select route and the SQL constants.
void def_sql(nb::module_& m);

}  // namespace qh7::cloud::bind
