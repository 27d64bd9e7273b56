// The control API's route for the user's choices of how the program lives on the machine.
#include "app/api_json.hpp"
#include "app/api_routes.hpp"
#include "app/application.hpp"

namespace vantor::app {

namespace {

// Optional fields tell an absent key from false: {"autostart":false} turns autostart off and
// leaves the other two choices alone.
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

}  // namespace

namespace routes {

void preferencesGet(const apiCall& c) { jsonResponse(c.response, 200, json::toValue(c.app.preferencesNow())); }

void preferencesSet(const apiCall& c) {
    preferencesBody body;
    if (!decodeBody(c.request, body)) return jsonResponse(c.response, 400, errorBody("设置参数不正确。"));
    preferences& p = c.app.prefs();
    Result<void> r;
    if (body.CloseToTray || body.AutoReapply) {
        // Starting from the current values lets an omitted key keep its setting, and both choices
        // are stored by one set() call.
        preferenceValues v = p.values();
        if (body.CloseToTray) v.CloseToTray = *body.CloseToTray;
        if (body.AutoReapply) v.AutoReapply = *body.AutoReapply;
        r = p.set(v);
    }
    // Runs only if the step above succeeded or was not needed. If it fails, values already stored
    // by set() are not rolled back.
    if (r && body.Autostart) r = p.setAutostart(*body.Autostart);
    // Signalled on failure too, since the first step may have taken effect before the second
    // failed.
    c.app.changes().changed();
    if (!r) {
        return jsonResponse(c.response, 409,
                            sortedObject({{"error", r.error().message()}, {"preferences", json::toValue(c.app.preferencesNow())}}));
    }
    jsonResponse(c.response, 200, sortedObject({{"message", "设置已保存。"}, {"preferences", json::toValue(c.app.preferencesNow())}}));
}

}  // namespace routes

}  // namespace vantor::app
