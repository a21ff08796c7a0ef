// Acting on the undo record that a stopped run may have left for the
// request, before the run reads it.
#pragma once

#include "io.hpp"
#include "request.hpp"
#include "undo.hpp"

namespace keytrim {

// What a recovery found of the request, for the rest of the run: whether
// its file system keeps attributes, and the file's identity, which
// putting bytes back does not change.
struct Recovered {
    Attributes attributes = Attributes::kept;
    Identity self{};
};

// Looks for a record that a stopped run left for the request open on `fd`
// and does what decision.hpp says of what it finds: puts the old bytes
// back and removes the record, so that the repair starts from the file as
// it was before that run; or removes a stale one; or refuses, untouched.
Outcome<Recovered> recover(const Folder& folder, int fd);

}  // namespace keytrim
