// Rewriting the request in place through its descriptor, a chunk at a
// time: the checks before the rewrite and before each write, the write of
// the cleaned value behind the read point, and the cut.
// docs/DESIGN.md numbers the rules of the protocol that the comments cite.
#pragma once

#include "chunks.hpp"
#include "io.hpp"
#include "record.hpp"
#include "request.hpp"

#include <cstdint>
#include <optional>

namespace keytrim {

// Whether the rewrite may begin: the file is still as it was loaded, it
// and its journal, were the record one, are within the file-size limit,
// and the file system has room for what the run adds to it: its record,
// which costs what the tail costs (its holes take no room), the blocks the
// rewrite may fill in the tail's holes, and, where even an overwrite takes
// fresh blocks (btrfs), the bytes it writes. Else Failure::Kind::no_room,
// with both figures.
Fault ready(int fd, const Loaded& loaded, const Repair& repair) noexcept;

// What guards a rewrite against a stop halfway.
enum class Guard {
    record,      // an undo record of it is on the disk
    data_flush,  // none could be kept: the new bytes are flushed before the cut
};

// How far a rewrite got: the bytes from the repair's offset up to
// `reached` may differ from the old ones, and, once it was `cut`, all of
// them; and the failure that stopped it, if one did.
struct [[nodiscard]] Rewritten {
    std::uint64_t reached = 0;
    bool cut = false;
    std::optional<Failure> failure;
};

// Makes the repair, once the record is stored, to the file loaded as
// `loaded`: each chunk read is cleaned into a second buffer and written back
// behind the read point, never ahead of it, and a hole is carried over by
// writing only the zeros that move onto data; then the cut and the flush.
// It stops with Failure::Kind::changed where another program changed the
// file: where, right before the first write, it no longer has the size and
// modification time it was loaded with, or its times are no longer those
// the store left it with (`stored`: the look right after the store's own
// change of the file, or the file as loaded where the store changed none
// of it), and where, right before any later write and before the cut, its
// size or times are no longer those of the look taken right after the
// run's own last write. What it changed before a failure stays changed:
// undo_rewrite (restore) puts it back.
Rewritten rewrite(int fd, const Loaded& loaded, const struct stat& stored, const Repair& repair,
                  Guard guard, Chunks& chunks) noexcept;

}  // namespace keytrim
