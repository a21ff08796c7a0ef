// The repair in its plainest form, slow on purpose: find a marker by trying
// every position, then remove one whitespace character at a time, looking
// again at the character that moved into place, and stop before the
// value's last character. It shares no code with the core, which must
// agree with it on every input.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "core.hpp"
#include "record.hpp"

// The core's pieces put together over a whole text in memory, which is how
// the tests, the benchmark and the fuzzers hold it (model.cpp); the program
// feeds them a file in chunks instead.
namespace whole {

using keytrim::Left;
using keytrim::Record;

// The offset in `text` at which the SPKAC value begins, as a Locator fed
// the whole text finds it, or nothing when the text holds neither marker.
std::optional<std::size_t> locate(std::string_view text) noexcept;

// A repair: `fresh` goes at offset `at`, over `old`, the bytes that stood
// from there to the end, and the file ends after it. Nothing changes when
// `old` is empty.
struct Change {
    std::size_t at = 0;
    std::string_view fresh;
    std::string_view old;
};

// Plans the repair of `text`, whose value begins at `value` (see locate):
// from the first byte that cleaning removes on, the value is cleaned into
// `out`, which holds at least text.size() - value bytes. Only what comes
// from there on changes, and the text keeps the old bytes, those that an
// undo record holds.
Change plan(std::string_view text, std::size_t value, std::span<char> out) noexcept;

// How `file`, the whole current content of the file, fits `record` (see
// Left): Fit fed the whole tail at once, the head's hash compared apart.
// It cleans the tail again, so it needs memory of the tail's size; it
// throws std::bad_alloc when that cannot be had.
Left left_by(const Record& record, std::string_view file);

}  // namespace whole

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

// The change the core plans for `text`, as the program has it planned,
// its fresh bytes in `out`; nothing when the text has no marker.
inline std::optional<whole::Change> core_plan(const std::string& text, std::string& out)
{
    const auto value = whole::locate(text);
    if (!value)
        return std::nullopt;
    out.assign(text.size() - *value, '\0');
    return whole::plan(text, *value, out);
}

// The core's whole repair of a text: the text up to the planned change,
// then its fresh bytes.
inline std::optional<std::string> core_repair(const std::string& text)
{
    std::string out;
    const auto change = core_plan(text, out);
    if (!change)
        return std::nullopt;
    return text.substr(0, change->at) + std::string(change->fresh);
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
    const std::size_t head_len = *whole::locate(text);
    const std::size_t first = head_len +
                              keytrim::first_change(std::string_view(text).substr(head_len));
    std::string out;
    if (const auto change = core_plan(text, out);
        change->at != first || change->old != std::string_view(text).substr(first))
        return "the plan does not start at the first change";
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

// What an undo record must hold to for the rewrite of `text`: it reads back
// as it was written, every state that the rewrite can leave on the disk is
// recognised as one (nothing written yet, the write done in part or whole,
// the cut made or not, a stopped restore), and a change that no rewrite
// makes, in the head or after it, is not. `seed` picks the mixed states.
// Returns the first broken promise, or nothing.
inline std::optional<std::string> broken_record_promise(const std::string& text, std::uint64_t seed)
{
    const auto head_len = whole::locate(text);
    if (!head_len)
        return std::nullopt;
    std::string out;
    const auto change = core_plan(text, out);
    const std::size_t at = change->at;
    const std::string old(change->old);
    const std::string fresh(change->fresh);

    const keytrim::Record record({.fs = seed,
                                  .ino = ~seed,
                                  .at = at,
                                  .head_hash = keytrim::hash(std::string_view(text).substr(0, at))},
                                 old);
    const auto e = keytrim::encode(record);
    const std::string bytes = std::string(e.header.data(), e.header.size()) + std::string(e.tail) +
                              std::string(e.trailer.data(), e.trailer.size());
    const auto back = keytrim::decode(bytes);
    if (!back || back->header.fs != record.header.fs || back->header.ino != record.header.ino ||
        back->header.at != at || back->header.head_hash != record.header.head_hash ||
        back->header.tail_size != old.size() || back->tail != old)
        return "the record does not read back as written";
    if (keytrim::decode(bytes.substr(0, bytes.size() - 1 - seed % bytes.size())))
        return "a torn record reads as whole";
    std::string flipped = bytes;
    flipped[seed % bytes.size()] ^= static_cast<char>(1 << (seed / 7 % 8));
    if (keytrim::decode(flipped))
        return "a record with a flipped bit reads as intact";

    const std::string head = text.substr(0, at);
    std::string mixed = old;
    std::uint64_t bits = seed * 0x9e3779b97f4a7c15 + 1;
    for (std::size_t i = 0; i < fresh.size(); ++i) {
        bits ^= bits << 13, bits ^= bits >> 7, bits ^= bits << 17;
        if (bits & 1)
            mixed[i] = fresh[i];
    }
    const std::size_t cut = fresh.size() + (old.size() - fresh.size()) * (seed % 3) / 2;
    const std::string left[] = {text,
                                head + fresh,
                                head + fresh + old.substr(fresh.size()),
                                head + old.substr(0, fresh.size()),
                                head + mixed,
                                head + mixed.substr(0, cut)};
    for (const auto& state : left)
        if (whole::left_by(record, state) == keytrim::Left::no)
            return "a state the rewrite can leave is not recognised";

    if (!old.empty()) {
        std::string other = text;
        char& c = other[at];
        while (c == old[0] || (!fresh.empty() && c == fresh[0]))
            ++c;
        if (whole::left_by(record, other) != keytrim::Left::no)
            return "a byte that no rewrite writes is taken for one";
        if (whole::left_by(record, text + "x") != keytrim::Left::no ||
            whole::left_by(record, head + fresh.substr(0, fresh.size() - 1)) != keytrim::Left::no)
            return "a length that no rewrite leaves is taken for one";
    }
    if (at > 0) {
        std::string other = text;
        other[seed % at] ^= 0x20;
        if (whole::left_by(record, other) != keytrim::Left::no)
            return "a changed head is taken for the old one";
    }
    return std::nullopt;
}
