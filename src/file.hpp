// The file work of keytrim: opening the request, loading it whole and
// rewriting it in place through the one descriptor that read it.
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <utility>

#include <sys/types.h>

namespace keytrim {

// Why a run ended. `err` is the errno of the first failed call (EINVAL for
// a file that is not regular) and is the run's exit status.
struct Failure {
    enum class Kind { system, not_regular };
    Kind kind = Kind::system;
    int err = 0;
    bool unrestored = false;  // the file could not be put back as it was
};

// A value, or the failure that kept it from being had.
template <typename T>
class [[nodiscard]] Outcome {
public:
    Outcome(T value) : value_(std::move(value)) {}   // NOLINT(google-explicit-constructor)
    Outcome(Failure failure) : failure_(failure) {}  // NOLINT(google-explicit-constructor)

    explicit operator bool() const noexcept { return value_.has_value(); }
    T& operator*() noexcept { return *value_; }
    const T& operator*() const noexcept { return *value_; }
    T* operator->() noexcept { return &*value_; }
    const T* operator->() const noexcept { return &*value_; }
    const Failure& failure() const noexcept { return failure_; }

private:
    std::optional<T> value_;
    Failure failure_;
};

// An open file descriptor, closed when it goes out of scope unless close()
// was called; close() is the one that reports.
class Descriptor {
public:
    explicit Descriptor(int fd) noexcept : fd_(fd) {}
    Descriptor(Descriptor&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
    Descriptor& operator=(Descriptor&&) = delete;
    Descriptor(const Descriptor&) = delete;
    Descriptor& operator=(const Descriptor&) = delete;
    ~Descriptor();

    int get() const noexcept { return fd_; }
    std::optional<Failure> close() noexcept;

private:
    int fd_;
};

// Bytes on the heap, not zero-filled before they are written.
class Bytes {
public:
    std::string_view view() const noexcept { return {data_.get(), size_}; }
    std::span<char> span() noexcept { return {data_.get(), size_}; }

private:
    friend Outcome<Bytes> load(int fd);
    friend Outcome<Bytes> allocate(std::size_t size);
    std::unique_ptr<char[]> data_;
    std::size_t size_ = 0;
};

// Opens an existing file for reading and writing, without creating or
// truncating it.
Outcome<Descriptor> open_update(const char* path);

// Reads a regular file from its first byte to its end. Anything else is
// refused before a byte is read: a FIFO would block, a device never end.
Outcome<Bytes> load(int fd);

// `size` bytes to be written over, or ENOMEM when they cannot be had.
Outcome<Bytes> allocate(std::size_t size);

// Writes `fresh` at offset `at` and cuts the file there, so that it ends with
// `fresh`. On a failure once the file has been touched, `old` (the bytes
// that stood from `at` to the old end) is written back and the old length
// restored. Termination signals are held back meanwhile.
std::optional<Failure> rewrite(int fd, off_t at, std::string_view fresh, std::string_view old);

}  // namespace keytrim
