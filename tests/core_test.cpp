// The pure core: where the value begins and what cleaning leaves, checked
// on the documented cases and against a direct model of the repair.
#include "cases.hpp"
#include "core.hpp"
#include "model.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <random>
#include <string>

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
