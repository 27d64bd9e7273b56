// Every colour the console paints, by name, and what each one becomes when the system runs
// in high-contrast mode (one of the system colours, chosen by what the colour is used for).
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

namespace vantor::studio {

// Colours are kept as Win32 COLORREF values (0x00BBGGRR).
using Colour = std::uint32_t;

constexpr Colour rgb(unsigned r, unsigned g, unsigned b) { return r | (g << 8) | (b << 16); }
// From the usual 0xRRGGBB notation.
constexpr Colour hex(unsigned v) { return rgb((v >> 16) & 0xFF, (v >> 8) & 0xFF, v & 0xFF); }
constexpr unsigned redOf(Colour c) { return c & 0xFF; }
constexpr unsigned greenOf(Colour c) { return (c >> 8) & 0xFF; }
constexpr unsigned blueOf(Colour c) { return (c >> 16) & 0xFF; }

namespace palette {
// The named roles.
inline constexpr Colour ink = hex(0x122026);
inline constexpr Colour muted = hex(0x5C6C6E);
inline constexpr Colour faint = hex(0x889695);
inline constexpr Colour canvas = hex(0xF2F5F3);
inline constexpr Colour white = hex(0xFFFFFF);
inline constexpr Colour field = hex(0xF8FAF9);
inline constexpr Colour line = hex(0xDDE5E1);
inline constexpr Colour divider = hex(0xEBF0ED);
inline constexpr Colour night = hex(0x0C181C);
inline constexpr Colour nightRaised = hex(0x132529);
inline constexpr Colour nightLine = hex(0x243A3E);
inline constexpr Colour nightText = hex(0xA0B6B6);
inline constexpr Colour mint = hex(0x5EDCAA);
inline constexpr Colour greenTint = hex(0xE2F7EE);
inline constexpr Colour green = hex(0x187656);
inline constexpr Colour redOnDark = hex(0xEF8A7A);
inline constexpr Colour red = hex(0xBA4638);
inline constexpr Colour redTint = hex(0xFDEFEB);
inline constexpr Colour amberOnDark = hex(0xF0BA5C);
inline constexpr Colour amber = hex(0x96620E);
inline constexpr Colour amberTint = hex(0xFCF4E2);

// Tones: on the dark sidebar and route console, and on light backgrounds.
inline constexpr Colour neutralOnDark = hex(0x8CA8A6);
inline constexpr Colour goodOnLight = hex(0x22A678);
inline constexpr Colour busyOnLight = hex(0xD69628);
inline constexpr Colour failureOnLight = hex(0xDC6050);
inline constexpr Colour neutralOnLight = hex(0x96A4A2);

// Sidebar: brand, group labels, status card.
inline constexpr Colour brandTitle = hex(0xF0F7F4);  // also the caption text
inline constexpr Colour brandNote = hex(0x7C9A9A);   // also the status card's heading
inline constexpr Colour brandLine = hex(0x547072);
inline constexpr Colour groupLabel = hex(0x607E80);
inline constexpr Colour sideLabel = hex(0x769292);
inline constexpr Colour captionBorder = hex(0x131E26);

// Route console (overview).
inline constexpr Colour consoleCard = hex(0x0E1D21);
inline constexpr Colour consolePanel = hex(0x13262A);
inline constexpr Colour consoleLabel = hex(0x7C9E9C);
inline constexpr Colour consoleTitle = hex(0xEEF6F2);
inline constexpr Colour consoleNote = hex(0xB2C8C4);
inline constexpr Colour consoleHint = hex(0x8CAAA6);
inline constexpr Colour stagePending = hex(0x345052);
inline constexpr Colour stagePendingText = hex(0x789694);
inline constexpr Colour stageDoneText = hex(0xC0E2D3);
inline constexpr Colour stageFailedText = hex(0xFFC4B8);  // also a failed node's icon
inline constexpr Colour connectorIdle = hex(0x426260);
inline constexpr Colour nodeOutline = hex(0x426261);
inline constexpr Colour nodeIcon = hex(0x92B2AE);
inline constexpr Colour nodeLit = hex(0x1C4E40);
inline constexpr Colour nodeTitle = hex(0xE2F0EA);
inline constexpr Colour nodeNote = hex(0x8CACA6);
inline constexpr Colour stripLine = hex(0x223A3D);
inline constexpr Colour stripValue = hex(0xDEF0E8);

// Buttons.
inline constexpr Colour navIcon = hex(0x789293);
inline constexpr Colour navSelected = hex(0x162D30);
inline constexpr Colour navSelectedText = hex(0xECF6F1);
inline constexpr Colour softLine = hex(0xC6EADA);
inline constexpr Colour softHover = hex(0xD5F3E5);
inline constexpr Colour primaryLine = hex(0x48C494);
inline constexpr Colour primaryHover = hex(0x52D0A0);
inline constexpr Colour dangerLine = hex(0xF0CDC5);
inline constexpr Colour plainHoverLine = hex(0xC4D6CE);
inline constexpr Colour disabledFill = hex(0xEEF1EF);
inline constexpr Colour disabledLine = hex(0xE4E9E6);
inline constexpr Colour disabledText = hex(0x9CA6A4);
inline constexpr Colour disabledIcon = hex(0xAAB2B0);
}  // namespace palette

// The system colours high-contrast mode offers.
enum class systemColour : std::uint8_t { window, windowText, highlight, highlightText, grayText };

// How a colour is used: filling an area, or drawing text, outlines and icons.
enum class colourUse : std::uint8_t { fill, ink };

// The system colour that stands for a colour in high-contrast mode. Colours outside the
// palette follow their use: fills become the window colour, ink the window text.
systemColour highContrastRole(Colour c, colourUse use);

struct paletteEntry {
    std::string_view name;
    Colour value;
    systemColour fill, ink;
};
// Every named colour, for tests and tools.
const std::vector<paletteEntry>& paletteEntries();

}  // namespace vantor::studio
