// The text logic of keytrim: where the SPKAC value of a request begins and
// how its whitespace is removed. No I/O here: the bytes are handed in by
// the caller, a piece at a time, in order.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

namespace keytrim {

// The six bytes that count as whitespace, whatever the locale.
constexpr bool is_space(char c) noexcept
{
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

// Where the SPKAC value of a text begins, the text fed in pieces, in order,
// each seen once: a marker may straddle two of them. The spaced marker
// "SPKAC =" wins wherever it stands; its value begins one byte past the
// equals sign, so that byte stays in the head. The plain marker "SPKAC="
// is looked for only when there is no spaced one. A spaced marker that
// ends the text gives an empty value. A run of zeros (a hole in the file)
// holds no marker and need not be read.
class Locator {
public:
    void feed(std::string_view piece) noexcept;
    void skip(std::uint64_t zeros) noexcept;
    // Whether nothing further can change where the value begins: a spaced
    // marker has been seen.
    bool settled() const noexcept { return spaced_.has_value(); }
    // Where the value begins in a text of `size` bytes, of which all up to
    // its end, or up to where it settled, was fed or skipped; nothing when
    // the text holds neither marker.
    std::optional<std::uint64_t> value(std::uint64_t size) const noexcept;

private:
    static constexpr std::size_t carry_max = 6;  // a marker's length, less one byte
    std::uint64_t offset_ = 0;
    std::optional<std::uint64_t> spaced_;
    std::optional<std::uint64_t> plain_;
    char carry_[carry_max] = {};
    std::size_t carried_ = 0;
};

// The offset in `value` of the first byte that cleaning removes, or
// value.size() when cleaning changes nothing; `ends` as for clean, below.
std::size_t first_change(std::string_view value, bool ends = true) noexcept;

// Copies `value` to the front of `out` without its whitespace, but for its
// last byte, which is always kept, and returns the cleaned length. `out`
// holds at least value.size() bytes and lies apart from `value`; past the
// cleaned value, up to value.size(), its bytes may be written over.
// Cleaning a value from its first change on gives the cleaned value from
// that offset on, since nothing before it is removed. A value cleaned in
// pieces is cleaned piece by piece, every piece but the last with `ends`
// false: all of its whitespace goes.
std::size_t clean(std::string_view value, std::span<char> out, bool ends = true) noexcept;

// How many bytes `value` cleans to, `ends` as for clean.
std::size_t cleaned_size(std::string_view value, bool ends = true) noexcept;

// The offset of the first whitespace byte in `bytes`, or bytes.size().
std::size_t first_space(std::string_view bytes) noexcept;

// How many of the bytes of `bytes` are whitespace.
std::size_t spaces_in(std::string_view bytes) noexcept;

}  // namespace keytrim
