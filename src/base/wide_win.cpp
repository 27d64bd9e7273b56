/*
 * Converts text through the Windows API in two calls: the first, without a buffer, returns the
 * length needed, and the second fills a string of that size.
 */
#include "base/wide.hpp"

#include <windows.h>

#include <climits>

namespace vantor {

std::wstring toUtf16(std::string_view utf8) {
    if (utf8.empty() || utf8.size() > INT_MAX) return {};
    const int len = static_cast<int>(utf8.size());
    // Without MB_ERR_INVALID_CHARS invalid bytes become U+FFFD instead of failing.
    int n = MultiByteToWideChar(CP_UTF8, 0, utf8.data(), len, nullptr, 0);
    if (n <= 0) return {};
    // The source length is passed explicitly, so n counts no terminating null and equals the
    // text's final length.
    std::wstring out(static_cast<std::size_t>(n), L'\0');
    MultiByteToWideChar(CP_UTF8, 0, utf8.data(), len, out.data(), n);
    return out;
}

std::string toUtf8(std::wstring_view utf16) {
    if (utf16.empty() || utf16.size() > INT_MAX) return {};
    const int len = static_cast<int>(utf16.size());
    int n = WideCharToMultiByte(CP_UTF8, 0, utf16.data(), len, nullptr, 0, nullptr, nullptr);
    if (n <= 0) return {};
    std::string out(static_cast<std::size_t>(n), '\0');
    WideCharToMultiByte(CP_UTF8, 0, utf16.data(), len, out.data(), n, nullptr, nullptr);
    return out;
}

}  // namespace vantor
