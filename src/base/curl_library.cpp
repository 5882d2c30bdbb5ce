// libcurl, opened once at run time. Linked directly, it would be loaded at
// start together with all it links (a second TLS library, LDAP, SASL, SSH,
// RTMP), whose constructors and relocations every run would pay in start-up
// work and memory, also a run that never makes such a request. Opening it
// is not free either (tens of milliseconds), so the shell opens it on a
// thread of its own once its window shows, and a request that comes first
// waits for that one open instead of starting another.
//
// The functions the program calls are defined here under their own names
// and forward to the library; without a usable library (missing, not a
// library, lacking a function) they fail as libcurl does when it cannot
// start (no handle, an error code), and `open_library` names the cause.
#define CURL_DISABLE_TYPECHECK
#include <curl/curl.h>

#include "base/http_client.hpp"
#include "base/log.hpp"
#include "base/opened_library.hpp"

#include <dlfcn.h>
#include <pthread.h>

#include <chrono>
#include <cstdarg>
#include <mutex>
#include <string>
#include <thread>

namespace {

constexpr const char* library_name = "libcurl.so.4";

// The library's functions, all found or the library is not used at all.
struct Library {
    std::string error;  // why it cannot be used; empty when it can

    decltype(&curl_global_init) global_init = nullptr;
    decltype(&curl_easy_init) easy_init = nullptr;
    CURLcode (*easy_setopt)(CURL*, CURLoption, ...) = nullptr;
    CURLcode (*easy_getinfo)(CURL*, CURLINFO, ...) = nullptr;
    decltype(&curl_easy_perform) easy_perform = nullptr;
    decltype(&curl_easy_reset) easy_reset = nullptr;
    decltype(&curl_easy_cleanup) easy_cleanup = nullptr;
    decltype(&curl_easy_strerror) easy_strerror = nullptr;
    decltype(&curl_free) free_memory = nullptr;
    decltype(&curl_slist_append) slist_append = nullptr;
    decltype(&curl_slist_free_all) slist_free_all = nullptr;
    decltype(&curl_url) url = nullptr;
    decltype(&curl_url_cleanup) url_cleanup = nullptr;
    decltype(&curl_url_get) url_get = nullptr;
    decltype(&curl_url_set) url_set = nullptr;

    Library() {
        const auto started = std::chrono::steady_clock::now();
        if (auto why = open(); !why.empty()) {
            error = "HTTP requests need " + std::string(library_name) + ", which could not be loaded: " + why;
            quon_lumora::log::error("{}", error);
            return;
        }
        const auto took = std::chrono::steady_clock::now() - started;
        quon_lumora::log::info("Opened {} in {} ms", library_name,
                               std::chrono::duration_cast<std::chrono::milliseconds>(took).count());
    }

    bool usable() const { return error.empty(); }

private:
    // Empty when the library is open with every function found and started;
    // a library that cannot be used is closed again.
    std::string open() {
        quon_lumora::opened_library::OpenedLibrary opened(library_name);
        opened.find(global_init, "curl_global_init");
        opened.find(easy_init, "curl_easy_init");
        opened.find(easy_setopt, "curl_easy_setopt");
        opened.find(easy_getinfo, "curl_easy_getinfo");
        opened.find(easy_perform, "curl_easy_perform");
        opened.find(easy_reset, "curl_easy_reset");
        opened.find(easy_cleanup, "curl_easy_cleanup");
        opened.find(easy_strerror, "curl_easy_strerror");
        opened.find(free_memory, "curl_free");
        opened.find(slist_append, "curl_slist_append");
        opened.find(slist_free_all, "curl_slist_free_all");
        opened.find(url, "curl_url");
        opened.find(url_cleanup, "curl_url_cleanup");
        opened.find(url_get, "curl_url_get");
        opened.find(url_set, "curl_url_set");
        std::string why = std::move(opened.why);
        // Its global start-up is done here too, off every request's path.
        if (why.empty()) {
            if (const CURLcode code = global_init(CURL_GLOBAL_DEFAULT); code != CURLE_OK) {
                why = std::string("it did not start: ") + easy_strerror(code);
            }
        }
        if (!why.empty() && opened.handle != nullptr) ::dlclose(opened.handle);
        return why;
    }
};

// Opened by whoever asks first; anyone asking meanwhile waits for that one
// open. Never closed: requests may run until the process ends.
const Library& library() {
    static const Library& loaded = *new Library();
    return loaded;
}

}  // namespace

namespace quon_lumora::http {

Status open_library() {
    const Library& lib = library();
    if (!lib.usable()) return fail(lib.error);
    return {};
}

void open_library_in_background() {
    static std::once_flag started;
    std::call_once(started, [] {
        std::thread opener([] {
            ::pthread_setname_np(::pthread_self(), "http-library");
            (void)library();
        });
        opener.detach();
    });
}

}  // namespace quon_lumora::http

extern "C" {

CURLcode curl_global_init(long flags) {
    const Library& lib = library();
    return lib.usable() ? lib.global_init(flags) : CURLE_FAILED_INIT;
}

CURL* curl_easy_init(void) {
    const Library& lib = library();
    return lib.usable() ? lib.easy_init() : nullptr;
}

// The option's type decides the type of its one argument.
CURLcode curl_easy_setopt(CURL* curl, CURLoption option, ...) {
    const Library& lib = library();
    if (!lib.usable()) return CURLE_FAILED_INIT;
    va_list args;
    va_start(args, option);
    CURLcode code = CURLE_OK;
    // The branches differ in the type va_arg reads, which the clone check
    // does not see; the object and blob pointers' ranges lie apart.
    if (option < CURLOPTTYPE_OBJECTPOINT) {  // NOLINT(bugprone-branch-clone)
        code = lib.easy_setopt(curl, option, va_arg(args, long));
    } else if (option < CURLOPTTYPE_FUNCTIONPOINT) {
        code = lib.easy_setopt(curl, option, va_arg(args, void*));
    } else if (option < CURLOPTTYPE_OFF_T) {
        code = lib.easy_setopt(curl, option, va_arg(args, void (*)()));
    } else if (option < CURLOPTTYPE_BLOB) {
        code = lib.easy_setopt(curl, option, va_arg(args, curl_off_t));
    } else {
        code = lib.easy_setopt(curl, option, va_arg(args, void*));
    }
    va_end(args);
    return code;
}

// Every kind of information is answered through a pointer.
CURLcode curl_easy_getinfo(CURL* curl, CURLINFO info, ...) {
    const Library& lib = library();
    if (!lib.usable()) return CURLE_FAILED_INIT;
    va_list args;
    va_start(args, info);
    const CURLcode code = lib.easy_getinfo(curl, info, va_arg(args, void*));
    va_end(args);
    return code;
}

CURLcode curl_easy_perform(CURL* curl) {
    const Library& lib = library();
    return lib.usable() ? lib.easy_perform(curl) : CURLE_FAILED_INIT;
}

void curl_easy_reset(CURL* curl) {
    const Library& lib = library();
    if (lib.usable()) lib.easy_reset(curl);
}

void curl_easy_cleanup(CURL* curl) {
    const Library& lib = library();
    if (lib.usable()) lib.easy_cleanup(curl);
}

const char* curl_easy_strerror(CURLcode code) {
    const Library& lib = library();
    return lib.usable() ? lib.easy_strerror(code) : lib.error.c_str();
}

void curl_free(void* pointer) {
    const Library& lib = library();
    if (lib.usable()) lib.free_memory(pointer);
}

curl_slist* curl_slist_append(curl_slist* list, const char* text) {
    const Library& lib = library();
    return lib.usable() ? lib.slist_append(list, text) : nullptr;
}

void curl_slist_free_all(curl_slist* list) {
    const Library& lib = library();
    if (lib.usable()) lib.slist_free_all(list);
}

CURLU* curl_url(void) {
    const Library& lib = library();
    return lib.usable() ? lib.url() : nullptr;
}

void curl_url_cleanup(CURLU* url) {
    const Library& lib = library();
    if (lib.usable()) lib.url_cleanup(url);
}

CURLUcode curl_url_get(CURLU* url, CURLUPart what, char** part, unsigned int flags) {
    const Library& lib = library();
    return lib.usable() ? lib.url_get(url, what, part, flags) : CURLUE_OUT_OF_MEMORY;
}

CURLUcode curl_url_set(CURLU* url, CURLUPart what, const char* part, unsigned int flags) {
    const Library& lib = library();
    return lib.usable() ? lib.url_set(url, what, part, flags) : CURLUE_OUT_OF_MEMORY;
}

}  // extern "C"
