// Controller pipe discovery against real named pipes created by the test.
#include "desktop/discovery.hpp"

#include <gtest/gtest.h>

#include <windows.h>

#include <algorithm>
#include <string>

#include "platform/environment.hpp"

namespace {

class Pipe {
public:
    explicit Pipe(const std::string& name) : path_("\\\\.\\pipe\\" + name) {
        const std::wstring wide(path_.begin(), path_.end());  // ASCII names
        h_ = CreateNamedPipeW(wide.c_str(), PIPE_ACCESS_DUPLEX, PIPE_TYPE_BYTE | PIPE_WAIT, 1, 4096, 4096, 0, nullptr);
    }
    Pipe(const Pipe&) = delete;
    Pipe& operator=(const Pipe&) = delete;
    ~Pipe() {
        if (h_ != INVALID_HANDLE_VALUE) CloseHandle(h_);
    }
    bool valid() const { return h_ != INVALID_HANDLE_VALUE; }
    const std::string& path() const { return path_; }
    // Whether a client could open it now: the pipe is real whatever the enumeration says.
    bool reachable() const {
        const std::wstring wide(path_.begin(), path_.end());
        return WaitNamedPipeW(wide.c_str(), 1000) != 0;
    }

private:
    std::string path_;
    HANDLE h_ = INVALID_HANDLE_VALUE;
};

}  // namespace

TEST(DiscoveryPipes, FindsARealControllerPipeAndNoOther) {
    const std::string id = std::to_string(GetCurrentProcessId());
    const Pipe controller("Verge-Mihomo-Production-vantor-test-" + id);
    const Pipe other("verge-mihomo-vantor-test-" + id);
    ASSERT_TRUE(controller.valid());
    ASSERT_TRUE(other.valid());
    ASSERT_TRUE(controller.reachable());

    const auto found = vantor::desktop::discoverPipes();
    EXPECT_EQ(std::count(found.begin(), found.end(), other.path()), 0);
    if (vantor::platform::namedPipes().empty()) {
        // Wine cannot enumerate pipes: nothing is guessed instead.
        EXPECT_TRUE(found.empty());
        GTEST_SKIP() << "named pipes cannot be enumerated here";
    }
    EXPECT_EQ(std::count(found.begin(), found.end(), controller.path()), 1);
}
