// Reading a result file: its bytes, a chunk at a time, through the file object's
// readinto(), so that a length the file does not hold is known before anything is
// allocated for it.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string_view>

#include "analysis/result_file/budget.hpp"

namespace tervane::analysis::result_file {

// The file's bytes, read through its readinto() a chunk at a time; a long payload goes
// straight into the object that holds it. Only what the file still holds is read.
class Source {
public:
    // size: the file's length from its status, or nothing for a pipe.
    Source(Handle file, std::optional<u64> size, Budget& budget);

    // Whether the file holds n more bytes: known from its size, or, for a file of
    // unknown size, by reading them.
    bool holds(u64 n) {
        if (size_known_) return n <= (end_ - pos_) + unread_;
        return n <= end_ - pos_ || ensure(static_cast<std::size_t>(std::min<u64>(n, SIZE_MAX)));
    }

    // The next byte, or -1 at the end of the file.
    int next() {
        if (pos_ == end_ && !ensure(1)) return -1;
        return static_cast<unsigned char>(buffer_[pos_++]);
    }

    // The next n bytes (at most a chunk), or nullptr when the file holds fewer.
    const char* take(std::size_t n) {
        if (end_ - pos_ < n && !ensure(n)) return nullptr;
        const char* at = buffer_.get() + pos_;
        pos_ += n;
        return at;
    }

    // Copies the next n bytes to `to`; false when the file holds fewer. With `landed`, it
    // reads a chunk at a time and tells `landed` how many bytes are in after each, while
    // they are still in the cache.
    bool copy(char* to, u64 n, const std::function<void(u64)>& landed = {});

    // The next line with its line end, or nothing when the file ends before one.
    std::optional<std::string_view> line();

    // How far the next byte lies into the buffer.
    std::size_t buffered_position() const { return pos_; }

    static constexpr u64 chunk = 256 << 10;

private:
    bool ensure(std::size_t n);
    std::size_t read_file(char* to, std::size_t n);

    Ref readinto_;
    Budget& budget_;
    bool size_known_, ended_ = false;
    u64 unread_;
    std::unique_ptr<char[]> buffer_;
    std::size_t capacity_ = 0, pos_ = 0, end_ = 0;
};

}  // namespace tervane::analysis::result_file
