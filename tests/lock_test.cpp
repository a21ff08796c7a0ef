// The lock: runs that overlap take turns, for as long as each takes; a run
// under another kind of lock is not held up by it; another program's lock
// holds a run for a bounded time.
// Whatever the order, the request ends repaired and no record is left.
#include "call_log.hpp"
#include "holder.hpp"
#include "support.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace {

namespace fs = std::filesystem;
using test::misrepair;
using test::read_file;
using test::record_left;
using test::Request;
using test::TempDir;
using test::write_file;

// What another program's lock holds: the whole file, as a writer or as a
// reader, keytrim's own byte alone, as a run takes it, or the file's bytes
// below that byte, as a run takes them too.
enum class Held { writer, reader, runs_byte, file_bytes };

// Another program's lock of `what`: a write lock of an open file
// description on the whole file or on keytrim's byte alone, or, as a
// reader that may only read the file takes it, a process's read lock
// (fcntl F_SETLK, as lockf and most programs take one), taken as "nobody"
// where the test is root.
test::Holder::Lock lock_of(Held what)
{
    using Range = test::Holder::Range;
    if (what == Held::reader)
        return {.write = false,
                .of_process = true,
                .user = test::is_root() ? std::optional<unsigned>(65534) : std::nullopt};
    return {.range = what == Held::runs_byte    ? Range::runs_byte
                     : what == Held::file_bytes ? Range::file_bytes
                                                : Range::whole};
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

// A run that finds the request locked by another program, a writer's lock
// or a lock that a user who may only read it took, says so once it has
// waited about a second, and has touched nothing while the lock is held.
// Let go, the file is repaired; kept, the run ends after about ten seconds
// with 11, the file as it was, and the next request of the spool is
// repaired; SIGTERM, or SIGINT as Ctrl-C sends, ends it meanwhile with the
// file untouched.
TEST(Lock, AnotherProgramsLockHoldsARunForABoundedTime)
{
    if (const auto& why = test::closed_to_others(); !why.empty())
        GTEST_SKIP() << why;
    const TempDir dir;
    const auto path = dir / "a.txt";
    const auto next = dir / "b.txt";
    const Request req = test::request(1536, 64, 1);
    const std::string line = "keytrim: " + path.string() +
                             ": waiting for another program's lock on it\n";
    const std::string given_up = "keytrim: " + path.string() +
                                 ": another program holds a lock on it; nothing written\n";
    enum class End { let_go, kept, terminated, interrupted };
    for (const bool reader : {false, true}) {
        for (const End end : {End::let_go, End::kept, End::terminated, End::interrupted}) {
            SCOPED_TRACE(std::string(reader ? "a reader's lock, " : "a writer's lock, ") +
                         std::to_string(static_cast<int>(end)));
            write_file(path, req.broken);
            write_file(next, req.broken);
            test::Holder holder(path, lock_of(reader ? Held::reader : Held::writer));
            ASSERT_TRUE(holder.held());

            auto running = test::start({.argv = {"keytrim", path}});
            EXPECT_TRUE(running.wait_for_err(line)) << "the run ended without a word";
            EXPECT_EQ(read_file(path), req.broken);
            if (end == End::let_go) {
                holder.let_go();
                auto r = test::finish(std::move(running));
                EXPECT_EQ(r.err, line);
                r.err.clear();
                EXPECT_EQ(misrepair(r, path, req.repaired), "");
                continue;
            }
            const int signal = end == End::terminated    ? SIGTERM
                               : end == End::interrupted ? SIGINT
                                                         : 0;
            if (signal != 0)
                ::kill(running.pid(), signal);
            const auto r = test::finish(std::move(running));
            EXPECT_EQ(r.signal, signal);
            EXPECT_EQ(test::misrefusal(r, path, signal != 0 ? -1 : 11,
                                       signal != 0 ? line : line + given_up, req.broken),
                      "");
            EXPECT_EQ(record_left(path), "");
            if (end == End::kept) {
                const auto moved_on = test::run({.argv = {"keytrim", next}});
                EXPECT_EQ(misrepair(moved_on, next, req.repaired), "");
            }
        }
    }
}

// A run behind another run waits for it without a word, for as long as a
// repair of the file could take: here one held by the injector at its
// first read, with the lock, for half of that, and then for longer. Let go
// in time, both end repaired and neither says anything; past the bound,
// the one behind ends with 11 and says why, and the first repairs the file
// once let go.
TEST(Lock, RunBehindAnotherRunWaitsSilentlyUpToItsBound)
{
    const TempDir dir;
    const auto path = dir / "req";
    const Request req = test::request(1536, 64, 1);
    const std::string held_too_long =
        "keytrim: " + path.string() +
        ": another run of keytrim, or a program in its place, has held it for longer than a "
        "repair of it takes; nothing written\n";
    for (const int seconds : {5, 12}) {
        SCOPED_TRACE(seconds);
        const auto log = dir / ("log" + std::to_string(seconds));
        const auto release = dir / ("release" + std::to_string(seconds));
        write_file(path, req.broken);
        const std::string first_read = "read:1";
        auto first = test::start({.argv = {"keytrim", path}, .env = [&] {
                                      auto env = test::injection(call_log::rule(first_read, "hold"),
                                                                 log);
                                      env.push_back("KEYTRIM_INJECT_RELEASE=" + release.string());
                                      return env;
                                  }()});
        ASSERT_TRUE(call_log::wait_for_hold(log, first_read));
        auto second = test::start({.argv = {"keytrim", path}});
        const timespec held{seconds, 0};
        ::nanosleep(&held, nullptr);
        if (seconds < 10) {
            write_file(release, "");
            EXPECT_EQ(misrepair(test::finish(std::move(first)), path, req.repaired), "");
            EXPECT_EQ(misrepair(test::finish(std::move(second)), path, req.repaired), "");
            continue;
        }
        const auto behind = test::finish(std::move(second));
        EXPECT_EQ(test::misrefusal(behind, path, 11, held_too_long, req.broken), "");
        write_file(release, "");
        EXPECT_EQ(misrepair(test::finish(std::move(first)), path, req.repaired), "");
    }
}

// Another program that may write the request holds keytrim's byte alone,
// as a run does: the run says after a second that it waits for another run
// of keytrim, ends at its bound with 11, the file as it was, and the spool
// moves on to the next request.
TEST(Lock, KeytrimsByteHeldByAnotherProgramHoldsARunUpToItsBound)
{
    const TempDir dir;
    const auto path = dir / "a.txt";
    const auto next = dir / "b.txt";
    const Request req = test::request(1536, 64, 1);
    write_file(path, req.broken);
    write_file(next, req.broken);
    const test::Holder holder(path, lock_of(Held::runs_byte));
    ASSERT_TRUE(holder.held());
    const auto r = test::run({.argv = {"keytrim", path}});
    EXPECT_EQ(test::misrefusal(
                  r, path, 11,
                  "keytrim: " + path.string() +
                      ": waiting for another run of keytrim on it\nkeytrim: " + path.string() +
                      ": another run of keytrim, or a program in its place, has "
                      "held it for longer than a repair of it takes; nothing "
                      "written\n",
                  req.broken),
              "");
    EXPECT_EQ(record_left(path), "");
    EXPECT_EQ(misrepair(test::run({.argv = {"keytrim", next}}), next, req.repaired), "");
}

// A request of a terabyte that holds a few bytes (a hole between its name
// lines and its value), held by both of a run's locks, as a run at work
// holds them: the bound comes from the bytes it holds, not from the size it
// claims, so the run ends after about ten seconds with 11, the file
// untouched, where a bound of a second a MiB of its size would hold it for
// twelve days.
TEST(Lock, BoundOfARunAtWorkFollowsTheBytesTheRequestHolds)
{
    const TempDir dir;
    const auto path = dir / "req";
    write_file(path, "CN=x\n");
    std::error_code ec;
    fs::resize_file(path, std::uintmax_t{1} << 40, ec);
    if (ec)
        GTEST_SKIP() << "no file of a terabyte here (" << ec.message()
                     << "): a bound from the bytes a request holds is not checked";
    {
        std::ofstream tail(path, std::ios::in | std::ios::out | std::ios::binary);
        tail.seekp(0, std::ios::end);
        tail << "SPKAC=a b\n";
    }
    const std::string before = "CN=x\n";
    const test::Holder bytes(path, lock_of(Held::file_bytes));
    const test::Holder own(path, lock_of(Held::runs_byte));
    ASSERT_TRUE(bytes.held() && own.held());
    const auto began = std::chrono::steady_clock::now();
    const auto r = test::run({.argv = {"keytrim", path}});
    const double took =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
    EXPECT_EQ(r.status, 11) << r.err << " after " << took << " s";
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "keytrim: " + path.string() +
                         ": another run of keytrim, or a program in its place, has held it for "
                         "longer than a repair of it takes; nothing written\n");
    EXPECT_EQ(fs::file_size(path), (std::uintmax_t{1} << 40) + 10);
    std::ifstream head(path, std::ios::binary);
    std::string first(before.size(), '\0');
    head.read(first.data(), static_cast<std::streamsize>(first.size()));
    EXPECT_EQ(first, before);
    EXPECT_EQ(record_left(path), "");
}

// A timeline of what holds a request while a run waits for it, and when
// the run must say it waits and end: each bound kept within half a second,
// the time behind a run never counted against another program's lock (nor
// the other way round), no second bound given after the message, and the
// waiting run's CPU time small, as it pauses between its tries. The rows
// run at once, each on its own request.
TEST(Lock, WaitsKeepTheirBoundsOnATimeline)
{
    using Clock = std::chrono::steady_clock;
    struct Step {
        double at;           // seconds after the run's start
        std::size_t let_go;  // the holder let go then
    };
    struct Row {
        const char* what;
        std::size_t size;           // of the request's value
        std::vector<Held> holders;  // taken before the run starts
        std::vector<Step> steps;
        const char* told;  // the message about the wait, "" for none
        double told_at;
        int status;
        double ends_at;
    };
    const char* program = ": waiting for another program's lock on it\n";
    const char* run = ": waiting for another run of keytrim on it\n";
    const Row rows[] = {
        {"another program's lock, kept", 1536, {Held::writer}, {}, program, 1, 11, 10},
        {"keytrim's byte alone, kept", 1536, {Held::runs_byte}, {}, run, 1, 11, 10},
        {"a run at work, kept", 1536, {Held::runs_byte, Held::file_bytes}, {}, "", 0, 11, 10},
        {"a run at work on 3 MiB, kept",
         3 << 20,
         {Held::runs_byte, Held::file_bytes},
         {},
         "",
         0,
         11,
         13},
        {"3 s behind a run, then 8 s behind another program's lock",
         1536,
         {Held::runs_byte, Held::file_bytes},
         {{3, 0}, {11, 1}},
         program,
         4,
         0,
         11},
    };
    // Each row's request, locks and run are set up here, one after the
    // other: a lock holder forked while another row's run is being started
    // would keep that run's output open, and its end unseen, as long as it
    // lives. Only the waits and the ends run at once.
    struct Live {
        TempDir dir;
        fs::path path;
        Request req;
        std::vector<std::unique_ptr<test::Holder>> holders;
        std::ostringstream bad;
        Clock::time_point start;
        std::optional<test::Running> running;
    };
    std::vector<std::unique_ptr<Live>> lives;
    for (const Row& row : rows) {
        auto& live = *lives.emplace_back(std::make_unique<Live>());
        live.path = live.dir / "req";
        live.req = test::request(row.size, 64, 1);
        write_file(live.path, live.req.broken);
        for (const Held held : row.holders) {
            live.holders.push_back(std::make_unique<test::Holder>(live.path, lock_of(held)));
            if (!live.holders.back()->held())
                live.bad << "a lock not taken; ";
        }
        live.start = Clock::now();
        live.running.emplace(test::start({.argv = {"keytrim", live.path}}));
    }
    std::vector<std::string> wrong(std::size(rows));
    std::vector<std::thread> threads;
    for (std::size_t i = 0; i < std::size(rows); ++i)
        threads.emplace_back([&, i] {
            const Row& row = rows[i];
            Live& live = *lives[i];
            std::ostringstream& bad = live.bad;
            const auto& path = live.path;
            const Request& req = live.req;
            auto& holders = live.holders;
            auto& running = *live.running;
            const auto start = live.start;
            const auto since = [&] {
                return std::chrono::duration<double>(Clock::now() - start).count();
            };
            double told_at = -1;
            const std::string told = std::string("keytrim: ") + path.string() + row.told;
            for (std::size_t k = 0; k <= row.steps.size(); ++k) {
                // The message, awaited once every step before it is made.
                if (told_at < 0 && *row.told != '\0' &&
                    (k == row.steps.size() || row.steps[k].at > row.told_at)) {
                    if (running.wait_for_err(told))
                        told_at = since();
                    else
                        bad << "never said it waits; ";
                }
                if (k == row.steps.size())
                    break;
                const auto wait = row.steps[k].at - since();
                if (wait > 0)
                    std::this_thread::sleep_for(std::chrono::duration<double>(wait));
                holders[row.steps[k].let_go]->let_go();
            }
            auto r = test::finish(std::move(running));
            live.running.reset();
            const double ended = since();
            if (*row.told != '\0' && std::abs(told_at - row.told_at) > 0.5)
                bad << "said it waits at " << told_at << " s, not " << row.told_at << " s; ";
            if (std::abs(ended - row.ends_at) > 0.5)
                bad << "ended at " << ended << " s, not " << row.ends_at << " s; ";
            if (r.status != row.status)
                bad << "status " << r.status << ", not " << row.status << "; ";
            if (r.cpu > 0.5)
                bad << "took " << r.cpu << " s of CPU while it waited; ";
            const std::string kept = *row.told != '\0' ? told : std::string();
            if (r.err.substr(0, kept.size()) != kept)
                bad << "printed " << test::escaped(r.err, 200) << "; ";
            if (read_file(path) != (row.status == 0 ? req.repaired : req.broken))
                bad << "the request is not as it should be; ";
            wrong[i] = bad.str();
        });
    for (auto& thread : threads)
        thread.join();
    for (std::size_t i = 0; i < std::size(rows); ++i)
        EXPECT_EQ(wrong[i], "") << rows[i].what;
}

}  // namespace
