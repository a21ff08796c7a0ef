// The pure core: where the value begins and what cleaning leaves, checked
// on the documented cases and against a direct model of the repair.
#include "cases.hpp"
#include "core.hpp"
#include "model.hpp"
#include "printable.hpp"
#include "record.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <random>
#include <string>
#include <utility>

namespace {

// The repair of each documented case, and the model's agreement with the
// core on it.
TEST(Core, DocumentedCases)
{
    for (const auto& c : cases::documented) {
        SCOPED_TRACE("before: " + testing::PrintToString(c.before));
        EXPECT_EQ(core_repair(c.before), c.after);
        EXPECT_EQ(model::repair(c.before), core_repair(c.before)) << "the model disagrees";
    }
}

TEST(Core, FirstChangeIsTheFirstRemovedByte)
{
    EXPECT_EQ(keytrim::first_change(""), 0U);
    EXPECT_EQ(keytrim::first_change("\n"), 1U);
    EXPECT_EQ(keytrim::first_change("AB\n"), 3U);
    EXPECT_EQ(keytrim::first_change("AB C\n"), 2U);
    EXPECT_EQ(keytrim::first_change(" A"), 0U);
}

// Every byte value at every place of a block of sixteen and past it, in a
// value long enough to be cleaned and searched sixteen bytes at a time:
// only the six whitespace bytes go, or are counted, and a marker counts
// only whole.
TEST(Core, EveryByteAtEveryPlace)
{
    const std::string filler(48, 'A');
    for (int b = 0; b < 256; ++b) {
        for (std::size_t at = 0; at < filler.size(); ++at) {
            std::string value = filler;
            value[at] = static_cast<char>(b);
            const std::string text = "SPKAC=" + value + value + "\n";
            SCOPED_TRACE(testing::PrintToString(text));
            EXPECT_EQ(core_repair(text), model::repair(text));
            EXPECT_EQ(keytrim::first_change(std::string_view(text).substr(6)),
                      keytrim::is_space(static_cast<char>(b)) ? at : text.size() - 6);
            EXPECT_EQ(keytrim::spaces_in(value), keytrim::is_space(static_cast<char>(b)) ? 1U : 0U);
        }
    }
    for (std::size_t at = 0; at < 40; ++at) {
        const std::string before(at, 'A');
        for (const std::string_view near : {"SPKAB =", "SPKAC  =", "SXKAC =", "PKAC =", "SPKAC "}) {
            const std::string text = before + std::string(near) + "SPKAC=" + before + "\n";
            EXPECT_EQ(whole::locate(text), at + near.size() + 6) << text;
        }
        const std::string text = "SPKAC=" + before + "SPKAC =" + before + "\n";
        EXPECT_EQ(whole::locate(text), at + 6 + 8) << text;
    }
}

// A marker cut in two by a run of zeros that is skipped unread, a hole of
// the file, is no marker: the zeros stand between its halves, and a whole
// marker after them is the one found. A whole one right before them is
// found all the same.
TEST(Core, MarkerBrokenBySkippedZerosIsNone)
{
    const std::pair<std::string, std::string> halves[] = {
        {"CN=x\nSPKA", "C=AB\n"}, {"SPKAC", "=AB"}, {"SPKAC ", "=AB"},
        {"xSPKAC", " =AB"},       {"S", "PKAC=AB"}, {"SPKAC =", "AB"},
    };
    for (const auto& [before, after] : halves) {
        for (const std::string& later : {std::string(), std::string(" SPKAC=CD\n")}) {
            for (const std::size_t zeros : {std::size_t{1}, std::size_t{4096}}) {
                const std::string text = before + std::string(zeros, '\0') + after + later;
                SCOPED_TRACE(testing::PrintToString(before) + ", " + std::to_string(zeros) +
                             " zeros, " + testing::PrintToString(after + later));
                keytrim::Locator locator;
                locator.feed(before);
                locator.skip(zeros);
                locator.feed(after + later);
                EXPECT_EQ(locator.value(text.size()), whole::locate(text));
                EXPECT_EQ(whole::locate(text).has_value(),
                          !later.empty() || before.ends_with("SPKAC ="));
            }
        }
    }
}

// Thousands of random texts over an alphabet that makes markers, the six
// whitespace bytes, NUL and high bytes common: the core agrees with the
// model, leaves everything before the first change alone, and a second
// repair changes nothing; the undo record of each repair reads back whole
// and knows exactly the states the rewrite can leave.
TEST(Core, AgreesWithTheModelOnRandomTexts)
{
    // clang-format off
    const std::string pieces[] = {"SPKAC =", "SPKAC=", "SPKAC", " ", "\t", "\n", "\v", "\f",
                                  "\r", "\r\n", std::string(1, '\0'), "\x80", "\xff", "A", "=",
                                  "S", "b64+/", "CN=x\n"};
    // clang-format on
    std::mt19937 rng(20261220);
    std::uniform_int_distribution<std::size_t> pick(0, std::size(pieces) - 1);
    std::uniform_int_distribution<int> length(0, 40);
    for (int round = 0; round < 20000; ++round) {
        std::string text;
        for (int n = length(rng); n > 0; --n)
            text += pieces[pick(rng)];
        const auto broken = broken_promise(text);
        ASSERT_FALSE(broken) << *broken << ": " << testing::PrintToString(text);
        const auto record = broken_record_promise(text, static_cast<std::uint64_t>(round));
        ASSERT_FALSE(record) << *record << ": " << testing::PrintToString(text);
    }
}

// The program reads a request in pieces, and holes in it not at all: the
// same text cut at random, some runs of zeros skipped unread, locates,
// cleans, hashes and fits as it does whole.
TEST(Core, PiecesAgreeWithTheWhole)
{
    // clang-format off
    const std::string pieces[] = {"SPKAC =", "SPKAC=", "SPKAC", " ", "\r\n", std::string(1, '\0'),
                                  std::string(9, '\0'), "A", "=", "b64+/", "CN=x\n"};
    // clang-format on
    std::mt19937 rng(20261221);
    std::uniform_int_distribution<std::size_t> pick(0, std::size(pieces) - 1);
    std::uniform_int_distribution<int> length(0, 30);
    std::uniform_int_distribution<std::size_t> cut(0, 9);
    for (int round = 0; round < 5000; ++round) {
        std::string text;
        for (int n = length(rng); n > 0; --n)
            text += pieces[pick(rng)];
        SCOPED_TRACE(testing::PrintToString(text));
        keytrim::Locator locator;
        keytrim::Hasher hasher;
        std::string cleaned;
        std::optional<std::size_t> changed;  // the first change, found piece by piece
        for (std::size_t i = 0; i < text.size();) {
            const std::size_t n = std::min(cut(rng), text.size() - i);
            const std::string_view piece = std::string_view(text).substr(i, n);
            const bool zeros = n > 0 && piece.find_first_not_of('\0') == std::string_view::npos;
            if (zeros && round % 2 == 0) {
                locator.skip(n);
                hasher.add_zeros(n);
            } else {
                locator.feed(piece);
                hasher.add(piece);
            }
            const bool ends = i + n == text.size();
            std::string out(piece.size(), 'x');  // what was there may be written over
            out.resize(keytrim::clean(piece, out, ends));
            EXPECT_EQ(keytrim::cleaned_size(piece, ends), out.size());
            if (const auto at = keytrim::first_change(piece, ends); !changed && at < n)
                changed = i + at;
            cleaned += out;
            i += n;
        }
        const auto value = whole::locate(text);
        EXPECT_EQ(locator.value(text.size()), value);
        EXPECT_EQ(hasher.value(), keytrim::hash(text));
        std::string whole(text.size(), '\0');
        whole.resize(keytrim::clean(text, whole));
        EXPECT_EQ(cleaned, whole);
        EXPECT_EQ(changed.value_or(text.size()), keytrim::first_change(text));

        // The fit of each state, fed in pieces, is the fit of it whole.
        if (!value || text.size() < 2)
            continue;
        const keytrim::Record record(
            {.at = *value, .head_hash = keytrim::hash(text.substr(0, *value))},
            std::string_view(text).substr(*value));
        std::string fresh(record.tail.size(), '\0');
        fresh.resize(keytrim::clean(record.tail, fresh));
        for (const std::string& file :
             {text, text.substr(0, *value) + fresh, text.substr(0, text.size() - 1), text + "x"}) {
            if (file.size() < *value)
                continue;
            const std::string_view now = std::string_view(file).substr(*value);
            keytrim::Fit fit(record.tail.size(), now.size());
            for (std::size_t i = 0; i < now.size();) {
                const std::size_t n = std::min(cut(rng) + 1, now.size() - i);
                const auto at = [&](std::string_view s) {
                    return s.substr(std::min(i, s.size()), n);
                };
                fit.feed(now.substr(i, n), at(record.tail), at(fresh));
                i += n;
            }
            EXPECT_EQ(fit.result(fresh.size()), whole::left_by(record, file))
                << testing::PrintToString(file);
        }
    }
}

// A message names a journal beside the request as its path shows it, or in
// the folder a link led the walk to; what a user may have named is shown
// printable.
TEST(Printable, JournalPathIsBesideTheRequestOrWhereTheWalkWent)
{
    const struct {
        const char* path;
        const char* folder;
        const char* journal;
        const char* shown;
    } cases[] = {
        {"req", "", "req.keytrim-undo", "req.keytrim-undo"},
        {"/spool/in/req", "", "j", "/spool/in/j"},
        {"spool/req", "/real/spool", "j", "/real/spool/j"},
        {"spool/req", "/", "j", "/j"},
        {"req", "/d\x1b", "j\x07k", "/d?/j?k"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(keytrim::journal_path(c.path, c.folder, c.journal), c.shown) << c.path;
}

}  // namespace
