/*
 * Computes the SHA-256 of a byte string through libcrypto, which is loaded at run time with dlopen
 * instead of being linked. The library name ends in the OpenSSL major version of the headers used
 * at build time. The lookup of EVP_Digest and EVP_sha256 runs once, and its result is either two
 * function pointers or an error text. Every later call shares that result, and a failed load is
 * never retried. sha256_hex checks the error, runs the one-shot digest and writes each byte as two
 * lowercase hex digits.
 */
#include "update/digest.h"

#include <dlfcn.h>

#include <openssl/evp.h>
#include <openssl/opensslv.h>

namespace ruk {

namespace {

#define RUK_STRINGIFY_(x) #x
// Two levels are needed so that OPENSSL_VERSION_MAJOR expands to its number before # turns it into
// text; with one level the text would be the macro's own name.
#define RUK_STRINGIFY(x) RUK_STRINGIFY_(x)
// The library of the major version whose header this was built against.
constexpr const char* CRYPTO_LIBRARY = "libcrypto.so." RUK_STRINGIFY(OPENSSL_VERSION_MAJOR);

struct Crypto {
    decltype(&EVP_Digest) digest = nullptr;
    decltype(&EVP_sha256) sha256 = nullptr;
    std::string error;  // why the two above are missing
};

// Opened once and never closed: the process may digest again.
const Crypto& crypto() {
    // A function-local static is initialised once, even with threads, so every caller sees the
    // same loaded or failed state.
    static const Crypto loaded = [] {
        Crypto c;
        void* library = ::dlopen(CRYPTO_LIBRARY, RTLD_NOW | RTLD_LOCAL);
        if (!library) {
            const char* why = ::dlerror();
            // dlerror can return null, and then the library name alone becomes the reason.
            c.error = why ? why : CRYPTO_LIBRARY;
            return c;
        }
        c.digest = reinterpret_cast<decltype(&EVP_Digest)>(::dlsym(library, "EVP_Digest"));
        c.sha256 = reinterpret_cast<decltype(&EVP_sha256)>(::dlsym(library, "EVP_sha256"));
        if (!c.digest || !c.sha256) c.error = std::string(CRYPTO_LIBRARY) + " has no SHA-256";
        return c;
    }();
    return loaded;
}

}  // namespace

Result<std::string> sha256_hex(std::string_view bytes) {
    const Crypto& lib = crypto();
    if (!lib.error.empty()) return fail("can't compute a SHA-256: " + lib.error);
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    if (lib.digest(bytes.data(), bytes.size(), digest, &length, lib.sha256(), nullptr) != 1)
        return fail("can't compute a SHA-256: libcrypto refused");
    static constexpr char HEX[] = "0123456789abcdef";
    std::string out;
    for (unsigned int i = 0; i < length; ++i) {
        // High nibble first, so the byte 0xA7 becomes "a7"; SHA-256's 32 bytes give 64 digits.
        out += HEX[digest[i] >> 4];
        out += HEX[digest[i] & 15];
    }
    return out;
}

}  // namespace ruk
