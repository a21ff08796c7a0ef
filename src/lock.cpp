// The run's lock on the request, and its waits for whatever holds it.
#include "lock.hpp"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <ctime>
#include <limits>

#include <fcntl.h>

namespace keytrim {
namespace {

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

Fault lock(int fd, std::uint64_t blocks, const std::function<void(Waiting)>& waiting)
{
    using Clock = std::chrono::steady_clock;
    using std::chrono::seconds;
    // A repair reads and writes the data of a request a few times, and
    // none of its holes: ntfs-3g, the slowest file system tried, repairs
    // 48 MiB in 1.5 s; a run is given ten seconds and one more for each MiB
    // the file holds, over twenty times that, and ten minutes at most,
    // whatever its blocks (which a FUSE driver reports as it likes) say.
    constexpr std::uint64_t most = 600;
    const std::uint64_t mib = std::min<std::uint64_t>(blocks >> 11, most - 10);
    const Clock::duration bound = seconds(10 + static_cast<std::int64_t>(mib));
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

}  // namespace keytrim
