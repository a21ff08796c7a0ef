// The plumbing under the file work: descriptors, the walk to the request's
// folder, heap bytes, held signals, the standard streams, the plain write
// and the file-size limit.
#include "io.hpp"

#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <fcntl.h>
#include <linux/magic.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/vfs.h>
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

bool on_fuse(int fd) noexcept
{
    struct statfs fs {};
    return ::fstatfs(fd, &fs) == 0 && fs.f_type == FUSE_SUPER_MAGIC;
}

void drop_cached(int fd) noexcept
{
    if (on_fuse(fd))
        static_cast<void>(::posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED));
}

Outcome<Descriptor> as_kept(int fd) noexcept
{
    if (!on_fuse(fd))
        return Descriptor{-1};
    char self[32];
    std::snprintf(self, sizeof self, "/proc/self/fd/%d", fd);
    Descriptor fresh{::open(self, O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC)};
    // Without /proc, the run's own descriptor is read, its cache dropped.
    const int through = fresh.get() >= 0 ? fresh.get() : fd;
    static_cast<void>(::posix_fadvise(through, 0, 0, POSIX_FADV_DONTNEED));
    return fresh;
}

namespace {

// What a walk has reached: a path descriptor of it and what fstat says of
// it, and the folder that holds it with its name there. A folder reached
// as "/" or "." alone is its own folder, by the name ".".
struct Reached {
    std::optional<Descriptor> folder;  // until the walk knows it
    std::string name;
    Descriptor file{-1};
    struct stat st {};
    std::string shown{};  // the folder's path, as the walk went
};

// `name` in the folder that the path `folder` names ("" for the working
// folder).
std::string joined(std::string_view folder, std::string_view name)
{
    if (folder.empty())
        return std::string(name);
    return std::string(folder) + (folder.ends_with('/') ? "" : "/") + std::string(name);
}

// As many links as Linux follows in one path.
constexpr int links_max = 40;

Outcome<Descriptor> path_descriptor(int dir, const char* name) noexcept
{
    Descriptor fd{::openat(dir, name, O_PATH | O_NOFOLLOW | O_CLOEXEC)};
    if (fd.get() < 0)
        return system_failure(errno);
    return fd;
}

Outcome<Descriptor> duplicate(const Descriptor& fd) noexcept
{
    Descriptor copy{::fcntl(fd.get(), F_DUPFD_CLOEXEC, 0)};
    if (copy.get() < 0)
        return system_failure(errno);
    return copy;
}

Outcome<std::string> read_link(const Descriptor& link, const struct stat& st)
{
    // st_size is the target's length on most file systems, 0 on some.
    std::string target(std::max<std::size_t>(static_cast<std::size_t>(st.st_size), 64) + 1, '\0');
    for (;;) {
        const ssize_t n = ::readlinkat(link.get(), "", target.data(), target.size());
        if (n < 0)
            return system_failure(errno);
        if (static_cast<std::size_t>(n) < target.size()) {
            target.resize(static_cast<std::size_t>(n));
            return target;
        }
        target.resize(target.size() * 2);  // it grew since: ask again
    }
}

// Whether following a link of `link`'s owner to what `reached` is crosses
// into what that owner may not be taken to have meant. As Linux has it for
// sticky folders: a link made by another user may point anywhere, and only
// what its owner owns is what that owner may be taken to have meant. The
// running user's links (`self`) and root's are trusted as the path itself
// is.
bool unsafe_transition(const struct stat& link, const struct stat& reached, uid_t self) noexcept
{
    return link.st_uid != self && link.st_uid != 0 && link.st_uid != reached.st_uid;
}

// The kernel's walk of a path, one name at a time from a descriptor, but
// with every symbolic link read and judged before it is followed.
class PathWalk {
public:
    // Walks `path` from the folder `from`, or from the working folder. A
    // link's target is walked in turn, so each link followed is one level
    // deeper, and links_max bounds the depth.
    // NOLINTNEXTLINE(misc-no-recursion): bounded by links_max
    Outcome<Reached> walk(const Descriptor* from, std::string_view path, std::string at = {})
    {
        if (path.starts_with('/'))
            at.assign(1, '/');
        auto start = path.starts_with('/') ? path_descriptor(AT_FDCWD, "/")
                     : from == nullptr     ? path_descriptor(AT_FDCWD, ".")
                                           : duplicate(*from);
        if (!start)
            return start.failure();
        std::optional<Descriptor> folder(std::move(*start));
        std::vector<std::string_view> names;
        for (std::size_t i = 0; i < path.size();) {
            const std::size_t end = std::min(path.find('/', i), path.size());
            if (end > i && path.substr(i, end - i) != ".")
                names.push_back(path.substr(i, end - i));
            i = end + 1;
        }
        if (names.empty()) {
            auto file = duplicate(*folder);
            if (!file)
                return file.failure();
            Reached itself{
                .folder = std::move(folder), .name = ".", .file = std::move(*file), .shown = at};
            if (::fstat(itself.file.get(), &itself.st) != 0)
                return system_failure(errno);
            return itself;
        }
        // A path that ends in a slash, or in ".", names a folder, as it
        // does for the kernel.
        const bool folder_only = path.ends_with('/') || path.ends_with("/.");
        for (std::size_t i = 0;; ++i) {
            auto next = step(*folder, names[i], at);
            if (!next)
                return next;
            const bool last = i + 1 == names.size();
            if ((!last || folder_only) && !S_ISDIR(next->st.st_mode))
                return system_failure(ENOTDIR);
            if (last) {
                if (!next->folder) {
                    next->folder.emplace(std::move(*folder));
                    next->shown = at;
                }
                return next;
            }
            folder.emplace(std::move(next->file));
            at = next->folder ? joined(next->shown, next->name) : joined(at, names[i]);
        }
    }

private:
    // What `name` in `folder` leads to, with a link followed if it may be.
    // NOLINTNEXTLINE(misc-no-recursion): bounded by links_max
    Outcome<Reached> step(const Descriptor& folder, std::string_view name, const std::string& at)
    {
        const std::string own(name);
        auto file = path_descriptor(folder.get(), own.c_str());
        if (!file)
            return file.failure();
        struct stat st {};
        if (::fstat(file->get(), &st) != 0)
            return system_failure(errno);
        if (!S_ISLNK(st.st_mode))
            return Reached{.folder = std::nullopt,
                           .name = own,
                           .file = std::move(*file),
                           .st = st,
                           .shown = {}};
        if (++links_ > links_max)
            return system_failure(ELOOP);
        const auto target = read_link(*file, st);
        if (!target)
            return target.failure();
        auto reached = walk(&folder, *target, at);
        if (reached && unsafe_transition(st, reached->st, self_))
            return failure_of(Failure::Kind::unsafe_link);
        return reached;
    }

public:
    bool followed() const noexcept { return links_ > 0; }

private:
    int links_ = 0;  // followed so far in the whole path
    uid_t self_ = ::geteuid();
};

}  // namespace

Outcome<Folder> Folder::of(const char* path)
{
    return memory_checked([&]() -> Outcome<Folder> {
        const std::string_view whole = path;
        // The kernel's limits on what it is handed at once, and its answer
        // to an empty path.
        if (whole.empty())
            return system_failure(ENOENT);
        if (whole.size() >= PATH_MAX)
            return system_failure(ENAMETOOLONG);
        // Path descriptors: they need no right to read a folder, only to
        // search it, as opening the path itself would.
        PathWalk walk;
        auto reached = walk.walk(nullptr, whole);
        if (!reached)
            return reached.failure();
        Folder folder(std::move(*reached->folder), std::move(reached->name),
                      std::move(reached->file), reached->st);
        if (walk.followed())
            folder.shown_ = std::move(reached->shown);
        return folder;
    });
}

namespace {

// The descriptor `named` (a path descriptor) reopened for I/O with `flags`
// through /proc, or nothing where /proc is not mounted.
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

}  // namespace

Outcome<Descriptor> open_examined(int dir, const char* name, const Descriptor& named,
                                  const struct stat& st, int flags, const Failure& swapped)
{
    auto reopened = reopen(named, flags);
    if (!reopened)
        return reopened.failure();
    if (*reopened)
        return std::move(**reopened);
    // The name may lead elsewhere by now: what stands there is looked at
    // first, and only the file looked at before is opened, never through a
    // link, and never waiting on a FIFO or a device. One put there in the
    // instant between this look and the open is still opened, then refused.
    struct stat named_now {};
    if (::fstatat(dir, name, &named_now, AT_SYMLINK_NOFOLLOW) != 0)
        return system_failure(errno);
    if (inode_of(named_now) != inode_of(st))
        return swapped;
    Descriptor file{::openat(dir, name, flags | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY)};
    if (file.get() < 0)
        return errno == ELOOP ? swapped : system_failure(errno);
    struct stat now {};
    if (::fstat(file.get(), &now) != 0)
        return system_failure(errno);
    if (inode_of(now) != inode_of(st))
        return swapped;
    return file;
}

Outcome<Bytes> Bytes::allocate(std::size_t size)
{
    return memory_checked([&]() -> Outcome<Bytes> {
        auto bytes = std::make_unique_for_overwrite<char[]>(size);
        return Bytes(std::move(bytes), size);
    });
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

bool within_size_limit(std::uint64_t size) noexcept
{
    rlimit limit{};
    return ::getrlimit(RLIMIT_FSIZE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY ||
           size <= limit.rlim_cur;
}

}  // namespace keytrim
