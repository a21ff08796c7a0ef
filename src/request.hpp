// The request as a file: opening what its path leads to, locking it and
// loading it whole. Once it is open, all of the work goes through its
// descriptor.
#pragma once

#include "io.hpp"

#include <optional>

#include <sys/stat.h>

namespace keytrim {

// Opens the request that the walk to its folder reached, for reading and
// writing, without creating or truncating it, once its path descriptor has
// shown it to be a regular file of a real file system: a directory is
// refused with EISDIR, anything else, the files of /proc, /sys and the
// like too, as not regular, before it is opened. The open never waits: a
// lease another program holds on the file fails it with EWOULDBLOCK.
Outcome<Descriptor> open_update(const Folder& folder);

// Takes an exclusive lock on the whole file if it can within about a
// second, and holds it as long as the file is open, so that runs take
// turns: whether it was had (a file system that has no locks is used
// unlocked, and counts as had). One not had is waited for by lock.
Outcome<bool> lock_soon(int fd) noexcept;

// Takes that lock, waiting for it as long as another holds it.
Fault lock(int fd) noexcept;

// A file's bytes and what fstat said of it just before they were read.
struct Loaded {
    Bytes text;
    struct stat st {};
};

// Reads the request from its first byte to its end.
Outcome<Loaded> load(int fd);

}  // namespace keytrim
