// The elevated step over a named pipe: ShellExecuteEx with "runas" on the caller's side,
// an identification-only client on the elevated side.
#include "platform/elevation.hpp"

#include <windows.h>
#include <shellapi.h>

#include <cstdint>
#include <utility>

#include "base/crypto.hpp"
#include "base/encoding.hpp"
#include "base/files.hpp"
#include "base/wide.hpp"
#include "platform/process.hpp"
#include "platform/security.hpp"

namespace vantor::platform {

namespace {

// Reads the thread's last error, so call it directly after the failed system call, before another
// one can overwrite it.
Error lastError(std::string_view op) {
    return Error(std::string(op) + ": " + files::systemErrorText(GetLastError()));
}

// Owns one handle. Both null and INVALID_HANDLE_VALUE count as empty, because CreateEventW reports
// failure with the first and CreateNamedPipeW with the second.
struct handle {
    HANDLE h = nullptr;
    handle() = default;
    explicit handle(HANDLE v) : h(v) {}
    handle(const handle&) = delete;
    handle& operator=(const handle&) = delete;
    ~handle() {
        if (h != nullptr && h != INVALID_HANDLE_VALUE) CloseHandle(h);
    }
};

// One overlapped transfer on the pipe, bounded by the deadline.
Result<DWORD> transfer(HANDLE pipe, bool write, void* data, DWORD size, ULONGLONG deadline) {
    handle event(CreateEventW(nullptr, TRUE, FALSE, nullptr));
    if (event.h == nullptr) return fail(lastError("create event"));
    OVERLAPPED ov{};
    ov.hEvent = event.h;
    DWORD done = 0;
    BOOL ok = write ? WriteFile(pipe, data, size, &done, &ov) : ReadFile(pipe, data, size, &done, &ov);
    // ERROR_IO_PENDING is the normal case of a transfer still under way. One that finishes at once
    // signals the event as well, so both take the same wait.
    if (!ok && GetLastError() != ERROR_IO_PENDING) return fail(lastError(write ? "write pipe" : "read pipe"));
    const ULONGLONG now = GetTickCount64();
    // The comparison comes first because the unsigned subtraction would wrap once the deadline has
    // passed. The cap of INFINITE - 1 keeps a long wait from turning into an endless one.
    const DWORD wait = now >= deadline ? 0 : static_cast<DWORD>(std::min<ULONGLONG>(deadline - now, INFINITE - 1));
    if (WaitForSingleObject(event.h, wait) != WAIT_OBJECT_0) {
        CancelIo(pipe);
        // Waits for the cancelled transfer to finish. The system may use ov and the data buffer
        // until then, and both can go out of scope after the return.
        GetOverlappedResult(pipe, &ov, &done, TRUE);
        return fail("the elevated step did not answer in time", ErrorKind::timeout);
    }
    if (!GetOverlappedResult(pipe, &ov, &done, FALSE)) return fail(lastError(write ? "write pipe" : "read pipe"));
    return done;
}

// Whole buffers through the transfers: a length of four bytes (little-endian), then the text.
template <class Io>
Result<void> exact(Io&& io, char* data, std::size_t size) {
    // A pipe may move fewer bytes than asked, so this loops, with at most 64 KiB per call. For
    // size 0 io is not called at all, so an empty message is just its four length bytes.
    std::size_t at = 0;
    while (at < size) {
        auto n = io(data + at, static_cast<DWORD>(std::min<std::size_t>(size - at, 1u << 16)));
        if (!n) return fail(n.error());
        if (*n == 0) return fail("the pipe closed early");
        at += *n;
    }
    return {};
}

template <class Io>
Result<void> sendFrame(Io&& io, std::string_view text) {
    // Refused before a byte is sent, so the other side does not see half a frame.
    if (text.size() > maxElevatedMessage) return fail("message too large");
    std::string frame(4, '\0');
    const auto n = static_cast<std::uint32_t>(text.size());
    // Lowest byte first: a length of 300 is 0x12C and goes out as 2C 01 00 00.
    for (int i = 0; i < 4; ++i) frame[i] = static_cast<char>((n >> (8 * i)) & 0xff);
    frame.append(text);
    return exact(io, frame.data(), frame.size());
}

template <class Io>
Result<std::string> receiveFrame(Io&& io) {
    unsigned char len[4];
    if (auto r = exact(io, reinterpret_cast<char*>(len), 4); !r) return fail(r.error());
    // The bytes are unsigned, so none is sign-extended. The top one is widened before its shift,
    // since 0x80 << 24 does not fit a signed int.
    const std::uint32_t n = len[0] | (len[1] << 8) | (len[2] << 16) | (static_cast<std::uint32_t>(len[3]) << 24);
    // The length comes from the other side and is checked before that much memory is allocated.
    if (n > maxElevatedMessage) return fail("message too large");
    std::string text(n, '\0');
    if (auto r = exact(io, text.data(), n); !r) return fail(r.error());
    return text;
}

}  // namespace

Result<std::string> exchangeElevated(const std::string& program, const std::vector<std::string>& args,
                                     std::string_view request, std::chrono::milliseconds timeout) {
    // 16 bytes become 32 hex digits, the length isElevationPipeName demands; change both together.
    auto random = crypto::randomBytes(16);
    if (!random) return fail(random.error());
    const std::string name = "\\\\.\\pipe\\vantor-elevated-" + hexEncode(*random);
    // One instance, made by us: nobody can have created it first or serve a second one.
    handle pipe(CreateNamedPipeW(toUtf16(name).c_str(),
                                 PIPE_ACCESS_DUPLEX | FILE_FLAG_FIRST_PIPE_INSTANCE | FILE_FLAG_OVERLAPPED,
                                 PIPE_TYPE_BYTE | PIPE_READMODE_BYTE | PIPE_WAIT | PIPE_REJECT_REMOTE_CLIENTS, 1,
                                 1u << 16, 1u << 16, 0, nullptr));
    if (pipe.h == INVALID_HANDLE_VALUE) return fail(lastError("create pipe"));

    std::vector<std::string> all = args;
    // The pipe's name goes last, after the caller's own arguments.
    all.push_back(name);
    const std::wstring file = toUtf16(program);
    const std::wstring parameters = toUtf16(windowsArgumentLine(all));
    SHELLEXECUTEINFOW sei{};
    sei.cbSize = sizeof sei;
    // SEE_MASK_NOCLOSEPROCESS is what fills hProcess, needed below to watch the child and to check
    // its process id.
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
    // One deadline, counted from here, covers the connection and both transfers, so each step gets
    // only what the earlier ones left.
    const ULONGLONG deadline = GetTickCount64() + static_cast<ULONGLONG>(timeout.count());

    handle event(CreateEventW(nullptr, TRUE, FALSE, nullptr));
    if (event.h == nullptr) return fail(lastError("create event"));
    OVERLAPPED ov{};
    ov.hEvent = event.h;
    // With an overlapped pipe a zero return is usual: ERROR_IO_PENDING means nobody has connected
    // yet, ERROR_PIPE_CONNECTED that the client arrived before this call.
    if (!ConnectNamedPipe(pipe.h, &ov)) {
        const DWORD err = GetLastError();
        if (err == ERROR_IO_PENDING) {
            // Waiting on the child too ends the wait at once if it exits early. If both are
            // signalled, the lower index wins, so a finished connection counts first.
            HANDLE both[2] = {event.h, child.h};
            const ULONGLONG now = GetTickCount64();
            const DWORD wait = now >= deadline ? 0 : static_cast<DWORD>(std::min<ULONGLONG>(deadline - now, INFINITE - 1));
            const DWORD which = WaitForMultipleObjects(2, both, FALSE, wait);
            if (which != WAIT_OBJECT_0) {
                CancelIo(pipe.h);
                DWORD ignored = 0;
                // As in transfer, the cancelled connect must be over before ov goes out of scope.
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
    ULONG client = 0;
    // The open child handle keeps its process id from being reused, so equal ids mean the client
    // is the process started above.
    if (!GetNamedPipeClientProcessId(pipe.h, &client) || client != GetProcessId(child.h)) {
        return fail("another program connected to the elevated step's pipe");
    }

    // Binds a direction and the shared deadline, giving the (data, size) function that sendFrame
    // and receiveFrame expect.
    auto io = [&](bool write) {
        return [&, write](char* data, DWORD size) { return transfer(pipe.h, write, data, size, deadline); };
    };
    if (auto r = sendFrame(io(true), request); !r) return fail(r.error());
    auto reply = receiveFrame(io(false));
    // The step ends right after its answer; it is not waited for beyond a moment.
    WaitForSingleObject(child.h, 5000);
    return reply;
}

// The source is left with a null pipe_, so only one of the two objects closes the handle.
elevatedCaller::elevatedCaller(elevatedCaller&& other) noexcept
    : pipe_(std::exchange(other.pipe_, nullptr)), sid_(std::move(other.sid_)) {}

elevatedCaller::~elevatedCaller() {
    if (pipe_ != nullptr) CloseHandle(static_cast<HANDLE>(pipe_));
}

Result<elevatedCaller> elevatedCaller::connect(std::string_view pipeName) {
    if (!isElevationPipeName(pipeName)) return fail("not a pipe of this program");
    // Opened without FILE_FLAG_OVERLAPPED, so read and reply pass no OVERLAPPED and block without
    // a time limit.
    HANDLE h = CreateFileW(toUtf16(pipeName).c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                           SECURITY_SQOS_PRESENT | SECURITY_IDENTIFICATION, nullptr);
    if (h == INVALID_HANDLE_VALUE) return fail(lastError("open pipe"));
    elevatedCaller c;
    // c owns the handle from here on, so the failure returns below close it.
    c.pipe_ = h;
    ULONG server = 0;
    if (!GetNamedPipeServerProcessId(h, &server)) return fail(lastError("pipe server"));
    // The user comes from the process id the system reports for the pipe's server, not from
    // anything the caller sent.
    auto sid = processUserSid(server);
    if (!sid) return fail(sid.error());
    c.sid_ = std::move(*sid);
    return c;
}

// Uses the same framing as the caller's side, with a plain blocking ReadFile; receiveFrame repeats
// it until the frame is complete.
Result<std::string> elevatedCaller::read() {
    return receiveFrame([this](char* data, DWORD size) -> Result<DWORD> {
        DWORD got = 0;
        if (!ReadFile(static_cast<HANDLE>(pipe_), data, size, &got, nullptr)) return fail(lastError("read pipe"));
        return got;
    });
}

Result<void> elevatedCaller::reply(std::string_view text) {
    return sendFrame(
        [this](char* data, DWORD size) -> Result<DWORD> {
            DWORD put = 0;
            if (!WriteFile(static_cast<HANDLE>(pipe_), data, size, &put, nullptr)) return fail(lastError("write pipe"));
            return put;
        },
        text);
}

}  // namespace vantor::platform
