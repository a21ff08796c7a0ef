// Keeping the undo record of a rewrite on the disk, and acting on one that
// a stopped run left behind. A record of up to 64 KiB is an extended
// attribute of the request itself; a larger one, or one the file system
// will not take as an attribute, is a journal in the request's folder, and
// the attribute then holds the mark that ties the two. All the journal work
// goes through the folder's descriptor. docs/DESIGN.md numbers the rules
// of the protocol that the comments cite.
#pragma once

#include "core.hpp"
#include "io.hpp"
#include "journal.hpp"
#include "record.hpp"
#include "request.hpp"
#include "rewrite.hpp"

#include <cstdint>
#include <optional>
#include <string>

#include <sys/types.h>

namespace keytrim {

// Where the record of one rewrite is kept, if anywhere.
class Undo {
public:
    enum class Where { nowhere, attribute, journal };
    // Made by store alone, for the record it has put on the disk.
    Undo(const Folder& folder, int fd, Where where, JournalFile journal = {},
         std::string mark = {}) noexcept
        : folder_(&folder), fd_(fd), where_(where), journal_(std::move(journal)),
          mark_(std::move(mark))
    {
    }

    // What guards the rewrite: the record, where one is on the disk.
    Guard guard() const noexcept
    {
        return where_ != Where::nowhere ? Guard::record : Guard::data_flush;
    }

    // Removes the record, once the repaired file is on the disk (rule 4).
    Fault drop() noexcept;

private:
    const Folder* folder_;
    int fd_;
    Where where_;
    JournalFile journal_;
    std::string mark_;  // what the request's attribute holds, if it is marked
};

// Whether the request's file system keeps its user attributes, as a
// recovery finds: where there are none, no mark can name a journal.
enum class Attributes { kept, unkept };

// Stores the record of `change` for the request open on `fd` and makes it
// durable, before a byte of the file is written (rules 1 and 2). Where no
// record can be had for lack of support or of rights, the rewrite goes
// ahead without one; for lack of space it fails.
Outcome<Undo> store(const Folder& folder, int fd, const Loaded& loaded, const Change& change,
                    Attributes attributes);

// Looks for a record that a stopped run left for the request open on `fd`
// and does what decision.hpp says of what it finds: puts the old bytes
// back and removes the record, so that the repair starts from the file as
// it was before that run; or removes a stale one; or refuses, untouched.
Outcome<Attributes> recover(const Folder& folder, int fd);

}  // namespace keytrim
