// A file's identity, as an undo record names it, and as a journal ties
// itself to its request by.
#pragma once

#include "io.hpp"

#include <cstdint>

#include <sys/stat.h>

namespace keytrim {

// The file as a record names it. The file system by its own UUID where the
// kernel gives one, which no new mount or device changes; else by its
// f_fsid, which btrfs, and ext4 on a disk image without a UUID, derive
// from what they keep; else by its device. Then the inode, and its birth:
// the generation and the birth time that the file system gives the inode
// when it is made, folded into one word, 0 where it gives neither. A
// freed inode number goes to the next new file, but not its birth, so a
// record of the old file is not taken for the new one.
// Where the file system gives neither a UUID nor an f_fsid (FUSE: exfat,
// vfat, ntfs-3g, which removable media use), the device number, and with
// it the file, changes at every new device, and vfat and exfat number
// their inodes afresh at every mount: such a file is not `stable`, and a
// journal is tied to it by what such file systems keep, its folder, its
// name and its bytes.
struct Identity {
    std::uint64_t fs = 0;
    std::uint64_t fsid = 0;  // f_fsid, else the device: what records before held
    std::uint64_t dev = 0;
    std::uint64_t ino = 0;
    std::uint64_t birth = 0;
    bool stable = true;
};

Outcome<Identity> identity_of(int fd, const struct stat& st) noexcept;

}  // namespace keytrim
