// Sealing with the data protection API: encrypted for the logged-on user.
#include "platform/protect.hpp"

#include <windows.h>
#include <wincrypt.h>

#include "base/crypto.hpp"
#include "base/files.hpp"
#include "platform/protect_detail.hpp"

namespace vantor::platform {

bool sealingEncrypts() { return true; }

namespace detail {

const std::string_view nativeScheme = "dpapi";

namespace {

DATA_BLOB blobOf(std::string_view bytes) {
    // The callers bound the sizes far below DWORD's range.
    return DATA_BLOB{static_cast<DWORD>(bytes.size()), reinterpret_cast<BYTE*>(const_cast<char*>(bytes.data()))};
}

// Frees what DPAPI allocated; wipe: the output is the caller's plaintext.
struct ownedBlob {
    DATA_BLOB blob{0, nullptr};
    bool wipe = false;
    ownedBlob() = default;
    ownedBlob(const ownedBlob&) = delete;
    ownedBlob& operator=(const ownedBlob&) = delete;
    ~ownedBlob() {
        if (blob.pbData == nullptr) return;
        if (wipe) crypto::secureWipe(blob.pbData, blob.cbData);
        LocalFree(blob.pbData);
    }
    std::string bytes() const { return std::string(reinterpret_cast<const char*>(blob.pbData), blob.cbData); }
};

Error dpapiError(const char* call) { return Error(std::string(call) + ": " + files::systemErrorText(GetLastError())); }

}  // namespace

Result<sealedForm> sealNative(std::string_view data, std::string_view entropy) {
    DATA_BLOB in = blobOf(data);
    DATA_BLOB extra = blobOf(entropy);
    ownedBlob out;
    // The user's key, not the machine's (CRYPTPROTECT_LOCAL_MACHINE would let every local
    // account open it); never a prompt, there may be no one to answer it.
    if (!CryptProtectData(&in, nullptr, &extra, nullptr, nullptr, CRYPTPROTECT_UI_FORBIDDEN, &out.blob))
        return fail(dpapiError("CryptProtectData"));
    // DPAPI ignores bytes after its blob: the length is kept so that none can be added.
    return sealedForm{std::to_string(out.blob.cbData), out.bytes()};
}

Result<std::string> openNative(std::string_view fields, std::string_view payload, std::string_view entropy) {
    if (fields != std::to_string(payload.size())) return fail("sealed data is cut short or has bytes added");
    DATA_BLOB in = blobOf(payload);
    DATA_BLOB extra = blobOf(entropy);
    ownedBlob out;
    out.wipe = true;
    if (!CryptUnprotectData(&in, nullptr, &extra, nullptr, nullptr, CRYPTPROTECT_UI_FORBIDDEN, &out.blob))
        return fail(dpapiError("CryptUnprotectData"));
    if (out.blob.cbData > maxSealedData) return fail("sealed data too large");
    return out.bytes();
}

}  // namespace detail

}  // namespace vantor::platform
