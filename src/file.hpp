// The file work of keytrim: opening the request, loading it whole and
// rewriting it in place through the one descriptor that read it.
#pragma once

#include <csignal>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <utility>

#include <sys/stat.h>
#include <sys/types.h>

namespace keytrim {

// Why a run ended. `err` is the errno of the first failed call (EINVAL for
// a file that is not regular, EAGAIN for one that another program changed
// under the run) and is the run's exit status.
struct Failure {
    enum class Kind { system, not_regular, changed };
    Kind kind = Kind::system;
    int err = 0;
    bool unrestored = false;  // the file may differ from what it was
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

struct Loaded;

// Bytes on the heap, not zero-filled before they are written.
class Bytes {
public:
    std::string_view view() const noexcept { return {data_.get(), size_}; }
    std::span<char> span() noexcept { return {data_.get(), size_}; }

private:
    friend Outcome<Loaded> load(int fd);
    friend Outcome<Bytes> allocate(std::size_t size);
    std::unique_ptr<char[]> data_;
    std::size_t size_ = 0;
};

// A file's bytes and what fstat said of it just before they were read.
struct Loaded {
    Bytes text;
    struct stat st {};
};

// Blocks every signal that can be blocked for its lifetime, so that a run
// is not stopped halfway through a change to the file; a signal that came
// in meanwhile takes its usual effect once they are let through again.
class HeldSignals {
public:
    HeldSignals() noexcept;
    ~HeldSignals();
    HeldSignals(const HeldSignals&) = delete;
    HeldSignals& operator=(const HeldSignals&) = delete;
    HeldSignals(HeldSignals&&) = delete;
    HeldSignals& operator=(HeldSignals&&) = delete;

private:
    sigset_t saved_{};
};

// Opens /dev/null on each of the standard descriptors that is closed, so
// that the request can never be one of them and no message can reach it.
std::optional<Failure> guard_standard_streams() noexcept;

// Refuses a path that names anything but a regular file before it is
// opened: a directory with EISDIR, anything else as not regular. A path
// that cannot be examined fails with the errno that says why.
std::optional<Failure> examine(const char* path) noexcept;

// Opens an existing file for reading and writing, without creating or
// truncating it.
Outcome<Descriptor> open_update(const char* path);

// Takes an exclusive lock on the whole file, waiting for it, and holds it
// as long as the file is open, so that runs take turns. A file system that
// has no locks is used unlocked.
std::optional<Failure> lock(int fd) noexcept;

// Reads a regular file from its first byte to its end. Anything else is
// refused before a byte is read: a FIFO would block, a device never end.
Outcome<Loaded> load(int fd);

// `size` bytes to be written over, or ENOMEM when they cannot be had.
Outcome<Bytes> allocate(std::size_t size);

// A rewrite: `fresh` goes at offset `at`, over `old`, the bytes that stood
// from there to the end, and the file is cut after it.
struct Change {
    off_t at = 0;
    std::string_view fresh;
    std::string_view old;
};

// How far a plain write got, and the errno that stopped it, if one did.
struct Progress {
    std::size_t count = 0;
    int err = 0;
};

// Writes all of `bytes` at offset `at`, going on after short writes.
Progress write_at(int fd, std::string_view bytes, off_t at) noexcept;

// Whether the file-size limit lets a file be `size` bytes long.
bool within_size_limit(std::uint64_t size) noexcept;

// How far a write got: the bytes from its start up to `reached` may differ
// from what stood there; `err` is the errno that stopped it, if one did.
struct Written {
    std::size_t reached = 0;
    int err = 0;
};

// Writes `want` at offset `at` over `have`, the bytes that stand there
// (shorter if the file ends sooner: the rest reads as zeros), skipping the
// blocks that are already as wanted. Holes are thus left holes, and only
// what changes is written.
Written write_changes(int fd, off_t at, std::string_view want, std::string_view have) noexcept;

// Whether the rewrite may begin: the file is still as it was loaded, it
// and a file of `extra` bytes are within the file-size limit, and the file
// system has room for the bytes to be written and `extra` more.
std::optional<Failure> ready(int fd, const Loaded& loaded, const Change& change,
                             std::uint64_t extra) noexcept;

// Makes the change. With `recorded`, an undo record of it is already on the
// disk, so the data needs no flush of its own before the cut. On a failure
// once the file has been touched, exactly what was changed is put back.
std::optional<Failure> rewrite(int fd, const Change& change, bool recorded) noexcept;

}  // namespace keytrim
