#include "app/options.hpp"

#include <functional>
#include <optional>
#include <string_view>

namespace vantor::app {

namespace {

// One flag: what the usage says about it and the option it sets, either a boolean or a text.
struct flagDescription {
    const char* name;
    const char* help;
    bool commandLine::*boolean;
    std::string commandLine::*text;
    std::string_view defaultValue = {};  // shown when not empty
};

// In name order, as the usage lists them.
const flagDescription kFlags[] = {
    {"autostart", "started with the system: window hidden, remembered exit verified at once", &commandLine::autostart, nullptr},
    {"data", "dedicated browser data directory parent", nullptr, &commandLine::data},
    {"headless", "run backend without the desktop window (diagnostics only)", &commandLine::headless, nullptr},
    {"no-browser", "alias for --headless", &commandLine::noBrowser, nullptr},
    {"proxy", "loopback mixed proxy address", nullptr, &commandLine::proxy, gateway::defaultAddress},
};

// Takes just these spellings: "yes" or "tRUE" gives nullopt, which the caller reports as an error
// instead of reading it as false.
std::optional<bool> parseBool(const std::string& v) {
    if (v == "1" || v == "t" || v == "T" || v == "true" || v == "TRUE" || v == "True") return true;
    if (v == "0" || v == "f" || v == "F" || v == "false" || v == "FALSE" || v == "False") return false;
    return std::nullopt;
}

}  // namespace

std::string usageText(const std::string& program) {
    std::string out = "Usage of " + program + ":\n";
    for (const auto& o : kFlags) {
        out += std::string("  -") + o.name + (o.boolean ? "" : " string") + "\n    \t" + o.help;
        if (!o.defaultValue.empty()) out += " (default \"" + std::string(o.defaultValue) + "\")";
        out += "\n";
    }
    return out;
}

parsedOptions parseOptions(const std::string& program, const std::vector<std::string>& args) {
    parsedOptions result;
    auto failWith = [&](const std::string& message) {
        result.exitStatus = 2;
        result.output = message + "\n" + usageText(program);
        return result;
    };
    for (std::size_t i = 0; i < args.size(); ++i) {
        const std::string& arg = args[i];
        if (arg.size() < 2 || arg[0] != '-') break;  // the first non-option ends the options
        std::size_t dashes = arg[1] == '-' ? 2 : 1;
        if (dashes == 2 && arg.size() == 2) break;  // "--"
        std::string body = arg.substr(dashes);
        if (body.empty() || body[0] == '-' || body[0] == '=') return failWith("bad flag syntax: " + arg);
        std::string name = body, value;
        bool hasValue = false;
        if (auto eq = body.find('='); eq != std::string::npos) {
            name = body.substr(0, eq);
            value = body.substr(eq + 1);
            hasValue = true;
        }
        if (name == "h" || name == "help") {
            result.exitStatus = 0;
            result.output = usageText(program);
            return result;
        }
        const flagDescription* flag = nullptr;
        for (const auto& o : kFlags) {
            if (name == o.name) flag = &o;
        }
        if (!flag) return failWith("flag provided but not defined: -" + name);
        if (flag->boolean) {
            bool on = true;
            if (hasValue) {
                auto b = parseBool(value);
                if (!b) return failWith("invalid boolean value \"" + value + "\" for -" + name + ": parse error");
                on = *b;
            }
            result.options.*flag->boolean = on;
            continue;
        }
        if (!hasValue) {
            if (i + 1 >= args.size()) return failWith("flag needs an argument: -" + name);
            value = args[++i];
        }
        result.options.*flag->text = value;
    }
    return result;
}

}  // namespace vantor::app
