// Taking a request in hand: the run's opening, from the path it is given
// to the survey of its repair, through the undo record a stopped run left.
#pragma once

#include "chunks.hpp"
#include "io.hpp"
#include "lock.hpp"
#include "recovery.hpp"
#include "request.hpp"

#include <functional>
#include <optional>

namespace keytrim {

// A request in hand: everything a run has of it when it comes to its
// transaction. `take` walks to its folder, opens it, takes the run's lock
// (`waiting` says when another program's lock holds it up), acts on the
// record a stopped run left, loads it and surveys its repair: none where
// it has no marker. The file stays open and locked as long as this lives.
struct InHand {
    Folder folder;
    Descriptor file;
    Recovered recovered;
    Loaded loaded;
    Chunks chunks;
    std::optional<Repair> repair;

    static Outcome<InHand> take(const char* path, const std::function<void(Waiting)>& waiting);
};

}  // namespace keytrim
