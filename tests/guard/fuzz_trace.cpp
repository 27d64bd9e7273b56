// parseTrace on arbitrary bodies: never crashes, and what it accepts is canonical.
#include "guard/probe.hpp"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace vantor::guard;
    auto r = parseTrace(std::string_view(reinterpret_cast<const char*>(data), size));
    if (r) {
        auto again = ValidateExpected(r->IP, r->Country);
        if (!again || again->first != r->IP || again->second != r->Country) std::abort();
        if (!r->Colo.empty() && !validColo(r->Colo)) std::abort();
    }
    return 0;
}
