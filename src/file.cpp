// Opening, loading and rewriting the request. Once the file is open, all
// of the work goes through its descriptor: the path may name another file
// by the time of the rewrite. docs/DESIGN.md gives the order of the steps
// and what a crash after each one leaves.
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
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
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

// Whether want[begin, end) is what already stands there; past the end of
// `have` the file reads as zeros.
bool unchanged(std::string_view want, std::string_view have, std::size_t begin,
               std::size_t end) noexcept
{
    const std::size_t known = std::clamp(have.size(), begin, end);
    if (known > begin && std::memcmp(want.data() + begin, have.data() + begin, known - begin) != 0)
        return false;
    return std::all_of(want.begin() + static_cast<std::ptrdiff_t>(known),
                       want.begin() + static_cast<std::ptrdiff_t>(end),
                       [](char c) { return c == 0; });
}

// Calls `write(begin, end)` for each run of whole blocks of `want` (blocks
// of the file, so a run's ends fall on block edges but at the very start
// and end) that differ from `have`, in order, until it returns false.
template <typename Write>
void for_each_change(off_t at, std::string_view want, std::string_view have, Write write)
{
    constexpr std::size_t block = 4096;
    const auto block_end = [&](std::size_t from) {
        const auto into = static_cast<std::size_t>(at + static_cast<off_t>(from)) % block;
        return std::min(want.size(), from + block - into);
    };
    std::size_t i = 0;
    while (i < want.size()) {
        std::size_t end = block_end(i);
        if (unchanged(want, have, i, end)) {
            i = end;
            continue;
        }
        const std::size_t begin = i;
        i = end;
        while (i < want.size() && !unchanged(want, have, i, end = block_end(i)))
            i = end;
        if (!write(begin, i))
            return;
    }
}

std::uint64_t changed_bytes(const Change& change) noexcept
{
    std::uint64_t total = 0;
    for_each_change(change.at, change.fresh, change.old, [&](std::size_t begin, std::size_t end) {
        total += end - begin;
        return true;
    });
    return total;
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

// Puts back what a failed rewrite changed: the bytes it wrote, up to
// `reached`, and, if it had cut the file, what stood past the cut and the
// old length. Nothing else is written, so a hole stays a hole. The length
// comes last: the file grows only by old bytes, so that wherever this stops
// each byte is still an old or a repaired one, as the undo record expects.
bool restore(int fd, const Change& change, std::size_t reached, bool cut) noexcept
{
    const auto [at, fresh, old] = change;
    if (write_changes(fd, at, old.substr(0, reached), fresh.substr(0, reached)).err != 0)
        return false;
    if (cut) {
        const auto past = static_cast<off_t>(fresh.size());
        if (write_changes(fd, at + past, old.substr(fresh.size()), {}).err != 0 ||
            ::ftruncate(fd, at + static_cast<off_t>(old.size())) != 0)
            return false;
    }
    return ::fsync(fd) == 0;
}

bool same_time(const timespec& a, const timespec& b) noexcept
{
    return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec;
}

}  // namespace

Progress write_at(int fd, std::string_view bytes, off_t at) noexcept
{
    Progress done;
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

bool within_size_limit(std::uint64_t size) noexcept
{
    rlimit limit{};
    return ::getrlimit(RLIMIT_FSIZE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY ||
           size <= limit.rlim_cur;
}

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

HeldSignals::HeldSignals() noexcept
{
    sigset_t all;
    sigfillset(&all);
    sigprocmask(SIG_BLOCK, &all, &saved_);
}

HeldSignals::~HeldSignals()
{
    sigprocmask(SIG_SETMASK, &saved_, nullptr);
}

std::optional<Failure> guard_standard_streams() noexcept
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

std::optional<Failure> examine(const char* path) noexcept
{
    // Opening a FIFO or a device has effects of its own (a waiting writer
    // let go, a tape rewound), so they are told apart by their path first.
    struct stat st {};
    if (::stat(path, &st) != 0)
        return system_failure(errno);
    if (S_ISREG(st.st_mode))
        return std::nullopt;
    if (S_ISDIR(st.st_mode))
        return system_failure(EISDIR);
    return not_regular();
}

Outcome<Descriptor> open_update(const char* path)
{
    Descriptor file{::open(path, O_RDWR | O_NOCTTY | O_CLOEXEC)};
    if (file.get() < 0)
        return system_failure(errno);
    return file;
}

std::optional<Failure> lock(int fd) noexcept
{
    // An open file description's lock, not flock: a caller that holds
    // flock on the same file while it runs keytrim does not block it, and
    // the lock goes with the descriptor, not with the process.
    struct flock whole {};
    whole.l_type = F_WRLCK;
    whole.l_whence = SEEK_SET;
    while (::fcntl(fd, F_OFD_SETLKW, &whole) != 0) {
        const int err = errno;
        if (err == EINTR)
            continue;
        if (err == ENOLCK || err == EINVAL || err == EOPNOTSUPP)
            return std::nullopt;
        return system_failure(err);
    }
    return std::nullopt;
}

Outcome<Loaded> load(int fd)
{
    Loaded loaded;
    if (::fstat(fd, &loaded.st) != 0)
        return system_failure(errno);
    if (!S_ISREG(loaded.st.st_mode))
        return not_regular();

    try {
        // One spare byte, so that the end of a file that did not grow since
        // the fstat shows without a second buffer.
        std::size_t capacity = static_cast<std::size_t>(loaded.st.st_size) + 1;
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
            const ssize_t n = ::pread(fd, data.get() + size, want, static_cast<off_t>(size));
            if (n < 0) {
                if (errno == EINTR)
                    continue;
                return system_failure(errno);
            }
            if (n == 0)
                break;
            size += static_cast<std::size_t>(n);
        }
        loaded.text.data_ = std::move(data);
        loaded.text.size_ = size;
        return loaded;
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

Written write_changes(int fd, off_t at, std::string_view want, std::string_view have) noexcept
{
    Written done;
    for_each_change(at, want, have, [&](std::size_t begin, std::size_t end) {
        const Progress p = write_at(fd, want.substr(begin, end - begin),
                                    at + static_cast<off_t>(begin));
        if (p.count > 0)
            done.reached = begin + p.count;
        done.err = p.err;
        return p.err == 0;
    });
    return done;
}

std::optional<Failure> ready(int fd, const Loaded& loaded, const Change& change,
                             std::uint64_t extra) noexcept
{
    // Another program that wrote to the file since it was read would lose
    // its bytes to the rewrite: try again later instead.
    struct stat now {};
    if (::fstat(fd, &now) != 0)
        return system_failure(errno);
    if (now.st_size != loaded.st.st_size ||
        static_cast<std::size_t>(now.st_size) != loaded.text.view().size() ||
        !same_time(now.st_mtim, loaded.st.st_mtim) || !same_time(now.st_ctim, loaded.st.st_ctim))
        return Failure{.kind = Failure::Kind::changed, .err = EAGAIN};

    // A write past the file-size limit would stop halfway, and so would
    // the writing of a record as large as `extra`.
    if (!within_size_limit(std::max(static_cast<std::uint64_t>(now.st_size), extra)))
        return system_failure(EFBIG);

    // On a copy-on-write file system even an overwrite takes fresh blocks,
    // and running out of them halfway would leave neither version. Only the
    // blocks every user may take count, root's run too: btrfs reports as
    // free, and lets root start on, room that its allocator then refuses.
    // A file system that tells nothing of its space is not held to it.
    struct statvfs fs {};
    if (::fstatvfs(fd, &fs) == 0 && fs.f_blocks != 0) {
        if (fs.f_bavail * fs.f_frsize < changed_bytes(change) + extra)
            return system_failure(ENOSPC);
    }
    return std::nullopt;
}

std::optional<Failure> rewrite(int fd, const Change& change, bool recorded) noexcept
{
    const auto [at, fresh, old] = change;
    const Written written = write_changes(fd, at, fresh, old.substr(0, fresh.size()));
    int err = written.err;
    // Without a record, the data must reach the disk before the cut, so
    // that a crash between the two cannot leave a file shortened over bytes
    // that never arrived; with one, the next run puts such a file back.
    if (err == 0 && !recorded)
        err = checked(::fdatasync(fd));
    bool cut = false;
    if (err == 0) {
        err = checked(::ftruncate(fd, at + static_cast<off_t>(fresh.size())));
        cut = err == 0;
    }
    if (err == 0)
        err = checked(::fsync(fd));
    if (err == 0)
        return std::nullopt;

    Failure failure = system_failure(err);
    if (written.reached > 0 || cut)
        failure.unrestored = !restore(fd, change, written.reached, cut);
    return failure;
}

}  // namespace keytrim
