// The control API's routes for the program and its connection profile.
#include "app/api_routes.hpp"

#include "app/api_json.hpp"
#include "app/application.hpp"
#include "desktop/catalog.hpp"

namespace vantor::app {

namespace {

struct passwordBody {
    std::string Password;
    template <class V>
    void fields(V& v) {
        v("password", Password);
    }
};

// The envelope key takes the object that profileExport answers with, so an exported reply can be
// sent back unchanged beside its password.
struct importBody {
    std::string Password;
    encryptedProfile Envelope;
    template <class V>
    void fields(V& v) {
        v("password", Password);
        v("envelope", Envelope);
    }
};

}  // namespace

namespace routes {

void stop(const apiCall& c) {
    // The guard is stopped before the profile is dropped, the same order config and profileImport
    // use, so clients are shut out before the connection data goes.
    c.app.guard().Stop();
    c.app.dropProfile();
    c.app.statusMessage("通道已停止；通过本地代理的连接将失败。");
    jsonResponse(c.response, 200, messageBody("已停止、关闭现有代理连接并清除内存连接配置。再次使用前请重新配置或导入。"));
}

void quit(const apiCall& c) {
    // Stopping comes before the checks below, so a refused quit still leaves the guard stopped.
    // The profile is kept in that case, and a new exit check can be tried without loading it
    // again.
    c.app.guard().Stop();
    auto desktop = c.app.desktopStatus();
    // NeedsRestore alone is enough to refuse: desktop access may be inactive and still have
    // changes to undo.
    if (desktop.Active || desktop.NeedsRestore) {
        return jsonResponse(c.response, 409,
                            errorBody("桌面接入尚未恢复。请先点击恢复，再退出；直接关闭程序会保留接入规则和恢复备份。"));
    }
    if (c.app.claudeOnlyStatus().Active) {
        return jsonResponse(c.response, 409,
                            errorBody("Claude 专用模式仍启用。退出后 Claude 将无法连接；请先点击恢复，再退出。"));
    }
    // The answer is filled in before quit() is called, so the caller is told of the exit before
    // shutdown is requested.
    jsonResponse(c.response, 200, messageBody("程序正在退出。"));
    c.app.quit();
}

void config(const apiCall& c) {
    connectionProfile profile;
    // A body that cannot be decoded also locks the program and drops the loaded profile, so a
    // botched change does not leave the previous connection running. A decoded profile that
    // configure() refuses takes the other branch, which passes on its reason.
    if (!decodeBody(c.request, profile)) {
        c.app.guard().Stop();
        c.app.dropProfile();
        return jsonResponse(c.response, 400, errorBody("配置格式错误，请检查地址、端口和字段。"));
    }
    if (auto r = c.app.configure(profile); !r) {
        return jsonResponse(c.response, 400, errorBody("配置未接受：" + r.error().message()));
    }
    c.app.statusMessage("配置已载入并锁定。检查实际出口匹配后才会放行。");
    // With the profile remembered, the credentials do not stay in memory only.
    const bool remembered = c.app.remembered() && c.app.remembered()->state().Enabled;
    jsonResponse(c.response, 200,
                 messageBody(remembered ? "配置已载入；请检查出口解锁。已选择记住此配置：出口核验通过后，它会加密保存在本机，仅当前用户可解密。"
                                        : "配置已载入；请检查出口解锁。凭据只保存在内存中，除非主动加密导出。"));
}

void test(const apiCall& c) {
    using outcome = application::exitVerification::outcome;
    // Each outcome has its own status: 400 without a profile, 409 while the desktop gate is
    // closed, 502 for a failed check, which also returns the check's details, and 200 for the
    // rest.
    const auto v = c.app.verifyExit(c.scope);
    if (v.result == outcome::notConfigured) return jsonResponse(c.response, 400, errorBody("请先载入连接配置。"));
    if (v.result == outcome::desktopLocked) {
        return jsonResponse(c.response, 409, errorBody(std::string(desktopGateClosed)));
    }
    const guard::Check& check = v.check;
    if (v.result == outcome::failed) {
        return jsonResponse(c.response, 502,
                            sortedObject({{"error", "出口检查未通过，连接已锁定。请核对预期IP、国家、中继和认证。"},
                                          {"check", json::toValue(check)}}));
    }
    // Two values go out under two names each: the address as ip and egressIP, the duration as
    // latencyMS and elapsedMs. A check of 120 ms fills both duration keys with 120; keep each pair
    // in step.
    jsonResponse(c.response, 200,
                 sortedObject({{"checkedAt", formatRFC3339(check.CheckedAt)},
                               {"ip", check.IP},
                               {"country", check.Country},
                               {"colo", check.Colo},
                               {"latencyMS", check.LatencyMS},
                               {"matched", check.Matched},
                               {"egressIP", check.IP},
                               {"elapsedMs", check.LatencyMS}}));
}

void open(const apiCall& c) {
    // The guard must admit clients, and at least one route for the default browser must exist:
    // active desktop access or the browser part of Claude-only mode.
    if (!c.app.guard().Status().ClientsAllowed ||
        !(c.app.desktopStatus().Active || c.app.claudeOnlyStatus().Browser)) {
        return jsonResponse(c.response, 409, errorBody("请先完成部署并验证出口。"));
    }
    if (!c.app.opener()(std::string(desktop::claudeWebAddress))) {
        return jsonResponse(c.response, 400,
                            errorBody("无法打开默认浏览器，请在原浏览器访问" + std::string(desktop::claudeWebDomain) + "。"));
    }
    jsonResponse(c.response, 200, messageBody("已请求在默认浏览器打开Claude，请核对连接列表。"));
}

void browser(const apiCall& c) {
    // Checked before the body is read, so while clients are locked out even a malformed request
    // gets the exit-check message.
    if (!c.app.guard().Status().ClientsAllowed) {
        return jsonResponse(c.response, 400, errorBody("请先检查出口，匹配通过后再启动浏览器。"));
    }
    browserRequest body;
    if (!decodeBody(c.request, body)) return jsonResponse(c.response, 400, errorBody("浏览器参数不正确。"));
    if (auto r = c.app.browserLauncher()(body.Browser, c.app.gateway().Addr(), c.app.baseDir()); !r) {
        return jsonResponse(c.response, 400, errorBody(r.error().message()));
    }
    jsonResponse(c.response, 200, messageBody("已发送专用窗口启动命令。请在新窗口内自行登录；桌面版和模拟器需另行接入。"));
}

void profileExport(const apiCall& c) {
    passwordBody body;
    if (!decodeBody(c.request, body)) return jsonResponse(c.response, 400, errorBody("导出参数不正确。"));
    const auto& profile = c.app.profile();
    if (!profile) return jsonResponse(c.response, 400, errorBody("请先载入连接配置。"));
    // Whatever reason encryptProfile gives for refusing the password or profile is passed to the
    // user as the 400 text.
    auto envelope = encryptProfile(body.Password, *profile);
    if (!envelope) return jsonResponse(c.response, 400, errorBody(envelope.error().message()));
    jsonResponse(c.response, 200, json::toValue(*envelope));
}

void profileImport(const apiCall& c) {
    // Locks and drops the profile before reading the body, so a wrong password or damaged envelope
    // ends with no profile loaded. The config handler does this only when decoding fails.
    c.app.guard().Stop();
    c.app.dropProfile();
    importBody body;
    if (!decodeBody(c.request, body)) return jsonResponse(c.response, 400, errorBody("导入参数不正确。"));
    auto profile = decryptProfile(body.Password, body.Envelope);
    if (!profile) return jsonResponse(c.response, 400, errorBody(profile.error().message()));
    // The reason from configure() is replaced by a fixed text here, whereas config shows it.
    if (!c.app.configure(*profile)) return jsonResponse(c.response, 400, errorBody("配置无法载入。"));
    c.app.statusMessage("加密配置已导入；请重新检查出口解锁。");
    // The routing key is present in every successful answer, as null when the profile has none, so
    // a reader need not test for a missing key.
    jsonResponse(c.response, 200,
                 sortedObject({{"message", "已导入并锁定，尚未放行。请点击一键部署。"},
                               {"expected", json::toValue(profile->Expected)},
                               {"routing", profile->Routing ? json::toValue(*profile->Routing) : json::Value(nullptr)}}));
}

}  // namespace routes

}  // namespace vantor::app
