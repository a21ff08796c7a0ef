// The rewrite of the request in place, forward only: putting the old bytes
// back is restore.cpp's. All of it goes through the descriptor that read
// the file: the path may name another file by now.
#include "rewrite.hpp"

#include "core.hpp"

#include <algorithm>
#include <cerrno>
#include <cstring>

#include <linux/magic.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/vfs.h>
#include <unistd.h>

namespace keytrim {
namespace {

// What fstat says of the file on `fd` now.
Outcome<struct stat> look(int fd) noexcept
{
    struct stat now {};
    if (::fstat(fd, &now) != 0)
        return system_failure(errno);
    return now;
}

// Whether the file on `fd` still looks as it was loaded, size and times:
// else another program wrote it since, and its bytes would be lost to the
// rewrite.
Fault as_loaded(int fd, const Loaded& loaded) noexcept
{
    const auto now = look(fd);
    if (!now)
        return now.failure();
    if (!same_look(*now, loaded.st))
        return failure_of(Failure::Kind::changed);
    return std::nullopt;
}

// The rewrite's watch for another program's writes: a look (fstat) taken
// right after each change of the run's own, against which the file is
// compared right before the next one and before the cut. A write in
// between gives the file new times even where it keeps the size: a look
// marks the times as seen, and the kernel gives the next write after one
// a time of its own (multigrain timestamps, Linux 6.13 on, tmpfs, ext4,
// xfs, btrfs). What no look tells: a write in the instant of one of the
// run's own, between the look before it and the one after, or between the
// last look and the cut; a store through a memory map, whose times change
// only when its pages are written back; a write on a file system whose
// times are coarse (FUSE, vfat's two seconds).
class Watch {
public:
    // The first look, once the record is stored: the file must still have
    // the size and modification time it was loaded with (compared with
    // those, so that a write since is not taken for the file as it was),
    // and look as the store left it, `stored`: its change time is the one
    // storing the record gave it, where the store changed the file.
    static Outcome<Watch> of(int fd, const Loaded& loaded, const struct stat& stored) noexcept
    {
        const auto now = look(fd);
        if (!now)
            return now.failure();
        if (!same_look(*now, loaded.st, /*ctime=*/false) || !same_look(*now, stored))
            return failure_of(Failure::Kind::changed);
        return Watch(*now);
    }

    // Nothing, or Kind::changed where the file no longer looks as it did
    // right after the run's last change.
    Fault still(int fd) const noexcept
    {
        const auto now = look(fd);
        if (!now)
            return now.failure();
        if (!same_look(*now, seen_))
            return failure_of(Failure::Kind::changed);
        return std::nullopt;
    }

    // Writes `bytes` at `at` if the file is still as the run left it, and
    // looks at it again.
    Written write(int fd, std::string_view bytes, off_t at) noexcept
    {
        if (auto failure = still(fd))
            return {.failure = std::move(failure)};
        Written done = write_at(fd, bytes, at);
        if (done.failure)
            return done;
        const auto now = look(fd);
        if (!now)
            done.failure = now.failure();
        else
            seen_ = *now;
        return done;
    }

private:
    explicit Watch(const struct stat& seen) noexcept : seen_(seen) {}
    struct stat seen_;
};

// Writes `count` zeros at `at`, a block at a time, each through `watch`.
Written write_zeros(int fd, std::uint64_t at, std::uint64_t count, Watch& watch) noexcept
{
    static constexpr char zeros[block] = {};
    Written done;
    while (done.reached < count && !done.failure) {
        const auto n =
            static_cast<std::size_t>(std::min<std::uint64_t>(sizeof zeros, count - done.reached));
        const Written part = watch.write(fd, {zeros, n}, static_cast<off_t>(at + done.reached));
        done.reached += part.reached;
        done.failure = part.failure;
    }
    return done;
}

// Writes at `at` what the rewrite moves there, `moved`: bytes, or the zeros
// of a hole. The file from `at` on still holds what it held before the
// rewrite, which the rewrite has read: a block of it that is a hole and
// would get only zeros is left out, so that it stays a hole. The file is
// asked, rather than the holes passed remembered: between the write point
// and the read point lie as many bytes as were removed so far, and any
// number of holes. Each write goes through `watch`.
Written write_moved(int fd, std::uint64_t at, const Chunks::Piece& moved, const Chunks& chunks,
                    Watch& watch) noexcept
{
    const std::string_view bytes = moved.data;
    const auto pos = static_cast<off_t>(at);
    return write_changed(
        pos, static_cast<std::size_t>(moved.size()),
        [&](std::size_t begin, std::size_t end) {
            const bool zeros = bytes.empty() ||
                               bytes.substr(begin, end - begin).find_first_not_of('\0') ==
                                   std::string_view::npos;
            return zeros && chunks.hole(fd, at + begin, at + end);
        },
        [&](std::size_t begin, std::size_t end) {
            return bytes.empty() ? write_zeros(fd, at + begin, end - begin, watch)
                                 : watch.write(fd, bytes.substr(begin, end - begin),
                                               pos + static_cast<off_t>(begin));
        });
}

// The write loop of the rewrite of `repair`: each chunk read is cleaned
// into `cleaned`, a buffer of a chunk, and written back through `watch` to
// `to`, behind the read point `from`, so that all that is written there
// has been read. How far the writes got, from the repair's offset: the
// bytes up to there may differ from the old ones.
Written write_cleaned(int fd, const Repair& repair, Chunks& chunks, std::span<char> cleaned,
                      Watch& watch) noexcept
{
    const std::uint64_t at = repair.at();
    const std::uint64_t end = at + repair.old_size();
    std::uint64_t from = at;
    std::uint64_t to = at;
    std::optional<Failure> failure;
    while (!failure && from < end) {
        const auto piece = chunks.next(fd, from, end);
        if (!piece) {
            failure = piece.failure();
            break;
        }
        Written written;
        std::uint64_t moved = 0;
        if (piece->data.empty()) {
            // Zeros moved over zeros change nothing: those that land on the
            // hole itself, from `from` on, are left out, and so are those
            // that land on an earlier hole before it.
            moved = piece->zeros;
            written = write_moved(fd, to, {.data = {}, .zeros = std::min(moved, from - to)}, chunks,
                                  watch);
        } else {
            // Data moved back: those of its blocks that are zeros and land
            // on a hole are left out, so as not to fill it.
            chunks.overwritten();
            moved = clean(piece->data, cleaned, from + piece->size() == end);
            written = write_moved(
                fd, to, {.data = {cleaned.data(), static_cast<std::size_t>(moved)}}, chunks, watch);
        }
        failure = written.failure;
        to += failure ? written.reached : moved;
        from += piece->size();
    }
    return {.reached = static_cast<std::size_t>(to - at), .failure = failure};
}

// The finish of a rewrite whose writes all went through `watch`: the flush
// of the new bytes where no record guards them, the last look, the cut to
// `to`, and the flush of the repaired file. `reached` is how far the writes
// got.
Rewritten finish(int fd, std::uint64_t to, Guard guard, const Watch& watch,
                 std::uint64_t reached) noexcept
{
    Rewritten done{.reached = reached, .cut = false, .failure = {}};
    // Rule 3: without a record, the new bytes reach the disk before the cut.
    if (guard == Guard::data_flush)
        done.failure = flush(fd, Flush::data);
    // The last look before the cut, which would take an appender's bytes.
    // One that writes after it is not seen.
    if (!done.failure)
        done.failure = watch.still(fd);
    if (!done.failure) {
        done.failure = checked(::ftruncate(fd, static_cast<off_t>(to)));
        done.cut = !done.failure;
    }
    // Rule 4: the repaired file is on the disk before its record goes.
    if (!done.failure)
        done.failure = flush(fd);
    return done;
}

}  // namespace

Fault ready(int fd, const Loaded& loaded, const Repair& repair) noexcept
{
    // Another program that wrote to the file since it was read would lose
    // its bytes to the rewrite: try again later instead.
    if (auto failure = as_loaded(fd, loaded))
        return failure;

    // A write past the file-size limit would stop halfway, and so would
    // the writing of a journal of the tail.
    if (!within_size_limit(std::max(static_cast<std::uint64_t>(loaded.st.st_size),
                                    stored_size(repair.old_size()))))
        return system_failure(EFBIG);

    // Only the blocks every user may take count, root's run too: btrfs
    // reports as free, and lets root start on, room that its allocator then
    // refuses. A file system that tells nothing of its space is not held
    // to it.
    struct statvfs fs {};
    if (::fstatvfs(fd, &fs) != 0 || fs.f_blocks == 0 || fs.f_frsize == 0)
        return std::nullopt;
    const auto blocks = [&](std::uint64_t bytes) {
        return (bytes + fs.f_frsize - 1) / fs.f_frsize * fs.f_frsize;
    };
    // The record, and what the rewrite moves onto the tail's holes: no more
    // than the holes hold, nor than the data moved.
    const std::uint64_t holes = repair.old_size() - repair.data_size;
    std::uint64_t needed = blocks(stored_size(repair.data_size)) +
                           blocks(std::min(holes, repair.data_size));
    // On a copy-on-write file system even an overwrite takes fresh blocks,
    // and running out of them halfway would leave neither version.
    struct statfs kind {};
    if (::fstatfs(fd, &kind) == 0 && kind.f_type == BTRFS_SUPER_MAGIC)
        needed += blocks(repair.data_size);
    const std::uint64_t free = fs.f_bavail * fs.f_frsize;
    if (free < needed) {
        Failure failure = failure_of(Failure::Kind::no_room);
        failure.free = free;
        failure.needed = needed;
        return failure;
    }
    return std::nullopt;
}

Rewritten rewrite(int fd, const Loaded& loaded, const struct stat& stored, const Repair& repair,
                  Guard guard, Chunks& chunks) noexcept
{
    // The file is watched, not leased: docs/DESIGN.md says why.
    auto watch = Watch::of(fd, loaded, stored);
    if (!watch)
        return {.failure = watch.failure()};
    auto cleaned = Bytes::allocate(chunks.capacity());
    if (!cleaned)
        return {.failure = cleaned.failure()};
    const Written written = write_cleaned(fd, repair, chunks, cleaned->span(), *watch);
    if (written.failure)
        return {.reached = written.reached, .failure = written.failure};
    return finish(fd, repair.at() + written.reached, guard, *watch, written.reached);
}

}  // namespace keytrim
