/*
 * Turns events into single scrubbed lines and appends them to a small set of rotated files. note()
 * hands an event to the installed log, whose write() formats it, folds it into a count when it
 * repeats the last line of its kind and text, and otherwise passes it through append() to
 * appendNow(), which does the disk work. A failed write comes back as false and ends in dropped_,
 * which append() reports as a line of its own once writing works again. The size, retry, loss and
 * repeat state needs mu_; installMu guards only the pointer to the installed log.
 */
#include "base/supportlog.hpp"

#include "base/encoding.hpp"
#include "base/files.hpp"

#include <algorithm>
#include <cstdio>
#include <deque>
#include <fstream>
#include <system_error>

namespace vantor::supportlog {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view hidden = "[hidden]";
// Three bytes in UTF-8, so a limit of 300 leaves 297 for the text itself.
constexpr std::string_view ellipsis = "…";
// A run of hexadecimal digits this long is a token, a key or a hash, never help.
constexpr std::size_t hexRun = 32;

bool isHex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
bool isSpace(char c) { return c == ' ' || c == '\t'; }

// text cut to at most limit bytes at a character boundary, with "…" when it was cut.
std::string cut(std::string text, std::size_t limit) {
    if (text.size() <= limit) return text;
    std::size_t end = limit > ellipsis.size() ? limit - ellipsis.size() : 0;
    // Back off continuation bytes so no character is split.
    while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
    text.resize(end);
    text += ellipsis;
    return text;
}

// "user:password@" in a word: after "scheme://" any user information, otherwise only one
// with a colon (so a mail address stays).
void blankUserinfo(std::string& word) {
    const std::size_t scheme = word.find("://");
    const std::size_t start = scheme == std::string::npos ? 0 : scheme + 3;
    const std::size_t end = std::min(word.find_first_of("/?#", start), word.size());
    // Searching backwards takes the last '@' before end, so a password that itself holds an '@' is
    // blanked whole. The test for 0 keeps end - 1 from wrapping when the word is empty or starts
    // with a slash.
    const std::size_t at = word.rfind('@', end == 0 ? 0 : end - 1);
    if (at == std::string::npos || at < start) return;
    // Without a colon find gives npos, which is greater than at, so "ann@host" stays.
    if (scheme == std::string::npos && word.find(':', start) > at) return;
    word.replace(start, at - start, hidden);
}

// Forty digits in a row become one "[hidden]", while a hyphenated UUID stays, its longest run
// being 12.
void blankHexRuns(std::string& text) {
    std::string out;
    std::size_t i = 0;
    while (i < text.size()) {
        std::size_t j = i;
        while (j < text.size() && isHex(text[j])) ++j;
        if (j - i >= hexRun) {
            out += hidden;
        } else {
            out.append(text, i, j - i);
        }
        if (j < text.size()) out += text[j];
        i = j + 1;
    }
    text = std::move(out);
}

// A value as written in a line: bare when it is one plain word, else quoted.
void appendValue(std::string& line, const std::string& value) {
    const bool plain = !value.empty() && value.find_first_of(" \"=\\") == std::string::npos;
    if (plain) {
        line += value;
        return;
    }
    line += '"';
    for (char c : value) {
        if (c == '"' || c == '\\') line += '\\';
        line += c;
    }
    line += '"';
}

// "2026-12-16T06:30:03.123Z"
std::string timestamp() {
    using namespace std::chrono;
    // Whole milliseconds make subseconds() a count from 0 to 999, which fits the three digits
    // printed.
    const auto now = floor<milliseconds>(system_clock::now());
    const auto day = floor<days>(now);
    const year_month_day date{day};
    const hh_mm_ss time{now - day};
    char text[40];
    std::snprintf(text, sizeof text, "%04d-%02u-%02uT%02d:%02d:%02d.%03dZ", static_cast<int>(date.year()),
                  static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()),
                  static_cast<int>(time.hours().count()), static_cast<int>(time.minutes().count()),
                  static_cast<int>(time.seconds().count()), static_cast<int>(time.subseconds().count()));
    return text;
}

std::mutex installMu;
std::shared_ptr<Log> current;

}  // namespace

std::string_view kindName(Kind kind) {
    switch (kind) {
        case Kind::start: return "start";
        case Kind::stop: return "stop";
        case Kind::deploy: return "deploy";
        case Kind::check: return "check";
        case Kind::restore: return "restore";
        case Kind::error: return "error";
    }
    return "error";
}

// Control characters become spaces before the split, so a line feed ends a word just as a space
// does and cannot start a new log line.
std::string scrub(std::string_view text) {
    // Bounds the work on a huge input at 1200 bytes, yet leaves spare text for when blanking
    // shortens it.
    std::string clean = toValidUTF8(text.substr(0, 4 * maxFieldBytes));
    for (char& c : clean) {
        const auto u = static_cast<unsigned char>(c);
        if (u < 0x20 || u == 0x7F) c = ' ';
    }
    std::string out;
    std::size_t i = 0;
    while (i <= clean.size()) {
        std::size_t end = i;
        while (end < clean.size() && !isSpace(clean[end])) ++end;
        std::string word = clean.substr(i, end - i);
        blankUserinfo(word);
        out += word;
        if (end < clean.size()) out += clean[end];
        i = end + 1;
    }
    // Blanking must come before the final cut: a 40-digit run starting at byte 280 would otherwise
    // be cut to 17 digits and no longer count as a long run.
    blankHexRuns(out);
    return cut(std::move(out), maxFieldBytes);
}

Field::Field(Key key, std::string_view text) : key_(key.name()), value_(scrub(text)) {}

Log::Log(fs::path dir, Limits limits) : dir_(std::move(dir)), limits_([&] {
    // Out-of-range limits are corrected, not refused. fileBytes is raised first because std::clamp
    // needs its lower bound (64) not to exceed its upper one, and because a line must fit into one
    // file.
    limits.files = std::max(limits.files, 1);
    limits.fileBytes = std::max<std::size_t>(limits.fileBytes, 256);
    limits.lineBytes = std::clamp<std::size_t>(limits.lineBytes, 64, limits.fileBytes);
    return limits;
}()) {}

fs::path Log::file(int index) const {
    std::string name(fileName);
    if (index > 0) name += "." + std::to_string(index);
    return dir_ / name;
}

std::string Log::line(std::string_view time, Kind kind, std::string_view text,
                      std::initializer_list<Field> fields) const {
    std::string out(time);
    out += ' ';
    out += kindName(kind);
    out += ' ';
    out += text;
    for (const Field& f : fields) {
        if (f.value().empty()) continue;  // nothing to say
        out += ' ';
        out += f.key();
        out += '=';
        appendValue(out, f.value());
    }
    // One byte is kept back for the line feed, so with 1024 the text ends at 1023. The cut may
    // take the closing quote of the last value with it.
    out = cut(std::move(out), limits_.lineBytes - 1);
    out += '\n';
    return out;
}

// With three files, .2 is deleted, .1 becomes .2 and the current file becomes .1. Going from the
// oldest down means that no rename lands on a file still to be moved.
bool Log::rotate() {
    std::error_code ec;
    fs::remove(file(limits_.files - 1), ec);
    for (int i = limits_.files - 1; i > 0; --i) {
        if (!fs::exists(file(i - 1), ec)) continue;
        fs::rename(file(i - 1), file(i), ec);
        if (ec) return false;
    }
    fs::remove(file(0), ec);  // only one file kept: start it again
    size_ = 0;
    return true;
}

// While the retry time runs this returns false without touching the disk, so a bad folder costs
// the caller almost nothing.
bool Log::appendNow(const std::string& text) {
    const auto now = std::chrono::steady_clock::now();
    if (now < blockedUntil_) return false;
    auto blocked = [&] {
        blockedUntil_ = now + limits_.retryAfter;
        sized_ = false;  // a partial write leaves the size unknown
        return false;
    };
    std::error_code ec;
    if (!sized_) {
        if (!files::createDirectories(dir_, 0700)) return blocked();
        size_ = fs::exists(file(0), ec) ? fs::file_size(file(0), ec) : 0;
        if (ec) return blocked();
        sized_ = true;
    }
    // With a limit of 1048576, a file of 1048000 bytes and a line of 600 rotate first. An empty
    // file takes the line as it is, since rotating would gain nothing.
    if (size_ > 0 && size_ + text.size() > limits_.fileBytes && !rotate()) return blocked();
    // Opened anew for each line, so the text after a rotation goes to the new file and no open
    // handle stands in the way of the renames.
    std::ofstream out(file(0), std::ios::binary | std::ios::app);
    out.write(text.data(), static_cast<std::streamsize>(text.size()));
    // Without the flush a full disk would show only when the stream closes, after the check below.
    out.flush();
    if (!out) return blocked();
    size_ += text.size();
    return true;
}

bool Log::append(std::string_view time, const std::string& text) {
    // Earlier losses are reported first, at the place in the log where the gap is. If even that
    // fails, the new line joins the count.
    if (dropped_ > 0) {
        if (!appendNow(std::string(time) + " error log lines lost count=" + std::to_string(dropped_) + "\n")) {
            ++dropped_;
            return false;
        }
        dropped_ = 0;
    }
    if (appendNow(text)) return true;
    ++dropped_;
    return false;
}

void Log::write(Kind kind, Fixed text, std::initializer_list<Field> fields) noexcept {
    try {
        const std::string time = timestamp();
        const std::string full = line(time, kind, text.text(), fields);
        // Two lines are compared without their time, which would make them differ; the 1 is the
        // space after it.
        const std::string_view body = std::string_view(full).substr(time.size() + 1);
        std::string key(kindName(kind));
        key.append(" ").append(text.text());
        const auto now = std::chrono::steady_clock::now();
        std::lock_guard lock(mu_);
        auto seen = last_.find(key);
        // The time kept is that of the last written line, and repeats do not move it. With a
        // window of one hour and the same line every 10 minutes, five are counted and the next one
        // writes the count and then itself.
        if (seen != last_.end() && seen->second.body == body && now - seen->second.at < limits_.repeatWindow) {
            ++seen->second.repeats;
            return;
        }
        if (seen != last_.end() && seen->second.repeats > 0) {
            const std::string count = std::to_string(seen->second.repeats);
            if (!append(time, time + " " + key + " repeated count=" + count + "\n")) {
                ++dropped_;  // and this line with it
                return;
            }
        }
        if (!append(time, full)) return;
        // Clearing happens only when seen is end(), so no iterator still in use is invalidated.
        if (last_.size() >= 64 && seen == last_.end()) last_.clear();  // texts are literals; this never grows far
        // Reached only after a successful write: a lost line is not remembered, so the same event
        // is tried again and not counted as a repeat.
        last_[key] = lastLine{std::string(body), now, 0};
    } catch (...) {
        // The log never takes the program down; this line is lost.
    }
}

// Walks from the newest file to the older ones and puts each file's lines in front, stopping once
// there are enough. For 5 lines, with 3 in the current file and 10 in .1, it gathers 13 and drops
// the first 8. Holding mu_ keeps a rotation from moving files meanwhile.
std::vector<std::string> Log::tail(std::size_t count) const noexcept {
    try {
        std::lock_guard lock(mu_);
        std::deque<std::string> lines;
        for (int i = 0; i < limits_.files && lines.size() < count; ++i) {
            auto text = files::readFile(file(i), limits_.fileBytes + limits_.lineBytes);
            if (!text) continue;
            std::vector<std::string> own;
            std::size_t start = 0;
            while (start < text->size()) {
                std::size_t end = text->find('\n', start);
                // A last line without a line feed, as a partial write leaves it, is still
                // returned.
                if (end == std::string::npos) end = text->size();
                if (end > start) own.push_back(toValidUTF8(std::string_view(*text).substr(start, end - start)));
                start = end + 1;
            }
            lines.insert(lines.begin(), std::make_move_iterator(own.begin()), std::make_move_iterator(own.end()));
        }
        if (lines.size() > count) lines.erase(lines.begin(), lines.end() - static_cast<std::ptrdiff_t>(count));
        return {std::make_move_iterator(lines.begin()), std::make_move_iterator(lines.end())};
    } catch (...) {
        return {};
    }
}

void install(std::shared_ptr<Log> log) {
    std::lock_guard lock(installMu);
    current = std::move(log);
}

// The returned copy shares ownership, so a log replaced by install() stays alive until its current
// user is done.
std::shared_ptr<Log> installed() {
    std::lock_guard lock(installMu);
    return current;
}

// installMu is released before the write starts, so slow disk work does not hold up install(). The
// catch covers what installed() itself might throw.
void note(Kind kind, Fixed text, std::initializer_list<Field> fields) noexcept {
    try {
        if (auto log = installed()) log->write(kind, text, fields);
    } catch (...) {
    }
}

std::vector<std::string> tail(std::size_t count) noexcept {
    try {
        if (auto log = installed()) return log->tail(count);
    } catch (...) {
    }
    return {};
}

}  // namespace vantor::supportlog
