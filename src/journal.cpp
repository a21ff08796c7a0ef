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
#include <sys/wait.h>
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

// Asks the user database for the entry of the user `uid`, in `room`, grown
// while it is too small: getpwuid_r's error, and `user` the entry, or null
// where there is none.
int entry_of(uid_t uid, passwd& entry, std::vector<char>& room, passwd*& user)
{
    for (;;) {
        const int err = ::getpwuid_r(uid, &entry, room.data(), room.size(), &user);
        if (err != ERANGE || room.size() >= (std::size_t{1} << 24))
            return err;
        room.resize(room.size() * 2);
    }
}

// The entry of the user `uid` in the user database, with its groups: none
// where it has no entry; a database that cannot answer is a failure.
struct Member {
    gid_t gid = 0;
    std::vector<gid_t> groups;
};

Outcome<std::optional<Member>> member_of(uid_t uid)
{
    std::vector<char> room(4096);
    passwd entry{};
    passwd* user = nullptr;
    if (const int err = entry_of(uid, entry, room, user))
        return system_failure(err);
    if (user == nullptr)
        return {std::nullopt};
    Member member{.gid = user->pw_gid, .groups = std::vector<gid_t>(64)};
    for (;;) {
        int count = static_cast<int>(member.groups.size());
        if (::getgrouplist(user->pw_name, user->pw_gid, member.groups.data(), &count) >= 0) {
            member.groups.resize(static_cast<std::size_t>(count));
            return {std::move(member)};
        }
        member.groups.resize(std::max(static_cast<std::size_t>(count), 2 * member.groups.size()));
    }
}

// Whether the kernel lets `member`, as the user `uid`, write the file open
// on `fd` now, ACLs and groups included: asked of a child process that
// becomes that user. What the child cannot find out counts as no.
Outcome<bool> kernel_lets(uid_t uid, const Member& member, int fd)
{
    const pid_t child = ::fork();
    if (child < 0)
        return system_failure(errno);
    if (child == 0) {
        if (::setgroups(member.groups.size(), member.groups.data()) != 0 ||
            ::setresgid(member.gid, member.gid, member.gid) != 0 || ::setresuid(uid, uid, uid) != 0)
            ::_exit(2);
        ::_exit(::faccessat(fd, "", W_OK, AT_EMPTY_PATH | AT_EACCESS) == 0 ? 0 : 1);
    }
    int status = 0;
    while (::waitpid(child, &status, 0) < 0)
        if (errno != EINTR)
            return system_failure(errno);
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// Whether the user `uid` may write the request open on `fd`, `request`
// now, and so could have made the record of a run stopped there: root, its
// owner, or one the kernel lets write it. Only root can ask the kernel for
// another user; any other user judges by the mode bits and the groups the
// user database gives.
Outcome<bool> may_write(uid_t uid, int fd, const struct stat& request)
{
    if (uid == 0 || uid == request.st_uid)
        return true;
    const bool root = ::geteuid() == 0;
    const bool to_all = (request.st_mode & S_IWOTH) != 0;
    if (!root && to_all)
        return true;
    const auto member = member_of(uid);
    if (!member)
        return member.failure();
    if (!*member)
        return to_all;
    if (root)
        return kernel_lets(uid, **member, fd);
    return (request.st_mode & S_IWGRP) != 0 &&
           (std::ranges::find((*member)->groups, request.st_gid) != (*member)->groups.end());
}

}  // namespace

std::string user_name(uid_t uid)
{
    std::vector<char> room(4096);
    passwd entry{};
    passwd* user = nullptr;
    static_cast<void>(entry_of(uid, entry, room, user));
    return user != nullptr ? std::string(user->pw_name) : std::to_string(uid);
}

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

Outcome<Found> open_journal(const Folder& folder, const std::string& name, int request_fd,
                            const struct stat& request)
{
    const int dir = folder.get();
    struct stat named {};
    if (::fstatat(dir, name.c_str(), &named, AT_SYMLINK_NOFOLLOW) != 0) {
        if (nothing_named(errno))
            return Found{};
        return system_failure(errno);
    }
    // The owner first: this user, or one who may write the request now,
    // vouches for what stands at the name. Anything else of anyone else's
    // tells nothing of the request, but for a regular file of one name,
    // which is read all the same: a run's record whose writer lost the
    // right to write the request since, or a mark names.
    const auto vouched = named.st_uid == ::geteuid() ? Outcome<bool>(true)
                                                     : may_write(named.st_uid, request_fd, request);
    if (!vouched)
        return vouched.failure();
    const Opened elsewise = *vouched ? Opened::other : Opened::stranger;
    if (!S_ISREG(named.st_mode) || inode_of(named) == inode_of(request))
        return Found{.opened = elsewise};
    if (!*vouched && named.st_nlink > 1)
        return Found{.opened = Opened::stranger};
    // ESTALE stands for "not what was looked at", which no open gives here.
    auto file = open_checked(
        dir, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY,
        [&](const struct stat& st) -> std::optional<Failure> {
            if (inode_of(st) != inode_of(named) || !S_ISREG(st.st_mode) ||
                st.st_uid != named.st_uid)
                return system_failure(ESTALE);
            return std::nullopt;
        },
        system_failure(ESTALE));
    if (!file) {
        const int err = file.failure().err;
        if (err == ENOENT)
            return Found{};
        if (unreadable(err))
            return Found{.opened = *vouched ? Opened::foreign : Opened::stranger};
        if (not_a_file(err))
            return Found{.opened = elsewise};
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
                 .linked = st.st_nlink > 1,
                 .vouched = *vouched,
                 .owner = st.st_uid};
}

}  // namespace keytrim
