/*
 * Fills the control API's HTTP responses and builds the small JSON values they carry. A handler
 * makes a value with errorBody, messageBody or sortedObject and passes it to jsonResponse, while
 * plainResponse writes bare text.
 */
#include "app/api_json.hpp"

#include <algorithm>

namespace vantor::app {

void jsonResponse(httpResponse& response, int status, const json::Value& value) {
    response.result(static_cast<unsigned>(status));
    response.set(http::field::content_type, "application/json; charset=utf-8");
    response.body() = json::encode(value) + "\n";
}

void plainResponse(httpResponse& response, http::status status, std::string_view text) {
    response.result(status);
    response.set(http::field::content_type, "text/plain; charset=utf-8");
    // Keeps a browser from guessing another content type for the text.
    response.set("X-Content-Type-Options", "nosniff");
    response.body() = std::string(text) + "\n";
}

json::Value errorBody(std::string text) { return json::Value{{"error", std::move(text)}}; }
json::Value messageBody(std::string text) { return json::Value{{"message", std::move(text)}}; }

json::Value sortedObject(std::vector<std::pair<std::string, json::Value>> members) {
    // The sort is not stable, so with two equal keys either value could win below; callers must
    // pass each key once.
    std::sort(members.begin(), members.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    json::Value out = json::Value::object();
    for (auto& [k, v] : members) out[k] = std::move(v);
    return out;
}

}  // namespace vantor::app
