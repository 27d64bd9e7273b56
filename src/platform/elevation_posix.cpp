// No elevation step outside Windows.
#include "platform/elevation.hpp"

#include <utility>

namespace vantor::platform {

// Fails before anything is started, so the arguments stay unnamed and unread.
Result<std::string> exchangeElevated(const std::string&, const std::vector<std::string>&, std::string_view,
                                     std::chrono::milliseconds) {
    return fail("an elevated step exists only on Windows");
}

elevatedCaller::elevatedCaller(elevatedCaller&& other) noexcept
    : pipe_(std::exchange(other.pipe_, nullptr)), sid_(std::move(other.sid_)) {}
// Nothing to close: connect fails here, so pipe_ is never set.
elevatedCaller::~elevatedCaller() = default;

// With the constructor private and this failing, no caller object comes into being; read and reply
// exist so that shared code links.
Result<elevatedCaller> elevatedCaller::connect(std::string_view) {
    return fail("an elevated step exists only on Windows");
}
Result<std::string> elevatedCaller::read() { return fail("an elevated step exists only on Windows"); }
Result<void> elevatedCaller::reply(std::string_view) { return fail("an elevated step exists only on Windows"); }

}  // namespace vantor::platform
