// The recovery decision. A journal's bytes go into a request only when the
// request proves they are its own: its attribute holds a mark with the
// journal's id, or, where no mark can be, the journal was written for this
// very file (its file system, inode and birth). Anyone who may write a
// folder can put any of this user's files at a journal's name, so a
// journal that merely fits proves nothing; and a file that a user who
// could not write the request made at a name tells nothing of it.
#include "decision.hpp"

namespace keytrim {
namespace {

Action refuse(Failure::Kind why) noexcept
{
    return {.refusal = why};
}

}  // namespace

std::span<const Place> places(Attribute attribute) noexcept
{
    static constexpr Place all[] = {Place::own, Place::usual, Place::other};
    switch (attribute) {
    case Attribute::none:
        return std::span(all).first(2);
    case Attribute::unkept:
        return all;
    case Attribute::record:
    case Attribute::mark:
    case Attribute::other:
        break;
    }
    return {};
}

Action decide(const Facts& f) noexcept
{
    const bool fits = f.fit != Left::no;
    switch (f.attribute) {
    case Attribute::other:
        // Set in one call, a record is whole or absent: this is stale.
        return {.remove_attribute = true};
    case Attribute::record:
        // The file's own attribute: whoever could set it could write the
        // file anyway. One that does not fit is stale.
        return {.restore = fits, .remove_attribute = true};
    case Attribute::mark:
        if (f.stands == Stands::foreign)
            return refuse(Failure::Kind::journal_unreadable);
        if ((f.stands != Stands::journal && f.stands != Stands::moved) || !f.same_id)
            return refuse(Failure::Kind::journal_missing);
        // The id ties the two, even in a copy of the file (cp -a keeps the
        // mark); the journal goes only with the file it was written for, or
        // when it is itself a copy (cp -a of the folder), which no other
        // file needs.
        return {.restore = fits,
                .remove_attribute = true,
                .remove_journal = f.for_this_file || f.copied};
    case Attribute::none:
    case Attribute::unkept:
        break;
    }

    // No mark. Where attributes are kept, a run marks the file before its
    // first write and drops the mark only once the repaired file is on the
    // disk (rules 1, 2, 4): no journal without a mark is ever needed, and
    // none is put back. Where they are not, a journal's name and the file
    // it was written for are the only tie, and a name held by anything a
    // user who could write the request made may be that user's record, or
    // this run's: the run stops. Another file's names, in the folder's
    // scan, are looked at only for a journal that fits this file.
    const bool kept = f.attribute == Attribute::none;
    const bool ours = f.place != Place::other;
    const Action held = !kept && ours ? refuse(Failure::Kind::name_held) : Action{};
    switch (f.stands) {
    case Stands::nothing:
    case Stands::stranger:
    case Stands::moved:
        // A journal taken from where it was made tells nothing of this
        // request: whoever may rename in its folder could have put it here.
        return {};
    case Stands::journal:
        if (f.for_this_file) {
            if (kept)
                return {.remove_journal = true};
            // Without attributes, a run through another name may have
            // repaired the file since: the journal may be the only good
            // copy.
            return fits ? Action{.restore = true, .remove_journal = true}
                        : refuse(Failure::Kind::journal_outdated);
        }
        // A copy made without attributes, or a journal moved here: told,
        // not repaired from its half-written bytes nor filled with
        // another's.
        return fits ? refuse(Failure::Kind::journal_of_another) : Action{};
    case Stands::torn:
        // Torn by a power cut before its flush, so before any mark or any
        // write (rule 2), as a journal is made: private.
        if (f.is_private && ours)
            return {.remove_journal = true};
        return held;
    case Stands::unknown:
    case Stands::foreign:
    case Stands::other:
        return held;
    }
    return held;
}

}  // namespace keytrim
