// What a run does about the undo record that a stopped run may have left
// for its request, as one pure decision: what the run found goes in as
// plain values, one action comes out. Every case is thus in one place, and
// docs/DESIGN.md shows the same table with why each cell may trust what it
// trusts. recovery gathers the facts through the folder's descriptor and
// carries the action out.
#pragma once

#include "failure.hpp"
#include "record.hpp"

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

namespace keytrim {

// Whether the request's file system keeps user attributes: where it does
// not, no mark can name a journal.
enum class Attributes { kept, unkept };

// What the request's attribute holds.
enum class AttributeHolds {
    none,
    record,  // a whole record
    mark,    // a mark, naming a journal
    other,   // anything else: a torn, forged or foreign value
};

// What stands at a journal's name: the one a mark gives, or, for a file
// without a mark, each name its journal may have.
enum class Stands {
    nothing,
    journal,   // a whole journal in a regular file, that this user may read
               // (Facts::vouched says whose it is)
    torn,      // such a file of one name, vouched for, that is empty, or begins as a
               // journal or with zeros
    unknown,   // such a file of one name, vouched for, that holds anything else
    foreign,   // such a file, vouched for, unreadable here
    stranger,  // anything else of a user who does not vouch for it (see Opened)
    linked,    // such a file of several names that holds no whole journal
    other,     // no regular file: a link, a device, a FIFO, a folder, the request
};

// Where a whole journal stands, against the origin it records: the file a
// run made, its folder and its name (see Origin).
enum class Whereabouts {
    unrecorded,  // a journal of the earlier form, which records none
    as_made,     // the file the run made, where it made it
    moved,       // that file, moved from the folder or the name it was made at
    copied,      // another file: a copy of the one the run made
};

// The rights a file at a journal's name gives: to its owner alone, as every
// journal is made, to everyone, or anything else.
enum class Rights { owner, everyone, other };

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
// and its usual one, and, where attributes are not kept, every other
// journal's name in the folder.
std::span<const Place> places(Attributes attributes) noexcept;

// The place of `name`, a name in the folder of the request of name
// `request` and inode `ino`, in a scan of that folder: its own (after its
// inode, fresh or not), its usual (after its name, fresh or not, where its
// numbers do not last: not `stable`), another file's (after another
// inode), or none, for a name no journal of it or of another file has.
std::optional<Place> place_of(std::string_view name, std::string_view request, std::uint64_t ino,
                              bool stable) noexcept;

// What a recovery found at one place, as plain facts: the file system's
// traits, what stands there, and the journal's words against the
// request's. decide says what they mean.
struct Facts {
    Attributes attributes = Attributes::kept;
    bool stable = true;  // the request's numbers outlive a new device (see Identity)
    AttributeHolds holds = AttributeHolds::none;
    Stands stands = Stands::nothing;  // not looked at for a record or another value
    Place place = Place::own;         // looked at for a file without a mark
    Rights rights = Rights::other;    // of the file at the name
    bool vouched = true;  // its owner is this user, or one who may write the request now
    // Of a whole journal:
    bool same_id = false;  // it holds the mark's id
    Whereabouts whereabouts = Whereabouts::unrecorded;
    bool named_for = false;  // its name is one made after the request's name
    // Its record's file system, inode and birth, one by one, against the
    // request's: the file system by its name now, and by the f_fsid or the
    // device that records of the earlier form hold; the birth, where the
    // journal records one.
    bool same_fs = false;
    bool same_fsid = false;
    bool same_dev = false;
    bool same_ino = false;
    bool same_birth = false;
    bool born = false;    // the request has a birth: its file system gives one
    Left fit = Left::no;  // how the record, the attribute's or the journal's, fits
    // Of a journal that fits partly: the file is as long as it was, but its
    // bytes from the offset are not the old ones, as only a rewrite stopped
    // before its cut leaves it.
    bool half_written = false;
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
    bool decisive() const noexcept { return restore || refusal.has_value(); }
};

Action decide(const Facts& facts) noexcept;

}  // namespace keytrim
