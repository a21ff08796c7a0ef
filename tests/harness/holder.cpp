// A lock another program holds; see holder.hpp.
#include "holder.hpp"

#include <csignal>
#include <cstdlib>
#include <limits>

#include <fcntl.h>
#include <grp.h>
#include <sys/wait.h>
#include <unistd.h>

namespace test {

Holder::Holder(const std::filesystem::path& path, const Lock& lock)
{
    int ready[2];
    if (::pipe(ready) != 0)
        std::abort();
    pid_ = ::fork();
    if (pid_ == 0) {
        const std::vector<gid_t> groups(lock.groups.begin(), lock.groups.end());
        if (lock.user && (::setgroups(groups.size(), groups.data()) != 0 ||
                          ::setgid(*lock.user) != 0 || ::setuid(*lock.user) != 0))
            ::_exit(2);
        const int fd = ::open(path.c_str(), lock.write ? O_RDWR : O_RDONLY);
        struct flock range {};
        range.l_type = lock.write ? F_WRLCK : F_RDLCK;
        range.l_whence = SEEK_SET;
        if (lock.range == Range::runs_byte) {
            range.l_start = std::numeric_limits<off_t>::max() - 1;
            range.l_len = 1;
        }
        if (lock.range == Range::file_bytes)
            range.l_len = std::numeric_limits<off_t>::max() - 2;
        if (fd < 0 || ::fcntl(fd, lock.of_process ? F_SETLK : F_OFD_SETLK, &range) != 0 ||
            ::write(ready[1], "", 1) != 1)
            ::_exit(1);
        ::pause();
        ::_exit(0);
    }
    ::close(ready[1]);
    char c = 0;
    held_ = ::read(ready[0], &c, 1) == 1;
    ::close(ready[0]);
}

void Holder::let_go()
{
    if (pid_ <= 0)
        return;
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
    pid_ = -1;
}

}  // namespace test
