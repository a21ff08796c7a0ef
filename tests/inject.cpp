// A library preloaded into keytrim by the tests to make its file calls fail
// from outside the program. KEYTRIM_INJECT holds rules "CALL:N:ACTION",
// separated by commas: the Nth call of that kind (counted from 1) then
//   - fails with ACTION as errno (EIO, ENOSPC, EDQUOT, ...), or
//   - with ACTION "short", writes or reads only half of what was asked, or
//   - with ACTION "zero", returns 0 without doing anything, or
//   - with ACTION a signal (SIGINT, SIGTERM, SIGHUP, SIGQUIT), raises it
//     first and then makes the call as usual.
// CALL is one of open, fstat, read, write, fdatasync, ftruncate, fsync,
// close. When KEYTRIM_INJECT_LOG names a file, every call is appended to it
// as "CALL N", and every rule that fires as "fired CALL N".
#include <array>
#include <cerrno>
#include <csignal>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include <dlfcn.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace {

enum Call {
    open_call,
    fstat_call,
    read_call,
    write_call,
    fdatasync_call,
    ftruncate_call,
    fsync_call,
    close_call,
    calls
};
constexpr std::array<std::string_view, calls> call_names = {
    "open", "fstat", "read", "write", "fdatasync", "ftruncate", "fsync", "close"};

std::array<int, calls> counts{};

enum class Act { none, fail, shorten, nothing };

struct Errno {
    std::string_view name;
    int value;
};
constexpr Errno errnos[] = {{"EIO", EIO},     {"ENOSPC", ENOSPC}, {"EDQUOT", EDQUOT},
                            {"EINTR", EINTR}, {"EBADF", EBADF},   {"ENOMEM", ENOMEM}};
struct Signal {
    std::string_view name;
    int value;
};
constexpr Signal signals[] = {
    {"SIGINT", SIGINT}, {"SIGTERM", SIGTERM}, {"SIGHUP", SIGHUP}, {"SIGQUIT", SIGQUIT}};

void log_line(const char* what, Call call, int n)
{
    const char* path = std::getenv("KEYTRIM_INJECT_LOG");
    if (path == nullptr)
        return;
    // Straight to the kernel: the library's own open and close would count.
    const long fd = ::syscall(SYS_openat, AT_FDCWD, path, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC,
                              0644);
    if (fd < 0)
        return;
    char line[64];
    const int len = std::snprintf(line, sizeof line, "%s%.*s %d\n", what,
                                  static_cast<int>(call_names[call].size()),
                                  call_names[call].data(), n);
    if (len > 0)
        ::syscall(SYS_write, fd, line, static_cast<std::size_t>(len));
    ::syscall(SYS_close, fd);
}

// Counts the call and tells what to do with it; sets errno for a failure.
Act decide(Call call)
{
    const int n = ++counts[call];
    const int saved = errno;
    log_line("", call, n);
    const char* rules = std::getenv("KEYTRIM_INJECT");
    for (std::string_view rest = rules != nullptr ? rules : ""; !rest.empty();) {
        const auto comma = rest.find(',');
        std::string_view rule = rest.substr(0, comma);
        rest = comma == std::string_view::npos ? "" : rest.substr(comma + 1);
        const auto c1 = rule.find(':');
        const auto c2 = rule.find(':', c1 + 1);
        if (c1 == std::string_view::npos || c2 == std::string_view::npos)
            continue;
        if (rule.substr(0, c1) != call_names[call] ||
            std::atoi(std::string(rule.substr(c1 + 1, c2 - c1 - 1)).c_str()) != n)
            continue;
        const std::string_view action = rule.substr(c2 + 1);
        log_line("fired ", call, n);
        if (action == "short")
            return Act::shorten;
        if (action == "zero")
            return Act::nothing;
        for (const auto& s : signals)
            if (s.name == action) {
                ::raise(s.value);
                errno = saved;
                return Act::none;
            }
        for (const auto& e : errnos)
            if (e.name == action) {
                errno = e.value;
                return Act::fail;
            }
    }
    errno = saved;
    return Act::none;
}

template <typename F>
F next(const char* name)
{
    return reinterpret_cast<F>(::dlsym(RTLD_NEXT, name));
}

int injected_open(const char* name, const char* path, int flags, va_list ap)
{
    const mode_t mode = (flags & O_CREAT) != 0 ? static_cast<mode_t>(va_arg(ap, int)) : 0;
    if (decide(open_call) == Act::fail)
        return -1;
    return next<int (*)(const char*, int, ...)>(name)(path, flags, mode);
}

std::size_t half(std::size_t count)
{
    return count > 1 ? count / 2 : count;
}

}  // namespace

extern "C" {

int open(const char* path, int flags, ...)
{
    va_list ap;
    va_start(ap, flags);
    const int fd = injected_open("open", path, flags, ap);
    va_end(ap);
    return fd;
}

int open64(const char* path, int flags, ...)
{
    va_list ap;
    va_start(ap, flags);
    const int fd = injected_open("open64", path, flags, ap);
    va_end(ap);
    return fd;
}

int fstat(int fd, struct stat* st)
{
    if (decide(fstat_call) == Act::fail)
        return -1;
    static const auto real = next<int (*)(int, struct stat*)>("fstat");
    return real(fd, st);
}

int fstat64(int fd, struct stat64* st)
{
    if (decide(fstat_call) == Act::fail)
        return -1;
    static const auto real = next<int (*)(int, struct stat64*)>("fstat64");
    return real(fd, st);
}

ssize_t read(int fd, void* buf, std::size_t count)
{
    const Act act = decide(read_call);
    if (act == Act::fail)
        return -1;
    static const auto real = next<ssize_t (*)(int, void*, std::size_t)>("read");
    return real(fd, buf, act == Act::shorten ? half(count) : count);
}

ssize_t pwrite(int fd, const void* buf, std::size_t count, off_t at)
{
    const Act act = decide(write_call);
    if (act == Act::fail)
        return -1;
    if (act == Act::nothing)
        return 0;
    static const auto real = next<ssize_t (*)(int, const void*, std::size_t, off_t)>("pwrite");
    return real(fd, buf, act == Act::shorten ? half(count) : count, at);
}

ssize_t pwrite64(int fd, const void* buf, std::size_t count, off64_t at)
{
    const Act act = decide(write_call);
    if (act == Act::fail)
        return -1;
    if (act == Act::nothing)
        return 0;
    static const auto real = next<ssize_t (*)(int, const void*, std::size_t, off64_t)>("pwrite64");
    return real(fd, buf, act == Act::shorten ? half(count) : count, at);
}

int fdatasync(int fd)
{
    if (decide(fdatasync_call) == Act::fail)
        return -1;
    static const auto real = next<int (*)(int)>("fdatasync");
    return real(fd);
}

int ftruncate(int fd, off_t length)
{
    if (decide(ftruncate_call) == Act::fail)
        return -1;
    static const auto real = next<int (*)(int, off_t)>("ftruncate");
    return real(fd, length);
}

int ftruncate64(int fd, off64_t length)
{
    if (decide(ftruncate_call) == Act::fail)
        return -1;
    static const auto real = next<int (*)(int, off64_t)>("ftruncate64");
    return real(fd, length);
}

int fsync(int fd)
{
    if (decide(fsync_call) == Act::fail)
        return -1;
    static const auto real = next<int (*)(int)>("fsync");
    return real(fd);
}

int close(int fd)
{
    // A failed close still closes the descriptor, as on Linux.
    static const auto real = next<int (*)(int)>("close");
    if (decide(close_call) == Act::fail) {
        const int err = errno;
        real(fd);
        errno = err;
        return -1;
    }
    return real(fd);
}

}  // extern "C"
