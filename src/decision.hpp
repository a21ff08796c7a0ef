// What a run does about the undo record that a stopped run may have left
// for its request, as one pure decision: what the run found goes in as
// plain values, one action comes out. Every case is thus in one place, and
// docs/DESIGN.md shows the same table with why each cell may trust what it
// trusts. undo gathers the facts through the folder's descriptor and
// carries the action out.
#pragma once

#include "failure.hpp"
#include "record.hpp"

#include <optional>
#include <span>

namespace keytrim {

// What the request's attribute holds.
enum class Attribute {
    unkept,  // the file system keeps no user attributes: there is none
    none,
    record,  // a whole record
    mark,    // a mark, naming a journal
    other,   // anything else: a torn, forged or foreign value
};

// What stands at a journal's name: the one a mark gives, or, for a file
// without a mark, each name its journal may have.
enum class Stands {
    nothing,
    journal,   // a whole journal in a regular file with one link, that this user
               // may read, of this user or of one who could write the request
    torn,      // such a file that is empty, or begins as a journal or with zeros
    unknown,   // such a file that holds anything else
    moved,     // a whole journal, the file a run made, moved from where it was made
    foreign,   // such a file of a user who could write the request, unreadable here
    stranger,  // such a file of a user who could not have written the request
    other,     // no regular file of one link: a link, a device, a FIFO, the request
};

// Where a file without a mark looks for its journal, in this order: the
// name after its inode, or a fresh one after it (where there are no
// attributes); the name after its own name, which runs gave a journal
// before; and, where there are no attributes, every other journal's name
// in the folder, which is another file's.
enum class Place {
    own,
    usual,
    other,
};

// The places a file without a mark looks at, in their order: its own name
// and its usual one, and, where attributes are not kept (`attribute` is
// unkept), every other journal's name in the folder. A file with a mark,
// or with anything else in its attribute, looks at none of them.
std::span<const Place> places(Attribute attribute) noexcept;

struct Facts {
    Attribute attribute = Attribute::none;
    Stands stands = Stands::nothing;  // not looked at for a record or another value
    Place place = Place::own;         // looked at for a file without a mark
    bool same_id = false;             // the journal holds the mark's id
    bool for_this_file = false;       // its record was written for this very file
    bool copied = false;              // the journal is a copy of the one a run made
    Left fit = Left::no;              // how the record, the attribute's or the journal's, fits
    bool is_private = false;          // the file at the name lets neither group nor others in
};

// In this order: put the record's old bytes back (or, for a file found
// repaired, flush it), remove the attribute and flush the file, remove the
// journal; or refuse, with a failure of one of the journal's kinds, and
// write nothing: the mark's journal is not here or not its own
// (journal_missing), another user's (journal_unreadable), a journal that
// fits was written for another file (journal_of_another), this file's
// journal no longer fits it (journal_outdated), or, without attributes,
// the journal's name is held (name_held). An action that neither restores
// nor refuses lets a file without a mark go on to its journal's next name.
struct Action {
    bool restore = false;
    bool remove_attribute = false;
    bool remove_journal = false;
    std::optional<Failure::Kind> refusal{};

    bool operator==(const Action&) const = default;
    bool settles() const noexcept { return restore || refusal.has_value(); }
};

Action decide(const Facts& facts) noexcept;

}  // namespace keytrim
