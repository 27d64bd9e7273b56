// Where the console window opens: the monitors' work areas, the designed size and the
// placement remembered for each monitor layout. Device pixels throughout; frames are the
// window's outer rectangles.
#pragma once

#include "base/error.hpp"

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vantor::studio::placement {

struct rect {
    int left = 0, top = 0, right = 0, bottom = 0;
    int width() const { return right - left; }
    int height() const { return bottom - top; }
    bool contains(const rect& r) const {
        return r.left >= left && r.top >= top && r.right <= right && r.bottom <= bottom;
    }
    bool operator==(const rect&) const = default;
};

struct monitor {
    rect area;  // the whole monitor
    rect work;  // without the taskbar and docked bars
    int dpi = 96;
};

// The window as it was left on one monitor layout.
struct saved {
    rect frame;  // the normal (not maximised) frame
    int dpi = 96;  // of the monitor it was on, so another DPI can scale it
    bool maximised = false;
    std::int64_t order = 0;  // larger is newer

    template <class V>
    void fields(V& v) {
        v("left", frame.left);
        v("top", frame.top);
        v("right", frame.right);
        v("bottom", frame.bottom);
        v("dpi", dpi);
        v("maximised", maximised);
        v("order", order);
    }
};

// The placements by layout key; only the newest few layouts are kept.
struct store {
    static constexpr std::size_t maxLayouts = 8;
    std::map<std::string, saved> layouts;

    template <class V>
    void fields(V& v) {
        v("layouts", layouts);
    }
    // Keeps s for the layout as the newest, dropping the oldest layouts beyond the bound.
    void remember(const std::string& key, saved s);
    void trim();
};

// The layout's name: each monitor's rectangle and DPI, in an order that does not depend on
// how the system enumerates them.
std::string layoutKey(std::vector<monitor> monitors);

// frame moved into work, each side first shrunk to the work area's.
rect within(const rect& frame, const rect& work);

// The monitor holding the largest part of frame; with none, the one nearest to its centre.
// monitors must not be empty.
const monitor& holding(const rect& frame, const std::vector<monitor>& monitors);

// The first frame: the system's proposal (its position, the designed size) within the work
// area of the monitor it starts on.
rect opening(const rect& proposed, const monitor& start);

struct choice {
    rect frame;
    bool maximised = false;
};

// The remembered placement for this layout, as it was while it lies within a work area,
// else moved into one; a placement from another layout (the newest) is scaled to the DPI
// of the monitor it lands on and moved into that monitor's work area. None when nothing
// is remembered or there is no monitor.
std::optional<choice> restore(const store& s, const std::vector<monitor>& monitors);

// Reading and writing the file. A missing, oversized or unreadable file reads as empty;
// entries that cannot be a window (empty, huge, odd DPI) are dropped.
constexpr std::size_t maxFileBytes = 16384;
store decode(std::string_view text);
store load(const std::filesystem::path& file);
Result<void> save(const std::filesystem::path& file, const store& s);

}  // namespace vantor::studio::placement
