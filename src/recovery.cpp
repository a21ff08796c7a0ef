// Acting on the undo record that a stopped run left: what stands on and
// beside the request is gathered here as facts, what to do about them is
// decision.cpp's, and it is carried out here again. The put-back itself is
// restore.cpp's; the removal of a record, undo.cpp's; what is done with a
// journal file, journal.cpp's.
#include "recovery.hpp"

#include "decision.hpp"
#include "journal.hpp"
#include "restore.hpp"
#include "undo.hpp"

#include <cerrno>
#include <memory>
#include <string>
#include <string_view>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

namespace keytrim {
namespace {

// The request's attribute, as it stands: whether the file system keeps
// attributes, and the attribute's bytes, if it has one.
struct Attached {
    Attributes attributes = Attributes::kept;
    std::optional<std::string> bytes;
};

Outcome<Attached> find_attribute(int fd)
{
    for (;;) {
        const ssize_t size = ::fgetxattr(fd, undo_attribute, nullptr, 0);
        if (size < 0 && errno == ENODATA)
            return Attached{};
        // Only a file system without them says there are none: an
        // attribute that is there but may not be read (a security module's
        // refusal) may be a mark, and going on without it could lose the
        // request.
        if (size < 0)
            return errno == ENOTSUP || errno == EOPNOTSUPP
                       ? Outcome<Attached>(Attached{.attributes = Attributes::unkept, .bytes = {}})
                       : system_failure(errno);
        std::string bytes(static_cast<std::size_t>(size), '\0');
        const ssize_t n = ::fgetxattr(fd, undo_attribute, bytes.data(), bytes.size());
        if (n >= 0) {
            bytes.resize(static_cast<std::size_t>(n));
            return Attached{.attributes = Attributes::kept, .bytes = std::move(bytes)};
        }
        if (errno != ERANGE)  // it grew meanwhile: ask again
            return system_failure(errno);
    }
}

// What a recovery looks at: the request.
struct Recovery {
    const Folder& folder;
    int fd = -1;
    const struct stat& st;
    const Identity& self;
    Facts traits;    // its file system's, which every look starts from
    Chunks& chunks;  // for the request and each journal in turn
};

// What stands at one journal's name, as facts, with the record it holds.
struct Look {
    Facts facts;
    Found found;
    std::optional<Kept> record;  // its tail in found's journal
};

// The rights `mode` gives, as the facts tell them.
Rights rights_of(mode_t mode) noexcept
{
    if ((mode & 077) == 0)
        return Rights::owner;
    return (mode & 0777) == 0777 ? Rights::everyone : Rights::other;
}

// Where a journal made as `made` stands now, as `now` (see Whereabouts).
Whereabouts whereabouts(const Origin& made, const Origin& now) noexcept
{
    if (made.ino != now.ino || made.own_birth != now.own_birth)
        return Whereabouts::copied;
    const bool there = made.folder == now.folder && made.folder_birth == now.folder_birth &&
                       made.name == now.name;
    return there ? Whereabouts::as_made : Whereabouts::moved;
}

// Gathers the facts of what stands at the journal's name `name`, with the
// record it holds: `holds` says what the request's attribute holds, a
// mark `mark`, and a request without a mark looks at `name` as its
// `place`.
Outcome<Look> look_at(Recovery& recovery, const std::string& name, AttributeHolds holds,
                      const Mark* mark, Place place = Place::own)
{
    auto found = open_journal(recovery.folder, name, recovery.fd, recovery.st);
    if (!found)
        return found.failure();
    Look look{.facts = recovery.traits, .found = std::move(*found), .record = {}};
    Facts& f = look.facts;
    f.holds = holds;
    f.place = place;
    switch (look.found.opened) {
    case Opened::nothing:
        f.stands = Stands::nothing;
        return look;
    case Opened::foreign:
        f.stands = Stands::foreign;
        return look;
    case Opened::stranger:
        f.stands = Stands::stranger;
        return look;
    case Opened::other:
        f.stands = Stands::other;
        return look;
    case Opened::file:
        break;
    }
    f.rights = rights_of(look.found.mode);
    const int fd = look.found.fd.get();
    auto read = read_whole_journal(fd, look.found.size, recovery.chunks);
    if (!read)
        return read.failure();
    look.record = read->record;
    f.vouched = look.found.vouched;
    if (!look.record && !f.vouched) {
        f.stands = Stands::stranger;
        return look;
    }
    if (!look.record) {
        f.stands = look.found.linked                 ? Stands::linked
                   : could_be_journal(read->start()) ? Stands::torn
                                                     : Stands::unknown;
        return look;
    }
    const auto& journal = read->journal;
    f.stands = Stands::journal;
    const Header& header = look.record->header;
    const Identity& self = recovery.self;
    if (journal->origin) {
        const auto now = origin_of(recovery.folder, fd, name, 0);
        if (!now)
            return now.failure();
        f.whereabouts = whereabouts(*journal->origin, *now);
        f.same_birth = journal->origin->birth == self.birth;
    }
    f.same_id = mark != nullptr && journal->id == mark->id;
    f.named_for = journal_name_for(name, recovery.folder.name());
    f.same_fs = header.fs == self.fs;
    f.same_fsid = header.fs == self.fsid;
    f.same_dev = header.fs == self.dev;
    f.same_ino = header.ino == self.ino;
    f.born = self.birth != 0;
    const auto fits = fit(recovery.fd, header, look.record->tail, recovery.chunks);
    if (!fits)
        return fits.failure();
    f.fit = *fits;
    if (f.fit == Left::partly &&
        static_cast<std::uint64_t>(recovery.st.st_size) == header.at + header.tail_size) {
        const auto whole = keytrim::holds(recovery.fd, header.at, look.record->tail, Tail::old,
                                          recovery.chunks);
        if (!whole)
            return whole.failure();
        f.half_written = !*whole;
    }
    return look;
}

Failure refusal(Failure::Kind why, const Folder& folder, std::string_view journal)
{
    Failure failure = failure_of(why);
    failure.journal = journal;
    failure.folder = folder.shown();
    return failure;
}

// What an action works on: the record found, how it fits the file, and
// the journal it was found in, at `name`, if any.
struct Subject {
    const Kept* record = nullptr;
    Left fit = Left::no;
    const JournalFile* journal = nullptr;
    std::string_view name;
    uid_t owner = 0;
};

Subject subject(const Look& look, std::string_view name) noexcept
{
    return {.record = look.record ? &*look.record : nullptr,
            .fit = look.facts.fit,
            .journal = &look.found.file,
            .name = name,
            .owner = look.found.owner};
}

Fault carry_out(const Action& action, Recovery& recovery, const Subject& s)
{
    if (action.refusal) {
        Failure failure = refusal(*action.refusal, recovery.folder, s.name);
        if (*action.refusal == Failure::Kind::journal_of_stranger)
            failure.owner = user_name(s.owner);
        return failure;
    }
    // An action restores only from a record it found, and removes only a
    // journal it found.
    if (action.restore && s.record != nullptr)
        if (auto failure = restore(recovery.fd, s.record->header.at, s.record->tail, s.fit,
                                   recovery.chunks))
            return failure;
    if (action.remove_journal && s.journal != nullptr)
        return remove_journal_record(recovery.folder, recovery.fd, *s.journal,
                                     action.remove_attribute, true);
    if (action.remove_attribute)
        return remove_attribute(recovery.fd);
    return std::nullopt;
}

// Looks at what stands at the journal's name `name`, decides, and carries
// the action out: whether that decides the recovery.
Outcome<bool> act_on(Recovery& recovery, const std::string& name, AttributeHolds holds,
                     const Mark* mark, Place place = Place::own)
{
    const auto look = look_at(recovery, name, holds, mark, place);
    if (!look)
        return look.failure();
    const Action action = decide(look->facts);
    if (auto failure = carry_out(action, recovery, subject(*look, name)))
        return *failure;
    return action.decisive();
}

// Without attributes a journal is tied to its file by its file system,
// inode and birth, and named after the inode. A file replaced under its
// name (a copy put back, the new file an editor or rsync writes) is
// another inode, whose run may find a journal of the old one that fits
// it; and this file's own journal may stand at a fresh name, where its
// usual one was held. Every journal's name in the folder is looked at
// (`skip`, already looked at, aside), as the table says of its place;
// the search in a folder the user may not read is left out.
Fault scan(Recovery& recovery, const std::string& skip)
{
    const int dir = ::openat(recovery.folder.get(), ".",
                             O_RDONLY | O_DIRECTORY | O_NOCTTY | O_CLOEXEC);
    if (dir < 0)
        return errno == EACCES ? Fault{} : Fault{system_failure(errno)};
    const std::unique_ptr<DIR, int (*)(DIR*)> names(::fdopendir(dir), ::closedir);
    if (!names) {
        const Failure failure = system_failure(errno);
        ::close(dir);
        return failure;
    }
    const std::string usual = journal_name(recovery.folder.name());
    for (;;) {
        errno = 0;
        const dirent* entry = ::readdir(names.get());
        if (entry == nullptr)
            break;
        const std::string_view name = entry->d_name;
        if (name == skip || name == usual)
            continue;
        const auto place = place_of(name, recovery.folder.name(), recovery.st.st_ino,
                                    recovery.self.stable);
        if (!place)
            continue;
        const auto decisive = act_on(recovery, std::string(name), AttributeHolds::none, nullptr,
                                     *place);
        if (!decisive)
            return decisive.failure();
        if (*decisive)
            return std::nullopt;
    }
    if (errno != 0)
        return system_failure(errno);
    return std::nullopt;
}

// No mark: the journal is named after the file, or, by runs before that,
// after the name given; without attributes, it may stand at a fresh name,
// and another file's may fit this one. Each place in turn, until one
// decides it.
Fault act_on_places(Recovery& recovery)
{
    const std::string own = journal_name_of(recovery.st.st_ino);
    for (const Place place : places(recovery.traits.attributes)) {
        if (place == Place::other) {
            if (auto failure = scan(recovery, own))
                return failure;
            continue;
        }
        const std::string name = place == Place::own ? own : journal_name(recovery.folder.name());
        const auto decisive = act_on(recovery, name, AttributeHolds::none, nullptr, place);
        if (!decisive)
            return decisive.failure();
        if (*decisive)
            break;
    }
    return std::nullopt;
}

// Acts on what the request's attribute holds: nothing, a mark, a record,
// or anything else.
Fault act_on_attribute(Recovery& recovery, const Attached& attribute)
{
    if (!attribute.bytes)
        return act_on_places(recovery);
    const std::string& bytes = *attribute.bytes;
    if (const auto mark = decode_mark(bytes)) {
        const auto decisive = act_on(recovery, std::string(mark->journal), AttributeHolds::mark,
                                     &*mark);
        return decisive ? Fault{} : Fault{decisive.failure()};
    }
    if (const auto record = decode(bytes)) {
        const Kept kept{.header = record->header, .tail = Source::of(record->tail)};
        const auto fits = fit(recovery.fd, kept.header, kept.tail, recovery.chunks);
        if (!fits)
            return fits.failure();
        Facts facts = recovery.traits;
        facts.holds = AttributeHolds::record;
        facts.fit = *fits;
        const Action action = decide(facts);
        return carry_out(action, recovery,
                         {.record = &kept, .fit = *fits, .journal = nullptr, .name = {}});
    }
    Facts facts = recovery.traits;
    facts.holds = AttributeHolds::other;
    return carry_out(decide(facts), recovery,
                     {.record = nullptr, .fit = Left::no, .journal = nullptr, .name = {}});
}

}  // namespace

Outcome<Recovered> recover(const Folder& folder, int fd)
{
    return memory_checked([&]() -> Outcome<Recovered> {
        struct stat st {};
        if (::fstat(fd, &st) != 0)
            return system_failure(errno);
        const auto self = identity_of(fd, st);
        if (!self)
            return self.failure();
        const auto attribute = find_attribute(fd);
        if (!attribute)
            return attribute.failure();
        auto chunks = Chunks::make();
        if (!chunks)
            return chunks.failure();
        Recovery recovery{.folder = folder,
                          .fd = fd,
                          .st = st,
                          .self = *self,
                          .traits = {.attributes = attribute->attributes, .stable = self->stable},
                          .chunks = *chunks};
        // From the first byte put back until the record is gone, a stop
        // would leave a record that no longer says what the file holds. A
        // failure leaves the record for the next run.
        const HeldSignals held;
        if (auto failure = act_on_attribute(recovery, *attribute)) {
            failure->record_kept = failure->unrestored;
            return *failure;
        }
        return Recovered{.attributes = attribute->attributes, .self = *self};
    });
}

}  // namespace keytrim
