// A stand-in for a run that keeps its journal through its folder's
// descriptor: openat, fstatat and unlinkat relative to it, as the harness
// must see them, and a flush of its whole file system. Exits with the errno of the first call that
// fails.
#include <cerrno>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

int main(int argc, char* argv[])
{
    if (argc != 3)
        return 1;
    const char* name = argv[2];
    const int dir = ::open(argv[1], O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir < 0)
        return errno;
    const int fd = ::openat(dir, name, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0 || ::pwrite(fd, "x", 1, 0) != 1 || ::fsync(fd) != 0 || ::close(fd) != 0)
        return errno;
    struct stat st {};
    if (::fstatat(dir, name, &st, AT_SYMLINK_NOFOLLOW) != 0 || ::unlinkat(dir, name, 0) != 0 ||
        ::fsync(dir) != 0 || ::syncfs(dir) != 0)
        return errno;
    return 0;
}
