// One exchange with an elevated program. The caller starts the program with the system's
// "runas" verb (which shows the consent prompt) and the name of a pipe that only the caller
// serves, made with the caller's account as its owner; the elevated program connects,
// reads the pipe's owner (the account it works for: an object's owner is its maker, not a
// process id that may be reused), reads one request and answers once. Nothing secret
// travels on the command line.
#pragma once

#include "base/error.hpp"

#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace vantor::platform {

// Requests and replies are small records; anything longer is refused on both sides.
inline constexpr std::size_t maxElevatedMessage = 1u << 20;

// Caller side: starts program elevated with args and then the pipe's name, waits (at most
// timeout, the user may think about the prompt) for it to connect, checks that the client
// is the process just started, sends request and returns the reply. A declined prompt is
// ErrorKind::canceled. Windows only.
Result<std::string> exchangeElevated(const std::string& program, const std::vector<std::string>& args,
                                     std::string_view request, std::chrono::milliseconds timeout);

// Elevated side: the connection to the caller.
class elevatedCaller {
public:
    elevatedCaller(const elevatedCaller&) = delete;
    elevatedCaller& operator=(const elevatedCaller&) = delete;
    elevatedCaller(elevatedCaller&& other) noexcept;
    elevatedCaller& operator=(elevatedCaller&&) = delete;
    ~elevatedCaller();

    // Only pipe names that exchangeElevated makes are accepted. The caller cannot act as
    // us: the connection allows it no impersonation beyond identification.
    static Result<elevatedCaller> connect(std::string_view pipeName);

    // The account that made the pipe (its owner, SID text).
    const std::string& callerSid() const { return sid_; }
    Result<std::string> read();
    Result<void> reply(std::string_view text);

private:
    elevatedCaller() = default;
    void* pipe_ = nullptr;
    std::string sid_;
};

// Whether name has the form of the pipes exchangeElevated makes (portable for tests).
bool isElevationPipeName(std::string_view name);

// The security of the pipe exchangeElevated makes: owned by the caller's account, open to
// it, the administrators (the elevated program) and the system, and nobody else.
std::string elevationPipeSddl(std::string_view callerSid);

}  // namespace vantor::platform
