// Win32 file primitives. Every path goes through the wide API.
#include "base/files.hpp"

#include <windows.h>

#include "base/files_detail.hpp"
#include "base/wide.hpp"

namespace vantor::files {

namespace {

// The thread's last error can be overwritten by the next API call, so it is read directly after
// the failing one.
std::uint32_t lastError() { return static_cast<std::uint32_t>(GetLastError()); }

// Owns one file handle and closes it on scope exit. It cannot be copied, since two owners would
// close the same handle twice. INVALID_HANDLE_VALUE, which CreateFileW returns on failure, stands
// for "nothing open".
class Handle {
public:
    explicit Handle(HANDLE h = INVALID_HANDLE_VALUE) : h_(h) {}
    Handle(const Handle&) = delete;
    Handle& operator=(const Handle&) = delete;
    ~Handle() { close(); }
    bool valid() const { return h_ != INVALID_HANDLE_VALUE; }
    HANDLE get() const { return h_; }
    void reset(HANDLE h) {
        // The handle held so far is closed first, or it would leak.
        close();
        h_ = h;
    }
    // Closes now and reports whether the close itself succeeded.
    bool close() {
        // Closing twice is harmless: the second call finds nothing open and reports success, so
        // the destructor can follow an explicit close.
        if (!valid()) return true;
        const bool ok = CloseHandle(h_) != 0;
        // Dropped even when CloseHandle failed, so the destructor does not try the same handle
        // again.
        h_ = INVALID_HANDLE_VALUE;
        return ok;
    }

private:
    HANDLE h_;
};

// Deletes the temporary file unless it was renamed into place.
struct TemporaryFile {
    TemporaryFile() = default;
    TemporaryFile(const TemporaryFile&) = delete;
    TemporaryFile& operator=(const TemporaryFile&) = delete;
    ~TemporaryFile() {
        // The file is opened without sharing, so DeleteFileW would fail while this handle is open;
        // the close has to come first.
        handle.close();
        if (!path.empty()) DeleteFileW(path.c_str());
    }
    Handle handle;
    // Empty means there is nothing to delete, either because no file was created or because it has
    // become the target.
    std::filesystem::path path;
};

Result<void> writeAll(HANDLE h, std::string_view data, const std::filesystem::path& path) {
    std::size_t done = 0;
    while (done < data.size()) {
        std::size_t chunk = data.size() - done;
        // WriteFile takes a 32-bit length, so a larger size would be cut by the cast. 2.5 GiB goes
        // out as 1 GiB, 1 GiB and 0.5 GiB.
        if (chunk > (1u << 30)) chunk = 1u << 30;
        DWORD n = 0;
        if (!WriteFile(h, data.data() + done, static_cast<DWORD>(chunk), &n, nullptr)) {
            return fail(systemError("write", path, lastError()));
        }
        // A successful call that wrote nothing would otherwise repeat forever.
        if (n == 0) return fail("write " + utf8FromPath(path) + ": no progress");
        done += n;
    }
    return {};
}

}  // namespace

namespace detail {

bool isNotFoundCode(std::uint32_t code) {
    return code == ERROR_FILE_NOT_FOUND || code == ERROR_PATH_NOT_FOUND;
}

// The mode has no use here; the null security attributes give the folder default access.
Result<void> makeDir(const std::filesystem::path& path, std::uint32_t) {
    if (CreateDirectoryW(path.c_str(), nullptr)) return {};
    const std::uint32_t err = lastError();
    // The name may belong to a plain file, so only a folder counts as success. The mkdir error was
    // saved above because the attribute query can replace it.
    if (err == ERROR_ALREADY_EXISTS) {
        DWORD attrs = GetFileAttributesW(path.c_str());
        if (attrs != INVALID_FILE_ATTRIBUTES && (attrs & FILE_ATTRIBUTE_DIRECTORY) != 0) return {};
    }
    return fail(systemError("mkdir", path, err));
}

}  // namespace detail

std::filesystem::path pathFromUtf8(std::string_view utf8) { return std::filesystem::path(toUtf16(utf8)); }

std::string utf8FromPath(const std::filesystem::path& path) { return toUtf8(path.native()); }

std::string systemErrorText(std::uint32_t code) {
    wchar_t* buf = nullptr;
    // With ALLOCATE_BUFFER the system allocates the text and stores its address in buf, hence the
    // cast; LocalFree below releases it. IGNORE_INSERTS leaves placeholders such as %1 as they
    // are, since no arguments are passed.
    DWORD n = FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM |
                                 FORMAT_MESSAGE_IGNORE_INSERTS,
                             nullptr, code, 0, reinterpret_cast<LPWSTR>(&buf), 0, nullptr);
    std::string text;
    if (n > 0 && buf != nullptr) {
        std::wstring wide(buf, n);
        // System messages usually end in a line break, which would split the one-line error texts
        // built from them.
        while (!wide.empty() && (wide.back() == L'\r' || wide.back() == L'\n' || wide.back() == L' ')) {
            wide.pop_back();
        }
        text = toUtf8(wide);
    }
    if (buf != nullptr) LocalFree(buf);
    // Covers codes without a system message, so the result is not empty.
    if (text.empty()) text = "system error " + std::to_string(code);
    return text;
}

Result<std::string> readFile(const std::filesystem::path& path, std::size_t maxBytes) {
    // Sharing all three kinds of access lets others write, rename or delete the file while it is
    // being read.
    Handle h(CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                         nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!h.valid()) return fail(systemError("open", path, lastError()));
    std::string out;
    LARGE_INTEGER size{};
    // Only a reservation hint; a failed query or a size over the limit is left to the loop, which
    // does the real check.
    if (GetFileSizeEx(h.get(), &size) && size.QuadPart > 0 &&
        static_cast<std::uint64_t>(size.QuadPart) <= maxBytes) {
        out.reserve(static_cast<std::size_t>(size.QuadPart));
    }
    char buf[65536];
    for (;;) {
        DWORD n = 0;
        if (!ReadFile(h.get(), buf, sizeof buf, &n, nullptr)) {
            return fail(systemError("read", path, lastError()));
        }
        if (n == 0) break;
        // out.size() stays at or below maxBytes, so the subtraction cannot wrap. With a limit of
        // 10 and 8 bytes held, 2 more pass and 3 are refused. The Handle closes itself on this
        // return.
        if (n > maxBytes - out.size()) return fail("read " + utf8FromPath(path) + ": file too large");
        out.append(buf, n);
    }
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
        // CREATE_NEW fails if the name exists, and share mode 0 keeps others from opening the
        // file's data until it is closed.
        HANDLE h = CreateFileW(name.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                               FILE_ATTRIBUTE_NORMAL, nullptr);
        if (h != INVALID_HANDLE_VALUE) {
            tmp.handle.reset(h);
            tmp.path = std::move(name);
            break;
        }
        const std::uint32_t err = lastError();
        // Either code means the name is taken, which calls for another random name; other errors
        // end the attempt.
        if (err != ERROR_FILE_EXISTS && err != ERROR_ALREADY_EXISTS) {
            return fail(systemError("open", name, err));
        }
    }
    if (!tmp.handle.valid()) return fail("open " + utf8FromPath(dir) + ": no free temporary file name");

    // The file is still empty and held open without sharing, so prepare can change its access but
    // cannot open its data through the path.
    if (options.prepare) {
        if (auto r = options.prepare(tmp.path); !r) return r;
    }
    if (auto r = writeAll(tmp.handle.get(), data, tmp.path); !r) return r;
    if (!FlushFileBuffers(tmp.handle.get())) return fail(systemError("sync", tmp.path, lastError()));
    // Must come before the replace or move below: while this unshared handle is open, the file
    // cannot be renamed.
    if (!tmp.handle.close()) return fail(systemError("close", tmp.path, lastError()));

    if (check) {
        // ReplaceFile keeps what was replaced under the aside name, to be checked.
        const std::filesystem::path aside = detail::temporaryName(dir);
        // The new file already carries its access (prepare); merging is not needed.
        if (ReplaceFileW(target.c_str(), tmp.path.c_str(), aside.c_str(),
                         REPLACEFILE_IGNORE_MERGE_ERRORS | REPLACEFILE_IGNORE_ACL_ERRORS, nullptr, nullptr)) {
            // Cleared before check runs, because the temporary name no longer holds our file and
            // must not be deleted on return.
            tmp.path.clear();  // it is the target now
            if (auto r = check(aside); !r) {
                // The replaced file goes back over ours; should that fail, it stays aside.
                MoveFileExW(aside.c_str(), target.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH);
                return r;
            }
            // The old content is dropped only after check has accepted it. A failed delete does
            // not turn the finished replacement into an error.
            DeleteFileW(aside.c_str());
            return {};
        }
        const std::uint32_t err = lastError();
        // ReplaceFileW needs an existing target. If it is missing, check sees the target path
        // itself and the plain move below creates the file.
        if (!detail::isNotFoundCode(err)) return fail(systemError("replace", target, err));
        if (auto r = check(target); !r) return r;
    }
    // WRITE_THROUGH makes the call return only after the move has reached the disk.
    if (!MoveFileExW(tmp.path.c_str(), target.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
        const std::uint32_t err = lastError();
        return fail(Error("rename " + utf8FromPath(tmp.path) + " " + utf8FromPath(target) + ": " +
                              systemErrorText(err),
                          detail::isNotFoundCode(err) ? ErrorKind::notFound : ErrorKind::generic));
    }
    tmp.path.clear();  // it is the target now
    return {};
}

Result<void> writeNewFile(const std::filesystem::path& path, std::string_view data, std::uint32_t,
                          bool& created) {
    created = false;
    // CREATE_NEW turns an existing file into an error and leaves its content alone.
    Handle h(CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!h.valid()) return fail(systemError("create", path, lastError()));
    created = true;
    Result<void> r = writeAll(h.get(), data, path);
    // h.close() stands first in the condition, so it runs even after a failed write. DeleteFileW
    // below depends on that, since the file is not shared.
    if (!h.close() && r) r = fail(systemError("close", path, lastError()));
    if (!r) DeleteFileW(path.c_str());
    return r;
}

Result<void> removeFile(const std::filesystem::path& path) {
    if (!DeleteFileW(path.c_str())) return fail(systemError("remove", path, lastError()));
    return {};
}

}  // namespace vantor::files
