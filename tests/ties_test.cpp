// Which file a journal is of, where the file system gives little to tell
// by. On ramfs, which keeps no attributes, gives no birth and never gives
// an inode number twice: journals of the older form, a name planted where
// a journal would go, journals at fresh names after an inode, and a
// journal beside another request of the same value. On ext4: a new file
// on an inode number freed by another, and a journal copied with its
// folder to another stick. A journal's bytes go back only into its own
// file (or, for a copy of it, into the copy of that file); one that is
// another file's is left, or told as such with nothing written. These
// tests are of the suite Surroundings (see surroundings_test.cpp).
#include "call_log.hpp"
#include "mounts.hpp"
#include "record.hpp"
#include "support.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <unistd.h>

namespace {

namespace fs = std::filesystem;
using mounts::mount_image;
using mounts::mount_ramfs;
using mounts::shell;
using mounts::Unmount;
using test::holds;
using test::listing;
using test::older_form;
using test::read_file;
using test::request;
using test::run;
using test::TempDir;
using test::write_file;

// On ramfs, which gives no birth and never gives an inode number twice, a
// journal that runs wrote before they kept the file's birth is still its
// file's, where its record names this file system: a request left half
// written by such a run is put back from it, at the name after the inode
// or, as runs before that named it, after the request's name. One that
// names another file system is told as another file's.
TEST(Surroundings, OlderJournalIsPutBackWhereNoBirthIsGiven)
{
    const TempDir dir;
    const auto mnt = dir / "mnt";
    if (const auto why = mount_ramfs(mnt); !why.empty())
        GTEST_SKIP() << why << ": an older journal on ramfs is not checked";
    const Unmount unmount(mnt);
    const auto req = request(70 << 10);
    const auto path = mnt / "req";
    const auto usual = mnt / ("req" + std::string(keytrim::journal_suffix));
    struct stat st {};
    write_file(path, req.broken);
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    const auto own = mnt / keytrim::journal_name_of(st.st_ino);
    // A run killed before its cut, its journal taken away: the request
    // half written, and that journal.
    const auto killed = [&] {
        write_file(path, req.broken);
        EXPECT_EQ(test::run_injected(path, call_log::rule("ftruncate:1", "SIGKILL")).signal,
                  SIGKILL);
        std::string bytes = read_file(own);
        fs::remove(own);
        return bytes;
    };

    write_file(own, older_form(killed(), mnt));
    EXPECT_EQ(test::misrepair(run({.argv = {"keytrim", path}}), path, req.repaired), "");

    // Written on another file system, where this file's number may have
    // been another file's.
    write_file(own, older_form(killed(), mnt, 0x5a5a5a5a5a5a5a5a));
    const std::string half = read_file(path);
    const auto r = run({.argv = {"keytrim", path}});
    EXPECT_EQ(test::misrefusal(r, path, ENOENT,
                               "keytrim: " + path.string() + ": the journal " + own.string() +
                                   " was written for another file that this one may be a copy "
                                   "of; nothing written (examples/keytrim-original gets that "
                                   "file's original out of it)\n",
                               half),
              "");
    fs::remove(own);

    // At the name after the request's, looked at after the one after the
    // inode, which holds a private journal torn at its last old byte.
    std::string older = older_form(killed(), mnt);
    write_file(usual, older);
    fs::permissions(usual, fs::perms::owner_read | fs::perms::owner_write);
    older[older.size() - keytrim::Encoded::trailer_size - 1] ^= 1;
    write_file(own, older);
    fs::permissions(own, fs::perms::owner_read | fs::perms::owner_write);
    EXPECT_EQ(test::misrepair(run({.argv = {"keytrim", path}}), path, req.repaired), "");
    EXPECT_EQ(listing(mnt), std::vector<std::string>{"req"});
}

// On ramfs, which keeps no attributes, a user who may not write a request
// makes a file at the name its journal has. The run goes on, its journal
// at a fresh name; killed between its write and its cut, the next run
// finds that journal and repairs the request; the planted file stays.
TEST(Surroundings, PlantedJournalNameStopsNoRunOnRamfs)
{
    if (const auto& why = test::closed_to_others(); !why.empty())
        GTEST_SKIP() << why;
    const TempDir dir;
    const auto mnt = dir / "mnt";
    if (const auto why = mount_ramfs(mnt); !why.empty())
        GTEST_SKIP() << why << ": a planted name on ramfs is not checked";
    const Unmount unmount(mnt);
    ASSERT_EQ(::chmod(mnt.c_str(), 01777), 0);
    const auto req = request(70 << 10);
    const auto path = mnt / "req";
    write_file(path, req.broken);
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    const auto planted = mnt / keytrim::journal_name_of(st.st_ino);
    ASSERT_EQ(
        run({.argv = {"touch", planted}, .unprivileged = true, .exe = "/usr/bin/touch"}).status, 0);
    ASSERT_EQ(test::run_injected(path, call_log::rule("ftruncate:1", "SIGKILL")).signal, SIGKILL);
    EXPECT_EQ(listing(mnt).size(), 3U);
    const auto r = run({.argv = {"keytrim", path}});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out + r.err, "");
    EXPECT_TRUE(holds(path, req.repaired));
    EXPECT_EQ(listing(mnt), (std::vector<std::string>{planted.filename().string(), "req"}));
    EXPECT_EQ(read_file(planted), "");
}

// On ramfs, which keeps no attributes, a journal may stand at a fresh
// name after an inode, where the usual one was held. A private journal
// torn there is this run's own, and removed, where the name is after this
// file's inode; one after another inode's is left. Past such names, a
// whole journal of this file at a fresh name is still found and put back.
TEST(Surroundings, JournalsAtFreshNamesAfterAnInodeAreToldApartOnRamfs)
{
    if (const auto& why = test::closed_to_others(); !why.empty())
        GTEST_SKIP() << why;
    const TempDir dir;
    const auto mnt = dir / "mnt";
    if (const auto why = mount_ramfs(mnt); !why.empty())
        GTEST_SKIP() << why << ": journals at fresh names on ramfs are not checked";
    const Unmount unmount(mnt);
    const auto req = request(70 << 10);
    const auto path = mnt / "req";
    write_file(path, req.broken);
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    const auto fresh = [&](std::uint64_t ino, unsigned char n) {
        const keytrim::Id id{n, 0x5a};
        return keytrim::journal_name_of(ino, &id);
    };
    const auto put_torn = [&](const std::string& name, const std::string& journal) {
        write_file(mnt / name, journal.substr(0, journal.size() / 2));
        fs::permissions(mnt / name, fs::perms::owner_read | fs::perms::owner_write);
    };
    ASSERT_EQ(test::run_injected(path, call_log::rule("ftruncate:1", "SIGKILL")).signal, SIGKILL);
    const auto own = mnt / keytrim::journal_name_of(st.st_ino);
    const std::string journal = read_file(own);
    fs::remove(own);

    write_file(path, req.broken);
    const std::string others = fresh(st.st_ino + 1, 1);
    put_torn(fresh(st.st_ino, 2), journal);
    put_torn(others, journal);
    EXPECT_EQ(test::misrepair(run({.argv = {"keytrim", path}}), path, req.repaired), "");
    EXPECT_EQ(listing(mnt), (std::vector<std::string>{others, "req"}));
    fs::remove(mnt / others);

    // A run's own journal at a fresh name, where another user holds the
    // usual one, made between two torn journals of another inode, so that
    // one of them is looked at first whichever way the folder lists its
    // names.
    ASSERT_EQ(::chmod(mnt.c_str(), 01777), 0);
    write_file(path, req.broken);
    const std::string first = fresh(st.st_ino + 1, 3);
    const std::string last = fresh(st.st_ino + 2, 4);
    put_torn(first, journal);
    ASSERT_EQ(run({.argv = {"touch", own}, .unprivileged = true, .exe = "/usr/bin/touch"}).status,
              0);
    ASSERT_EQ(test::run_injected(path, call_log::rule("ftruncate:1", "SIGKILL")).signal, SIGKILL);
    put_torn(last, journal);
    // The names the scan looks at, in the folder's order.
    std::vector<std::string> order;
    for (const auto& entry : fs::directory_iterator(mnt))
        if (keytrim::inode_named(entry.path().filename().string()) && entry.path() != own)
            order.push_back(entry.path().filename());
    std::vector<std::string> left{first, last, own.filename(), "req"};
    std::sort(left.begin(), left.end());
    EXPECT_EQ(listing(mnt).size(), left.size() + 1) << "the killed run left no journal";
    const auto r = run({.argv = {"keytrim", path}});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out + r.err, "");
    EXPECT_TRUE(holds(path, req.repaired));
    EXPECT_EQ(listing(mnt), left);
    if (order.size() != 3 || (order[0] != first && order[0] != last))
        GTEST_SKIP() << "the folder lists its names in no order of their making: the look past "
                        "a name that settles nothing is not checked";
}

// On ramfs, which keeps no attributes, a run killed before its cut leaves
// a journal named after its request; beside it stands another request
// with the same value under another head of the same length. The journal
// fits the other request's bytes past the head, but not its head: it is
// neither that request's nor a copy's, and that request is repaired as it
// stands. The first one is put back from its journal by its own next run.
TEST(Surroundings, JournalOfAnotherHeadIsNotTakenForACopy)
{
    const TempDir dir;
    const auto mnt = dir / "mnt";
    if (const auto why = mount_ramfs(mnt); !why.empty())
        GTEST_SKIP() << why << ": the journal of a request beside another is not checked";
    const Unmount unmount(mnt);
    const auto first = request(1536, 64, 1, "CN=Alice\nSPKAC=");
    const auto second = request(1536, 64, 1, "CN=Bobby\nSPKAC=");
    write_file(mnt / "first", first.broken);
    ASSERT_EQ(test::run_injected(mnt / "first", call_log::rule("ftruncate:1", "SIGKILL")).signal,
              SIGKILL);
    ASSERT_EQ(listing(mnt).size(), 2U) << "the killed run left no journal";
    write_file(mnt / "second", second.broken);
    EXPECT_EQ(test::misrepair(run({.argv = {"keytrim", mnt / "second"}}), mnt / "second",
                              second.repaired),
              "");
    EXPECT_EQ(listing(mnt).size(), 3U) << "the first request's journal is gone";
    EXPECT_EQ(
        test::misrepair(run({.argv = {"keytrim", mnt / "first"}}), mnt / "first", first.repaired),
        "");
    EXPECT_EQ(listing(mnt), (std::vector<std::string>{"first", "second"}));
}

// On ext4 a freed inode number goes to the next new file. A journal of a
// file that is gone, put at the names a journal of the new file would
// have, fits the new file (it was made of its bytes and more) but is not
// its own: its bytes never go in, whether the journal's record names the
// inode only (as runs wrote before they kept the file's birth) or its
// birth too. The new file is whole, no state the old one's run could have
// left: with attributes and without, it is repaired as it is, and the
// journal left alone.
TEST(Surroundings, NewFileOnAFreedInodeNumberIsAnotherFile)
{
    const TempDir dir;
    const auto mnt = dir / "mnt";
    if (const auto why = mount_image("mkfs.ext4 -q -F -O ^metadata_csum", dir / "image", mnt, 64);
        !why.empty())
        GTEST_SKIP() << why << ": a freed inode number is not checked";
    const Unmount unmount(mnt);
    const auto victim = request(70 << 10);
    const std::string evil = victim.broken + "EVIL" + std::string(70000, ' ');
    const auto x = mnt / "x";
    const auto v = mnt / "v";
    const std::string no_attributes = call_log::rule("getxattr:1", "ENOTSUP") + "," +
                                      call_log::rule("setxattr:1", "ENOTSUP");
    std::size_t reused = 0;
    // Where the file system gives no generation (vfat and exfat in the
    // kernel hand inode numbers out again too), the birth time alone tells
    // the new file from the old.
    for (const bool attributes : {true, false})
        for (const bool older : {false, true})
            for (const bool generation : {true, false}) {
                SCOPED_TRACE(std::string(attributes ? "attributes" : "no attributes") +
                             (older ? ", a journal of the older form" : "") +
                             (generation ? "" : ", no generation"));
                const std::string births = generation ? "" : "nogeneration,";
                write_file(x, evil);
                ASSERT_EQ(
                    test::run_injected(x, births + call_log::rule("ftruncate:1", "SIGKILL")).signal,
                    SIGKILL);
                struct stat st {};
                ASSERT_EQ(::stat(x.c_str(), &st), 0);
                std::string journal = read_file(mnt / "x.keytrim-undo");
                if (older)
                    journal = older_form(journal, mnt);
                fs::remove(mnt / "x.keytrim-undo");
                fs::remove(x);
                // The new file, written beside and renamed over the name, as
                // editors and rsync save.
                write_file(mnt / ".v.tmp", victim.broken);
                fs::rename(mnt / ".v.tmp", v);
                struct stat now {};
                ASSERT_EQ(::stat(v.c_str(), &now), 0);
                if (now.st_ino != st.st_ino) {
                    fs::remove(v);
                    continue;
                }
                ++reused;
                for (const std::string& name :
                     {keytrim::journal_name_of(st.st_ino), std::string("v.keytrim-undo")}) {
                    SCOPED_TRACE(name);
                    write_file(mnt / name, journal);
                    ASSERT_EQ(::chmod((mnt / name).c_str(), 0600), 0);
                    // It is no state the old file's run could have left in
                    // the new one: the new file is repaired as it is, and
                    // the journal left alone.
                    write_file(v, victim.broken);
                    const auto r = test::run_injected(v,
                                                      births + (attributes ? "" : no_attributes));
                    EXPECT_EQ(r.status, 0) << r.err;
                    EXPECT_EQ(r.out + r.err, "");
                    EXPECT_TRUE(holds(v, victim.repaired));
                    EXPECT_TRUE(holds(mnt / name, journal));
                    fs::remove(mnt / name);
                }
                fs::remove(v);
            }
    // The inode's generation is part of its birth: a file whose generation
    // is set anew, as a new inode on a freed number has, is another file
    // (ext4 lets root set it where it keeps no metadata checksums, which
    // is why the image is made without them).
    // Without attributes, its own journal then fits it but is another's.
    write_file(v, victim.broken);
    ASSERT_EQ(test::run_injected(v, no_attributes + "," + call_log::rule("ftruncate:1", "SIGKILL"))
                  .signal,
              SIGKILL);
    const std::string half = read_file(v);
    struct stat st {};
    ASSERT_EQ(::stat(v.c_str(), &st), 0);
    {
        const int fd = ::open(v.c_str(), O_RDONLY | O_CLOEXEC);
        ASSERT_GE(fd, 0);
        long generation = 0;
        ASSERT_EQ(::ioctl(fd, FS_IOC_GETVERSION, &generation), 0);
        generation ^= 0x5a5a;
        ASSERT_EQ(::ioctl(fd, FS_IOC_SETVERSION, &generation), 0) << std::strerror(errno);
        ::close(fd);
    }
    const auto r = test::run_injected(v, no_attributes);
    EXPECT_EQ(r.status, ENOENT);
    EXPECT_EQ(r.err, "keytrim: " + v.string() + ": the journal " +
                         (mnt / keytrim::journal_name_of(st.st_ino)).string() +
                         " was written for another file that this one may be a copy of; nothing "
                         "written (examples/keytrim-original gets that file's original out of "
                         "it)\n");
    EXPECT_TRUE(holds(v, half));
    if (reused == 0)
        GTEST_SKIP() << "the new file never took the freed inode number: not checked";
}

// An image made without a UUID (mkfs.ext4 -U clear) has one of zeros,
// which names nothing, and ext4's f_fsid, made from it, is zero too: its
// files' numbers are taken not to outlast a new device, and a journal is
// named after the request's name, as on a stick. The next run puts the
// request back from it and repairs it.
TEST(Surroundings, FileSystemWithAUuidOfZerosTiesAJournalByItsName)
{
    const TempDir dir;
    const auto mnt = dir / "mnt";
    if (const auto why = mount_image("mkfs.ext4 -q -F -U clear", dir / "image", mnt, 64);
        !why.empty())
        GTEST_SKIP() << why << ": a file system without a UUID is not checked";
    const Unmount unmount(mnt);
    const std::string no_attributes = call_log::rule("getxattr:1", "ENOTSUP") + "," +
                                      call_log::rule("getxattr:2", "ENOTSUP") + "," +
                                      call_log::rule("setxattr:1", "ENOTSUP");
    const auto req = request(70 << 10);
    const auto path = mnt / "req";
    write_file(path, req.broken);
    ASSERT_EQ(
        test::run_injected(path, no_attributes + "," + call_log::rule("ftruncate:1", "SIGKILL"))
            .signal,
        SIGKILL);
    EXPECT_EQ(listing(mnt), (std::vector<std::string>{"lost+found", "req", "req.keytrim-undo"}));
    EXPECT_EQ(test::misrepair(test::run_injected(path, no_attributes), path, req.repaired), "");
    EXPECT_EQ(listing(mnt), (std::vector<std::string>{"lost+found", "req"}));
}

// A little-endian word, as journals and records hold them, and the one at
// `at` in `bytes`.
std::string word(std::uint64_t value)
{
    std::string bytes(8, '\0');
    for (std::size_t i = 0; i < 8; ++i)
        bytes[i] = static_cast<char>(value >> (8 * i));
    return bytes;
}

std::uint64_t word_at(const std::string& bytes, std::size_t at)
{
    std::uint64_t value = 0;
    for (std::size_t i = 0; i < 8; ++i)
        value |= std::uint64_t{static_cast<unsigned char>(bytes.at(at + i))} << (8 * i);
    return value;
}

// A journal of the form the version before wrote, byte by byte as
// examples/keytrim-original lays it out: "KTJRNL2\n", the id, and the
// record: "KTUNDO1\n", the file system, the inode, the offset, the head's
// hash and the tail's length, the tail, and the checksum of all that.
std::string journal_of_the_earlier_form(const std::string& id, std::uint64_t fs, std::uint64_t ino,
                                        std::uint64_t at, std::uint64_t head_hash,
                                        const std::string& tail)
{
    const std::string header = "KTUNDO1\n" + word(fs) + word(ino) + word(at) + word(head_hash) +
                               word(tail.size());
    return "KTJRNL2\n" + id + header + tail + word(keytrim::hash(header + tail));
}

// A request left half written by the version before, on a file system
// that gives no birth and no attributes: that version named the file
// system by its f_fsid, the first half in the low word, and tied the
// journal by the inode alone. The request is put back from it and
// repaired; and the same journal naming the file system with its halves
// the other way round is another file system's, and another file's.
TEST(Surroundings, JournalOfTheEarlierFormIsPutBackByItsFileSystemsFsid)
{
    const TempDir dir;
    const auto mnt = dir / "mnt";
    if (const auto why = mount_image("mkfs.ext4 -q -F", dir / "image", mnt, 64); !why.empty())
        GTEST_SKIP() << why << ": a journal of the earlier form is not checked";
    const Unmount unmount(mnt);
    const std::string births = "nogeneration,nobirthtime,";
    const std::string no_attributes = births + call_log::rule("getxattr:1", "ENOTSUP") + "," +
                                      call_log::rule("setxattr:1", "ENOTSUP");
    const auto req = request(70 << 10);
    const auto path = mnt / "req";
    struct statfs sfs {};
    ASSERT_EQ(::statfs(mnt.c_str(), &sfs), 0);
    const auto low = static_cast<std::uint32_t>(sfs.f_fsid.__val[0]);
    const auto high = static_cast<std::uint32_t>(sfs.f_fsid.__val[1]);
    ASSERT_NE(low, high);
    for (const bool swapped : {false, true}) {
        SCOPED_TRACE(swapped ? "its halves swapped" : "as the version before named it");
        write_file(path, req.broken);
        ASSERT_EQ(
            test::run_injected(path, no_attributes + "," + call_log::rule("ftruncate:1", "SIGKILL"))
                .signal,
            SIGKILL);
        struct stat st {};
        ASSERT_EQ(::stat(path.c_str(), &st), 0);
        const auto own = mnt / keytrim::journal_name_of(st.st_ino);
        const std::string made = read_file(own);
        // The record after the journal's header of 72 bytes; its words
        // after its own magic.
        const std::size_t record = keytrim::journal_header_size;
        ASSERT_EQ(made.substr(record, 8), "KTUNDO1\n");
        const std::uint64_t fsid = swapped ? (std::uint64_t{low} << 32 | high)
                                           : (std::uint64_t{high} << 32 | low);
        const std::uint64_t tail_size = word_at(made, record + 40);
        write_file(own, journal_of_the_earlier_form(
                            made.substr(8, 16), fsid, st.st_ino, word_at(made, record + 24),
                            word_at(made, record + 32), made.substr(record + 48, tail_size)));
        ASSERT_EQ(::chmod(own.c_str(), 0600), 0);
        const std::string half = read_file(path);
        const auto r = test::run_injected(path, no_attributes);
        if (!swapped) {
            EXPECT_EQ(test::misrepair(r, path, req.repaired), "");
            EXPECT_EQ(listing(mnt), (std::vector<std::string>{"lost+found", "req"}));
            continue;
        }
        EXPECT_EQ(r.status, ENOENT);
        EXPECT_EQ(r.err, "keytrim: " + path.string() + ": the journal " + own.string() +
                             " was written for another file that this one may be a copy of; "
                             "nothing written (examples/keytrim-original gets that file's "
                             "original out of it)\n");
        EXPECT_TRUE(holds(path, half));
        fs::remove(own);
    }
}

// A run killed before its cut on one stick, its folder copied with its
// attributes to another stick made the same way: there the journal's copy
// may well get the very inode number the journal has, but not its birth.
// It is still a copy, which the copy of the request is repaired from and
// which nothing else needs: it goes. The original is repaired from its
// own journal.
TEST(Surroundings, CopyOfAJournalOnAnotherStickGoesWhateverItsInodeNumber)
{
    const TempDir dir;
    const auto a = dir / "a";
    const auto b = dir / "b";
    if (const auto why = mount_image("mkfs.ext4 -q -F", dir / "a.img", a, 64); !why.empty())
        GTEST_SKIP() << why << ": a journal copied to another stick is not checked";
    const Unmount unmount_a(a);
    if (const auto why = mount_image("mkfs.ext4 -q -F", dir / "b.img", b, 64); !why.empty())
        GTEST_SKIP() << why << ": a journal copied to another stick is not checked";
    const Unmount unmount_b(b);
    const auto req = request(70 << 10);
    const std::string journal = "req" + std::string(keytrim::journal_suffix);
    write_file(a / "req", req.broken);
    ASSERT_EQ(test::run_injected(a / "req", call_log::rule("ftruncate:1", "SIGKILL")).signal,
              SIGKILL);
    ASSERT_EQ(listing(a), (std::vector<std::string>{"lost+found", "req", journal}));
    for (const std::string name : {"req", journal.c_str()})
        ASSERT_EQ(shell("cp -a " + (a / name).string() + " " + (b / name).string()).first, 0);
    struct stat was {};
    struct stat now {};
    ASSERT_EQ(::stat((a / journal).c_str(), &was), 0);
    ASSERT_EQ(::stat((b / journal).c_str(), &now), 0);
    for (const auto& at : {b, a}) {
        SCOPED_TRACE(at.filename());
        EXPECT_EQ(test::misrepair(run({.argv = {"keytrim", at / "req"}}), at / "req", req.repaired),
                  "");
        EXPECT_EQ(listing(at), (std::vector<std::string>{"lost+found", "req"}));
    }
    if (now.st_ino != was.st_ino)
        GTEST_SKIP() << "the copy got another inode number: the copy of the same number is not "
                        "checked";
}

}  // namespace
