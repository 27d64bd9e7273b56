#include "studio/layout.hpp"

#include <algorithm>

namespace vantor::studio::layout {

std::vector<int> distribute(int length, int spacing, std::span<const span> items) {
    const std::size_t n = items.size();
    std::vector<int> size(n);
    std::vector<long long> room(n);  // how much more each item may take
    long long used = n ? static_cast<long long>(spacing) * static_cast<long long>(n - 1) : 0;
    for (std::size_t k = 0; k < n; ++k) {
        size[k] = std::max(0, items[k].base);
        room[k] = items[k].stretch > 0 ? std::max<long long>(0, static_cast<long long>(items[k].max) - size[k]) : 0;
        used += size[k];
    }
    // Zero or negative when the bases already fill the length; the bases are then returned
    // unshrunk and may exceed it.
    long long extra = length - used;
    // Each pass shares what is left among the items that can still grow; an item that
    // reaches its maximum drops out and its unused share goes round again.
    while (extra > 0) {
        long long total = 0;
        for (std::size_t k = 0; k < n; ++k)
            if (room[k] > 0) total += items[k].stretch;
        if (total == 0) break;
        long long given = 0;
        for (std::size_t k = 0; k < n && given < extra; ++k) {
            if (room[k] <= 0) continue;
            // The minimum of 1 guarantees progress when the division gives 0. For length 100,
            // spacing 10, bases 10, equal stretch and a first maximum of 30, the passes give 20
            // and 35, then 15 to the second: 30 and 60.
            const long long share = std::min({std::max<long long>(1, extra * items[k].stretch / total), room[k], extra - given});
            size[k] += static_cast<int>(share);
            room[k] -= share;
            given += share;
        }
        extra -= given;
    }
    return size;
}

std::vector<int> columns(int width, int spacing, std::span<const int> minimums, std::span<const int> stretch) {
    std::vector<span> items(minimums.size());
    for (std::size_t k = 0; k < items.size(); ++k)
        items[k] = {minimums[k], INT_MAX, k < stretch.size() ? std::max(0, stretch[k]) : 0};
    return distribute(width, spacing, items);
}

std::vector<int> fitColumns(int width, std::span<const int> content) {
    const std::size_t n = content.size();
    std::vector<int> out(n);
    if (n == 0) return out;
    width = std::max(0, width);
    long long sum = 0;
    for (std::size_t k = 0; k < n; ++k) sum += out[k] = std::max(0, content[k]);
    if (sum <= width) {
        out[n - 1] += static_cast<int>(width - sum);
        return out;
    }
    // The largest cap with the capped widths still within the width: raise it over the
    // columns from the narrowest; the columns under it keep their content.
    std::vector<int> sorted(out.begin(), out.end());
    std::sort(sorted.begin(), sorted.end());
    long long below = 0;  // the content of the columns narrower than the cap
    int cap = 0;
    for (std::size_t k = 0; k < n; ++k) {
        const long long wider = static_cast<long long>(n - k);
        const long long c = (width - below) / wider;
        if (c <= sorted[k]) {
            cap = static_cast<int>(c);
            break;
        }
        below += sorted[k];
    }
    long long used = 0;
    for (int& w : out) used += w = std::min(w, cap);
    // The rounding remainder goes to the capped columns from the first.
    for (std::size_t k = 0; k < n && used < width; ++k)
        if (out[k] == cap && content[k] > cap) ++out[k], ++used;
    return out;
}

std::vector<int> offsets(int start, int spacing, std::span<const int> sizes) {
    std::vector<int> out(sizes.size());
    long long at = start;
    for (std::size_t k = 0; k < sizes.size(); ++k) {
        out[k] = static_cast<int>(at);
        at += static_cast<long long>(sizes[k]) + spacing;
    }
    return out;
}

}  // namespace vantor::studio::layout
