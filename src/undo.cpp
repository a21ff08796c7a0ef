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

// Failures that say this user may not change the folder (a right, a
// read-only file system).
bool may_not_change(int err) noexcept
{
    return err == EACCES || err == EPERM || err == EROFS;
}

// Failures of a create that say the name cannot be had: held already, or
// too long for the file system.
bool name_unavailable(int err) noexcept
{
    return err == EEXIST || err == ENAMETOOLONG;
}

// Failures that mean the file system cannot keep a record there, or the
// user may not: the next place is tried, and at the last the rewrite goes
// ahead without a record.
bool out_of_reach(int err) noexcept
{
    return unsupported(err) || may_not_change(err) || err == E2BIG || err == ERANGE ||
           err == ENAMETOOLONG || err == ENOENT || err == ENOTDIR;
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
struct [[nodiscard]] Durable {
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
    if (may_stay && failure && may_not_change(failure->err))
        return std::nullopt;
    return failure;
}

// The request's attribute, as it stands: whether the file system keeps
// attributes, and the attribute's bytes, if it has one.
struct Held {
    Attributes attributes = Attributes::kept;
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
            return unsupported(errno)
                       ? Outcome<Held>(Held{.attributes = Attributes::unkept, .bytes = {}})
                       : system_failure(errno);
        std::string bytes(static_cast<std::size_t>(size), '\0');
        const ssize_t n = ::fgetxattr(fd, undo_attribute, bytes.data(), bytes.size());
        if (n >= 0) {
            bytes.resize(static_cast<std::size_t>(n));
            return Held{.attributes = Attributes::kept, .bytes = std::move(bytes)};
        }
        if (errno != ERANGE)  // it grew meanwhile: ask again
            return system_failure(errno);
    }
}

// Whether the journal `journal`, whose record begins `record`, was written
// for the file `self`: its file system, inode and birth. A journal written
// before the birth was kept holds none, and its record the file system's
// f_fsid, or before that its device number: it is tied by the inode number
// alone, which a new file may take once the old one is gone. It is taken
// for this file only where the file system gives no birth to tell them
// apart (there is nothing more to go by, and ramfs, for one, never gives a
// number twice); elsewhere it is another file's.
bool written_for(const Journal& journal, const Header& record, const Identity& self) noexcept
{
    if (record.ino != self.ino)
        return false;
    if (journal.origin)
        return record.fs == self.fs && journal.origin->birth == self.birth;
    return self.birth == 0 && (record.fs == self.fsid || record.fs == self.dev);
}

// The origin of the journal open on `fd`, at `name` in `folder`, written
// for a file of birth `birth`: what it is and where it stands now.
Outcome<Origin> origin_of(const Folder& folder, int fd, std::string_view name, std::uint64_t birth)
{
    struct stat st {};
    struct stat dir {};
    if (::fstat(fd, &st) != 0 || ::fstat(folder.get(), &dir) != 0)
        return system_failure(errno);
    const auto own = identity_of(fd, st);
    if (!own)
        return own.failure();
    const auto place = identity_of(folder.get(), dir);
    if (!place)
        return place.failure();
    return Origin{.birth = birth,
                  .ino = st.st_ino,
                  .own_birth = own->birth,
                  .folder = dir.st_ino,
                  .folder_birth = place->birth,
                  .name = hash(name)};
}

// Whether a journal made as `made` and standing as `now` is the file that
// run made, moved from the folder or the name it was made at. Whoever may
// rename in a folder can take a journal of another user's from it, and
// put it beside another request, which it may fit; a copy is another
// file, as a copy of a folder made after a stopped run holds.
bool moved(const Origin& made, const Origin& now) noexcept
{
    return made.ino == now.ino && made.own_birth == now.own_birth &&
           (made.folder != now.folder || made.folder_birth != now.folder_birth ||
            made.name != now.name);
}

// What a recovery looks at: the request.
struct Request {
    const Folder& folder;
    int fd;
    const struct stat& st;
    const Identity& self;
    Chunks& chunks;  // for the request and each journal in turn
};

// A record found: its header, and its tail, in the attribute's bytes or
// in its journal.
struct Kept {
    Header header;
    Source tail;
};

// Whether the journal open on `fd`, `size` bytes long, that begins as
// `journal` holds a whole, intact record after its header: its header, and
// its tail in the journal. It is read through `chunks`, its holes not at
// all, once they forget the journal read before, whose descriptor number
// this one may have been given.
Outcome<std::optional<Kept>> read_record(int fd, std::uint64_t size, const Journal& journal,
                                         Chunks& chunks)
{
    const auto header = record_header_of(journal, size);
    if (!header)
        return {std::nullopt};
    chunks.forget();
    Hasher sum = checksum_of(*header);
    const std::uint64_t end = journal.tail_at() + header->tail_size;
    if (auto failure = chunks.hash(fd, journal.tail_at(), end, sum))
        return *failure;
    char trailer[Encoded::trailer_size];
    const auto got = read_at(fd, end, trailer);
    if (!got)
        return got.failure();
    if (*got != sizeof trailer || decode_trailer({trailer, sizeof trailer}) != sum.value())
        return {std::nullopt};
    return {Kept{.header = *header, .tail = Source::of(fd, journal.tail_at(), header->tail_size)}};
}

// What stands at one journal's name, as facts, with the record it holds.
struct Look {
    Facts facts;
    Found found;
    std::optional<Kept> record;  // its tail in found's journal
};

Outcome<Look> look_at(Request& request, const std::string& name, Attribute attribute,
                      const Mark* mark, Place place = Place::own)
{
    auto found = read_journal(request.folder, name, request.st);
    if (!found)
        return found.failure();
    Look look{.facts = {.attribute = attribute, .place = place},
              .found = std::move(*found),
              .record = {}};
    Facts& f = look.facts;
    f.stands = look.found.stands;
    if (f.stands != Stands::journal)
        return look;
    // A file system that keeps no modes shows every file with all of them
    // (exfat, ntfs-3g), and its files are all one user's: a torn journal
    // is told there by its name and its bytes alone.
    f.is_private = (look.found.mode & 077) == 0 ||
                   (!request.self.stable && (look.found.mode & 0777) == 0777);
    const int fd = look.found.fd.get();
    char first[journal_tail_at];
    const auto got = read_at(fd, 0, first);
    if (!got)
        return got.failure();
    const std::string_view start(first, *got);
    const auto journal = decode_journal(start);
    if (journal) {
        auto record = read_record(fd, look.found.size, *journal, request.chunks);
        if (!record)
            return record.failure();
        look.record = *record;
    }
    if (!look.record) {
        f.stands = could_be_journal(start) ? Stands::torn : Stands::unknown;
        return look;
    }
    f.stands = Stands::journal;
    // A mark's id ties its journal wherever it stands: moving the journal
    // back beside a request moved without it is a way out.
    if (journal->origin && request.self.stable) {
        const auto now = origin_of(request.folder, fd, name, 0);
        if (!now)
            return now.failure();
        if (mark == nullptr && moved(*journal->origin, *now)) {
            f.stands = Stands::moved;
            return look;
        }
        f.copied = journal->origin->ino != now->ino || journal->origin->own_birth != now->own_birth;
    }
    f.same_id = mark != nullptr && journal->id == mark->id;
    // Where the file's numbers do not outlive a new device, its folder, its
    // name and the bytes (the fit) are what tie it to its journal.
    f.for_this_file = request.self.stable ? written_for(*journal, look.record->header, request.self)
                                          : journal_name_for(name, request.folder.name());
    const auto fits = fit(request.fd, look.record->header, look.record->tail, request.chunks);
    if (!fits)
        return fits.failure();
    f.fit = *fits;
    return look;
}

Failure refusal(Failure::Kind why, const Folder& folder, std::string_view journal)
{
    Failure failure = failure_of(why);
    failure.journal = journal;
    failure.folder = folder.shown();
    return failure;
}

// Puts the file back as it was before the run that wrote `record` (rules
// 5 and 6). A file found repaired is not written, since the repair would
// leave it as it is: it has nothing put back but the flush (rule 6), which
// the run that left it may have been stopped before.
Fault restore(Request& request, const Kept& record, Left fit)
{
    if (fit == Left::repaired)
        return settle(request.fd);
    // A run under a smaller file-size limit than the one that left the
    // record could not put it all back.
    const std::uint64_t at = record.header.at;
    if (!within_size_limit(at + record.tail.size()))
        return system_failure(EFBIG);
    return put_back(request.fd, at, record.tail, record.tail.size(), request.chunks);
}

// What an action works on: the record found, how it fits the file, and
// the journal it was found in, at `name`, if any.
struct Subject {
    const Kept* record = nullptr;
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
    if (action.refusal)
        return refusal(*action.refusal, request.folder, s.name);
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

// Looks at what stands at the journal's name `name`, decides, and carries
// the action out: whether that settles the recovery.
Outcome<bool> act_on(Request& request, const std::string& name, Attribute attribute,
                     const Mark* mark, Place place = Place::own)
{
    const auto look = look_at(request, name, attribute, mark, place);
    if (!look)
        return look.failure();
    const Action action = decide(look->facts);
    if (auto failure = carry_out(action, request, subject(*look, name)))
        return *failure;
    return action.settles();
}

// Without attributes a journal is tied to its file by its file system,
// inode and birth, and named after the inode. A file replaced under its
// name (a copy put back, the new file an editor or rsync writes) is
// another inode, whose run may find a journal of the old one that fits
// it; and this file's own journal may stand at a fresh name, where its
// usual one was held. Every journal's name in the folder is looked at
// (`skip`, already looked at, aside), as the table says of its place;
// the search in a folder the user may not read is left out.
Fault scan(Request& request, const std::string& skip)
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
    const std::string usual = journal_name(request.folder.name());
    for (;;) {
        errno = 0;
        const dirent* entry = ::readdir(names.get());
        if (entry == nullptr)
            break;
        const std::string_view name = entry->d_name;
        if (name == skip || name == usual)
            continue;
        const auto ino = inode_named(name);
        // Where the file's numbers do not last, its journal is named after
        // its name, at a fresh one where that was held or too long.
        const bool after_name = !request.self.stable &&
                                journal_name_for(name, request.folder.name());
        if (!ino && !after_name)
            continue;
        const Place place = after_name                  ? Place::usual
                            : *ino == request.st.st_ino ? Place::own
                                                        : Place::other;
        const auto settled = act_on(request, std::string(name), Attribute::unkept, nullptr, place);
        if (!settled)
            return settled.failure();
        if (*settled)
            return std::nullopt;
    }
    if (errno != 0)
        return system_failure(errno);
    return std::nullopt;
}

// The old tail of `repair`, read into memory.
Outcome<std::string> read_tail(int fd, const Repair& repair)
{
    std::string tail(static_cast<std::size_t>(repair.old_size()), '\0');
    if (const auto got = read_all(fd, repair.at(), tail); !got)
        return got.failure();
    return tail;
}

// A rewrite without a record, which can put the old tail back after a
// failed write only from memory, and so only a tail of up to held_max.
Outcome<Undo> without_record(const Folder& folder, int fd, const Repair& repair, std::string& small)
{
    if (repair.old_size() > held_max)
        return failure_of(Failure::Kind::no_record);
    if (small.size() == repair.old_size())
        return Undo(folder, fd, Undo::Where::nowhere, std::move(small));
    auto tail = read_tail(fd, repair);
    if (!tail)
        return tail.failure();
    return Undo(folder, fd, Undo::Where::nowhere, std::move(*tail));
}

// Where a record that fits an attribute goes: nothing when it does not,
// or when the file system will not take it there.
bool fits_attribute(const Repair& repair) noexcept
{
    return Encoded::size_of(repair.old_size()) <= attribute_max;
}

Outcome<std::optional<Undo>> store_in_attribute(const Folder& folder, int fd, const Repair& repair,
                                                std::string& tail)
{
    if (!fits_attribute(repair))
        return {std::nullopt};
    const Encoded e = encode(Record(repair.header, tail));
    const auto [failure, set] = set_durably(fd, e.bytes());
    if (!failure)
        return {Undo(folder, fd, Undo::Where::attribute, std::move(tail))};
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

// The journal of one rewrite in the making, with the id of that rewrite.
class Making {
public:
    Making(const Folder& folder, int fd, const Repair& repair, std::string& small,
           Chunks& chunks) noexcept
        : folder_(folder), fd_(fd), repair_(repair), small_(small), chunks_(chunks)
    {
    }

    Fault draw_id() noexcept
    {
        if (::getrandom(id_.data(), id_.size(), 0) != static_cast<ssize_t>(id_.size()))
            return system_failure(errno);
        return std::nullopt;
    }

    // Creates the journal at `named(nullptr)`, or, where that name is held
    // or too long, at the fresh name `named(&id)`.
    template <typename Named>
    Outcome<JournalFile> create(Named named)
    {
        auto first = create_at(named(nullptr));
        if (!first && name_unavailable(first.failure().err))
            return create_at(named(&id_));
        return first;
    }

    // Where a journal cannot be had for lack of support or of rights, the
    // rewrite goes ahead without a record; any other failure is the run's.
    Outcome<Undo> unguarded(const Failure& failure)
    {
        return out_of_reach(failure.err) ? without_record(folder_, fd_, repair_, small_)
                                         : Outcome<Undo>(failure);
    }

    Undo undo(JournalFile journal, std::string mark) noexcept
    {
        return {folder_, fd_, std::move(journal), repair_.old_size(), std::move(mark)};
    }

    const Id& id() const noexcept { return id_; }

private:
    Outcome<JournalFile> create_at(std::string name)
    {
        const auto fill = [&, name](int journal) { return this->fill(journal, name); };
        return create_journal(folder_, std::move(name), fill);
    }

    // The journal's header and the record's, the old tail copied from the
    // request, and the trailer: the checksum that the survey of the
    // request took.
    Fault fill(int journal, const std::string& name) noexcept
    {
        const auto origin = origin_of(folder_, journal, name, repair_.birth);
        if (!origin)
            return origin.failure();
        const auto start = journal_header(id_, *origin);
        const auto header = encode_header(repair_.header);
        const auto trailer = encode_trailer(repair_.checksum);
        if (auto failure = write_at(journal, {start.data(), start.size()}, 0).failure)
            return failure;
        if (auto failure = write_at(journal, {header.data(), header.size()},
                                    static_cast<off_t>(journal_header_size))
                               .failure)
            return failure;
        if (auto failure = copy_range(fd_, repair_.at(), journal, journal_tail_at,
                                      repair_.old_size(), chunks_))
            return failure;
        return write_at(journal, {trailer.data(), trailer.size()},
                        static_cast<off_t>(journal_tail_at + repair_.old_size()))
            .failure;
    }

    const Folder& folder_;
    int fd_;
    const Repair& repair_;
    std::string& small_;
    Chunks& chunks_;
    Id id_{};
};

// Without attributes no mark can name the journal: it is named after the
// file, where a recovery through any of its names in the folder looks, or,
// where its number does not outlive a new device, after its name. A name
// held there by a file of a user who could write the request has stopped
// the recovery; one held by another user's, or taken meanwhile, leaves a
// fresh one, which the recovery finds.
Outcome<Undo> store_unmarked(Making& making, const Folder& folder, int fd, const Repair& repair)
{
    // A run through a name of the file in another folder (a hard link)
    // would not find a journal here, and would repair half-written bytes:
    // such a file is refused before anything is written.
    struct stat st {};
    if (::fstat(fd, &st) != 0)
        return system_failure(errno);
    if (st.st_nlink > 1)
        return failure_of(Failure::Kind::many_names);
    auto journal = making.create([&](const Id* fresh) {
        return repair.stable ? journal_name_of(repair.header.ino, fresh)
                             : journal_name(folder.name(), fresh);
    });
    if (!journal)
        return making.unguarded(journal.failure());
    return making.undo(std::move(*journal), {});
}

// With attributes the journal has the usual name, or, where another's
// file holds it in a folder both may write or the name is too long, a
// fresh one beside it, and the mark, set durably, names it.
Outcome<Undo> store_marked(Making& making, const Folder& folder, int fd)
{
    auto journal =
        making.create([&](const Id* fresh) { return journal_name(folder.name(), fresh); });
    if (!journal)
        return making.unguarded(journal.failure());
    std::string mark = encode_mark({.id = making.id(), .journal = journal->name});
    if (const auto [failure, set] = set_durably(fd, mark); failure) {
        const Failure why = unwind(folder, fd, *journal, set, *failure);
        return set ? Outcome<Undo>(why) : making.unguarded(why);
    }
    return making.undo(std::move(*journal), std::move(mark));
}

Outcome<Undo> store_in_journal(const Folder& folder, int fd, const Repair& repair,
                               std::string& small, Attributes attributes, Chunks& chunks)
{
    Making making(folder, fd, repair, small, chunks);
    if (auto failure = making.draw_id())
        return *failure;
    return attributes == Attributes::unkept ? store_unmarked(making, folder, fd, repair)
                                            : store_marked(making, folder, fd);
}

// No mark: the journal is named after the file, or, by runs before that,
// after the name given; without attributes, it may stand at a fresh name,
// and another file's may fit this one. Each place in turn, until one
// settles it.
Fault act_on_places(Request& request, Attributes attributes)
{
    const Attribute kind = attributes == Attributes::kept ? Attribute::none : Attribute::unkept;
    const std::string own = journal_name_of(request.st.st_ino);
    for (const Place place : places(kind)) {
        if (place == Place::other) {
            if (auto failure = scan(request, own))
                return failure;
            continue;
        }
        const std::string name = place == Place::own ? own : journal_name(request.folder.name());
        const auto settled = act_on(request, name, kind, nullptr, place);
        if (!settled)
            return settled.failure();
        if (*settled)
            break;
    }
    return std::nullopt;
}

// Acts on what the request's attribute holds: nothing, a mark, a record,
// or anything else.
Fault act_on_attribute(Request& request, const Held& attribute)
{
    if (!attribute.bytes)
        return act_on_places(request, attribute.attributes);
    const std::string& bytes = *attribute.bytes;
    if (const auto mark = decode_mark(bytes)) {
        const auto settled = act_on(request, std::string(mark->journal), Attribute::mark, &*mark);
        return settled ? Fault{} : Fault{settled.failure()};
    }
    if (const auto record = decode(bytes)) {
        const Kept kept{.header = record->header, .tail = Source::of(record->tail)};
        const auto fits = fit(request.fd, kept.header, kept.tail, request.chunks);
        if (!fits)
            return fits.failure();
        const Action action = decide({.attribute = Attribute::record, .fit = *fits});
        return carry_out(action, request,
                         {.record = &kept, .fit = *fits, .journal = nullptr, .name = {}});
    }
    return carry_out(decide({.attribute = Attribute::other}), request,
                     {.record = nullptr, .fit = Left::no, .journal = nullptr, .name = {}});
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

Outcome<Source> Undo::old()
{
    if (where_ != Where::journal)
        return Source::of(held_);
    if (!journal_fd_) {
        auto opened = reopen_journal(*folder_, journal_);
        if (!opened)
            return opened.failure();
        journal_fd_.emplace(std::move(*opened));
    }
    return Source::of(journal_fd_->get(), journal_tail_at, tail_);
}

Outcome<std::optional<std::string>> small_tail(int fd, const Repair& repair)
{
    return memory_checked([&]() -> Outcome<std::optional<std::string>> {
        if (!fits_attribute(repair))
            return {std::nullopt};
        auto tail = read_tail(fd, repair);
        if (!tail)
            return tail.failure();
        return {std::move(*tail)};
    });
}

Outcome<Undo> store(const Folder& folder, int fd, const Repair& repair, std::string small,
                    Attributes attributes, Chunks& chunks)
{
    return memory_checked([&]() -> Outcome<Undo> {
        if (attributes == Attributes::kept) {
            auto in_attribute = store_in_attribute(folder, fd, repair, small);
            if (!in_attribute)
                return in_attribute.failure();
            if (*in_attribute)
                return std::move(**in_attribute);
        }
        return store_in_journal(folder, fd, repair, small, attributes, chunks);
    });
}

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
        Request request{.folder = folder, .fd = fd, .st = st, .self = *self, .chunks = *chunks};
        // From the first byte put back until the record is gone, a stop
        // would leave a record that no longer says what the file holds. A
        // failure leaves the record for the next run.
        const HeldSignals held;
        if (auto failure = act_on_attribute(request, *attribute))
            return *failure;
        return Recovered{.attributes = attribute->attributes, .self = *self};
    });
}

}  // namespace keytrim
