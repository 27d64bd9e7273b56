#include "claudeonly/elevated.hpp"

#include "base/files.hpp"
#include "platform/elevation.hpp"
#include "platform/registry.hpp"

#include <chrono>
#include <filesystem>

namespace vantor::claudeonly {

namespace {

// The user may take a while to answer the prompt.
constexpr auto consentLimit = std::chrono::minutes(3);

}  // namespace

Elevator elevatedStep(std::string program) {
    return [program = std::move(program)](const policyRequest& request) -> Result<void> {
        // A copy of Vantor.exe without its step would otherwise show only the system's text.
        std::error_code ec;
        if (!std::filesystem::is_regular_file(files::pathFromUtf8(program), ec)) {
            return fail("找不到管理员步骤程序 " + program +
                            "（它应与 Vantor.exe 在同一文件夹），未做任何修改。请重新安装 Vantor，或完整解压便携版。",
                        ErrorKind::notFound);
        }
        auto text = platform::exchangeElevated(program, {std::string(policyStepOption)}, json::encode(request),
                                               consentLimit);
        if (!text) return fail(text.error());
        policyReply reply;
        if (!json::decodeLenient(*text, reply)) return fail("管理员步骤的回答无法读取");
        if (!reply.OK) return fail(reply.Error.empty() ? "管理员步骤失败" : reply.Error);
        return {};
    };
}

Result<std::optional<std::string>> ElevatedStore::Get(std::string_view key, std::string_view name) {
    return direct_->Get(key, name);
}

Result<bool> ElevatedStore::HasKey(std::string_view key) { return direct_->HasKey(key); }

// A single set says nothing of what its value was built from: the step refuses it when it
// has to go there.
Result<void> ElevatedStore::Set(std::string_view key, std::string_view name, std::string_view value) {
    return Commit(policyBatch{{{"set", std::string(key), std::string(name), std::string(value)}}, std::nullopt});
}

Result<void> ElevatedStore::Delete(std::string_view key, std::string_view name) {
    return Commit(policyBatch{{{"delete", std::string(key), std::string(name), ""}}, std::nullopt});
}

Result<void> ElevatedStore::RemoveEmptyKey(std::string_view key) {
    return Commit(policyBatch{{{"removeKey", std::string(key), "", ""}}, std::nullopt});
}

Result<void> ElevatedStore::Commit(const policyBatch& batch, consent c) {
    // Already elevated (or a key without the usual access list): no prompt needed. The
    // policy keys share one access list, so the first write is the one refused.
    if (auto r = direct_->Commit(batch); !r) {
        if (!r.error().is(ErrorKind::denied)) return r;
        if (c == consent::never) return fail(std::string(consentNeeded), ErrorKind::denied);
        if (auto e = elevate_(policyRequestFor(sid_, batch)); !e) {
            if (e.error().is(ErrorKind::canceled)) return fail(std::string(consentDeclined), ErrorKind::canceled);
            return fail(e.error().wrap("管理员授权步骤未完成："));
        }
    }
    // The browsers reload registry policy on a Group Policy notice; ask for one now.
    if (refreshed_) refreshed_();
    return readBack(batch.Changes);
}

Result<void> ElevatedStore::readBack(const std::vector<policyChange>& changes) {
    for (const policyChange& c : changes) {
        if (c.Op == "removeKey") continue;
        auto v = direct_->Get(c.Key, c.Name);
        if (!v) return fail(v.error());
        const bool matches = c.Op == "set" ? (*v && **v == c.Value) : !*v;
        if (!matches) return fail("浏览器策略 " + changedPlace(c) + " 写入后核对不符，请重试");
    }
    return {};
}

}  // namespace vantor::claudeonly
