// Locating and cleaning the SPKAC value: pure functions over bytes. Every
// byte value is ordinary here, NUL included; only the six whitespace bytes
// are special.
#include "core.hpp"

#include <algorithm>
#include <bit>
#include <cstdint>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace keytrim {

namespace {

constexpr std::string_view spaced_marker = "SPKAC =";
constexpr std::string_view plain_marker = "SPKAC=";

#if defined(__SSE2__)
// Sixteen bytes at a time, where every x86-64 processor has the vectors
// for it: a value of 64 MiB is searched and cleaned while it is in the
// cache, a few times faster than a word at a time.
constexpr std::size_t lanes = 16;

__m128i load16(const char* p) noexcept
{
    return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
}

void store16(char* p, __m128i bytes) noexcept
{
    _mm_storeu_si128(reinterpret_cast<__m128i*>(p), bytes);
}

// A bit for each of the sixteen bytes at `p` that is whitespace.
unsigned spaces16(const char* p) noexcept
{
    const __m128i bytes = load16(p);
    // \t \n \v \f \r are 9 to 13: less 9, no more than 4 as unsigned bytes.
    const __m128i from_tab = _mm_sub_epi8(bytes, _mm_set1_epi8('\t'));
    const __m128i control = _mm_cmpeq_epi8(_mm_min_epu8(from_tab, _mm_set1_epi8(4)), from_tab);
    const __m128i space = _mm_cmpeq_epi8(bytes, _mm_set1_epi8(' '));
    return static_cast<unsigned>(_mm_movemask_epi8(_mm_or_si128(control, space)));
}
#endif

// Where `marker` first stands in `text`. A value is mostly base64, which
// holds a marker's first byte often and its last, '=', almost never: a
// place is looked at only where both stand, sixteen places at once.
// memmem takes what is left, and all where there are no vectors.
std::size_t find(std::string_view text, std::string_view marker) noexcept
{
    std::size_t i = 0;
#if defined(__SSE2__)
    const std::size_t last = marker.size() - 1;
    const __m128i first_byte = _mm_set1_epi8(marker.front());
    const __m128i last_byte = _mm_set1_epi8(marker.back());
    for (; i + last + lanes <= text.size(); i += lanes) {
        const char* p = text.data() + i;
        auto both = static_cast<unsigned>(_mm_movemask_epi8(_mm_and_si128(
            _mm_cmpeq_epi8(load16(p), first_byte), _mm_cmpeq_epi8(load16(p + last), last_byte))));
        for (; both != 0; both &= both - 1) {
            const std::size_t at = i + static_cast<std::size_t>(std::countr_zero(both));
            if (text.substr(at, marker.size()) == marker)
                return at;
        }
    }
#endif
    const void* at = ::memmem(text.data() + i, text.size() - i, marker.data(), marker.size());
    return at == nullptr ? std::string_view::npos
                         : static_cast<std::size_t>(static_cast<const char*>(at) - text.data());
}

}  // namespace

void Locator::feed(std::string_view piece) noexcept
{
    if (settled())
        return;
    // A marker that begins in the carried bytes ends in this piece.
    if (carried_ > 0) {
        char joined[2 * carry_max + 1] = {};
        std::memcpy(joined, carry_, carried_);
        const std::size_t more = std::min(piece.size(), spaced_marker.size() - 1);
        std::memcpy(joined + carried_, piece.data(), more);
        const std::string_view both(joined, carried_ + more);
        const std::uint64_t base = offset_ - carried_;
        if (const auto at = both.find(spaced_marker); at < carried_)
            spaced_ = base + at;
        else if (const auto plain = both.find(plain_marker); !plain_ && plain < carried_)
            plain_ = base + plain;
    }
    if (!spaced_) {
        if (const auto at = find(piece, spaced_marker); at != std::string_view::npos)
            spaced_ = offset_ + at;
        else if (const auto plain = plain_ ? std::string_view::npos : find(piece, plain_marker);
                 plain != std::string_view::npos)
            plain_ = offset_ + plain;
    }
    // The last bytes may begin a marker: kept with those carried before.
    const std::size_t keep = std::min(carry_max, carried_ + piece.size());
    const std::size_t from_piece = std::min(keep, piece.size());
    std::memmove(carry_, carry_ + carried_ - (keep - from_piece), keep - from_piece);
    std::memcpy(carry_ + (keep - from_piece), piece.data() + piece.size() - from_piece, from_piece);
    carried_ = keep;
    offset_ += piece.size();
}

void Locator::skip(std::uint64_t zeros) noexcept
{
    if (zeros == 0)
        return;
    offset_ += zeros;
    carried_ = 0;
}

std::optional<std::uint64_t> Locator::value(std::uint64_t size) const noexcept
{
    // The byte right after a spaced marker's equals sign stays in the head.
    if (spaced_)
        return std::min(*spaced_ + spaced_marker.size() + 1, size);
    if (plain_)
        return *plain_ + plain_marker.size();
    return std::nullopt;
}

std::size_t first_change(std::string_view value, bool ends) noexcept
{
    if (value.empty())
        return 0;
    const auto body = ends ? value.substr(0, value.size() - 1) : value;
    const std::size_t at = first_space(body);
    return at == body.size() ? value.size() : at;
}

std::size_t cleaned_size(std::string_view value, bool ends) noexcept
{
    const auto body = ends && !value.empty() ? value.substr(0, value.size() - 1) : value;
    return value.size() - spaces_in(body);
}

namespace {

// Whether any of the eight bytes of `word` is below 0x21, as every
// whitespace byte is. Exact as a yes or no; it does not tell which byte.
constexpr bool has_byte_below_0x21(std::uint64_t word) noexcept
{
    constexpr std::uint64_t ones = 0x0101010101010101;
    return ((word - ones * 0x21) & ~word & ones * 0x80) != 0;
}

}  // namespace

std::size_t clean(std::string_view value, std::span<char> out, bool ends) noexcept
{
    if (value.empty())
        return 0;
    // The last byte is never examined: removing one whitespace byte at a
    // time stops when only it is left, so it stays whatever it is.
    const std::string_view body = ends ? value.substr(0, value.size() - 1) : value;
    char* to = out.data();
    const auto keep = [&to](char c) {
        if (!is_space(c))
            *to++ = c;
    };
    std::size_t i = 0;
#if defined(__SSE2__)
    // Each run of bytes between two whitespace bytes is copied sixteen
    // bytes at a time, the bytes past the run written over by what comes
    // next. Those reads and writes reach sixteen bytes past the block: it
    // goes on while there is a second block to read, and `to`, never ahead
    // of the read point, has as much room.
    for (; i + 2 * lanes <= body.size(); i += lanes) {
        const char* p = body.data() + i;
        std::size_t from = 0;
        for (unsigned spaces = spaces16(p); spaces != 0; spaces &= spaces - 1) {
            const auto space = static_cast<std::size_t>(std::countr_zero(spaces));
            store16(to, load16(p + from));
            to += space - from;
            from = space + 1;
        }
        store16(to, load16(p + from));
        to += lanes - from;
    }
#endif
    // A value is mostly base64, so most words of eight bytes hold no
    // whitespace and are copied whole; that keeps cleaning at memory speed.
    for (; i + 8 <= body.size(); i += 8) {
        std::uint64_t word = 0;
        std::memcpy(&word, body.data() + i, 8);
        if (has_byte_below_0x21(word)) {
            std::for_each(body.begin() + static_cast<std::ptrdiff_t>(i),
                          body.begin() + static_cast<std::ptrdiff_t>(i + 8), keep);
        } else {
            std::memcpy(to, &word, 8);
            to += 8;
        }
    }
    std::for_each(body.begin() + static_cast<std::ptrdiff_t>(i), body.end(), keep);
    if (ends)
        *to++ = value.back();
    return static_cast<std::size_t>(to - out.data());
}

std::size_t first_space(std::string_view bytes) noexcept
{
    std::size_t i = 0;
#if defined(__SSE2__)
    for (; i + lanes <= bytes.size(); i += lanes) {
        if (const unsigned spaces = spaces16(bytes.data() + i); spaces != 0)
            return i + static_cast<std::size_t>(std::countr_zero(spaces));
    }
#endif
    for (; i + 8 <= bytes.size(); i += 8) {
        std::uint64_t word = 0;
        std::memcpy(&word, bytes.data() + i, 8);
        if (has_byte_below_0x21(word))
            break;
    }
    const auto* const at = std::find_if(bytes.begin() + static_cast<std::ptrdiff_t>(i), bytes.end(),
                                        is_space);
    return static_cast<std::size_t>(at - bytes.begin());
}

std::size_t spaces_in(std::string_view bytes) noexcept
{
    std::size_t count = 0;
    std::size_t i = 0;
    for (; i + 8 <= bytes.size(); i += 8) {
        std::uint64_t word = 0;
        std::memcpy(&word, bytes.data() + i, 8);
        if (has_byte_below_0x21(word))
            count += static_cast<std::size_t>(
                std::count_if(bytes.begin() + static_cast<std::ptrdiff_t>(i),
                              bytes.begin() + static_cast<std::ptrdiff_t>(i + 8), is_space));
    }
    return count + static_cast<std::size_t>(std::count_if(
                       bytes.begin() + static_cast<std::ptrdiff_t>(i), bytes.end(), is_space));
}

}  // namespace keytrim
