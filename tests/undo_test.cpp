// Where a run keeps its undo record, in what order it flushes, and what it
// does where no record can be had: the record's life seen from outside,
// through the calls the program makes and what it leaves on the disk.
#include "support.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <sstream>
#include <string>
#include <vector>

#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

namespace {

using test::read_file;
using test::run;
using test::run_injected;
using test::TempDir;
using test::write_file;

// A request whose value of `size` bytes is wrapped at 64 columns with CR LF.
struct Request {
    std::string broken;
    std::string repaired;
};

Request request(std::size_t size)
{
    const std::string head = "CN=Test Request\r\nemailAddress=ca@example.org\r\nSPKAC=";
    std::string value;
    for (std::size_t i = 0; i < size; ++i)
        value += "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/"[i % 64];
    std::string wrapped;
    for (std::size_t i = 0; i < size; i += 64)
        wrapped += value.substr(i, 64) + "\r\n";
    return {head + wrapped, head + value + "\n"};
}

bool has_attribute(const std::string& path)
{
    return ::getxattr(path.c_str(), "user.keytrim.undo", nullptr, 0) >= 0;
}

std::string journal_of(const std::string& path)
{
    return path + ".keytrim-undo";
}

// The calls of a run's log that touch the disk, in order, as "CALL N".
std::vector<std::string> disk_calls(const std::string& log)
{
    std::vector<std::string> calls;
    std::istringstream in(read_file(log));
    for (std::string line; std::getline(in, line);) {
        const auto call = line.substr(0, line.find(' '));
        if (call == "setxattr" || call == "write" || call == "fdatasync" || call == "ftruncate" ||
            call == "fsync" || call == "removexattr" || call == "unlink")
            calls.push_back(line);
    }
    return calls;
}

struct Placement {
    const char* what;
    std::size_t value;
    std::string rules;  // for the run whose calls are looked at
    std::vector<std::string> calls;
};

// A record of ordinary size is the file's attribute; one too large for an
// attribute, or one the file system refuses as one, is a journal beside the
// file. Either is on the disk before the first byte of the file is written
// (its flush comes first), and the repaired file is on the disk before the
// record goes; no flush between the write and the cut.
TEST(Undo, RecordIsOnTheDiskBeforeTheFileIsWritten)
{
    const Placement placements[] = {
        {"attribute",
         1500,
         "",
         {"setxattr 1", "fsync 1", "write 1", "ftruncate 1", "fsync 2", "removexattr 1"}},
        {"journal for a large value",
         100000,
         "",
         {"write 1", "write 2", "write 3", "fsync 1", "fsync 2", "write 4", "ftruncate 1",
          "fsync 3", "unlink 1"}},
        {"journal where attributes are refused",
         1500,
         "setxattr:1:ENOTSUP",
         {"setxattr 1", "write 1", "write 2", "write 3", "fsync 1", "fsync 2", "write 4",
          "ftruncate 1", "fsync 3", "unlink 1"}},
    };
    const TempDir dir;
    const std::string path = dir / "req";
    const std::string log = dir / "log";
    for (const auto& p : placements) {
        SCOPED_TRACE(p.what);
        const auto req = request(p.value);
        write_file(path, req.broken);
        write_file(log, "");
        const auto r = run_injected(path, p.rules, log);
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.out + r.err, "");
        EXPECT_EQ(read_file(path), req.repaired);
        EXPECT_EQ(disk_calls(log), p.calls);
        EXPECT_FALSE(has_attribute(path));
        EXPECT_FALSE(std::filesystem::exists(journal_of(path)));

        // Killed at the cut, the run leaves its record where it said: a
        // journal of the user's alone, or the attribute.
        write_file(path, req.broken);
        const std::string kill = (p.rules.empty() ? "" : p.rules + ",") + "ftruncate:1:SIGKILL";
        EXPECT_EQ(run_injected(path, kill).signal, SIGKILL);
        const bool journal = p.calls.back() == "unlink 1";
        EXPECT_EQ(has_attribute(path), !journal);
        struct stat st {};
        EXPECT_EQ(::stat(journal_of(path).c_str(), &st) == 0, journal);
        if (journal) {
            EXPECT_EQ(st.st_mode & 07777, 0600U);
        }
        const auto again = run({.argv = {"keytrim", path}});
        EXPECT_EQ(again.status, 0);
        EXPECT_EQ(again.out + again.err, "");
        EXPECT_EQ(read_file(path), req.repaired);
        EXPECT_FALSE(has_attribute(path));
        EXPECT_FALSE(std::filesystem::exists(journal_of(path)));
    }
}

// No attribute and a folder the user may not write: the repair goes ahead
// without a record, as it did before there were records, with its data
// flushed before the cut.
TEST(Undo, RepairsWithoutARecordWhereNoneCanBeKept)
{
    if (!test::is_root())
        GTEST_SKIP() << "needs root, to make a folder that the user nobody may not write";
    const TempDir dir;
    const std::string folder = dir / "ro";
    ASSERT_EQ(::mkdir(folder.c_str(), 0755), 0);
    const std::string path = folder + "/req";
    const std::string log = dir / "log";
    const auto req = request(1500);
    write_file(path, req.broken);
    ASSERT_EQ(::chmod(path.c_str(), 0666), 0);
    write_file(log, "");
    ASSERT_EQ(::chmod(log.c_str(), 0666), 0);
    const auto r = run({.argv = {"keytrim", path},
                        .env = test::injection("setxattr:1:ENOTSUP", log),
                        .unprivileged = true});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out + r.err, "");
    EXPECT_EQ(read_file(path), req.repaired);
    const std::vector<std::string> calls = {"setxattr 1", "write 1", "fdatasync 1", "ftruncate 1",
                                            "fsync 1"};
    EXPECT_EQ(disk_calls(log), calls);
    EXPECT_FALSE(std::filesystem::exists(journal_of(path)));
}

// No room for the record, in the attribute nor in the journal: nothing is
// written, and the run fails with the error that said so.
TEST(Undo, NoRoomForTheRecordWritesNothing)
{
    const TempDir dir;
    const std::string path = dir / "req";
    const auto req = request(1500);
    for (const auto& [name, err] : {std::pair{"ENOSPC", ENOSPC}, std::pair{"EDQUOT", EDQUOT}}) {
        SCOPED_TRACE(name);
        write_file(path, req.broken);
        const auto r = run_injected(path, std::string("setxattr:1:") + name + ",write:1:" + name);
        EXPECT_EQ(r.status, err);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, std::string("keytrim: ") + std::strerror(err) + "\n");
        EXPECT_EQ(read_file(path), req.broken);
        EXPECT_FALSE(has_attribute(path));
        EXPECT_FALSE(std::filesystem::exists(journal_of(path)));
    }
}

// A file system without locks: the run goes on unlocked, as before there
// were locks.
TEST(Undo, GoesOnUnlockedWhereLocksAreRefused)
{
    const TempDir dir;
    const std::string path = dir / "req";
    const auto req = request(1500);
    for (const char* err : {"ENOLCK", "EINVAL", "ENOTSUP"}) {
        SCOPED_TRACE(err);
        write_file(path, req.broken);
        const auto r = run_injected(path, std::string("lock:1:") + err);
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.out + r.err, "");
        EXPECT_EQ(read_file(path), req.repaired);
    }
}

}  // namespace
