// Creating, reading and removing journal files through the folder's
// descriptor.
#include "journal.hpp"

#include "identity.hpp"

#include <algorithm>
#include <cerrno>
#include <vector>

#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <unistd.h>

namespace keytrim {
namespace {

// What a look at or an open of a journal's name says by its failure:
// nothing stands there (or could, by the name's length); what stands there
// may not be read by this user; or it is not a journal's file after all (a
// file swapped for another since the look, a link, a device put there).
bool nothing_named(int err) noexcept
{
    return err == ENOENT || err == ENAMETOOLONG;
}

bool unreadable(int err) noexcept
{
    return err == EACCES || err == EPERM;
}

bool not_a_file(int err) noexcept
{
    return err == ESTALE || err == ELOOP || err == ENXIO;
}

// Flushes the folder, so that a name made in it is on the disk. Its
// descriptor only names it, so it is opened for this. A folder that the
// user may write but not read cannot be, and the whole file system that
// `journal` is on is flushed instead.
Fault flush_folder(const Folder& folder, int journal) noexcept
{
    const Descriptor opened{::openat(folder.get(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC)};
    if (opened.get() < 0 && errno == EACCES)
        return checked(::syncfs(journal));
    if (opened.get() < 0)
        return system_failure(errno);
    // A folder that cannot be flushed is one whose names need no flush.
    if (auto failure = flush(opened.get()); failure && failure->err != EINVAL)
        return failure;
    return std::nullopt;
}

// Whether the user `uid` is in the group `gid`, as the user database says.
bool in_group(uid_t uid, gid_t gid)
{
    std::vector<char> room(16384);
    passwd entry{};
    passwd* user = nullptr;
    if (::getpwuid_r(uid, &entry, room.data(), room.size(), &user) != 0 || user == nullptr)
        return false;
    if (user->pw_gid == gid)
        return true;
    std::vector<gid_t> groups(64);
    for (;;) {
        int count = static_cast<int>(groups.size());
        if (::getgrouplist(user->pw_name, user->pw_gid, groups.data(), &count) >= 0) {
            groups.resize(static_cast<std::size_t>(count));
            return std::ranges::find(groups, gid) != groups.end();
        }
        if (static_cast<std::size_t>(count) <= groups.size())
            return false;
        groups.resize(static_cast<std::size_t>(count));
    }
}

// Whether the user `uid` could have written the request `request`, and so
// made its record: root, its owner, or one its mode lets write it.
bool could_write(uid_t uid, const struct stat& request)
{
    if (uid == 0 || uid == request.st_uid || (request.st_mode & S_IWOTH) != 0)
        return true;
    return (request.st_mode & S_IWGRP) != 0 && in_group(uid, request.st_gid);
}

}  // namespace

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

Outcome<WholeJournal> read_whole_journal(int fd, std::uint64_t size, Chunks& chunks)
{
    WholeJournal whole;
    const auto got = read_at(fd, 0, whole.first);
    if (!got)
        return got.failure();
    whole.got = *got;
    whole.journal = decode_journal(whole.start());
    if (!whole.journal)
        return whole;
    auto record = read_record(fd, size, *whole.journal, chunks);
    if (!record)
        return record.failure();
    whole.record = *record;
    whole.journal->record = {};  // a view of `first`, which moves with the result
    return whole;
}

Fault fill_journal(int journal, const Id& id, const Origin& origin, const Header& header,
                   int request, std::uint64_t checksum, Chunks& chunks) noexcept
{
    const auto start = journal_header(id, origin);
    const auto record = encode_header(header);
    const auto trailer = encode_trailer(checksum);
    if (auto failure = write_at(journal, {start.data(), start.size()}, 0).failure)
        return failure;
    if (auto failure = write_at(journal, {record.data(), record.size()},
                                static_cast<off_t>(journal_header_size))
                           .failure)
        return failure;
    if (auto failure = copy_range(request, header.at, journal, journal_tail_at, header.tail_size,
                                  chunks))
        return failure;
    if (auto failure = write_at(journal, {trailer.data(), trailer.size()},
                                static_cast<off_t>(journal_tail_at + header.tail_size))
                           .failure)
        return failure;
    // The probe writes a few bytes into the journal's header, whose place
    // mirrored from the end is its trailer.
    constexpr std::uint64_t probe_at = Encoded::trailer_size;
    char bytes[Encoded::trailer_size];
    const auto got = read_at(journal, probe_at, bytes);
    if (!got)
        return got.failure();
    return write_at(journal, {bytes, *got}, static_cast<off_t>(probe_at)).failure;
}

Fault remove_journal(const Folder& folder, const JournalFile& journal) noexcept
{
    const int dir = folder.get();
    struct stat st {};
    if (::fstatat(dir, journal.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
        return errno == ENOENT ? std::nullopt : std::optional(system_failure(errno));
    if (inode_of(st) != journal.inode)
        return std::nullopt;
    if (::unlinkat(dir, journal.name.c_str(), 0) != 0 && errno != ENOENT)
        return system_failure(errno);
    return std::nullopt;
}

Outcome<NewJournal> create_journal(const Folder& folder, std::string name)
{
    const int dir = folder.get();
    Descriptor file{::openat(dir, name.c_str(),
                             O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC, 0600)};
    if (file.get() < 0)
        return system_failure(errno);
    struct stat st {};
    if (::fstat(file.get(), &st) != 0) {
        const Failure failure = system_failure(errno);
        ::unlinkat(dir, name.c_str(), 0);
        return failure;
    }
    return NewJournal{.fd = std::move(file),
                      .file = {.name = std::move(name), .inode = inode_of(st)}};
}

Outcome<JournalFile> complete_journal(const Folder& folder, NewJournal made,
                                      const std::function<Fault(int)>& fill)
{
    std::optional<Failure> failure = fill(made.fd.get());
    if (!failure)
        failure = flush(made.fd.get());
    if (!failure)
        failure = flush_folder(folder, made.fd.get());
    if (!failure)
        failure = made.fd.close();
    if (failure) {
        static_cast<void>(remove_journal(folder, made.file));  // the first failure is the one told
        return *failure;
    }
    return std::move(made.file);
}

Outcome<Descriptor> reopen_journal(const Folder& folder, const JournalFile& journal)
{
    return open_checked(
        folder.get(), journal.name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY,
        [&](const struct stat& st) -> std::optional<Failure> {
            if (inode_of(st) != journal.inode)
                return system_failure(ESTALE);
            return std::nullopt;
        },
        system_failure(ESTALE));
}

Outcome<Found> open_journal(const Folder& folder, const std::string& name,
                            const struct stat& request)
{
    const int dir = folder.get();
    // The owner first: whatever one who could not have written the request
    // put at the name, of any kind and with any number of names, tells
    // nothing of it. A file of several names is read: a run's own journal
    // stays its record whatever names others give it.
    const auto judge = [&](const struct stat& st) {
        if (st.st_uid != ::geteuid() && !could_write(st.st_uid, request))
            return Opened::stranger;
        if (!S_ISREG(st.st_mode) || inode_of(st) == inode_of(request))
            return Opened::other;
        return Opened::file;
    };
    struct stat named {};
    if (::fstatat(dir, name.c_str(), &named, AT_SYMLINK_NOFOLLOW) != 0) {
        if (nothing_named(errno))
            return Found{};
        return system_failure(errno);
    }
    if (const Opened opened = judge(named); opened != Opened::file)
        return Found{.opened = opened};
    // ESTALE stands for "not what was looked at", which no open gives here.
    auto file = open_checked(
        dir, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY,
        [&](const struct stat& st) -> std::optional<Failure> {
            if (inode_of(st) != inode_of(named) || judge(st) != Opened::file)
                return system_failure(ESTALE);
            return std::nullopt;
        },
        system_failure(ESTALE));
    if (!file) {
        const int err = file.failure().err;
        if (err == ENOENT)
            return Found{};
        if (unreadable(err))
            return Found{.opened = Opened::foreign};
        if (not_a_file(err))
            return Found{.opened = Opened::other};
        return file.failure();
    }
    struct stat st {};
    if (::fstat(file->get(), &st) != 0)
        return system_failure(errno);
    return Found{.opened = Opened::file,
                 .fd = std::move(*file),
                 .size = static_cast<std::uint64_t>(st.st_size),
                 .file = {.name = name, .inode = inode_of(st)},
                 .mode = st.st_mode,
                 .linked = st.st_nlink > 1};
}

}  // namespace keytrim
