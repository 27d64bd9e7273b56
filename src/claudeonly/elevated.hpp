// Browser policies need an administrator: the user's Software\Policies key is read-only to
// the user. Writes the key refuses go, as one batch, to an elevated copy of this program
// (one consent prompt), which writes only the mode's fixed keys and values in their
// validated form, for the account that asked, and the caller reads them back.
#pragma once

#include "base/error.hpp"
#include "base/json.hpp"
#include "claudeonly/policy.hpp"
#include "platform/registry.hpp"

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace vantor::claudeonly {

// The option that makes the program the elevated step; the pipe's name follows it.
inline constexpr std::string_view policyStepOption = "--policy-step";

inline constexpr std::string_view consentDeclined = "需要管理员授权才能写入浏览器策略，已取消，未做任何修改。";
inline constexpr std::string_view consentNeeded = "需要管理员授权才能写入浏览器策略，未做任何修改。";

struct policyRequest {
    int Version = 1;
    std::string SID;  // the account whose policies change (HKEY_USERS\<SID>)
    std::vector<policyChange> Changes;

    template <class V>
    void fields(V& v) {
        v("version", Version);
        v("sid", SID);
        v("changes", Changes);
    }
};

struct policyReply {
    bool OK = false;
    std::string Error;

    template <class V>
    void fields(V& v) {
        v("ok", OK);
        v("error", Error, json::omitEmpty);
    }
};

// Refuses a request for another account than callerSid (the user of the process that
// asked), a key or value name outside the browsers' fixed policies, and data that is not
// what PolicyValues writes.
Result<void> checkPolicyRequest(const policyRequest& request, std::string_view callerSid);

// The elevated step's work on one request text: decoded strictly, checked, then committed
// to users (a store on HKEY_USERS: the keys get the SID in front).
Result<void> performPolicyRequest(std::string_view text, std::string_view callerSid, PolicyStore& users);

// The elevated process: connects to the caller's pipe, performs its request, answers.
// Returns the process exit status. Ends itself if the caller stalls.
int runPolicyStep(std::string_view pipeName);

// Sends a request to an elevated step. A declined prompt is ErrorKind::canceled.
using Elevator = std::function<Result<void>(const policyRequest& request)>;
// program started with "runas" (our own executable).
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
    Result<void> Commit(const std::vector<policyChange>& changes, consent c = consent::ask) override;

private:
    Result<void> readBack(const std::vector<policyChange>& changes);

    std::shared_ptr<PolicyStore> direct_;
    std::string sid_;
    Elevator elevate_;
    std::function<void()> refreshed_;
};

}  // namespace vantor::claudeonly
