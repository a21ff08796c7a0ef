// Rewriting the request in place through its descriptor, a chunk at a
// time: the checks before each write, the write of the cleaned value
// behind the read point, the cut, putting the old bytes back, after a
// failed rewrite or from an undo record, and the check that a file is one
// a record's rewrite could have left.
// docs/DESIGN.md numbers the rules of the protocol that the comments cite.
#pragma once

#include "chunks.hpp"
#include "io.hpp"
#include "record.hpp"
#include "request.hpp"

#include <cstdint>
#include <optional>
#include <string_view>

namespace keytrim {

// Writes `want` at offset `at` over `have`, the bytes that stand there
// (shorter if the file ends sooner: the rest reads as zeros), skipping the
// blocks that are already as wanted. Holes are thus left holes, and only
// what changes is written.
Written write_changes(int fd, off_t at, std::string_view want, std::string_view have) noexcept;

// Whether the rewrite may begin: the file is still as it was loaded, it
// and its journal, were the record one, are within the file-size limit,
// and the file system has room for the bytes to be written and for that
// journal, which costs what the tail costs: its holes take no room.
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
// modification time it was loaded with, and where, right before any later
// write and before the cut, its size or times are no longer those of the
// look taken right after the run's own last write. What it changed before
// a failure stays changed: undo_rewrite puts it back.
Rewritten rewrite(int fd, const Loaded& loaded, const Repair& repair, Guard guard,
                  Chunks& chunks) noexcept;

// Puts back, from the old tail `old`, what the rewrite of `repair` that
// stopped as `stopped` changed: after a failed call, exactly what was
// changed, and the old length too; after another program's change, only
// the blocks that still hold what this run wrote, leaving that program's
// blocks and the length as they are. It fails where the file may differ
// from what it was.
Fault undo_rewrite(int fd, const Repair& repair, const Rewritten& stopped, const Source& old,
                   Chunks& chunks) noexcept;

// Whose the file is, for a put-back: the run's alone, or, after another
// program's change, that program's too.
enum class Whose { all, own };

// Puts the first `upto` bytes of `old` back at offset `at`, and makes them
// durable. Of the run's file (Whose::all): the blocks that differ from
// what the file holds first, then the old length, should the file be
// shorter, then the flush; Failure::unrestored is set on a failure, unless
// the file already held them. After another program's change (Whose::own):
// only the blocks that still hold what the rewrite wrote there, the old
// tail cleaned; a block that holds anything else, or that the file no
// longer reaches, is that program's and is left as it is, and so is the
// length.
Fault put_back(int fd, std::uint64_t at, const Source& old, std::uint64_t upto, Chunks& chunks,
               Whose whose = Whose::all) noexcept;

// Rule 6: a put-back is on the disk before its record goes; a file found
// repaired has nothing put back but this flush.
Fault settle(int fd) noexcept;

// How the request open on `fd` fits the record of `header` whose tail is
// `old` (see Left), read through `chunks` and checked by a Fit.
Outcome<Left> fit(int fd, const Header& header, const Source& old, Chunks& chunks) noexcept;

}  // namespace keytrim
