// Reading a result file through its readinto().
#include "analysis/result_file/source.hpp"

#include <algorithm>
#include <cstring>

#include "runtime/idioms.hpp"

namespace tervane::analysis::result_file {

Source::Source(Handle file, std::optional<u64> size, Budget& budget)
    : readinto_(file.attr("readinto")), budget_(budget), size_known_(size.has_value()), unread_(size.value_or(0)) {
    capacity_ = size ? static_cast<std::size_t>(std::clamp<u64>(*size, 16, chunk)) : chunk;
    budget_.charge(capacity_);
    buffer_.reset(new char[capacity_]);
}

bool Source::copy(char* to, u64 n, const std::function<void(u64)>& landed) {
    const std::size_t buffered = static_cast<std::size_t>(std::min<u64>(n, end_ - pos_));
    std::memcpy(to, buffer_.get() + pos_, buffered);
    pos_ += buffered;
    if (landed && buffered > 0) landed(buffered);
    for (u64 done = buffered; done < n;) {
        const u64 wanted = landed ? std::min<u64>(n - done, chunk) : n - done;
        const std::size_t got = read_file(to + done, static_cast<std::size_t>(wanted));
        if (got == 0) return false;
        done += got;
        if (landed) landed(done);
    }
    return true;
}

std::optional<std::string_view> Source::line() {
    // How far from pos_ the buffer holds no line end.
    std::size_t searched = 0;
    for (;;) {
        const char* from = buffer_.get() + pos_;
        if (const void* found = std::memchr(from + searched, '\n', end_ - pos_ - searched)) {
            const std::size_t length = static_cast<const char*>(found) - from + 1;
            pos_ += length;
            return std::string_view(from, length);
        }
        searched = end_ - pos_;
        if (!ensure(searched + 1)) return std::nullopt;
    }
}

// At least n bytes buffered from pos_ on, the buffer grown (and charged) when a line
// is longer than it; false when the file holds fewer.
bool Source::ensure(std::size_t n) {
    if (end_ - pos_ >= n) return true;
    if (size_known_ && !holds(n)) return false;
    if (pos_ > 0) {
        std::memmove(buffer_.get(), buffer_.get() + pos_, end_ - pos_);
        end_ -= pos_;
        pos_ = 0;
    }
    if (n > capacity_) {
        const std::size_t grown = std::max(n, capacity_ * 2);
        budget_.charge(grown);
        std::unique_ptr<char[]> larger(new char[grown]);
        std::memcpy(larger.get(), buffer_.get(), end_);
        buffer_ = std::move(larger);
        capacity_ = grown;
    }
    while (end_ < n) {
        const std::size_t got = read_file(buffer_.get() + end_, capacity_ - end_);
        if (got == 0) return false;
        end_ += got;
    }
    return true;
}

// Up to n bytes of the file into `to`; 0 at its end.
std::size_t Source::read_file(char* to, std::size_t n) {
    if (size_known_) n = static_cast<std::size_t>(std::min<u64>(n, unread_));
    if (n == 0 || ended_) return 0;
    check_status(PyErr_CheckSignals());
    Ref view = Ref::steal(PyMemoryView_FromMemory(to, static_cast<Py_ssize_t>(n), PyBUF_WRITE));
    Ref got = readinto_(view);
    // The view points into memory the file object must not keep.
    call_method(view, TERVANE_NAME("release"));
    const Py_ssize_t count = got.is_none() ? 0 : PyLong_AsSsize_t(got.ptr());
    if (count == -1 && PyErr_Occurred()) throw PythonError{};
    if (count <= 0) {
        // The file ended before its status said it would.
        ended_ = true;
        unread_ = 0;
        return 0;
    }
    const std::size_t read = std::min(static_cast<std::size_t>(count), n);
    if (size_known_)
        unread_ -= read;
    else
        // A pipe tells no size that bounds what the reader reads of it: each byte is work.
        budget_.spend(read);
    return read;
}

}  // namespace tervane::analysis::result_file
