// Opening, loading and rewriting the request. Once the file is open, all
// of the work goes through its descriptor: the path may name another file
// by the time of the rewrite.
#include "file.hpp"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdint>
#include <cstring>
#include <new>

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

namespace keytrim {
namespace {

Failure system_failure(int err) noexcept
{
    return Failure{.err = err};
}

Failure not_regular() noexcept
{
    return Failure{.kind = Failure::Kind::not_regular, .err = EINVAL};
}

// The errno of a call that returns -1 on failure, read right after it.
int checked(int rc) noexcept
{
    return rc == 0 ? 0 : errno;
}

struct Written {
    std::size_t count = 0;
    int err = 0;
};

// Writes all of `bytes` at offset `at`, going on after short writes.
Written write_at(int fd, std::string_view bytes, off_t at) noexcept
{
    Written done;
    while (done.count < bytes.size()) {
        const std::size_t want = std::min<std::size_t>(bytes.size() - done.count, SSIZE_MAX);
        const ssize_t n = ::pwrite(fd, bytes.data() + done.count, want,
                                   at + static_cast<off_t>(done.count));
        if (n < 0) {
            if (errno == EINTR)
                continue;
            done.err = errno;
            return done;
        }
        if (n == 0) {
            // No progress and no error: take it for a full disk rather
            // than ask again for ever.
            done.err = ENOSPC;
            return done;
        }
        done.count += static_cast<std::size_t>(n);
    }
    return done;
}

// `size` bytes from the heap, not zero-filled. A large file is touched
// through two such blocks, and on a machine that faults memory in 4 KiB at
// a time that costs more than reading it: huge pages are asked for, as
// advice the kernel may ignore.
std::unique_ptr<char[]> heap_bytes(std::size_t size)
{
    auto bytes = std::make_unique_for_overwrite<char[]>(size);
    constexpr std::size_t huge = std::size_t{2} << 20;
    if (size >= 2 * huge) {
        const auto page = static_cast<std::uintptr_t>(::sysconf(_SC_PAGESIZE));
        const auto begin = (reinterpret_cast<std::uintptr_t>(bytes.get()) + page - 1) & ~(page - 1);
        const auto end = (reinterpret_cast<std::uintptr_t>(bytes.get()) + size) & ~(page - 1);
        ::madvise(reinterpret_cast<void*>(begin), end - begin, MADV_HUGEPAGE);
    }
    return bytes;
}

// Puts back the bytes that stood from `at` to the old end. Writing them
// also brings back the old length if the file was already cut, since they
// run to the old end.
bool restore(int fd, off_t at, std::string_view old) noexcept
{
    return write_at(fd, old, at).err == 0 && ::fsync(fd) == 0;
}

// Blocks the termination signals for its lifetime, so that an interrupted
// run leaves the file as it was or fully repaired; a signal that came in
// meanwhile takes its usual effect once they are let through again.
class HeldSignals {
public:
    HeldSignals() noexcept
    {
        sigset_t held;
        sigemptyset(&held);
        for (const int sig : {SIGINT, SIGTERM, SIGHUP, SIGQUIT})
            sigaddset(&held, sig);
        sigprocmask(SIG_BLOCK, &held, &saved_);
    }
    ~HeldSignals() { sigprocmask(SIG_SETMASK, &saved_, nullptr); }
    HeldSignals(const HeldSignals&) = delete;
    HeldSignals& operator=(const HeldSignals&) = delete;
    HeldSignals(HeldSignals&&) = delete;
    HeldSignals& operator=(HeldSignals&&) = delete;

private:
    sigset_t saved_{};
};

}  // namespace

Descriptor::~Descriptor()
{
    if (fd_ >= 0)
        ::close(fd_);
}

std::optional<Failure> Descriptor::close() noexcept
{
    if (::close(std::exchange(fd_, -1)) != 0)
        return system_failure(errno);
    return std::nullopt;
}

Outcome<Descriptor> open_update(const char* path)
{
    Descriptor file{::open(path, O_RDWR | O_NOCTTY | O_CLOEXEC)};
    if (file.get() < 0) {
        const int err = errno;
        // A socket cannot be opened at all; say what it is rather than
        // "No such device or address".
        struct stat st {};
        if (err == ENXIO && ::stat(path, &st) == 0 && !S_ISREG(st.st_mode))
            return not_regular();
        return system_failure(err);
    }
    return file;
}

Outcome<Bytes> load(int fd)
{
    struct stat st {};
    if (::fstat(fd, &st) != 0)
        return system_failure(errno);
    if (!S_ISREG(st.st_mode))
        return not_regular();

    try {
        // One spare byte, so that the end of a file that did not grow since
        // the fstat shows without a second buffer.
        std::size_t capacity = static_cast<std::size_t>(st.st_size) + 1;
        auto data = heap_bytes(capacity);
        std::size_t size = 0;
        for (;;) {
            if (size == capacity) {
                auto larger = heap_bytes(capacity * 2);
                std::memcpy(larger.get(), data.get(), size);
                data = std::move(larger);
                capacity *= 2;
            }
            const std::size_t want = std::min<std::size_t>(capacity - size, SSIZE_MAX);
            const ssize_t n = ::read(fd, data.get() + size, want);
            if (n < 0) {
                if (errno == EINTR)
                    continue;
                return system_failure(errno);
            }
            if (n == 0)
                break;
            size += static_cast<std::size_t>(n);
        }
        Bytes bytes;
        bytes.data_ = std::move(data);
        bytes.size_ = size;
        return bytes;
    } catch (const std::bad_alloc&) {
        return system_failure(ENOMEM);
    }
}

Outcome<Bytes> allocate(std::size_t size)
{
    try {
        Bytes bytes;
        bytes.data_ = heap_bytes(size);
        bytes.size_ = size;
        return bytes;
    } catch (const std::bad_alloc&) {
        return system_failure(ENOMEM);
    }
}

std::optional<Failure> rewrite(int fd, off_t at, std::string_view fresh, std::string_view old)
{
    if (old.empty())
        return std::nullopt;  // nothing changes: write nothing, cut nothing

    const HeldSignals held;
    // The data goes to the disk before the cut, so that a crash between the
    // two cannot leave a file shortened over bytes that never arrived.
    const Written written = write_at(fd, fresh, at);
    int err = written.err;
    const bool touched = written.count > 0 || err == 0;
    if (err == 0)
        err = checked(::fdatasync(fd));
    if (err == 0)
        err = checked(::ftruncate(fd, at + static_cast<off_t>(fresh.size())));
    if (err == 0)
        err = checked(::fsync(fd));
    if (err == 0)
        return std::nullopt;

    Failure failure = system_failure(err);
    if (touched)
        failure.unrestored = !restore(fd, at, old);
    return failure;
}

}  // namespace keytrim
