// Locating and cleaning the SPKAC value: pure functions over bytes. Every
// byte value is ordinary here, NUL included; only the six whitespace bytes
// are special.
#include "core.hpp"

#include <algorithm>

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

std::size_t clean(std::string_view value, std::span<char> out) noexcept
{
    if (value.empty())
        return 0;
    // The last byte is never examined: removing one whitespace byte at a
    // time stops when only it is left, so it stays whatever it is.
    const auto end = std::remove_copy_if(value.begin(), value.end() - 1, out.begin(), is_space);
    *end = value.back();
    return static_cast<std::size_t>(end - out.begin()) + 1;
}

}  // namespace keytrim
