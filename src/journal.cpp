// Creating, reading and removing journal files through the folder's
// descriptor.
#include "journal.hpp"

#include <cerrno>

#include <fcntl.h>
#include <unistd.h>

namespace keytrim {
namespace {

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

}  // namespace

Fault remove_journal(const Folder& folder, const JournalFile& journal) noexcept
{
    const int dir = folder.get();
    struct stat st {};
    if (::fstatat(dir, journal.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
        return errno == ENOENT ? std::nullopt : std::optional(system_failure(errno));
    if (st.st_dev != journal.dev || st.st_ino != journal.ino)
        return std::nullopt;
    if (::unlinkat(dir, journal.name.c_str(), 0) != 0 && errno != ENOENT)
        return system_failure(errno);
    return std::nullopt;
}

Outcome<JournalFile> create_journal(const Folder& folder, std::string name,
                                    const std::function<Fault(int)>& fill)
{
    const int dir = folder.get();
    Descriptor file{::openat(
        dir, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC, 0600)};
    if (file.get() < 0)
        return system_failure(errno);
    struct stat st {};
    if (::fstat(file.get(), &st) != 0) {
        const Failure failure = system_failure(errno);
        ::unlinkat(dir, name.c_str(), 0);
        return failure;
    }
    JournalFile journal{.name = std::move(name), .dev = st.st_dev, .ino = st.st_ino};
    std::optional<Failure> failure = fill(file.get());
    if (!failure)
        failure = flush(file.get());
    if (!failure)
        failure = flush_folder(folder, file.get());
    if (!failure)
        failure = file.close();
    if (failure) {
        static_cast<void>(remove_journal(folder, journal));  // the first failure is the one told
        return *failure;
    }
    return journal;
}

Outcome<Descriptor> reopen_journal(const Folder& folder, const JournalFile& journal)
{
    return open_checked(
        folder.get(), journal.name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY,
        [&](const struct stat& st) -> std::optional<Failure> {
            if (st.st_dev != journal.dev || st.st_ino != journal.ino)
                return system_failure(ESTALE);
            return std::nullopt;
        },
        system_failure(ESTALE));
}

Outcome<Found> read_journal(const Folder& folder, const std::string& name,
                            const struct stat& request)
{
    const int dir = folder.get();
    using What = Found::What;
    const auto judge = [&](const struct stat& st) {
        if (!S_ISREG(st.st_mode) || st.st_nlink != 1 ||
            (st.st_dev == request.st_dev && st.st_ino == request.st_ino))
            return What::other;
        return st.st_uid == ::geteuid() ? What::journal : What::foreign;
    };
    struct stat named {};
    if (::fstatat(dir, name.c_str(), &named, AT_SYMLINK_NOFOLLOW) != 0) {
        if (errno == ENOENT || errno == ENAMETOOLONG)
            return Found{};
        return system_failure(errno);
    }
    if (const What what = judge(named); what != What::journal)
        return Found{.what = what};
    // ESTALE stands for "not what was looked at", which no open gives here.
    auto file = open_checked(
        dir, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY,
        [&](const struct stat& st) -> std::optional<Failure> {
            if (st.st_dev != named.st_dev || st.st_ino != named.st_ino ||
                judge(st) != What::journal)
                return system_failure(ESTALE);
            return std::nullopt;
        },
        system_failure(ESTALE));
    if (!file) {
        const int err = file.failure().err;
        if (err == ENOENT)
            return Found{};
        if (err == EACCES || err == EPERM)
            return Found{.what = What::foreign};
        if (err == ESTALE || err == ELOOP || err == ENXIO)
            return Found{.what = What::other};
        return file.failure();
    }
    struct stat st {};
    if (::fstat(file->get(), &st) != 0)
        return system_failure(errno);
    return Found{.what = What::journal,
                 .fd = std::move(*file),
                 .size = static_cast<std::uint64_t>(st.st_size),
                 .file = {.name = name, .dev = st.st_dev, .ino = st.st_ino},
                 .mode = st.st_mode};
}

}  // namespace keytrim
