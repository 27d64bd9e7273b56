// The caller's end of the elevated step: ShellExecuteEx with "runas", and the pipe the
// step connects to.
#include "platform/elevation.hpp"

#include <windows.h>
#include <sddl.h>
#include <shellapi.h>

#include "base/crypto.hpp"
#include "base/encoding.hpp"
#include "base/wide.hpp"
#include "platform/elevation_frames_win.hpp"
#include "platform/process.hpp"
#include "platform/security.hpp"

namespace vantor::platform {

namespace {

using elevationframes::handle;
using elevationframes::lastError;

// One overlapped transfer on the pipe, bounded by the deadline.
Result<DWORD> transfer(HANDLE pipe, bool write, void* data, DWORD size, ULONGLONG deadline) {
    handle event(CreateEventW(nullptr, TRUE, FALSE, nullptr));
    if (event.h == nullptr) return fail(lastError("create event"));
    OVERLAPPED ov{};
    ov.hEvent = event.h;
    DWORD done = 0;
    BOOL ok = write ? WriteFile(pipe, data, size, &done, &ov) : ReadFile(pipe, data, size, &done, &ov);
    if (!ok && GetLastError() != ERROR_IO_PENDING) return fail(lastError(write ? "write pipe" : "read pipe"));
    const ULONGLONG now = GetTickCount64();
    const DWORD wait = now >= deadline ? 0 : static_cast<DWORD>(std::min<ULONGLONG>(deadline - now, INFINITE - 1));
    if (WaitForSingleObject(event.h, wait) != WAIT_OBJECT_0) {
        CancelIo(pipe);
        GetOverlappedResult(pipe, &ov, &done, TRUE);
        return fail("the elevated step did not answer in time", ErrorKind::timeout);
    }
    if (!GetOverlappedResult(pipe, &ov, &done, FALSE)) return fail(lastError(write ? "write pipe" : "read pipe"));
    return done;
}

}  // namespace

Result<std::string> exchangeElevated(const std::string& program, const std::vector<std::string>& args,
                                     std::string_view request, std::chrono::milliseconds timeout) {
    auto random = crypto::randomBytes(16);
    if (!random) return fail(random.error());
    const std::string name = "\\\\.\\pipe\\vantor-elevated-" + hexEncode(*random);
    auto sid = currentUserSid();
    if (!sid) return fail(sid.error());
    PSECURITY_DESCRIPTOR sd = nullptr;
    if (!ConvertStringSecurityDescriptorToSecurityDescriptorW(toUtf16(elevationPipeSddl(*sid)).c_str(),
                                                              SDDL_REVISION_1, &sd, nullptr)) {
        return fail(lastError("pipe security"));
    }
    SECURITY_ATTRIBUTES security{sizeof security, sd, FALSE};
    // One instance, made by us: nobody can have created it first or serve a second one.
    handle pipe(CreateNamedPipeW(toUtf16(name).c_str(),
                                 PIPE_ACCESS_DUPLEX | FILE_FLAG_FIRST_PIPE_INSTANCE | FILE_FLAG_OVERLAPPED,
                                 PIPE_TYPE_BYTE | PIPE_READMODE_BYTE | PIPE_WAIT | PIPE_REJECT_REMOTE_CLIENTS, 1,
                                 1u << 16, 1u << 16, 0, &security));
    const DWORD created = GetLastError();
    LocalFree(sd);
    if (pipe.h == INVALID_HANDLE_VALUE) {
        SetLastError(created);
        return fail(lastError("create pipe"));
    }

    std::vector<std::string> all = args;
    all.push_back(name);
    const std::wstring file = toUtf16(program);
    const std::wstring parameters = toUtf16(windowsArgumentLine(all));
    SHELLEXECUTEINFOW sei{};
    sei.cbSize = sizeof sei;
    sei.fMask = SEE_MASK_NOCLOSEPROCESS | SEE_MASK_NOASYNC | SEE_MASK_FLAG_NO_UI;
    sei.lpVerb = L"runas";
    sei.lpFile = file.c_str();
    sei.lpParameters = parameters.c_str();
    sei.nShow = SW_HIDE;
    if (!ShellExecuteExW(&sei)) {
        if (GetLastError() == ERROR_CANCELLED) return fail("the consent prompt was declined", ErrorKind::canceled);
        return fail(lastError("start elevated step"));
    }
    if (sei.hProcess == nullptr) return fail("start elevated step: no process");
    handle child(sei.hProcess);
    const ULONGLONG deadline = GetTickCount64() + static_cast<ULONGLONG>(timeout.count());

    handle event(CreateEventW(nullptr, TRUE, FALSE, nullptr));
    if (event.h == nullptr) return fail(lastError("create event"));
    OVERLAPPED ov{};
    ov.hEvent = event.h;
    if (!ConnectNamedPipe(pipe.h, &ov)) {
        const DWORD err = GetLastError();
        if (err == ERROR_IO_PENDING) {
            HANDLE both[2] = {event.h, child.h};
            const ULONGLONG now = GetTickCount64();
            const DWORD wait = now >= deadline ? 0 : static_cast<DWORD>(std::min<ULONGLONG>(deadline - now, INFINITE - 1));
            const DWORD which = WaitForMultipleObjects(2, both, FALSE, wait);
            if (which != WAIT_OBJECT_0) {
                CancelIo(pipe.h);
                DWORD ignored = 0;
                GetOverlappedResult(pipe.h, &ov, &ignored, TRUE);
                if (which == WAIT_OBJECT_0 + 1) return fail("the elevated step ended without connecting");
                return fail("the elevated step did not connect in time", ErrorKind::timeout);
            }
            DWORD ignored = 0;
            if (!GetOverlappedResult(pipe.h, &ov, &ignored, FALSE)) return fail(lastError("connect pipe"));
        } else if (err != ERROR_PIPE_CONNECTED) {
            return fail(lastError("connect pipe"));
        }
    }
    // The child's handle is held, so its process id cannot have passed to another process.
    ULONG client = 0;
    if (!GetNamedPipeClientProcessId(pipe.h, &client) || client != GetProcessId(child.h)) {
        return fail("another program connected to the elevated step's pipe");
    }

    auto io = [&](bool write) {
        return [&, write](char* data, DWORD size) { return transfer(pipe.h, write, data, size, deadline); };
    };
    if (auto r = elevationframes::sendFrame(io(true), request); !r) return fail(r.error());
    auto reply = elevationframes::receiveFrame(io(false));
    // The step ends right after its answer; it is not waited for beyond a moment.
    WaitForSingleObject(child.h, 5000);
    return reply;
}

}  // namespace vantor::platform
