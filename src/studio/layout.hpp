// The arithmetic of box and grid layouts, apart from any window: how room along one
// direction is shared among items, and how wide the columns of a grid are.
#pragma once

#include <climits>
#include <span>
#include <vector>

namespace vantor::studio::layout {

// One item along a box's direction, in device pixels.
struct span {
    int base = 0;         // the size it starts from (its minimum, or its height for its width)
    int max = INT_MAX;    // it never grows past this (a max below base counts as base)
    int stretch = 0;      // share of the extra room; 0 keeps the base size
};

// Sizes of the items for `length` pixels along the direction with `spacing` between
// items: each starts at its base, then the extra room is shared by stretch factor, and the
// room an item at its maximum cannot take goes on to the others that still can grow.
std::vector<int> distribute(int length, int spacing, std::span<const span> items);

// Widths of a grid's columns for `width` pixels: each column starts at the widest minimum
// of its cells, then the extra room is shared by the columns' stretch factors (a column
// without a factor keeps its width); the rounding remainder goes to the first stretching
// columns, so the columns fill the width exactly.
std::vector<int> columns(int width, int spacing, std::span<const int> minimums, std::span<const int> stretch);

// Widths of a table's columns for `width` pixels, from the width each column's content
// needs: with room to spare every column gets its content and the last the rest, so the
// table has no empty strip; short of room the widest columns give way first, down to an
// equal cap, so narrow columns stay whole. The widths sum to `width` (none below 0).
std::vector<int> fitColumns(int width, std::span<const int> content);

// Where the items start along the direction, given their sizes.
std::vector<int> offsets(int start, int spacing, std::span<const int> sizes);

}  // namespace vantor::studio::layout
