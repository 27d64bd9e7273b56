/*
 * Turns IP literals, ports and host:port texts into checked values and back. Addr::parse hands the
 * text to parse4 or parse6, which fill a byte array or set a reason that parseErr joins with the
 * quoted input. An Addr keeps 16 bytes plus a family, with IPv4 in the last four bytes behind the
 * mapped prefix, so unmapping changes just the family. The classification calls unmap first and
 * then test byte patterns. parseAddrPort combines parsePort and Addr::parse, while splitHostPort
 * separates the parts without judging them.
 */
#include "base/ip.hpp"

#include <algorithm>
#include <charconv>
#include <cstdio>

namespace vantor::ip {

namespace {

// Echoes at most this much of a rejected text, so a huge or binary input stays readable.
constexpr std::size_t maxEcho = 64;

// Returns the text in quotes with non-printable bytes as \xNN, so an error message stays on one
// line of plain ASCII.
std::string quote(std::string_view s) {
    std::string out = "\"";
    std::size_t n = 0;
    // unsigned char matters: a byte such as 0xff would be negative as a signed char and print as
    // more than two hex digits.
    for (unsigned char c : s) {
        // The dots appear at the 65th byte, so a text of exactly 64 bytes is shown whole.
        if (n++ == maxEcho) {
            out += "...";
            break;
        }
        if (c == '"' || c == '\\') {
            out += '\\';
            out += static_cast<char>(c);
        } else if (c < 0x20 || c >= 0x7f) {
            char buf[8];
            std::snprintf(buf, sizeof buf, "\\x%02x", c);
            out += buf;
        } else {
            out += static_cast<char>(c);
        }
    }
    out += '"';
    return out;
}

std::unexpected<Error> parseErr(std::string_view text, std::string_view why) {
    std::string msg = "ParseAddr(" + quote(text) + "): ";
    msg.append(why);
    return fail(std::move(msg));
}

// Returns 0 to 15, or -1 for a character that is no hex digit, which parse6 takes as the end of a
// field.
int hexVal(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Four decimal parts 0-255 without leading zeros; the whole text must be consumed.
bool parse4(std::string_view s, std::array<std::uint8_t, 4>& out, const char*& why) {
    // On failure why points to a string literal, so it stays valid after the return; out may
    // already hold some parts and must not be used.
    int part = 0;
    std::size_t i = 0;
    while (true) {
        if (i >= s.size() || s[i] < '0' || s[i] > '9') {
            // "1..2" reports a missing digit, "1.x" an unexpected character.
            why = i < s.size() && s[i] != '.' ? "unexpected character" : "IPv4 field must have at least one digit";
            return false;
        }
        std::size_t start = i;
        int val = 0;
        while (i < s.size() && s[i] >= '0' && s[i] <= '9') {
            // Triggers at the second digit, so a lone "0" is fine while "01" is refused. Some
            // parsers read such a part as octal.
            if (i > start && s[start] == '0') {
                why = "IPv4 field has octet with leading zero";
                return false;
            }
            val = val * 10 + (s[i] - '0');
            // Tested after each digit, so val cannot pass 2559 (255 * 10 + 9) and a long run of
            // digits cannot overflow.
            if (val > 255) {
                why = "IPv4 field has value >255";
                return false;
            }
            ++i;
        }
        out[static_cast<std::size_t>(part)] = static_cast<std::uint8_t>(val);
        ++part;
        // Leaves before a dot is demanded; whatever follows the fourth part is judged after the
        // loop.
        if (part == 4) break;
        if (i >= s.size() || s[i] != '.') {
            why = i >= s.size() ? "IPv4 address too short" : "unexpected character";
            return false;
        }
        ++i;
    }
    if (i != s.size()) {
        why = s[i] == '.' ? "IPv4 address too long" : "unexpected character";
        return false;
    }
    return true;
}

// Consumes s from the front, one field of two bytes at a time, and writes the fields without a
// gap. A "::" is only remembered by position, and the zeros are inserted at the end, when the
// number of missing bytes is known.
bool parse6(std::string_view s, std::array<std::uint8_t, 16>& ip, const char*& why) {
    int ellipsis = -1;  // byte position of "::", if any
    std::size_t i = 0;  // bytes filled
    // Handled apart because the loop expects a digit first. A single leading colon therefore fails
    // there.
    if (s.size() >= 2 && s[0] == ':' && s[1] == ':') {
        ellipsis = 0;
        s.remove_prefix(2);
        if (s.empty()) {
            ip = {};
            return true;
        }
    }
    while (i < 16) {
        std::size_t off = 0;
        unsigned acc = 0;
        while (off < s.size()) {
            int h = hexVal(s[off]);
            if (h < 0) break;
            // Reached only when a fifth hex digit is present, so acc stays within 16 bits.
            if (off == 4) {
                why = "each colon-separated field must have at most 4 hex digits";
                return false;
            }
            acc = (acc << 4) | static_cast<unsigned>(h);
            ++off;
        }
        if (off == 0) {
            why = "each colon-separated field must have at least one digit";
            return false;
        }
        // The digits scanned as hex were really the first decimal part, so parse4 starts again
        // from the beginning of this field.
        if (off < s.size() && s[off] == '.') {
            // An embedded IPv4 tail takes the last 32 bits and ends the text.
            if (ellipsis < 0 && i != 12) {
                why = "embedded IPv4 address must replace the final 2 fields of the address";
                return false;
            }
            // i is even, so this catches 14: the four bytes would run past the end of the array.
            if (i + 4 > 16) {
                why = "too many hex fields to fit an embedded IPv4 at the end of the address";
                return false;
            }
            std::array<std::uint8_t, 4> v4{};
            const char* why4 = nullptr;
            if (!parse4(s, v4, why4)) {
                why = why4;
                return false;
            }
            for (std::size_t k = 0; k < 4; ++k) ip[i + k] = v4[k];
            i += 4;
            s = {};
            break;
        }
        // High byte first: "2001" is stored as 0x20, 0x01.
        ip[i] = static_cast<std::uint8_t>(acc >> 8);
        ip[i + 1] = static_cast<std::uint8_t>(acc);
        i += 2;
        s.remove_prefix(off);
        if (s.empty()) break;
        if (s[0] != ':') {
            why = "unexpected character, want colon";
            return false;
        }
        // Refuses a text ending in a single colon, and makes s[0] below valid after the colon is
        // removed.
        if (s.size() == 1) {
            why = "colon must be followed by more characters";
            return false;
        }
        s.remove_prefix(1);
        if (s[0] == ':') {
            if (ellipsis >= 0) {
                why = "multiple :: in address";
                return false;
            }
            ellipsis = static_cast<int>(i);
            s.remove_prefix(1);
            // The text may end in "::", as in "1::", so no further field is required.
            if (s.empty()) break;
        }
    }
    // Text is left although all 16 bytes are filled, as with a ninth field.
    if (!s.empty()) {
        why = "trailing garbage after address";
        return false;
    }
    if (i < 16) {
        if (ellipsis < 0) {
            why = "address string too short";
            return false;
        }
        std::size_t n = 16 - i;
        auto e = static_cast<std::size_t>(ellipsis);
        for (std::size_t j = i; j-- > e;) ip[j + n] = ip[j];
        for (std::size_t j = e; j < e + n; ++j) ip[j] = 0;
    } else if (ellipsis >= 0) {
        // Eight full fields plus "::" leave nothing for it to stand for.
        why = "the :: must expand to at least one field of zeros";
        return false;
    }
    return true;
}

void appendDec(std::string& out, unsigned v) {
    char buf[8];
    auto r = std::to_chars(buf, buf + sizeof buf, v);
    out.append(buf, r.ptr);
}

void appendV4(std::string& out, const std::uint8_t* b) {
    for (int k = 0; k < 4; ++k) {
        if (k) out += '.';
        appendDec(out, b[k]);
    }
}

// Used both to store IPv4 in v4() and to recognise it in is4in6(), so the two agree on the layout.
constexpr std::array<std::uint8_t, 12> mappedPrefix{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};

}  // namespace

Addr Addr::v4(std::array<std::uint8_t, 4> b) {
    Addr a;
    a.family_ = 4;
    for (std::size_t i = 0; i < 12; ++i) a.bytes_[i] = mappedPrefix[i];
    for (std::size_t i = 0; i < 4; ++i) a.bytes_[12 + i] = b[i];
    return a;
}

Addr Addr::v6(std::array<std::uint8_t, 16> b) {
    Addr a;
    a.family_ = 6;
    a.bytes_ = b;
    return a;
}

Result<Addr> Addr::parse(std::string_view text) {
    const char* why = nullptr;
    for (char c : text) {
        if (c == '.') {
            std::array<std::uint8_t, 4> b{};
            if (!parse4(text, b, why)) return parseErr(text, why);
            return v4(b);
        }
        if (c == ':') {
            std::array<std::uint8_t, 16> b{};
            if (!parse6(text, b, why)) return parseErr(text, why);
            return v6(b);
        }
        // Reached when '%' comes before any dot or colon. In "fe80::1%eth0" the colon comes first,
        // and parse6 refuses the zone.
        if (c == '%') return parseErr(text, "missing IPv6 address");
    }
    return parseErr(text, "unable to parse IP");
}

bool Addr::is4in6() const {
    if (family_ != 6) return false;
    for (std::size_t i = 0; i < 12; ++i)
        if (bytes_[i] != mappedPrefix[i]) return false;
    return true;
}

Addr Addr::unmap() const {
    if (!is4in6()) return *this;
    return v4(bytes4());
}

std::array<std::uint8_t, 4> Addr::bytes4() const {
    return {bytes_[12], bytes_[13], bytes_[14], bytes_[15]};
}

std::string Addr::toString() const {
    std::string out;
    if (family_ == 0) return "invalid IP";
    if (family_ == 4) {
        appendV4(out, bytes_.data() + 12);
        return out;
    }
    if (is4in6()) {
        out = "::ffff:";
        appendV4(out, bytes_.data() + 12);
        return out;
    }
    std::array<unsigned, 8> g{};
    // Joins two bytes into one 16-bit group, high byte first.
    for (std::size_t i = 0; i < 8; ++i) g[i] = (unsigned{bytes_[2 * i]} << 8) | bytes_[2 * i + 1];
    // The longest run of two or more zero groups is compressed; the first one on a tie.
    int best = -1, bestLen = 1;
    // bestLen starts at 1, so a single zero group does not win, and the strict comparison keeps
    // the earlier run. In 1:0:0:2:0:0:0:3 the run of three at group 4 beats the run of two at
    // group 1, giving "1:0:0:2::3".
    for (int i = 0; i < 8;) {
        if (g[static_cast<std::size_t>(i)] != 0) {
            ++i;
            continue;
        }
        int j = i;
        while (j < 8 && g[static_cast<std::size_t>(j)] == 0) ++j;
        if (j - i > bestLen) {
            best = i;
            bestLen = j - i;
        }
        i = j;
    }
    static constexpr char hex[] = "0123456789abcdef";
    for (int i = 0; i < 8; ++i) {
        if (i == best) {
            out += "::";
            // Stops one short because the loop adds one more.
            i += bestLen - 1;
            continue;
        }
        // No colon directly after "::", which already ends in one. Without a run, best + bestLen
        // is 0, so the test suppresses nothing. For 2001:db8::1 the run is groups 2-6, and group 7
        // follows without a colon.
        if (i > 0 && i != best + bestLen) out += ':';
        unsigned v = g[static_cast<std::size_t>(i)];
        bool started = false;
        for (int shift = 12; shift >= 0; shift -= 4) {
            unsigned d = (v >> shift) & 0xf;
            // Skips leading zeros, so 0x0db8 prints "db8"; the last digit is written regardless,
            // so a zero group prints "0".
            if (d || started || shift == 0) {
                out += hex[d];
                started = true;
            }
        }
    }
    return out;
}

bool Addr::isUnspecified() const {
    Addr a = unmap();
    // The invalid address also has all-zero bytes and would otherwise pass for "::".
    if (a.family_ == 0) return false;
    if (a.family_ == 4) return a.bytes4() == std::array<std::uint8_t, 4>{};
    return a.bytes_ == std::array<std::uint8_t, 16>{};
}

bool Addr::isLoopback() const {
    Addr a = unmap();
    if (a.family_ == 4) return a.bytes_[12] == 127;
    if (a.family_ == 6) return a.bytes_ == std::array<std::uint8_t, 16>{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
    return false;
}

bool Addr::isMulticast() const {
    Addr a = unmap();
    // A high nibble of 0xe covers 224 to 239 in the first byte.
    if (a.family_ == 4) return (a.bytes_[12] & 0xf0) == 0xe0;
    if (a.family_ == 6) return a.bytes_[0] == 0xff;
    return false;
}

bool Addr::isLinkLocalUnicast() const {
    Addr a = unmap();
    if (a.family_ == 4) return a.bytes_[12] == 169 && a.bytes_[13] == 254;
    // Compares the top ten bits (fe80::/10): febf:: matches, fec0:: does not.
    if (a.family_ == 6) return a.bytes_[0] == 0xfe && (a.bytes_[1] & 0xc0) == 0x80;
    return false;
}

bool Addr::isPrivate() const {
    Addr a = unmap();
    if (a.family_ == 4) {
        auto b = a.bytes4();
        // The mask keeps 172.16 to 172.31: 31 & 0xf0 is 16, while 32 & 0xf0 is 32.
        return b[0] == 10 || (b[0] == 172 && (b[1] & 0xf0) == 16) || (b[0] == 192 && b[1] == 168);
    }
    // Ignoring the lowest bit accepts both fc and fd, that is fc00::/7.
    if (a.family_ == 6) return (a.bytes_[0] & 0xfe) == 0xfc;
    return false;
}

bool Addr::isBroadcast() const {
    Addr a = unmap();
    return a.family_ == 4 && a.bytes4() == std::array<std::uint8_t, 4>{255, 255, 255, 255};
}

Result<std::pair<std::string, std::string>> splitHostPort(std::string_view hp) {
    auto addrErr = [&](std::string_view why) {
        std::string msg = "address ";
        // Same cap as for literals; the text is echoed unquoted, as net.SplitHostPort does.
        std::string q = quote(hp);
        // Cuts off the quotes that quote() adds; its result has at least those two characters.
        msg.append(q, 1, q.size() - 2);
        msg += ": ";
        msg.append(why);
        return fail(std::move(msg));
    };
    std::size_t i = hp.rfind(':');
    if (i == std::string_view::npos) return addrErr("missing port in address");
    std::string_view host;
    std::size_t j = 0, k = 0;
    // hp is not empty here, since a colon was found in it.
    if (hp[0] == '[') {
        std::size_t end = hp.find(']');
        if (end == std::string_view::npos) return addrErr("missing ']' in address");
        if (end + 1 == hp.size()) return addrErr("missing port in address");
        // The bracket must be followed directly by the last colon. "[::1]:80:90" has too many
        // colons, "[::1]80" lacks a port.
        if (end + 1 != i) {
            if (hp[end + 1] == ':') return addrErr("too many colons in address");
            return addrErr("missing port in address");
        }
        host = hp.substr(1, end - 1);
        j = 1;
        k = end + 1;
    } else {
        host = hp.substr(0, i);
        if (host.find(':') != std::string_view::npos) return addrErr("too many colons in address");
    }
    // j and k skip the brackets accepted above, so a further one in the host or the port is an
    // error. For "[::1]:80" the searches start at 1 and 5.
    if (hp.find('[', j) != std::string_view::npos) return addrErr("unexpected '[' in address");
    if (hp.find(']', k) != std::string_view::npos) return addrErr("unexpected ']' in address");
    // The port is not checked and may be empty: "host:" gives "host" and "". The copies do not
    // depend on hp's lifetime.
    return std::pair<std::string, std::string>{std::string(host), std::string(hp.substr(i + 1))};
}

std::string joinHostPort(std::string_view host, std::string_view port) {
    std::string out;
    out.reserve(host.size() + port.size() + 3);
    // The host must come without brackets, since one that contains a colon gets a pair here.
    if (host.find(':') != std::string_view::npos) {
        out += '[';
        out.append(host);
        out += ']';
    } else {
        out.append(host);
    }
    out += ':';
    out.append(port);
    return out;
}

std::string joinHostPort(std::string_view host, int port) {
    char buf[16];
    auto r = std::to_chars(buf, buf + sizeof buf, port);
    return joinHostPort(host, std::string_view(buf, static_cast<std::size_t>(r.ptr - buf)));
}

Result<std::uint16_t> parsePort(std::string_view text, bool allowZero) {
    unsigned value = 0;
    // from_chars takes nothing but digits, yet a leading sign must be refused too.
    const bool digits = !text.empty() && std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
    auto r = std::from_chars(text.data(), text.data() + text.size(), value);
    // value > 65535 catches numbers that fit an unsigned, such as 65536; longer ones set r.ec.
    // Leading zeros are accepted, so "0080" is 80.
    if (!digits || r.ec != std::errc{} || r.ptr != text.data() + text.size() || value > 65535 || (value == 0 && !allowZero)) {
        return fail("invalid port " + quote(text));
    }
    return static_cast<std::uint16_t>(value);
}

// An IPv6 text contains colons and so gets its brackets from joinHostPort, as parseAddrPort
// demands.
std::string AddrPort::toString() const { return joinHostPort(addr.toString(), port); }

Result<AddrPort> parseAddrPort(std::string_view s) {
    std::size_t i = s.rfind(':');
    if (i == std::string_view::npos) return fail("not an ip:port");
    std::string_view host = s.substr(0, i), port = s.substr(i + 1);
    if (host.empty()) return fail("no IP");
    if (port.empty()) return fail("no port");
    bool bracketed = false;
    if (host[0] == '[') {
        if (host.size() < 2 || host.back() != ']') return fail("missing ]");
        host = host.substr(1, host.size() - 2);
        bracketed = true;
    }
    // Port 0 is accepted by default. The port is checked before the address, so its error wins if
    // both are wrong.
    auto value = parsePort(port);
    if (!value) return fail("invalid port " + quote(port) + " parsing " + quote(s));
    auto addr = Addr::parse(host);
    if (!addr) return fail(addr.error());
    if (bracketed && addr->is4())
        return fail("invalid ip:port " + quote(s) + ", square brackets can only be used with IPv6 addresses");
    if (!bracketed && addr->is6())
        return fail("invalid ip:port " + quote(s) + ", IPv6 addresses must be surrounded by square brackets");
    return AddrPort{*addr, *value};
}

}  // namespace vantor::ip
