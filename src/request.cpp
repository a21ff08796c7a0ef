// Judging, opening and loading the request, and the survey of its repair.
#include "request.hpp"

#include "core.hpp"

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <ctime>
#include <string_view>

#include <fcntl.h>
#include <linux/magic.h>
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
