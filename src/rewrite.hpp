// Rewriting the request in place through its descriptor: the checks before
// the first write, the write of only what changes, the cut, and putting the
// old bytes back, after a failed rewrite or from an undo record.
// docs/DESIGN.md numbers the rules of the protocol that the comments cite.
#pragma once

#include "core.hpp"
#include "io.hpp"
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
// and a file of `extra` bytes are within the file-size limit, and the file
// system has room for the bytes to be written and `extra` more.
Fault ready(int fd, const Loaded& loaded, const Change& change, std::uint64_t extra) noexcept;

// What guards a rewrite against a stop halfway.
enum class Guard {
    record,      // an undo record of it is on the disk
    data_flush,  // none could be kept: the new bytes are flushed before the cut
};

// Makes the change, once the record is stored, to the file loaded as
// `loaded`: it stops with Failure::Kind::changed where the file no longer
// looks as loaded, checked again right before the first write and right
// before the cut. On a failure once the file has been touched, exactly
// what was changed is put back.
Fault rewrite(int fd, const Loaded& loaded, const Change& change, Guard guard) noexcept;

// Puts `old` back at offset `at`, where the file now holds `have` up to its
// end, and makes it durable: the blocks that differ first, then the old
// length, then the flush. Failure::unrestored is set on a failure, unless
// the file already held `old`.
Fault put_back(int fd, off_t at, std::string_view old, std::string_view have) noexcept;

}  // namespace keytrim
