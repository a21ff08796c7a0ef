// Runs that overlap, runs that are stopped, and what a power cut leaves:
// whatever happened to the runs before, the next plain run exits 0 without
// a word, the request is repaired byte for byte and no undo record is left
// on it (its user.keytrim.undo attribute) or beside it (a journal file).
#include "support.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <random>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

extern char** environ;

namespace {

namespace fs = std::filesystem;
using test::read_file;
using test::run;
using test::TempDir;
using test::write_file;

constexpr const char* undo_attribute = "user.keytrim.undo";

[[noreturn]] void fail(const std::string& what)
{
    throw std::runtime_error(what + ": " + std::strerror(errno));
}

// A request as it comes from a browser's form, and what keytrim makes of it.
struct Request {
    std::string broken;
    std::string repaired;
};

// A request whose SPKAC value is `size` base64 characters, wrapped at 64
// columns with CR LF; the seed picks the characters.
Request request(std::size_t size, unsigned seed = 1,
                const std::string& head = "CN=Test Request\nemailAddress=ca@example.org\nSPKAC=")
{
    static constexpr char alphabet[] =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::mt19937 gen(seed);
    std::string value(size, 'A');
    for (auto& c : value)
        c = alphabet[gen() % 64];
    Request r{head, head + value + "\n"};
    for (std::size_t i = 0; i < size; i += 64)
        r.broken += value.substr(i, 64) + "\r\n";
    return r;
}

// What is left of an undo record on or beside the request, or "" if none.
std::string record_left(const fs::path& path)
{
    std::string left;
    if (::getxattr(path.c_str(), undo_attribute, nullptr, 0) >= 0)
        left += std::string("the attribute ") + undo_attribute + " is left; ";
    else if (errno != ENODATA)
        left += std::string("getxattr: ") + std::strerror(errno) + "; ";
    for (const auto& entry : fs::directory_iterator(path.parent_path())) {
        const auto name = entry.path().filename().string();
        if (name.find(".keytrim-undo-") != std::string::npos)
            left += "the journal " + name + " (" + std::to_string(fs::file_size(entry.path())) +
                    " bytes) is left; ";
    }
    return left;
}

// A fresh request at `path`: a new file with `bytes`, and no record of an
// earlier trial on or beside it.
void fresh(const fs::path& path, const std::string& bytes)
{
    fs::remove(path);
    for (const auto& entry : fs::directory_iterator(path.parent_path()))
        if (entry.path().filename().string().find(".keytrim-undo-") != std::string::npos)
            fs::remove(entry.path());
    write_file(path, bytes);
}

// What is wrong with a run that should have repaired the request into
// `want`, or "" if nothing: its status, both streams, every byte of the
// file and any record left.
std::string misrepair(const test::Result& r, const fs::path& path, const std::string& want)
{
    std::ostringstream bad;
    if (r.signal != 0)
        bad << "killed by signal " << r.signal << "; ";
    else if (r.status != 0)
        bad << "exit status " << r.status << "; ";
    if (!r.out.empty())
        bad << "printed " << testing::PrintToString(r.out) << "; ";
    if (!r.err.empty())
        bad << "printed to stderr " << testing::PrintToString(r.err) << "; ";
    const std::string now = read_file(path);
    if (now != want) {
        const auto at = std::mismatch(now.begin(), now.end(), want.begin(), want.end()).first;
        bad << "the file has " << now.size() << " bytes, not " << want.size()
            << ", and differs from byte " << (at - now.begin()) << " on; ";
    }
    bad << record_left(path);
    return bad.str();
}

// A program started from here, its output going to two files, so that
// several can run at once.
struct Child {
    pid_t pid = -1;
    fs::path out;
    fs::path err;
};

// Starts argv[0] with `argv`. With a gate, the read end of a pipe, the child
// waits until every write end is closed before it execs, so that all the
// children on one gate are let go at the same moment.
Child start(const std::vector<std::string>& argv, const fs::path& out, const fs::path& err,
            const int* gate = nullptr)
{
    std::vector<char*> args;
    for (const auto& a : argv)
        args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    const pid_t pid = ::fork();
    if (pid < 0)
        fail("fork");
    if (pid == 0) {
        if (gate != nullptr) {
            ::close(gate[1]);
            char c;
            while (::read(gate[0], &c, 1) < 0 && errno == EINTR) {
            }
        }
        const int o = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        const int e = ::open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        if (o < 0 || e < 0 || ::dup2(o, 1) < 0 || ::dup2(e, 2) < 0)
            ::_exit(125);
        ::alarm(60);  // a run that hangs dies of SIGALRM
        ::execve(args[0], args.data(), environ);
        ::_exit(127);
    }
    return {pid, out, err};
}

test::Result finish(const Child& child)
{
    int wstatus = 0;
    while (::waitpid(child.pid, &wstatus, 0) < 0)
        if (errno != EINTR)
            fail("waitpid");
    test::Result r;
    if (WIFEXITED(wstatus))
        r.status = WEXITSTATUS(wstatus);
    else if (WIFSIGNALED(wstatus))
        r.signal = WTERMSIG(wstatus);
    r.out = read_file(child.out);
    r.err = read_file(child.err);
    fs::remove(child.out);
    fs::remove(child.err);
    return r;
}

// Whether the child is asleep in the F_OFD_SETLKW of its lock; false once
// it has ended. Polls the kernel's account of the call it is in.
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

// A run of `keytrim PATH` with the interposer loaded; `env` adds its
// variables (KEYTRIM_INJECT, KEYTRIM_INJECT_LOG, KEYTRIM_INJECT_TRACE).
test::Result run_preloaded(const fs::path& path, std::vector<std::string> env)
{
    // The sanitizers' runtime wants to be loaded first; it works second too.
    const char* asan = std::getenv("ASAN_OPTIONS");
    env.push_back("LD_PRELOAD=" + test::injector());
    env.push_back(std::string("ASAN_OPTIONS=") + (asan != nullptr ? asan : "") +
                  ":verify_asan_link_order=0");
    return run({.argv = {"keytrim", path}, .env = std::move(env)});
}

// Where a run keeps its record: the value's size picks it, or the rules
// given to the run that is stopped.
struct Keeping {
    const char* what;
    std::size_t value;
    std::string rules;  // injected before the stop, each ending in ','
};

const Keeping places[] = {
    {"record in the attribute", 1536, ""},
    {"attribute refused, record in the journal", 1536, "setxattr:1:ENOTSUP,"},
    {"record past 64 KiB, in the journal", 70 * 1024, ""},
};

// Eight runs let go at once on one request, round after round, on a small
// request (its record an attribute) and on one of 130 KiB (its record a
// journal): each run exits 0 without a word, and the file ends repaired
// with no record left. The lock makes them take turns; the first repairs,
// the others find nothing to change.
TEST(Crash, RunsAtTheSameTimeTakeTurns)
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
        const Request req = request(size);
        for (int round = 0; round < rounds; ++round) {
            SCOPED_TRACE(std::to_string(size) + "-byte value, round " + std::to_string(round));
            write_file(path, req.broken);
            int gate[2];
            if (::pipe2(gate, O_CLOEXEC) != 0)
                fail("pipe");
            std::vector<Child> children;
            for (int i = 0; i < runs_per_round; ++i) {
                const auto n = std::to_string(i);
                children.push_back(start({test::program(), path}, dir / ("out" + n),
                                         dir / ("err" + n), gate));
            }
            ::close(gate[0]);
            ::close(gate[1]);  // all of them go
            for (const auto& child : children) {
                const auto r = finish(child);
                ++runs;
                EXPECT_EQ(r.signal, 0);
                EXPECT_EQ(r.status, 0);
                EXPECT_EQ(r.out, "");
                EXPECT_EQ(r.err, "");
            }
            EXPECT_EQ(misrepair({.status = 0}, path, req.repaired), "");
        }
    }
    std::printf("%d runs, %d at a time on one request\n", runs, runs_per_round);
}

// flock(1) holds a flock lock on the request while keytrim runs under it;
// keytrim's own lock is of another kind, so the two do not wait for each
// other.
TEST(Crash, RunUnderFlockOfTheSameFileIsNotBlocked)
{
    const std::string flock = find_in_path("flock");
    if (flock.empty())
        GTEST_SKIP() << "no flock(1) here";
    const TempDir dir;
    const auto path = dir / "req";
    const Request req = request(1536);
    write_file(path, req.broken);
    const auto r = finish(start({flock, path, test::program(), path}, dir / "out", dir / "err"));
    EXPECT_EQ(misrepair(r, path, req.repaired), "");
}

// A run that finds the request locked by another waits for the lock: it is
// asleep in the lock call and has touched nothing while the lock is held.
// Once the lock is let go it repairs the file; SIGTERM ends it meanwhile
// with the file untouched.
TEST(Crash, RunWaitsForALockedRequest)
{
    const TempDir dir;
    const auto path = dir / "req";
    const Request req = request(1536);
    for (const bool terminate : {false, true}) {
        SCOPED_TRACE(terminate ? "terminated while waiting" : "lock let go");
        write_file(path, req.broken);
        const int held = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
        ASSERT_GE(held, 0);
        struct flock whole {};
        whole.l_type = F_WRLCK;
        whole.l_whence = SEEK_SET;
        ASSERT_EQ(::fcntl(held, F_OFD_SETLKW, &whole), 0);

        const Child child = start({test::program(), path}, dir / "out", dir / "err");
        const bool waiting = waits_for_lock(child.pid);
        EXPECT_TRUE(waiting) << "the run ended while the lock was held";
        EXPECT_EQ(read_file(path), req.broken);
        if (terminate) {
            ::kill(child.pid, SIGTERM);
            const auto r = finish(child);
            ::close(held);
            EXPECT_EQ(r.signal, SIGTERM);
            EXPECT_EQ(r.out, "");
            EXPECT_EQ(r.err, "");
            EXPECT_EQ(read_file(path), req.broken);
            EXPECT_EQ(record_left(path), "");
        } else {
            ::close(held);
            EXPECT_EQ(misrepair(finish(child), path, req.repaired), "");
        }
    }
}

// A run killed with SIGKILL as it enters its Nth call of each kind, for
// every N it reaches, on a fresh broken request: whatever the kill left,
// the next plain run repairs the request and removes the record, for a
// record in the attribute and for one in the journal.
TEST(Crash, KillAtAnyCallIsMadeGoodByTheNextRun)
{
    const char* calls[] = {"stat",      "open",  "lock",     "getxattr",    "fstat",
                           "read",      "setxattr", "write", "fdatasync",   "ftruncate",
                           "fsync",     "removexattr", "unlink", "close"};
    const TempDir dir;
    const auto path = dir / "req";
    const auto log = dir / "log";
    int kills = 0;
    for (const auto& place : places) {
        const Request req = request(place.value);
        for (const std::string call : calls) {
            for (int n = 1;; ++n) {
                const std::string rule = call + ":" + std::to_string(n) + ":";
                if (place.rules.find(rule) != std::string::npos)
                    continue;  // that call is the one refused
                SCOPED_TRACE(std::string(place.what) + ", " + place.rules + rule + "SIGKILL");
                fresh(path, req.broken);
                write_file(log, "");
                const auto killed = run_preloaded(
                    path, {"KEYTRIM_INJECT=" + place.rules + rule + "SIGKILL",
                           "KEYTRIM_INJECT_LOG=" + log.string()});
                if (read_file(log).find("fired " + call + " " + std::to_string(n) + "\n") ==
                    std::string::npos)
                    break;
                ++kills;
                EXPECT_EQ(killed.signal, SIGKILL);
                EXPECT_EQ(misrepair(run({.argv = {"keytrim", path}}), path, req.repaired), "");
            }
        }
    }
    std::printf("%d runs killed at a call, each followed by a plain run\n", kills);
}

// A run killed as it starts writing its journal leaves the journal empty.
// That must not keep the next run on the same file from keeping a record:
// a run on a request whose record only a journal can hold, killed between
// its write and its cut, is then made good by a plain run.
TEST(Crash, EmptyJournalLeftByAKillDoesNotUnguardTheNextRun)
{
    const TempDir dir;
    const auto path = dir / "req";
    const Request req = request(70 * 1024);
    fresh(path, req.broken);
    EXPECT_EQ(run_preloaded(path, {"KEYTRIM_INJECT=write:1:SIGKILL"}).signal, SIGKILL);
    EXPECT_EQ(run_preloaded(path, {"KEYTRIM_INJECT=ftruncate:1:SIGKILL"}).signal, SIGKILL);
    EXPECT_EQ(misrepair(run({.argv = {"keytrim", path}}), path, req.repaired), "");
}

}  // namespace
