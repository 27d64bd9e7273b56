// POSIX file primitives.
#include "base/files.hpp"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "base/files_detail.hpp"

namespace vantor::files {

namespace {

// errno can be overwritten by the next library call, so it is read right after the failing call
// and stored first when cleanup comes in between.
std::uint32_t lastError() { return static_cast<std::uint32_t>(errno); }

// Closes the descriptor if still open and deletes the temporary file, so no failure
// path leaves it behind.
class TemporaryFile {
public:
    TemporaryFile() = default;
    TemporaryFile(const TemporaryFile&) = delete;
    TemporaryFile& operator=(const TemporaryFile&) = delete;
    ~TemporaryFile() {
        if (fd >= 0) ::close(fd);
        if (!path.empty()) ::unlink(path.c_str());
    }
    // -1 means nothing is open, so the destructor skips the close.
    int fd = -1;
    // Empty means there is nothing to delete; it is cleared once the name must outlive this
    // object.
    std::filesystem::path path;
};

// Loops because write may take fewer bytes than asked. Empty data makes no call and succeeds.
Result<void> writeAll(int fd, std::string_view data, const std::filesystem::path& path) {
    std::size_t done = 0;
    while (done < data.size()) {
        ssize_t n = ::write(fd, data.data() + done, data.size() - done);
        if (n < 0) {
            // A signal came before any byte was written, so the same range is tried again.
            if (errno == EINTR) continue;
            return fail(systemError("write", path, lastError()));
        }
        if (n == 0) return fail("write " + utf8FromPath(path) + ": no progress");
        done += static_cast<std::size_t>(n);
    }
    return {};
}

// Makes the rename itself durable; a folder that cannot be synced is not an error.
void syncFolder(const std::filesystem::path& dir) {
    // Syncing the file does not cover its entry in the folder, so the folder is opened and synced
    // on its own.
    int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return;
    ::fsync(fd);
    ::close(fd);
}

}  // namespace

namespace detail {

// ENOTDIR counts too: "a/b" cannot exist while "a" is a plain file.
bool isNotFoundCode(std::uint32_t code) { return code == ENOENT || code == ENOTDIR; }

Result<void> makeDir(const std::filesystem::path& path, std::uint32_t mode) {
    if (::mkdir(path.c_str(), static_cast<mode_t>(mode & 07777)) == 0) return {};
    // Saved before stat, which may change errno; the error below must describe the mkdir failure.
    const std::uint32_t err = lastError();
    struct stat st {};
    // EEXIST is also reported when a plain file has the name, so the type decides. stat follows
    // links, so a link to a folder passes.
    if (err == EEXIST && ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return {};
    return fail(systemError("mkdir", path, err));
}

}  // namespace detail

std::filesystem::path pathFromUtf8(std::string_view utf8) { return std::filesystem::path(std::string(utf8)); }

std::string utf8FromPath(const std::filesystem::path& path) { return path.native(); }

std::string systemErrorText(std::uint32_t code) {
    char buf[256];
    // GNU strerror_r may return a static string instead of filling buf.
    const char* text = ::strerror_r(static_cast<int>(code), buf, sizeof buf);
    // text may point into buf, so it is copied into a string before buf goes out of scope.
    return text != nullptr ? std::string(text) : "error " + std::to_string(code);
}

Result<std::string> readFile(const std::filesystem::path& path, std::size_t maxBytes) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return fail(systemError("open", path, lastError()));
    std::string out;
    struct stat st {};
    // The size is a hint that saves reallocations. The limit is enforced in the loop below, which
    // also copes with a file that reports size 0 or grows while it is read.
    if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0 &&
        static_cast<std::uint64_t>(st.st_size) <= maxBytes) {
        out.reserve(static_cast<std::size_t>(st.st_size));
    }
    char buf[65536];
    for (;;) {
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0) {
            if (errno == EINTR) continue;
            const std::uint32_t err = lastError();
            ::close(fd);
            return fail(systemError("read", path, err));
        }
        if (n == 0) break;
        // out.size() stays at or below maxBytes, so the subtraction cannot wrap. With maxBytes
        // 100000, a first read of 65536 leaves 34464; a second read of 40000 is refused, while
        // exactly 34464 passes.
        if (static_cast<std::size_t>(n) > maxBytes - out.size()) {
            ::close(fd);
            return fail("read " + utf8FromPath(path) + ": file too large");
        }
        out.append(buf, static_cast<std::size_t>(n));
    }
    ::close(fd);
    return out;
}

Result<void> writeFileAtomic(const std::filesystem::path& target, std::string_view data,
                             const AtomicWriteOptions& options) {
    return replaceFileChecked(target, data, options, nullptr);
}

Result<void> replaceFileChecked(const std::filesystem::path& target, std::string_view data,
                                const AtomicWriteOptions& options, const ReplacedCheck& check) {
    const std::filesystem::path dir = detail::folderOf(target);
    TemporaryFile tmp;
    for (int attempt = 0; attempt < detail::temporaryAttempts; ++attempt) {
        std::filesystem::path name = detail::temporaryName(dir);
        // O_EXCL refuses a name that already exists, so another file is not opened by mistake.
        // 0600 keeps the content to the owner until fchmod sets the requested mode.
        tmp.fd = ::open(name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
        if (tmp.fd >= 0) {
            tmp.path = std::move(name);
            break;
        }
        // A taken name leads to another attempt; other errors would not go away with a new name.
        if (errno != EEXIST) return fail(systemError("open", name, lastError()));
    }
    if (tmp.fd < 0) return fail("open " + utf8FromPath(dir) + ": no free temporary file name");

    // The creation mode is filtered by the umask; the requested bits are meant exactly.
    if (::fchmod(tmp.fd, static_cast<mode_t>(options.mode & 07777)) != 0) {
        return fail(systemError("chmod", tmp.path, lastError()));
    }
    // Runs on the still empty file, so whatever prepare sets up is in place before the first byte
    // of data. A failure returns here and the destructor deletes the file.
    if (options.prepare) {
        if (auto r = options.prepare(tmp.path); !r) return r;
    }
    if (auto r = writeAll(tmp.fd, data, tmp.path); !r) return r;
    // The data must reach the disk before the rename, or a crash could leave the target name on an
    // incomplete file.
    if (::fsync(tmp.fd) != 0) return fail(systemError("sync", tmp.path, lastError()));
    const int fd = tmp.fd;
    // Cleared before the close, so that the destructor does not close the same number again when
    // close reports an error.
    tmp.fd = -1;
    if (::close(fd) != 0) return fail(systemError("close", tmp.path, lastError()));

    if (check) {
        // After the exchange the temporary name holds what was replaced.
        if (::renameat2(AT_FDCWD, tmp.path.c_str(), AT_FDCWD, target.c_str(), RENAME_EXCHANGE) == 0) {
            // The new content is already visible under the target name while check looks at the
            // old file.
            if (auto r = check(tmp.path); !r) {
                // Swapped back, the replaced file is in place again; ours goes with the
                // temporary name. Should that fail, both files stay.
                if (::renameat2(AT_FDCWD, tmp.path.c_str(), AT_FDCWD, target.c_str(), RENAME_EXCHANGE) != 0)
                    tmp.path.clear();
                return r;
            }
            syncFolder(dir);
            return {};  // the replaced content goes with the temporary name
        }
        const std::uint32_t err = lastError();
        // There is no target to exchange with. check gets the target path itself, and its refusal
        // still stops the write.
        if (err == ENOENT) {
            if (auto r = check(target); !r) return r;
        } else if (err != EINVAL && err != ENOSYS) {
            return fail(systemError("exchange", target, err));
        }
        // A file system without the exchange: the plain rename below.
    }
    if (::rename(tmp.path.c_str(), target.c_str()) != 0) {
        const std::uint32_t err = lastError();
        // Built by hand because two paths belong in the text, and the kind lets callers tell a
        // missing path from other failures.
        return fail(Error("rename " + utf8FromPath(tmp.path) + " " + utf8FromPath(target) + ": " +
                              systemErrorText(err),
                          detail::isNotFoundCode(err) ? ErrorKind::notFound : ErrorKind::generic));
    }
    tmp.path.clear();  // it is the target now
    syncFolder(dir);
    return {};
}

Result<void> writeNewFile(const std::filesystem::path& path, std::string_view data, std::uint32_t mode,
                          bool& created) {
    created = false;
    // O_EXCL makes an existing file an error and leaves it untouched. Here the umask still filters
    // the mode, unlike in replaceFileChecked.
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, static_cast<mode_t>(mode & 07777));
    if (fd < 0) return fail(systemError("create", path, lastError()));
    // Stays true even if the write fails later and the file is deleted again.
    created = true;
    Result<void> r = writeAll(fd, data, path);
    // The close runs in either case, but its error is reported only if the write succeeded, so the
    // first failure is kept.
    if (::close(fd) != 0 && r) r = fail(systemError("close", path, lastError()));
    if (!r) ::unlink(path.c_str());
    return r;
}

Result<void> removeFile(const std::filesystem::path& path) {
    if (::unlink(path.c_str()) != 0) return fail(systemError("remove", path, lastError()));
    return {};
}

}  // namespace vantor::files
