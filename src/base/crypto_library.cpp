// libcrypto, opened at its first use, as libcurl is (curl_library.cpp):
// linked directly it is loaded, relocated and started at every start (over
// a MiB of the process's memory), although only a backend's ownership
// checks, sign-in, path leases and the self-update's signature use it, and
// the set-up screen of a machine without a backend uses none of them.
//
// The functions the program calls are defined here under their own names
// and forward to the library. It comes with libcurl's own dependencies, so
// an install without it is broken: a hash or a check must never answer
// something made up, so the first use then says why and ends the program,
// as the loader did at start while the library was linked.
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include "base/opened_library.hpp"

#include <string>

namespace quon_lumora::crypto_library {
namespace {

constexpr const char* library_name = "libcrypto.so.3";

struct Library {
    decltype(&EVP_sha256) sha256 = nullptr;
    decltype(&EVP_blake2b512) blake2b512 = nullptr;
    decltype(&EVP_Digest) digest = nullptr;
    decltype(&EVP_MD_CTX_new) md_ctx_new = nullptr;
    decltype(&EVP_MD_CTX_free) md_ctx_free = nullptr;
    decltype(&EVP_DigestInit_ex) digest_init = nullptr;
    decltype(&EVP_DigestUpdate) digest_update = nullptr;
    decltype(&EVP_DigestFinal_ex) digest_final = nullptr;
    decltype(&EVP_PKEY_new_raw_public_key) pkey_new_raw_public_key = nullptr;
    decltype(&EVP_PKEY_free) pkey_free = nullptr;
    decltype(&EVP_DigestVerifyInit) digest_verify_init = nullptr;
    decltype(&EVP_DigestVerify) digest_verify = nullptr;
    decltype(&HMAC) hmac = nullptr;

    Library() {
        opened_library::OpenedLibrary opened(library_name);
        opened.find(sha256, "EVP_sha256");
        opened.find(blake2b512, "EVP_blake2b512");
        opened.find(digest, "EVP_Digest");
        opened.find(md_ctx_new, "EVP_MD_CTX_new");
        opened.find(md_ctx_free, "EVP_MD_CTX_free");
        opened.find(digest_init, "EVP_DigestInit_ex");
        opened.find(digest_update, "EVP_DigestUpdate");
        opened.find(digest_final, "EVP_DigestFinal_ex");
        opened.find(pkey_new_raw_public_key, "EVP_PKEY_new_raw_public_key");
        opened.find(pkey_free, "EVP_PKEY_free");
        opened.find(digest_verify_init, "EVP_DigestVerifyInit");
        opened.find(digest_verify, "EVP_DigestVerify");
        opened.find(hmac, "HMAC");
        opened.require(library_name, "Hashes and signatures need");
    }
};

// Opened by whoever asks first; never closed.
const Library& library() {
    static const Library& loaded = *new Library();
    return loaded;
}

}  // namespace
}  // namespace quon_lumora::crypto_library

namespace crypto = quon_lumora::crypto_library;

extern "C" {

const EVP_MD* EVP_sha256(void) { return crypto::library().sha256(); }

const EVP_MD* EVP_blake2b512(void) { return crypto::library().blake2b512(); }

int EVP_Digest(const void* data, size_t count, unsigned char* md, unsigned int* size, const EVP_MD* type,
               ENGINE* impl) {
    return crypto::library().digest(data, count, md, size, type, impl);
}

EVP_MD_CTX* EVP_MD_CTX_new(void) { return crypto::library().md_ctx_new(); }

void EVP_MD_CTX_free(EVP_MD_CTX* ctx) { crypto::library().md_ctx_free(ctx); }

int EVP_DigestInit_ex(EVP_MD_CTX* ctx, const EVP_MD* type, ENGINE* impl) {
    return crypto::library().digest_init(ctx, type, impl);
}

int EVP_DigestUpdate(EVP_MD_CTX* ctx, const void* data, size_t count) {
    return crypto::library().digest_update(ctx, data, count);
}

int EVP_DigestFinal_ex(EVP_MD_CTX* ctx, unsigned char* md, unsigned int* size) {
    return crypto::library().digest_final(ctx, md, size);
}

EVP_PKEY* EVP_PKEY_new_raw_public_key(int type, ENGINE* engine, const unsigned char* key, size_t length) {
    return crypto::library().pkey_new_raw_public_key(type, engine, key, length);
}

void EVP_PKEY_free(EVP_PKEY* key) { crypto::library().pkey_free(key); }

int EVP_DigestVerifyInit(EVP_MD_CTX* ctx, EVP_PKEY_CTX** pctx, const EVP_MD* type, ENGINE* engine, EVP_PKEY* key) {
    return crypto::library().digest_verify_init(ctx, pctx, type, engine, key);
}

int EVP_DigestVerify(EVP_MD_CTX* ctx, const unsigned char* signature, size_t signature_length,
                     const unsigned char* data, size_t data_length) {
    return crypto::library().digest_verify(ctx, signature, signature_length, data, data_length);
}

unsigned char* HMAC(const EVP_MD* type, const void* key, int key_length, const unsigned char* data, size_t data_length,
                    unsigned char* md, unsigned int* md_length) {
    return crypto::library().hmac(type, key, key_length, data, data_length, md, md_length);
}

}  // extern "C"
