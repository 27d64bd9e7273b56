// A test's own support log: installed for the test's lifetime in a folder of its own, read
// back whole, and scanned for what must never reach it.
#pragma once

#include "base/supportlog.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

namespace vantor::testing {

class TestLog {
public:
    explicit TestLog(const std::filesystem::path& dir)
        : log_(std::make_shared<supportlog::Log>(dir)), installation_(log_) {}

    // Every line kept, oldest first, each with its line feed.
    std::string text() const {
        std::string out;
        for (const auto& line : log_->tail(1u << 20)) out += line + "\n";
        return out;
    }
    bool holds(std::string_view part) const { return text().find(part) != std::string::npos; }
    void expectNone(const std::vector<std::string>& secrets) const {
        const std::string all = text();
        for (const auto& s : secrets) {
            ASSERT_FALSE(s.empty());
            EXPECT_EQ(all.find(s), std::string::npos) << "the support log holds \"" << s << "\":\n" << all;
        }
    }

private:
    std::shared_ptr<supportlog::Log> log_;
    supportlog::Installation installation_;
};

}  // namespace vantor::testing
