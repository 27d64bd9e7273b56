/*
 * Translates palette colours into the system colours that replace them in high-contrast mode. Each
 * row of one constant table pairs a colour value with two roles, one for filling and one for ink;
 * a lookup finds the row by value and the caller's use picks the role. The name in a row takes no
 * part in the lookup, so a caller holding a bare Colour need not know which constant it came from.
 * The table is filled during static initialisation, so another file's static initialiser must not
 * rely on it, and it stays constant afterwards.
 */
#include "studio/palette.hpp"

#include <algorithm>

namespace vantor::studio {

namespace {

using enum systemColour;

// Fill and ink roles of each named colour in high-contrast mode: surfaces become the window,
// text and outlines its text, marks that carry meaning (tones, the selection, the primary
// button) the highlight, disabled and idle marks the grey text.
const std::vector<paletteEntry> entries = {
    {"ink", palette::ink, windowText, windowText},
    {"muted", palette::muted, grayText, windowText},
    {"faint", palette::faint, grayText, grayText},
    {"canvas", palette::canvas, window, window},
    {"white", palette::white, window, window},
    {"field", palette::field, window, window},
    {"line", palette::line, grayText, windowText},
    {"divider", palette::divider, window, grayText},
    {"night", palette::night, window, highlightText},
    {"nightRaised", palette::nightRaised, window, windowText},
    {"nightLine", palette::nightLine, windowText, windowText},
    {"nightText", palette::nightText, windowText, windowText},
    {"mint", palette::mint, highlight, highlight},
    {"greenTint", palette::greenTint, window, window},
    {"green", palette::green, highlight, windowText},
    {"redOnDark", palette::redOnDark, highlight, windowText},
    {"red", palette::red, highlight, windowText},
    {"redTint", palette::redTint, window, window},
    {"amberOnDark", palette::amberOnDark, highlight, windowText},
    {"amber", palette::amber, highlight, windowText},
    {"amberTint", palette::amberTint, window, window},
    {"neutralOnDark", palette::neutralOnDark, windowText, windowText},
    {"goodOnLight", palette::goodOnLight, highlight, windowText},
    {"busyOnLight", palette::busyOnLight, highlight, windowText},
    {"failureOnLight", palette::failureOnLight, highlight, windowText},
    {"neutralOnLight", palette::neutralOnLight, grayText, grayText},
    {"brandTitle", palette::brandTitle, windowText, windowText},
    {"brandNote", palette::brandNote, windowText, windowText},
    {"brandLine", palette::brandLine, windowText, windowText},
    {"groupLabel", palette::groupLabel, windowText, windowText},
    {"sideLabel", palette::sideLabel, windowText, windowText},
    {"captionBorder", palette::captionBorder, windowText, windowText},
    {"consoleCard", palette::consoleCard, window, window},
    {"consolePanel", palette::consolePanel, window, window},
    {"consoleLabel", palette::consoleLabel, windowText, windowText},
    {"consoleTitle", palette::consoleTitle, windowText, windowText},
    {"consoleNote", palette::consoleNote, windowText, windowText},
    {"consoleHint", palette::consoleHint, windowText, windowText},
    {"stagePending", palette::stagePending, grayText, grayText},
    {"stagePendingText", palette::stagePendingText, grayText, grayText},
    {"stageDoneText", palette::stageDoneText, windowText, windowText},
    {"stageFailedText", palette::stageFailedText, windowText, windowText},
    {"connectorIdle", palette::connectorIdle, grayText, grayText},
    {"nodeOutline", palette::nodeOutline, grayText, windowText},
    {"nodeIcon", palette::nodeIcon, windowText, windowText},
    {"nodeLit", palette::nodeLit, window, window},
    {"nodeTitle", palette::nodeTitle, windowText, windowText},
    {"nodeNote", palette::nodeNote, windowText, windowText},
    {"stripLine", palette::stripLine, grayText, grayText},
    {"stripValue", palette::stripValue, windowText, windowText},
    {"navIcon", palette::navIcon, windowText, windowText},
    {"navSelected", palette::navSelected, window, windowText},
    {"navSelectedText", palette::navSelectedText, windowText, windowText},
    {"softLine", palette::softLine, windowText, windowText},
    {"softHover", palette::softHover, window, window},
    {"primaryLine", palette::primaryLine, windowText, windowText},
    {"primaryHover", palette::primaryHover, highlight, highlight},
    {"dangerLine", palette::dangerLine, windowText, windowText},
    {"plainHoverLine", palette::plainHoverLine, windowText, windowText},
    {"disabledFill", palette::disabledFill, window, window},
    {"disabledLine", palette::disabledLine, grayText, grayText},
    {"disabledText", palette::disabledText, grayText, grayText},
    {"disabledIcon", palette::disabledIcon, grayText, grayText},
};

}  // namespace

// Hands out the table itself, not a copy, so the reference stays valid until static objects are
// destroyed. The rows come in the order that highContrastRole searches them.
const std::vector<paletteEntry>& paletteEntries() { return entries; }

// Two constants with the same value would share whichever row comes first, so colours that need
// different roles must differ in value. connectorIdle (0x426260) and nodeOutline (0x426261) are
// one step of blue apart, and that step lets the first draw its ink as grey text and the second as
// window text.
systemColour highContrastRole(Colour c, colourUse use) {
    const auto it = std::find_if(entries.begin(), entries.end(), [c](const paletteEntry& e) { return e.value == c; });
    // A colour without a row still gets a readable pair: its fills turn into the window colour and
    // its ink into the window text.
    if (it == entries.end()) return use == colourUse::fill ? window : windowText;
    // The same colour can resolve differently by use: green gives highlight as a fill but
    // windowText as ink, and night gives window or highlightText.
    return use == colourUse::fill ? it->fill : it->ink;
}

}  // namespace vantor::studio
