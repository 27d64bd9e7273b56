// The control API's route for the user's choices of how the program lives on the machine.
#include "app/api_json.hpp"
#include "app/api_routes.hpp"
#include "app/application.hpp"

namespace vantor::app {

namespace {

struct preferencesBody {
    std::optional<bool> CloseToTray;
    std::optional<bool> AutoReapply;
    std::optional<bool> Autostart;

    template <class V>
    void fields(V& v) {
        v("closeToTray", CloseToTray);
        v("autoReapply", AutoReapply);
        v("autostart", Autostart);
    }
};

json::Value preferencesState(const application& app) {
    const preferences& p = app.prefs();
    const bool remembered = app.remembered() && app.remembered()->state().Enabled;
    auto autostart = p.autostart();
    std::vector<std::pair<std::string, json::Value>> members{
        {"closeToTray", p.closeToTray()},
        {"autoReapply", p.autoReapply(remembered)},
        {"autostartAvailable", p.autostartAvailable()},
        {"autostart", autostart && *autostart},
    };
    std::string problem = autostart ? p.problem() : autostart.error().message();
    if (!problem.empty()) members.emplace_back("problem", std::move(problem));
    return sortedObject(std::move(members));
}

}  // namespace

namespace routes {

void preferencesGet(const apiCall& c) { jsonResponse(c.response, 200, preferencesState(c.app)); }

void preferencesSet(const apiCall& c) {
    preferencesBody body;
    if (!decodeBody(c.request, body)) return jsonResponse(c.response, 400, errorBody("设置参数不正确。"));
    preferences& p = c.app.prefs();
    Result<void> r;
    if (body.CloseToTray || body.AutoReapply) {
        preferenceValues v = p.values();
        if (body.CloseToTray) v.CloseToTray = *body.CloseToTray;
        if (body.AutoReapply) v.AutoReapply = *body.AutoReapply;
        r = p.set(v);
    }
    if (r && body.Autostart) r = p.setAutostart(*body.Autostart);
    c.app.changes().changed();
    if (!r) {
        return jsonResponse(c.response, 409,
                            sortedObject({{"error", r.error().message()}, {"preferences", preferencesState(c.app)}}));
    }
    jsonResponse(c.response, 200, sortedObject({{"message", "设置已保存。"}, {"preferences", preferencesState(c.app)}}));
}

}  // namespace routes

}  // namespace vantor::app
