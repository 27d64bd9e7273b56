#include "desktop/catalog.hpp"

#include "base/ip.hpp"

#include <algorithm>
#include <string_view>

using namespace std::string_view_literals;

namespace vantor::desktop {

namespace {

std::string_view trimSpace(std::string_view s) {
    auto space = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f'; };
    while (!s.empty() && space(s.front())) s.remove_prefix(1);
    while (!s.empty() && space(s.back())) s.remove_suffix(1);
    return s;
}

}  // namespace

Result<std::vector<std::string>> ValidateExtraDomains(const std::vector<std::string>& entries) {
    if (entries.size() > 32) return fail("补充域名最多32个");
    std::vector<std::string> out;
    for (const auto& raw : entries) {
        std::string name(trimSpace(raw));
        for (char& c : name) {
            if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        }
        if (name.empty()) continue;
        if (name.size() > 253 || name.find('.') == std::string::npos || ip::Addr::parse(name) ||
            name.find_first_of("/:\\@[]?#*, \t\r\n\0"sv) != std::string::npos) {
            return fail("补充域名需为完整主机名，不含网址、通配符或IP");
        }
        std::string_view rest(name);
        for (;;) {
            auto dot = rest.find('.');
            std::string_view label = rest.substr(0, dot);
            if (label.empty() || label.size() >= 64 || label.front() == '-' || label.back() == '-') {
                return fail("补充域名格式无效");
            }
            for (char c : label) {
                if (!(c == '-' || (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z'))) {
                    return fail("补充域名仅支持ASCII主机名");
                }
            }
            if (dot == std::string_view::npos) break;
            rest = rest.substr(dot + 1);
        }
        if (std::find(out.begin(), out.end(), name) == out.end()) out.push_back(std::move(name));
    }
    std::sort(out.begin(), out.end());
    return out;
}

}  // namespace vantor::desktop
