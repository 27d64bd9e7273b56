#include "desktop/backups.hpp"

#include "base/crypto.hpp"
#include "base/files.hpp"
#include "base/supportlog.hpp"
#include "desktop/patch.hpp"
#include "desktop/target.hpp"
#include "platform/protect.hpp"
#include "platform/security.hpp"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <system_error>
#include <utility>
#include <vector>

namespace vantor::desktop {

namespace fs = std::filesystem;
using supportlog::Kind;

namespace {

constexpr std::string_view namePrefix = "original-";
constexpr std::string_view nameSuffix = ".yaml";

bool isBackupName(const std::string& name) {
    return name.size() > namePrefix.size() + nameSuffix.size() && name.starts_with(namePrefix) &&
           name.ends_with(nameSuffix) && name.find_first_of("/\\:") == std::string::npos;
}

std::string randomNumber() {
    auto bytes = crypto::randomBytes(8);
    std::uint64_t n = 0;
    if (bytes) {
        for (unsigned char b : *bytes) n = (n << 8) | b;
    } else {
        n = static_cast<std::uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count());
    }
    return std::to_string(n);
}

// Wipes a plaintext copy of the configuration when it goes out of scope.
struct wiped {
    std::string& text;
    ~wiped() { crypto::secureWipe(text); }
};

}  // namespace

backupStore::backupStore(fs::path dir, fs::path legacyDir) : dir_(std::move(dir)), legacyDir_(std::move(legacyDir)) {}

Result<void> backupStore::makeFolder() const {
    if (!files::createDirectories(dir_, 0700)) return fail("无法创建私有恢复目录");
    if (!platform::restrictPrivate(dir_, true)) return fail("无法设置私有恢复目录权限，已停止接入");
    return {};
}

Result<std::string> backupStore::openSealed(const fs::path& file) const {
    return platform::readSealedFile(file, backupPurpose);
}

// The error names the step that failed; no file is left behind then.
Result<void> backupStore::writeSealed(const fs::path& target, std::string_view original) const {
    if (auto r = platform::writeSealedFile(target, original, backupPurpose); !r) return r;
    // A backup that does not open again is no backup.
    auto back = openSealed(target);
    const bool same = back && *back == original;
    if (back) crypto::secureWipe(*back);
    if (!same) {
        (void)files::removeFile(target);
        return fail("verify");
    }
    return {};
}

Result<std::string> backupStore::create(std::string_view original) {
    if (auto r = makeFolder(); !r) return fail(r.error());
    std::string name;
    for (int attempt = 0; attempt < 16 && name.empty(); ++attempt) {
        std::string candidate = std::string(namePrefix) + randomNumber() + std::string(nameSuffix);
        std::error_code ec, legacyEc;
        // Free in the legacy folder too, so that a name always means one backup.
        if (!fs::exists(dir_ / candidate, ec) && !ec && !fs::exists(legacyDir_ / candidate, legacyEc) && !legacyEc)
            name = std::move(candidate);
    }
    if (name.empty()) return fail("无法创建原配置备份");
    if (!writeSealed(dir_ / name, original)) return fail("无法安全保存原配置备份");
    return name;
}

Result<std::string> backupStore::open(const std::string& name, std::string_view originalHash) const {
    const Error missing("原配置备份丢失或校验失败，不能安全恢复");
    const Error unopenable("原配置备份无法解密（已损坏、被改动或属于其他用户），不能安全恢复；恢复记录已保留，请保持网关锁定");
    const fs::path file = files::pathFromUtf8(name);
    Error problem = missing;
    if (auto bytes = files::readFile(dir_ / file, platform::maxSealedText)) {
        auto original = platform::unprotectForUser(*bytes, backupPurpose);
        if (original && digest(*original) == originalHash) return original;
        problem = original ? missing : unopenable;
    }
    // Not converted yet (or a conversion stopped half-way): the plaintext copy, if it is the one.
    if (auto legacy = files::readFile(legacyDir_ / file, maxConfigBytes); legacy && digest(*legacy) == originalHash)
        return legacy;
    return fail(problem);
}

std::string backupStore::path(const std::string& name) const {
    const fs::path file = files::pathFromUtf8(name);
    std::error_code ec;
    if (!fs::exists(dir_ / file, ec) && fs::exists(legacyDir_ / file, ec)) return files::utf8FromPath(legacyDir_ / file);
    return files::utf8FromPath(dir_ / file);
}

void backupStore::convertLegacy() {
    if (legacyDir_.empty() || dir_.lexically_normal() == legacyDir_.lexically_normal()) return;
    std::vector<fs::path> found;
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(legacyDir_, ec)) {
        std::error_code fileEc;
        if (isBackupName(files::utf8FromPath(entry.path().filename())) && entry.is_regular_file(fileEc))
            found.push_back(entry.path());
    }
    if (found.empty()) return;  // also: no legacy folder
    std::sort(found.begin(), found.end());
    auto left = [](std::string_view step) {
        supportlog::note(Kind::error, "transparent backup left unconverted", {{"step", step}});
    };
    if (!makeFolder()) {
        left("folder");
        return;
    }
    int converted = 0;
    for (const auto& plain : found) {
        auto text = files::readFile(plain, maxConfigBytes);
        if (!text) {
            left("read");
            continue;
        }
        wiped wipe{*text};
        const fs::path target = dir_ / plain.filename();
        std::error_code targetEc;
        const bool there = fs::exists(target, targetEc);
        if (targetEc) {
            left("check");
            continue;
        }
        if (there) {
            // An earlier conversion stopped before the plaintext went: only a copy that
            // opens to the same bytes stands for it.
            auto copy = openSealed(target);
            const bool same = copy && *copy == *text;
            if (copy) crypto::secureWipe(*copy);
            if (!same) {
                left("conflict");
                continue;
            }
        } else if (auto r = writeSealed(target, *text); !r) {
            left(r.error().message());
            continue;
        }
        // Its age carries over, so that pruning still tells the newest.
        std::error_code timeEc;
        auto when = fs::last_write_time(plain, timeEc);
        if (!timeEc) fs::last_write_time(target, when, timeEc);
        if (!files::removeFile(plain)) {
            left("remove");
            continue;
        }
        ++converted;
    }
    if (converted > 0) supportlog::note(Kind::start, "transparent backups converted", {{"converted", converted}});
}

void backupStore::prune(const std::string& keep) {
    struct aged {
        fs::file_time_type at;
        fs::path path;
        bool kept;
    };
    std::vector<aged> found;
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(dir_, ec)) {
        const std::string name = files::utf8FromPath(entry.path().filename());
        std::error_code fileEc;
        if (!isBackupName(name) || !entry.is_regular_file(fileEc)) continue;
        auto at = fs::last_write_time(entry.path(), fileEc);
        if (!fileEc) found.push_back({at, entry.path(), name == keep});  // of unknown age: kept
    }
    if (found.size() <= keptBackups) return;
    std::sort(found.begin(), found.end(),
              [](const aged& a, const aged& b) { return a.at != b.at ? a.at > b.at : a.path < b.path; });
    int removed = 0, failed = 0;
    for (std::size_t i = keptBackups; i < found.size(); ++i) {
        if (found[i].kept) continue;
        if (files::removeFile(found[i].path)) {
            ++removed;
        } else {
            ++failed;
        }
    }
    supportlog::note(Kind::restore, "transparent backups pruned", {{"removed", removed}, {"failed", failed}});
}

}  // namespace vantor::desktop
