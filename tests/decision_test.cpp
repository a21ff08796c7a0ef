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
// moved from where it was made is told apart.
enum class Told { nothing, journal, torn, unknown, moved, foreign, stranger, linked, other };

// What the attribute holds, as the table of actions tells it: nothing,
// where attributes are kept or where they are not, or something.
enum class Holds { none, unkept, record, mark, other };

// A set of the values of one fact, as bits.
using Set = unsigned;
template <typename E>
constexpr Set of(E e)
{
    return 1U << static_cast<unsigned>(e);
}
template <typename E, typename... More>
constexpr Set of(E e, More... more)
{
    return of(e) | of(more...);
}
constexpr Set any = ~0U;
constexpr Set yes = 2;
constexpr Set no = 1;

constexpr Set unmarked = of(Holds::none, Holds::unkept);
constexpr Set kept = of(Holds::none);
constexpr Set unkept = of(Holds::unkept);
constexpr Set fits = of(Left::partly, Left::repaired);
constexpr Set not_a_journal = of(Told::unknown, Told::foreign, Told::other);
constexpr Set a_journal = of(Told::journal, Told::moved);
constexpr Set its_names = of(Place::own, Place::usual);
constexpr Set others_name = of(Place::other);

const Action restore{.restore = true};
const Action nothing{};

Action with(Action a, bool attribute, bool journal)
{
    a.remove_attribute = attribute;
    a.remove_journal = journal;
    return a;
}
Action refuse(Failure::Kind why)
{
    return {.refusal = why};
}

struct Row {
    const char* why;
    Set attribute;
    Set stands;
    Set same_id;
    Set for_this_file;
    Set copied;
    Set fit;
    Set is_private;
    Set place;
    Action action;
};

// The table docs/DESIGN.md shows, in its order.
const std::vector<Row> table = {
    {"another value in the attribute is stale", of(Holds::other), any, any, any, any, any, any, any,
     with(nothing, true, false)},
    {"the attribute's own record that fits", of(Holds::record), any, any, any, any, fits, any, any,
     with(restore, true, false)},
    {"the attribute's own record, stale", of(Holds::record), any, any, any, any, of(Left::no), any,
     any, with(nothing, true, false)},
    {"marked, its journal another user's", of(Holds::mark), of(Told::foreign), any, any, any, any,
     any, any, refuse(Failure::Kind::journal_unreadable)},
    {"marked, no journal at the name", of(Holds::mark),
     of(Told::nothing, Told::torn, Told::unknown, Told::stranger, Told::linked, Told::other), any,
     any, any, any, any, any, refuse(Failure::Kind::journal_missing)},
    {"marked, a journal with another id", of(Holds::mark), a_journal, no, any, any, any, any, any,
     refuse(Failure::Kind::journal_missing)},
    {"marked, its journal, wherever it stands, fitting", of(Holds::mark), a_journal, yes, yes, any,
     fits, any, any, with(restore, true, true)},
    {"marked, its journal, stale", of(Holds::mark), a_journal, yes, yes, any, of(Left::no), any,
     any, with(nothing, true, true)},
    {"a copy, marked, the original's journal, fitting", of(Holds::mark), a_journal, yes, no, no,
     fits, any, any, with(restore, true, false)},
    {"a copy of the folder, marked, a copy of the journal, fitting", of(Holds::mark), a_journal,
     yes, no, yes, fits, any, any, with(restore, true, true)},
    {"a copy, marked, the original's journal, stale", of(Holds::mark), a_journal, yes, no, no,
     of(Left::no), any, any, with(nothing, true, false)},
    {"a copy of the folder, marked, a copy of the journal, stale", of(Holds::mark), a_journal, yes,
     no, yes, of(Left::no), any, any, with(nothing, true, true)},
    {"unmarked, nothing at the name, anything of one who could not write the request, a file of "
     "several names that holds no journal, or a journal taken from where it was made",
     unmarked, of(Told::nothing, Told::stranger, Told::linked, Told::moved), any, any, any, any,
     any, any, nothing},
    {"this file's journal where attributes are kept: no mark named it, never put back", kept,
     of(Told::journal), any, yes, any, any, any, any, with(nothing, false, true)},
    {"this file's journal that fits, without attributes", unkept, of(Told::journal), any, yes, any,
     fits, any, any, with(restore, false, true)},
    {"this file's journal, stale, without attributes: maybe the only good copy", unkept,
     of(Told::journal), any, yes, any, of(Left::no), any, any,
     refuse(Failure::Kind::journal_outdated)},
    {"unmarked, another file's journal that fits", unmarked, of(Told::journal), any, no, any, fits,
     any, any, refuse(Failure::Kind::journal_of_another)},
    {"unmarked, another file's journal that does not fit", unmarked, of(Told::journal), any, no,
     any, of(Left::no), any, any, nothing},
    {"unmarked, a private torn journal at a name of this file's", unmarked, of(Told::torn), any,
     any, any, any, yes, its_names, with(nothing, false, true)},
    {"unmarked, a torn-looking file at another file's name", unmarked, of(Told::torn), any, any,
     any, any, any, others_name, nothing},
    {"a torn-looking file not private, attributes kept", kept, of(Told::torn), any, any, any, any,
     no, its_names, nothing},
    {"a torn-looking file not private, without attributes", unkept, of(Told::torn), any, any, any,
     any, no, its_names, refuse(Failure::Kind::name_held)},
    {"anything else at the name, attributes kept", kept, not_a_journal, any, any, any, any, any,
     any, nothing},
    {"anything else at a name of this file's, without attributes", unkept, not_a_journal, any, any,
     any, any, any, its_names, refuse(Failure::Kind::name_held)},
    {"anything else at another file's name, without attributes", unkept, not_a_journal, any, any,
     any, any, any, others_name, nothing},
};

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
    Set stable;
    Set named_for;
    Set same_ino;
    Set recorded;  // the journal records its origin, and its file's birth
    Set same_fs;
    Set same_birth;
    Set born;
    Set same_fsid;
    Set same_dev;
    bool for_this_file;
};

const std::vector<TieRow> ties = {
    {"where numbers do not last, a journal named after the request's name", no, yes, any, any, any,
     any, any, any, any, true},
    {"where numbers do not last, a journal named otherwise", no, no, any, any, any, any, any, any,
     any, false},
    {"another inode", yes, any, no, any, any, any, any, any, any, false},
    {"its file system, inode and birth", yes, any, yes, yes, yes, yes, any, any, any, true},
    {"another file system", yes, any, yes, yes, no, any, any, any, any, false},
    {"another birth: a new file at a freed number", yes, any, yes, yes, yes, no, any, any, any,
     false},
    {"an earlier form, where files have births: another file may have the number", yes, any, yes,
     no, any, any, yes, any, any, false},
    {"an earlier form, its f_fsid", yes, any, yes, no, any, any, no, yes, any, true},
    {"an earlier form, its device", yes, any, yes, no, any, any, no, no, yes, true},
    {"an earlier form, another file system", yes, any, yes, no, any, any, no, no, no, false},
};

// Whether a journal that holds the mark's id was written for the file
// that holds the mark, beyond what the table above says: its inode, and
// its birth where it records one, whatever its file system is called now.
struct MarkTieRow {
    const char* why;
    Set same_ino;
    Set recorded;
    Set same_birth;
    bool tied;
};

const std::vector<MarkTieRow> mark_ties = {
    {"another inode: a copy that kept its mark", no, any, any, false},
    {"the same inode, of the earlier form, which records no birth", yes, no, any, true},
    {"the same inode and birth", yes, yes, yes, true},
    {"the same inode, another birth: a copy on another file system", yes, yes, no, false},
};

// Whether the file at the name is private.
struct PrivateRow {
    const char* why;
    Set rights;
    Set stable;
    bool is_private;
};

const std::vector<PrivateRow> privates = {
    {"neither group nor others let in, as a journal is made", of(Rights::owner), any, true},
    {"all rights where modes are not kept: every file shows them", of(Rights::everyone), no, true},
    {"all rights where modes are kept", of(Rights::everyone), yes, false},
    {"anything else", of(Rights::other), any, false},
};

// Whether a whole journal was moved from where it was made, or is a copy.
struct WhereRow {
    const char* why;
    Set whereabouts;
    Set stable;
    bool moved;
    bool copied;
};

const std::vector<WhereRow> wheres = {
    {"where numbers do not last, neither is told", any, no, false, false},
    {"moved", of(Whereabouts::moved), yes, true, false},
    {"copied", of(Whereabouts::copied), yes, false, true},
    {"where it was made, or of the earlier form", of(Whereabouts::as_made, Whereabouts::unrecorded),
     yes, false, false},
};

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
    if (stands == Told::journal && where->moved)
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
           in(row.fit, f.fit) && in(row.is_private, t.is_private) && in(row.place, f.place);
}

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
           n(f.born) + ", fit " + n(f.fit);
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
                                    for (const Left fit :
                                         {Left::no, Left::partly, Left::repaired}) {
                                        const auto bit = [&](unsigned k) {
                                            return ((bits >> k) & 1U) != 0;
                                        };
                                        each(Facts{.attributes = attributes,
                                                   .stable = stable,
                                                   .holds = static_cast<AttributeHolds>(attribute),
                                                   .stands = static_cast<Stands>(stands),
                                                   .place = place,
                                                   .rights = rights,
                                                   .same_id = bit(0),
                                                   .whereabouts = static_cast<Whereabouts>(where),
                                                   .named_for = bit(1),
                                                   .same_fs = bit(2),
                                                   .same_fsid = bit(3),
                                                   .same_dev = bit(4),
                                                   .same_ino = bit(5),
                                                   .same_birth = bit(6),
                                                   .born = bit(7),
                                                   .fit = fit});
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
    EXPECT_EQ(combinations, 3538944);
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
        std::optional<Place> stable;
        std::optional<Place> unstable;
    };
    const Case cases[] = {
        {".keytrim-undo.12", Place::own, Place::own},
        {".keytrim-undo.12-0123abcd", Place::own, Place::own},
        {".keytrim-undo.13", Place::other, Place::other},
        {".keytrim-undo.13-0123abcd", Place::other, Place::other},
        {"req.txt.keytrim-undo", std::nullopt, Place::usual},
        {"req.txt.keytrim-undo-0123abcd", std::nullopt, Place::usual},
        {"other.txt.keytrim-undo", std::nullopt, Place::other},
        {"other.txt.keytrim-undo-0123abcd", std::nullopt, Place::other},
        {"req.txt", std::nullopt, std::nullopt},
        {"req.txt-20261201", std::nullopt, std::nullopt},
        {"req.txt.keytrim-undo.bak", std::nullopt, std::nullopt},
        {"req.txt.keytrim-undo-0123abcd0", std::nullopt, std::nullopt},
        {"req.txt.keytrim-undo-0123ABCD", std::nullopt, std::nullopt},
        {".keytrim-undo", std::nullopt, std::nullopt},
        {".keytrim-undo.", std::nullopt, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(keytrim::place_of(c.name, "req.txt", 12, true), c.stable);
        EXPECT_EQ(keytrim::place_of(c.name, "req.txt", 12, false), c.unstable);
    }
}

}  // namespace
