// The user's choices of how the program lives on the machine: close to the tray, put a
// transparent deployment back by itself after the proxy software regenerated its file, and
// (through the platform) start with Windows. One small file in the data folder, replaced
// whole; a file that does not read leaves the defaults and is not overwritten until the user
// changes a choice.
#pragma once

#include "base/error.hpp"
#include "base/json.hpp"

#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>

namespace vantor::app {

struct preferenceValues {
    bool CloseToTray = true;
    // Absent: on while a profile is remembered (the program can verify by itself then).
    std::optional<bool> AutoReapply;

    template <class V>
    void fields(V& v) {
        v("closeToTray", CloseToTray);
        v("autoReapply", AutoReapply, json::omitEmpty);
    }
};

// The choices as the user sees them (api/preferences and the console's boxes): what applies
// now, start with Windows as the system holds it, and what could not be read.
struct preferencesState {
    bool AutoReapply = false;
    bool Autostart = false;
    bool AutostartAvailable = false;
    bool CloseToTray = false;
    std::string Problem;

    template <class V>
    void fields(V& v) {
        v("autoReapply", AutoReapply);
        v("autostart", Autostart);
        v("autostartAvailable", AutostartAvailable);
        v("closeToTray", CloseToTray);
        v("problem", Problem, json::omitEmpty);
    }
};

// Where starting with Windows is kept (the user's Run key); none where the system has none.
struct autostartHooks {
    std::function<Result<bool>()> read;
    std::function<Result<void>(bool on)> write;
};

class preferences {
public:
    // file: the preferences file (none: kept in memory only, as in tests).
    explicit preferences(std::filesystem::path file = {}, autostartHooks autostart = {});

    preferenceValues values() const;
    bool closeToTray() const { return values().CloseToTray; }
    // rememberedOn: whether a profile is remembered now.
    bool autoReapply(bool rememberedOn) const;
    Result<void> set(const preferenceValues& v);

    bool autostartAvailable() const { return static_cast<bool>(autostart_.read); }
    Result<bool> autostart() const;
    Result<void> setAutostart(bool on);

    // A file that did not read; empty when it did or was not there.
    std::string problem() const;

private:
    const std::filesystem::path file_;
    const autostartHooks autostart_;
    mutable std::mutex mu_;
    preferenceValues values_;
    std::string problem_;
};

}  // namespace vantor::app
