#include "app/browser.hpp"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

using vantor::app::browserCandidates;
using List = std::vector<std::string>;

namespace {

vantor::desktop::EnvironmentLookup fakeEnv(std::map<std::string, std::string> vars) {
    return [vars = std::move(vars)](const char* name) {
        auto it = vars.find(name);
        return it == vars.end() ? std::string() : it->second;
    };
}

}  // namespace

TEST(Browser, Candidates) {
    const auto all = fakeEnv({{"PROGRAMFILES", R"(C:\Program Files)"},
                              {"PROGRAMFILES(X86)", R"(C:\Program Files (x86))"},
                              {"LOCALAPPDATA", R"(C:\Users\张三\AppData\Local)"}});
    const auto noX86 = fakeEnv({{"PROGRAMFILES", R"(C:\Program Files)"},
                                {"PROGRAMFILES(X86)", ""},
                                {"LOCALAPPDATA", R"(C:\Users\A\AppData\Local\)"}});
    const auto none = fakeEnv({{"ProgramW6432", R"(C:\Program Files)"}});

    const List chrome = {R"(C:\Program Files\Google\Chrome\Application\chrome.exe)",
                         R"(C:\Program Files (x86)\Google\Chrome\Application\chrome.exe)",
                         R"(C:\Users\张三\AppData\Local\Google\Chrome\Application\chrome.exe)"};
    const List edge = {R"(C:\Program Files\Microsoft\Edge\Application\msedge.exe)",
                       R"(C:\Program Files (x86)\Microsoft\Edge\Application\msedge.exe)",
                       R"(C:\Users\张三\AppData\Local\Microsoft\Edge\Application\msedge.exe)"};
    List both = chrome;
    both.insert(both.end(), edge.begin(), edge.end());
    const List partial = {R"(C:\Program Files\Google\Chrome\Application\chrome.exe)",
                          R"(C:\Users\A\AppData\Local\Google\Chrome\Application\chrome.exe)",
                          R"(C:\Program Files\Microsoft\Edge\Application\msedge.exe)",
                          R"(C:\Users\A\AppData\Local\Microsoft\Edge\Application\msedge.exe)"};

    struct Case {
        const char* choice;
        const vantor::desktop::EnvironmentLookup* env;
        const List* want;
    };
    const List empty;
    const Case cases[] = {
        {"", &all, &both},         {"auto", &all, &both},     {"chrome", &all, &chrome}, {"edge", &all, &edge},
        {"Chrome", &all, &empty},  {"firefox", &all, &empty}, {" auto", &all, &empty},   {"", &noX86, &partial},
        {"auto", &none, &empty},   {"edge", &none, &empty},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(browserCandidates(c.choice, *c.env, '\\'), *c.want) << '"' << c.choice << '"';
    }
}

// The real environment: whatever it holds, the list is well formed.
TEST(Browser, CandidatesFromThisMachine) {
    const List autoList = browserCandidates("auto");
    const List chrome = browserCandidates("chrome");
    const List edge = browserCandidates("edge");
    ASSERT_EQ(chrome.size(), edge.size());
    List both = chrome;
    both.insert(both.end(), edge.begin(), edge.end());
    EXPECT_EQ(autoList, both);
    EXPECT_EQ(browserCandidates(""), both);
    for (const std::string& p : chrome) EXPECT_TRUE(p.ends_with("chrome.exe")) << p;
    for (const std::string& p : edge) EXPECT_TRUE(p.ends_with("msedge.exe")) << p;
    EXPECT_TRUE(browserCandidates("opera").empty());
}
