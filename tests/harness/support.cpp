// Process and file helpers for the program tests.
#include "support.hpp"

#include "mounts.hpp"
#include "record.hpp"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <random>
#include <sstream>
#include <stdexcept>
#include <utility>

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

// Starts a program as a child process with a chosen environment, rights and limits, gathers what
// it prints, and checks the files it leaves. start forks and returns a Running, which owns the
// child and the read ends of its two pipes; finish takes these over, reads both to the end and
// reaps the child, and run is the two in a row. injection builds the environment that preloads the
// injector, and run_injected and traced_run go through it. Setup that fails throws in the parent
// but ends a forked child with an exit status.
extern char** environ;

namespace test {
namespace {

// Takes the reason from errno as it stands, so it has to come straight after the call that failed.
[[noreturn]] void fail(const std::string& what)
{
    throw std::runtime_error(what + ": " + std::strerror(errno));
}

}  // namespace

std::string program()
{
    return KEYTRIM_PROGRAM;
}

std::string injector()
{
    return KEYTRIM_INJECTOR;
}

namespace {

// Copies of the built files, made once per process in a directory that
// every user can reach, since the build tree may be where no one but its
// owner can (a clone in /root, say) or have a name that ld.so cannot take.
std::string scratch_copy(const std::string& from, const std::string& name)
{
    // Built on the first call and shared by the later ones; its destructor removes the copies when
    // the process exits normally.
    static const TempDir dir;
    const auto to = dir / name;
    // A name is copied once: a later call with the same name gets the first copy, whatever `from`
    // is then.
    if (!std::filesystem::exists(to)) {
        std::filesystem::copy_file(from, to);
        std::filesystem::permissions(to, static_cast<std::filesystem::perms>(0755));
    }
    return to.string();
}

// The program as a user who dropped rights can run it: a copy of it.
std::string reachable_program()
{
    static const std::string copy = scratch_copy(program(), "keytrim");
    return copy;
}

// The injector as any user can preload it: a copy, which a user who
// dropped rights can reach, and whose path ld.so can take (it splits
// LD_PRELOAD at spaces and colons, which a build tree's path may hold).
std::string preloadable_injector()
{
    // If the check throws, the static stays unset and the next call tries again.
    static const std::string path = [] {
        std::string copy = scratch_copy(injector(), "inject.so");
        if (copy.find_first_of(" :") != std::string::npos)
            throw std::runtime_error("no path for the injector without a space or a colon: " +
                                     copy);
        return copy;
    }();
    return path;
}

}  // namespace

bool is_root()
{
    return ::geteuid() == 0;
}

std::string closed_to_others()
{
    static const std::string why = []() -> std::string {
        if (!is_root())
            return {};
        const auto tmp = std::filesystem::temp_directory_path();
        const pid_t pid = ::fork();
        if (pid == 0) {
            if (::setgroups(0, nullptr) != 0 || ::setgid(65534) != 0 || ::setuid(65534) != 0)
                ::_exit(255);
            ::_exit(::access(tmp.c_str(), X_OK) == 0 ? 0 : errno);
        }
        int status = 0;
        if (pid < 0 || ::waitpid(pid, &status, 0) != pid || !WIFEXITED(status))
            return "cannot tell whether other users reach " + tmp.string();
        if (WEXITSTATUS(status) == 0)
            return {};
        return "other users cannot reach the temporary folder " + tmp.string() + " (" +
               std::strerror(WEXITSTATUS(status)) +
               "): set TMPDIR to a folder every user may enter to check what they do";
    }();
    return why;
}

namespace {

// Taken before main, while the process has a single thread, whose
// namespace is then the whole process's (see mounts.hpp).
[[maybe_unused]] const bool taken_apart = (mounts::apart(), true);

}  // namespace

// No byte is ever written to this pipe: its end of file is the signal. Close-on-exec keeps a
// program that a child becomes from holding the write end and so keeping the others waiting.
Gate::Gate()
{
    if (::pipe2(fds_, O_CLOEXEC) != 0)
        fail("pipe");
}

Gate::~Gate()
{
    // A gate destroyed unopened still lets its children go; after an earlier open this does
    // nothing, since the descriptor is then -1.
    open();
    if (fds_[0] >= 0)
        ::close(fds_[0]);
}

void Gate::open()
{
    // A child reads the gate until no one holds its other end: then all go.
    if (fds_[1] >= 0)
        ::close(std::exchange(fds_[1], -1));
}

// The source is left with -1 throughout, so its destructor neither kills the child nor closes the
// pipes that now belong here.
Running::Running(Running&& other) noexcept
    : pid_(std::exchange(other.pid_, -1)), out_(std::exchange(other.out_, -1)),
      err_(std::exchange(other.err_, -1)), err_read_(std::move(other.err_read_))
{
}

// Searches all that has been read so far, so a text split between two reads is found, and one read
// by an earlier call is found without reading again. What it reads stays in err_read_ for finish
// to pass on. False means that the stream ended or failed first.
bool Running::wait_for_err(std::string_view text)
{
    while (err_read_.find(text) == std::string::npos) {
        char buf[4096];
        const ssize_t n = ::read(err_, buf, sizeof buf);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        err_read_.append(buf, static_cast<std::size_t>(n));
    }
    return true;
}

Running::~Running()
{
    // Only a run that was never finished gets here with a pid, as finish sets it to -1.
    if (pid_ > 0) {
        ::kill(pid_, SIGKILL);
        while (::waitpid(pid_, nullptr, 0) < 0 && errno == EINTR) {
        }
    }
    for (const int fd : {out_, err_})
        if (fd >= 0)
            ::close(fd);
}

Running start(const Launch& launch, Gate* gate)
{
    // The added variables replace those of the same name.
    std::vector<std::string> env;
    for (char** e = environ; *e != nullptr; ++e) {
        const std::string_view var = *e;
        const auto name = var.substr(0, var.find('=') + 1);
        if (std::none_of(launch.env.begin(), launch.env.end(),
                         [&](const std::string& add) { return add.starts_with(name); }))
            env.emplace_back(var);
    }
    env.insert(env.end(), launch.env.begin(), launch.env.end());
    std::vector<char*> argv;
    for (const auto& a : launch.argv)
        argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    std::vector<char*> envp;
    for (const auto& e : env)
        envp.push_back(const_cast<char*>(e.c_str()));
    envp.push_back(nullptr);
    const bool drop = launch.unprivileged && ::geteuid() == 0;
    const std::string exe = !launch.exe.empty() ? launch.exe
                            : drop              ? reachable_program()
                                                : program();

    int out[2];
    int err[2];
    if (::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0)
        fail("pipe");
    const pid_t pid = ::fork();
    if (pid < 0)
        fail("fork");
    if (pid == 0) {
        if (gate != nullptr) {
            ::close(gate->open_end());
            char c;
            while (::read(gate->waiting_end(), &c, 1) < 0 && errno == EINTR) {
            }
        }
        ::dup2(out[1], 1);
        ::dup2(err[1], 2);
        const std::vector<gid_t> groups(launch.groups.begin(), launch.groups.end());
        if (drop && (::setgroups(groups.size(), groups.data()) != 0 ||
                     ::setgid(launch.group) != 0 || ::setuid(launch.user) != 0))
            ::_exit(125);
        const rlimit no_core{0, 0};  // a signal that dumps core leaves none behind
        ::setrlimit(RLIMIT_CORE, &no_core);
        const rlimit limit{launch.address_space, launch.address_space};
        if (launch.address_space != 0 && ::setrlimit(RLIMIT_AS, &limit) != 0)
            ::_exit(125);
        const rlimit size{launch.file_size, launch.file_size};
        if (launch.file_size != 0 && ::setrlimit(RLIMIT_FSIZE, &size) != 0)
            ::_exit(125);
        for (const int fd : launch.closed)
            ::close(fd);
        ::alarm(60);  // survives the exec: a run that hangs dies of SIGALRM
        ::execve(exe.c_str(), argv.data(), envp.data());
        const std::string why = "cannot run " + exe + ": " + std::strerror(errno) + "\n";
        (void)!::write(2, why.data(), why.size());
        ::_exit(127);
    }
    ::close(out[1]);
    ::close(err[1]);
    return {pid, out[0], err[0]};
}

Result finish(Running&& running)
{
    Result result;
    result.err = std::move(running.err_read_);
    pollfd fds[2] = {{std::exchange(running.out_, -1), POLLIN, 0},
                     {std::exchange(running.err_, -1), POLLIN, 0}};
    std::string* sinks[2] = {&result.out, &result.err};
    int open_pipes = 2;
    while (open_pipes > 0) {
        if (::poll(fds, 2, -1) < 0) {
            if (errno == EINTR)
                continue;
            fail("poll");
        }
        for (int i = 0; i < 2; ++i) {
            if (fds[i].fd < 0 || fds[i].revents == 0)
                continue;
            char buf[4096];
            const ssize_t n = ::read(fds[i].fd, buf, sizeof buf);
            if (n > 0) {
                sinks[i]->append(buf, static_cast<std::size_t>(n));
            } else {
                ::close(fds[i].fd);
                fds[i].fd = -1;
                --open_pipes;
            }
        }
    }
    const pid_t pid = std::exchange(running.pid_, -1);
    int wstatus = 0;
    struct rusage usage {};
    while (::wait4(pid, &wstatus, 0, &usage) < 0)
        if (errno != EINTR)
            fail("waitpid");
    const auto seconds = [](const timeval& t) {
        return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6;
    };
    result.cpu = seconds(usage.ru_utime) + seconds(usage.ru_stime);
    if (WIFEXITED(wstatus))
        result.status = WEXITSTATUS(wstatus);
    else if (WIFSIGNALED(wstatus))
        result.signal = WTERMSIG(wstatus);
    return result;
}

Result run(const Launch& launch)
{
    return finish(start(launch));
}

std::vector<std::string> injection(const std::string& rules, const std::string& log,
                                   const std::string& trace)
{
    // The sanitizers' runtime wants to be loaded first; it works second too.
    const char* asan = std::getenv("ASAN_OPTIONS");
    // The link-order option stands last, where it wins over an earlier setting of the same name:
    // "a=1" becomes "a=1:verify_asan_link_order=0".
    std::vector<std::string> env = {
        "LD_PRELOAD=" + preloadable_injector(), "KEYTRIM_INJECT=" + rules,
        std::string("ASAN_OPTIONS=") + (asan != nullptr ? asan : "") + ":verify_asan_link_order=0"};
    if (!log.empty())
        env.push_back("KEYTRIM_INJECT_LOG=" + log);
    if (!trace.empty())
        env.push_back("KEYTRIM_INJECT_TRACE=" + trace);
    return env;
}

Result run_injected(const std::string& path, const std::string& rules, const std::string& log,
                    const std::vector<std::string>& env)
{
    Launch launch{.argv = {"keytrim", path}, .env = injection(rules, log)};
    launch.env.insert(launch.env.end(), env.begin(), env.end());
    return run(launch);
}

// The trace is read before `scratch` goes out of scope and takes the file with it. A run that
// created no trace file yields the lines of an empty text.
Traced traced_run(const std::filesystem::path& path, const std::string& rules,
                  const std::vector<std::string>& env)
{
    const TempDir scratch;
    const auto file = scratch / "trace";
    std::vector<std::string> traced = env;
    traced.push_back("KEYTRIM_INJECT_TRACE=" + file.string());
    Traced run{.result = run_injected(path, rules, {}, traced)};
    run.lines = trace::lines(std::filesystem::exists(file) ? read_file(file) : "");
    return run;
}

Child::~Child()
{
    if (pid_ > 0) {
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
    }
}

int Child::wait()
{
    int status = 0;
    while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
    // The pid is reaped and may be reused, so the destructor must not signal it.
    pid_ = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TempDir::TempDir()
{
    std::string templ = (std::filesystem::temp_directory_path() / "keytrim-test-XXXXXX").string();
    if (::mkdtemp(templ.data()) == nullptr)
        fail("mkdtemp");
    dir_ = templ;
    mounts::keep_watch(dir_);
    // Open to every user, so that a run as "nobody" reaches the files.
    std::filesystem::permissions(dir_, std::filesystem::perms::all &
                                           ~std::filesystem::perms::others_write &
                                           ~std::filesystem::perms::group_write);
}

TempDir::~TempDir()
{
    // Errors are dropped, since a destructor must not throw.
    std::error_code ignored;
    std::filesystem::remove_all(dir_, ignored);
}

// Makes an input and the repair expected of it. The first `unbroken` characters form one line and
// the rest lines of up to 64: size 100 with unbroken 70 gives lines of 70 and 30. The expected
// text still ends in "\n", because the repair never removes the last character. Seed 0 runs
// through the alphabet in order; other seeds give a repeatable random value.
Request request(std::size_t size, std::size_t unbroken, unsigned seed, const std::string& head)
{
    static constexpr char alphabet[] =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::mt19937 gen(seed);
    std::string value(size, 'A');
    for (std::size_t i = 0; i < size; ++i)
        value[i] = alphabet[(seed == 0 ? i : gen()) % 64];
    std::string wrapped = value.substr(0, unbroken) + "\r\n";
    for (std::size_t i = unbroken; i < size; i += 64)
        wrapped += value.substr(i, 64) + "\r\n";
    return {head + wrapped, head + value + "\n"};
}

// Counts the path's components without the root: /tmp/a/b has 3.
std::size_t names_in(const std::filesystem::path& path)
{
    const auto names = path.relative_path();
    return static_cast<std::size_t>(std::distance(names.begin(), names.end()));
}

std::string perror_line(int err)
{
    return std::string("keytrim: ") + std::strerror(err) + "\n";
}

std::string read_file(const std::filesystem::path& path)
{
    std::ifstream in(path, std::ios::binary);
    if (!in)
        fail("open " + path.string());
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void write_file(const std::filesystem::path& path, const std::string& bytes)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    // The stream buffers, so a failed write may show only at the flush.
    if (!out.flush())
        fail("write " + path.string());
}

testing::AssertionResult holds(const std::filesystem::path& path, const std::string& want)
{
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return testing::AssertionFailure() << "open " << path << ": " << std::strerror(errno);
    std::string have(1 << 20, '\0');
    std::size_t at = 0;
    for (;;) {
        const ssize_t n = ::pread(fd, have.data(), have.size(), static_cast<off_t>(at));
        if (n <= 0)
            break;
        const auto got = static_cast<std::size_t>(n);
        const auto part = std::string_view(want).substr(std::min(at, want.size()), got);
        if (part != std::string_view(have.data(), got)) {
            std::size_t i = 0;
            while (i < part.size() && part[i] == have[i])
                ++i;
            ::close(fd);
            return testing::AssertionFailure()
                   << path << " differs from offset " << at + i << ": "
                   << testing::PrintToString(have.substr(i, std::min<std::size_t>(32, got - i)))
                   << " where " << testing::PrintToString(std::string(part.substr(i, 32)))
                   << " should be";
        }
        at += got;
    }
    ::close(fd);
    if (at != want.size())
        return testing::AssertionFailure()
               << path << " holds " << at << " bytes, " << want.size() << " expected";
    return testing::AssertionSuccess();
}

std::string attributes(const std::filesystem::path& path)
{
    char names[1024];
    const ssize_t n = ::listxattr(path.c_str(), names, sizeof names);
    return n > 0 ? std::string(names, static_cast<std::size_t>(n)) : std::string();
}

// `max` counts input bytes, not escaped ones, and the dots after the closing quote mark a cut.
std::string escaped(std::string_view bytes, std::size_t max)
{
    std::string out = "\"";
    for (const char c : bytes.substr(0, max)) {
        static constexpr char digits[] = "0123456789abcdef";
        // Without the cast, a byte from 0x80 up could be negative and index outside `digits`.
        const auto b = static_cast<unsigned char>(c);
        if (c == '\n')
            out += "\\n";
        else if (c == '\r')
            out += "\\r";
        else if (c == '\t')
            out += "\\t";
        else if (c == '"' || c == '\\')
            out += {'\\', c};
        else if (b >= 0x20 && b < 0x7f)
            out += c;
        else
            out += {'\\', 'x', digits[b >> 4], digits[b & 15]};
    }
    return out + (bytes.size() > max ? "\"..." : "\"");
}

std::vector<std::string> listing(const std::filesystem::path& dir)
{
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(dir))
        names.push_back(entry.path().filename());
    // A directory is read in no set order, so the names are sorted to compare equal.
    std::sort(names.begin(), names.end());
    return names;
}

// Finds journals named after the request and the one named after its inode. `request` needs a
// directory part, since its parent is what gets listed.
std::vector<std::filesystem::path> journals(const std::filesystem::path& request)
{
    const std::string prefix = request.filename().string() + std::string(keytrim::journal_suffix);
    struct stat st {};
    // When stat fails, the prefix stands in, which adds no match beyond those of starts_with.
    const std::string of_file =
        ::stat(request.c_str(), &st) == 0 ? keytrim::journal_name_of(st.st_ino) : prefix;
    std::vector<std::filesystem::path> found;
    for (const auto& entry : std::filesystem::directory_iterator(request.parent_path()))
        if (const auto name = entry.path().filename().string();
            name.starts_with(prefix) || name == of_file)
            found.push_back(entry.path());
    std::sort(found.begin(), found.end());
    return found;
}

std::string grant(const std::filesystem::path& path, unsigned user, bool write)
{
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0)
        return std::strerror(errno);
    struct Entry {
        std::uint16_t tag;
        std::uint16_t perm;
        std::uint32_t id;
    };
    constexpr std::uint32_t version = 2;
    constexpr std::uint32_t none = ~std::uint32_t{0};
    const auto bits = [&](unsigned shift) {
        return static_cast<std::uint16_t>((st.st_mode >> shift) & 7);
    };
    const std::uint16_t mine = write ? 6 : 4;
    const Entry entries[] = {{0x01, bits(6), none},
                             {0x02, mine, user},
                             {0x04, bits(3), none},
                             {0x10, static_cast<std::uint16_t>(bits(3) | mine), none},
                             {0x20, bits(0), none}};
    std::string bytes(reinterpret_cast<const char*>(&version), sizeof version);
    bytes.append(reinterpret_cast<const char*>(entries), sizeof entries);
    if (::setxattr(path.c_str(), "system.posix_acl_access", bytes.data(), bytes.size(), 0) != 0)
        return std::strerror(errno);
    return "";
}

std::string record_left(const std::filesystem::path& request)
{
    std::string left;
    // With size 0 the call only asks for the length, so even an empty attribute counts as left. A
    // missing attribute, or a file system without attributes, is no finding.
    if (::getxattr(request.c_str(), keytrim::undo_attribute, nullptr, 0) >= 0)
        left += std::string("the attribute ") + keytrim::undo_attribute + " is left; ";
    else if (errno != ENODATA && errno != ENOTSUP && errno != EOPNOTSUPP)
        left += std::string("getxattr: ") + std::strerror(errno) + "; ";
    for (const auto& journal : journals(request)) {
        std::error_code size_unknown;
        const auto size = std::filesystem::file_size(journal, size_unknown);
        left += "the journal " + journal.filename().string() + " (" +
                (size_unknown ? "not a file" : std::to_string(size) + " bytes") + ") is left; ";
    }
    return left;
}

std::string older_form(const std::string& journal, const std::filesystem::path& on,
                       std::optional<std::uint64_t> fs)
{
    if (journal.size() < keytrim::journal_header_size)
        return {};
    const auto record =
        keytrim::decode(std::string_view(journal).substr(keytrim::journal_header_size));
    if (!record)
        return {};
    struct statfs sfs {};
    if (::statfs(on.c_str(), &sfs) != 0)
        return {};
    std::uint64_t fsid = 0;
    std::memcpy(&fsid, &sfs.f_fsid, sizeof fsid);
    auto older = *record;
    older.header.fs = fs.value_or(fsid);
    return "KTJRNL2\n" + journal.substr(8, 16) + keytrim::encode(older).bytes();
}

namespace {

// What is wrong with the bytes of the file at `path`, which is to hold
// `want`, or "": the first byte that differs, shown escaped.
std::string misheld(const std::filesystem::path& path, const std::string& want)
{
    const std::string now = read_file(path);
    if (now == want)
        return {};
    const auto at = static_cast<std::size_t>(
        std::mismatch(now.begin(), now.end(), want.begin(), want.end()).first - now.begin());
    std::ostringstream bad;
    bad << "the file has " << now.size() << " bytes, not " << want.size() << ", and from byte "
        << at << " holds " << escaped(std::string_view(now).substr(at)) << " where "
        << escaped(std::string_view(want).substr(at)) << " should be; ";
    return bad.str();
}

}  // namespace

std::string misrepair(const Result& result, const std::filesystem::path& request,
                      const std::string& want)
{
    std::ostringstream bad;
    if (result.signal != 0)
        bad << "killed by signal " << result.signal << "; ";
    else if (result.status != 0)
        bad << "exit status " << result.status << "; ";
    if (!result.out.empty())
        bad << "printed " << escaped(result.out, 200) << "; ";
    if (!result.err.empty())
        bad << "printed to stderr " << escaped(result.err, 200) << "; ";
    bad << misheld(request, want) << record_left(request);
    return bad.str();
}

std::string misrefusal(const Result& result, const std::filesystem::path& request, int status,
                       const std::string& err, const std::string& bytes)
{
    std::ostringstream bad;
    if (result.status != status) {
        bad << "exit status " << result.status;
        if (result.signal != 0)
            bad << " (killed by signal " << result.signal << ")";
        bad << ", not " << status << "; ";
    }
    if (!result.out.empty())
        bad << "printed " << escaped(result.out, 200) << "; ";
    if (result.err != err)
        bad << "printed to stderr " << escaped(result.err, 400) << " where " << escaped(err, 400)
            << " should be; ";
    bad << misheld(request, bytes);
    return bad.str();
}

}  // namespace test
