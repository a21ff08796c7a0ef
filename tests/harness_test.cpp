// The harness itself: the injector sees, counts, fails and traces the calls
// that work relative to a folder's descriptor, which the tests of the
// journal rely on to see what a run does to it; and a test's mounts are
// its own: it holds none of the machine's, no one beside it holds its, and
// nothing of them outlives it.
#include "call_log.hpp"
#include "mounts.hpp"
#include "support.hpp"
#include "trace.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include <sched.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

using test::read_file;
using test::TempDir;
using test::write_file;
using trace::Event;
namespace fs = std::filesystem;

test::Result probe(const TempDir& dir, const std::string& rules)
{
    return test::run({.argv = {"probe", dir / "work", "req name.keytrim-undo"},
                      .env = test::injection(rules, dir / "log", dir / "trace"),
                      .exe = KEYTRIM_PROBE});
}

TEST(Harness, SeesCallsRelativeToAFolder)
{
    const TempDir dir;
    std::filesystem::create_directory(dir / "work");
    write_file(dir / "log", "");
    const auto r = probe(dir, "");
    ASSERT_EQ(r.status, 0) << r.err;
    const std::string log = read_file(dir / "log");
    for (const char* call : {"open 2\n", "stat 1\n", "unlink 1\n", "fsync 2\n", "syncfs 1\n"})
        EXPECT_NE(log.find(call), std::string::npos) << call << " not in\n" << log;
    const auto events = trace::parse(read_file(dir / "trace"), dir / "work", {});
    std::vector<Event::Kind> kinds;
    for (const auto& e : events)
        kinds.push_back(e.kind);
    EXPECT_EQ(kinds, (std::vector<Event::Kind>{Event::create, Event::write, Event::sync,
                                               Event::unlink, Event::sync, Event::sync_all}));
    ASSERT_FALSE(events.empty());
    EXPECT_EQ(events.front().name, "req name.keytrim-undo");
    EXPECT_EQ(events.front().file, events[3].file);  // the file unlinked is the one made
    EXPECT_EQ(events[4].name, "the folder");

    for (const auto& [rule, err] : {std::pair{call_log::rule("open:2", "EIO"), EIO},
                                    {call_log::rule("stat:1", "EIO"), EIO},
                                    {call_log::rule("unlink:1", "EACCES"), EACCES},
                                    {call_log::rule("syncfs:1", "EIO"), EIO}}) {
        SCOPED_TRACE(rule);
        std::filesystem::remove_all(dir / "work");
        std::filesystem::create_directory(dir / "work");
        EXPECT_EQ(probe(dir, rule).status, err);
    }
}

// Runs `body` in a child in a mount namespace of its own whose mounts reach
// no other, as the machine's namespace would be for what runs in it: its
// exit status, or 128 and the signal that ended it.
int as_the_machine(const std::function<int()>& body)
{
    const pid_t pid = ::fork();
    if (pid == 0) {
        if (::unshare(CLONE_NEWNS) != 0 ||
            ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
            ::_exit(100);
        ::_exit(body());
    }
    int status = 0;
    if (pid < 0 || ::waitpid(pid, &status, 0) != pid)
        return -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// A file system of the machine's, mounted before a test process starts and
// unmounted while it runs: the test holds no copy of it, so it is gone at
// once (its loop device, cleared when its last mount goes, with it).
TEST(Harness, HoldsNoneOfTheMachinesMounts)
{
    const TempDir dir;
    const auto image = dir / "image";
    const auto at = dir / "at";
    if (const auto why = mounts::make_image("mkfs.ext4 -q", image, at, 8, ""); !why.empty())
        GTEST_SKIP() << why;
    const int status = as_the_machine([&] {
        if (mounts::shell("mount -o loop " + image.string() + " " + at.string()).first != 0)
            return 2;
        int ready[2];
        if (::pipe(ready) != 0)
            return 2;
        const pid_t starting = ::fork();  // a test process, as it starts
        if (starting == 0) {
            const char apart = mounts::own_namespace().empty() ? 'y' : 'n';
            (void)!::write(ready[1], &apart, 1);
            ::pause();
            ::_exit(0);
        }
        char apart = 'n';
        (void)!::read(ready[0], &apart, 1);
        int code = apart == 'y' ? 4 : 3;
        if (code == 4 && ::umount2(at.c_str(), 0) != 0)
            code = 2;
        for (int waited = 0; code == 4 && waited < 20; ++waited) {
            if (mounts::loops_of(image).empty())
                code = 0;
            else
                ::usleep(50000);
        }
        ::kill(starting, SIGKILL);
        ::waitpid(starting, nullptr, 0);
        return code;
    });
    EXPECT_EQ(status, 0) << "2: not mounted or unmounted, 3: no namespace of its own, 4: its "
                            "loop device still attached a second after its unmount";
}

// A test mounting an xfs again and again, each time on another loop device,
// as a stick moved to another port is, while namespaces are made beside it
// all the time, as services with a private /tmp and containers make them:
// none copies its mounts, so none keeps its xfs mounted on the old device,
// where the mount on the next would be refused for a UUID already in use,
// and every mount sees the last write.
TEST(Harness, NoNamespaceMadeBesideATestHoldsItsMounts)
{
    const TempDir dir;
    const auto image = dir / "image";
    const auto at = dir / "at";
    if (const auto why = mounts::make_image("mkfs.xfs -q", image, at, 300, ""); !why.empty())
        GTEST_SKIP() << why;
    const int status = as_the_machine([&] {
        const pid_t maker = ::fork();
        if (maker == 0) {
            for (;;) {
                if (::fork() == 0) {
                    ::unshare(CLONE_NEWNS);
                    ::usleep(200000);
                    ::_exit(0);
                }
                ::usleep(20000);
                while (::waitpid(-1, nullptr, WNOHANG) > 0) {
                }
            }
        }
        const pid_t testing = ::fork();
        if (testing == 0) {
            if (!mounts::own_namespace().empty())
                ::_exit(3);
            for (int round = 0; round < 6; ++round) {
                auto [rc, loop] = mounts::shell("losetup -f --show " + image.string());
                loop = loop.substr(0, loop.find('\n'));
                if (rc != 0 || mounts::shell("mount " + loop + " " + at.string()).first != 0)
                    ::_exit(10 + round);
                if (round > 0 && test::read_file(at / "req") != std::to_string(round - 1))
                    ::_exit(20 + round);
                test::write_file(at / "req", std::to_string(round));
                ::usleep(50000);
                if (::umount2(at.c_str(), 0) != 0)
                    ::_exit(30 + round);
                mounts::shell("losetup -d " + loop);
            }
            ::_exit(0);
        }
        int done = 0;
        ::waitpid(testing, &done, 0);
        ::kill(maker, SIGKILL);
        ::waitpid(maker, nullptr, 0);
        return WIFEXITED(done) ? WEXITSTATUS(done) : 1;
    });
    EXPECT_EQ(status, 0) << "3: no namespace of its own, 1x: the mount of round x refused, 2x: "
                            "round x did not see the last write, 3x: its unmount refused";
}

// Started by the test below, alone: mounts an exFAT through its FUSE daemon
// and takes a loop device, says where, and dies as a timeout kills a test.
TEST(Harness, DISABLED_IsKilledWithAMediumMounted)
{
    const char* report = std::getenv("KEYTRIM_TEST_REPORT");
    if (report == nullptr)
        GTEST_SKIP() << "run by Harness.LeavesNothingMountedOrAttachedWhenKilled";
    const TempDir dir;
    const auto why = mounts::make_removable(mounts::removables[1], dir / "image", dir / "at", 16);
    write_file(dir / "spare", std::string(1 << 20, '\0'));
    const mounts::Taken taken(dir / "spare", dir / "taken", "");
    write_file(report, why.empty() ? (dir / "").string() : "skip: " + why);
    if (why.empty())
        ::raise(SIGKILL);
}

// A test killed with a FUSE medium mounted, a loop device under it and
// another taken: nothing of them is left once the test has ended.
TEST(Harness, LeavesNothingMountedOrAttachedWhenKilled)
{
    if (!mounts::apart().empty())
        GTEST_SKIP() << mounts::apart();
    const TempDir dir;
    const auto r =
        test::run({.argv = {"harness", "--gtest_also_run_disabled_tests",
                            "--gtest_filter=Harness.DISABLED_IsKilledWithAMediumMounted"},
                   .env = {"KEYTRIM_TEST_REPORT=" + (dir / "report").string()},
                   .exe = fs::read_symlink("/proc/self/exe")});
    const std::string left = fs::exists(dir / "report") ? read_file(dir / "report") : "";
    if (left.starts_with("skip: "))
        GTEST_SKIP() << left.substr(6);
    ASSERT_EQ(r.signal, SIGKILL) << r.out << r.err;
    ASSERT_FALSE(left.empty());
    std::vector<std::string> found;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator("/sys/block", ec)) {
        std::ifstream backing(e.path() / "loop" / "backing_file");
        if (std::string file; std::getline(backing, file) && file.starts_with(left))
            found.push_back(e.path().filename().string() + " attached to " + file);
    }
    for (const auto& e : fs::directory_iterator("/proc", ec)) {
        std::ifstream cmdline(e.path() / "cmdline");
        const std::string words{std::istreambuf_iterator<char>(cmdline), {}};
        if (words.find(left) != std::string::npos)
            found.push_back("process " + e.path().filename().string() + ": " + words);
    }
    for (const auto& at : mounts::mounted())
        if (at.starts_with(left))
            found.push_back("mounted on " + at);
    EXPECT_TRUE(found.empty()) << testing::PrintToString(found);
    fs::remove_all(left, ec);
}

}  // namespace
