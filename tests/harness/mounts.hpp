// File systems mounted for a test, so that a run meets what a request's
// disk may be: a ramfs or a tmpfs of a given size, a file system of any
// kind that has a mkfs made in a sparse image and mounted through a loop
// device, and removable media (vfat, exfat and ntfs through their FUSE
// daemons, and xfs) that are unplugged, plugged back in, or moved to
// another device between runs. Each function that mounts gives "" or why
// it could not, in words a test can skip with (no root, no such tool here,
// a mount refused), and every mount is let go at the test's end.
//
// Every test process that runs as root starts in a mount namespace of its
// own, before its first mount (apart): what it mounts reaches no other
// process, so nothing else on the machine can hold a copy of its file
// systems, and it lets go there of the machine's mounts that the tests do
// not stand on, so that it holds none of anyone else's. A keeper process
// beside it lets go of whatever the test left mounted or attached when the
// test ends, however it ends.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <sys/types.h>

namespace mounts {

// Why this process may not mount (not root; a namespace of its own cannot
// be had here, as in a chroot), or "" where it runs in one. Taken once, as
// the process starts: a test that mounts skips with this reason.
const std::string& apart();

// Takes the calling process into a new mount namespace whose mounts reach
// no other namespace and no other reaches it, and lets go there of every
// mount it copied but those the tests stand on: "/", /proc, /sys and /dev
// with theirs, a mount over a single file, and those that hold the system's
// folders, the temporary folder or the working one. "", or why not.
std::string own_namespace();

// The mounts of this process's namespace, by where they are, in the order
// the kernel lists them.
std::vector<std::string> mounted();

// Tells the keeper that `dir` is a test's: when the process ends, every
// loop device still attached to a file in it is let go.
void keep_watch(const std::filesystem::path& dir);

// Runs a shell command, the system folders in its path: its status and
// what it printed.
std::pair<int, std::string> shell(const std::string& command);

// A file system mounted for one test, unmounted at its end whichever way
// the test goes; a mount that is still busy is detached.
class Unmount {
public:
    explicit Unmount(std::filesystem::path at) : at_(std::move(at)) {}
    ~Unmount();
    Unmount(const Unmount&) = delete;
    Unmount& operator=(const Unmount&) = delete;

private:
    std::filesystem::path at_;
};

// Mounts a ramfs, which keeps no attributes, on a new folder `at`: "", or
// why not.
std::string mount_ramfs(const std::filesystem::path& at);

// Mounts a tmpfs of `size` ("4m") on a new folder `at`: "", or why not.
std::string mount_tmpfs(const std::filesystem::path& at, const std::string& size);

// Makes a file system with `mkfs` (a command, the image's path put after
// it) in a sparse image of `mib` MiB, and a new folder `at` to mount it on,
// where that command and `mounter` (if any) are here: "", or why not.
std::string make_image(const std::string& mkfs, const std::filesystem::path& image,
                       const std::filesystem::path& at, int mib, const std::string& mounter);

// Makes the image as make_image does and mounts it on `at`: "", or why
// not.
std::string mount_image(const std::string& mkfs, const std::filesystem::path& image,
                        const std::filesystem::path& at, int mib);

// A btrfs in 120 MiB, about the least mkfs.btrfs takes (btrfs-progs).
std::string mount_btrfs(const std::filesystem::path& image, const std::filesystem::path& at);

// A file system of removable media, in an image: how to make it and mount
// it, where the device number (and vfat's and exfat's inode numbers)
// change at every mount.
struct Removable {
    const char* name;
    const char* mkfs;   // the image's path put after it
    const char* mount;  // IMAGE and AT put in; LOOP for a loop device of the image
};
inline constexpr Removable removables[] = {
    {"vfat through fusefat", "mkfs.vfat", "fusefat -o rw+ IMAGE AT"},
    {"exfat through exfat-fuse", "mkfs.exfat", "mount.exfat-fuse LOOP AT"},
    {"ntfs through ntfs-3g", "mkntfs -q -F -f", "ntfs-3g IMAGE AT"},
    {"xfs", "mkfs.xfs -q", "mount LOOP AT"},
};

// Makes `fs` in an image of `mib` MiB and mounts it: "", or why not.
std::string make_removable(const Removable& fs, const std::filesystem::path& image,
                           const std::filesystem::path& at, int mib = 300);

// The loop devices an image is attached to, one a line.
std::string loops_of(const std::filesystem::path& image);

// Mounts `image` of `fs` on `at`, its loop device (if it takes one) the
// first free one: "", or why not. Loop devices are shared with whatever
// else runs meanwhile, and one just let go may not yet be ready for a FUSE
// daemon to read its size; the daemon of the mount before may still hold
// the image for a few seconds once it is unmounted (ntfs-3g: "already
// exclusively opened"): a failed mount is tried again for about five
// seconds.
std::string mount_removable(const Removable& fs, const std::filesystem::path& image,
                            const std::filesystem::path& at);

// Unmounts `at`, and lets go of the loop devices its image is attached to.
void unmount_removable(const std::filesystem::path& image, const std::filesystem::path& at);

// The medium pulled out and put back in: unmount_removable, then
// mount_removable, whose "" or reason it gives.
std::string replug(const Removable& fs, const std::filesystem::path& image,
                   const std::filesystem::path& at);

// For its lifetime, the loop device `loop` (or, where that is "", the first
// free one), attached to `spare`, and the first free anonymous device
// number (a tmpfs on `at`), so that a file system mounted meanwhile takes
// others, as a disk moved to another port does; where `number` is given,
// the anonymous device number `number` too (more tmpfs's, inside the
// first, until one has it or one past it shows it is in use). A device let
// go a moment ago may not be free yet: it is asked for again a few times.
class Taken {
public:
    Taken(const std::filesystem::path& spare, const std::filesystem::path& at,
          const std::string& loop, dev_t number = 0);
    ~Taken();
    Taken(const Taken&) = delete;
    Taken& operator=(const Taken&) = delete;

private:
    std::filesystem::path at_;
    std::string loop_;
    bool mounted_ = false;
};

// Moves the medium of `image`, mounted on `at`, to another device, as a
// disk moved to another port is: `unmount` lets go of it, its loop device
// and its device number are taken once the kernel has let go of them
// (Taken, its files in `dir`, made where missing, kept in `taken` for as long as the caller
// holds them), and `mount` ("" or why not) mounts it again; where it got
// the same number all the same (another test's file system held it a
// moment, or the kernel gave it back late), again, five times at most.
// "", or why it could not be moved.
std::string move_to_another_device(const std::filesystem::path& image,
                                   const std::filesystem::path& at,
                                   const std::filesystem::path& dir,
                                   const std::function<std::string()>& mount,
                                   const std::function<void()>& unmount,
                                   std::vector<std::unique_ptr<Taken>>& taken);

}  // namespace mounts
