// The undo record on the disk: storing it before the rewrite, removing it
// after, and acting on one that a stopped run left. For that, what stands
// on and beside the request is gathered here, what to do about it is
// decision.cpp's, and it is done here again. What is done with a journal
// file itself is journal.cpp's.
#include "undo.hpp"

#include "decision.hpp"
#include "journal.hpp"

#include <array>
#include <cerrno>
#include <initializer_list>
#include <memory>
#include <new>
#include <string_view>

#include <dirent.h>
#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <sys/xattr.h>
#include <unistd.h>

namespace keytrim {
namespace {

// The largest value an extended attribute can hold on Linux.
constexpr std::size_t attribute_max = std::size_t{64} << 10;

bool unsupported(int err) noexcept
{
    return err == ENOTSUP || err == EOPNOTSUPP;
}

// Failures that mean the file system cannot keep a record there, or the
// user may not: the next place is tried, and at the last the rewrite goes
// ahead without a record.
bool out_of_reach(int err) noexcept
{
    return unsupported(err) || err == EPERM || err == EACCES || err == EROFS || err == E2BIG ||
           err == ERANGE || err == ENAMETOOLONG || err == ENOENT || err == ENOTDIR;
}

Fault set_attribute(int fd, std::string_view bytes) noexcept
{
    return checked(::fsetxattr(fd, undo_attribute, bytes.data(), bytes.size(), 0));
}

Fault remove_attribute(int fd) noexcept
{
    if (::fremovexattr(fd, undo_attribute) != 0 && errno != ENODATA)
        return system_failure(errno);
    return std::nullopt;
}

// Rule 1: the record, or the mark, is on the disk before the first write;
// flushing the file takes its attribute there. On a failure, `set` says
// whether the attribute was set all the same, and must be taken back.
struct Durable {
    Fault failure;
    bool set = false;
};

Durable set_durably(int fd, std::string_view bytes) noexcept
{
    if (auto failure = set_attribute(fd, bytes))
        return {.failure = failure, .set = false};
    return {.failure = flush(fd), .set = true};
}

// Rule 7: the mark goes, flushed, before its journal, so that no mark is
// ever left naming a journal that is gone; a journal left without its mark
// harms no one. Once a recovery has put the file back, a journal that this
// user may no longer remove (a folder made read-only since) `may_stay`,
// as a crash would leave it, rather than stop every run from now on.
Fault forget(const Folder& folder, int fd, const JournalFile& journal, bool marked,
             bool may_stay) noexcept
{
    if (marked) {
        if (auto failure = remove_attribute(fd))
            return failure;
        if (auto failure = flush(fd))
            return failure;
    }
    auto failure = remove_journal(folder, journal);
    if (may_stay && failure &&
        (failure->err == EACCES || failure->err == EPERM || failure->err == EROFS))
        return std::nullopt;
    return failure;
}

// The request's attribute, as it stands: whether the file system keeps
// attributes, and the attribute's bytes, if it has one.
struct Held {
    bool kept = true;
    std::optional<std::string> bytes;
};

Outcome<Held> find_attribute(int fd)
{
    for (;;) {
        const ssize_t size = ::fgetxattr(fd, undo_attribute, nullptr, 0);
        if (size < 0 && errno == ENODATA)
            return Held{};
        // Only a file system without them says there are none: an
        // attribute that is there but may not be read (a security module's
        // refusal) may be a mark, and going on without it could lose the
        // request.
        if (size < 0)
            return unsupported(errno) ? Outcome<Held>(Held{.kept = false, .bytes = {}})
                                      : system_failure(errno);
        std::string bytes(static_cast<std::size_t>(size), '\0');
        const ssize_t n = ::fgetxattr(fd, undo_attribute, bytes.data(), bytes.size());
        if (n >= 0) {
            bytes.resize(static_cast<std::size_t>(n));
            return Held{.kept = true, .bytes = std::move(bytes)};
        }
        if (errno != ERANGE)  // it grew meanwhile: ask again
            return system_failure(errno);
    }
}

// The file as its record names it: the file system by its own id, which a
// new mount keeps (the device number does not: a loop image attached
// again, btrfs at every mount), else by its device; and the inode.
struct Identity {
    std::uint64_t fs = 0;
    std::uint64_t dev = 0;
    std::uint64_t ino = 0;
};

Outcome<Identity> identity_of(int fd, const struct stat& st) noexcept
{
    struct statfs fs {};
    if (::fstatfs(fd, &fs) != 0)
        return system_failure(errno);
    const auto half = [&](int i) {
        return static_cast<std::uint64_t>(static_cast<std::uint32_t>(fs.f_fsid.__val[i]));
    };
    const std::uint64_t id = half(0) | half(1) << 32;
    return Identity{.fs = id != 0 ? id : st.st_dev, .dev = st.st_dev, .ino = st.st_ino};
}

// Whether `record` was written for the file `self`; a record written
// before the file system's id was used holds its device number.
bool written_for(const Record& record, const Identity& self) noexcept
{
    return record.ino == self.ino && (record.fs == self.fs || record.fs == self.dev);
}

// What a recovery looks at: the request, and its bytes, read once a
// record is found.
struct Request {
    Outcome<Left> fit(const Record& record)
    {
        if (!bytes) {
            auto loaded = load(fd);
            if (!loaded)
                return loaded.failure();
            bytes = std::move(loaded->text);
        }
        return left_by(record, bytes->view());
    }

    const Folder& folder;
    int fd;
    const struct stat& st;
    const Identity& self;
    std::optional<Bytes> bytes{};
};

// What stands at one journal's name, as facts, with the record it holds.
struct Look {
    Facts facts;
    Found found;
    std::optional<Record> record;  // a view into found.bytes
};

Outcome<Look> look_at(Request& request, const std::string& name, Attribute attribute,
                      const Mark* mark)
{
    auto found = read_journal(request.folder, name, request.st);
    if (!found)
        return found.failure();
    Look look{.facts = {.attribute = attribute}, .found = std::move(*found), .record = {}};
    Facts& f = look.facts;
    switch (look.found.what) {
    case Found::What::none:
        f.stands = Stands::nothing;
        return look;
    case Found::What::foreign:
        f.stands = Stands::foreign;
        return look;
    case Found::What::other:
        f.stands = Stands::other;
        return look;
    case Found::What::journal:
        break;
    }
    const std::string_view bytes = look.found.bytes->view();
    f.is_private = (look.found.mode & 077) == 0;
    const auto journal = decode_journal(bytes);
    look.record = journal ? decode(journal->record) : std::nullopt;
    if (!look.record) {
        f.stands = could_be_journal(bytes) ? Stands::torn : Stands::unknown;
        return look;
    }
    f.stands = Stands::journal;
    f.same_id = mark != nullptr && journal->id == mark->id;
    f.for_this_file = written_for(*look.record, request.self);
    const auto fit = request.fit(*look.record);
    if (!fit)
        return fit.failure();
    f.fit = *fit;
    return look;
}

Failure refusal(Refusal why, const Folder& folder, std::string_view journal)
{
    const auto kind = why == Refusal::journal_unreadable   ? Failure::Kind::journal_unreadable
                      : why == Refusal::journal_of_another ? Failure::Kind::journal_of_another
                      : why == Refusal::journal_outdated   ? Failure::Kind::journal_outdated
                                                           : Failure::Kind::journal_missing;
    return Failure{.kind = kind,
                   .err = why == Refusal::journal_unreadable ? EACCES : ENOENT,
                   .journal = std::string(journal),
                   .folder = folder.shown()};
}

// Puts the file back as it was before the run that wrote `record` (rules
// 5 and 6). A file found repaired is not written, since the repair would
// leave it as it is: it has nothing put back but the flush (rule 6), which
// the run that left it may have been stopped before.
Fault restore(Request& request, const Record& record, Left fit)
{
    const auto now = request.bytes->view().substr(record.at);
    const auto old = fit == Left::repaired ? now : record.tail;
    // A run under a smaller file-size limit than the one that left the
    // record could not put it all back.
    if (!within_size_limit(record.at + old.size()))
        return system_failure(EFBIG);
    return put_back(request.fd, static_cast<off_t>(record.at), old, now);
}

// What an action works on: the record found, how it fits the file, and
// the journal it was found in, at `name`, if any.
struct Subject {
    const Record* record = nullptr;
    Left fit = Left::no;
    const JournalFile* journal = nullptr;
    std::string_view name;
};

Subject subject(const Look& look, std::string_view name) noexcept
{
    return {.record = look.record ? &*look.record : nullptr,
            .fit = look.facts.fit,
            .journal = &look.found.file,
            .name = name};
}

Fault carry_out(const Action& action, Request& request, const Subject& s)
{
    if (action.refusal == Refusal::name_held)
        return system_failure(EEXIST);
    if (action.refusal != Refusal::none)
        return refusal(action.refusal, request.folder, s.name);
    // An action restores only from a record it found, and removes only a
    // journal it found.
    if (action.restore && s.record != nullptr)
        if (auto failure = restore(request, *s.record, s.fit))
            return failure;
    if (action.remove_journal && s.journal != nullptr)
        return forget(request.folder, request.fd, *s.journal, action.remove_attribute, true);
    if (action.remove_attribute)
        return remove_attribute(request.fd);
    return std::nullopt;
}

// Without attributes a journal is tied to its file by the inode alone, and
// a file replaced under its name (a copy put back, the new file an editor
// or rsync writes) is another inode: a journal of another file in the
// folder that fits this one is told, as a copy's is, rather than the file
// repaired from its half-written bytes. Journals of other files that do
// not fit are theirs, and left alone; so is the search in a folder the user
// may not read.
Fault told_of_another(Request& request)
{
    const int dir = ::openat(request.folder.get(), ".",
                             O_RDONLY | O_DIRECTORY | O_NOCTTY | O_CLOEXEC);
    if (dir < 0)
        return errno == EACCES ? Fault{} : Fault{system_failure(errno)};
    const std::unique_ptr<DIR, int (*)(DIR*)> names(::fdopendir(dir), ::closedir);
    if (!names) {
        const Failure failure = system_failure(errno);
        ::close(dir);
        return failure;
    }
    const std::string prefix = std::string(journal_suffix) + ".";
    const std::string own = journal_name_of(request.st.st_ino);
    for (;;) {
        errno = 0;
        const dirent* entry = ::readdir(names.get());
        if (entry == nullptr)
            break;
        const std::string_view name = entry->d_name;
        if (!name.starts_with(prefix) || name == own)
            continue;
        const auto look = look_at(request, std::string(name), Attribute::unkept, nullptr);
        if (!look)
            return look.failure();
        if (const Action action = decide(look->facts);
            action.refusal == Refusal::journal_of_another)
            return refusal(action.refusal, request.folder, name);
    }
    if (errno != 0)
        return system_failure(errno);
    return std::nullopt;
}

// Where a record that fits an attribute goes: nothing when it does not,
// or when the file system will not take it there.
Outcome<std::optional<Undo>> store_in_attribute(const Folder& folder, int fd, const Encoded& e)
{
    if (e.size() > attribute_max)
        return {std::nullopt};
    const auto [failure, set] = set_durably(fd, e.bytes());
    if (!failure)
        return {Undo(folder, fd, Undo::Where::attribute)};
    if (set) {
        static_cast<void>(remove_attribute(fd));  // the first failure is the one told
        return *failure;
    }
    // An attribute too large for this file system is "no space" to some of
    // them; the free space was checked before, so it is the journal's turn.
    if (!out_of_reach(failure->err) && failure->err != ENOSPC && failure->err != EDQUOT)
        return *failure;
    return {std::nullopt};
}

// Takes back a journal that the run made but could not mark: the mark, if
// it may be on the disk, goes first (rule 7), and should that fail the
// journal stays where the mark may name it. `marked` is whether the mark
// was set. The failure told is the first one, `why`.
Failure unwind(const Folder& folder, int fd, const JournalFile& journal, bool marked,
               Failure why) noexcept
{
    static_cast<void>(forget(folder, fd, journal, marked, false));
    return why;
}

Outcome<Undo> store_in_journal(const Folder& folder, int fd, const Encoded& e, const Identity& self,
                               bool attributes)
{
    Id id{};
    if (::getrandom(id.data(), id.size(), 0) != static_cast<ssize_t>(id.size()))
        return system_failure(errno);
    const auto start = journal_header(id);
    const std::initializer_list<std::string_view> parts = {{start.data(), start.size()},
                                                           {e.header.data(), e.header.size()},
                                                           e.tail,
                                                           {e.trailer.data(), e.trailer.size()}};
    const auto unguarded = [&](const Failure& failure) {
        return out_of_reach(failure.err) ? Outcome<Undo>(Undo(folder, fd, Undo::Where::nowhere))
                                         : Outcome<Undo>(failure);
    };

    if (!attributes) {
        // No mark can name it: the journal is named after the file, where
        // a recovery through any of its names in the folder looks. A name
        // held there by anything else has already stopped the recovery.
        auto journal = create_journal(folder, journal_name_of(self.ino), parts);
        if (!journal)
            return unguarded(journal.failure());
        return Undo(folder, fd, Undo::Where::journal, std::move(*journal));
    }

    // Another's file may hold the usual name in a folder both may write,
    // or the name be too long; a fresh one beside it, named in the mark,
    // serves as well.
    auto journal = create_journal(folder, journal_name(folder.name()), parts);
    if (!journal && (journal.failure().err == EEXIST || journal.failure().err == ENAMETOOLONG))
        journal = create_journal(folder, journal_name(folder.name(), &id), parts);
    if (!journal)
        return unguarded(journal.failure());
    std::string mark = encode_mark({.id = id, .journal = journal->name});
    if (const auto [failure, set] = set_durably(fd, mark); failure) {
        const Failure why = unwind(folder, fd, *journal, set, *failure);
        return set ? Outcome<Undo>(why) : unguarded(why);
    }
    return Undo(folder, fd, Undo::Where::journal, std::move(*journal), std::move(mark));
}

}  // namespace

Fault Undo::drop() noexcept
{
    const Where where = std::exchange(where_, Where::nowhere);
    if (where == Where::attribute)
        return remove_attribute(fd_);
    if (where != Where::journal)
        return std::nullopt;
    auto failure = forget(*folder_, fd_, journal_, !mark_.empty(), false);
    // Marked again, the journal is not left behind: the next run finds it,
    // repairs the file again to the same bytes, and removes it. Should that
    // fail too, the journal is left, marked by nothing.
    if (failure && !mark_.empty())
        static_cast<void>(set_attribute(fd_, mark_));
    return failure;
}

Outcome<Undo> store(const Folder& folder, int fd, const Loaded& loaded, const Change& change,
                    Attributes attributes)
{
    try {
        const auto self = identity_of(fd, loaded.st);
        if (!self)
            return self.failure();
        const auto head = loaded.text.view().substr(0, change.at);
        const Encoded e = encode({.fs = self->fs,
                                  .ino = self->ino,
                                  .at = change.at,
                                  .head_hash = hash(head),
                                  .tail = change.old});
        const bool kept = attributes == Attributes::kept;
        if (kept) {
            auto in_attribute = store_in_attribute(folder, fd, e);
            if (!in_attribute)
                return in_attribute.failure();
            if (*in_attribute)
                return std::move(**in_attribute);
        }
        return store_in_journal(folder, fd, e, *self, kept);
    } catch (const std::bad_alloc&) {
        return system_failure(ENOMEM);
    }
}

Outcome<Attributes> recover(const Folder& folder, int fd)
{
    try {
        struct stat st {};
        if (::fstat(fd, &st) != 0)
            return system_failure(errno);
        const auto self = identity_of(fd, st);
        if (!self)
            return self.failure();
        const auto attribute = find_attribute(fd);
        if (!attribute)
            return attribute.failure();
        Request request{.folder = folder, .fd = fd, .st = st, .self = *self};
        // From the first byte put back until the record is gone, a stop
        // would leave a record that no longer says what the file holds. A
        // failure leaves the record for the next run.
        const HeldSignals held;
        const Attributes attributes = attribute->kept ? Attributes::kept : Attributes::unkept;
        const auto done = [&](Fault failure) -> Outcome<Attributes> {
            if (failure)
                return *failure;
            return attributes;
        };

        if (!attribute->bytes) {
            // No mark: the journal is named after the file, or, by runs
            // before that, after the name given.
            const Attribute kind = attribute->kept ? Attribute::none : Attribute::unkept;
            for (const std::string& name :
                 {journal_name_of(st.st_ino), journal_name(folder.name())}) {
                const auto look = look_at(request, name, kind, nullptr);
                if (!look)
                    return look.failure();
                const Action action = decide(look->facts);
                if (auto failure = carry_out(action, request, subject(*look, name)))
                    return *failure;
                if (action.restore)
                    return attributes;
            }
            if (kind == Attribute::unkept)
                if (auto failure = told_of_another(request))
                    return *failure;
            return attributes;
        }
        const std::string& bytes = *attribute->bytes;
        if (const auto mark = decode_mark(bytes)) {
            const std::string name(mark->journal);
            const auto look = look_at(request, name, Attribute::mark, &*mark);
            if (!look)
                return look.failure();
            return done(carry_out(decide(look->facts), request, subject(*look, name)));
        }
        if (const auto record = decode(bytes)) {
            const auto fit = request.fit(*record);
            if (!fit)
                return fit.failure();
            const Action action = decide({.attribute = Attribute::record, .fit = *fit});
            return done(
                carry_out(action, request,
                          {.record = &*record, .fit = *fit, .journal = nullptr, .name = {}}));
        }
        return done(
            carry_out(decide({.attribute = Attribute::other}), request,
                      {.record = nullptr, .fit = Left::no, .journal = nullptr, .name = {}}));
    } catch (const std::bad_alloc&) {
        return system_failure(ENOMEM);
    }
}

}  // namespace keytrim
