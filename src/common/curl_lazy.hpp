// libcurl, loaded on its first use. Most commands never fetch anything, and the library with
// the ones it brings (TLS, Kerberos, LDAP, IDN, ...) costs every process that loads it several
// milliseconds of start-up. The HTTP code calls libcurl's functions by their names in `lc`
// (curl_easy_init is lc::easy_init), which reach the library through the table `api()` loads.
#pragma once
#include <curl/curl.h>

namespace qh7::http {

namespace lazy {
struct Api {
    CURLcode (*global_init)(long);
    CURL* (*easy_init)();
    void (*easy_cleanup)(CURL*);
    CURLcode (*easy_setopt)(CURL*, CURLoption, ...);
    CURLcode (*easy_getinfo)(CURL*, CURLINFO, ...);
    CURLcode (*easy_perform)(CURL*);
    CURLcode (*easy_pause)(CURL*, int);
    const char* (*easy_strerror)(CURLcode);
    void (*free)(void*);
    CURLM* (*multi_init)();
    CURLMcode (*multi_add_handle)(CURLM*, CURL*);
    CURLMcode (*multi_remove_handle)(CURLM*, CURL*);
    CURLMcode (*multi_cleanup)(CURLM*);
    CURLMcode (*multi_perform)(CURLM*, int*);
    CURLMcode (*multi_poll)(CURLM*, struct curl_waitfd[], unsigned int, int, int*);
    CURLMsg* (*multi_info_read)(CURLM*, int*);
    const char* (*multi_strerror)(CURLMcode);
    curl_slist* (*slist_append)(curl_slist*, const char*);
    void (*slist_free_all)(curl_slist*);
    CURLU* (*url)();
    void (*url_cleanup)(CURLU*);
    CURLUcode (*url_set)(CURLU*, CURLUPart, const char*, unsigned int);
    CURLUcode (*url_get)(CURLU*, CURLUPart, char**, unsigned int);
};
// The library's table, loaded once; a library that cannot be loaded (or lacks a function)
// throws Failure("URLError", ...) naming it, at every call.
const Api& api();
}  // namespace lazy

namespace lc {

inline CURLcode global_init(long flags) { return lazy::api().global_init(flags); }
inline CURL* easy_init() { return lazy::api().easy_init(); }
inline void easy_cleanup(CURL* e) { lazy::api().easy_cleanup(e); }
template <class T>
CURLcode easy_setopt(CURL* e, CURLoption o, T v) { return lazy::api().easy_setopt(e, o, v); }
template <class T>
CURLcode easy_getinfo(CURL* e, CURLINFO i, T* out) { return lazy::api().easy_getinfo(e, i, out); }
inline CURLcode easy_perform(CURL* e) { return lazy::api().easy_perform(e); }
inline CURLcode easy_pause(CURL* e, int mask) { return lazy::api().easy_pause(e, mask); }
inline const char* easy_strerror(CURLcode c) { return lazy::api().easy_strerror(c); }
inline void free(void* p) { lazy::api().free(p); }
inline CURLM* multi_init() { return lazy::api().multi_init(); }
inline CURLMcode multi_add_handle(CURLM* m, CURL* e) { return lazy::api().multi_add_handle(m, e); }
inline CURLMcode multi_remove_handle(CURLM* m, CURL* e) { return lazy::api().multi_remove_handle(m, e); }
inline CURLMcode multi_cleanup(CURLM* m) { return lazy::api().multi_cleanup(m); }
inline CURLMcode multi_perform(CURLM* m, int* running) { return lazy::api().multi_perform(m, running); }
inline CURLMcode multi_poll(CURLM* m, struct curl_waitfd extra[], unsigned int n, int timeout_ms, int* ret) {
    return lazy::api().multi_poll(m, extra, n, timeout_ms, ret);
}
inline CURLMsg* multi_info_read(CURLM* m, int* left) { return lazy::api().multi_info_read(m, left); }
inline const char* multi_strerror(CURLMcode c) { return lazy::api().multi_strerror(c); }
inline curl_slist* slist_append(curl_slist* l, const char* s) { return lazy::api().slist_append(l, s); }
inline void slist_free_all(curl_slist* l) { lazy::api().slist_free_all(l); }
inline CURLU* url() { return lazy::api().url(); }
inline void url_cleanup(CURLU* u) { lazy::api().url_cleanup(u); }
inline CURLUcode url_set(CURLU* u, CURLUPart what, const char* part, unsigned int flags) {
    return lazy::api().url_set(u, what, part, flags);
}
inline CURLUcode url_get(CURLU* u, CURLUPart what, char** part, unsigned int flags) {
    return lazy::api().url_get(u, what, part, flags);
}

}  // namespace lc
}  // namespace qh7::http
