// Removable media and file systems mounted again: a run stopped halfway is
// made good by the next run after the file system has been unmounted and
// mounted again on another device, as a disk moved to another port is
// (btrfs and xfs, whose device numbers and f_fsid change; vfat, exfat and
// ntfs through their FUSE daemons, and xfs, after a kill at each call),
// and after a stick is pulled out and put back in with its files numbered
// anew (fusefat). The file systems are made in images and mounted through
// the harness (mounts.hpp); where a tool is missing here, the test says
// what it could not check. These tests are of the suite Surroundings (see
// surroundings_test.cpp).
#include "call_log.hpp"
#include "mounts.hpp"
#include "record.hpp"
#include "support.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

namespace {

namespace fs = std::filesystem;
using call_log::Tried;
using mounts::make_removable;
using mounts::mount_image;
using mounts::mount_removable;
using mounts::Removable;
using mounts::removables;
using mounts::shell;
using mounts::Taken;
using mounts::Unmount;
using mounts::unmount_removable;
using test::listing;
using test::read_file;
using test::request;
using test::run;
using test::TempDir;
using test::write_file;

// A file system mounted again may take a new device number (btrfs at
// every mount, a loop image attached to another device, as a disk moved
// to another port is), and xfs's f_fsid follows it: a record written
// before still names its request, by the file system's UUID, or by an
// f_fsid that comes from the UUID (btrfs). A run stopped after it marked
// the request, and one stopped before, are each made good by a run after
// the remount on another device, which leaves no journal behind.
TEST(Surroundings, RecordOutlivesARemount)
{
    const struct {
        const char* mkfs;
        int mib;
    } systems[] = {{"mkfs.btrfs -q", 120}, {"mkfs.xfs -q", 300}};
    const auto large = request(70 << 10);
    std::vector<std::string> skipped;
    int moved = 0;
    for (const auto& system : systems) {
        SCOPED_TRACE(system.mkfs);
        const TempDir dir;
        const auto image = dir / "image";
        const auto mnt = dir / "mnt";
        if (const auto why = mount_image(system.mkfs, image, mnt, system.mib); !why.empty()) {
            skipped.push_back(why);
            continue;
        }
        const Unmount unmount(mnt);
        std::vector<std::unique_ptr<Taken>> taken;
        for (const std::string& stop :
             {call_log::rule("ftruncate:1", "SIGKILL"), call_log::rule("setxattr:1", "SIGKILL")}) {
            SCOPED_TRACE(stop);
            const auto path = mnt / "req";
            write_file(path, large.broken);
            ASSERT_EQ(test::run_injected(path, stop).signal, SIGKILL);
            ASSERT_NE(test::record_left(path), "");
            struct stat before {};
            ASSERT_EQ(::stat(path.c_str(), &before), 0);
            ASSERT_EQ(mounts::move_to_another_device(
                          image, mnt, dir / "moves",
                          [&]() -> std::string {
                              const auto [rc, out] =
                                  shell("mount -o loop " + image.string() + " " + mnt.string());
                              return rc == 0 ? "" : "cannot mount: " + out;
                          },
                          [&] { ::umount2(mnt.c_str(), 0); }, taken),
                      "");
            struct stat after {};
            ASSERT_EQ(::stat(path.c_str(), &after), 0);
            ASSERT_EQ(after.st_ino, before.st_ino);
            ASSERT_NE(after.st_dev, before.st_dev)
                << "it kept its device number: a record across a new device is not checked";
            EXPECT_EQ(test::misrepair(test::run({.argv = {"keytrim", path}}), path, large.repaired),
                      "");
            EXPECT_EQ(listing(mnt), std::vector<std::string>{"req"});
            // And every later run finds nothing to do.
            EXPECT_EQ(test::misrepair(test::run({.argv = {"keytrim", path}}), path, large.repaired),
                      "");
            fs::remove(path);
            ++moved;
        }
    }
    for (const auto& why : skipped)
        std::printf("%s: a record across a new device is not checked there\n", why.c_str());
    if (moved == 0)
        GTEST_SKIP() << "no file system could be made: a record across a new device is not "
                        "checked";
}

// A run killed at each of its calls, then the medium unmounted and mounted
// again on another device, then a plain run: on each file system of
// removable media, the request comes out exactly repaired, with nothing
// left beside it. A record that needs a journal (no attributes on vfat and
// exfat; a large one on ntfs-3g and xfs), and on vfat and exfat the inode
// numbers change too. fusefat damages some writes in place of its own (a
// write after a copy, with no keytrim run involved), so on vfat only the
// kill after the rewrite's writes, before its cut, is tried.
TEST(Surroundings, KilledRunIsMadeGoodAfterTheMediumMovesToAnotherDevice)
{
    const auto req = request(70 << 10, 64, 3);
    std::vector<std::string> skipped;
    int kills = 0;
    for (const auto& system : removables) {
        SCOPED_TRACE(system.name);
        const TempDir dir;
        const auto image = dir / "image";
        const auto mnt = dir / "mnt";
        // fusefat keeps a rewrite's writes where they were meant to go on a
        // small stick, not on one of a few hundred MiB, where every run is
        // refused before its cut and none could be killed there.
        const bool fusefat = std::string(system.mount).starts_with("fusefat");
        if (const auto why = make_removable(system, image, mnt, fusefat ? 64 : 300); !why.empty()) {
            skipped.push_back(std::string(system.name) + ": " + why);
            continue;
        }
        const int before = kills;
        const auto path = mnt / "req";
        const auto log = dir / "log";
        // Where the mount point cannot be looked at or the medium mounted
        // again, the test ends: nothing after it could be checked.
        bool lost = false;
        const auto kill_at = [&](const std::string& call) {
            if (lost)
                return Tried::not_made;
            const auto lose = [&](const std::string& what) {
                ADD_FAILURE() << what;
                lost = true;
                return Tried::not_made;
            };
            const std::string rule = call_log::rule(call, "SIGKILL");
            SCOPED_TRACE(rule);
            fs::remove(path);  // fusefat keeps the old bytes past a truncating open
            write_file(path, req.broken);
            write_file(log, "");
            const auto killed = test::run_injected(path, rule, log);
            if (!call_log::fired(read_file(log), call))
                return Tried::not_made;
            EXPECT_EQ(killed.signal, SIGKILL);
            std::vector<std::unique_ptr<Taken>> taken;
            if (const auto why = mounts::move_to_another_device(
                    image, mnt, dir / "moves", [&] { return mount_removable(system, image, mnt); },
                    [&] { unmount_removable(image, mnt); }, taken);
                !why.empty())
                return lose("moved to another device: " + why);
            EXPECT_EQ(test::misrepair(run({.argv = {"keytrim", path}}), path, req.repaired), "");
            EXPECT_EQ(listing(mnt), std::vector<std::string>{"req"});
            for (const auto& entry : fs::directory_iterator(mnt))
                if (entry.path().filename() != "req")
                    fs::remove(entry.path());
            return Tried::made;
        };
        kills += fusefat ? call_log::each_call("ftruncate", kill_at) : call_log::each_call(kill_at);
        if (lost)
            return;
        std::printf("%s: %d runs killed at a call, each followed by a new device and a plain "
                    "run\n",
                    system.name, kills - before);
        EXPECT_GT(kills, before) << system.name << ": no run came to a call to be killed at";
        unmount_removable(image, mnt);
    }
    for (const auto& why : skipped)
        std::printf("not checked: %s\n", why.c_str());
    if (kills == 0)
        GTEST_SKIP() << "no file system of removable media could be made here";
}

// On a FAT32 stick of a few hundred MiB, fusefat puts some writes where
// they were not meant to go: small requests of every common size and
// wrapping, LF and CR LF, repaired in turn. Each run ends with the exact
// repair, or with 5 and the request as it was, its one line saying so,
// and nothing left beside it; or, where the put-back was misplaced too,
// with 5, the journal that holds its original named and kept, and the
// request not whole: never "could not restore" over a request that is
// whole, nor a record left for a put-back that read back.
TEST(Surroundings, EveryRunOnAFatStickRepairsOrLeavesTheRequestAsItWas)
{
    const Removable fat32{"FAT32 through fusefat", "mkfs.vfat -F 32", removables[0].mount};
    const TempDir dir;
    const auto image = dir / "image";
    const auto mnt = dir / "mnt";
    if (const auto why = make_removable(fat32, image, mnt, 400); !why.empty())
        GTEST_SKIP() << fat32.name << ": " << why << ": not checked";
    int repaired = 0;
    int as_it_was = 0;
    int unrestored = 0;
    unsigned seed = 0;
    for (const std::size_t size : {300, 800, 1500, 2200}) {
        for (const std::size_t width : {64, 76}) {
            for (const bool crlf : {false, true}) {
                auto req = request(size, width, ++seed);
                if (!crlf) {
                    for (auto at = req.broken.find("\r\n"); at != std::string::npos;
                         at = req.broken.find("\r\n", at))
                        req.broken.erase(at, 1);
                }
                const auto path = mnt / ("req-" + std::to_string(seed));
                SCOPED_TRACE(path.filename().string() + ": " + std::to_string(size) + " bytes at " +
                             std::to_string(width) + (crlf ? ", CR LF" : ", LF"));
                write_file(path, req.broken);
                const auto r = run({.argv = {"keytrim", path}});
                if (r.status == 0) {
                    EXPECT_EQ(test::misrepair(r, path, req.repaired), "");
                    ++repaired;
                } else if (r.err.find("could not restore") == std::string::npos) {
                    const std::string told = r.err.find("nothing written") != std::string::npos
                                                 ? "copy it to another medium and repair it "
                                                   "there; nothing written\n"
                                                 : "and it is as it was: copy it to another "
                                                   "medium and repair it there\n";
                    EXPECT_EQ(r.status, EIO) << r.err;
                    EXPECT_TRUE(r.err.starts_with("keytrim: " + path.string() +
                                                  ": its file system did not keep what was "
                                                  "written"))
                        << r.err;
                    EXPECT_TRUE(r.err.ends_with(told)) << r.err;
                    EXPECT_EQ(std::ranges::count(r.err, '\n'), 1) << r.err;
                    EXPECT_EQ(read_file(path), req.broken);
                    ++as_it_was;
                } else {
                    // Its put-back misplaced too: the request is not whole,
                    // and its journal, which the message names, stays.
                    const auto journal = path.string() + std::string(keytrim::journal_suffix);
                    EXPECT_EQ(r.status, EIO);
                    EXPECT_EQ(r.err, "keytrim: " + path.string() +
                                         ": its file system did not keep what was written; its "
                                         "original content is in the journal " +
                                         journal +
                                         ", which examples/keytrim-original gets it out of\n"
                                         "keytrim: " +
                                         path.string() +
                                         ": could not restore the original content; its undo "
                                         "record is kept: run keytrim on it again, once its "
                                         "medium is back if it went away, to put it right\n");
                    EXPECT_NE(read_file(path), req.broken);
                    EXPECT_TRUE(fs::exists(journal));
                    fs::remove(journal);
                    ++unrestored;
                }
                EXPECT_EQ(listing(mnt), std::vector<std::string>{path.filename().string()});
                fs::remove(path);
            }
        }
    }
    std::printf("%d repaired, %d left as they were, %d kept in their journals\n", repaired,
                as_it_was, unrestored);
    unmount_removable(image, mnt);
}

// fusefat numbers files in the order they are looked up after a mount. A
// run killed before its cut in a folder, the stick pulled out and put
// back, and the folder and other files looked at first, in another order:
// the journal may then have the number it had, in a folder of another
// number, as a journal moved from another folder would. Where numbers do
// not last, that tells nothing: it is still this request's journal, and
// the request is put back from it and repaired. The stick is small:
// fusefat keeps writes made after a read where they were meant to go on
// such a one, not on one of a few hundred MiB, where keytrim refuses.
TEST(Surroundings, JournalKeepsItsTieWhereAReplugGivesItsNumberBack)
{
    const Removable& system = removables[0];
    ASSERT_TRUE(std::string_view(system.mount).starts_with("fusefat"));
    const TempDir dir;
    const auto image = dir / "image";
    const auto mnt = dir / "mnt";
    if (const auto why = make_removable(system, image, mnt, 64); !why.empty())
        GTEST_SKIP() << system.name << ": " << why << ": a number given back is not checked";
    const auto folder = mnt / "spool";
    const auto path = folder / "req";
    const auto journal = folder / ("req" + std::string(keytrim::journal_suffix));
    const auto req = request(70 << 10, 64, 3);
    fs::create_directory(folder);
    write_file(path, req.broken);
    std::vector<fs::path> others;
    for (int i = 0; i < 8; ++i) {
        others.push_back(mnt / ("other" + std::to_string(i)));
        write_file(others.back(), "");
    }
    const auto replug = [&] { ASSERT_EQ(mounts::replug(system, image, mnt), ""); };
    const auto ino = [](const fs::path& at) {
        struct stat st {};
        EXPECT_EQ(::stat(at.c_str(), &st), 0) << at;
        return st.st_ino;
    };
    // Numbers given after two others, so that the folder's differs below.
    replug();
    ino(others[0]);
    ino(others[1]);
    ASSERT_EQ(test::run_injected(path, call_log::rule("ftruncate:1", "SIGKILL")).signal, SIGKILL);
    const auto folder_was = ino(folder);
    const auto journal_was = ino(journal);
    // The folder looked up first, then others until the journal's turn.
    replug();
    const auto folder_now = ino(folder);
    for (const auto& other : others)
        if (ino(other) + 1 >= journal_was)
            break;
    const auto journal_now = ino(journal);
    EXPECT_EQ(test::misrepair(run({.argv = {"keytrim", path}}), path, req.repaired), "");
    EXPECT_EQ(listing(folder), std::vector<std::string>{"req"});
    unmount_removable(image, mnt);
    if (folder_now == folder_was || journal_now != journal_was)
        GTEST_SKIP() << "the journal's number, " << journal_was << " in folder " << folder_was
                     << ", came back as " << journal_now << " in folder " << folder_now
                     << ": a number given back is not checked";
}

}  // namespace

namespace {

// On an exFAT stick, where names are all that tie a journal to its request,
// only a name of a journal's exact form may be one: files beside a request
// whose names merely begin like its journal's, or another request's
// journal, stop no run; junk at the request's own fresh journal name does
// (17), as it may be a record that a run needs.
TEST(Surroundings, OnlyAJournalNameOfTheRequestsOwnFormStopsARunOnAStick)
{
    const TempDir dir;
    const auto image = dir / "image";
    const auto mnt = dir / "mnt";
    const Removable& exfat = removables[1];
    if (const auto why = make_removable(exfat, image, mnt, 64); !why.empty())
        GTEST_SKIP() << exfat.name << ": " << why << ": names beside a request are not checked";
    const auto req = request(3000);
    const auto path = mnt / "request.txt";
    const struct {
        const char* name;
        std::string bytes;
        bool stops;
    } cases[] = {
        {"request.txt-20261201", req.broken, false},
        {"request.txt.bak", req.broken, false},
        {"request.txt.keytrim-undo.bak", "notes\n", false},
        {"request.txt.keytrim-undo-0123abcd0", "notes\n", false},
        {"other.txt.keytrim-undo-0123abcd", "notes\n", false},
        {"other.txt.keytrim-undo", "notes\n", false},
        {"request.txt.keytrim-undo-0123abcd", "notes\n", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        write_file(path, req.broken);
        write_file(mnt / c.name, c.bytes);
        const auto r = run({.argv = {"keytrim", path}});
        if (c.stops) {
            EXPECT_EQ(r.status, EEXIST);
            EXPECT_EQ(r.err, "keytrim: " + path.string() + ": the journal name " +
                                 (mnt / c.name).string() +
                                 " is held by a file that is not its journal: move that file "
                                 "away and run again; nothing written\n");
            EXPECT_TRUE(test::holds(path, req.broken));
        } else {
            // (The look-alike is not taken for a record left either.)
            EXPECT_EQ(r.status, 0) << r.err;
            EXPECT_EQ(r.out + r.err, "");
            EXPECT_TRUE(test::holds(path, req.repaired));
        }
        EXPECT_TRUE(test::holds(mnt / c.name, c.bytes));
        // Nothing else made or left beside it.
        std::vector<std::string> beside = {c.name, "request.txt"};
        std::ranges::sort(beside);
        EXPECT_EQ(listing(mnt), beside);
        fs::remove(mnt / c.name);
    }
    unmount_removable(image, mnt);
}

// On exFAT, names are all that tie a journal to its request, and a name
// too long for the usual journal gets the fresh form, cut short. Two
// requests whose names begin alike, short or long: A's run is stopped
// before its cut, then B's run, B a byte-for-byte copy of A's original
// (the same request sent twice) or another request, repairs B and leaves
// A's journal alone; A's run then puts A back and repairs it, and nothing
// is left.
TEST(Surroundings, NamesThatBeginAlikeNeverShareAJournal)
{
    const TempDir dir;
    const auto image = dir / "image";
    const auto mnt = dir / "mnt";
    const Removable& exfat = removables[1];
    if (const auto why = make_removable(exfat, image, mnt, 64); !why.empty())
        GTEST_SKIP() << exfat.name << ": " << why << ": long names are not checked";
    const auto req = request(3000);
    const auto other = request(2500, 64, 5);
    for (const std::size_t stem_size : {1, 240})
        for (const auto* b_holds : {&req, &other}) {
            const std::string stem(stem_size, 'r');
            const auto a = mnt / (stem + "-a.txt");
            const auto b = mnt / (stem + "-b.txt");
            SCOPED_TRACE(std::to_string(stem_size) + ": " +
                         (b_holds == &req ? "B a copy of A's original" : "B another request"));
            write_file(a, req.broken);
            write_file(b, b_holds->broken);
            ASSERT_EQ(test::run_injected(a, call_log::rule("ftruncate:1", "SIGKILL")).signal,
                      SIGKILL);
            const std::string half = read_file(a);
            ASSERT_NE(half, req.broken);
            const auto left = listing(mnt);
            ASSERT_EQ(left.size(), 3U);
            EXPECT_EQ(test::misrepair(run({.argv = {"keytrim", b}}), b, b_holds->repaired), "");
            EXPECT_EQ(listing(mnt), left);
            EXPECT_EQ(read_file(a), half);
            EXPECT_EQ(test::misrepair(run({.argv = {"keytrim", a}}), a, req.repaired), "");
            EXPECT_EQ(listing(mnt), (std::vector<std::string>{a.filename(), b.filename()}));
            fs::remove(a);
            fs::remove(b);
        }
    unmount_removable(image, mnt);
}

// ntfs-3g shows a file's attributes or hides them as the stick is mounted
// (streams_interface=windows or none: "Operation not supported"). A run
// stopped before its cut on a stick mounted as usual, then the stick
// mounted with its attributes hidden: on FUSE the record is a journal,
// whatever its size, so that the run there puts the request back from it
// by its name and repairs it, never status 0 over the half-rewritten
// bytes. The mark it could not see stays: mounted as usual again, the
// repaired request is refused (status 2) until the mark is removed, as
// the manual says, and a run after that leaves it as it is.
TEST(Surroundings, AttributesAMountHidesLoseNoRecord)
{
    const TempDir dir;
    const auto image = dir / "image";
    const auto mnt = dir / "mnt";
    const Removable& ntfs = removables[2];
    if (const auto why = make_removable(ntfs, image, mnt, 64); !why.empty())
        GTEST_SKIP() << ntfs.name << ": " << why << ": hidden attributes are not checked";
    const auto path = mnt / "req.txt";
    const auto journal = mnt / ("req.txt" + std::string(keytrim::journal_suffix));
    for (const char* streams : {"windows", "none"}) {
        const std::string options = std::string("ntfs-3g -o streams_interface=") + streams +
                                    " IMAGE AT";
        const Removable hidden{"ntfs through ntfs-3g, its attributes hidden", ntfs.mkfs,
                               options.c_str()};
        for (const std::size_t size : {3000, 100 << 10}) {
            SCOPED_TRACE(std::string(streams) + ", " + std::to_string(size));
            const auto req = request(size, 64, 3);
            write_file(path, req.broken);
            ASSERT_EQ(test::run_injected(path, call_log::rule("ftruncate:1", "SIGKILL")).signal,
                      SIGKILL);
            ASSERT_NE(read_file(path), req.broken);
            unmount_removable(image, mnt);
            ASSERT_EQ(mount_removable(hidden, image, mnt), "");
            ASSERT_EQ(::getxattr(path.c_str(), keytrim::undo_attribute, nullptr, 0), -1)
                << "the attribute is not hidden";
            EXPECT_EQ(test::misrepair(run({.argv = {"keytrim", path}}), path, req.repaired), "");
            unmount_removable(image, mnt);
            ASSERT_EQ(mount_removable(ntfs, image, mnt), "");
            EXPECT_EQ(test::misrefusal(run({.argv = {"keytrim", path}}), path, ENOENT,
                                       "keytrim: " + path.string() +
                                           ": an interrupted repair needs its journal " +
                                           journal.string() +
                                           ", which is missing or not its own; run keytrim "
                                           "through the name that repair was given\n",
                                       req.repaired),
                      "");
            ASSERT_EQ(::removexattr(path.c_str(), keytrim::undo_attribute), 0);
            EXPECT_EQ(test::misrepair(run({.argv = {"keytrim", path}}), path, req.repaired), "");
            EXPECT_EQ(listing(mnt), std::vector<std::string>{"req.txt"});
            fs::remove(path);
        }
    }
    unmount_removable(image, mnt);
}

}  // namespace
