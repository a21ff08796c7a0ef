// The put-back of a request's old bytes and the fit of a file to its
// record: both walk the file beside its old tail, and the tail cleaned,
// as the rewrite left it. All of it goes through the request's descriptor.
#include "restore.hpp"

#include "core.hpp"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <optional>

#include <sys/stat.h>
#include <unistd.h>

namespace keytrim {
namespace {

// The old tail cleaned, handed out in order, a chunk at a time.
class Fresh {
public:
    static Outcome<Fresh> of(const Source& old)
    {
        auto in = Bytes::allocate(chunk_size);
        if (!in)
            return in.failure();
        auto out = Bytes::allocate(2 * chunk_size);
        if (!out)
            return out.failure();
        return Fresh(old, std::move(*in), std::move(*out));
    }

    // The next `n` cleaned bytes, no more than a chunk; fewer at the end.
    Outcome<std::string_view> next(std::size_t n) noexcept
    {
        while (end_ - begin_ < n && read_ < old_->size()) {
            const std::span<char> out = out_.span();
            std::memmove(out.data(), out.data() + begin_, end_ - begin_);
            end_ -= begin_;
            begin_ = 0;
            const auto piece = old_->read(read_, in_.span());
            if (!piece)
                return piece.failure();
            read_ += piece->size();
            end_ += clean(*piece, out.subspan(end_), read_ == old_->size());
        }
        const std::size_t k = std::min(n, end_ - begin_);
        const std::string_view given = out_.view().substr(begin_, k);
        begin_ += k;
        made_ += k;
        return given;
    }

    // How many cleaned bytes there are in all.
    Outcome<std::uint64_t> size() noexcept
    {
        std::uint64_t made = made_ + (end_ - begin_);
        while (read_ < old_->size()) {
            const auto piece = old_->read(read_, in_.span());
            if (!piece)
                return piece.failure();
            read_ += piece->size();
            made += cleaned_size(*piece, read_ == old_->size());
        }
        return made;
    }

private:
    Fresh(const Source& old, Bytes in, Bytes out) noexcept
        : old_(&old), in_(std::move(in)), out_(std::move(out))
    {
    }
    const Source* old_;
    Bytes in_;
    Bytes out_;
    std::uint64_t read_ = 0;
    std::uint64_t made_ = 0;
    std::size_t begin_ = 0;
    std::size_t end_ = 0;
};

// How a walk reads the file: as far as it reaches, or, where every byte
// walked is one the file was seen to have, all of them (a file that ends
// sooner has changed).
enum class Reach { as_far_as_it_goes, all };

// Which of the old tail's forms a walk goes beside.
struct Beside {
    bool old = true;
    bool cleaned = false;
};

// The file from an offset walked beside the old tail, or the old tail
// cleaned, or both, a piece of each at the same offsets at a time, each in
// a buffer of the walk's own.
class TailWalk {
public:
    static Outcome<TailWalk> of(const Source& old, std::size_t capacity, Beside beside)
    {
        auto now = Bytes::allocate(capacity);
        if (!now)
            return now.failure();
        auto was = Bytes::allocate(capacity);
        if (!was)
            return was.failure();
        std::optional<Fresh> fresh;
        if (beside.cleaned) {
            auto made = Fresh::of(old);
            if (!made)
                return made.failure();
            fresh.emplace(std::move(*made));
        }
        return TailWalk(old, std::move(*now), std::move(*was), beside.old, std::move(fresh));
    }

    // One piece: the file's bytes from `pos` on (fewer where it ends
    // sooner), and the old bytes there and the cleaned ones, where asked
    // for.
    struct Step {
        std::uint64_t pos = 0;
        std::string_view now;
        std::string_view was;
        std::string_view cleaned;
    };

    // Gives `take(step)` each piece of the first `upto` bytes of the tail,
    // the file's from `at`, in turn, as long as it returns true: the
    // failure of a read, if one failed.
    template <typename Take>
    Fault each(int fd, std::uint64_t at, std::uint64_t upto, Reach reach, Take take) noexcept
    {
        for (std::uint64_t pos = 0; pos < upto;) {
            const auto n =
                static_cast<std::size_t>(std::min<std::uint64_t>(now_.view().size(), upto - pos));
            const std::span<char> into = now_.span().subspan(0, n);
            Outcome<std::string_view> now = std::string_view();
            if (reach == Reach::all) {
                now = read_all(fd, at + pos, into);
            } else if (const auto got = read_at(fd, at + pos, into)) {
                now = std::string_view(into.data(), *got);
            } else {
                now = got.failure();
            }
            if (!now)
                return now.failure();
            const auto was = old_wanted_ ? old_->read(pos, was_.span().subspan(0, n))
                                         : std::string_view();
            if (!was)
                return was.failure();
            const auto cleaned = fresh_ ? fresh_->next(n) : std::string_view();
            if (!cleaned)
                return cleaned.failure();
            if (!take(Step{.pos = pos, .now = *now, .was = *was, .cleaned = *cleaned}))
                break;
            pos += n;
        }
        return std::nullopt;
    }

    // How many cleaned bytes the old tail makes in all.
    Outcome<std::uint64_t> cleaned_size() noexcept { return fresh_->size(); }

private:
    TailWalk(const Source& old, Bytes now, Bytes was, bool old_wanted,
             std::optional<Fresh> fresh) noexcept
        : old_(&old), now_(std::move(now)), was_(std::move(was)), old_wanted_(old_wanted),
          fresh_(std::move(fresh))
    {
    }
    const Source* old_;
    Bytes now_;
    Bytes was_;
    bool old_wanted_;
    std::optional<Fresh> fresh_;
};

// Whether want[begin, end) is what already stands there; past the end of
// `have` the file reads as zeros.
bool unchanged(std::string_view want, std::string_view have, std::size_t begin,
               std::size_t end) noexcept
{
    const std::size_t known = std::clamp(have.size(), begin, end);
    if (known > begin && std::memcmp(want.data() + begin, have.data() + begin, known - begin) != 0)
        return false;
    return std::all_of(want.begin() + static_cast<std::ptrdiff_t>(known),
                       want.begin() + static_cast<std::ptrdiff_t>(end),
                       [](char c) { return c == 0; });
}

// Writes `want` at offset `at` over `have`, the bytes that stand there
// (shorter if the file ends sooner: the rest reads as zeros), skipping the
// blocks that are already as wanted. Holes are thus left holes, and only
// what changes is written.
Written write_changes(int fd, off_t at, std::string_view want, std::string_view have) noexcept
{
    return write_changed(
        at, want.size(),
        [&](std::size_t begin, std::size_t end) { return unchanged(want, have, begin, end); },
        [&](std::size_t begin, std::size_t end) {
            return write_at(fd, want.substr(begin, end - begin), at + static_cast<off_t>(begin));
        });
}

// Writes the old bytes `want` at `pos` over `have`, what the file holds
// there, in the blocks that still hold `wrote`, what the rewrite wrote
// there: a block is left as it is where it holds another program's bytes,
// or the old ones already, or where the file no longer reaches it.
Written write_own(int fd, off_t pos, std::string_view want, std::string_view have,
                  std::string_view wrote) noexcept
{
    const auto left = [&](std::size_t begin, std::size_t end) {
        const std::string_view now = have.substr(begin, end - begin);
        return end > have.size() || now != wrote.substr(begin, end - begin) ||
               now == want.substr(begin, end - begin);
    };
    const auto put = [&](std::size_t begin, std::size_t end) {
        return write_at(fd, want.substr(begin, end - begin), pos + static_cast<off_t>(begin));
    };
    return write_changed(pos, want.size(), left, put);
}

// Puts the first `upto` bytes of `old` back at offset `at`, and makes them
// durable (rule 6: a put-back is on the disk before its record goes). Of
// the run's file (Whose::all): the blocks that differ from what the file
// holds first, then the old length, should the file be shorter, then the
// flush; Failure::unrestored is set on a failure, unless the file already
// held them. After another program's change (Whose::own): only the blocks
// that still hold what the rewrite wrote there, the old tail cleaned; a
// block that holds anything else, or that the file no longer reaches, is
// that program's and is left as it is, and so is the length.
Fault put_back(int fd, std::uint64_t at, const Source& old, std::uint64_t upto, Chunks& chunks,
               Whose whose) noexcept
{
    // Rule 5: the old bytes first, the old length after them. The file then
    // grows only by old bytes, so that wherever this stops every byte is an
    // old or a repaired one, and the record still fits the file. Another
    // program's change leaves the length that program's.
    const bool all = whose == Whose::all;
    struct stat st {};
    if (all && ::fstat(fd, &st) != 0) {
        Failure failure = system_failure(errno);
        failure.unrestored = true;
        return failure;
    }
    // What the run wrote, to tell its blocks from another program's.
    auto walk = TailWalk::of(old, chunks.capacity(), {.old = true, .cleaned = !all});
    if (!walk)
        return walk.failure();
    bool differs = false;
    std::optional<Failure> failure;
    const auto read =
        walk->each(fd, at, upto, Reach::as_far_as_it_goes, [&](const TailWalk::Step& s) {
            const auto pos = static_cast<off_t>(at + s.pos);
            failure = all ? write_changes(fd, pos, s.was, s.now).failure
                          : write_own(fd, pos, s.was, s.now, s.cleaned).failure;
            differs = differs || s.was != s.now;
            return !failure;
        });
    if (read) {
        failure = read;
        differs = true;  // not known
    }
    // The length may reach the disk before the bytes, unless they are
    // flushed first.
    if (all && !failure && static_cast<std::uint64_t>(st.st_size) < at + upto) {
        differs = true;
        failure = flush(fd, Flush::data);
        if (!failure)
            failure = checked(::ftruncate(fd, static_cast<off_t>(at + upto)));
    }
    // A call refused on the way (a FUSE driver's, which need not have been
    // made) may leave the old bytes all the same: read back as the file
    // system keeps them, they need only their flush.
    if (failure && differs) {
        const auto kept = reads_back(fd, at, std::nullopt, old, Tail::old, chunks);
        if (kept && *kept)
            failure = std::nullopt;
    }
    if (!failure)
        failure = flush(fd);
    if (failure && all)
        failure->unrestored = differs;
    return failure;
}

}  // namespace

Fault undo_rewrite(int fd, const Repair& repair, const Rewritten& stopped, const Source& old,
                   Whose whose, Chunks& chunks) noexcept
{
    const std::uint64_t at = repair.at();
    const std::uint64_t written = std::min<std::uint64_t>(stopped.reached, old.size());
    if (whose == Whose::own)
        return put_back(fd, at, old, written, chunks, Whose::own);
    return put_back(fd, at, old, stopped.cut ? old.size() : written, chunks, Whose::all);
}

Fault restore(int fd, std::uint64_t at, const Source& old, Left fit, Chunks& chunks) noexcept
{
    if (fit == Left::repaired)
        return flush(fd);
    // A run under a smaller file-size limit than the one that left the
    // record could not put it all back.
    if (!within_size_limit(at + old.size()))
        return system_failure(EFBIG);
    return put_back(fd, at, old, old.size(), chunks, Whose::all);
}

Outcome<Left> fit(int fd, const Header& header, const Source& old, Chunks& chunks) noexcept
{
    struct stat st {};
    if (::fstat(fd, &st) != 0)
        return system_failure(errno);
    const auto size = static_cast<std::uint64_t>(st.st_size);
    const std::uint64_t at = header.at;
    // A file longer than it ever was, or shorter than its head, was left
    // by no rewrite.
    if (at > size || size - at > old.size())
        return Left::no;
    Hasher head;
    if (auto failure = chunks.hash(fd, 0, at, head))
        return *failure;
    if (head.value() != header.head_hash)
        return Left::no;

    auto walk = TailWalk::of(old, chunks.capacity(), {.old = true, .cleaned = true});
    if (!walk)
        return walk.failure();
    const std::uint64_t now_size = size - at;
    Fit fits(old.size(), now_size);
    if (auto failure = walk->each(fd, at, now_size, Reach::all, [&](const TailWalk::Step& s) {
            fits.feed(s.now, s.was, s.cleaned);
            return fits.open();
        }))
        return *failure;
    if (!fits.open())
        return Left::no;
    const auto fresh_size = walk->cleaned_size();
    if (!fresh_size)
        return fresh_size.failure();
    return fits.result(*fresh_size);
}

Outcome<bool> holds(int fd, std::uint64_t at, const Source& old, Tail tail, Chunks& chunks) noexcept
{
    struct stat st {};
    if (::fstat(fd, &st) != 0)
        return system_failure(errno);
    const auto size = static_cast<std::uint64_t>(st.st_size);
    const bool cleaned = tail == Tail::cleaned;
    // Cleaning only removes bytes.
    if (size < at || size - at > old.size() || (!cleaned && size - at != old.size()))
        return false;
    auto walk = TailWalk::of(old, chunks.capacity(), {.old = !cleaned, .cleaned = cleaned});
    if (!walk)
        return walk.failure();
    bool same = true;
    if (auto failure = walk->each(fd, at, size - at, Reach::as_far_as_it_goes,
                                  [&](const TailWalk::Step& s) {
                                      same = s.now == (cleaned ? s.cleaned : s.was);
                                      return same;
                                  }))
        return *failure;
    if (!same || !cleaned)
        return same;
    const auto made = walk->cleaned_size();
    if (!made)
        return made.failure();
    return *made == size - at;
}

Outcome<bool> reads_back(int fd, std::uint64_t at, std::optional<std::uint64_t> head,
                         const Source& old, Tail tail, Chunks& chunks) noexcept
{
    const auto view = as_kept(fd);
    if (!view)
        return view.failure();
    const int kept = view->get() >= 0 ? view->get() : fd;
    chunks.forget();
    Hasher hashed;
    auto failure = head ? chunks.hash(kept, 0, at, hashed) : std::nullopt;
    auto held = failure ? Outcome<bool>(*failure) : holds(kept, at, old, tail, chunks);
    chunks.forget();
    if (!held || !*held)
        return held;
    return !head || hashed.value() == *head;
}

}  // namespace keytrim
