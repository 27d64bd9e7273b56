// Browser policies need an administrator: the user's Software\Policies key is read-only to
// the user. Writes the key refuses go, as one batch, to the elevated policy step (one
// consent prompt), which builds and writes the mode's fixed values for the account that
// asked, and the caller reads them back.
#pragma once

#include "base/error.hpp"
#include "claudeonly/policy.hpp"
#include "claudeonly/policy_step.hpp"
#include "platform/registry.hpp"

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace vantor::claudeonly {

inline constexpr std::string_view consentDeclined = "需要管理员授权才能写入浏览器策略，已取消，未做任何修改。";
inline constexpr std::string_view consentNeeded = "需要管理员授权才能写入浏览器策略，未做任何修改。";

// Sends a request to an elevated step. A declined prompt is ErrorKind::canceled.
using Elevator = std::function<Result<void>(const policyRequest& request)>;
// program (the step's own executable) started with "runas". A missing program is
// ErrorKind::notFound, with a message that says so.
Elevator elevatedStep(std::string program);

// Reads through direct; writes through direct, or, when the system denies them, through
// the elevated step for sid. Every committed change is read back.
class ElevatedStore : public PolicyStore {
public:
    // refreshed runs after every committed change: Windows is asked to apply policy now.
    ElevatedStore(std::shared_ptr<PolicyStore> direct, std::string sid, Elevator elevate,
                  std::function<void()> refreshed = platform::refreshUserPolicy)
        : direct_(std::move(direct)), sid_(std::move(sid)), elevate_(std::move(elevate)), refreshed_(std::move(refreshed)) {}

    Result<void> Delete(std::string_view key, std::string_view name) override;
    Result<std::optional<std::string>> Get(std::string_view key, std::string_view name) override;
    Result<void> Set(std::string_view key, std::string_view name, std::string_view value) override;
    Result<bool> HasKey(std::string_view key) override;
    Result<void> RemoveEmptyKey(std::string_view key) override;
    Result<void> Commit(const policyBatch& batch, consent c = consent::ask) override;

private:
    Result<void> readBack(const std::vector<policyChange>& changes);

    std::shared_ptr<PolicyStore> direct_;
    std::string sid_;
    Elevator elevate_;
    std::function<void()> refreshed_;
};

}  // namespace vantor::claudeonly
