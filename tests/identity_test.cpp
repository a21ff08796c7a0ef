// In place means the same file: after a repair the request keeps its inode,
// links, mode, owner and extended attributes; and a file on a read-only
// mount is refused without a change.
#include "mounts.hpp"
#include "support.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

namespace {

using test::read_file;
using test::run;
using test::TempDir;
using test::write_file;

const std::string broken = "CN=Test\r\nSPKAC=MIIC QDCC\r\nASgw\r\n";
const std::string repaired = "CN=Test\r\nSPKAC=MIICQDCCASgw\n";

// A 0600 request owned by another user, with a hard link and a user.
// extended attribute (each where the system allows it).
TEST(Identity, RepairKeepsTheFileItself)
{
    const TempDir dir;
    const auto path = dir / "req";
    const auto link = dir / "link";
    write_file(path, broken);
    ASSERT_EQ(::chmod(path.c_str(), 0600), 0);
    ASSERT_EQ(::link(path.c_str(), link.c_str()), 0);
    if (test::is_root()) {
        ASSERT_EQ(::chown(path.c_str(), 65534, 65534), 0);
    } else {
        std::printf("as root only: a request of another user's is not checked\n");
    }
    const bool has_xattr = ::setxattr(path.c_str(), "user.ca", "pending", 7, 0) == 0;
    if (!has_xattr)
        std::printf("no user. extended attributes here (%s): not checked\n", std::strerror(errno));
    struct stat before {};
    ASSERT_EQ(::stat(path.c_str(), &before), 0);

    const auto r = run({.argv = {"keytrim", path}});
    ASSERT_EQ(r.status, 0) << r.err;

    struct stat after {};
    ASSERT_EQ(::stat(path.c_str(), &after), 0);
    EXPECT_EQ(after.st_ino, before.st_ino);
    EXPECT_EQ(after.st_dev, before.st_dev);
    EXPECT_EQ(after.st_nlink, 2U);
    EXPECT_EQ(after.st_mode, before.st_mode);
    EXPECT_EQ(after.st_uid, before.st_uid);
    EXPECT_EQ(after.st_gid, before.st_gid);
    EXPECT_EQ(read_file(path), repaired);
    EXPECT_EQ(read_file(link), repaired);
    if (has_xattr) {
        char value[16] = {};
        EXPECT_EQ(::getxattr(path.c_str(), "user.ca", value, sizeof value), 7);
        EXPECT_STREQ(value, "pending");
    }
}

// Mounting needs root; elsewhere the test says why it was skipped.
TEST(Identity, ReadOnlyMountIsRefused)
{
    const TempDir dir;
    const auto mnt = dir / "ro";
    ASSERT_EQ(::mkdir(mnt.c_str(), 0755), 0);
    if (const auto why = mounts::mount_tmpfs(mnt, "1m"); !why.empty())
        GTEST_SKIP() << why << ": a read-only mount is not checked";
    const mounts::Unmount unmount(mnt);
    const auto path = mnt / "req";
    write_file(path, broken);
    const bool remounted = ::mount("tmpfs", mnt.c_str(), "tmpfs", MS_REMOUNT | MS_RDONLY,
                                   nullptr) == 0;
    const auto r = run({.argv = {"keytrim", path}});
    ASSERT_TRUE(remounted) << std::strerror(errno);

    EXPECT_EQ(test::misrefusal(r, path, 30, "keytrim: Read-only file system\n", broken), "");
}

}  // namespace
