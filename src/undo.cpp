// The undo record on the disk: storing it before the rewrite, removing it
// after, and putting back a file that a run stopped in between left half
// rewritten. What is done with a journal file itself is journal.cpp's.
#include "undo.hpp"

#include "journal.hpp"

#include <array>
#include <cerrno>
#include <initializer_list>
#include <new>
#include <string_view>

#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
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

std::optional<Failure> set_attribute(int fd, std::string_view bytes) noexcept
{
    return checked(::fsetxattr(fd, undo_attribute, bytes.data(), bytes.size(), 0));
}

std::optional<Failure> remove_attribute(int fd) noexcept
{
    if (::fremovexattr(fd, undo_attribute) != 0 && errno != ENODATA)
        return system_failure(errno);
    return std::nullopt;
}

// The request's attribute: its bytes, empty when there is none, or nothing
// when the file system keeps no attributes, or not for this user.
Outcome<std::optional<std::string>> find_attribute(int fd)
{
    for (;;) {
        const ssize_t size = ::fgetxattr(fd, undo_attribute, nullptr, 0);
        if (size < 0 && errno == ENODATA)
            return {std::string()};
        if (size < 0)
            return out_of_reach(errno) ? Outcome<std::optional<std::string>>(std::nullopt)
                                       : system_failure(errno);
        std::string bytes(static_cast<std::size_t>(size), '\0');
        const ssize_t n = ::fgetxattr(fd, undo_attribute, bytes.data(), bytes.size());
        if (n >= 0) {
            bytes.resize(static_cast<std::size_t>(n));
            return {std::move(bytes)};
        }
        if (errno != ERANGE)  // it grew meanwhile: ask again
            return system_failure(errno);
    }
}

// Puts the file back as it was before the run that wrote `record`, if the
// file is in a state that run could have left (rule 5): whether it was. A
// record that does not fit is stale, and the file is left alone; so is one
// already repaired, which the repair would leave as it is.
Outcome<bool> undo_rewrite(int fd, const Record& record)
{
    const auto file = load(fd);
    if (!file)
        return file.failure();
    const auto now = file->text.view();
    const Left left = left_by(record, now);
    if (left == Left::no)
        return false;
    // Rule 6 holds for a file found repaired too: a run stopped before its
    // last flush may have left the repaired bytes in memory alone.
    if (left == Left::repaired) {
        if (auto failure = checked(::fsync(fd)))
            return *failure;
        return true;
    }
    // A run under a smaller file-size limit than the one that left the
    // record could not put it all back.
    if (!within_size_limit(record.at + record.tail.size()))
        return system_failure(EFBIG);
    if (auto failure = put_back(fd, static_cast<off_t>(record.at), record.tail,
                                now.substr(record.at)))
        return *failure;
    return true;
}

// Once a recovery has put the file back, made it durable and dropped its
// mark, the journal is needed no more: one that this user may no longer
// remove (a folder made read-only since) is left behind, as a crash would
// leave it, rather than stop every run from now on.
std::optional<Failure> left_behind(std::optional<Failure> removal) noexcept
{
    if (removal && (removal->err == EACCES || removal->err == EPERM || removal->err == EROFS))
        return std::nullopt;
    return removal;
}

// Whether `record` was written for the file that fstat describes as `st`.
bool written_for(const Record& record, const struct stat& st) noexcept
{
    return record.dev == st.st_dev && record.ino == st.st_ino;
}

Failure needs_journal(Failure::Kind kind, std::string_view journal)
{
    return Failure{.kind = kind,
                   .err = kind == Failure::Kind::journal_unreadable ? EACCES : ENOENT,
                   .journal = std::string(journal)};
}

// A file marked for a journal is never repaired without it: the journal
// must be this rewrite's (the mark's id), and it is removed only by a run
// on the file it was written for (its device and inode). A run on a copy
// puts the copy back, drops the copy's mark and leaves the journal.
std::optional<Failure> recover_marked(int dir, int fd, const struct stat& st, const Mark& mark)
{
    const auto found = read_journal(dir, std::string(mark.journal), st);
    if (!found)
        return found.failure();
    const auto journal = found->what == Found::What::journal ? decode_journal(found->bytes)
                                                             : std::nullopt;
    const auto record = journal && journal->id == mark.id ? decode(journal->record) : std::nullopt;
    if (!record)
        return needs_journal(found->what == Found::What::foreign ? Failure::Kind::journal_unreadable
                                                                 : Failure::Kind::journal_missing,
                             mark.journal);
    if (const auto undone = undo_rewrite(fd, *record); !undone)
        return undone.failure();
    // Rule 7: the mark goes, durably, before its journal.
    if (auto failure = remove_attribute(fd))
        return failure;
    if (!written_for(*record, st))
        return std::nullopt;
    if (auto failure = checked(::fsync(fd)))
        return failure;
    return left_behind(remove_journal(dir, found->file));
}

// A file without a mark may still have a journal at its usual name.
//
// Where the file system keeps no attributes, that is where its journal is,
// found by that name alone: a whole record that fits is put back, and the
// journal removed then, as is one that is not a whole record but looks torn
// by a power cut before its flush; anything else at the name but this
// user's own journal stops the run, since it may be another user's record,
// and going on without it could lose a request.
//
// Else no record is needed from it, and nothing there stops the run (but a
// failed call, which is reported like any other). It may be the journal of
// a run on this file stopped before it marked the file, or after it dropped
// the mark, or the journal of the request this file was copied from without
// its attributes (a backup put back, say). A whole record that fits is put
// back all the same: whatever file it is, putting back and repairing gives
// what repairing the request it was written for gives. The journal goes if
// it was written for this very file; one torn before its flush, which no
// mark can name (rule 2), goes if it is private, as a journal is made.
std::optional<Failure> recover_beside(const Folder& folder, int fd, const struct stat& st,
                                      bool attributes)
{
    const auto found = read_journal(folder.get(), journal_name(folder.name()), st);
    if (!found)
        return found.failure();
    if (found->what == Found::What::none || (attributes && found->what != Found::What::journal))
        return std::nullopt;
    if (found->what != Found::What::journal)
        return system_failure(EEXIST);
    const auto journal = decode_journal(found->bytes);
    const auto record = journal ? decode(journal->record) : std::nullopt;
    if (!record) {
        if (!could_be_journal(found->bytes))
            return attributes ? std::nullopt : std::optional(system_failure(EEXIST));
        if (attributes && (found->mode & 077) != 0)
            return std::nullopt;
        return remove_journal(folder.get(), found->file);
    }
    const auto undone = undo_rewrite(fd, *record);
    if (!undone)
        return undone.failure();
    const bool own = written_for(*record, st);
    if (attributes && !own)
        return std::nullopt;
    // Without attributes the usual name is the only one, and a journal
    // that fits nothing here and was written for another file is that
    // file's: this run can keep no record beside it.
    if (!attributes && !own && !*undone)
        return system_failure(EEXIST);
    return left_behind(remove_journal(folder.get(), found->file));
}

}  // namespace

std::optional<Failure> Undo::drop() noexcept
{
    const Where where = std::exchange(where_, Where::nowhere);
    if (where == Where::attribute)
        return remove_attribute(fd_);
    if (where != Where::journal)
        return std::nullopt;
    if (mark_.empty())
        return remove_journal(dir_, journal_);
    // Rule 7: the mark goes, durably, before its journal, so that no mark
    // is ever left naming a journal that is gone.
    if (auto failure = remove_attribute(fd_))
        return failure;
    if (auto failure = checked(::fsync(fd_)))
        return failure;
    auto failure = remove_journal(dir_, journal_);
    // Marked again, the journal is not left behind: the next run finds it,
    // repairs the file again to the same bytes, and removes it. Should that
    // fail too, the journal is left, marked by nothing.
    if (failure)
        static_cast<void>(set_attribute(fd_, mark_));
    return failure;
}

std::uint64_t record_size(const Change& change) noexcept
{
    return journal_header_size + Encoded::header_size + change.old.size() + Encoded::trailer_size;
}

Outcome<Undo> store(const Folder& folder, int fd, const Loaded& loaded, const Change& change)
{
    try {
        const auto head = loaded.text.view().substr(0, change.at);
        const Encoded e = encode({.dev = loaded.st.st_dev,
                                  .ino = loaded.st.st_ino,
                                  .at = change.at,
                                  .head_hash = hash(head),
                                  .tail = change.old});
        const std::string_view header(e.header.data(), e.header.size());
        const std::string_view trailer(e.trailer.data(), e.trailer.size());
        if (size(e) <= attribute_max) {
            std::string bytes;
            bytes.reserve(size(e));
            bytes.append(header).append(e.tail).append(trailer);
            const auto failure = set_attribute(fd, bytes);
            if (!failure) {
                // Rule 1: flushing the file takes its attribute to the disk.
                if (auto flushed = checked(::fsync(fd))) {
                    ::fremovexattr(fd, undo_attribute);
                    return *flushed;
                }
                return Undo(fd, folder.get(), Undo::Where::attribute);
            }
            // An attribute too large for this file system is "no space"
            // to some of them; the free space was checked before, so it is
            // the journal's turn.
            if (!out_of_reach(failure->err) && failure->err != ENOSPC && failure->err != EDQUOT)
                return *failure;
        }

        Id id{};
        if (::getrandom(id.data(), id.size(), 0) != static_cast<ssize_t>(id.size()))
            return system_failure(errno);
        const auto journal_start = journal_header(id);
        const std::initializer_list<std::string_view> parts = {
            {journal_start.data(), journal_start.size()}, header, e.tail, trailer};
        // Another's file may hold the usual name in a folder both may
        // write, or the name be too long; a fresh one beside it, named in
        // the mark, serves as well.
        auto journal = create_journal(folder.get(), journal_name(folder.name()), parts);
        const int usual_err = journal ? 0 : journal.failure().err;
        if (usual_err == EEXIST || usual_err == ENAMETOOLONG)
            journal = create_journal(folder.get(), journal_name(folder.name(), &id), parts);
        if (!journal)
            return out_of_reach(journal.failure().err)
                       ? Undo(fd, folder.get(), Undo::Where::nowhere)
                       : Outcome<Undo>(journal.failure());

        std::string mark = encode_mark({.id = id, .journal = journal->name});
        auto marked = set_attribute(fd, mark);
        const auto readable = [fd] {
            const auto attribute = find_attribute(fd);
            return !attribute || *attribute;
        };
        if (marked && unsupported(marked->err) && usual_err == 0 && !readable()) {
            // No attributes here, as a recovery will find too: the journal
            // is found by its usual name, which rule 2 has put on the disk.
            return Undo(fd, folder.get(), Undo::Where::journal, std::move(*journal));
        }
        // Rule 1: the mark is on the disk before the first write.
        if (!marked) {
            marked = checked(::fsync(fd));
            // Rule 7 here too: the journal goes only once its mark is gone
            // from the disk, else it stays where the mark may name it.
            if (marked && (::fremovexattr(fd, undo_attribute) != 0 || ::fsync(fd) != 0))
                return *marked;
        }
        if (marked) {
            static_cast<void>(remove_journal(folder.get(), *journal));  // never marked: its own
            if (unsupported(marked->err) && usual_err == EEXIST)
                return system_failure(EEXIST);  // the usual name is taken, and no mark can say so
            if (out_of_reach(marked->err))
                return Undo(fd, folder.get(), Undo::Where::nowhere);
            return *marked;
        }
        return Undo(fd, folder.get(), Undo::Where::journal, std::move(*journal), std::move(mark));
    } catch (const std::bad_alloc&) {
        return system_failure(ENOMEM);
    }
}

std::optional<Failure> recover(const Folder& folder, int fd)
{
    try {
        struct stat st {};
        if (::fstat(fd, &st) != 0)
            return system_failure(errno);
        if (!S_ISREG(st.st_mode))
            return std::nullopt;  // loading refuses it

        const auto attribute = find_attribute(fd);
        if (!attribute)
            return attribute.failure();
        // From the first byte put back until the record is gone, a stop
        // would leave a record that no longer says what the file holds. A
        // failure leaves the record for the next run.
        const HeldSignals held;
        if (!*attribute || (*attribute)->empty())
            return recover_beside(folder, fd, st, *attribute != std::nullopt);
        const std::string& bytes = **attribute;
        if (const auto mark = decode_mark(bytes))
            return recover_marked(folder.get(), fd, st, *mark);
        // The record itself, set in one call: what is not one is stale.
        if (const auto record = decode(bytes))
            if (const auto undone = undo_rewrite(fd, *record); !undone)
                return undone.failure();
        return remove_attribute(fd);
    } catch (const std::bad_alloc&) {
        return system_failure(ENOMEM);
    }
}

}  // namespace keytrim
