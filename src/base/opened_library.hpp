// A shared library the program opens at run time, and its functions found
// in it by name: how libcurl (curl_library.cpp), libcrypto
// (crypto_library.cpp), libarchive (archive_library.cpp) and, in the window,
// libnotify are reached, so that none is loaded at start.
#pragma once

#include <dlfcn.h>

#include <string>

namespace quon_lumora::opened_library {

struct OpenedLibrary {
    void* handle = nullptr;
    // Why the library cannot be used: the first cause met (it did not open,
    // or it lacks a function); empty while everything was found.
    std::string why;

    explicit OpenedLibrary(const char* name) : handle(::dlopen(name, RTLD_NOW | RTLD_LOCAL)) {
        if (handle == nullptr) {
            const char* error = ::dlerror();
            why = error != nullptr ? error : "unknown error";
        }
    }

    // Fills `slot` with the function `symbol`; a missing one is noted in
    // `why`. Nothing is looked up in a library that did not open.
    template <class F>
    void find(F& slot, const char* symbol) {
        if (handle == nullptr) return;
        slot = reinterpret_cast<F>(::dlsym(handle, symbol));
        if (slot == nullptr && why.empty()) why = std::string("it has no ") + symbol;
    }

    // For a library the program cannot go on without once it is asked for:
    // returns when everything was found, else logs and prints "<needed_by>
    // <name>, which could not be loaded: <why>; reinstall the package" and
    // aborts.
    void require(const char* name, const char* needed_by) const;
};

}  // namespace quon_lumora::opened_library
