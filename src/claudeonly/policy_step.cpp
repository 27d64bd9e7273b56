#include "claudeonly/policy_step.hpp"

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

// The route other hosts keep is the account's own system proxy, or none: a caller cannot
// hand the browsers a proxy of its choosing.
Result<void> checkUpstream(const Upstream& asked, std::string_view sid, const UserProxyReader& userProxy) {
    if (asked == Upstream{}) return {};
    const auto refused = [] { return fail("管理员步骤只把其他网站交给该账户自己的系统代理，未做修改"); };
    if (!userProxy) return refused();
    auto sp = userProxy(sid);
    if (!sp) return fail("管理员步骤无法读取该账户的系统代理设置，未做修改");
    auto own = UpstreamFromSystem(*sp);
    if (!own || *own != asked) return refused();
    return {};
}

// The step needs a few seconds; a caller that stalls must not keep an elevated process.
constexpr auto stepLimit = std::chrono::seconds(60);

}  // namespace

policyRequest policyRequestFor(std::string sid, const policyBatch& batch) {
    policyRequest request{2, std::move(sid), batch.Built.value_or(policyParams{}), batch.Changes};
    for (auto& c : request.Changes) c.Value.clear();
    return request;
}

Result<void> checkPolicyRequest(const policyRequest& request, std::string_view callerSid) {
    if (request.Version != 2) return fail("管理员步骤不认识这个请求版本，未做修改");
    if (!wellFormedSid(request.SID) || request.SID != callerSid) {
        return fail("管理员步骤只修改发起请求的账户的浏览器策略，未做修改");
    }
    if (request.Changes.empty() || request.Changes.size() > 32) return fail("管理员步骤的请求项数不正确，未做修改");
    for (const policyChange& c : request.Changes) {
        const bool valueOp = c.Op == "set" || c.Op == "delete";
        const bool allowed = valueOp ? isBrowserKey(c.Key) && (c.Name == "ProxySettings" || c.Name == "WebRtcIPHandlingUrl")
                             : c.Op == "removeKey" ? isRemovableKey(c.Key) && c.Name.empty()
                                                   : false;
        // Values are never taken from the caller: the step builds them.
        if (!allowed || !c.Value.empty()) {
            return fail("管理员步骤拒绝修改不属于 Claude 专用模式的项 " + changedPlace(c) + "，未做修改");
        }
    }
    return {};
}

Result<void> performPolicyRequest(std::string_view text, std::string_view callerSid, PolicyStore& users,
                                  const UserProxyReader& userProxy) {
    policyRequest request;
    if (!json::decodeStrict(text, request, platform::maxElevatedMessage)) {
        return fail("管理员步骤收到的请求无法读取，未做修改");
    }
    // Every change is checked before the first is made.
    if (auto r = checkPolicyRequest(request, callerSid); !r) return r;
    const bool sets = std::any_of(request.Changes.begin(), request.Changes.end(),
                                  [](const policyChange& c) { return c.Op == "set"; });
    std::map<std::string, std::string> values;
    if (sets) {
        if (auto r = checkUpstream(request.Built.Upstream, request.SID, userProxy); !r) return r;
        auto built = PolicyValues(request.Built);
        if (!built) return fail(built.error().wrap("管理员步骤无法生成浏览器策略，未做修改："));
        values = std::move(built->values);
    }
    policyBatch batch{request.Changes, request.Built};
    for (auto& c : batch.Changes) {
        const std::string shown = changedPlace(c);
        c.Key = request.SID + "\\" + c.Key;
        if (c.Op == "removeKey") continue;
        // Only a value of our form is ours to replace or delete: anything else there (an
        // employer's user policy, another program's) stays as it is.
        auto now = users.Get(c.Key, c.Name);
        if (!now || (*now && !checkPolicyValue(c.Name, **now))) {
            return fail("管理员步骤不替换也不删除不是本程序写入的 " + shown + "，未做修改");
        }
        if (c.Op == "set") c.Value = values[c.Name];
    }
    return users.Commit(batch);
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
    try {
        auto caller = platform::elevatedCaller::connect(pipeName);
        if (!caller) return 2;
        auto text = caller->read();
        if (!text) return 2;
        RegistryStore users(platform::RegistryRoot::users);
        auto r = performPolicyRequest(*text, caller->callerSid(), users, ReadSystemProxyOf);
        policyReply reply{r.has_value(), r ? std::string() : r.error().message()};
        (void)caller->reply(json::encode(reply));
        return r ? 0 : 1;
    } catch (...) {
        return 2;  // out of memory: the caller sees the pipe close
    }
}

}  // namespace vantor::claudeonly
