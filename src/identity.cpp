// A file's identity, as a record names it.
#include "identity.hpp"

#include "record.hpp"

#include <algorithm>
#include <cerrno>

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/vfs.h>

namespace keytrim {
namespace {

// The file system's UUID, as FS_IOC_GETFSUUID gives it: kernels from 6.5
// answer it (ext4, xfs, tmpfs), though the headers of older ones lack it.
struct Uuid {
    unsigned char len = 0;
    unsigned char bytes[16] = {};
};
constexpr unsigned long fs_ioc_getfsuuid = _IOR(0x15, 0, Uuid);

}  // namespace

Outcome<Identity> identity_of(int fd, const struct stat& st) noexcept
{
    struct statfs fs {};
    if (::fstatfs(fd, &fs) != 0)
        return system_failure(errno);
    const auto half = [&](int i) {
        return static_cast<std::uint64_t>(static_cast<std::uint32_t>(fs.f_fsid.__val[i]));
    };
    const std::uint64_t fsid = half(0) | half(1) << 32;
    const std::uint64_t named = fsid != 0 ? fsid : st.st_dev;
    Identity self{.fs = named,
                  .fsid = named,
                  .dev = st.st_dev,
                  .ino = st.st_ino,
                  .birth = 0,
                  .stable = fsid != 0};
    // A file system that does not know the call says so (ENOTTY and the
    // like); an image made without a UUID has one of zeros, which names
    // nothing.
    Uuid uuid{};
    if (::ioctl(fd, fs_ioc_getfsuuid, &uuid) == 0 && uuid.len == sizeof uuid.bytes &&
        std::ranges::any_of(uuid.bytes, [](unsigned char b) { return b != 0; })) {
        self.fs = hash({reinterpret_cast<const char*>(uuid.bytes), sizeof uuid.bytes}) | 1;
        self.stable = true;
    }

    Hasher birth;
    bool born = false;
    long generation = 0;  // the kernel writes an int, into a long's room
    if (::ioctl(fd, FS_IOC_GETVERSION, &generation) == 0) {
        birth.add("generation");
        birth.add({reinterpret_cast<const char*>(&generation), sizeof generation});
        born = true;
    }
    struct statx sx {};
    if (::statx(fd, "", AT_EMPTY_PATH | AT_STATX_DONT_SYNC, STATX_BTIME, &sx) == 0 &&
        (sx.stx_mask & STATX_BTIME) != 0) {
        const std::uint64_t when[] = {static_cast<std::uint64_t>(sx.stx_btime.tv_sec),
                                      sx.stx_btime.tv_nsec};
        birth.add("born");
        birth.add({reinterpret_cast<const char*>(when), sizeof when});
        born = true;
    }
    if (born)
        self.birth = birth.value() | 1;
    return self;
}

}  // namespace keytrim
