// Reading and writing files a chunk at a time, so that a request of any
// size costs a few chunks of memory: the chunked reader that tells holes
// from data, the old bytes of a tail wherever they are kept, and the copy
// of a file's range into another file.
#pragma once

#include "io.hpp"
#include "record.hpp"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

namespace keytrim {

// The most bytes read or written at once. It is set when keytrim is built:
// the tests build one whose chunks are a few bytes long, so that their
// small requests take many chunks.
#ifndef KEYTRIM_CHUNK_SIZE
#define KEYTRIM_CHUNK_SIZE (std::size_t{256} << 10)
#endif
inline constexpr std::size_t chunk_size = KEYTRIM_CHUNK_SIZE;
static_assert(chunk_size >= 8, "a chunk holds at least a word");

// Reads from `fd` at `at` into all of `out`, going on after short reads:
// the bytes read, fewer only where the file ends sooner.
Outcome<std::size_t> read_at(int fd, std::uint64_t at, std::span<char> out) noexcept;

// Reads all of `out` from `fd` at `at`, bytes the file had when it was
// looked at: the bytes, or Failure::Kind::changed where the file ends
// sooner, as it then has changed since.
Outcome<std::string_view> read_all(int fd, std::uint64_t at, std::span<char> out) noexcept;

// One file read in order, chunk by chunk, through one buffer. The chunk
// last read stays in the buffer, so that a file of one chunk is read once
// however often it is gone through.
class Chunks {
public:
    static Outcome<Chunks> make();
    // Chunks for the file `st` tells of: no larger than it, so that a real
    // request takes a few KiB; and, where it has as many blocks as bytes
    // and so no hole, never asked where its holes are.
    static Outcome<Chunks> make(const struct stat& st);

    // Whether the file read has no holes.
    bool dense() const noexcept { return dense_; }

    // Whether `fd`, the file read, holds a hole all over [begin, end), as it
    // does now: never where it has no holes, nor where its file system
    // cannot tell.
    bool hole(int fd, std::uint64_t begin, std::uint64_t end) const noexcept;

    // The most bytes a piece holds.
    std::size_t capacity() const noexcept { return buffer_.view().size(); }

    // The next bytes from `at`, which is below `end`: the data there, no
    // more than a chunk; or, where a hole of the file begins, its zeros,
    // which are not read. A file that ends before `end` has changed.
    struct Piece {
        std::string_view data;
        std::uint64_t zeros = 0;
        std::uint64_t size() const noexcept { return data.empty() ? zeros : data.size(); }
    };
    Outcome<Piece> next(int fd, std::uint64_t at, std::uint64_t end) noexcept;

    // Gives `take(pos, piece)` each piece of the file from `from` to `end`
    // in turn, as long as it returns true.
    template <typename Take>
    Fault each(int fd, std::uint64_t from, std::uint64_t end, Take take) noexcept
    {
        for (std::uint64_t pos = from; pos < end;) {
            const auto piece = next(fd, pos, end);
            if (!piece)
                return piece.failure();
            if (!take(pos, *piece))
                break;
            pos += piece->size();
        }
        return std::nullopt;
    }

    // Hashes the bytes of the file from `from` to `end` into `hasher`.
    Fault hash(int fd, std::uint64_t from, std::uint64_t end, Hasher& hasher) noexcept
    {
        return each(fd, from, end, [&](std::uint64_t, const Piece& piece) {
            if (piece.data.empty())
                hasher.add_zeros(piece.zeros);
            else
                hasher.add(piece.data);
            return true;
        });
    }

    // Forgets the file last read: for another file, which may have been
    // given a closed file's descriptor number, or for a file written since.
    void forget() noexcept
    {
        fd_ = -1;
        buffered_ = 0;
    }

    // Forgets the bytes of the piece last given, which the caller is about
    // to write over where it lies in the file: they are read again when
    // asked for. Its data stays as it is until then.
    void overwritten() noexcept { buffered_ = 0; }

private:
    friend Fault copy_range(int from, std::uint64_t from_at, int to, std::uint64_t to_at,
                            std::uint64_t size, Chunks& chunks) noexcept;
    static Outcome<Chunks> sized(std::size_t size, bool dense);
    Chunks(Bytes buffer, bool dense) noexcept : buffer_(std::move(buffer)), dense_(dense) {}
    Bytes buffer_;
    bool dense_;
    int fd_ = -1;
    std::uint64_t buffered_at_ = 0;  // what the buffer holds of fd_
    std::size_t buffered_ = 0;
    // The run of data of fd_ last found, which the next chunks are read
    // from without asking again: on tmpfs, finding where a run ends walks
    // all of its pages.
    std::uint64_t data_at_ = 0;
    std::uint64_t data_end_ = 0;
};

// The old bytes of a tail: in memory, or in a file at an offset.
class Source {
public:
    static Source of(std::string_view bytes) noexcept { return {bytes, -1, 0, bytes.size()}; }
    static Source of(int fd, std::uint64_t at, std::uint64_t size) noexcept
    {
        return {{}, fd, at, size};
    }
    std::uint64_t size() const noexcept { return size_; }
    // The bytes from `pos` on, as many as `out` holds or the tail has left;
    // a file that holds fewer has changed.
    Outcome<std::string_view> read(std::uint64_t pos, std::span<char> out) const noexcept;

private:
    Source(std::string_view bytes, int fd, std::uint64_t at, std::uint64_t size) noexcept
        : bytes_(bytes), fd_(fd), at_(at), size_(size)
    {
    }
    std::string_view bytes_;
    int fd_;
    std::uint64_t at_;
    std::uint64_t size_;
};

// Copies `size` bytes of `from` at `from_at` to `to` at `to_at`, its holes
// left holes: each run of data is copied inside the kernel
// (copy_file_range, which shares the blocks on btrfs and xfs where both
// offsets lie on block edges), or, where the kernel will not, a chunk at a
// time through `chunks`, which are `from`'s and say whether it has holes
// at all. `to` must reach to_at + size by the caller's own write past it.
Fault copy_range(int from, std::uint64_t from_at, int to, std::uint64_t to_at, std::uint64_t size,
                 Chunks& chunks) noexcept;

// The unit in which a rewrite leaves out what it need not write: 4 KiB,
// the block in which ext4, xfs, btrfs and tmpfs lay out a file's holes.
// Not the file's st_blksize, the size it is best written in: on xfs
// mounted with largeio that is 64 KiB, though its holes still lie in
// 4 KiB blocks, which writes of 64 KiB would fill.
inline constexpr std::size_t block = 4096;

// Writes the `size` bytes meant for offset `at`, or rather the runs of
// whole blocks of them (blocks of the file, so a run's ends fall on block
// edges but at the very start and end) that are not `unchanged(begin, end)`
// already, in order, each with `put(begin, end)`, until one fails: how far
// the writes got, from `at`.
template <typename Unchanged, typename Put>
Written write_changed(off_t at, std::size_t size, Unchanged unchanged, Put put)
{
    const auto block_end = [&](std::size_t from) {
        const auto into = static_cast<std::size_t>(at + static_cast<off_t>(from)) % block;
        return std::min(size, from + block - into);
    };
    Written done;
    std::size_t i = 0;
    while (i < size) {
        std::size_t end = block_end(i);
        if (unchanged(i, end)) {
            i = end;
            continue;
        }
        const std::size_t begin = i;
        i = end;
        while (i < size && !unchanged(i, end = block_end(i)))
            i = end;
        const Written part = put(begin, i);
        if (part.reached > 0)
            done.reached = begin + part.reached;
        done.failure = part.failure;
        if (done.failure)
            break;
    }
    return done;
}

}  // namespace keytrim
