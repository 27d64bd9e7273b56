#include "claudeonly/elevated.hpp"

#include "platform/elevation.hpp"
#include "platform/registry.hpp"

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <thread>

namespace vantor::claudeonly {

namespace {

// "S-1-" and decimal parts: nothing that could leave HKEY_USERS\<SID>.
bool wellFormedSid(std::string_view sid) {
    if (!sid.starts_with("S-1-") || sid.size() > 184) return false;
    bool digit = false;
    for (char c : sid.substr(4)) {
        if (c == '-') {
            if (!digit) return false;
            digit = false;
        } else if (c >= '0' && c <= '9') {
            digit = true;
        } else {
            return false;
        }
    }
    return digit;
}

bool isBrowserKey(std::string_view key) {
    const auto& list = defaultBrowsers();
    return std::any_of(list.begin(), list.end(), [&](const Browser& b) { return b.Key == key; });
}

// A browser's key or the vendor key above it (which apply may have created).
bool isRemovableKey(std::string_view key) {
    const auto& list = defaultBrowsers();
    return isBrowserKey(key) || std::any_of(list.begin(), list.end(), [&](const Browser& b) {
               return b.Key.substr(0, b.Key.rfind('\\')) == key;
           });
}

std::string where(const policyChange& c) { return c.Name.empty() ? c.Key : c.Key + "\\" + c.Name; }

// The step needs a few seconds; a caller that stalls must not keep an elevated process.
constexpr auto stepLimit = std::chrono::seconds(60);
// The user may take a while to answer the prompt.
constexpr auto consentLimit = std::chrono::minutes(3);

}  // namespace

Result<void> checkPolicyRequest(const policyRequest& request, std::string_view callerSid) {
    if (request.Version != 1) return fail("管理员步骤不认识这个请求版本，未做修改");
    if (!wellFormedSid(request.SID) || request.SID != callerSid) {
        return fail("管理员步骤只修改发起请求的账户的浏览器策略，未做修改");
    }
    if (request.Changes.empty() || request.Changes.size() > 32) return fail("管理员步骤的请求项数不正确，未做修改");
    for (const policyChange& c : request.Changes) {
        const bool valueOp = c.Op == "set" || c.Op == "delete";
        const bool allowed = valueOp ? isBrowserKey(c.Key) && (c.Name == "ProxySettings" || c.Name == "WebRtcIPHandlingUrl")
                             : c.Op == "removeKey" ? isRemovableKey(c.Key) && c.Name.empty()
                                                   : false;
        if (!allowed) return fail("管理员步骤拒绝修改不属于 Claude 专用模式的项 " + where(c) + "，未做修改");
        if (c.Op == "set") {
            if (auto r = checkPolicyValue(c.Name, c.Value); !r) return r;
        } else if (!c.Value.empty()) {
            return fail("管理员步骤拒绝修改不属于 Claude 专用模式的项 " + where(c) + "，未做修改");
        }
    }
    return {};
}

Result<void> performPolicyRequest(std::string_view text, std::string_view callerSid, PolicyStore& users) {
    policyRequest request;
    if (!json::decodeStrict(text, request, platform::maxElevatedMessage)) {
        return fail("管理员步骤收到的请求无法读取，未做修改");
    }
    // Every change is checked before the first is made.
    if (auto r = checkPolicyRequest(request, callerSid); !r) return r;
    std::vector<policyChange> changes = request.Changes;
    for (auto& c : changes) c.Key = request.SID + "\\" + c.Key;
    return users.Commit(changes);
}

int runPolicyStep(std::string_view pipeName) {
    try {
        std::thread([] {
            std::this_thread::sleep_for(stepLimit);
            std::_Exit(3);
        }).detach();
    } catch (...) {
        return 2;  // without the bound the step does not run
    }
    auto caller = platform::elevatedCaller::connect(pipeName);
    if (!caller) return 2;
    auto text = caller->read();
    if (!text) return 2;
    RegistryStore users(platform::RegistryRoot::users);
    auto r = performPolicyRequest(*text, caller->callerSid(), users);
    policyReply reply{r.has_value(), r ? std::string() : r.error().message()};
    (void)caller->reply(json::encode(reply));
    return r ? 0 : 1;
}

Elevator elevatedStep(std::string program) {
    return [program = std::move(program)](const policyRequest& request) -> Result<void> {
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

Result<void> ElevatedStore::Set(std::string_view key, std::string_view name, std::string_view value) {
    return Commit({{"set", std::string(key), std::string(name), std::string(value)}});
}

Result<void> ElevatedStore::Delete(std::string_view key, std::string_view name) {
    return Commit({{"delete", std::string(key), std::string(name), ""}});
}

Result<void> ElevatedStore::RemoveEmptyKey(std::string_view key) {
    return Commit({{"removeKey", std::string(key), "", ""}});
}

Result<void> ElevatedStore::Commit(const std::vector<policyChange>& changes, consent c) {
    // Already elevated (or a key without the usual access list): no prompt needed. The
    // policy keys share one access list, so the first write is the one refused.
    if (auto r = direct_->Commit(changes); !r) {
        if (!r.error().is(ErrorKind::denied)) return r;
        if (c == consent::never) return fail(std::string(consentNeeded), ErrorKind::denied);
        if (auto e = elevate_(policyRequest{1, sid_, changes}); !e) {
            if (e.error().is(ErrorKind::canceled)) return fail(std::string(consentDeclined), ErrorKind::canceled);
            return fail(e.error().wrap("管理员授权步骤未完成："));
        }
    }
    // The browsers reload registry policy on a Group Policy notice; ask for one now.
    if (refreshed_) refreshed_();
    return readBack(changes);
}

Result<void> ElevatedStore::readBack(const std::vector<policyChange>& changes) {
    for (const policyChange& c : changes) {
        if (c.Op == "removeKey") continue;
        auto v = direct_->Get(c.Key, c.Name);
        if (!v) return fail(v.error());
        const bool matches = c.Op == "set" ? (*v && **v == c.Value) : !*v;
        if (!matches) return fail("浏览器策略 " + where(c) + " 写入后核对不符，请重试");
    }
    return {};
}

}  // namespace vantor::claudeonly
