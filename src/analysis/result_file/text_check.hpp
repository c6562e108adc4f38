// numpy's 'U' text in the bytes of an array or scalar: whether every code unit lies
// within Unicode. numpy hands a unit beyond U+10FFFF out as a str that the
// interpreter's own methods then fail on, so such bytes never reach numpy. No Python
// here: the check runs on raw bytes, without the GIL for large data.
#pragma once

#include <cstdint>
#include <vector>

namespace tervane::analysis::result_file {

// A run of UCS-4 code units at an offset within each item, in the machine's byte order
// or swapped.
struct TextSpan {
    std::uint64_t offset, units;
    bool swapped;
};

// The runs of text in the items of one dtype, and the items' size.
struct TextLayout {
    std::vector<TextSpan> spans;
    std::uint64_t item_size = 0;

    // Whether the items hold nothing but text in the machine's byte order, every unit
    // 4-aligned within the data: then the data is one run of units.
    bool whole() const;
    // Whether every unit lies 4-aligned within the data in the machine's byte order, so
    // that no unit is more than the or of the data's 4-aligned words.
    bool aligned() const;
    // Whether every unit of items [first, last) of data lies within Unicode.
    bool within(const char* data, std::uint64_t first, std::uint64_t last) const;
};

// The check of an array's text as its bytes land, a chunk at a time: each item once it
// is whole.
class TextAsRead {
public:
    TextAsRead(const TextLayout& layout, const char* data) : layout_(layout), data_(data) {}
    // The first `bytes` bytes of the data have landed.
    void landed(std::uint64_t bytes) {
        const std::uint64_t items = bytes / layout_.item_size;
        within_ = within_ && layout_.within(data_, checked_, items);
        checked_ = items;
    }
    // Whether data of `size` bytes, all landed, is whole items all within Unicode.
    bool within(std::uint64_t size) const { return within_ && size % layout_.item_size == 0; }

private:
    const TextLayout& layout_;
    const char* data_;
    std::uint64_t checked_ = 0;
    bool within_ = true;
};

// The bitwise or of the 4-aligned 32-bit words of size bytes (size a multiple of 4), in
// the machine's byte order: every word is at most that.
std::uint32_t or_of_words(const char* data, std::uint64_t size);

constexpr std::uint32_t last_code_point = 0x10FFFF;

}  // namespace tervane::analysis::result_file
