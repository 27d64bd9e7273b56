// Byte offsets for libyaml's marks, which count characters.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>

namespace vantor::yaml::detail {

// libyaml marks count characters; this maps them to byte offsets. Marks arrive nearly in
// order, so a cursor walks forward (or back) from the previous answer.
class Offsets {
public:
    Offsets(std::string_view text, std::size_t base) : text_(text), base_(base) {
        std::size_t i = 0;
        for (; i + 8 <= text.size() && ascii_; i += 8) ascii_ = asciiWord(i);
        for (; i < text.size() && ascii_; ++i) ascii_ = static_cast<unsigned char>(text[i]) < 0x80;
    }

    std::size_t operator()(std::size_t chars) {
        if (ascii_) return base_ + std::min(chars, text_.size());
        while (ci_ < chars && bi_ < text_.size()) {
            if (chars - ci_ >= 8 && bi_ + 8 <= text_.size() && asciiWord(bi_)) {
                bi_ += 8;
                ci_ += 8;
                continue;
            }
            bi_ += width(static_cast<unsigned char>(text_[bi_]));
            ++ci_;
        }
        while (ci_ > chars && bi_ > 0) {
            --bi_;
            while (bi_ > 0 && (static_cast<unsigned char>(text_[bi_]) & 0xC0) == 0x80) --bi_;
            --ci_;
        }
        return base_ + std::min(bi_, text_.size());
    }

private:
    static std::size_t width(unsigned char c) {
        if (c >= 0xF0) return 4;
        if (c >= 0xE0) return 3;
        if (c >= 0xC0) return 2;
        return 1;
    }

    bool asciiWord(std::size_t at) const {
        std::uint64_t w;
        std::memcpy(&w, text_.data() + at, sizeof w);
        return (w & 0x8080808080808080ull) == 0;
    }

    std::string_view text_;
    std::size_t base_;
    bool ascii_ = true;
    std::size_t ci_ = 0;
    std::size_t bi_ = 0;
};

}  // namespace vantor::yaml::detail
