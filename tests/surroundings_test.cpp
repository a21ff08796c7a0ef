// The program among what surrounds it: closed standard streams, a file-size
// limit, a full disk, a journal each of whose calls fails in turn as a full
// disk would make it fail, no journal to be had at all (a tail small enough
// to be held in memory is then rewritten, and no larger one), a sparse
// request on a tmpfs far smaller than its apparent size, and FIFOs and
// devices, with someone waiting on the other side of a FIFO. Each case
// checks the exit status, both output streams and every byte of the file
// afterwards. The suite Surroundings goes on in writers_test.cpp (other
// programs writing the request mid-run), media_test.cpp (removable media,
// remounts and other devices), ties_test.cpp (which file a journal is of,
// where the file system gives little to tell by) and turns_test.cpp (runs
// taking turns on a slow file system).
#include "call_log.hpp"
#include "core.hpp"
#include "model.hpp"
#include "mounts.hpp"
#include "record.hpp"
#include "support.hpp"
#include "trace.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/syscall.h>
#include <sys/sysmacros.h>
#include <time.h>
#include <unistd.h>

namespace {

namespace fs = std::filesystem;
using mounts::mount_btrfs;
using mounts::mount_tmpfs;
using mounts::Unmount;
using test::perror_line;
using test::read_file;
using test::Request;
using test::request;
using test::run;
using test::TempDir;
using test::write_file;

// What is in the folder: the request, and a journal or anything else left;
// the names of the file's extended attributes (an undo record is one).
using test::attributes;
using test::holds;
using test::listing;

// With a standard stream closed, the request must not be opened on it,
// where the program's messages would land in its first bytes. Each stream
// is closed for a run that prints to it, and all three for a repair.
TEST(Surroundings, ClosedStandardStreamsNeverReachTheRequest)
{
    struct Case {
        const char* what;
        std::vector<int> closed;
        std::string before;
        std::size_t apparent;       // grown to this size with a hole, if not 0
        std::size_t address_space;  // the run's limit, if not 0
        int status;
        std::string after;  // before the growth
        std::string inject{};
    };
    const auto fixed = request(200);
    const Case cases[] = {
        {"stderr closed, a request larger than the memory at hand",
         {2},
         "CN=x\nSPKAC=A B\n",
         256 << 20,
         128 << 20,
         0,
         "CN=x\nSPKAC=AB"},
        {"stdout closed, no marker", {1}, "CN=x\nemail=a b\n", 0, 0, 255, "CN=x\nemail=a b\n"},
        {"all three closed, a repair", {0, 1, 2}, fixed.broken, 0, 0, 0, fixed.repaired},
        {"all three closed, a run that fails once the request is open, and says so",
         {0, 1, 2},
         fixed.broken,
         0,
         0,
         EIO,
         fixed.broken,
         call_log::rule("fsync:1", "EIO")},
    };
    const TempDir dir;
    const auto path = dir / "req";
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
#if defined(__SANITIZE_ADDRESS__)
        if (c.address_space != 0) {
            std::printf("skipped under the sanitizers, which reserve more address space than "
                        "any limit leaves, so a closed stream is not checked with: %s\n",
                        c.what);
            continue;
        }
#endif
        write_file(path, c.before);
        if (c.apparent != 0)
            fs::resize_file(path, c.apparent);  // the rest reads as zeros
        const auto r =
            run({.argv = {"keytrim", path},
                 .env = c.inject.empty() ? std::vector<std::string>{} : test::injection(c.inject),
                 .address_space = c.address_space,
                 .closed = c.closed});
        EXPECT_EQ(r.signal, 0);
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, "");
        std::string after = c.after;
        if (c.apparent != 0)
            after.resize(c.apparent - (c.before.size() - c.after.size()), '\0');
        EXPECT_TRUE(holds(path, after));
    }
}

// A file-size limit below the request's size would stop the rewrite
// halfway, and one at its size leaves no room for an undo journal larger
// than the request: refused before a byte is written, and without the
// signal that a write past the limit raises (SIGXFSZ, left as callers have
// it, so that it would end the run). A limit at the size with a smaller
// record leaves room for the repair, which never grows the file.
TEST(Surroundings, FileSizeLimitIsHonoured)
{
    struct Case {
        const char* what;
        Request req;
        std::size_t limit;  // 0: the request's own size
        int status;
        bool repaired;
    };
    // All but the marker changes: a record of that, which must also say
    // where it goes, is larger than the file.
    const auto whole = request(100 << 10, 0, 0, "SPKAC=");
    const auto late = request(100 << 10, 60 << 10);  // the first 60 KiB stay
    const Case cases[] = {
        {"limit at half the size", request(100 << 10), 50 << 10, 27, false},
        {"limit at the size, the record larger", whole, 0, 27, false},
        {"limit at the size, the record smaller", late, 0, 0, true},
        {"limit past the record, short of its journal's header", whole, whole.broken.size() + 60,
         27, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const TempDir dir;
        const auto path = dir / "req";
        write_file(path, c.req.broken);
        const auto r = run(
            {.argv = {"keytrim", path}, .file_size = c.limit != 0 ? c.limit : c.req.broken.size()});
        EXPECT_EQ(r.signal, 0);
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, c.status == 0 ? "" : perror_line(EFBIG));
        EXPECT_TRUE(holds(path, c.repaired ? c.req.repaired : c.req.broken));
        EXPECT_EQ(listing(dir / "."), std::vector<std::string>{"req"});
        EXPECT_EQ(attributes(path), "");
    }
}

// Writes a new file at `path` until the file system has no room left for
// a single byte more: 0, or the errno that stopped it if not ENOSPC.
int fill(const fs::path& path)
{
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (fd < 0)
        return errno;
    const std::string chunk(1 << 20, 'x');
    int err = 0;
    // Twice: btrfs gives back some of what it had set aside at the flush.
    for (int round = 0; round < 2 && err == 0; ++round) {
        for (const std::size_t size : {std::size_t{1} << 20, std::size_t{4096}, std::size_t{1}}) {
            while (::write(fd, chunk.data(), size) > 0) {
            }
            if (errno != ENOSPC)
                err = errno;
        }
        ::fsync(fd);
    }
    ::close(fd);
    return err;
}

// Writes a file of `size` bytes at `path` and flushes it: room to be given
// back once the disk is full. 0, or the errno that stopped it.
int set_aside(const fs::path& path, std::size_t size)
{
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (fd < 0)
        return errno;
    const std::string bytes(size, 'x');
    const ssize_t n = ::write(fd, bytes.data(), size);
    int err = n < 0 ? errno : n != static_cast<ssize_t>(size) ? ENOSPC : 0;
    if (err == 0 && (::fsync(fd) != 0 || ::syncfs(fd) != 0))
        err = errno;
    ::close(fd);
    return err;
}

// What every user may take on the file system of `path` once its count
// holds still: synced, and its free space read again until three reads in
// a row agree, so that the run finds what was measured. A read that moves
// for ever is given as it was last.
std::uint64_t settled_room(const fs::path& path)
{
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return 0;
    std::uint64_t room = 0;
    for (int same = 0, reads = 0; same < 3 && reads < 100; ++reads) {
        ::syncfs(fd);
        struct statvfs vfs {};
        ::fstatvfs(fd, &vfs);
        const std::uint64_t now = std::uint64_t{vfs.f_bavail} * vfs.f_frsize;
        same = reads > 0 && now == room ? same + 1 : 0;
        room = now;
    }
    ::close(fd);
    return room;
}

// Gives back the room that set_aside took at `spare`, and removes it: the
// settled room then. The file is cut to nothing, which frees every extent
// of it on btrfs, where a cut partway through a file frees only the
// extents wholly past the cut (one that the cut goes through stays whole
// while any of it is in use), so that the room left would depend on how
// writeback happened to lay out the file.
std::uint64_t give_back(const fs::path& spare)
{
    const int fd = ::open(spare.c_str(), O_WRONLY | O_CLOEXEC);
    if (fd >= 0) {
        (void)!::ftruncate(fd, 0);
        ::fsync(fd);
        ::close(fd);
    }
    ::unlink(spare.c_str());
    return settled_room(spare.parent_path());
}

// The bytes a record of the repair of `req` takes, and the bytes its
// rewrite changes.
std::pair<std::size_t, std::size_t> record_and_rewrite(const Request& req)
{
    const std::size_t head = *whole::locate(req.broken);
    const std::size_t at = head + keytrim::first_change(std::string_view(req.broken).substr(head));
    return {keytrim::Encoded::header_size + (req.broken.size() - at) +
                keytrim::Encoded::trailer_size,
            req.repaired.size() - at};
}

// The free space that every user may take on the file system of `path`.
std::uint64_t free_room(const fs::path& path)
{
    struct statvfs st {};
    EXPECT_EQ(::statvfs(path.c_str(), &st), 0) << path;
    return static_cast<std::uint64_t>(st.f_bavail) * st.f_frsize;
}

// The figures of a run's line about too little room, "F bytes free, N
// needed", or nothing when `err` is not that line about `path`.
std::optional<std::pair<std::uint64_t, std::uint64_t>> room_told(const std::string& err,
                                                                 const fs::path& path)
{
    const std::string start = "keytrim: " + path.string() +
                              ": too little free space on its file system: ";
    const std::string end = " needed; nothing written\n";
    if (!err.starts_with(start) || !err.ends_with(end))
        return std::nullopt;
    unsigned long long free = 0;
    unsigned long long needed = 0;
    char rest = 0;
    const std::string figures = err.substr(start.size(), err.size() - start.size() - end.size());
    if (std::sscanf(figures.c_str(), "%llu bytes free, %llu%c", &free, &needed, &rest) != 2)
        return std::nullopt;
    return std::pair{free, needed};
}

// The request written first, then the disk filled with another file, to
// the last byte or leaving a little room, set aside before the filler and
// given back after it: more than the record takes, less than the record
// and the rewrite, checked once the file system has settled. A run needs
// room for its record and for what it adds to the request: nothing, where
// an overwrite takes the blocks the file has (tmpfs), which it then
// repairs; the bytes it writes, where even an overwrite takes fresh blocks
// (btrfs). Where the room is short, the run fails before a byte is written,
// says how much room there is and how much it needs, and leaves the
// request, its folder and its attributes as they were. As root and as
// another user, since root may take blocks no one else may. On btrfs: a
// request larger than what is left, whose record goes to a journal, and a
// small one, whose record fits in an attribute but whose new bytes find no
// room.
TEST(Surroundings, FullDiskLeavesTheRequestAsItWas)
{
    if (const auto& why = test::closed_to_others(); !why.empty())
        GTEST_SKIP() << why;
    struct Case {
        const char* what;
        const char* fs;
        Request req;
        std::size_t room;
        bool repaired;
    };
    const Case cases[] = {
        {"a full btrfs, a 1 MiB request", "btrfs", request(1 << 20), 0, false},
        {"a full btrfs, a small request", "btrfs", request(200), 0, false},
        {"a full tmpfs, a 1 MiB request", "tmpfs", request(1 << 20), 0, false},
        {"a btrfs with room for the record only, a 1 MiB request", "btrfs", request(1 << 20),
         3 << 19, false},
        {"a tmpfs with room for the record only, a 1 MiB request", "tmpfs", request(1 << 20),
         3 << 19, true},
    };
    std::vector<std::string> skipped;
    std::size_t tried = 0;
    for (const auto& c : cases) {
        for (const bool unprivileged : {false, true}) {
            if (c.room == 0 && unprivileged)
                continue;
            SCOPED_TRACE(std::string(c.what) + (unprivileged ? ", as nobody" : ", as root"));
            ++tried;
            const TempDir dir;
            const auto mnt = dir / "mnt";
            const auto why = c.fs == std::string("btrfs") ? mount_btrfs(dir / "image", mnt)
                                                          : mount_tmpfs(mnt, "4m");
            if (!why.empty()) {
                skipped.push_back(std::string(c.what) + ": " + why);
                continue;
            }
            const Unmount unmount(mnt);
            ASSERT_EQ(::chmod(mnt.c_str(), 0777), 0);
            const auto path = mnt / "req";
            write_file(path, c.req.broken);
            ASSERT_EQ(::chown(path.c_str(), 65534, 65534), 0);
            ASSERT_EQ(set_aside(mnt / "spare", c.room), 0);
            ASSERT_EQ(fill(mnt / "filler"), 0);
            const auto room = give_back(mnt / "spare");
            if (c.room != 0) {
                const auto [record, rewrite] = record_and_rewrite(c.req);
                ASSERT_GT(room, record) << "no room for the record";
                ASSERT_LT(room, record + rewrite) << "room for the rewrite";
            }
            const auto free = free_room(mnt);
            const auto r = run({.argv = {"keytrim", path}, .unprivileged = unprivileged});
            EXPECT_EQ(r.signal, 0);
            EXPECT_EQ(r.out, "");
            if (c.repaired) {
                EXPECT_EQ(test::misrepair(r, path, c.req.repaired), "");
                continue;
            }
            EXPECT_EQ(r.status, 28);
            const auto told = room_told(r.err, path);
            ASSERT_TRUE(told) << r.err;
            EXPECT_EQ(told->first, free);
            EXPECT_LT(told->first, told->second);
            EXPECT_TRUE(holds(path, c.req.broken));
            EXPECT_EQ(listing(mnt), (std::vector<std::string>{"filler", "req"}));
            EXPECT_EQ(attributes(path), "");
        }
    }
    if (skipped.size() == tried)
        GTEST_SKIP() << "a full disk is not checked: " << skipped.front();
    for (const auto& s : skipped)
        std::printf("skipped, so not checked: %s\n", s.c_str());
}

// At the edge of the room a run needs, on a tmpfs: one block short, the run
// refuses, saying both figures, and writes nothing; with exactly the room
// it says it needs, it repairs the request. A request whose record is a
// journal, and one whose record fits in the attribute.
TEST(Surroundings, RoomIsCountedAsARunNeedsIt)
{
    for (const std::size_t size : {std::size_t{1} << 20, std::size_t{2000}}) {
        SCOPED_TRACE(size);
        const TempDir dir;
        const auto mnt = dir / "mnt";
        if (const auto why = mount_tmpfs(mnt, "4m"); !why.empty())
            GTEST_SKIP() << why << ": the room a run needs is not checked";
        const Unmount unmount(mnt);
        const auto req = request(size, 64, 3);
        const auto path = mnt / "req";
        write_file(path, req.broken);
        // What the run needs, as it says when there is no room at all.
        ASSERT_EQ(fill(mnt / "filler"), 0);
        const auto full = run({.argv = {"keytrim", path}});
        const auto told = room_told(full.err, path);
        ASSERT_TRUE(told) << full.err;
        const std::uint64_t needed = told->second;
        ASSERT_GT(needed, 0U);
        for (const bool short_by_a_block : {true, false}) {
            SCOPED_TRACE(short_by_a_block ? "a block short" : "exactly enough");
            // The filler cut back until the room left is what is wanted.
            const std::uint64_t want = needed - (short_by_a_block ? 4096 : 0);
            fs::remove(mnt / "filler");
            ASSERT_GE(free_room(mnt), want);
            ASSERT_EQ(set_aside(mnt / "spare", static_cast<std::size_t>(want)), 0);
            ASSERT_EQ(fill(mnt / "filler"), 0);
            static_cast<void>(give_back(mnt / "spare"));
            ASSERT_EQ(free_room(mnt), want);
            const auto r = run({.argv = {"keytrim", path}});
            if (short_by_a_block) {
                EXPECT_EQ(r.status, 28);
                const auto again = room_told(r.err, path);
                ASSERT_TRUE(again) << r.err;
                EXPECT_EQ(again->first, want);
                EXPECT_EQ(again->second, needed);
                EXPECT_TRUE(holds(path, req.broken));
                EXPECT_EQ(attributes(path), "");
            } else {
                EXPECT_EQ(test::misrepair(r, path, req.repaired), "");
            }
            EXPECT_EQ(listing(mnt), (std::vector<std::string>{"filler", "req"}));
        }
    }
}

// The open of a journal in a traced run.
trace::Line journal_open(const std::vector<trace::Line>& lines)
{
    const auto it = std::find_if(lines.begin(), lines.end(), [](const trace::Line& l) {
        return l.kind == "open" && fs::path(l.path).filename().string().find(
                                       keytrim::journal_suffix) != std::string::npos;
    });
    if (it == lines.end())
        throw std::runtime_error("the trace holds no open of a journal");
    return *it;
}

// The undo journal of a large request is what a full disk stops first:
// each of its calls fails in turn, and each time the run reports it, the
// request is as it was and no journal is left beside it.
TEST(Surroundings, FailedJournalLeavesNothingBehind)
{
    struct Case {
        std::string rule;
        int err;
    };
    const auto req = request(100 << 10);
    const TempDir dir;
    const auto work = dir / "work";
    ASSERT_EQ(::mkdir(work.c_str(), 0755), 0);
    const auto path = work / "req";
    // From the trace of a plain run: the journal's open, writes (its
    // header, the record's header and its trailer), copy of the tail,
    // flush and close, and the open and flush of its folder.
    write_file(path, req.broken);
    const auto plain = test::traced_run(path);
    ASSERT_TRUE(holds(path, req.repaired));
    const auto& lines = plain.lines;
    const trace::Line opened = journal_open(lines);
    const trace::Id& journal = opened.id;
    const trace::Id folder = trace::id_of(work);
    const auto on = [](const char* kind, const trace::Id& file) {
        return [kind, file](const trace::Line& l) { return l.kind == kind && l.id == file; };
    };
    const auto since = trace::after(lines, opened.call);
    std::vector<Case> cases = {
        {call_log::rule(opened.call, "ENOSPC"), ENOSPC},
        {call_log::rule(trace::first(since, on("open", folder), "open of the folder"), "EIO"), EIO},
    };
    for (const auto& l : lines)
        if (on("write", journal)(l))
            cases.push_back({call_log::rule(l.call, "ENOSPC"), ENOSPC});
    cases.push_back(
        {call_log::rule(trace::first(lines, on("copy", journal), "copy to the journal"), "ENOSPC"),
         ENOSPC});
    cases.push_back(
        {call_log::rule(trace::first(lines, on("sync", journal), "flush of the journal"), "EIO"),
         EIO});
    cases.push_back(
        {call_log::rule(trace::first(since, on("sync", folder), "flush of the folder"), "EIO"),
         EIO});
    cases.push_back(
        {call_log::rule(trace::first(lines, on("close", journal), "close of the journal"), "EIO"),
         EIO});
    const auto log = dir / "log";
    for (const auto& c : cases) {
        SCOPED_TRACE(c.rule);
        write_file(path, req.broken);
        write_file(log, "");
        const auto r = test::run_injected(path, c.rule, log);
        EXPECT_TRUE(call_log::fired(read_file(log), c.rule));
        EXPECT_EQ(r.signal, 0);
        EXPECT_EQ(test::misrefusal(r, path, c.err, perror_line(c.err), req.broken), "");
        EXPECT_EQ(listing(work), std::vector<std::string>{"req"});
    }
}

// Where no record can be kept, the old tail is held in memory, to be put
// back should a write fail: a tail no larger than memory may hold is
// repaired without a record, and a larger one refused before anything is
// written.
TEST(Surroundings, WithoutARecordOnlyATailHeldInMemoryIsRewritten)
{
    const TempDir dir;
    const auto work = dir / "work";
    ASSERT_EQ(::mkdir(work.c_str(), 0755), 0);
    const auto path = work / "req";
    const auto req = request(100 << 10);
    // The journal's open, from the trace of a plain run, refused.
    write_file(path, req.broken);
    const std::string no_journal = call_log::rule(journal_open(test::traced_run(path).lines).call,
                                                  "EACCES");
    write_file(path, req.broken);
    auto r = test::run_injected(path, no_journal);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out + r.err, "");
    EXPECT_EQ(read_file(path), req.repaired);
    EXPECT_EQ(listing(work), std::vector<std::string>{"req"});

    // A write that fails halfway is undone from the tail held in memory.
    write_file(path, req.broken);
    r = test::run_injected(path, no_journal + "," + call_log::rule("write:1", "short") + "," +
                                     call_log::rule("write:2", "EIO"));
    EXPECT_EQ(test::misrefusal(r, path, EIO, perror_line(EIO), req.broken), "");
    EXPECT_EQ(listing(work), std::vector<std::string>{"req"});

    std::string large = "CN=x\nSPKAC=A B\n";
    write_file(path, large);
    fs::resize_file(path, 8 << 20);
    large.resize(8 << 20, '\0');
    r = test::run_injected(path, no_journal);
    EXPECT_EQ(test::misrefusal(r, path, ENOMEM,
                               "keytrim: " + path.string() +
                                   ": no undo record can be kept for it here, and a change of "
                                   "over 4 MiB is not made without one; nothing written\n",
                               large),
              "");
    EXPECT_EQ(listing(work), std::vector<std::string>{"req"});
    EXPECT_EQ(test::record_left(path), "");

    // At the edge: a tail of exactly 4 MiB is rewritten, as a run with a
    // record rewrites it, and one a byte longer is refused.
    const std::string head = "CN=x\nSPKAC=A";  // the first change is the space after it
    for (const std::size_t tail : {std::size_t{4} << 20, (std::size_t{4} << 20) + 1}) {
        SCOPED_TRACE(tail);
        const std::string broken = head + " " + std::string(tail - 2, 'B') + "\n";
        write_file(path, broken);
        r = test::run_injected(path, no_journal);
        if (tail == std::size_t{4} << 20) {
            EXPECT_EQ(test::misrepair(r, path, head + std::string(tail - 2, 'B') + "\n"), "");
        } else {
            EXPECT_EQ(r.status, ENOMEM);
            EXPECT_TRUE(holds(path, broken));
        }
        EXPECT_EQ(listing(work), std::vector<std::string>{"req"});
    }
}

// A journal keeps the holes of the request's tail, and the room looked for
// is what the tail's data takes: a request of 32 MiB, nearly all of it a
// hole in its value, on a tmpfs of 4 MiB, where a journal of its apparent
// size could never be written. A run killed before its cut leaves a
// journal of a few blocks, and the next run puts the request back and
// repairs it, its hole still a hole but for the page its end moves into.
TEST(Surroundings, JournalKeepsTheHolesOfASparseRequest)
{
    const TempDir dir;
    const auto mnt = dir / "mnt";
    if (const auto why = mount_tmpfs(mnt, "4m"); !why.empty())
        GTEST_SKIP() << why << ": the journal of a sparse request is not checked";
    const Unmount unmount(mnt);
    const std::string head = "CN=x\nSPKAC=A B";
    const std::string end = "C D\n";
    const std::size_t end_at = 32 << 20;
    const auto path = mnt / "req";
    {
        const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(::pwrite(fd, head.data(), head.size(), 0), static_cast<ssize_t>(head.size()));
        ASSERT_EQ(::pwrite(fd, end.data(), end.size(), end_at), static_cast<ssize_t>(end.size()));
        ASSERT_EQ(::close(fd), 0);
    }
    const auto blocks = [](const fs::path& p) {
        struct stat st {};
        return ::stat(p.c_str(), &st) == 0 ? st.st_blocks : -1;
    };
    const auto before = blocks(path);
    ASSERT_LT(before, 64);

    EXPECT_EQ(test::run_injected(path, call_log::rule("ftruncate:1", "SIGKILL")).signal, SIGKILL);
    const auto left = test::journals(path);
    ASSERT_EQ(left.size(), 1U);
    EXPECT_LT(blocks(left[0]), 64) << "the journal filled the hole";

    const auto r = test::run({.argv = {"keytrim", path}});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out + r.err, "");
    std::string want(end_at - 1, '\0');  // the two spaces gone
    want.replace(0, 13, "CN=x\nSPKAC=AB");
    want += "CD\n";
    EXPECT_TRUE(holds(path, want));
    EXPECT_LT(blocks(path), 64) << "the repair filled the hole";
    EXPECT_EQ(listing(mnt), std::vector<std::string>{"req"});
}

// A failure partway through the rewrite is undone without filling a hole:
// a 64 MiB request on a tmpfs of 4 MiB, with a hole before its value and
// one of 1 MiB inside it, which the repair shifts by a byte. Only the
// blocks beside the holes change, so there is room for them and for their
// journal, and the file is put back byte for byte in no more blocks than
// it had.
TEST(Surroundings, UndoneRewriteKeepsTheHolesOfASparseRequest)
{
    const TempDir dir;
    const auto mnt = dir / "mnt";
    if (const auto why = mount_tmpfs(mnt, "4m"); !why.empty())
        GTEST_SKIP() << why << ": undoing a rewrite of a sparse request is not checked";
    const Unmount unmount(mnt);

    const off_t value_at = 63 << 20;
    const std::string head = "CN=sparse\n";
    const std::string before_hole = "SPKAC=AB CD";
    const std::string after_hole = "EF\r\n";
    const off_t after_at = value_at + static_cast<off_t>(before_hole.size()) + (1 << 20);
    std::string broken(static_cast<std::size_t>(after_at) + after_hole.size(), '\0');
    broken.replace(0, head.size(), head);
    broken.replace(static_cast<std::size_t>(value_at), before_hole.size(), before_hole);
    broken.replace(static_cast<std::size_t>(after_at), after_hole.size(), after_hole);

    const auto path = mnt / "req";
    const auto log = dir / "log";
    const auto plant = [&] {
        ::unlink(path.c_str());
        const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
        ASSERT_GE(fd, 0);
        for (const auto& [bytes, at] : {std::pair{head, off_t{0}}, std::pair{before_hole, value_at},
                                        std::pair{after_hole, after_at}})
            ASSERT_EQ(::pwrite(fd, bytes.data(), bytes.size(), at),
                      static_cast<ssize_t>(bytes.size()));
        ASSERT_EQ(::close(fd), 0);
    };

    struct Case {
        const char* what;
        std::string rules;  // the last one is the failure, which must be reached
    };
    // From the trace of a plain run: the request's writes are the block
    // before the inner hole and the one after it; the write after a short
    // one is only made because it came up short.
    plant();
    const auto plain = test::traced_run(path);
    ASSERT_EQ(plain.result.status, 0);
    const trace::Id id = trace::id_of(path);
    const std::string past_hole = trace::last(
        plain.lines, [&](const trace::Line& l) { return l.kind == "write" && l.id == id; },
        "write to the request");
    const Case cases[] = {
        {"the write after the hole fails halfway",
         call_log::rule(past_hole, "short") + "," +
             call_log::rule("write", trace::ordinal(past_hole) + 1, "EIO")},
        {"the cut fails after every write", call_log::rule(trace::cut(plain.lines), "EIO")},
        {"the flush fails after the cut",
         call_log::rule(trace::flush_after_cut(plain.lines), "EIO")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        plant();
        struct stat st {};
        ASSERT_EQ(::stat(path.c_str(), &st), 0);
        const auto blocks = st.st_blocks;
        ASSERT_LT(blocks, 64);  // three pages: the rest are holes

        write_file(log, "");
        const auto r = test::run_injected(path, c.rules, log);
        EXPECT_TRUE(call_log::fired(read_file(log), c.rules.substr(c.rules.rfind(',') + 1)));
        EXPECT_EQ(r.signal, 0);
        // And no line saying it was not restored.
        EXPECT_EQ(test::misrefusal(r, path, 5, perror_line(EIO), broken), "");
        ASSERT_EQ(::stat(path.c_str(), &st), 0);
        EXPECT_EQ(st.st_blocks, blocks);
        EXPECT_EQ(listing(mnt), std::vector<std::string>{"req"});
    }
}

// Whether the process is asleep in an open call, as /proc tells of a
// process blocked in a system call. Asked for a while, as a child is seen
// there only once it has got that far; a process that an open let go is
// never seen there again.
bool waiting_in_open(pid_t pid)
{
    const std::string syscall = "/proc/" + std::to_string(pid) + "/syscall";
    const std::string openat = std::to_string(SYS_openat) + " ";
    for (int i = 0; i < 5000; ++i) {
        std::string now;
        try {
            now = read_file(syscall);
        } catch (const std::exception&) {
            return false;  // gone
        }
        if (now.starts_with(openat))
            return true;
        const timespec ms{0, 1000000};
        ::nanosleep(&ms, nullptr);
    }
    return false;
}

std::string read_all(int fd)
{
    std::string bytes;
    char buf[256];
    for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) != 0;) {
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            break;
        bytes.append(buf, static_cast<std::size_t>(n));
    }
    return bytes;
}

void expect_not_regular(const std::string& path, const test::Result& r)
{
    EXPECT_EQ(r.signal, 0);
    EXPECT_EQ(r.status, 22);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "keytrim: " + path + ": not a regular file\n");
}

const std::string fifo_data = "written through the FIFO\n";

// Someone waiting on the other side of a FIFO goes on waiting, and then
// gets what is sent: a run that opened the FIFO would let a waiting writer
// go with no one there to read its data, and a waiting reader go to an
// early end of file. So too when a regular file given to the run is
// swapped for the FIFO after the run has looked at it, as whoever may
// write the folder can: held at its open, the run opens and repairs the
// file it looked at, kept here by a second name, and never the FIFO.
TEST(Surroundings, FifoWithSomeoneWaitingIsLeftWaiting)
{
    for (const auto& [writer, swapped] : {std::pair{true, false}, std::pair{false, false},
                                          std::pair{true, true}, std::pair{false, true}}) {
        SCOPED_TRACE(std::string(writer ? "a writer waiting" : "a reader waiting") +
                     (swapped ? ", swapped in after the run looked" : ""));
        const TempDir dir;
        const std::string fifo = dir / "fifo";
        ASSERT_EQ(::mkfifo(fifo.c_str(), 0644), 0);
        int got[2];
        ASSERT_EQ(::pipe2(got, O_CLOEXEC), 0);
        const pid_t pid = ::fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            // A reader sends what it read back to the test through the pipe.
            const int fd = ::open(fifo.c_str(), writer ? O_WRONLY : O_RDONLY);
            if (fd < 0)
                ::_exit(1);
            const std::string bytes = writer ? fifo_data : read_all(fd);
            const int to = writer ? fd : got[1];
            ::_exit(::write(to, bytes.data(), bytes.size()) == static_cast<ssize_t>(bytes.size())
                        ? 0
                        : 1);
        }
        ::close(got[1]);
        test::Child other(pid);
        ASSERT_TRUE(waiting_in_open(other.pid()));

        std::string at = fifo;
        if (swapped) {
            // The open after the walk's is the request's, once the walk
            // has looked at it.
            at = dir / "req";
            write_file(at, "CN=x\nSPKAC=A B\n");
            fs::create_hard_link(at, dir / "kept");
            const std::string log = dir / "log";
            const std::string release = dir / "release";
            write_file(log, "");
            const std::string open = call_log::logged("open",
                                                      static_cast<int>(test::names_in(at) + 2));
            test::Launch launch{.argv = {"keytrim", at},
                                .env = test::injection(call_log::rule(open, "hold"), log)};
            launch.env.push_back("KEYTRIM_INJECT_RELEASE=" + release);
            auto running = test::start(launch);
            const bool held = call_log::wait_for_hold(log, open);
            if (held)
                fs::rename(fifo, at);
            write_file(release, "");
            const auto r = test::finish(std::move(running));
            ASSERT_TRUE(held) << read_file(log);
            EXPECT_EQ(r.status, 0);
            EXPECT_EQ(r.out + r.err, "");
            EXPECT_EQ(read_file(dir / "kept"), "CN=x\nSPKAC=AB\n");
        } else {
            expect_not_regular(at, run({.argv = {"keytrim", at}}));
        }
        ASSERT_TRUE(waiting_in_open(other.pid())) << "the run let it go";

        const int fd = ::open(at.c_str(), (writer ? O_RDONLY : O_WRONLY) | O_CLOEXEC);
        ASSERT_GE(fd, 0);
        if (writer) {
            EXPECT_EQ(read_all(fd), fifo_data);
            ::close(fd);
        } else {
            ASSERT_EQ(::write(fd, fifo_data.data(), fifo_data.size()),
                      static_cast<ssize_t>(fifo_data.size()));
            ::close(fd);
            EXPECT_EQ(read_all(got[0]), fifo_data);
        }
        ::close(got[0]);
        EXPECT_EQ(other.wait(), 0);
    }
}

// A device the user may not open is still not a regular file: refused for
// its kind (22), not by an open it never makes (13).
TEST(Surroundings, DeviceItMayNotOpenIsNotARegularFile)
{
    if (!test::is_root())
        GTEST_SKIP() << "making a device node and running as another user need root: a "
                        "device the user may not open is not checked";
    if (const auto& why = test::closed_to_others(); !why.empty())
        GTEST_SKIP() << why;
    const TempDir dir;
    const std::string dev = dir / "null";
    if (::mknod(dev.c_str(), S_IFCHR | 0600, ::makedev(1, 3)) != 0)
        GTEST_SKIP() << "cannot make a device node here (" << std::strerror(errno)
                     << "): a device the user may not open is not checked";
    expect_not_regular(dev, run({.argv = {"keytrim", dev}, .unprivileged = true}));
    struct stat st {};
    ASSERT_EQ(::stat(dev.c_str(), &st), 0);
    EXPECT_TRUE(S_ISCHR(st.st_mode));
    EXPECT_EQ(st.st_rdev, ::makedev(1, 3));
}

}  // namespace
