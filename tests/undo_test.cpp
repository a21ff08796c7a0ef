// Where a run keeps its undo record, in what order it flushes, and what it
// does where no record can be had: the record's life seen from outside,
// through the calls the program makes and what it leaves on the disk.
#include "call_log.hpp"
#include "record.hpp"
#include "support.hpp"
#include "trace.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include <linux/magic.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/un.h>
#include <sys/xattr.h>
#include <unistd.h>

namespace {

using test::read_file;
using test::Request;
using test::request;
using test::run;
using test::run_injected;
using test::TempDir;
using test::write_file;
using trace::Event;

bool has_attribute(const std::string& path)
{
    return ::getxattr(path.c_str(), keytrim::undo_attribute, nullptr, 0) >= 0;
}

const std::vector<std::filesystem::path> no_journal;

std::string journal_of(const std::string& path)
{
    return path + std::string(keytrim::journal_suffix);
}

// What in a traced run breaks the order that makes a record worth having,
// or "" if nothing: whatever stores a record (an attribute set, a journal
// made or written) is on the disk before any write or cut of the request,
// and every write and cut of the request is on the disk before a record
// goes (an attribute removed, a journal unlinked). Any order that keeps
// both is as good.
std::string misordered(const std::vector<Event>& events, const trace::Id& request,
                       const trace::Id& folder)
{
    std::string wrong;
    for (std::size_t k = 0; k < events.size(); ++k) {
        const auto& now = events[k];
        const bool changes_request = now.file == request &&
                                     (now.kind == Event::write || now.kind == Event::cut);
        const bool drops_record = now.kind == Event::unlink ||
                                  (now.kind == Event::remove_attribute && now.file == request);
        const bool marks = now.kind == Event::set_attribute && now.file == request;
        for (std::size_t i = 0; i < k; ++i) {
            const auto& e = events[i];
            const bool stores = e.kind == Event::set_attribute || e.kind == Event::create ||
                                (e.file != request && e.kind == Event::write);
            const bool changed = e.file == request &&
                                 (e.kind == Event::write || e.kind == Event::cut);
            const bool journal = e.kind == Event::create ||
                                 (e.file != request && e.kind == Event::write);
            if (((changes_request && stores) || (drops_record && changed) || (marks && journal)) &&
                !trace::durable(events, i, k, folder))
                wrong += trace::describe(now) + " before the flush of the " + trace::describe(e) +
                         "; ";
        }
    }
    return wrong;
}

// The events of a run traced to `log` on the request at `path`.
std::vector<Event> traced(const std::string& path, const std::string& log)
{
    return trace::parse(read_file(log), std::filesystem::path(path).parent_path(),
                        {{trace::id_of(path), "the request"}});
}

bool any(const std::vector<Event>& events, const std::function<bool(const Event&)>& what)
{
    return std::any_of(events.begin(), events.end(), what);
}

struct Placement {
    const char* what;
    std::size_t value;
    std::string rules;  // for every run: what the file system refuses
    bool journal;
    bool attribute;  // the record, or the mark of the journal
};

// A record of ordinary size is the file's attribute; one too large for an
// attribute, or one the file system refuses as one, is a journal beside the
// file, which the attribute points at where the file can have one. Either
// is on the disk before the first byte of the file is written, and the
// repaired file is on the disk before the record goes; no flush between
// the write and the cut, which the record makes needless. A run that puts
// back a request left half rewritten keeps the same order: its put-back is
// on the disk before the record goes.
TEST(Undo, RecordIsOnTheDiskBeforeTheFileIsWritten)
{
    const Placement placements[] = {
        {"attribute", 1500, "", false, true},
        {"journal for a large value, and the attribute pointing at it", 100000, "", true, true},
        {"journal on a file system without attributes", 1500,
         call_log::rule("getxattr:1", "ENOTSUP") + "," + call_log::rule("getxattr:2", "ENOTSUP") +
             "," + call_log::rule("setxattr:1", "ENOTSUP") + "," +
             call_log::rule("setxattr:2", "ENOTSUP"),
         true, false},
        {"no record where attributes can be read but not set", 1500,
         call_log::rule("setxattr:1", "ENOTSUP") + "," + call_log::rule("setxattr:2", "ENOTSUP"),
         false, false},
    };
    const TempDir dir;
    const std::string path = dir / "req";
    const std::string log = dir / "trace";
    const trace::Id folder = trace::id_of(dir / ".");
    for (const auto& p : placements) {
        SCOPED_TRACE(p.what);
        const auto req = request(p.value);
        write_file(path, req.broken);
        write_file(log, "");
        const auto r = run_injected(path, p.rules, {}, {"KEYTRIM_INJECT_TRACE=" + log});
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.out + r.err, "");
        EXPECT_EQ(read_file(path), req.repaired);
        const trace::Id id = trace::id_of(path);
        const auto events = traced(path, log);
        EXPECT_EQ(misordered(events, id, folder), "");
        // Where a journal cannot be marked it is made and removed again.
        if (p.journal || p.attribute) {
            EXPECT_EQ(any(events, [](const Event& e) { return e.kind == Event::create; }),
                      p.journal);
        }
        EXPECT_EQ(any(events, [](const Event& e) { return e.kind == Event::set_attribute; }),
                  p.attribute);
        const auto first_write = std::find_if(events.begin(), events.end(), [&](const Event& e) {
            return e.file == id && e.kind == Event::write;
        });
        const auto cut = std::find_if(events.begin(), events.end(),
                                      [&](const Event& e) { return e.kind == Event::cut; });
        // A record makes a flush between the write and the cut needless;
        // without one, the new bytes are flushed before the cut.
        EXPECT_EQ(
            std::none_of(first_write, cut,
                         [&](const Event& e) { return e.kind == Event::sync && e.file == id; }),
            p.journal || p.attribute)
            << "a flush between the write and the cut, or none";
        if (!p.journal && !p.attribute)
            continue;  // no record: a kill would leave nothing to put back
        EXPECT_FALSE(has_attribute(path));
        EXPECT_EQ(test::journals(path), no_journal);

        // Killed at the cut, the run leaves its record where it said: a
        // journal of the user's alone, or the attribute.
        write_file(path, req.broken);
        const std::string kill = (p.rules.empty() ? "" : p.rules + ",") +
                                 call_log::rule("ftruncate:1", "SIGKILL");
        EXPECT_EQ(run_injected(path, kill).signal, SIGKILL);
        EXPECT_EQ(has_attribute(path), p.attribute);
        struct stat st {};
        const auto left = test::journals(path);
        EXPECT_EQ(left.size(), p.journal ? 1U : 0U);
        EXPECT_EQ(!left.empty() && ::stat(left.front().c_str(), &st) == 0, p.journal);
        if (p.journal) {
            EXPECT_EQ(st.st_mode & 07777, 0600U);
        }
        write_file(log, "");
        const auto again = run_injected(path, p.rules, {}, {"KEYTRIM_INJECT_TRACE=" + log});
        EXPECT_EQ(again.status, 0);
        EXPECT_EQ(again.out + again.err, "");
        EXPECT_EQ(read_file(path), req.repaired);
        EXPECT_FALSE(has_attribute(path));
        EXPECT_EQ(test::journals(path), no_journal);
        const auto recovery = traced(path, log);
        EXPECT_EQ(misordered(recovery, id, folder), "") << "in the recovery";
        const auto removal = std::find_if(recovery.begin(), recovery.end(), [](const Event& e) {
            return e.kind == Event::unlink || e.kind == Event::remove_attribute;
        });
        EXPECT_TRUE(std::any_of(recovery.begin(), removal, [&](const Event& e) {
            return e.file == id && e.kind == Event::write;
        })) << "no put-back before the record went";

        // Killed after its cut, before its last flush, the run leaves the
        // repaired bytes, maybe in memory alone: the next run writes
        // nothing, but flushes them before the record goes.
        write_file(path, req.broken);
        const int flushes_before_the_last = p.journal ? (p.attribute ? 3 : 2) : 1;
        const std::string late = (p.rules.empty() ? "" : p.rules + ",") +
                                 call_log::rule("fsync", flushes_before_the_last + 1, "SIGKILL");
        EXPECT_EQ(run_injected(path, late).signal, SIGKILL);
        ASSERT_EQ(read_file(path), req.repaired);
        ASSERT_NE(test::record_left(path), "");
        write_file(log, "");
        EXPECT_EQ(test::misrepair(run_injected(path, p.rules, {}, {"KEYTRIM_INJECT_TRACE=" + log}),
                                  path, req.repaired),
                  "");
        const auto flush = traced(path, log);
        const auto gone = std::find_if(flush.begin(), flush.end(), [](const Event& e) {
            return e.kind == Event::unlink || e.kind == Event::remove_attribute;
        });
        EXPECT_TRUE(std::any_of(flush.begin(), gone, [&](const Event& e) {
            return e.file == id && e.kind == Event::sync;
        })) << "the repaired bytes not flushed before the record went";
        EXPECT_FALSE(std::any_of(flush.begin(), gone, [&](const Event& e) {
            return e.file == id && e.kind == Event::write;
        })) << "a repaired file written again";
    }
}

// In a folder that its user may write but not read, as a spool may be, the
// folder cannot be opened to be flushed: the journal's name reaches the
// disk with its whole file system instead, before the mark and the first
// write, in a first run and in a recovery.
TEST(Undo, JournalNameIsOnTheDiskInAFolderItMayNotRead)
{
    if (!test::is_root())
        GTEST_SKIP() << "as root only, to run as a user in a folder of theirs they may not read: "
                        "rule 2 there is not checked";
    if (const auto& why = test::closed_to_others(); !why.empty())
        GTEST_SKIP() << why;
    const TempDir dir;
    const auto folder = dir / "spool";
    std::filesystem::create_directory(folder);
    const std::string path = folder / "req";
    const std::string log = dir / "trace";
    const auto req = request(70 * 1024);
    write_file(path, req.broken);
    ASSERT_EQ(::chown(path.c_str(), 65534, 65534), 0);
    ASSERT_EQ(::chown(folder.c_str(), 65534, 65534), 0);
    const trace::Id id = trace::id_of(path);
    const trace::Id folder_id = trace::id_of(folder);
    std::filesystem::permissions(folder, static_cast<std::filesystem::perms>(0300));
    for (const bool recovery : {false, true}) {
        SCOPED_TRACE(recovery ? "a recovery" : "a first run");
        write_file(path, req.broken);
        if (recovery) {
            const auto r = run({.argv = {"keytrim", path},
                                .env = test::injection(call_log::rule("ftruncate:1", "SIGKILL")),
                                .unprivileged = true});
            ASSERT_EQ(r.signal, SIGKILL);
        }
        write_file(log, "");
        std::filesystem::permissions(log, std::filesystem::perms::all);
        const auto r = run(
            {.argv = {"keytrim", path}, .env = test::injection("", {}, log), .unprivileged = true});
        EXPECT_EQ(test::misrepair(r, path, req.repaired), "");
        std::filesystem::permissions(folder, std::filesystem::perms::owner_all);
        const auto events = trace::parse(read_file(log), folder, {{id, "the request"}});
        std::filesystem::permissions(folder, static_cast<std::filesystem::perms>(0300));
        EXPECT_EQ(misordered(events, id, folder_id), "");
        EXPECT_TRUE(any(events, [](const Event& e) { return e.kind == Event::create; }));
    }
}

// A rewrite whose last flush fails puts the old bytes back; where the old
// value ends in a block of zeros, that block is not written but made by
// growing the file, and the bytes before it are flushed first, so that a
// power cut cannot keep the new length over bytes that never arrived. The
// record then still fits, and the next run repairs the file.
TEST(Undo, PutBackFlushesTheBytesBeforeItGrowsTheFile)
{
    const TempDir dir;
    const std::string path = dir / "req";
    const std::string log = dir / "log";
    const std::string broken = "CN=zeros\nSPKAC=AB CD\r\n" + std::string(8192, '\0') + "\n";
    const std::string repaired = "CN=zeros\nSPKAC=ABCD" + std::string(8192, '\0') + "\n";
    write_file(path, broken);
    const auto plain = test::traced_run(path);
    ASSERT_EQ(plain.result.status, 0);
    ASSERT_EQ(read_file(path), repaired);
    const std::string last_flush = call_log::rule(trace::flush_after_cut(plain.lines), "EIO");

    write_file(path, broken);
    write_file(log, "");
    const auto r = run_injected(path, last_flush, {}, {"KEYTRIM_INJECT_TRACE=" + log});
    EXPECT_EQ(r.status, EIO);
    EXPECT_EQ(r.err, test::perror_line(EIO));
    EXPECT_EQ(read_file(path), broken);
    const trace::Id id = trace::id_of(path);
    const auto events = traced(path, log);
    const auto cut = std::find_if(events.begin(), events.end(), [&](const Event& e) {
        return e.file == id && e.kind == Event::cut;
    });
    ASSERT_NE(cut, events.end());
    const auto grow = std::find_if(cut + 1, events.end(), [&](const Event& e) {
        return e.file == id && e.kind == Event::cut && e.at > cut->at;
    });
    ASSERT_NE(grow, events.end()) << "the put-back did not grow the file";
    const auto last_write =
        std::find_if(std::make_reverse_iterator(grow), events.rend(),
                     [&](const Event& e) { return e.file == id && e.kind == Event::write; });
    ASSERT_NE(last_write, events.rend());
    EXPECT_TRUE(std::any_of(last_write.base(), grow, [&](const Event& e) {
        return e.file == id && e.kind == Event::sync;
    })) << "the file grown before the bytes put back were flushed";
    EXPECT_EQ(test::misrepair(run_injected(path, ""), path, repaired), "");
}

// The journal is found whatever name in its folder the next run is given:
// the mark in the file's attribute names it, whether the killed run went
// through a hard link, a symbolic link or the name, and after a rename.
// A copy of the file that fits its record is put back as well as the file.
// (A name in another folder is refused: journal_test.cpp.)
TEST(Undo, NextRunFindsTheRecordByAnyName)
{
    const TempDir dir;
    const std::string path = dir / "req";
    const std::string link = dir / "link";
    const std::string sym = dir / "sym";
    const std::string moved = dir / "elsewhere/req";
    const auto req = request(100000);
    const auto small = request(1500);
    struct Road {
        const char* what;
        const Request* req;
        std::string killed;   // the name the killed run was given
        std::string between;  // a shell command run before the next run
        std::string next;     // the name the next run is given
    };
    const Road roads[] = {
        {"killed through a hard link, run by the name", &req, link, "", path},
        {"killed by the name, run through a hard link", &req, path, "", link},
        {"killed through a symbolic link, run by the name", &req, sym, "", path},
        {"renamed", &req, path, "mv " + path + " " + path + "2", path + "2"},
        {"copied with its attribute over itself", &small, path,
         "cp -a " + path + " " + path + ".new && mv " + path + ".new " + path, path},
    };
    std::filesystem::create_directory(dir / "elsewhere");
    for (const auto& r : roads) {
        SCOPED_TRACE(r.what);
        for (const auto& name : {path, link, sym, moved, path + "2"})
            std::filesystem::remove(name);
        write_file(path, r.req->broken);
        ASSERT_EQ(::link(path.c_str(), link.c_str()), 0);
        ASSERT_EQ(::symlink(path.c_str(), sym.c_str()), 0);
        EXPECT_EQ(run_injected(r.killed, call_log::rule("ftruncate:1", "SIGKILL")).signal, SIGKILL);
        ASSERT_NE(read_file(path), r.req->broken);  // half rewritten
        if (!r.between.empty()) {
            ASSERT_EQ(std::system(r.between.c_str()), 0);
        }
        const auto again = run({.argv = {"keytrim", r.next}});
        EXPECT_EQ(again.status, 0);
        EXPECT_EQ(again.out + again.err, "");
        EXPECT_EQ(read_file(r.next), r.req->repaired);
        EXPECT_FALSE(has_attribute(r.next));
        for (const auto& name : {path, link, sym, moved, path + "2"})
            EXPECT_EQ(test::journals(name), no_journal) << name;
    }
}

// Whatever stands at the journal's usual name is left alone: with
// attributes, the run takes a fresh name beside it and names that in its
// mark. Without them the usual name is the only one a later run would look
// at, and anything there but the user's own journal may be another user's
// record, which this user cannot read, or a trap: the run stops before it
// writes a byte, rather than go on without a record.
TEST(Undo, AnythingUnderTheJournalsNameIsLeftAlone)
{
    const TempDir dir;
    const std::string path = dir / "req";
    const std::string journal = journal_of(path);
    const auto req = request(100000);
    // Without attributes, a name held by a file that a user who could
    // write the request made stops the run; anything of another user's, and
    // a file of several names that holds no journal (a run makes its journal
    // with one name), is left alone, and the journal takes a fresh name.
    struct Squatter {
        const char* what;
        std::function<void()> make;
        bool needs_root;
        bool stops = true;
    };
    const Squatter squatters[] = {
        {"a symbolic link", [&] { ASSERT_EQ(::symlink("/dev/null", journal.c_str()), 0); }, false},
        {"a FIFO", [&] { ASSERT_EQ(::mkfifo(journal.c_str(), 0600), 0); }, false},
        {"a socket",
         [&] {
             const int s = ::socket(AF_UNIX, SOCK_STREAM, 0);
             sockaddr_un addr{};
             addr.sun_family = AF_UNIX;
             journal.copy(addr.sun_path, sizeof addr.sun_path - 1);
             ASSERT_EQ(::bind(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
             ::close(s);
         },
         false},
        {"a file of the user's that is not a journal",
         [&] { write_file(journal, "CN=keep me\nSPKAC=AB\n"); }, false},
        {"a file of two links",
         [&] {
             write_file(journal, "");
             ASSERT_EQ(::link(journal.c_str(), (dir / "other").c_str()), 0);
         },
         false, false},
        {"another user's file",
         [&] {
             write_file(journal, "");
             ASSERT_EQ(::chown(journal.c_str(), 65534, 65534), 0);
         },
         true, false},
    };
    for (const auto& s : squatters) {
        SCOPED_TRACE(s.what);
        if (s.needs_root && !test::is_root()) {
            std::printf("as root only: %s under the journal's name is not checked\n", s.what);
            continue;
        }
        for (const bool attributes : {true, false}) {
            SCOPED_TRACE(attributes ? "with attributes" : "without attributes");
            write_file(path, req.broken);
            std::filesystem::remove(journal);
            std::filesystem::remove(dir / "other");
            s.make();
            const auto r = attributes
                               ? run({.argv = {"keytrim", path}})
                               : run_injected(path, call_log::rule("getxattr:1", "ENOTSUP") + "," +
                                                        call_log::rule("setxattr:1", "ENOTSUP"));
            const bool stopped = !attributes && s.stops;
            EXPECT_EQ(r.status, stopped ? EEXIST : 0);
            EXPECT_EQ(r.out, "");
            EXPECT_EQ(r.err, stopped ? "keytrim: " + path + ": the journal name " + journal +
                                           " is held by a file that is not its journal: move "
                                           "that file away and run again; nothing written\n"
                                     : "");
            EXPECT_EQ(read_file(path), stopped ? req.broken : req.repaired);
            EXPECT_TRUE(std::filesystem::is_symlink(journal) || std::filesystem::exists(journal));
            EXPECT_EQ(test::listing(std::filesystem::path(path).parent_path()).size(),
                      s.what == std::string("a file of two links") ? 3U : 2U);
            std::filesystem::remove(journal);
        }
    }
}

// A record that a run under a smaller file-size limit could not put back:
// it fails as a write past the limit would, keeps the record, and a run
// without the limit finishes the job.
TEST(Undo, RecordPastTheFileSizeLimitIsKept)
{
    const TempDir dir;
    const std::string path = dir / "req";
    const auto req = request(100000);
    write_file(path, req.broken);
    EXPECT_EQ(run_injected(path, call_log::rule("ftruncate:1", "SIGKILL")).signal,
              SIGKILL);  // before the cut
    const auto limited = run({.argv = {"keytrim", path}, .file_size = 4096});
    EXPECT_EQ(limited.signal, 0);
    EXPECT_EQ(limited.status, EFBIG);
    EXPECT_EQ(limited.err, "keytrim: File too large\n");
    EXPECT_NE(test::journals(path), no_journal);
    const auto again = run({.argv = {"keytrim", path}});
    EXPECT_EQ(again.status, 0);
    EXPECT_EQ(read_file(path), req.repaired);
    EXPECT_EQ(test::journals(path), no_journal);
    EXPECT_FALSE(has_attribute(path));
}

// A record goes to the attribute when it is at most the 64 KiB an
// attribute may hold, and to a journal when it is a byte more: on tmpfs,
// which takes an attribute of exactly 64 KiB, a run killed before its cut
// leaves the one or the other, and the next run repairs the request from
// it.
TEST(Undo, RecordOfTheLargestAttributeIsTheAttribute)
{
    struct statfs fs {};
    if (::statfs("/dev/shm", &fs) != 0 || fs.f_type != TMPFS_MAGIC)
        GTEST_SKIP() << "no tmpfs at /dev/shm: the largest attribute record is not checked";
    char name[] = "/dev/shm/keytrim-test-XXXXXX";
    ASSERT_NE(::mkdtemp(name), nullptr);
    const std::filesystem::path dir = name;
    const std::string path = dir / "req";
    const std::string head = "CN=x\nSPKAC=A";  // the first change is the space after it
    constexpr std::size_t most = std::size_t{64} << 10;
    for (const std::size_t record : {most, most + 1}) {
        SCOPED_TRACE(record);
        const std::size_t tail = record - keytrim::Encoded::size_of(0);
        const std::string broken = head + " " + std::string(tail - 2, 'B') + "\n";
        write_file(path, broken);
        ASSERT_EQ(run_injected(path, call_log::rule("ftruncate:1", "SIGKILL")).signal, SIGKILL);
        EXPECT_EQ(test::journals(path).empty(), record == most);
        EXPECT_EQ(has_attribute(path), true);  // the record, or the journal's mark
        const auto r = run({.argv = {"keytrim", path}});
        EXPECT_EQ(test::misrepair(r, path, head + std::string(tail - 2, 'B') + "\n"), "");
    }
    std::filesystem::remove_all(dir);
}

// No attribute and a folder the user may not write: the repair goes ahead
// without a record, as it did before there were records, with its data
// flushed before the cut.
TEST(Undo, RepairsWithoutARecordWhereNoneCanBeKept)
{
    if (!test::is_root())
        GTEST_SKIP() << "as root only, to make a folder that the user nobody may not write: "
                        "a repair without a record is not checked";
    if (const auto& why = test::closed_to_others(); !why.empty())
        GTEST_SKIP() << why;
    const TempDir dir;
    const std::string folder = dir / "ro";
    ASSERT_EQ(::mkdir(folder.c_str(), 0755), 0);
    const std::string path = folder + "/req";
    const std::string log = dir / "log";
    const auto req = request(1500);
    write_file(path, req.broken);
    ASSERT_EQ(::chmod(path.c_str(), 0666), 0);
    write_file(log, "");
    ASSERT_EQ(::chmod(log.c_str(), 0666), 0);
    const auto r = run({.argv = {"keytrim", path},
                        .env = test::injection(call_log::rule("setxattr:1", "ENOTSUP"), {}, log),
                        .unprivileged = true});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out + r.err, "");
    EXPECT_EQ(read_file(path), req.repaired);
    // Nothing stored; every byte on the disk before the cut, and the cut
    // at the end.
    const auto events = traced(path, log);
    const trace::Id id = trace::id_of(path);
    EXPECT_FALSE(any(events, [](const Event& e) {
        return e.kind == Event::create || e.kind == Event::set_attribute;
    }));
    const auto cut = std::find_if(events.begin(), events.end(),
                                  [](const Event& e) { return e.kind == Event::cut; });
    ASSERT_NE(cut, events.end());
    const trace::Id ro = trace::id_of(folder);
    const auto until = static_cast<std::size_t>(cut - events.begin());
    for (std::size_t i = 0; i < events.size(); ++i) {
        if (events[i].file != id || events[i].kind == Event::sync)
            continue;
        EXPECT_TRUE(
            trace::durable(events, i, events[i].kind == Event::cut ? events.size() : until, ro))
            << trace::describe(events[i]) << " not flushed before the cut or the end";
    }
    EXPECT_EQ(test::journals(path), no_journal);
}

// No room for the record, in the attribute nor in the journal: nothing is
// written, and the run fails with the error that said so.
TEST(Undo, NoRoomForTheRecordWritesNothing)
{
    const TempDir dir;
    const std::string path = dir / "req";
    const auto req = request(1500);
    for (const auto& [name, err] : {std::pair{"ENOSPC", ENOSPC}, std::pair{"EDQUOT", EDQUOT}}) {
        SCOPED_TRACE(name);
        write_file(path, req.broken);
        const auto r = run_injected(path, call_log::rule("setxattr:1", name) + "," +
                                              call_log::rule("write:1", name));
        EXPECT_EQ(test::misrefusal(r, path, err,
                                   std::string("keytrim: ") + std::strerror(err) + "\n",
                                   req.broken),
                  "");
        EXPECT_FALSE(has_attribute(path));
        EXPECT_EQ(test::journals(path), no_journal);
    }
}

// A file system without locks: the run goes on unlocked, as before there
// were locks.
TEST(Undo, GoesOnUnlockedWhereLocksAreRefused)
{
    const TempDir dir;
    const std::string path = dir / "req";
    const auto req = request(1500);
    for (const char* err : {"ENOLCK", "EINVAL", "ENOTSUP"}) {
        SCOPED_TRACE(err);
        write_file(path, req.broken);
        const auto r = run_injected(path, call_log::rule("lock:1", err));
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.out + r.err, "");
        EXPECT_EQ(read_file(path), req.repaired);
    }
}

}  // namespace
