// Examining, opening, locking and loading the request.
#include "request.hpp"

#include <cerrno>

#include <fcntl.h>
#include <unistd.h>

namespace keytrim {
namespace {

Failure not_regular() noexcept
{
    return Failure{.kind = Failure::Kind::not_regular, .err = EINVAL};
}

}  // namespace

std::optional<Failure> examine(const Folder& folder) noexcept
{
    // Opening a FIFO or a device has effects of its own (a waiting writer
    // let go, a tape rewound), so they are told apart by their name first.
    struct stat st {};
    if (::fstatat(folder.get(), folder.name().c_str(), &st, 0) != 0)
        return system_failure(errno);
    if (S_ISREG(st.st_mode))
        return std::nullopt;
    if (S_ISDIR(st.st_mode))
        return system_failure(EISDIR);
    return not_regular();
}

Outcome<Descriptor> open_update(const Folder& folder)
{
    // Checked again where it cannot be swapped for a FIFO or a device
    // since examine looked: on a descriptor that opens nothing.
    return open_checked(
        folder.get(), folder.name().c_str(), O_RDWR | O_NOCTTY,
        [](const struct stat& st) -> std::optional<Failure> {
            if (S_ISREG(st.st_mode))
                return std::nullopt;
            return S_ISDIR(st.st_mode) ? system_failure(EISDIR) : not_regular();
        },
        Failure{.kind = Failure::Kind::changed, .err = EAGAIN});
}

std::optional<Failure> lock(int fd) noexcept
{
    // An open file description's lock, not flock: a caller that holds
    // flock on the same file while it runs keytrim does not block it, and
    // the lock goes with the descriptor, not with the process.
    struct flock whole {};
    whole.l_type = F_WRLCK;
    whole.l_whence = SEEK_SET;
    while (::fcntl(fd, F_OFD_SETLKW, &whole) != 0) {
        const int err = errno;
        if (err == EINTR)
            continue;
        if (err == ENOLCK || err == EINVAL || err == EOPNOTSUPP)
            return std::nullopt;
        return system_failure(err);
    }
    return std::nullopt;
}

Outcome<Loaded> load(int fd)
{
    struct stat st {};
    if (::fstat(fd, &st) != 0)
        return system_failure(errno);
    if (!S_ISREG(st.st_mode))
        return not_regular();

    auto data = read_whole(fd, static_cast<std::size_t>(st.st_size));
    if (!data)
        return data.failure();
    return Loaded{.text = std::move(*data), .st = st};
}

}  // namespace keytrim
