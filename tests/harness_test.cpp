// The harness itself: the injector sees, counts, fails and traces the calls
// that work relative to a folder's descriptor, which the tests of the
// journal rely on to see what a run does to it.
#include "support.hpp"
#include "trace.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <string>
#include <vector>

namespace {

using test::read_file;
using test::TempDir;
using test::write_file;
using trace::Event;

test::Result probe(const TempDir& dir, const std::string& rules)
{
    return test::run({.argv = {"probe", dir / "work", "req name.keytrim-undo"},
                      .env = test::injection(rules, dir / "log", dir / "trace"),
                      .exe = KEYTRIM_PROBE});
}

TEST(Harness, SeesCallsRelativeToAFolder)
{
    const TempDir dir;
    std::filesystem::create_directory(dir / "work");
    write_file(dir / "log", "");
    const auto r = probe(dir, "");
    ASSERT_EQ(r.status, 0) << r.err;
    const std::string log = read_file(dir / "log");
    for (const char* call : {"open 2\n", "stat 1\n", "unlink 1\n", "fsync 2\n", "syncfs 1\n"})
        EXPECT_NE(log.find(call), std::string::npos) << call << " not in\n" << log;
    const auto events = trace::parse(read_file(dir / "trace"), dir / "work", {});
    std::vector<Event::Kind> kinds;
    for (const auto& e : events)
        kinds.push_back(e.kind);
    EXPECT_EQ(kinds, (std::vector<Event::Kind>{Event::create, Event::write, Event::sync,
                                               Event::unlink, Event::sync, Event::sync_all}));
    ASSERT_FALSE(events.empty());
    EXPECT_EQ(events.front().name, "req name.keytrim-undo");
    EXPECT_EQ(events.front().file, events[3].file);  // the file unlinked is the one made
    EXPECT_EQ(events[4].name, "the folder");

    for (const auto& [rule, err] : {std::pair{"open:2:EIO", EIO},
                                    {"stat:1:EIO", EIO},
                                    {"unlink:1:EACCES", EACCES},
                                    {"syncfs:1:EIO", EIO}}) {
        SCOPED_TRACE(rule);
        std::filesystem::remove_all(dir / "work");
        std::filesystem::create_directory(dir / "work");
        EXPECT_EQ(probe(dir, rule).status, err);
    }
}

}  // namespace
