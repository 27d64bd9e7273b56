/*
 * Serves peeks, delimited slices and plain reads from one buffer in front of a connection. Unread
 * bytes lie between start_ and end_: fill() appends at the end, and the reading methods consume by
 * advancing start_. Slices point into that buffer, so a later fill() can move or overwrite them.
 */
#include "base/bufreader.hpp"

#include <algorithm>
#include <cstring>

namespace vantor::net {

// Moves unread bytes to the front first: with start_ 3 and end_ 10, seven bytes move and end_
// becomes 7. Callers make sure the buffer is not already full.
Result<void> BufReader::fill() {
    if (start_ > 0) {
        std::memmove(buf_.data(), buf_.data() + start_, end_ - start_);
        end_ -= start_;
        start_ = 0;
    }
    auto n = src_->read(std::span<char>(buf_.data() + end_, buf_.size() - end_));
    if (!n) return fail(n.error());
    end_ += *n;
    return {};
}

Result<char> BufReader::peek() {
    if (start_ == end_) {
        if (auto r = fill(); !r) return fail(r.error());
    }
    return buf_[start_];
}

Result<std::size_t> BufReader::read(std::span<char> out) {
    if (out.empty()) return 0;
    if (start_ == end_) {
        // Large reads skip the buffer.
        if (out.size() >= buf_.size()) return src_->read(out);
        start_ = end_ = 0;
        if (auto r = fill(); !r) return fail(r.error());
    }
    std::size_t n = std::min(out.size(), end_ - start_);
    std::memcpy(out.data(), buf_.data() + start_, n);
    start_ += n;
    return n;
}

Result<void> BufReader::readFull(std::span<char> out) {
    std::size_t done = 0;
    while (done < out.size()) {
        auto n = read(out.subspan(done));
        if (!n) {
            // An end after some bytes gets its own text but keeps the eof kind; an end before the
            // first byte passes through unchanged.
            if (done > 0 && n.error().is(ErrorKind::eof)) return fail("unexpected EOF", ErrorKind::eof);
            return fail(n.error());
        }
        done += *n;
    }
    return {};
}

Result<std::string_view> BufReader::readSlice(char delim, bool* full) {
    *full = false;
    std::size_t scanned = 0;
    for (;;) {
        const char* base = buf_.data() + start_;
        if (auto* hit = static_cast<const char*>(std::memchr(base + scanned, delim, end_ - start_ - scanned))) {
            std::size_t len = static_cast<std::size_t>(hit - base) + 1;
            start_ += len;
            return std::string_view(base, len);
        }
        if (end_ - start_ == buf_.size()) {
            *full = true;
            std::string_view all(base, buf_.size());
            start_ = end_;
            return all;
        }
        // Counted from start_, so it stays right when fill() shifts the data; base must be
        // recomputed for the same reason.
        scanned = end_ - start_;
        if (auto r = fill(); !r) return fail(r.error());
    }
}

}  // namespace vantor::net
