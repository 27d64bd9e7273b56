// How the control API writes its answers and reads its request bodies.
#pragma once

#include "app/httpserver.hpp"
#include "base/json.hpp"

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vantor::app {

// Writes value as JSON plus a line feed with the JSON content type.
void jsonResponse(httpResponse& response, int status, const json::Value& value);
// The text plus a line feed as plain text, as the standard HTTP error writer answers.
void plainResponse(httpResponse& response, http::status status, std::string_view text);
// {"error": text} and {"message": text}, the bodies of most answers.
json::Value errorBody(std::string text);
json::Value messageBody(std::string text);
// Decodes exactly one JSON value of at most 64 KiB into target, refusing unknown keys.
template <class T>
Result<void> decodeBody(const httpRequest& request, T& target) {
    return json::decodeStrict(request.body(), target, 65536);
}
// An ad-hoc object with its keys in ascending byte order.
json::Value sortedObject(std::vector<std::pair<std::string, json::Value>> members);

}  // namespace vantor::app
