/*
 * Decides where a window reopens, using frames saved per monitor arrangement. A stored file is
 * decoded, stripped of implausible entries and trimmed; restore then looks up the current
 * arrangement by its key, or adapts the most recently remembered frame when the key is new. The
 * order number stamped by remember drives both that fallback and the choice of entries to drop.
 */
#include "studio/placement.hpp"

#include "base/files.hpp"
#include "base/json.hpp"

#include <algorithm>
#include <climits>
#include <cmath>
#include <tuple>

namespace vantor::studio::placement {

namespace {

// Far beyond any desktop: a value outside it is not a window's.
constexpr int maxCoordinate = 1 << 20;

// Shared area of two rectangles; those that merely touch give 0.
long long overlap(const rect& a, const rect& b) {
    const long long w = std::min(a.right, b.right) - std::max(a.left, b.left);
    const long long h = std::min(a.bottom, b.bottom) - std::max(a.top, b.top);
    return w > 0 && h > 0 ? w * h : 0;
}

// Squared distance from the frame's centre to the nearest point of the area, 0 inside it. For an
// area of 1920 x 1080 at the origin and a centre at 2020, 1130 it is 100² + 50² = 12500. Squares
// rank the same as distances, so no root is needed.
long long distanceToCentre(const rect& area, const rect& frame) {
    const long long cx = (frame.left + frame.right) / 2, cy = (frame.top + frame.bottom) / 2;
    const long long dx = cx < area.left ? area.left - cx : cx > area.right ? cx - area.right : 0;
    const long long dy = cy < area.top ? area.top - cy : cy > area.bottom ? cy - area.bottom : 0;
    return dx * dx + dy * dy;
}

// The positive DPI required here also keeps the division in restore from meeting a zero for
// decoded entries.
bool plausible(const saved& s) {
    const rect& f = s.frame;
    for (int v : {f.left, f.top, f.right, f.bottom})
        if (v < -maxCoordinate || v > maxCoordinate) return false;
    return f.width() > 0 && f.height() > 0 && s.dpi >= 48 && s.dpi <= 960;
}

}  // namespace

// Saving under an existing key replaces that entry. The new order is one above the highest stored,
// so trim drops older entries before this one.
void store::remember(const std::string& key, saved s) {
    std::int64_t newest = 0;
    for (const auto& [k, v] : layouts) newest = std::max(newest, v.order);
    s.order = newest + 1;
    layouts[key] = s;
    trim();
}

void store::trim() {
    while (layouts.size() > maxLayouts)
        layouts.erase(std::min_element(layouts.begin(), layouts.end(),
                                       [](const auto& a, const auto& b) { return a.second.order < b.second.order; }));
}

// Sorting a copy makes the key independent of the order in which monitors are listed. Two screens
// side by side give "0,0,1920,1080@96;1920,0,3840,1080@96". Work areas are left out, so a moved
// taskbar keeps the same key.
std::string layoutKey(std::vector<monitor> monitors) {
    std::sort(monitors.begin(), monitors.end(), [](const monitor& a, const monitor& b) {
        return std::tie(a.area.left, a.area.top, a.area.right, a.area.bottom, a.dpi) <
               std::tie(b.area.left, b.area.top, b.area.right, b.area.bottom, b.dpi);
    });
    std::string key;
    for (const monitor& m : monitors) {
        if (!key.empty()) key += ';';
        for (int v : {m.area.left, m.area.top, m.area.right, m.area.bottom}) key += std::to_string(v) + ',';
        // Overwrites the comma left after the last coordinate.
        key.back() = '@';
        key += std::to_string(m.dpi);
    }
    return key;
}

// The size is cut first, so the upper bound given to clamp is not below the lower one. A frame
// from 1800 to 2600 in a work area from 0 to 1920 keeps its width of 800 and moves to 1120.
rect within(const rect& frame, const rect& work) {
    const int w = std::min(frame.width(), work.width()), h = std::min(frame.height(), work.height());
    const int left = std::clamp(frame.left, work.left, work.right - w);
    const int top = std::clamp(frame.top, work.top, work.bottom - h);
    return {left, top, left + w, top + h};
}

// The list must not be empty, and the result refers into it, so it must outlive the reference. The
// largest overlap wins, then the nearest centre; on a tie the earlier monitor stays.
const monitor& holding(const rect& frame, const std::vector<monitor>& monitors) {
    const monitor* best = &monitors.front();
    long long most = -1;
    for (const monitor& m : monitors)
        if (const long long o = overlap(frame, m.area); o > most) most = o, best = &m;
    if (most > 0) return *best;
    long long nearest = LLONG_MAX;
    for (const monitor& m : monitors)
        if (const long long d = distanceToCentre(m.area, frame); d < nearest) nearest = d, best = &m;
    return *best;
}

rect opening(const rect& proposed, const monitor& start) { return within(proposed, start.work); }

std::optional<choice> restore(const store& s, const std::vector<monitor>& monitors) {
    if (monitors.empty() || s.layouts.empty()) return std::nullopt;
    if (auto it = s.layouts.find(layoutKey(monitors)); it != s.layouts.end()) {
        const saved& here = it->second;
        // A frame lying wholly in one work area is returned untouched. One that straddles monitors
        // or runs under a taskbar is moved into a single work area.
        for (const monitor& m : monitors)
            if (m.work.contains(here.frame)) return choice{here.frame, here.maximised};
        return choice{within(here.frame, holding(here.frame, monitors).work), here.maximised};
    }
    const auto newest = std::max_element(s.layouts.begin(), s.layouts.end(),
                                         [](const auto& a, const auto& b) { return a.second.order < b.second.order; });
    const saved& old = newest->second;
    const monitor& to = holding(old.frame, monitors);
    // Same look on a monitor of another DPI: the size follows the DPI, the corner stays.
    const double k = static_cast<double>(to.dpi) / old.dpi;
    // Going from 96 to 144 DPI gives k = 1.5, so a width of 800 becomes 1200; within then shifts
    // or cuts the result to fit.
    const rect scaled{old.frame.left, old.frame.top, old.frame.left + static_cast<int>(std::lround(old.frame.width() * k)),
                      old.frame.top + static_cast<int>(std::lround(old.frame.height() * k))};
    return choice{within(scaled, to.work), old.maximised};
}

store decode(std::string_view text) {
    store read;
    if (!json::decodeLenient(text, read)) return {};
    // Done before trim, so that bad entries with high order numbers cannot push out good ones.
    std::erase_if(read.layouts, [](const auto& entry) { return entry.first.empty() || !plausible(entry.second); });
    read.trim();
    return read;
}

// An unreadable file gives an empty store, for which restore returns no choice.
store load(const std::filesystem::path& file) {
    auto bytes = files::readFile(file, maxFileBytes);
    return bytes ? decode(*bytes) : store{};
}

Result<void> save(const std::filesystem::path& file, const store& s) {
    // If the folder cannot be made, that error is returned and nothing is written.
    if (auto r = files::createDirectories(file.parent_path()); !r) return r;
    return files::writeFileAtomic(file, json::encode(s));
}

}  // namespace vantor::studio::placement
