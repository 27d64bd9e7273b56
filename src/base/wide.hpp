// UTF-8 <-> UTF-16 for the wide Windows API. Only the *_win.cpp files use these.
#pragma once

#include <string>
#include <string_view>

namespace vantor {

// Invalid UTF-8 bytes and unpaired surrogates become U+FFFD instead of failing; text longer
// than the API's int lengths converts to empty.
std::wstring toUtf16(std::string_view utf8);
std::string toUtf8(std::wstring_view utf16);

}  // namespace vantor
