// The recovery decision, whole: every combination of what a run can find
// on and beside its request, against the tables of what it must do. The
// plain facts a recovery gathers tell, by four small tables, whether a
// journal was written for this very file (by its words, and, for a marked
// file, by its mark's id too), whether a file is private and whether a
// journal was moved or copied; with them, the table of actions
// says what to do. A row names the values it covers; each combination must
// fall in exactly one row of each table, so that no table leaves a case
// out or says anything twice, and every row must be met.
#include "decision.hpp"

#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <optional>
#include <string>
#include <vector>

namespace {

using keytrim::Action;
using keytrim::AttributeHolds;
using keytrim::Attributes;
using keytrim::Facts;
using keytrim::Failure;
using keytrim::Left;
using keytrim::Place;
using keytrim::Rights;
using keytrim::Stands;
using keytrim::Whereabouts;

// What stands at a name, as the table of actions tells it: a whole journal
// moved from where it was made is told apart, and so is one that its owner
// does not vouch for (a user who may not write the request now), moved or
// not.
enum class Told {
    nothing,
    journal,
    torn,
    unknown,
    moved,
    foreign,
    stranger,
    linked,
    other,
    unvouched,
    unvouched_moved
};

// What the attribute holds, as the table of actions tells it: nothing,
// where attributes are kept or where they are not, or something.
enum class Holds { none, unkept, record, mark, other };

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

constexpr Set unmarked = of(Holds::none, Holds::unkept);
constexpr Set kept = of(Holds::none);
constexpr Set unkept = of(Holds::unkept);
constexpr Set fits = of(Left::partly, Left::repaired);
constexpr Set not_a_journal = of(Told::unknown, Told::foreign, Told::other);
constexpr Set a_journal = of(Told::journal, Told::moved);
constexpr Set unvouched = of(Told::unvouched, Told::unvouched_moved);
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

// A row of the table of actions, as of the small tables below: the values
// of each fact that it covers, every value of a fact it leaves out, and
// what to do.
struct Row {
    const char* why;
    Set attribute = any;
    Set stands = any;
    Set same_id = any;
    Set for_this_file = any;
    Set copied = any;
    Set fit = any;
    Set is_private = any;
    Set place = any;
    Set half_written = any;
    Set stable = any;
    Action action;
};

// The table docs/DESIGN.md shows, in its order.
// clang-format off
const std::vector<Row> table = {
    {.why = "another value in the attribute is stale", .attribute = of(Holds::other),
     .action = with(nothing, true, false)},
    {.why = "the attribute's own record that fits", .attribute = of(Holds::record), .fit = fits,
     .action = with(restore, true, false)},
    {.why = "the attribute's own record, stale", .attribute = of(Holds::record),
     .fit = of(Left::no), .action = with(nothing, true, false)},
    {.why = "marked, its journal another user's", .attribute = of(Holds::mark),
     .stands = of(Told::foreign), .action = refuse(Failure::Kind::journal_unreadable)},
    {.why = "marked, no journal at the name", .attribute = of(Holds::mark),
     .stands = of(Told::nothing, Told::torn, Told::unknown, Told::stranger, Told::linked,
                  Told::other),
     .action = refuse(Failure::Kind::journal_missing)},
    {.why = "marked, a journal with another id", .attribute = of(Holds::mark),
     .stands = a_journal | unvouched, .same_id = no,
     .action = refuse(Failure::Kind::journal_missing)},
    {.why = "marked, its journal, of a user who may not write the request now, tied to this very "
            "file, fitting", .attribute = of(Holds::mark), .stands = unvouched, .same_id = yes,
     .for_this_file = yes, .fit = fits, .action = with(restore, true, true)},
    {.why = "marked, its journal, of a user who may not write the request now, tied to this very "
            "file, stale", .attribute = of(Holds::mark), .stands = unvouched, .same_id = yes,
     .for_this_file = yes, .fit = of(Left::no), .action = with(nothing, true, true)},
    {.why = "marked, its journal, of a user who may not write the request now, of another file",
     .attribute = of(Holds::mark), .stands = unvouched, .same_id = yes, .for_this_file = no,
     .action = refuse(Failure::Kind::journal_missing)},
    {.why = "marked, its journal, wherever it stands, fitting", .attribute = of(Holds::mark),
     .stands = a_journal, .same_id = yes, .for_this_file = yes, .fit = fits,
     .action = with(restore, true, true)},
    {.why = "marked, its journal, stale", .attribute = of(Holds::mark), .stands = a_journal,
     .same_id = yes, .for_this_file = yes, .fit = of(Left::no),
     .action = with(nothing, true, true)},
    {.why = "a copy, marked, the original's journal, fitting", .attribute = of(Holds::mark),
     .stands = a_journal, .same_id = yes, .for_this_file = no, .copied = no, .fit = fits,
     .action = with(restore, true, false)},
    {.why = "a copy of the folder, marked, a copy of the journal, fitting",
     .attribute = of(Holds::mark), .stands = a_journal, .same_id = yes, .for_this_file = no,
     .copied = yes, .fit = fits, .action = with(restore, true, true)},
    {.why = "a copy, marked, the original's journal, stale", .attribute = of(Holds::mark),
     .stands = a_journal, .same_id = yes, .for_this_file = no, .copied = no, .fit = of(Left::no),
     .action = with(nothing, true, false)},
    {.why = "a copy of the folder, marked, a copy of the journal, stale",
     .attribute = of(Holds::mark), .stands = a_journal, .same_id = yes, .for_this_file = no,
     .copied = yes, .fit = of(Left::no), .action = with(nothing, true, true)},
    {.why = "unmarked, nothing at the name, anything of one who could not write the request, a "
            "file of several names that holds no journal, or a journal taken from where it was "
            "made",
     .attribute = unmarked,
     .stands = of(Told::nothing, Told::stranger, Told::linked, Told::moved, Told::unvouched_moved),
     .action = nothing},
    {.why = "unmarked, a journal of a user who may not write the request now, attributes kept",
     .attribute = kept, .stands = of(Told::unvouched), .action = nothing},
    {.why = "a journal of a user who may not write the request now, of this very file, which is "
            "half rewritten, without attributes: the run cannot tell",
     .attribute = unkept, .stands = of(Told::unvouched), .for_this_file = yes,
     .fit = of(Left::partly), .half_written = yes,
     .action = refuse(Failure::Kind::journal_of_stranger)},
    {.why = "a journal of a user who may not write the request now, of another file, without "
            "attributes", .attribute = unkept, .stands = of(Told::unvouched), .for_this_file = no,
     .action = nothing},
    {.why = "a journal of a user who may not write the request now, of this very file, which it "
            "does not fit, or fits repaired, without attributes", .attribute = unkept,
     .stands = of(Told::unvouched), .for_this_file = yes, .fit = of(Left::no, Left::repaired),
     .action = nothing},
    {.why = "a journal of a user who may not write the request now, of this very file, which is "
            "as it was, or no state a rewrite leaves, without attributes", .attribute = unkept,
     .stands = of(Told::unvouched), .for_this_file = yes, .fit = of(Left::partly),
     .half_written = no, .action = nothing},
    {.why = "this file's journal where attributes are kept: no mark named it, never put back",
     .attribute = kept, .stands = of(Told::journal), .for_this_file = yes, .stable = yes,
     .action = with(nothing, false, true)},
    {.why = "this file's journal where attributes are kept and numbers do not last (FUSE), by "
            "which it is half rewritten: a mount may hide the mark that named it",
     .attribute = kept, .stands = of(Told::journal), .for_this_file = yes, .fit = of(Left::partly),
     .half_written = yes, .stable = no, .action = refuse(Failure::Kind::mark_unseen)},
    {.why = "this file's journal where attributes are kept and numbers do not last, by which it "
            "is whole, or no state a rewrite leaves: needed by nothing",
     .attribute = kept, .stands = of(Told::journal), .for_this_file = yes, .half_written = no,
     .stable = no, .action = with(nothing, false, true)},
    {.why = "the same, that does not fit or fits repaired", .attribute = kept,
     .stands = of(Told::journal), .for_this_file = yes, .fit = of(Left::no, Left::repaired),
     .half_written = yes, .stable = no, .action = with(nothing, false, true)},
    {.why = "this file's journal that fits, without attributes", .attribute = unkept,
     .stands = of(Told::journal), .for_this_file = yes, .fit = fits,
     .action = with(restore, false, true)},
    {.why = "this file's journal, stale, without attributes: maybe the only good copy",
     .attribute = unkept, .stands = of(Told::journal), .for_this_file = yes, .fit = of(Left::no),
     .action = refuse(Failure::Kind::journal_outdated)},
    {.why = "unmarked, another file's journal, by which the file is half rewritten",
     .attribute = unmarked, .stands = of(Told::journal), .for_this_file = no,
     .fit = of(Left::partly), .half_written = yes,
     .action = refuse(Failure::Kind::journal_of_another)},
    {.why = "unmarked, another file's journal, by which the file is whole or repaired",
     .attribute = unmarked, .stands = of(Told::journal), .for_this_file = no,
     .fit = fits, .half_written = no, .action = nothing},
    {.why = "unmarked, another file's journal, by which the file is repaired",
     .attribute = unmarked, .stands = of(Told::journal), .for_this_file = no,
     .fit = of(Left::repaired), .half_written = yes, .action = nothing},
    {.why = "unmarked, another file's journal that does not fit", .attribute = unmarked,
     .stands = of(Told::journal), .for_this_file = no, .fit = of(Left::no), .action = nothing},
    {.why = "unmarked, a private torn journal at a name of this file's", .attribute = unmarked,
     .stands = of(Told::torn), .is_private = yes, .place = its_names,
     .action = with(nothing, false, true)},
    {.why = "unmarked, a torn-looking file at another file's name", .attribute = unmarked,
     .stands = of(Told::torn), .place = others_name, .action = nothing},
    {.why = "a torn-looking file not private, attributes kept", .attribute = kept,
     .stands = of(Told::torn), .is_private = no, .place = its_names, .action = nothing},
    {.why = "a torn-looking file not private, without attributes", .attribute = unkept,
     .stands = of(Told::torn), .is_private = no, .place = its_names,
     .action = refuse(Failure::Kind::name_held)},
    {.why = "anything else at the name, attributes kept", .attribute = kept,
     .stands = not_a_journal, .action = nothing},
    {.why = "anything else at a name of this file's, without attributes", .attribute = unkept,
     .stands = not_a_journal, .place = its_names, .action = refuse(Failure::Kind::name_held)},
    {.why = "anything else at another file's name, without attributes", .attribute = unkept,
     .stands = not_a_journal, .place = others_name, .action = nothing},
};
// clang-format on

// What the facts tell, for the table of actions: what the attribute
// holds, what stands at the name, and, of a whole journal, whether it was
// written for this very file and whether it is a copy; and whether the
// file at the name is private.
struct Told_ {
    Holds holds;
    Told stands;
    bool for_this_file;  // for a mark, by the id too (MarkTieRow)
    bool copied;
    bool is_private;
};

// Whether a whole journal was written for this very file, from its words
// against the request's.
struct TieRow {
    const char* why;
    Set stable = any;
    Set named_for = any;
    Set same_ino = any;
    Set recorded = any;  // the journal records its origin, and its file's birth
    Set same_fs = any;
    Set same_birth = any;
    Set born = any;
    Set same_fsid = any;
    Set same_dev = any;
    bool for_this_file;
};

// clang-format off
const std::vector<TieRow> ties = {
    {.why = "where numbers do not last, a journal named after the request's name", .stable = no,
     .named_for = yes, .for_this_file = true},
    {.why = "where numbers do not last, a journal named otherwise", .stable = no, .named_for = no,
     .for_this_file = false},
    {.why = "another inode", .stable = yes, .same_ino = no, .for_this_file = false},
    {.why = "its file system, inode and birth", .stable = yes, .same_ino = yes, .recorded = yes,
     .same_fs = yes, .same_birth = yes, .for_this_file = true},
    {.why = "another file system", .stable = yes, .same_ino = yes, .recorded = yes, .same_fs = no,
     .for_this_file = false},
    {.why = "another birth: a new file at a freed number", .stable = yes, .same_ino = yes,
     .recorded = yes, .same_fs = yes, .same_birth = no, .for_this_file = false},
    {.why = "an earlier form, where files have births: another file may have the number",
     .stable = yes, .same_ino = yes, .recorded = no, .born = yes, .for_this_file = false},
    {.why = "an earlier form, its f_fsid", .stable = yes, .same_ino = yes, .recorded = no,
     .born = no, .same_fsid = yes, .for_this_file = true},
    {.why = "an earlier form, its device", .stable = yes, .same_ino = yes, .recorded = no,
     .born = no, .same_fsid = no, .same_dev = yes, .for_this_file = true},
    {.why = "an earlier form, another file system", .stable = yes, .same_ino = yes, .recorded = no,
     .born = no, .same_fsid = no, .same_dev = no, .for_this_file = false},
};
// clang-format on

// Whether a journal that holds the mark's id was written for the file
// that holds the mark, beyond what the table above says: its inode, and
// its birth where it records one, whatever its file system is called now.
struct MarkTieRow {
    const char* why;
    Set same_ino = any;
    Set recorded = any;
    Set same_birth = any;
    bool tied;
};

// clang-format off
const std::vector<MarkTieRow> mark_ties = {
    {.why = "another inode: a copy that kept its mark", .same_ino = no, .tied = false},
    {.why = "the same inode, of the earlier form, which records no birth", .same_ino = yes,
     .recorded = no, .tied = true},
    {.why = "the same inode and birth", .same_ino = yes, .recorded = yes, .same_birth = yes,
     .tied = true},
    {.why = "the same inode, another birth: a copy on another file system", .same_ino = yes,
     .recorded = yes, .same_birth = no, .tied = false},
};
// clang-format on

// Whether the file at the name is private.
struct PrivateRow {
    const char* why;
    Set rights = any;
    Set stable = any;
    bool is_private;
};

// clang-format off
const std::vector<PrivateRow> privates = {
    {.why = "neither group nor others let in, as a journal is made", .rights = of(Rights::owner),
     .is_private = true},
    {.why = "all rights where modes are not kept: every file shows them",
     .rights = of(Rights::everyone), .stable = no, .is_private = true},
    {.why = "all rights where modes are kept", .rights = of(Rights::everyone), .stable = yes,
     .is_private = false},
    {.why = "anything else", .rights = of(Rights::other), .is_private = false},
};
// clang-format on

// Whether a whole journal was moved from where it was made, or is a copy.
struct WhereRow {
    const char* why;
    Set whereabouts = any;
    Set stable = any;
    bool moved;
    bool copied;
};

// clang-format off
const std::vector<WhereRow> wheres = {
    {.why = "where numbers do not last, neither is told", .stable = no, .moved = false,
     .copied = false},
    {.why = "moved", .whereabouts = of(Whereabouts::moved), .stable = yes, .moved = true,
     .copied = false},
    {.why = "copied", .whereabouts = of(Whereabouts::copied), .stable = yes, .moved = false,
     .copied = true},
    {.why = "where it was made, or of the earlier form",
     .whereabouts = of(Whereabouts::as_made, Whereabouts::unrecorded), .stable = yes,
     .moved = false, .copied = false},
};
// clang-format on

bool in(Set set, bool value)
{
    return (set & (value ? yes : no)) != 0;
}
template <typename E>
bool in(Set set, E value)
{
    return (set & of(value)) != 0;
}

// The one row of `rows` that `covers` says holds, or nothing.
template <typename R, typename Covers>
const R* one_of(const std::vector<R>& rows, std::vector<int>& used, Covers covers)
{
    const R* found = nullptr;
    for (std::size_t i = 0; i < rows.size(); ++i) {
        if (!covers(rows[i]))
            continue;
        if (found != nullptr)
            return nullptr;
        found = &rows[i];
        ++used[i];
    }
    return found;
}

struct Used {
    std::vector<int> actions = std::vector<int>(table.size(), 0);
    std::vector<int> ties = std::vector<int>(::ties.size(), 0);
    std::vector<int> mark_ties = std::vector<int>(::mark_ties.size(), 0);
    std::vector<int> privates = std::vector<int>(::privates.size(), 0);
    std::vector<int> wheres = std::vector<int>(::wheres.size(), 0);
};

// What `f` tells, by the four small tables; nothing where one of them
// has no one row for it.
std::optional<Told_> told(const Facts& f, Used& used)
{
    const bool recorded = f.whereabouts != Whereabouts::unrecorded;
    const auto* tie = one_of(ties, used.ties, [&](const TieRow& r) {
        return in(r.stable, f.stable) && in(r.named_for, f.named_for) &&
               in(r.same_ino, f.same_ino) && in(r.recorded, recorded) && in(r.same_fs, f.same_fs) &&
               in(r.same_birth, f.same_birth) && in(r.born, f.born) &&
               in(r.same_fsid, f.same_fsid) && in(r.same_dev, f.same_dev);
    });
    const auto* mark_tie = one_of(mark_ties, used.mark_ties, [&](const MarkTieRow& r) {
        return in(r.same_ino, f.same_ino) && in(r.recorded, recorded) &&
               in(r.same_birth, f.same_birth);
    });
    const auto* private_ = one_of(privates, used.privates, [&](const PrivateRow& r) {
        return in(r.rights, f.rights) && in(r.stable, f.stable);
    });
    const auto* where = one_of(wheres, used.wheres, [&](const WhereRow& r) {
        return in(r.whereabouts, f.whereabouts) && in(r.stable, f.stable);
    });
    if (tie == nullptr || mark_tie == nullptr || private_ == nullptr || where == nullptr)
        return std::nullopt;
    const Holds holds = f.holds == AttributeHolds::none
                            ? (f.attributes == Attributes::kept ? Holds::none : Holds::unkept)
                        : f.holds == AttributeHolds::record ? Holds::record
                        : f.holds == AttributeHolds::mark   ? Holds::mark
                                                            : Holds::other;
    static constexpr std::array<Told, 8> of_stands = {Told::nothing, Told::journal, Told::torn,
                                                      Told::unknown, Told::foreign, Told::stranger,
                                                      Told::linked,  Told::other};
    Told stands = of_stands[static_cast<std::size_t>(f.stands)];
    if (stands == Told::journal && !f.vouched)
        stands = where->moved ? Told::unvouched_moved : Told::unvouched;
    else if (stands == Told::journal && where->moved)
        stands = Told::moved;
    return Told_{.holds = holds,
                 .stands = stands,
                 .for_this_file = tie->for_this_file || (holds == Holds::mark && mark_tie->tied),
                 .copied = where->copied,
                 .is_private = private_->is_private};
}

bool covers(const Row& row, const Told_& t, const Facts& f)
{
    return in(row.attribute, t.holds) && in(row.stands, t.stands) && in(row.same_id, f.same_id) &&
           in(row.for_this_file, t.for_this_file) && in(row.copied, t.copied) &&
           in(row.fit, f.fit) && in(row.is_private, t.is_private) && in(row.place, f.place) &&
           in(row.half_written, f.half_written) && in(row.stable, f.stable);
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

std::string describe(const Facts& f)
{
    const auto n = [](auto v) { return std::to_string(static_cast<int>(v)); };
    return "attributes " + n(f.attributes) + ", stable " + n(f.stable) + ", attribute " +
           n(f.holds) + ", stands " + n(f.stands) + ", place " + n(f.place) + ", rights " +
           n(f.rights) + ", id " + n(f.same_id) + ", whereabouts " + n(f.whereabouts) + ", named " +
           n(f.named_for) + ", fs " + n(f.same_fs) + ", fsid " + n(f.same_fsid) + ", dev " +
           n(f.same_dev) + ", ino " + n(f.same_ino) + ", birth " + n(f.same_birth) + ", born " +
           n(f.born) + ", fit " + n(f.fit) + ", vouched " + n(f.vouched) + ", half " +
           n(f.half_written);
}

// Every combination of the facts, one at a time.
template <typename Each>
int each_combination(Each each)
{
    int count = 0;
    for (const Attributes attributes : {Attributes::kept, Attributes::unkept})
        for (const bool stable : {false, true})
            for (int attribute = 0; attribute <= static_cast<int>(AttributeHolds::other);
                 ++attribute)
                for (int stands = 0; stands <= static_cast<int>(Stands::other); ++stands)
                    for (const Place place : {Place::own, Place::usual, Place::other})
                        for (const Rights rights : {Rights::owner, Rights::everyone, Rights::other})
                            for (int where = 0; where <= static_cast<int>(Whereabouts::copied);
                                 ++where)
                                for (unsigned bits = 0; bits < 256; ++bits)
                                    for (const Left fit : {Left::no, Left::partly, Left::repaired})
                                        // Only a whole journal is told apart
                                        // by whose it is, and only then does
                                        // a half-written file matter: vouched
                                        // for or not, half written or not.
                                        for (const int whose : {0, 1, 2, 3}) {
                                            if (whose > 0 &&
                                                static_cast<Stands>(stands) != Stands::journal)
                                                continue;
                                            const auto bit = [&](unsigned k) {
                                                return ((bits >> k) & 1U) != 0;
                                            };
                                            each(Facts{
                                                .attributes = attributes,
                                                .stable = stable,
                                                .holds = static_cast<AttributeHolds>(attribute),
                                                .stands = static_cast<Stands>(stands),
                                                .place = place,
                                                .rights = rights,
                                                .vouched = whose < 2,
                                                .same_id = bit(0),
                                                .whereabouts = static_cast<Whereabouts>(where),
                                                .named_for = bit(1),
                                                .same_fs = bit(2),
                                                .same_fsid = bit(3),
                                                .same_dev = bit(4),
                                                .same_ino = bit(5),
                                                .same_birth = bit(6),
                                                .born = bit(7),
                                                .fit = fit,
                                                .half_written = whose % 2 == 1});
                                            ++count;
                                        }
    return count;
}

TEST(Decision, EveryCombinationHasTheActionOfItsOneRow)
{
    Used used;
    std::vector<std::string> wrong;
    const int combinations = each_combination([&](const Facts& f) {
        const auto t = told(f, used);
        const Row* row = t ? one_of(table, used.actions,
                                    [&](const Row& r) { return covers(r, *t, f); })
                           : nullptr;
        std::string why;
        if (row == nullptr)
            why = "not in exactly one row of each table";
        else if (describe(keytrim::decide(f)) != describe(row->action))
            why = describe(keytrim::decide(f)) + "where the table says " + describe(row->action) +
                  "(" + row->why + ")";
        if (!why.empty() && wrong.size() < 10)
            wrong.push_back(describe(f) + ": " + why);
        if (!why.empty() && wrong.size() == 10)
            wrong.emplace_back("...");
    });
    EXPECT_EQ(combinations, 4866048);
    for (const auto& w : wrong)
        ADD_FAILURE() << w;
    const auto all_met = [](const auto& rows, const std::vector<int>& met) {
        for (std::size_t i = 0; i < rows.size(); ++i)
            EXPECT_GT(met[i], 0) << "no combination falls in: " << rows[i].why;
    };
    all_met(table, used.actions);
    all_met(ties, used.ties);
    all_met(mark_ties, used.mark_ties);
    all_met(privates, used.privates);
    all_met(wheres, used.wheres);
}

// The places a file without a mark looks at, in their order; every other
// journal's name only where there are no attributes, and none at all for
// a file whose attribute holds anything.
TEST(Decision, FileWithoutAMarkLooksAtItsNamesInOrder)
{
    using V = std::vector<Place>;
    const auto of_attributes = [](Attributes a) {
        const auto p = keytrim::places(a);
        return V(p.begin(), p.end());
    };
    EXPECT_EQ(of_attributes(Attributes::kept), (V{Place::own, Place::usual}));
    EXPECT_EQ(of_attributes(Attributes::unkept), (V{Place::own, Place::usual, Place::other}));
}

// The place of each name in a scan of the folder of "req.txt", inode 12:
// after its inode, its own; after its name, its usual one only where its
// numbers do not last (elsewhere its usual name is looked at apart); after
// another inode, and where numbers do not last after another name,
// another file's; any other name, none.
TEST(Decision, NameInTheFolderHasThePlaceItsFormSays)
{
    struct Case {
        const char* name;
        // Its place where numbers last and where they do not: none where a
        // case names none.
        std::optional<Place> stable = std::nullopt;
        std::optional<Place> unstable = std::nullopt;
    };
    const Case cases[] = {
        {.name = ".keytrim-undo.12", .stable = Place::own, .unstable = Place::own},
        {.name = ".keytrim-undo.12-0123abcd", .stable = Place::own, .unstable = Place::own},
        {.name = ".keytrim-undo.13", .stable = Place::other, .unstable = Place::other},
        {.name = ".keytrim-undo.13-0123abcd", .stable = Place::other, .unstable = Place::other},
        {.name = "req.txt.keytrim-undo", .unstable = Place::usual},
        {.name = "req.txt.keytrim-undo-0123abcd", .unstable = Place::usual},
        {.name = "other.txt.keytrim-undo", .unstable = Place::other},
        {.name = "other.txt.keytrim-undo-0123abcd", .unstable = Place::other},
        {.name = "req.txt"},
        {.name = "req.txt-20261201"},
        {.name = "req.txt.keytrim-undo.bak"},
        {.name = "req.txt.keytrim-undo-0123abcd0"},
        {.name = "req.txt.keytrim-undo-0123ABCD"},
        {.name = ".keytrim-undo"},
        {.name = ".keytrim-undo."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(keytrim::place_of(c.name, "req.txt", 12, true), c.stable);
        EXPECT_EQ(keytrim::place_of(c.name, "req.txt", 12, false), c.unstable);
    }
}

}  // namespace
