// Arbitrary bytes as a TCP owner table: decoded or refused, never read past their end.
#include "platform/sessions.hpp"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view table(reinterpret_cast<const char*>(data), size);
    auto rows = vantor::platform::decodeOwnerTable(table);
    if (rows && 4 + rows->size() * 24 > size) std::abort();
    return 0;
}
