// libcurl, opened the first time the program makes a request through it.
// Linked directly, it would be loaded at start together with all it links
// (a second TLS library, LDAP, SASL, SSH, RTMP), whose constructors and
// relocations every run would pay in start-up work and memory, also a run
// that never makes such a request. The functions the program calls are
// defined here under their own names and forward to the library; without
// it they fail as libcurl does when it cannot start (no handle, an error
// code, the error's text), so the program keeps running and says why.
#define CURL_DISABLE_TYPECHECK
#include <curl/curl.h>

#include <dlfcn.h>

#include <cstdarg>
#include <cstdio>
#include <string>

namespace {

constexpr const char* library_name = "libcurl.so.4";

struct Library {
    void* handle = nullptr;
    std::string error;

    Library() {
        handle = ::dlopen(library_name, RTLD_NOW | RTLD_LOCAL);
        if (handle == nullptr) {
            const char* why = ::dlerror();
            error = std::string("could not load ") + library_name + ": " + (why != nullptr ? why : "unknown error");
            std::fprintf(stderr, "%s\n", error.c_str());
        }
    }
};

const Library& library() {
    static const Library loaded;
    return loaded;
}

// The library's own function `name`, or null without the library.
template <class F>
F* resolve(const char* name) {
    const Library& lib = library();
    return lib.handle == nullptr ? nullptr : reinterpret_cast<F*>(::dlsym(lib.handle, name));
}

#define QUON_LUMORA_CURL_FUNCTION(name) \
    static auto* const real = resolve<decltype(name)>(#name)

}  // namespace

extern "C" {

CURLcode curl_global_init(long flags) {
    QUON_LUMORA_CURL_FUNCTION(curl_global_init);
    return real != nullptr ? real(flags) : CURLE_FAILED_INIT;
}

CURL* curl_easy_init(void) {
    QUON_LUMORA_CURL_FUNCTION(curl_easy_init);
    return real != nullptr ? real() : nullptr;
}

// The option's type decides the type of its one argument.
CURLcode curl_easy_setopt(CURL* curl, CURLoption option, ...) {
    QUON_LUMORA_CURL_FUNCTION(curl_easy_setopt);
    if (real == nullptr) return CURLE_FAILED_INIT;
    va_list args;
    va_start(args, option);
    CURLcode code = CURLE_OK;
    if (option < CURLOPTTYPE_OBJECTPOINT) {
        code = real(curl, option, va_arg(args, long));
    } else if (option < CURLOPTTYPE_FUNCTIONPOINT) {
        code = real(curl, option, va_arg(args, void*));
    } else if (option < CURLOPTTYPE_OFF_T) {
        code = real(curl, option, va_arg(args, void (*)()));
    } else if (option < CURLOPTTYPE_BLOB) {
        code = real(curl, option, va_arg(args, curl_off_t));
    } else {
        code = real(curl, option, va_arg(args, void*));
    }
    va_end(args);
    return code;
}

// Every kind of information is answered through a pointer.
CURLcode curl_easy_getinfo(CURL* curl, CURLINFO info, ...) {
    QUON_LUMORA_CURL_FUNCTION(curl_easy_getinfo);
    if (real == nullptr) return CURLE_FAILED_INIT;
    va_list args;
    va_start(args, info);
    const CURLcode code = real(curl, info, va_arg(args, void*));
    va_end(args);
    return code;
}

CURLcode curl_easy_perform(CURL* curl) {
    QUON_LUMORA_CURL_FUNCTION(curl_easy_perform);
    return real != nullptr ? real(curl) : CURLE_FAILED_INIT;
}

void curl_easy_reset(CURL* curl) {
    QUON_LUMORA_CURL_FUNCTION(curl_easy_reset);
    if (real != nullptr) real(curl);
}

void curl_easy_cleanup(CURL* curl) {
    QUON_LUMORA_CURL_FUNCTION(curl_easy_cleanup);
    if (real != nullptr) real(curl);
}

const char* curl_easy_strerror(CURLcode code) {
    QUON_LUMORA_CURL_FUNCTION(curl_easy_strerror);
    if (real != nullptr) return real(code);
    return library().error.c_str();
}

void curl_free(void* pointer) {
    QUON_LUMORA_CURL_FUNCTION(curl_free);
    if (real != nullptr) real(pointer);
}

curl_slist* curl_slist_append(curl_slist* list, const char* text) {
    QUON_LUMORA_CURL_FUNCTION(curl_slist_append);
    return real != nullptr ? real(list, text) : nullptr;
}

void curl_slist_free_all(curl_slist* list) {
    QUON_LUMORA_CURL_FUNCTION(curl_slist_free_all);
    if (real != nullptr) real(list);
}

CURLU* curl_url(void) {
    QUON_LUMORA_CURL_FUNCTION(curl_url);
    return real != nullptr ? real() : nullptr;
}

void curl_url_cleanup(CURLU* url) {
    QUON_LUMORA_CURL_FUNCTION(curl_url_cleanup);
    if (real != nullptr) real(url);
}

CURLUcode curl_url_get(CURLU* url, CURLUPart what, char** part, unsigned int flags) {
    QUON_LUMORA_CURL_FUNCTION(curl_url_get);
    return real != nullptr ? real(url, what, part, flags) : CURLUE_OUT_OF_MEMORY;
}

CURLUcode curl_url_set(CURLU* url, CURLUPart what, const char* part, unsigned int flags) {
    QUON_LUMORA_CURL_FUNCTION(curl_url_set);
    return real != nullptr ? real(url, what, part, flags) : CURLUE_OUT_OF_MEMORY;
}

}  // extern "C"
