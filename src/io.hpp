// The plumbing under keytrim's file work: how a failure is carried, owned
// descriptors, bytes on the heap, held signals, the guard on the standard
// streams, the plain write and the file-size limit. Nothing here knows what
// a request is.
#pragma once

#include "failure.hpp"

#include <algorithm>
#include <csignal>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <new>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/types.h>

namespace keytrim {

// A file as the kernel tells it apart from every other file there is now:
// its device and inode. Two looks show the same file where they are equal.
struct Inode {
    dev_t dev = 0;
    ino_t ino = 0;
    bool operator==(const Inode&) const = default;
};

inline Inode inode_of(const struct stat& st) noexcept
{
    return {.dev = st.st_dev, .ino = st.st_ino};
}

// What a step that gives nothing back returns: nothing, or the failure
// that stopped it. It must be looked at: a failure left unread does not
// compile, and one dropped on purpose says so with a cast to void.
class [[nodiscard]] Fault : public std::optional<Failure> {
public:
    using std::optional<Failure>::optional;
    // NOLINTNEXTLINE(google-explicit-constructor): either is a step's result
    Fault(std::optional<Failure> failure) noexcept : std::optional<Failure>(std::move(failure)) {}
};

// Nothing when a call that returns -1 on failure succeeded, else its errno,
// read right after it.
Fault checked(int rc) noexcept;

// Flushes the file open on `fd` to the disk: its bytes and, unless only
// the data is asked for, what is needed to read them back, its length and
// attributes among it.
enum class Flush { all, data };
Fault flush(int fd, Flush what = Flush::all) noexcept;

// A value, or the failure that kept it from being had. A step that gives
// nothing back returns a Fault instead.
template <typename T>
class [[nodiscard]] Outcome {
public:
    // NOLINTNEXTLINE(google-explicit-constructor): a step returns either
    Outcome(T value) : value_(std::move(value)) {}
    // NOLINTNEXTLINE(google-explicit-constructor)
    Outcome(Failure failure) : failure_(std::move(failure)) {}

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

// What `step` gives, or ENOMEM where the memory it asks for cannot be had:
// the one place where a failed allocation becomes a failure of the run.
template <typename Step>
auto memory_checked(Step step) -> decltype(step())
{
    try {
        return step();
    } catch (const std::bad_alloc&) {
        return system_failure(ENOMEM);
    }
}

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
    Fault close() noexcept;

private:
    int fd_;
};

// A descriptor through which the file open on `fd` reads as its file
// system keeps it, rather than as the run's own writes left it in the page
// cache. A FUSE driver may put a write elsewhere than the kernel asked
// (fusefat puts one made after a read on the same open file at the file's
// size less the offset), and a read through the same open file may go
// astray as well, while the cache still shows the bytes where they were
// meant to go: there, the file is opened afresh (through /proc/self/fd)
// and its cached pages are dropped. A kernel's own file system is read as
// it stands, through `fd` itself: the descriptor returned then holds -1.
Outcome<Descriptor> as_kept(int fd) noexcept;

// Whether the file open on `fd` is on a FUSE file system, whose driver is
// a program of its own.
bool on_fuse(int fd) noexcept;

// Drops the cached pages of the file open on `fd` where it is on a FUSE
// file system, so that what is read next comes from its driver.
void drop_cached(int fd) noexcept;

// The folder that holds the request, open for the *at calls, taken once per
// run: the request is opened relative to it and its journal lives in it, so
// that a folder swapped for another, or for a link, mid-run changes
// nothing. It is found by walking the path one name at a time, and a
// symbolic link on the way, the last one too, is followed only where that
// is safe (see of): the folder is the one that holds the file itself, and
// `name` the file's own name in it, that of the last link followed.
class Folder {
public:
    // The folder of what `path` leads to. A symbolic link is followed only
    // when the running user or root owns it, or its owner owns what it
    // leads to as well; any other is refused, with EACCES, as a link of
    // another user (Failure::Kind::unsafe_link), before anything is opened.
    // Linux's own rule for such links (fs.protected_symlinks) holds only in
    // sticky folders, and only where it is turned on.
    static Outcome<Folder> of(const char* path);

    int get() const noexcept { return fd_.get(); }
    const std::string& name() const noexcept { return name_; }
    // The folder's path as the walk went, where a link led there (a
    // link's target in it, as the link has it), else "": the path given
    // shows it then.
    const std::string& shown() const noexcept { return shown_; }
    // A path descriptor (O_PATH) of what the path leads to, as the walk
    // found it: the file to be judged and opened, whatever stands at its
    // name by then.
    const Descriptor& file() const noexcept { return file_; }
    // What fstat said of that descriptor.
    const struct stat& looked() const noexcept { return st_; }

private:
    Folder(Descriptor fd, std::string name, Descriptor file, const struct stat& st) noexcept
        : fd_(std::move(fd)), name_(std::move(name)), file_(std::move(file)), st_(st)
    {
    }
    Descriptor fd_;
    std::string name_;
    std::string shown_;
    Descriptor file_;
    struct stat st_;
};

// Bytes on the heap, not zero-filled before they are written.
class Bytes {
public:
    // `size` bytes, or ENOMEM when they cannot be had.
    static Outcome<Bytes> allocate(std::size_t size);

    std::string_view view() const noexcept { return {data_.get(), size_}; }
    std::span<char> span() noexcept { return {data_.get(), size_}; }

private:
    Bytes(std::unique_ptr<char[]> data, std::size_t size) noexcept
        : data_(std::move(data)), size_(size)
    {
    }
    std::unique_ptr<char[]> data_;
    std::size_t size_ = 0;
};

// Blocks for its lifetime every signal that can be blocked and that a
// program sends, so that a run is not stopped halfway through a change to
// the file; one that came in meanwhile takes its usual effect once they are
// let through again. The signals of a real fault (SIGSEGV, SIGBUS, SIGILL,
// SIGFPE) are left alone: blocking them while one is raised is undefined.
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
Fault guard_standard_streams() noexcept;

// How far a write got: the bytes from its start up to `reached` may differ
// from what stood there, and the failure that stopped it, if one did.
struct [[nodiscard]] Written {
    std::size_t reached = 0;
    std::optional<Failure> failure;
};

// Writes all of `bytes` at offset `at`, going on after short writes.
Written write_at(int fd, std::string_view bytes, off_t at) noexcept;

// Whether the file-size limit lets a file be `size` bytes long.
bool within_size_limit(std::uint64_t size) noexcept;

// Opens for I/O with `flags` the file that `named`, a path descriptor of
// `name` in the folder `dir`, has shown to be `st`: reopened through that
// descriptor, so that a name swapped since the look changes nothing. Where
// /proc is not mounted the name is looked at and opened again, never
// following a link nor waiting, and must still be the file looked at, or
// the run fails with `swapped`.
Outcome<Descriptor> open_examined(int dir, const char* name, const Descriptor& named,
                                  const struct stat& st, int flags, const Failure& swapped);

// Opens `name` in the folder `dir` for I/O with `flags`, but only once
// `fits` has approved the file it names, judged on a path descriptor
// (O_PATH), which opens nothing: a FIFO or a device put at the name is
// never opened, so no waiting peer is let go and no tape rewound. `fits`
// returns nothing, or the failure to give. See open_examined for the rest.
template <typename Fits>
Outcome<Descriptor> open_checked(int dir, const char* name, int flags, Fits fits,
                                 const Failure& swapped)
{
    const Descriptor named{::openat(dir, name, O_PATH | (flags & O_NOFOLLOW) | O_CLOEXEC)};
    if (named.get() < 0)
        return system_failure(errno);
    struct stat st {};
    if (::fstat(named.get(), &st) != 0)
        return system_failure(errno);
    if (auto refused = fits(st))
        return *refused;
    return open_examined(dir, name, named, st, flags, swapped);
}

}  // namespace keytrim
