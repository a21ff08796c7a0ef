// Locating and cleaning the SPKAC value: pure functions over bytes. Every
// byte value is ordinary here, NUL included; only the six whitespace bytes
// are special.
#include "core.hpp"

#include <algorithm>
#include <cstdint>
#include <cstring>

namespace keytrim {

std::optional<std::size_t> locate(std::string_view text) noexcept
{
    constexpr std::string_view spaced = "SPKAC =";
    constexpr std::string_view plain = "SPKAC=";

    if (const auto at = text.find(spaced); at != std::string_view::npos)
        return std::min(at + spaced.size() + 1, text.size());
    if (const auto at = text.find(plain); at != std::string_view::npos)
        return at + plain.size();
    return std::nullopt;
}

std::size_t first_change(std::string_view value) noexcept
{
    if (value.empty())
        return 0;
    const auto body = value.substr(0, value.size() - 1);
    const auto* const it = std::find_if(body.begin(), body.end(), is_space);
    return it == body.end() ? value.size() : static_cast<std::size_t>(it - body.begin());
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

std::size_t clean(std::string_view value, std::span<char> out) noexcept
{
    if (value.empty())
        return 0;
    // The last byte is never examined: removing one whitespace byte at a
    // time stops when only it is left, so it stays whatever it is.
    const std::string_view body = value.substr(0, value.size() - 1);
    char* to = out.data();
    const auto keep = [&to](char c) {
        if (!is_space(c))
            *to++ = c;
    };
    // A value is mostly base64, so most words of eight bytes hold no
    // whitespace and are copied whole; that keeps cleaning at memory speed.
    std::size_t i = 0;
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
    *to++ = value.back();
    return static_cast<std::size_t>(to - out.data());
}

Change plan(std::string_view text, std::size_t value, std::span<char> out) noexcept
{
    // Cleaning a value from its first change on gives the cleaned value
    // from there on, since nothing before it is removed.
    const std::size_t at = value + first_change(text.substr(value));
    const auto old = text.substr(at);
    return {.at = at, .fresh = {out.data(), clean(old, out)}, .old = old};
}

}  // namespace keytrim
