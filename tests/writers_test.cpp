// Another program writes the request while a run is at it: the run is held
// by the injector at one of its calls (the last look before its write, the
// flush that stores its undo record, a write or the cut of its rewrite)
// while the other program appends to the file, cuts it short or rewrites
// it in place, and is then let go. The run gives way with 11 and says so,
// puts back only what it wrote where the other did not, and leaves no
// record: the file is what the other program made of it, on the disk.
// These tests are of the suite Surroundings (see surroundings_test.cpp).
#include "call_log.hpp"
#include "core.hpp"
#include "mounts.hpp"
#include "support.hpp"
#include "trace.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

namespace {

namespace fs = std::filesystem;
using test::read_file;
using test::Request;
using test::request;
using test::run;
using test::TempDir;
using test::write_file;

// What is in the folder: the request, and a journal or anything else left;
// the names of the file's extended attributes (an undo record is one).
using test::attributes;
using test::listing;

// What a run says of a request that another program changed under it.
std::string changed(const fs::path& path)
{
    return "keytrim: " + path.string() + ": changed while being repaired\n";
}

// Runs `keytrim PATH` in the folder `dir`, logged to dir/log (and traced to
// `traced`, if named), held at the call `at` (either spelling, see
// call_log.hpp), while another program makes `change`, then let go: the
// run, once it has ended, and whether it was held.
std::pair<test::Result, bool> held_run(const fs::path& dir, const fs::path& path,
                                       const std::string& at, const std::function<void()>& change,
                                       const std::string& traced = {})
{
    const auto log = dir / "log";
    const auto release = dir / "release";
    test::Launch launch{.argv = {"keytrim", path},
                        .env = test::injection(call_log::rule(at, "hold"), log, traced)};
    launch.env.push_back("KEYTRIM_INJECT_RELEASE=" + release.string());
    auto running = test::start(launch);
    const bool held = call_log::wait_for_hold(log, at);
    if (held)
        change();
    write_file(release, "");
    return {test::finish(std::move(running)), held};
}

// A run on `req` held at its check while another program changes it.
void changed_before_the_store(const test::Request& req)
{
    const std::string line = "challengePassword=late\n";
    std::string overwritten = req.broken;
    overwritten.replace(3, 4, "Late");
    struct Case {
        const char* what;
        std::function<void(const fs::path&)> change;
        std::string after;
    };
    const Case cases[] = {
        {"a line appended",
         [&](const fs::path& p) {
             const int fd = ::open(p.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
             ASSERT_EQ(::write(fd, line.data(), line.size()), static_cast<ssize_t>(line.size()));
             ::close(fd);
         },
         req.broken + line},
        {"the file cut short", [](const fs::path& p) { ASSERT_EQ(::truncate(p.c_str(), 16), 0); },
         req.broken.substr(0, 16)},
        {"bytes overwritten, the length kept",
         [](const fs::path& p) {
             const int fd = ::open(p.c_str(), O_WRONLY | O_CLOEXEC);
             ASSERT_EQ(::pwrite(fd, "Late", 4, 3), 4);
             ::close(fd);
         },
         overwritten},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const TempDir dir;
        const auto path = dir / "req";
        const auto log = dir / "log";
        write_file(path, req.broken);
        // An old modification time: any write now gives the file a new one,
        // however coarse the clock.
        const timespec old_times[2] = {{1000000000, 0}, {1000000000, 0}};
        ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), old_times, 0), 0);
        write_file(log, "");

        // The fstats after the walk's are the look for an undo record, the
        // load's, and the check.
        const std::string check = call_log::logged("fstat",
                                                   static_cast<int>(test::names_in(path) + 3));
        const auto [r, held] = held_run(dir / ".", path, check, [&] { c.change(path); });
        ASSERT_TRUE(held) << read_file(log);

        const std::string calls = read_file(log);
        EXPECT_LT(call_log::index_of(calls, "read:1"), call_log::index_of(calls, check, "held"));
        EXPECT_EQ(call_log::count(calls, "write"), 0U) << calls;
        EXPECT_EQ(call_log::count(calls, "setxattr"), 0U) << calls;
        EXPECT_EQ(r.signal, 0);
        EXPECT_EQ(test::misrefusal(r, path, 11, changed(path), c.after), "");
        EXPECT_EQ(attributes(path), "");
        EXPECT_EQ(listing(dir / "."), (std::vector<std::string>{"log", "release", "req"}));
    }
}

// Another program writes to the request while the run is held between its
// read and its write, at the fstat that checks the file is still as read:
// the run gives way, writes nothing, and the file is what the other left;
// for a record in the attribute and for one in a journal, which would
// otherwise copy the other program's bytes and not read back.
TEST(Surroundings, AnotherWritersChangeIsKept)
{
    for (const std::size_t size : {200, 70 << 10})
        changed_before_the_store(request(size));
}
// The first call of the kind `call` that a run logged in `log` made once
// its undo record, or its journal's mark, was set on the request, as
// "CALL N": the first flush then makes the record durable, and the first
// write is the rewrite's.
std::string after_record(const std::string& log, const std::string& call)
{
    const auto made = call_log::calls(log);
    const auto set = std::find_if(made.begin(), made.end(), [](const call_log::Line& l) {
        return l.name == "setxattr" && l.n == 1;
    });
    const auto at = set == made.end() ? set : std::find_if(set + 1, made.end(), [&](const auto& l) {
        return l.name == call;
    });
    if (at == made.end())
        return "no " + call + " after a record in the log";
    return at->call();
}

// Another program changes the request while the run is held past the
// storing of its undo record, where only the modification time or the
// reads tell: it overwrites bytes of the value, keeping the length, at the
// flush that stores the record, in the attribute or, for a large one, as
// a journal; or it cuts the file short at the first write of a value of
// four chunks, past what the run has read, so that a later read comes up
// short. The run gives way with 11 and leaves the file as the other
// program made it: what the run wrote is put back up to a cut and never
// past it, and no record is left.
TEST(Surroundings, AnotherWritersChangeAfterTheRecordIsKept)
{
    const auto small = request(200);
    const auto large = request(70 << 10);
    const auto chunks = request(1 << 20);
    const std::size_t cut = chunks.broken.size() / 4 * 3;
    // "Late" over the last four bytes of the value, before its CR LF.
    const auto late = [](std::string bytes) { return bytes.replace(bytes.size() - 6, 4, "Late"); };
    const auto overwrite = [](const fs::path& p) {
        const int fd = ::open(p.c_str(), O_WRONLY | O_CLOEXEC);
        ASSERT_EQ(::pwrite(fd, "Late", 4, static_cast<off_t>(fs::file_size(p) - 6)), 4);
        ::close(fd);
    };
    struct Case {
        const char* what;
        const Request& req;
        const char* held;  // the kind of call held: its first once the record is set
        std::function<void(const fs::path&)> change;
        std::string after;
    };
    const Case cases[] = {
        {"bytes overwritten as a record in the attribute is stored", small, "fsync", overwrite,
         late(small.broken)},
        {"bytes overwritten as a journal is stored", large, "fsync", overwrite, late(large.broken)},
        {"the file cut short mid-rewrite", chunks, "write",
         [&](const fs::path& p) { ASSERT_EQ(::truncate(p.c_str(), static_cast<off_t>(cut)), 0); },
         chunks.broken.substr(0, cut)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const TempDir dir;
        const auto path = dir / "req";
        const auto log = dir / "log";
        write_file(path, c.req.broken);
        write_file(log, "");
        ASSERT_EQ(run({.argv = {"keytrim", path}, .env = test::injection("", log)}).status, 0);
        const std::string at = after_record(read_file(log), c.held);

        write_file(path, c.req.broken);
        // An old modification time: the other program's write gives the
        // file a new one, however coarse the clock.
        const timespec old_times[2] = {{1000000000, 0}, {1000000000, 0}};
        ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), old_times, 0), 0);
        write_file(log, "");
        const auto [r, held] = held_run(dir / ".", path, at, [&] { c.change(path); });
        ASSERT_TRUE(held) << read_file(log);
        EXPECT_EQ(r.signal, 0);
        EXPECT_EQ(test::misrefusal(r, path, 11, changed(path), c.after), "");
        EXPECT_EQ(attributes(path), "");
        EXPECT_EQ(listing(dir / "."), (std::vector<std::string>{"log", "release", "req"}));
    }
}

// Where a run's rewrite of the request can be held, as the calls in its
// log ("CALL N") right before them: each of its writes to the request,
// those that follow the last attribute set (the record stored, or its
// journal's mark), and its cut.
struct Rewrite {
    std::vector<std::string> writes;
    std::string cut;
};
Rewrite rewrite_of(const std::string& log)
{
    const auto calls = call_log::calls(log);
    const auto stored = std::find_if(calls.rbegin(), calls.rend(),
                                     [](const call_log::Line& l) { return l.name == "setxattr"; });
    Rewrite rewrite;
    for (auto i = stored.base(); i != calls.end() && rewrite.cut.empty(); ++i) {
        if (i->name == "write")
            rewrite.writes.push_back((i - 1)->call());
        else if (i->name == "ftruncate")
            rewrite.cut = (i - 1)->call();
    }
    return rewrite;
}

// The run's writes to `file` in `events` that are not on the disk by the
// time its record goes (the journal unlinked, or the attribute removed).
std::string unflushed(const std::vector<trace::Event>& events, const trace::Id& file,
                      const trace::Id& folder)
{
    const auto drop = std::find_if(events.begin(), events.end(), [&](const trace::Event& e) {
        return e.kind == trace::Event::unlink ||
               (e.kind == trace::Event::remove_attribute && e.file == file);
    });
    const auto k = static_cast<std::size_t>(drop - events.begin());
    std::string wrong;
    for (std::size_t i = 0; i < k; ++i)
        if (events[i].kind == trace::Event::write && events[i].file == file &&
            !trace::durable(events, i, k, folder))
            wrong += trace::describe(events[i]) + "; ";
    return wrong;
}

// Another program rewrites the request in place, keeping its length (as
// rsync --inplace or dd conv=notrunc do), through its own descriptor, while
// the run rewrites it a chunk at a time: held right before one of its
// writes or its cut, the run sees the change at its next look, puts back
// the old bytes only where it wrote and the other did not, and ends with
// 11. The file is the other program's version, whole, whether it wrote it
// all or only the blocks that differ, ahead of the read point or behind it
// in what the run has written, and on the disk before the record goes,
// which is not left. The file system's times must tell a write after a
// look (Linux 6.13's multigrain timestamps).
// Whether a write right after a look, by another descriptor, gives the
// file new times on the file system of `dir`, as the run's looks need.
bool times_tell_a_write_after_a_look(const fs::path& dir)
{
    const auto path = dir / "probe";
    write_file(path, "ab");
    const int mine = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
    const int theirs = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
    struct stat seen {};
    struct stat now {};
    const bool told =
        mine >= 0 && theirs >= 0 && ::pwrite(mine, "c", 1, 0) == 1 && ::fstat(mine, &seen) == 0 &&
        ::pwrite(theirs, "d", 1, 1) == 1 && ::fstat(mine, &now) == 0 &&
        (now.st_ctim.tv_sec != seen.st_ctim.tv_sec || now.st_ctim.tv_nsec != seen.st_ctim.tv_nsec);
    ::close(mine);
    ::close(theirs);
    fs::remove(path);
    return told;
}

TEST(Surroundings, AnotherWritersRewriteInPlaceIsKept)
{
    if (const TempDir probe; !times_tell_a_write_after_a_look(probe / ""))
        GTEST_SKIP() << "this kernel's times here do not tell a write right after a look "
                        "(multigrain timestamps, Linux 6.13): another program's rewrite in "
                        "place is not checked";
    const auto req = request(1 << 20);
    const std::string theirs = request(1 << 20, 64, 7).broken;  // as long
    const std::size_t blocks = req.broken.size() / 4096 * 4096;
    const std::size_t ahead = blocks - 8192;  // not read until the last chunks
    const std::size_t behind = 8192;          // written by the first chunk
    std::string ahead_changed = req.broken;
    ahead_changed.replace(ahead, 4096, theirs, ahead, 4096);
    std::string behind_changed = req.broken;
    behind_changed.replace(behind, 4096, theirs, behind, 4096);
    const std::vector<std::pair<std::size_t, std::size_t>> whole = {{0, theirs.size()}};

    // Where to hold: a first run, only logged, of the same request at a
    // path as long.
    Rewrite points;
    {
        const TempDir dir;
        const auto path = dir / "req";
        const auto log = dir / "log";
        write_file(path, req.broken);
        const auto r = test::run_injected(path, "", log);
        ASSERT_EQ(r.status, 0) << r.err;
        points = rewrite_of(read_file(log));
        ASSERT_GE(points.writes.size(), 3U) << read_file(log);
        ASSERT_NE(points.cut, "");
    }
    const std::string first = points.writes.front();
    const std::string middle = points.writes[points.writes.size() / 2];
    const std::string last = points.writes.back();
    struct Case {
        const char* what;
        std::string at;                                            // the call held
        std::vector<std::pair<std::size_t, std::size_t>> written;  // offset, length
        const std::string& after;
    };
    const Case cases[] = {
        {"the whole file, at the first write", first, whole, theirs},
        {"the whole file, at a middle write", middle, whole, theirs},
        {"the whole file, at the last write", last, whole, theirs},
        {"the whole file, before the cut", points.cut, whole, theirs},
        {"a block ahead, at the first write", first, {{ahead, 4096}}, ahead_changed},
        {"a block ahead, at a middle write", middle, {{ahead, 4096}}, ahead_changed},
        {"a block behind, at a middle write", middle, {{behind, 4096}}, behind_changed},
        {"a block behind, at the last write", last, {{behind, 4096}}, behind_changed},
        {"a block behind, before the cut", points.cut, {{behind, 4096}}, behind_changed},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.what) + ", held at " + c.at);
        const TempDir dir;
        const auto path = dir / "req";
        const auto log = dir / "log";
        const auto traced = dir / "trace";
        write_file(path, req.broken);
        const auto [r, held] = held_run(
            dir / ".", path, c.at,
            [&] {
                const int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
                for (const auto& [at, size] : c.written)
                    EXPECT_EQ(::pwrite(fd, theirs.data() + at, size, static_cast<off_t>(at)),
                              static_cast<ssize_t>(size));
                ::close(fd);
            },
            traced);
        ASSERT_TRUE(held) << read_file(log);

        EXPECT_EQ(r.signal, 0);
        EXPECT_EQ(test::misrefusal(r, path, 11, changed(path), c.after), "");
        EXPECT_EQ(test::record_left(path), "");
        const auto events = trace::parse(read_file(traced), dir / ".",
                                         {{trace::id_of(path), "req"}});
        EXPECT_EQ(unflushed(events, trace::id_of(path), trace::id_of(dir / ".")), "");
    }
}

// Another program writes a whole new version of the request, of the same
// length, while one of the run's own writes is under way (held, as a slow
// disk can hold one): no look before or after the call tells, but the
// read-back of the repair does. The run gives way with 11, puts the old
// tail back whole over its own bytes, and leaves no record: the file is
// the other's head before the old tail. Never 0 over a mix of the two.
TEST(Surroundings, AnotherVersionWrittenInsideARunsWriteIsSeen)
{
    const TempDir dir;
    const auto path = dir / "req";
    const auto req = request(400, 64, 3, "CN=Test Request\nSPKAC=");
    const auto other = request(400, 64, 4, "CN=Best Request\nSPKAC=");
    ASSERT_EQ(other.broken.size(), req.broken.size());
    write_file(path, req.broken);
    const auto [r, held] = held_run(dir / ".", path, "write:1", [&] {
        const int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(::pwrite(fd, other.broken.data(), other.broken.size(), 0),
                  static_cast<ssize_t>(other.broken.size()));
        ::close(fd);
    });
    ASSERT_TRUE(held);
    const std::size_t head = std::string("CN=Test Request\nSPKAC=").size();
    const std::size_t at = head + keytrim::first_change(std::string_view(req.broken).substr(head));
    EXPECT_EQ(test::misrefusal(r, path, 11, changed(path),
                               other.broken.substr(0, at) + req.broken.substr(at)),
              "");
    EXPECT_EQ(attributes(path), "");
    EXPECT_EQ(listing(dir / "."), (std::vector<std::string>{"log", "release", "req"}));
}

}  // namespace

namespace {

// Another program changes the request and then sets its modification time
// back (cp -p, rsync --inplace -t, touch -r): only its change time, and,
// for an append, its size, tell. The run is held before its record is
// set on the request (as the small tail is read, or as the journal is
// flushed), as the record or the mark set is flushed, and between two of
// the rewrite's writes. Storing the record gives the file a change time
// of its own, which would hide the other's: the run looks at the file
// right before that and right after it. It gives way with 11 each time,
// and the file is the other program's.
TEST(Surroundings, AnotherWritersChangeWithItsTimeSetBackIsSeen)
{
    const auto small = request(200);
    const auto large = request(70 << 10);
    const auto chunks = request(1 << 20);
    const std::string line = "challengePassword=late\n";
    const timespec old_times[2] = {{1000000000, 0}, {1000000000, 0}};
    // Each change, made to the file, and what it makes of the request's
    // bytes: what the file holds once the run has put back its own.
    struct Change {
        const char* what;
        std::function<void(const fs::path&)> make;
        std::function<std::string(std::string)> of;
    };
    const Change changes[] = {
        {"the same size, its time set back",
         [](const fs::path& p) {
             const int fd = ::open(p.c_str(), O_WRONLY | O_CLOEXEC);
             EXPECT_EQ(::pwrite(fd, "Late", 4, static_cast<off_t>(fs::file_size(p) - 6)), 4);
             ::close(fd);
         },
         [](std::string bytes) { return bytes.replace(bytes.size() - 6, 4, "Late"); }},
        {"a line appended, its time set back",
         [&](const fs::path& p) {
             const int fd = ::open(p.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
             EXPECT_EQ(::write(fd, line.data(), line.size()), static_cast<ssize_t>(line.size()));
             ::close(fd);
         },
         [&](const std::string& bytes) { return bytes + line; }},
    };
    // Where to hold, in a run's log: the call before the look that comes
    // right before the first attribute set, the first flush after it, and
    // the second write of the rewrite.
    struct Point {
        const char* what;
        const Request& req;
        std::function<std::string(const std::string&)> at;
    };
    const auto before_set = [](const std::string& log) {
        const auto calls = call_log::calls(log);
        const auto set = std::find_if(calls.begin(), calls.end(),
                                      [](const call_log::Line& l) { return l.name == "setxattr"; });
        return set - calls.begin() < 2 ? std::string("no set") : (set - 2)->call();
    };
    const Point points[] = {
        {"before the record is set in the attribute", small, before_set},
        {"before the mark is set, as the journal is made", large, before_set},
        {"as the record in the attribute is flushed", small,
         [](const std::string& log) { return after_record(log, "fsync"); }},
        {"as the mark is flushed", large,
         [](const std::string& log) { return after_record(log, "fsync"); }},
        {"between two writes", chunks,
         [](const std::string& log) {
             const auto writes = rewrite_of(log).writes;
             return writes.size() < 2 ? std::string("no second write") : writes[1];
         }},
    };
    // And on an exFAT stick, whose times FUSE keeps coarse and whose
    // change time is its modification time: there only the size tells an
    // append whose time was set back.
    const TempDir stick;
    const auto mnt = stick / "mnt";
    const bool on_stick =
        mounts::make_removable(mounts::removables[1], stick / "image", mnt, 64).empty();
    const mounts::Unmount unmount(mnt);
    for (const bool fuse : {false, true})
        for (const auto& point : points)
            for (const auto& change : changes) {
                if (fuse && (!on_stick || &point != &points[4] || &change != &changes[1]))
                    continue;
                SCOPED_TRACE(std::string(change.what) + ", " + point.what +
                             (fuse ? ", on an exFAT stick" : ""));
                const TempDir local;
                const fs::path dir = fuse ? mnt / "dir" : local / "dir";
                fs::create_directory(dir);
                const auto path = dir / "req";
                const auto log = dir / "log";
                write_file(path, point.req.broken);
                write_file(log, "");
                ASSERT_EQ(run({.argv = {"keytrim", path}, .env = test::injection("", log)}).status,
                          0);
                const std::string at = point.at(read_file(log));

                write_file(path, point.req.broken);
                ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), old_times, 0), 0);
                write_file(log, "");
                const auto [r, held] = held_run(dir / ".", path, at, [&] {
                    change.make(path);
                    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), old_times, 0), 0);
                });
                ASSERT_TRUE(held) << at << "\n" << read_file(log);
                EXPECT_EQ(r.signal, 0);
                EXPECT_EQ(test::misrefusal(r, path, 11, changed(path), change.of(point.req.broken)),
                          "")
                    << at;
                EXPECT_EQ(test::record_left(path), "");
                fs::remove_all(dir);
            }
    if (!on_stick)
        std::printf("no exFAT stick here: an append seen by its size alone is not checked\n");
}

}  // namespace
