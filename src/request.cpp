// Opening, locking and loading the request.
#include "request.hpp"

#include "core.hpp"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstddef>
#include <ctime>
#include <limits>
#include <string_view>

#include <fcntl.h>
#include <linux/fs.h>
#include <linux/magic.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/vfs.h>
#include <unistd.h>

namespace keytrim {
namespace {

// The file systems whose files are the kernel's own, not data: a read of
// one may drain a log (/proc/kmsg) or block, and a write sets the kernel.
bool pseudo(decltype(statfs::f_type) type) noexcept
{
    constexpr long magics[] = {
        PROC_SUPER_MAGIC,   SYSFS_MAGIC,          DEBUGFS_MAGIC,        TRACEFS_MAGIC,
        SECURITYFS_MAGIC,   SELINUX_MAGIC,        SMACK_MAGIC,          AAFS_MAGIC,
        CGROUP_SUPER_MAGIC, CGROUP2_SUPER_MAGIC,  RDTGROUP_SUPER_MAGIC, BPF_FS_MAGIC,
        0x62656570,  // configfs, which <linux/magic.h> leaves out
        0x65735543,  // fusectl, likewise
        PSTOREFS_MAGIC,     EFIVARFS_MAGIC,       BINFMTFS_MAGIC,       NSFS_MAGIC,
        DEVPTS_SUPER_MAGIC, BINDERFS_SUPER_MAGIC, OPENPROM_SUPER_MAGIC, USBDEVICE_SUPER_MAGIC,
        XENFS_SUPER_MAGIC};
    return std::ranges::any_of(magics, [type](long magic) { return type == magic; });
}

// Whether the kernel lets a user link only the files they own or may read
// and write (fs.protected_hardlinks at 1). A value that cannot be read
// protects nothing.
bool hard_links_protected() noexcept
{
    const Descriptor knob{
        ::open("/proc/sys/fs/protected_hardlinks", O_RDONLY | O_CLOEXEC | O_NOCTTY)};
    if (knob.get() < 0)
        return false;
    char value[3] = {};
    const ssize_t n = ::read(knob.get(), value, sizeof value);
    const std::string_view setting(value, n > 0 ? static_cast<std::size_t>(n) : 0);
    return setting == "1\n" || setting == "1";
}

// Whether a user other than root and the owner of the file `st` may have
// given it a name in `folder`: the folder is neither root's nor the
// owner's, or its group or others may write it. The named users of an
// ACL are weighed too: they write no more than its mask, which the
// group's bits show.
Outcome<bool> others_could_link(int folder, const struct stat& st) noexcept
{
    struct stat dir {};
    if (::fstat(folder, &dir) != 0)
        return system_failure(errno);
    const bool trusted_owner = dir.st_uid == 0 || dir.st_uid == st.st_uid;
    return !trusted_owner || (dir.st_mode & (S_IWGRP | S_IWOTH)) != 0;
}

// The one judge of what may be repaired, made on a path descriptor: the
// open that follows reaches this very file, which keeps its kind and its
// names.
Fault refused(const Folder& folder) noexcept
{
    const struct stat& st = folder.looked();
    if (S_ISDIR(st.st_mode))
        return system_failure(EISDIR);
    if (!S_ISREG(st.st_mode))
        return failure_of(Failure::Kind::not_regular);
    struct statfs fs {};
    if (::fstatfs(folder.file().get(), &fs) != 0)
        return system_failure(errno);
    if (pseudo(fs.f_type))
        return failure_of(Failure::Kind::not_regular);
    // Where the kernel lets anyone link any file they can see, a file of
    // several names may be root's own, linked by a user into a folder that
    // user may write: it is not opened at all there. The setting is read
    // only for such a file.
    if (st.st_nlink > 1) {
        const auto others = others_could_link(folder.get(), st);
        if (!others)
            return others.failure();
        if (*others && !hard_links_protected())
            return failure_of(Failure::Kind::unsafe_hard_link);
    }
    return std::nullopt;
}

// The file system's UUID, as FS_IOC_GETFSUUID gives it: kernels from 6.5
// answer it (ext4, xfs, tmpfs), though the headers of older ones lack it.
struct Uuid {
    unsigned char len = 0;
    unsigned char bytes[16] = {};
};
constexpr unsigned long fs_ioc_getfsuuid = _IOR(0x15, 0, Uuid);

bool unlockable(int err) noexcept
{
    return err == ENOLCK || err == EINVAL || err == EOPNOTSUPP;
}

// A run's lock is two open file description locks, which go with the
// descriptor and are let go when it is closed: the file's bytes, and
// keytrim's own byte far past any end a file can have, with a byte between
// the two so that the kernel keeps them apart. Every run takes its own byte
// first; anything else in the way is another program's lock (a whole-file
// lock of any kind covers keytrim's byte too). Only a program that may
// write the file can take a write lock on keytrim's byte, and so look like
// a run: someone who may write a request may always keep a run waiting,
// but never for longer than a run may take.
constexpr off_t own_byte = std::numeric_limits<off_t>::max() - 1;

struct flock write_lock(off_t start, off_t length) noexcept
{
    struct flock range {};
    range.l_type = F_WRLCK;
    range.l_whence = SEEK_SET;
    range.l_start = start;
    range.l_len = length;
    return range;
}

// What stands in the way of a run's lock.
enum class InWay {
    nothing,  // the lock is had, or the file system has no locks
    working,  // a run at work: both of its locks, or a lock let go just now
    run,      // keytrim's byte alone, as a run holds it
    other,    // another program's lock
};

// Whether the lock F_OFD_GETLK gave for `asked` is an open file description
// write lock (no process) of exactly that range, as a run takes it.
bool as_a_run_holds(const struct flock& found, const struct flock& asked) noexcept
{
    return found.l_type == F_WRLCK && found.l_start == asked.l_start &&
           found.l_len == asked.l_len && found.l_pid == -1;
}

// Tries once for the lock, and tells what is in its way.
Outcome<InWay> try_lock(int fd) noexcept
{
    const auto in_way = [](int err) -> Outcome<InWay> {
        if (unlockable(err))
            return InWay::nothing;
        if (err != EAGAIN && err != EACCES && err != EINTR)
            return system_failure(err);
        return InWay::other;
    };
    struct flock own = write_lock(own_byte, 1);
    if (::fcntl(fd, F_OFD_SETLK, &own) != 0) {
        auto seen = in_way(errno);
        if (!seen || *seen == InWay::nothing)
            return seen;
        // F_OFD_GETLK names the lock in the way: keytrim's byte, held
        // alone, as an open file description lock (no process), is a
        // run's, and one that holds the file's bytes so as well is at work.
        const struct flock byte = write_lock(own_byte, 1);
        struct flock probe = byte;
        if (::fcntl(fd, F_OFD_GETLK, &probe) != 0)
            return in_way(errno);
        if (probe.l_type == F_UNLCK)
            return InWay::working;
        if (!as_a_run_holds(probe, byte))
            return InWay::other;
        const struct flock bytes = write_lock(0, own_byte - 1);
        probe = bytes;
        if (::fcntl(fd, F_OFD_GETLK, &probe) != 0)
            return in_way(errno);
        return as_a_run_holds(probe, bytes) ? InWay::working : InWay::run;
    }
    struct flock bytes = write_lock(0, own_byte - 1);
    if (::fcntl(fd, F_OFD_SETLK, &bytes) != 0)
        return in_way(errno);
    return InWay::nothing;
}

}  // namespace

Outcome<Descriptor> open_update(const Folder& folder)
{
    if (auto failure = refused(folder))
        return *failure;
    const struct stat& st = folder.looked();
    // O_NONBLOCK: a lease another program holds fails the open instead of
    // stalling it until the kernel breaks the lease (fs.lease-break-time,
    // 45 s by default). It changes nothing else for a regular file, whose
    // reads and writes never wait for it.
    return open_examined(folder.get(), folder.name().c_str(), folder.file(), st,
                         O_RDWR | O_NOCTTY | O_NONBLOCK, failure_of(Failure::Kind::changed));
}

Fault lock(int fd, std::uint64_t size, const std::function<void(Waiting)>& waiting)
{
    using Clock = std::chrono::steady_clock;
    using std::chrono::seconds;
    // A repair reads and writes a request a few times: ntfs-3g, the slowest
    // file system tried, repairs 48 MiB in 1.5 s; a run is given ten
    // seconds and one more for each MiB, over twenty times that.
    const auto mib = size >> 20;
    const Clock::duration bound = seconds(10) + seconds(static_cast<std::int64_t>(mib));
    // Asked again with growing pauses, a lock is had soon after its holder
    // lets go. Each kind of holder has its own clock: the time behind a
    // run does not count against another program's lock, nor the other
    // way round.
    Clock::duration program{};
    Clock::duration runs{};
    Clock::duration alone{};  // of runs: keytrim's byte alone
    bool told_program = false;
    bool told_run = false;
    auto last = Clock::now();
    for (auto pause = std::chrono::milliseconds(1);;
         pause = std::min(pause * 2, std::chrono::milliseconds(64))) {
        const auto in_way = try_lock(fd);
        if (!in_way)
            return in_way.failure();
        if (*in_way == InWay::nothing)
            return std::nullopt;
        const auto now = Clock::now();
        const auto step = now - last;
        last = now;
        if (*in_way == InWay::other) {
            program += step;
            if (program >= seconds(10))
                return failure_of(Failure::Kind::locked);
            if (!told_program && program >= seconds(1)) {
                told_program = true;
                waiting(Waiting::program);
            }
        } else {
            runs += step;
            if (runs >= bound)
                return failure_of(Failure::Kind::run_held);
            if (*in_way == InWay::run)
                alone += step;
            if (!told_run && alone >= seconds(1)) {
                told_run = true;
                waiting(Waiting::run);
            }
        }
        const auto ns = std::chrono::nanoseconds(pause).count();
        const timespec wait{ns / 1000000000, ns % 1000000000};
        ::nanosleep(&wait, nullptr);
    }
}

bool same_look(const struct stat& now, const struct stat& then, bool ctime) noexcept
{
    const auto same = [](const timespec& a, const timespec& b) {
        return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec;
    };
    return now.st_size == then.st_size && same(now.st_mtim, then.st_mtim) &&
           (!ctime || same(now.st_ctim, then.st_ctim));
}

Outcome<Loaded> load(int fd) noexcept
{
    struct stat st {};
    if (::fstat(fd, &st) != 0)
        return system_failure(errno);
    return Loaded{.st = st};
}

Outcome<Identity> identity_of(int fd, const struct stat& st) noexcept
{
    struct statfs fs {};
    if (::fstatfs(fd, &fs) != 0)
        return system_failure(errno);
    const auto half = [&](int i) {
        return static_cast<std::uint64_t>(static_cast<std::uint32_t>(fs.f_fsid.__val[i]));
    };
    const std::uint64_t fsid = half(0) | half(1) << 32;
    const std::uint64_t named = fsid != 0 ? fsid : st.st_dev;
    Identity self{.fs = named,
                  .fsid = named,
                  .dev = st.st_dev,
                  .ino = st.st_ino,
                  .birth = 0,
                  .stable = fsid != 0};
    // A file system that does not know the call says so (ENOTTY and the
    // like); an image made without a UUID has one of zeros, which names
    // nothing.
    Uuid uuid{};
    if (::ioctl(fd, fs_ioc_getfsuuid, &uuid) == 0 && uuid.len == sizeof uuid.bytes &&
        std::ranges::any_of(uuid.bytes, [](unsigned char b) { return b != 0; })) {
        self.fs = hash({reinterpret_cast<const char*>(uuid.bytes), sizeof uuid.bytes}) | 1;
        self.stable = true;
    }

    Hasher birth;
    bool born = false;
    long generation = 0;  // the kernel writes an int, into a long's room
    if (::ioctl(fd, FS_IOC_GETVERSION, &generation) == 0) {
        birth.add("generation");
        birth.add({reinterpret_cast<const char*>(&generation), sizeof generation});
        born = true;
    }
    struct statx sx {};
    if (::statx(fd, "", AT_EMPTY_PATH | AT_STATX_DONT_SYNC, STATX_BTIME, &sx) == 0 &&
        (sx.stx_mask & STATX_BTIME) != 0) {
        const std::uint64_t when[] = {static_cast<std::uint64_t>(sx.stx_btime.tv_sec),
                                      sx.stx_btime.tv_nsec};
        birth.add("born");
        birth.add({reinterpret_cast<const char*>(when), sizeof when});
        born = true;
    }
    if (born)
        self.birth = birth.value() | 1;
    return self;
}

namespace {

// What a survey learns from the bytes of the file in order, once it knows
// where the value begins (before that, every byte is the head's): the head
// up to the first byte that cleaning removes is hashed, and from there on
// the tail is hashed into the record's checksum.
class Surveyor {
public:
    Surveyor(const Identity& self, std::uint64_t size) noexcept : self_(self), size_(size) {}

    std::optional<std::uint64_t> value() const noexcept { return value_; }
    void begin_value(std::uint64_t value) noexcept { value_ = value; }

    // The piece of the file at `pos`.
    void take(std::uint64_t pos, const Chunks::Piece& piece) noexcept
    {
        if (piece.data.empty())
            (found_ ? sum_ : head_).add_zeros(piece.zeros);
        else
            feed(pos, piece.data);
    }

    Repair done() noexcept
    {
        repair_.checksum = sum_.value();
        return repair_;
    }

private:
    void feed(std::uint64_t pos, std::string_view data) noexcept
    {
        if (found_) {
            tail(data);
            return;
        }
        std::size_t k = data.size();
        if (value_) {
            const auto from =
                static_cast<std::size_t>(std::clamp(*value_, pos, pos + data.size()) - pos);
            k = from + first_change(data.substr(from), pos + data.size() == size_);
        }
        head_.add(data.substr(0, k));
        if (k == data.size())
            return;
        found_ = true;
        repair_.self = self_;
        repair_.header = {.fs = self_.fs,
                          .ino = self_.ino,
                          .at = pos + k,
                          .head_hash = head_.value(),
                          .tail_size = size_ - (pos + k)};
        sum_ = checksum_of(repair_.header);
        tail(data.substr(k));
    }

    void tail(std::string_view data) noexcept
    {
        sum_.add(data);
        repair_.data_size += data.size();
    }

    const Identity& self_;
    std::uint64_t size_;
    std::optional<std::uint64_t> value_;
    Repair repair_;
    Hasher head_;
    Hasher sum_;
    bool found_ = false;
};

}  // namespace

Outcome<std::optional<Repair>> survey(int fd, const Loaded& loaded, const Identity& self,
                                      Chunks& chunks) noexcept
{
    const auto size = static_cast<std::uint64_t>(loaded.st.st_size);
    // One pass finds the markers and surveys from the first value found. A
    // spaced marker wins wherever it stands, so one seen after a plain
    // marker's value was taken makes a second pass, from that value.
    Locator locator;
    Surveyor surveyor(self, size);
    bool again = false;
    auto failure = chunks.each(fd, 0, size, [&](std::uint64_t pos, const Chunks::Piece& piece) {
        if (piece.data.empty())
            locator.skip(piece.zeros);
        else
            locator.feed(piece.data);
        // A marker ends in the piece that completes it, so the value it
        // gives never begins before this piece.
        const auto value = locator.value(size);
        if (value && !surveyor.value())
            surveyor.begin_value(*value);
        // Only a spaced marker, which settles the search, moves a value
        // once taken: the first pass ends there.
        again = value != surveyor.value();
        if (!again)
            surveyor.take(pos, piece);
        return !again;
    });
    if (failure)
        return *failure;
    const auto value = locator.value(size);
    if (!value)
        return {std::nullopt};
    if (!again)
        return {surveyor.done()};

    Surveyor second(self, size);
    second.begin_value(*value);
    failure = chunks.each(fd, 0, size, [&](std::uint64_t pos, const Chunks::Piece& piece) {
        second.take(pos, piece);
        return true;
    });
    if (failure)
        return *failure;
    return {second.done()};
}

}  // namespace keytrim
