/*
 * Claims the one running copy with an flock on a file in the local data folder. The lock belongs
 * to the open descriptor, so it lasts as long as the returned object and also ends when the
 * process dies. Losing the race is a success holding a null claim, while a folder or file problem
 * is an error.
 */
#include "platform/instance.hpp"

#include "base/files.hpp"
#include "platform/paths.hpp"
#include "platform/security.hpp"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/file.h>
#include <unistd.h>

namespace vantor::platform {

namespace {

class lockFile final : public instanceClaim {
public:
    explicit lockFile(int fd) : fd_(fd) {}
    ~lockFile() override { ::close(fd_); }  // closing drops the lock

private:
    int fd_;
};

}  // namespace

Result<std::unique_ptr<instanceClaim>> claimInstance(std::string_view name) {
    auto dir = localDataDir();
    if (!dir) return fail(dir.error());
    if (auto made = makePrivateDir(*dir); !made) return fail(made.error());
    const auto path = *dir / files::pathFromUtf8(std::string(name) + ".lock");
    // Without O_CLOEXEC a program started from here would inherit the descriptor and keep the lock
    // after this process ended. The file itself is never deleted; only the lock on it counts.
    const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) return fail("cannot open " + files::utf8FromPath(path) + ": " + std::strerror(errno));
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        // close may change errno, so it is kept first.
        const int err = errno;
        ::close(fd);
        if (err == EWOULDBLOCK) return std::unique_ptr<instanceClaim>();
        return fail("cannot lock " + files::utf8FromPath(path) + ": " + std::strerror(err));
    }
    return std::unique_ptr<instanceClaim>(std::make_unique<lockFile>(fd));
}

bool activateRunningInstance() { return false; }

unsigned activateMessage() { return 0; }

}  // namespace vantor::platform
