#include "app/preferences.hpp"

#include "base/files.hpp"
#include "base/supportlog.hpp"

namespace vantor::app {

namespace {
constexpr std::size_t maxFile = 16384;
}

preferences::preferences(std::filesystem::path file, autostartHooks autostart)
    : file_(std::move(file)), autostart_(std::move(autostart)) {
    if (file_.empty()) return;
    auto bytes = files::readFile(file_, maxFile);
    if (!bytes) {
        if (!bytes.error().isNotFound()) problem_ = bytes.error().message();
    } else if (preferenceValues read; json::decodeLenient(*bytes, read)) {
        values_ = read;
    } else {
        problem_ = "无法读取设置文件：" + files::utf8FromPath(file_) + "，已使用默认设置。";
    }
    if (!problem_.empty()) supportlog::note(supportlog::Kind::error, "preferences not read", {{"error", problem_}});
}

preferenceValues preferences::values() const {
    std::lock_guard lock(mu_);
    return values_;
}

bool preferences::autoReapply(bool rememberedOn) const { return values().AutoReapply.value_or(rememberedOn); }

Result<void> preferences::set(const preferenceValues& v) {
    std::lock_guard lock(mu_);
    if (!file_.empty()) {
        if (auto r = files::createDirectories(file_.parent_path()); !r) return fail("无法保存设置：" + r.error().message());
        if (auto r = files::writeFileAtomic(file_, json::encode(v)); !r) return fail("无法保存设置：" + r.error().message());
    }
    values_ = v;
    problem_.clear();
    return {};
}

Result<bool> preferences::autostart() const {
    if (!autostart_.read) return false;
    return autostart_.read();
}

Result<void> preferences::setAutostart(bool on) {
    if (!autostart_.write) return fail("此系统不支持开机启动。");
    return autostart_.write(on);
}

std::string preferences::problem() const {
    std::lock_guard lock(mu_);
    return problem_;
}

}  // namespace vantor::app
