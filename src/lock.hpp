// The run's lock on the request: runs take turns, and a run waits, within
// bounds, for whatever else holds the file.
#pragma once

#include "io.hpp"

#include <cstdint>
#include <functional>

namespace keytrim {

// What a run is waiting for, once it has waited a second: another
// program's lock, or keytrim's own byte held by what is not a run at work
// (a run that waits itself for another program, or a program in a run's
// place).
enum class Waiting { program, run };

// Takes the run's lock on the file, held as long as the file is open, so
// that runs take turns; a file system that has no locks is used unlocked.
// Another program's lock is waited for ten seconds in all, then the run
// gives up (Failure::Kind::locked); a run of keytrim at work on the file,
// or what looks like one, for as long as a repair of a file that holds
// `blocks` blocks of 512 bytes (st_blocks: its data, not the holes of the
// size it claims) could take, with a wide margin, and never more than ten
// minutes (Failure::Kind::run_held): a spool of requests moves on past one
// that is kept locked. `waiting` is told once a second has gone by waiting
// for the first or for keytrim's byte alone; a run at work is waited for
// without a word.
Fault lock(int fd, std::uint64_t blocks, const std::function<void(Waiting)>& waiting);

}  // namespace keytrim
