// The request as a file: examining its path, opening it, locking it and
// loading it whole. Once it is open, all of the work goes through its
// descriptor.
#pragma once

#include "io.hpp"

#include <optional>

#include <sys/stat.h>

namespace keytrim {

// Refuses a request that is anything but a regular file before it is
// opened: a directory with EISDIR, anything else as not regular. One that
// cannot be examined fails with the errno that says why.
std::optional<Failure> examine(const Folder& folder) noexcept;

// Opens the request for reading and writing, without creating or
// truncating it. A symbolic link given as its name is followed.
Outcome<Descriptor> open_update(const Folder& folder);

// Takes an exclusive lock on the whole file, waiting for it, and holds it
// as long as the file is open, so that runs take turns. A file system that
// has no locks is used unlocked.
std::optional<Failure> lock(int fd) noexcept;

// A file's bytes and what fstat said of it just before they were read.
struct Loaded {
    Bytes text;
    struct stat st {};
};

// Reads a regular file from its first byte to its end. Anything else is
// refused before a byte is read: a FIFO would block, a device never end.
Outcome<Loaded> load(int fd);

}  // namespace keytrim
