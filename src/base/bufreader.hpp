// A fixed-size read buffer in front of a connection, for reading protocol heads line by
// line. Whatever it has read past a head stays available through pending().
#pragma once

#include "base/net.hpp"

#include <string>
#include <string_view>
#include <vector>

namespace vantor::net {

class BufReader {
public:
    explicit BufReader(Conn& source, std::size_t capacity = 4096) : src_(&source), buf_(capacity) {}

    // The next byte without consuming it.
    Result<char> peek();
    // Buffered bytes first; otherwise one read from the source.
    Result<std::size_t> read(std::span<char> out);
    Result<void> readFull(std::span<char> out);
    // The bytes up to and including delim. When the buffer fills before delim arrives,
    // returns the whole buffer with *full set; the view is valid until the next call.
    Result<std::string_view> readSlice(char delim, bool* full);

    std::string_view pending() const { return {buf_.data() + start_, end_ - start_}; }
    std::size_t capacity() const { return buf_.size(); }

private:
    Result<void> fill();

    Conn* src_;
    std::vector<char> buf_;
    std::size_t start_ = 0;
    std::size_t end_ = 0;
};

}  // namespace vantor::net
