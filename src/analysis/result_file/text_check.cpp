// The check of numpy's 'U' text: the or of the code units first, which for any text
// but the last planes stays within U+10FFFF and clears all of them at once (a unit is
// never more than the or of units it is part of); each unit on its own only when the
// or does not.
#include "analysis/result_file/text_check.hpp"

#include <cstring>

#include "runtime/vector_clones.hpp"

namespace tervane::analysis::result_file {

namespace {

std::uint32_t unit_at(const char* at) {
    std::uint32_t unit;
    std::memcpy(&unit, at, 4);
    return unit;
}

}  // namespace

VECTOR_CLONES std::uint32_t or_of_words(const char* data, std::uint64_t size) {
    std::uint32_t any = 0;
    for (std::uint64_t at = 0; at + 4 <= size; at += 4) any |= unit_at(data + at);
    return any;
}

bool TextLayout::whole() const {
    return spans.size() == 1 && !spans[0].swapped && spans[0].offset == 0 && spans[0].units * 4 == item_size;
}

bool TextLayout::aligned() const {
    if (item_size % 4 != 0) return false;
    for (const TextSpan& span : spans)
        if (span.swapped || span.offset % 4 != 0) return false;
    return true;
}

VECTOR_CLONES bool TextLayout::within(const char* data, std::uint64_t first, std::uint64_t last) const {
    if (first >= last) return true;
    if (whole()) {
        const char* from = data + first * item_size;
        const std::uint64_t size = (last - first) * item_size;
        if (or_of_words(from, size) <= last_code_point) return true;
        for (std::uint64_t at = 0; at < size; at += 4)
            if (unit_at(from + at) > last_code_point) return false;
        return true;
    }
    // Span by span over the items, four units at a time; the or of the swapped units is
    // swapped once at the end, as swapping bytes commutes with or.
    typedef std::uint32_t four_units __attribute__((vector_size(16)));
    four_units native{}, swapped{};
    std::uint32_t native_rest = 0, swapped_rest = 0;
    for (const TextSpan& span : spans) {
        four_units any{};
        std::uint32_t rest = 0;
        const std::uint64_t fours = span.units / 4, ones = span.units % 4;
        const char* item = data + first * item_size + span.offset;
        for (std::uint64_t i = first; i < last; ++i, item += item_size) {
            for (std::uint64_t k = 0; k < fours; ++k) {
                four_units units;
                std::memcpy(&units, item + 16 * k, 16);
                any |= units;
            }
            for (std::uint64_t k = 0; k < ones; ++k) rest |= unit_at(item + 16 * fours + 4 * k);
        }
        (span.swapped ? swapped : native) |= any;
        (span.swapped ? swapped_rest : native_rest) |= rest;
    }
    for (int k = 0; k < 4; ++k) {
        native_rest |= native[k];
        swapped_rest |= swapped[k];
    }
    if (native_rest <= last_code_point && __builtin_bswap32(swapped_rest) <= last_code_point) return true;
    for (std::uint64_t i = first; i < last; ++i) {
        const char* item = data + i * item_size;
        for (const TextSpan& span : spans)
            for (std::uint64_t k = 0; k < span.units; ++k) {
                std::uint32_t unit = unit_at(item + span.offset + 4 * k);
                if (span.swapped) unit = __builtin_bswap32(unit);
                if (unit > last_code_point) return false;
            }
    }
    return true;
}

}  // namespace tervane::analysis::result_file
