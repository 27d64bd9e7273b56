// Arbitrary bytes as a TCP owner table: decoded or refused, never read past their end.
#include "platform/sessions.hpp"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>
#include <utility>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view table(reinterpret_cast<const char*>(data), size);
    for (auto [family, rowSize] : {std::pair{2, 24}, std::pair{23, 56}}) {
        auto rows = vantor::platform::decodeOwnerTable(table, family);
        if (rows && 4 + rows->size() * static_cast<std::size_t>(rowSize) > size) std::abort();
    }
    return 0;
}
