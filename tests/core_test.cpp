// The pure core: where the value begins and what cleaning leaves, checked
// on the documented cases and against a direct model of the repair.
#include "core.hpp"
#include "model.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <random>
#include <string>

namespace {

struct Case {
    std::string before;
    std::optional<std::string> after;  // nothing: no marker
};

// The documented examples, and the edges around the markers and the value's
// last byte.
// clang-format off
const Case cases[] = {
    {"CN=x\nSPKAC=AB CD\nEF\n", "CN=x\nSPKAC=ABCDEF\n"},
    {"SPKAC = AB\n", "SPKAC = AB\n"},
    {"SPKAC =AB\n", "SPKAC =AB\n"},
    {"SPKAC =\nAB\nCD\n", "SPKAC =\nABCD\n"},
    {"SPKAC= AB \r\n", "SPKAC=AB\n"},
    {"SPKAC=AB\n\n\n", "SPKAC=AB\n"},
    {"SPKAC=AB C", "SPKAC=ABC"},
    {"SPKAC=ABC ", "SPKAC=ABC "},
    {"SPKAC=", "SPKAC="},
    {"SPKAC =A", "SPKAC =A"},
    {"SPKAC =", "SPKAC ="},
    {"SPKAC=\n", "SPKAC=\n"},
    {"x SPKAC=1 2\ny SPKAC = 3 4\n", "x SPKAC=1 2\ny SPKAC = 34\n"},
    {"XSPKAC=A B\n", "XSPKAC=AB\n"},
    {"SPKAC=AB\nemail=x y\n", "SPKAC=ABemail=xy\n"},
    {"SPKAC=A\tB\vC\fD\rE\n", "SPKAC=ABCDE\n"},
    {"SPKAC=A\xa0" "B\x85\xff \n", "SPKAC=A\xa0" "B\x85\xff\n"},
    {std::string("N=\0\nSPKAC=A\0 B\0\n", 16), std::string("N=\0\nSPKAC=A\0B\0\n", 15)},
    {"SPKAC=  ", "SPKAC= "},
    {"spkac=AB\n", std::nullopt},
    {"SPKAC  =AB\n", std::nullopt},
    {"", std::nullopt},
};
// clang-format on

TEST(Core, DocumentedCases)
{
    for (const auto& c : cases) {
        EXPECT_EQ(core_repair(c.before), c.after) << "before: " << testing::PrintToString(c.before);
        EXPECT_EQ(model::repair(c.before), c.after) << "model disagrees on the case itself";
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

}  // namespace
