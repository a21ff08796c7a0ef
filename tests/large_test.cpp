// A sparse request past 4 GiB, the value at its very end: positions and
// lengths are 64-bit all the way, so the value is found and repaired there
// and the holes before it, which read as zeros, stay in the head.
#include "support.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

TEST(Large, RepairsARequestPastFourGiB)
{
    const test::TempDir dir;
    const auto path = dir / "req";
    const off_t hole = (off_t{4} << 30) + 12345;
    const std::string tail = "CN=far\nSPKAC=AB\r\nCD\r\nEF\r\n";
    const std::string fixed = "CN=far\nSPKAC=ABCDEF\n";
    {
        const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(::pwrite(fd, tail.data(), tail.size(), hole), static_cast<ssize_t>(tail.size()));
        ASSERT_EQ(::close(fd), 0);
    }
    const auto r = test::run({.argv = {"keytrim", path}});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out + r.err, "");

    const int fd = ::open(path.c_str(), O_RDONLY);
    ASSERT_GE(fd, 0);
    struct stat st {};
    ASSERT_EQ(::fstat(fd, &st), 0);
    EXPECT_EQ(st.st_size, hole + static_cast<off_t>(fixed.size()));
    std::string end(fixed.size(), '\0');
    EXPECT_EQ(::pread(fd, end.data(), end.size(), hole), static_cast<ssize_t>(end.size()));
    EXPECT_EQ(end, fixed);
    // Every byte before the request is still zero.
    std::string chunk(1 << 24, '\1');
    for (off_t at = 0; at < hole;) {
        const ssize_t n = ::pread(fd, chunk.data(), std::min<off_t>(chunk.size(), hole - at), at);
        ASSERT_GT(n, 0);
        ASSERT_TRUE(std::all_of(chunk.begin(), chunk.begin() + n, [](char c) { return c == 0; }))
            << "near offset " << at;
        at += n;
    }
    ::close(fd);
}

}  // namespace
