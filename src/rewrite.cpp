// The rewrite of the request in place and the put-back of its old bytes.
// All of it goes through the descriptor that read the file: the path may
// name another file by now.
#include "rewrite.hpp"

#include <algorithm>
#include <cerrno>
#include <cstring>

#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

namespace keytrim {
namespace {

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
    for_each_change(static_cast<off_t>(change.at), change.fresh, change.old,
                    [&](std::size_t begin, std::size_t end) {
                        total += end - begin;
                        return true;
                    });
    return total;
}

bool same_time(const timespec& a, const timespec& b) noexcept
{
    return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec;
}

// What of a file another writer must change, and this run does not, in
// turn as the rewrite goes on: before the record is stored all of its
// size and times; once it is stored, the size and the modification time,
// since setting an attribute sets the change time; once this run has
// written, the size alone. An appender, whose bytes the cut would take,
// always grows the file.
enum class Since { load, store, write };

// Whether the file on `fd` still looks as it was loaded, as far as `since`
// lets tell: else another writer's bytes would be lost to the rewrite.
// Compared with what was loaded, not with a look taken later, so that a
// write in between is not taken for the file as it was.
Fault as_loaded(int fd, const Loaded& loaded, Since since) noexcept
{
    struct stat now {};
    if (::fstat(fd, &now) != 0)
        return system_failure(errno);
    if (now.st_size != loaded.st.st_size ||
        static_cast<std::size_t>(now.st_size) != loaded.text.view().size() ||
        (since != Since::write && !same_time(now.st_mtim, loaded.st.st_mtim)) ||
        (since == Since::load && !same_time(now.st_ctim, loaded.st.st_ctim)))
        return Failure{.kind = Failure::Kind::changed, .err = EAGAIN};
    return std::nullopt;
}

}  // namespace

Written write_changes(int fd, off_t at, std::string_view want, std::string_view have) noexcept
{
    Written done;
    for_each_change(at, want, have, [&](std::size_t begin, std::size_t end) {
        const Written part = write_at(fd, want.substr(begin, end - begin),
                                      at + static_cast<off_t>(begin));
        if (part.reached > 0)
            done.reached = begin + part.reached;
        done.failure = part.failure;
        return !part.failure;
    });
    return done;
}

Fault ready(int fd, const Loaded& loaded, const Change& change, std::uint64_t extra) noexcept
{
    // Another program that wrote to the file since it was read would lose
    // its bytes to the rewrite: try again later instead.
    if (auto failure = as_loaded(fd, loaded, Since::load))
        return failure;

    // A write past the file-size limit would stop halfway, and so would
    // the writing of a record as large as `extra`.
    if (!within_size_limit(std::max(static_cast<std::uint64_t>(loaded.st.st_size), extra)))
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

Fault rewrite(int fd, const Loaded& loaded, const Change& change, Guard guard) noexcept
{
    // Storing the record took time, and for a journal several flushes:
    // another writer had that long. A write lease (F_SETLEASE) would make
    // a new opener wait until the run ends, but it is granted only while no
    // one else has the file open, which leaves out the writer that keeps
    // its descriptor; and the next run's open, which never waits, would
    // fail at it with EWOULDBLOCK instead of taking its turn at the lock.
    // So the checks are all there is.
    if (auto failure = as_loaded(fd, loaded, Since::store))
        return failure;
    const auto at = static_cast<off_t>(change.at);
    const auto& [_, fresh, old] = change;
    const Written written = write_changes(fd, at, fresh, old.substr(0, fresh.size()));
    std::optional<Failure> failure = written.failure;
    // Rule 3: without a record, the new bytes reach the disk before the cut.
    if (!failure && guard == Guard::data_flush)
        failure = flush(fd, Flush::data);
    // The last look before the cut, which would take an appender's bytes.
    // One that writes after it is not seen.
    if (!failure)
        failure = as_loaded(fd, loaded, Since::write);
    bool cut = false;
    if (!failure) {
        failure = checked(::ftruncate(fd, at + static_cast<off_t>(fresh.size())));
        cut = !failure;
    }
    // Rule 4: the repaired file is on the disk before its record goes.
    if (!failure)
        failure = flush(fd);
    if (!failure)
        return std::nullopt;

    // Put back what was changed: once cut, the file holds `fresh` from
    // `at` on; else it holds the old bytes but where it was written.
    if (cut)
        failure->unrestored = put_back(fd, at, old, fresh).has_value();
    else if (written.reached > 0)
        failure->unrestored = put_back(fd, at, old.substr(0, written.reached),
                                       fresh.substr(0, written.reached))
                                  .has_value();
    return failure;
}

Fault put_back(int fd, off_t at, std::string_view old, std::string_view have) noexcept
{
    // Rule 5: the old bytes first, the old length after them. The file then
    // grows only by old bytes, so that wherever this stops every byte is an
    // old or a repaired one, and the record still fits the file.
    std::optional<Failure> failure = write_changes(fd, at, old, have).failure;
    // The length may reach the disk before the bytes, unless they are
    // flushed first.
    if (!failure && have.size() < old.size()) {
        failure = flush(fd, Flush::data);
        if (!failure)
            failure = checked(::ftruncate(fd, at + static_cast<off_t>(old.size())));
    }
    // Rule 6: the old file is on the disk before its record goes.
    if (!failure)
        failure = flush(fd);
    if (failure)
        failure->unrestored = old != have;
    return failure;
}

}  // namespace keytrim
