// The console's overall state, condensed from the polled status records.
#pragma once

#include "app/deployment.hpp"
#include "desktop/status.hpp"
#include "guard/guard.hpp"
#include "studio/text.hpp"

#include <array>
#include <cstdint>
#include <string>

namespace vantor::studio {

enum class studioTone : int { neutral = 0, good = 1, busy = 2, locked = 3, failure = 4 };
enum class studioStage : int { pending = 0, done = 1, running = 2, failed = 3 };

struct studioState {
    std::string Key;
    std::string Title;
    std::string Note;
    studioTone Tone = studioTone::neutral;
    std::array<studioStage, 4> Stages{};

    friend bool operator==(const studioState&, const studioState&) = default;
};

// Labels of the four stages, in order.
extern const std::array<const char*, 4> studioStageLabels;

// What the console reads of Claude-only mode's status: the same-named members of the
// mode's status record (Active, Browser, ClaudeCode, Hosts), copied by the caller.
struct studioClaudeOnly {
    bool Active = false;
    bool Browser = false;
    bool ClaudeCode = false;
    std::int64_t Hosts = 0;
};

studioState deriveStudioState(const guard::Status& g, const desktop::Status& d, const studioClaudeOnly& c,
                              const app::deploymentState& dep);

Colour toneOnDark(studioTone tone);
Colour toneOnLight(studioTone tone);

}  // namespace vantor::studio
