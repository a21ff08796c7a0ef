// The chunked reads and writes under the rewrite, the record and the
// recovery.
#include "chunks.hpp"

#include <algorithm>
#include <cerrno>

#include <unistd.h>

#ifndef KEYTRIM_KERNEL_COPY
// Only compared with zero, in copy_range: a build that defines it as 0 sends every copy through
// the chunk buffer.
#define KEYTRIM_KERNEL_COPY 1
#endif

namespace keytrim {
namespace {

// Where the next data of `fd` at or after `at` begins, or `end` where there
// is none before it. A file system that cannot tell is all data.
std::uint64_t data_from(int fd, std::uint64_t at, std::uint64_t end) noexcept
{
    // This moves the descriptor's own file offset, which does no harm here: the reads and copies
    // in this namespace pass their offsets explicitly.
    const off_t data = ::lseek(fd, static_cast<off_t>(at), SEEK_DATA);
    if (data < 0)
        return errno == ENXIO ? end : at;
    return std::min(static_cast<std::uint64_t>(data), end);
}

// Where the data that begins at `at` ends, no further than `end`.
std::uint64_t hole_from(int fd, std::uint64_t at, std::uint64_t end) noexcept
{
    const off_t hole = ::lseek(fd, static_cast<off_t>(at), SEEK_HOLE);
    // A failed call counts as data up to `end`, so that bytes are read rather than skipped; the
    // clamp needs `at` no greater than `end`.
    return hole < 0 ? end : std::clamp(static_cast<std::uint64_t>(hole), at, end);
}

// The errors of a kernel that will not copy between these two files.
bool no_kernel_copy(int err) noexcept
{
    return err == EXDEV || err == EINVAL || err == EOPNOTSUPP || err == ENOSYS;
}

}  // namespace

Outcome<std::size_t> read_at(int fd, std::uint64_t at, std::span<char> out) noexcept
{
    std::size_t done = 0;
    while (done < out.size()) {
        const std::size_t want = std::min<std::size_t>(out.size() - done, SSIZE_MAX);
        const ssize_t n = ::pread(fd, out.data() + done, want, static_cast<off_t>(at + done));
        if (n < 0) {
            // A signal came before any byte was read: `done` is unchanged, so the same place is
            // read again.
            if (errno == EINTR)
                continue;
            return system_failure(errno);
        }
        // `want` is at least 1 here, so zero means the end of the file, not an empty request.
        if (n == 0)
            break;
        done += static_cast<std::size_t>(n);
    }
    return done;
}

Outcome<std::string_view> read_all(int fd, std::uint64_t at, std::span<char> out) noexcept
{
    const auto got = read_at(fd, at, out);
    if (!got)
        return got.failure();
    if (*got < out.size())
        return failure_of(Failure::Kind::changed);
    return std::string_view(out.data(), out.size());
}

Outcome<Chunks> Chunks::sized(std::size_t size, bool dense)
{
    auto buffer = Bytes::allocate(size);
    if (!buffer)
        return buffer.failure();
    return Chunks(std::move(*buffer), dense);
}

Outcome<Chunks> Chunks::make()
{
    return sized(chunk_size, false);
}

Outcome<Chunks> Chunks::make(const struct stat& st)
{
    const auto size = static_cast<std::uint64_t>(std::max<off_t>(st.st_size, 0));
    // A 3-byte file gets buffers of 8 bytes, a 5000-byte one 5000 at the default chunk size.
    // Capacity must not be 0, or next would give empty pieces and each would never advance.
    // st_blocks counts units of 512 bytes: 8 blocks hold 4096, fewer than 5000, so that file may
    // have holes; 16 blocks make it dense.
    return sized(static_cast<std::size_t>(std::clamp<std::uint64_t>(size, 8, chunk_size)),
                 static_cast<std::uint64_t>(st.st_blocks) * 512 >= size);
}

Outcome<Chunks::Piece> Chunks::next(int fd, std::uint64_t at, std::uint64_t end) noexcept
{
    if (fd == fd_ && at >= buffered_at_ && at < buffered_at_ + buffered_) {
        const auto from = static_cast<std::size_t>(at - buffered_at_);
        const auto upto =
            static_cast<std::size_t>(std::min<std::uint64_t>(buffered_, end - buffered_at_));
        return Piece{.data = buffer_.view().substr(from, upto - from)};
    }
    buffered_ = 0;
    if (dense_) {
        fd_ = fd;
        data_end_ = end;
    } else if (fd != fd_ || at < data_at_ || at >= data_end_) {
        const std::uint64_t data = data_from(fd, at, end);
        if (data > at)
            return Piece{.data = {}, .zeros = data - at};
        fd_ = fd;
        data_at_ = at;
        data_end_ = hole_from(fd, at, end);
    }
    const std::uint64_t upto = std::min({data_end_, end, at + capacity()});
    const auto n = static_cast<std::size_t>(upto - at);
    const auto got = read_all(fd, at, buffer_.span().subspan(0, n));
    if (!got)
        return got.failure();
    fd_ = fd;
    buffered_at_ = at;
    buffered_ = n;
    return Piece{.data = buffer_.view().substr(0, n)};
}

bool Chunks::hole(int fd, std::uint64_t begin, std::uint64_t end) const noexcept
{
    return !dense_ && begin < end && data_from(fd, begin, end) == end;
}

Outcome<std::string_view> Source::read(std::uint64_t pos, std::span<char> out) const noexcept
{
    // `pos` must not pass size_, or the unsigned subtraction wraps.
    const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(out.size(), size_ - pos));
    // A negative descriptor marks a tail in memory: the view then points into those bytes and
    // `out` is left untouched.
    if (fd_ < 0)
        return bytes_.substr(static_cast<std::size_t>(pos), n);
    return read_all(fd_, at_ + pos, out.subspan(0, n));
}

Fault copy_range(int from, std::uint64_t from_at, int to, std::uint64_t to_at, std::uint64_t size,
                 Chunks& chunks) noexcept
{
    bool kernel = KEYTRIM_KERNEL_COPY != 0;
    const std::uint64_t end = from_at + size;
    for (std::uint64_t pos = from_at; pos < end;) {
        pos = chunks.dense() ? pos : data_from(from, pos, end);
        if (pos == end)
            break;
        const std::uint64_t stop = chunks.dense() ? end : hole_from(from, pos, end);
        while (kernel && pos < stop) {
            auto in = static_cast<off_t>(pos);
            auto out = static_cast<off_t>(to_at + (pos - from_at));
            const ssize_t n = ::copy_file_range(from, &in, to, &out,
                                                static_cast<std::size_t>(stop - pos), 0);
            if (n > 0) {
                pos += static_cast<std::uint64_t>(n);
            } else if (n == 0) {
                return failure_of(Failure::Kind::changed);  // the file ended sooner
            } else if (no_kernel_copy(errno)) {
                kernel = false;
            } else if (errno != EINTR) {
                return system_failure(errno);
            }
        }
        // The buffer holds no piece of `from` from now on.
        chunks.buffered_ = 0;
        const std::span<char> buffer = chunks.buffer_.span();
        while (pos < stop) {
            const auto n =
                static_cast<std::size_t>(std::min<std::uint64_t>(buffer.size(), stop - pos));
            const auto got = read_all(from, pos, buffer.subspan(0, n));
            if (!got)
                return got.failure();
            const auto out = static_cast<off_t>(to_at + (pos - from_at));
            if (auto failure = write_at(to, *got, out).failure)
                return failure;
            pos += n;
        }
    }
    return std::nullopt;
}

}  // namespace keytrim
