#include "app/remembered.hpp"

#include "base/crypto.hpp"
#include "base/files.hpp"
#include "base/supportlog.hpp"
#include "platform/protect.hpp"
#include "platform/security.hpp"

#include <utility>

namespace vantor::app {

namespace fs = std::filesystem;
using supportlog::Kind;

namespace {

constexpr std::string_view fileName = "profile.sealed";
// A profile is a few hundred bytes; a larger file is not one of ours.
constexpr std::size_t maxFile = 65536 + platform::maxSealOverhead;

std::string unopenedText(const fs::path& file) {
    return "本机保存的配置无法打开（可能来自其他 Windows 用户或其他电脑，或文件已损坏），未载入，文件已原样保留：" +
           files::utf8FromPath(file) + "。请重新填写连接配置；不再需要这份文件时，点击“忘记已保存的配置”删除它。";
}

// What the form may show again: no user names, no passwords.
connectionProfile withoutCredentials(connectionProfile p) {
    for (gateway::Endpoint* e : {&p.Exit, p.Relay ? &*p.Relay : nullptr}) {
        if (!e) continue;
        crypto::secureWipe(e->Username);
        crypto::secureWipe(e->Password);
        e->Username.clear();
        e->Password.clear();
    }
    return p;
}

// The profile sealed for this user and written whole into the private folder; the error
// names the step that failed.
Result<void> writeSealed(const fs::path& folder, const fs::path& file, const connectionProfile& profile) {
    if (!platform::makePrivateDir(folder)) return fail("无法创建私有文件夹");
    std::string plain = json::encode(profile);
    auto written = platform::writeSealedFile(file, plain, rememberedPurpose);
    crypto::secureWipe(plain);
    if (!written) return fail(written.error().message() == "seal" ? "无法加密" : "无法写入文件");
    return {};
}

}  // namespace

rememberedProfile::rememberedProfile(fs::path folder) : folder_(std::move(folder)), file_(folder_ / fileName) {}

std::optional<connectionProfile> rememberedProfile::load() {
    std::lock_guard lock(mu_);
    auto bytes = files::readFile(file_, maxFile);
    if (!bytes && bytes.error().isNotFound()) return std::nullopt;
    stored_ = true;
    std::optional<connectionProfile> out;
    if (bytes) {
        auto plain = platform::unprotectForUser(*bytes, rememberedPurpose);
        crypto::secureWipe(*bytes);
        if (plain) {
            connectionProfile decoded;
            if (json::decodeLenient(*plain, decoded) && checkedProfile(decoded)) out = std::move(decoded);
            crypto::secureWipe(*plain);
        }
    }
    if (!out) {
        unopened_ = true;
        problem_ = unopenedText(file_);
        supportlog::note(Kind::error, "remembered profile does not open; left in place");
        return std::nullopt;
    }
    enabled_ = true;
    shown_ = withoutCredentials(*out);
    return out;
}

rememberedState rememberedProfile::state() const {
    std::lock_guard lock(mu_);
    return {enabled_, stored_, problem_, shown_};
}

Result<void> rememberedProfile::setEnabled(bool on) {
    std::lock_guard lock(mu_);
    if (!on) return removeLocked();
    // Turning the option on never replaces a file that did not open: the user deletes it first.
    if (unopened_)
        return fail("本机已有一份无法打开的已保存配置，为免覆盖未做更改。请先点击“忘记已保存的配置”删除它，再勾选记住。");
    enabled_ = true;
    return {};
}

Result<void> rememberedProfile::forget() {
    std::lock_guard lock(mu_);
    return removeLocked();
}

Result<void> rememberedProfile::removeLocked() {
    enabled_ = false;
    if (auto r = files::removeFile(file_); !r && !r.error().isNotFound()) {
        problem_ = "无法删除本机保存的配置：" + files::utf8FromPath(file_) + "。请关闭占用它的程序后重试。";
        return fail(problem_);
    }
    stored_ = unopened_ = false;
    problem_.clear();
    shown_.reset();
    supportlog::note(Kind::stop, "remembered profile forgotten");
    return {};
}

Result<void> rememberedProfile::keep(const connectionProfile& profile) {
    std::lock_guard lock(mu_);
    // Never on while a file that did not open is in place (load and setEnabled see to it).
    if (!enabled_) return {};
    if (auto r = writeSealed(folder_, file_, profile); !r) {
        problem_ = "此配置未能保存到本机（" + r.error().message() + "），下次启动需重新填写或导入。";
        supportlog::note(Kind::error, "remembered profile not kept", {{"step", r.error().message()}});
        return fail(problem_);
    }
    stored_ = true;
    problem_.clear();
    shown_ = withoutCredentials(profile);
    supportlog::note(Kind::check, "remembered profile kept", {{"sealed", platform::sealingEncrypts() ? "dpapi" : "unencrypted"}});
    return {};
}

}  // namespace vantor::app
