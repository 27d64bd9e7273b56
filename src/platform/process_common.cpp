#include "platform/process.hpp"

namespace vantor::platform {

namespace {

// One argument in the quoting CommandLineToArgvW undoes: backslashes are literal except
// before a double quote, where they are doubled and the quote escaped.
std::string quoteArgument(const std::string& arg) {
    if (!arg.empty() && arg.find_first_of(" \t\n\v\"") == std::string::npos) return arg;
    std::string out = "\"";
    std::size_t backslashes = 0;
    for (char c : arg) {
        if (c == '\\') {
            ++backslashes;
            continue;
        }
        out.append(c == '"' ? backslashes * 2 + 1 : backslashes, '\\');
        backslashes = 0;
        out += c;
    }
    out.append(backslashes * 2, '\\');
    return out + "\"";
}

}  // namespace

bool absoluteWindowsPath(std::string_view p) {
    if (p.size() >= 3 && ((p[0] >= 'A' && p[0] <= 'Z') || (p[0] >= 'a' && p[0] <= 'z')) && p[1] == ':' &&
        (p[2] == '\\' || p[2] == '/')) {
        return true;
    }
    return p.starts_with("\\\\") || p.starts_with("//");
}

Error notAbsoluteProgram(const std::string& program) {
    return Error("not started: \"" + program +
                 "\" is not a full path (a program is never looked up in the current folder or PATH)");
}

std::string windowsCommandLine(const std::string& program, const std::vector<std::string>& args) {
    // The program name is parsed by other rules (no escapes), and a path cannot hold '"'.
    std::string line = "\"" + program + "\"";
    if (!args.empty()) line += " " + windowsArgumentLine(args);
    return line;
}

std::string windowsArgumentLine(const std::vector<std::string>& args) {
    std::string line;
    for (const std::string& arg : args) line += (line.empty() ? "" : " ") + quoteArgument(arg);
    return line;
}

}  // namespace vantor::platform
