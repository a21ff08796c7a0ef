// A library preloaded into keytrim by the tests to make its file calls fail
// from outside the program. KEYTRIM_INJECT holds rules "CALL:N:ACTION",
// separated by commas: the Nth call of that kind (counted from 1) then
//   - fails with ACTION as errno (EIO, ENOSPC, EDQUOT, ENOTSUP, ...), or
//   - with ACTION "short", writes or reads only half of what was asked, or
//   - with ACTION "zero", returns 0 without doing anything (a getxattr:
//     an attribute kept empty), or
//   - with ACTION "flip", a read or a getxattr, reads as usual but gives
//     its last byte changed, as a medium that did not keep what was
//     written gives it, or
//   - with ACTION "hold", waits until the file KEYTRIM_INJECT_RELEASE
//     exists, then makes the call as usual, or
//   - with ACTION a signal (SIGINT, SIGKILL, SIGUSR1, ...), raises it
//     first and then makes the call as usual.
// Two rules of one word each take a birth away, as a file system that
// gives none does, and are counted as no call: "nogeneration" makes every
// FS_IOC_GETVERSION fail with ENOTTY, and "nobirthtime" makes every statx
// answer without the birth time.
// CALL is one of the names of calls.hpp. "lseek_data" and "lseek_hole"
// only fail, hold or raise: a file system that cannot tell where its holes
// are refuses the call (EINVAL), so that the file reads as all data.
// When KEYTRIM_INJECT_LOG names a file, every call is appended to it as
// "CALL N", every rule that fires as "fired CALL N", a hold as "held CALL N"
// (call_log.hpp reads it back).
// When KEYTRIM_INJECT_TRACE names a file, every call that opens, names,
// changes or flushes a file is appended to it, with what it wrote. DIR is
// the folder's descriptor a path is relative to, or "cwd"; ID the device
// and inode ("DEV:INO", as st_dev and st_ino print) of the file opened, or
// of the one about to be unlinked ("-" if there is none); ACCESS is r, w or
// rw. A path comes last, so that it may hold spaces. Each line begins with
// the call as a rule names it, "CALL:N" (as "fsync:3"), so that a test can
// pick a call from the trace of one run and make it fail in the next.
//   open FD DIR ID ACCESS PATH | stat DIR PATH | write FD OFFSET HEX |
//   copy FD OFFSET HEX (the bytes copied to FD) |
//   cut FD LENGTH | sync FD | syncfs FD | setxattr FD HEX | removexattr FD |
//   unlink DIR ID PATH | close FD
#include "calls.hpp"

#include <array>
#include <cerrno>
#include <csignal>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <string_view>

#include <dlfcn.h>
#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/sysmacros.h>
#include <sys/xattr.h>
#include <unistd.h>

namespace {

using namespace harness;
using harness::call_names;

std::array<int, harness::call_count> counts{};
// The call being made, as the trace's lines begin: the last one counted.
Call current_call = call_count;
int current_n = 0;

enum class Act { none, fail, shorten, nothing, flip };

struct Named {
    std::string_view name;
    int value;
};
constexpr Named errnos[] = {{"EIO", EIO},         {"ENOSPC", ENOSPC}, {"EDQUOT", EDQUOT},
                            {"EINTR", EINTR},     {"EBADF", EBADF},   {"ENOMEM", ENOMEM},
                            {"ENOTSUP", ENOTSUP}, {"EACCES", EACCES}, {"ENOLCK", ENOLCK},
                            {"EINVAL", EINVAL},   {"EFBIG", EFBIG},   {"ENXIO", ENXIO},
                            {"EXDEV", EXDEV},     {"ENOSYS", ENOSYS}, {"EOPNOTSUPP", EOPNOTSUPP},
                            {"EPERM", EPERM},     {"EROFS", EROFS}};
constexpr Named signals[] = {{"SIGINT", SIGINT},   {"SIGTERM", SIGTERM},     {"SIGHUP", SIGHUP},
                             {"SIGQUIT", SIGQUIT}, {"SIGUSR1", SIGUSR1},     {"SIGUSR2", SIGUSR2},
                             {"SIGALRM", SIGALRM}, {"SIGPIPE", SIGPIPE},     {"SIGXCPU", SIGXCPU},
                             {"SIGXFSZ", SIGXFSZ}, {"SIGVTALRM", SIGVTALRM}, {"SIGPROF", SIGPROF},
                             {"SIGKILL", SIGKILL}};

// Straight to the kernel: the library's own open, write and close would count.
void append(const char* variable, const char* bytes, std::size_t size)
{
    const char* path = std::getenv(variable);
    if (path == nullptr)
        return;
    const long fd = ::syscall(SYS_openat, AT_FDCWD, path, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC,
                              0644);
    if (fd < 0)
        return;
    ::syscall(SYS_write, fd, bytes, size);
    ::syscall(SYS_close, fd);
}

void log_line(const char* what, Call call, int n)
{
    char line[64];
    const int len = std::snprintf(line, sizeof line, "%s%.*s %d\n", what,
                                  static_cast<int>(call_names[call].size()),
                                  call_names[call].data(), n);
    if (len > 0)
        append("KEYTRIM_INJECT_LOG", line, static_cast<std::size_t>(len));
}

// One line of the trace: the call being made, `head`, then the bytes in
// hex if there are any.
void trace(const std::string& head, const void* bytes = nullptr, std::size_t size = 0)
{
    if (std::getenv("KEYTRIM_INJECT_TRACE") == nullptr || current_call == call_count)
        return;
    std::string line = std::string(call_names[current_call]) + ":" + std::to_string(current_n) +
                       " " + head;
    if (bytes != nullptr) {
        line += ' ';
        static constexpr char digits[] = "0123456789abcdef";
        for (std::size_t i = 0; i < size; ++i) {
            const auto b = static_cast<const unsigned char*>(bytes)[i];
            line += digits[b >> 4];
            line += digits[b & 15];
        }
    }
    line += '\n';
    append("KEYTRIM_INJECT_TRACE", line.data(), line.size());
}

void hold()
{
    const char* release = std::getenv("KEYTRIM_INJECT_RELEASE");
    for (int i = 0; release != nullptr && i < 30000; ++i) {
        if (::syscall(SYS_faccessat, AT_FDCWD, release, F_OK, 0) == 0)
            return;
        const timespec ms{0, 1000000};
        ::nanosleep(&ms, nullptr);
    }
}

// Counts the call and tells what to do with it; sets errno for a failure.
Act decide(Call call)
{
    const int n = ++counts[call];
    current_call = call;
    current_n = n;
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
        if (action == "flip")
            return Act::flip;
        bool known = action == "hold";
        if (known) {
            log_line("held ", call, n);
            hold();
        }
        for (const auto& s : signals)
            if (s.name == action) {
                known = true;
                ::raise(s.value);
            }
        for (const auto& e : errnos)
            if (e.name == action) {
                errno = e.value;
                return Act::fail;
            }
        // A rule that names no action would fire and do nothing: a test
        // that believes it failed a call would pass over a call made.
        if (!known)
            ::abort();
    }
    errno = saved;
    return Act::none;
}

// Whether KEYTRIM_INJECT holds the rule of one word `word`.
bool has_rule(std::string_view word)
{
    const char* rules = std::getenv("KEYTRIM_INJECT");
    for (std::string_view rest = rules != nullptr ? rules : ""; !rest.empty();) {
        const auto comma = rest.find(',');
        if (rest.substr(0, comma) == word)
            return true;
        rest = comma == std::string_view::npos ? "" : rest.substr(comma + 1);
    }
    return false;
}

template <typename F>
F next(const char* name)
{
    return reinterpret_cast<F>(::dlsym(RTLD_NEXT, name));
}

// The folder a path is relative to, as the trace names it.
std::string folder(int dir)
{
    return dir == AT_FDCWD ? "cwd" : std::to_string(dir);
}

// The device and inode of what `path` names relative to `dir` ("" and
// AT_EMPTY_PATH: of the descriptor itself), asked of the kernel straight,
// so that the look does not count as a call of the program's; "-" if none.
std::string identity(int dir, const char* path, int flags)
{
    struct statx st {};
    if (::syscall(SYS_statx, dir, path, flags, STATX_INO, &st) != 0)
        return "-";
    return std::to_string(makedev(st.stx_dev_major, st.stx_dev_minor)) + ":" +
           std::to_string(st.stx_ino);
}

int opened(int fd, int dir, const char* path, int flags)
{
    if (fd >= 0) {
        const int access = flags & O_ACCMODE;
        trace("open " + std::to_string(fd) + " " + folder(dir) + " " +
              identity(fd, "", AT_EMPTY_PATH) + " " +
              (access == O_RDONLY   ? "r"
               : access == O_WRONLY ? "w"
                                    : "rw") +
              " " + path);
    }
    return fd;
}

int injected_open(const char* name, const char* path, int flags, va_list ap)
{
    const mode_t mode = (flags & O_CREAT) != 0 ? static_cast<mode_t>(va_arg(ap, int)) : 0;
    if (decide(open_call) == Act::fail)
        return -1;
    return opened(next<int (*)(const char*, int, ...)>(name)(path, flags, mode), AT_FDCWD, path,
                  flags);
}

int injected_openat(const char* name, int dir, const char* path, int flags, va_list ap)
{
    const mode_t mode = (flags & O_CREAT) != 0 ? static_cast<mode_t>(va_arg(ap, int)) : 0;
    if (decide(open_call) == Act::fail)
        return -1;
    return opened(next<int (*)(int, const char*, int, ...)>(name)(dir, path, flags, mode), dir,
                  path, flags);
}

std::size_t half(std::size_t count)
{
    return count > 1 ? count / 2 : count;
}

template <typename Off>
ssize_t injected_pwrite(const char* name, int fd, const void* buf, std::size_t count, Off at)
{
    const Act act = decide(write_call);
    if (act == Act::fail)
        return -1;
    if (act == Act::nothing)
        return 0;
    static const auto real = next<ssize_t (*)(int, const void*, std::size_t, Off)>(name);
    const ssize_t n = real(fd, buf, act == Act::shorten ? half(count) : count, at);
    if (n > 0)
        trace("write " + std::to_string(fd) + " " + std::to_string(at), buf,
              static_cast<std::size_t>(n));
    return n;
}

// A copy is traced with the bytes it copies, as a write is, read from the
// source straight from the kernel, so that the look is no call of the
// program's.
ssize_t injected_copy(int in, off64_t* in_at, int out, off64_t* out_at, std::size_t count,
                      unsigned flags)
{
    const Act act = decide(copy_call);
    if (act == Act::fail)
        return -1;
    if (act == Act::nothing)
        return 0;
    const off64_t from = in_at != nullptr ? *in_at : ::lseek(in, 0, SEEK_CUR);
    const off64_t to = out_at != nullptr ? *out_at : ::lseek(out, 0, SEEK_CUR);
    static const auto real =
        next<ssize_t (*)(int, off64_t*, int, off64_t*, std::size_t, unsigned)>("copy_file_range");
    const ssize_t n = real(in, in_at, out, out_at, act == Act::shorten ? half(count) : count,
                           flags);
    if (n > 0) {
        std::string bytes(static_cast<std::size_t>(n), '\0');
        const auto got = ::syscall(SYS_pread64, in, bytes.data(), bytes.size(), from);
        bytes.resize(got > 0 ? static_cast<std::size_t>(got) : 0);
        trace("copy " + std::to_string(out) + " " + std::to_string(to), bytes.data(), bytes.size());
    }
    return n;
}

// What a read of `n` bytes into `buf` gives under `act`: its last byte
// changed where the rule says flip.
ssize_t flipped(Act act, void* buf, ssize_t n)
{
    if (act == Act::flip && n > 0 && buf != nullptr)
        static_cast<unsigned char*>(buf)[n - 1] ^= 1U;
    return n;
}

template <typename Off>
ssize_t injected_pread(const char* name, int fd, void* buf, std::size_t count, Off at)
{
    const Act act = decide(read_call);
    if (act == Act::fail)
        return -1;
    static const auto real = next<ssize_t (*)(int, void*, std::size_t, Off)>(name);
    return flipped(act, buf, real(fd, buf, act == Act::shorten ? half(count) : count, at));
}

template <typename Off>
int injected_ftruncate(const char* name, int fd, Off length)
{
    if (decide(ftruncate_call) == Act::fail)
        return -1;
    static const auto real = next<int (*)(int, Off)>(name);
    const int rc = real(fd, length);
    if (rc == 0)
        trace("cut " + std::to_string(fd) + " " + std::to_string(length));
    return rc;
}

template <typename Stat>
int injected_stat(const char* name, const char* path, Stat* st)
{
    if (decide(stat_call) == Act::fail)
        return -1;
    static const auto real = next<int (*)(const char*, Stat*)>(name);
    trace("stat cwd " + std::string(path));
    return real(path, st);
}

// fstatat of a path is a look-up by name, of "" with AT_EMPTY_PATH a look at
// the descriptor, which is how the library's own fstat may be made.
template <typename Stat>
int injected_fstatat(const char* name, int dir, const char* path, Stat* st, int flags)
{
    const bool by_name = (flags & AT_EMPTY_PATH) == 0 || *path != '\0';
    if (decide(by_name ? stat_call : fstat_call) == Act::fail)
        return -1;
    static const auto real = next<int (*)(int, const char*, Stat*, int)>(name);
    if (by_name)
        trace("stat " + folder(dir) + " " + path);
    return real(dir, path, st, flags);
}

template <typename Stat>
int injected_fstat(const char* name, int fd, Stat* st)
{
    if (decide(fstat_call) == Act::fail)
        return -1;
    static const auto real = next<int (*)(int, Stat*)>(name);
    return real(fd, st);
}

// A look for data or a hole, by its own name; a seek that moves the offset
// is not counted.
template <typename Off>
Off injected_lseek(const char* name, int fd, Off at, int whence)
{
    const bool look = whence == SEEK_DATA || whence == SEEK_HOLE;
    if (look && decide(whence == SEEK_DATA ? lseek_data_call : lseek_hole_call) == Act::fail)
        return -1;
    static const auto real = next<Off (*)(int, Off, int)>(name);
    return real(fd, at, whence);
}

int injected_fcntl(const char* name, int fd, int cmd, va_list ap)
{
    void* arg = va_arg(ap, void*);
    if ((cmd == F_OFD_SETLK || cmd == F_OFD_SETLKW) && decide(lock_call) == Act::fail)
        return -1;
    static const auto real = next<int (*)(int, int, ...)>(name);
    return real(fd, cmd, arg);
}

int synced(const char* name, int fd, Call call)
{
    if (decide(call) == Act::fail)
        return -1;
    const int rc = next<int (*)(int)>(name)(fd);
    if (rc == 0)
        trace((call == syncfs_call ? "syncfs " : "sync ") + std::to_string(fd));
    return rc;
}

}  // namespace

extern "C" {

int stat(const char* path, struct stat* st)
{
    return injected_stat("stat", path, st);
}

int stat64(const char* path, struct stat64* st)
{
    return injected_stat("stat64", path, st);
}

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

int openat(int dir, const char* path, int flags, ...)
{
    va_list ap;
    va_start(ap, flags);
    const int fd = injected_openat("openat", dir, path, flags, ap);
    va_end(ap);
    return fd;
}

int openat64(int dir, const char* path, int flags, ...)
{
    va_list ap;
    va_start(ap, flags);
    const int fd = injected_openat("openat64", dir, path, flags, ap);
    va_end(ap);
    return fd;
}

// What _FORTIFY_SOURCE makes of an open whose flags are not known when it
// is compiled: the same call, without a mode.
int __open_2(const char* path, int flags)
{
    if (decide(open_call) == Act::fail)
        return -1;
    return opened(next<int (*)(const char*, int, ...)>("open")(path, flags), AT_FDCWD, path, flags);
}

int __open64_2(const char* path, int flags)
{
    if (decide(open_call) == Act::fail)
        return -1;
    return opened(next<int (*)(const char*, int, ...)>("open64")(path, flags), AT_FDCWD, path,
                  flags);
}

int __openat_2(int dir, const char* path, int flags)
{
    if (decide(open_call) == Act::fail)
        return -1;
    return opened(next<int (*)(int, const char*, int, ...)>("openat")(dir, path, flags), dir, path,
                  flags);
}

int __openat64_2(int dir, const char* path, int flags)
{
    if (decide(open_call) == Act::fail)
        return -1;
    return opened(next<int (*)(int, const char*, int, ...)>("openat64")(dir, path, flags), dir,
                  path, flags);
}

int fcntl(int fd, int cmd, ...)
{
    va_list ap;
    va_start(ap, cmd);
    const int rc = injected_fcntl("fcntl", fd, cmd, ap);
    va_end(ap);
    return rc;
}

int fcntl64(int fd, int cmd, ...)
{
    va_list ap;
    va_start(ap, cmd);
    const int rc = injected_fcntl("fcntl64", fd, cmd, ap);
    va_end(ap);
    return rc;
}

int fstatat(int dir, const char* path, struct stat* st, int flags)
{
    return injected_fstatat("fstatat", dir, path, st, flags);
}

int fstatat64(int dir, const char* path, struct stat64* st, int flags)
{
    return injected_fstatat("fstatat64", dir, path, st, flags);
}

int fstat(int fd, struct stat* st)
{
    return injected_fstat("fstat", fd, st);
}

int fstat64(int fd, struct stat64* st)
{
    return injected_fstat("fstat64", fd, st);
}

off_t lseek(int fd, off_t at, int whence)
{
    return injected_lseek("lseek", fd, at, whence);
}

off64_t lseek64(int fd, off64_t at, int whence)
{
    return injected_lseek("lseek64", fd, at, whence);
}

ssize_t read(int fd, void* buf, std::size_t count)
{
    const Act act = decide(read_call);
    if (act == Act::fail)
        return -1;
    static const auto real = next<ssize_t (*)(int, void*, std::size_t)>("read");
    return flipped(act, buf, real(fd, buf, act == Act::shorten ? half(count) : count));
}

ssize_t pread(int fd, void* buf, std::size_t count, off_t at)
{
    return injected_pread("pread", fd, buf, count, at);
}

ssize_t pread64(int fd, void* buf, std::size_t count, off64_t at)
{
    return injected_pread("pread64", fd, buf, count, at);
}

ssize_t copy_file_range(int in, off64_t* in_at, int out, off64_t* out_at, std::size_t count,
                        unsigned flags)
{
    return injected_copy(in, in_at, out, out_at, count, flags);
}

ssize_t pwrite(int fd, const void* buf, std::size_t count, off_t at)
{
    return injected_pwrite("pwrite", fd, buf, count, at);
}

ssize_t pwrite64(int fd, const void* buf, std::size_t count, off64_t at)
{
    return injected_pwrite("pwrite64", fd, buf, count, at);
}

int fdatasync(int fd)
{
    return synced("fdatasync", fd, fdatasync_call);
}

int fsync(int fd)
{
    return synced("fsync", fd, fsync_call);
}

int syncfs(int fd)
{
    return synced("syncfs", fd, syncfs_call);
}

int ftruncate(int fd, off_t length)
{
    return injected_ftruncate("ftruncate", fd, length);
}

int ftruncate64(int fd, off64_t length)
{
    return injected_ftruncate("ftruncate64", fd, length);
}

ssize_t fgetxattr(int fd, const char* name, void* value, std::size_t size)
{
    const Act act = decide(getxattr_call);
    if (act == Act::fail)
        return -1;
    if (act == Act::nothing)
        return 0;  // an attribute kept empty
    static const auto real = next<ssize_t (*)(int, const char*, void*, std::size_t)>("fgetxattr");
    return flipped(act, value, real(fd, name, value, size));
}

int fsetxattr(int fd, const char* name, const void* value, std::size_t size, int flags)
{
    if (decide(setxattr_call) == Act::fail)
        return -1;
    static const auto real =
        next<int (*)(int, const char*, const void*, std::size_t, int)>("fsetxattr");
    const int rc = real(fd, name, value, size, flags);
    if (rc == 0)
        trace("setxattr " + std::to_string(fd), value, size);
    return rc;
}

int fremovexattr(int fd, const char* name)
{
    if (decide(removexattr_call) == Act::fail)
        return -1;
    static const auto real = next<int (*)(int, const char*)>("fremovexattr");
    const int rc = real(fd, name);
    if (rc == 0)
        trace("removexattr " + std::to_string(fd));
    return rc;
}

int unlinkat(int dir, const char* path, int flags)
{
    if (decide(unlink_call) == Act::fail)
        return -1;
    static const auto real = next<int (*)(int, const char*, int)>("unlinkat");
    const std::string id = identity(dir, path, AT_SYMLINK_NOFOLLOW);
    const int rc = real(dir, path, flags);
    if (rc == 0)
        trace("unlink " + folder(dir) + " " + id + " " + path);
    return rc;
}

int unlink(const char* path)
{
    if (decide(unlink_call) == Act::fail)
        return -1;
    static const auto real = next<int (*)(const char*)>("unlink");
    const std::string id = identity(AT_FDCWD, path, AT_SYMLINK_NOFOLLOW);
    const int rc = real(path);
    if (rc == 0)
        trace("unlink cwd " + id + " " + path);
    return rc;
}

int ioctl(int fd, unsigned long request, ...)
{
    va_list ap;
    va_start(ap, request);
    void* arg = va_arg(ap, void*);
    va_end(ap);
    if (request == FS_IOC_GETVERSION && has_rule("nogeneration")) {
        errno = ENOTTY;
        return -1;
    }
    static const auto real = next<int (*)(int, unsigned long, ...)>("ioctl");
    return real(fd, request, arg);
}

int statx(int dir, const char* path, int flags, unsigned int mask, struct statx* sx)
{
    static const auto real =
        next<int (*)(int, const char*, int, unsigned int, struct statx*)>("statx");
    const int rc = real(dir, path, flags, mask, sx);
    if (rc == 0 && has_rule("nobirthtime"))
        sx->stx_mask &= ~static_cast<unsigned int>(STATX_BTIME);
    return rc;
}

int close(int fd)
{
    // A failed close still closes the descriptor, as on Linux, so the trace
    // has it either way.
    static const auto real = next<int (*)(int)>("close");
    const bool fail = decide(close_call) == Act::fail;
    const int err = errno;
    const int rc = real(fd);
    trace("close " + std::to_string(fd));
    if (fail) {
        errno = err;
        return -1;
    }
    return rc;
}

}  // extern "C"
