// The lock: runs that overlap take turns, a run under another kind of lock
// is not held up by it, and a run that finds the request locked waits.
// Whatever the order, the request ends repaired and no record is left.
#include "support.hpp"

#include <gtest/gtest.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include <fcntl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

namespace fs = std::filesystem;
using test::misrepair;
using test::read_file;
using test::record_left;
using test::Request;
using test::TempDir;
using test::write_file;

// Whether the run is asleep in the F_OFD_SETLKW of its lock; false once it
// has ended. Polls the kernel's account of the call it is in.
bool waits_for_lock(pid_t pid)
{
    for (;;) {
        siginfo_t info{};
        if (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 &&
            info.si_pid == pid)
            return false;
        const std::string call = read_file("/proc/" + std::to_string(pid) + "/syscall");
        long nr = -1;
        unsigned long fd = 0;
        unsigned long cmd = 0;
        if (std::sscanf(call.c_str(), "%ld %lx %lx", &nr, &fd, &cmd) == 3 && nr == SYS_fcntl &&
            cmd == F_OFD_SETLKW)
            return true;
        const timespec ms{0, 1000000};
        ::nanosleep(&ms, nullptr);
    }
}

std::string find_in_path(const std::string& name)
{
    const char* path = std::getenv("PATH");
    std::istringstream dirs(path != nullptr ? path : "/usr/bin:/bin");
    for (std::string dir; std::getline(dirs, dir, ':');) {
        const auto candidate = fs::path(dir) / name;
        if (!dir.empty() && ::access(candidate.c_str(), X_OK) == 0)
            return candidate;
    }
    return {};
}

// Eight runs let go at once on one request, round after round, on a small
// request (its record an attribute) and on one of 130 KiB (its record a
// journal): each run exits 0 without a word, and the file ends repaired
// with no record left. The lock makes them take turns; the first repairs,
// the others find nothing to change.
TEST(Lock, RunsAtTheSameTimeTakeTurns)
{
    struct Rounds {
        std::size_t value;
        int rounds;
    };
    const TempDir dir;
    const auto path = dir / "req";
    constexpr int runs_per_round = 8;
    int runs = 0;
    for (const auto [size, rounds] : {Rounds{1536, 20}, Rounds{130 * 1024, 10}}) {
        const Request req = test::request(size, 64, 1);
        for (int round = 0; round < rounds; ++round) {
            SCOPED_TRACE(std::to_string(size) + "-byte value, round " + std::to_string(round));
            write_file(path, req.broken);
            test::Gate gate;
            std::vector<test::Running> running;
            for (int i = 0; i < runs_per_round; ++i)
                running.push_back(test::start({.argv = {"keytrim", path}}, &gate));
            gate.open();  // all of them go
            std::vector<test::Result> results;
            for (auto& r : running)
                results.push_back(test::finish(std::move(r)));
            for (const auto& r : results) {
                EXPECT_EQ(misrepair(r, path, req.repaired), "");
                ++runs;
            }
        }
    }
    std::printf("%d runs, %d at a time on one request\n", runs, runs_per_round);
}

// flock(1) holds a flock lock on the request while keytrim runs under it;
// keytrim's own lock is of another kind, so the two do not wait for each
// other.
TEST(Lock, RunUnderFlockOfTheSameFileIsNotBlocked)
{
    const std::string flock = find_in_path("flock");
    if (flock.empty())
        GTEST_SKIP() << "no flock(1) here: a run under another kind of lock is not checked";
    const TempDir dir;
    const auto path = dir / "req";
    const Request req = test::request(1536, 64, 1);
    write_file(path, req.broken);
    const auto r = test::run({.argv = {flock, path, test::program(), path}, .exe = flock});
    EXPECT_EQ(misrepair(r, path, req.repaired), "");
}

// A run that finds the request locked by another waits for the lock: it
// says so once it has waited about a second, then is asleep in the lock
// call and has touched nothing while the lock is held. Once the lock is let
// go it repairs the file; SIGTERM, or SIGINT as Ctrl-C sends, ends it
// meanwhile with the file untouched.
TEST(Lock, RunWaitsForALockedRequest)
{
    const TempDir dir;
    const auto path = dir / "req";
    const Request req = test::request(1536, 64, 1);
    const std::string line = "keytrim: " + path.string() +
                             ": waiting for another program's lock on it\n";
    for (const int terminate : {0, SIGTERM, SIGINT}) {
        SCOPED_TRACE(terminate != 0 ? "ended while waiting by " + std::to_string(terminate)
                                    : "lock let go");
        write_file(path, req.broken);
        const int held = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
        ASSERT_GE(held, 0);
        struct flock whole {};
        whole.l_type = F_WRLCK;
        whole.l_whence = SEEK_SET;
        ASSERT_EQ(::fcntl(held, F_OFD_SETLKW, &whole), 0);

        auto running = test::start({.argv = {"keytrim", path}});
        const bool waiting = waits_for_lock(running.pid());
        EXPECT_TRUE(waiting) << "the run ended while the lock was held";
        EXPECT_EQ(read_file(path), req.broken);
        if (terminate != 0) {
            ::kill(running.pid(), terminate);
            const auto r = test::finish(std::move(running));
            ::close(held);
            EXPECT_EQ(r.signal, terminate);
            EXPECT_EQ(r.out, "");
            EXPECT_EQ(r.err, line);
            EXPECT_EQ(read_file(path), req.broken);
            EXPECT_EQ(record_left(path), "");
        } else {
            ::close(held);
            auto r = test::finish(std::move(running));
            EXPECT_EQ(r.err, line);
            r.err.clear();
            EXPECT_EQ(misrepair(r, path, req.repaired), "");
        }
    }
}

}  // namespace
