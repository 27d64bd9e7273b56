// The elevated program's end of the pipe: an identification-only client that works for the
// pipe's owner.
#include "platform/elevation.hpp"

#include <windows.h>

#include <utility>

#include "base/wide.hpp"
#include "platform/elevation_frames_win.hpp"
#include "platform/object_owner.hpp"

namespace vantor::platform {

using elevationframes::lastError;

elevatedCaller::elevatedCaller(elevatedCaller&& other) noexcept
    : pipe_(std::exchange(other.pipe_, nullptr)), sid_(std::move(other.sid_)) {}

elevatedCaller::~elevatedCaller() {
    if (pipe_ != nullptr) CloseHandle(static_cast<HANDLE>(pipe_));
}

Result<elevatedCaller> elevatedCaller::connect(std::string_view pipeName) {
    if (!isElevationPipeName(pipeName)) return fail("not a pipe of this program");
    HANDLE h = CreateFileW(toUtf16(pipeName).c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                           SECURITY_SQOS_PRESENT | SECURITY_IDENTIFICATION, nullptr);
    if (h == INVALID_HANDLE_VALUE) return fail(lastError("open pipe"));
    elevatedCaller c;
    c.pipe_ = h;
    auto sid = objectOwnerSid(h);
    if (!sid) return fail(sid.error());
    c.sid_ = std::move(*sid);
    return c;
}

Result<std::string> elevatedCaller::read() {
    return elevationframes::receiveFrame([this](char* data, DWORD size) -> Result<DWORD> {
        DWORD got = 0;
        if (!ReadFile(static_cast<HANDLE>(pipe_), data, size, &got, nullptr)) return fail(lastError("read pipe"));
        return got;
    });
}

Result<void> elevatedCaller::reply(std::string_view text) {
    return elevationframes::sendFrame(
        [this](char* data, DWORD size) -> Result<DWORD> {
            DWORD put = 0;
            if (!WriteFile(static_cast<HANDLE>(pipe_), data, size, &put, nullptr)) return fail(lastError("write pipe"));
            return put;
        },
        text);
}

}  // namespace vantor::platform
