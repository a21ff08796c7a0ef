// The undo record on the disk: storing it before the rewrite and removing
// it after, or once a recovery has acted on it. What is done with a
// journal file itself is journal.cpp's.
#include "undo.hpp"

#include "journal.hpp"

#include <array>
#include <cerrno>
#include <initializer_list>
#include <string_view>

#include <sys/random.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

namespace keytrim {
namespace {

// The largest tail a rewrite without a record holds in memory for a
// put-back.
constexpr std::uint64_t memory_max = std::uint64_t{4} << 20;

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

// Failures that say the file system, or the user's quota on it, has no
// room for what was asked.
bool out_of_space(int err) noexcept
{
    return err == ENOSPC || err == EDQUOT;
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

// Rule 1: the record, or the mark, is on the disk before the first write;
// flushing the file takes its attribute there. Setting it gives the file
// a change time of its own, after which no look could tell another
// program's change made before it at the same size with its modification
// time set back (cp -p, touch -r): right before the set the file must
// still look as it was loaded, `loaded`, and the look right after it,
// `seen`, is the one the rewrite's watch compares the file with. On a
// failure, `set` says whether the attribute was set all the same, and
// must be taken back.
struct [[nodiscard]] Durable {
    Fault failure;
    bool set = false;
    struct stat seen {};
};

Durable set_durably(int fd, std::string_view bytes, const struct stat& loaded) noexcept
{
    struct stat now {};
    if (::fstat(fd, &now) != 0)
        return {.failure = system_failure(errno)};
    if (!same_look(now, loaded))
        return {.failure = failure_of(Failure::Kind::changed)};
    if (auto failure = set_attribute(fd, bytes))
        return {.failure = failure, .set = false};
    if (::fstat(fd, &now) != 0)
        return {.failure = system_failure(errno), .set = true};
    return {.failure = flush(fd), .set = true, .seen = now};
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
// failed write only from memory, and so only a tail of up to memory_max.
Outcome<Undo> without_record(const Folder& folder, int fd, const Repair& repair,
                             std::optional<std::string>& small)
{
    if (repair.old_size() > memory_max)
        return failure_of(Failure::Kind::no_record);
    if (small && small->size() == repair.old_size())
        return Undo(folder, fd, Undo::Where::nowhere, std::move(*small));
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

// Whether the request's attribute reads back as `bytes`, the record just
// set and flushed.
Outcome<bool> reads_back(int fd, std::string_view bytes)
{
    std::string got(bytes.size() + 1, '\0');
    const ssize_t n = ::fgetxattr(fd, undo_attribute, got.data(), got.size());
    if (n < 0 && errno != ERANGE)
        return system_failure(errno);
    return n >= 0 && std::string_view(got.data(), static_cast<std::size_t>(n)) == bytes;
}

Outcome<std::optional<Undo>> store_in_attribute(const Folder& folder, int fd, const Repair& repair,
                                                std::optional<std::string>& small,
                                                const struct stat& loaded)
{
    if (!small || !fits_attribute(repair))
        return {std::nullopt};
    std::string& tail = *small;
    const Encoded e = encode(Record(repair.header, tail));
    const auto [failure, set, seen] = set_durably(fd, e.bytes(), loaded);
    if (!failure) {
        // The record is trusted once it reads back as it was written.
        const auto kept = reads_back(fd, e.bytes());
        if (kept && *kept)
            return {Undo(folder, fd, Undo::Where::attribute, std::move(tail)).seen_as(seen)};
        static_cast<void>(remove_attribute(fd));  // the first failure is the one told
        return kept ? failure_of(Failure::Kind::record_not_kept) : kept.failure();
    }
    if (set) {
        static_cast<void>(remove_attribute(fd));  // the first failure is the one told
        return *failure;
    }
    // An attribute too large for this file system is "no space" to some of
    // them; the free space was checked before, so it is the journal's turn.
    if (!out_of_reach(failure->err) && !out_of_space(failure->err))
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
    static_cast<void>(remove_journal_record(folder, fd, journal, marked, false));
    return why;
}

// The journal of one rewrite in the making, with the id of that rewrite.
class Making {
public:
    Making(const Folder& folder, int fd, const Repair& repair, std::optional<std::string>& small,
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
    // or too long, at the fresh name `named(&id)`, and fills it. Where none
    // can be created for lack of support or of rights, there is none, and
    // the rewrite goes ahead without a record. Once one is made, a record
    // is begun, and it is never given up for a rewrite without one: any
    // failure from then on is the run's, the journal removed again.
    template <typename Named>
    Outcome<std::optional<JournalFile>> create(Named named)
    {
        std::string name = named(nullptr);
        auto made = [&] {
            auto first = create_journal(folder_, name);
            if (first || !name_unavailable(first.failure().err))
                return first;
            name = named(&id_);
            return create_journal(folder_, name);
        }();
        if (!made && out_of_reach(made.failure().err))
            return {std::nullopt};
        if (!made)
            return made.failure();
        auto journal = complete_journal(folder_, std::move(*made),
                                        [&](int fd) { return fill(fd, name); });
        if (!journal)
            return journal.failure();
        return {std::move(*journal)};
    }

    // The rewrite without a record, where none can be had.
    Outcome<Undo> unguarded() { return without_record(folder_, fd_, repair_, small_); }

    Undo undo(JournalFile journal, std::string mark) noexcept
    {
        return {folder_, fd_, std::move(journal), repair_.old_size(), std::move(mark)};
    }

    // Whether the journal `journal` reads back, as its file system keeps it,
    // as it was written: the id of this rewrite, the record's header, and a
    // tail and trailer that agree, the checksum that the survey took.
    Fault read_back(const JournalFile& journal)
    {
        auto opened = reopen_journal(folder_, journal);
        if (!opened)
            return opened.failure();
        const int fd = opened->get();
        drop_cached(fd);
        struct stat st {};
        if (::fstat(fd, &st) != 0)
            return system_failure(errno);
        const auto read = read_whole_journal(fd, static_cast<std::uint64_t>(st.st_size), chunks_);
        chunks_.forget();  // the journal's descriptor number goes to the next file opened
        if (!read)
            return read.failure();
        if (!read->journal || read->journal->id != id_ || !read->record ||
            read->record->header != repair_.header)
            return failure_of(Failure::Kind::record_not_kept);
        return std::nullopt;
    }

    const Id& id() const noexcept { return id_; }

private:
    // The journal's bytes, where it stands now as `name`.
    Fault fill(int journal, const std::string& name) noexcept
    {
        const auto origin = origin_of(folder_, journal, name, repair_.self.birth);
        if (!origin)
            return origin.failure();
        return fill_journal(journal, id_, *origin, repair_.header, fd_, repair_.checksum, chunks_);
    }

    const Folder& folder_;
    int fd_;
    const Repair& repair_;
    std::optional<std::string>& small_;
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
        return repair.self.stable ? journal_name_of(repair.header.ino, fresh)
                                  : journal_name(folder.name(), fresh);
    });
    if (!journal)
        return journal.failure();
    if (!*journal)
        return making.unguarded();
    if (auto failure = making.read_back(**journal))
        return unwind(folder, fd, **journal, false, *failure);
    return making.undo(std::move(**journal), {});
}

// With attributes the journal has the usual name, or, where another's
// file holds it in a folder both may write or the name is too long, a
// fresh one beside it, and the mark, set durably, names it.
Outcome<Undo> store_marked(Making& making, const Folder& folder, int fd, const struct stat& loaded)
{
    auto journal =
        making.create([&](const Id* fresh) { return journal_name(folder.name(), fresh); });
    if (!journal)
        return journal.failure();
    if (!*journal)
        return making.unguarded();
    if (auto failure = making.read_back(**journal))
        return unwind(folder, fd, **journal, false, *failure);
    std::string mark = encode_mark({.id = making.id(), .journal = (*journal)->name});
    const auto [failure, set, seen] = set_durably(fd, mark, loaded);
    // A mark the file system will not take, or this user may not set,
    // leaves no record to be had: a journal without a mark is none where
    // attributes are kept. Any other failure is the run's.
    if (failure) {
        const Failure why = unwind(folder, fd, **journal, set, *failure);
        return set || !out_of_reach(why.err) ? Outcome<Undo>(why) : making.unguarded();
    }
    return making.undo(std::move(**journal), std::move(mark)).seen_as(seen);
}

Outcome<Undo> store_in_journal(const Folder& folder, int fd, const Repair& repair,
                               std::optional<std::string>& small, Attributes attributes,
                               Chunks& chunks, const struct stat& loaded)
{
    Making making(folder, fd, repair, small, chunks);
    if (auto failure = making.draw_id())
        return *failure;
    return attributes == Attributes::unkept ? store_unmarked(making, folder, fd, repair)
                                            : store_marked(making, folder, fd, loaded);
}

}  // namespace

Fault remove_attribute(int fd) noexcept
{
    if (::fremovexattr(fd, undo_attribute) != 0 && errno != ENODATA)
        return system_failure(errno);
    return std::nullopt;
}

// Rule 7: the mark goes, flushed, before its journal, so that no mark is
// ever left naming a journal that is gone; a journal left without its mark
// harms no one. Once a recovery has put the file back, a journal that this
// user may no longer remove (a folder made read-only since) `may_stay`,
// as a crash would leave it, rather than stop every run from now on.
Fault remove_journal_record(const Folder& folder, int fd, const JournalFile& journal, bool marked,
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

Fault Undo::drop() noexcept
{
    const Where where = std::exchange(where_, Where::nowhere);
    if (where == Where::attribute)
        return remove_attribute(fd_);
    if (where != Where::journal)
        return std::nullopt;
    auto failure = remove_journal_record(*folder_, fd_, journal_, !mark_.empty(), false);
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
        return Source::of(in_memory_);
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

Outcome<Undo> store(const Folder& folder, int fd, const Repair& repair,
                    std::optional<std::string> small, Attributes attributes, Chunks& chunks,
                    const struct stat& loaded)
{
    return memory_checked([&]() -> Outcome<Undo> {
        // A FUSE driver may show the attributes it keeps at one mount and
        // hide them at the next (ntfs-3g's streams_interface): there the
        // record is always a journal, which a hidden mark still leaves on
        // the medium.
        if (attributes == Attributes::kept && !on_fuse(fd)) {
            auto in_attribute = store_in_attribute(folder, fd, repair, small, loaded);
            if (!in_attribute)
                return in_attribute.failure();
            if (*in_attribute)
                return std::move(**in_attribute);
        }
        return store_in_journal(folder, fd, repair, small, attributes, chunks, loaded);
    });
}

}  // namespace keytrim
