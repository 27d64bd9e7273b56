// Parsing never crashes, and every accepted literal survives its own text forms.
#include "base/ip.hpp"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

using vantor::ip::Addr;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view text(reinterpret_cast<const char*>(data), size);
    auto a = Addr::parse(text);
    if (a) {
        auto again = Addr::parse(a->toString());
        if (!again || *again != *a) std::abort();
        auto canon = Addr::parse(a->canonical());
        if (!canon || *canon != a->unmap()) std::abort();
        // Classification must not depend on how the address was mapped.
        Addr u = a->unmap();
        if (u.isLoopback() != a->isLoopback() || u.isPrivate() != a->isPrivate()) std::abort();
    }
    auto ap = vantor::ip::parseAddrPort(text);
    if (ap) {
        auto again = vantor::ip::parseAddrPort(ap->toString());
        if (!again || *again != *ap) std::abort();
    }
    auto hp = vantor::ip::splitHostPort(text);
    if (hp) {
        auto again = vantor::ip::splitHostPort(vantor::ip::joinHostPort(hp->first, hp->second));
        // A host holding a bracket of its own cannot come back; everything else must.
        if (hp->first.find_first_of("[]") == std::string::npos && (!again || *again != *hp)) std::abort();
    }
    return 0;
}
