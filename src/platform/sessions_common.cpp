#include "platform/sessions.hpp"

#include <cstring>

namespace vantor::platform {

namespace {

constexpr std::size_t rowSize = 24;  // MIB_TCPROW_OWNER_PID: six 32-bit fields

std::uint32_t u32le(std::string_view b, std::size_t at) {
    std::uint32_t v = 0;
    for (std::size_t i = 4; i-- > 0;) v = v << 8 | static_cast<unsigned char>(b[at + i]);
    return v;
}

// An address field holds the bytes in network order; a port field the port in its first
// two bytes, in network order too.
ip::AddrPort endAt(std::string_view b, std::size_t at) {
    std::array<std::uint8_t, 4> bytes{};
    std::memcpy(bytes.data(), b.data() + at, 4);
    const auto port =
        static_cast<std::uint16_t>(static_cast<unsigned char>(b[at + 4]) << 8 | static_cast<unsigned char>(b[at + 5]));
    return {ip::Addr::v4(bytes), port};
}

}  // namespace

Result<std::vector<tcpOwnerRow>> decodeOwnerTable(std::string_view table) {
    if (table.size() < 4) return fail("TCP owner table too short");
    const std::uint64_t count = u32le(table, 0);
    if (count > (table.size() - 4) / rowSize) return fail("TCP owner table too short");
    std::vector<tcpOwnerRow> rows;
    rows.reserve(count);
    for (std::size_t i = 0; i < count; ++i) {
        const std::string_view row = table.substr(4 + i * rowSize, rowSize);
        rows.push_back({endAt(row, 4), endAt(row, 12), u32le(row, 20)});
    }
    return rows;
}

}  // namespace vantor::platform
