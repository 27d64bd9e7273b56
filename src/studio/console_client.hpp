// The window's client of the control API: one loopback HTTP request per call, the token in
// the path and the header, a bounded answer, every byte of the request and answer wiped.
#pragma once

#include "base/error.hpp"
#include "base/json.hpp"
#include "base/scope.hpp"

#include <chrono>
#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace vantor::studio {

inline constexpr std::size_t maxControlAnswer = 1 << 20;  // longer answers are cut
inline constexpr std::chrono::seconds controlClientLimit{100};
inline constexpr const char* kControlUnreachable = "本地控制服务未响应，请检查程序是否仍在运行";
inline constexpr const char* kControlFailed = "本地操作未完成";

struct controlAddress {
    std::string host;   // loopback address and port of the control server
    std::string token;  // the per-run control token
};

// Sends body (JSON text; none: no body) with the method to the route. A status below 300
// hands the answer to `answer` (its result is the call's); a failure status gives the
// answer's "error" text. The body and the answer are wiped when the call ends.
Result<void> controlRequest(const ScopePtr& scope, const controlAddress& to, std::string_view method,
                            std::string_view route, std::optional<std::string> body,
                            const std::function<Result<void>(std::string_view answer)>& answer);

// The same with records: body encoded as JSON, the answer decoded into out when given.
template <class Body, class Out>
Result<void> nativeRequest(const ScopePtr& scope, const controlAddress& to, std::string_view method,
                           std::string_view route, const Body* body, Out* out) {
    std::optional<std::string> text;
    if (body) text = json::encode(*body);
    return controlRequest(scope, to, method, route, std::move(text), [out](std::string_view answer) -> Result<void> {
        if (!out) return {};
        return json::decodeLenient(answer, *out);
    });
}

}  // namespace vantor::studio
