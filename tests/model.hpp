// The repair as first described, written as directly as it reads: find a
// marker by trying every position, then remove one whitespace character at
// a time, looking again at the character that moved into place, and stop
// before the value's last character. Slow on purpose; the core must agree
// with it on every input.
#pragma once

#include <algorithm>
#include <optional>
#include <span>
#include <string>

#include "core.hpp"

namespace model {

inline std::optional<std::string> repair(const std::string& text)
{
    const auto find = [&](const std::string& marker) -> std::optional<std::size_t> {
        for (std::size_t i = 0; i + marker.size() <= text.size(); ++i)
            if (text.compare(i, marker.size(), marker) == 0)
                return i;
        return std::nullopt;
    };
    std::size_t head_len = 0;
    if (const auto spaced = find("SPKAC ="))
        head_len = std::min(*spaced + 8, text.size());
    else if (const auto plain = find("SPKAC="))
        head_len = *plain + 6;
    else
        return std::nullopt;

    std::string value = text.substr(head_len);
    std::size_t i = 0;
    while (i + 1 < value.size()) {
        const char c = value[i];
        if (c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r')
            value.erase(i, 1);
        else
            ++i;
    }
    return text.substr(0, head_len) + value;
}

}  // namespace model

// The core's whole repair of a text, composed as the program composes it:
// the text up to the first change, then the rest cleaned.
inline std::optional<std::string> core_repair(const std::string& text)
{
    const auto head_len = keytrim::locate(text);
    if (!head_len)
        return std::nullopt;
    const std::string_view value = std::string_view(text).substr(*head_len);
    const std::size_t first = *head_len + keytrim::first_change(value);
    std::string fresh(text.size() - first, '\0');
    fresh.resize(keytrim::clean(std::string_view(text).substr(first), fresh));
    return text.substr(0, first) + fresh;
}

// What the core must hold to on any text: it agrees with the model, the
// result is never longer, the bytes before the first change stay as they
// were, and a second repair changes nothing. Returns the first broken
// promise, or nothing.
inline std::optional<std::string> broken_promise(const std::string& text)
{
    const auto got = core_repair(text);
    if (got != model::repair(text))
        return "the core and the model disagree";
    if (!got)
        return std::nullopt;
    if (got->size() > text.size())
        return "the result is longer than the text";
    const std::size_t head_len = *keytrim::locate(text);
    const std::size_t first = head_len +
                              keytrim::first_change(std::string_view(text).substr(head_len));
    if (first > got->size() || got->compare(0, first, text, 0, first) != 0)
        return "a byte before the first change moved";
    if ((first == text.size()) != (*got == text))
        return "the first change is not where the text changes";
    if (core_repair(*got) != got)
        return "a second repair changed the result";
    std::string whole(text.size() - head_len, '\0');
    whole.resize(keytrim::clean(std::string_view(text).substr(head_len), whole));
    if (text.substr(0, head_len) + whole != *got)
        return "cleaning from the first change differs from cleaning the whole value";
    return std::nullopt;
}
