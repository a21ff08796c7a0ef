// The built program as its callers run it: exit status, both output
// streams and every byte of the file afterwards.
#include "call_log.hpp"
#include "cases.hpp"
#include "support.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <fstream>
#include <string>

namespace {

using test::read_file;
using test::run;
using test::TempDir;
using test::write_file;

constexpr const char* abort_line = "invalid SPKAC string... ABORT\n";

test::Result repair(const std::string& path, const std::string& name = "keytrim")
{
    return run({.argv = {name, path}});
}

// The documented cases as whole files: the repair, the markers, the
// value's last byte, and the refused spellings, which are left as they are.
TEST(Program, RepairsFilesAsDocumented)
{
    const TempDir dir;
    const auto path = dir / "req";
    for (const auto& c : cases::documented) {
        SCOPED_TRACE(testing::PrintToString(c.before));
        write_file(path, c.before);
        const auto r = repair(path);
        EXPECT_EQ(r.status, c.after ? 0 : 255);
        EXPECT_EQ(r.out, c.after ? "" : abort_line);
        EXPECT_EQ(r.err, "");
        EXPECT_EQ(read_file(path), c.after.value_or(c.before));
    }
}

// Markers chunks apart: the plain one, then, past a whole chunk, the
// spaced one, which wins; then a marker split across a chunk's edge, with
// the plain one in the chunk before.
TEST(Program, FindsTheWinningMarkerChunksAway)
{
    const TempDir dir;
    const auto path = dir / "req";
    const std::string filler((1 << 20) + 3, 'x');
    const std::string far = "CN=x\nSPKAC=A B\n" + filler + "SPKAC = C D\n";
    std::string split = "SPKAC=A B\n" + filler;
    // "SPKAC =" straddles 2 MiB, where the ninth chunk of 256 KiB, keytrim's
    // chunk size, begins (in the build of 520-byte chunks it lies inside one).
    split.resize((2 << 20) - 3, 'y');
    split += "SPKAC = C D\n";
    for (const std::string& before : {far, split}) {
        write_file(path, before);
        const auto r = repair(path);
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.out + r.err, "");
        const auto spaced = before.rfind("SPKAC = ");
        EXPECT_EQ(read_file(path), before.substr(0, spaced + 8) + "CD\n");
    }
}

// A request far past any fixed buffer: a value of 100 000 bytes wrapped at
// 64 columns with CR LF comes out as one line, the head untouched.
TEST(Program, RepairsLargeFiles)
{
    std::string value;
    for (int i = 0; i < 100000; ++i)
        value += static_cast<char>('A' + i % 26);
    std::string wrapped;
    for (std::size_t i = 0; i < value.size(); i += 64)
        wrapped += value.substr(i, 64) + "\r\n";
    const std::string head = "CN=big\nemailAddress=ca@example.org\nSPKAC=";
    const TempDir dir;
    write_file(dir / "req", head + wrapped);
    const auto r = repair(dir / "req");
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out + r.err, "");
    EXPECT_EQ(read_file(dir / "req"), head + value + "\n");
}

// A file larger than the memory the run may have is read a chunk at a
// time, its hole not at all: it is repaired, and stays a hole.
TEST(Program, RepairsARequestLargerThanItsMemory)
{
#if defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "the sanitizers reserve more address space than any limit leaves";
#endif
    const TempDir dir;
    const auto path = dir / "req";
    write_file(path, "CN=x\nSPKAC=A B\n");
    std::filesystem::resize_file(path, 256 << 20);  // the rest reads as zeros
    const auto r = run({.argv = {"keytrim", path}, .address_space = 128 << 20});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out + r.err, "");
    EXPECT_EQ(std::filesystem::file_size(path), (256U << 20) - 2);
    std::ifstream in(path, std::ios::binary);
    std::string head(15, 'x');
    in.read(head.data(), 15);
    EXPECT_EQ(head, std::string("CN=x\nSPKAC=AB\0\0", 15));
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    EXPECT_LT(st.st_blocks, 64) << "the hole was filled";
}

TEST(Program, WrongArgumentCountPrintsUsage)
{
    const TempDir dir;
    write_file(dir / "a", "SPKAC=A B\n");
    const std::string a = dir / "a";
    for (const auto& argv :
         {std::vector<std::string>{"keytrim"}, std::vector<std::string>{"keytrim", a, a}}) {
        const auto r = run({.argv = argv});
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.out, "keytrim: usage:\nkeytrim sign-in_file\n");
        EXPECT_EQ(r.err, "");
    }
    EXPECT_EQ(read_file(a), "SPKAC=A B\n");
}

// The first word is used as given, directory part included, in the usage
// lines and in every error message; an empty one leaves perror's text alone.
TEST(Program, NamesItselfByTheFirstWord)
{
    const TempDir dir;
    const std::string missing = dir / "missing";
    EXPECT_EQ(run({.argv = {"/opt/ca/bin/kt"}}).out,
              "/opt/ca/bin/kt: usage:\n/opt/ca/bin/kt sign-in_file\n");
    EXPECT_EQ(repair(missing, "./x y").err, "./x y: No such file or directory\n");

    const auto empty = repair(missing, "");
    EXPECT_EQ(empty.status, 2);
    EXPECT_EQ(empty.err, "No such file or directory\n");
    // No words at all: this kernel passes an empty first word in their place.
    const auto none = run({.argv = {}});
    EXPECT_EQ(none.status, 1);
    EXPECT_EQ(none.signal, 0);
}

// Each path that cannot be opened for update ends with its errno, the
// perror line, and no file created.
TEST(Program, ReportsWhatCannotBeOpened)
{
    const TempDir dir;
    const std::string missing = dir / "missing";
    const std::string hyphen = dir / "-v";
    ::mkdir((dir / "subdir").c_str(), 0755);

    struct OpenCase {
        std::string path;
        int status;
        std::string err;
    };
    const OpenCase cases[] = {
        {missing, 2, "keytrim: No such file or directory\n"},
        {hyphen, 2, "keytrim: No such file or directory\n"},
        {"-", 2, "keytrim: No such file or directory\n"},
        {dir / "subdir", 21, "keytrim: Is a directory\n"},
    };
    for (const auto& c : cases) {
        const auto r = repair(c.path);
        EXPECT_EQ(r.status, c.status) << c.path;
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, c.err);
    }
    EXPECT_FALSE(std::filesystem::exists(missing));
    EXPECT_FALSE(std::filesystem::exists(hyphen));
}

// A file the user may not write: refused at the open, left as it was. As
// root, the run is made as the user nobody, from a copy of the program that
// nobody can reach wherever the build tree is.
TEST(Program, RefusesAFileItMayNotWrite)
{
    const TempDir dir;
    const auto path = dir / "req";
    write_file(path, "SPKAC=A B\n");
    ::chmod(path.c_str(), 0444);
    const auto r = run({.argv = {"keytrim", path}, .unprivileged = true});
    if (r.status == 127 && r.err.starts_with("cannot run "))
        GTEST_SKIP() << "the user nobody " << r.err
                     << "a file the user may not write is not checked";  // e.g. a temporary
                                                                         // directory mounted noexec
    EXPECT_EQ(r.status, 13);
    EXPECT_EQ(r.err, "keytrim: Permission denied\n");
    EXPECT_EQ(read_file(path), "SPKAC=A B\n");
}

// Only regular files are repaired; the rest are refused at once, before a
// byte is read, with the same message, whatever kind of file they are.
TEST(Program, RefusesFilesThatAreNotRegular)
{
    const TempDir dir;
    const std::string fifo = dir / "fifo";
    const std::string link = dir / "link";
    const std::string sock = dir / "sock";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0644), 0);
    ASSERT_EQ(::symlink(fifo.c_str(), link.c_str()), 0);
    const int s = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    sock.copy(addr.sun_path, sizeof addr.sun_path - 1);
    ASSERT_EQ(::bind(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);

    for (const std::string& path :
         {fifo, link, sock, std::string("/dev/zero"), std::string("/dev/null")}) {
        const auto r = repair(path);  // a run that blocked would die of the harness's alarm
        EXPECT_EQ(r.status, 22) << path;
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, "keytrim: " + path + ": not a regular file\n");
    }
    ::close(s);
}

// A request that fits in one chunk is read once for the survey and the
// rewrite both, once more for the copy of its tail that the record holds,
// and, once repaired, once more for its head and once for the changed
// range, which are read back as the file system keeps them.
TEST(Program, ReadsARequestOfOneChunkOnce)
{
    const TempDir dir;
    const auto path = dir / "req";
    const auto log = dir / "calls";
    const auto req = test::request(400);
    write_file(path, req.broken);
    const auto r = test::run_injected(path, "", log);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out + r.err, "");
    EXPECT_EQ(read_file(path), req.repaired);
    const std::string calls = read_file(log);
    EXPECT_EQ(call_log::count(calls, "read"), 4U) << calls;
}

// A file with nothing to change is not written at all: its modification
// time stays as it was.
TEST(Program, WritesNothingWhenNothingChanges)
{
    const TempDir dir;
    const auto path = dir / "req";
    write_file(path, "CN=x\nSPKAC=ABCD\n");
    const timespec old_times[2] = {{1000000000, 0}, {1000000000, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), old_times, 0), 0);
    const auto r = repair(path);
    EXPECT_EQ(r.status, 0);
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mtim.tv_sec, 1000000000);
    EXPECT_EQ(read_file(path), "CN=x\nSPKAC=ABCD\n");
}

}  // namespace
