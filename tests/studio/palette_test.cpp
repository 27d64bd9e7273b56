/*
 * Checks that the colour list holds no value and no name twice, and that sample colours map to the
 * expected high-contrast system colour for their use as fill or ink.
 */
#include "studio/palette.hpp"

#include <gtest/gtest.h>

#include <set>

using namespace vantor::studio;

TEST(StudioPalette, EveryColourIsNamedOnce) {
    std::set<Colour> values;
    std::set<std::string_view> names;
    for (const auto& e : paletteEntries()) {
        EXPECT_TRUE(values.insert(e.value).second) << e.name << " repeats a value";
        EXPECT_TRUE(names.insert(e.name).second) << e.name;
    }
}

TEST(StudioPalette, HighContrastRoles) {
    using enum systemColour;
    // The use matters as much as the colour: night is window as a fill but highlightText as ink.
    // The value 0x010203 shows the fallback, window for fills and windowText for ink.
    struct Case {
        Colour c;
        colourUse use;
        systemColour want;
    } cases[] = {
        {palette::white, colourUse::fill, window},         {palette::night, colourUse::fill, window},
        {palette::ink, colourUse::ink, windowText},        {palette::nightText, colourUse::ink, windowText},
        {palette::mint, colourUse::fill, highlight},       // the primary button, the selection bar
        {palette::night, colourUse::ink, highlightText},   // text on the primary button
        {palette::goodOnLight, colourUse::fill, highlight}, {palette::disabledText, colourUse::ink, grayText},
        {hex(0x010203), colourUse::fill, window},          {hex(0x010203), colourUse::ink, windowText},
    };
    for (const Case& c : cases) EXPECT_EQ(highContrastRole(c.c, c.use), c.want) << std::hex << c.c;
}
