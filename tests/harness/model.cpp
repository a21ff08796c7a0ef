// The core's whole-text operations that the tests, the benchmark and the
// fuzzers call; see model.hpp. The program itself works in pieces, with
// Locator, first_change and clean, and Fit.
#include "model.hpp"

#include <string>

namespace whole {

using namespace keytrim;

std::optional<std::size_t> locate(std::string_view text) noexcept
{
    Locator locator;
    locator.feed(text);
    const auto value = locator.value(text.size());
    return value ? std::optional<std::size_t>(static_cast<std::size_t>(*value)) : std::nullopt;
}

Change plan(std::string_view text, std::size_t value, std::span<char> out) noexcept
{
    // Cleaning a value from its first change on gives the cleaned value
    // from there on, since nothing before it is removed.
    const std::size_t at = value + first_change(text.substr(value));
    const auto old = text.substr(at);
    return {.at = at, .fresh = {out.data(), clean(old, out)}, .old = old};
}

Left left_by(const Record& record, std::string_view file)
{
    const auto& old = record.tail;
    if (record.header.at > file.size())
        return Left::no;
    std::string fresh(old.size(), '\0');
    fresh.resize(clean(old, fresh));
    const auto now = file.substr(record.header.at);
    Fit fit(old.size(), now.size());
    fit.feed(now, old, fresh);
    if (hash(file.substr(0, record.header.at)) != record.header.head_hash)
        return Left::no;
    return fit.result(fresh.size());
}

}  // namespace whole
