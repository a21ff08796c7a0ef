// Root over a spool that a user without rights writes: in a folder everyone
// may write, a sticky one and one the user owns, no link of the user's,
// symbolic or hard, file of /proc, name swapped mid-run, device, lease or
// appending writer steers, stalls or cuts a run. Each case states the status, both streams
// and every file's bytes after the run.
#include "call_log.hpp"
#include "support.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

namespace fs = std::filesystem;
using test::read_file;
using test::TempDir;
using test::write_file;

constexpr uid_t nobody = 65534;
const std::string broken = "CN=spool\nSPKAC=AB CD\n";
const std::string repaired = "CN=spool\nSPKAC=ABCD\n";
const std::string secret = "CN=root only\nSPKAC=\n";
const std::string line = "challengePassword=late\n";

// Every entry of `dir` as the test sees it: a file's bytes, a link's
// target, a device's numbers.
std::map<std::string, std::string> contents(const fs::path& dir)
{
    std::map<std::string, std::string> found;
    for (const auto& entry : fs::directory_iterator(dir)) {
        const std::string name = entry.path().filename();
        struct stat st {};
        ::lstat(entry.path().c_str(), &st);
        if (S_ISLNK(st.st_mode))
            found[name] = "-> " + fs::read_symlink(entry.path()).string();
        else if (S_ISCHR(st.st_mode))
            found[name] = "char " + std::to_string(::major(st.st_rdev)) + ":" +
                          std::to_string(::minor(st.st_rdev));
        else if (S_ISREG(st.st_mode))
            found[name] = read_file(entry.path());
        else
            found[name] = "?";
    }
    return found;
}

// The user's own file or link, as they would have made it.
void own(const fs::path& path)
{
    ASSERT_EQ(::lchown(path.c_str(), nobody, nobody), 0) << path << ": " << std::strerror(errno);
}

// fs.protected_symlinks at 0 while the test runs, as in many containers,
// so that only keytrim's own rule stands between root and the user's links.
class UnprotectedLinks {
public:
    UnprotectedLinks()
    {
        try {
            saved_ = read_file(knob);
            write_file(knob, "0\n");
        } catch (const std::exception&) {
            saved_.clear();  // left as it is: the 0777 folder shows the rule anyway
        }
    }
    ~UnprotectedLinks()
    {
        if (!saved_.empty())
            write_file(knob, saved_);
    }
    UnprotectedLinks(const UnprotectedLinks&) = delete;
    UnprotectedLinks& operator=(const UnprotectedLinks&) = delete;

private:
    static constexpr const char* knob = "/proc/sys/fs/protected_symlinks";
    std::string saved_;
};

// fs.protected_hardlinks held at `value` ("0\n" or "1\n") while the
// guard lives, and put back after; why() says why it could not be set, or
// is empty.
class HardLinkProtection {
public:
    explicit HardLinkProtection(const std::string& value)
    {
        try {
            saved_ = read_file(knob);
            write_file(knob, value);
            if (read_file(knob) != value)
                why_ = std::string(knob) + " does not keep " + test::escaped(value);
        } catch (const std::exception& e) {
            why_ = e.what();
        }
    }
    ~HardLinkProtection()
    {
        try {
            if (!saved_.empty())
                write_file(knob, saved_);
        } catch (const std::exception&) {
            // read but not written: it was never changed
        }
    }
    HardLinkProtection(const HardLinkProtection&) = delete;
    HardLinkProtection& operator=(const HardLinkProtection&) = delete;
    const std::string& why() const { return why_; }

private:
    static constexpr const char* knob = "/proc/sys/fs/protected_hardlinks";
    std::string saved_;
    std::string why_;
};

// A process of the user's that holds a read lease on `path`, as the
// file's owner may, and ignores the kernel's call to break it.
std::unique_ptr<test::Child> lease(const fs::path& path)
{
    int ready[2];
    if (::pipe(ready) != 0)
        return nullptr;
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::signal(SIGIO, SIG_IGN);
        const int fd =
            ::setgid(nobody) == 0 && ::setuid(nobody) == 0 ? ::open(path.c_str(), O_RDONLY) : -1;
        const char ok = fd >= 0 && ::fcntl(fd, F_SETLEASE, F_RDLCK) == 0 ? 'y' : 'n';
        (void)!::write(ready[1], &ok, 1);
        ::pause();
        ::_exit(0);
    }
    ::close(ready[1]);
    char ok = 'n';
    (void)!::read(ready[0], &ok, 1);
    ::close(ready[0]);
    auto child = std::make_unique<test::Child>(pid);
    return ok == 'y' ? std::move(child) : nullptr;
}

// A run of the program in a mount namespace of its own, where /proc is an
// empty tmpfs, started at once and finished later.
class WithoutProc {
public:
    explicit WithoutProc(const test::Launch& launch)
    {
        if (::pipe(result_) != 0)
            return;
        pid_ = ::fork();
        if (pid_ != 0) {
            ::close(result_[1]);
            return;
        }
        if (::unshare(CLONE_NEWNS) != 0 ||
            ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
            ::mount("none", "/proc", "tmpfs", 0, nullptr) != 0)
            ::_exit(1);
        const auto r = test::run(launch);
        const std::string bytes = std::to_string(r.status) + " " + std::to_string(r.signal) + " " +
                                  std::to_string(r.out.size()) + " " + r.out + r.err;
        (void)!::write(result_[1], bytes.data(), bytes.size());
        ::_exit(0);
    }
    WithoutProc(const WithoutProc&) = delete;
    WithoutProc& operator=(const WithoutProc&) = delete;
    ~WithoutProc() = default;

    // The run's result; a status of -2 if the namespace could not be had.
    test::Result finish()
    {
        std::string bytes;
        char buf[512];
        for (ssize_t n; (n = ::read(result_[0], buf, sizeof buf)) > 0;)
            bytes.append(buf, static_cast<std::size_t>(n));
        ::close(result_[0]);
        int status = 0;
        ::waitpid(pid_, &status, 0);
        test::Result r{.status = -2};
        int at = 0;
        std::size_t out = 0;
        if (std::sscanf(bytes.c_str(), "%d %d %zu %n", &r.status, &r.signal, &out, &at) != 3)
            return r;
        r.out = bytes.substr(static_cast<std::size_t>(at), out);
        r.err = bytes.substr(static_cast<std::size_t>(at) + out);
        return r;
    }

private:
    int result_[2] = {-1, -1};
    pid_t pid_ = -1;
};

#if defined(__SANITIZE_ADDRESS__)
constexpr bool needs_proc = true;  // the sanitizers' runtime reads /proc/self/maps at start
#else
constexpr bool needs_proc = false;
#endif

// Whether a child may have a mount namespace of its own with /proc hidden:
// not in a chroot, nor without the right to mount.
bool proc_can_be_hidden()
{
    const pid_t pid = ::fork();
    if (pid == 0) {
        const bool hidden = ::unshare(CLONE_NEWNS) == 0 &&
                            ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0 &&
                            ::mount("none", "/proc", "tmpfs", 0, nullptr) == 0;
        ::_exit(hidden ? 0 : 1);
    }
    int status = 1;
    return pid > 0 && ::waitpid(pid, &status, 0) == pid && WIFEXITED(status) &&
           WEXITSTATUS(status) == 0;
}

// The folders of a spool, as the test makes them.
struct Spool {
    const char* what;
    mode_t mode;
    bool users = false;  // the user's own folder
};

struct Case {
    const char* what;
    // Makes the spool's files before the run; gives the path to run on.
    std::function<std::string(const fs::path& spool, const fs::path& vault)> before;
    // The call at which the run is held, "CALL N" (N counted after the
    // walk's calls), and what the user does meanwhile; none if empty.
    std::string hold;
    std::function<void(const fs::path& spool, const fs::path& vault)> meanwhile;
    bool without_proc = false;
    // Swapped in at the open itself, without /proc: opened, without
    // waiting, before it can be told from the file looked at.
    bool opened = false;
    bool leased = false;
    int status;
    std::string message;  // after "keytrim: PATH: ", or a whole line if it begins with '='
    std::map<std::string, std::string> after;
};

std::string request_in(const fs::path& spool)
{
    write_file(spool / "req", broken);
    own(spool / "req");
    return spool / "req";
}

void link_as_user(const std::string& target, const fs::path& at)
{
    fs::create_symlink(target, at);
    own(at);
}

// What the user does while the run is held: the request set aside, and a
// device, or a link of the user's to root's secret, put at its name.
void swap_in_device(const fs::path& spool, const fs::path&)
{
    fs::rename(spool / "req", spool / "old");
    ASSERT_EQ(::mknod((spool / "req").c_str(), S_IFCHR | 0666, ::makedev(1, 3)), 0);
    own(spool / "req");
}

void swap_in_link(const fs::path& spool, const fs::path& vault)
{
    fs::rename(spool / "req", spool / "old");
    link_as_user(vault / "secret", spool / "req");
}

// Shown for every spool: as root, on a request the user made, the run
// repairs the user's own file or refuses, and never touches root's.
TEST(Spool, NoLinkDeviceLeaseOrWriterOfTheUserSteersTheRun)
{
    if (!test::is_root())
        GTEST_SKIP() << "as root only: making files of another user, devices and mount "
                        "namespaces needs root, so a spool others write is not checked";
    if (const auto& why = test::closed_to_others(); !why.empty())
        GTEST_SKIP() << why;
    const UnprotectedLinks unprotected;
    const std::string refused_link = "not following a symbolic link of another user";
    const std::string changed = "changed while being repaired";
    const Case cases[] = {
        {.what = "a link to a root-only file that holds SPKAC=",
         .before =
             [](const fs::path& spool, const fs::path& vault) {
                 link_as_user(vault / "secret", spool / "req");
                 return (spool / "req").string();
             },
         .status = 13,
         .message = refused_link,
         .after = {{"req", "-> VAULT/secret"}}},
        {.what = "a link to /proc/kmsg",
         .before =
             [](const fs::path& spool, const fs::path&) {
                 link_as_user("/proc/kmsg", spool / "req");
                 return (spool / "req").string();
             },
         .status = 13,
         .message = refused_link,
         .after = {{"req", "-> /proc/kmsg"}}},
        {.what = "a link swapped in after the look",
         .before = [](const fs::path& spool, const fs::path&) { return request_in(spool); },
         .hold = "open 1",
         .meanwhile = swap_in_link,
         .status = 0,
         .message = "",
         .after = {{"old", repaired}, {"req", "-> VAULT/secret"}}},
        {.what = "a link to a folder of root's on the path",
         .before =
             [](const fs::path& spool, const fs::path& vault) {
                 link_as_user(vault, spool / "d");
                 return (spool / "d" / "secret").string();
             },
         .status = 13,
         .message = refused_link,
         .after = {{"d", "-> VAULT"}}},
        {.what = "a device swapped in after the look, without /proc",
         .before = [](const fs::path& spool, const fs::path&) { return request_in(spool); },
         .hold = "open 1",
         .meanwhile = swap_in_device,
         .without_proc = true,
         .status = 11,
         .message = changed,
         .after = {{"old", broken}, {"req", "char 1:3"}}},
        {.what = "a link swapped in after the look, without /proc",
         .before = [](const fs::path& spool, const fs::path&) { return request_in(spool); },
         .hold = "open 1",
         .meanwhile = swap_in_link,
         .without_proc = true,
         .status = 11,
         .message = changed,
         .after = {{"old", broken}, {"req", "-> VAULT/secret"}}},
        {.what = "the user's request, without /proc",
         .before = [](const fs::path& spool, const fs::path&) { return request_in(spool); },
         .without_proc = true,
         .status = 0,
         .message = "",
         .after = {{"req", repaired}}},
        {.what = "a device swapped in at the open itself, without /proc",
         .before = [](const fs::path& spool, const fs::path&) { return request_in(spool); },
         .hold = "open 2",
         .meanwhile = swap_in_device,
         .without_proc = true,
         .opened = true,
         .status = 11,
         .message = changed,
         .after = {{"old", broken}, {"req", "char 1:3"}}},
        {.what = "a link swapped in at the open itself, without /proc",
         .before = [](const fs::path& spool, const fs::path&) { return request_in(spool); },
         .hold = "open 2",
         .meanwhile = swap_in_link,
         .without_proc = true,
         .status = 11,
         .message = changed,
         .after = {{"old", broken}, {"req", "-> VAULT/secret"}}},
        {.what = "a read lease of the user's",
         .before = [](const fs::path& spool, const fs::path&) { return request_in(spool); },
         .leased = true,
         .status = 11,
         .message = "=keytrim: Resource temporarily unavailable\n",
         .after = {{"req", broken}}},
        {.what = "a read lease of the user's, without /proc",
         .before = [](const fs::path& spool, const fs::path&) { return request_in(spool); },
         .without_proc = true,
         .leased = true,
         .status = 11,
         .message = "=keytrim: Resource temporarily unavailable\n",
         .after = {{"req", broken}}},
        {.what = "an appender held at the store",
         .before = [](const fs::path& spool, const fs::path&) { return request_in(spool); },
         .hold = "setxattr 1",
         .meanwhile = {},  // the appender below
         .status = 11,
         .message = changed,
         .after = {{"req", broken + line}}},
        {.what = "an appender held at the last look before the cut",
         .before = [](const fs::path& spool, const fs::path&) { return request_in(spool); },
         .hold = "fstat 5",
         .meanwhile = {},
         .status = 11,
         .message = changed,
         .after = {{"req", broken + line}}},
    };
    const Spool spools[] = {{"a folder everyone may write", 0777},
                            {"a sticky folder", 01777},
                            {"the user's folder", 0755, true}};
    const bool hideable = proc_can_be_hidden();
    std::vector<std::string> skipped;
    for (const auto& s : spools) {
        for (const auto& c : cases) {
            SCOPED_TRACE(std::string(s.what) + ", " + c.what);
            if (c.without_proc && needs_proc) {
                skipped.push_back(std::string(s.what) + ", " + c.what +
                                  ": a sanitized run cannot start without /proc");
                continue;
            }
            if (c.without_proc && !hideable) {
                skipped.push_back(std::string(s.what) + ", " + c.what +
                                  ": no mount namespace of its own here (a chroot?)");
                continue;
            }
            const TempDir dir;
            const fs::path vault = dir / "vault";
            const fs::path spool = dir / "spool";
            ASSERT_EQ(::mkdir(vault.c_str(), 0700), 0);
            write_file(vault / "secret", secret);
            ASSERT_EQ(::chmod((vault / "secret").c_str(), 0600), 0);
            ASSERT_EQ(::mkdir(spool.c_str(), 0755), 0);
            ASSERT_EQ(::chmod(spool.c_str(), s.mode), 0);
            if (s.users)
                own(spool);
            const std::string path = c.before(spool, vault);
            const bool appender = c.hold == "setxattr 1" || c.hold == "fstat 5";
            // The appender has the file open from before the run, as a
            // program that writes a request bit by bit does.
            const int appending = appender ? ::open(path.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC)
                                           : -1;
            std::unique_ptr<test::Child> holder;
            if (c.leased) {
                holder = lease(path);
                ASSERT_NE(holder, nullptr) << "no lease could be had";
            }

            const fs::path log = dir / "log";
            const fs::path release = dir / "release";
            write_file(log, "");
            // Traced only where the trace is read: a run that goes wrong
            // may make calls without end, and its trace grows as fast.
            const fs::path trace = c.without_proc && c.status != 0 ? dir / "trace" : fs::path();
            test::Launch launch{.argv = {"keytrim", path}, .env = test::injection("", log, trace)};
            std::string held;
            if (!c.hold.empty()) {
                // Counted after the walk's calls: it opens "/" and each
                // name, and looks at each.
                const auto hold = call_log::parse(c.hold);
                const std::size_t walked = hold.name == "open"    ? test::names_in(path) + 1
                                           : hold.name == "fstat" ? test::names_in(path)
                                                                  : 0;
                held = call_log::logged(hold.name, static_cast<int>(walked) + hold.n);
                launch.env = test::injection(call_log::rule(held, "hold"), log, trace);
                launch.env.push_back("KEYTRIM_INJECT_RELEASE=" + release.string());
            }
            const auto act = [&] {
                if (held.empty())
                    return true;
                if (!call_log::wait_for_hold(log, held))
                    return false;
                if (c.meanwhile)
                    c.meanwhile(spool, vault);
                if (appending >= 0) {
                    EXPECT_EQ(::write(appending, line.data(), line.size()),
                              static_cast<ssize_t>(line.size()));
                }
                return true;
            };
            test::Result r;
            bool acted = false;
            if (c.without_proc) {
                WithoutProc running(launch);
                acted = act();
                write_file(release, "");
                r = running.finish();
                ASSERT_NE(r.status, -2) << "no mount namespace could be had";
                // What was swapped in after the walk is never opened: the
                // name is looked at again first, and opened without
                // following a link.
                if (c.status != 0 && !c.opened) {
                    const std::string calls = read_file(trace);
                    EXPECT_EQ(calls.find(" rw "), std::string::npos) << calls;
                }
            } else {
                auto running = test::start(launch);
                acted = act();
                write_file(release, "");
                r = test::finish(std::move(running));
            }
            if (appending >= 0)
                ::close(appending);
            ASSERT_TRUE(acted) << read_file(log);

            EXPECT_EQ(r.signal, 0);
            EXPECT_EQ(r.status, c.status);
            EXPECT_EQ(r.out, "");
            EXPECT_EQ(r.err, c.message.empty() ? ""
                             : c.message.front() == '='
                                 ? c.message.substr(1)
                                 : "keytrim: " + path + ": " + c.message + "\n");
            std::map<std::string, std::string> after;
            for (const auto& [name, bytes] : c.after)
                after[name] = bytes.starts_with("-> VAULT")
                                  ? "-> " + vault.string() + bytes.substr(8)
                                  : bytes;
            EXPECT_EQ(contents(spool), after);
            EXPECT_EQ(contents(vault), (std::map<std::string, std::string>{{"secret", secret}}));
            for (const auto& [name, bytes] : after) {
                const bool file = !bytes.starts_with("-> ") && !bytes.starts_with("char ");
                EXPECT_EQ(file ? test::record_left(spool / name) : "", "") << name;
            }
        }
    }
    for (const auto& what : skipped)
        std::printf("skipped, so not checked: %s\n", what.c_str());
}

// Links are followed where they are safe: the running user's and root's
// anywhere, and another user's to a file of that same user, also through
// a chain of such links and relative ones; a chain is refused at the first
// link that leads to what its owner does not own. The journal then lives
// beside the file, and the path forms keep their statuses.
TEST(Spool, LinksAreFollowedWhereTheirOwnerOwnsWhatTheyLeadTo)
{
    if (!test::is_root())
        GTEST_SKIP() << "as root only: links of another user are not checked";
    if (const auto& why = test::closed_to_others(); !why.empty())
        GTEST_SKIP() << why;
    const UnprotectedLinks unprotected;
    const TempDir dir;
    const fs::path spool = dir / "spool";
    const fs::path home = dir / "home";
    ASSERT_EQ(::mkdir(spool.c_str(), 0777), 0);
    ASSERT_EQ(::chmod(spool.c_str(), 0777), 0);
    ASSERT_EQ(::mkdir(home.c_str(), 0755), 0);
    own(home);
    struct LinkCase {
        const char* what;
        std::function<void()> make;
        std::string path;
        int status;
        std::string err;
        fs::path repaired_at;
        bool as_user = false;  // run as the user, not as root
    };
    // l1 is the user's link to the request, each lN the user's to l(N-1).
    const auto chain = [&](int n) {
        link_as_user(home / "req", spool / "l1");
        for (int i = 2; i <= n; ++i) {
            const std::string previous = std::to_string(i - 1);
            const std::string next = std::to_string(i);
            link_as_user(std::string("l").append(previous), spool / std::string("l").append(next));
        }
    };
    // `path` with slashes before it, `size` bytes in all.
    const auto padded = [](const fs::path& path, std::size_t size) {
        std::string slashes(size - path.string().size(), '/');
        return slashes.append(path.string());
    };
    // A process whose working folder is far longer than the size that
    // /proc gives its link.
    const fs::path deep = dir / std::string(100, 'd');
    fs::create_directories(deep);
    const pid_t pid = ::fork();
    if (pid == 0) {
        if (::chdir(deep.c_str()) == 0)
            ::pause();
        ::_exit(1);
    }
    const test::Child in_deep(pid);
    const auto mine = [&](const std::string& target, const fs::path& at) {
        fs::create_symlink(target, at);
    };
    const std::string refused = ": not following a symbolic link of another user\n";
    const LinkCase cases[] = {
        {"the user's link to the user's file", [&] { link_as_user(home / "req", spool / "a"); },
         spool / "a", 0, "", home / "req"},
        {"the user's relative link through .. to the user's file",
         [&] { link_as_user("../home/./req", spool / "a"); }, spool / "a", 0, "", home / "req"},
        {"a chain of the user's links",
         [&] {
             link_as_user(spool / "b", spool / "a");
             link_as_user("../home/req", spool / "b");
         },
         spool / "a", 0, "", home / "req"},
        {"the user's link to the user's folder on the path",
         [&] { link_as_user(home, spool / "d"); }, spool / "d" / "req", 0, "", home / "req"},
        {"root's link to the user's file", [&] { mine(home / "req", spool / "a"); }, spool / "a", 0,
         "", home / "req"},
        {"root's link to the user's link to root's file",
         [&] {
             mine(spool / "b", spool / "a");
             link_as_user(dir / "root-req", spool / "b");
         },
         spool / "a",
         13,
         "keytrim: " + (spool / "a").string() + refused,
         {}},
        {"the user's link to root's link to root's file",
         [&] {
             link_as_user(spool / "b", spool / "a");
             mine(dir / "root-req", spool / "b");
         },
         spool / "a",
         13,
         "keytrim: " + (spool / "a").string() + refused,
         {}},
        {"the user's link to nothing",
         [&] { link_as_user(home / "none", spool / "a"); },
         spool / "a",
         2,
         test::perror_line(ENOENT),
         {}},
        {"the user's link to itself",
         [&] { link_as_user("a", spool / "a"); },
         spool / "a",
         40,
         test::perror_line(ELOOP),
         {}},
        {"the user's link to the user's folder, with a slash after it",
         [&] { link_as_user(home, spool / "d"); },
         spool / "d" / "",
         21,
         test::perror_line(EISDIR),
         {}},
        {"the user's link to the user's file, with a slash after it",
         [&] { link_as_user(home / "req", spool / "a"); },
         spool / "a" / "",
         20,
         test::perror_line(ENOTDIR),
         {}},
        {"the user's link to the user's file, with /. after it",
         [&] { link_as_user(home / "req", spool / "a"); },
         (spool / "a").string() + "/.",
         20,
         test::perror_line(ENOTDIR),
         {}},
        {"a folder, then ..", [] {}, (spool / "..").string(), 21, test::perror_line(EISDIR), {}},
        {"the root folder", [] {}, "/", 21, test::perror_line(EISDIR), {}},
        {"an empty path", [] {}, "", 2, test::perror_line(ENOENT), {}},
        {"a chain of 40 links, as many as Linux follows", [&] { chain(40); }, spool / "l40", 0, "",
         home / "req"},
        {"a chain of 41 links",
         [&] { chain(41); },
         spool / "l41",
         40,
         test::perror_line(ELOOP),
         {}},
        {"a path of 4095 bytes", [] {}, padded(home / "req", 4095), 0, "", home / "req"},
        {"a path of 4096 bytes",
         [] {},
         padded(home / "req", 4096),
         36,
         test::perror_line(ENAMETOOLONG),
         {}},
        {"root's link that reads longer than it says, in /proc",
         [&] {
             fs::create_directories(deep);
             write_file(deep / "req", broken);
         },
         "/proc/" + std::to_string(in_deep.pid()) + "/cwd/req", 0, "", deep / "req"},
        {"root's link to a file of a third user, run as the user",
         [&] {
             write_file(dir / "third", broken);
             ASSERT_EQ(::chown((dir / "third").c_str(), 12345, 12345), 0);
             ASSERT_EQ(::chmod((dir / "third").c_str(), 0666), 0);
             mine(dir / "third", spool / "a");
         },
         spool / "a", 0, "", dir / "third", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        for (const auto& entry : fs::directory_iterator(spool))
            fs::remove(entry.path());
        write_file(home / "req", broken);
        own(home / "req");
        write_file(dir / "root-req", broken);
        c.make();
        const auto r = test::run({.argv = {"keytrim", c.path}, .unprivileged = c.as_user});
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, c.err);
        EXPECT_EQ(read_file(home / "req"), c.repaired_at == home / "req" ? repaired : broken);
        EXPECT_EQ(read_file(dir / "root-req"), broken);
        if (!c.repaired_at.empty() && c.repaired_at != home / "req") {
            EXPECT_EQ(read_file(c.repaired_at), repaired);
        }
    }
}

// Where the kernel lets anyone link any file they can see
// (fs.protected_hardlinks at 0, or unreadable), a file of two names is
// opened only where no user but root and its owner may write the folder
// that holds the name given: root's 0600 file linked into a sticky spool
// by the user is left as it is, while a request of two names in its
// owner's folder, or root's, is repaired. Where the kernel protects links,
// the user's own request linked into the spool by the user is repaired.
// The setting is read only for a file of two names in such a folder.
TEST(Spool, HardLinksAnotherUserCouldHaveMadeAreNotOpened)
{
    if (!test::is_root())
        GTEST_SKIP() << "as root only: fs.protected_hardlinks and files of another user are "
                        "set by root, so hard links in a spool are not checked";
    if (const auto& why = test::closed_to_others(); !why.empty())
        GTEST_SKIP() << why;
    // What spool/req.txt is: a name of rootonly/auth.log, root's 0600
    // file; a name of spool/req too; or the only name of a request.
    enum class Names { auth_log, two, one };
    struct HardLinkCase {
        const char* what;
        const char* protection;  // what fs.protected_hardlinks holds meanwhile
        mode_t spool_mode;
        uid_t spool_owner;
        Names names;
        uid_t owner;  // of a request in the spool
        bool as_user;
        bool without_proc;
        bool refused;
        bool asked;  // whether the run reads fs.protected_hardlinks (once)
    };
    const HardLinkCase cases[] = {
        {"the user's link in a sticky spool to root's 0600 file", "0\n", 01777, 0, Names::auth_log,
         0, false, false, true, true},
        {"the user's link in a spool its group may write to root's 0600 file", "0\n", 0775, 0,
         Names::auth_log, 0, false, false, true, true},
        {"the user's link in a spool others but not its group may write to root's 0600 file", "0\n",
         01757, 0, Names::auth_log, 0, false, false, true, true},
        {"root's file of two names in a folder of the user's", "0\n", 0755, nobody, Names::two, 0,
         false, false, true, true},
        {"the user's request of two names in the user's own folder", "0\n", 0755, nobody,
         Names::two, nobody, false, false, false, false},
        {"the user's request of two names in root's folder", "0\n", 0755, 0, Names::two, nobody,
         false, false, false, false},
        {"the user's request of one name in a sticky spool", "0\n", 01777, 0, Names::one, nobody,
         false, false, false, false},
        {"the user's request linked into a sticky spool by the user, links protected, as the user",
         "1\n", 01777, 0, Names::two, nobody, true, false, false, true},
        {"the user's link in a sticky spool to root's 0600 file, links protected, without /proc",
         "1\n", 01777, 0, Names::auth_log, 0, false, true, true, false},
    };
    const bool hideable = proc_can_be_hidden();
    std::vector<std::string> skipped;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        if (c.without_proc && (needs_proc || !hideable)) {
            skipped.push_back(std::string(c.what) +
                              (needs_proc ? ": a sanitized run cannot start without /proc"
                                          : ": no mount namespace of its own here (a chroot?)"));
            continue;
        }
        const HardLinkProtection protection(c.protection);
        if (!protection.why().empty())
            GTEST_SKIP() << "fs.protected_hardlinks cannot be set here (" << protection.why()
                         << "), so hard links another user could have made are not checked";
        const TempDir dir;
        const fs::path rootonly = dir / "rootonly";
        const fs::path spool = dir / "spool";
        const fs::path path = spool / "req.txt";
        ASSERT_EQ(::mkdir(rootonly.c_str(), 0700), 0);
        write_file(rootonly / "auth.log", broken);
        ASSERT_EQ(::chmod((rootonly / "auth.log").c_str(), 0600), 0);
        ASSERT_EQ(::mkdir(spool.c_str(), 0755), 0);
        ASSERT_EQ(::chmod(spool.c_str(), c.spool_mode), 0);
        ASSERT_EQ(::chown(spool.c_str(), c.spool_owner, c.spool_owner), 0);
        const fs::path file = c.names == Names::auth_log ? rootonly / "auth.log"
                              : c.names == Names::two    ? spool / "req"
                                                         : path;
        if (c.names != Names::auth_log) {
            write_file(file, broken);
            ASSERT_EQ(::chown(file.c_str(), c.owner, c.owner), 0);
        }
        if (file != path) {
            ASSERT_EQ(::link(file.c_str(), path.c_str()), 0) << std::strerror(errno);
        }

        // The trace is open to the user, who appends to it in a run as the
        // user.
        const fs::path trace = dir / "trace";
        write_file(trace, "");
        ASSERT_EQ(::chmod(trace.c_str(), 0666), 0);
        const test::Launch launch{.argv = {"keytrim", path},
                                  .env = test::injection("", "", trace),
                                  .unprivileged = c.as_user};
        test::Result r;
        if (c.without_proc) {
            WithoutProc running(launch);
            r = running.finish();
            ASSERT_NE(r.status, -2) << "no mount namespace could be had";
        } else {
            r = test::run(launch);
        }
        EXPECT_EQ(r.signal, 0);
        EXPECT_EQ(r.status, c.refused ? 13 : 0);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, c.refused ? "keytrim: " + path.string() +
                                         ": not opening a hard link that another user could "
                                         "have made\n"
                                   : "");
        const std::string& now = c.refused ? broken : repaired;
        EXPECT_EQ(contents(rootonly),
                  (std::map<std::string, std::string>{
                      {"auth.log", c.names == Names::auth_log ? now : broken}}));
        std::map<std::string, std::string> in_spool{{"req.txt", now}};
        if (c.names == Names::two)
            in_spool["req"] = now;
        EXPECT_EQ(contents(spool), in_spool);
        EXPECT_EQ(test::record_left(file), "");
        // Without /proc there is no setting to open, and none is traced.
        const std::string calls = read_file(trace);
        std::size_t asked = 0;
        for (std::size_t at = 0;
             (at = calls.find(" /proc/sys/fs/protected_hardlinks\n", at)) != std::string::npos;
             ++at)
            ++asked;
        EXPECT_EQ(asked, c.asked ? 1U : 0U) << calls;
    }
    for (const auto& what : skipped)
        std::printf("skipped, so not checked: %s\n", what.c_str());
}

// A large request reached through a link keeps its journal beside the file
// itself: a run stopped before the cut leaves it there, and a run through
// the file's own name puts the file back and repairs it.
TEST(Spool, JournalOfARunThroughALinkIsBesideTheFile)
{
    const TempDir dir;
    const fs::path home = dir / "home";
    ASSERT_EQ(::mkdir(home.c_str(), 0755), 0);
    const auto req = test::request(100 << 10);
    write_file(home / "req", req.broken);
    fs::create_symlink(home / "req", dir / "link");
    EXPECT_EQ(test::run_injected(dir / "link", call_log::rule("ftruncate:1", "SIGKILL")).signal,
              SIGKILL);
    EXPECT_EQ(test::journals(dir / "link"), std::vector<fs::path>{});
    EXPECT_EQ(test::journals(home / "req").size(), 1U);
    EXPECT_EQ(
        test::misrepair(test::run({.argv = {"keytrim", home / "req"}}), home / "req", req.repaired),
        "");
}

// The files of the kernel's own file systems are refused by their file
// system, before they are opened, however regular stat calls them: a read
// of /proc/kmsg drains the kernel's log and then blocks, and a write to
// /proc/sys or /sys sets the kernel. So too through a link of root's.
TEST(Spool, FilesOfPseudoFileSystemsAreNotOpened)
{
    const TempDir dir;
    std::vector<std::string> paths;
    for (const char* path :
         {"/proc/kmsg", "/proc/sys/fs/lease-break-time", "/proc/self/status",
          "/sys/kernel/mm/transparent_hugepage/enabled", "/sys/fs/cgroup/cgroup.procs",
          "/sys/fs/cgroup/cpu/tasks", "/sys/kernel/security/lsm"}) {
        struct stat st {};
        if (::stat(path, &st) == 0 && S_ISREG(st.st_mode))
            paths.emplace_back(path);
    }
    if (paths.empty())
        GTEST_SKIP() << "no file of /proc or /sys here: pseudo files are not checked";
    fs::create_symlink(paths.front(), dir / "link");
    paths.push_back(dir / "link");
    for (const auto& path : paths) {
        SCOPED_TRACE(path);
        const auto r = test::run({.argv = {"keytrim", path}});
        EXPECT_EQ(r.signal, 0);
        EXPECT_EQ(r.status, 22);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, "keytrim: " + path + ": not a regular file\n");
    }
}

}  // namespace
