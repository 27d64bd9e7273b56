/*
 * Carries byte streams over Windows named pipes with overlapped calls, so that a blocked read or
 * write can end by deadline or abort, and a blocked accept by closing the listener. dialPipe opens
 * the pipe, lets checkServer judge who serves it, and only then hands out a PipeConn. listenPipe
 * makes the first pipe instance at once; accept waits on it, wraps it in a PipeConn and makes the
 * next one.
 */
#include "platform/pipe.hpp"

#include "base/wide.hpp"
#include "platform/object_owner.hpp"
#include "platform/security.hpp"

#include <windows.h>
#include <sddl.h>

#include <algorithm>
#include <atomic>
#include <mutex>

namespace vantor::platform {

namespace {

Error pipeError(const char* op, DWORD code) {
    // Wine reports the far end's close as ERROR_PIPE_NOT_CONNECTED as well.
    if (code == ERROR_BROKEN_PIPE || code == ERROR_PIPE_NOT_CONNECTED || code == ERROR_NO_DATA)
        return Error("pipe closed", ErrorKind::eof);
    if (code == ERROR_OPERATION_ABORTED) return Error("pipe aborted", ErrorKind::closed);
    if (code == ERROR_FILE_NOT_FOUND || code == ERROR_PATH_NOT_FOUND)
        return Error(std::string(op) + ": pipe not found", ErrorKind::notFound);
    return Error(std::string(op) + ": system error " + std::to_string(code));
}

class PipeConn final : public net::Conn {
public:
    // Takes over the handle. Reading and writing have an event each, so one read and one write can
    // wait at the same time; two reads at once would share an event.
    explicit PipeConn(HANDLE h) : handle_(h) {
        readEvent_ = CreateEventW(nullptr, TRUE, FALSE, nullptr);
        writeEvent_ = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    }
    ~PipeConn() override {
        close();
        if (readEvent_) CloseHandle(readEvent_);
        if (writeEvent_) CloseHandle(writeEvent_);
    }

    Result<std::size_t> read(std::span<char> buf) override {
        // A transfer of 0 bytes is not the end of the stream (an empty write at the far end can
        // cause it), so the read goes on; the real end comes as an eof error.
        while (true) {
            auto n = transfer(true, buf.data(), buf.size());
            if (!n) return fail(n.error());
            if (*n > 0) return *n;
        }
    }

    Result<void> write(std::span<const char> data) override {
        std::size_t done = 0;
        // transfer() takes at most 1 MiB, so 2.5 MiB need at least three rounds. The deadline is a
        // point in time and so holds for all rounds together. After an error, part of the data may
        // already be sent.
        while (done < data.size()) {
            auto n = transfer(false, const_cast<char*>(data.data()) + done, data.size() - done);
            if (!n) return fail(n.error());
            done += *n;
        }
        return {};
    }
    using Conn::write;

    void setReadDeadline(std::optional<Clock::time_point> at) override { readDeadline_ = at; }
    void setWriteDeadline(std::optional<Clock::time_point> at) override { writeDeadline_ = at; }
    // A pipe has no half-close; the peer learns the end when the handle closes.
    Result<void> closeWrite() override {
        // On a pipe this blocks until the peer has read what was written.
        if (handle_ != INVALID_HANDLE_VALUE) FlushFileBuffers(handle_);
        return {};
    }
    // Wakes a blocked read or write and makes later transfers fail. The handle stays open, so the
    // woken call can still collect its result.
    void abort() override {
        std::lock_guard lock(mu_);
        aborted_ = true;
        if (handle_ != INVALID_HANDLE_VALUE) CancelIoEx(handle_, nullptr);
    }
    void close() override {
        std::lock_guard lock(mu_);
        if (handle_ != INVALID_HANDLE_VALUE) {
            CloseHandle(handle_);
            handle_ = INVALID_HANDLE_VALUE;
        }
    }
    std::string localAddress() const override { return {}; }
    std::string remoteAddress() const override { return {}; }

private:
    // Moves one chunk and returns its byte count. ov lives in this stack frame, so no path may
    // return while the system still works on the call: a pending call is followed by a waiting
    // GetOverlappedResult, even after it was cancelled.
    Result<std::size_t> transfer(bool reading, char* data, std::size_t size) {
        if (aborted_) return fail("pipe aborted", ErrorKind::closed);
        if (handle_ == INVALID_HANDLE_VALUE) return fail("pipe closed", ErrorKind::closed);
        OVERLAPPED ov{};
        ov.hEvent = reading ? readEvent_ : writeEvent_;
        ResetEvent(ov.hEvent);
        DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(size, 1 << 20));
        DWORD n = 0;
        BOOL ok = reading ? ReadFile(handle_, data, chunk, &n, &ov) : WriteFile(handle_, data, chunk, &n, &ov);
        if (!ok) {
            DWORD err = GetLastError();
            if (err == ERROR_MORE_DATA) return static_cast<std::size_t>(n);
            if (err != ERROR_IO_PENDING) return fail(pipeError(reading ? "read" : "write", err));
            // An abort that came just before the call started has not cancelled it.
            if (aborted_) CancelIoEx(handle_, &ov);
            // The deadline is read once, when the call is pending: one set later applies to the
            // next transfer, and a call that completes at once ignores it.
            auto deadline = reading ? readDeadline_ : writeDeadline_;
            DWORD wait = INFINITE;
            if (deadline) {
                auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*deadline - Clock::now()).count();
                // With 2500 ms left it waits 2500; a deadline already passed gives 0, which still
                // takes a result that is ready. The cap keeps a long wait from becoming INFINITE
                // (0xffffffff).
                wait = left <= 0 ? 0 : static_cast<DWORD>(std::min<long long>(left, 0x7fffffff));
            }
            bool timedOut = WaitForSingleObject(ov.hEvent, wait) == WAIT_TIMEOUT;
            if (timedOut) CancelIoEx(handle_, &ov);
            // TRUE waits for a cancelled call to settle. If it finished just before the cancel,
            // its bytes count and no timeout is reported.
            if (!GetOverlappedResult(handle_, &ov, &n, TRUE)) {
                DWORD code = GetLastError();
                if (code == ERROR_MORE_DATA) return static_cast<std::size_t>(n);
                // A cancelled call reports ERROR_OPERATION_ABORTED for a timeout and for an abort
                // alike; the two flags tell them apart, and the abort wins.
                if (timedOut && code == ERROR_OPERATION_ABORTED && !aborted_)
                    return fail("i/o timeout", ErrorKind::timeout);
                return fail(pipeError(reading ? "read" : "write", code));
            }
        }
        return static_cast<std::size_t>(n);
    }

    std::mutex mu_;
    HANDLE handle_;
    HANDLE readEvent_ = nullptr;
    HANDLE writeEvent_ = nullptr;
    std::atomic<bool> aborted_{false};
    std::optional<Clock::time_point> readDeadline_, writeDeadline_;
};

class PipeListener final : public net::Listener {
public:
    PipeListener(std::wstring path, std::string ownerSid) : path_(std::move(path)), owner_(std::move(ownerSid)) {
        stop_ = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    }
    ~PipeListener() override {
        close();
        if (next_ != INVALID_HANDLE_VALUE) CloseHandle(next_);
        CloseHandle(stop_);
    }

    // An instance always waits, so the pipe's name exists from listenPipe on.
    // The core's own access list (users and the system may read and write). The owner is
    // named, as Windows would fill it in, so that Wine reports one too.
    Result<void> prepare() {
        std::string owner = owner_;
        if (owner.empty()) {
            auto self = currentUserSid();
            if (!self) return fail(self.error());
            owner = *self;
        }
        const std::wstring sddl = toUtf16("O:" + owner + "D:PAI(A;OICI;GWGR;;;BU)(A;OICI;GWGR;;;SY)");
        PSECURITY_DESCRIPTOR sd = nullptr;
        if (!ConvertStringSecurityDescriptorToSecurityDescriptorW(sddl.c_str(), SDDL_REVISION_1, &sd, nullptr)) {
            return fail(pipeError("listen", GetLastError()));
        }
        SECURITY_ATTRIBUTES security{sizeof security, sd, FALSE};
        next_ = CreateNamedPipeW(path_.c_str(), PIPE_ACCESS_DUPLEX | FILE_FLAG_OVERLAPPED,
                                 PIPE_TYPE_BYTE | PIPE_READMODE_BYTE | PIPE_WAIT | PIPE_REJECT_REMOTE_CLIENTS,
                                 PIPE_UNLIMITED_INSTANCES, 65536, 65536, 0, &security);
        // LocalFree may change the last error, so it is read first.
        const DWORD err = GetLastError();
        LocalFree(sd);
        if (next_ == INVALID_HANDLE_VALUE) return fail(pipeError("listen", err));
        return {};
    }

    Result<net::ConnPtr> accept() override {
        if (closed_) return fail("listener closed", ErrorKind::closed);
        if (next_ == INVALID_HANDLE_VALUE) {
            if (auto r = prepare(); !r) return fail(r.error());
        }
        // next_ is given up before the wait, so h has one owner: each exit below closes it or
        // passes it to a PipeConn.
        HANDLE h = next_;
        next_ = INVALID_HANDLE_VALUE;
        OVERLAPPED ov{};
        ov.hEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr);
        BOOL ok = ConnectNamedPipe(h, &ov);
        // On an overlapped handle success is mostly told through the error code: a client that
        // came between the pipe's creation and this call gives ERROR_PIPE_CONNECTED, so that code
        // stands for success below.
        DWORD err = ok ? ERROR_PIPE_CONNECTED : GetLastError();
        if (err == ERROR_IO_PENDING) {
            HANDLE both[2] = {ov.hEvent, stop_};
            DWORD which = WaitForMultipleObjects(2, both, FALSE, INFINITE);
            DWORD n = 0;
            if (which != WAIT_OBJECT_0) {
                // The cancelled call must settle before ov and its event go away.
                CancelIoEx(h, &ov);
                GetOverlappedResult(h, &ov, &n, TRUE);
                CloseHandle(ov.hEvent);
                CloseHandle(h);
                return fail("listener closed", ErrorKind::closed);
            }
            err = GetOverlappedResult(h, &ov, &n, FALSE) ? ERROR_PIPE_CONNECTED : GetLastError();
        }
        CloseHandle(ov.hEvent);
        if (err != ERROR_PIPE_CONNECTED) {
            CloseHandle(h);
            return fail(pipeError("accept", err));
        }
        (void)prepare();
        // A failed prepare() does not cost this client its connection: next_ stays invalid, and
        // the next accept tries again.
        return net::ConnPtr(std::make_unique<PipeConn>(h));
    }
    std::string address() const override { return toUtf8(path_); }
    int port() const override { return 0; }
    // Only signals: a waiting accept closes its own instance, and one not yet taken is closed by
    // the destructor. The listener must outlive a running accept.
    void close() override {
        closed_ = true;
        SetEvent(stop_);
    }

private:
    std::wstring path_;
    std::string owner_;
    HANDLE stop_;
    HANDLE next_ = INVALID_HANDLE_VALUE;
    std::atomic<bool> closed_{false};
};

// Both the process serving this instance and the pipe's owner must be ours or the
// system's: the process id may be stale by the time it is looked up, and the owner alone
// does not name the instance's server (the core's access list lets any user add one).
// An elevated core is owned by the administrators, which only an administrator can be.
Result<void> checkServer(HANDLE pipe) {
    ULONG pid = 0;
    if (!GetNamedPipeServerProcessId(pipe, &pid) || !servedByUsOrSystem(pid)) return fail(kForeignPipeServer);
    auto owner = objectOwnerSid(pipe);
    auto self = currentUserSid();
    // An owner or user that cannot be read is refused like a foreign one.
    if (!owner || !self || (*owner != *self && *owner != systemSid && *owner != administratorsSid)) {
        return fail(kForeignPipeServer);
    }
    return {};
}

}  // namespace

Result<net::ConnPtr> dialPipe(const ScopePtr& scope, const std::string& path) {
    std::wstring wide = toUtf16(path);
    while (true) {
        if (auto err = scope->err()) return fail(*err);
        // Identification only: the serving process cannot act with our rights.
        HANDLE h = CreateFileW(wide.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                               FILE_FLAG_OVERLAPPED | SECURITY_SQOS_PRESENT | SECURITY_IDENTIFICATION, nullptr);
        if (h != INVALID_HANDLE_VALUE) {
            // conn owns h from here, so the handle of a refused server is closed on return.
            auto conn = std::make_unique<PipeConn>(h);
            if (auto r = checkServer(h); !r) return fail(r.error());
            return net::ConnPtr(std::move(conn));
        }
        DWORD err = GetLastError();
        // Only a busy pipe is tried again. If it vanishes during the wait, the next open reports
        // it as not found.
        if (err != ERROR_PIPE_BUSY) return fail(pipeError("dial", err));
        // Every instance is busy: wait a little, then try again while the scope lasts.
        WaitNamedPipeW(wide.c_str(), 50);
    }
}

// The first instance is made here, so a path that cannot be served fails now and not in the first
// accept, and a client can connect before accept is called.
Result<net::ListenerPtr> listenPipe(const std::string& path, const std::string& ownerSid) {
    auto listener = std::make_unique<PipeListener>(toUtf16(path), ownerSid);
    if (auto r = listener->prepare(); !r) return fail(r.error());
    return net::ListenerPtr(std::move(listener));
}

bool pipeAnswers(const std::string& path, std::chrono::milliseconds wait) {
    std::wstring wide = toUtf16(path);
    // A missing pipe gives false without waiting. To WaitNamedPipeW a wait of 0 means the pipe's
    // own default time, not an immediate answer.
    return WaitNamedPipeW(wide.c_str(), static_cast<DWORD>(wait.count())) != 0;
}

}  // namespace vantor::platform
