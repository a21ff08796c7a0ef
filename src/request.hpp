// The request as a file: opening what its path leads to, locking it, its
// identity, and the survey of what its repair changes, read a chunk at a
// time. Once it is open, all of the work goes through its descriptor.
#pragma once

#include "chunks.hpp"
#include "io.hpp"
#include "record.hpp"

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>

#include <sys/stat.h>

namespace keytrim {

// Opens the request that the walk to its folder reached, for reading and
// writing, without creating or truncating it, once its path descriptor has
// shown it to be a regular file of a real file system: a directory is
// refused with EISDIR, anything else, the files of /proc, /sys and the
// like too, as not regular, before it is opened. So is, with EACCES, a
// file of more than one name where fs.protected_hardlinks is not 1 (or
// cannot be read) and a user other than root and its owner may write the
// folder that holds this name (Failure::Kind::unsafe_hard_link): that
// user may have linked there a file they could not have written. The
// open never waits: a lease another program holds on the file fails it
// with EWOULDBLOCK.
Outcome<Descriptor> open_update(const Folder& folder);

// What a run is waiting for, once it has waited a second: another
// program's lock, or keytrim's own byte held by what is not a run at work
// (a run that waits itself for another program, or a program in a run's
// place).
enum class Waiting { program, run };

// Takes the run's lock on the file, held as long as the file is open, so
// that runs take turns; a file system that has no locks is used unlocked.
// Another program's lock is waited for ten seconds in all, then the run
// gives up (Failure::Kind::locked); a run of keytrim at work on the file,
// or what looks like one, for as long as a repair of a file of `size`
// bytes could take, with a wide margin (Failure::Kind::run_held): a spool of
// requests moves on past one that is kept locked. `waiting` is told
// once a second has gone by waiting for the first or for keytrim's byte
// alone; a run at work is waited for without a word.
Fault lock(int fd, std::uint64_t size, const std::function<void(Waiting)>& waiting);

// What fstat said of the request just before it was read: what every
// later look at it is held to.
struct Loaded {
    struct stat st {};
};

// Whether `now` shows the file with the size and modification time of
// `then`, and, unless `ctime` is false, its change time.
bool same_look(const struct stat& now, const struct stat& then, bool ctime = true) noexcept;

Outcome<Loaded> load(int fd) noexcept;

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

// What the repair of a request changes, as the header of its undo record
// says: from `at()` on, `old_size()` bytes, of which `data_size` are not in
// holes, are cleaned; nothing changes when old_size() is 0. With it, that
// record's checksum, and the file's identity, whose birth a journal holds
// beside the record.
struct Repair {
    Header header{};
    std::uint64_t data_size = 0;
    std::uint64_t checksum = 0;
    Identity self{};

    std::uint64_t at() const noexcept { return header.at; }
    std::uint64_t old_size() const noexcept { return header.tail_size; }
};

// Reads the request loaded as `loaded` in chunks, its holes not at all, to
// find where its value begins and what cleaning it changes: nothing when
// it has no marker.
Outcome<std::optional<Repair>> survey(int fd, const Loaded& loaded, const Identity& self,
                                      Chunks& chunks) noexcept;

}  // namespace keytrim
