// Runs that are stopped, and what a power cut leaves: whatever happened to
// the runs before, the next plain run exits 0 without a word, the request
// is repaired byte for byte and no undo record is left on it (its
// attribute) or beside it (a journal file).
#include "call_log.hpp"
#include "record.hpp"
#include "support.hpp"
#include "trace.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <map>
#include <optional>
#include <random>
#include <set>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

namespace {

namespace fs = std::filesystem;
using call_log::Tried;
using keytrim::undo_attribute;
using test::misrepair;
using test::read_file;
using test::record_left;
using test::Request;
using test::TempDir;
using test::write_file;
using trace::Event;

[[noreturn]] void fail(const std::string& what)
{
    throw std::runtime_error(what + ": " + std::strerror(errno));
}

// A fresh request at `path`: a new file with `bytes`, and no record of an
// earlier trial on or beside it.
void fresh(const fs::path& path, const std::string& bytes)
{
    fs::remove(path);
    for (const auto& journal : test::journals(path))
        fs::remove(journal);
    write_file(path, bytes);
}

using test::run_injected;

// A traced run: what it did goes to the file `trace`.
test::Result run_traced(const fs::path& path, const std::string& rules, const fs::path& trace)
{
    return run_injected(path, rules, {}, {"KEYTRIM_INJECT_TRACE=" + trace.string()});
}

test::Result run_plain(const fs::path& path)
{
    return test::run({.argv = {"keytrim", path}});
}

// Where a run keeps its record: the value's size picks it, or the rules
// given to the run that is stopped.
struct Keeping {
    const char* what;
    std::size_t value;
    std::string rules;  // injected before the stop, each ending in ','
};

const Keeping places[] = {
    {"record in the attribute", 1536, ""},
    {"attribute refused, record in the journal", 1536,
     call_log::rule("setxattr:1", "ENOTSUP") + ","},
    {"record past 64 KiB, in the journal", 70 * 1024, ""},
};

// A run killed with SIGKILL as it enters its Nth call of each kind, for
// every N it reaches, on a fresh broken request: whatever the kill left,
// the next plain run repairs the request and removes the record, for a
// record in the attribute and for one in the journal.
TEST(Crash, KillAtAnyCallIsMadeGoodByTheNextRun)
{
    const TempDir dir;
    const auto path = dir / "req";
    const auto log = dir / "log";
    int kills = 0;
    for (const auto& place : places) {
        const Request req = test::request(place.value, 64, 1);
        kills += call_log::each_call([&](const std::string& call) {
            if (place.rules.find(call_log::rule(call, "")) != std::string::npos)
                return Tried::passed_over;  // that call is the one refused
            const auto rules = place.rules + call_log::rule(call, "SIGKILL");
            SCOPED_TRACE(std::string(place.what) + ", " + rules);
            fresh(path, req.broken);
            write_file(log, "");
            const auto killed = run_injected(path, rules, log);
            if (!call_log::fired(read_file(log), call))
                return Tried::not_made;
            EXPECT_EQ(killed.signal, SIGKILL);
            EXPECT_EQ(misrepair(run_plain(path), path, req.repaired), "");
            return Tried::made;
        });
    }
    std::printf("%d runs killed at a call, each followed by a plain run\n", kills);
}

// A run killed as it starts writing its journal leaves the journal empty.
// That must not keep the next run on the same file from keeping a record:
// a run on a request whose record only a journal can hold, killed between
// its write and its cut, is then made good by a plain run.
TEST(Crash, EmptyJournalLeftByAKillDoesNotUnguardTheNextRun)
{
    const TempDir dir;
    const auto path = dir / "req";
    const Request req = test::request(70 * 1024, 64, 1);
    fresh(path, req.broken);
    EXPECT_EQ(run_injected(path, call_log::rule("write:1", "SIGKILL")).signal, SIGKILL);
    ASSERT_NE(record_left(path), "") << "the killed run left no journal";
    EXPECT_EQ(run_injected(path, call_log::rule("ftruncate:1", "SIGKILL")).signal, SIGKILL);
    EXPECT_EQ(misrepair(run_plain(path), path, req.repaired), "");
}

// A run on a request of several chunks killed before its cut: the next
// run fits the file to the record a chunk at a time, the cleaned bytes of
// each chunk carried over to the next, and puts it right.
TEST(Crash, KillBeforeTheCutOfARequestOfSeveralChunksIsMadeGood)
{
    const TempDir dir;
    const auto path = dir / "req";
    const Request req = test::request(700 * 1024, 64, 1);
    fresh(path, req.broken);
    EXPECT_EQ(run_injected(path, call_log::rule("ftruncate:1", "SIGKILL")).signal, SIGKILL);
    ASSERT_NE(record_left(path), "") << "the killed run left no record";
    EXPECT_EQ(misrepair(run_plain(path), path, req.repaired), "");
}

// The crash-state explorer. One uninterrupted run is traced; from the
// trace, every state of the disk that a power cut at any moment of that
// run could leave is built on the disk in turn, and a plain run must make
// each one good. Files are known by device and inode, whatever name the
// run reached them by.
//
// What a cut keeps, after the kth event of the trace:
//   - of each file (the request and any journal), the bytes, length and
//     the request's attribute as of the file's last flush (a sync of a
//     descriptor of it: fsync or fdatasync, the trace does not tell them
//     apart), and of each write since then any of its 512-byte sectors, of
//     each cut and each change of the attribute either all or nothing;
//   - a name's creation or unlinking only once a sync of the folder came
//     after it (the run opens the folder and flushes that descriptor, which
//     the trace shows like any other); until then either.
// Whatever is kept is applied in the trace's order. Closes change nothing.
struct Disk {
    std::string bytes;
    std::optional<std::string> attribute;
    std::map<trace::Id, std::pair<std::string, std::string>> journals;  // name, bytes
    bool operator==(const Disk&) const = default;
};

std::string key(const Disk& d)
{
    std::string k = d.attribute ? std::to_string(d.attribute->size()) + ":" + *d.attribute : "-";
    for (const auto& [id, file] : d.journals)
        k.append(":" + file.first + ":" + std::to_string(file.second.size()) + ":" + file.second);
    return k.append(":").append(d.bytes);
}

// What a record's bytes are, for a failure message.
std::string what_record(const std::string& bytes)
{
    if (const auto record = keytrim::decode(bytes))
        return "a record from byte " + std::to_string(record->header.at) + " of " +
               std::to_string(record->header.at + record->tail.size());
    if (const auto mark = keytrim::decode_mark(bytes))
        return "a mark naming " + std::string(mark->journal);
    return std::to_string(bytes.size()) + " bytes, not a whole record";
}

std::string describe(const Disk& d)
{
    std::string s = "the request " + std::to_string(d.bytes.size()) + " bytes, " +
                    (d.attribute ? "its attribute " + what_record(*d.attribute) : "no attribute");
    for (const auto& [id, file] : d.journals)
        s += ", " + file.first + " " + what_record(file.second);
    return s;
}

// Applies bytes [from, to) of the event (all of it for anything but a write).
void apply(Disk& d, const trace::Id& request, const Event& e, std::size_t from, std::size_t to)
{
    const auto journal = d.journals.find(e.file);
    std::string* file = e.file == request             ? &d.bytes
                        : journal != d.journals.end() ? &journal->second.second
                                                      : nullptr;
    switch (e.kind) {
    case Event::write:
        if (file != nullptr) {
            file->resize(std::max(file->size(), e.at + to));
            file->replace(e.at + from, to - from, e.bytes, from, to - from);
        }
        break;
    case Event::cut:
        if (file != nullptr)
            file->resize(e.at);
        break;
    case Event::set_attribute:
        if (e.file == request)
            d.attribute = e.bytes;
        break;
    case Event::remove_attribute:
        if (e.file == request)
            d.attribute.reset();
        break;
    case Event::create:
        d.journals.try_emplace(e.file, e.name, "");
        break;
    case Event::unlink:
        d.journals.erase(e.file);
        break;
    case Event::sync:
    case Event::sync_all:
        break;
    }
}

// A part of an event that a cut keeps or loses on its own: a sector of a
// write, or all of any other event.
struct Piece {
    std::size_t event;
    std::size_t from;
    std::size_t to;
};

constexpr std::size_t sector = 512;

// A state a cut can leave, and what of the trace it kept.
struct Cut {
    Disk disk;
    std::string kept;
};

// The states a cut after the first `k` events can leave: every choice of
// the pieces not yet flushed when there are at most 12 of them, else none,
// all, each prefix in order and `samples` random choices.
std::vector<Cut> cut_states(const Disk& initial, const trace::Id& request, const trace::Id& folder,
                            const std::vector<Event>& events, std::size_t k, std::size_t samples,
                            std::mt19937_64& gen)
{
    std::vector<bool> durable(k);
    std::vector<Piece> pieces;
    for (std::size_t i = 0; i < k; ++i) {
        const auto& e = events[i];
        if (e.kind == Event::sync || e.kind == Event::sync_all ||
            (durable[i] = trace::durable(events, i, k, folder)))
            continue;
        if (e.kind != Event::write) {
            pieces.push_back({i, 0, 0});
            continue;
        }
        for (std::size_t from = 0; from < e.bytes.size();) {
            const std::size_t sector_end = (e.at + from) / sector * sector + sector;
            const std::size_t to = std::min(e.bytes.size(), sector_end - e.at);
            pieces.push_back({i, from, to});
            from = to;
        }
    }

    std::vector<std::vector<bool>> choices;
    const std::size_t m = pieces.size();
    if (m <= 12) {
        for (std::size_t bits = 0; bits < (std::size_t{1} << m); ++bits) {
            std::vector<bool> c(m);
            for (std::size_t p = 0; p < m; ++p)
                c[p] = (bits >> p & 1) != 0;
            choices.push_back(c);
        }
    } else {
        for (std::size_t n = 0; n <= m; ++n) {
            std::vector<bool> c(m, false);
            std::fill_n(c.begin(), n, true);
            choices.push_back(c);
        }
        for (std::size_t s = 0; s < samples; ++s) {
            std::vector<bool> c(m);
            for (std::size_t p = 0; p < m; ++p)
                c[p] = (gen() & 1) != 0;
            choices.push_back(c);
        }
    }

    std::vector<Cut> states;
    for (const auto& chosen : choices) {
        Cut cut{initial, {}};
        std::size_t p = 0;
        for (std::size_t i = 0; i < k; ++i) {
            if (durable[i])
                apply(cut.disk, request, events[i], 0, events[i].bytes.size());
            if (p == m || pieces[p].event != i)
                continue;
            // What of an event not yet flushed was kept: all, none, or the
            // sectors of a write, counted from its first.
            std::string sectors;
            std::size_t count = 0;
            std::size_t kept = 0;
            for (; p < m && pieces[p].event == i; ++p, ++count)
                if (chosen[p]) {
                    apply(cut.disk, request, events[i], pieces[p].from, pieces[p].to);
                    sectors.append(kept++ == 0 ? "" : ",").append(std::to_string(count));
                }
            cut.kept.append("\n    ").append(trace::describe(events[i])).append(": ");
            if (kept == 0 || kept == count)
                cut.kept.append(kept == 0 ? "lost" : "kept");
            else
                cut.kept.append("sectors ")
                    .append(sectors)
                    .append(" of ")
                    .append(std::to_string(count))
                    .append(" kept");
        }
        states.push_back(std::move(cut));
    }
    return states;
}

// Puts a state on the disk: the bytes into the request itself, keeping its
// inode (the record names it), the attribute set or removed, the journals
// written under their names and every other one removed.
void install(const fs::path& path, const Disk& d, ino_t ino)
{
    const int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
    struct stat st {};
    if (fd < 0 || ::fstat(fd, &st) != 0 || st.st_ino != ino || ::ftruncate(fd, 0) != 0)
        fail("reuse " + path.string());
    for (std::size_t done = 0; done < d.bytes.size();) {
        const ssize_t n = ::pwrite(fd, d.bytes.data() + done, d.bytes.size() - done,
                                   static_cast<off_t>(done));
        if (n <= 0)
            fail("write " + path.string());
        done += static_cast<std::size_t>(n);
    }
    const bool set = d.attribute ? ::fsetxattr(fd, undo_attribute, d.attribute->data(),
                                               d.attribute->size(), 0) == 0
                                 : ::fremovexattr(fd, undo_attribute) == 0 || errno == ENODATA;
    if (!set)
        fail("set the attribute of " + path.string());
    ::close(fd);
    for (const auto& journal : test::journals(path))
        fs::remove(journal);
    // A journal is private to its user from its creation on.
    for (const auto& [id, file] : d.journals) {
        write_file(path.parent_path() / file.first, file.second);
        fs::permissions(path.parent_path() / file.first,
                        fs::perms::owner_read | fs::perms::owner_write);
    }
}

// What is on the disk now: the request, its attribute and its journals.
Disk on_disk(const fs::path& path, std::map<trace::Id, std::string>& known)
{
    Disk d{read_file(path)};
    std::string value(1 << 17, '\0');
    const ssize_t n = ::getxattr(path.c_str(), undo_attribute, value.data(), value.size());
    if (n >= 0)
        d.attribute = value.substr(0, static_cast<std::size_t>(n));
    for (const auto& journal : test::journals(path)) {
        const auto id = trace::id_of(journal);
        known[id] = journal.filename();
        d.journals[id] = {journal.filename(), read_file(journal)};
    }
    return d;
}

struct Place {
    const char* what;
    std::size_t value;
    std::string rules;  // for the traced runs only
    Event::Kind record;
};

const Place explored[] = {
    {"record in the attribute", 1536, "", Event::set_attribute},
    {"attribute refused, record in the journal", 8192, call_log::rule("setxattr:1", "ENOTSUP"),
     Event::create},
};

// Traces a plain run in each place and makes good every state a power cut
// during it could leave. With `recovering`, the traced run is one that
// finds the record of a run killed after its write, as it starts the cut,
// so that the states are those of its put-back, the removal of that record
// and its own repair.
void explore(bool recovering)
{
    // A recovery adds its put-back to the trace; fewer samples keep it as
    // quick as the first run's.
#if defined(__SANITIZE_ADDRESS__)
    const std::size_t samples = recovering ? 32 : 128;
#else
    const std::size_t samples = recovering ? 128 : 512;
#endif
    {
        const TempDir probe;
        write_file(probe / "f", "");
        if (::setxattr((probe / "f").c_str(), "user.probe", "", 0, 0) != 0)
            GTEST_SKIP() << "no user. extended attributes here (" << std::strerror(errno)
                         << "): what a power cut leaves is not checked";
    }
    std::size_t checked = 0;
    std::size_t cuts = 0;
    for (const auto& c : explored) {
        SCOPED_TRACE(c.what);
        const TempDir dir;
        const auto path = dir / "req";
        const auto log = dir / "trace";
        const Request req = test::request(c.value, 64, 1);
        write_file(path, req.broken);
        struct stat st {};
        ASSERT_EQ(::stat(path.c_str(), &st), 0);
        const trace::Id request = trace::id_of(path);
        const trace::Id folder = trace::id_of(dir / ".");
        std::map<trace::Id, std::string> known = {{request, "the request"}};
        if (recovering) {
            const auto killed = run_injected(path, (c.rules.empty() ? "" : c.rules + ",") +
                                                       call_log::rule("ftruncate:1", "SIGKILL"));
            ASSERT_EQ(killed.signal, SIGKILL);
            ASSERT_NE(record_left(path), "") << "the killed run left no record";
        }
        const Disk initial = on_disk(path, known);

        ASSERT_EQ(misrepair(run_traced(path, c.rules, log), path, req.repaired), "");
        const auto events = trace::parse(read_file(log), dir / ".", known);
        fs::remove(log);
        ASSERT_TRUE(std::any_of(events.begin(), events.end(), [&](const Event& e) {
            return e.kind == c.record;
        })) << "the traced run kept no record where it should";
        Disk end = initial;
        for (const auto& e : events)
            apply(end, request, e, 0, e.bytes.size());
        ASSERT_EQ(end, Disk{req.repaired}) << "the trace does not add up to the repaired file";

        std::mt19937_64 gen(20240611);
        std::set<std::string> seen;
        int failures = 0;
        for (std::size_t k = 0; k <= events.size(); ++k) {
            ++cuts;
            for (const auto& state :
                 cut_states(initial, request, folder, events, k, samples, gen)) {
                if (!seen.insert(key(state.disk)).second)
                    continue;
                install(path, state.disk, st.st_ino);
                const auto wrong = misrepair(run_plain(path), path, req.repaired);
                ++checked;
                if (!wrong.empty() && ++failures <= 3) {
                    std::string then;
                    for (std::size_t i = 0; i < k; ++i)
                        then += "\n    " + trace::describe(events[i]);
                    ADD_FAILURE() << "a cut after event " << k << " of " << events.size()
                                  << ", which were:" << then
                                  << "\n  of which not yet flushed:" << state.kept << "\n  leaves "
                                  << describe(state.disk) << "\n  and the next run: " << wrong;
                }
            }
        }
        EXPECT_EQ(failures, 0) << "states not made good";
    }
    std::printf("%zu states a power cut could leave checked, after %zu cut points\n", checked,
                cuts);
}

// Each state a power cut could leave during a run, put on the disk and
// handed to a plain run: a small request whose record is the attribute,
// and one whose attribute is refused, so that its record is a journal.
TEST(Crash, EveryStateAPowerCutLeavesIsMadeGood)
{
    explore(false);
}

// The same for a run that first puts back a request left by a run killed
// after its write: its put-back is on the disk before the record goes.
TEST(Crash, EveryStateAPowerCutLeavesInARecoveryIsMadeGood)
{
    explore(true);
}

// A record left by a killed run on a request that was then changed by
// hand, keeping its inode, so that the record still names the file: the
// new bytes are not the old request half rewritten, so they are repaired
// as they stand, as if there were no record, and the record is removed.
// For a record in the attribute and for one in the journal.
TEST(Crash, StaleRecordLeavesTheNewContentAlone)
{
    const Request old = test::request(1536, 64, 1);
    const Request handmade = test::request(1400, 64, 5);
    const Request edits[] = {
        test::request(1000, 64, 2),                      // another value, shorter
        test::request(2100, 64, 3),                      // another value, longer
        test::request(1200, 64, 4, "CN=Other\nSPKAC="),  // another head as well
        {handmade.repaired, handmade.repaired},          // repaired by hand: nothing to write
    };
    const TempDir dir;
    const auto path = dir / "req";
    int trials = 0;
    for (const auto& place : {places[0], places[1]}) {
        fresh(path, old.broken);
        // The run's first write to the request: by then its record is on
        // the disk, and the request not yet touched.
        const trace::Id id = trace::id_of(path);
        const auto traced = test::traced_run(path, place.rules);
        ASSERT_EQ(misrepair(traced.result, path, old.repaired), "");
        const std::string kill = call_log::rule(
            trace::first(
                traced.lines, [&](const trace::Line& l) { return l.kind == "write" && l.id == id; },
                "write to the request"),
            "SIGKILL");
        for (const auto& edit : edits) {
            SCOPED_TRACE(std::string(place.what) + ", " + place.rules + kill + ", then " +
                         std::to_string(edit.broken.size()) + " new bytes");
            fresh(path, old.broken);
            EXPECT_EQ(run_injected(path, place.rules + kill).signal, SIGKILL);
            ASSERT_EQ(read_file(path), old.broken);
            ASSERT_NE(record_left(path), "") << "the killed run left no record";
            struct stat before {};
            struct stat after {};
            ASSERT_EQ(::stat(path.c_str(), &before), 0);
            write_file(path, edit.broken);
            ASSERT_EQ(::stat(path.c_str(), &after), 0);
            ASSERT_EQ(after.st_ino, before.st_ino);
            ++trials;
            EXPECT_EQ(misrepair(run_plain(path), path, edit.repaired), "");
        }
    }
    std::printf("%d stale records, each on a request changed by hand\n", trials);
}

// A record left by a run killed once the request was repaired, which was
// then cut short by hand within the repaired bytes, past the first chunk:
// every byte left is a repaired one, but the file is shorter than any the
// run could leave, so the record does not fit. The file is left as it
// stands, and the record removed.
TEST(Crash, RepairedRequestCutShortByHandIsLeftAsItStands)
{
    const Request req = test::request(600 * 1024, 64, 1);
    const TempDir dir;
    const auto path = dir / "req";
    fresh(path, req.broken);
    EXPECT_EQ(run_injected(path, call_log::rule("removexattr:1", "SIGKILL")).signal, SIGKILL);
    ASSERT_EQ(read_file(path), req.repaired);
    ASSERT_NE(record_left(path), "") << "the killed run left no record";
    const std::string cut = req.repaired.substr(0, req.repaired.size() / 2);
    ASSERT_EQ(::truncate(path.c_str(), static_cast<off_t>(cut.size())), 0);
    EXPECT_EQ(misrepair(run_plain(path), path, cut), "");
}

}  // namespace
