#include "platform/sessions.hpp"

#include <array>
#include <cstring>

namespace vantor::platform {

std::function<Result<std::optional<std::uint32_t>>(const ip::AddrPort& target)> listenerOwnerHook;

namespace {

// MIB_TCPROW_OWNER_PID: six 32-bit fields. MIB_TCP6ROW_OWNER_PID: a 16-byte address,
// scope and port for each end, then state and owner.
constexpr std::size_t row4Size = 24;
constexpr std::size_t row6Size = 56;

std::uint32_t u32le(std::string_view b, std::size_t at) {
    std::uint32_t v = 0;
    for (std::size_t i = 4; i-- > 0;) v = v << 8 | static_cast<unsigned char>(b[at + i]);
    return v;
}

// A port field holds the port in its first two bytes, in network order.
std::uint16_t portAt(std::string_view b, std::size_t at) {
    return static_cast<std::uint16_t>(static_cast<unsigned char>(b[at]) << 8 | static_cast<unsigned char>(b[at + 1]));
}

// An address field holds the bytes in network order.
template <std::size_t N>
std::array<std::uint8_t, N> bytesAt(std::string_view b, std::size_t at) {
    std::array<std::uint8_t, N> bytes{};
    std::memcpy(bytes.data(), b.data() + at, N);
    return bytes;
}

tcpOwnerRow row4(std::string_view r) {
    return {{ip::Addr::v4(bytesAt<4>(r, 4)), portAt(r, 8)}, {ip::Addr::v4(bytesAt<4>(r, 12)), portAt(r, 16)}, u32le(r, 0),
            u32le(r, 20)};
}

tcpOwnerRow row6(std::string_view r) {
    return {{ip::Addr::v6(bytesAt<16>(r, 0)), portAt(r, 20)}, {ip::Addr::v6(bytesAt<16>(r, 24)), portAt(r, 44)},
            u32le(r, 48), u32le(r, 52)};
}

}  // namespace

Result<std::vector<tcpOwnerRow>> decodeOwnerTable(std::string_view table, int family) {
    const std::size_t rowSize = family == 23 ? row6Size : row4Size;
    if (table.size() < 4) return fail("TCP owner table too short");
    const std::uint64_t count = u32le(table, 0);
    if (count > (table.size() - 4) / rowSize) return fail("TCP owner table too short");
    std::vector<tcpOwnerRow> rows;
    rows.reserve(count);
    for (std::size_t i = 0; i < count; ++i) {
        const std::string_view row = table.substr(4 + i * rowSize, rowSize);
        rows.push_back(family == 23 ? row6(row) : row4(row));
    }
    return rows;
}

std::optional<std::uint32_t> listenerOf(std::span<const tcpOwnerRow> rows, const ip::AddrPort& target) {
    const ip::Addr any4 = ip::Addr::v4({0, 0, 0, 0});
    const ip::Addr any6 = ip::Addr::v6({});
    const ip::Addr& same = target.addr.is4() ? any4 : any6;
    const ip::Addr* order[] = {&target.addr, &same, target.addr.is4() ? &any6 : nullptr};
    for (const ip::Addr* bound : order) {
        if (bound == nullptr) continue;
        for (const tcpOwnerRow& row : rows) {
            if (row.state == tcpListening && row.local.port == target.port && row.local.addr == *bound) return row.pid;
        }
    }
    return std::nullopt;
}

}  // namespace vantor::platform
