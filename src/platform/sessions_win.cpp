// Sessions from the terminal services, connection owners from the TCP owner table, users
// from process tokens.
#include "platform/sessions.hpp"

#include <windows.h>
#include <wtsapi32.h>

#include <atomic>
#include <memory>
#include <span>
#include <vector>

#include "base/files.hpp"
#include "base/wide.hpp"
#include "platform/processes.hpp"

namespace vantor::platform {

namespace {

// Frees a kernel handle when its Handle goes out of scope. Null means no handle here, which is
// also what OpenProcess returns on failure, so a Handle can be tested like a pointer.
struct HandleCloser {
    void operator()(HANDLE h) const {
        if (h != nullptr) CloseHandle(h);
    }
};
using Handle = std::unique_ptr<void, HandleCloser>;

// Buffers that the WTS functions allocate have to go back through WTSFreeMemory; neither delete
// nor CloseHandle fits them.
struct WtsFree {
    void operator()(void* p) const { WTSFreeMemory(p); }
};

// The code comes in as an argument, so GetLastError() is read before the strings built here, or a
// handle closing on return, can replace it.
Error systemError(std::string_view op, DWORD code) { return Error(std::string(op) + ": " + files::systemErrorText(code)); }

// The token's user (a TOKEN_USER record and the SID behind it).
Result<std::vector<std::uint8_t>> tokenUser(HANDLE token) {
    DWORD size = 0;
    // This call has no buffer and is expected to fail; it is made for the size it reports. A size
    // still at zero is the real failure.
    GetTokenInformation(token, TokenUser, nullptr, 0, &size);
    if (size == 0) return fail(systemError("query token user", GetLastError()));
    std::vector<std::uint8_t> buf(size);
    if (!GetTokenInformation(token, TokenUser, buf.data(), size, &size)) {
        return fail(systemError("query token user", GetLastError()));
    }
    return buf;
}

// The SID lies in the same buffer as the record, so the pointer lasts as long as the vector. A
// copied vector would still point into the original, while a move keeps the block. The vector must
// not be empty.
PSID sidOf(const std::vector<std::uint8_t>& tokenUser) { return reinterpret_cast<const TOKEN_USER*>(tokenUser.data())->User.Sid; }

// A failed query and a session without such a text both give an empty string. The result is built
// before owned frees the buffer.
std::wstring sessionText(DWORD id, WTS_INFO_CLASS what) {
    LPWSTR text = nullptr;
    DWORD bytes = 0;
    if (!WTSQuerySessionInformationW(WTS_CURRENT_SERVER_HANDLE, id, what, &text, &bytes) || text == nullptr) return {};
    std::unique_ptr<void, WtsFree> owned(text);
    return text;
}

class windowsUsers final : public userSystem {
public:
    // Failure leaves self_ empty instead of throwing; runsAsThisUser then reports an error rather
    // than a false answer.
    windowsUsers() {
        HANDLE token = nullptr;
        if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token)) return;
        Handle owned(token);
        if (auto user = tokenUser(token)) self_ = std::move(*user);
    }

    Result<std::vector<logonSession>> sessions() override {
        WTS_SESSION_INFOW* list = nullptr;
        DWORD count = 0;
        if (!WTSEnumerateSessionsW(WTS_CURRENT_SERVER_HANDLE, 0, 1, &list, &count)) {
            return fail(systemError("list sessions", GetLastError()));
        }
        std::unique_ptr<void, WtsFree> owned(list);
        std::vector<logonSession> out;
        for (DWORD i = 0; i < count; ++i) {
            logonSession s;
            s.status = list[i].State == WTSActive         ? logonSession::state::active
                       : list[i].State == WTSDisconnected ? logonSession::state::disconnected
                                                          : logonSession::state::other;
            std::wstring name = sessionText(list[i].SessionId, WTSUserName);
            // A session nobody is logged on to has no user name. It still goes into the list, with
            // user left empty.
            if (!name.empty()) {
                std::wstring key = sessionText(list[i].SessionId, WTSDomainName) + L"\\" + name;
                // Upper case gives one spelling per account: domain Pc and user ann become PC\ANN.
                CharUpperBuffW(key.data(), static_cast<DWORD>(key.size()));
                s.user = toUtf8(key);
            }
            out.push_back(std::move(s));
        }
        return out;
    }

    sessionWait waitSessionChange() override {
        // A release made before this call ends it without waiting.
        if (released_) return sessionWait::released;
        DWORD flags = WTS_EVENT_NONE;
        const BOOL ok = WTSWaitSystemEvent(WTS_CURRENT_SERVER_HANDLE,
                                           WTS_EVENT_LOGON | WTS_EVENT_LOGOFF | WTS_EVENT_CONNECT | WTS_EVENT_DISCONNECT, &flags);
        // Tested before the flags, because releaseWait ends the wait with a flush, which the next
        // test would report as unavailable.
        if (released_) return sessionWait::released;
        // A flush by someone else, a failure, or a wait that returns at once without an
        // event (Wine's): the caller looks again later.
        if (!ok || flags == WTS_EVENT_NONE || (flags & WTS_EVENT_FLUSH) != 0) return sessionWait::unavailable;
        return sessionWait::changed;
    }

    void releaseWait() override {
        // Set before the flush, so the waiter that it wakes finds the flag. It is not reset, so
        // later waits return at once too.
        released_ = true;
        DWORD flags = 0;
        WTSWaitSystemEvent(WTS_CURRENT_SERVER_HANDLE, WTS_EVENT_FLUSH, &flags);
    }

    Result<std::vector<std::optional<std::uint32_t>>> connectionOwners(const ip::AddrPort& listener,
                                                                       std::span<const ip::AddrPort> clients) override {
        auto raw = extendedTcpConnections(2 /* AF_INET */);
        if (!raw) return fail(raw.error());
        auto rows = decodeOwnerTable(*raw);
        if (!rows) return fail(rows.error());
        std::vector<std::optional<std::uint32_t>> owners(clients.size());
        for (const tcpOwnerRow& row : *rows) {
            if (row.remote != listener) continue;
            for (std::size_t i = 0; i < clients.size(); ++i) {
                if (row.local == clients[i]) owners[i] = row.pid;
            }
        }
        return owners;
    }

    Result<bool> runsAsThisUser(std::uint32_t pid) override {
        if (self_.empty()) return fail("this process's user is unknown");
        // The limited query right is enough to open the token, and Windows grants it for more
        // processes than the full one.
        Handle process(OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid));
        if (!process) return fail(systemError("open process", GetLastError()));
        HANDLE token = nullptr;
        if (!OpenProcessToken(process.get(), TOKEN_QUERY, &token)) return fail(systemError("open process token", GetLastError()));
        Handle owned(token);
        auto user = tokenUser(token);
        if (!user) return fail(user.error());
        // The user's SID is compared, so an elevated process of the same user also matches.
        return EqualSid(sidOf(*user), sidOf(self_)) != FALSE;
    }

    std::uint32_t processId() override { return GetCurrentProcessId(); }

private:
    std::vector<std::uint8_t> self_;  // this process's TOKEN_USER; empty when unreadable
    std::atomic<bool> released_{false};
};

}  // namespace

std::shared_ptr<userSystem> systemUsers() { return std::make_shared<windowsUsers>(); }

Result<std::optional<std::uint32_t>> listenerOwner(const ip::AddrPort& target) {
    // An IPv4 listener takes an IPv4 connection before a dual-stack one does, so the IPv6
    // table is read only when the IPv4 one has none; an IPv6 target needs that one alone.
    std::vector<tcpOwnerRow> rows;
    const int families[] = {2 /* AF_INET */, 23 /* AF_INET6 */};
    for (int family : std::span(families).subspan(target.addr.is4() ? 0 : 1)) {
        auto raw = extendedTcpTable(family);
        // A machine without IPv6 has no such table.
        if (!raw && family == 23 && target.addr.is4()) break;
        if (!raw) return fail(raw.error());
        auto decoded = decodeOwnerTable(*raw, family);
        if (!decoded) return fail(decoded.error());
        // Rows add up over the passes, so for an IPv4 target the second search sees both tables.
        rows.insert(rows.end(), decoded->begin(), decoded->end());
        if (auto owner = listenerOf(rows, target)) return owner;
    }
    // No owner found is a successful, empty answer, distinct from a table that could not be read.
    return std::optional<std::uint32_t>();
}

}  // namespace vantor::platform
