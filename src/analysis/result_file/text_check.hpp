// numpy's 'U' text in the bytes of an array or scalar: whether every code unit lies
// within Unicode. numpy hands a unit beyond U+10FFFF out as a str that the
// interpreter's own methods then fail on, so such bytes never reach numpy. No Python
// here: the check runs on raw bytes, without the GIL for large data.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

#include "runtime/vector_clones.hpp"

namespace tervane::analysis::result_file {

// A run of UCS-4 code units at an offset within each item, in the machine's byte order
// or swapped; repeated `count` times, `stride` bytes apart (the elements of a subarray).
struct TextSpan {
    std::uint64_t offset, units;
    bool swapped;
    std::uint64_t count = 1, stride = 0;
};

// The runs of text in the items of one dtype, and the items' size.
struct TextLayout {
    std::vector<TextSpan> spans;
    std::uint64_t item_size = 0;

    // Whether the items hold nothing but text in the machine's byte order, every unit
    // 4-aligned within the data: then the data is one run of units.
    bool whole() const;
    // Whether every unit is a 4-aligned word of the data in the machine's byte order, so
    // that no unit is more than the or of the data's words, and a mask of words finds
    // them all.
    bool aligned() const;
    // Whether every unit of items [first, last) of data lies within Unicode.
    bool within(const char* data, std::uint64_t first, std::uint64_t last) const;
};

// Bit i of bits[k]: whether the 4-aligned 32-bit word 64k + i of data, in the machine's
// byte order, lies beyond U+10FFFF. The bits past `words` in a last partial block are 0,
// and no byte past the words is read.
void beyond_bits(const char* data, std::uint64_t words, std::uint64_t* bits);

constexpr std::uint64_t block_words = 64, block_bytes = 4 * block_words;
constexpr std::uint64_t blocks_of(std::uint64_t words) { return (words + block_words - 1) / block_words; }

// The loop that makes the bits of whole blocks, in a form for each vector unit.
using BitsLoop = void(const char* data, std::uint64_t blocks, std::uint64_t* bits);
extern const VectorForm<BitsLoop> bits_forms[];
extern const std::size_t bits_form_count;

// The words of an aligned layout's data that hold text, as bits in 64-bit blocks. An
// item's words and a block's fall into step every lcm(item words, 64) words, so the
// pattern repeats every item words / gcd(item words, 64) blocks; no more of it is kept
// than the data has blocks, which bounds it by a 32nd of the data.
class TextMask {
public:
    // Its size in blocks over `items` items, to be charged before it is made.
    static std::uint64_t pattern_blocks(const TextLayout& layout, std::uint64_t items);
    TextMask(const TextLayout& layout, std::uint64_t items);
    std::uint64_t words() const { return words_; }
    // Whether a bit set in bits, those of blocks [first, first + count), falls on text.
    bool hits(const std::uint64_t* bits, std::uint64_t first, std::uint64_t count) const;
    // Whether a text unit in blocks [first, last) of data lies beyond U+10FFFF.
    bool beyond(const char* data, std::uint64_t first, std::uint64_t last) const;

private:
    std::vector<std::uint64_t> pattern_;
    std::uint64_t words_;
};

// The check of an array's text as its bytes land, a chunk at a time: by the or of the
// units for data that is all text, by blocks of words against a mask for items of text
// among other fields, or each item once it is whole where the units are swapped or not
// 4-aligned. The mask, when one is given, is the layout's over the data's items.
class TextAsRead {
public:
    TextAsRead(const TextLayout& layout, const char* data, std::optional<TextMask> mask)
        : layout_(layout), data_(data), mask_(std::move(mask)) {}
    // The first `bytes` bytes of the data have landed.
    void landed(std::uint64_t bytes);
    // Whether data of `size` bytes, all landed, is whole items all within Unicode.
    bool within(std::uint64_t size);

private:
    const TextLayout& layout_;
    const char* data_;
    std::optional<TextMask> mask_;
    std::uint64_t checked_ = 0;  // items, or blocks against the mask
    bool within_ = true;
};

// The bitwise or of the 4-aligned 32-bit words of size bytes (size a multiple of 4), in
// the machine's byte order: every word is at most that.
std::uint32_t or_of_words(const char* data, std::uint64_t size);

constexpr std::uint32_t last_code_point = 0x10FFFF;

}  // namespace tervane::analysis::result_file
