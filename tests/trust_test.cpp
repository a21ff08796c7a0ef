// Whose a journal is, as the kernel lets its owner write the request now:
// a writer's run stopped, and then the rights changed (a chown, a chmod, a
// group the writer's process held that the user database does not list),
// or the writer was let in by an ACL entry that the mode bits do not show.
// Root's next run never ends with status 0 over the half-rewritten bytes:
// it puts them back from the journal where the kernel lets its owner write
// the request, or a mark ties the journal to it; else it refuses, naming
// the journal and its owner, and the way out it gives ends with the exact
// repair.
#include "call_log.hpp"
#include "mounts.hpp"
#include "record.hpp"
#include "support.hpp"
#include "users.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>

#include <sys/mount.h>
#include <sys/xattr.h>
#include <unistd.h>

namespace {

namespace fs = std::filesystem;
using test::read_file;
using test::write_file;

// Rules that make the file system keep no user attributes, for every call
// a run makes of them.
std::string no_attributes()
{
    std::string rules;
    for (int n = 1; n <= 16; ++n)
        for (const char* call : {"getxattr", "setxattr", "removexattr"})
            rules += call_log::rule(call, n, "ENOTSUP") + ",";
    return rules;
}

struct Case {
    const char* what;
    bool attributes;  // else none, as on ramfs or as the rules make it
    std::size_t size;
    // Before the writer's run: the request's owner, group and mode, and
    // what else lets the writer in; the groups the writer's run holds.
    uid_t owner;
    gid_t group;
    mode_t mode;
    bool acl;  // an ACL entry lets the writer read and write it
    std::vector<unsigned> writer_groups;
    // After it: how the rights change.
    std::function<void(const fs::path&)> change;
    bool put_back;  // root's run puts the request back from the journal
};

const std::string writer = "kt-member";

// The writer's (kt-member's) run on `path`, with `rules` and in `groups`
// too, killed at its cut.
test::Result writers_run_killed(const fs::path& path, const std::string& rules,
                                const std::vector<unsigned>& groups = {})
{
    return test::run({.argv = {"keytrim", path},
                      .env = test::injection(rules + call_log::rule("ftruncate:1", "SIGKILL")),
                      .unprivileged = true,
                      .group = users::member,
                      .user = users::member,
                      .groups = groups});
}

void chown_to(const fs::path& path, uid_t user, gid_t group)
{
    ASSERT_EQ(::chown(path.c_str(), user, group), 0) << path;
}

TEST(Trust, JournalOfAWriterWhoseRightsChangedIsNeverPassedOver)
{
    const test::TempDir dir;
    if (const auto why = users::make(dir / "."); !why.empty())
        GTEST_SKIP() << why << ": not checked";
    const uid_t w = users::member;
    const gid_t spool = users::spool_group;
    const gid_t unlisted = 64200;  // a group the user database does not give the writer
    const Case cases[] = {
        {"the owner's run, then a chown to another user",
         false,
         3000,
         w,
         w,
         0644,
         false,
         {},
         [](const fs::path& p) { chown_to(p, users::stranger, users::stranger); },
         false},
        {"a group writer's run, then chmod g-w",
         false,
         3000,
         0,
         spool,
         0664,
         false,
         {spool},
         [](const fs::path& p) {
             fs::permissions(p, fs::perms::group_write, fs::perm_options::remove);
         },
         false},
        {"a writer through a group its process held that the database does not list",
         false,
         3000,
         0,
         unlisted,
         0664,
         false,
         {unlisted},
         [](const fs::path&) {},
         false},
        {"a request open to all", false, 3000, 0, 0, 0666, false, {}, [](const fs::path&) {}, true},
        {"an ACL entry that lets the writer in",
         false,
         3000,
         0,
         0,
         0644,
         true,
         {},
         [](const fs::path&) {},
         true},
        {"with a mark: the owner's run, then a chown to another user",
         true,
         130 << 10,
         w,
         w,
         0644,
         false,
         {},
         [](const fs::path& p) { chown_to(p, users::stranger, users::stranger); },
         true},
        {"with a mark: an ACL entry that lets the writer in",
         true,
         130 << 10,
         0,
         0,
         0644,
         true,
         {},
         [](const fs::path&) {},
         true},
    };
    // On a disk, its attributes taken away by the injector where a case
    // needs none; and on an NTFS stick mounted with owners and ACLs but
    // no attributes, where names tie a journal to its request.
    const mounts::Removable ntfs{"ntfs through ntfs-3g, with owners and ACLs",
                                 mounts::removables[2].mkfs,
                                 "ntfs-3g -o permissions,acl,streams_interface=none IMAGE AT"};
    const auto stick = dir / "stick";
    const bool on_stick = mounts::make_removable(ntfs, dir / "image", stick, 64).empty();
    if (!on_stick)
        std::printf("%s: not checked there\n", ntfs.name);
    for (const bool stuck : {false, true})
        for (const auto& c : cases) {
            if (stuck && (!on_stick || c.attributes))
                continue;
            SCOPED_TRACE(std::string(stuck ? "on the stick: " : "") + c.what);
            const auto folder = stuck ? stick / "spool" : dir / "spool";
            fs::remove_all(folder);
            fs::create_directory(folder);
            chown_to(folder, w, w);
            const auto path = folder / "req.txt";
            const auto req = test::request(c.size, 64, 7);
            write_file(path, req.broken);
            chown_to(path, c.owner, c.group);
            ::chmod(path.c_str(), c.mode);
            if (c.acl) {
                ASSERT_EQ(test::grant(path, w, true), "") << "no ACLs here";
            }
            const std::string rules = c.attributes || stuck ? "" : no_attributes();
            ASSERT_EQ(writers_run_killed(path, rules, c.writer_groups).signal, SIGKILL);
            const std::string half = read_file(path);
            ASSERT_NE(half, req.broken);
            ASSERT_NE(half, req.repaired);
            const auto journals = test::journals(path);
            ASSERT_EQ(journals.size(), 1U);
            const fs::path journal = journals.front();
            c.change(path);

            const auto r = test::run({.argv = {"keytrim", path}, .env = test::injection(rules)});
            if (c.put_back) {
                EXPECT_EQ(test::misrepair(r, path, req.repaired), "");
                EXPECT_TRUE(test::journals(path).empty());
                continue;
            }
            EXPECT_EQ(
                test::misrefusal(r, path, EACCES,
                                 "keytrim: " + path.string() + ": the journal " + journal.string() +
                                     " of an interrupted repair of it is kt-member's, who may "
                                     "not write it now; nothing written: if that repair is to "
                                     "be trusted, give the journal to root (chown root) and "
                                     "run keytrim on it again as root "
                                     "(examples/keytrim-original gets the original out of "
                                     "it)\n",
                                 half),
                "");
            EXPECT_TRUE(fs::exists(journal));
            // The way out, as the message gives it.
            chown_to(journal, 0, 0);
            EXPECT_EQ(test::misrepair(
                          test::run({.argv = {"keytrim", path}, .env = test::injection(rules)}),
                          path, req.repaired),
                      "");
            EXPECT_TRUE(test::journals(path).empty());
        }
}

// A run of another user's, who cannot ask the kernel for anyone's rights
// but its own, judges by the mode bits and the user database: without
// attributes, a file of a member of the request's group at its journal's
// name, that the run may not read, stops the run (status 17) where the
// mode lets the group write the request, and is left alone where it does
// not.
TEST(Trust, AnotherUsersRunJudgesByTheModeAndTheGroups)
{
    const test::TempDir dir;
    if (const auto why = users::make(dir / "."); !why.empty())
        GTEST_SKIP() << why << ": not checked";
    const auto folder = dir / "spool";
    fs::create_directory(folder);
    fs::permissions(folder, static_cast<fs::perms>(01777));
    const auto path = folder / "req.txt";
    const auto held = folder / ("req.txt" + std::string(keytrim::journal_suffix));
    const auto req = test::request(3000, 64, 7);
    for (const mode_t mode : {0644, 0664}) {
        SCOPED_TRACE(mode);
        write_file(path, req.broken);
        chown_to(path, users::stranger, users::spool_group);
        ::chmod(path.c_str(), mode);
        write_file(held, "the member's own notes\n");
        chown_to(held, users::member, users::member);
        ::chmod(held.c_str(), 0600);
        const auto r = test::run({.argv = {"keytrim", path},
                                  .env = test::injection(no_attributes()),
                                  .unprivileged = true,
                                  .group = users::stranger,
                                  .user = users::stranger});
        if ((mode & S_IWGRP) != 0) {
            EXPECT_EQ(test::misrefusal(r, path, EEXIST,
                                       "keytrim: " + path.string() + ": the journal name " +
                                           held.string() +
                                           " is held by a file that is not its journal: move "
                                           "that file away and run again; nothing written\n",
                                       req.broken),
                      "");
        } else {
            EXPECT_EQ(r.status, 0) << r.err;
            EXPECT_EQ(r.out + r.err, "");
            EXPECT_EQ(read_file(path), req.repaired);
        }
        EXPECT_EQ(read_file(held), "the member's own notes\n");
        fs::remove(held);
    }
}

// A user database that cannot answer (here /etc/passwd a file whose reads
// fail, as a directory service that is down fails) never has a journal of
// one of its users passed over, and the half-written bytes repaired: the
// run ends with nothing written.
TEST(Trust, UserDatabaseThatCannotAnswerIsARefusal)
{
    const test::TempDir dir;
    if (const auto why = users::make(dir / "."); !why.empty())
        GTEST_SKIP() << why << ": not checked";
    const auto folder = dir / "spool";
    fs::create_directory(folder);
    chown_to(folder, users::member, users::member);
    const auto path = folder / "req.txt";
    const auto req = test::request(3000, 64, 7);
    write_file(path, req.broken);
    chown_to(path, users::member, users::member);
    const std::string rules = no_attributes();
    ASSERT_EQ(writers_run_killed(path, rules).signal, SIGKILL);
    const std::string half = read_file(path);
    chown_to(path, users::stranger, users::stranger);
    // A file whose every read fails with EIO: this process's memory at 0.
    ASSERT_EQ(::mount("/proc/self/mem", "/etc/passwd", nullptr, MS_BIND, nullptr), 0)
        << std::strerror(errno);
    const auto r = test::run({.argv = {"keytrim", path}, .env = test::injection(rules)});
    ASSERT_EQ(::umount2("/etc/passwd", MNT_DETACH), 0) << std::strerror(errno);
    // Its error, or the journal refused with its owner by number: glibc
    // tells a file it cannot read from a user it does not know.
    EXPECT_NE(r.status, 0);
    EXPECT_EQ(r.out, "");
    EXPECT_TRUE(r.err == test::perror_line(r.status) ||
                r.err.find(" is 64101's, who may not write it now; nothing written") !=
                    std::string::npos)
        << r.err;
    EXPECT_EQ(read_file(path), half);
    EXPECT_EQ(test::journals(path).size(), 1U);
}

}  // namespace
