/*
 * Checks the process helpers that only work on text: quoting a Windows command line, telling a
 * full Windows path from other forms, and wording the refusal. Nothing is started, so the Windows
 * rules are tested on other systems too.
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

TEST(Process, AbsoluteWindowsPath) {
    using vantor::platform::absoluteWindowsPath;
    // Either slash is accepted, after a drive letter as well as at the start of a share.
    for (const char* p : {R"(C:\Windows\System32\cmd.exe)", "c:/Windows/cmd.exe", R"(\\server\share\x.exe)",
                          R"(\\?\C:\x.exe)", "//server/share/x.exe"}) {
        EXPECT_TRUE(absoluteWindowsPath(p)) << p;
    }
    // A bare name and a relative path; a drive's current folder and the current drive's root.
    for (const char* p : {"", "powershell.exe", R"(System32\cmd.exe)", R"(.\cmd.exe)", R"(..\cmd.exe)", "C:cmd.exe",
                          "C:", R"(\Windows\System32\cmd.exe)", "/usr/bin/sh", R"(1:\x.exe)"}) {
        // A digit is no drive letter, so "1:\x.exe" is refused despite its shape.
        EXPECT_FALSE(absoluteWindowsPath(p)) << p;
    }
}

TEST(Process, NotAbsoluteProgramSaysWhy) {
    EXPECT_EQ(vantor::platform::notAbsoluteProgram("powershell.exe").message(),
              "not started: \"powershell.exe\" is not a full path (a program is never looked up in the current "
              "folder or PATH)");
}
