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
#include <map>
#include <optional>
#include <random>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>
#include <string_view>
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
using test::Request;
using test::run;
using test::TempDir;
using test::write_file;

constexpr const char* undo_attribute = "user.keytrim.undo";

[[noreturn]] void fail(const std::string& what)
{
    throw std::runtime_error(what + ": " + std::strerror(errno));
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
        if (name.ends_with(".keytrim-undo"))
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
        if (entry.path().filename().string().ends_with(".keytrim-undo"))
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

// Starts argv[0] with `argv`. With a gate (a pipe), the child waits until
// every write end of it is closed before it execs, so that all the children
// on one gate are let go at the same moment.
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
        const Request req = test::request(size, 64, 1);
        for (int round = 0; round < rounds; ++round) {
            SCOPED_TRACE(std::to_string(size) + "-byte value, round " + std::to_string(round));
            write_file(path, req.broken);
            int gate[2];
            if (::pipe2(gate, O_CLOEXEC) != 0)
                fail("pipe");
            std::vector<Child> children;
            for (int i = 0; i < runs_per_round; ++i) {
                const auto n = std::to_string(i);
                children.push_back(
                    start({test::program(), path}, dir / ("out" + n), dir / ("err" + n), gate));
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
    const Request req = test::request(1536, 64, 1);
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
    const Request req = test::request(1536, 64, 1);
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
    const char* calls[] = {"stat",  "open",        "lock",   "getxattr",  "fstat",
                           "read",  "setxattr",    "write",  "fdatasync", "ftruncate",
                           "fsync", "removexattr", "unlink", "close"};
    const TempDir dir;
    const auto path = dir / "req";
    const auto log = dir / "log";
    int kills = 0;
    for (const auto& place : places) {
        const Request req = test::request(place.value, 64, 1);
        for (const std::string call : calls) {
            for (int n = 1;; ++n) {
                const std::string rule = call + ":" + std::to_string(n) + ":";
                if (place.rules.find(rule) != std::string::npos)
                    continue;  // that call is the one refused
                SCOPED_TRACE(std::string(place.what) + ", " + place.rules + rule + "SIGKILL");
                fresh(path, req.broken);
                write_file(log, "");
                const auto killed =
                    run_preloaded(path, {"KEYTRIM_INJECT=" + place.rules + rule + "SIGKILL",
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
    const Request req = test::request(70 * 1024, 64, 1);
    fresh(path, req.broken);
    EXPECT_EQ(run_preloaded(path, {"KEYTRIM_INJECT=write:1:SIGKILL"}).signal, SIGKILL);
    ASSERT_NE(record_left(path), "") << "the killed run left no journal";
    EXPECT_EQ(run_preloaded(path, {"KEYTRIM_INJECT=ftruncate:1:SIGKILL"}).signal, SIGKILL);
    EXPECT_EQ(misrepair(run({.argv = {"keytrim", path}}), path, req.repaired), "");
}

// The crash-state explorer. One uninterrupted run is traced; from the
// trace, every state of the disk that a power cut at any moment of that
// run could leave is built on the disk in turn, and a plain run must make
// each one good.
//
// What a cut keeps, after the kth event of the trace:
//   - the request's bytes, length and attribute as of its last flush (a
//     sync of its descriptor: fsync or fdatasync, the trace does not tell
//     them apart), and of each write since then any of its 512-byte
//     sectors, of each cut and each change of the attribute either all or
//     nothing;
//   - the journal's bytes alike, as of the last flush of the journal's own
//     descriptor;
//   - the journal's name (its creation, its unlinking) only once a sync of
//     the folder came after it (the run opens the folder and flushes that
//     descriptor, which the trace shows like any other); until then either.
// Whatever is kept is applied in the trace's order. The traced run starts
// with no journal, so the one open of the journal's path in its trace is
// the one that creates it. Closes change nothing on the disk.
struct Disk {
    std::string bytes;
    std::optional<std::string> attribute;
    std::optional<std::string> journal;
    bool operator==(const Disk&) const = default;
};

std::string key(const Disk& d)
{
    std::string k;
    for (const auto* part : {&d.attribute, &d.journal}) {
        k.append(*part ? std::to_string((*part)->size()) : "-").append(":");
        if (*part)
            k.append(**part);
    }
    return k.append(d.bytes);
}

struct Event {
    enum Kind { write, cut, set_record, remove_record, create, unlink, sync };
    enum Object { request, journal, folder };
    Kind kind;
    Object on;
    std::size_t at = 0;  // where a write goes, the length a cut leaves
    std::string bytes;   // what a write or set_record stores
};

std::string unhex(std::string_view hex)
{
    std::string bytes(hex.size() / 2, '\0');
    for (std::size_t i = 0; i < bytes.size(); ++i)
        bytes[i] = static_cast<char>(std::stoi(std::string(hex.substr(2 * i, 2)), nullptr, 16));
    return bytes;
}

// The events of a trace that touch the request, its journal or its folder.
std::vector<Event> parse(const std::string& trace, const fs::path& request, const fs::path& journal)
{
    std::map<int, Event::Object> fds;
    std::vector<Event> events;
    std::istringstream lines(trace);
    for (std::string line; std::getline(lines, line);) {
        std::istringstream words(line);
        std::string kind;
        words >> kind;
        if (kind == "open" || kind == "unlink") {
            int fd = -1;
            if (kind == "open")
                words >> fd;
            std::string path;
            std::getline(words >> std::ws, path);
            if (kind == "unlink") {
                if (path == journal)
                    events.push_back({Event::unlink, Event::journal});
            } else if (path == request) {
                fds[fd] = Event::request;
            } else if (path == journal) {
                fds[fd] = Event::journal;
                events.push_back({Event::create, Event::journal});
            } else if (fs::is_directory(path) && fs::equivalent(path, request.parent_path())) {
                fds[fd] = Event::folder;
            } else {
                fds.erase(fd);
            }
            continue;
        }
        int fd = -1;
        words >> fd;
        const auto it = fds.find(fd);
        if (it == fds.end())
            continue;
        Event e{Event::sync, it->second};
        std::string hex;
        if (kind == "close") {
            fds.erase(it);
            continue;
        } else if (kind == "write") {
            e.kind = Event::write;
            words >> e.at >> hex;
            e.bytes = unhex(hex);
        } else if (kind == "cut") {
            e.kind = Event::cut;
            words >> e.at;
        } else if (kind == "setxattr") {
            e.kind = Event::set_record;
            words >> hex;
            e.bytes = unhex(hex);
        } else if (kind == "removexattr") {
            e.kind = Event::remove_record;
        } else if (kind != "sync") {
            throw std::runtime_error("unknown trace line: " + line);
        }
        events.push_back(e);
    }
    return events;
}

// Applies bytes [from, to) of the event (all of it for anything but a write).
void apply(Disk& d, const Event& e, std::size_t from, std::size_t to)
{
    std::string* file = e.on == Event::request ? &d.bytes : d.journal ? &*d.journal : nullptr;
    switch (e.kind) {
    case Event::write:
        if (file != nullptr) {
            file->resize(std::max(file->size(), e.at + to));
            file->replace(e.at + from, to - from, e.bytes, from, to - from);
        }
        break;
    case Event::cut:
        if (file != nullptr)
            file->resize(e.at);
        break;
    case Event::set_record:
        d.attribute = e.bytes;
        break;
    case Event::remove_record:
        d.attribute.reset();
        break;
    case Event::create:
        d.journal = d.journal.value_or("");
        break;
    case Event::unlink:
        d.journal.reset();
        break;
    case Event::sync:
        break;
    }
}

// A part of an event that a cut keeps or loses on its own: a sector of a
// write, or all of any other event.
struct Piece {
    std::size_t event;
    std::size_t from;
    std::size_t to;
};

constexpr std::size_t sector = 512;

// The states a cut after the first `k` events can leave: every choice of
// the pieces not yet flushed when there are at most 12 of them, else none,
// all, each prefix in order and `samples` random choices.
std::vector<Disk> cut_states(const Disk& initial, const std::vector<Event>& events, std::size_t k,
                             std::size_t samples, std::mt19937_64& gen)
{
    const auto flushed = [&](std::size_t i) {
        const auto& e = events[i];
        const auto by = e.kind == Event::create || e.kind == Event::unlink ? Event::folder : e.on;
        for (std::size_t j = i + 1; j < k; ++j)
            if (events[j].kind == Event::sync && events[j].on == by)
                return true;
        return false;
    };
    std::vector<bool> durable(k);
    std::vector<Piece> pieces;
    for (std::size_t i = 0; i < k; ++i) {
        const auto& e = events[i];
        if (e.kind == Event::sync || (durable[i] = flushed(i)))
            continue;
        if (e.kind != Event::write) {
            pieces.push_back({i, 0, 0});
            continue;
        }
        for (std::size_t from = 0; from < e.bytes.size();) {
            const std::size_t sector_end = (e.at + from) / sector * sector + sector;
            const std::size_t to = std::min(e.bytes.size(), sector_end - e.at);
            pieces.push_back({i, from, to});
            from = to;
        }
    }

    std::vector<std::vector<bool>> choices;
    const std::size_t m = pieces.size();
    if (m <= 12) {
        for (std::size_t bits = 0; bits < (std::size_t{1} << m); ++bits) {
            std::vector<bool> c(m);
            for (std::size_t p = 0; p < m; ++p)
                c[p] = (bits >> p & 1) != 0;
            choices.push_back(c);
        }
    } else {
        for (std::size_t n = 0; n <= m; ++n) {
            std::vector<bool> c(m, false);
            std::fill_n(c.begin(), n, true);
            choices.push_back(c);
        }
        for (std::size_t s = 0; s < samples; ++s) {
            std::vector<bool> c(m);
            for (std::size_t p = 0; p < m; ++p)
                c[p] = (gen() & 1) != 0;
            choices.push_back(c);
        }
    }

    std::vector<Disk> states;
    for (const auto& chosen : choices) {
        Disk d = initial;
        std::size_t p = 0;
        for (std::size_t i = 0; i < k; ++i) {
            if (durable[i])
                apply(d, events[i], 0, events[i].bytes.size());
            for (; p < m && pieces[p].event == i; ++p)
                if (chosen[p])
                    apply(d, events[i], pieces[p].from, pieces[p].to);
        }
        states.push_back(std::move(d));
    }
    return states;
}

// Puts a state on the disk: the bytes into the request itself, keeping its
// inode (the record names it), the attribute set or removed, the journal
// written or deleted.
void install(const fs::path& path, const fs::path& journal, const Disk& d, ino_t ino)
{
    const int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
    struct stat st {};
    if (fd < 0 || ::fstat(fd, &st) != 0 || st.st_ino != ino || ::ftruncate(fd, 0) != 0)
        fail("reuse " + path.string());
    for (std::size_t done = 0; done < d.bytes.size();) {
        const ssize_t n = ::pwrite(fd, d.bytes.data() + done, d.bytes.size() - done,
                                   static_cast<off_t>(done));
        if (n <= 0)
            fail("write " + path.string());
        done += static_cast<std::size_t>(n);
    }
    const bool set = d.attribute ? ::fsetxattr(fd, undo_attribute, d.attribute->data(),
                                               d.attribute->size(), 0) == 0
                                 : ::fremovexattr(fd, undo_attribute) == 0 || errno == ENODATA;
    if (!set)
        fail("set the attribute of " + path.string());
    ::close(fd);
    if (d.journal)
        write_file(journal, *d.journal);
    else
        fs::remove(journal);
}

// Each state a power cut could leave during a run, put on the disk and
// handed to a plain run: a small request whose record is the attribute,
// and one whose attribute is refused, so that its record is a journal.
TEST(Crash, EveryStateAPowerCutLeavesIsMadeGood)
{
#if defined(__SANITIZE_ADDRESS__)
    constexpr std::size_t samples = 128;
#else
    constexpr std::size_t samples = 512;
#endif
    struct Case {
        const char* what;
        std::size_t value;
        std::string rules;  // for the traced run only
        Event::Kind record;
    };
    const Case cases[] = {
        {"record in the attribute", 1536, "", Event::set_record},
        {"attribute refused, record in the journal", 8192, "setxattr:1:ENOTSUP", Event::create},
    };
    {
        const TempDir probe;
        write_file(probe / "f", "");
        if (::setxattr((probe / "f").c_str(), "user.probe", "", 0, 0) != 0)
            GTEST_SKIP() << "no user. extended attributes here: " << std::strerror(errno);
    }
    std::size_t checked = 0;
    std::size_t cuts = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const TempDir dir;
        const auto path = dir / "req";
        const auto trace = dir / "trace";
        const Request req = test::request(c.value, 64, 1);
        write_file(path, req.broken);
        struct stat st {};
        ASSERT_EQ(::stat(path.c_str(), &st), 0);
        const fs::path journal = path.string() + ".keytrim-undo";

        const auto traced = run_preloaded(
            path, {"KEYTRIM_INJECT=" + c.rules, "KEYTRIM_INJECT_TRACE=" + trace.string()});
        ASSERT_EQ(misrepair(traced, path, req.repaired), "");
        const auto events = parse(read_file(trace), path, journal);
        fs::remove(trace);
        ASSERT_TRUE(std::any_of(events.begin(), events.end(), [&](const Event& e) {
            return e.kind == c.record;
        })) << "the traced run kept no record where it should";
        const Disk initial{req.broken};
        Disk end = initial;
        for (const auto& e : events)
            apply(end, e, 0, e.bytes.size());
        ASSERT_EQ(end, Disk{req.repaired}) << "the trace does not add up to the repaired file";

        std::mt19937_64 gen(20240611);
        std::set<std::string> seen;
        int failures = 0;
        for (std::size_t k = 0; k <= events.size(); ++k) {
            ++cuts;
            for (const auto& state : cut_states(initial, events, k, samples, gen)) {
                if (!seen.insert(key(state)).second)
                    continue;
                install(path, journal, state, st.st_ino);
                const auto wrong = misrepair(run({.argv = {"keytrim", path}}), path, req.repaired);
                ++checked;
                if (!wrong.empty() && ++failures <= 3)
                    ADD_FAILURE() << "after event " << k << " of " << events.size() << ", with "
                                  << state.bytes.size() << " bytes in the request, "
                                  << (state.attribute ? "an" : "no") << " attribute, "
                                  << (state.journal
                                          ? std::to_string(state.journal->size()) + "-byte journal"
                                          : std::string("no journal"))
                                  << ": " << wrong;
            }
        }
        EXPECT_EQ(failures, 0) << "states not made good";
    }
    std::printf("%zu states a power cut could leave checked, after %zu cut points\n", checked,
                cuts);
}

// Which of its writes is a traced run's first write to the request: the
// one after which the record is on the disk and the request not yet
// touched.
int first_request_write(const std::string& trace, const fs::path& request)
{
    std::istringstream lines(trace);
    int writes = 0;
    std::string request_fd = "-";
    for (std::string line; std::getline(lines, line);) {
        std::istringstream words(line);
        std::string kind;
        std::string fd;
        words >> kind >> fd;
        std::string path;
        if (kind == "open" && std::getline(words >> std::ws, path) && path == request)
            request_fd = fd;
        if (kind == "write" && (++writes, fd == request_fd))
            return writes;
    }
    throw std::runtime_error("the traced run never wrote to the request");
}

// A record left by a killed run on a request that was then changed by
// hand, keeping its inode, so that the record still names the file: the
// new bytes are not the old request half rewritten, so they are repaired
// as they stand, as if there were no record, and the record is removed.
// For a record in the attribute and for one in the journal.
TEST(Crash, StaleRecordLeavesTheNewContentAlone)
{
    const Request old = test::request(1536, 64, 1);
    const Request handmade = test::request(1400, 64, 5);
    const Request edits[] = {
        test::request(1000, 64, 2),                      // another value, shorter
        test::request(2100, 64, 3),                      // another value, longer
        test::request(1200, 64, 4, "CN=Other\nSPKAC="),  // another head as well
        {handmade.repaired, handmade.repaired},          // repaired by hand: nothing to write
    };
    const TempDir dir;
    const auto path = dir / "req";
    const auto trace = dir / "trace";
    int trials = 0;
    for (const auto& place : {places[0], places[1]}) {
        fresh(path, old.broken);
        ASSERT_EQ(misrepair(run_preloaded(path, {"KEYTRIM_INJECT=" + place.rules,
                                                 "KEYTRIM_INJECT_TRACE=" + trace.string()}),
                            path, old.repaired),
                  "");
        const std::string kill =
            "write:" + std::to_string(first_request_write(read_file(trace), path)) + ":SIGKILL";
        fs::remove(trace);
        for (const auto& edit : edits) {
            SCOPED_TRACE(std::string(place.what) + ", " + place.rules + kill + ", then " +
                         std::to_string(edit.broken.size()) + " new bytes");
            fresh(path, old.broken);
            EXPECT_EQ(run_preloaded(path, {"KEYTRIM_INJECT=" + place.rules + kill}).signal,
                      SIGKILL);
            ASSERT_EQ(read_file(path), old.broken);
            ASSERT_NE(record_left(path), "") << "the killed run left no record";
            struct stat before {};
            struct stat after {};
            ASSERT_EQ(::stat(path.c_str(), &before), 0);
            write_file(path, edit.broken);
            ASSERT_EQ(::stat(path.c_str(), &after), 0);
            ASSERT_EQ(after.st_ino, before.st_ino);
            ++trials;
            EXPECT_EQ(misrepair(run({.argv = {"keytrim", path}}), path, edit.repaired), "");
        }
    }
    std::printf("%d stale records, each on a request changed by hand\n", trials);
}

}  // namespace
