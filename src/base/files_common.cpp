// Platform-independent parts of the file helpers.
#include "base/files.hpp"

#include <atomic>
#include <chrono>
#include <random>
#include <vector>

#include "base/files_detail.hpp"

namespace vantor::files {

namespace detail {

namespace {

// Scrambles the bits so that consecutive counter values give unrelated-looking numbers.
std::uint64_t splitmix(std::uint64_t x) {
    x += 0x9e3779b97f4a7c15ull;
    x = (x ^ (x >> 30)) * 0xbf58476d1ce4e5b9ull;
    x = (x ^ (x >> 27)) * 0x94d049bb133111ebull;
    return x ^ (x >> 31);
}

std::uint64_t seed() {
    std::uint64_t s = static_cast<std::uint64_t>(
        std::chrono::steady_clock::now().time_since_epoch().count());
    // random_device may throw when no source is available; the clock value alone is then the seed.
    try {
        std::random_device rd;
        s ^= (static_cast<std::uint64_t>(rd()) << 32) ^ rd();
    } catch (...) {
        // Uniqueness does not depend on it: creation is exclusive and retried.
    }
    return s;
}

}  // namespace

// The seed is drawn once per process and the counter gives each call, from whichever thread, its
// own input. Relaxed order is enough because no other data depends on the counter.
std::filesystem::path temporaryName(const std::filesystem::path& dir) {
    static const std::uint64_t base = seed();
    static std::atomic<std::uint64_t> counter{0};
    std::uint64_t n = splitmix(base + counter.fetch_add(1, std::memory_order_relaxed));
    std::string name(temporaryPrefix);
    // Cutting the number to at most ten digits means two names can still coincide, so a caller
    // must not take a name as unused.
    name += std::to_string(n % 10000000000ull);
    return dir / pathFromUtf8(name);
}

std::filesystem::path folderOf(const std::filesystem::path& target) {
    std::filesystem::path dir = target.parent_path();
    // A bare file name such as "a.txt" has an empty parent, which stands for the current folder.
    if (dir.empty()) dir = ".";
    return dir;
}

}  // namespace detail

Error systemError(std::string_view op, const std::filesystem::path& path, std::uint32_t code) {
    std::string text(op);
    text += ' ';
    text += utf8FromPath(path);
    text += ": ";
    text += systemErrorText(code);
    return Error(std::move(text), detail::isNotFoundCode(code) ? ErrorKind::notFound : ErrorKind::generic);
}

Result<void> createDirectories(const std::filesystem::path& path, std::uint32_t mode) {
    if (path.empty()) return fail("mkdir: empty path");
    std::error_code ec;
    // Walk up to the first folder that exists, then create downwards.
    std::vector<std::filesystem::path> missing;
    std::filesystem::path p = path;
    for (int depth = 0; depth < 4096; ++depth) {
        // status follows symbolic links, so a link to a folder counts as one. Passing ec keeps
        // failures from being thrown.
        auto st = std::filesystem::status(p, ec);
        if (std::filesystem::exists(st)) {
            if (!std::filesystem::is_directory(st)) {
                return fail("mkdir " + utf8FromPath(p) + ": not a folder");
            }
            break;
        }
        missing.push_back(p);
        std::filesystem::path parent = p.parent_path();
        // A relative path ends in an empty parent and a root is its own parent; both end the walk.
        if (parent.empty() || parent == p) break;
        p = std::move(parent);
    }
    // The list runs from deepest to shallowest, so it is walked backwards: with only "a" present,
    // "a/b/c" creates "a/b" first. Folders made before a failure stay.
    for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
        if (auto r = detail::makeDir(*it, mode); !r) return r;
    }
    return {};
}

}  // namespace vantor::files
