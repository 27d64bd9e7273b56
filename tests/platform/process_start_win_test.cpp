// A real child under Windows: the command line splits back into the arguments, and the
// given environment is the child's.
#include "platform/process.hpp"

#include <windows.h>
#include <shellapi.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "base/wide.hpp"

namespace fs = std::filesystem;

// Windows hands a child one string, so the quoting is proved by letting the system's own parser
// take it apart again. The arguments cover spaces, an empty string, quotes, and backslashes at the
// end or before a quote.
TEST(ProcessStart, CommandLineSplitsBack) {
    const std::vector<std::string> args = {"a b", "", "\"q\"", "tail\\", "tail sp\\", "\\\\\"x", "张三", "MAP * ~X, Y"};
    const std::wstring line = vantor::toUtf16(vantor::platform::windowsCommandLine("C:\\b c\\x.exe", args));
    int argc = 0;
    LPWSTR* argv = CommandLineToArgvW(line.c_str(), &argc);
    ASSERT_NE(argv, nullptr);
    std::vector<std::string> back;
    // Starts at 1 because argv[0] is the program's path, which is not among the arguments.
    for (int i = 1; i < argc; ++i) back.push_back(vantor::toUtf8(argv[i]));
    // The array and its strings are one allocation, so they are converted before this single
    // release.
    LocalFree(argv);
    EXPECT_EQ(back, args);
}

TEST(ProcessStart, Environment) {
    wchar_t system[MAX_PATH];
    UINT n = GetSystemDirectoryW(system, MAX_PATH);
    ASSERT_GT(n, 0u);
    const std::string cmd = vantor::toUtf8(std::wstring(system, n)) + "\\cmd.exe";
    const fs::path out = fs::temp_directory_path() / ("vantor-env-" + std::to_string(GetCurrentProcessId()) + ".txt");
    // A file left by an earlier process with the same id could satisfy the wait below before the
    // child has written anything.
    fs::remove(out);
    // The child's set command writes its environment to the file. SystemRoot is the system folder
    // without its last nine characters, "\system32": from "C:\windows\system32", 19 characters
    // long, the first 10 remain, "C:\windows".
    ASSERT_TRUE(vantor::platform::startProcess(
        cmd, {"/c", "set>" + out.string()},
        std::vector<std::string>{"VANTOR_X=1 2", "SystemRoot=" + vantor::toUtf8(std::wstring(system, n - 9))}));
    std::string text;
    // The child runs on its own, so its file is polled, up to 200 times at 50 ms or about ten
    // seconds. A file that is missing or still empty just leads to another round.
    for (int i = 0; i < 200 && text.find("VANTOR_X") == std::string::npos; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        std::ifstream in(out, std::ios::binary);
        std::stringstream ss;
        ss << in.rdbuf();
        text = ss.str();
    }
    EXPECT_NE(text.find("VANTOR_X=1 2"), std::string::npos) << text;
    // The text can be seen while cmd.exe still has the file open, and Windows may refuse to delete
    // an open file. The pause gives it time to finish; a removal that still fails goes into ec and
    // does not fail the test.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    std::error_code ec;
    fs::remove(out, ec);
}

TEST(ProcessStart, RunForOutput) {
    wchar_t system[MAX_PATH];
    UINT n = GetSystemDirectoryW(system, MAX_PATH);
    ASSERT_GT(n, 0u);
    const std::string cmd = vantor::toUtf8(std::wstring(system, n)) + "\\cmd.exe";
    auto ok = vantor::platform::runForOutput(cmd, {"/c", "echo C:\\x"}, 20000);
    ASSERT_TRUE(ok) << ok.error().message();
    // The line ending written by echo is kept: the output is neither trimmed nor converted.
    EXPECT_EQ(*ok, "C:\\x\r\n");
    // A non-zero exit code makes the whole call fail, just as a program that does not exist does.
    EXPECT_FALSE(vantor::platform::runForOutput(cmd, {"/c", "exit 3"}, 20000));
    EXPECT_FALSE(vantor::platform::runForOutput("C:\\nonexistent\\powershell.exe", {}, 20000));
}

// Only a full path is started: a bare name, which CreateProcess would look for in the current
// folder, a relative path, a drive's current folder ("C:x") and the current drive's root
// ("\x") are refused before anything runs.
TEST(ProcessStart, RefusesAProgramThatIsNotAFullPath) {
    wchar_t system[MAX_PATH];
    UINT n = GetSystemDirectoryW(system, MAX_PATH);
    ASSERT_GT(n, 0u);
    const fs::path before = fs::current_path();
    // From here a lookup of "cmd.exe" or ".\cmd.exe" would find a real program, so a refusal
    // cannot be put down to a missing file.
    fs::current_path(fs::path(std::wstring(system, n)));  // where cmd.exe is
    const std::string root = vantor::toUtf8(std::wstring(system, n)).substr(2);  // "\windows\system32"
    for (const std::string& program : std::vector<std::string>{"cmd.exe", "cmd", ".\\cmd.exe", "system32\\cmd.exe",
                                                                "C:cmd.exe", root + "\\cmd.exe", ""}) {
        auto started = vantor::platform::startProcess(program, {"/c", "exit 0"});
        ASSERT_FALSE(started) << program;
        // Comparing the message shows that the path rule refused the program and not a failed
        // start.
        EXPECT_EQ(started.error().message(), vantor::platform::notAbsoluteProgram(program).message());
        auto ran = vantor::platform::runForOutput(program, {"/c", "echo x"}, 20000);
        ASSERT_FALSE(ran) << program;
        EXPECT_EQ(ran.error().message(), vantor::platform::notAbsoluteProgram(program).message());
    }
    // The current folder belongs to the whole process, so it is put back for the tests that
    // follow.
    fs::current_path(before);
    // The same program by its full path runs.
    auto full = vantor::platform::runForOutput(vantor::toUtf8(std::wstring(system, n)) + "\\cmd.exe", {"/c", "echo x"}, 20000);
    ASSERT_TRUE(full) << full.error().message();
    EXPECT_EQ(*full, "x\r\n");
}
