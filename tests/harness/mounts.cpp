// Mounting file systems and media for the tests; see mounts.hpp.
#include "mounts.hpp"

#include "support.hpp"

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>

#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

namespace mounts {

namespace fs = std::filesystem;

std::pair<int, std::string> shell(const std::string& command)
{
    std::string out;
    FILE* p = ::popen(("PATH=\"$PATH:/usr/sbin:/sbin\"; " + command + " 2>&1").c_str(), "r");
    if (p == nullptr)
        return {-1, std::strerror(errno)};
    char buf[512];
    while (std::fgets(buf, sizeof buf, p) != nullptr)
        out += buf;
    return {::pclose(p), out};
}

Unmount::~Unmount()
{
    if (::umount2(at_.c_str(), 0) != 0)
        ::umount2(at_.c_str(), MNT_DETACH);
}

std::string mount_ramfs(const fs::path& at)
{
    if (!test::is_root())
        return "mounting needs root";
    ::mkdir(at.c_str(), 0755);
    if (::mount("ramfs", at.c_str(), "ramfs", 0, nullptr) != 0)
        return std::string("cannot mount a ramfs here: ") + std::strerror(errno);
    return {};
}

std::string mount_tmpfs(const fs::path& at, const std::string& size)
{
    if (!test::is_root())
        return "mounting needs root";
    ::mkdir(at.c_str(), 0755);
    if (::mount("tmpfs", at.c_str(), "tmpfs", 0, ("size=" + size).c_str()) != 0)
        return std::string("cannot mount a tmpfs here: ") + std::strerror(errno);
    return {};
}

std::string make_image(const std::string& mkfs, const fs::path& image, const fs::path& at, int mib,
                       const std::string& mounter)
{
    if (!test::is_root())
        return "mounting needs root";
    const std::string tool = mkfs.substr(0, mkfs.find(' '));
    for (const auto& needed : {tool, mounter})
        if (!needed.empty() && shell("command -v " + needed).first != 0)
            return "no " + needed + " here";
    test::write_file(image, "");
    fs::resize_file(image, static_cast<std::uintmax_t>(mib) << 20);
    if (const auto [rc, out] = shell(mkfs + " " + image.string()); rc != 0)
        return tool + " failed: " + out;
    ::mkdir(at.c_str(), 0755);
    return {};
}

std::string mount_image(const std::string& mkfs, const fs::path& image, const fs::path& at, int mib)
{
    if (const auto why = make_image(mkfs, image, at, mib, ""); !why.empty())
        return why;
    const std::string tool = mkfs.substr(0, mkfs.find(' '));
    if (const auto [rc, out] = shell("mount -o loop " + image.string() + " " + at.string());
        rc != 0)
        return "cannot mount the image of " + tool + " here: " + out;
    return {};
}

std::string mount_btrfs(const fs::path& image, const fs::path& at)
{
    return mount_image("mkfs.btrfs -q", image, at, 120);
}

std::string make_removable(const Removable& fs, const fs::path& image, const fs::path& at, int mib)
{
    const std::string mount = fs.mount;
    if (const auto why = make_image(fs.mkfs, image, at, mib, mount.substr(0, mount.find(' ')));
        !why.empty())
        return why;
    return mount_removable(fs, image, at);
}

std::string loops_of(const fs::path& image)
{
    return shell("losetup -j " + image.string() + " -O NAME -n").second;
}

std::string mount_removable(const Removable& fs, const fs::path& image, const fs::path& at)
{
    std::string why;
    for (int tries = 0; tries < 5; ++tries) {
        if (tries > 0) {
            shell("for l in $(losetup -j " + image.string() +
                  " -O NAME -n); do losetup -d $l; done");
            ::usleep(200000);
        }
        std::string command = fs.mount;
        if (command.find("LOOP") != std::string::npos) {
            const auto [rc, loop] = shell("losetup -f --show " + image.string());
            if (rc != 0) {
                why = "no loop device: " + loop;
                continue;
            }
            command.replace(command.find("LOOP"), 4, loop.substr(0, loop.find('\n')));
        }
        if (command.find("IMAGE") != std::string::npos)
            command.replace(command.find("IMAGE"), 5, image.string());
        command.replace(command.find("AT"), 2, at.string());
        const auto [rc, out] = shell(command);
        if (rc == 0)
            return {};
        why = "cannot mount: " + out;
    }
    return why;
}

void unmount_removable(const fs::path& image, const fs::path& at)
{
    ::umount2(at.c_str(), 0);
    for (std::string loops = loops_of(image); !loops.empty();) {
        shell("losetup -d " + loops.substr(0, loops.find('\n')));
        loops.erase(0, std::min(loops.size(), loops.find('\n') + 1));
    }
}

std::string replug(const Removable& fs, const fs::path& image, const fs::path& at)
{
    unmount_removable(image, at);
    return mount_removable(fs, image, at);
}

Taken::Taken(const fs::path& spare, const fs::path& at, const std::string& loop) : at_(at)
{
    for (int tries = 0; tries < 10 && loop_.empty(); ++tries) {
        if (tries > 0)
            ::usleep(100000);
        const auto [rc, out] =
            shell("losetup --show " + (loop.empty() ? "-f" : loop) + " " + spare.string());
        if (rc == 0)
            loop_ = out.substr(0, out.find('\n'));
    }
    mounted_ = mount_tmpfs(at, "1m").empty();
}

Taken::~Taken()
{
    if (mounted_)
        ::umount2(at_.c_str(), MNT_DETACH);
    if (!loop_.empty())
        shell("losetup -d " + loop_);
}

}  // namespace mounts
