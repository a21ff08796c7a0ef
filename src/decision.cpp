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

// Whether a whole journal's record was written for this very file. Where
// the file's numbers do not outlive a new device, its folder, its name and
// the bytes (the fit) are what tie it to its journal. Elsewhere its file
// system, inode and birth do. A journal written before the birth was kept
// records none, and its record the file system's f_fsid, or before that
// its device number: it is tied by the inode number alone, which a new
// file may take once the old one is gone. It is taken for this file only
// where the file system gives no birth to tell them apart (there is
// nothing more to go by, and ramfs, for one, never gives a number twice);
// elsewhere it is another file's.
bool written_for(const Facts& f) noexcept
{
    if (!f.stable)
        return f.named_for;
    if (!f.same_ino)
        return false;
    if (f.whereabouts != Whereabouts::unrecorded)
        return f.same_fs && f.same_birth;
    return !f.born && (f.same_fsid || f.same_dev);
}

// Whether a journal that holds the mark's id was written for this very
// file, whatever its file system is called now: the id ties the two, and
// the inode and its birth tell this file from a copy that kept its mark
// (which is another inode, or, on another file system, of another birth).
// A new UUID (a clone mounted beside its original), another device, or a
// journal of the earlier form, which records no birth, does not make the
// journal another file's.
bool marked_for(const Facts& f) noexcept
{
    return f.same_ino && (f.whereabouts == Whereabouts::unrecorded || f.same_birth);
}

// Whether the file at the name lets neither group nor others in, as a
// journal is made. A file system that keeps no modes shows every file with
// all of them (exfat, ntfs-3g, whose numbers do not last either), and its
// files are all one user's: a torn journal is told there by its name and
// its bytes alone.
bool is_private(const Facts& f) noexcept
{
    return f.rights == Rights::owner || (!f.stable && f.rights == Rights::everyone);
}

// Whether a whole journal is the file a run made, moved from where it was
// made, or a copy of it. Whoever may rename in a folder can take a journal
// of another user's from it, and put it beside another request, which it
// may fit; a copy is another file, as a copy of a folder made after a
// stopped run holds. Where numbers do not last, neither can be told.
bool moved(const Facts& f) noexcept
{
    return f.stable && f.whereabouts == Whereabouts::moved;
}

bool copied(const Facts& f) noexcept
{
    return f.stable && f.whereabouts == Whereabouts::copied;
}

// Whether the file is in a state that only a rewrite stopped before its
// cut leaves, by the journal looked at.
bool half_rewritten(const Facts& f) noexcept
{
    return f.fit == Left::partly && f.half_written;
}

}  // namespace

std::span<const Place> places(Attributes attributes) noexcept
{
    static constexpr Place all[] = {Place::own, Place::usual, Place::other};
    return attributes == Attributes::kept ? std::span(all).first(2) : std::span(all);
}

std::optional<Place> place_of(std::string_view name, std::string_view request, std::uint64_t ino,
                              bool stable) noexcept
{
    // Where the file's numbers do not last, its journal is named after its
    // name, at a fresh one where that was held or too long; and a journal
    // named after another name may be this file's, renamed since a run was
    // stopped, which names alone cannot tell from a copy's.
    if (!stable && named_as_journal(name))
        return journal_name_for(name, request) ? Place::usual : Place::other;
    const auto named = inode_named(name);
    if (!named)
        return std::nullopt;
    return *named == ino ? Place::own : Place::other;
}

Action decide(const Facts& f) noexcept
{
    const bool fits = f.fit != Left::no;
    const bool journal = f.stands == Stands::journal;
    switch (f.holds) {
    case AttributeHolds::other:
        // Set in one call, a record is whole or absent: this is stale.
        return {.remove_attribute = true};
    case AttributeHolds::record:
        // The file's own attribute: whoever could set it could write the
        // file anyway. One that does not fit is stale.
        return {.restore = fits, .remove_attribute = true};
    case AttributeHolds::mark:
        if (f.stands == Stands::foreign)
            return refuse(Failure::Kind::journal_unreadable);
        // A mark's id ties its journal wherever it stands: moving the
        // journal back beside a request moved without it is a way out.
        if (!journal || !f.same_id)
            return refuse(Failure::Kind::journal_missing);
        // Of a user who may not write the request now (a chown since, an
        // ACL entry that let the writer in), it still goes with the file
        // that the mark and the journal both tie it to: the same inode and
        // birth.
        if (!f.vouched && !written_for(f) && !marked_for(f))
            return refuse(Failure::Kind::journal_missing);
        // The id ties the two, even in a copy of the file (cp -a keeps the
        // mark); the journal goes only with the file it was written for, or
        // when it is itself a copy (cp -a of the folder), which no other
        // file needs.
        return {.restore = fits,
                .remove_attribute = true,
                .remove_journal = written_for(f) || marked_for(f) || copied(f)};
    case AttributeHolds::none:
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
    const bool kept = f.attributes == Attributes::kept;
    const bool ours = f.place != Place::other;
    const Action at_name = !kept && ours ? refuse(Failure::Kind::name_held) : Action{};
    switch (f.stands) {
    case Stands::nothing:
    case Stands::stranger:
    // A run makes its journal with one name and has it whole on the disk
    // before the request's first write (rule 2): another name is someone
    // else's doing, and a file of several names that holds no whole journal
    // is no record that a write was made under.
    case Stands::linked:
        return {};
    case Stands::journal:
        // A journal taken from where it was made tells nothing of this
        // request: whoever may rename in its folder could have put it here.
        if (moved(f))
            return {};
        // Of a user who may not write the request now, a journal is
        // nothing to put back: its writer may have lost the right since
        // (a chown, a chmod, a group the process held), or never had it.
        // Nor is it nothing where, without attributes, the file is in a
        // state only its run could have left: half rewritten, as long as
        // it was but not as it was. The run cannot tell, and stops,
        // naming it and its owner.
        if (!f.vouched)
            return !kept && written_for(f) && half_rewritten(f)
                       ? refuse(Failure::Kind::journal_of_stranger)
                       : Action{};
        if (written_for(f)) {
            // Where numbers do not last (FUSE), a mark may be hidden by how
            // the medium is mounted now: a journal of this file's by which
            // it is half rewritten may be the record that mark named. The
            // run stops, and the journal stays.
            if (kept && !f.stable && half_rewritten(f))
                return refuse(Failure::Kind::mark_unseen);
            if (kept)
                return {.remove_journal = true};
            // Without attributes, a run through another name may have
            // repaired the file since: the journal may be the only good
            // copy.
            return fits ? Action{.restore = true, .remove_journal = true}
                        : refuse(Failure::Kind::journal_outdated);
        }
        // A copy made without attributes, or a journal moved here: told
        // where the file is in a state that journal's run could have left
        // half rewritten, not repaired from its half-written bytes nor
        // filled with another's. A file that is whole (the journal's
        // original, the same request sent twice), or repaired, is repaired
        // as usual, and the journal stays for its own.
        return half_rewritten(f) ? refuse(Failure::Kind::journal_of_another) : Action{};
    case Stands::torn:
        // Torn by a power cut before its flush, so before any mark or any
        // write (rule 2), as a journal is made: private.
        if (is_private(f) && ours)
            return {.remove_journal = true};
        return at_name;
    case Stands::unknown:
    case Stands::foreign:
    case Stands::other:
        return at_name;
    }
    return at_name;
}

}  // namespace keytrim
