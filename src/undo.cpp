// The undo record on the disk: storing it before the rewrite, removing it
// after, and putting back a file that a run stopped in between left half
// rewritten. docs/DESIGN.md gives the order of the steps and why each
// flush stands where it does.
#include "undo.hpp"

#include "record.hpp"

#include <cerrno>
#include <cstdlib>
#include <memory>
#include <new>
#include <string_view>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

namespace keytrim {
namespace {

// The largest value an extended attribute can hold on Linux.
constexpr std::size_t attribute_max = std::size_t{64} << 10;

// Failures that mean the file system cannot keep a record there, or the
// user may not: the next place is tried, and at the last the rewrite goes
// ahead without a record.
bool out_of_reach(int err) noexcept
{
    return err == ENOTSUP || err == EOPNOTSUPP || err == EPERM || err == EACCES || err == EROFS ||
           err == E2BIG || err == ERANGE || err == ENAMETOOLONG || err == ENOENT || err == ENOTDIR;
}

std::string_view directory_of(std::string_view path) noexcept
{
    const auto slash = path.rfind('/');
    if (slash == std::string_view::npos)
        return ".";
    return slash == 0 ? "/" : path.substr(0, slash);
}

// Sets the record as the file's attribute. 0, or the errno that kept it
// from there.
int set_attribute(int fd, const Encoded& e)
{
    std::string bytes;
    bytes.reserve(size(e));
    bytes.append(e.header.data(), e.header.size());
    bytes.append(e.tail);
    bytes.append(e.trailer.data(), e.trailer.size());
    return ::fsetxattr(fd, undo_attribute, bytes.data(), bytes.size(), 0) == 0 ? 0 : errno;
}

// Creates the journal, never over an existing file, writes the record to
// it and flushes it and then its folder, so that both its bytes and its
// name are on the disk. 0, or the errno that kept it from there.
int store_journal(const std::string& journal, const Encoded& e)
{
    const std::string dir(directory_of(journal));
    const Descriptor folder{::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)};
    if (folder.get() < 0)
        return errno;
    Descriptor file{::open(journal.c_str(),
                           O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC, 0600)};
    if (file.get() < 0)
        return errno;
    const auto header = static_cast<off_t>(e.header.size());
    const auto tail = static_cast<off_t>(e.tail.size());
    int err = 0;
    for (const auto& [bytes, at] :
         {std::pair{std::string_view(e.header.data(), e.header.size()), off_t{0}},
          std::pair{e.tail, header},
          std::pair{std::string_view(e.trailer.data(), e.trailer.size()), header + tail}})
        if (const auto failure = write_at(file.get(), bytes, at).failure; failure && err == 0)
            err = failure->err;
    if (err == 0 && ::fsync(file.get()) != 0)
        err = errno;
    if (err == 0)
        if (const auto failure = file.close())
            err = failure->err;
    if (err == 0 && ::fsync(folder.get()) != 0 && errno != EINVAL)
        err = errno;
    if (err != 0)
        ::unlink(journal.c_str());
    return err;
}

// The record kept as the file's attribute, empty if there is none.
Outcome<std::string> find_attribute(int fd)
{
    for (;;) {
        const ssize_t size = ::fgetxattr(fd, undo_attribute, nullptr, 0);
        if (size < 0)
            return errno == ENODATA || out_of_reach(errno) ? Outcome<std::string>(std::string())
                                                           : system_failure(errno);
        std::string bytes(static_cast<std::size_t>(size), '\0');
        const ssize_t n = ::fgetxattr(fd, undo_attribute, bytes.data(), bytes.size());
        if (n >= 0) {
            bytes.resize(static_cast<std::size_t>(n));
            return bytes;
        }
        if (errno != ERANGE)  // it grew meanwhile: ask again
            return system_failure(errno);
    }
}

// The bytes of the journal, or nothing if there is none. A journal is
// taken only from a regular file of one link that the user owns, since a
// folder may be writable by others; anything else under its name fails
// with EEXIST, for it may be another user's journal, which this user cannot
// read, and a run that went on without it could lose a request. So does
// the request itself under that name. What the journal holds is judged by
// put_back.
Outcome<std::optional<std::string>> find_journal(const std::string& journal,
                                                 const struct stat& request)
{
    const Descriptor file{
        ::open(journal.c_str(), O_RDONLY | O_NOFOLLOW | O_NOCTTY | O_NONBLOCK | O_CLOEXEC)};
    if (file.get() < 0) {
        const int err = errno;
        if (err == ENOENT || err == ENOTDIR || err == ENAMETOOLONG)
            return {std::nullopt};
        const bool taken = err == ELOOP || err == EACCES || err == EPERM || err == ENXIO;
        return system_failure(taken ? EEXIST : err);
    }
    struct stat st {};
    if (::fstat(file.get(), &st) != 0)
        return system_failure(errno);
    if (!S_ISREG(st.st_mode) || st.st_nlink != 1 || st.st_uid != ::geteuid() ||
        (st.st_dev == request.st_dev && st.st_ino == request.st_ino))
        return system_failure(EEXIST);
    std::string bytes(static_cast<std::size_t>(st.st_size), '\0');
    std::size_t size = 0;
    while (size < bytes.size()) {
        const ssize_t n = ::pread(file.get(), bytes.data() + size, bytes.size() - size,
                                  static_cast<off_t>(size));
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return system_failure(errno);
        if (n == 0)
            break;
        size += static_cast<std::size_t>(n);
    }
    bytes.resize(size);
    return {std::move(bytes)};
}

// Whether `journal`, which the file's attribute points at, is the journal
// of a name of this very file. Anyone who may write the file may set its
// attribute, and a journal is removed once read: a pointer elsewhere could
// have a file that the user may delete, but its writer may not, removed.
bool journal_of_this_file(std::string_view journal, const struct stat& st)
{
    constexpr std::string_view suffix = journal_suffix;
    if (!journal.ends_with(suffix) || journal.size() == suffix.size())
        return false;
    const std::string name(journal.substr(0, journal.size() - suffix.size()));
    struct stat named {};
    return ::stat(name.c_str(), &named) == 0 && named.st_dev == st.st_dev &&
           named.st_ino == st.st_ino;
}

// How much a record must show before it is acted on and removed.
enum class Trust {
    // The attribute is set in one call: what is not a record is stale.
    attribute,
    // The journal of this file's own name. A power cut before its flush can
    // leave any part of it, so one that is not a whole record is stale when
    // it looks torn, and anything else under the name stops the run.
    beside,
    // A journal that the attribute points at under a name that is no longer
    // this file's (the file was moved or renamed since): taken only as a
    // whole record that fits, else left where it is, and the run stopped.
    elsewhere,
};

// Puts the file back as it was before the run that left `bytes`, if they
// are an intact record and the file is in a state that run could have
// left. A record that does not fit is stale, and the file is left alone;
// what `trust` does not allow fails with EEXIST, before anything changes.
std::optional<Failure> recover_from(int fd, std::string_view bytes, Trust trust)
{
    // Whether the file fits the record is all that counts. Its device and
    // inode are not compared: a device's number can change at a reboot,
    // when a record is needed most, and a copy of the file (cp -a keeps
    // attributes) that fits is put back as well as the file itself.
    const auto record = decode(bytes);
    if (!record) {
        if (trust == Trust::attribute || (trust == Trust::beside && could_be_record(bytes)))
            return std::nullopt;
        return system_failure(EEXIST);
    }
    // A run under a smaller file-size limit than the one that left the
    // record could not put it all back.
    if (!within_size_limit(record->at + record->tail.size()))
        return system_failure(EFBIG);
    const auto file = load(fd);
    if (!file)
        return file.failure();
    const auto now = file->text.view();
    if (!left_by(*record, now))
        return trust == Trust::elsewhere ? std::optional(system_failure(EEXIST)) : std::nullopt;
    return put_back(fd, static_cast<off_t>(record->at), record->tail, now.substr(record->at));
}

}  // namespace

std::string journal_path(const char* path)
{
    // Resolved, so that a run through a symbolic link finds the same one.
    const std::unique_ptr<char, decltype(&std::free)> real(::realpath(path, nullptr), &std::free);
    return std::string(real != nullptr ? real.get() : path) + std::string(journal_suffix);
}

Undo::Undo(int fd, Where where, std::string journal, bool pointer) noexcept
    : fd_(fd), where_(where), journal_(std::move(journal)), pointer_(pointer)
{
}

std::optional<Failure> Undo::drop() noexcept
{
    const Where where = std::exchange(where_, Where::nowhere);
    if (where == Where::journal && ::unlink(journal_.c_str()) != 0 && errno != ENOENT)
        return system_failure(errno);
    if ((where == Where::attribute || pointer_) && ::fremovexattr(fd_, undo_attribute) != 0 &&
        errno != ENODATA)
        return system_failure(errno);
    return std::nullopt;
}

std::uint64_t record_size(const Change& change) noexcept
{
    return Encoded::header_size + change.old.size() + Encoded::trailer_size;
}

Outcome<Undo> store(int fd, const char* path, const Loaded& loaded, const Change& change)
{
    try {
        const auto head = loaded.text.view().substr(0, static_cast<std::size_t>(change.at));
        const Encoded e = encode({.dev = loaded.st.st_dev,
                                  .ino = loaded.st.st_ino,
                                  .at = static_cast<std::uint64_t>(change.at),
                                  .head_hash = hash(head),
                                  .tail = change.old});
        if (size(e) <= attribute_max) {
            const int err = set_attribute(fd, e);
            if (err == 0) {
                // Flushing the file takes its attribute to the disk.
                if (::fsync(fd) == 0)
                    return Undo(fd, Undo::Where::attribute, {}, false);
                const Failure failure = system_failure(errno);
                ::fremovexattr(fd, undo_attribute);
                return failure;
            }
            // An attribute too large for this file system is "no space"
            // to some of them; the free space was checked before, so it is
            // the journal's turn.
            if (!out_of_reach(err) && err != ENOSPC && err != EDQUOT)
                return system_failure(err);
        }
        std::string journal = journal_path(path);
        const int err = store_journal(journal, e);
        if (err != 0 && !out_of_reach(err))
            return system_failure(err);  // EEXIST: its name is taken
        if (err != 0)
            return Undo(fd, Undo::Where::nowhere, {}, false);
        // The file points at its journal, so that a run through another
        // of its hard links finds it; where it can have no attribute, only
        // a run through the same name does.
        const std::string pointer = journal_pointer(journal);
        if (journal.front() != '/' ||
            ::fsetxattr(fd, undo_attribute, pointer.data(), pointer.size(), 0) != 0)
            return Undo(fd, Undo::Where::journal, std::move(journal), false);
        if (::fsync(fd) != 0) {
            const Failure failure = system_failure(errno);
            ::fremovexattr(fd, undo_attribute);
            ::unlink(journal.c_str());
            return failure;
        }
        return Undo(fd, Undo::Where::journal, std::move(journal), true);
    } catch (const std::bad_alloc&) {
        return system_failure(ENOMEM);
    }
}

std::optional<Failure> recover(int fd, const char* path)
{
    try {
        struct stat st {};
        if (::fstat(fd, &st) != 0)
            return system_failure(errno);
        if (!S_ISREG(st.st_mode))
            return std::nullopt;  // loading refuses it

        auto attribute = find_attribute(fd);
        if (!attribute)
            return attribute.failure();
        // The attribute holds the record itself, or where its journal is.
        const auto pointed = pointed_journal(*attribute);
        const std::string journal = pointed ? std::string(*pointed) : journal_path(path);
        const Trust trust = !pointed || journal_of_this_file(journal, st) ? Trust::beside
                                                                          : Trust::elsewhere;
        const auto journaled = find_journal(journal, st);
        if (!journaled)
            return journaled.failure();
        if (attribute->empty() && !*journaled)
            return std::nullopt;

        // From the first byte put back until the record is gone, a stop
        // would leave a record that no longer says what the file holds.
        // A failure leaves the record for the next run.
        const HeldSignals held;
        if (!pointed && !attribute->empty())
            if (auto failure = recover_from(fd, *attribute, Trust::attribute))
                return failure;
        if (*journaled)
            if (auto failure = recover_from(fd, **journaled, trust))
                return failure;
        // The journal goes first, so that a pointer never outlives it.
        if (*journaled && ::unlink(journal.c_str()) != 0 && errno != ENOENT)
            return system_failure(errno);
        if (!attribute->empty() && ::fremovexattr(fd, undo_attribute) != 0 && errno != ENODATA)
            return system_failure(errno);
        return std::nullopt;
    } catch (const std::bad_alloc&) {
        return system_failure(ENOMEM);
    }
}

}  // namespace keytrim
