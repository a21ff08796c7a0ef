// Putting a request's old bytes back: after a failed rewrite, and from the
// record a stopped run left; and the fit of a file to its record, which a
// recovery goes by.
// docs/DESIGN.md numbers the rules of the protocol that the comments cite.
#pragma once

#include "chunks.hpp"
#include "io.hpp"
#include "record.hpp"
#include "request.hpp"
#include "rewrite.hpp"

#include <cstdint>
#include <optional>

namespace keytrim {

// Whose the request is, for a put-back: the run's alone, or, after another
// program's change, that program's too.
enum class Whose { all, own };

// Puts back, from the old tail `old`, what the rewrite of `repair` that
// stopped as `stopped` changed: of the run's file alone (Whose::all),
// exactly what was changed, and the old length too; after another
// program's change (Whose::own), only the blocks that still hold what this
// run wrote, leaving that program's blocks and the length as they are. It
// fails where the file may differ from what it was, with
// Failure::unrestored set, unless the file already held the old bytes.
Fault undo_rewrite(int fd, const Repair& repair, const Rewritten& stopped, const Source& old,
                   Whose whose, Chunks& chunks) noexcept;

// Puts the file back as it was before the run that wrote a record of the
// old tail `old` at offset `at`, which fits it as `fit` says, and makes it
// durable (rules 5 and 6). A file found repaired is not written, since
// the repair would leave it as it is: it has nothing put back but the
// flush, which the run that left it may have been stopped before.
Fault restore(int fd, std::uint64_t at, const Source& old, Left fit, Chunks& chunks) noexcept;

// Whether the request open on `fd` holds, from offset `at` on to its end,
// the old tail `old` or that tail cleaned: whether a put-back or a repair
// reads back as it should.
enum class Tail { old, cleaned };
Outcome<bool> holds(int fd, std::uint64_t at, const Source& old, Tail tail,
                    Chunks& chunks) noexcept;

// Whether the request open on `fd` reads back, as its file system keeps it
// (as_kept), as `holds` says, and, where `head` is given, with a head of
// that hash before `at`: whether a repair or its put-back was kept. The
// chunks forget the request's descriptor, whose bytes they may hold,
// before and after a read through another one.
Outcome<bool> reads_back(int fd, std::uint64_t at, std::optional<std::uint64_t> head,
                         const Source& old, Tail tail, Chunks& chunks) noexcept;

// How the request open on `fd` fits the record of `header` whose tail is
// `old` (see Left), read through `chunks` and checked by a Fit.
Outcome<Left> fit(int fd, const Header& header, const Source& old, Chunks& chunks) noexcept;

}  // namespace keytrim
