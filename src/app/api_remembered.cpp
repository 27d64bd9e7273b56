// The control API's routes for the profile remembered on this machine: its state, the
// option and forgetting it.
#include "app/api_json.hpp"
#include "app/api_routes.hpp"
#include "app/application.hpp"

namespace vantor::app {

namespace {

struct rememberBody {
    bool Enabled = false;
    template <class V>
    void fields(V& v) {
        v("enabled", Enabled);
    }
};

void unavailable(const apiCall& c) { jsonResponse(c.response, 409, errorBody("本机保存配置功能不可用。")); }

// {"message"} or {"error"} with the state after the change.
void answer(const apiCall& c, rememberedProfile& store, const Result<void>& r, std::string message) {
    const json::Value state = json::toValue(store.state());
    if (!r) return jsonResponse(c.response, 409, sortedObject({{"error", r.error().message()}, {"remembered", state}}));
    jsonResponse(c.response, 200, sortedObject({{"message", std::move(message)}, {"remembered", state}}));
}

}  // namespace

namespace routes {

void remembered(const apiCall& c) {
    rememberedProfile* store = c.app.remembered();
    if (!store) return unavailable(c);
    jsonResponse(c.response, 200, json::toValue(store->state()));
}

void remember(const apiCall& c) {
    rememberedProfile* store = c.app.remembered();
    if (!store) return unavailable(c);
    rememberBody body;
    if (!decodeBody(c.request, body)) return jsonResponse(c.response, 400, errorBody("记住配置的参数不正确。"));
    if (!body.Enabled) return answer(c, *store, store->setEnabled(false), "已关闭记住配置，并删除了本机保存的配置。");
    auto r = store->setEnabled(true);
    if (!r) return answer(c, *store, r, "");
    // A profile already verified is kept now; otherwise the next verification keeps it.
    if (c.app.profile() && c.app.guard().Status().ClientsAllowed) {
        if (auto unsaved = c.app.rememberVerified(); !unsaved.empty()) return answer(c, *store, fail(unsaved), "");
        return answer(c, *store, {}, "已记住此配置，仅本机本用户可解密。");
    }
    answer(c, *store, {}, "已开启记住配置；出口核验通过后保存，仅本机本用户可解密。");
}

void forget(const apiCall& c) {
    rememberedProfile* store = c.app.remembered();
    if (!store) return unavailable(c);
    const bool stored = store->state().Stored;
    answer(c, *store, store->forget(), stored ? "已删除本机保存的配置。" : "本机没有保存的配置。");
}

}  // namespace routes

}  // namespace vantor::app
