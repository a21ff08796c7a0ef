// The request as a file: judging and opening what its path leads to,
// loading it, and the survey of what its repair changes, read a chunk at
// a time. Once it is open, all of the work goes through its descriptor.
#pragma once

#include "chunks.hpp"
#include "identity.hpp"
#include "io.hpp"
#include "record.hpp"

#include <cstdint>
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

// What fstat said of the request just before it was read: what every
// later look at it is held to.
struct Loaded {
    struct stat st {};
};

// Whether `now` shows the file with the size and modification time of
// `then`, and, unless `ctime` is false, its change time.
bool same_look(const struct stat& now, const struct stat& then, bool ctime = true) noexcept;

Outcome<Loaded> load(int fd) noexcept;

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
