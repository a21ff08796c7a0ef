// The recovery decision, whole: every combination of what a run can find
// on and beside its request, against one table of what it must do. A row
// names the values it covers; each combination must fall in exactly one
// row, so that the table leaves no case out and says nothing twice.
#include "decision.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

namespace {

using keytrim::Action;
using keytrim::Attribute;
using keytrim::Facts;
using keytrim::Failure;
using keytrim::Left;
using keytrim::Place;
using keytrim::Stands;

// A set of the values of one fact, as bits.
using Set = unsigned;
// A value becomes the bit at its own number, so of(false) is 1 and of(true) is 2. The shift keeps
// each value apart only while the numbers stay below the width of Set.
template <typename E>
constexpr Set of(E e)
{
    return 1U << static_cast<unsigned>(e);
}
// Joins several values into one set by peeling off the first and recursing on the rest. With a
// single argument left, overload resolution prefers the plain template above, which ends the
// recursion.
template <typename E, typename... More>
constexpr Set of(E e, More... more)
{
    return of(e) | of(more...);
}
// All bits are set, so a row holding this in a column ignores that fact.
constexpr Set any = ~0U;
// The sets for the bool facts, written as the bits that of(true) and of(false) give; covers()
// builds those same bits from a fact, so the two must agree.
constexpr Set yes = 2;
constexpr Set no = 1;

// Rows whose action is the same with or without attribute support use this set; where support
// changes the action, a pair of rows splits it into kept and unkept.
constexpr Set unmarked = of(Attribute::none, Attribute::unkept);
constexpr Set kept = of(Attribute::none);
constexpr Set unkept = of(Attribute::unkept);
// The table treats a partly done and a completed repair alike: both lead to the same row, and only
// Left::no counts as stale.
constexpr Set fits = of(Left::partly, Left::repaired);
// Leaves out nothing, torn and stranger, which have unmarked rows of their own; adding one of them
// here would make two rows cover the same combination.
constexpr Set not_a_journal = of(Stands::unknown, Stands::foreign, Stands::other);
// A mark leads to its journal even when that was moved, so the marked rows take both values. The
// unmarked rows name Stands::journal alone and leave a moved one untouched.
constexpr Set a_journal = of(Stands::journal, Stands::moved);
// Together with others_name this covers all three places without overlap, so a pair of rows split
// on the two leaves no gap.
constexpr Set its_names = of(Place::own, Place::usual);
constexpr Set others_name = of(Place::other);

const Action restore{.restore = true};
const Action nothing{};

// Takes the action by value, so the shared constants restore and nothing stay as they are. The
// flags go attribute first, journal second: with(nothing, false, true) removes only the journal.
Action with(Action a, bool attribute, bool journal)
{
    a.remove_attribute = attribute;
    a.remove_journal = journal;
    return a;
}
// A refusal stands alone: the action neither restores nor removes anything.
Action refuse(Failure::Kind why)
{
    return {.refusal = why};
}

// The table fills rows by position, and the eight sets share one type, so two swapped columns
// still compile. The order also differs from that of Facts, where place follows stands.
struct Row {
    const char* why;
    Set attribute;
    Set stands;
    // Narrowed only in marked rows that found a journal: a different id counts as the journal
    // missing, whatever the other facts say.
    Set same_id;
    Set for_this_file;
    // Matters only for a marked file whose journal has the right id but was made for another file.
    // It then decides whether the journal goes too (a copy) or stays for the original.
    Set copied;
    Set fit;
    // Matters only for a torn file at one of this file's own names: private, it is removed;
    // otherwise it is left alone or refused, depending on attribute support.
    Set is_private;
    Set place;
    Action action;
};

// The table docs/DESIGN.md shows, in its order.
const std::vector<Row> table = {
    {"another value in the attribute is stale", of(Attribute::other), any, any, any, any, any, any,
     any, with(nothing, true, false)},
    {"the attribute's own record that fits", of(Attribute::record), any, any, any, any, fits, any,
     any, with(restore, true, false)},
    {"the attribute's own record, stale", of(Attribute::record), any, any, any, any, of(Left::no),
     any, any, with(nothing, true, false)},
    {"marked, its journal another user's", of(Attribute::mark), of(Stands::foreign), any, any, any,
     any, any, any, refuse(Failure::Kind::journal_unreadable)},
    {"marked, no journal at the name", of(Attribute::mark),
     of(Stands::nothing, Stands::torn, Stands::unknown, Stands::stranger, Stands::other), any, any,
     any, any, any, any, refuse(Failure::Kind::journal_missing)},
    {"marked, a journal with another id", of(Attribute::mark), a_journal, no, any, any, any, any,
     any, refuse(Failure::Kind::journal_missing)},
    {"marked, its journal, wherever it stands, fitting", of(Attribute::mark), a_journal, yes, yes,
     any, fits, any, any, with(restore, true, true)},
    {"marked, its journal, stale", of(Attribute::mark), a_journal, yes, yes, any, of(Left::no), any,
     any, with(nothing, true, true)},
    {"a copy, marked, the original's journal, fitting", of(Attribute::mark), a_journal, yes, no, no,
     fits, any, any, with(restore, true, false)},
    {"a copy of the folder, marked, a copy of the journal, fitting", of(Attribute::mark), a_journal,
     yes, no, yes, fits, any, any, with(restore, true, true)},
    {"a copy, marked, the original's journal, stale", of(Attribute::mark), a_journal, yes, no, no,
     of(Left::no), any, any, with(nothing, true, false)},
    {"a copy of the folder, marked, a copy of the journal, stale", of(Attribute::mark), a_journal,
     yes, no, yes, of(Left::no), any, any, with(nothing, true, true)},
    {"unmarked, nothing at the name, a file of one who could not write the request, or a journal "
     "taken from where it was made",
     unmarked, of(Stands::nothing, Stands::stranger, Stands::moved), any, any, any, any, any, any,
     nothing},
    {"this file's journal where attributes are kept: no mark named it, never put back", kept,
     of(Stands::journal), any, yes, any, any, any, any, with(nothing, false, true)},
    {"this file's journal that fits, without attributes", unkept, of(Stands::journal), any, yes,
     any, fits, any, any, with(restore, false, true)},
    {"this file's journal, stale, without attributes: maybe the only good copy", unkept,
     of(Stands::journal), any, yes, any, of(Left::no), any, any,
     refuse(Failure::Kind::journal_outdated)},
    {"unmarked, another file's journal that fits", unmarked, of(Stands::journal), any, no, any,
     fits, any, any, refuse(Failure::Kind::journal_of_another)},
    {"unmarked, another file's journal that does not fit", unmarked, of(Stands::journal), any, no,
     any, of(Left::no), any, any, nothing},
    {"unmarked, a private torn journal at a name of this file's", unmarked, of(Stands::torn), any,
     any, any, any, yes, its_names, with(nothing, false, true)},
    {"unmarked, a torn-looking file at another file's name", unmarked, of(Stands::torn), any, any,
     any, any, any, others_name, nothing},
    {"a torn-looking file not private, attributes kept", kept, of(Stands::torn), any, any, any, any,
     no, its_names, nothing},
    {"a torn-looking file not private, without attributes", unkept, of(Stands::torn), any, any, any,
     any, no, its_names, refuse(Failure::Kind::name_held)},
    {"anything else at the name, attributes kept", kept, not_a_journal, any, any, any, any, any,
     any, nothing},
    {"anything else at a name of this file's, without attributes", unkept, not_a_journal, any, any,
     any, any, any, its_names, refuse(Failure::Kind::name_held)},
    {"anything else at another file's name, without attributes", unkept, not_a_journal, any, any,
     any, any, any, others_name, nothing},
};

// A row covers a combination only if all eight facts lie in its sets; one fact outside is enough
// to rule it out.
bool covers(const Row& row, const Facts& f)
{
    // Generic, so that one test serves enums and bools alike. For example, a same_id of true gives
    // bit 2, and 2 & no is 0, so a row asking for another id does not cover it.
    const auto in = [](Set set, auto value) { return (set & of(value)) != 0; };
    return in(row.attribute, f.attribute) && in(row.stands, f.stands) &&
           in(row.same_id, f.same_id) && in(row.for_this_file, f.for_this_file) &&
           in(row.copied, f.copied) && in(row.fit, f.fit) && in(row.is_private, f.is_private) &&
           in(row.place, f.place);
}

// Actions are compared as text, so a failure shows readable words: with(restore, true, false)
// reads "restore unmark ", and doing nothing is the empty string. A field added to Action must be
// added here too, or a difference in it goes unnoticed.
std::string describe(const Action& a)
{
    return std::string(a.restore ? "restore " : "") + (a.remove_attribute ? "unmark " : "") +
           (a.remove_journal ? "unlink " : "") +
           (a.refusal ? "refusal " + std::to_string(static_cast<int>(*a.refusal)) : "");
}

TEST(Decision, EveryCombinationHasTheActionOfItsOneRow)
{
    std::vector<int> used(table.size(), 0);
    int combinations = 0;
    // The enum loops count from 0 up to other, so that must stay the last enumerator of both
    // Attribute and Stands; one placed after it would never be tried.
    for (int attribute = 0; attribute <= static_cast<int>(Attribute::other); ++attribute)
        for (int stands = 0; stands <= static_cast<int>(Stands::other); ++stands)
            for (const bool same_id : {false, true})
                for (const bool for_this_file : {false, true})
                    for (const bool copied : {false, true})
                        for (const Left fit : {Left::no, Left::partly, Left::repaired})
                            for (const bool is_private : {false, true})
                                for (const Place place : {Place::own, Place::usual, Place::other}) {
                                    // Combinations that contradict themselves, such as a matching
                                    // id with nothing at the name, are built as well: decide()
                                    // must have an answer for them too.
                                    const Facts f{.attribute = static_cast<Attribute>(attribute),
                                                  .stands = static_cast<Stands>(stands),
                                                  .place = place,
                                                  .same_id = same_id,
                                                  .for_this_file = for_this_file,
                                                  .copied = copied,
                                                  .fit = fit,
                                                  .is_private = is_private};
                                    ++combinations;
                                    // Every covering row is gathered rather than stopping at the
                                    // first, so that a gap shows as size 0 and an overlap as 2 or
                                    // more.
                                    std::vector<std::size_t> rows;
                                    for (std::size_t i = 0; i < table.size(); ++i)
                                        if (covers(table[i], f))
                                            rows.push_back(i);
                                    const std::string at =
                                        "attribute " + std::to_string(attribute) + ", stands " +
                                        std::to_string(stands) + ", id " + std::to_string(same_id) +
                                        ", this file " + std::to_string(for_this_file) +
                                        ", copied " + std::to_string(copied) + ", fit " +
                                        std::to_string(static_cast<int>(fit)) + ", private " +
                                        std::to_string(is_private) + ", place " +
                                        std::to_string(static_cast<int>(place));
                                    // Fatal, because rows[0] below does not exist when no row
                                    // covers the combination.
                                    ASSERT_EQ(rows.size(), 1U) << at;
                                    ++used[rows[0]];
                                    EXPECT_EQ(describe(keytrim::decide(f)),
                                              describe(table[rows[0]].action))
                                        << at << ": " << table[rows[0]].why;
                                }
    // 5 attributes × 8 stands × 2 × 2 × 2 × 3 fits × 2 × 3 places. A ninth value of Stands before
    // other would make it 6480, so a grown enum fails here until the table has been looked at
    // again.
    EXPECT_EQ(combinations, 5760);
    // Catches a row that matches nothing, for instance one with an empty set, which the check for
    // exactly one row cannot see.
    for (std::size_t i = 0; i < table.size(); ++i)
        EXPECT_GT(used[i], 0) << "no combination falls in: " << table[i].why;
}

// The places a file without a mark looks at, in their order; every other
// journal's name only where there are no attributes, and none at all for
// a file whose attribute holds anything.
TEST(Decision, FileWithoutAMarkLooksAtItsNamesInOrder)
{
    using V = std::vector<Place>;
    const auto of_attribute = [](Attribute a) {
        // Held in a local so that begin() and end() come from the same object; the copy into a
        // vector then gives a type that compares element by element, order included.
        const auto p = keytrim::places(a);
        return V(p.begin(), p.end());
    };
    // The parentheses keep the commas inside the braces from splitting the macro's arguments; V{}
    // below has none and needs no such guard.
    EXPECT_EQ(of_attribute(Attribute::none), (V{Place::own, Place::usual}));
    EXPECT_EQ(of_attribute(Attribute::unkept), (V{Place::own, Place::usual, Place::other}));
    for (const Attribute a : {Attribute::record, Attribute::mark, Attribute::other})
        EXPECT_EQ(of_attribute(a), V{});
}

}  // namespace
