/*
 * Gives platforms without change notices a watch that does nothing: the callback handed in is
 * dropped unused, and watchesNetwork says false.
 */
#include "platform/netwatch.hpp"

namespace vantor::platform {

namespace {

class idleWatch final : public changeWatch {
public:
    bool watchesNetwork() const override { return false; }
};

}  // namespace

Result<std::unique_ptr<changeWatch>> watchSystemChanges(std::function<void(systemChange)>) {
    return std::unique_ptr<changeWatch>(std::make_unique<idleWatch>());
}

}  // namespace vantor::platform
