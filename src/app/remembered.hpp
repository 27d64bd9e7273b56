// The connection profile kept on this machine when the user asks for it: one file sealed
// for the current user (platform/protect.hpp) in a private folder, replaced whole. Opt-in:
// the file's presence is the option, so nothing is kept until the user turns it on.
#pragma once

#include "app/profile.hpp"
#include "base/error.hpp"

#include <filesystem>
#include <mutex>
#include <optional>
#include <string>

namespace vantor::app {

// What the control API tells of the remembered profile.
struct rememberedState {
    bool Enabled = false;  // verified profiles are kept
    bool Stored = false;   // a file is in place (see Problem when it did not open)
    // What the user can do about a file that does not open, or a profile that could not be kept.
    std::string Problem;
    // The kept profile without user names and passwords, for the form.
    std::optional<connectionProfile> Profile;

    template <class V>
    void fields(V& v) {
        v("enabled", Enabled);
        v("stored", Stored);
        v("problem", Problem, json::omitEmpty);
        v("profile", Profile, json::omitEmpty);
    }
};

class rememberedProfile {
public:
    // folder: the private folder that holds the file (created when first needed).
    explicit rememberedProfile(std::filesystem::path folder);

    // Reads the file, once at start: the profile when one is kept and opens. A file that is
    // there but does not open (another user's or machine's, damaged) is reported in state()
    // and left as it is; it is never replaced, only deleted by forget().
    std::optional<connectionProfile> load();
    rememberedState state() const;
    // On: verified profiles are kept from now on. Off: the file is deleted.
    Result<void> setEnabled(bool on);
    // Deletes the file, also one that did not open, and turns the option off.
    Result<void> forget();
    // Keeps a profile whose exit was just verified, when the option is on.
    Result<void> keep(const connectionProfile& profile);

    const std::filesystem::path& file() const { return file_; }

private:
    Result<void> removeLocked();

    const std::filesystem::path folder_, file_;
    mutable std::mutex mu_;
    bool enabled_ = false;
    bool stored_ = false;
    bool unopened_ = false;  // the file in place is not one we can open
    std::string problem_;
    std::optional<connectionProfile> shown_;
};

// The sealing purpose of the remembered profile: a file sealed for another purpose never opens as it.
inline constexpr std::string_view rememberedPurpose = "profile";

}  // namespace vantor::app
