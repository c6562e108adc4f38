// The check of numpy's 'U' text: the or of the code units first, which for any text
// but the last planes stays within U+10FFFF and clears all of them at once (a unit is
// never more than the or of units it is part of); each unit on its own only when the
// or does not.
#include "analysis/result_file/text_check.hpp"

#include <algorithm>
#include <cstring>
#include <iterator>
#include <numeric>

#include "runtime/vector_clones.hpp"

#if VECTOR_FORMS_X86
#include <immintrin.h>
#endif

namespace tervane::analysis::result_file {

namespace {

std::uint32_t unit_at(const char* at) {
    std::uint32_t unit;
    std::memcpy(&unit, at, 4);
    return unit;
}

using u64 = std::uint64_t;

// The bits of the first `words` words of a block, one word at a time.
u64 block_bits(const char* at, u64 words) {
    u64 bits = 0;
    for (u64 i = 0; i < words; ++i) bits |= u64{unit_at(at + 4 * i) > last_code_point} << i;
    return bits;
}

void plain_bits(const char* data, u64 blocks, u64* bits) {
    for (u64 k = 0; k < blocks; ++k) bits[k] = block_bits(data + block_bytes * k, block_words);
}

#if VECTOR_FORMS_X86
// x86 has no unsigned compare below AVX-512: both sides are moved by 2**31 for a signed one.
void sse2_bits(const char* data, u64 blocks, u64* bits) {
    const __m128i shift = _mm_set1_epi32(INT32_MIN), limit = _mm_set1_epi32(INT32_MIN + int{last_code_point});
    const auto over = [&](const char* at) {
        return _mm_cmpgt_epi32(_mm_xor_si128(_mm_loadu_si128(reinterpret_cast<const __m128i*>(at)), shift), limit);
    };
    for (u64 k = 0; k < blocks; ++k, data += block_bytes) {
        u64 block = 0;
        // Sixteen words' answers packed into sixteen bytes, in order, and their top bits.
        for (int i = 0; i < 4; ++i) {
            const char* at = data + 64 * i;
            const __m128i low = _mm_packs_epi32(over(at), over(at + 16)), high = _mm_packs_epi32(over(at + 32), over(at + 48));
            block |= u64{static_cast<std::uint16_t>(_mm_movemask_epi8(_mm_packs_epi16(low, high)))} << (16 * i);
        }
        bits[k] = block;
    }
}

__attribute__((target("avx2"))) void avx2_bits(const char* data, u64 blocks, u64* bits) {
    const __m256i shift = _mm256_set1_epi32(INT32_MIN), limit = _mm256_set1_epi32(INT32_MIN + int{last_code_point});
    for (u64 k = 0; k < blocks; ++k, data += block_bytes) {
        u64 block = 0;
        for (int i = 0; i < 8; ++i) {
            const __m256i words = _mm256_xor_si256(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(data + 32 * i)), shift);
            const __m256 over = _mm256_castsi256_ps(_mm256_cmpgt_epi32(words, limit));
            block |= u64{static_cast<std::uint8_t>(_mm256_movemask_ps(over))} << (8 * i);
        }
        bits[k] = block;
    }
}

__attribute__((target("avx512f"))) void avx512_bits(const char* data, u64 blocks, u64* bits) {
    const __m512i limit = _mm512_set1_epi32(int{last_code_point});
    for (u64 k = 0; k < blocks; ++k, data += block_bytes) {
        u64 block = 0;
        for (int i = 0; i < 4; ++i)
            block |= u64{_mm512_cmpgt_epu32_mask(_mm512_loadu_si512(data + 64 * i), limit)} << (16 * i);
        bits[k] = block;
    }
}
#endif

}  // namespace

// Widest first.
const VectorForm<BitsLoop> bits_forms[] = {
#if VECTOR_FORMS_X86
    {"avx512f", has_avx512f, avx512_bits},
    {"avx2", has_avx2, avx2_bits},
    {"sse2", true, sse2_bits},
#endif
    {"plain", true, plain_bits},
};
const std::size_t bits_form_count = std::size(bits_forms);

namespace {

BitsLoop* const whole_block_bits = widest_form(bits_forms);

}  // namespace

void beyond_bits(const char* data, std::uint64_t words, std::uint64_t* bits) {
    const u64 whole = words / block_words;
    whole_block_bits(data, whole, bits);
    if (words % block_words != 0) bits[whole] = block_bits(data + block_bytes * whole, words % block_words);
}

u64 TextMask::pattern_blocks(const TextLayout& layout, u64 items) {
    const u64 item_words = layout.item_size / 4;
    if (item_words == 0) return 0;
    // Whole periods of at least 64 blocks, so that each stretch of the check is long.
    const u64 period = item_words / std::gcd(item_words, block_words);
    return std::min(period * ((63 + period) / period), blocks_of(items * item_words));
}

TextMask::TextMask(const TextLayout& layout, u64 items)
    : pattern_(pattern_blocks(layout, items)), words_(items * (layout.item_size / 4)) {
    const u64 item_words = layout.item_size / 4, end = pattern_.size() * block_words;
    for (u64 item = 0; item < end; item += item_words)
        for (const TextSpan& span : layout.spans)
            for (u64 c = 0, first = item + span.offset / 4; c < span.count && first < end;
                 ++c, first += span.stride / 4)
                for (u64 word = first, last = std::min(end, word + span.units); word < last;) {
                    const u64 bit = word % block_words, n = std::min(block_words - bit, last - word);
                    pattern_[word / block_words] |= (n == block_words ? ~u64{0} : ((u64{1} << n) - 1)) << bit;
                    word += n;
                }
}

bool TextMask::hits(const u64* bits, u64 first, u64 count) const {
    const u64 blocks = blocks_of(words_), end = std::min(first + count, blocks), period = pattern_.size();
    if (first >= end) return false;
    // The bits of a last partial block past the data's words fall on nothing.
    const u64 whole = words_ % block_words == 0 ? blocks : blocks - 1;
    u64 any = 0;
    // A stretch of blocks at a time, along the pattern from where they fall in it.
    for (u64 k = first, at = first % period; k < std::min(end, whole); at = 0) {
        const u64 n = std::min(period - at, std::min(end, whole) - k);
        const u64 *from = bits + (k - first), *mask = pattern_.data() + at;
        for (u64 i = 0; i < n; ++i) any |= from[i] & mask[i];
        k += n;
    }
    if (end > whole) any |= bits[whole - first] & pattern_[whole % period] & ((u64{1} << (words_ % block_words)) - 1);
    return any != 0;
}

bool TextMask::beyond(const char* data, u64 first, u64 last) const {
    constexpr u64 piece = 256;
    u64 bits[piece];
    last = std::min(last, blocks_of(words_));
    for (u64 k = first; k < last; k += piece) {
        const u64 n = std::min(piece, last - k);
        beyond_bits(data + block_bytes * k, std::min(n * block_words, words_ - k * block_words), bits);
        if (hits(bits, k, n)) return true;
    }
    return false;
}

void TextAsRead::landed(u64 bytes) {
    if (!within_) return;
    if (!mask_) {
        const u64 items = bytes / layout_.item_size;
        within_ = layout_.within(data_, checked_, items);
        checked_ = items;
        return;
    }
    const u64 blocks = bytes / block_bytes;
    within_ = !mask_->beyond(data_, checked_, blocks);
    checked_ = std::max(checked_, blocks);
}

bool TextAsRead::within(u64 size) {
    if (size % layout_.item_size != 0) return false;
    if (mask_) landed(block_bytes * blocks_of(size / 4));
    else landed(size);
    return within_;
}

VECTOR_CLONES std::uint32_t or_of_words(const char* data, std::uint64_t size) {
    std::uint32_t any = 0;
    for (std::uint64_t at = 0; at + 4 <= size; at += 4) any |= unit_at(data + at);
    return any;
}

bool TextLayout::whole() const {
    return spans.size() == 1 && spans[0].count == 1 && !spans[0].swapped && spans[0].offset == 0 &&
           spans[0].units * 4 == item_size;
}

bool TextLayout::aligned() const {
    if (item_size % 4 != 0) return false;
    for (const TextSpan& span : spans)
        if (span.swapped || span.offset % 4 != 0 || span.stride % 4 != 0) return false;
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
        for (std::uint64_t i = first; i < last; ++i, item += item_size)
            for (std::uint64_t c = 0; c < span.count; ++c) {
                const char* at = item + c * span.stride;
                for (std::uint64_t k = 0; k < fours; ++k) {
                    four_units units;
                    std::memcpy(&units, at + 16 * k, 16);
                    any |= units;
                }
                for (std::uint64_t k = 0; k < ones; ++k) rest |= unit_at(at + 16 * fours + 4 * k);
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
            for (std::uint64_t c = 0; c < span.count; ++c)
                for (std::uint64_t k = 0; k < span.units; ++k) {
                    std::uint32_t unit = unit_at(item + span.offset + c * span.stride + 4 * k);
                    if (span.swapped) unit = __builtin_bswap32(unit);
                    if (unit > last_code_point) return false;
                }
    }
    return true;
}

}  // namespace tervane::analysis::result_file
