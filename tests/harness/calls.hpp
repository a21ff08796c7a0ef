// The file calls that the injector counts, makes fail and logs, by the names
// that its rules and its log use. The tests take the same list, so that a
// call added here is tried by every test that goes through them all.
#pragma once

#include <array>
#include <string_view>

namespace harness {

// In the order a run first makes them. "stat" is a look-up by name (stat,
// and fstatat of a path, relative to a folder or not), "fstat" one by
// descriptor (fstat, and fstatat of "" with AT_EMPTY_PATH); "open" is open
// and openat, "unlink" unlink and unlinkat; "lock" an F_OFD_SETLK or an
// F_OFD_SETLKW; "syncfs" flushes the whole file system that a descriptor
// is on; "copy" is copy_file_range, the kernel's copy of a file's range;
// "lseek_data" and "lseek_hole" are lseek asking where data or a hole
// begins (SEEK_DATA, SEEK_HOLE), which a file system may not answer: a
// seek that only moves the offset is not counted.
enum Call {
    stat_call,
    open_call,
    lock_call,
    getxattr_call,
    fstat_call,
    lseek_data_call,
    lseek_hole_call,
    read_call,
    setxattr_call,
    write_call,
    copy_call,
    fdatasync_call,
    ftruncate_call,
    fsync_call,
    syncfs_call,
    removexattr_call,
    unlink_call,
    close_call,
    call_count
};

inline constexpr std::array<std::string_view, call_count> call_names = {
    "stat",       "open",  "lock",     "getxattr",    "fstat",  "lseek_data",
    "lseek_hole", "read",  "setxattr", "write",       "copy",   "fdatasync",
    "ftruncate",  "fsync", "syncfs",   "removexattr", "unlink", "close"};

}  // namespace harness
