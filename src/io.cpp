// The plumbing under the file work: descriptors, heap bytes, held signals,
// the standard streams, the plain write and the file-size limit.
#include "io.hpp"

#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdint>
#include <cstring>
#include <new>
#include <string>

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

namespace keytrim {

Fault checked(int rc) noexcept
{
    if (rc == 0)
        return std::nullopt;
    return system_failure(errno);
}

Fault flush(int fd, Flush what) noexcept
{
    return checked(what == Flush::data ? ::fdatasync(fd) : ::fsync(fd));
}

Descriptor::~Descriptor()
{
    if (fd_ >= 0)
        ::close(fd_);
}

Fault Descriptor::close() noexcept
{
    return checked(::close(std::exchange(fd_, -1)));
}

Outcome<Folder> Folder::of(const char* path)
{
    try {
        const std::string_view whole = path;
        const auto slash = whole.rfind('/');
        const std::string dir = slash == std::string_view::npos ? "."
                                : slash == 0                    ? "/"
                                             : std::string(whole.substr(0, slash));
        std::string name(slash == std::string_view::npos ? whole : whole.substr(slash + 1));
        if (name.empty()) {
            // No name: never a regular file. Say what the path is instead.
            struct stat st {};
            if (::stat(path, &st) != 0)
                return system_failure(errno);
            return system_failure(S_ISDIR(st.st_mode) ? EISDIR : ENOTDIR);
        }
        // A path descriptor: it needs no right to read the folder, only to
        // search it, as opening the path itself would.
        Descriptor fd{::open(dir.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC)};
        if (fd.get() < 0)
            return system_failure(errno);
        return Folder(std::move(fd), std::move(name));
    } catch (const std::bad_alloc&) {
        return system_failure(ENOMEM);
    }
}

Outcome<std::optional<Descriptor>> reopen(const Descriptor& named, int flags)
{
    const std::string path = "/proc/self/fd/" + std::to_string(named.get());
    Descriptor file{::open(path.c_str(), (flags & ~O_NOFOLLOW) | O_CLOEXEC)};
    if (file.get() >= 0)
        return {std::optional<Descriptor>(std::move(file))};
    if (errno == ENOENT)
        return {std::optional<Descriptor>()};
    return system_failure(errno);
}

Outcome<Bytes> Bytes::allocate(std::size_t size)
{
    try {
        auto bytes = std::make_unique_for_overwrite<char[]>(size);
        // A large file is touched through two such blocks, and on a machine
        // that faults memory in 4 KiB at a time that costs more than reading
        // it: huge pages are asked for, as advice the kernel may ignore.
        constexpr std::size_t huge = std::size_t{2} << 20;
        if (size >= 2 * huge) {
            const auto page = static_cast<std::uintptr_t>(::sysconf(_SC_PAGESIZE));
            const auto start = reinterpret_cast<std::uintptr_t>(bytes.get());
            const auto begin = (start + page - 1) & ~(page - 1);
            const auto end = (start + size) & ~(page - 1);
            ::madvise(reinterpret_cast<void*>(begin), end - begin, MADV_HUGEPAGE);
        }
        return Bytes(std::move(bytes), size);
    } catch (const std::bad_alloc&) {
        return system_failure(ENOMEM);
    }
}

HeldSignals::HeldSignals() noexcept
{
    sigset_t held;
    sigfillset(&held);
    for (const int fault : {SIGSEGV, SIGBUS, SIGILL, SIGFPE})
        sigdelset(&held, fault);
    sigprocmask(SIG_BLOCK, &held, &saved_);
}

HeldSignals::~HeldSignals()
{
    sigprocmask(SIG_SETMASK, &saved_, nullptr);
}

Fault guard_standard_streams() noexcept
{
    for (int fd = 0; fd <= 2; ++fd) {
        if (::fcntl(fd, F_GETFD) != -1 || errno != EBADF)
            continue;
        // The lowest free descriptor is the one that is closed.
        const int null = ::open("/dev/null", O_RDWR | O_NOCTTY);
        if (null < 0)
            return system_failure(errno);
        if (null != fd)
            return system_failure(EBADF);
    }
    return std::nullopt;
}

Written write_at(int fd, std::string_view bytes, off_t at) noexcept
{
    Written done;
    while (done.reached < bytes.size()) {
        const std::size_t want = std::min<std::size_t>(bytes.size() - done.reached, SSIZE_MAX);
        const ssize_t n = ::pwrite(fd, bytes.data() + done.reached, want,
                                   at + static_cast<off_t>(done.reached));
        if (n < 0) {
            if (errno == EINTR)
                continue;
            done.failure = system_failure(errno);
            return done;
        }
        if (n == 0) {
            // No progress and no error: take it for a full disk rather
            // than ask again for ever.
            done.failure = system_failure(ENOSPC);
            return done;
        }
        done.reached += static_cast<std::size_t>(n);
    }
    return done;
}

Outcome<Bytes> read_whole(int fd, std::size_t expected)
{
    // One spare byte, so that the end of a file that did not grow shows
    // without a second buffer.
    std::size_t capacity = expected + 1;
    auto data = Bytes::allocate(capacity);
    if (!data)
        return data.failure();
    std::size_t size = 0;
    for (;;) {
        if (size == capacity) {
            auto larger = Bytes::allocate(capacity * 2);
            if (!larger)
                return larger.failure();
            std::memcpy(larger->span().data(), data->view().data(), size);
            data = std::move(*larger);
            capacity *= 2;
        }
        const std::size_t want = std::min<std::size_t>(capacity - size, SSIZE_MAX);
        const ssize_t n = ::pread(fd, data->span().data() + size, want, static_cast<off_t>(size));
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return system_failure(errno);
        }
        if (n == 0)
            break;
        size += static_cast<std::size_t>(n);
    }
    data->shrink(size);
    return data;
}

bool within_size_limit(std::uint64_t size) noexcept
{
    rlimit limit{};
    return ::getrlimit(RLIMIT_FSIZE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY ||
           size <= limit.rlim_cur;
}

}  // namespace keytrim
