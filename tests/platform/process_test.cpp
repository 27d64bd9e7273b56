/*
 * Compares the Windows command line built from a program and its arguments with the exact text
 * wanted; being plain string work, it needs no child process.
 */
#include "platform/process.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using List = std::vector<std::string>;

TEST(Process, WindowsCommandLine) {
    struct Case {
        List args;
        const char* want;
    };
    const Case cases[] = {
        {{}, R"("C:\b c\chrome.exe")"},
        {{"plain", "--new-window"}, R"("C:\b c\chrome.exe" plain --new-window)"},
        {{"--user-data-dir=C:\\Users\\张 三\\p"}, R"("C:\b c\chrome.exe" "--user-data-dir=C:\Users\张 三\p")"},
        {{""}, R"("C:\b c\chrome.exe" "")"},
        {{"a\"b", "tail\\", "tail sp\\"}, R"("C:\b c\chrome.exe" "a\"b" tail\ "tail sp\\")"},
        {{"\\\\\"x"}, R"("C:\b c\chrome.exe" "\\\\\"x")"},
        {{"MAP * ~NOTFOUND, EXCLUDE ::1"}, R"("C:\b c\chrome.exe" "MAP * ~NOTFOUND, EXCLUDE ::1")"},
    };
    for (const Case& c : cases) EXPECT_EQ(vantor::platform::windowsCommandLine(R"(C:\b c\chrome.exe)", c.args), c.want);
}
