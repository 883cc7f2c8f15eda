/*
 * Loads libcurl the first time api() is called and fills the Api table by looking up each function
 * by name. The result of that single attempt is kept in a function-local static, whether it
 * succeeded or failed. Every later call either hands back the same table or throws the same
 * Failure again. The library handle is never closed, so the function pointers stay valid until the
 * process exits.
 */
#include "curl_lazy.hpp"
#include <dlfcn.h>
#include <string>
#include "http_client.hpp"

namespace qh7::http::lazy {
namespace {

// The library's run-time name (its ABI has been 4 since 2006).
constexpr const char* LIBCURL = "libcurl.so.4";

// The outcome of the one load attempt: a table that stays zeroed past the point of failure, plus
// the text of the first failure met.
struct Loaded {
    Api api{};
    std::string error;  // empty once every function is there
};

// Only the first missing name is recorded, so the message names the earliest gap. Later lookups
// still fill their slots, and load() ignores the returned flag.
template <class F>
bool find(void* lib, const char* name, F& slot, std::string& error) {
    slot = reinterpret_cast<F>(::dlsym(lib, name));
    if (!slot && error.empty()) error = std::string(LIBCURL) + " has no " + name;
    return slot != nullptr;
}

Loaded load() {
    Loaded l;
    // Kept loaded for the life of the process, as a linked library would be.
    void* lib = ::dlopen(LIBCURL, RTLD_NOW | RTLD_LOCAL);
    if (!lib) {
        const char* why = ::dlerror();
        // dlerror may return null; when it does, the message ends at the library's name.
        l.error = std::string("cannot load ") + LIBCURL + (why ? std::string(": ") + why : std::string());
        return l;
    }
    Api& a = l.api;
    std::string& e = l.error;
    // The lookups keep going after a gap, so the error ends up naming the first absent function in
    // this order.
    find(lib, "curl_global_init", a.global_init, e);
    find(lib, "curl_easy_init", a.easy_init, e);
    find(lib, "curl_easy_cleanup", a.easy_cleanup, e);
    find(lib, "curl_easy_setopt", a.easy_setopt, e);
    find(lib, "curl_easy_getinfo", a.easy_getinfo, e);
    find(lib, "curl_easy_perform", a.easy_perform, e);
    find(lib, "curl_easy_pause", a.easy_pause, e);
    find(lib, "curl_easy_strerror", a.easy_strerror, e);
    find(lib, "curl_free", a.free, e);
    find(lib, "curl_multi_init", a.multi_init, e);
    find(lib, "curl_multi_add_handle", a.multi_add_handle, e);
    find(lib, "curl_multi_remove_handle", a.multi_remove_handle, e);
    find(lib, "curl_multi_cleanup", a.multi_cleanup, e);
    find(lib, "curl_multi_perform", a.multi_perform, e);
    find(lib, "curl_multi_poll", a.multi_poll, e);
    find(lib, "curl_multi_info_read", a.multi_info_read, e);
    find(lib, "curl_multi_strerror", a.multi_strerror, e);
    find(lib, "curl_slist_append", a.slist_append, e);
    find(lib, "curl_slist_free_all", a.slist_free_all, e);
    find(lib, "curl_url", a.url, e);
    find(lib, "curl_url_cleanup", a.url_cleanup, e);
    find(lib, "curl_url_set", a.url_set, e);
    find(lib, "curl_url_get", a.url_get, e);
    return l;
}

}  // namespace

const Api& api() {
    // Initialised once, on the first call, and thread-safe by language rule. A failed load is
    // therefore never retried within this process.
    static const Loaded loaded = load();
    if (!loaded.error.empty()) throw Failure("URLError", loaded.error);
    return loaded.api;
}

}  // namespace qh7::http::lazy
