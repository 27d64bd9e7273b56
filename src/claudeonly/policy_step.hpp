// The elevated policy step: a small program of its own, started with the consent prompt,
// that writes the browsers' policy values for the account that asked. It is sent what the
// values are built from, never the values, and builds and checks them itself.
#pragma once

#include "base/error.hpp"
#include "base/json.hpp"
#include "claudeonly/policy.hpp"
#include "claudeonly/systemproxy.hpp"

#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace vantor::claudeonly {

// The option that starts the step; the pipe's name follows it.
inline constexpr std::string_view policyStepOption = "--policy-step";
// The step's program, beside the main one.
inline constexpr std::string_view policyStepProgram = "VantorPolicy.exe";

struct policyRequest {
    int Version = 2;
    std::string SID;  // the account whose policies change (HKEY_USERS\<SID>)
    policyParams Built;                 // what "set" changes get: the step builds the values
    std::vector<policyChange> Changes;  // values empty

    template <class V>
    void fields(V& v) {
        v("version", Version);
        v("sid", SID);
        v("built", Built);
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

// The request for batch: the set changes lose their values, which the step builds again.
policyRequest policyRequestFor(std::string sid, const policyBatch& batch);

// Refuses a request for another account than callerSid (the account that made the pipe),
// a key or value name outside the browsers' fixed policies, and a change carrying data.
Result<void> checkPolicyRequest(const policyRequest& request, std::string_view callerSid);

// The account's own system proxy setting (HKEY_USERS\<SID>\…\Internet Settings).
using UserProxyReader = std::function<Result<SystemProxy>(std::string_view sid)>;

// The step's work on one request text: decoded strictly and checked; the values built
// from its parameters, the upstream only the account's own system proxy or none; a value
// there now replaced or deleted only when it has the form we write; then committed to
// users (a store on HKEY_USERS: the keys get the SID in front). Nothing is written unless
// every check passed.
Result<void> performPolicyRequest(std::string_view text, std::string_view callerSid, PolicyStore& users,
                                  const UserProxyReader& userProxy);

// The step's process: connects to the caller's pipe, performs its request, answers.
// Returns the process exit status. Ends itself if the caller stalls.
int runPolicyStep(std::string_view pipeName);

}  // namespace vantor::claudeonly
