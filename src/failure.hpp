// How a run fails: each kind of failure, the exit status it gives and the
// message it prints, in one table. Pure: nothing here does I/O.
#pragma once

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace keytrim {

// Why a run ended. `err` is the errno of the first failed call, or, for a
// kind of its own, the one that the table gives it; it is the run's exit
// status. `journal` names the journal that an interrupted repair needs, for
// the kinds that are about one.
struct Failure {
    enum class Kind {
        system,
        not_regular,
        changed,
        locked,  // another program's lock kept the run waiting too long
        unsafe_link,
        unsafe_hard_link,  // a name of the file that another user could have made
        journal_missing,
        journal_unreadable,
        journal_of_another,
        journal_outdated,
        name_held,            // no attributes, and a name a journal of the request may have is held
        no_record,            // no record can be kept, and the tail is too large to hold in memory
        many_names,           // no attributes, and a journal that a run through another name misses
        record_not_kept,      // the record does not read back as written
        no_room,              // too little free space for what the run adds
        not_kept,             // the repair does not read back as written
        repair_not_kept,      // the same, and the file is put back as it was
        kept_in_journal,      // nor does it read back as it was: its original is in its journal
        kept_in_attribute,    // the same, its original in its attribute
        run_held,             // a run of keytrim, or what looks like one, held it too long
        journal_of_stranger,  // a stopped run's record, of a user who may not write it now
        mark_unseen,          // a stopped run's record, whose mark the mount hides
    };
    Kind kind = Kind::system;
    int err = 0;
    bool unrestored = false;   // the file may differ from what it was
    bool record_kept = false;  // and its record is left for the next run
    std::uint64_t free = 0;    // the space free and needed, for Kind::no_room
    std::uint64_t needed = 0;
    std::string journal{};
    std::string folder{};  // the journal's folder, where the path given does not show it
    std::string owner{};   // the journal's owner, for Kind::journal_of_stranger
};

// What each kind of failure gives: its exit status, an errno, and what is
// said after "NAME: PATH: ", where "%s" stands for the journal's path and
// "%u" for its owner; a
// failed call (Kind::system) is said the way perror says its errno.
struct Told {
    Failure::Kind kind;
    int status;
    const char* text;
};

inline constexpr Told told_of[] = {
    {Failure::Kind::system, 0, nullptr},
    {Failure::Kind::not_regular, EINVAL, "not a regular file"},
    {Failure::Kind::changed, EAGAIN, "changed while being repaired"},
    {Failure::Kind::locked, EAGAIN, "another program holds a lock on it; nothing written"},
    {Failure::Kind::unsafe_link, EACCES, "not following a symbolic link of another user"},
    {Failure::Kind::unsafe_hard_link, EACCES,
     "not opening a hard link that another user could have made"},
    {Failure::Kind::journal_missing, ENOENT,
     "an interrupted repair needs its journal %s, which is missing or not its own; run keytrim "
     "through the name that repair was given"},
    {Failure::Kind::journal_unreadable, EACCES,
     "an interrupted repair needs its journal %s, which this user may not read; run keytrim as "
     "the user who ran it"},
    {Failure::Kind::journal_of_another, ENOENT,
     "the journal %s was written for another file that this one may be a copy of; nothing "
     "written (examples/keytrim-original gets that file's original out of it)"},
    {Failure::Kind::journal_outdated, ENOENT,
     "the journal %s of an interrupted repair of this file no longer fits it; nothing written "
     "(examples/keytrim-original gets the original out of it)"},
    {Failure::Kind::name_held, EEXIST,
     "the journal name %s is held by a file that is not its journal: move that file away and run "
     "again; nothing written"},
    {Failure::Kind::no_record, ENOMEM,
     "no undo record can be kept for it here, and a change of over 4 MiB is not made without "
     "one; nothing written"},
    {Failure::Kind::many_names, EMLINK,
     "has more than one name, and without extended attributes a run through another could not "
     "find its undo journal: remove the other links and run again; nothing written"},
    {Failure::Kind::record_not_kept, EIO,
     "its file system did not keep what was written: copy it to another medium and repair it "
     "there; nothing written"},
    {Failure::Kind::no_room, ENOSPC, "too little free space on its file system: %s"},
    {Failure::Kind::not_kept, EIO, "its file system did not keep what was written"},
    {Failure::Kind::repair_not_kept, EIO,
     "its file system did not keep what was written, and it is as it was: copy it to another "
     "medium and repair it there"},
    {Failure::Kind::kept_in_journal, EIO,
     "its file system did not keep what was written; its original content is in the journal %s, "
     "which examples/keytrim-original gets it out of"},
    {Failure::Kind::kept_in_attribute, EIO,
     "its file system did not keep what was written; its original content is in its attribute "
     "user.keytrim.undo, which a run of keytrim on it puts back"},
    {Failure::Kind::run_held, EAGAIN,
     "another run of keytrim, or a program in its place, has held it for longer than a repair "
     "of it takes; nothing written"},
    {Failure::Kind::journal_of_stranger, EACCES,
     "the journal %s of an interrupted repair of it is %u's, who may not write it now; nothing "
     "written: if that repair is to be trusted, give the journal to root (chown root) and run "
     "keytrim on it again as root (examples/keytrim-original gets the original out of it)"},
    {Failure::Kind::mark_unseen, ENOENT,
     "the journal %s of an interrupted repair of it shows it half rewritten, but the mark that "
     "names the journal is not to be seen: mount its medium with its extended attributes, as "
     "it was mounted for that repair, and run keytrim on it again; nothing written"},
};

constexpr bool in_order() noexcept
{
    for (std::size_t i = 0; i < std::size(told_of); ++i)
        if (static_cast<std::size_t>(told_of[i].kind) != i)
            return false;
    return true;
}
static_assert(in_order(), "the table has each kind at its own place");

constexpr const Told& told(Failure::Kind kind) noexcept
{
    return told_of[static_cast<std::size_t>(kind)];
}

// A failed call's failure, its errno kept.
inline Failure system_failure(int err) noexcept
{
    return Failure{.err = err};
}

// A failure of a kind of its own, with the status that the table gives it.
inline Failure failure_of(Failure::Kind kind) noexcept
{
    return Failure{.kind = kind, .err = told(kind).status};
}

}  // namespace keytrim
